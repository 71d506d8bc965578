#include "core/account/acct_nodes.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>

#include "core/account/acct_ops.h"
#include "core/account/presence.h"
#include "core/apibase/api_cache.h"
#include "core/account/account_context.h"
#include "lib/base/log.h"
#include "lib/base/settings.h"
#include "lib/base/text.h"

namespace varkel::account {

using protocol::NodeDescriptor;

namespace {

// The platform name the backend files this client under.
constexpr const char* kPlatform = "windows";

int64_t intOf(const json& obj, const char* key) {
  const json* v = obj.is_object() ? findKey(obj, key) : nullptr;
  if (v == nullptr) return 0;
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  return 0;
}

std::string strOf(const json& obj, const char* key) {
  const json* v = obj.is_object() ? findKey(obj, key) : nullptr;
  if (v == nullptr || !v->is_string()) return "";
  return v->get<std::string>();
}

// Maps one Base64 character to its 6-bit value. '=' gives -1 like any foreign character, so the
// caller must deal with padding first.
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The transport error of a backend call, or its 301 / other-code message; "" on code 200.
Task<std::string> failureText(std::shared_ptr<AccountContext> cx, const AcctResult& r, const std::string& token) {
  if (r.err) co_return std::string(kMsgUnreachable) + r.err.text();
  if (r.code == 301) {
    co_await endSignIn(cx, token);
    co_return std::string(kMsgExpired);
  }
  if (r.code != 200) co_return cutUTF8(r.msg, kAcctMaxEcho);
  co_return std::string();
}

}  // namespace

namespace {
// A sentinel of its own lets acctConnectNode tell a request cut by its deadline from a backend
// that could not be reached.
constexpr Sentinel kCutAtDeadline{"request cut at the deadline", ErrKind::kTimeout};
}  // namespace

// One backend call that gives up (as a transport failure) once `left` has passed; the race
// removes the transfer.
Task<AcctResult> boundedAcctCall(std::shared_ptr<AccountContext> cx, AcctRequest rq, std::chrono::milliseconds left) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (cx->acctC->call(std::move(rq)) || sleepFor(left));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  AcctResult out;
  out.err = Error(kCutAtDeadline);
  co_return out;
}

// Checks the form only; upper and lower case digits both pass. The size test comes first so that
// the four dash positions are valid indexes.
bool isPlainUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Works on groups of four characters, each giving three bytes, less one for each padding
// character. Empty text decodes to empty bytes, not nullopt.
std::optional<Bytes> base64StdDecode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i + k];
      // Padding counts only in the last two places of the last group. Anywhere else '=' falls
      // through to b64Value and fails the whole text.
      if (c == '=' && last && k >= 2) {
        pad++;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = b64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Example: "TWE=" gives the values 19, 22, 4 and 0, joined to 0x4D6100. With one padding
    // character the top two bytes are kept, "Ma".
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

Result<std::string> decryptNodeUUID(std::string_view text, std::string_view token, ByteSpan secret) {
  if (text.empty() || isPlainUUID(text)) return std::string(text);
  auto box = base64StdDecode(text);
  if (!box) return Error("node uuid: illegal base64 data");
  auto plain = apibase::gcmOpen(secret, *box, token);
  if (!plain.ok()) return Error("node uuid: " + plain.error().text());
  std::string id(plain->begin(), plain->end());
  // The id goes into the VMess handshake as it is; anything but a UUID is a broken credential.
  if (!isPlainUUID(id)) return Error("node uuid: credential is not a UUID");
  return id;
}

Result<std::string> decryptNodeUUID(std::string_view text, std::string_view token) {
  auto secret = settings::nodeSecret();
  if (!secret) {
    if (text.empty() || isPlainUUID(text)) return std::string(text);
    return Error("node uuid: no node-credential secret configured");
  }
  return decryptNodeUUID(text, token, asBytes(*secret));
}

NodeDescriptor convertProduct(const json& country, const json& product, std::string uuid) {
  NodeDescriptor n;
  int64_t id = intOf(product, "id");
  n.id = "api-" + std::to_string(id);
  n.name = strOf(product, "name");
  n.protocol = text::asciiLower(strOf(product, "protocol"));
  n.address = strOf(product, "server");
  n.port = intOf(product, "server_port");
  n.country = strOf(country, "code");
  n.city = strOf(country, "name");
  n.uuid = std::move(uuid);
  n.network = strOf(product, "network_type");
  if (n.network.empty()) n.network = "tcp";
  n.type = "none";
  n.tls = intOf(product, "tls") == 1;
  n.sni = strOf(product, "server_name");
  const json* load = product.is_object() ? findKey(product, "load") : nullptr;
  json loadValue = (load != nullptr && load->is_number()) ? json(intOf(product, "load")) : json(nullptr);
  n.extra = json::object();
  n.extra["available"] = intOf(product, "available") == 1;
  n.extra["dynamic"] = intOf(product, "dynamic") == 1;
  n.extra["product_id"] = id;
  n.extra["is_vip"] = intOf(product, "is_vip") == 1;
  n.extra["lock"] = strOf(product, "lock");
  n.extra["country_name"] = strOf(country, "name");
  n.extra["flag_svg"] = strOf(country, "flag_svg");
  n.extra["weight"] = intOf(product, "weight");
  n.extra["load"] = loadValue;
  return n;
}

Task<AcctNodeList> fetchAcctNodes(std::shared_ptr<AccountContext> cx) {
  AcctNodeList out;
  std::string token = cx->config->currentConfig().APIToken;
  if (token.empty()) {
    out.msg = kMsgNotSignedIn;
    co_return out;
  }
  AcctRequest rq;
  rq.method = "GET";
  rq.path = std::string("node?platform=") + kPlatform;
  rq.token = token;
  AcctResult r = co_await cx->acctC->call(std::move(rq));
  out.msg = co_await failureText(cx, r, token);
  if (!out.msg.empty()) co_return out;

  json countries = r.data.is_array() ? r.data : json::array();
  for (const json& c : countries) {
    const json* nodes = c.is_object() ? findKey(c, "nodes") : nullptr;
    if (nodes == nullptr || !nodes->is_array()) continue;
    for (const json& p : *nodes) {
      auto id = decryptNodeUUID(strOf(p, "uuid"), token);
      std::string uuid;
      if (id.ok()) {
        uuid = std::move(*id);
      } else {
        logf("account nodes: node {}: {}", intOf(p, "id"), id.error().text());
      }
      out.nodes.push_back(convertProduct(c, p, std::move(uuid)));
    }
  }
  std::vector<json> sorted(countries.begin(), countries.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const json& a, const json& b) { return intOf(a, "weight") < intOf(b, "weight"); });
  out.countries = json(sorted);
  {
    std::lock_guard lk(cx->acctNodesMu);
    cx->acctNodes = out.nodes;
  }
  co_return out;
}

