// The account's nodes against a small local backend: unsealing the user ids, the conversion and
// ordering of the node list, locks, the dynamic-node preparation with its deadline, the presence
// transitions, and the session watch ending a sign-in revoked elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/account/acct_client.h"
#include "core/account/acct_nodes.h"
#include "core/account/acct_ops.h"
#include "core/account/presence.h"
#include "core/apibase/api_cache.h"
#include "core/connection/connection.h"
#include "core/account/account_context.h"
#include "tests/core/acct_fake_backend.h"
#include "tests/support/support.h"

namespace varkel::account {
namespace {

using protocol::NodeDescriptor;
using testing::FakeAnswer;
using testing::FakeBackend;
using testing::FakeRequest;
using testing::run_task_on;
using testing::TempDir;
using namespace std::chrono_literals;

// One valid id serves the whole suite: sealed, it must open to exactly this text, and unsealed it
// must pass through unchanged.
constexpr const char* kID = "7b5f0a3e-8c1d-4e2f-9a6b-3c4d5e6f7a8b";

// The account result travels in the JSON `code` while the HTTP status stays 200, so a revoked
// token is sent as `{200, env(301, ...)}`. Without a `data` argument the field is still present,
// as null.
std::string env(int code, const std::string& msg, const json& data = nullptr) {
  return json{{"code", code}, {"msg", msg}, {"data", data}}.dump();
}

// Key for the table test only. The fixture seals with its own `nodeSecret`, so text from `seal`
// and from `sealed` does not open under the other's key.
Bytes secret() { return Bytes(40, 0x5a); }

// Encodes with padding, three bytes to four characters, filling absent bytes with zero bits. For
// the single byte 'h' (0x68), n is 0x680000, the first two characters are "aA" and both others
// become '=', giving "aA==", a text the decoder test below reads back.
std::string b64(const Bytes& b) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 3) {
    uint32_t n = b[i] << 16;
    if (i + 1 < b.size()) n |= b[i + 1] << 8;
    if (i + 2 < b.size()) n |= b[i + 2];
    out += t[(n >> 18) & 63];
    out += t[(n >> 12) & 63];
    out += i + 1 < b.size() ? t[(n >> 6) & 63] : '=';
    out += i + 2 < b.size() ? t[n & 63] : '=';
  }
  return out;
}

// The token goes into the seal along with the key, so a box made for "other" fails authentication
// when opened with "tok".
std::string seal(const std::string& plain, const std::string& token) {
  auto box = apibase::gcmSeal(secret(), asBytes(plain), token);
  return b64(*box);
}

// A row with an empty `err` must succeed and give `want`; otherwise the exact error text is
// compared, so rewording an error breaks its row.
TEST(NodeUUID, UnsealingTable) {
  struct Case {
    std::string name, text, token, want, err;
  };
  // The expected value is the input itself, which proves that a plain id is not folded to lower
  // case.
  const std::string upper = "7B5F0A3E-8C1D-4E2F-9A6B-3C4D5E6F7A8B";
  // The sizes sit on the edges: 27 bytes is one short of a 12-byte nonce plus a 16-byte tag. Forty
  // bytes encode to 56 characters ending in "==", so keeping 55 drops one of the two pad signs.
  // The last two rows authenticate correctly and fail only because the opened text is no UUID; the
  // final digit 'g' is not hexadecimal.
  const std::vector<Case> cases = {
      {"empty stays empty", "", "tok", "", ""},
      {"plain id kept", kID, "tok", kID, ""},
      {"plain id in capitals kept", upper, "tok", upper, ""},
      {"sealed with the token", seal(kID, "tok"), "tok", kID, ""},
      {"sealed for another token", seal(kID, "other"), "tok", "", "node uuid: cipher: message authentication failed"},
      {"shorter than nonce and tag", b64(Bytes(27, 1)), "tok", "", "node uuid: ciphertext too short"},
      {"not Base64", "not*base64!", "tok", "", "node uuid: illegal base64 data"},
      {"Base64 without padding", b64(Bytes(40, 1)).substr(0, 55), "tok", "", "node uuid: illegal base64 data"},
      {"sealed text that is no id", seal("vmess://anything", "tok"), "tok", "", "node uuid: credential is not a UUID"},
      {"sealed id with a bad digit", seal("7b5f0a3e-8c1d-4e2f-9a6b-3c4d5e6f7a8g", "tok"), "tok", "",
       "node uuid: credential is not a UUID"},
  };
  for (const auto& c : cases) {
    auto r = account::decryptNodeUUID(c.text, c.token, secret());
    if (c.err.empty()) {
      // The streamed message is evaluated only when the assertion fails, so `error()` is not
      // called on a successful result.
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.err) << c.name;
    }
  }
}

