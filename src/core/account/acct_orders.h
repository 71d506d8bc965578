// Buying VIP time: orders paid through a payment page opened in the browser, or from the
// balance. POST /v1/acct/create_order, POST /v1/acct/open_pay, /v1/acct/order_status and
// POST /v1/acct/buy_balance.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/http/control_server.h"
#include "lib/base/error.h"
#include "lib/base/runtime.h"

namespace varkel::account {

struct AccountContext;

// Opens a URL in the user's default browser; an error when the launch failed.
using BrowserOpener = std::function<Task<Error>(std::string url)>;

// Payment links of the orders this process created, by order number, until the backend reports
// the order as no longer pending. Never saved. Every access holds the lock, and the lock is never
// held across a request or a browser launch.
class PayLinks {
 public:
  void put(const std::string& orderNo, const std::string& url);
  std::optional<std::string> get(const std::string& orderNo) const;
  void drop(const std::string& orderNo);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> urls_;
};

inline constexpr const char* kMsgPickPlan = "请选择套餐";
inline constexpr const char* kMsgPayLinkGone = "支付链接已失效，请重新下单";
inline constexpr const char* kMsgNoOrder = "订单不存在";
inline constexpr const char* kMsgBrowserFailed = "无法打开浏览器: ";

// The body of create_order / buy_balance: combo_id is 0 when the body does not decode (not an
// object, combo_id not an integer, method not a string) or is longer than 4,096 bytes.
struct OrderBody {
  long long comboID = 0;
  std::string method;
};
OrderBody decodeOrderBody(const Result<std::string>& body);

// Adds the four order endpoints. open defaults to the platform launcher (run on the blocking
// pool); links defaults to a fresh registry.
void addOrderRoutes(http::ControlMux& mux, std::shared_ptr<AccountContext> cx, BrowserOpener open = {},
                    std::shared_ptr<PayLinks> links = {});

}  // namespace varkel::account