std::chrono::milliseconds dynamicPollWait(const json& retryAfter, std::chrono::milliseconds unit) {
  double v = retryAfter.is_number() ? retryAfter.get<double>() : 0;
  if (v >= 0.5 && v <= 3) return unit * std::lround(v);
  return unit;
}

Task<std::pair<std::string, NodeDescriptor>> acctConnectNode(std::shared_ptr<AccountContext> cx, NodeDescriptor node,
                                                             DynamicNodeWaits waits) {
  using Clock = std::chrono::steady_clock;
  config::Config cfg = cx->config->currentConfig();
  const std::string token = cfg.APIToken;
  if (token.empty()) co_return std::make_pair(std::string(kMsgExpired), node);

  int64_t productID = 0;
  const json* pid = node.extra.is_object() ? findKey(node.extra, "product_id") : nullptr;
  if (pid != nullptr && (pid->is_number_integer() || pid->is_number_unsigned())) {
    productID = pid->get<int64_t>();
  } else {
    std::string_view rest = node.id;
    if (rest.rfind("api-", 0) == 0) rest.remove_prefix(4);
    auto res = std::from_chars(rest.data(), rest.data() + rest.size(), productID);
    if (res.ec != std::errc() || res.ptr != rest.data() + rest.size()) productID = 0;
  }

  AcctRequest start;
  start.method = "POST";
  start.path = "nodes/connect";
  start.token = token;
  start.body = json{{"product_id", productID},
                    {"device_id", cfg.DeviceID},
                    {"device_name", config::deviceName()},
                    {"platform", kPlatform}};
  // The start request has the whole window; the deadline itself begins with its answer.
  AcctResult r = co_await boundedAcctCall(cx, std::move(start), waits.deadline);
  const auto deadline = Clock::now() + waits.deadline;
  for (;;) {
    std::string msg = co_await failureText(cx, r, token);
    if (!msg.empty()) co_return std::make_pair(msg, node);
    const json& d = r.data;
    if (strOf(d, "status") == "success") {
      const json* n = d.is_object() ? findKey(d, "node") : nullptr;
      auto id = decryptNodeUUID(n != nullptr ? strOf(*n, "uuid") : std::string(), token);
      if (id.ok() && !id->empty()) {
        node.uuid = std::move(*id);
        co_return std::make_pair(std::string(), node);
      }
      logf("dynamic node {}: bad credential: {}", productID,
           id.ok() ? std::string("empty credential") : id.error().text());
      co_return std::make_pair(std::string(kMsgBadCredential), node);
    }
    std::string ticket = strOf(d, "request_id");
    if (ticket.empty() || Clock::now() >= deadline) co_return std::make_pair(std::string(kMsgNodePreparing), node);
    const json* ra = d.is_object() ? findKey(d, "retry_after") : nullptr;
    co_await sleepFor(dynamicPollWait(ra != nullptr ? *ra : json(), waits.unit));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) co_return std::make_pair(std::string(kMsgNodePreparing), node);
    AcctRequest poll;
    poll.method = "GET";
    poll.path = "nodes/connect/status?product_id=" + std::to_string(productID) + "&request_id=" + queryEscape(ticket);
    poll.token = token;
    r = co_await boundedAcctCall(cx, std::move(poll), left);
    // A poll cut short by the deadline is the not-ready case, not an unreachable backend.
    if (r.err && (r.err.is(kCutAtDeadline) || Clock::now() >= deadline))
      co_return std::make_pair(std::string(kMsgNodePreparing), node);
  }
}