TEST(NodeUUID, Base64DecoderIsStrict) {
  EXPECT_EQ(account::base64StdDecode("aGk="), Bytes({'h', 'i'}));
  EXPECT_EQ(account::base64StdDecode("aGkh"), Bytes({'h', 'i', '!'}));
  EXPECT_EQ(account::base64StdDecode("aA=="), Bytes({'h'}));
  // In order: padding missing, a lone character that holds only six bits, padding inside a group,
  // the two characters of the URL-safe alphabet, and data after the padding.
  for (const char* bad : {"aGk", "a===", "aG=k", "aGk-", "aGk_", "aA==aGkh"}) {
    EXPECT_FALSE(account::base64StdDecode(bad).has_value()) << bad;
  }
}

TEST(DynamicNode, PollWaitFollowsRetryAfterOnlyFromOneToThree) {
  // Only the integers 1 to 3 count as multiples of the unit; anything else falls back to one. With
  // a 10ms unit, 3 waits 30ms, but 10, -1, null and the string "2" each wait 10ms.
  const std::vector<std::pair<json, int>> cases = {{json(0), 1},  {json(1), 1},  {json(2), 2}, {json(3), 3},
                                                   {json(10), 1}, {json(-1), 1}, {json(), 1},  {json("2"), 1}};
  for (const auto& [v, want] : cases) EXPECT_EQ(account::dynamicPollWait(v, 10ms), 10ms * want) << v.dump();
}

NodeDescriptor vmessNode(const std::string& id) {
  NodeDescriptor n;
  n.id = id;
  n.protocol = "vmess";
  n.uuid = kID;
  return n;
}

// One row of the backend's node list with harmless defaults. Port and weight derive from the id,
// so product 3 listens on 1003 and weighs 3, which the conversion test relies on.
json product(int id, const std::string& uuid, json extra = json::object()) {
  json p = {{"id", id},
            {"name", "n" + std::to_string(id)},
            {"protocol", "vmess"},
            {"server", "127.0.0.1"},
            {"server_port", 1000 + id},
            {"country_id", 1},
            {"uuid", uuid},
            {"network_type", ""},
            {"server_name", ""},
            {"alpn", ""},
            {"tls", 0},
            {"is_vip", 0},
            {"weight", id},
            {"status", 1},
            {"available", 1},
            {"lock", ""},
            {"dynamic", 0},
            {"online", 1},
            {"load", nullptr}};
  // Assigning by key replaces a default rather than adding a second entry, so a test names just
  // the fields it cares about.
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

// A backend with a node list, a dynamic node that is ready after `readyAfter` polls, presence and
// a session check; token is the one live sign-in.
class NodeBackend {
 public:
  // Answers one request from the current field values, so a test changes the backend's behaviour
  // by writing to `nb` between calls. The token check comes before the path is looked at, hence a
  // stale token gets 301 everywhere, the leave call included.
  FakeAnswer operator()(const FakeRequest& r) {
    // Drops the query so that the status call, which carries its product and request ids there,
    // still matches by path. Without a '?' the whole target is kept.
    std::string path = r.target.substr(0, r.target.find('?'));
    std::string tok;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard l(mu);
      tok = token;
      delay = pollDelay;
    }
    if (r.header("authorization") != "Bearer " + tok) return {200, env(301, "token invalid")};
    std::lock_guard l(mu);
    if (path == "/api/node") return {200, env(200, "ok", countries)};
    if (path == "/api/nodes/connect") {
      // Each start begins a new count, so one test can run several connects against the same
      // backend.
      polls = 0;
      // The space in the request id is deliberate input for the query encoding: the client must
      // send it back as `req+1`.
      return {200, env(200, "ok", json{{"status", "pending"}, {"request_id", "req 1"}, {"retry_after", 1}})};
    }
    if (path == "/api/nodes/connect/status") {
      // The lock is released while sleeping so that a slow poll does not block other requests or
      // the test. It must be taken again before `polls` is touched and because the guard unlocks
      // on return.
      mu.unlock();
      std::this_thread::sleep_for(delay);
      mu.lock();
      // Counts before comparing: with `readyAfter` 3, polls one and two are pending and the third
      // succeeds.
      if (++polls < readyAfter) {
        return {200, env(200, "ok", json{{"status", "pending"}, {"request_id", "req 1"}, {"retry_after", 2}})};
      }
      return {200, env(200, "ok", json{{"status", "success"}, {"node", product(9, dynamicCredential)}})};
    }
    // The same code answers both calls, so a row that refuses the heartbeat refuses the leave as
    // well.
    if (path == "/api/node/heartbeat" || path == "/api/node/leave") return {200, env(heartbeatCode, "ok")};
    if (path == "/api/user/info") return {200, env(200, "ok", json{{"id", 1}})};
    return {200, env(404, "no such path")};
  }

  std::mutex mu;
  std::string token = "tok";
  json countries;
  int readyAfter = 1, polls = 0, heartbeatCode = 200;
  std::string dynamicCredential;
  std::chrono::milliseconds pollDelay{0};
};

