#include "platform/kill_switch.h"

#include <linux/capability.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "lib/base/gofmt.h"

namespace varkel::platform {

namespace {

// Only letters, digits and ._- in an adapter name: it is written into the ruleset text, where
// a quote or a newline would change the rules themselves.
bool safeIfName(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Whether this process may change the firewall of its network namespace. Asked before
// libnftables runs, which reports a refused netlink socket on standard error rather than in
// its error buffer.
bool hasNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1U << (CAP_NET_ADMIN % 32))) != 0;
}

// nftables' error buffer repeats the command with carets under the faulty part; the messages are
// the lines beginning "Error: ".
std::string errorLines(const char* buffer) {
  std::string out;
  std::string_view rest = buffer != nullptr ? buffer : "";
  constexpr std::string_view kPrefix = "Error: ";
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.substr(0, kPrefix.size()) != kPrefix) continue;
    if (!out.empty()) out += "; ";
    out += lowerFirst(std::string(line.substr(kPrefix.size())));
  }
  return out.empty() ? "failed" : out;
}

struct CtxFree {
  void operator()(nft_ctx* c) const { nft_ctx_free(c); }
};

// libnftables promises nothing about contexts used from several threads at once; the table
// changes rarely, so one change runs at a time.
std::mutex& nftMutex() {
  static std::mutex m;
  return m;
}

// Runs one nftables script as one kernel transaction: all of it takes effect or none.
Error runNft(const std::string& script, const char* what) {
  const std::string prefix = "kill switch: " + std::string(what) + ": ";
  if (!hasNetAdmin()) return Error(prefix + "operation not permitted (admin rights required)");
  std::lock_guard lock(nftMutex());
  std::unique_ptr<nft_ctx, CtxFree> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return Error("kill switch: libnftables could not start");
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  if (nft_run_cmd_from_buffer(ctx.get(), script.c_str()) != 0) {
    return Error(prefix + errorLines(nft_ctx_get_error_buffer(ctx.get())));
  }
  return Error();
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// "table ...; delete table ..." first: creating an existing table is a no-op, so the delete
// always finds one, and the new table replaces the old within the same transaction.
std::string replacePrefix() {
  std::string t = std::string("inet ") + kKillSwitchTable;
  return "table " + t + "\ndelete table " + t + "\n";
}

// A refused TCP connection gets a reset: it goes to the socket's backlog even while connect()
// still holds the socket, where an ICMP error would be lost and the connection would wait for
// its first retransmission. Everything else gets "administratively prohibited".
constexpr const char* kReject = "meta l4proto tcp reject with tcp reset\nreject with icmpx admin-prohibited\n";

std::string ruleset(const KillSwitchRules& r) {
  const std::string tun = "\"" + r.tunName + "\"";
  const char* ndp =
      "icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect, "
      "mld-listener-query, mld-listener-report, mld-listener-done, mld2-listener-report } accept\n";
  std::string s = replacePrefix();
  s += std::string("table inet ") + kKillSwitchTable + " {\n";
  s += "set lan4 { type ipv4_addr; flags interval; elements = { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
       "169.254.0.0/16, 224.0.0.0/24, 255.255.255.255 } }\n";
  s += "set lan6 { type ipv6_addr; flags interval; elements = { fc00::/7, fe80::/10, ff02::/16 } }\n";

  // Replies pass only in the reply direction: a connection opened from here before the switch
  // went on sends in the original direction and is cut like any new one.
  s += "chain output {\ntype filter hook output priority filter; policy accept;\n";
  s += "meta mark " + hex(r.mark) + " accept\n";
  s += "oif \"lo\" accept\n";
  s += "oifname " + tun + " accept\n";
  s += "ct direction reply ct state established,related accept\n";
  s += "udp sport 68 udp dport 67 accept\n";
  s += "udp sport 546 udp dport 547 accept\n";
  s += ndp;
  if (r.allowLan) s += "ip daddr @lan4 accept\nip6 daddr @lan6 accept\n";
  s += kReject;
  s += "}\n";

  // Forwarded packets (containers, virtual machines, a shared connection) carry no socket of
  // ours: they go into the adapter or, with allowLan, between LAN addresses.
  s += "chain forward {\ntype filter hook forward priority filter; policy accept;\n";
  s += "oifname " + tun + " accept\n";
  s += "iifname " + tun + " accept\n";
  s += "ct direction reply ct state established,related accept\n";
  if (r.allowLan) s += "ip saddr @lan4 ip daddr @lan4 accept\nip6 saddr @lan6 ip6 daddr @lan6 accept\n";
  s += kReject;
  s += "}\n";

  // Only new connections are dropped here: replies to the client's own connections and packets
  // conntrack finds out of window pass, so a marked connection is never cut on its way in.
  s += "chain input {\ntype filter hook input priority filter; policy accept;\n";
  s += "iif \"lo\" accept\n";
  s += "iifname " + tun + " accept\n";
  s += "udp sport 67 udp dport 68 accept\n";
  s += "udp sport 547 udp dport 546 accept\n";
  s += ndp;
  if (r.allowLan) s += "ip saddr @lan4 accept\nip6 saddr @lan6 accept\n";
  s += "ct state new drop\n}\n";
  s += "}\n";
  return s;
}

}  // namespace

Error applyKillSwitch(const KillSwitchRules& rules) {
  if (rules.mark == 0) return Error("kill switch: firewall mark must not be 0");
  if (!safeIfName(rules.tunName)) return Error("kill switch: bad adapter name " + goQuote(rules.tunName));
  return runNft(ruleset(rules), "apply firewall table");
}

Error removeKillSwitch() { return runNft(replacePrefix(), "remove firewall table"); }

bool killSwitchPresent() { return !runNft(std::string("list table inet ") + kKillSwitchTable, "list"); }

Error markSocket(int fd, uint32_t mark) {
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    int err = errno;
    std::string text = "mark socket: " + lowerFirst(std::strerror(err));
    if (err == EPERM) text += " (admin rights required)";
    return Error(text);
  }
  return Error();
}

}  // namespace varkel::platform
