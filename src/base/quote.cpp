/*
 * Turns text and numbers into the forms messages show. Quoted walks the text once: ASCII bytes go
 * through letterEscape or a hex escape, and others are kept or escaped according to what
 * utf8SequenceAt finds. FormatG lets the shortest scientific form decide whether the fixed form is
 * used instead.
 */
#include "base/quote.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace base {
namespace {

// The length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no surrogates, nothing
// above U+10FFFF), or 0.
size_t utf8SequenceAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // C0 and C1 are left out as lead bytes because they could only start overlong forms;
  // continuation bytes and F5 and above get 0 too.
  const size_t len = b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  // The second byte alone settles the remaining cases: E0 80..9F would be overlong, and ED A0..BF
  // would encode a surrogate, as ED A0 80 would U+D800.
  if ((b == 0xe0 && b1 < 0xa0) || (b == 0xed && b1 >= 0xa0)) return 0;
  if ((b == 0xf0 && b1 < 0x90) || (b == 0xf4 && b1 >= 0x90)) return 0;
  return len;
}

const char* letterEscape(unsigned char b, QuoteEscapes escapes) {
  switch (b) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  // Null sends \a, \b, \f and \v to the caller's \xNN branch, so under Short a bell comes out as
  // \x07.
  if (escapes == QuoteEscapes::Short) return nullptr;
  switch (b) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\v': return "\\v";
    default: return nullptr;
  }
}

}  // namespace

std::string Quoted(std::string_view text, QuoteEscapes escapes) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (const char* e = letterEscape(b, escapes)) {
        out += e;
      } else if (b < 0x20 || b == 0x7f) {
        out += fmt::format("\\x{:02x}", b);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const size_t len = utf8SequenceAt(text, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", b);
      // Only the one bad byte is passed over, so the bytes after it are examined afresh: E2 28
      // gives \xe2 and then a plain parenthesis.
      ++i;
      continue;
    }
    // U+0080..U+009F are the two bytes C2 80..C2 9F.
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (escapes == QuoteEscapes::All && b == 0xc2 && b1 <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(b1));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatG(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const auto e = s.find('e');
  if (e == std::string::npos) return s;  // inf, nan
  // The exponent is read from the rounded text: 250000 gives 2.5e+05, so exp is 5 and the result
  // is 250000, while 1000000 stays 1e+06.
  const int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace base