// Joins an account context with its own config store, client and exchanger to the fake backend
// over loopback. The connection side is replaced by hooks: `connRunning` is a plain flag and
// `disconnect` only counts. Tests enter through the routes with `serve`, or run the coroutines
// directly on the runtime.
class AcctNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VARKEL_NODE_SECRET", std::string(80, 'a').c_str(), 1);
    // A kick disconnects, which resets the desktop proxy: keep that in memory.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // 80 'a' digits: forty bytes of 0xaa.
    nodeSecret = Bytes(40, 0xaa);
    installAPICacheStore(std::make_shared<apibase::APICacheFile>(Bytes(40, 5)));
    backend.setHandler([this](const FakeRequest& r) { return nb(r); });
    config::Config cfg;
    cfg.APIURL = backend.base();
    // Matches the default token of `NodeBackend`, so every test starts signed in.
    cfg.APIToken = "tok";
    cfg.APIEmail = "u@x.example";
    cfg.DeviceID = "dev-1";
    ctl = std::make_shared<account::AccountContext>(
        rt, std::make_shared<config::ConfigStore>(rt, dir.file("varkel-client.json"), dir.path(), cfg));
    ctl->connRunning = [this] { return connRunning; };
    ctl->acctC = std::make_shared<account::AcctClient>(rt.net().get_executor(), backend.base());
    ctl->ex = std::make_shared<tunnel::Exchanger>(cfg, rt.blocking(), nullptr);
    ctl->disconnect = [this] { return countDisconnect(); };
    // Millisecond units keep polling through the routes fast; tests that call `acctConnectNode`
    // directly pass their own deadline and unit instead.
    ctl->dynamicUnit = 5ms;
    ctl->dynamicDeadline = 2000ms;
    addAccountNodeRoutes(mux, ctl);
  }
  void TearDown() override {
    // Takes the store out again so that it does not outlive the test that installed it.
    config::installAPICacheStore(nullptr);
    ::unsetenv("VARKEL_NODE_SECRET");
  }

  // Bound to the literal "tok", so these credentials open only for the sign-in that `SetUp`
  // configures.
  std::string sealed(const std::string& plain) {
    auto box = apibase::gcmSeal(nodeSecret, asBytes(plain), "tok");
    return b64(*box);
  }
  // Runs a GET through the mux to completion. A body that is not JSON becomes null, so the
  // caller's comparison fails instead of a parse error ending the test.
  json serve(const std::string& path) {
    http::ControlRequest req;
    req.method = "GET";
    req.path = path;
    req.bodyReader = [](http::ControlRequest&) -> Task<Result<std::string>> { co_return std::string(); };
    http::ControlResponse resp;
    run_task_on(rt.net(), mux.serve(req, resp));
    return parseJSON(resp.body).value_or(json());
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : backend.requests()) out.push_back(r.method + " " + r.target + " " + r.body);
    return out;
  }
  // Marks the tunnel up through node id (direct mode), or down for "".
  Task<void> countDisconnect() {
    // Nothing else changes: `connRunning` and the exchanger still say connected after a kick, and
    // tests check the count.
    disconnects++;
    co_return;
  }
  // The account's usable nodes as connection control sees them.
  std::vector<NodeDescriptor> usableNow() {
    // A short-lived connection context reads the list through the same hook connection control
    // uses, so the filter under test is the real one.
    connection::ConnectionContext conn(rt, ctl->config);
    conn.storedAcctNodes = [this] { return storedAcctNodes(*ctl); };
    return usableAcctNodes(conn);
  }
  // Brings every source of connection state into step: the stored direct node, the exchanger's
  // config, the running flag and the connected mark. An empty id stores a blank node and marks
  // everything down.
  void connectedTo(const std::string& id) {
    NodeDescriptor n;
    if (!id.empty()) {
      n.id = id;
      n.protocol = "vmess";
      n.address = "127.0.0.1";
      n.port = 1;
      n.uuid = kID;
    }
    config::Config c = ctl->config->changeConfig([&](config::Config& cfg) { cfg.DirectNode = n; });
    ctl->ex->updateConfig(c);
    connRunning = !id.empty();
    ctl->ex->setConnected(!id.empty());
  }

  // Members are destroyed in reverse order, so the runtime outlives the context and exchanger
  // built on it, and `nb` outlives the backend whose handler refers to it.
  Runtime rt{2};
  TempDir dir;
  NodeBackend nb;
  FakeBackend backend;
  Bytes nodeSecret;
  std::shared_ptr<account::AccountContext> ctl;
  bool connRunning = false;
  int disconnects = 0;
  http::ControlMux mux;
};

