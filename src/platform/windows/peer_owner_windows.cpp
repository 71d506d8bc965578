// The owner of a loopback connection's other end on Windows: the TCP table names the process
// that holds the socket with that exact four-tuple, and that process's token names its account.
// The "uid" of an account is the relative identifier (the last part) of its security identifier,
// unique among the local accounts the control API compares it with.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <boost/asio/ip/address.hpp>

#include <cstring>
#include <optional>
#include <vector>

#include "lib/base/win_text.h"
#include "platform/peer_owner.h"

namespace varkel::platform {

namespace {

Result<uint32_t> tokenRid(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    return Error("open token: " + base::win::win32Message(::GetLastError()));
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  DWORD code = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return Error("token user: " + base::win::win32Message(code));
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  UCHAR count = *::GetSidSubAuthorityCount(sid);
  if (count == 0) return Error("token user: no relative identifier");
  return static_cast<uint32_t>(*::GetSidSubAuthority(sid, count - 1U));
}

// The address a text names, IPv4-mapped IPv6 texts as their IPv4 address.
std::optional<boost::asio::ip::address> parse(const std::string& text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

template <class Table>
Result<std::vector<unsigned char>> tcpTable(ULONG family) {
  std::vector<unsigned char> buf(16384);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return Error("TCP table: " + base::win::win32Message(rc));
    buf.resize(size + 4096);
  }
  return Error("TCP table: keeps growing");
}

}  // namespace

Result<uint32_t> peerSocketUid(const TcpConnTuple& conn, std::chrono::milliseconds timeout) {
  auto local = parse(conn.localIp), remote = parse(conn.remoteIp);
  if (!local || !remote || local->is_v4() != remote->is_v4()) return Error("peer owner: bad address");
  // The peer's socket is the row whose local end is our remote end and the other way round.
  DWORD pid = 0;
  bool found = false;
  if (remote->is_v4()) {
    auto table = tcpTable<MIB_TCPTABLE_OWNER_PID>(AF_INET);
    if (!table.ok()) return table.error();
    auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    uint32_t rAddr = htonl(remote->to_v4().to_uint());
    uint32_t lAddr = htonl(local->to_v4().to_uint());
    for (DWORD i = 0; i < t->dwNumEntries && !found; ++i) {
      const auto& r = t->table[i];
      if (r.dwLocalAddr == rAddr && ntohs(static_cast<u_short>(r.dwLocalPort)) == conn.remotePort &&
          r.dwRemoteAddr == lAddr && ntohs(static_cast<u_short>(r.dwRemotePort)) == conn.localPort) {
        pid = r.dwOwningPid;
        found = true;
      }
    }
  } else {
    auto table = tcpTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
    if (!table.ok()) return table.error();
    auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
    auto rBytes = remote->to_v6().to_bytes(), lBytes = local->to_v6().to_bytes();
    for (DWORD i = 0; i < t->dwNumEntries && !found; ++i) {
      const auto& r = t->table[i];
      if (std::memcmp(r.ucLocalAddr, rBytes.data(), 16) == 0 &&
          ntohs(static_cast<u_short>(r.dwLocalPort)) == conn.remotePort &&
          std::memcmp(r.ucRemoteAddr, lBytes.data(), 16) == 0 &&
          ntohs(static_cast<u_short>(r.dwRemotePort)) == conn.localPort) {
        pid = r.dwOwningPid;
        found = true;
      }
    }
  }
  if (!found) return Error("peer owner: no local socket has this connection");
  if (pid == ::GetCurrentProcessId()) return tokenRid(::GetCurrentProcess());
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr)
    return Error("peer owner: open process " + std::to_string(pid) + ": " + base::win::win32Message(::GetLastError()));
  auto rid = tokenRid(process);
  ::CloseHandle(process);
  return rid;
}

std::vector<uint32_t> controlOwnerUids() {
  // An elevated copy runs as the same account, so the account alone is the owner.
  auto rid = tokenRid(::GetCurrentProcess());
  if (!rid.ok()) return {};
  return {*rid};
}

}  // namespace varkel::platform
