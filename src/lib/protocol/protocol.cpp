#include "lib/protocol/protocol.h"

#include <cmath>
#include <limits>
#include <string>

namespace varkel::protocol {

namespace {

// ---- writing ----------------------------------------------------------------------------------
// Records are built as ordered_json so the text keeps the field order of the records.

ordered_json sig_json(const Signature& s) {
  ordered_json a = ordered_json::array();
  for (uint8_t b : s) a.push_back(b);
  return a;
}

ordered_json strings_json(const std::vector<std::string>& v) {
  ordered_json a = ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

ordered_json write(const Token& v) {
  ordered_json o = ordered_json::object();
  o["uid"] = v.uid;
  o["exp"] = v.exp;
  if (!v.comment.empty()) o["comment"] = v.comment;
  o["sig"] = sig_json(v.sig);
  return o;
}

ordered_json write(const ExitDescriptor& v) {
  ordered_json o = ordered_json::object();
  o["hostname"] = v.hostname;
  o["addrs"] = strings_json(v.addrs);
  o["cost_per_gb"] = v.cost_per_gb;
  o["sig"] = sig_json(v.sig);
  return o;
}

ordered_json write(const BridgeDescriptor& v) {
  ordered_json o = ordered_json::object();
  o["name"] = v.name;
  o["addr"] = v.addr;
  if (!v.notes.empty()) o["notes"] = v.notes;
  return o;
}

ordered_json write(const RouteResponse& v) {
  ordered_json o = ordered_json::object();
  o["exit"] = write(v.exit);
  ordered_json a = ordered_json::array();
  for (const auto& b : v.bridges) a.push_back(write(b));
  o["bridges"] = std::move(a);
  return o;
}

ordered_json write(const RegisterResponse& v) {
  ordered_json o = ordered_json::object();
  o["uid"] = v.uid;
  o["secret"] = v.secret;
  return o;
}

ordered_json write(const AuthRequest& v) {
  ordered_json o = ordered_json::object();
  o["uid"] = v.uid;
  o["secret"] = v.secret;
  return o;
}

ordered_json write(const AuthResponse& v) {
  ordered_json o = ordered_json::object();
  o["token"] = write(v.token);
  return o;
}

ordered_json write(const GetRoutesRequest& v) {
  ordered_json o = ordered_json::object();
  o["token"] = write(v.token);
  return o;
}

ordered_json write(const GetNodesRequest& v) {
  ordered_json o = ordered_json::object();
  o["token"] = write(v.token);
  return o;
}

ordered_json write(const NodeDescriptor& v) {
  ordered_json o = ordered_json::object();
  o["id"] = v.id;
  o["name"] = v.name;
  o["protocol"] = v.protocol;
  o["address"] = v.address;
  o["port"] = v.port;
  o["country"] = v.country;
  if (!v.city.empty()) o["city"] = v.city;
  if (!v.uuid.empty()) o["uuid"] = v.uuid;
  o["network"] = v.network;
  o["type"] = v.type;
  o["tls"] = v.tls;
  if (!v.sni.empty()) o["sni"] = v.sni;
  if (!v.host.empty()) o["host"] = v.host;
  if (!v.path.empty()) o["path"] = v.path;
  if (!v.extra.is_null() && !v.extra.empty()) o["extra"] = ordered_json(v.extra);
  o["sig"] = sig_json(v.sig);
  return o;
}

ordered_json write(const std::vector<NodeDescriptor>& v) {
  ordered_json a = ordered_json::array();
  for (const auto& n : v) a.push_back(write(n));
  return a;
}

ordered_json write(const GetNodesResponse& v) {
  ordered_json o = ordered_json::object();
  o["nodes"] = write(v.nodes);
  return o;
}

ordered_json write(const ExitRoute& v) {
  ordered_json o = ordered_json::object();
  o["host"] = v.hostname;
  o["token"] = write(v.token);
  return o;
}

// JSON has no NaN or infinity; writing them as null would silently change the value.
Error check_finite(const ordered_json& j) {
  switch (j.type()) {
    case ordered_json::value_t::number_float: {
      double d = j.get<double>();
      if (std::isnan(d)) return Error("json: unsupported value: NaN");
      if (std::isinf(d)) return Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      return {};
    }
    case ordered_json::value_t::array:
    case ordered_json::value_t::object:
      for (const auto& e : j) {
        if (Error err = check_finite(e)) return err;
      }
      return {};
    default:
      return {};
  }
}

template <class T>
Result<std::string> marshal_record(const T& v) {
  ordered_json j = write(v);
  if (Error err = check_finite(j)) return err;
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// ---- reading ----------------------------------------------------------------------------------

const char* kind_name(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::binary: return "binary";
    case json::value_t::discarded: return "value";
    default: return "number";
  }
}

// The value's description in a type error: "string", or "number 300" for a number out of range.
std::string value_desc(const json& j) {
  if (j.is_number()) return "number " + j.dump();
  return kind_name(j);
}

Error type_error(const std::string& what, const std::string& field, const char* go_type) {
  return Error("json: cannot unmarshal " + what + " into field " + field + " of type " + go_type);
}

Error top_error(const json& j, const char* type) {
  return Error(std::string("json: cannot unmarshal ") + kind_name(j) + " into value of type " + type);
}

// Reads the members of one JSON object into a record; remembers the first error.
class Reader {
 public:
  Reader(const json& j, const char* type) : j_(j), type_(type) {
    if (!j.is_null() && !j.is_object()) err_ = top_error(j, type);
  }

  Error done() { return err_; }

  void str(const char* key, std::string& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(kind_name(*v), key, "string");
    out = v->get<std::string>();
  }

  void u64(const char* key, uint64_t& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_number()) return fail(kind_name(*v), key, "uint64");
    if (!v->is_number_unsigned()) return fail(value_desc(*v), key, "uint64");
    out = v->get<uint64_t>();
  }

  void i64(const char* key, int64_t& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_number()) return fail(kind_name(*v), key, "int64");
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      fail(value_desc(*v), key, "int64");
    }
  }