TEST_F(AcctNodesTest, ListIsConvertedSortedByCountryWeightAndKeptForSelection) {
  // Sealed once and kept, because the reply must later be compared with this very text.
  const std::string box = sealed(kID);
  // Each node covers one case: 3 has a capitalised protocol and a sealed id, 4 an undecodable
  // credential, 5 is VIP and unavailable, 6 is dynamic without a credential, 7 has a plain id. JP
  // is sent first but has the larger weight, so the reply must put US ahead.
  nb.countries = json::array({
      json{{"id", 1},
           {"name", "日本"},
           {"name_en", "Japan"},
           {"code", "JP"},
           {"flag_svg", "<svg/>"},
           {"weight", 5},
           {"nodes", json::array({product(3, box,
                                          {{"protocol", "VMESS"},
                                           {"tls", 1},
                                           {"server_name", "a.example"},
                                           {"network_type", "ws"},
                                           {"load", 40}}),
                                  product(4, "%%%", {{"lock", "time"}})})}},
      json{{"id", 2},
           {"name", "美国"},
           {"name_en", "USA"},
           {"code", "US"},
           {"flag_svg", ""},
           {"weight", 1},
           {"nodes", json::array({product(5, "", {{"lock", "vip"}, {"is_vip", 1}, {"available", 0}}),
                                  product(6, "", {{"dynamic", 1}}), product(7, kID)})}},
  });
  json a = serve("/v1/acct/nodes");
  ASSERT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["data"]["countries"][0]["code"], "US");
  EXPECT_EQ(a["data"]["countries"][1]["code"], "JP");
  EXPECT_EQ(a["data"]["countries"][1]["nodes"][0]["uuid"], box) << "countries pass through as sent";
  ASSERT_EQ(a["data"]["nodes"].size(), 5u);

  std::vector<NodeDescriptor> nodes;
  {
    // Copies the list under its mutex so the checks below can read it without holding the lock.
    std::lock_guard lk(ctl->acctNodesMu);
    nodes = ctl->acctNodes;
  }
  ASSERT_EQ(nodes.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"api-3", "api-4", "api-5", "api-6", "api-7"}));

  const NodeDescriptor& n3 = nodes[0];
  EXPECT_EQ(n3.protocol, "vmess");
  EXPECT_EQ(n3.uuid, kID);
  EXPECT_EQ(n3.address, "127.0.0.1");
  EXPECT_EQ(n3.port, 1003);
  EXPECT_EQ(n3.country, "JP");
  EXPECT_EQ(n3.city, "日本");
  EXPECT_EQ(n3.network, "ws");
  EXPECT_EQ(n3.type, "none");
  EXPECT_TRUE(n3.tls);
  EXPECT_EQ(n3.sni, "a.example");
  // The backend's 0 and 1 flags become booleans here, `id` becomes `product_id`, and `load` keeps
  // its value, null included.
  EXPECT_EQ(n3.extra, (json{{"available", true},
                            {"dynamic", false},
                            {"product_id", 3},
                            {"is_vip", false},
                            {"lock", ""},
                            {"country_name", "日本"},
                            {"flag_svg", "<svg/>"},
                            {"weight", 3},
                            {"load", 40}}));
  // An empty `network_type` turns into "tcp".
  EXPECT_EQ(nodes[1].network, "tcp");
  EXPECT_TRUE(nodes[1].extra["load"].is_null());

  // Locks: a bad credential leaves the node without an id, hence out of time; VIP; the available
  // dynamic node is usable without a credential.
  const std::vector<std::pair<std::string, std::string>> locks = {{"api-3", ""},
                                                                  {"api-4", "您已经没有时长，请购买VIP会员"},
                                                                  {"api-5", "该节点仅限 VIP 会员使用，请购买VIP会员"},
                                                                  {"api-6", ""},
                                                                  {"api-7", ""}};
  for (std::size_t i = 0; i < nodes.size(); i++)
    EXPECT_EQ(connection::nodeLockMsg(nodes[i]), locks[i].second) << locks[i].first;
  std::vector<std::string> usable;
  for (const auto& n : usableNow()) usable.push_back(n.id);
  EXPECT_EQ(usable, (std::vector<std::string>{"api-3", "api-6", "api-7"}));
}

