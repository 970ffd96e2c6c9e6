#pragma once
// The row loop of a query, written once.
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/time_slice.h"
#include "database/database.h"

namespace database {

// The row loop of a query. EachRow calls each(row) for every row, ScanAll collects what the row
// reader (`Result<T> readRow(rowScanner&)`) gives for each; the first failure ends the loop and is
// returned.
//
// On a coroutine a long loop lets its event loop serve the others every few milliseconds: the rows
// are already fetched, so nothing else waits on it meanwhile.
template <class F>
base::Status EachRow(Rows& rows, F&& each) {
  base::fiber::TimeSlice slice;
  while (rows.Next()) {
    if (auto st = each(static_cast<rowScanner&>(rows)); !st) return st;
    slice.Step();
  }
  return {};
}
template <class F, class T = typename std::invoke_result_t<F&, rowScanner&>::value_type>
base::Result<std::vector<T>> ScanAll(Rows& rows, F&& readRow) {
  std::vector<T> out;
  base::fiber::TimeSlice slice;
  while (rows.Next()) {
    slice.Step();
    auto v = readRow(static_cast<rowScanner&>(rows));
    if (!v) return base::Fail(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}
// The first column of every row, as ids.
inline base::Result<std::vector<int64_t>> ScanIDs(Rows& rows) {
  return ScanAll(rows, [](rowScanner& row) -> base::Result<int64_t> {
    int64_t id = 0;
    if (auto st = row.Scan(id); !st) return base::Fail(st.error());
    return id;
  });
}

}  // namespace database
