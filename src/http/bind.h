#pragma once
// Bounds of request bodies, applied while binding them: the nesting depth of the JSON text
// (checked before anything is parsed), and strict field readers for the from_json of every body a
// route binds. A number binds only as its declared type (no fraction, within the range of the
// column it is stored in) and a text only within its column's size, so a value the database would
// refuse is a body that cannot be read, answered as the route answers any such body. The readers
// throw BindError, whose text names the field and what is wrong; BindJSON answers it as its error.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace http {

// Far above the nesting of any form the front end sends, far below what the recursive parts of
// the JSON library (copies, dumps, nested from_json) can take on a worker's stack.
inline constexpr size_t kMaxJSONDepth = 512;

// Fails when arrays and objects in the JSON text nest deeper than maxDepth. Only brackets outside
// strings count; the text need not be valid JSON (the parser judges that afterwards).
base::Status checkJSONDepth(std::string_view text, size_t maxDepth = kMaxJSONDepth);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view s);
// The length of the well-formed UTF-8 sequence starting at s[i] (1 for an ASCII byte), 0 when
// none starts there.
size_t utf8SequenceAt(std::string_view s, size_t i);
// Characters (code points) of well-formed UTF-8 text.
size_t utf8Length(std::string_view s);

// The size of the column a text is stored in: VARCHAR counts characters, TEXT counts bytes.
struct TextLimit {
  size_t maxChars = std::numeric_limits<size_t>::max();
  size_t maxBytes = std::numeric_limits<size_t>::max();
};
constexpr TextLimit varchar(size_t chars) { return TextLimit{.maxChars = chars}; }
inline constexpr TextLimit kTextColumn{.maxBytes = 65535};
// Texts that are never stored (passwords, which are hashed; tokens, which are looked up).
inline constexpr TextLimit kUnstored{};

// Fails when the text does not fit the limit; `what` names the field in the message.
base::Status checkTextLimit(std::string_view what, std::string_view text, TextLimit limit);

// A body that cannot be read, with a text for the client in the system's own words. Thrown by the
// readers and rules below (and by a from_json's own checks through refuseField and refuseBody);
// nothing else in a body's from_json should reach the client with its text.
class BindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// For checks of a from_json's own (a value derived from several fields): refuses the body with
// "what: why".
[[noreturn]] void refuseField(std::string_view what, std::string_view why);
// Refuses the body with the text as it stands ("the body must be a JSON object").
[[noreturn]] void refuseBody(std::string_view text);

// Parses a request body: refuses a body nesting deeper than maxDepth before any of it is parsed,
// an empty or malformed body, and numbers that no number type of the server holds (a literal past a
// double's range, an integer literal past 64 bits), naming the field ("members[1].age").
std::expected<nlohmann::ordered_json, base::Error> parseJSONBody(std::string_view text,
                                                                  size_t maxDepth = kMaxJSONDepth);
// The text for an exception of a from_json that is not a BindError: the JSON library's own
// messages and others never reach the client.
base::Error unreadableBody(const std::exception& e);

// Reads a parsed body as T through its from_json; the BindError's text, or a text of the system's
// own, on failure.
template <class T>
std::expected<T, base::Error> readJSONBody(nlohmann::ordered_json&& j);

namespace bindimpl {
[[noreturn]] void throwType(std::string_view what, std::string_view expected, std::string_view actual);
[[noreturn]] void throwRange(std::string_view what, const std::string& value);
[[noreturn]] void throwText(const base::Error& e);
[[noreturn]] void throwNotObject(std::string_view key, const char* typeName);

template <class J>
auto findField(const J& j, std::string_view key) {
  if (!j.is_object()) throwNotObject(key, j.type_name());
  return j.find(key);
}
}  // namespace bindimpl

// ---- one value ------------------------------------------------------------------------------

// An integer literal within the range of Int: 1.5, 1e3 and 2^64 are refused (a float literal is
// never read as an integer), as are texts and null.
template <class Int, class J>
Int intValue(const J& v, std::string_view what) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  if (v.is_number_unsigned()) {
    const auto u = v.template get<uint64_t>();
    if (!std::in_range<Int>(u)) bindimpl::throwRange(what, v.dump());
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.template get<int64_t>();
    if (!std::in_range<Int>(i)) bindimpl::throwRange(what, v.dump());
    return static_cast<Int>(i);
  }
  bindimpl::throwType(what, "an integer", v.is_number_float() ? v.dump() : std::string(v.type_name()));
}

// Any number (an integer literal too) that Float holds: a double bound for a FLOAT column is read
// as floatValue<float>. The body parser has refused literals past a double's range.
template <class Float = double, class J>
Float floatValue(const J& v, std::string_view what) {
  static_assert(std::is_floating_point_v<Float>);
  if (!v.is_number()) bindimpl::throwType(what, "a number", v.type_name());
  const auto d = v.template get<double>();
  if (!std::isfinite(d) || d > std::numeric_limits<Float>::max() || d < std::numeric_limits<Float>::lowest()) {
    bindimpl::throwRange(what, v.dump());
  }
  return static_cast<Float>(d);
}

