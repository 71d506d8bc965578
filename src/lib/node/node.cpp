#include "lib/node/node.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "lib/base/gofmt.h"

namespace varkel::node {

namespace {

// Replaced as a whole; readers take a reference to one value.
std::atomic<std::shared_ptr<const boost::asio::ip::address>> gBindIP;
std::atomic<std::shared_ptr<const BindDeviceFn>> gBindDevice;

// A JSON number as an integer: integers as they are, a fraction truncated toward zero.
// Numbers beyond int64 saturate: only "zero or not" matters to the header mode.
std::optional<int64_t> jsonInt(const json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
  }
  double d = std::trunc(v->get<double>());
  if (!(d > double(std::numeric_limits<int64_t>::min()))) return std::numeric_limits<int64_t>::min();
  if (!(d < double(std::numeric_limits<int64_t>::max()))) return std::numeric_limits<int64_t>::max();
  return int64_t(d);
}

// Exact (case-sensitive) member of the Extra map: no case folding there, so "alterID" and
// "alterid" are two different keys.
const json* extraValue(const json& extra, const char* key) {
  if (!extra.is_object()) return nullptr;
  auto it = extra.find(key);
  return it == extra.end() ? nullptr : &*it;
}

}  // namespace

Result<vmess::Client> VMessTransport::clientFor(const protocol::NodeDescriptor& node) {
  std::string network = node.network.empty() ? "tcp" : node.network;
  if (network != "tcp") return Error("vmess transport: unsupported network " + goQuote(network) + " (only raw tcp)");
  if (node.uuid.empty()) return Error("vmess transport: node " + goQuote(node.id) + " has no uuid");

  vmess::Client c;
  c.alterID = 0;
  if (auto v = jsonInt(extraValue(node.extra, "alterID"))) c.alterID = *v;
  if (auto v = jsonInt(extraValue(node.extra, "alterid"))) c.alterID = *v;
  if (const json* s = extraValue(node.extra, "security"); s != nullptr && s->is_string()) {
    c.security = s->get<std::string>();
  }
  std::string port = std::to_string(node.port);
  c.server = node.address.find(':') != std::string::npos ? "[" + node.address + "]:" + port : node.address + ":" + port;
  c.uuid = node.uuid;
  if (auto ip = bindIP()) {
    c.localIP = ip->to_string();
    if (auto bind = gBindDevice.load()) {
      c.control = [bind, ip = c.localIP](int fd) { return (*bind)(fd, ip); };
    }
  }
  return c;
}

Task<Result<ConnPtr>> VMessTransport::Dial(std::chrono::steady_clock::duration connectTimeout,
                                           const protocol::NodeDescriptor& node, std::string target) const {
  auto client = clientFor(node);
  if (!client.ok()) co_return client.error();
  co_return co_await client->Dial(std::move(target), connectTimeout);
}

Result<const Transport*> For(std::string_view protocol) {
  // Filled once, on first use; read-only afterwards.
  static const VMessTransport vmess;
  static const std::map<std::string, const Transport*, std::less<>> registry = {{"vmess", &vmess}};
  auto it = registry.find(protocol);
  if (it == registry.end()) {
    return Error("node: no transport registered for protocol " + goQuote(protocol) + " (plug one in)");
  }
  return it->second;
}

void setBindDevice(BindDeviceFn fn) {
  gBindDevice.store(fn ? std::make_shared<const BindDeviceFn>(std::move(fn)) : nullptr);
}

void SetBindIP(std::optional<boost::asio::ip::address> ip) {
  gBindIP.store(ip ? std::make_shared<const boost::asio::ip::address>(*ip) : nullptr);
}

std::optional<boost::asio::ip::address> bindIP() {
  auto p = gBindIP.load();
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace varkel::node