TEST_F(AcctNodesTest, ListFailures) {
  nb.countries = json::array();
  {
    // Seeds a usable node first; otherwise the empty list after the 301 would prove nothing.
    std::lock_guard lk(ctl->acctNodesMu);
    ctl->acctNodes = {vmessNode("api-1")};
  }
  // 301: the sign-in ends, the unsealed nodes go with it.
  {
    std::lock_guard l(nb.mu);
    nb.token = "newer";
  }
  EXPECT_EQ(serve("/v1/acct/nodes"), account::acctFailure("登录已过期，请重新登录", ""));
  EXPECT_EQ(ctl->config->currentConfig().APIToken, "");
  EXPECT_EQ(ctl->config->currentConfig().APIEmail, "");
  EXPECT_TRUE(usableNow().empty());
  // The first call already cleared the token, so this one reports signed out rather than expired.
  EXPECT_EQ(serve("/v1/acct/nodes"), account::acctFailure("未登录", ""));

  // An unreachable backend.
  ctl->config->changeConfig([](config::Config& c) { c.APIToken = "tok"; });
  // The token was restored just above, since without it the call would stop at the signed-out
  // answer and never try port 1, where no server is expected.
  ctl->acctC->setBase("http://127.0.0.1:1/api/");
  json a = serve("/v1/acct/nodes");
  EXPECT_EQ(a["ok"], false);
  // Only the prefix is compared, as the rest of the message depends on the connection error.
  EXPECT_EQ(a["msg"].get<std::string>().rfind("无法连接账号服务: ", 0), 0u) << a.dump();
}

TEST_F(AcctNodesTest, DynamicNodeIsReadyAfterPollsAndOnlyTakesTheCredential) {
  NodeDescriptor listed;
  listed.id = "api-9";
  listed.protocol = "vmess";
  listed.address = "10.9.9.9";
  listed.port = 4433;
  listed.extra = {{"dynamic", true}, {"available", true}, {"product_id", 9}};
  nb.readyAfter = 3;
  nb.dynamicCredential = sealed(kID);
  // The braces hold the deadline, then the unit that `retry_after` multiplies.
  auto [msg, node] = run_task_on(rt.net(), acctConnectNode(ctl, listed, {2000ms, 5ms}));
  EXPECT_EQ(msg, "");
  EXPECT_EQ(node.uuid, kID);
  EXPECT_EQ(node.address, "10.9.9.9");
  EXPECT_EQ(node.port, 4433);
  auto seen = paths();
  // One start plus three polls, the third of which succeeds.
  ASSERT_EQ(seen.size(), 4u);
  auto start = parseJSON(backend.requests()[0].body).value_or(json());
  EXPECT_EQ(start["product_id"], 9);
  EXPECT_EQ(start["device_id"], "dev-1");
  EXPECT_EQ(start["platform"], "windows");
  EXPECT_FALSE(start["device_name"].get<std::string>().empty());
  EXPECT_EQ(backend.requests()[1].target, "/api/nodes/connect/status?product_id=9&request_id=req+1");

  // The product id falls back to the identity; a credential that is no id is refused.
  listed.extra.erase("product_id");
  // With `product_id` gone, the 9 in the requests can come only from the identity "api-9". The
  // credential below opens correctly but is no UUID, and the node must come back unchanged.
  nb.readyAfter = 1;
  nb.dynamicCredential = sealed("garbage");
  backend.clear();
  auto [bad, unchanged] = run_task_on(rt.net(), acctConnectNode(ctl, listed, {2000ms, 5ms}));
  EXPECT_EQ(bad, "节点凭据异常，请稍后重试");
  EXPECT_EQ(unchanged, listed);
  EXPECT_EQ(backend.requests()[1].target, "/api/nodes/connect/status?product_id=9&request_id=req+1");
}

