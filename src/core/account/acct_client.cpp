#include "core/account/acct_client.h"

#include <mutex>
#include <utility>

#include "lib/base/gofmt.h"
#include "lib/base/text.h"

namespace varkel::account {

namespace {

Error badResponse(std::string_view body, const std::string& cause) {
  // The quoted body and the cause together never carry more than kAcctMaxEcho bytes of the answer.
  std::string quoted = goQuote(cutUTF8(text::trimSpace(body), 120));
  std::string text = "bad backend response: " + quoted + " (" + cutUTF8(cause, kAcctMaxEcho - 120) + ")";
  return Error(kAcctBadResponse).wrapAs(std::move(text));
}

// One exchange on the loop.
Task<Result<HttpResponse>> sendWith(std::shared_ptr<HttpClient> client, HttpRequest req) {
  co_return co_await client->request(std::move(req));
}

std::shared_ptr<HttpClient> makeClient(const asio::any_io_executor& ex, bool jar) {
  HttpClientOptions o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAcctTimeout);
  o.cookieJar = jar;
  // An answer is read up to the cap and the rest left unread: an oversized answer then fails to
  // decode like any other broken one, and the base is not suspected.
  o.maxBody = kAcctMaxAnswer;
  o.cutBody = true;
  return std::make_shared<HttpClient>(ex, o);
}

std::string withSlash(std::string_view url) {
  std::string s(url);
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

}  // namespace

std::string cutUTF8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t end = n;
  // Step back over continuation bytes so a multi-byte character is not split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return std::string(s.substr(0, end));
}

bool tokenSendable(std::string_view token) {
  for (char c : token) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return false;
  }
  return true;
}

Result<ApiResp> decodeEnvelope(std::string_view body) {
  std::string perr;
  auto j = parseJSON(body, &perr);
  if (!j) return badResponse(body, perr);
  if (!j->is_object()) return badResponse(body, "envelope is not a JSON object");
  ApiResp r;
  if (const json* c = findKey(*j, "code"); c != nullptr && !c->is_null()) {
    if (c->is_number_integer()) {
      r.code = c->get<int64_t>();
    } else if (c->is_number_unsigned()) {
      return badResponse(body, "code out of range");
    } else {
      return badResponse(body, "code is not an integer");
    }
  }
  if (const json* m = findKey(*j, "msg"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return badResponse(body, "msg is not a string");
    r.msg = m->get<std::string>();
  }
  if (const json* d = findKey(*j, "data"); d != nullptr) r.data = *d;
  return r;
}

std::string splitField(const json& data) {
  if (!data.is_object()) return "";
  const json* f = findKey(data, "field");
  if (f == nullptr || !f->is_string()) return "";
  return f->get<std::string>();
}

bool acctTransportError(const Error& err) { return !err.ok() && !err.is(kAcctBadToken) && !err.is(kAcctBadResponse); }

AcctClient::AcctClient(const asio::any_io_executor& ex, std::string_view base)
    : base_(withSlash(base)), jc_(makeClient(ex, true)), pc_(makeClient(ex, false)) {
  send_ = [this](bool jar, HttpRequest req) { return sendWith(jar ? jc_ : pc_, std::move(req)); };
}

AcctClient::AcctClient(Sender sender, std::string_view base) : base_(withSlash(base)), send_(std::move(sender)) {}

void AcctClient::setBase(std::string_view url) {
  if (url.empty()) return;
  std::string b = withSlash(url);
  std::unique_lock lk(baseMu_);
  base_ = std::move(b);
}

std::string AcctClient::currentBase() const {
  std::shared_lock lk(baseMu_);
  return base_;
}

Task<AcctResult> AcctClient::attempt(const AcctRequest& in) {
  AcctResult out;
  // The token goes into a header as it is; a control byte there could end the header early.
  if (!in.token.empty() && !tokenSendable(in.token)) {
    out.err = Error(kAcctBadToken);
    co_return out;
  }
  HttpRequest req;
  req.method = in.method;
  req.url = currentBase() + in.path;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!in.token.empty()) req.headers.emplace_back("Authorization", "Bearer " + in.token);
  if (in.body) req.body = dumpCompact(*in.body);

  Result<HttpResponse> resp = co_await send_(in.jar, std::move(req));
  if (!resp.ok()) {
    out.err = resp.error();
    co_return out;
  }
  std::string_view body = resp->body;
  if (body.size() > kAcctMaxAnswer) body = body.substr(0, kAcctMaxAnswer);
  auto env = decodeEnvelope(body);
  if (!env.ok()) {
    out.err = env.error();
    co_return out;
  }
  out.code = env->code;
  out.msg = std::move(env->msg);
  out.data = std::move(env->data);
  co_return out;
}

Task<AcctResult> AcctClient::call(AcctRequest req) {
  std::string before = currentBase();
  AcctResult first = co_await attempt(req);
  if (acctTransportError(first.err) && refresh) {
    bool changed = co_await refresh(before);
    // Only a GET, or a request that never reached the old base, is sent again: an order, a
    // withdrawal or a check-in that the old base may have carried out must not happen twice.
    bool repeatable = req.method == "GET" || httpNotConnected(first.err);
    if (changed && repeatable) co_return co_await attempt(req);
  }
  co_return first;
}

}  // namespace varkel::account
