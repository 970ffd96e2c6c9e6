// Header fields, status texts, query decoding and HTTP dates.
#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "http/bounds_impl.h"
#include "http/http.h"
#include "http/internal_impl.h"

namespace http {

using internal::iequals;

// Looks up and edits header fields, reads connection limits from the environment, and converts
// request targets, queries, IP addresses and times between their text and usable forms. Header
// lookups scan the stored fields in order, and the views that Get and Values return point into
// those fields, so they must not be kept across a change to them. parseTarget rejects malformed
// percent escapes in the path before decoding it, while ParseQuery decodes through PercentDecode
// alone, which passes them through. currentHTTPDate keeps a per-thread copy of what HTTPDate
// formats.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Returns a copy, so it outlives later edits; an absent field and one with an empty value both
// give an empty string, and Has tells them apart.
std::string Headers::Value(std::string_view name) const {
  auto v = Get(name);
  return v ? std::string(*v) : std::string();
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

namespace {

// A whole number of at least 0, or the fallback (with a warning when the setting is not one).
int64_t wholeSetting(const char* name, int64_t fallback, std::string_view unit) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  std::string_view text(v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be the number: "60s" stops at the s and falls back, as do a negative
  // number and one too large for int64_t. Zero is accepted.
  if (ec != std::errc{} || end != text.data() + text.size() || n < 0) {
    logging::Warn(logging::Context::Background(), fmt::format("http connection bound is not a number of {}; using its default", unit),
                  "setting", name, "value", text, "default", fallback);
    return fallback;
  }
  return n;
}

std::chrono::milliseconds boundSetting(const char* name, std::chrono::milliseconds fallback) {
  return std::chrono::milliseconds(wholeSetting(name, fallback.count(), "milliseconds"));
}

}  // namespace

// Reads the environment anew on each call. Each setting falls back on its own, so one bad value
// does not disturb the others. The casts to unsigned types cannot meet a negative number, since
// wholeSetting refuses those.
ConnectionBounds ConnectionBounds::FromEnv() {
  using namespace std::chrono_literals;
  ConnectionBounds b;
  b.writeStall = boundSetting("FB_HTTP_WRITE_STALL_MS", 60s);
  b.idle = boundSetting("FB_HTTP_IDLE_MS", 120s);
  b.bodyStall = boundSetting("FB_HTTP_BODY_STALL_MS", 60s);
  b.minBytesPerSecond = static_cast<uint64_t>(wholeSetting("FB_HTTP_MIN_BYTES_PER_SECOND", 1024, "bytes"));
  b.rateWindow = boundSetting("FB_HTTP_RATE_WINDOW_MS", 30s);
  // The fallback is 64 << 20, which is 67108864 bytes (64 MiB).
  b.maxClientHeldBytes = static_cast<size_t>(wholeSetting("FB_HTTP_CLIENT_MAX_HELD_BYTES", int64_t{64} << 20, "bytes"));
  b.maxHeldBytes = static_cast<size_t>(
      wholeSetting("FB_HTTP_MAX_HELD_BYTES", static_cast<int64_t>(internal::defaultMaxHeldBytes()), "bytes"));
  return b;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Keep the position of the first occurrence so the order of fields stays stable.
  bool replaced = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (iequals(it->first, name)) {
      if (!replaced) {
        it->second.assign(value);
        replaced = true;
        ++it;
      } else {
        // erase returns the element after the removed one, so the iterator must not be advanced
        // again. With X:1, A:2, X:3, setting X to 9 leaves X:9, A:2.
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!replaced) fields_.emplace_back(std::string(name), std::string(value));
}

// Appends even when the name is already present, which is how repeated fields come about; Set
// would collapse them into one.
void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    // A code outside the table gives an empty text, never a null view.
    default: return "";
  }
}

namespace {
// Gives 0 to 15, or -1 for a character that is not a hex digit; callers must test the sign before
// combining two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // i + 2 is the index of the second digit, so it must lie inside the text: "%41" has size 3 and
    // decodes to 'A' (4 * 16 + 1 = 65), while "%4" is copied as it stands.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  internal::forEachRawPair(raw, [&](std::string_view k, std::string_view v) {
    // Names and values are decoded only after the raw text has been split, so an encoded "%26"
    // becomes an ampersand inside a value instead of separating pairs. Repeated names stay as
    // separate entries.
    out.emplace_back(PercentDecode(k, true), PercentDecode(v, true));
    return false;
  });
  return out;
}

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds towards the past, so half a second before the epoch belongs to 23:59:59 of the
  // day before, not to 00:00:00.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // The names come from the tables above rather than strftime, so the process locale cannot change
  // them. tm_year counts from 1900, hence the addition.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace internal {

bool validPercentEncoding(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

bool parseTarget(Request& req) {
  std::string_view target = req.target;
  // absolute-form ("http://host/path"), as sent to proxies
  if (size_t scheme = target.find("://");
      scheme != std::string_view::npos && !target.empty() && target.front() != '/') {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  req.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  // Besides paths that start with a slash, only a lone "*" is accepted, the form OPTIONS uses for
  // the server as a whole.
  if ((req.rawPath.empty() || req.rawPath[0] != '/') && req.rawPath != "*") return false;
  if (!validPercentEncoding(req.rawPath)) return false;
  // Must follow the split at '?' and the escape check: an encoded "%3F" then stays part of the
  // path. Plus signs are kept, as they mean a space only in queries.
  req.path = PercentDecode(req.rawPath, false);
  return true;
}

std::optional<IPAddr> parseIP(std::string_view s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  // One byte more than the longest accepted text, for the terminator inet_pton needs and a
  // string_view does not promise.
  char buf[65];
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  IPAddr ip;
  in_addr v4{};
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    // IPv4 is stored in the IPv4-mapped IPv6 layout: 0xff at bytes 10 and 11, then the four
    // address bytes from 12 on, in network order.
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buf, &v6) == 1) {
    std::memcpy(ip.bytes.data(), &v6, 16);
    static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::equal(kMapped.begin(), kMapped.end(), ip.bytes.begin());
    return ip;
  }
  return std::nullopt;
}

std::string_view currentHTTPDate() {
  // Formatting a date per answer is measurable on the hot path; one per thread per second is not.
  thread_local std::string cached;
  thread_local int64_t cachedSecond = -1;
  auto now = base::Now();  // the process clock, which tests may shift
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Compares for inequality rather than for a later second, so a clock that moves backwards also
  // refreshes the text.
  if (sec != cachedSecond) {
    cached = HTTPDate(now);
    cachedSecond = sec;
  }
  // The view points into this thread's cached string; a later call on the same thread may rewrite
  // it, so copy it to keep it longer.
  return cached;
}

}  // namespace internal
}  // namespace http
