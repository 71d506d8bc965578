#include "core/account/acct_orders.h"

#include <string_view>

#include "core/account/acct_ops.h"
#include "core/apibase/urls.h"
#include "core/account/account_context.h"
#include "lib/base/log.h"
#include "platform/open_browser.h"

namespace varkel::account {

void PayLinks::put(const std::string& orderNo, const std::string& url) {
  std::lock_guard lk(mu_);
  urls_[orderNo] = url;
}

std::optional<std::string> PayLinks::get(const std::string& orderNo) const {
  std::lock_guard lk(mu_);
  auto it = urls_.find(orderNo);
  if (it == urls_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

void PayLinks::drop(const std::string& orderNo) {
  std::lock_guard lk(mu_);
  urls_.erase(orderNo);
}

std::size_t PayLinks::size() const {
  std::lock_guard lk(mu_);
  return urls_.size();
}

namespace {

constexpr std::size_t kOrderBodyLimit = 4096;

void fail(http::ControlResponse& resp, std::string_view msg) { writeJSON(resp, acctFailure(msg, "")); }

// The string member key of an object, "" when absent or not a string.
std::string stringMember(const json& obj, const char* key) {
  const json* v = obj.is_object() ? findKey(obj, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The standard answers of a failed call other than 301 (see `expired`): a transport error or
// another code. True when the answer was written.
bool answeredFailure(http::ControlResponse& resp, const AcctResult& r) {
  if (r.err) {
    fail(resp, std::string(kMsgUnreachable) + r.err.text());
    return true;
  }
  if (r.code != 200 && r.code != 301) {
    fail(resp, cutUTF8(r.msg, kAcctMaxEcho));
    return true;
  }
  return false;
}

Task<void> createOrderHandler(std::shared_ptr<AccountContext> cx, BrowserOpener open, std::shared_ptr<PayLinks> links,
                              http::ControlRequest& req, http::ControlResponse& resp) {
  std::string token = cx->config->currentConfig().APIToken;
  if (token.empty()) co_return fail(resp, kMsgNotSignedIn);
  auto body_ = co_await req.readBody();
  OrderBody b = decodeOrderBody(body_);
  if (b.comboID <= 0) co_return fail(resp, kMsgPickPlan);
  if (b.method.empty()) b.method = "usdt";
  AcctRequest rq{.method = "POST",
                 .path = "user/create_order",
                 .token = token,
                 .body = json{{"combo_id", b.comboID}, {"method", b.method}}};
  AcctResult r = co_await cx->acctC->call(std::move(rq));
  if (answeredFailure(resp, r) || co_await expired(cx, resp, r, token)) co_return;
  // A data member that is not an object reads as an empty one.
  json data = r.data.is_object() ? r.data : json::object();
  std::string url = stringMember(data, "payment_url");
  std::string orderNo = stringMember(data, "order_no");
  bool opened = false;
  if (apibase::safeHTTPURL(url)) {
    links->put(orderNo, url);
    Error e = co_await open(url);
    if (e) logf("create order {}: browser launch failed: {}", orderNo, e.text());
    opened = !e;
  }
  data["opened"] = opened;
  writeJSON(resp, acctSuccess(std::move(data)));
}

Task<void> openPayHandler(BrowserOpener open, std::shared_ptr<PayLinks> links, http::ControlRequest& req,
                          http::ControlResponse& resp) {
  auto body_ = co_await req.readBody();
  std::string orderNo;
  if (body_.ok() && body_->size() <= kOrderBodyLimit) {
    if (auto j = parseJSON(*body_); j && j->is_object()) orderNo = stringMember(*j, "order_no");
  }
  auto url = links->get(orderNo);
  if (!url) co_return fail(resp, kMsgPayLinkGone);
  Error e = co_await open(*url);
  if (e) co_return fail(resp, std::string(kMsgBrowserFailed) + e.text());
  writeJSON(resp, acctSuccess({{"url", *url}, {"opened", true}}));
}

Task<void> orderStatusHandler(std::shared_ptr<AccountContext> cx, std::shared_ptr<PayLinks> links,
                              http::ControlRequest& req, http::ControlResponse& resp) {
  std::string token = cx->config->currentConfig().APIToken;
  if (token.empty()) co_return fail(resp, kMsgNotSignedIn);
  std::string orderNo = apibase::trimSpace(queryFirst(req.query, "order_no"));
  if (orderNo.empty()) co_return fail(resp, kMsgNoOrder);
  AcctRequest rq{.method = "GET",
                 .path = "user/order_status?order_no=" + queryEscape(orderNo),
                 .token = token,
                 .body = std::nullopt};
  AcctResult r = co_await cx->acctC->call(std::move(rq));
  if (answeredFailure(resp, r) || co_await expired(cx, resp, r, token)) co_return;
  // Settled (paid, expired, anything but pending): its payment link is of no more use.
  if (stringMember(r.data, "status") != "pending") links->drop(orderNo);
  writeJSON(resp, acctSuccess(r.data));
}

Task<void> buyBalanceHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest& req,
                             http::ControlResponse& resp) {
  std::string token = cx->config->currentConfig().APIToken;
  if (token.empty()) co_return fail(resp, kMsgNotSignedIn);
  auto body_ = co_await req.readBody();
  OrderBody b = decodeOrderBody(body_);
  if (b.comboID <= 0) co_return fail(resp, kMsgPickPlan);
  AcctRequest rq{.method = "POST", .path = "user/buy_balance", .token = token, .body = json{{"combo_id", b.comboID}}};
  AcctResult r = co_await cx->acctC->call(std::move(rq));
  if (answeredFailure(resp, r) || co_await expired(cx, resp, r, token)) co_return;
  writeJSON(resp, acctSuccess(r.data));
}

// The launcher forks and waits for its short-lived child: kept off the network loop. The job
// reads the URL through a pointer into this frame: GCC 12 destroys a job's by-value captures
// twice here.
Task<Error> openOnPool(std::weak_ptr<AccountContext> weak, std::string url) {
  auto c = weak.lock();
  if (!c) co_return Error("shutting down");
  const std::string* u = &url;
  co_return co_await runBlocking(c->rt.blocking(), [u]() { return platform::openBrowser(*u); });
}

}  // namespace

OrderBody decodeOrderBody(const Result<std::string>& body) {
  OrderBody out;
  if (!body.ok() || body->size() > kOrderBodyLimit) return out;
  auto j = parseJSON(*body);
  if (!j || !j->is_object()) return out;
  OrderBody got;
  if (const json* c = findKey(*j, "combo_id"); c != nullptr && !c->is_null()) {
    if (!c->is_number_integer()) return out;
    got.comboID = c->get<long long>();
  }
  if (const json* m = findKey(*j, "method"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return out;
    got.method = m->get<std::string>();
  }
  return got;
}

void addOrderRoutes(http::ControlMux& mux, std::shared_ptr<AccountContext> cx, BrowserOpener open,
                    std::shared_ptr<PayLinks> links) {
  if (!open) {
    // A plain lambda handing back the coroutine: GCC 12 mishandles coroutine lambdas' captures.
    std::weak_ptr<AccountContext> weak = cx;
    open = [weak](std::string url) { return openOnPool(weak, std::move(url)); };
  }
  if (!links) links = std::make_shared<PayLinks>();
  mux.handle("/v1/acct/create_order", [cx, open, links](http::ControlRequest& req, http::ControlResponse& resp) {
    return createOrderHandler(cx, open, links, req, resp);
  });
  mux.handle("/v1/acct/open_pay", [open, links](http::ControlRequest& req, http::ControlResponse& resp) {
    return openPayHandler(open, links, req, resp);
  });
  mux.handle("/v1/acct/order_status", [cx, links](http::ControlRequest& req, http::ControlResponse& resp) {
    return orderStatusHandler(cx, links, req, resp);
  });
  mux.handle("/v1/acct/buy_balance", [cx = std::move(cx)](http::ControlRequest& req, http::ControlResponse& resp) {
    return buyBalanceHandler(cx, req, resp);
  });
}

}  // namespace varkel::account
