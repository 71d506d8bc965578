#include "lib/protocol/protocol.h"

#include <cmath>
#include <concepts>
#include <limits>
#include <string>
#include <type_traits>

namespace varkel::protocol {

namespace {

// ---- fields -----------------------------------------------------------------------------------
// Each record names its fields once, in wire order; the writer and the reader below both walk
// that list. kOmitEmpty marks the fields left out of the text when empty.

constexpr bool kOmitEmpty = true;

#define VARKEL_FIELDS(T)                                    \
  constexpr const char* recordName(const T*) { return #T; } \
  template <class V, class R>                               \
  requires std::same_as<std::remove_const_t<R>, T>          \
  void fields(V& v, R& r)

// The order of these lines is the key order of the written text. Reading looks keys up by name and
// does not depend on it.
VARKEL_FIELDS(Token) {
  v.u64("uid", r.uid);
  v.i64("exp", r.exp);
  v.str("comment", r.comment, kOmitEmpty);
  v.sig("sig", r.sig);
}

VARKEL_FIELDS(ExitDescriptor) {
  v.str("hostname", r.hostname);
  v.strings("addrs", r.addrs);
  v.f64("cost_per_gb", r.costPerGB);
  v.sig("sig", r.sig);
}

VARKEL_FIELDS(BridgeDescriptor) {
  v.str("name", r.name);
  v.str("addr", r.addr);
  v.str("notes", r.notes, kOmitEmpty);
}

VARKEL_FIELDS(RouteResponse) {
  // Nested records go through their own field list, so an error inside names the inner record and
  // field.
  v.record("exit", r.exit);
  v.list("bridges", r.bridges);
}

VARKEL_FIELDS(RegisterResponse) {
  v.u64("uid", r.uid);
  v.str("secret", r.secret);
}

VARKEL_FIELDS(AuthRequest) {
  v.u64("uid", r.uid);
  v.str("secret", r.secret);
}

VARKEL_FIELDS(AuthResponse) { v.record("token", r.token); }
VARKEL_FIELDS(GetRoutesRequest) { v.record("token", r.token); }
VARKEL_FIELDS(GetNodesRequest) { v.record("token", r.token); }

VARKEL_FIELDS(NodeDescriptor) {
  v.str("id", r.id);
  v.str("name", r.name);
  v.str("protocol", r.protocol);
  v.str("address", r.address);
  v.i64("port", r.port);
  v.str("country", r.country);
  v.str("city", r.city, kOmitEmpty);
  v.str("uuid", r.uuid, kOmitEmpty);
  v.str("network", r.network);
  v.str("type", r.type);
  // Written even when false; only the fields passed with kOmitEmpty, and an empty extra, disappear
  // from the text.
  v.boolean("tls", r.tls);
  v.str("sni", r.sni, kOmitEmpty);
  v.str("host", r.host, kOmitEmpty);
  v.str("path", r.path, kOmitEmpty);
  v.object("extra", r.extra);
  v.sig("sig", r.sig);
}

VARKEL_FIELDS(GetNodesResponse) { v.list("nodes", r.nodes); }

VARKEL_FIELDS(ExitRoute) {
  // The JSON key differs from the member name here. Type errors are built from the key, so they
  // say ExitRoute.host.
  v.str("host", r.hostname);
  v.record("token", r.token);
}

#undef VARKEL_FIELDS

// ---- writing ----------------------------------------------------------------------------------
// Records are built as ordered_json so the text keeps the field order of the records.

template <class T>
ordered_json write(const T& v);
// Both overloads are declared before Writer because its record and list members call them. For a
// vector argument this one is more specialised and wins over the plain record form.
template <class T>
ordered_json write(const std::vector<T>& v);

class Writer {
 public:
  // Starts as an object rather than null, so a record whose fields were all left out would still
  // be written as {}.
  ordered_json out = ordered_json::object();

  void str(const char* key, const std::string& s, bool omitEmpty = false) {
    if (!omitEmpty || !s.empty()) out[key] = s;
  }
  void u64(const char* key, uint64_t n) { out[key] = n; }
  void i64(const char* key, int64_t n) { out[key] = n; }
  void f64(const char* key, double d) { out[key] = d; }
  void boolean(const char* key, bool b) { out[key] = b; }
  void sig(const char* key, const Signature& s) {
    // Built element by element so the bytes travel as numbers; reading them back as unsigned
    // integers is what Reader::sig demands.
    ordered_json a = ordered_json::array();
    for (uint8_t b : s) a.push_back(b);
    out[key] = std::move(a);
  }
  void strings(const char* key, const std::vector<std::string>& v) {
    ordered_json a = ordered_json::array();
    for (const auto& s : v) a.push_back(s);
    out[key] = std::move(a);
  }
  // A protocol-options object: left out when null or empty.
  void object(const char* key, const json& j) {
    // The source is a json with sorted keys, so the members of this object come out sorted, unlike
    // the record's own fields.
    if (!j.is_null() && !j.empty()) out[key] = ordered_json(j);
  }
  template <class T>
  void record(const char* key, const T& r) {
    out[key] = write(r);
  }
  template <class T>
  void list(const char* key, const std::vector<T>& v) {
    out[key] = write(v);
  }
};

template <class T>
ordered_json write(const T& v) {
  Writer w;
  fields(w, v);
  // The explicit move matters: out is a member of w, not a local variable, so a plain return would
  // copy the whole tree.
  return std::move(w.out);
}

template <class T>
ordered_json write(const std::vector<T>& v) {
  // Starting from array() makes an empty vector come out as [] instead of null.
  ordered_json a = ordered_json::array();
  for (const auto& item : v) a.push_back(write(item));
  return a;
}

// JSON has no NaN or infinity; writing them as null would silently change the value.
Error checkFinite(const ordered_json& j) {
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
        if (Error err = checkFinite(e)) return err;
      }
      return {};
    default: return {};
  }
}

template <class T>
Result<std::string> marshalRecord(const T& v) {
  ordered_json j = write(v);
  if (Error err = checkFinite(j)) return err;
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// ---- reading ----------------------------------------------------------------------------------

const char* kindName(const json& j) {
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
std::string valueDesc(const json& j) {
  if (j.is_number()) return "number " + j.dump();
  return kindName(j);
}

Error typeError(const std::string& what, const std::string& field, const char* goType) {
  return Error("json: cannot unmarshal " + what + " into field " + field + " of type " + goType);
}

Error topError(const json& j, const char* type) {
  return Error(std::string("json: cannot unmarshal ") + kindName(j) + " into value of type " + type);
}

// Reads the members of one JSON object into a record; remembers the first error.
class Reader {
 public:
  Reader(const json& j, const char* type) : j_(j), type_(type) {
    if (!j.is_null() && !j.is_object()) err_ = topError(j, type);
  }

  Error done() { return err_; }

  void str(const char* key, std::string& out, bool /*omitEmpty*/ = false) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(kindName(*v), key, "string");
    out = v->get<std::string>();
  }

  void u64(const char* key, uint64_t& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_number()) return fail(kindName(*v), key, "uint64");
    if (!v->is_number_unsigned()) return fail(valueDesc(*v), key, "uint64");
    out = v->get<uint64_t>();
  }

  void i64(const char* key, int64_t& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_number()) return fail(kindName(*v), key, "int64");
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      fail(valueDesc(*v), key, "int64");
    }
  }

  void f64(const char* key, double& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_number()) return fail(kindName(*v), key, "float64");
    out = v->get<double>();
  }

  void boolean(const char* key, bool& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return fail(kindName(*v), key, "bool");
    out = v->get<bool>();
  }

  void sig(const char* key, Signature& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(kindName(*v), key, "[64]uint8");
    std::size_t i = 0;
    for (const auto& e : *v) {
      if (e.is_null()) {
        i++;
        continue;
      }
      if (!e.is_number()) return fail(kindName(e), key, "uint8");
      if (!e.is_number_unsigned() || e.get<uint64_t>() > 255) return fail(valueDesc(e), key, "uint8");
      // Elements beyond the 64 bytes are checked like the others, then dropped.
      if (i < out.size()) out[i] = static_cast<uint8_t>(e.get<uint64_t>());
      i++;
    }
  }

  void strings(const char* key, std::vector<std::string>& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(kindName(*v), key, "[]string");
    for (const auto& e : *v) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!e.is_string()) return fail(kindName(e), key, "string");
      out.push_back(e.get<std::string>());
    }
  }

  void object(const char* key, json& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_object()) return fail(kindName(*v), key, "map[string]any");
    out = *v;
  }

  template <class T>
  void record(const char* key, T& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    // The inner error replaces nothing: get returns null once err_ is set, so this line is reached
    // only while it is still empty.
    if (Error e = unmarshal(*v, out)) err_ = e;
  }

  template <class T>
  void list(const char* key, std::vector<T>& out) {
    const json* v = get(key);
    if (v == nullptr) return;
    if (!v->is_array())
      return fail(kindName(*v), key, ("[]" + std::string(recordName(static_cast<const T*>(nullptr)))).c_str());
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
    const json* v = findKey(j_, key);
    if (v == nullptr || v->is_null()) return nullptr;
    return v;
  }

  void fail(const std::string& what, const char* key, const char* goType) {
    if (!err_) err_ = typeError(what, std::string(type_) + "." + key, goType);
  }

  // Held by reference, so the JSON value must outlive the reader.
  const json& j_;
  const char* type_;
  Error err_;
};

