#pragma once
// The project's error value. Functions that can fail return std::expected<T, base::Error>;
// exceptions never cross a module boundary.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

struct Error {
  std::string message;  // the text a caller or client sees
  std::string kind;     // a category for tests: "mysql", "redis", "redis.nil", "json", ...
  int code = 0;         // the peer's number where it has one (a MySQL error number, ...)

  Error() = default;
  explicit Error(std::string msg, std::string k = {}, int c = 0)
      : message(std::move(msg)), kind(std::move(k)), code(c) {}

  const std::string& Message() const { return message; }
  bool Is(std::string_view k) const { return kind == k; }

  // A wrapped error keeps the kind and code of what it wraps, so that callers can still test
  // the cause ("is this a lock conflict?") after context was added to the text.
  Error Wrap(std::string_view prefix) const {
    Error e = *this;
    e.message = std::string(prefix) + message;
    return e;
  }
  friend bool operator==(const Error& a, const Error& b) {
    return a.message == b.message && a.kind == b.kind && a.code == b.code;
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg, std::string kind = {}, int code = 0) {
  return std::unexpected(Error(std::move(msg), std::move(kind), code));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace base
