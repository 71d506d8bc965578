// Connection control and the optional SOCKS5 listener / elevation handlers.
#include "core/connection/connection.h"
#include "core/tun/tun_mode.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "core/traffic/socks5.h"
#include "lib/base/bytes.h"
#include "lib/base/log.h"
#include "lib/base/settings.h"
#include "lib/base/tcp.h"
#include "platform/system.h"

namespace varkel::connection {

using protocol::NodeDescriptor;
using namespace std::chrono_literals;

// ---- node choice --------------------------------------------------------------------------------

namespace {

// The pointer leads into n.extra, so it holds only while n lives unchanged. A missing key and an
// extra that is not an object both give nullptr, while a key holding JSON null gives a pointer to
// that null; callers still have to test the value's type.
const json* extraKey(const NodeDescriptor& n, const char* key) {
  if (!n.extra.is_object()) return nullptr;
  auto it = n.extra.find(key);
  return it == n.extra.end() ? nullptr : &*it;
}

// Strict on type: only a JSON true counts. The string "true" or the number 1 reads as false, the
// same as a missing key.
bool extraBool(const NodeDescriptor& n, const char* key) {
  const json* v = extraKey(n, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string lowerAscii(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for a negative char, which a
  // byte of UTF-8 text can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// nullopt stands for "load unknown": no key, not a number, or not finite. pickFromProbes treats an
// unknown load as acceptable. Fractions are cut toward zero, so 90.7 becomes 90 and still passes
// its limit of 90.
std::optional<int64_t> nodeLoad(const NodeDescriptor& n) {
  const json* v = extraKey(n, "load");
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  return std::nullopt;
}

// Lower weights win in pickFromProbes. A missing, negative or non-numeric weight becomes 2^30
// (1073741824), which puts the node behind those with ordinary weights instead of ahead of them:
// 3.9 gives 3, while -1 gives 1073741824.
int64_t nodeWeight(const NodeDescriptor& n) {
  constexpr int64_t kNoWeight = int64_t{1} << 30;
  const json* v = extraKey(n, "weight");
  if (v == nullptr) return kNoWeight;
  if (v->is_number_float()) {
    double d = v->get<double>();
    // The upper bound keeps the cast in range: INT64_MAX is about 9.22e18, and converting a larger
    // double to int64_t is undefined.
    if (std::isfinite(d) && d >= 0 && d < 9.2e18) return static_cast<int64_t>(std::trunc(d));
    return kNoWeight;
  }
  // Tested before is_number_integer, which is true for unsigned numbers as well. A value above
  // INT64_MAX read through that branch would turn negative instead of being checked against the
  // limit here.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? kNoWeight : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    return i >= 0 ? i : kNoWeight;
  }
  return kNoWeight;
}

// One pass keeps three choices: a is the fastest reachable node with a load of at most 90 or
// unknown, b the fastest reachable at any load, c the lowest weight whether reachable or not. They
// are used in that order. With node 0 at 20 ms and load 95, and node 1 at 50 ms and load 40, b is
// 0 but a is 1, so 1 is returned. The strict comparisons let the earlier arrival win a tie.
std::size_t pickFromProbes(const std::vector<NodeDescriptor>& candidates, const std::vector<ProbeRes>& arrivals) {
  std::optional<std::size_t> a, b, c;
  std::chrono::nanoseconds aRtt{}, bRtt{};
  int64_t cWeight = 0;
  for (const auto& r : arrivals) {
    if (r.idx >= candidates.size()) continue;
    const auto& n = candidates[r.idx];
    if (r.rtt) {
      auto load = nodeLoad(n);
      if ((!load || *load <= 90) && (!a || *r.rtt < aRtt)) {
        a = r.idx;
        aRtt = *r.rtt;
      }
      if (!b || *r.rtt < bRtt) {
        b = r.idx;
        bRtt = *r.rtt;
      }
    }
    // Weighed for unreachable nodes too, so that a choice remains when no probe got through.
    int64_t w = nodeWeight(n);
    if (!c || w < cWeight) {
      c = r.idx;
      cWeight = w;
    }
  }
  if (a) return *a;
  if (b) return *b;
  // With no arrivals the answer is index 0, which is a real node only if candidates is not empty.
  return c.value_or(0);
}

namespace {

// Shared by autoPickNode and its probes through a shared_ptr, so a probe that ends after the pick
// was made still writes to live memory. arrivals is in order of completion, not of index. There is
// no lock: the probes and the waiter are spawned on one executor, which must not run them in
// parallel.
struct ProbeQueue {
  explicit ProbeQueue(const asio::any_io_executor& ex) : wake(ex) {}
  std::vector<ProbeRes> arrivals;
  std::size_t expected = 0;
  asio::steady_timer wake;
};

Task<void> probeOne(std::shared_ptr<ProbeQueue> q, std::size_t idx, std::string host, uint16_t port,
                    std::chrono::milliseconds timeout) {
  DialOptions opts;
  opts.timeout = timeout;
  opts.keepAlive = false;
  auto start = Clock::now();
  auto c = co_await dialTCP(host, port, opts);
  ProbeRes r;
  r.idx = idx;
  if (c.ok()) {
    r.rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    (*c)->closeNow();
  }
  q->arrivals.push_back(r);
  if (q->arrivals.size() == q->expected) q->wake.cancel();
}

}  // namespace

Task<NodeDescriptor> autoPickNode(std::vector<NodeDescriptor> candidates, std::chrono::milliseconds probeTimeout) {
  auto ex = co_await asio::this_coro::executor;
  auto q = std::make_shared<ProbeQueue>(ex);
  q->expected = candidates.size();
  // The probes belong to this pick: cancelled with it, and any still out once it returns.
  TaskScope probes;
  for (std::size_t i = 0; i < candidates.size(); i++) {
    const auto& n = candidates[i];
    uint16_t port = n.port > 0 && n.port <= 65535 ? static_cast<uint16_t>(n.port) : 0;
    probes.spawn(ex, probeOne(q, i, n.address, port, probeTimeout));
  }
  // Every probe reports within its own time-out; the timer is only a backstop.
  q->wake.expires_after(probeTimeout + 5s);
  while (q->arrivals.size() < q->expected) {
    auto [ec] = co_await q->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) break;
  }
  co_return candidates[pickFromProbes(candidates, q->arrivals)];
}

// An empty result means the node may be used; anything else is the text shown to the user. A node
// that is not vmess gets a message in every case, so callers check the protocol first or accept
// that such nodes are refused.
std::string nodeLockMsg(const NodeDescriptor& n) {
  bool vmess = lowerAscii(n.protocol) == "vmess";
  if (vmess && !n.uuid.empty()) return "";
  // A dynamic node may be listed without a uuid. It counts as usable here, and recheckSelectedNode
  // has acctConnectNode prepare it before the connection is made.
  if (extraBool(n, "available") && extraBool(n, "dynamic") && vmess) return "";
  const json* lock = extraKey(n, "lock");
  if ((lock != nullptr && lock->is_string() && lock->get<std::string>() == "vip") || extraBool(n, "is_vip")) {
    return "该节点仅限 VIP 会员使用，请购买VIP会员";
  }
  return "您已经没有时长，请购买VIP会员";
}

std::vector<NodeDescriptor> usableAcctNodes(ConnectionContext& cx) {
  std::vector<NodeDescriptor> out;
  if (!cx.storedAcctNodes) return out;
  for (const auto& n : cx.storedAcctNodes()) {
    if (lowerAscii(n.protocol) == "vmess" && nodeLockMsg(n).empty()) out.push_back(n);
  }
  return out;
}

std::string normalizeDNSUpstream(const std::string& value) {
  // "1.1.1.1:" names no port: "1.1.1.1::53" would never resolve.
  std::string v = value;
  while (v.size() > 1 && v.back() == ':' && v[v.size() - 2] != ':') v.pop_back();
  auto colon = v.rfind(':');
  if (colon != std::string::npos && colon > 0 && colon != v.size() - 1) return v;
  return v + ":53";
}

// ---- operations ---------------------------------------------------------------------------------

Task<std::string> recheckSelectedNode(std::shared_ptr<ConnectionContext> cx) {
  config::Config cfg = cx->config->currentConfig();
  const std::string sel = cfg.SelectedNode;
  if (sel != "auto" && sel.rfind("api-", 0) != 0) co_return "";
  if (cfg.APIToken.empty()) co_return "登录已过期，请重新登录";

  std::vector<NodeDescriptor> list;
  if (cx->fetchAcctNodes) {
    auto [fetched, msg] = co_await cx->fetchAcctNodes();
    if (!msg.empty()) {
      if (msg.find("登录") != std::string::npos) co_return msg;
      co_return "";
    }
    list = std::move(fetched);
  } else {
    // Without the account service the list cannot be refreshed: like any other list failure,
    // the previous direct node stays in use.
    co_return "";
  }

  NodeDescriptor node;
  if (sel == "auto") {
    auto candidates = usableAcctNodes(*cx);
    if (candidates.empty()) co_return "您已经没有时长，请购买VIP会员";
    node = co_await autoPickNode(std::move(candidates), cx->probeTimeout);
  } else {
    bool found = false;
    for (const auto& n : list) {
      if (n.id == sel) {
        node = n;
        found = true;
        break;
      }
    }
    if (!found) co_return "节点已下线，请重新选择节点";
    std::string lock = nodeLockMsg(node);
    if (!lock.empty()) co_return lock;
  }
  if (extraBool(node, "dynamic")) {
    if (!cx->acctConnectNode) co_return "节点正在准备中，请稍后再连";
    auto [msg, prepared] = co_await cx->acctConnectNode(node);
    if (!msg.empty()) co_return msg;
    node = std::move(prepared);
  }
  config::Config next = cx->config->changeConfig([&node](config::Config& c) { c.DirectNode = node; });
  cx->ex->updateConfig(next);
  if (sel == "auto") (void)co_await cx->config->saveConfig();  // logged; the node is in use either way
  co_return "";
}

// ---- handlers -------------------------------------------------------------------------------------

namespace {

json okAnswer() { return json{{"ok", true}}; }

// Carries the text under both "error" and "msg", so a reader of either key finds it.
json failAnswer(const std::string& msg) { return json{{"ok", false}, {"error", msg}, {"msg", msg}}; }

json envelopeOK(const json& data) { return json{{"ok", true}, {"code", 200}, {"msg", "ok"}, {"data", data}}; }

// field names the input the message belongs to, such as "addr", and is empty when the failure
// concerns no single input.
json envelopeFail(const std::string& msg, const std::string& field) {
  return json{{"ok", false}, {"code", 0}, {"msg", msg}, {"field", field}};
}

// Answers are built outside the coroutines: GCC 12 destroys initializer-list temporaries in
// coroutine bodies twice.
json uidAnswer(uint64_t uid) { return json{{"ok", true}, {"uid", uid}}; }
json needAdminAnswer() { return json{{"ok", false}, {"need_admin", true}, {"error", "全局路由需要管理员权限"}}; }
json msgAnswer(const std::string& msg) { return json{{"ok", false}, {"msg", msg}}; }
json selectedAnswer(const std::string& id) { return json{{"ok", true}, {"selected", id}}; }
// Passes the node's own "lock" value along unchanged, or JSON null when it has none.
json lockAnswer(const NodeDescriptor& n, const std::string& msg) {
  const json* l = extraKey(n, "lock");
  return json{{"ok", false}, {"msg", msg}, {"lock", l != nullptr ? *l : json()}};
}
// The failure text goes under "ip", the key testIPAnswer fills on success, so a reader of that key
// has something to show in both cases.
json dialErrAnswer(const Error& err) { return json{{"ip", "dial err: " + err.text()}}; }
json flagObject(const char* key) { return json{{key, true}}; }

// Decodes a request body into a JSON object; nullopt when it is not one.
std::optional<json> bodyObject(const Result<std::string>& body) {
  if (!body.ok()) return std::nullopt;
  auto j = parseJSON(*body);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

enum class FieldKind { kString, kBool };

// A body decodes as a whole or not at all: a present, non-null field of the wrong type fails the
// decode, and a body that fails leaves every field absent, so a half-read request applies nothing.
bool fieldsDecode(const json& j, std::initializer_list<std::pair<const char*, FieldKind>> fields) {
  for (const auto& [key, kind] : fields) {
    const json* v = findKey(j, key);
    if (v == nullptr || v->is_null()) continue;
    if (kind == FieldKind::kString ? !v->is_string() : !v->is_boolean()) return false;
  }
  return true;
}

Task<void> connectHandler(std::shared_ptr<ConnectionContext> cx, http::ControlRequest& req,
                          http::ControlResponse& resp) {
  if (cx->config->currentConfig().Mode == "tun") co_await bindPhysicalForTun(cx->globalMode);
  std::string msg = co_await connectNode(cx);
  if (!msg.empty()) {
    writeJSON(resp, failAnswer(msg));
    co_return;
  }
  writeJSON(resp, okAnswer());
}

Task<void> disconnectHandler(std::shared_ptr<ConnectionContext> cx, http::ControlRequest& req,
                             http::ControlResponse& resp) {
  co_await disconnectNow(cx);
  writeJSON(resp, okAnswer());
}

// Absent and null fields keep these defaults, and authHandler stores all three. A body holding
// only a uid therefore empties the broker URL and the secret.
struct AuthReq {
  std::string brokerURL, secret;
  uint64_t uid = 0;
};

std::optional<AuthReq> decodeAuth(const json& j) {
  AuthReq a;
  try {
    if (const json* v = findKey(j, "broker_url"); v != nullptr && !v->is_null()) a.brokerURL = v->get<std::string>();
    if (const json* v = findKey(j, "secret"); v != nullptr && !v->is_null()) a.secret = v->get<std::string>();
    if (const json* v = findKey(j, "uid"); v != nullptr && !v->is_null()) {
      if (!v->is_number_unsigned()) return std::nullopt;
      a.uid = v->get<uint64_t>();
    }
  } catch (const json::exception&) { return std::nullopt; }
  return a;
}

// A change that is running but did not reach the file must not be answered as stored.
void answerUnsaved(http::ControlResponse& resp, const Error& err) {
  writeError(resp, 500, "settings not saved: " + err.text());
}

Task<void> authHandler(std::shared_ptr<ConnectionContext> cx, http::ControlRequest& req, http::ControlResponse& resp) {
  auto body = co_await req.readBody();
  auto j = bodyObject(body);
  std::optional<AuthReq> a;
  if (j) a = decodeAuth(*j);
  if (!a) {
    writeError(resp, 400, "bad json");
    co_return;
  }
  const AuthReq* ap = &*a;
  config::Config next = cx->config->changeConfig([ap](config::Config& c) {
    c.BrokerURL = ap->brokerURL;
    c.UID = ap->uid;
    c.Secret = ap->secret;
  });
  Error saved = co_await cx->config->saveConfig();
  cx->ex->updateConfig(next);
  if (saved) co_return answerUnsaved(resp, saved);
  writeJSON(resp, uidAnswer(a->uid));
}

json modeAnswer(const config::Config& c) {
  return json{{"ok", true},
              {"mode", c.Mode},
              {"dns_upstream", c.DnsUpstream},
              {"allow_lan", !c.BlockLAN},
              {"bypass_china", !c.ProxyChina},
              {"block_outside", c.BlockOutside}};
}

Task<void> setModeHandler(std::shared_ptr<ConnectionContext> cx, http::ControlRequest& req,
                          http::ControlResponse& resp) {
  auto body = co_await req.readBody();
  auto j = bodyObject(body);
  std::string mode, dns;
  std::optional<bool> allowLAN, bypassChina, udp, blockOutside;
  if (j && !fieldsDecode(*j, {{"mode", FieldKind::kString},
                              {"dns_upstream", FieldKind::kString},
                              {"allow_lan", FieldKind::kBool},
                              {"bypass_china", FieldKind::kBool},
                              {"udp", FieldKind::kBool},
                              {"block_outside", FieldKind::kBool}})) {
    j.reset();
  }
  if (j) {
    auto str = [&](const char* k, std::string& out) {
      if (const json* v = findKey(*j, k); v != nullptr && v->is_string()) out = v->get<std::string>();
    };
    auto boolean = [&](const char* k, std::optional<bool>& out) {
      if (const json* v = findKey(*j, k); v != nullptr && v->is_boolean()) out = v->get<bool>();
    };
    str("mode", mode);
    str("dns_upstream", dns);
    boolean("allow_lan", allowLAN);
    boolean("bypass_china", bypassChina);
    boolean("udp", udp);
    boolean("block_outside", blockOutside);
  }
  mode = lowerAscii(mode);
  config::Config before = cx->config->currentConfig();
  if (mode.empty()) mode = before.Mode;
  if (mode != "socks" && mode != "tun") {
    writeError(resp, 400, "mode must be socks|tun");
    co_return;
  }
  if (mode == "tun" && !platform::isElevated()) {
    // The file says "tun" for the next elevated start; the running copy stays in smart mode.
    cx->config->changeConfig([](config::Config& c) { c.Mode = "tun"; });
    Error saved = co_await cx->config->saveConfig();
    config::Config next = cx->config->changeConfig([](config::Config& c) { c.Mode = "socks"; });
    cx->ex->updateConfig(next);
    if (saved) co_return answerUnsaved(resp, saved);
    writeJSON(resp, needAdminAnswer());
    co_return;
  }
  const std::string* mp = &mode;
  const std::string* dp = &dns;
  const std::optional<bool>* lp = &allowLAN;
  const std::optional<bool>* bp = &bypassChina;
  const std::optional<bool>* up = &udp;
  const std::optional<bool>* op = &blockOutside;
  config::Config next = cx->config->changeConfig([mp, dp, lp, bp, up, op](config::Config& c) {
    c.Mode = *mp;
    if (!dp->empty()) c.DnsUpstream = normalizeDNSUpstream(*dp);
    if (lp->has_value()) c.BlockLAN = !**lp;
    if (bp->has_value()) c.ProxyChina = !**bp;
    if (up->has_value()) c.Udp = **up;
    if (op->has_value()) c.BlockOutside = **op;
  });
  Error saved = co_await cx->config->saveConfig();
  cx->ex->updateConfig(next);
  // The table goes up before global mode does and comes down before it goes.
  Error blocked = co_await settleKillSwitch(cx, before.BlockOutside, next.BlockOutside);
  if (blocked) next = cx->config->currentConfig();
  // A UDP association lives on its SOCKS5 control connection: cutting the connections ends the
  // associations too when `udp` is switched off.
  const bool cut = next.ProxyChina != before.ProxyChina || next.BlockLAN != before.BlockLAN ||
                   next.Mode != before.Mode || next.Udp != before.Udp;
  co_await switchMode(cx, next, cut);
  if (saved) co_return answerUnsaved(resp, saved);
  if (blocked) co_return writeError(resp, 500, blocked.text());
  writeJSON(resp, modeAnswer(next));
}

json nodesAnswer(const std::vector<NodeDescriptor>& nodes, const std::string& selected) {
  json list = json::array();
  for (const auto& n : nodes) list.push_back(protocol::to_json(n));
  return json{{"nodes", list}, {"selected", selected}};
}

Task<void> nodesHandler(std::shared_ptr<ConnectionContext> cx, http::ControlRequest& req, http::ControlResponse& resp) {
  auto nodes = co_await cx->ex->fetchNodes();
  if (!nodes.ok()) {
    writeError(resp, 502, nodes.error().text());
    co_return;
  }
  writeJSON(resp, nodesAnswer(*nodes, cx->config->currentConfig().SelectedNode));
}

Task<void> selectNodeHandler(std::shared_ptr<ConnectionContext> cx, http::ControlRequest& req,
                             http::ControlResponse& resp) {
  auto body = co_await req.readBody();
  auto j = bodyObject(body);
  std::string id;
  if (j) {
    if (const json* v = findKey(*j, "id"); v != nullptr && v->is_string()) id = v->get<std::string>();
  }
  if (id.empty()) {
    cx->config->changeConfig([](config::Config& c) {
      c.SelectedNode.clear();
      c.DirectNode = NodeDescriptor();
    });
  } else if (id == "auto") {
    if (!cx->config->currentConfig().APIToken.empty() && cx->fetchAcctNodes) co_await cx->fetchAcctNodes();
    auto candidates = usableAcctNodes(*cx);
    if (candidates.empty()) {
      writeJSON(resp, msgAnswer("您已经没有时长，请购买VIP会员"));
      co_return;
    }
    std::size_t count = candidates.size();
    NodeDescriptor node = co_await autoPickNode(std::move(candidates), cx->probeTimeout);
    logf("auto-select: chose {} ({}:{}) among {} candidates", node.id, node.address, node.port, count);
    const NodeDescriptor* np = &node;
    config::Config next = cx->config->changeConfig([np](config::Config& c) {
      c.SelectedNode = "auto";
      c.DirectNode = *np;
    });
    cx->ex->updateConfig(next);
    if (Error saved = co_await cx->config->saveConfig()) co_return answerUnsaved(resp, saved);
    writeJSON(resp, selectedAnswer("auto"));
    co_return;
  } else {
    std::optional<NodeDescriptor> found;
    if (cx->storedAcctNodes) {
      for (const auto& n : cx->storedAcctNodes()) {
        if (n.id == id) {
          found = n;
          break;
        }
      }
    }
    if (!found) {
      auto nodes = co_await cx->ex->fetchNodes();
      if (!nodes.ok()) {
        writeError(resp, 502, nodes.error().text());
        co_return;
      }
      for (const auto& n : *nodes) {
        if (n.id == id) {
          found = n;
          break;
        }
      }
    }
    if (!found) {
      writeError(resp, 404, "node not found: " + id);
      co_return;
    }
    if (lowerAscii(found->protocol) == "vmess") {
      std::string lock = nodeLockMsg(*found);
      if (!lock.empty()) {
        writeJSON(resp, lockAnswer(*found, lock));
        co_return;
      }
    }
    const NodeDescriptor* np = &*found;
    const std::string* ip = &id;
    cx->config->changeConfig([np, ip](config::Config& c) {
      c.SelectedNode = *ip;
      c.DirectNode = *np;
    });
  }
  config::Config next = cx->config->currentConfig();
  cx->ex->updateConfig(next);
  if (Error saved = co_await cx->config->saveConfig()) co_return answerUnsaved(resp, saved);
  writeJSON(resp, selectedAnswer(id));
}

json testIPAnswer(const std::string& raw, std::size_t n, std::size_t nw, const Error& rerr) {
  std::string ip = "解析失败";
  auto k = raw.find("\"ip\":\"");
  if (k != std::string::npos) {
    auto end = raw.find('"', k + 6);
    if (end != std::string::npos) ip = raw.substr(k + 6, end - (k + 6));
  }
  return json{{"ip", ip}, {"raw", raw}, {"n", n}, {"nw", nw}, {"rerr", rerr.text()}};
}

Task<void> testIPHandler(std::shared_ptr<ConnectionContext> cx, http::ControlRequest& req,
                         http::ControlResponse& resp) {
  const std::string host = settings::ipEchoHost();
  std::string target = joinHostPort(host, 80);
  auto c = co_await cx->ex->dialDirect(target);
  if (!c.ok()) {
    writeJSON(resp, dialErrAnswer(c.error()));
    co_return;
  }
  ConnPtr conn = *c;
  std::string request = "GET /?format=json HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  auto w = co_await conn->write(asBytes(request));
  std::vector<uint8_t> buf(8192);
  auto r = co_await conn->read(buf);
  co_await conn->close();
  std::string raw(reinterpret_cast<const char*>(buf.data()), r.n);
  writeJSON(resp, testIPAnswer(raw, r.n, w.n, r.err));
}

// ---- optional SOCKS5 listener and elevation ---------------------------------------------------

Task<void> socks5Handler(std::shared_ptr<ConnectionContext> cx, http::ControlRequest& req,
                         http::ControlResponse& resp) {
  auto body = co_await req.readBody();
  std::optional<json> j;
  if (body.ok() && body->size() <= 4096) j = bodyObject(body);
  if (j && !fieldsDecode(*j, {{"addr", FieldKind::kString}, {"enabled", FieldKind::kBool}})) j.reset();
  std::string addr;
  std::optional<bool> enabled;
  if (j) {
    if (const json* v = findKey(*j, "addr"); v != nullptr && v->is_string()) addr = v->get<std::string>();
    if (const json* v = findKey(*j, "enabled"); v != nullptr && v->is_boolean()) enabled = v->get<bool>();
  }
  auto b = addr.find_first_not_of(" \t\r\n");
  auto e = addr.find_last_not_of(" \t\r\n");
  addr = b == std::string::npos ? "" : addr.substr(b, e - b + 1);

  if (!addr.empty() && addr != cx->config->currentConfig().Socks5Addr) {
    std::string bad = validSocks5Addr(addr);
    if (!bad.empty()) {
      writeJSON(resp, envelopeFail(bad, "addr"));
      co_return;
    }
    socks5Stop(*cx);
    const std::string* ap = &addr;
    cx->config->changeConfig([ap](config::Config& c) { c.Socks5Addr = *ap; });
  }
  if (enabled) {
    bool en = *enabled;
    cx->config->changeConfig([en](config::Config& c) { c.Socks5Enabled = en; });
  }
  config::Config cfg = cx->config->currentConfig();
  if (cfg.Socks5Enabled) {
    Error err = socks5Start(*cx);
    if (err) {
      cx->config->changeConfig([](config::Config& c) { c.Socks5Enabled = false; });
      (void)co_await cx->config->saveConfig();  // logged; the answer is a failure already
      writeJSON(resp, envelopeFail("端口 " + cfg.Socks5Addr + " 无法监听（可能被占用）：" + err.text(), "addr"));
      co_return;
    }
  } else {
    socks5Stop(*cx);
  }
  if (Error saved = co_await cx->config->saveConfig()) co_return answerUnsaved(resp, saved);
  writeJSON(resp, envelopeOK(socks5State(*cx)));
}

Task<void> elevateHandler(std::shared_ptr<ConnectionContext> cx, http::ControlRequest& req,
                          http::ControlResponse& resp) {
  if (platform::isElevated()) {
    cx->config->changeConfig([](config::Config& c) { c.Mode = "tun"; });
    if (Error saved = co_await cx->config->saveConfig()) co_return answerUnsaved(resp, saved);
    writeJSON(resp, envelopeOK(flagObject("elevated")));
    co_return;
  }
  auto exe = platform::executablePath();
  if (!exe.ok()) {
    writeJSON(resp, envelopeFail("无法定位客户端程序: " + exe.error().text(), ""));
    co_return;
  }
  std::error_code ec;
  std::string cfgPath = cx->config->cfgPath;
  auto abs = std::filesystem::absolute(cfgPath, ec);
  if (!ec) cfgPath = abs.string();
  std::string oldMode = cx->config->currentConfig().Mode;
  cx->config->changeConfig([](config::Config& c) { c.Mode = "tun"; });
  if (Error saved = co_await cx->config->saveConfig()) {
    // The elevated copy reads the mode from the file: without it there is nothing to restart into.
    const std::string* op = &oldMode;
    cx->config->changeConfig([op](config::Config& c) { c.Mode = *op; });
    co_return answerUnsaved(resp, saved);
  }
  const std::string* ep = &*exe;
  const std::string* cp = &cfgPath;
  auto job = [ep, cp] { return platform::relaunchElevated(*ep, *cp); };
  Error err = co_await runBlocking(cx->rt.blocking(), std::move(job));
  if (err) {
    logf("elevate: {}", err.text());
    const std::string* op = &oldMode;
    cx->config->changeConfig([op](config::Config& c) { c.Mode = *op; });
    (void)co_await cx->config->saveConfig();  // logged; the answer is a failure already
    writeJSON(resp, envelopeFail("未获得管理员权限（已取消或启动失败），保持智能路由", ""));
    co_return;
  }
  co_await clearProxyAsync(cx);
  writeJSON(resp, envelopeOK(flagObject("restarting")));
  // Ends on its own: the process exits from it.
  asio::co_spawn(
      cx->rt.net(),
      []() -> Task<void> {
        co_await sleepFor(800ms);
        std::fflush(stderr);
        ::_exit(0);
      },
      asio::detached);
}

}  // namespace

std::string validSocks5Addr(const std::string& addr) {
  // The same split the listener uses, so an address is refused here only when it could not be
  // listened on as written ("[127.0.0.1]:P" included).
  auto hp = splitHostPort(addr);
  if (!hp.ok()) return "地址格式应为 127.0.0.1:端口";
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  if (host != "127.0.0.1") return "只能使用本机地址 127.0.0.1，避免被局域网访问";
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return "端口范围为 1024-65535";
  }
  int p = std::stoi(port);
  if (p < 1024 || p > 65535) return "端口范围为 1024-65535";
  return "";
}

Error socks5Start(ConnectionContext& cx) {
  std::lock_guard lk(cx.s5Mu);
  if (cx.s5Ln) return Error();
  std::string addr = cx.config->currentConfig().Socks5Addr;
  auto ln = http::listenTCP(cx.rt.net().get_executor(), addr);
  if (!ln.ok()) return ln.error();
  cx.s5Ln = std::make_shared<asio::ip::tcp::acceptor>(std::move(*ln));
  cx.scope->spawn(cx.rt.net().get_executor(), serveSocks(cx.s5Ln, *cx.router, *cx.stats, cx.scope));
  logf("socks5 proxy listening at {}", addr);
  return Error();
}

void socks5Stop(ConnectionContext& cx) {
  std::lock_guard lk(cx.s5Mu);
  if (!cx.s5Ln) return;
  boost::system::error_code ec;
  cx.s5Ln->close(ec);
  cx.s5Ln.reset();
  logf("socks5 proxy stopped");
}

json socks5State(ConnectionContext& cx) {
  config::Config cfg = cx.config->currentConfig();
  bool running;
  {
    std::lock_guard lk(cx.s5Mu);
    running = cx.s5Ln != nullptr;
  }
  return json{{"enabled", cfg.Socks5Enabled}, {"addr", cfg.Socks5Addr}, {"running", running}};
}

void addConnectionRoutes(http::ControlMux& mux, std::shared_ptr<ConnectionContext> cx) {
  auto add = [&mux, cx = std::move(cx)](
                 const char* path,
                 Task<void> (*h)(std::shared_ptr<ConnectionContext>, http::ControlRequest&, http::ControlResponse&)) {
    mux.handle(path, [cx, h](http::ControlRequest& req, http::ControlResponse& resp) { return h(cx, req, resp); });
  };
  add("/v1/connect", &connectHandler);
  add("/v1/disconnect", &disconnectHandler);
  add("/v1/authenticate", &authHandler);
  add("/v1/set_mode", &setModeHandler);
  add("/v1/nodes", &nodesHandler);
  add("/v1/select_node", &selectNodeHandler);
  add("/v1/test_ip", &testIPHandler);
  add("/v1/socks5", &socks5Handler);
  add("/v1/elevate", &elevateHandler);
}

}  // namespace varkel::connection
