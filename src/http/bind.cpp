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

void refuseField(std::string_view what, std::string_view why) { throw BindError(fmt::format("{}: {}", what, why)); }

void refuseBody(std::string_view text) { throw BindError(std::string(text)); }

namespace bindimpl {

void throwType(std::string_view what, std::string_view expected, std::string_view actual) {
  throw BindError(fmt::format("{} must be {}, but is {}", what, expected, actual));
}

void throwRange(std::string_view what, const std::string& value) {
  throw BindError(fmt::format("{}: {} is out of range", what, value));
}

void throwText(const base::Error& e) { throw BindError(e.message); }

void throwNotObject(std::string_view key, const char* typeName) {
  throw BindError(fmt::format("cannot read field {} of a value that is {}, not an object", key, typeName));
}

}  // namespace bindimpl

namespace {

using Json = nlohmann::ordered_json;

// Builds the tree as the library's own parser does, and keeps the path to the value being read, so
// that a number no type holds is refused with its field's name.
class BodyReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  BodyReader(Json& root, size_t size) : dom_(root, /*allow_exceptions=*/false), size_(size) {}

  bool null() { return value() && dom_.null(); }
  bool boolean(bool v) { return value() && dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return value() && dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return value() && dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& literal) {
    // The parser reads an integer literal past 64 bits as a double, silently rounded.
    if (literal.find_first_of(".eE") == string_t::npos) {
      return refuse(fmt::format("{}: {} is out of range", path(), literal));
    }
    return value() && dom_.number_float(v, literal);
  }
  bool string(string_t& v) { return value() && dom_.string(v); }
  bool binary(binary_t& v) { return value() && dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!value()) return false;
    frames_.push_back(Frame{.object = true});
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    frames_.back().key = k;
    return dom_.key(k);
  }
  bool end_object() {
    frames_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!value()) return false;
    frames_.push_back(Frame{.object = false});
    return dom_.start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    // 406 is a number literal past a double's range; everything else is text that is not JSON.
    if (ex.id == 406) return refuse(fmt::format("{}: {} is out of range", path(), token));
    // The position counts from 1; one past the end means the text stopped short.
    if (position > size_) return refuse("the body is not valid JSON (it ends too soon)");
    return refuse(fmt::format("the body is not valid JSON (at byte {})", position));
  }

  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  struct Frame {
    bool object = false;
    std::string key;   // of the member being read
    size_t count = 0;  // elements begun so far
  };

  // Counts the value about to be read as an element of the list it is in.
  bool value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().count;
    return true;
  }
  // "members[1].age" for the value about to be read; "body" at the top.
  std::string path() const {
    std::string out;
    for (size_t i = 0; i < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (f.object) {
        if (!out.empty()) out += '.';
        out += f.key;
      } else {
        // The innermost list has not counted the value yet; outer ones have counted theirs.
        out += fmt::format("[{}]", i + 1 == frames_.size() ? f.count : f.count - 1);
      }
    }
    return out.empty() ? "body" : out;
  }
  bool refuse(std::string text) {
    if (!refusal_) refusal_ = std::move(text);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t size_;
  std::vector<Frame> frames_;
  std::optional<std::string> refusal_;
};

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::expected<nlohmann::ordered_json, base::Error> parseJSONBody(std::string_view text, size_t maxDepth) {
  if (auto st = checkJSONDepth(text, maxDepth); !st) return std::unexpected(st.error());
  if (isBlank(text)) return std::unexpected(base::Error("the body is empty", "json"));
  Json root;
  BodyReader reader(root, text.size());
  const bool ok = Json::sax_parse(text, &reader);
  if (!ok || reader.refusal()) {
    return std::unexpected(base::Error(reader.refusal().value_or("the body is not valid JSON"), "json"));
  }
  return root;
}

base::Error unreadableBody(const std::exception& e) {
  // The library's messages name neither the field nor the request; say what kind of fault it is.
  if (const auto* j = dynamic_cast<const nlohmann::json::exception*>(&e)) {
    if (j->id >= 300 && j->id < 400) return base::Error("a field of the body holds a value of the wrong type", "json");
    if (j->id == 403) return base::Error("the body lacks a field this request needs", "json");
  }
  return base::Error("the body does not have the form this request takes", "json");
}

}  // namespace http