// ---- base64url --------------------------------------------------------------------------------

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64urlEncode(std::string_view in) {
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

int b64urlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool base64urlDecode(std::string_view in, std::string& out) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  if (in.size() % 4 == 1) return false;
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = b64urlValue(c);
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

Result<json> parseStrict(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) { return Error("unexpected end of JSON input"); }
  std::string msg;
  if (auto j = parseJSON(text, &msg)) return std::move(*j);
  // nlohmann prefixes "[json.exception.parse_error.101] "; keep the readable rest.
  auto close = msg.find("] ");
  if (msg.rfind("[json.exception.", 0) == 0 && close != std::string::npos) msg = msg.substr(close + 2);
  return Error("json: " + msg);
}

}  // namespace detail

// ---- public JSON form ---------------------------------------------------------------------------

template <class T>
Error readRecord(const json& j, T& out) {
  out = T{};
  Reader r(j, recordName(&out));
  fields(r, out);
  return r.done();
}

// T names a type here, which parentheses cannot wrap.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VARKEL_RECORD(T)                                               \
  json to_json(const T& v) { return json(write(v)); }                  \
  Result<std::string> marshal(const T& v) { return marshalRecord(v); } \
  Error unmarshal(const json& j, T& out) { return readRecord(j, out); }
// NOLINTEND(bugprone-macro-parentheses)

