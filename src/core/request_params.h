#pragma once
// Typed readers of query arguments, path parameters and request-context values, and the
// middleware that removes the sign-in cookie. None of the readers writes a response: the caller
// decides what to answer, as a rule 400.
#include <any>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "core/request_state.h"
#include "http/http.h"

namespace core {

// A query argument counts as present when its name occurs in the query string, even with an
// empty value. An absent argument reads as the zero value.
template <class T>
struct QueryArg {
  T value{};
  bool present = false;
};

// true when the value, in lower case, is "true" or "1".
QueryArg<bool> getQueryStrAsBool(const http::Context& c, std::string_view name);
// true when the value without surrounding white space is "1", or the value in lower case (white
// space kept) is "true".
QueryArg<bool> isQueryArgTruthy(const http::Context& c, std::string_view name);

// The numeric readers fail only for a present argument that does not parse.
// Decimal with an optional sign.
base::Result<QueryArg<int64_t>> getQueryStrAsInt(const http::Context& c, std::string_view name);
// Integer-literal syntax (parseInt64Literal).
base::Result<QueryArg<int64_t>> getQueryStrAsInt64(const http::Context& c, std::string_view name);
// The default when absent, else as getQueryStrAsInt64.
base::Result<int64_t> getQueryStrAsInt64WithDefault(const http::Context& c, std::string_view name,
                                                    int64_t defaultValue);
// Decimal with an optional exponent, or Inf / NaN in any letter case.
base::Result<QueryArg<double>> getQueryStrAsFloat(const http::Context& c, std::string_view name);

// The route's parameter of that name as a decimal integer with an optional sign; a route without
// it fails like an empty text.
base::Result<int64_t> getPathParamAsInt(const http::Context& c, std::string_view name);
base::Result<int64_t> getPathParamAsInt64(const http::Context& c, std::string_view name);

// Error kinds of the readers.
inline constexpr std::string_view kParseError = "parse";
inline constexpr std::string_view kContextMissing = "context.missing";
inline constexpr std::string_view kContextType = "context.type";

// The value middleware put under the key, when it has exactly the type T.
template <class T>
base::Result<T> getContextObject(const http::Context& c, std::string_view key) {
  const std::any* v = c.Get(key);
  if (v == nullptr) {
    return base::Fail(fmt::format("{} not found on context object", key), std::string(kContextMissing));
  }
  const T* typed = std::any_cast<T>(v);
  if (typed == nullptr) {
    return base::Fail(fmt::format("{} accessed as incorrect type", key), std::string(kContextType));
  }
  return *typed;
}

// Middleware: expires the sign-in cookie "vAuth" and lets the chain go on.
void removeAuthCookie(http::Context& c);

// ---- parsing cores of the readers (no request needed) ----
// Errors read like `strconv.Atoi: parsing "x": invalid syntax` or `...: value out of range`.

// Decimal with an optional sign, named strconv.Atoi in errors.
base::Result<int64_t> parseDecimalInt(std::string_view s);
// Decimal with an optional sign, named strconv.ParseInt in errors.
base::Result<int64_t> parseDecimalInt64(std::string_view s);
// Optional sign, then decimal, 0x/0X hexadecimal, 0o/0O or a leading 0 octal, or 0b/0B binary;
// single underscores may stand between two digits.
base::Result<int64_t> parseInt64Literal(std::string_view s);
// Decimal with an optional fraction and exponent; also [+-]Inf and NaN in any letter case.
base::Result<double> parseFloat64(std::string_view s);
// The text without white space (space, tab, line breaks) on either side.
std::string_view trimSpace(std::string_view s);
bool isTrueText(std::string_view s);
bool isTruthyText(std::string_view s);

}  // namespace core
