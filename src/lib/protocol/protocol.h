// Records exchanged with the broker and the exit, the one node record of the system, the exit-route
// target text, the host:port split, and the header of SOCKS5 UDP datagrams.
//
// JSON form: records are written with the keys below, in field order, keys marked "omitted when
// empty" left out when their value is empty. Reading matches keys case-insensitively (an exact match
// wins), ignores unknown keys, leaves missing keys (and JSON null) at the zero value, and rejects a
// value of the wrong JSON type with a decoder error ("json: cannot unmarshal string into field
// Token.uid of type uint64"). A 64-byte signature travels as an array of 64 integers 0-255; an
// array of another length is read anyway (missing bytes stay 0, extra ones are dropped).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/error.h"
#include "lib/base/json.h"

namespace varkel::protocol {

using Signature = std::array<uint8_t, 64>;

// The broker's proof that a user may use an exit.
// {"uid", "exp" (Unix seconds), "comment" (omitted when empty), "sig"}
struct Token {
  uint64_t uid = 0;
  int64_t exp = 0;
  std::string comment;
  Signature sig{};
  bool operator==(const Token&) const = default;
};

// The exit server the broker granted. {"hostname", "addrs", "cost_per_gb", "sig"}
struct ExitDescriptor {
  std::string hostname;
  std::vector<std::string> addrs;
  double costPerGB = 0;
  Signature sig{};
  bool operator==(const ExitDescriptor&) const = default;
};

// One obfuscated entry point in front of the exit. {"name", "addr", "notes" (omitted when empty)}
struct BridgeDescriptor {
  std::string name;
  std::string addr;  // host:port of the bridge's TCP listener
  std::string notes;
  bool operator==(const BridgeDescriptor&) const = default;
};

// {"exit", "bridges"}: bridges in the broker's order of preference.
struct RouteResponse {
  ExitDescriptor exit;
  std::vector<BridgeDescriptor> bridges;
  bool operator==(const RouteResponse&) const = default;
};

// "v1.register_user" result. {"uid", "secret"}
struct RegisterResponse {
  uint64_t uid = 0;
  std::string secret;
  bool operator==(const RegisterResponse&) const = default;
};

// "v1.authenticate" parameters and result. {"uid", "secret"} / {"token"}
struct AuthRequest {
  uint64_t uid = 0;
  std::string secret;
  bool operator==(const AuthRequest&) const = default;
};
struct AuthResponse {
  Token token;
  bool operator==(const AuthResponse&) const = default;
};

// "v1.get_routes" and "v1.get_nodes" parameters. {"token"}
struct GetRoutesRequest {
  Token token;
  bool operator==(const GetRoutesRequest&) const = default;
};
struct GetNodesRequest {
  Token token;
  bool operator==(const GetNodesRequest&) const = default;
};

// One node the client can dial directly (broker node list, account nodes, the direct node).
// {"id", "name", "protocol", "address", "port", "country", "city"*, "uuid"*, "network", "type",
//  "tls", "sni"*, "host"*, "path"*, "extra"*, "sig"}  (* omitted when empty)
struct NodeDescriptor {
  std::string id;
  std::string name;
  std::string protocol;  // looked up exactly in the transport registry; "vmess" is served
  std::string address;   // host name or IP literal, IPv6 without brackets
  int64_t port = 0;
  std::string country;
  std::string city;
  std::string uuid;     // VMess user id
  std::string network;  // "" or "tcp"
  std::string type;
  bool tls = false;
  std::string sni;
  std::string host;
  std::string path;
  // Protocol options, a JSON object or null: "alterID"/"alterid" (number), "security" (text).
  json extra;
  Signature sig{};
  bool operator==(const NodeDescriptor&) const = default;
};

// {"nodes"}
struct GetNodesResponse {
  std::vector<NodeDescriptor> nodes;
  bool operator==(const GetNodesResponse&) const = default;
};

// What a multiplexed stream is opened for. {"host" (the granted exit's hostname), "token"}
struct ExitRoute {
  std::string hostname;
  Token token;
  bool operator==(const ExitRoute&) const = default;

