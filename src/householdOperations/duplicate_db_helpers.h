#pragma once
// Small pieces the duplicate stores share: the reader a function falls back to, and IN lists.
#include <string>
#include <vector>

#include "database/database.h"
#include "database/id_batches.h"
#include "householdOperations/familyDuplicates.h"

namespace householdOperations::dbhelpers {

// The given querier, else the read pool.
inline base::Result<dbQuerier*> readerOr(dbQuerier* q) {
  if (q != nullptr) return q;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return static_cast<dbQuerier*>(*db);
}

// "?,?,?" for n values; a list that grows with the data goes through database::ForEachIDBatch.
inline std::string placeholders(size_t n) { return database::Placeholders(n); }

}  // namespace householdOperations::dbhelpers