template <class J>
std::string textValue(const J& v, std::string_view what, TextLimit limit) {
  if (!v.is_string()) bindimpl::throwType(what, "a string", v.type_name());
  const auto& s = v.template get_ref<const std::string&>();
  if (auto st = checkTextLimit(what, s, limit); !st) bindimpl::throwText(st.error());
  return s;
}

// ---- one field of an object, as j.value(key, fallback) reads it -------------------------------
// An absent field gives the fallback; a present one (null included) must read strictly. A value
// that is not an object has no fields and is refused.

template <class Int, class J>
Int intField(const J& j, std::string_view key, Int fallback = 0) {
  auto it = bindimpl::findField(j, key);
  return it == j.end() ? fallback : intValue<Int>(*it, key);
}

template <class Float = double, class J>
Float floatField(const J& j, std::string_view key, Float fallback = 0) {
  auto it = bindimpl::findField(j, key);
  return it == j.end() ? fallback : floatValue<Float>(*it, key);
}

template <class J>
bool boolValue(const J& v, std::string_view what) {
  if (!v.is_boolean()) bindimpl::throwType(what, "true or false", v.type_name());
  return v.template get<bool>();
}

template <class J>
bool boolField(const J& j, std::string_view key, bool fallback = false) {
  auto it = bindimpl::findField(j, key);
  return it == j.end() ? fallback : boolValue(*it, key);
}

template <class J>
std::string textField(const J& j, std::string_view key, TextLimit limit, std::string fallback = {}) {
  auto it = bindimpl::findField(j, key);
  return it == j.end() ? std::move(fallback) : textValue(*it, key, limit);
}

// Absent or null gives no text.
template <class J>
std::optional<std::string> optionalTextField(const J& j, std::string_view key, TextLimit limit) {
  auto it = bindimpl::findField(j, key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return textValue(*it, key, limit);
}

// ---- field rules ------------------------------------------------------------------------------
// Checked by a from_json after reading its fields; the first broken rule refuses the body with the
// field's name (as sent, "seeds[2].location" for an element of a list) and the rule.

// A required number is not 0, a required text not empty.
inline void ruleRequired(std::string_view what, int64_t v) {
  if (v == 0) refuseField(what, "is required");
}
inline void ruleRequired(std::string_view what, std::string_view text) {
  if (text.empty()) refuseField(what, "is required");
}
inline void ruleMin(std::string_view what, int64_t v, int64_t min) {
  if (v < min) refuseField(what, fmt::format("must be at least {}", min));
}
inline void ruleMax(std::string_view what, int64_t v, int64_t max) {
  if (v > max) refuseField(what, fmt::format("must be at most {}", max));
}
// A number with a fraction within [min, max], both allowed.
inline void ruleBetween(std::string_view what, double v, double min, double max) {
  if (!(v >= min && v <= max)) refuseField(what, fmt::format("must be between {} and {}", min, max));
}
// Lengths count characters, not bytes.
inline void ruleMaxChars(std::string_view what, std::string_view text, size_t max) {
  if (utf8Length(text) > max) refuseField(what, fmt::format("must be at most {} characters", max));
}
inline void ruleOneOf(std::string_view what, std::string_view text, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (text == a) return;
  }
  std::string list;
  for (auto a : allowed) list += (list.empty() ? "" : " ") + std::string(a);
  refuseField(what, fmt::format("must be one of [{}]", list));
}

// ---- reading a whole body ----------------------------------------------------------------------

namespace bindimpl {
template <class T>
struct isVector : std::false_type {};
template <class E, class A>
struct isVector<std::vector<E, A>> : std::true_type {};
}  // namespace bindimpl

template <class T>
std::expected<T, base::Error> readJSONBody(nlohmann::ordered_json&& j) {
  if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return std::move(j);
  } else {
    try {
      if constexpr (bindimpl::isVector<T>::value) {
        // A list body: each element read by its own reader, named by its place ("[2]").
        using E = typename T::value_type;
        if (!j.is_array()) refuseBody(fmt::format("the body must be a list, but is {}", j.type_name()));
        T out;
        out.reserve(j.size());
        for (size_t i = 0; i < j.size(); ++i) {
          if constexpr (std::is_integral_v<E> && !std::is_same_v<E, bool>) {
            out.push_back(intValue<E>(j[i], fmt::format("[{}]", i)));
          } else if constexpr (std::is_same_v<E, std::string>) {
            out.push_back(textValue(j[i], fmt::format("[{}]", i), kUnstored));
          } else {
            out.push_back(j[i].template get<E>());
          }
        }
        return out;
      } else {
        return j.template get<T>();
      }
    } catch (const BindError& e) {
      return std::unexpected(base::Error(e.what(), "json"));
    } catch (const std::exception& e) {
      return std::unexpected(unreadableBody(e));
    }
  }
}

}  // namespace http
