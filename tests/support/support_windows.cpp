// The Windows forms of the test helpers for ports, folders and the program folder. Starting
// programs (Process, curl) has no Windows form yet: tests that need it stay out of the Windows
// build.
#include <winsock2.h>
#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <random>
#include <stdexcept>

#include "lib/base/win_text.h"
#include "tests/support/support.h"

namespace varkel::testing {

uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout) {
  return wait_until(
      [port] {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        return !ec;
      },
      timeout);
}

std::string bin_path(const std::string& name) {
  if (const char* d = std::getenv("VARKEL_BIN_DIR"); d != nullptr && *d != 0) return std::string(d) + "/" + name;
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return name;
  std::string self = base::win::narrow(std::wstring_view(buf, n));
  auto slash = self.find_last_of("\\/");
  return slash == std::string::npos ? name : self.substr(0, slash + 1) + name;
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dir = base / ("varkel-test-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) {
      path_ = dir.string();
      return;
    }
  }
  throw std::runtime_error("TempDir: no folder could be made");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace varkel::testing