VARKEL_RECORD(Token)
VARKEL_RECORD(ExitDescriptor)
VARKEL_RECORD(BridgeDescriptor)
VARKEL_RECORD(RouteResponse)
VARKEL_RECORD(RegisterResponse)
VARKEL_RECORD(AuthRequest)
VARKEL_RECORD(AuthResponse)
VARKEL_RECORD(GetRoutesRequest)
VARKEL_RECORD(GetNodesRequest)
VARKEL_RECORD(NodeDescriptor)
VARKEL_RECORD(GetNodesResponse)
VARKEL_RECORD(ExitRoute)
#undef VARKEL_RECORD

Result<std::string> marshal(const std::vector<NodeDescriptor>& v) { return marshalRecord(v); }

Error unmarshal(const json& j, std::vector<NodeDescriptor>& out) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return topError(j, "[]NodeDescriptor");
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
  return std::string(kTargetPrefix) + base64urlEncode(*text);
}

Result<ExitRoute> decodeTarget(std::string_view target) {
  if (target.substr(0, kTargetPrefix.size()) != kTargetPrefix) {
    return Error("protocol: exit route without the \"halvex-exit:\" prefix");
  }
  std::string raw;
  if (!base64urlDecode(target.substr(kTargetPrefix.size()), raw)) {
    return Error("protocol: exit route is not base64url");
  }
  ExitRoute route;
  if (Error err = unmarshalText(raw, route)) return wrap("protocol: exit route: ", err);
  return route;
}

HostPort SplitHostPort(std::string_view s) {
  auto i = s.rfind(':');
  // Covers no colon, an empty host (":80") and an empty port ("db:"). The default HostPort has ok
  // false and both parts empty.
  if (i == std::string_view::npos || i == 0 || i + 1 == s.size()) return {};
  return HostPort{std::string(s.substr(0, i)), std::string(s.substr(i + 1)), true};
}

}  // namespace varkel::protocol
