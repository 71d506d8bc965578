// The lab broker: the JSON-RPC service that registers users, issues signed tokens and hands out the
// exit, the bridges and the node list, over HTTP on one io_context thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/gofmt.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/tcp.h"
#include "lib/jrpc/jrpc.h"
#include "tools/lab/lab.h"

namespace varkel::lab {

namespace http = boost::beast::http;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// ---- Ed25519 over OpenSSL ------------------------------------------------------------------------

namespace {

constexpr std::string_view kTokenDomain = "varkel-lab token v1";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::string token_message(const protocol::Token& t) {
  std::string m(kTokenDomain);
  m += '\0';
  uint8_t n[16];
  putBe64(n, t.uid);
  putBe64(n + 8, static_cast<uint64_t>(t.exp));
  m.append(reinterpret_cast<const char*>(n), sizeof n);
  m += t.comment;
  return m;
}

std::string text_message(std::string_view domain, std::string_view text) {
  std::string m(domain);
  m += '\0';
  m += text;
  return m;
}

// OpenSSL only fails here on allocation failure or a broken library; a lab key that cannot be
// made is fatal.
[[noreturn]] void crypto_fatal(const char* what) {
  logf("lab: {} failed in OpenSSL", what);
  std::abort();
}

std::array<uint8_t, 32> public_from_seed(const std::array<uint8_t, 32>& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) crypto_fatal("Ed25519 key");
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    crypto_fatal("Ed25519 public key");
  }
  return pub;
}

protocol::Signature ed25519_sign(const std::array<uint8_t, 32>& seed, std::string_view msg) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  protocol::Signature sig{};
  size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) != 1 ||
      len != sig.size()) {
    crypto_fatal("Ed25519 signing");
  }
  return sig;
}

bool ed25519_verify(const std::array<uint8_t, 32>& pub, std::string_view msg, const protocol::Signature& sig) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const uint8_t*>(msg.data()),
                          msg.size()) == 1;
}

std::string sha256_hex(std::string_view data) {
  uint8_t out[32];
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1) crypto_fatal("SHA-256");
  return hexEncode(ByteSpan(out, len));
}

// ---- files ----------------------------------------------------------------------------------------

