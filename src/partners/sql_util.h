#pragma once
// IN lists of the partner queries: one bound parameter per id.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"

namespace partners {

inline std::string placeholderList(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// A stored pack unit: 0 is the base unit, carried as none.
inline std::optional<int64_t> unitFromStored(int64_t stored) {
  return stored == 0 ? std::nullopt : std::optional<int64_t>(stored);
}

// Every row of a query through one row reader.
template <class T, class ScanFn>
base::Result<std::vector<T>> readAll(base::Result<database::Rows> rows, ScanFn scan) {
  if (!rows) return base::Fail(rows.error());
  std::vector<T> out;
  while (rows->Next()) {
    T v;
    if (auto st = scan(*rows, v); !st) return base::Fail(st.error());
    out.push_back(std::move(v));
  }
  return out;
}

// The single integer column of every row (ids, quantities).
inline base::Result<std::vector<int64_t>> readInts(base::Result<database::Rows> rows) {
  return readAll<int64_t>(std::move(rows), [](database::rowScanner& r, int64_t& v) { return r.Scan(v); });
}
inline base::Result<int64_t> sumInts(base::Result<database::Rows> rows) {
  auto all = readInts(std::move(rows));
  if (!all) return base::Fail(all.error());
  int64_t sum = 0;
  for (int64_t v : *all) sum += v;
  return sum;
}

// work(Tx&) -> Result<T> in a transaction of its own on the main pool, committed on success and
// rolled back otherwise.
template <class T, class Work>
base::Result<T> inTx(Work& work) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto r = work(*tx);
  if (!r) {
    (void)tx->Rollback();
    return r;
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return r;
}

// The same, re-run on a deadlock or lock-wait timeout.
template <class T, class Work>
base::Result<T> inRetriedTx(Work work) {
  return database::retryTxOnLockErr([&]() -> base::Result<T> { return inTx<T>(work); });
}

inline database::Args idArgs(const std::vector<int64_t>& ids) {
  database::Args out;
  out.reserve(ids.size());
  for (int64_t id : ids) out.emplace_back(id);
  return out;
}

}  // namespace partners
