#pragma once
// JSON answers written straight to text. The bytes are those of nlohmann's
// dump(-1, ' ', false, error_handler_t::replace), the form every answer had, but without its
// character-by-character output through a virtual adapter: runs of plain text are copied whole,
// numbers formatted on the stack, and a large answer can be written into one reserved buffer
// without first building a tree of values.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace http {

// Appends the JSON text of j to out.
void AppendJSON(std::string& out, const nlohmann::ordered_json& j);
void AppendJSON(std::string& out, const nlohmann::json& j);
// Appends s as a JSON string (quoted, escaped; invalid UTF-8 replaced by U+FFFD as the dump does).
void AppendJSONString(std::string& out, std::string_view s);
// The length of the leading run of s that a JSON string holds as it stands: printable ASCII other
// than the quote and the backslash.
size_t PlainJSONTextLength(std::string_view s);
// Appends a number as the dump formats it: integers in decimal, a double in its shortest
// round-trip form ("0.0", "1.5", "1e+20"), NaN and infinities as null.
void AppendJSONNumber(std::string& out, int64_t v);
void AppendJSONNumber(std::string& out, uint64_t v);
void AppendJSONNumber(std::string& out, double v);
// The JSON text of j.
std::string DumpJSON(const nlohmann::ordered_json& j);

// Writes one JSON value (objects and arrays nested as the calls open and close them) to a string,
// putting the commas itself. Keys and values are written in the order of the calls.
class JSONWriter {
 public:
  explicit JSONWriter(std::string& out) : out_(out) {}

  JSONWriter& BeginObject() { return open('{'); }
  JSONWriter& EndObject() { return close('}'); }
  JSONWriter& BeginArray() { return open('['); }
  JSONWriter& EndArray() { return close(']'); }
  // The next value is this member's.
  JSONWriter& Key(std::string_view key) {
    writeKey(key);
    comma_ = false;
    return *this;
  }

  JSONWriter& String(std::string_view s) {
    writeString(s);
    return done();
  }
  JSONWriter& Int(int64_t v) {
    separate();
    AppendJSONNumber(out_, v);
    return done();
  }
  JSONWriter& Double(double v) {
    separate();
    AppendJSONNumber(out_, v);
    return done();
  }
  JSONWriter& Bool(bool v) {
    separate();
    if (v) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
    return done();
  }
  JSONWriter& Null() {
    separate();
    out_.append("null", 4);
    return done();
  }
  JSONWriter& IntOrNull(const std::optional<int64_t>& v) { return v ? Int(*v) : Null(); }
  JSONWriter& Value(const nlohmann::ordered_json& j) {
    separate();
    AppendJSON(out_, j);
    return done();
  }
  // A value already rendered as JSON text (by this writer or AppendJSON).
  JSONWriter& Raw(std::string_view json) {
    separate();
    out_ += json;
    return done();
  }

  template <class V>
  JSONWriter& Field(std::string_view key, const V& v) {
    Key(key);
    if constexpr (std::same_as<V, bool>) {
      return Bool(v);
    } else if constexpr (std::integral<V>) {
      return Int(static_cast<int64_t>(v));
    } else if constexpr (std::floating_point<V>) {
      return Double(static_cast<double>(v));
    } else if constexpr (std::convertible_to<const V&, std::string_view>) {
      return String(v);
    } else {
      return Value(nlohmann::ordered_json(v));
    }
  }

 private:
  JSONWriter& open(char c) {
    separate();
    out_ += c;
    comma_ = false;
    return *this;
  }
  JSONWriter& close(char c) {
    out_ += c;
    return done();
  }
  void separate() {
    if (comma_) out_ += ',';
  }
  // The separator, the quoted text and for a key its colon, in one write when the text needs no
  // escapes.
  void writeKey(std::string_view key);
  void writeString(std::string_view s);
  JSONWriter& done() {
    comma_ = true;
    return *this;
  }

  std::string& out_;
  bool comma_ = false;
};

}  // namespace http
