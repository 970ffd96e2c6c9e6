#pragma once
// How long a step of an order took, from two instants in Unix seconds that the cart may not have
// recorded.
#include <cstdint>
#include <optional>

namespace helpers {

// to - from, when both are present, both above 0 and to is not before from; otherwise nothing.
inline std::optional<int64_t> OrderDurationSeconds(std::optional<int64_t> from, std::optional<int64_t> to) {
  if (!from || !to || *from <= 0 || *to <= 0 || *to < *from) return std::nullopt;
  return *to - *from;
}

}  // namespace helpers
