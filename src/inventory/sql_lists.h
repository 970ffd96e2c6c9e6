#pragma once
// IN lists of ids: the placeholders of one statement, and lists cut into chunks that stay well
// inside a statement's limit of 65535 placeholders (the database layer's batch size).
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "database/id_batches.h"

namespace inventory {

inline std::string placeholders(size_t n) { return database::Placeholders(n); }

inline std::vector<std::span<const int64_t>> idChunks(const std::vector<int64_t>& ids,
                                                      size_t per = database::IDsPerStatement()) {
  std::vector<std::span<const int64_t>> out;
  for (size_t at = 0; at < ids.size(); at += per) {
    out.emplace_back(ids.data() + at, std::min(per, ids.size() - at));
  }
  return out;
}

}  // namespace inventory
