#include "lib/jrpc/jrpc.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace varkel::jrpc {

namespace {

const char* kindName(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

Error fieldError(const json& v, const char* field, const char* type) {
  std::string what = kindName(v);
  if (v.is_number()) what += " " + v.dump();
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, field, type));
}

// Reads the first JSON value of text and ignores what follows it, the way a stream decoder
// reading one message does.
Result<json> parseFirst(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error("EOF");
  std::string msg;
  if (auto j = parseFirstJson(text, &msg)) return std::move(*j);
  auto close = msg.find("] ");
  if (msg.rfind("[json.exception.", 0) == 0 && close != std::string::npos) msg = msg.substr(close + 2);
  return Error("json: " + msg);
}

// The unsigned id: a non-negative integer; null or absent leaves out as it is; any other value
// (negative, fractional, a string) is the decoder's "... of type uint64" error.
Error readID(const json& obj, const char* type, uint64_t& out) {
  const json* v = findKey(obj, "id");
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number_unsigned()) return fieldError(*v, type, "uint64");
  out = v->get<uint64_t>();
  return {};
}

}  // namespace

std::string encodeRequest(const Request& req) {
  std::string out = "{\"method\":";
  out += dumpCompact(json(req.method));
  out += ",\"params\":";
  out += req.params.empty() ? std::string("{}") : req.params;
  out += ",\"id\":";
  out += std::to_string(req.id);
  out += '}';
  return out;
}

Result<Response> decodeResponse(std::string_view body) {
  auto parsed = parseFirst(body);
  if (!parsed.ok()) return parsed.error();
  const json& j = *parsed;
  Response resp;
  if (j.is_null()) return resp;
  if (!j.is_object())
    return Error(std::string("json: cannot unmarshal ") + kindName(j) + " into value of type Response");
  if (const json* r = findKey(j, "result")) resp.result = *r;
  if (const json* e = findKey(j, "error"); e != nullptr && !e->is_null()) {
    if (!e->is_string()) return fieldError(*e, "Response.error", "string");
    resp.error = e->get<std::string>();
  }
  if (Error err = readID(j, "Response.id", resp.id)) return err;
  return resp;
}

Result<Request> decodeRequest(std::string_view body) {
  auto parsed = parseFirst(body);
  if (!parsed.ok()) return parsed.error();
  const json& j = *parsed;
  if (!j.is_object())
    return Error(std::string("json: cannot unmarshal ") + kindName(j) + " into value of type Request");
  Request req;
  if (const json* m = findKey(j, "method"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return fieldError(*m, "Request.method", "string");
    req.method = m->get<std::string>();
  }
  if (const json* p = findKey(j, "params"); p != nullptr && !p->is_null()) req.params = dumpCompact(*p);
  if (Error err = readID(j, "Request.id", req.id)) return err;
  return req;
}

std::string encodeResponse(const Response& resp) {
  ordered_json o = ordered_json::object();
  o["id"] = resp.id;
  if (resp.error) {
    o["error"] = *resp.error;
  } else {
    o["result"] = resp.result ? ordered_json(*resp.result) : ordered_json();
  }
  return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<std::string> marshal(const json& v) { return dumpCompact(v); }
Result<std::string> marshal(NoParams) { return std::string("{}"); }
Error unmarshal(const json& j, json& out) {
  out = j;
  return {};
}

Client::Client(std::string endpoint, std::shared_ptr<HttpClient> hc)
    : endpoint_(std::move(endpoint)), hc_(std::move(hc)) {}

// hc_ stays null, which tells CallText to make a client for each call.
Client::Client(std::string endpoint, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), timeout_(timeout) {}

Task<Error> Client::callText(std::string method, std::string paramsJSON, std::function<Error(const json&)> decode) {
  idCounter_++;
  Request req;
  req.method = method;
  req.params = std::move(paramsJSON);
  req.id = idCounter_;

  HttpRequest http;
  http.method = "POST";
  http.url = endpoint_;
  http.headers.emplace_back("Content-Type", "application/json");
  http.body = encodeRequest(req);

  std::shared_ptr<HttpClient> hc = hc_;
  if (!hc) {
    HttpClientOptions opts;
    opts.timeout = timeout_;
    hc = std::make_shared<HttpClient>(co_await asio::this_coro::executor, opts);
  }
  auto answer = co_await hc->request(std::move(http));
  if (!answer.ok()) co_return wrap(fmt::format("jrpc: {}: ", method), answer.error());
  if (answer->status != 200) {
    co_return Error(fmt::format("jrpc: {}: http {}: {}", method, answer->status, answer->body));
  }
  auto resp = decodeResponse(answer->body);
  if (!resp.ok()) co_return wrap(fmt::format("jrpc: {}: bad response: ", method), resp.error());
  if (resp->error) co_return Error(*resp->error);
  if (!decode) co_return Error();
  // A result wanted but not sent decodes as empty input.
  if (!resp->result) co_return Error("unexpected end of JSON input");
  co_return decode(*resp->result);
}

}  // namespace varkel::jrpc
