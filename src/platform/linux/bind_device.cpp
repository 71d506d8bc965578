#include "platform/bind_device.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "lib/base/gofmt.h"

namespace varkel::platform {

namespace {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Error bindToAddressDevice(int fd, const std::string& ip) {
  in_addr v4{};
  in6_addr v6{};
  bool isV4 = inet_pton(AF_INET, ip.c_str(), &v4) == 1;
  bool isV6 = !isV4 && inet_pton(AF_INET6, ip.c_str(), &v6) == 1;
  if (!isV4 && !isV6) return Error("bind to device: bad address " + goQuote(ip));

  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error("bind to device: list interfaces: " + errnoText(errno));
  // The interface holding the address; failing that, the one whose network contains it (the
  // kernel serves all of 127.0.0.0/8 from lo although lo lists only 127.0.0.1).
  std::string exact, containing;
  for (ifaddrs* a = list; a != nullptr && exact.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const sockaddr* mask = a->ifa_netmask;
    if (isV4 && a->ifa_addr->sa_family == AF_INET) {
      uint32_t have = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
      if (have == v4.s_addr) exact = a->ifa_name;
      if (mask != nullptr && mask->sa_family == AF_INET && containing.empty()) {
        uint32_t m = reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr;
        if (m != 0 && (have & m) == (v4.s_addr & m)) containing = a->ifa_name;
      }
    } else if (isV6 && a->ifa_addr->sa_family == AF_INET6) {
      auto* have = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (std::memcmp(have, &v6, sizeof v6) == 0) exact = a->ifa_name;
    }
  }
  freeifaddrs(list);
  std::string name = exact.empty() ? containing : exact;
  if (name.empty()) return Error("bind to device: no interface has address " + ip);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), socklen_t(name.size())) != 0) {
    return Error("bind to device " + name + ": " + errnoText(errno));
  }
  return Error();
}

}  // namespace varkel::platform