Task<void> loadStartupAccountNodes(std::shared_ptr<AccountContext> cx) {
  if (cx->config->currentConfig().APIToken.empty()) co_return;
  AcctNodeList list = co_await fetchAcctNodes(cx);
  if (!list.msg.empty()) {
    logf("account nodes: startup refresh failed: {}", list.msg);
    co_return;
  }
  // usableAcctNodes lives with connection control; counted here the same way.
  std::size_t usable = 0;
  for (const auto& n : list.nodes) {
    if (n.protocol == "vmess" &&
        (!n.uuid.empty() || (n.extra.value("available", false) && n.extra.value("dynamic", false)))) {
      usable++;
    }
  }
  logf("account nodes: startup refresh complete ({} nodes)", usable);
}

void clearAcctNodes(AccountContext& cx) {
  std::lock_guard lk(cx.acctNodesMu);
  cx.acctNodes.clear();
}

namespace {

// The countries go out as the backend sent them, apart from their order; the nodes are the
// converted descriptors.
json nodesAnswer(const AcctNodeList& list, const std::string& selected) {
  json nodes = json::array();
  for (const auto& n : list.nodes) nodes.push_back(protocol::to_json(n));
  return acctSuccess(json{{"countries", list.countries}, {"nodes", nodes}, {"selected", selected}});
}

Task<void> acctNodesHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest&, http::ControlResponse& resp) {
  AcctNodeList list = co_await fetchAcctNodes(cx);
  if (!list.msg.empty()) {
    writeJSON(resp, acctFailure(list.msg, ""));
    co_return;
  }
  writeJSON(resp, nodesAnswer(list, cx->config->currentConfig().SelectedNode));
}

}  // namespace

std::function<Task<std::pair<std::vector<NodeDescriptor>, std::string>>()> acctNodesFetcher(
    const std::shared_ptr<AccountContext>& cx) {
  std::weak_ptr<AccountContext> weak = cx;
  return [weak]() -> Task<std::pair<std::vector<NodeDescriptor>, std::string>> {
    auto c = weak.lock();
    if (!c) co_return std::make_pair(std::vector<NodeDescriptor>{}, std::string(kMsgNotSignedIn));
    AcctNodeList list = co_await fetchAcctNodes(c);
    co_return std::make_pair(std::move(list.nodes), std::move(list.msg));
  };
}

std::function<Task<std::pair<std::string, NodeDescriptor>>(NodeDescriptor)> acctNodePreparer(
    const std::shared_ptr<AccountContext>& cx) {
  std::weak_ptr<AccountContext> weak = cx;
  return [weak](NodeDescriptor n) -> Task<std::pair<std::string, NodeDescriptor>> {
    auto c = weak.lock();
    if (!c) co_return std::make_pair(std::string(kMsgExpired), n);
    co_return co_await acctConnectNode(c, std::move(n), DynamicNodeWaits{c->dynamicDeadline, c->dynamicUnit});
  };
}

std::vector<NodeDescriptor> storedAcctNodes(AccountContext& cx) {
  std::lock_guard lk(cx.acctNodesMu);
  return cx.acctNodes;
}

void addAccountNodeRoutes(http::ControlMux& mux, std::shared_ptr<AccountContext> cx) {
  mux.handle("/v1/acct/nodes", [cx = std::move(cx)](http::ControlRequest& req, http::ControlResponse& resp) {
    return acctNodesHandler(cx, req, resp);
  });
}

}  // namespace varkel::account
