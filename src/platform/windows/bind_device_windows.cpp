// Pinning a socket to the interface of its local address on Windows: IP_UNICAST_IF (IPv4, the
// index in network byte order) or IPV6_UNICAST_IF (host order) with the index of the adapter
// that holds the address, so traffic keeps off the TUN adapter's half-default routes.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <boost/asio/ip/address.hpp>

#include "lib/base/win_text.h"
#include "platform/bind_device.h"
#include "platform/windows/win_adapters.h"

namespace varkel::platform {

namespace win {

Result<std::vector<Adapter>> listAdapters() {
  ULONG size = 16384;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_ANYCAST,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<Adapter>{};
  if (rc != NO_ERROR) return Error("list adapters: " + base::win::win32Message(rc));
  auto text = [](const SOCKET_ADDRESS& sa) -> std::string {
    char host[INET6_ADDRSTRLEN] = {};
    if (::getnameinfo(sa.lpSockaddr, sa.iSockaddrLength, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
    std::string out = host;
    // Scoped IPv6 texts carry "%zone", which address comparisons here do not want.
    if (auto pct = out.find('%'); pct != std::string::npos) out.resize(pct);
    return out;
  };
  std::vector<Adapter> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    Adapter ad;
    ad.name = a->FriendlyName != nullptr ? base::win::narrow(a->FriendlyName) : std::string(a->AdapterName);
    ad.ifIndex = a->IfIndex;
    ad.ipv6IfIndex = a->Ipv6IfIndex;
    ad.up = a->OperStatus == IfOperStatusUp;
    ad.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (auto t = text(u->Address); !t.empty()) ad.addresses.push_back(t);
    }
    for (auto* g = a->FirstGatewayAddress; g != nullptr; g = g->Next) {
      if (g->Address.lpSockaddr->sa_family == AF_INET) ad.gateways.push_back(text(g->Address));
    }
    for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
      if (d->Address.lpSockaddr->sa_family == AF_INET) ad.nameServers.push_back(text(d->Address));
    }
    out.push_back(std::move(ad));
  }
  return out;
}

}  // namespace win

Error bindToAddressDevice(int fd, const std::string& ip) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(ip, ec);
  if (ec) return Error("bind to device: bad address \"" + ip + "\"");
  std::string want = addr.to_string();
  auto adapters = win::listAdapters();
  if (!adapters.ok()) return Error("bind to device: " + adapters.error().text());
  for (const auto& a : *adapters) {
    for (const auto& have : a.addresses) {
      if (have != want) continue;
      auto sock = static_cast<SOCKET>(fd);
      int rc = 0;
      if (addr.is_v4()) {
        DWORD index = htonl(a.ifIndex);
        rc = ::setsockopt(sock, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&index), sizeof index);
      } else {
        DWORD index = a.ipv6IfIndex;
        rc = ::setsockopt(sock, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&index), sizeof index);
      }
      if (rc != 0) return Error("bind to device " + a.name + ": " + base::win::win32Message(::WSAGetLastError()));
      return {};
    }
  }
  return Error("bind to device: no interface has address " + want);
}

}  // namespace varkel::platform
