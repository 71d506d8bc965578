// The order endpoints against a small local backend: the payment-link registry across
// create_order, open_pay and order_status, the browser launch (recorded, never real), the input
// checks and the standard failure answers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/account/acct_client.h"
#include "core/account/acct_orders.h"
#include "core/apibase/api_cache.h"
#include "core/account/account_context.h"
#include "tests/core/acct_fake_backend.h"
#include "tests/support/support.h"

namespace varkel::account {
namespace {

using testing::FakeAnswer;
using testing::FakeBackend;
using testing::FakeRequest;
using testing::TempDir;

std::string env(int code, const std::string& msg, const json& data = nullptr) {
  return json{{"code", code}, {"msg", msg}, {"data", data}}.dump();
}

// Orders whose answers the test sets: create_order hands out `created`, order_status answers
// `status`, buy_balance `bought`.
class OrderBackend {
 public:
  FakeAnswer operator()(const FakeRequest& r) {
    std::lock_guard l(mu);
    std::string path = r.target.substr(0, r.target.find('?'));
    if (r.header("authorization") != "Bearer tok") return {200, env(301, "token invalid")};
    if (path == "/api/user/create_order") return {200, env(createCode, "库存不足", created)};
    if (path == "/api/user/order_status") return {200, env(200, "ok", json{{"status", status}, {"order_no", "x"}})};
    if (path == "/api/user/buy_balance")
      return {200, env(balanceCode, "余额不足", json{{"expire_time", "2027-02-01"}})};
    return {200, env(404, "no such path")};
  }

  std::mutex mu;
  json created;
  std::string status = "pending";
  int createCode = 200, balanceCode = 200;
};

class AcctOrdersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installAPICacheStore(std::make_shared<apibase::APICacheFile>(Bytes(40, 5)));
    backend.setHandler([this](const FakeRequest& r) { return ob(r); });
    config::Config cfg;
    cfg.APIURL = backend.base();
    cfg.APIToken = "tok";
    ctl = std::make_shared<account::AccountContext>(
        rt, std::make_shared<config::ConfigStore>(rt, dir.file("varkel-client.json"), dir.path(), cfg));
    ctl->connRunning = [this] { return connRunning; };
    ctl->acctC = std::make_shared<account::AcctClient>(rt.net().get_executor(), backend.base());
    links = std::make_shared<account::PayLinks>();
    addOrderRoutes(
        mux, ctl,
        [this](std::string url) -> Task<Error> {
          opened.push_back(url);
          co_return launchError;
        },
        links);
  }
  void TearDown() override { config::installAPICacheStore(nullptr); }

  json call(const std::string& path, const std::string& body = "", const std::string& query = "") {
    http::ControlRequest req;
    req.method = "POST";
    req.path = path;
    req.query = query;
    req.bodyReader = [body](http::ControlRequest&) -> Task<Result<std::string>> { co_return body; };
    http::ControlResponse resp;
    testing::run_task_on(rt.net(), mux.serve(req, resp));
    auto j = parseJSON(resp.body);
    EXPECT_TRUE(j.has_value()) << resp.body;
    return j.value_or(json());
  }
  json lastBackendBody() {
    auto reqs = backend.requests();
    return reqs.empty() ? json() : parseJSON(reqs.back().body).value_or(json());
  }
  static json failure(const std::string& msg) { return json{{"ok", false}, {"code", 0}, {"msg", msg}, {"field", ""}}; }

  Runtime rt{2};
  TempDir dir;
  OrderBackend ob;
  FakeBackend backend;
  std::shared_ptr<account::AccountContext> ctl;
  bool connRunning = false;
  std::shared_ptr<account::PayLinks> links;
  std::vector<std::string> opened;
  Error launchError;
  http::ControlMux mux;
};

