#include "core/request_params.h"

#include <charconv>
#include <limits>
#include <string>
#include <system_error>

#include "base/quote.h"
#include "core/server_url.h"

namespace core {
namespace {

char lowerASCII(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool equalsLower(std::string_view s, std::string_view lowerWord) {
  if (s.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (lowerASCII(s[i]) != lowerWord[i]) return false;
  }
  return true;
}

std::unexpected<base::Error> syntaxError(std::string_view fn, std::string_view s) {
  return base::Fail(fmt::format("{}: parsing {}: invalid syntax", fn, base::Quoted(s, base::QuoteEscapes::Short)),
                    std::string(kParseError));
}

std::unexpected<base::Error> rangeError(std::string_view fn, std::string_view s) {
  return base::Fail(fmt::format("{}: parsing {}: value out of range", fn, base::Quoted(s, base::QuoteEscapes::Short)),
                    std::string(kParseError));
}

int digitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  char l = lowerASCII(ch);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

// Integers in base 10, or in the literal syntax when `literal` is set.
base::Result<int64_t> parseInteger(std::string_view s0, std::string_view fn, bool literal) {
  std::string_view s = s0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (literal && s.size() >= 2 && s[0] == '0') {
    switch (lowerASCII(s[1])) {
      case 'x': base = 16; s.remove_prefix(2); break;
      case 'o': base = 8; s.remove_prefix(2); break;
      case 'b': base = 2; s.remove_prefix(2); break;
      default: base = 8; break;  // the leading 0 is itself a digit
    }
  }
  if (s.empty()) return syntaxError(fn, s0);

  uint64_t magnitude = 0;
  bool overflow = false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  for (size_t i = 0; i < s.size(); ++i) {
    if (literal && s[i] == '_') {
      // Only as a single separator between two digits.
      if (i == 0 || i + 1 == s.size() || s[i + 1] == '_') return syntaxError(fn, s0);
      continue;
    }
    int d = digitValue(s[i]);
    if (d >= base) return syntaxError(fn, s0);
    if (overflow) continue;  // keep checking the syntax: a bad digit later is a syntax error
    auto ud = static_cast<uint64_t>(d);
    if (magnitude > (limit - ud) / static_cast<uint64_t>(base)) {
      overflow = true;
    } else {
      magnitude = magnitude * static_cast<uint64_t>(base) + ud;
    }
  }
  if (overflow) return rangeError(fn, s0);
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits]
bool isDecimalFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissaDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++mantissaDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++mantissaDigits;
  }
  if (mantissaDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kWhiteSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kWhiteSpace);
  return s.substr(b, e - b + 1);
}

template <class T, class Parse>
base::Result<QueryArg<T>> readQuery(const http::Context& c, std::string_view name, Parse parse) {
  std::optional<std::string> raw = c.Query(name);
  if (!raw) return QueryArg<T>{};
  base::Result<T> v = parse(*raw);
  if (!v) return std::unexpected(std::move(v).error());
  return QueryArg<T>{*v, true};
}

}  // namespace

base::Result<int64_t> parseDecimalInt(std::string_view s) { return parseInteger(s, "strconv.Atoi", false); }

base::Result<int64_t> parseDecimalInt64(std::string_view s) {
  return parseInteger(s, "strconv.ParseInt", false);
}

base::Result<int64_t> parseInt64Literal(std::string_view s) {
  return parseInteger(s, "strconv.ParseInt", true);
}

base::Result<double> parseFloat64(std::string_view s) {
  constexpr std::string_view fn = "strconv.ParseFloat";
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalsLower(body, "inf")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equalsLower(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!isDecimalFloat(s)) return syntaxError(fn, s);

  // from_chars takes no '+' and reads the same syntax otherwise.
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return rangeError(fn, s);
  if (ec != std::errc{} || end != body.data() + body.size()) return syntaxError(fn, s);
  return negative ? -v : v;
}

std::string_view trimSpace(std::string_view s) { return trim(s); }

bool isTrueText(std::string_view s) { return s == "1" || equalsLower(s, "true"); }

bool isTruthyText(std::string_view s) { return trim(s) == "1" || equalsLower(s, "true"); }

QueryArg<bool> getQueryStrAsBool(const http::Context& c, std::string_view name) {
  std::optional<std::string> raw = c.Query(name);
  if (!raw) return {};
  return {isTrueText(*raw), true};
}

QueryArg<bool> isQueryArgTruthy(const http::Context& c, std::string_view name) {
  std::optional<std::string> raw = c.Query(name);
  if (!raw) return {};
  return {isTruthyText(*raw), true};
}

base::Result<QueryArg<int64_t>> getQueryStrAsInt(const http::Context& c, std::string_view name) {
  return readQuery<int64_t>(c, name, parseDecimalInt);
}

base::Result<QueryArg<int64_t>> getQueryStrAsInt64(const http::Context& c, std::string_view name) {
  return readQuery<int64_t>(c, name, parseInt64Literal);
}

base::Result<int64_t> getQueryStrAsInt64WithDefault(const http::Context& c, std::string_view name,
                                                    int64_t defaultValue) {
  std::optional<std::string> raw = c.Query(name);
  if (!raw) return defaultValue;
  return parseInt64Literal(*raw);
}

base::Result<QueryArg<double>> getQueryStrAsFloat(const http::Context& c, std::string_view name) {
  return readQuery<double>(c, name, parseFloat64);
}

base::Result<int64_t> getPathParamAsInt(const http::Context& c, std::string_view name) {
  return parseDecimalInt(c.Param(name));
}

base::Result<int64_t> getPathParamAsInt64(const http::Context& c, std::string_view name) {
  return parseDecimalInt64(c.Param(name));
}

void removeAuthCookie(http::Context& c) {
  http::Cookie cookie;
  cookie.name = "vAuth";
  cookie.value = "";
  cookie.maxAge = 0;
  cookie.path = "/";
  cookie.domain = ServerCookieDomain();
  c.SetCookie(cookie);
  c.Next();
}

// Written once at start-up before the listeners serve, so readers need no lock.
namespace {
struct ServerAddress {
  std::string url;
  std::string host;
};
ServerAddress& serverAddressSlot() {
  static ServerAddress a;
  return a;
}

// "scheme://user@host:port/path" -> "host"; a bracketed IPv6 address loses its brackets.
std::string hostOfURL(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    auto close = url.find(']');
    return std::string(close == std::string_view::npos ? url.substr(1) : url.substr(1, close - 1));
  }
  if (auto colon = url.rfind(':'); colon != std::string_view::npos) url = url.substr(0, colon);
  return std::string(url);
}
}  // namespace

const std::string& ServerURL() { return serverAddressSlot().url; }

const std::string& ServerCookieDomain() { return serverAddressSlot().host; }

std::string PublicLink(std::string_view path) {
  std::string_view host = ServerURL();
  if (auto p = host.find("://"); p != std::string_view::npos) host.remove_prefix(p + 3);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  std::string out = "https://";
  out += host;
  if (!path.empty() && path.front() != '/') out += '/';
  for (char ch : path) {
    if (ch == '/' && out.back() == '/') continue;
    out.push_back(ch);
  }
  return out;
}

void SetServerURL(std::string url) {
  serverAddressSlot().host = hostOfURL(url);
  serverAddressSlot().url = std::move(url);
}

}  // namespace core