  void f64(const char* key, double& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_number()) return fail(kind_name(*v), key, "float64");
    out = v->get<double>();
  }

  void boolean(const char* key, bool& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return fail(kind_name(*v), key, "bool");
    out = v->get<bool>();
  }

  void sig(const char* key, Signature& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(kind_name(*v), key, "[64]uint8");
    std::size_t i = 0;
    for (const auto& e : *v) {
      if (e.is_null()) {
        i++;
        continue;
      }
      if (!e.is_number()) return fail(kind_name(e), key, "uint8");
      if (!e.is_number_unsigned() || e.get<uint64_t>() > 255) return fail(value_desc(e), key, "uint8");
      // Elements beyond the 64 bytes are checked like the others, then dropped.
      if (i < out.size()) out[i] = static_cast<uint8_t>(e.get<uint64_t>());
      i++;
    }
  }

  void strings(const char* key, std::vector<std::string>& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(kind_name(*v), key, "[]string");
    for (const auto& e : *v) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!e.is_string()) return fail(kind_name(e), key, "string");
      out.push_back(e.get<std::string>());
    }
  }

  void object(const char* key, json& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_object()) return fail(kind_name(*v), key, "map[string]any");
    out = *v;
  }

  template <class T>
  void record(const char* key, T& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (Error e = unmarshal(*v, out)) err_ = e;
  }

  template <class T>
  void list(const char* key, std::vector<T>& out, const char* go_type) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(kind_name(*v), key, go_type);
    for (const auto& e : *v) {
      T item{};
      if (Error err = unmarshal(e, item)) {
        err_ = err;
        return;
      }
      out.push_back(std::move(item));
    }
  }

 private:
  // The member for key, or nullptr when absent, null, or reading has already failed.
  const json* get(const char* key) {
    if (err_ || !j_.is_object()) return nullptr;
    const json* v = find_key(j_, key);
    if (v == nullptr || v->is_null()) return nullptr;
    return v;
  }

  void fail(const std::string& what, const char* key, const char* go_type) {
    if (!err_) err_ = type_error(what, std::string(type_) + "." + key, go_type);
  }

  const json& j_;
  const char* type_;
  Error err_;
};

// ---- base64url --------------------------------------------------------------------------------

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kB64Url[v >> 18 & 63];
    out += kB64Url[v >> 12 & 63];
    out += kB64Url[v >> 6 & 63];
    out += kB64Url[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kB64Url[v >> 18 & 63];
    out += kB64Url[v >> 12 & 63];
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kB64Url[v >> 18 & 63];
    out += kB64Url[v >> 12 & 63];
    out += kB64Url[v >> 6 & 63];
  }
  return out;
}

int b64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool base64url_decode(std::string_view in, std::string& out) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  if (in.size() % 4 == 1) return false;
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = b64url_value(c);
    if (v < 0) return false;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits must be zero, so every text has exactly one decoding.
  return (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace

namespace detail {

Result<json> parse_strict(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error("unexpected end of JSON input");
  }
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep the readable rest.
    std::string msg = e.what();
    auto close = msg.find("] ");
    if (msg.rfind("[json.exception.", 0) == 0 && close != std::string::npos) msg = msg.substr(close + 2);
    return Error("json: " + msg);
  }
}

}  // namespace detail

// ---- public JSON form ---------------------------------------------------------------------------

#define VARKEL_RECORD_WRITERS(T)                                   \
  json to_json(const T& v) { return json(write(v)); }              \
  Result<std::string> marshal(const T& v) { return marshal_record(v); }

VARKEL_RECORD_WRITERS(Token)
VARKEL_RECORD_WRITERS(ExitDescriptor)
VARKEL_RECORD_WRITERS(BridgeDescriptor)
VARKEL_RECORD_WRITERS(RouteResponse)
VARKEL_RECORD_WRITERS(RegisterResponse)
VARKEL_RECORD_WRITERS(AuthRequest)
VARKEL_RECORD_WRITERS(AuthResponse)
VARKEL_RECORD_WRITERS(GetRoutesRequest)
VARKEL_RECORD_WRITERS(GetNodesRequest)
VARKEL_RECORD_WRITERS(NodeDescriptor)
VARKEL_RECORD_WRITERS(GetNodesResponse)
VARKEL_RECORD_WRITERS(ExitRoute)
#undef VARKEL_RECORD_WRITERS