  // "halvex-exit:" + base64url without padding of the route's JSON;
  // "halvex-exit:encoding-error" when the route cannot be marshalled.
  std::string EncodeTarget() const;
};

inline constexpr std::string_view kTargetPrefix = "halvex-exit:";

// The exit's side of EncodeTarget: the route named by a target text. Fails on a missing prefix,
// bad base64url (padding is tolerated) or a JSON text that is not an exit route.
Result<ExitRoute> decodeTarget(std::string_view target);

// Splits host:port at the last colon. ok is false (both parts empty) without a colon, with an
// empty host or an empty port. Brackets stay: "[::1]:80" gives "[::1]" and "80". The port is
// not checked to be numeric.
struct HostPort {
  std::string host;
  std::string port;
  bool ok = false;
};
HostPort SplitHostPort(std::string_view s);

// ---- SOCKS5 UDP datagrams (RFC 1928 section 7) -------------------------------------------------
// Every datagram between a SOCKS5 client and its UDP relay starts with
//   RSV (2 bytes) | FRAG (1) | ATYP (1) | DST.ADDR | DST.PORT (2, big-endian) | DATA
// ATYP 1: 4 address bytes; 3: a length byte and that many name bytes; 4: 16 address bytes. The
// reserved bytes are written as zero and not checked on reading (the request's reserved byte is
// not either).

inline constexpr uint8_t kSocks5AtypIPv4 = 1;
inline constexpr uint8_t kSocks5AtypDomain = 3;
inline constexpr uint8_t kSocks5AtypIPv6 = 4;
// The longest header: a 255-byte name.
inline constexpr std::size_t kSocks5UdpMaxHeader = 4 + 1 + 255 + 2;

struct Socks5UdpDatagram {
  // 0 for a whole datagram; anything else is a fragment, which the caller drops (nothing here
  // reassembles).
  uint8_t frag = 0;
  uint8_t atyp = 0;
  // The text routing sees, as for a CONNECT: dotted IPv4, IPv6 text (an IPv4-mapped address in
  // dotted form), or the name's bytes unchanged.
  std::string host;
  uint16_t port = 0;
  std::string target;  // host:port, an IPv6 host in brackets
  // DATA is packet[dataOffset, packet.size()); it may be empty.
  std::size_t dataOffset = 0;
};

// Reads the header of one datagram. Errors:
//   "socks5 udp: truncated header (%d bytes)"   the datagram ends inside the header
//   "socks5 udp: bad address type %d"          ATYP other than 1, 3 or 4
//   "socks5 udp: empty domain name"            ATYP 3 with length 0
Result<Socks5UdpDatagram> decodeSocks5Udp(ByteSpan packet);

// The header (FRAG 0) of a datagram from or to host:port: host an IPv4 or IPv6 text (an IPv4-mapped
// one written as IPv4), or a name of 1 to 255 bytes. Errors: "socks5 udp: empty domain name",
// "socks5 udp: domain name too long (%d bytes)".
Result<Bytes> encodeSocks5UdpHeader(std::string_view host, uint16_t port);

// ---- JSON form -------------------------------------------------------------------------------
// to_json: the record as a JSON value (json sorts keys; use marshal for the field-order text).
// marshal: the compact JSON text in field order; fails only on a non-finite float.
// unmarshal: reads a record from a JSON value or text as described at the top of this file.

// T names a type here, which parentheses cannot wrap.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VARKEL_PROTOCOL_RECORD(T)          \
  json to_json(const T& v);                \
  Result<std::string> marshal(const T& v); \
  Error unmarshal(const json& j, T& out);
// NOLINTEND(bugprone-macro-parentheses)

VARKEL_PROTOCOL_RECORD(Token)
VARKEL_PROTOCOL_RECORD(ExitDescriptor)
VARKEL_PROTOCOL_RECORD(BridgeDescriptor)
VARKEL_PROTOCOL_RECORD(RouteResponse)
VARKEL_PROTOCOL_RECORD(RegisterResponse)
VARKEL_PROTOCOL_RECORD(AuthRequest)
VARKEL_PROTOCOL_RECORD(AuthResponse)
VARKEL_PROTOCOL_RECORD(GetRoutesRequest)
VARKEL_PROTOCOL_RECORD(GetNodesRequest)
VARKEL_PROTOCOL_RECORD(NodeDescriptor)
VARKEL_PROTOCOL_RECORD(GetNodesResponse)
VARKEL_PROTOCOL_RECORD(ExitRoute)
#undef VARKEL_PROTOCOL_RECORD

// A list of nodes as a JSON array (the lab broker's node file, control API node lists).
Result<std::string> marshal(const std::vector<NodeDescriptor>& v);
Error unmarshal(const json& j, std::vector<NodeDescriptor>& out);

// Parses text, then reads the record; empty text fails with "unexpected end of JSON input", other
// syntax errors with "json: " and the parser's message.
template <class T>
Error unmarshalText(std::string_view text, T& out);

// ---- internals the template above needs -------------------------------------------------------
namespace detail {
Result<json> parseStrict(std::string_view text);
}  // namespace detail

template <class T>
Error unmarshalText(std::string_view text, T& out) {
  auto j = detail::parseStrict(text);
  if (!j.ok()) return j.error();
  return unmarshal(*j, out);
}

}  // namespace varkel::protocol
