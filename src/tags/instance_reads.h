#pragma once
// Reads of `tag_instances` that the order and household sides share, each side giving its own
// record and row scanner.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "database/database.h"
#include "database/id_batches.h"
#include "database/rows.h"
#include "tags/instance_sql.h"

namespace tags::sql {

inline const std::string kSelectPairInstance =
    fmt::format("SELECT {} FROM tag_instances ti WHERE ti.tagID = ? AND ti.entityID = ?", kInstanceColumns);

// The instance of one tag on one entity, none when the pair is untagged; scan reads kInstanceColumns.
template <class Instance, class Scan>
base::Result<std::optional<Instance>> pairInstance_tx(database::Tx& tx, int64_t tagID, int64_t entityID, Scan scan) {
  auto rows = tx.Query(kSelectPairInstance, tagID, entityID);
  if (!rows) return base::Fail(rows.error());
  auto got = database::ScanAll(*rows, scan);
  if (!got) return base::Fail(got.error());
  if (got->empty()) return std::optional<Instance>{};
  return std::optional<Instance>{std::move(got->front())};
}

// The instances of the entity type's tags on the given entities (read pool), oldest first, keyed by
// entity. tagColumns are the tag's columns read after kInstanceColumns; scan reads one row into an
// instance and answers its entity id.
template <class Instance, class Scan>
base::Result<std::map<int64_t, std::vector<Instance>>> instancesOfEntities_DB(std::string_view entityType,
                                                                              std::string_view tagColumns,
                                                                              const std::vector<int64_t>& entityIDs,
                                                                              Scan scan) {
  std::map<int64_t, std::vector<Instance>> out;
  if (entityIDs.empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // In batches: the whole household list passes a statement's placeholder limit. Each entity's
  // instances come from one statement, so their order stays the statement's.
  auto pin = (*db)->PinConnection();
  auto st = database::ForEachIDBatch(entityIDs, [&](std::span<const int64_t> batch) -> base::Status {
    const std::string query = fmt::format(
        "SELECT {}, {} FROM tag_instances ti JOIN tags t ON t.id = ti.tagID "
        "WHERE t.entityType = '{}' AND ti.entityID IN ({}) ORDER BY ti.appliedAt ASC, ti.id ASC",
        kInstanceColumns, tagColumns, entityType, database::Placeholders(batch.size()));
    database::Args args(batch.begin(), batch.end());
    auto rows = (*db)->Query(query, args);
    if (!rows) return base::Fail(rows.error());
    return database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
      Instance i;
      auto entity = scan(row, i);
      if (!entity) return base::Fail(entity.error());
      out[*entity].push_back(std::move(i));
      return {};
    });
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace tags::sql
