#pragma once
// Small SQL helpers for tests that set up rows through the process's own main pool.
#include <gtest/gtest.h>

#include <string_view>

#include "database/database.h"

namespace testsupport {

inline database::DB* mainDB() {
  auto db = database::GetDB(false);
  return db ? *db : nullptr;
}

// Runs SQL that must succeed and gives the generated key.
template <class... A>
int64_t mustExec(std::string_view sql, const A&... args) {
  auto r = mainDB()->Exec(sql, args...);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
  return r ? r->lastInsertId : 0;
}

// The single integer a query gives, -1 when it fails.
template <class... A>
int64_t count(std::string_view sql, const A&... args) {
  int64_t n = -1;
  auto st = mainDB()->QueryRow(sql, args...).Scan(n);
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().message);
  return n;
}

}  // namespace testsupport