Error errno_error(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

Error write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("write " + path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes a fresh owner-only temporary file beside path and returns its name.
Result<std::string> write_temp(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return errno_error("create " + tmp);
  Error err = write_all(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = errno_error("sync " + tmp);
  if (::close(fd) != 0 && !err) err = errno_error("close " + tmp);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return tmp;
}

// Replaces path as a whole: readers see the old file or the new one, never a part.
Error write_file_atomic(const std::string& path, std::string_view data) {
  auto tmp = write_temp(path, data);
  if (!tmp.ok()) return tmp.error();
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    Error err = errno_error("rename " + *tmp + " to " + path);
    ::unlink(tmp->c_str());
    return err;
  }
  return {};
}

// Reads a whole file; absent is nullopt with no error.
Result<std::optional<std::string>> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return errno_error("open " + path);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = errno_error("read " + path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

Result<std::array<uint8_t, 32>> parse_key_hex(std::string_view hex, const std::string& what) {
  auto bytes = hexDecode(trim(std::string(hex)));
  if (!bytes || bytes->size() != 32) return Error(what + ": want 64 hexadecimal digits");
  std::array<uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<std::array<uint8_t, 32>> read_seed(const std::string& path) {
  auto text = read_file(path);
  if (!text.ok()) return text.error();
  if (!text->has_value()) return Error("key file " + path + ": no such file");
  return parse_key_hex(**text, "key file " + path);
}

}  // namespace

TokenSigner TokenSigner::generate() {
  TokenSigner s;
  randomBytes(s.seed_);
  s.public_ = public_from_seed(s.seed_);
  return s;
}

Result<TokenSigner> TokenSigner::load_or_create(const std::string& path) {
  auto existing = read_file(path);
  if (!existing.ok()) return existing.error();
  if (!existing->has_value()) {
    TokenSigner fresh = generate();
    auto tmp = write_temp(path, hexEncode(fresh.seed_) + "\n");
    if (!tmp.ok()) return tmp.error();
    // link() refuses to replace: when another lab program created the file first, use theirs.
    int rc = ::link(tmp->c_str(), path.c_str());
    int link_errno = errno;
    ::unlink(tmp->c_str());
    if (rc == 0) return fresh;
    if (link_errno != EEXIST) {
      errno = link_errno;
      return errno_error("create key file " + path);
    }
  }
  auto seed = read_seed(path);
  if (!seed.ok()) return seed.error();
  TokenSigner s;
  s.seed_ = *seed;
  s.public_ = public_from_seed(s.seed_);
  return s;
}

protocol::Signature TokenSigner::sign(const protocol::Token& token) const {
  return ed25519_sign(seed_, token_message(token));
}

protocol::Signature TokenSigner::sign_text(std::string_view domain, std::string_view text) const {
  return ed25519_sign(seed_, text_message(domain, text));
}

std::string TokenSigner::public_key_hex() const { return hexEncode(public_); }

Result<TokenVerifier> TokenVerifier::from_key_file(const std::string& path) {
  auto seed = read_seed(path);
  if (!seed.ok()) return seed.error();
  TokenVerifier v;
  v.public_ = public_from_seed(*seed);
  return v;
}

Result<TokenVerifier> TokenVerifier::from_public_hex(std::string_view hex) {
  auto pub = parse_key_hex(hex, "broker public key");
  if (!pub.ok()) return pub.error();
  TokenVerifier v;
  v.public_ = *pub;
  return v;
}

bool TokenVerifier::signature_ok(const protocol::Token& token) const {
  return ed25519_verify(public_, token_message(token), token.sig);
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string token_problem(const TokenVerifier& verifier, const protocol::Token& token, int64_t now) {
  if (!verifier.signature_ok(token)) return "invalid token";
  if (now >= token.exp) return "token expired";
  return {};
}

Result<protocol::ExitRoute> admit_route(const TokenVerifier& verifier, std::string_view payload, int64_t now) {
  auto route = protocol::decodeTarget(payload);
  if (!route.ok()) return route.error();
  std::string problem = token_problem(verifier, route->token, now);
  if (!problem.empty()) return Error("exit: " + problem);
  return route;
}

// ---- the broker ------------------------------------------------------------------------------------

namespace {

// Requests are small JSON objects; anything bigger is refused before it is read.
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr std::size_t kMaxHeader = 16 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr std::string_view kExitDomain = "varkel-lab exit v1";

struct BrokerOptions {
  BrokerOptions() {}
  std::string listen = "127.0.0.1:2078";
  std::string state_file;
  int64_t token_ttl = 3600;
  std::string exit_host = "lab-exit";
  std::vector<protocol::BridgeDescriptor> bridges;
  std::string nodes_file;
  std::string key_file;
};

constexpr const char* kUsage =
    "usage: varkel-lab broker [options]\n"
    "  --listen HOST:PORT        address to serve JSON-RPC on (default 127.0.0.1:2078)\n"
    "  --state FILE              remember registered users in FILE (default: memory only)\n"
    "  --token-ttl SECONDS       token lifetime (default 3600)\n"
    "  --exit-host NAME          the exit granted by v1.get_routes (default lab-exit)\n"
    "  --bridge NAME=HOST:PORT   a bridge for v1.get_routes; repeat in order of preference\n"
    "  --nodes FILE              JSON array of nodes answered by v1.get_nodes\n"
    "  --key-file FILE           token signing key, created when missing (default: a fresh key)\n";

// Fills opts from argv (argv[0] is the subcommand). Flags take "--flag value" or "--flag=value".
Error parse_args(int argc, char** argv, BrokerOptions& opts, bool& help) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      help = true;
      return {};
    }
    std::string name = arg, value;
    bool has_value = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    auto take = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (name != "--listen" && name != "--state" && name != "--token-ttl" && name != "--exit-host" &&
        name != "--bridge" && name != "--nodes" && name != "--key-file") {
      return Error("unknown argument " + goQuote(arg));
    }
    if (!take()) return Error(name + " needs a value");
    if (name == "--listen") {
      opts.listen = value;
    } else if (name == "--state") {
      opts.state_file = value;
    } else if (name == "--token-ttl") {
      char* end = nullptr;
      errno = 0;
      long long ttl = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != 0 || errno != 0 || ttl < 0 || ttl > 10LL * 365 * 24 * 3600) {
        return Error("--token-ttl: want a number of seconds, got " + goQuote(value));
      }
      opts.token_ttl = ttl;
    } else if (name == "--exit-host") {
      if (value.empty()) return Error("--exit-host: empty name");
      opts.exit_host = value;
    } else if (name == "--bridge") {
      auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0) return Error("--bridge: want NAME=HOST:PORT, got " + goQuote(value));
      protocol::BridgeDescriptor b;
      b.name = value.substr(0, eq);
      b.addr = value.substr(eq + 1);
      if (!protocol::SplitHostPort(b.addr).ok) return Error("--bridge: bad address " + goQuote(b.addr));
      opts.bridges.push_back(std::move(b));
    } else if (name == "--nodes") {
      opts.nodes_file = value;
    } else if (name == "--key-file") {
      opts.key_file = value;
    }
  }
  return {};
}

