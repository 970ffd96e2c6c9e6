#pragma once
// Field readers and writers the records of this subsystem share.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/bind.h"

namespace inventory::jsonfields {

inline nlohmann::ordered_json optionalInt(const std::optional<int64_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Absent or null: none.
template <class Int = int64_t, class J>
std::optional<int64_t> optionalIntField(const J& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return http::intValue<Int>(*it, key);
}

// Absent or null: false; anything but a boolean is refused.
template <class J>
bool boolField(const J& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) http::refuseField(key, "must be a boolean");
  return it->template get<bool>();
}

}  // namespace inventory::jsonfields
