// Global mode on Linux: /dev/net/tun, `ip` for the address and routes, `resolvectl` for the
// adapter's DNS server where systemd-resolved runs, /proc for the default route and rp_filter.
#include "platform/tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/base/log.h"
#include "platform/system.h"

namespace varkel::platform {

namespace {

constexpr std::chrono::seconds kCmdTimeout{10};

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Runs one command; a start failure or a non-zero exit is an error, the output is kept either way.
Error run(const std::vector<std::string>& argv, std::string& output) {
  auto r = runCommand(argv, kCmdTimeout);
  if (!r.ok()) {
    output.clear();
    return r.error();
  }
  output = r->output;
  if (r->status != 0) return Error("exit status " + std::to_string(r->status));
  return Error();
}

bool onPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string rpPath(const std::string& iface) { return "/proc/sys/net/ipv4/conf/" + iface + "/rp_filter"; }

bool writeProc(const std::string& path, const std::string& value) {
  std::ofstream f(path);
  f << value;
  f.flush();
  return bool(f);
}

bool usableV4(uint32_t hostOrder) {
  if ((hostOrder >> 24) == 127) return false;              // loopback
  if ((hostOrder >> 16) == 0xA9FE) return false;           // 169.254.0.0/16
  if ((hostOrder >> 28) == 0xE) return false;              // multicast
  return hostOrder != 0;
}

// The first usable IPv4 address of iface ("" for any interface that passes the skip rules).
std::optional<PhysicalInterface> firstAddress(const std::string& only) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<PhysicalInterface> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    std::string name = a->ifa_name;
    if (!only.empty() && name != only) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (name.find("Varkel") != std::string::npos) continue;
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if (!usableV4(ip)) continue;
    char text[INET_ADDRSTRLEN];
    in_addr n{htonl(ip)};
    inet_ntop(AF_INET, &n, text, sizeof text);
    found = PhysicalInterface{name, text};
  }
  freeifaddrs(list);
  return found;
}

// The interface of the IPv4 default route with the lowest metric (not the adapter's).
std::string defaultRouteInterface() {
  std::ifstream f("/proc/net/route");
  std::string line, best;
  long bestMetric = LONG_MAX;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(ls >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dest != "00000000" || mask != "00000000") continue;
    if ((std::stoul(flags, nullptr, 16) & 0x1) == 0) continue;  // RTF_UP
    if (iface.find("Varkel") != std::string::npos) continue;
    long m = std::stol(metric);
    if (m < bestMetric) {
      bestMetric = m;
      best = iface;
    }
  }
  return best;
}

}  // namespace

Result<TunDevice> createTunDevice() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error(std::string("create Varkel adapter (admin rights required): open /dev/net/tun: ") + errnoText(errno));
  ifreq ifr{};
  // Every packet comes with a virtio-net header, which lets the kernel hand over whole TCP
  // segments of up to 64 KiB with their checksum left to finish (and take them back the same
  // way) instead of one packet per 1,400 bytes.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, kTunName, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    ::close(fd);
    return Error(std::string("create Varkel adapter (admin rights required): ") + errnoText(err));
  }
  TunDevice dev{fd, ifr.ifr_name, kTunVnetHeader};
  int hdr = int(kTunVnetHeader);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0) {
    int err = errno;
    ::close(fd);
    return Error(std::string("create Varkel adapter (admin rights required): set header size: ") + errnoText(err));
  }
  // Without offloads the header stays and every packet is a plain one.
  dev.offload = ::ioctl(fd, TUNSETOFFLOAD, (unsigned long)(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) == 0 ||
                ::ioctl(fd, TUNSETOFFLOAD, (unsigned long)(TUN_F_CSUM | TUN_F_TSO4)) == 0;
  return dev;
}

Error setupTunAddress(const std::string& name, std::string& output, std::string& v6Failure) {
  if (Error e = run({"ip", "addr", "replace", std::string(kTunAddr) + "/24", "dev", name}, output)) return e;
  // IPv6 on the adapter: its one address only. No link-local address, router solicitations or
  // autoconfiguration (nothing answers them inside the adapter), and no duplicate address
  // detection, so the listener can bind at once.
  const std::string conf = "/proc/sys/net/ipv6/conf/" + name + "/";
  v6Failure.clear();
  if (!writeProc(conf + "disable_ipv6", "0")) {
    v6Failure = "the system has no IPv6";
  } else {
    writeProc(conf + "addr_gen_mode", "1");
    writeProc(conf + "accept_ra", "0");
    writeProc(conf + "autoconf", "0");
    writeProc(conf + "router_solicitations", "0");
    std::string out;
    if (Error e = run({"ip", "-6", "addr", "replace", kTunAddr6, "dev", name, "nodad"}, out)) {
      v6Failure = "ip -6 addr: " + (out.empty() ? e.text() : out);
    }
  }
  return run({"ip", "link", "set", "dev", name, "mtu", std::to_string(kTunMTU), "up"}, output);
}