TEST_F(AcctOrdersTest, PaymentLinkLivesFromCreationUntilTheOrderSettles) {
  ob.created = {{"order_no", "A1"}, {"payment_url", "https://pay.example/A1"}, {"opened", "stale"}, {"amount", "9.90"}};
  json r = call("/v1/acct/create_order", R"({"combo_id": 3})");
  EXPECT_EQ(r["ok"], true) << r.dump();
  // The backend's object with the client's own `opened`; the method defaults to usdt.
  EXPECT_EQ(
      r["data"],
      (json{{"order_no", "A1"}, {"payment_url", "https://pay.example/A1"}, {"opened", true}, {"amount", "9.90"}}));
  EXPECT_EQ(lastBackendBody(), (json{{"combo_id", 3}, {"method", "usdt"}}));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://pay.example/A1"}));

  // Reopening needs no sign-in.
  ctl->config->changeConfig([](config::Config& c) { c.APIToken.clear(); });
  r = call("/v1/acct/open_pay", R"({"order_no": "A1"})");
  EXPECT_EQ(r["data"], (json{{"url", "https://pay.example/A1"}, {"opened", true}}));
  EXPECT_EQ(opened.size(), 2u);
  ctl->config->changeConfig([](config::Config& c) { c.APIToken = "tok"; });

  // Pending keeps the link; the order number is trimmed and sent escaped.
  r = call("/v1/acct/order_status", "", "order_no=%20A1%20");
  EXPECT_EQ(r["data"]["status"], "pending");
  EXPECT_EQ(backend.requests().back().target, "/api/user/order_status?order_no=A1");
  EXPECT_EQ(call("/v1/acct/open_pay", R"({"order_no": "A1"})")["ok"], true);

  // Paid: the link goes, and reopening fails.
  ob.status = "paid";
  r = call("/v1/acct/order_status", "", "order_no=A1");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["data"]["status"], "paid");
  EXPECT_EQ(links->size(), 0u);
  EXPECT_EQ(call("/v1/acct/open_pay", R"({"order_no": "A1"})"), failure("支付链接已失效，请重新下单"));

  // A number with characters that need escaping reaches the backend as one query value.
  call("/v1/acct/order_status", "", "order_no=a%26b%3Dc");
  EXPECT_EQ(backend.requests().back().target, "/api/user/order_status?order_no=a%26b%3Dc");
}

TEST_F(AcctOrdersTest, UnsafePaymentLinksAreNeitherOpenedNorKept) {
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "https://", "", "ftp://pay.example/x"}) {
    SCOPED_TRACE(url);
    ob.created = {{"order_no", "B1"}, {"payment_url", url}};
    json r = call("/v1/acct/create_order", R"({"combo_id": 1, "method": "alipay"})");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["data"]["opened"], false);
    EXPECT_EQ(call("/v1/acct/open_pay", R"({"order_no": "B1"})"), failure("支付链接已失效，请重新下单"));
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(lastBackendBody()["method"], "alipay");
  // A data member that is not an object still answers an object.
  ob.created = nullptr;
  EXPECT_EQ(call("/v1/acct/create_order", R"({"combo_id": 1})")["data"], (json{{"opened", false}}));
}

TEST_F(AcctOrdersTest, AFailedLaunchKeepsTheOrderAndItsLink) {
  launchError = Error("xdg-open: not found");
  ob.created = {{"order_no", "C1"}, {"payment_url", "http://pay.example/C1"}};
  json r = call("/v1/acct/create_order", R"({"combo_id": 2})");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["data"]["opened"], false);
  EXPECT_EQ(call("/v1/acct/open_pay", R"({"order_no": "C1"})"), failure("无法打开浏览器: xdg-open: not found"));
  launchError = Error();
  EXPECT_EQ(call("/v1/acct/open_pay", R"({"order_no": "C1"})")["ok"], true);
}

