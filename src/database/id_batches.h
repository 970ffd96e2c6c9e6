#pragma once
// Sets of ids read by statements that name the ids one placeholder each. A statement takes at most
// 65,535 placeholders, and a list that grows with a food bank's data (every household, a year's
// orders) passes that, so such lists are read in batches of IDsPerStatement() ids, one statement a
// batch, in the list's order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace database {

inline constexpr size_t kDefaultIDsPerStatement = 1000;

// The ids of one statement: kDefaultIDsPerStatement, or what a test set.
size_t IDsPerStatement();
// Tests: a smaller batch, so that a few dozen rows already span several statements; 0 restores the
// default (or FB_TEST_IDS_PER_STATEMENT, which a whole server's test sets).
void SetIDsPerStatementForTest(size_t n);

// "?,?,?" for n values (n may be 0: an empty text).
std::string Placeholders(size_t n);

// Consecutive parts of ids of at most IDsPerStatement() values each (none for an empty list), in
// order: the batches ForEachIDBatch walks, for a caller that reads them side by side.
template <class T>
std::vector<std::span<const T>> IDBatches(std::span<const T> ids) {
  const size_t per = IDsPerStatement();
  std::vector<std::span<const T>> out;
  out.reserve((ids.size() + per - 1) / per);
  for (size_t at = 0; at < ids.size(); at += per) out.push_back(ids.subspan(at, std::min(per, ids.size() - at)));
  return out;
}

// Calls each(batch) with the parts IDBatches makes, in order; the first failure ends the walk and is
// returned.
template <class T, class F>
base::Status ForEachIDBatch(std::span<const T> ids, F&& each) {
  for (std::span<const T> batch : IDBatches(ids)) {
    if (auto st = each(batch); !st) return st;
  }
  return {};
}
template <class T, class F>
base::Status ForEachIDBatch(const std::vector<T>& ids, F&& each) {
  return ForEachIDBatch(std::span<const T>(ids), std::forward<F>(each));
}

}  // namespace database
