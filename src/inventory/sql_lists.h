#pragma once
// IN lists of ids: the placeholders of one statement, and lists cut into chunks that stay well
// inside a statement's limit of 65535 placeholders.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace inventory {

inline constexpr size_t kIDsPerStatement = 5000;

inline std::string placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

inline std::vector<std::span<const int64_t>> idChunks(const std::vector<int64_t>& ids,
                                                      size_t per = kIDsPerStatement) {
  std::vector<std::span<const int64_t>> out;
  for (size_t at = 0; at < ids.size(); at += per) {
    out.emplace_back(ids.data() + at, std::min(per, ids.size() - at));
  }
  return out;
}

}  // namespace inventory
