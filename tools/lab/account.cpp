// The lab account backend: accounts, sessions, captchas, plans, orders, nodes and the rest of the
// account API over HTTP on one io_context thread, state in SQLite. Answers use the envelope
// {"code", "msg", "data"}; code 301 means the token is no longer valid.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/gofmt.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/settings.h"
#include "lib/base/tcp.h"
#include "lib/base/text.h"
#include "lib/protocol/protocol.h"
#include "tools/lab/account.h"
#include "tools/lab/account_db.h"
#include "tools/lab/account_lambda.h"
#include "tools/lab/lab.h"

namespace varkel::lab {

namespace http = boost::beast::http;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// A longer request body is cut off by the parser in serve_connection, which answers 413 and closes
// the connection before handle() sees anything.
constexpr std::size_t kMaxBody = 256 * 1024;
constexpr std::size_t kMaxHeader = 16 * 1024;
// serve_connection sets this deadline before each read, so it also bounds the wait for the next
// request on a kept-alive connection.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// In seconds. A code stored at time 1000 is still accepted at 1600 and refused from 1601, because
// check_captcha tests created + 600 < now.
constexpr int64_t kCaptchaTTL = 600;
constexpr int64_t kDay = 86400;
// 1048576 + 524288 = 1572864 bytes of filler, so the body of the "huge" fault ends up about half a
// MiB above 1 MiB.
constexpr std::size_t kHugeBody = (1u << 20) + (512u << 10);
constexpr const char* kExpiredMsg = "登录已过期，请重新登录";
// send_captcha sets the cookie under this name and check_captcha looks it up by the same name, so
// both have to use this constant.
constexpr const char* kCaptchaCookie = "lab_captcha";

// ---- small helpers --------------------------------------------------------------------------------

std::string random_hex(std::size_t n) { return hexEncode(randomBytes(n)); }

// Formats in UTC. Zero or a negative value gives an empty string, which is how an unset time such
// as the pay_time of a pending order reaches the client. 86400 gives "1970-01-02 00:00:00".
std::string time_text(int64_t unix) {
  if (unix <= 0) return "";
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Keeps the ten characters of the date. An unset time stays empty, since substr(0, 10) of an empty
// string is valid. The day therefore turns at midnight UTC, which matters for check-ins.
std::string day_text(int64_t unix) { return time_text(unix).substr(0, 10); }

// The sign is printed on its own and the division works on the absolute value: -50 / 100 is 0 in
// integer arithmetic and would lose the minus. -50 gives "-0.50" and 1234 gives "12.34".
std::string money(int64_t cents) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%" PRId64 ".%02" PRId64, cents < 0 ? "-" : "", (cents < 0 ? -cents : cents) / 100,
                (cents < 0 ? -cents : cents) % 100);
  return buf;
}