Error activateTunRoutes(const std::string& name, const std::string& physIface, bool v6, TunActivation& done,
                        std::string& output) {
  done = TunActivation{};
  std::string ignored;
  if (onPath("resolvectl") && !run({"resolvectl", "status"}, ignored)) {
    if (Error e = run({"resolvectl", "dns", name, kTunDNS}, output)) return e;
    done.resolved = true;
    if (Error e = run({"resolvectl", "domain", name, "~."}, output)) {
      deactivateTunRoutes(name, done);
      return e;
    }
  } else {
    logf("tun: systemd-resolved is not the resolver; DNS reaches the adapter through the routes");
  }
  for (const char* dst : {"0.0.0.0/1", "128.0.0.0/1"}) {
    if (Error e = run({"ip", "route", "add", dst, "dev", name, "metric", "1"}, output)) {
      deactivateTunRoutes(name, done);
      return e;
    }
  }
  if (v6) {
    done.v6Routes = true;
    for (const char* dst : {"::/1", "8000::/1"}) {
      if (Error e = run({"ip", "-6", "route", "add", dst, "dev", name, "metric", "1"}, output)) {
        deactivateTunRoutes(name, done);
        return e;
      }
    }
  }
  if (!physIface.empty()) {
    if (auto rp = readRpFilter(physIface); rp && *rp == 1) {
      if (writeProc(rpPath(physIface), "2")) {
        done.rpIface = physIface;
        done.rpBefore = 1;
        logf("tun: rp_filter of {} set from 1 to 2 while global mode runs", physIface);
      }
    }
  }
  output.clear();
  return Error();
}

void deactivateTunRoutes(const std::string& name, const TunActivation& done) {
  std::string out;
  for (const char* dst : {"0.0.0.0/1", "128.0.0.0/1"}) (void)run({"ip", "route", "del", dst, "dev", name}, out);
  if (done.v6Routes) {
    for (const char* dst : {"::/1", "8000::/1"}) (void)run({"ip", "-6", "route", "del", dst, "dev", name}, out);
  }
  if (done.resolved) (void)run({"resolvectl", "revert", name}, out);
  if (!done.rpIface.empty()) {
    if (writeProc(rpPath(done.rpIface), std::to_string(done.rpBefore))) {
      logf("tun: rp_filter of {} restored to {}", done.rpIface, done.rpBefore);
    }
  }
}

Result<PhysicalInterface> detectPhysicalInterface() {
  if (std::string dev = defaultRouteInterface(); !dev.empty()) {
    if (auto p = firstAddress(dev)) return *p;
  }
  if (auto p = firstAddress("")) return *p;
  return Error("no usable physical IPv4 address found");
}

namespace {

// The IPv4 "nameserver" lines of a resolv.conf-style file.
std::vector<std::string> nameServersIn(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string word, addr;
    if (!(ls >> word >> addr) || word != "nameserver") continue;
    in_addr a{};
    if (inet_pton(AF_INET, addr.c_str(), &a) == 1) out.push_back(addr);
  }
  return out;
}

bool isLoopbackV4(const std::string& ip) { return ip.rfind("127.", 0) == 0; }

}  // namespace

std::vector<std::string> systemNameServers(const std::string& resolvConf, const std::string& resolvedConf) {
  std::vector<std::string> listed = nameServersIn(resolvConf), out;
  for (const auto& s : listed) {
    if (!isLoopbackV4(s)) out.push_back(s);
  }
  // A local stub (systemd-resolved's 127.0.0.53, dnsmasq) cannot be asked through the physical
  // interface, and resolved would pass the question to the adapter: resolved's own upstream list
  // names the servers behind it.
  if (out.empty() && !listed.empty()) {
    for (const auto& s : nameServersIn(resolvedConf)) {
      if (!isLoopbackV4(s)) out.push_back(s);
    }
  }
  return out;
}

std::optional<int> readRpFilter(const std::string& iface) {
  std::ifstream f(rpPath(iface));
  int v = -1;
  if (!(f >> v)) return std::nullopt;
  return v;
}

}  // namespace varkel::platform