TEST_F(AcctOrdersTest, InputChecksAndStandardFailures) {
  struct Case {
    const char* name;
    const char* path;
    std::string body, query;
    json want;
  };
  const std::string huge = R"({"combo_id": 1, "pad": ")" + std::string(5000, 'x') + R"("})";
  const Case cases[] = {
      {"combo as text", "/v1/acct/create_order", R"({"combo_id": "3"})", "", failure("请选择套餐")},
      {"combo zero", "/v1/acct/buy_balance", R"({"combo_id": 0})", "", failure("请选择套餐")},
      {"combo negative", "/v1/acct/create_order", R"({"combo_id": -2})", "", failure("请选择套餐")},
      {"combo fraction", "/v1/acct/buy_balance", R"({"combo_id": 1.5})", "", failure("请选择套餐")},
      {"method not text", "/v1/acct/create_order", R"({"combo_id": 1, "method": 7})", "", failure("请选择套餐")},
      {"body over 4 KiB", "/v1/acct/create_order", huge, "", failure("请选择套餐")},
      {"not json", "/v1/acct/buy_balance", "combo_id=1", "", failure("请选择套餐")},
      {"no order number", "/v1/acct/order_status", "", "order_no=%20", failure("订单不存在")},
      {"never created", "/v1/acct/open_pay", R"({"order_no": "Z9"})", "", failure("支付链接已失效，请重新下单")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.path, c.body, c.query), c.want);
  }
  EXPECT_TRUE(backend.requests().empty()) << "refused input never reaches the backend";

  // The backend's own refusal, and a balance purchase that goes through.
  ob.balanceCode = 402;
  EXPECT_EQ(call("/v1/acct/buy_balance", R"({"combo_id": 4})"), failure("余额不足"));
  ob.balanceCode = 200;
  json ok = call("/v1/acct/buy_balance", R"({"combo_id": 4})");
  EXPECT_EQ(ok["data"], (json{{"expire_time", "2027-02-01"}}));
  EXPECT_EQ(lastBackendBody(), (json{{"combo_id", 4}}));
  ob.createCode = 409;
  EXPECT_EQ(call("/v1/acct/create_order", R"({"combo_id": 4})"), failure("库存不足"));

  // Signed out: no request; an expired token ends the sign-in.
  ctl->config->changeConfig([](config::Config& c) { c.APIToken = "old"; });
  EXPECT_EQ(call("/v1/acct/buy_balance", R"({"combo_id": 4})"), failure("登录已过期，请重新登录"));
  EXPECT_EQ(ctl->config->currentConfig().APIToken, "");
  backend.clear();
  for (const char* p : {"/v1/acct/create_order", "/v1/acct/buy_balance", "/v1/acct/order_status"}) {
    EXPECT_EQ(call(p, R"({"combo_id": 4})", "order_no=A"), failure("未登录")) << p;
  }
  EXPECT_TRUE(backend.requests().empty());

  // A backend that does not answer.
  ctl->config->changeConfig([](config::Config& c) { c.APIToken = "tok"; });
  ctl->acctC->setBase("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/api/");
  json down = call("/v1/acct/order_status", "", "order_no=A");
  EXPECT_EQ(down["msg"].get<std::string>().rfind("无法连接账号服务: ", 0), 0u) << down.dump();
}

// The product's launcher, on the blocking pool, with a recording xdg-open first on PATH: the
// payment page's address reaches it as one argument, and the link stays for open_pay.
TEST_F(AcctOrdersTest, TheRealLauncherGetsThePaymentAddress) {
  http::ControlMux real;
  addOrderRoutes(real, ctl);
  const std::string bin = dir.file("bin"), seen = dir.file("opened.txt");
  ::mkdir(bin.c_str(), 0755);
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << seen << "'\n";
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  // As root the launcher starts the browser as the user SUDO_UID names (here nobody), who must
  // reach the script and the record.
  const bool root = ::geteuid() == 0;
  if (root) {
    ::setenv("SUDO_UID", "65534", 1);
    ::chmod(dir.path().c_str(), 0755);
    std::ofstream{seen};
    ::chmod(seen.c_str(), 0666);
  }
  const char* oldPath = std::getenv("PATH");
  const std::string keep = oldPath != nullptr ? oldPath : "";
  ::setenv("PATH", (bin + ":" + keep).c_str(), 1);
  const std::string url = "https://pay.example/D1?x=1&y=$(id)";
  ob.created = {{"order_no", "D1"}, {"payment_url", url}};
  auto serve = [&](const std::string& path, const std::string& body) {
    http::ControlRequest req;
    req.method = "POST";
    req.path = path;
    req.bodyReader = [body](http::ControlRequest&) -> Task<Result<std::string>> { co_return body; };
    http::ControlResponse resp;
    testing::run_task_on(rt.net(), real.serve(req, resp));
    return parseJSON(resp.body).value_or(json());
  };
  json created = serve("/v1/acct/create_order", R"({"combo_id": 5})");
  json reopened = serve("/v1/acct/open_pay", R"({"order_no": "D1"})");
  ::setenv("PATH", keep.c_str(), 1);
  if (root) ::unsetenv("SUDO_UID");
  EXPECT_EQ(created["data"]["opened"], true) << created.dump();
  EXPECT_EQ(reopened["data"], (json{{"url", url}, {"opened", true}})) << reopened.dump();
  // The launcher does not wait for the browser: give the recording a moment to land.
  std::string got;
  for (int i = 0; i < 200 && got != url + "\n" + url + "\n"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream f(seen);
    got.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(got, url + "\n" + url + "\n");
}

}  // namespace
}  // namespace varkel::account
