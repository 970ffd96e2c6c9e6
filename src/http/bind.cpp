#include "http/bind.h"

namespace http {

base::Status checkJSONDepth(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (inString) {
      if (ch == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (ch == '"') {
        inString = false;
      }
      continue;
    }
    switch (ch) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > maxDepth) {
          return base::Fail(fmt::format("JSON nests deeper than {} levels", maxDepth), "json");
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return {};
}

size_t utf8SequenceAt(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  return len;
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8SequenceAt(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

size_t utf8Length(std::string_view s) {
  size_t n = 0;
  for (char ch : s) {
    if ((static_cast<unsigned char>(ch) & 0xc0) != 0x80) ++n;  // every byte but continuation bytes
  }
  return n;
}

base::Status checkTextLimit(std::string_view what, std::string_view text, TextLimit limit) {
  if (text.size() > limit.maxBytes) {
    return base::Fail(fmt::format("{} is longer than {} bytes", what, limit.maxBytes), "json");
  }
  // A text has no more characters than bytes: a short one needs no counting.
  if (text.size() > limit.maxChars && utf8Length(text) > limit.maxChars) {
    return base::Fail(fmt::format("{} is longer than {} characters", what, limit.maxChars), "json");
  }
  return {};
}

void refuseField(std::string_view what, std::string_view why) {
  throw nlohmann::json::out_of_range::create(406, fmt::format("{}: {}", what, why), nullptr);
}

namespace bindimpl {

void throwType(std::string_view what, std::string_view expected, std::string_view actual) {
  throw nlohmann::json::type_error::create(302, fmt::format("{} must be {}, but is {}", what, expected, actual),
                                           nullptr);
}

void throwRange(std::string_view what, const std::string& value) {
  throw nlohmann::json::out_of_range::create(406, fmt::format("{}: {} is out of range", what, value), nullptr);
}

void throwText(const base::Error& e) { throw nlohmann::json::out_of_range::create(406, e.message, nullptr); }

void throwNotObject(std::string_view key, const char* typeName) {
  throw nlohmann::json::type_error::create(
      306, fmt::format("cannot read field {} of a value that is {}, not an object", key, typeName), nullptr);
}

}  // namespace bindimpl

}  // namespace http
