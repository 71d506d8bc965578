// The account's nodes: the backend's country list turned into "api-N" node descriptors with their
// VMess user ids unsealed, the /v1/acct/nodes endpoint, the start-up refresh, and the preparation
// of a dynamic node right before it is connected.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/account/acct_client.h"
#include "core/http/control_server.h"
#include "lib/base/bytes.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/protocol/protocol.h"

namespace varkel::account {

struct AccountContext;

inline constexpr const char* kMsgNoTime = "您已经没有时长，请购买VIP会员";
inline constexpr const char* kMsgNodePreparing = "节点正在准备中，请稍后再连";
inline constexpr const char* kMsgBadCredential = "节点凭据异常，请稍后重试";

// True for the 8-4-4-4-12 hexadecimal form of a user id.
bool isPlainUUID(std::string_view s);
// Strict standard Base64 with padding; nullopt on any other text.
std::optional<Bytes> base64StdDecode(std::string_view s);

// A node's user id as the backend sent it: empty and plain ids are returned unchanged; anything
// else is Base64 of a box sealed with the node-credential secret and the sign-in token, and what
// it holds must itself be a plain id. Errors read "node uuid: ...".
Result<std::string> decryptNodeUUID(std::string_view text, std::string_view token, ByteSpan secret);
// The same with the node-credential secret of the build (or VARKEL_NODE_SECRET).
Result<std::string> decryptNodeUUID(std::string_view text, std::string_view token);

// One backend product of a country as a node descriptor, with the given (unsealed) user id.
protocol::NodeDescriptor convertProduct(const json& country, const json& product, std::string uuid);

// The countries (sorted by weight), the converted nodes in the backend's order, and "" on
// success or the text to show (then both lists are empty). A success replaces cx->acctNodes.
struct AcctNodeList {
  json countries = json::array();
  std::vector<protocol::NodeDescriptor> nodes;
  std::string msg;
};
Task<AcctNodeList> fetchAcctNodes(std::shared_ptr<AccountContext> cx);

// Waits of the dynamic-node preparation (tests shorten them).
struct DynamicNodeWaits {
  std::chrono::milliseconds deadline{20000};  // from the first answer
  std::chrono::milliseconds unit{1000};       // one second of retry_after
};
// The wait before the next poll for a given retry_after: 1 to 3 units as asked, else 1 unit.
std::chrono::milliseconds dynamicPollWait(const json& retryAfter, std::chrono::milliseconds unit);

// Prepares a dynamic node: asks the backend to start it and polls until it is ready. Returns the
// message ("" when ready) and the node with its user id filled in (unchanged otherwise). Every
// request is bounded by the time left before the deadline.
Task<std::pair<std::string, protocol::NodeDescriptor>> acctConnectNode(std::shared_ptr<AccountContext> cx,
                                                                       protocol::NodeDescriptor node,
                                                                       DynamicNodeWaits waits = {});

// One account request bounded by left (a transport failure once it has passed).
Task<AcctResult> boundedAcctCall(std::shared_ptr<AccountContext> cx, AcctRequest rq, std::chrono::milliseconds left);

// The one-shot start-up refresh of the node list (when signed in).
Task<void> loadStartupAccountNodes(std::shared_ptr<AccountContext> cx);

// Drops the stored node list (their unsealed credentials with it).
void clearAcctNodes(AccountContext& cx);

// Connection control's ways to the account's nodes: a refresh of the list (the nodes and the
// message, as fetchAcctNodes), the preparation of a dynamic node with the context's waits, and a
// copy of the stored list. The first two hold the context weakly.
std::function<Task<std::pair<std::vector<protocol::NodeDescriptor>, std::string>>()> acctNodesFetcher(
    const std::shared_ptr<AccountContext>& cx);
std::function<Task<std::pair<std::string, protocol::NodeDescriptor>>(protocol::NodeDescriptor)> acctNodePreparer(
    const std::shared_ptr<AccountContext>& cx);
std::vector<protocol::NodeDescriptor> storedAcctNodes(AccountContext& cx);
// /v1/acct/nodes.
void addAccountNodeRoutes(http::ControlMux& mux, std::shared_ptr<AccountContext> cx);

}  // namespace varkel::account
