// Global mode on Linux: /dev/net/tun, rtnetlink for the address, link and routes, systemd-resolved
// over D-Bus for the adapter's DNS server where it runs, /proc for the default route and
// rp_filter. Nothing is spawned: CAP_NET_ADMIN alone is enough for all of it.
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
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/base/file_io.h"
#include "lib/base/log.h"
#include "platform/linux/resolved.h"
#include "platform/linux/rtnetlink.h"
#include "platform/linux/tun_record.h"

namespace varkel::platform {

namespace {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string rpPath(const std::string& iface) { return "/proc/sys/net/ipv4/conf/" + iface + "/rp_filter"; }

bool writeProc(const std::string& path, const std::string& value) {
  std::ofstream f(path);
  f << value;
  f.flush();
  return bool(f);
}

bool usableV4(uint32_t hostOrder) {
  if ((hostOrder >> 24) == 127) return false;     // loopback
  if ((hostOrder >> 16) == 0xA9FE) return false;  // 169.254.0.0/16
  if ((hostOrder >> 28) == 0xE) return false;     // multicast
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
  if (fd < 0)
    return Error(std::string("create Varkel adapter (admin rights required): open /dev/net/tun: ") + errnoText(errno));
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

namespace {

// The interface's index, or an error naming it.
Result<int> indexOf(const std::string& name) {
  unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) return Error("interface " + name + ": " + errnoText(errno));
  return int(idx);
}

// One rtnetlink request; on refusal `output` says which, in the words of `ip`.
Error request(rtnl::Rtnl& nl, rtnl::Message (*make)(uint32_t, int, const rtnl::Prefix&, uint32_t), int ifindex,
              const rtnl::Prefix& p, uint32_t metric, const std::string& what, std::string& output) {
  uint32_t seq = nl.nextSeq();
  Error e = nl.request(make(seq, ifindex, p, metric), seq);
  if (e) output = what;
  return e;
}

rtnl::Prefix prefixOf(const char* text) { return *rtnl::parsePrefix(text); }

const char* const kHalves4[] = {"0.0.0.0/1", "128.0.0.0/1"};
const char* const kHalves6[] = {"::/1", "8000::/1"};

// Removes host routes through the adapter; failures (the route or the adapter already gone) are ignored.
void removeHostRoutes(rtnl::Rtnl& nl, int ifindex, const std::vector<std::string>& routes) {
  for (const auto& r : routes) {
    if (auto p = rtnl::parsePrefix(r)) {
      uint32_t seq = nl.nextSeq();
      (void)nl.request(rtnl::delRoute(seq, ifindex, *p, 1), seq);
    }
  }
}

// Writes the record whole (a temporary file renamed over it), so that a kill leaves either the
// old record or the new one.
bool writeRecord(const std::string& path, const TunRecord& r) {
  fileio::WriteOptions opts;
  opts.temp = path + ".tmp";  // the start-up cleanup removes a temporary a kill left behind
  opts.mode = 0666;
  opts.exactMode = false;
  return fileio::writeFileAtomic(path, formatTunRecord(r), opts).ok();
}

// The name servers of resolvConf that the adapter can take over: IPv4, and IPv6 with v6; not
// loopback (a local stub asks on its own), link-local, multicast or the adapter's own network.
std::vector<std::string> nameServerHosts(const std::string& resolvConf, bool v6) {
  std::vector<std::string> out;
  std::ifstream f(resolvConf);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string word, addr;
    if (!(ls >> word >> addr) || word != "nameserver") continue;
    auto p = rtnl::parsePrefix(addr);
    if (!p || addr.find('/') != std::string::npos) continue;
    const auto& b = p->addr;
    if (p->family == AF_INET) {
      uint32_t ip = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
      if (!usableV4(ip) || (ip >> 8) == 0x0A6FDE) continue;  // 10.111.222.0/24 is the adapter's
    } else {
      if (!v6) continue;
      static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      static const uint8_t kAny[16] = {};
      if (std::memcmp(b.data(), kLoop, 16) == 0 || std::memcmp(b.data(), kAny, 16) == 0) continue;
      if (b[0] == 0xFF || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)) continue;       // multicast, link-local
      if (b[0] == 0xFD && b[1] == 0x0A && b[2] == 0x6F && b[3] == 0xDE) continue;  // the adapter's network
      static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      if (std::memcmp(b.data(), kMapped, 12) == 0) continue;
    }
    std::string text = p->text();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

}  // namespace

Error setupTunAddress(const std::string& name, std::string& output, std::string& v6Failure) {
  auto idx = indexOf(name);
  if (!idx.ok()) {
    output.clear();
    return idx.error();
  }
  rtnl::Rtnl nl;
  if (nl.openError()) {
    output.clear();
    return nl.openError();
  }
  uint32_t seq = nl.nextSeq();
  if (Error e = nl.request(rtnl::addAddress(seq, *idx, prefixOf("10.111.222.1/24"), false), seq)) {
    output = "addr replace 10.111.222.1/24 dev " + name;
    return e;
  }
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
    seq = nl.nextSeq();
    if (Error e = nl.request(rtnl::addAddress(seq, *idx, prefixOf(kTunAddr6), true), seq)) {
      v6Failure = std::string("addr replace ") + kTunAddr6 + ": " + e.text();
    }
  }
  seq = nl.nextSeq();
  if (Error e = nl.request(rtnl::setLinkUp(seq, *idx, uint32_t(kTunMTU)), seq)) {
    output = "link set dev " + name + " mtu " + std::to_string(kTunMTU) + " up";
    return e;
  }
  output.clear();
  return Error();
}

Error activateTunRoutes(const std::string& name, const std::string& physIface, bool v6, const std::string& recordPath,
                        TunActivation& done, std::string& output) {
  done = TunActivation{};
  output.clear();
  // What a killed run left is put back first, so its changed values are never taken as the
  // values before.
  if (!recordPath.empty()) restoreTunRecord(recordPath);
  auto idx = indexOf(name);
  if (!idx.ok()) return idx.error();
  done.ifindex = *idx;
  rtnl::Rtnl nl;
  if (nl.openError()) return nl.openError();
  auto undo = [&](Error e) {
    deactivateTunRoutes(name, done);
    return e;
  };

  if (resolved::running()) {
    done.resolved = true;
    if (Error e = resolved::setLinkDNS(*idx, kTunDNS)) {
      output = std::string("dns ") + name + " " + kTunDNS;
      return undo(e);
    }
  } else {
    logf("tun: systemd-resolved is not the resolver; DNS reaches the adapter through the routes");
  }
  for (const char* dst : kHalves4) {
    if (Error e = request(nl, rtnl::addRoute, *idx, prefixOf(dst), 1, std::string("route add ") + dst + " dev " + name,
                          output)) {
      return undo(e);
    }
  }
  if (v6) {
    done.v6Routes = true;
    for (const char* dst : kHalves6) {
      if (Error e = request(nl, rtnl::addRoute, *idx, prefixOf(dst), 1,
                            std::string("route add ") + dst + " dev " + name, output)) {
        return undo(e);
      }
    }
  }

  // The system's name servers: one on the local network would be reached by its subnet's route,
  // more specific than the half-default ones, and answer from outside the tunnel. A host route
  // through the adapter brings its questions to the resolver like any other.
  TunRecord record;
  record.adapter = name;
  record.routes = nameServerHosts("/etc/resolv.conf", v6);
  std::optional<int> rp;
  if (!physIface.empty()) rp = readRpFilter(physIface);
  if (rp && *rp == 1) {
    record.rpIface = physIface;
    record.rpBefore = 1;
  }
  if (!record.empty() && !recordPath.empty()) {
    if (!writeRecord(recordPath, record)) logf("tun: cannot write {}; a killed run will not be undone", recordPath);
    done.recordPath = recordPath;
  }
  for (const auto& r : record.routes) {
    if (Error e = request(nl, rtnl::addRoute, *idx, *rtnl::parsePrefix(r), 1,
                          fmt::format("route add {} dev {}", r, name), output)) {
      return undo(e);
    }
    done.hostRoutes.push_back(r);
  }
  if (!done.hostRoutes.empty()) {
    std::string list;
    for (const auto& r : done.hostRoutes) list += (list.empty() ? "" : ", ") + r;
    logf("tun: the system's name servers go through the adapter: {}", list);
  }
  if (!record.rpIface.empty()) {
    if (writeProc(rpPath(physIface), "2")) {
      done.rpIface = physIface;
      done.rpBefore = 1;
      logf("tun: rp_filter of {} set from 1 to 2 while global mode runs", physIface);
    }
  }
  output.clear();
  return Error();
}

void deactivateTunRoutes(const std::string& name, const TunActivation& done) {
  int idx = done.ifindex;
  if (idx <= 0) {
    auto i = indexOf(name);
    idx = i.ok() ? *i : 0;
  }
  rtnl::Rtnl nl;
  if (idx > 0) {
    for (const char* dst : kHalves4) {
      uint32_t seq = nl.nextSeq();
      (void)nl.request(rtnl::delRoute(seq, idx, prefixOf(dst), 1), seq);
    }
    if (done.v6Routes) {
      for (const char* dst : kHalves6) {
        uint32_t seq = nl.nextSeq();
        (void)nl.request(rtnl::delRoute(seq, idx, prefixOf(dst), 1), seq);
      }
    }
    removeHostRoutes(nl, idx, done.hostRoutes);
    if (done.resolved) (void)resolved::revertLink(idx);
  }
  bool restored = true;
  if (!done.rpIface.empty()) {
    restored = writeProc(rpPath(done.rpIface), std::to_string(done.rpBefore));
    if (restored) logf("tun: rp_filter of {} restored to {}", done.rpIface, done.rpBefore);
  }
  // A value that could not be put back stays recorded for the next start.
  if (restored && !done.recordPath.empty()) std::remove(done.recordPath.c_str());
}

void restoreTunRecord(const std::string& recordPath) {
  // A run killed while writing the record leaves its temporary file; the record itself is whole.
  std::remove((recordPath + ".tmp").c_str());
  std::ifstream f(recordPath);
  if (!f) return;
  std::stringstream ss;
  ss << f.rdbuf();
  f.close();
  auto record = parseTunRecord(ss.str());
  if (!record) {
    logf("tun: {} is not a record of global mode; removed", recordPath);
    std::remove(recordPath.c_str());
    return;
  }
  if (!record->routes.empty()) {
    // Host routes go with the adapter; one that outlived it is removed by its destination.
    if (auto idx = indexOf(record->adapter); idx.ok()) {
      rtnl::Rtnl nl;
      removeHostRoutes(nl, *idx, record->routes);
    }
  }
  if (!record->rpIface.empty()) {
    if (!writeProc(rpPath(record->rpIface), std::to_string(record->rpBefore))) {
      // No right to write it (not elevated): kept for a start that has it.
      if (readRpFilter(record->rpIface)) return;
    } else {
      logf("tun: rp_filter of {} restored to {} (left changed by an earlier run)", record->rpIface, record->rpBefore);
    }
  }
  std::remove(recordPath.c_str());
}

std::string formatTunRecord(const TunRecord& r) {
  std::string out = "adapter " + r.adapter + "\n";
  if (!r.rpIface.empty()) out += "rp_filter " + r.rpIface + " " + std::to_string(r.rpBefore) + "\n";
  for (const auto& route : r.routes) out += "route " + route + "\n";
  return out;
}

namespace {

// A name that stays one folder below /proc/sys/net/ipv4/conf/.
bool plainIfaceName(const std::string& n) {
  if (n.empty() || n.size() >= IFNAMSIZ || n == "." || n == "..") return false;
  for (unsigned char c : n) {
    if (c <= ' ' || c == '/' || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

std::optional<TunRecord> parseTunRecord(const std::string& text) {
  TunRecord r;
  std::istringstream in(text);
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string word;
    if (!(ls >> word)) continue;
    std::string a, b, rest;
    ls >> a >> b;
    if (ls >> rest) return std::nullopt;
    if (word == "adapter" && b.empty() && plainIfaceName(a)) {
      r.adapter = a;
    } else if (word == "rp_filter" && plainIfaceName(a) && (b == "0" || b == "1" || b == "2")) {
      r.rpIface = a;
      r.rpBefore = b[0] - '0';
    } else if (word == "route" && b.empty() && rtnl::parsePrefix(a) && a.find('/') != std::string::npos) {
      r.routes.push_back(a);
    } else {
      return std::nullopt;
    }
    any = true;
  }
  if (!any || (!r.routes.empty() && r.adapter.empty())) return std::nullopt;
  return r;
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