struct User {
  std::string salt;    // hex
  std::string digest;  // hex SHA-256 of salt bytes and secret
};

class Broker {
 public:
  Broker(BrokerOptions opts, TokenSigner signer)
      : opts_(std::move(opts)),
        signer_(std::move(signer)),
        verifier_(*TokenVerifier::from_public_hex(signer_.public_key_hex())) {
    exit_.hostname = opts_.exit_host;
    exit_.sig = signer_.sign_text(kExitDomain, exit_.hostname);
  }

  // Reads the state and node files; a file that cannot be read or understood stops the start.
  Error load() {
    if (!opts_.state_file.empty()) {
      auto text = read_file(opts_.state_file);
      if (!text.ok()) return wrap("state file: ", text.error());
      if (text->has_value()) {
        if (Error err = parse_state(**text)) return Error("state file " + opts_.state_file + ": " + err.text());
      }
    }
    if (!opts_.nodes_file.empty()) {
      auto text = read_file(opts_.nodes_file);
      if (!text.ok()) return wrap("nodes file: ", text.error());
      if (!text->has_value()) return Error("nodes file " + opts_.nodes_file + ": no such file");
      if (Error err = protocol::unmarshalText(**text, nodes_)) {
        return Error("nodes file " + opts_.nodes_file + ": " + err.text());
      }
    }
    return {};
  }

  const BrokerOptions& options() const { return opts_; }
  const TokenSigner& signer() const { return signer_; }
  std::size_t user_count() const { return users_.size(); }

  // One JSON-RPC exchange: request body in, response body out. Never throws.
  std::string handle_rpc(std::string_view body) {
    jrpc::Response resp;
    try {
      auto req = jrpc::decodeRequest(body);
      if (!req.ok()) {
        resp.error = "parse error: " + req.error().text();
      } else {
        resp.id = req->id;
        auto result = dispatch(*req);
        if (result.ok()) {
          resp.result = std::move(*result);
        } else {
          resp.error = result.error().text();
          logf("broker: {}: {}", req->method, *resp.error);
        }
      }
    } catch (const std::exception& e) {
      resp.result.reset();
      resp.error = std::string("internal error: ") + e.what();
      logf("broker: {}", *resp.error);
    }
    return jrpc::encodeResponse(resp);
  }

 private:
  Result<json> dispatch(const jrpc::Request& req) {
    if (req.method == "v1.register_user") return register_user();
    if (req.method == "v1.authenticate") return authenticate(req.params);
    if (req.method == "v1.get_routes") return get_routes(req.params);
    if (req.method == "v1.get_nodes") return get_nodes(req.params);
    return Error("unknown method " + goQuote(req.method));
  }

  Result<json> register_user() {
    uint64_t uid = next_uid_;
    std::string secret = hexEncode(randomBytes(32));
    User user;
    user.salt = hexEncode(randomBytes(16));
    user.digest = digest(user.salt, secret);
    users_[uid] = user;
    next_uid_++;
    if (Error err = save_state()) {
      // A user the broker would forget at its next start must not be handed out.
      users_.erase(uid);
      next_uid_--;
      return wrap("register_user: cannot save state: ", err);
    }
    logf("broker: registered uid={}", uid);
    return protocol::to_json(protocol::RegisterResponse{uid, secret});
  }

