// The control API's HTTP server: requests and answers as plain records, the route table, the guard
// in front of it, the JSON and plain-text answer helpers, and the server that runs every request
// on a coroutine of its own on the `net` loop. Beast stays inside the .cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/base/task_scope.h"

namespace varkel::http {

// One request as a handler sees it.
class ControlRequest {
 public:
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // decoded path, used for routing and the guard
  std::string query;   // raw query text after "?", without it
  std::string host;    // the Host header as sent (or the host of an absolute target)
  std::vector<std::pair<std::string, std::string>> headers;
  // The account owning the socket that sent the request, looked up once when its connection was
  // accepted; an error when it could not be determined (the guard then refuses).
  Result<uint32_t> peerUid = Error("sender unknown");

  // The first value of a header (names compare ignoring case); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;

  // Reads the whole body. Past the limit set by the guard the read fails with
  // "http: request body too large". Reading again returns the same outcome.
  Task<Result<std::string>> readBody();

  // The body limit in bytes; set by the guard for "/v1/" paths.
  std::optional<std::size_t> bodyLimit;

  // Installed by the server: how the body is read from the connection.
  std::function<Task<Result<std::string>>(ControlRequest&)> bodyReader;

 private:
  std::optional<Result<std::string>> body_;
};

// One answer. Headers are kept in the order set; setHeader replaces an earlier value.
struct ControlResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void setHeader(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
};

using ControlHandler = std::function<Task<void>(ControlRequest&, ControlResponse&)>;

// Status 200, "application/json", the value as compact JSON with sorted keys and a line break.
void writeJSON(ControlResponse& resp, const json& value);
// A plain error: the status, "text/plain; charset=utf-8", "nosniff", the text and a line break.
void writeError(ControlResponse& resp, int status, std::string_view text);

// The route table: exact paths; every other path goes to the fallback (the page handler).
class ControlMux {
 public:
  void handle(std::string path, ControlHandler h);
  void fallback(ControlHandler h);
  Task<void> serve(ControlRequest& req, ControlResponse& resp) const;
  bool has(const std::string& path) const { return routes_.count(path) != 0; }

 private:
  std::map<std::string, ControlHandler> routes_;
  ControlHandler fallback_;
};

// The control host names: controlAddr itself and, when it splits into a host and a non-empty
// port P, also "127.0.0.1:P", "localhost:P" and "[::1]:P".
std::set<std::string> allowedHosts(const std::string& controlAddr);

// The paths that only accept POST (24 of them).
const std::set<std::string>& postOnlyPaths();

// Request body limit of every "/v1/" path.
inline constexpr std::size_t kControlBodyLimit = 65536;

// The guard around the route table: requests from the owner's accounts only (first, whatever they
// ask); control host names only; on "/v1/" no foreign Origin, no cross-site or same-site fetch,
// POST where required, bodies capped; then the two response headers that keep the page out of
// frames and content sniffing. Each refused account is logged once.
ControlHandler guardControl(ControlHandler next, const std::string& controlAddr, std::vector<uint32_t> owners);
// The same, serving the accounts the platform names as this client's owners.
ControlHandler guardControl(ControlHandler next, const std::string& controlAddr);

// What serve returns once close() has ended it; Service::Wait turns it into success.
inline constexpr Sentinel kServerClosed{"http: Server closed"};

struct ControlServerOptions {
  ControlServerOptions() {}
  // Limit for reading a request's header (from the moment the server waits for it).
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(10);
  // Limits for reading a body once a handler asks for it, and for writing an answer.
  std::chrono::steady_clock::duration bodyTimeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(30);
  std::size_t maxHeaderBytes = std::size_t{64} * 1024;
  // Who owns the peer's socket of an accepted connection (local and remote end as this side sees
  // them); asked once per connection. Unset: the kernel's answer for loopback peers.
  std::function<Result<uint32_t>(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote)> peerUid;
  // The owner's scope (the service's): each connection runs as a task of a scope inside it, so
  // cancelling the owner ends every connection and the handler it is in. Unset: the server's
  // connections have a scope of their own.
  std::shared_ptr<TaskScope> scope;
};

// The HTTP server. Lives on one executor (the `net` loop); every connection runs on a coroutine of
// its own and every request runs to completion before the next one on that connection is read.
class ControlServer : public std::enable_shared_from_this<ControlServer> {
 public:
  ControlServer(asio::any_io_executor ex, ControlHandler handler, ControlServerOptions opts = ControlServerOptions());
  ~ControlServer();

  // Accepts on ln until close(); returns kServerClosed then, or the accept error that ended it.
  Task<Error> serve(asio::ip::tcp::acceptor ln);
  // Closes the listener and cuts every open connection at once. Safe from any thread.
  void close();

 private:
  struct Session;
  void closeOnLoop();
  Task<void> runSession(std::shared_ptr<Session> s);
  // runSession as a task that holds the server until the connection ends.
  static Task<void> sessionTask(std::shared_ptr<ControlServer> self, std::shared_ptr<Session> s);
  Task<Result<std::string>> readBodyOf(std::shared_ptr<Session> s, std::size_t limit, bool expectContinue);

  asio::any_io_executor ex_;
  ControlHandler handler_;
  ControlServerOptions opts_;
  std::optional<asio::ip::tcp::acceptor> ln_;
  std::set<std::shared_ptr<Session>> sessions_;
  TaskScope sessionTasks_;
  bool closed_ = false;
};

// Binds a TCP listener on an address ("host:port", "[v6]:port", ":port"), retrying every
// `interval` until `window` has passed since the first try; then the last error, e.g.
// "listen tcp 127.0.0.1:9976: bind: address already in use". Blocking; used before the loop runs.
struct ListenRetry {
  ListenRetry() {}
  std::chrono::steady_clock::duration window = std::chrono::seconds(15);
  std::chrono::steady_clock::duration interval = std::chrono::milliseconds(300);
};
Result<asio::ip::tcp::acceptor> listenRetry(const asio::any_io_executor& ex, const std::string& address,
                                            ListenRetry retry = ListenRetry());
// One attempt.
Result<asio::ip::tcp::acceptor> listenTCP(const asio::any_io_executor& ex, const std::string& address);

// host:port split at the last colon: brackets removed from IPv6 hosts; errors for a missing port
// or too many colons.
struct NetHostPort {
  std::string host, port;
};
Result<NetHostPort> netSplitHostPort(std::string_view addr);

}  // namespace varkel::http