Result<std::string> marshal(const std::vector<NodeDescriptor>& v) { return marshal_record(v); }

Error unmarshal(const json& j, Token& out) {
  out = Token{};
  Reader r(j, "Token");
  r.u64("uid", out.uid);
  r.i64("exp", out.exp);
  r.str("comment", out.comment);
  r.sig("sig", out.sig);
  return r.done();
}

Error unmarshal(const json& j, ExitDescriptor& out) {
  out = ExitDescriptor{};
  Reader r(j, "ExitDescriptor");
  r.str("hostname", out.hostname);
  r.strings("addrs", out.addrs);
  r.f64("cost_per_gb", out.cost_per_gb);
  r.sig("sig", out.sig);
  return r.done();
}

Error unmarshal(const json& j, BridgeDescriptor& out) {
  out = BridgeDescriptor{};
  Reader r(j, "BridgeDescriptor");
  r.str("name", out.name);
  r.str("addr", out.addr);
  r.str("notes", out.notes);
  return r.done();
}

Error unmarshal(const json& j, RouteResponse& out) {
  out = RouteResponse{};
  Reader r(j, "RouteResponse");
  r.record("exit", out.exit);
  r.list("bridges", out.bridges, "[]BridgeDescriptor");
  return r.done();
}

Error unmarshal(const json& j, RegisterResponse& out) {
  out = RegisterResponse{};
  Reader r(j, "RegisterResponse");
  r.u64("uid", out.uid);
  r.str("secret", out.secret);
  return r.done();
}

Error unmarshal(const json& j, AuthRequest& out) {
  out = AuthRequest{};
  Reader r(j, "AuthRequest");
  r.u64("uid", out.uid);
  r.str("secret", out.secret);
  return r.done();
}

Error unmarshal(const json& j, AuthResponse& out) {
  out = AuthResponse{};
  Reader r(j, "AuthResponse");
  r.record("token", out.token);
  return r.done();
}

Error unmarshal(const json& j, GetRoutesRequest& out) {
  out = GetRoutesRequest{};
  Reader r(j, "GetRoutesRequest");
  r.record("token", out.token);
  return r.done();
}

Error unmarshal(const json& j, GetNodesRequest& out) {
  out = GetNodesRequest{};
  Reader r(j, "GetNodesRequest");
  r.record("token", out.token);
  return r.done();
}

Error unmarshal(const json& j, NodeDescriptor& out) {
  out = NodeDescriptor{};
  Reader r(j, "NodeDescriptor");
  r.str("id", out.id);
  r.str("name", out.name);
  r.str("protocol", out.protocol);
  r.str("address", out.address);
  r.i64("port", out.port);
  r.str("country", out.country);
  r.str("city", out.city);
  r.str("uuid", out.uuid);
  r.str("network", out.network);
  r.str("type", out.type);
  r.boolean("tls", out.tls);
  r.str("sni", out.sni);
  r.str("host", out.host);
  r.str("path", out.path);
  r.object("extra", out.extra);
  r.sig("sig", out.sig);
  return r.done();
}

Error unmarshal(const json& j, GetNodesResponse& out) {
  out = GetNodesResponse{};
  Reader r(j, "GetNodesResponse");
  r.list("nodes", out.nodes, "[]NodeDescriptor");
  return r.done();
}

Error unmarshal(const json& j, ExitRoute& out) {
  out = ExitRoute{};
  Reader r(j, "ExitRoute");
  r.str("host", out.hostname);
  r.record("token", out.token);
  return r.done();
}

Error unmarshal(const json& j, std::vector<NodeDescriptor>& out) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return top_error(j, "[]NodeDescriptor");
  for (const auto& e : j) {
    NodeDescriptor n;
    if (Error err = unmarshal(e, n)) return err;
    out.push_back(std::move(n));
  }
  return {};
}

// ---- exit-route target, host:port ---------------------------------------------------------------

std::string ExitRoute::EncodeTarget() const {
  auto text = marshal(*this);
  if (!text.ok()) return std::string(kTargetPrefix) + "encoding-error";
  return std::string(kTargetPrefix) + base64url_encode(*text);
}

Result<ExitRoute> DecodeTarget(std::string_view target) {
  if (target.substr(0, kTargetPrefix.size()) != kTargetPrefix) {
    return Error("protocol: exit route without the \"halvex-exit:\" prefix");
  }
  std::string raw;
  if (!base64url_decode(target.substr(kTargetPrefix.size()), raw)) {
    return Error("protocol: exit route is not base64url");
  }
  ExitRoute route;
  if (Error err = unmarshal_text(raw, route)) return wrap("protocol: exit route: ", err);
  return route;
}

HostPort SplitHostPort(std::string_view s) {
  auto i = s.rfind(':');
  if (i == std::string_view::npos || i == 0 || i + 1 == s.size()) return {};
  return HostPort{std::string(s.substr(0, i)), std::string(s.substr(i + 1)), true};
}

}  // namespace varkel::protocol