TEST_F(AcctNodesTest, DynamicNodeDeadlineBoundsEveryPoll) {
  NodeDescriptor listed;
  listed.id = "api-9";
  listed.protocol = "vmess";
  listed.extra = {{"dynamic", true}, {"available", true}};
  // Never ready in time: the deadline text.
  nb.readyAfter = 1000;
  // Each pending poll asks for two units, 10ms, so a thousand polls would need about ten seconds
  // against a deadline of 200ms.
  auto [msg, node] = run_task_on(rt.net(), acctConnectNode(ctl, listed, {200ms, 5ms}));
  EXPECT_EQ(msg, "节点正在准备中，请稍后再连");
  EXPECT_EQ(node, listed);

  // A poll that hangs far past the deadline is cut at the deadline.
  nb.pollDelay = 3000ms;
  auto t0 = std::chrono::steady_clock::now();
  auto [msg2, node2] = run_task_on(rt.net(), acctConnectNode(ctl, listed, {300ms, 5ms}));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(msg2, "节点正在准备中，请稍后再连");
  // The bound lies between the 300ms deadline and the 3000ms the backend sleeps, leaving slack for
  // a slow machine while still failing if the poll is waited out.
  EXPECT_LT(took, 2500ms) << "the hanging poll was not cut at the deadline";
  nb.pollDelay = 0ms;

  // Signed out: no request at all.
  ctl->config->changeConfig([](config::Config& c) { c.APIToken.clear(); });
  backend.clear();
  auto [msg3, node3] = run_task_on(rt.net(), acctConnectNode(ctl, listed, {200ms, 5ms}));
  EXPECT_EQ(msg3, "登录已过期，请重新登录");
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AcctNodesTest, PresenceTransitions) {
  struct Case {
    std::string name, last, now;
    bool token;
    int heartbeatCode;
    std::vector<std::string> requests;
    std::string lastAfter;
  };
  // A refused first heartbeat leaves `last` empty, so the next tick counts as a first one again,
  // whereas a refusal for the same node keeps it. On a switch the leave goes out before the
  // heartbeat, and if that is refused neither node is remembered. Without a token nothing is sent,
  // and an id such as "my-node" is not the account's, so it is not reported.
  const std::vector<Case> cases = {
      {"idle", "", "", true, 200, {}, ""},
      {"first heartbeat", "", "api-12", true, 200, {"/api/node/heartbeat {\"node_id\":12}"}, "api-12"},
      {"heartbeat refused", "", "api-12", true, 500, {"/api/node/heartbeat {\"node_id\":12}"}, ""},
      {"same node", "api-12", "api-12", true, 500, {"/api/node/heartbeat {\"node_id\":12}"}, "api-12"},
      {"switch",
       "api-12",
       "api-15",
       true,
       200,
       {"/api/node/leave {\"node_id\":12}", "/api/node/heartbeat {\"node_id\":15}"},
       "api-15"},
      {"switch, heartbeat refused",
       "api-12",
       "api-15",
       true,
       500,
       {"/api/node/leave {\"node_id\":12}", "/api/node/heartbeat {\"node_id\":15}"},
       ""},
      {"disconnected", "api-12", "", true, 200, {"/api/node/leave {\"node_id\":12}"}, ""},
      {"signed out while connected", "api-12", "", false, 200, {}, ""},
      {"signed out, no heartbeat", "", "api-12", false, 200, {}, ""},
      {"configured node", "", "my-node", true, 200, {}, ""},
  };
  for (const auto& c : cases) {
    // All rows share one context, so token, last node, connection and backend code are set anew
    // each time, and the request log is cleared just before the tick.
    ctl->config->changeConfig([&](config::Config& cfg) { cfg.APIToken = c.token ? "tok" : ""; });
    ctl->presenceLast = c.last;
    connectedTo(c.now);
    {
      std::lock_guard l(nb.mu);
      nb.heartbeatCode = c.heartbeatCode;
    }
    backend.clear();
    run_task_on(rt.net(), presenceTick(ctl));
    std::vector<std::string> seen;
    for (const auto& r : backend.requests()) seen.push_back(r.target + " " + r.body);
    EXPECT_EQ(seen, c.requests) << c.name;
    EXPECT_EQ(ctl->presenceLast, c.lastAfter) << c.name;
  }
  // Broker mode: connected without a direct node reports nothing.
  connectedTo("");
  // Set after `connectedTo("")`, which would otherwise mark the tunnel down again.
  connRunning = true;
  ctl->ex->setConnected(true);
  EXPECT_EQ(connectedAcctNode(*ctl), "");
}

