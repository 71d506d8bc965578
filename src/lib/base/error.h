// Errors are values. An Error is either empty ("nil", no error) or carries a text, a kind that
// callers can ask about (time-out, end of stream, ...) and an optional sentinel identity that
// survives wrapping, so a caller can test "is this mux's session-closed error?" with is(),
// however many prefixes the error gained on its way up.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include "lib/base/namespace.h"

namespace varkel::base {

enum class ErrKind {
  kNone,      // no error
  kOther,     // any other failure
  kTimeout,   // a deadline or time-out expired; reports itself as temporary as well
  kEof,       // orderly end of stream
  kClosed,    // use of a closed connection / session
  kCanceled,  // the operation was cancelled by its owner
};

// A sentinel is a static object whose address identifies a well-known error.
struct Sentinel {
  const char* text;
  ErrKind kind = ErrKind::kOther;
};

class Error {
 public:
  Error() = default;  // nil
  explicit Error(std::string text, ErrKind kind = ErrKind::kOther, const Sentinel* sentinel = nullptr)
      : text_(std::move(text)), kind_(kind == ErrKind::kNone ? ErrKind::kOther : kind), sentinel_(sentinel) {}
  // The error of a sentinel itself.
  Error(const Sentinel& s) : text_(s.text), kind_(s.kind), sentinel_(&s) {}  // NOLINT: implicit on purpose

  explicit operator bool() const { return kind_ != ErrKind::kNone; }
  bool ok() const { return kind_ == ErrKind::kNone; }

  // The text logs and messages print: the message, or "<nil>" for no error.
  const std::string& text() const {
    static const std::string nil = "<nil>";
    return ok() ? nil : text_;
  }
  ErrKind kind() const { return kind_; }
  bool timeout() const { return kind_ == ErrKind::kTimeout; }
  bool temporary() const { return kind_ == ErrKind::kTimeout; }
  bool eof() const { return kind_ == ErrKind::kEof; }
  bool closed() const { return kind_ == ErrKind::kClosed; }
  bool canceled() const { return kind_ == ErrKind::kCanceled; }
  // Sentinel identity: true when this error is the sentinel or wraps it.
  bool is(const Sentinel& s) const { return sentinel_ == &s; }
  const Sentinel* sentinel() const { return sentinel_; }

  // "%w" wrapping: a new text that keeps this error's kind and sentinel reachable.
  Error wrapAs(std::string newText) const {
    Error e = *this;
    e.text_ = std::move(newText);
    return e;
  }

 private:
  std::string text_;
  ErrKind kind_ = ErrKind::kNone;
  const Sentinel* sentinel_ = nullptr;
};

// The common case of "%w": prefix + cause's text, e.g. wrap("vmess: dial server x: ", err).
inline Error wrap(std::string_view prefix, const Error& cause) {
  std::string t(prefix);
  t += cause.text();
  return cause.wrapAs(std::move(t));
}

inline Error makeError(std::string text, ErrKind kind = ErrKind::kOther) { return Error(std::move(text), kind); }

// Well-known errors shared across libraries.
inline constexpr Sentinel kEOF{"EOF", ErrKind::kEof};
inline constexpr Sentinel kUnexpectedEOF{"unexpected EOF", ErrKind::kOther};
inline constexpr Sentinel kClosedConn{"use of closed network connection", ErrKind::kClosed};
// What an expired connection deadline gives (a time-out).
inline constexpr Sentinel kIOTimeout{"i/o timeout", ErrKind::kTimeout};

// Result<T>: a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  // An unset result reads as an error; it exists so Results can travel through co_spawn.
  Result() : v_(std::in_place_index<1>, Error("no result")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}    // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}    // NOLINT
  Result(const Sentinel& s) : v_(std::in_place_index<1>, Error(s)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  // The error; nil when ok.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT
  Result(const Sentinel& s) : err_(s) {}       // NOLINT
  bool ok() const { return err_.ok(); }
  explicit operator bool() const { return ok(); }
  Error error() const { return err_; }

 private:
  Error err_;
};

// The outcome of a read or a write on a connection: a count and, possibly, an error. A read
// returns n > 0 with no error, or n == 0 with an error. A write returns the whole length with no
// error, or the count already written with the error.
struct IoResult {
  std::size_t n = 0;
  Error err;
  bool ok() const { return err.ok(); }
};

}  // namespace varkel::base