  Result<json> authenticate(const std::string& params) {
    protocol::AuthRequest req;
    if (Error err = protocol::unmarshalText(params, req)) return wrap("invalid params: ", err);
    auto it = users_.find(req.uid);
    // The digest is compared in full even for unknown users, so timing does not tell them apart.
    std::string want = it != users_.end() ? it->second.digest : std::string(64, '0');
    std::string got = digest(it != users_.end() ? it->second.salt : std::string(32, '0'), req.secret);
    bool match = want.size() == got.size() && CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
    if (it == users_.end() || !match) return Error("authentication failed: unknown uid or wrong secret");
    protocol::Token token;
    token.uid = req.uid;
    token.exp = unix_now() + opts_.token_ttl;
    token.comment = "lab";
    token.sig = signer_.sign(token);
    logf("broker: authenticated uid={} until {}", token.uid, token.exp);
    return protocol::to_json(protocol::AuthResponse{token});
  }

  Result<json> get_routes(const std::string& params) {
    protocol::GetRoutesRequest req;
    if (Error err = protocol::unmarshalText(params, req)) return wrap("invalid params: ", err);
    if (Error err = check_token(req.token)) return err;
    protocol::RouteResponse routes;
    routes.exit = exit_;
    routes.bridges = opts_.bridges;
    return protocol::to_json(routes);
  }

  Result<json> get_nodes(const std::string& params) {
    protocol::GetNodesRequest req;
    if (Error err = protocol::unmarshalText(params, req)) return wrap("invalid params: ", err);
    if (Error err = check_token(req.token)) return err;
    return protocol::to_json(protocol::GetNodesResponse{nodes_});
  }

  Error check_token(const protocol::Token& token) const {
    std::string problem = token_problem(verifier_, token, unix_now());
    if (!problem.empty()) return Error(problem);
    if (users_.find(token.uid) == users_.end()) return Error("invalid token: unknown user");
    return {};
  }

  static std::string digest(const std::string& salt_hex, const std::string& secret) {
    auto salt = hexDecode(salt_hex);
    std::string data(salt ? asText(*salt) : std::string_view());
    data += secret;
    return sha256_hex(data);
  }

  // {"next_uid": N, "users": [{"uid": 1, "salt": hex, "secret_sha256": hex}, ...]}
  Error parse_state(const std::string& text) {
    auto j = parseJSON(text);
    if (!j || !j->is_object()) return Error("not a JSON object");
    const json* next = findKey(*j, "next_uid");
    const json* users = findKey(*j, "users");
    if (next == nullptr || !next->is_number_unsigned() || next->get<uint64_t>() == 0) return Error("bad next_uid");
    if (users == nullptr || !users->is_array()) return Error("bad users");
    std::map<uint64_t, User> loaded;
    uint64_t next_uid = next->get<uint64_t>();
    for (const auto& u : *users) {
      const json* uid = findKey(u, "uid");
      const json* salt = findKey(u, "salt");
      const json* hash = findKey(u, "secret_sha256");
      if (uid == nullptr || !uid->is_number_unsigned() || uid->get<uint64_t>() == 0 || salt == nullptr ||
          !salt->is_string() || !hexDecode(salt->get<std::string>()) || hash == nullptr || !hash->is_string() ||
          hash->get<std::string>().size() != 64 || !hexDecode(hash->get<std::string>())) {
        return Error("bad user entry " + dumpCompact(u));
      }
      uint64_t id = uid->get<uint64_t>();
      if (id >= next_uid) return Error("user " + std::to_string(id) + " is not below next_uid");
      loaded[id] = User{salt->get<std::string>(), hash->get<std::string>()};
    }
    users_ = std::move(loaded);
    next_uid_ = next_uid;
    return {};
  }

  Error save_state() const {
    if (opts_.state_file.empty()) return {};
    json users = json::array();
    for (const auto& [uid, u] : users_) users.push_back({{"uid", uid}, {"salt", u.salt}, {"secret_sha256", u.digest}});
    json state = {{"next_uid", next_uid_}, {"users", users}};
    // Small and rare: written on the serving thread.
    return write_file_atomic(opts_.state_file, state.dump(2) + "\n");
  }

  BrokerOptions opts_;
  TokenSigner signer_;
  TokenVerifier verifier_;
  protocol::ExitDescriptor exit_;
  std::vector<protocol::NodeDescriptor> nodes_;
  std::map<uint64_t, User> users_;
  uint64_t next_uid_ = 1;
};