TEST_F(AcctNodesTest, SessionWatchKicksOnlyTheTokenItAskedAbout) {
  {
    std::lock_guard lk(ctl->acctNodesMu);
    ctl->acctNodes = {vmessNode("api-12")};
  }
  connectedTo("api-12");
  // Gives the kick a node to report: with no last node there would be no leave to check.
  ctl->presenceLast = "api-12";

  // Still valid: nothing happens.
  run_task_on(rt.net(), checkSession(ctl));
  EXPECT_EQ(kickedMsg(*ctl), "");
  EXPECT_EQ(ctl->config->currentConfig().APIToken, "tok");

  // Signed in elsewhere: disconnect, leave with the old token first, sign out, nodes dropped.
  {
    std::lock_guard l(nb.mu);
    nb.token = "elsewhere";
  }
  backend.clear();
  run_task_on(rt.net(), checkSession(ctl));
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(ctl->config->currentConfig().APIToken, "");
  EXPECT_EQ(ctl->config->currentConfig().APIEmail, "");
  EXPECT_TRUE(usableNow().empty());
  EXPECT_EQ(ctl->presenceLast, "");
  auto reqs = backend.requests();
  // At least two, because only the check and the leave that follows it are fixed by this test.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/user/info");
  EXPECT_EQ(reqs[1].target, "/api/node/leave");
  // Proves that the leave is sent before sign-out clears the token. The backend answers it with
  // 301, yet `presenceLast` is still emptied.
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok");
  // Reported on every poll until a sign-in.
  EXPECT_EQ(kickedMsg(*ctl), "账号已在其他设备登录，本机已断开连接并退出登录");
  EXPECT_EQ(kickedMsg(*ctl), "账号已在其他设备登录，本机已断开连接并退出登录");
  ctl->config->changeConfig([](config::Config& c) { c.APIToken = "elsewhere"; });
  // Read twice to show that a new sign-in drops the message for good, not just for one poll.
  EXPECT_EQ(kickedMsg(*ctl), "");
  EXPECT_EQ(kickedMsg(*ctl), "");
}

TEST_F(AcctNodesTest, A301ForAnOlderTokenDoesNotKick) {
  // The backend rejects "tok"; the check is answered after the user signed in again.
  {
    std::lock_guard l(nb.mu);
    nb.token = "fresh";
  }
  // Changing the config inside the handler puts the new sign-in between request and answer. The
  // request still carries "tok" and earns a 301, so the check must compare the token it sent with
  // the current one before ending the session.
  backend.setHandler([this](const FakeRequest& r) {
    ctl->config->changeConfig([](config::Config& c) { c.APIToken = "fresh"; });
    return nb(r);
  });
  run_task_on(rt.net(), checkSession(ctl));
  EXPECT_EQ(ctl->config->currentConfig().APIToken, "fresh");
  EXPECT_EQ(kickedMsg(*ctl), "");
}

}  // namespace
}  // namespace varkel::account
