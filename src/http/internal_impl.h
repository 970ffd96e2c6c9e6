#pragma once
// Small helpers shared by the files of the HTTP layer. Not part of its public interface.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {
struct Request;
}

namespace http::internal {

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

inline std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f(rawKey, rawValue) for every "key[=value]" piece of a query string or url-encoded form;
// stops early when f returns true.
template <class F>
void forEachRawPair(std::string_view raw, F&& f) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (f(key, value)) return;
  }
}

// True when every '%' starts a valid two-hex-digit escape.
bool validPercentEncoding(std::string_view s);

// Fills rawPath, rawQuery and path from req.target (origin or absolute form). False when the
// target is neither a path nor "*", or its escapes are broken: the request is answered 400.
bool parseTarget(Request& req);

// An IP address as 16 bytes; IPv4 addresses are kept in their IPv4-mapped IPv6 form.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};
std::optional<IPAddr> parseIP(std::string_view s);

// The cached "Date" header value for the current second.
std::string_view currentHTTPDate();

}  // namespace http::internal
