#pragma once
// Bounds of request bodies, applied while binding them: the nesting depth of the JSON text
// (checked before anything is parsed), and strict field readers for the from_json of every body a
// route binds. A number binds only as its declared type (no fraction, within the range of the
// column it is stored in) and a text only within its column's size, so a value the database would
// refuse is a body that cannot be read, answered as the route answers any such body. The readers
// throw JSON exceptions, which BindJSON turns into its error.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// For checks of a from_json's own (a value derived from several fields): refuses the body with
// "what: why".
[[noreturn]] void refuseField(std::string_view what, std::string_view why);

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

// Any number (an integer literal too); the parser has refused literals past a double's range.
template <class J>
double floatValue(const J& v, std::string_view what) {
  if (!v.is_number()) bindimpl::throwType(what, "a number", v.type_name());
  return v.template get<double>();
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

template <class J>
double floatField(const J& j, std::string_view key, double fallback = 0) {
  auto it = bindimpl::findField(j, key);
  return it == j.end() ? fallback : floatValue(*it, key);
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

}  // namespace http
