/*
 * Turns a comma-separated origin list into ready header values once, then answers cross-origin
 * requests from them. loadCORSSettings feeds the environment value to buildCORSSettings, which
 * checks each entry and joins the header lists. The handler made by CORS shares ownership of that
 * result and only reads it, so it needs no lock. It either sets headers and returns, or ends the
 * request itself with 403 or 204.
 */
#include "core/cors.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultOrigin = "http://localhost";
constexpr std::array<std::string_view, 3> kAllowedMethods = {"GET", "OPTIONS", "POST"};
constexpr std::array<std::string_view, 4> kAllowedHeaders = {"Origin", "Content-Length",
                                                             "Content-Type", "authorization"};
constexpr std::array<std::string_view, 4> kExposedHeaders = {
    "Content-Disposition", "X-Receipt-Part", "X-Receipt-Part-Count", "X-Receipt-Donors"};
constexpr auto kPreflightLifetime = 12h;
constexpr std::string_view kBadOrigin =
    "bad origin: origins must contain '*' or include http://,https://";

bool isBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which bytes from 0x80 up can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

// Header names in their canonical spelling ("authorization" -> "Authorization").
std::string canonicalHeaderName(std::string_view name) {
  std::string out = lowerCase(name);
  // True at the start and again after each hyphen, so "content-type" becomes "Content-Type".
  bool upper = true;
  for (char& ch : out) {
    if (upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper = ch == '-';
  }
  return out;
}

template <size_t N>
std::string joined(const std::array<std::string_view, N>& items, bool canonical) {
  std::string out;
  for (std::string_view item : items) {
    if (!out.empty()) out += ',';
    out += canonical ? canonicalHeaderName(item) : std::string(item);
  }
  return out;
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and n commas give n + 1 parts. The parts are
// views into the input, which must outlive them.
std::vector<std::string_view> splitOnComma(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t comma = s.find(',');
    // Without a further comma the count is npos, so substr takes the whole rest.
    parts.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return parts;
}

}  // namespace

base::Result<CORSSettings> buildCORSSettings(std::string_view neededItemCORSUrls) {
  std::vector<std::string_view> entries;
  // Trimming serves only this test; the list itself is split untrimmed, so the check of each entry
  // sees its blanks.
  if (trimBlanks(neededItemCORSUrls).empty()) {
    entries.push_back(kDefaultOrigin);
  } else {
    entries = splitOnComma(neededItemCORSUrls);
  }

  CORSSettings s;
  for (std::string_view entry : entries) {
    // Validated as written: a blank left by a stray comma is not an origin.
    bool wildcard = entry.find('*') != std::string_view::npos;
    if (!wildcard && !entry.starts_with("http://") && !entry.starts_with("https://")) {
      return base::Fail(std::string(kBadOrigin), "cors");
    }
    if (entry == "*") {
      s.allowAllOrigins = true;
      continue;
    }
    // Other entries with "*" are kept as literal text; the system uses only plain origins.
    s.allowOrigins.push_back(lowerCase(trimBlanks(entry)));
  }
  s.allowMethods = joined(kAllowedMethods, /*canonical=*/false);
  s.allowHeaders = joined(kAllowedHeaders, /*canonical=*/true);
  s.exposeHeaders = joined(kExposedHeaders, /*canonical=*/true);
  // The header carries seconds, so 12h becomes "43200".
  s.maxAge = std::to_string(std::chrono::seconds(kPreflightLifetime).count());
  return s;
}

base::Result<CORSSettings> loadCORSSettings() {
  const char* value = std::getenv("OstrevanNeededItemCORSUrls");
  // getenv gives null for an unset variable, and a string_view must not be built from null; ""
  // leads to the default origin.
  return buildCORSSettings(value != nullptr ? value : "");
}

http::HandlerFunc CORS(std::shared_ptr<const CORSSettings> settings) {
  return [settings = std::move(settings)](http::Context& c) {
    std::string origin = c.GetHeader("Origin");
    if (origin.empty()) return;
    const std::string& host = c.Req().host;
    // Either scheme counts as the same origin. The host is compared whole, so a port in the Origin
    // header must also be in the host value.
    if (origin == "http://" + host || origin == "https://" + host) return;  // same origin

    const CORSSettings& s = *settings;
    // The origin is compared exactly as sent. The stored entries are lower case, which is how
    // browsers write scheme and host.
    if (!s.allowAllOrigins &&
        std::find(s.allowOrigins.begin(), s.allowOrigins.end(), origin) == s.allowOrigins.end()) {
      c.AbortWithStatus(403);
      return;
    }

    http::Headers& h = c.Writer().Header();
    if (c.Method() == "OPTIONS") {
      h.Set("Access-Control-Allow-Methods", s.allowMethods);
      h.Set("Access-Control-Allow-Headers", s.allowHeaders);
      h.Set("Access-Control-Max-Age", s.maxAge);
      // With a list of origins the answer depends on the request, so caches must keep one per
      // origin; "*" is the same for everyone. Set replaces an earlier Vary value and therefore has
      // to come before the two Add calls.
      if (!s.allowAllOrigins) {
        h.Set("Vary", "Origin");
        h.Add("Vary", "Access-Control-Request-Method");
        h.Add("Vary", "Access-Control-Request-Headers");
      }
      h.Set("Access-Control-Allow-Origin", s.allowAllOrigins ? "*" : origin);
      // The abort ends the request here, so an OPTIONS request from an accepted foreign origin is
      // answered without its route handler.
      c.AbortWithStatus(204);
      return;
    }
    // Scripts on a foreign page can read only a few basic response headers unless the others are
    // named here.
    h.Set("Access-Control-Expose-Headers", s.exposeHeaders);
    if (!s.allowAllOrigins) h.Set("Vary", "Origin");
    h.Set("Access-Control-Allow-Origin", s.allowAllOrigins ? "*" : origin);
  };
}

}  // namespace core