// ---- HTTP ---------------------------------------------------------------------------------------

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response make_response(unsigned version, http::status status, std::string body, std::string_view type) {
  Response res{status, version};
  res.set(http::field::server, "varkel-lab");
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response answer(const Request& req, Broker& broker) {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (req.method() == http::verb::get || req.method() == http::verb::head) {
    // The health probe is the broker URL with "/v1/info" appended, whatever path the URL has.
    if (path.ends_with("/v1/info")) {
      return make_response(req.version(), http::status::ok,
                           R"({"ok":true,"service":"varkel-lab broker"})"
                           "\n",
                           "application/json");
    }
    return make_response(req.version(), http::status::not_found, "not found\n", "text/plain; charset=utf-8");
  }
  if (req.method() == http::verb::post) {
    return make_response(req.version(), http::status::ok, broker.handle_rpc(req.body()), "application/json");
  }
  Response res = make_response(req.version(), http::status::method_not_allowed, "method not allowed\n",
                               "text/plain; charset=utf-8");
  res.set(http::field::allow, "GET, HEAD, POST");
  return res;
}

Task<void> serve_connection(tcp::socket socket, std::shared_ptr<Broker> broker) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxBody);
    stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Requests that are too big or not HTTP get an answer; a closed or idle connection does not.
      std::optional<Response> refusal;
      if (ec == http::error::body_limit) {
        refusal = make_response(11, http::status::payload_too_large, "request body too large\n", "text/plain");
      } else if (ec == http::error::header_limit) {
        refusal = make_response(11, http::status::request_header_fields_too_large, "request header too large\n",
                                "text/plain");
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        refusal = make_response(11, http::status::bad_request, "bad request\n", "text/plain");
      }
      if (refusal) {
        refusal->keep_alive(false);
        co_await http::async_write(stream, *refusal, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    const Request& req = parser.get();
    Response res = answer(req, *broker);
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) res.body().clear();  // the length of the GET answer stays
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<Broker> broker) {
  auto ex = acceptor.get_executor();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      logf("broker: accept: {}", errorFrom(ec).text());
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(ex, serve_connection(std::move(socket), broker), asio::detached);
  }
}

Result<tcp::endpoint> listen_endpoint(const std::string& text) {
  protocol::HostPort hp = protocol::SplitHostPort(text);
  if (!hp.ok) return Error("--listen: want HOST:PORT, got " + goQuote(text));
  std::string host = hp.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  unsigned long port = std::strtoul(hp.port.c_str(), &end, 10);
  if (*end != 0 || port > 65535) return Error("--listen: bad port " + goQuote(hp.port));
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Error("--listen: want an IP address, got " + goQuote(hp.host));
  return tcp::endpoint(addr, static_cast<uint16_t>(port));
}

}  // namespace

}  // namespace varkel::lab

int run_broker(int argc, char** argv) {
  using namespace varkel;
  using namespace varkel::lab;
  BrokerOptions opts;
  bool help = false;
  if (Error err = parse_args(argc, argv, opts, help)) {
    std::fprintf(stderr, "varkel-lab broker: %s\n%s", err.text().c_str(), kUsage);
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto endpoint = listen_endpoint(opts.listen);
  if (!endpoint.ok()) {
    std::fprintf(stderr, "varkel-lab broker: %s\n", endpoint.error().text().c_str());
    return 2;
  }

  TokenSigner signer = TokenSigner::generate();
  if (!opts.key_file.empty()) {
    auto loaded = TokenSigner::load_or_create(opts.key_file);
    if (!loaded.ok()) {
      logf("broker: {}", loaded.error().text());
      return 1;
    }
    signer = *loaded;
  }
  auto broker = std::make_shared<Broker>(opts, signer);
  if (Error err = broker->load()) {
    logf("broker: {}", err.text());
    return 1;
  }

  try {
    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(*endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      logf("broker: listen on {}: {}", opts.listen, errorFrom(ec).text());
      return 1;
    }
    logf("broker: listening on {} (exit {}, {} bridge(s), {} user(s), token key {}{})",
         endpointText(acceptor.local_endpoint()), goQuote(opts.exit_host), opts.bridges.size(), broker->user_count(),
         signer.public_key_hex(), opts.key_file.empty() ? ", ephemeral" : "");

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](const boost::system::error_code& err, int sig) {
      if (err) return;
      logf("broker: signal {}, shutting down", sig);
      io.stop();
    });
    asio::co_spawn(io, accept_loop(std::move(acceptor), broker), asio::detached);
    io.run();
  } catch (const std::exception& e) {
    logf("broker: {}", e.what());
    return 1;
  }
  logf("broker: stopped");
  return 0;
}
