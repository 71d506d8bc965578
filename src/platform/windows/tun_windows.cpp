// Global mode's platform side on Windows: the adapter from the Wintun driver library, loaded by
// name from beside the program or the system folder, its address, DNS server and half-default
// routes through netsh and route, and the physical interface from the adapter list.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <thread>

#include "lib/base/win_text.h"
#include "platform/system.h"
#include "platform/tun.h"
#include "platform/windows/win_adapters.h"

namespace varkel::platform {

namespace {

// The driver library's entry points this side uses, declared from their documented behaviour:
// an adapter is created by name and tunnel type (GUID optional) and closed, which removes it.
using AdapterHandle = void*;
using CreateAdapterFn = AdapterHandle(WINAPI*)(const wchar_t* name, const wchar_t* tunnelType, const GUID* guid);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle adapter);

constexpr const char* kCreateError = "create Varkel adapter (admin rights required): ";

Error run(const std::vector<std::string>& argv, std::string& output) {
  auto r = runCommand(argv);
  if (!r.ok()) return r.error();
  output = r->output;
  if (r->status != 0) return Error(argv[0] + ": exit status " + std::to_string(r->status));
  return {};
}

std::optional<uint32_t> adapterIndex(const std::string& name) {
  auto adapters = win::listAdapters();
  if (!adapters.ok()) return std::nullopt;
  for (const auto& a : *adapters) {
    if (a.name == name) return a.ifIndex;
  }
  return std::nullopt;
}

}  // namespace

Result<TunDevice> createTunDevice() {
  HMODULE lib =
      ::LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (lib == nullptr) {
    return Error(std::string(kCreateError) + "load wintun.dll: " + base::win::win32Message(::GetLastError()));
  }
  auto create =
      reinterpret_cast<CreateAdapterFn>(reinterpret_cast<void*>(::GetProcAddress(lib, "WintunCreateAdapter")));
  auto close = reinterpret_cast<CloseAdapterFn>(reinterpret_cast<void*>(::GetProcAddress(lib, "WintunCloseAdapter")));
  if (create == nullptr || close == nullptr) {
    ::FreeLibrary(lib);
    return Error(std::string(kCreateError) + "wintun.dll lacks the adapter functions");
  }
  AdapterHandle adapter = create(base::win::widen(kTunName).c_str(), L"WireGuard", nullptr);
  if (adapter == nullptr) {
    Error err(std::string(kCreateError) + base::win::win32Message(::GetLastError()));
    ::FreeLibrary(lib);
    return err;
  }
  // The packet loop reads and writes a descriptor; a Wintun session has none, so the adapter is
  // removed again until the loop has a session form.
  close(adapter);
  ::FreeLibrary(lib);
  return Error(std::string(kCreateError) + "the packet loop has no Wintun session form in this build");
}

Error setupTunAddress(const std::string& name, std::string& output, std::string& v6Failure) {
  // The adapter may take a moment to appear in the list.
  for (int i = 0; i < 40 && !adapterIndex(name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  v6Failure = "IPv6 is not configured on this system's adapter";
  return run({"netsh", "interface", "ip", "set", "address", "name=" + name, "static", kTunAddr, "255.255.255.0"},
             output);
}

Error activateTunRoutes(const std::string& name, const std::string& physIface, bool v6, const std::string& recordPath,
                        TunActivation& done, std::string& output) {
  std::string out;
  done.ifindex = static_cast<int>(adapterIndex(name).value_or(0));
  if (Error err =
          run({"netsh", "interface", "ip", "set", "dns", "name=" + name, "static", kTunDNS, "validate=no"}, out)) {
    output = out;
    return err;
  }
  for (const char* dest : {"0.0.0.0", "128.0.0.0"}) {
    std::vector<std::string> argv = {"route", "add", dest, "mask", "128.0.0.0", kTunAddr, "metric", "1"};
    if (done.ifindex > 0) {
      argv.push_back("if");
      argv.push_back(std::to_string(done.ifindex));
    }
    if (Error err = run(argv, out)) {
      output = out;
      deactivateTunRoutes(name, done);
      return err;
    }
  }
  output.clear();
  return {};
}

void deactivateTunRoutes(const std::string& name, const TunActivation& done) {
  std::string ignored;
  (void)run({"route", "delete", "0.0.0.0", "mask", "128.0.0.0"}, ignored);
  (void)run({"route", "delete", "128.0.0.0", "mask", "128.0.0.0"}, ignored);
  (void)run({"netsh", "interface", "ip", "set", "dnsservers", "name=" + name, "source=dhcp"}, ignored);
}

// Routes through the adapter vanish with it, so a killed run leaves nothing to undo.
void restoreTunRecord(const std::string& recordPath) {}

Result<PhysicalInterface> detectPhysicalInterface() {
  auto adapters = win::listAdapters();
  if (!adapters.ok()) return adapters.error();
  // The first usable interface in the system's order.
  for (const auto& a : *adapters) {
    if (!a.up || a.loopback || a.name == kTunName) continue;
    for (const auto& ip : a.addresses) {
      if (ip.find(':') != std::string::npos || ip.starts_with("169.254.") || ip.starts_with("127.")) continue;
      return PhysicalInterface{a.name, ip};
    }
  }
  return Error("no usable physical IPv4 address found");
}

std::vector<std::string> systemNameServers(const std::string& resolvConf, const std::string& resolvedConf) {
  std::vector<std::string> out;
  auto adapters = win::listAdapters();
  if (!adapters.ok()) return out;
  for (const auto& a : *adapters) {
    if (!a.up || a.loopback || a.name == kTunName) continue;
    for (const auto& ns : a.nameServers) {
      if (ns.starts_with("127.") || std::find(out.begin(), out.end(), ns) != out.end()) continue;
      out.push_back(ns);
    }
  }
  return out;
}

// Windows has no reverse-path filter setting of this kind.
std::optional<int> readRpFilter(const std::string& iface) { return std::nullopt; }

}  // namespace varkel::platform
