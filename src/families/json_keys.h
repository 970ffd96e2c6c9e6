#pragma once
// Readers of request keys that the records of this subsystem share.
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/bind.h"

namespace families::jsonkeys {

// A key that is absent or null leaves the field as it is. A present one reads strictly: integers
// as integer literals within their column's type, texts within their column; anything else throws,
// which the binding answers as a bad body.
inline const nlohmann::ordered_json* presentKey(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}
// Range, when given, is the integer type of the column an integer field is stored in.
template <class Range = void, class T>
void readKey(const nlohmann::ordered_json& j, const char* key, T& out) {
  const auto* v = presentKey(j, key);
  if (v == nullptr) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_boolean()) http::refuseField(key, "must be a boolean");
    out = v->get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    out = http::intValue<std::conditional_t<std::is_void_v<Range>, T, Range>>(*v, key);
  } else if constexpr (std::is_floating_point_v<T>) {
    out = http::floatValue(*v, key);
  } else {
    static_assert(!std::is_same_v<T, std::string>, "texts are read with their column's limit");
    out = v->get<T>();
  }
}
inline void readText(const nlohmann::ordered_json& j, const char* key, std::string& out, http::TextLimit limit) {
  if (const auto* v = presentKey(j, key)) out = http::textValue(*v, key, limit);
}
inline void readOptionalText(const nlohmann::ordered_json& j, const char* key, std::optional<std::string>& out,
                             http::TextLimit limit) {
  const auto* v = presentKey(j, key);
  if (v == nullptr) {
    out.reset();
    return;
  }
  out = http::textValue(*v, key, limit);
}
template <class Range = void, class T>
void readOptional(const nlohmann::ordered_json& j, const char* key, std::optional<T>& out) {
  const auto* v = presentKey(j, key);
  if (v == nullptr) {
    out.reset();
    return;
  }
  T value{};
  readKey<Range>(j, key, value);
  out = std::move(value);
}

// A list of integers, each within Int.
template <class Int>
void readIntList(const nlohmann::ordered_json& j, const char* key, std::vector<Int>& out) {
  const auto* v = presentKey(j, key);
  if (v == nullptr) return;
  if (!v->is_array()) http::refuseField(key, "must be a list");
  out.clear();
  for (const auto& e : *v) out.push_back(http::intValue<Int>(e, key));
}

}  // namespace families::jsonkeys