// "12", "12.5", "12.34" → cents; nullopt for anything else (no sign, at most two decimals).
std::optional<int64_t> parse_money(std::string_view s) {
  // Fifteen characters keep the result far inside int64_t: at most fifteen digits, so less than
  // 10^15, and less than 10^17 after the multiplication by 100.
  if (s.empty() || s.size() > 15) return std::nullopt;
  int64_t whole = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] != '.'; i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    whole = whole * 10 + (s[i] - '0');
  }
  // At least one digit must stand before the point, so ".5" is refused.
  if (i == 0) return std::nullopt;
  int64_t frac = 0;
  if (i < s.size()) {
    std::string_view f = s.substr(i + 1);
    // A point must be followed by one or two digits: "12." and "12.345" are both refused instead
    // of being rounded.
    if (f.empty() || f.size() > 2) return std::nullopt;
    for (char c : f) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // A single decimal digit counts tenths. "12.5" has frac = 5 * 10 = 50 and gives 1250 cents;
    // "12.34" has 3 * 10 + 4 = 34 and gives 1234.
    frac = (f[0] - '0') * 10 + (f.size() == 2 ? f[1] - '0' : 0);
  }
  return whole * 100 + frac;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  // When the text is blank both searches give npos, and the test on b returns an empty string
  // before e - b + 1 is computed.
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// Query component decoding: "+" is a space, %XX a byte.
std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    // The bounds test wants two characters after the percent sign. An escape cut short or with a
    // non-hex digit falls to the last branch and is kept as typed, so "%4" stays "%4".
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && text::hexVal(s[i + 1]) >= 0 && text::hexVal(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The two digits are skipped below and the loop's
      // own increment passes the percent sign.
      out += static_cast<char>(text::hexVal(s[i + 1]) * 16 + text::hexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The string is split at "&" and "=" before anything is decoded, so an encoded "%26" or "%3D"
// stays part of its key or value. "a=1&b" gives a = "1" and b = "".
std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    std::string key = url_decode(pair.substr(0, eq));
    std::string val = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
    out.emplace(std::move(key), std::move(val));  // the first value wins
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// Only a whole positive number counts. A missing key, an empty value, "0", "-3" and "10x" all give
// the fallback, so callers can use the result as a page number or an id without a further sign
// check.
int64_t query_int(const std::map<std::string, std::string>& q, const std::string& key, int64_t fallback) {
  auto it = q.find(key);
  if (it == q.end()) return fallback;
  char* end = nullptr;
  long long v = std::strtoll(it->second.c_str(), &end, 10);
  if (it->second.empty() || *end != 0 || v <= 0) return fallback;
  return v;
}

// Items are split at ";" and trimmed, which removes the space that usually follows the semicolon.
// The name must match exactly, the first match wins, and the value may itself contain "=" because
// the split is at the first one.
std::string cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string item = trim(header.substr(0, semi));
    auto eq = item.find('=');
    if (eq != std::string::npos && std::string_view(item).substr(0, eq) == name) return item.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return "";
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. For
// equal sizes the time taken does not depend on where the first difference lies.
bool equal_ct(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A missing key and a value of another type both read as an empty string, so handlers need a
// single emptiness test to refuse either.
std::string str_of(const json& body, const char* key) {
  const json* v = findKey(body, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Accepts JSON integers only: "5" as a string and 5.0 as a fraction both give nullopt, just like a
// missing key.
std::optional<int64_t> int_of(const json& body, const char* key) {
  const json* v = findKey(body, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

// Accepts true and false or an integer, where any nonzero value is true. A missing key is false,
// so a caller whose default is true has to test for the key itself, as seed() does for a plan's
// is_vip.
bool flag_of(const json& body, const char* key) {
  const json* v = findKey(body, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  return false;
}

// ---- answers --------------------------------------------------------------------------------------

struct Answer {
  // This is the code inside the envelope. to_response sends JSON answers with HTTP status 200
  // whatever it holds, and uses it for the HTTP status only when html is set.
  int code = 200;
  std::string msg = "ok";
  json data = nullptr;
  // Written out for JSON answers only; the html branch of to_response returns before it reaches
  // them.
  std::vector<std::string> set_cookies;
  // A non-JSON answer (the payment page).
  std::optional<std::string> html;
};

Answer ok(json data = nullptr) { return Answer{200, "ok", std::move(data), {}, {}}; }
// A field names the input the message belongs to and travels as data.field, so the client can mark
// that input. Without one, data stays null.
Answer fail(int code, std::string msg, std::string field = "") {
  Answer a{code, std::move(msg), nullptr, {}, {}};
  if (!field.empty()) a.data = json{{"field", field}};
  return a;
}
Answer expired() { return fail(301, kExpiredMsg); }

// ---- the backend ----------------------------------------------------------------------------------

struct AccountOptions {
  std::string listen;
  std::vector<std::string> also_listen;
  // Empty means that run_account opens no function endpoint and does not look for its name or key.
  std::string lambda_listen;
  std::string db_path;
  std::string node_secret_hex;  // --node-secret; VARKEL_NODE_SECRET or the build's value otherwise
  // Applied to new hashes. The count is stored beside each hash, so passwords hashed under another
  // setting still verify.
  int kdf_iterations = 210000;
  int64_t presence_ttl = 90;  // seconds a heartbeat keeps a presence record
  // When left empty, this is filled in by run_account from the settings, and the key below from
  // the environment.
  std::string lambda_function;
  std::string lambda_key;
};

// A copy of one users row, taken by load_user when the request is authenticated. Handlers write to
// the database and not to this copy, so it goes stale after a change; buy_balance loads the row
// again to report the new balance.
struct User {
  int64_t id = 0;
  std::string email;
  std::string nickname;
  int64_t balance = 0;  // cents
  int64_t expire = 0;
  int64_t vip_expire = 0;
  // The UTC date of the last check-in as day_text writes it, or empty when there was none.
  std::string last_checkin;
  std::string invite_code;
  // The id of the inviting user; 0 means that no invitation code has been bound.
  int64_t invited_by = 0;
  std::string withdraw_address;
  bool is_vip(int64_t now) const { return vip_expire > now; }
  // VIP time counts as ordinary time too, so an account whose expire has passed can still use the
  // nodes while vip_expire lies ahead.
  bool has_time(int64_t now) const { return expire > now || is_vip(now); }
};

// One entry spoils one answer. take_fault hands the entries out in the order in which /lab/fault
// queued them.
struct Fault {
  std::string kind;  // delay, html, huge, deep, status500, drop
  // Used by the "delay" kind alone; the other kinds carry it along unread.
  int64_t delay_ms = 0;
};

// The HTTP request reduced to what the backend needs. to_request fills it in, so that no method of
// Backend touches a Beast type.
struct Request {
  std::string method;
  std::string path;  // relative to the API base ("login", "user/info") or "/lab/..." and "/pay/..."
  std::map<std::string, std::string> query;
  std::string body;
  // The text after "Bearer " in the Authorization header; empty when the header is absent or uses
  // another scheme, which authenticate treats as not signed in.
  std::string token;
  std::string cookie;
  std::string host;  // the Host header
};

// Everything runs on one io_context thread, and handle() runs to its end without suspending. Two
// requests therefore do not interleave inside a handler: the members need no lock, and a check
// against the User copy still holds when the handler writes. Adding a co_await or a second thread
// would break this. Call open() and set both URLs before the first request.
class Backend {
 public:
  Backend(AccountOptions opts, std::string secret) : opts_(std::move(opts)), secret_(std::move(secret)) {}

  void open() {
    // The database holds password hashes and session digests: owner-only from the start.
    if (!opts_.db_path.empty()) {
      // O_EXCL creates the file only when it is absent, so the mode 0600 is in place before SQLite
      // writes a byte; SQLite treats an empty file as a new database. Failure is ignored here
      // because an existing database also fails with EEXIST, and db_.open below does the real
      // opening.
      int fd = ::open(opts_.db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) ::close(fd);
    }
    db_.open(opts_.db_path);
    db_.exec("PRAGMA foreign_keys = ON");
    // IF NOT EXISTS lets an existing file be reopened with its data, but it also means that a
    // column added here does not reach a table that already exists. Money is kept in cents, times
    // in Unix seconds and flags as 0 or 1. The load of a node may be NULL.
    db_.exec(R"sql(
      CREATE TABLE IF NOT EXISTS users (
        id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, salt BLOB NOT NULL, hash BLOB NOT NULL,
        iterations INTEGER NOT NULL, nickname TEXT NOT NULL DEFAULT '', balance INTEGER NOT NULL DEFAULT 0,
        expire INTEGER NOT NULL DEFAULT 0, vip_expire INTEGER NOT NULL DEFAULT 0,
        last_checkin TEXT NOT NULL DEFAULT '', invite_code TEXT NOT NULL UNIQUE,
        invited_by INTEGER NOT NULL DEFAULT 0, withdraw_address TEXT NOT NULL DEFAULT '',
        dist_code TEXT NOT NULL DEFAULT '', created INTEGER NOT NULL);
      CREATE TABLE IF NOT EXISTS sessions (
        token_sha256 TEXT PRIMARY KEY, user_id INTEGER NOT NULL, created INTEGER NOT NULL,
        revoked INTEGER NOT NULL DEFAULT 0, platform TEXT NOT NULL DEFAULT '');
      CREATE TABLE IF NOT EXISTS captchas (
        id INTEGER PRIMARY KEY, email TEXT NOT NULL, kind TEXT NOT NULL, code TEXT NOT NULL,
        cookie TEXT NOT NULL, created INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
      CREATE TABLE IF NOT EXISTS combos (
        id INTEGER PRIMARY KEY, name TEXT NOT NULL, price INTEGER NOT NULL, days INTEGER NOT NULL,
        is_vip INTEGER NOT NULL DEFAULT 1, description TEXT NOT NULL DEFAULT '');
      CREATE TABLE IF NOT EXISTS orders (
        order_no TEXT PRIMARY KEY, user_id INTEGER NOT NULL, combo_id INTEGER NOT NULL, name TEXT NOT NULL,
        amount INTEGER NOT NULL, method TEXT NOT NULL, status TEXT NOT NULL, created INTEGER NOT NULL,
        pay_time INTEGER NOT NULL DEFAULT 0);
      CREATE TABLE IF NOT EXISTS balance_log (
        id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, change INTEGER NOT NULL, balance INTEGER NOT NULL,
        reason TEXT NOT NULL, created INTEGER NOT NULL);
      CREATE TABLE IF NOT EXISTS withdrawals (
        id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, amount INTEGER NOT NULL, address TEXT NOT NULL,
        status TEXT NOT NULL, created INTEGER NOT NULL);
      CREATE TABLE IF NOT EXISTS rewards (
        id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, from_user INTEGER NOT NULL, amount INTEGER NOT NULL,
        created INTEGER NOT NULL);
      CREATE TABLE IF NOT EXISTS articles (
        id INTEGER PRIMARY KEY, title TEXT NOT NULL, content TEXT NOT NULL, created INTEGER NOT NULL);
      CREATE TABLE IF NOT EXISTS tickets (
        id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, title TEXT NOT NULL, content TEXT NOT NULL,
        platform TEXT NOT NULL, status TEXT NOT NULL, created INTEGER NOT NULL);
      CREATE TABLE IF NOT EXISTS countries (
        id INTEGER PRIMARY KEY, name TEXT NOT NULL, name_en TEXT NOT NULL, code TEXT NOT NULL,
        flag_svg TEXT NOT NULL DEFAULT '', weight INTEGER NOT NULL DEFAULT 0);
      CREATE TABLE IF NOT EXISTS nodes (
        id INTEGER PRIMARY KEY, country_id INTEGER NOT NULL, name TEXT NOT NULL, protocol TEXT NOT NULL,
        server TEXT NOT NULL, server_port INTEGER NOT NULL, uuid TEXT NOT NULL, network_type TEXT NOT NULL,
        server_name TEXT NOT NULL, alpn TEXT NOT NULL, tls INTEGER NOT NULL, is_vip INTEGER NOT NULL,
        weight INTEGER NOT NULL, dynamic INTEGER NOT NULL, ready_after INTEGER NOT NULL, load INTEGER);
      CREATE TABLE IF NOT EXISTS dyn_requests (
        request_id TEXT PRIMARY KEY, user_id INTEGER NOT NULL, product_id INTEGER NOT NULL,
        polls INTEGER NOT NULL DEFAULT 0, device_id TEXT NOT NULL, created INTEGER NOT NULL);
      CREATE TABLE IF NOT EXISTS presence (
        user_id INTEGER NOT NULL, node_id INTEGER NOT NULL, last_seen INTEGER NOT NULL,
        PRIMARY KEY (user_id, node_id));
      CREATE TABLE IF NOT EXISTS presence_log (
        id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, node_id INTEGER NOT NULL, kind TEXT NOT NULL,
        at INTEGER NOT NULL);
      CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    )sql");
  }

  // The base URL of the API as the configuration document announces it.
  void set_api_url(std::string url) { api_url_ = std::move(url); }
  // The URL must end in a slash, because config_document and pay_url append "download/..." and
  // "pay/..." directly.
  void set_site_url(std::string url) { site_url_ = std::move(url); }

  // Removes the oldest queued fault and returns it; nullopt means that the answer goes out as it
  // is.
  std::optional<Fault> take_fault() {
    if (faults_.empty()) return std::nullopt;
    Fault f = faults_.front();
    faults_.pop_front();
    return f;
  }

  // Every request, answered; never throws.
  Answer handle(const Request& req) {
    try {
      // to_request leaves the leading slash on these two prefixes and strips it from the ordinary
      // API paths, which is how the three groups are told apart. Neither prefix goes through
      // authenticate.
      if (req.path.starts_with("/lab/")) return admin(req);
      if (req.path.starts_with("/pay/")) return pay_page(req);
      return api(req);
    } catch (const DbError& e) {
      // The detail goes to the log, while the client gets the same general message as for any
      // other exception.
      logf("account: {} {}: database: {}", req.method, goQuote(req.path), e.what());
      return fail(500, "服务器内部错误");
    } catch (const std::exception& e) {
      logf("account: {} {}: {}", req.method, goQuote(req.path), e.what());
      return fail(500, "服务器内部错误");
    }
  }

  json config_document() {
    // A document stored by /lab/config replaces the default as a whole; nothing is merged in. If
    // the stored text does not parse, the default below is used.
    auto stored = kv_get("config");
    if (stored) {
      if (auto j = parseJSON(*stored)) return *j;
    }
    return json{{"api", api_url_},
                {"version", settings::version()},
                {"windows_download_url", site_url_ + "download/varkel-setup.exe"},
                {"release_notes", ""},
                {"site_url", site_url_}};
  }

  std::string lambda_form() {
    // Until /lab/lambda stores another form, the function endpoint is told to answer in the
    // "proxy" form.
    auto v = kv_get("lambda_form");
    return v ? *v : "proxy";
  }

  const AccountOptions& options() const { return opts_; }

 private:
  // ---- the account API ----

  Answer api(const Request& req) {
    const std::string& p = req.path;
    bool post = req.method == "POST";
    // A body that is empty, malformed or not an object becomes {}. The handlers then report the
    // missing field by name, and none of them needs a parse error path.
    json body = parseJSON(req.body).value_or(json::object());
    if (!body.is_object()) body = json::object();

    // The paths from here down to "reset" are answered without a token, because a client needs
    // them before it can sign in.
    if (p == "config") return ok(config_document());
    if (p == "auth_config") return ok(auth_config());
    if (p == "combo") return ok(combos());
    if (p == "pay_methods") return ok(pay_methods());
    if (p == "send_register_captcha" || p == "send_login_captcha" || p == "send_reset_captcha") {
      if (!post) return fail(405, "请求方法错误");
      // Cuts "send_" (5 characters) from the front and "_captcha" (8) from the end:
      // "send_login_captcha" has 18, so 18 - 5 - 8 = 5 remain, "login". The word is stored as the
      // captcha's kind and must equal the one the matching handler passes to check_captcha.
      return send_captcha(p.substr(5, p.size() - 5 - 8), body);
    }
    if (p == "register") return post ? do_register(req, body) : fail(405, "请求方法错误");
    if (p == "login") return post ? do_login(req, body) : fail(405, "请求方法错误");
    if (p == "reset") return post ? do_reset(req, body) : fail(405, "请求方法错误");

    // Everything below needs a valid token.
    auto user = authenticate(req.token);
    // This comes before the remaining paths are compared, so an unknown path without a valid token
    // is answered with 301 and not with 404.
    if (!user) return expired();
    if (p == "logout") {
      // Ends this one session. The row stays with revoked = 1, so /lab/sessions still lists it.
      db_.run("UPDATE sessions SET revoked = 1 WHERE token_sha256 = ?", sha256_hex_of(req.token));
      return ok();
    }
    if (p == "user/info") return ok(profile(*user));
    if (p == "user/checkin") return post ? checkin(*user) : fail(405, "请求方法错误");
    if (p == "user/password") return post ? change_password(*user, body) : fail(405, "请求方法错误");
    if (p == "user/invite") return ok(invite(*user));
    if (p == "user/bind_invite") return post ? bind_invite(*user, body) : fail(405, "请求方法错误");
    if (p == "user/orders") return ok(orders(*user));
    // "user/records/" is 13 characters long; what follows, such as "rewards", selects the table in
    // records().
    if (p.starts_with("user/records/")) return records(*user, p.substr(13), req.query);
    if (p == "user/withdraw") return ok(withdraw_info(*user));
    if (p == "user/withdraw/address") return post ? withdraw_address(*user, body) : fail(405, "请求方法错误");
    if (p == "user/withdraw/apply") return post ? withdraw_apply(*user, body) : fail(405, "请求方法错误");
    if (p == "user/balance_log") return ok(balance_log(*user, 1, 100));
    if (p == "article/list") return ok(article_list());
    if (p == "article/show") return article_show(req.query);
    if (p == "user/ticket") return post ? ticket(*user, body) : fail(405, "请求方法错误");
    if (p == "user/tickets")
      return ok(tickets(*user, query_int(req.query, "page", 1), query_int(req.query, "size", 10)));
    if (p == "user/create_order") return post ? create_order(*user, body) : fail(405, "请求方法错误");
    if (p == "user/order_status") return order_status(*user, req.query);
    if (p == "user/buy_balance") return post ? buy_balance(*user, body) : fail(405, "请求方法错误");
    if (p == "node") return ok(node_list(*user, req.token));
    if (p == "nodes/connect") return post ? node_connect(*user, req.token, body) : fail(405, "请求方法错误");
    if (p == "nodes/connect/status") return node_connect_status(*user, req.token, req.query);
    // Both paths share one handler, and the comparison in the call tells it whether to refresh the
    // presence record or to delete it.
    if (p == "node/heartbeat" || p == "node/leave") {
      return post ? presence(*user, p == "node/heartbeat", body) : fail(405, "请求方法错误");
    }
    return fail(404, "接口不存在");
  }

  // The table holds the SHA-256 of a token and not the token, so the one presented is hashed
  // before the lookup. A revoked session and an unknown token both find no row and look the same
  // to the caller.
  std::optional<User> authenticate(const std::string& token) {
    if (token.empty()) return std::nullopt;
    auto st = db_.query("SELECT user_id FROM sessions WHERE token_sha256 = ? AND revoked = 0", sha256_hex_of(token));
    if (!st.step()) return std::nullopt;
    return load_user(st.i64(0));
  }

  std::optional<User> load_user(int64_t id) {
    // The numbers given to i64() and text() below are positions in this column list, so the two
    // must be changed together.
    auto st = db_.query(
        "SELECT id, email, nickname, balance, expire, vip_expire, last_checkin, invite_code, invited_by, "
        "withdraw_address FROM users WHERE id = ?",
        id);
    if (!st.step()) return std::nullopt;
    User u;
    u.id = st.i64(0);
    u.email = st.text(1);
    u.nickname = st.text(2);
    u.balance = st.i64(3);
    u.expire = st.i64(4);
    u.vip_expire = st.i64(5);
    u.last_checkin = st.text(6);
    u.invite_code = st.text(7);
    u.invited_by = st.i64(8);
    u.withdraw_address = st.text(9);
    return u;
  }

  std::optional<int64_t> user_id_by_email(const std::string& email) {
    // SQLite compares text byte by byte by default, so addresses that differ in letter case are
    // different accounts.
    auto st = db_.query("SELECT id FROM users WHERE email = ?", email);
    if (!st.step()) return std::nullopt;
    return st.i64(0);
  }

  json profile(const User& u) {
    int64_t now = unix_now();
    // Flags go out as the integers 1 and 0, money as text with two decimals, and an unset time as
    // an empty string.
    return json{{"id", u.id},
                {"email", u.email},
                {"nickname", u.nickname},
                {"expire_time", time_text(u.expire)},
                {"is_vip", u.is_vip(now) ? 1 : 0},
                {"balance", money(u.balance)},
                {"expire_time_vip", time_text(u.vip_expire)},
                {"has_time", u.has_time(now) ? 1 : 0},
                {"checked_today", u.last_checkin == day_text(now) ? 1 : 0},
                {"invite_bound", u.invited_by != 0 ? 1 : 0},
                {"first_discount", 0},
                {"first_discount_set", 0}};
  }

  // Both flags are present in the result whatever is stored: a missing or unreadable entry becomes
  // {} and flag_of turns its keys into false.
  json auth_config() {
    auto v = kv_get("auth_config");
    json j = v ? parseJSON(*v).value_or(json::object()) : json::object();
    return json{{"email_verify", flag_of(j, "email_verify")}, {"login_email_verify", flag_of(j, "login_email_verify")}};
  }

  // ---- captchas and sign-in ----

  Answer send_captcha(const std::string& kind, const json& body) {
    std::string email = trim(str_of(body, "email"));
    if (!valid_email(email)) return fail(400, "请输入正确的邮箱地址", "email");
    bool known = user_id_by_email(email).has_value();
    // Registration needs an address without an account; the login and reset kinds need one that
    // has an account.
    if (kind == "register" && known) return fail(400, "该邮箱已注册", "email");
    if (kind != "register" && !known) return fail(400, "该邮箱未注册", "email");
    // Six digits and the terminating zero fit in eight bytes. The padding keeps small numbers at
    // full length: 42 becomes "000042".
    char code[8];
    std::snprintf(code, sizeof code, "%06" PRIu64, randomBetween(0, 999999));
    // 16 random bytes, 32 hex digits. The value goes to the requesting client in Set-Cookie and
    // into the row, which is what ties the code to that client.
    std::string cookie = random_hex(16);
    // No mail leaves this function and the code is not part of the answer; a test reads it from
    // this row through /lab/captcha.
    db_.run("INSERT INTO captchas (email, kind, code, cookie, created) VALUES (?, ?, ?, ?, ?)", email, kind,
            std::string(code), cookie, unix_now());
    logf("account: {} captcha sent to {}", kind, goQuote(email));
    Answer a = ok(json{{"sent", true}});
    a.set_cookies.push_back(std::string(kCaptchaCookie) + "=" + cookie + "; Path=/; HttpOnly; SameSite=Lax");
    return a;
  }

  // The captcha must be the latest one sent for this address and purpose, within its lifetime, and
  // come back with the cookie its send set: a code read elsewhere is not enough on its own.
  std::optional<Answer> check_captcha(const Request& req, const std::string& email, const std::string& kind,
                                      const std::string& code) {
    // The function returns nullopt when the captcha passed; otherwise it returns the answer that
    // the caller should send as it is.
    if (code.empty()) return fail(400, "请输入验证码", "captcha");
    std::string cookie = cookie_value(req.cookie, kCaptchaCookie);
    // Taking the newest row alone means that sending a new code voids the earlier ones, even if
    // they were unused and still within their lifetime.
    auto st = db_.query(
        "SELECT id, code, cookie, created, used FROM captchas WHERE email = ? AND kind = ? ORDER BY id DESC LIMIT 1",
        email, kind);
    // step() has to come first, since the columns can be read only when there is a row. Column 4
    // is used and column 3 is created.
    if (!st.step() || st.i64(4) != 0 || st.i64(3) + kCaptchaTTL < unix_now()) {
      return fail(400, "验证码已失效，请重新获取", "captcha");
    }
    // Tested before the code and answered like an expired captcha, so a client without the right
    // cookie does not learn whether its code was correct.
    if (cookie.empty() || !equal_ct(cookie, st.text(2))) return fail(400, "验证码已失效，请重新获取", "captcha");
    if (!equal_ct(code, st.text(1))) return fail(400, "验证码错误", "captcha");
    // The code is spent at this point, before the caller's later checks. do_register therefore
    // tests the address and password first, so that a mistake there does not cost the user the
    // code.
    db_.run("UPDATE captchas SET used = 1 WHERE id = ?", st.i64(0));
    return std::nullopt;
  }

  // A check of form: at most 254 bytes, no white space, and exactly one "@" with something on each
  // side. A dot in the domain is not required, so "a@b" passes.
  static bool valid_email(const std::string& e) {
    auto at = e.find('@');
    return e.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < e.size() &&
           e.find_first_of(" \t\r\n") == std::string::npos && e.find('@', at + 1) == std::string::npos;
  }

  // Returns the salt and the hash. The caller has to store both together with
  // opts_.kdf_iterations, because password_ok needs all three to repeat the computation.
  std::pair<std::string, std::string> hash_password(const std::string& password) {
    std::string salt = std::string(16, '\0');
    randomBytes(MutableByteSpan(reinterpret_cast<uint8_t*>(salt.data()), salt.size()));
    return {salt, pbkdf2_sha256(password, salt, opts_.kdf_iterations)};
  }

  // Checks a password; unknown users cost the same hashing, so timing does not tell them apart.
  bool password_ok(std::optional<int64_t> uid, const std::string& password) {
    std::string salt(16, '\0');
    std::string want(32, '\0');
    int64_t iterations = opts_.kdf_iterations;
    if (uid) {
      auto st = db_.query("SELECT salt, hash, iterations FROM users WHERE id = ?", *uid);
      if (st.step()) {
        salt = st.text(0);
        want = st.text(1);
        // The stored count is used and not the current option, otherwise a changed
        // --kdf-iterations would lock out the existing accounts.
        iterations = st.i64(2);
      }
    }
    std::string got = pbkdf2_sha256(password, salt, static_cast<int>(iterations));
    // The first condition alone refuses an unknown user, whatever the comparison would give.
    return uid.has_value() && equal_ct(got, want);
  }

  // It opens no transaction of its own, because seed() calls it inside one. The email and the
  // invite_code are UNIQUE, so the insert fails on a repeated value, even if the caller did not
  // look first.
  int64_t create_user(const std::string& email, const std::string& password, const std::string& nickname,
                      const std::string& dist_code) {
    auto [salt, hash] = hash_password(password);
    db_.run(
        "INSERT INTO users (email, salt, hash, iterations, nickname, invite_code, dist_code, created) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        email, salt, hash, opts_.kdf_iterations, nickname, random_hex(4), dist_code, unix_now());
    // This is the id of the row just inserted, so no other insert may come between the two
    // statements.
    return db_.last_id();
  }

  Answer do_register(const Request& req, const json& body) {
    std::string email = trim(str_of(body, "email"));
    std::string password = str_of(body, "password");
    if (!valid_email(email)) return fail(400, "请输入正确的邮箱地址", "email");
    if (password.size() < 6) return fail(400, "密码至少 6 位", "password");
    if (user_id_by_email(email)) return fail(400, "该邮箱已注册", "email");
    // The captcha is asked for only while the email_verify setting is on.
    if (flag_of(auth_config(), "email_verify")) {
      if (auto bad = check_captcha(req, email, "register", str_of(body, "captcha"))) return *bad;
    }
    int64_t id = create_user(email, password, email.substr(0, email.find('@')), str_of(body, "dist_code"));
    logf("account: registered {} (id {})", goQuote(email), id);
    return ok();
  }

  Answer do_login(const Request& req, const json& body) {
    std::string email = trim(str_of(body, "email"));
    std::string password = str_of(body, "password");
    if (email.empty() || password.empty()) return fail(400, "邮箱或密码不能为空");
    auto uid = user_id_by_email(email);
    // The extra code is demanded only for a known address; an unknown one goes straight on to the
    // password check and is refused there.
    if (uid && flag_of(auth_config(), "login_email_verify")) {
      if (auto bad = check_captcha(req, email, "login", str_of(body, "captcha"))) return *bad;
    }
    // An unknown address and a wrong password get the same answer. password_ok is false without a
    // uid, so *uid can be read below this line.
    if (!password_ok(uid, password)) return fail(400, "邮箱或密码错误", "password");
    // 32 random bytes as 64 hex digits. The plain token appears in this answer only; the sessions
    // table gets its digest.
    std::string token = random_hex(32);
    // Revoking the old sessions and adding the new one belong together: with just the first step
    // done, the user would be signed out everywhere and hold no new token.
    Transaction tx(db_);
    // One sign-in per account: the older tokens are answered with 301 from now on.
    db_.run("UPDATE sessions SET revoked = 1 WHERE user_id = ? AND revoked = 0", *uid);
    // This has to follow the update above, which revokes every live session of the user and would
    // hit the new row as well.
    db_.run("INSERT INTO sessions (token_sha256, user_id, created, platform) VALUES (?, ?, ?, ?)", sha256_hex_of(token),
            *uid, unix_now(), str_of(body, "platform"));
    tx.commit();
    logf("account: {} signed in", goQuote(email));
    return ok(json{{"token", token}});
  }

  Answer do_reset(const Request& req, const json& body) {
    std::string email = trim(str_of(body, "email"));
    std::string password = str_of(body, "password");
    auto uid = user_id_by_email(email);
    if (!uid) return fail(400, "该邮箱未注册", "email");
    // A reset always needs the mailed code: without it anyone could take over any account.
    if (auto bad = check_captcha(req, email, "reset", str_of(body, "captcha"))) return *bad;
    if (password.size() < 6) return fail(400, "密码至少 6 位", "password");
    // The slow hashing is done before the transaction opens, so it is not held open for the length
    // of a PBKDF2 run.
    auto [salt, hash] = hash_password(password);
    Transaction tx(db_);
    db_.run("UPDATE users SET salt = ?, hash = ?, iterations = ? WHERE id = ?", salt, hash, opts_.kdf_iterations, *uid);
    // Whoever was signed in with the old password is out. The answer carries no token, so the user
    // signs in again with the new one.
    db_.run("UPDATE sessions SET revoked = 1 WHERE user_id = ?", *uid);
    tx.commit();
    return ok();
  }

  Answer change_password(const User& u, const json& body) {
    std::string old_pw = str_of(body, "password");
    std::string new_pw = str_of(body, "new_password");
    // A valid token is not enough to change the password; the old one has to be given too.
    if (!password_ok(u.id, old_pw)) return fail(400, "原密码错误", "password");
    if (new_pw.size() < 6) return fail(400, "新密码至少 6 位", "new_password");
    auto [salt, hash] = hash_password(new_pw);
    Transaction tx(db_);
    db_.run("UPDATE users SET salt = ?, hash = ?, iterations = ? WHERE id = ?", salt, hash, opts_.kdf_iterations, u.id);
    // This includes the session that sent the request, so the client's next call with the same
    // token is answered with 301.
    db_.run("UPDATE sessions SET revoked = 1 WHERE user_id = ?", u.id);
    tx.commit();
    return ok();
  }

  // ---- profile, check-in, invitations ----

  Answer checkin(const User& u) {
    int64_t now = unix_now();
    std::string today = day_text(now);
    // Compares calendar days and not a span of 24 hours: a check-in at 23:59 UTC can be followed
    // by another one minute later.
    if (u.last_checkin == today) return fail(400, "今日已签到，明天再来");
    // Time that is left is kept and extended, while an expired account starts from now. With now =
    // 1000000, an expire of 1050000 becomes 1136400 and an expire of 0 becomes 1086400.
    int64_t expire = std::max(u.expire, now) + kDay;
    db_.run("UPDATE users SET last_checkin = ?, expire = ? WHERE id = ?", today, expire, u.id);
    return ok(json{{"expire_time", time_text(expire)}});
  }

  json invite(const User& u) {
    // The first placeholder belongs to the inner query on rewards and the second to the count of
    // invited users. COALESCE turns the NULL that SUM gives over no rows into 0.
    auto st = db_.query(
        "SELECT COUNT(*), (SELECT COALESCE(SUM(amount), 0) FROM rewards WHERE user_id = ?) "
        "FROM users WHERE invited_by = ?",
        u.id, u.id);
    // An aggregate without GROUP BY yields exactly one row, so the result of step() needs no test.
    st.step();
    return json{{"code", u.invite_code}, {"count", st.i64(0)}, {"reward", money(st.i64(1))}};
  }

  Answer bind_invite(const User& u, const json& body) {
    std::string code = trim(str_of(body, "code"));
    if (code.empty()) return fail(400, "请输入邀请码", "code");
    // A binding is made once: after the first success this test refuses every later code.
    if (u.invited_by != 0) return fail(400, "已经绑定过邀请码", "code");
    auto st = db_.query("SELECT id FROM users WHERE invite_code = ?", code);
    if (!st.step()) return fail(400, "邀请码不存在", "code");
    int64_t inviter = st.i64(0);
    if (inviter == u.id) return fail(400, "不能绑定自己的邀请码", "code");
    // Orders paid earlier bring the inviter nothing, because settle_order reads invited_by at the
    // moment of payment.
    db_.run("UPDATE users SET invited_by = ? WHERE id = ?", inviter, u.id);
    return ok(json{{"bound", true}});
  }

  // ---- plans, orders, balance ----

  json combos() {
    json list = json::array();
    auto st = db_.query("SELECT id, name, price, days, is_vip, description FROM combos ORDER BY id");
    while (st.step()) {
      list.push_back(json{{"id", st.i64(0)},
                          {"name", st.text(1)},
                          {"price", money(st.i64(2))},
                          {"day", st.i64(3)},
                          {"is_vip", st.i64(4)},
                          {"description", st.text(5)}});
    }
    return list;
  }

  // A method is offered when its value is the integer 1. A stored map replaces the default as a
  // whole, so a method left out of it is no longer offered.
  json pay_methods() {
    auto v = kv_get("pay_methods");
    if (v) {
      if (auto j = parseJSON(*v); j && j->is_object()) return *j;
    }
    return json{{"alipay", 0}, {"wechat", 0}, {"usdt", 1}, {"balance", 1}};
  }

  std::string pay_url(const std::string& order_no) { return site_url_ + "pay/" + order_no; }

  Answer create_order(const User& u, const json& body) {
    auto combo_id = int_of(body, "combo_id");
    std::string method = str_of(body, "method");
    // int_of gives nullopt for a missing or non-integer id, so this one test covers those cases
    // together with zero and negative ids.
    if (!combo_id || *combo_id <= 0) return fail(400, "请选择套餐");
    auto st = db_.query("SELECT name, price FROM combos WHERE id = ?", *combo_id);
    if (!st.step()) return fail(400, "套餐不存在");
    if (method.empty()) method = "usdt";
    json methods = pay_methods();
    const json* offered = findKey(methods, method);
    // The value must be the integer 1. A method that is absent, 0 or given as true is refused
    // here.
    if (offered == nullptr || !offered->is_number_integer() || offered->get<int64_t>() != 1) {
      return fail(400, "不支持的支付方式");
    }
    // The letter L, the Unix time and eight random hex digits. The time alone would collide for
    // two orders in one second; should the whole number ever repeat, the primary key refuses the
    // insert.
    std::string order_no = "L" + std::to_string(unix_now()) + random_hex(4);
    // The name and price are copied into the order, so a later change to the plan alters neither
    // what is charged nor what the history shows. The order stays pending until settle_order
    // finishes it.
    db_.run(
        "INSERT INTO orders (order_no, user_id, combo_id, name, amount, method, status, created) "
        "VALUES (?, ?, ?, ?, ?, ?, 'pending', ?)",
        order_no, u.id, *combo_id, st.text(0), st.i64(1), method, unix_now());
    return ok(json{{"order_no", order_no}, {"payment_url", pay_url(order_no)}, {"amount", money(st.i64(1))}});
  }

  Answer order_status(const User& u, const std::map<std::string, std::string>& q) {
    auto it = q.find("order_no");
    std::string no = it == q.end() ? "" : it->second;
    // The user id is part of the search, so another user's order is answered with the same 404 as
    // one that does not exist. A missing order_no is searched as an empty string and ends there
    // too.
    auto st = db_.query("SELECT status, pay_time FROM orders WHERE order_no = ? AND user_id = ?", no, u.id);
    if (!st.step()) return fail(404, "订单不存在");
    return ok(json{{"order_no", no}, {"status", st.text(0)}, {"pay_time", time_text(st.i64(1))}});
  }

  // The codes the page labels: 1 USDT, 2 Alipay, 3 UnionPay, 4 balance, 5 granted by the
  // system; WeChat has no label of its own (shown as "other").
  static int pay_type(const std::string& method) {
    if (method == "usdt") return 1;
    if (method == "alipay") return 2;
    if (method == "wechat") return 6;
    // Any method not named above lands here as well, not just "balance".
    return 4;  // balance
  }

  json orders(const User& u) {
    json list = json::array();
    // The key is a text, so the implicit rowid gives the order of insertion and the newest order
    // comes first. Only u.id is read, which lets /lab/orders pass a User with nothing else filled
    // in.
    auto st = db_.query(
        "SELECT order_no, name, amount, method, pay_time, status FROM orders WHERE user_id = ? "
        "ORDER BY rowid DESC",
        u.id);
    while (st.step()) {
      list.push_back(json{{"order_no", st.text(0)},
                          {"name", st.text(1)},
                          {"amount", money(st.i64(2))},
                          {"pay_type", pay_type(st.text(3))},
                          {"pay_time", time_text(st.i64(4))},
                          {"status", st.text(5)}});
    }
    return list;
  }

  // Adds the plan's days to the account; run inside the caller's transaction.
  void apply_plan(int64_t user_id, int64_t combo_id) {
    auto c = db_.query("SELECT days, is_vip FROM combos WHERE id = ?", combo_id);
    // A plan or user that no longer exists makes this return without a change; the caller is not
    // told and still commits the order as paid.
    if (!c.step()) return;
    // The row is read afresh, not taken from the caller's copy, so the sum starts from the times
    // stored now.
    auto u = load_user(user_id);
    if (!u) return;
    int64_t now = unix_now();
    int64_t add = c.i64(0) * kDay;
    // A 30-day plan adds 30 * 86400 = 2592000 seconds, to the time left if there is any and
    // otherwise to now.
    int64_t expire = std::max(u->expire, now) + add;
    // A VIP plan extends both times, each from its own end. An ordinary plan leaves vip_expire as
    // it was.
    int64_t vip = c.i64(1) != 0 ? std::max(u->vip_expire, now) + add : u->vip_expire;
    db_.run("UPDATE users SET expire = ?, vip_expire = ? WHERE id = ?", expire, vip, user_id);
  }

  // change is in cents and may be negative. Nothing here stops the balance from going below zero,
  // so callers compare it first. There are three writes and reads that belong together, so call it
  // inside a transaction, as buy_balance, withdraw_apply and settle_order do.
  void add_balance(int64_t user_id, int64_t change, const std::string& reason) {
    db_.run("UPDATE users SET balance = balance + ? WHERE id = ?", change, user_id);
    // Read back after the update, so the log line holds the balance that results from this change.
    auto st = db_.query("SELECT balance FROM users WHERE id = ?", user_id);
    st.step();
    db_.run("INSERT INTO balance_log (user_id, change, balance, reason, created) VALUES (?, ?, ?, ?, ?)", user_id,
            change, st.i64(0), reason, unix_now());
  }

  Answer buy_balance(const User& u, const json& body) {
    auto combo_id = int_of(body, "combo_id");
    if (!combo_id || *combo_id <= 0) return fail(400, "请选择套餐");
    auto st = db_.query("SELECT name, price FROM combos WHERE id = ?", *combo_id);
    if (!st.step()) return fail(400, "套餐不存在");
    int64_t price = st.i64(1);
    // u was loaded at the start of this same request, and no other request can run in between, so
    // the balance is current.
    if (u.balance < price) return fail(400, "余额不足");
    std::string order_no = "L" + std::to_string(unix_now()) + random_hex(4);
    // The debit, its log line, the paid order and the added days form one unit: the user must not
    // pay without getting the plan.
    Transaction tx(db_);
    add_balance(u.id, -price, "购买套餐 " + st.text(0));
    // The order is inserted as paid and does not pass through settle_order, so a purchase from the
    // balance earns the inviter no reward.
    db_.run(
        "INSERT INTO orders (order_no, user_id, combo_id, name, amount, method, status, created, pay_time) "
        "VALUES (?, ?, ?, ?, ?, 'balance', 'paid', ?, ?)",
        order_no, u.id, *combo_id, st.text(0), price, unix_now(), unix_now());
    apply_plan(u.id, *combo_id);
    tx.commit();
    // u still holds the balance from before the purchase, so the row is loaded again for the
    // answer.
    auto after = load_user(u.id);
    return ok(json{{"order_no", order_no}, {"balance", money(after ? after->balance : 0)}});
  }

  // Marks a pending order paid (the payment page, /lab/order); false when it was not pending.
  bool settle_order(const std::string& order_no, const std::string& status) {
    Transaction tx(db_);
    auto st = db_.query("SELECT user_id, combo_id, amount, status FROM orders WHERE order_no = ?", order_no);
    // Only a pending order goes on. Confirming twice therefore adds the days and the reward once,
    // and neither "paid" nor "expired" can be changed afterwards.
    if (!st.step() || st.text(3) != "pending") return false;
    int64_t user_id = st.i64(0);
    int64_t combo_id = st.i64(1);
    int64_t amount = st.i64(2);
    // An expired order gets pay_time 0, which time_text shows as an empty string.
    db_.run("UPDATE orders SET status = ?, pay_time = ? WHERE order_no = ?", status,
            status == "paid" ? unix_now() : int64_t{0}, order_no);
    if (status == "paid") {
      apply_plan(user_id, combo_id);
      // The inviter earns a tenth of every paid order.
      auto inv = db_.query("SELECT invited_by FROM users WHERE id = ?", user_id);
      // Integer division drops the fraction: an order of 2999 cents earns 299. Below 10 cents the
      // reward is 0, and then neither a log line nor a rewards row is written.
      if (inv.step() && inv.i64(0) != 0 && amount / 10 > 0) {
        add_balance(inv.i64(0), amount / 10, "邀请返利");
        // The balance is already credited by add_balance; this row is what invite() sums up and
        // what the "rewards" records list.
        db_.run("INSERT INTO rewards (user_id, from_user, amount, created) VALUES (?, ?, ?, ?)", inv.i64(0), user_id,
                amount / 10, unix_now());
      }
    }
    tx.commit();
    return true;
  }

  // ---- records, withdrawals, balance log ----

  json page_of(json list, int64_t total, int64_t page, int64_t size) {
    return json{{"list", std::move(list)}, {"total", total}, {"page", page}, {"size", size}};
  }

  json balance_log(const User& u, int64_t page, int64_t size) {
    json list = json::array();
    // OFFSET skips the earlier pages: page 3 with size 10 skips (3 - 1) * 10 = 20 rows.
    auto st = db_.query(
        "SELECT change, balance, reason, created FROM balance_log WHERE user_id = ? "
        "ORDER BY id DESC LIMIT ? OFFSET ?",
        u.id, size, (page - 1) * size);
    while (st.step()) {
      list.push_back(json{{"change", money(st.i64(0))},
                          {"balance", money(st.i64(1))},
                          {"reason", st.text(2)},
                          {"created_at", time_text(st.i64(3))}});
    }
    // The list holds a single page, so the total needs a count of its own.
    auto n = db_.query("SELECT COUNT(*) FROM balance_log WHERE user_id = ?", u.id);
    n.step();
    return page_of(std::move(list), n.i64(0), page, size);
  }

  Answer records(const User& u, const std::string& kind, const std::map<std::string, std::string>& q) {
    int64_t page = query_int(q, "page", 1);
    // The upper limit of 100 bounds the answer whatever size the client asks for; query_int has
    // already replaced zero and negative values by the default.
    int64_t size = std::min<int64_t>(query_int(q, "size", 10), 100);
    int64_t offset = (page - 1) * size;
    json list = json::array();
    int64_t total = 0;
    if (kind == "orders") {
      // Orders are paged in memory: all are loaded and the slice is copied out. A page past the
      // end gives an empty list with the true total, like the SQL branches.
      json all = orders(u);
      total = static_cast<int64_t>(all.size());
      for (int64_t i = offset; i < total && i < offset + size; i++) list.push_back(all[static_cast<std::size_t>(i)]);
    } else if (kind == "invitees") {
      auto st = db_.query("SELECT email, created FROM users WHERE invited_by = ? ORDER BY id LIMIT ? OFFSET ?", u.id,
                          size, offset);
      while (st.step()) list.push_back(json{{"email", st.text(0)}, {"created_at", time_text(st.i64(1))}});
      auto n = db_.query("SELECT COUNT(*) FROM users WHERE invited_by = ?", u.id);
      n.step();
      total = n.i64(0);
    } else if (kind == "rewards") {
      auto st = db_.query(
          "SELECT amount, from_user, created FROM rewards WHERE user_id = ? ORDER BY id DESC "
          "LIMIT ? OFFSET ?",
          u.id, size, offset);
      while (st.step()) {
        list.push_back(
            json{{"amount", money(st.i64(0))}, {"from_user", st.i64(1)}, {"created_at", time_text(st.i64(2))}});
      }
      auto n = db_.query("SELECT COUNT(*) FROM rewards WHERE user_id = ?", u.id);
      n.step();
      total = n.i64(0);
    } else if (kind == "balance") {
      // balance_log already returns a finished page with its total, so this branch leaves early
      // instead of being wrapped a second time below.
      return ok(balance_log(u, page, size));
    } else if (kind == "withdraw") {
      auto st = db_.query(
          "SELECT amount, address, status, created FROM withdrawals WHERE user_id = ? ORDER BY id DESC "
          "LIMIT ? OFFSET ?",
          u.id, size, offset);
      while (st.step()) {
        list.push_back(json{{"amount", money(st.i64(0))},
                            {"address", st.text(1)},
                            {"status", st.text(2)},
                            {"created_at", time_text(st.i64(3))}});
      }
      auto n = db_.query("SELECT COUNT(*) FROM withdrawals WHERE user_id = ?", u.id);
      n.step();
      total = n.i64(0);
    } else {
      return fail(400, "未知的记录类型");
    }
    return ok(page_of(std::move(list), total, page, size));
  }

  json withdraw_info(const User& u) {
    // "10.00" repeats the limit of 1000 cents tested in withdraw_apply; the two have to be changed
    // together.
    return json{{"address", u.withdraw_address}, {"balance", money(u.balance)}, {"min_amount", "10.00"}};
  }

  Answer withdraw_address(const User& u, const json& body) {
    std::string address = trim(str_of(body, "address"));
    // A check of form only: 34 characters, the first a T. The size is tested first, so address[0]
    // exists when it is read.
    if (address.size() != 34 || address[0] != 'T') return fail(400, "地址格式错误", "address");
    // The password is asked for again even though the token is valid. It comes after the format
    // check because it costs a full PBKDF2 run.
    if (!password_ok(u.id, str_of(body, "password"))) return fail(400, "登录密码错误", "password");
    db_.run("UPDATE users SET withdraw_address = ? WHERE id = ?", address, u.id);
    return ok(json{{"address", address}});
  }

  Answer withdraw_apply(const User& u, const json& body) {
    auto amount = parse_money(trim(str_of(body, "amount")));
    // parse_money accepts no sign, so the second condition is there for an amount of zero.
    if (!amount || *amount <= 0) return fail(400, "提现金额格式错误", "amount");
    if (u.withdraw_address.empty()) return fail(400, "请先设置提现地址", "address");
    if (*amount < 1000) return fail(400, "最低提现 10.00", "amount");
    if (*amount > u.balance) return fail(400, "余额不足", "amount");
    // The debit, its log line and the request are written as a unit. The money leaves the balance
    // now, when the request is filed, so it cannot be spent or withdrawn again while the request
    // is pending.
    Transaction tx(db_);
    add_balance(u.id, -*amount, "提现");
    // The address is copied into the request, so setting another one later does not redirect a
    // withdrawal that is already filed.
    db_.run("INSERT INTO withdrawals (user_id, amount, address, status, created) VALUES (?, ?, ?, 'pending', ?)", u.id,
            *amount, u.withdraw_address, unix_now());
    tx.commit();
    return ok(json{{"amount", money(*amount)}, {"status", "pending"}});
  }

  // ---- articles and tickets ----

  json article_list() {
    json list = json::array();
    // The content is left out of the list; the client fetches it for one article through
    // article_show.
    auto st = db_.query("SELECT id, title, created FROM articles ORDER BY id");
    while (st.step())
      list.push_back(json{{"id", st.i64(0)}, {"title", st.text(1)}, {"created_at", time_text(st.i64(2))}});
    return list;
  }

  Answer article_show(const std::map<std::string, std::string>& q) {
    auto it = q.find("id");
    char* end = nullptr;
    std::string id = it == q.end() ? "" : it->second;
    long long n = std::strtoll(id.c_str(), &end, 10);
    // A missing, empty or non-numeric id gets the same 404 as an id that matches no article.
    if (id.empty() || *end != 0) return fail(404, "文章不存在");
    auto st = db_.query("SELECT id, title, content, created FROM articles WHERE id = ?", static_cast<int64_t>(n));
    if (!st.step()) return fail(404, "文章不存在");
    return ok(
        json{{"id", st.i64(0)}, {"title", st.text(1)}, {"content", st.text(2)}, {"created_at", time_text(st.i64(3))}});
  }

  Answer ticket(const User& u, const json& body) {
    std::string title = trim(str_of(body, "title"));
    std::string content = trim(str_of(body, "content"));
    if (title.empty()) return fail(400, "请填写标题", "title");
    if (content.empty()) return fail(400, "请填写内容", "content");
    db_.run("INSERT INTO tickets (user_id, title, content, platform, status, created) VALUES (?, ?, ?, ?, 'open', ?)",
            u.id, title, content, str_of(body, "platform"), unix_now());
    return ok(json{{"id", db_.last_id()}});
  }

  json tickets(const User& u, int64_t page, int64_t size) {
    // The route passes the client's size on unchecked, so the limit of 100 is applied here.
    size = std::min<int64_t>(size, 100);
    json list = json::array();
    auto st = db_.query(
        "SELECT id, title, content, status, created FROM tickets WHERE user_id = ? ORDER BY id DESC "
        "LIMIT ? OFFSET ?",
        u.id, size, (page - 1) * size);
    while (st.step()) {
      list.push_back(json{{"id", st.i64(0)},
                          {"title", st.text(1)},
                          {"content", st.text(2)},
                          {"status", st.text(3)},
                          {"created_at", time_text(st.i64(4))}});
    }
    auto n = db_.query("SELECT COUNT(*) FROM tickets WHERE user_id = ?", u.id);
    n.step();
    return page_of(std::move(list), n.i64(0), page, size);
  }

  // ---- nodes ----

  // One node as the client reads it; the credential is sealed for this token, and left out when
  // the user may not use the node (or it is dynamic and handed out only through nodes/connect).
  json product(Stmt& st, const User& u, const std::string& token, bool with_dynamic_credential) {
    // st must stand on a row selected with kNodeColumns, because the column numbers below are
    // positions in that list: 6 is the uuid, 11 is_vip, 13 dynamic and 15 load.
    int64_t now = unix_now();
    bool vip_node = st.i64(11) != 0;
    bool dynamic = st.i64(13) != 0;
    std::string lock;
    // The VIP test comes first, so a user with no time at all sees "vip" on a VIP node and "time"
    // on the others.
    if (vip_node && !u.is_vip(now)) {
      lock = "vip";
    } else if (!u.has_time(now)) {
      lock = "time";
    }
    std::string uuid;
    // The uuid stays empty on a locked node, and also on a dynamic one unless the caller asked for
    // it: node_list passes false and node_ready passes true.
    if (lock.empty() && (!dynamic || with_dynamic_credential)) uuid = seal_credential(secret_, token, st.text(6));
    // NULL is passed on as JSON null, so a load that was not given can be told from a load of 0.
    json load = st.null(15) ? json(nullptr) : json(st.i64(15));
    return json{{"id", st.i64(0)},
                {"country_id", st.i64(1)},
                {"name", st.text(2)},
                {"protocol", st.text(3)},
                {"server", st.text(4)},
                {"server_port", st.i64(5)},
                {"uuid", uuid},
                {"network_type", st.text(7)},
                {"server_name", st.text(8)},
                {"alpn", st.text(9)},
                {"tls", st.i64(10)},
                {"is_vip", vip_node ? 1 : 0},
                {"weight", st.i64(12)},
                {"status", 1},
                {"available", lock.empty() ? 1 : 0},
                {"lock", lock},
                {"dynamic", dynamic ? 1 : 0},
                {"online", online_count(st.i64(0))},
                {"load", load}};
  }

  // product() reads these columns by number. A new column belongs at the end; one put in the
  // middle would shift the fields after it.
  static constexpr const char* kNodeColumns =
      "SELECT id, country_id, name, protocol, server, server_port, uuid, network_type, server_name, alpn, tls, "
      "is_vip, weight, dynamic, ready_after, load FROM nodes";

  int64_t online_count(int64_t node_id) {
    // Stale rows are not deleted, they just stop counting. With a TTL of 90, a heartbeat at 1000
    // counts up to 1089 and not at 1090, since 1000 > 1090 - 90 is false.
    auto st = db_.query("SELECT COUNT(*) FROM presence WHERE node_id = ? AND last_seen > ?", node_id,
                        unix_now() - opts_.presence_ttl);
    st.step();
    return st.i64(0);
  }

  json node_list(const User& u, const std::string& token) {
    json countries = json::array();
    auto c = db_.query("SELECT id, name, name_en, code, flag_svg, weight FROM countries ORDER BY id");
    while (c.step()) {
      json nodes = json::array();
      // Nodes the user may not use are listed too, with their lock and an empty uuid, so the
      // client can show them. A country without nodes appears with an empty list.
      auto n = db_.query(std::string(kNodeColumns) + " WHERE country_id = ? ORDER BY id", c.i64(0));
      while (n.step()) nodes.push_back(product(n, u, token, false));
      countries.push_back(json{{"id", c.i64(0)},
                               {"name", c.text(1)},
                               {"name_en", c.text(2)},
                               {"code", c.text(3)},
                               {"flag_svg", c.text(4)},
                               {"weight", c.i64(5)},
                               {"nodes", std::move(nodes)}});
    }
    return countries;
  }

  // The answer of nodes/connect and its status polls once the node is ready (or at once for a node
  // that is not dynamic).
  Answer node_ready(const User& u, const std::string& token, int64_t product_id) {
    auto n = db_.query(std::string(kNodeColumns) + " WHERE id = ?", product_id);
    if (!n.step()) return fail(404, "节点不存在");
    json node = product(n, u, token, true);
    // The right to use the node is decided here, at the moment the credential is handed out. A
    // user whose time ran out while polling gets 403 and no node.
    if (node["lock"] != "") return fail(403, node["lock"] == "vip" ? "该节点仅限 VIP 会员使用" : "您已经没有时长");
    return ok(json{{"status", "success"}, {"request_id", ""}, {"retry_after", 0}, {"node", node}});
  }

  Answer node_connect(const User& u, const std::string& token, const json& body) {
    auto product_id = int_of(body, "product_id");
    if (!product_id) return fail(400, "节点不存在");
    auto n = db_.query("SELECT dynamic, ready_after FROM nodes WHERE id = ?", *product_id);
    if (!n.step()) return fail(404, "节点不存在");
    // Both a node that is not dynamic and a dynamic one with ready_after 0 are answered at once.
    // For the rest a request is recorded and the client has to poll.
    if (n.i64(0) == 0 || n.i64(1) == 0) return node_ready(u, token, *product_id);
    std::string request_id = random_hex(12);
    db_.run("INSERT INTO dyn_requests (request_id, user_id, product_id, device_id, created) VALUES (?, ?, ?, ?, ?)",
            request_id, u.id, *product_id, str_of(body, "device_id"), unix_now());
    // The client sends request_id back together with product_id to nodes/connect/status. The
    // user's right to the node has not been tested yet on this path; node_ready does that once the
    // polls are done.
    return ok(json{{"status", "pending"}, {"request_id", request_id}, {"retry_after", 1}, {"node", nullptr}});
  }

  Answer node_connect_status(const User& u, const std::string& token, const std::map<std::string, std::string>& q) {
    auto rid = q.find("request_id");
    int64_t product_id = query_int(q, "product_id", 0);
    if (rid == q.end()) return fail(404, "请求不存在");
    // The request must belong to this user and this product, otherwise the answer is the same 404
    // as for an unknown id. A missing product_id reads as 0 and ends there as well.
    auto st = db_.query("SELECT polls FROM dyn_requests WHERE request_id = ? AND user_id = ? AND product_id = ?",
                        rid->second, u.id, product_id);
    if (!st.step()) return fail(404, "请求不存在");
    // ready_after counts polls and not seconds. With ready_after = 3 the first two polls answer
    // "pending" and the third returns the node; later polls return it again.
    int64_t polls = st.i64(0) + 1;
    db_.run("UPDATE dyn_requests SET polls = ? WHERE request_id = ?", polls, rid->second);
    auto n = db_.query("SELECT ready_after FROM nodes WHERE id = ?", product_id);
    if (!n.step()) return fail(404, "节点不存在");
    if (polls >= n.i64(0)) return node_ready(u, token, product_id);
    return ok(json{{"status", "pending"}, {"request_id", rid->second}, {"retry_after", 1}, {"node", nullptr}});
  }

  Answer presence(const User& u, bool heartbeat, const json& body) {
    auto node_id = int_of(body, "node_id");
    if (!node_id || *node_id <= 0) return fail(400, "节点不存在", "node_id");
    auto n = db_.query("SELECT id FROM nodes WHERE id = ?", *node_id);
    if (!n.step()) return fail(404, "节点不存在", "node_id");
    int64_t now = unix_now();
    if (heartbeat) {
      // The key (user_id, node_id) allows one row per pair, so a repeated heartbeat moves
      // last_seen forward instead of adding a row that online_count would count twice.
      db_.run(
          "INSERT INTO presence (user_id, node_id, last_seen) VALUES (?, ?, ?) "
          "ON CONFLICT (user_id, node_id) DO UPDATE SET last_seen = excluded.last_seen",
          u.id, *node_id, now);
    } else {
      db_.run("DELETE FROM presence WHERE user_id = ? AND node_id = ?", u.id, *node_id);
    }
    // The log keeps one line per call, including a leave for which there was no presence row, so a
    // test can see the whole sequence of calls.
    db_.run("INSERT INTO presence_log (user_id, node_id, kind, at) VALUES (?, ?, ?, ?)", u.id, *node_id,
            heartbeat ? "heartbeat" : "leave", now);
    return ok();
  }

  // ---- the payment page ----

  Answer pay_page(const Request& req) {
    std::string rest = req.path.substr(5);
    bool confirm = rest.ends_with("/confirm");
    // "/confirm" is 8 characters long: "/pay/L17/confirm" leaves "L17/confirm" after the prefix
    // and then "L17".
    std::string order_no = confirm ? rest.substr(0, rest.size() - 8) : rest;
    auto st = db_.query("SELECT name, amount, status FROM orders WHERE order_no = ?", order_no);
    Answer a;
    if (!st.step()) {
      // For an html answer to_response turns this code into a real HTTP 404.
      a.code = 404;
      a.html = "<!doctype html><title>订单不存在</title><p>订单不存在</p>\n";
      return a;
    }
    std::string status = st.text(2);
    if (confirm && req.method == "POST") {
      // Only a POST settles the order; a GET on the same path just shows the page. When the order
      // was no longer pending, settle_order returns false and the page shows the status read
      // above.
      if (settle_order(order_no, "paid")) status = "paid";
    }
    // The order number is ours (letters and digits), the plan name comes from the seed: escape it.
    std::string name;
    for (char c : st.text(0)) {
      if (c == '<') name += "&lt;";
      else if (c == '>') name += "&gt;";
      else if (c == '&') name += "&amp;";
      else if (c == '"') name += "&quot;";
      else name += c;
    }
    // The button is part of the page only while the order is pending, so a paid or expired order
    // offers nothing to confirm.
    a.html = "<!doctype html><meta charset=\"utf-8\"><title>支付订单 " + order_no + "</title>\n<h1>" + name +
             "</h1>\n<p>金额 " + money(st.i64(1)) + "</p>\n<p id=\"status\">" + status + "</p>\n" +
             (status == "pending"
                  ? "<form method=\"post\" action=\"/pay/" + order_no + "/confirm\"><button>确认支付</button></form>\n"
                  : std::string());
    return a;
  }

  // ---- the admin surface ----

  Answer admin(const Request& req) {
    const std::string& p = req.path;
    json body = parseJSON(req.body).value_or(json::object());
    if (!body.is_object()) body = json::object();
    if (p == "/lab/seed") return seed(body);
    if (p == "/lab/account") return set_account(body);
    if (p == "/lab/captcha") {
      auto it = req.query.find("email");
      std::string email = it == req.query.end() ? str_of(body, "email") : it->second;
      // Returns the newest code of any kind for the address and does not look at whether it was
      // used or has expired; check_captcha decides that.
      auto st = db_.query("SELECT code, kind, created FROM captchas WHERE email = ? ORDER BY id DESC LIMIT 1", email);
      if (!st.step()) return fail(404, "no captcha for " + goQuote(email));
      return ok(json{{"code", st.text(0)}, {"kind", st.text(1)}, {"created", st.i64(2)}});
    }
    if (p == "/lab/revoke") {
      std::string token = str_of(body, "token");
      std::string email = str_of(body, "email");
      // A token ends that one session and takes precedence over an email, which ends all sessions
      // of the account.
      if (!token.empty()) {
        db_.run("UPDATE sessions SET revoked = 1 WHERE token_sha256 = ?", sha256_hex_of(token));
      } else if (auto uid = user_id_by_email(email)) {
        db_.run("UPDATE sessions SET revoked = 1 WHERE user_id = ?", *uid);
      } else {
        return fail(400, "want token or a known email");
      }
      return ok(json{{"revoked", db_.changes()}});
    }
    if (p == "/lab/sessions") {
      // An address without an account leads to the id -1 below, which matches no session, so the
      // answer is an empty list and not an error.
      auto uid = user_id_by_email(req.query.count("email") ? req.query.at("email") : str_of(body, "email"));
      json list = json::array();
      auto st =
          db_.query("SELECT token_sha256, revoked, platform FROM sessions WHERE user_id = ? ORDER BY created, rowid",
                    uid.value_or(-1));
      while (st.step())
        list.push_back(json{{"token_sha256", st.text(0)}, {"revoked", st.i64(1) != 0}, {"platform", st.text(2)}});
      return ok(list);
    }
    if (p == "/lab/order") {
      std::string status = str_of(body, "status");
      // These are the two ways out of "pending". Any other word would be stored as it is and leave
      // the order in a state the rest of the code does not know.
      if (status != "paid" && status != "expired") return fail(400, "status must be paid or expired");
      if (!settle_order(str_of(body, "order_no"), status))
        return fail(400, "no pending order " + goQuote(str_of(body, "order_no")));
      return ok();
    }
    if (p == "/lab/orders") {
      auto uid = user_id_by_email(req.query.count("email") ? req.query.at("email") : str_of(body, "email"));
      User u;
      u.id = uid.value_or(-1);
      return ok(orders(u));
    }
    if (p == "/lab/auth_config") {
      // Both flags are written each time, and an absent one counts as false, so naming just one of
      // them switches the other off.
      kv_set("auth_config", dumpCompact(json{{"email_verify", flag_of(body, "email_verify")},
                                             {"login_email_verify", flag_of(body, "login_email_verify")}}));
      return ok(auth_config());
    }
    if (p == "/lab/pay_methods") {
      // The object is stored as given and replaces the earlier one. create_order later accepts
      // just those methods whose value is the integer 1.
      kv_set("pay_methods", dumpCompact(body));
      return ok(pay_methods());
    }
    if (p == "/lab/config") {
      const json* doc = findKey(body, "document");
      if (doc == nullptr || !doc->is_object()) return fail(400, "want {\"document\": {...}}");
      // The stored document is what "config" answers from now on, and also what the function
      // endpoint gets through config_document.
      kv_set("config", dumpCompact(*doc));
      return ok(config_document());
    }
    if (p == "/lab/fault") {
      std::string kind = str_of(body, "kind");
      if (kind != "delay" && kind != "html" && kind != "huge" && kind != "deep" && kind != "status500" &&
          kind != "drop") {
        return fail(400, "kind must be delay, html, huge, deep, status500 or drop");
      }
      int64_t count = int_of(body, "count").value_or(1);
      int64_t delay = int_of(body, "delay_ms").value_or(0);
      // The ranges bound the length of the queue that one call can add and how long one answer can
      // be held back.
      if (count < 1 || count > 1000 || delay < 0 || delay > 120000)
        return fail(400, "count 1..1000, delay_ms 0..120000");
      // One entry is queued per answer to spoil, behind those already waiting: with count 3 the
      // next three requests outside /lab/ are hit when the queue was empty.
      for (int64_t i = 0; i < count; i++) faults_.push_back(Fault{kind, delay});
      return ok(json{{"pending", faults_.size()}});
    }
    if (p == "/lab/lambda") {
      std::string form = str_of(body, "form");
      if (form != "proxy" && form != "envelope" && form != "plain" && form != "error") {
        return fail(400, "form must be proxy, envelope, plain or error");
      }
      kv_set("lambda_form", form);
      return ok(json{{"form", form}});
    }
    if (p == "/lab/presence") return ok(presence_state());
    return fail(404, "unknown admin path " + goQuote(p));
  }

  json presence_state() {
    int64_t now = unix_now();
    json live = json::array();
    // Uses the same cutoff as online_count, so the live list agrees with the "online" numbers of
    // the node list. The events below are not cut off by age.
    auto st = db_.query(
        "SELECT u.email, p.node_id, p.last_seen FROM presence p JOIN users u ON u.id = p.user_id "
        "WHERE p.last_seen > ? ORDER BY p.node_id, u.email",
        now - opts_.presence_ttl);
    while (st.step()) live.push_back(json{{"email", st.text(0)}, {"node_id", st.i64(1)}, {"last_seen", st.i64(2)}});
    json events = json::array();
    auto ev = db_.query(
        "SELECT u.email, l.node_id, l.kind, l.at FROM presence_log l JOIN users u ON u.id = l.user_id "
        "ORDER BY l.id");
    while (ev.step()) {
      events.push_back(json{{"email", ev.text(0)}, {"node_id", ev.i64(1)}, {"kind", ev.text(2)}, {"at", ev.i64(3)}});
    }
    return json{{"live", live}, {"events", events}};
  }

  // Applies the days and balance of an account entry (seed or /lab/account).
  void apply_account_extras(int64_t id, const json& a) {
    // A key that is absent leaves its column alone. The order matters: time_days, vip_days and
    // expire_time all touch expire, and the one applied last prevails.
    int64_t now = unix_now();
    if (auto b = findKey(a, "balance"); b != nullptr) {
      // A string is read as a decimal amount and an integer as whole units: "12.34" gives 1234
      // cents and 12 gives 1200. Anything else leaves cents empty.
      std::optional<int64_t> cents = b->is_string()           ? parse_money(b->get<std::string>())
                                     : b->is_number_integer() ? std::optional<int64_t>(b->get<int64_t>() * 100)
                                                              : std::nullopt;
      // The callers turn this exception into an answer with code 400 that carries the text.
      if (!cents) throw std::invalid_argument("balance: want \"12.34\" or an integer");
      // The balance is set and not added to, and no balance_log line is written.
      db_.run("UPDATE users SET balance = ? WHERE id = ?", *cents, id);
    }
    if (auto d = int_of(a, "time_days"))
      db_.run("UPDATE users SET expire = ? WHERE id = ?", *d > 0 ? now + *d * kDay : 0, id);
    if (auto d = int_of(a, "vip_days")) {
      // Days count from now and replace what was stored; zero or less ends the VIP time by setting
      // it to 0.
      int64_t until = *d > 0 ? now + *d * kDay : 0;
      // expire is raised to the end of the VIP time but not lowered. With time_days 10 and
      // vip_days 30 both end in 30 days; with vip_days 0 expire keeps its value.
      db_.run("UPDATE users SET vip_expire = ?, expire = MAX(expire, ?) WHERE id = ?", until, until, id);
    }
    // An absolute Unix time, applied last so that it overrides the steps above. It can lie in the
    // past, which gives a test an expired account.
    if (auto s = findKey(a, "expire_time"); s != nullptr && s->is_number_integer()) {
      db_.run("UPDATE users SET expire = ? WHERE id = ?", s->get<int64_t>(), id);
    }
  }

  Answer seed(const json& body) {
    json out = json::object();
    // One transaction covers the whole document, and commit is reached only after the last entry
    // went in; each refusal below returns before it.
    Transaction tx(db_);
    try {
      json ids = json::array();
      // A section missing from the document counts as an empty list, so a seed may hold plans
      // alone or nodes alone.
      for (const auto& a : body.value("accounts", json::array())) {
        std::string email = trim(str_of(a, "email"));
        std::string password = str_of(a, "password");
        if (!valid_email(email) || password.empty()) return fail(400, "account needs email and password");
        // This also catches an address that appears twice in the same document, because the row
        // added first is already visible inside the transaction.
        if (user_id_by_email(email)) return fail(400, "account exists: " + goQuote(email));
        int64_t id = create_user(email, password, str_of(a, "nickname"), "lab");
        apply_account_extras(id, a);
        ids.push_back(id);
      }
      out["accounts"] = ids;
      ids = json::array();
      for (const auto& c : body.value("combos", json::array())) {
        auto price = parse_money(str_of(c, "price"));
        if (!price) return fail(400, "combo price: want \"12.34\"");
        // A plan without "day" runs for 30 days. is_vip defaults to true, which flag_of cannot
        // express for a missing key, hence the separate test.
        db_.run("INSERT INTO combos (id, name, price, days, is_vip, description) VALUES (?, ?, ?, ?, ?, ?)",
                int_of(c, "id"), str_of(c, "name"), *price, int_of(c, "day").value_or(30),
                findKey(c, "is_vip") == nullptr ? true : flag_of(c, "is_vip"), str_of(c, "description"));
        ids.push_back(db_.last_id());
      }
      out["combos"] = ids;
      ids = json::array();
      for (const auto& a : body.value("articles", json::array())) {
        db_.run("INSERT INTO articles (title, content, created) VALUES (?, ?, ?)", str_of(a, "title"),
                str_of(a, "content"), unix_now());
        ids.push_back(db_.last_id());
      }
      out["articles"] = ids;
      json nodes_out = json::array();
      for (const auto& c : body.value("countries", json::array())) {
        db_.run("INSERT INTO countries (id, name, name_en, code, flag_svg, weight) VALUES (?, ?, ?, ?, ?, ?)",
                int_of(c, "id"), str_of(c, "name"), str_of(c, "name_en"), str_of(c, "code"), str_of(c, "flag_svg"),
                int_of(c, "weight").value_or(0));
        // Saved before the nodes are inserted, because each of them changes what last_id()
        // returns.
        int64_t country = db_.last_id();
        for (const auto& n : c.value("nodes", json::array())) {
          std::string server = str_of(n, "server");
          auto port = int_of(n, "server_port");
          if (server.empty() || !port || *port <= 0 || *port > 65535)
            return fail(400, "node needs server and server_port");
          // A node without a protocol is stored as "vmess". Without ready_after the value is 0,
          // and then even a dynamic node is handed out by the first nodes/connect.
          db_.run(
              "INSERT INTO nodes (id, country_id, name, protocol, server, server_port, uuid, network_type, "
              "server_name, alpn, tls, is_vip, weight, dynamic, ready_after, load) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              int_of(n, "id"), country, str_of(n, "name"),
              str_of(n, "protocol").empty() ? std::string("vmess") : str_of(n, "protocol"), server, *port,
              str_of(n, "uuid"), str_of(n, "network_type"), str_of(n, "server_name"), str_of(n, "alpn"),
              flag_of(n, "tls"), flag_of(n, "is_vip"), int_of(n, "weight").value_or(0), flag_of(n, "dynamic"),
              int_of(n, "ready_after").value_or(0), int_of(n, "load"));
          nodes_out.push_back(db_.last_id());
        }
      }
      // The ids form one flat list in the order of the document, across all countries.
      out["nodes"] = nodes_out;
    } catch (const std::invalid_argument& e) { return fail(400, e.what()); } catch (const DbError& e) {
      // The database's own message, for example about a repeated id, goes back to the caller, who
      // wrote the seed and can correct it; without this catch handle() would answer with a general
      // 500.
      return fail(400, std::string("seed rejected: ") + e.what());
    }
    tx.commit();
    return ok(out);
  }

  Answer set_account(const json& body) {
    auto uid = user_id_by_email(trim(str_of(body, "email")));
    if (!uid) return fail(404, "no account " + goQuote(str_of(body, "email")));
    try {
      // The balance is examined before anything is written, so a malformed one is refused with the
      // account unchanged.
      apply_account_extras(*uid, body);
    } catch (const std::invalid_argument& e) { return fail(400, e.what()); }
    // The row is loaded again so that the answer shows the values just written.
    return ok(profile(*load_user(*uid)));
  }

  std::optional<std::string> kv_get(const std::string& key) {
    auto st = db_.query("SELECT value FROM kv WHERE key = ?", key);
    if (!st.step()) return std::nullopt;
    return st.text(0);
  }
  // Inserts the key or overwrites its value, so there is one row per key and the last write
  // counts.
  void kv_set(const std::string& key, const std::string& value) {
    db_.run("INSERT INTO kv (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value", key,
            value);
  }

  AccountOptions opts_;
  // The node-credential secret as raw bytes, not hex; product() passes it to seal_credential
  // together with the user's token.
  std::string secret_;
  Db db_;
  // Kept in memory, so queued faults are gone after a restart, unlike the settings in the kv
  // table.
  std::deque<Fault> faults_;
  // Ends in "api" without a slash, while site_url_ below ends in a slash.
  std::string api_url_;
  std::string site_url_;
};

// ---- HTTP -----------------------------------------------------------------------------------------

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

HttpResponse make_response(unsigned version, http::status status, std::string body, std::string_view type) {
  HttpResponse res{status, version};
  res.set(http::field::server, "varkel-lab");
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it has to follow the assignment above. Code that
  // replaces the body later must call it again.
  res.prepare_payload();
  return res;
}

std::string envelope(const Answer& a) { return dumpCompact(json{{"code", a.code}, {"msg", a.msg}, {"data", a.data}}); }

Request to_request(const HttpRequest& req) {
  Request r;
  r.method = std::string(req.method_string());
  std::string_view target = req.target();
  // The query is split off before any decoding. The path is used as it was sent; percent escapes
  // are decoded in the query only.
  auto qpos = target.find('?');
  std::string_view path = target.substr(0, qpos);
  if (qpos != std::string_view::npos) r.query = parse_query(target.substr(qpos + 1));
  // The API lives under /api/ (the base the configuration document announces); the bare paths are
  // accepted too so a base without /api works.
  if (path.starts_with("/lab/") || path.starts_with("/pay/")) {
    r.path = std::string(path);
  } else if (path.starts_with("/api/")) {
    r.path = std::string(path.substr(5));
  } else {
    // Drops one leading slash, so "/login" and "/api/login" both become "login".
    r.path = std::string(path.substr(path.starts_with("/") ? 1 : 0));
  }
  r.body = req.body();
  std::string_view auth = req[http::field::authorization];
  // The scheme is matched with this exact spelling and one space, 7 characters in all; anything
  // else leaves the token empty.
  if (auth.starts_with("Bearer ")) r.token = std::string(auth.substr(7));
  r.cookie = std::string(req[http::field::cookie]);
  r.host = std::string(req[http::field::host]);
  return r;
}

HttpResponse to_response(const HttpRequest& req, const Answer& a) {
  if (a.html) {
    return make_response(req.version(), a.code == 404 ? http::status::not_found : http::status::ok, *a.html,
                         "text/html; charset=utf-8");
  }
  // HTTP status 200 even for a refused request: the client reads the result from the code in the
  // envelope.
  HttpResponse res = make_response(req.version(), http::status::ok, envelope(a), "application/json");
  // insert adds a further header line for each cookie, where set would overwrite the one before.
  for (const auto& c : a.set_cookies) res.insert(http::field::set_cookie, c);
  return res;
}

// One coroutine per connection, answering its requests one after another. It holds its own
// shared_ptr, so the backend lives at least as long as the connection does.
Task<void> serve_connection(tcp::socket socket, std::shared_ptr<Backend> backend) {
  beast::tcp_stream stream(std::move(socket));
  // Declared outside the loop because a read may bring in bytes of the next request; they have to
  // be kept for the next round.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser takes in a single message, so each request needs a new one with the limits
    // set again.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxBody);
    stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        // 11 is how Beast writes HTTP/1.1. The connection closes after this answer, because the
        // rest of the oversized request is still unread and would be taken for the next one.
        HttpResponse refusal = make_response(11, http::status::payload_too_large, "request too large\n", "text/plain");
        refusal.keep_alive(false);
        co_await http::async_write(stream, refusal, asio::as_tuple(asio::use_awaitable));
      }
      // A peer that closed the connection and an idle timeout end up here as well, without an
      // answer or a log line.
      break;
    }
    const HttpRequest& req = parser.get();
    Request r = to_request(req);
    std::optional<Fault> fault;
    // Admin requests are exempt, so a test can queue more faults or read the state without using
    // one up.
    if (!r.path.starts_with("/lab/")) fault = backend->take_fault();
    // Leaves before handle() is called, so a dropped request changes nothing in the database.
    if (fault && fault->kind == "drop") {
      logf("account: fault: dropping the connection for {}", goQuote(r.path));
      break;
    }
    if (fault && fault->kind == "delay") {
      // Suspends this coroutine alone; other connections are served meanwhile. The request is
      // handled after the wait, so it sees the state as it is then.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(fault->delay_ms));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // For the kinds tested below the request is carried out first and only its answer is spoiled.
    // A login under the "html" fault has therefore already revoked the older sessions.
    HttpResponse res = to_response(req, backend->handle(r));
    if (fault && fault->kind == "html") {
      res = make_response(req.version(), http::status::bad_gateway,
                          "<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad Gateway</h1>"
                          "</center><hr><center>nginx</center></body></html>\n",
                          "text/html");
    } else if (fault && fault->kind == "status500") {
      // Only the status line changes; the body is still the proper envelope, so a client can be
      // tested on which of the two it believes.
      res.result(http::status::internal_server_error);
    } else if (fault && fault->kind == "huge") {
      // A well-formed envelope, only too long: a reader that stops at 1 MiB cannot decode it.
      std::string body = R"({"code":200,"msg":"ok","data":{"filler":")";
      body.append(kHugeBody, 'x');
      body += "\"}}";
      res.body() = std::move(body);
      // Without this the header would still give the length of the answer that was replaced.
      res.prepare_payload();
    } else if (fault && fault->kind == "deep") {
      // Well inside the size cap, but nested far deeper than any real answer.
      constexpr std::size_t kLevels = 60000;
      // 60000 opening and 60000 closing brackets make about 120 kB.
      res.body() = R"({"code":200,"msg":"ok","data":)" + std::string(kLevels, '[') + std::string(kLevels, ']') + "}";
      res.prepare_payload();
    }
    // Set after the fault branches, because "html" replaces the whole response and would lose an
    // earlier setting.
    res.keep_alive(req.keep_alive());
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  // The peer may already have closed its side, so errors from the shutdown and the close say
  // nothing useful and are dropped.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

template <class Serve>
Task<void> accept_loop(tcp::acceptor acceptor, Serve serve) {
  auto ex = acceptor.get_executor();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // A closed acceptor cannot take another connection, so the loop ends instead of retrying.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      logf("account: accept: {}", errorFrom(ec).text());
      // An error such as running out of file descriptors lasts for a while; without the pause the
      // loop would fail again at once and spin.
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // The connection runs as a coroutine of its own, so the loop goes straight back to accepting
    // and a slow client does not hold up the next one.
    asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
  }
}

// Loopback only: the lab never offers accounts to the network.
Result<tcp::endpoint> loopback_endpoint(const std::string& flag, const std::string& text) {
  protocol::HostPort hp = protocol::SplitHostPort(text);
  if (!hp.ok) return Error(flag + ": want HOST:PORT, got " + goQuote(text));
  std::string host = hp.host;
  // make_address wants a bare address, so the brackets around an IPv6 host are removed if they are
  // still there.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  unsigned long port = std::strtoul(hp.port.c_str(), &end, 10);
  // Port 0 passes on purpose: the system then picks a free port, and run_account reads the real
  // one from the open socket.
  if (hp.port.empty() || *end != 0 || port > 65535) return Error(flag + ": bad port " + goQuote(hp.port));
  // Mapped by hand because make_address parses numbers and does not resolve names; other host
  // names are refused below.
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Error(flag + ": want an IP address, got " + goQuote(hp.host));
  if (!addr.is_loopback()) return Error(flag + ": " + goQuote(text) + " is not a loopback address");
  return tcp::endpoint(addr, static_cast<uint16_t>(port));
}

// The trailing slash is relied on by run_account and by Backend, which append "api", "pay/" and
// "download/" without one.
std::string url_of(const tcp::endpoint& ep) { return "http://" + endpointText(ep) + "/"; }

constexpr const char* kUsage =
    "usage: varkel-lab account --listen HOST:PORT [options]\n"
    "  --listen HOST:PORT         where the account API answers (loopback only; port 0 picks one)\n"
    "  --also-listen HOST:PORT    a second listener of the same backend; the configuration document's\n"
    "                             \"api\" names it (repeatable; the last one given is announced)\n"
    "  --lambda-listen HOST:PORT  the cloud-function Invoke endpoint (signed requests only)\n"
    "  --lambda-function NAME     its function name (default: VARKEL_LAMBDA_FUNCTION or the build's)\n"
    "  --lambda-key ID:SECRET     its access key text, each half Base32 (default: VARKEL_LAMBDA_KEY)\n"
    "  --db FILE                  SQLite database (default: a temporary one, gone at exit)\n"
    "  --node-secret HEX          node-credential secret, 80 hex digits (default: VARKEL_NODE_SECRET\n"
    "                             or the build's value)\n"
    "  --presence-ttl SECONDS     how long a heartbeat keeps a presence record (default 90)\n"
    "  --kdf-iterations N         PBKDF2 iterations for new password hashes (default 210000; the\n"
    "                             lowest allowed is 1000, for fast tests)\n"
    "API under /api/ (envelope {\"code\",\"msg\",\"data\"}; 301 = token no longer valid). Admin (JSON):\n"
    "  POST /lab/seed {accounts, combos, articles, countries[{..., nodes[...]}]}   POST /lab/account\n"
    "  GET /lab/captcha?email=   POST /lab/revoke {token|email}   GET /lab/sessions?email=\n"
    "  POST /lab/order {order_no, status: paid|expired}   GET /lab/orders?email=\n"
    "  POST /lab/auth_config {email_verify, login_email_verify}   POST /lab/pay_methods {...}\n"
    "  POST /lab/config {document}   GET /lab/presence (records expire after 90 s)\n"
    "  POST /lab/lambda {form: proxy|envelope|plain|error}: how the cloud function answers\n"
    "  POST /lab/fault {kind: delay|html|huge|deep|status500|drop, count, delay_ms}: the next answers\n"
    "Payment page: GET /pay/ORDER, POST /pay/ORDER/confirm marks the order paid.\n";

// An empty Error means success, and the first error ends the parsing. Addresses, the secret and
// the key are taken as plain text here and checked in run_account.
Error parse_args(int argc, char** argv, AccountOptions& o, bool& help) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    // i is captured by reference, so taking a value also moves the loop past it. The next argument
    // is taken whatever it looks like, even if it starts with dashes.
    auto value = [&](std::string& out) -> Error {
      if (i + 1 >= argc) return Error(std::string(a) + " needs a value");
      out = argv[++i];
      return {};
    };
    Error err;
    if (a == "-h" || a == "--help") {
      help = true;
    } else if (a == "--listen") {
      err = value(o.listen);
    } else if (a == "--also-listen") {
      std::string v;
      err = value(v);
      o.also_listen.push_back(v);
    } else if (a == "--lambda-listen") {
      err = value(o.lambda_listen);
    } else if (a == "--lambda-function") {
      err = value(o.lambda_function);
    } else if (a == "--lambda-key") {
      err = value(o.lambda_key);
    } else if (a == "--db") {
      err = value(o.db_path);
    } else if (a == "--node-secret") {
      err = value(o.node_secret_hex);
    } else if (a == "--presence-ttl") {
      std::string v;
      err = value(v);
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // The test on err keeps the "needs a value" message, which the empty string would otherwise
      // turn into a range error. n is stored even when it is bad, but the error returned after the
      // chain stops the program from using it.
      if (!err && (v.empty() || *end != 0 || n < 1 || n > 86400)) err = Error("--presence-ttl: want 1..86400 seconds");
      o.presence_ttl = n;
    } else if (a == "--kdf-iterations") {
      std::string v;
      err = value(v);
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (!err && (v.empty() || *end != 0 || n < 1000 || n > 10000000))
        err = Error("--kdf-iterations: want 1000..10000000");
      o.kdf_iterations = static_cast<int>(n);
    } else {
      err = Error("unknown option " + goQuote(a));
    }
    if (err) return err;
  }
  // --help is accepted without --listen; a wrong option beside it is still an error.
  if (!help && o.listen.empty()) return Error("--listen is required");
  return {};
}

bool open_acceptor(asio::io_context& io, const tcp::endpoint& ep, tcp::acceptor& acc, const std::string& what) {
  boost::system::error_code ec;
  acc = tcp::acceptor(io);
  acc.open(ep.protocol(), ec);
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT. Each step here runs only if the ones before it succeeded, so ec keeps the first
  // failure.
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    logf("account: listen on {} ({}): {}", endpointText(ep), what, errorFrom(ec).text());
    return false;
  }
  return true;
}

}  // namespace

}  // namespace varkel::lab

// Returns 2 for wrong arguments, 1 when the database or a listener cannot be opened or another
// exception ends the run, and 0 after --help or a stop by signal.
int run_account(int argc, char** argv) {
  using namespace varkel;
  using namespace varkel::lab;
  AccountOptions opts;
  bool help = false;
  if (Error err = parse_args(argc, argv, opts, help)) {
    std::fprintf(stderr, "varkel-lab account: %s\n%s", err.text().c_str(), kUsage);
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto main_ep = loopback_endpoint("--listen", opts.listen);
  if (!main_ep.ok()) {
    std::fprintf(stderr, "varkel-lab account: %s\n", main_ep.error().text().c_str());
    return 2;
  }
  // All addresses, the secret and the key are checked before the database is opened, so a wrong
  // argument does not leave a new file behind.
  std::vector<tcp::endpoint> also;
  for (const auto& a : opts.also_listen) {
    auto ep = loopback_endpoint("--also-listen", a);
    if (!ep.ok()) {
      std::fprintf(stderr, "varkel-lab account: %s\n", ep.error().text().c_str());
      return 2;
    }
    also.push_back(*ep);
  }
  std::optional<tcp::endpoint> lambda_ep;
  if (!opts.lambda_listen.empty()) {
    auto ep = loopback_endpoint("--lambda-listen", opts.lambda_listen);
    if (!ep.ok()) {
      std::fprintf(stderr, "varkel-lab account: %s\n", ep.error().text().c_str());
      return 2;
    }
    lambda_ep = *ep;
  }

  std::optional<std::string> secret;
  if (!opts.node_secret_hex.empty()) {
    auto raw = hexDecode(opts.node_secret_hex);
    // 80 hex digits are 40 bytes. Text that is not hex or has another length leaves secret empty,
    // and the common test below reports it; the built-in setting is not tried in its place.
    if (raw && raw->size() == 40) secret = std::string(raw->begin(), raw->end());
  } else {
    secret = settings::nodeSecret();
  }
  if (!secret) {
    std::fprintf(stderr, "varkel-lab account: the node-credential secret must be 80 hexadecimal digits\n");
    return 2;
  }

  std::optional<LambdaKey> lambda_key;
  // The name and key of the function are looked up only when its endpoint was asked for, so the
  // server starts without them otherwise.
  if (lambda_ep) {
    if (opts.lambda_function.empty()) opts.lambda_function = settings::lambdaFunction();
    if (opts.lambda_key.empty()) {
      // The option comes before the environment variable. getenv returns null when the variable is
      // unset, and a std::string must not be built from null.
      const char* env = std::getenv("VARKEL_LAMBDA_KEY");
      opts.lambda_key = env != nullptr ? env : "";
    }
    auto key = decode_lambda_key(opts.lambda_key);
    if (!key.ok()) {
      std::fprintf(stderr, "varkel-lab account: --lambda-key: %s\n", key.error().text().c_str());
      return 2;
    }
    lambda_key = *key;
  }

  try {
    // Shared by the connection coroutines and the function endpoint, each of which holds a
    // reference.
    auto backend = std::make_shared<Backend>(opts, *secret);
    backend->open();
    // The single run() call below gives this context one thread, which is what lets Backend do
    // without locks.
    asio::io_context io(1);
    tcp::acceptor main_acc(io);
    // All listeners are opened before the first connection is accepted, so the program either
    // serves every address it was given or exits with 1.
    if (!open_acceptor(io, *main_ep, main_acc, "--listen")) return 1;
    std::vector<tcp::acceptor> also_accs;
    for (const auto& ep : also) {
      tcp::acceptor acc(io);
      if (!open_acceptor(io, ep, acc, "--also-listen")) return 1;
      also_accs.push_back(std::move(acc));
    }
    tcp::acceptor lambda_acc(io);
    if (lambda_ep && !open_acceptor(io, *lambda_ep, lambda_acc, "--lambda-listen")) return 1;

    // Read from the open socket and not from main_ep, because with port 0 only the socket knows
    // the port it was given.
    std::string own = url_of(main_acc.local_endpoint());
    backend->set_site_url(own);
    // The last extra listener is announced. With the main one on port 8080 and another on 8081,
    // the document's "api" names 8081, while the payment and download links stay on 8080.
    backend->set_api_url((also_accs.empty() ? own : url_of(also_accs.back().local_endpoint())) + "api");
    std::string line = "account: listening on " + endpointText(main_acc.local_endpoint());
    for (auto& acc : also_accs) line += ", also " + endpointText(acc.local_endpoint());
    if (lambda_ep) line += ", lambda " + endpointText(lambda_acc.local_endpoint());
    line += " (database " + (opts.db_path.empty() ? std::string("temporary") : goQuote(opts.db_path)) + ")";
    // By now all sockets are listening, so a script that waits for this line can connect at once;
    // the system queues the connection until the accept loops run. The line is also built before
    // the acceptors are moved away below.
    logf("{}", line);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](const boost::system::error_code& err, int sig) {
      if (err) return;
      logf("account: signal {}, shutting down", sig);
      // run() returns without waiting for requests in progress; their connections are dropped.
      io.stop();
    });
    auto serve = [backend](tcp::socket s) { return serve_connection(std::move(s), backend); };
    asio::co_spawn(io, accept_loop(std::move(main_acc), serve), asio::detached);
    for (auto& acc : also_accs) asio::co_spawn(io, accept_loop(std::move(acc), serve), asio::detached);
    if (lambda_ep) {
      // The callback reads the form and the document when it is called and not when it is built,
      // so it reports what /lab/lambda and /lab/config have stored by then.
      auto lambda = std::make_shared<LambdaEndpoint>(*lambda_key, opts.lambda_function, [backend] {
        return LambdaAnswer{backend->lambda_form(), backend->config_document()};
      });
      auto serve_lambda = [lambda](tcp::socket s) { return lambda->serve(std::move(s)); };
      asio::co_spawn(io, accept_loop(std::move(lambda_acc), serve_lambda), asio::detached);
    }
    // Blocks until a signal stops the context; the accept loops keep it supplied with work.
    io.run();
  } catch (const std::exception& e) {
    // Exceptions from opening the database or from setting up the sockets are reported here and
    // give exit status 1.
    logf("account: {}", e.what());
    return 1;
  }
  logf("account: stopped");
  return 0;
}
