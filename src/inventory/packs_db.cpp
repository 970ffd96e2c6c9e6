// Pack definitions: readers, the three writers with their edge rules, the in-use guard, and the
// pack check of an item save.
#include <deque>
#include <set>

#include "base/clock.h"
#include "database/database.h"
#include "http/bind.h"
#include "inventory/inventory.h"
#include "inventory/json_fields.h"
#include "inventory/sql_lists.h"

namespace inventory {

using jsonfields::boolField;
using jsonfields::optionalInt;
using jsonfields::optionalIntField;

// ordered_json keeps keys in insertion order, so the order of these assignments is the order of
// the fields in the output. The three optional fields go through optionalInt because they can be
// absent; childPackID and childCount are absent for a pack stated in base units.
void to_json(nlohmann::ordered_json& j, const PackDefinition& p) {
  j = nlohmann::ordered_json::object();
  j["id"] = p.ID;
  j["fbID"] = p.FbID;
  j["itemID"] = p.ItemID;
  j["name"] = p.Name;
  j["baseFactor"] = p.BaseFactor;
  j["capacity"] = optionalInt(p.Capacity);
  j["childPackID"] = optionalInt(p.ChildPackID);
  j["childCount"] = optionalInt(p.ChildCount);
  j["createdBy"] = p.CreatedBy;
  j["createdAt"] = p.CreatedAt;
  j["updatedAt"] = p.UpdatedAt;
  j["deletedAt"] = p.DeletedAt;
}

// Checks each field on its own and skips the range check of an optional field that was not given.
// Which fields may appear together is not decided here but in WellFormed. Capacity may be 0, while
// the base factor, child ID and child count start at 1.
void from_json(const nlohmann::ordered_json& j, PackDefinitionRequest& r) {
  if (!j.is_object()) http::refuseField("body", "must be an object");
  r.Name = http::textField(j, "name", http::kUnstored);
  http::ruleRequired("name", r.Name);
  http::ruleMaxChars("name", r.Name, 64);
  r.Capacity = optionalIntField(j, "capacity");
  if (r.Capacity) http::ruleMin("capacity", *r.Capacity, 0);
  r.BaseFactor = optionalIntField(j, "baseFactor");
  if (r.BaseFactor) http::ruleMin("baseFactor", *r.BaseFactor, 1);
  r.ChildPackID = optionalIntField(j, "childPackID");
  if (r.ChildPackID) http::ruleMin("childPackID", *r.ChildPackID, 1);
  r.ChildCount = optionalIntField(j, "childCount");
  if (r.ChildCount) http::ruleMin("childCount", *r.ChildCount, 1);
}

// A request states its size in exactly one of two ways: a base factor alone, or a child pack
// together with a count. A base factor of 24 with no child fields passes, as does child 7 with
// count 4. A base factor plus a child, a child without a count, or none of the three fails.
bool PackDefinitionRequest::WellFormed() const {
  if (BaseFactor) return !ChildPackID && !ChildCount;
  return ChildPackID && ChildCount;
}

void to_json(nlohmann::ordered_json& j, const PackReference& r) {
  j = nlohmann::ordered_json::object();
  j["packID"] = r.PackID;
  j["packName"] = r.PackName;
  // Created as an array up front so that a reference without sources is written as [] and not as
  // null.
  j["sources"] = nlohmann::ordered_json::array();
  for (const auto& s : r.Sources) j["sources"].push_back(nlohmann::ordered_json{{"type", s.Type}, {"count", s.Count}});
}

// ---- Readers ------------------------------------------------------------------------------------

namespace {

// The column order must match the Scan in scanPackDefinition, since values are bound by position.
// The left join keeps a pack that has no relationship row, with both child columns null. The
// trailing space matters because the readers append their WHERE clause directly.
constexpr std::string_view kPackColumns =
    "SELECT p.id, p.fbID, p.item_id, p.name, p.base_factor, p.capacity, r.child_pack_id, r.child_count, p.createdBy, "
    "p.createdAt, p.updatedAt, p.deletedAt FROM pack_definitions p LEFT JOIN pack_relationships r ON "
    "r.parent_pack_id = p.id ";

}  // namespace

// Shared by every reader that selects kPackColumns. A missing row comes back as the scan's own
// error, which getPackDefinitionByID_DB relies on to tell "no such pack" from a real failure.
base::Result<PackDefinition> scanPackDefinition(database::rowScanner& row) {
  PackDefinition p;
  // Read into a local first because the writers store the base factor as child_count when there is
  // no child. A pack of 24 base units has a null child and a count of 24, which must not be shown
  // as 24 children.
  std::optional<int64_t> childCount;
  if (auto st = row.Scan(p.ID, p.FbID, p.ItemID, p.Name, p.BaseFactor, p.Capacity, p.ChildPackID, childCount,
                         p.CreatedBy, p.CreatedAt, p.UpdatedAt, p.DeletedAt);
      !st) {
    return base::Fail(st.error());
  }
  // A pack stated in base units shows no child count.
  if (p.ChildPackID) p.ChildCount = childCount;
  return p;
}

const std::string kPacksOfItem = std::string(kPackColumns) +
                                 "WHERE p.item_id = ? AND p.fbID = ? AND p.deletedAt = 0 ORDER BY p.base_factor, p.id";
const std::string kPackByID = std::string(kPackColumns) + "WHERE p.id = ? AND p.fbID = ? AND p.deletedAt = 0";

// Returns the item's live packs from smallest to largest base factor, with the ID breaking ties so
// the order is stable. An item without packs gives an empty vector, not an error.
base::Result<std::vector<PackDefinition>> getPackDefinitionsForItem_DB(int64_t itemID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kPacksOfItem, itemID, fbID);
  if (!rows) return base::Fail(rows.error());
  std::vector<PackDefinition> out;
  while (rows->Next()) {
    auto p = scanPackDefinition(*rows);
    if (!p) return base::Fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// Batch form of the reader above, running one query per chunk of IDs. Items without live packs get
// no entry in the map, so a caller must treat a missing key as "no packs".
base::Result<std::map<int64_t, std::vector<PackDefinition>>> getPackDefinitionsForItems_DB(
    int64_t fbID, const std::vector<int64_t>& itemIDs) {
  std::map<int64_t, std::vector<PackDefinition>> out;
  // Leaves before a connection is opened when there is nothing to look up.
  if (itemIDs.empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  for (const auto& chunk : idChunks(itemIDs)) {
    // The food bank ID goes in first because its placeholder precedes the IN list. The number of
    // placeholders must equal the chunk size, as each ID adds one argument.
    database::Args args = database::makeArgs(fbID);
    for (int64_t id : chunk) args.emplace_back(id);
    auto rows = (*db)->Query(std::string(kPackColumns) + "WHERE p.fbID = ? AND p.deletedAt = 0 AND p.item_id IN (" +
                                 placeholders(chunk.size()) + ") ORDER BY p.item_id, p.base_factor, p.id",
                             args);
    if (!rows) return base::Fail(rows.error());
    while (rows->Next()) {
      auto p = scanPackDefinition(*rows);
      if (!p) return base::Fail(p.error());
      out[p->ItemID].push_back(std::move(*p));
    }
  }
  return out;
}

// Has three outcomes: the pack, an empty optional when no live pack of this food bank has the ID,
// and an error for any other failure. Callers must check both the result and the optional.
base::Result<std::optional<PackDefinition>> getPackDefinitionByID_DB(int64_t packID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(kPackByID, packID, fbID);
  auto p = scanPackDefinition(row);
  if (!p) {
    if (p.error() == database::ErrNoRows) return std::optional<PackDefinition>{};
    return base::Fail(p.error());
  }
  return std::optional<PackDefinition>{std::move(*p)};
}

constexpr std::string_view kActivePackIDs =
    "SELECT id FROM pack_definitions WHERE item_id = ? AND fbID = ? AND deletedAt = 0";

base::Result<std::vector<int64_t>> getActivePackDefIDSet_DB(int64_t itemID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kActivePackIDs, itemID, fbID);
  if (!rows) return base::Fail(rows.error());
  std::vector<int64_t> out;
  while (rows->Next()) {
    int64_t id = 0;
    if (auto st = rows->Scan(id); !st) return base::Fail(st.error());
    out.push_back(id);
  }
  return out;
}

// Unlike the readers above, this does not filter on deletedAt, so a soft-deleted pack still counts
// as belonging to its food bank.
constexpr std::string_view kPackOfFB = "SELECT COUNT(*) FROM pack_definitions WHERE id = ? AND fbID = ?";

base::Result<bool> packBelongsToFB_DB(int64_t packID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kPackOfFB, packID, fbID).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

// Checks the default unit and each location's unit against the item's live packs, so a deleted
// pack or one of another item is refused. With live packs 3 and 7, a default of 7 passes, but a
// location that uses 9 fails the whole item.
base::Status validateItemPackRefs_DB(const Item& item) {
  bool any = item.DefaultPackUnitID.has_value();
  for (const auto& l : item.InventoryLocations) any = any || l.PackUnitID.has_value();
  // An item that names no pack needs no query.
  if (!any) return {};
  auto ids = getActivePackDefIDSet_DB(item.ID, item.FbID);
  if (!ids) return base::Fail(ids.error());
  const std::set<int64_t> live(ids->begin(), ids->end());
  if (item.DefaultPackUnitID && !live.contains(*item.DefaultPackUnitID)) return base::Fail(ErrInvalidPackUnitForItem);
  for (const auto& l : item.InventoryLocations) {
    if (l.PackUnitID && !live.contains(*l.PackUnitID)) return base::Fail(ErrInvalidPackUnitForItem);
  }
  return {};
}

// ---- Edge rules ---------------------------------------------------------------------------------

namespace {

// The relationship row to be stored and the base factor it leads to. An empty child means the pack
// is stated in base units, and childCount then equals baseFactor.
struct Edge {
  std::optional<int64_t> child;
  int64_t childCount = 0;
  int64_t baseFactor = 0;
};

constexpr std::string_view kChildPack =
    "SELECT item_id, base_factor FROM pack_definitions WHERE id = ? AND fbID = ? AND deletedAt = 0";

// Turns a request into an edge and works out the base factor from the child's stored one. With a
// child of factor 6 and a count of 12, the factor is 72. The child must be live, of the same food
// bank and of the same item. The result always has a base factor of at least 1.
base::Result<Edge> resolveEdge_Tx(database::Tx& tx, int64_t fbID, int64_t itemID, const PackDefinitionRequest& req) {
  Edge e;
  if (req.ChildPackID) {
    int64_t childItem = 0, childFactor = 0;
    if (auto st = tx.QueryRow(kChildPack, *req.ChildPackID, fbID).Scan(childItem, childFactor); !st) {
      if (st.error() == database::ErrNoRows) return base::Fail(ErrPackChildNotFound);
      return base::Fail(st.error());
    }
    // A child's factor counts base units of its own item, so multiplying it into a pack of another
    // item would mean nothing.
    if (childItem != itemID) return base::Fail(ErrPackCrossItemEdge);
    e.child = *req.ChildPackID;
    // A missing count becomes 0, which gives a factor of 0 and is refused by the check at the end.
    // The same holds for a missing base factor in the other branch.
    e.childCount = req.ChildCount.value_or(0);
    // The builtin returns true when the product does not fit in 64 bits, so a wrapped factor is
    // never stored.
    if (__builtin_mul_overflow(e.childCount, childFactor, &e.baseFactor)) return base::Fail(ErrPackNonWholeBase);
  } else {
    e.baseFactor = req.BaseFactor.value_or(0);
    // Storing the factor as the count lets updatePackDefinition_DB see a changed base factor by
    // comparing edges alone: going from 12 to 24 changes the count although the child stays empty.
    e.childCount = e.baseFactor;
  }
  if (e.baseFactor < 1) return base::Fail(ErrPackNonWholeBase);
  return e;
}

constexpr std::string_view kEdgeOf = "SELECT child_pack_id, child_count FROM pack_relationships WHERE parent_pack_id = ?";
constexpr std::string_view kParentsOf =
    "SELECT parent_pack_id, child_count FROM pack_relationships WHERE child_pack_id = ? ORDER BY parent_pack_id";
constexpr std::string_view kPackName = "SELECT name FROM pack_definitions WHERE id = ?";
// Locks the row as well as reading it, so the factor used for the parents cannot be changed by
// another transaction before this one ends.
constexpr std::string_view kPackFactorForUpdate = "SELECT base_factor FROM pack_definitions WHERE id = ? FOR UPDATE";
// A locking read: the transaction's snapshot dates from before it waits for the parents' rows, so
// a plain read would give the child counts of then, not those a parent's edit committed meanwhile.
constexpr std::string_view kParentsOfForUpdate =
    "SELECT parent_pack_id, child_count FROM pack_relationships WHERE child_pack_id = ? ORDER BY parent_pack_id "
    "FOR UPDATE";
constexpr std::string_view kSetPackFactor = "UPDATE pack_definitions SET base_factor = ?, updatedAt = ? WHERE id = ?";

// Walks down from `from`; reaching `target` is a cycle.
base::Status checkCycle_Tx(database::Tx& tx, int64_t target, int64_t from) {
  std::set<int64_t> seen;
  std::optional<int64_t> at = from;
  while (at) {
    if (*at == target) return base::Fail(ErrPackCycle);
    // A pack met twice means the walk is in a loop that does not contain the target. Stopping here
    // keeps the walk finite.
    if (!seen.insert(*at).second) return {};
    std::optional<int64_t> child;
    int64_t count = 0;
    if (auto st = tx.QueryRow(kEdgeOf, *at).Scan(child, count); !st) {
      if (st.error() == database::ErrNoRows) return {};
      return st;
    }
    at = child;
  }
  return {};
}

struct NamedPack {
  int64_t id = 0;
  std::string name;
};

// Finds every pack that contains the given one, directly or through others, going up level by
// level. The result holds names too, since the guard reports them. The starting pack is put in
// seen at the outset, so it is not part of the result; the caller adds it itself.
base::Result<std::vector<NamedPack>> collectAncestorPacks_Tx(database::Tx& tx, int64_t packID) {
  std::vector<NamedPack> out;
  std::set<int64_t> seen{packID};
  std::deque<int64_t> queue{packID};
  while (!queue.empty()) {
    const int64_t at = queue.front();
    queue.pop_front();
    auto rows = tx.Query(kParentsOf, at);
    if (!rows) return base::Fail(rows.error());
    // The parents are gathered in full before the name lookups start, as those run on the same
    // transaction.
    std::vector<int64_t> parents;
    while (rows->Next()) {
      int64_t parent = 0, count = 0;
      if (auto st = rows->Scan(parent, count); !st) return base::Fail(st.error());
      parents.push_back(parent);
    }
    for (int64_t parent : parents) {
      if (!seen.insert(parent).second) continue;
      NamedPack p{.id = parent};
      if (auto st = tx.QueryRow(kPackName, parent).Scan(p.name); !st) return base::Fail(st.error());
      out.push_back(std::move(p));
      queue.push_back(parent);
    }
  }
  return out;
}

// Carries a new base factor up to every containing pack. If a pack goes from 6 to 8, a case of 12
// becomes 96 and a pallet of 40 such cases becomes 3840. The pack's own row must already hold its
// new factor, because it is read back from the table here. An error at any level is returned to
// the caller's transaction.
base::Status recomputeAncestors_Tx(database::Tx& tx, int64_t packID, int64_t now, int depth = 0) {
  // Edges have no cycles; the bound only keeps a corrupted table from recursing without end.
  if (depth > 256) return base::Fail(ErrPackCycle);
  int64_t factor = 0;
  if (auto st = tx.QueryRow(kPackFactorForUpdate, packID).Scan(factor); !st) return st;
  auto rows = tx.Query(kParentsOfForUpdate, packID);
  if (!rows) return base::Fail(rows.error());
  // Copied out first, because the loop below issues updates and recursive queries on the same
  // transaction.
  std::vector<std::pair<int64_t, int64_t>> parents;
  while (rows->Next()) {
    int64_t parent = 0, count = 0;
    if (auto st = rows->Scan(parent, count); !st) return st;
    parents.emplace_back(parent, count);
  }
  for (auto [parent, count] : parents) {
    int64_t product = 0;
    // A factor that fits for the edited pack can still overflow further up, so each level is
    // checked again.
    if (__builtin_mul_overflow(count, factor, &product) || product < 1) return base::Fail(ErrPackNonWholeBase);
    // The parent is written before the recursive call, which reads that parent's factor from the
    // table to work out the next level.
    if (auto r = tx.Exec(kSetPackFactor, product, now, parent); !r) return base::Fail(r.error());
    if (auto st = recomputeAncestors_Tx(tx, parent, now, depth + 1); !st) return st;
  }
  return {};
}

// Only lots with stock left count as use. Emptied or deleted lots do not hold a pack back.
constexpr std::string_view kCountLots =
    "SELECT COUNT(*) FROM inventory WHERE pack_unit_id = ? AND FoodBankID = ? AND deleted_at IS NULL AND qty > 0";
constexpr std::string_view kCountDefaults =
    "SELECT COUNT(*) FROM items WHERE default_pack_unit_id = ? AND fbID = ? AND deletedAt = 0";
constexpr std::string_view kCountListings =
    "SELECT COUNT(*) FROM community_partner_product_listing WHERE pack_definition_id = ? AND foodbank_id = ? AND "
    "active = 1";
constexpr std::string_view kCountPriceRules =
    "SELECT COUNT(*) FROM community_partner_price_rule WHERE pack_definition_id = ? AND foodbank_id = ?";

// Counts the uses of one pack by kind and returns just the kinds with a count above zero, so an
// empty vector means not in use. Each query in the table must take the pack ID first and the food
// bank ID second, as one call binds them all.
base::Result<std::vector<PackReferenceSource>> packInUse_DB(database::Tx& tx, int64_t packID, int64_t fbID) {
  std::vector<PackReferenceSource> out;
  const std::pair<std::string_view, std::string_view> sources[] = {
      {"lot", kCountLots}, {"item_default_unit", kCountDefaults}, {"listing", kCountListings},
      {"price_rule", kCountPriceRules}};
  for (const auto& [type, sql] : sources) {
    int64_t n = 0;
    if (auto st = tx.QueryRow(sql, packID, fbID).Scan(n); !st) return base::Fail(st.error());
    if (n > 0) out.push_back({std::string(type), n});
  }
  return out;
}

// Checks all the packs before failing, so the caller gets the complete list of what is in use
// rather than the first hit. refs may be null, and it is written only when a reference is found.
base::Status guardPackReferences_Tx(database::Tx& tx, int64_t fbID, const std::vector<NamedPack>& packs,
                                    PackReferencedError* refs) {
  PackReferencedError found;
  for (const auto& p : packs) {
    auto sources = packInUse_DB(tx, p.id, fbID);
    if (!sources) return base::Fail(sources.error());
    if (!sources->empty()) found.References.push_back({p.id, p.name, std::move(*sources)});
  }
  if (found.References.empty()) return {};
  if (refs != nullptr) *refs = std::move(found);
  return base::Fail(std::string(PackReferencedError::Text), std::string(kPackReferenced));
}

constexpr std::string_view kInsertPack =
    "INSERT INTO pack_definitions (fbID, item_id, name, base_factor, capacity, createdBy, createdAt, updatedAt, "
    "deletedAt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)";
constexpr std::string_view kInsertEdge =
    "INSERT INTO pack_relationships (parent_pack_id, child_pack_id, child_count, createdBy, createdAt) "
    "VALUES (?, ?, ?, ?, ?)";
// Locks the pack's row until the transaction ends, so two edits or deletes of the same pack run
// one after the other. It also yields the item and the current name, and no row means the pack is
// not live.
constexpr std::string_view kLockLivePack =
    "SELECT item_id, name FROM pack_definitions WHERE id = ? AND fbID = ? AND deletedAt = 0 FOR UPDATE";
constexpr std::string_view kDeleteEdge = "DELETE FROM pack_relationships WHERE parent_pack_id = ?";
constexpr std::string_view kUpdatePack =
    "UPDATE pack_definitions SET name = ?, capacity = ?, base_factor = ?, updatedAt = ? WHERE id = ? AND fbID = ?";
// Counts the live packs that have this one as their child.
constexpr std::string_view kLiveParents =
    "SELECT COUNT(*) FROM pack_relationships r JOIN pack_definitions p ON p.id = r.parent_pack_id "
    "WHERE r.child_pack_id = ? AND p.deletedAt = 0";
constexpr std::string_view kSoftDeletePack =
    "UPDATE pack_definitions SET deletedAt = ?, updatedAt = ? WHERE id = ? AND fbID = ? AND deletedAt = 0";

}  // namespace

// Writes the pack and its relationship row in one transaction, so neither exists without the
// other. No cycle check is needed: a new pack has no parents yet, so its child cannot lead back to
// it.
base::Result<PackDefinition> createPackDefinition_DB(int64_t fbID, int64_t itemID, int64_t volunteerID,
                                                     const PackDefinitionRequest& req) {
  PackDefinition out;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    auto edge = resolveEdge_Tx(tx, fbID, itemID, req);
    if (!edge) return base::Fail(edge.error());
    const int64_t now = base::NowUnix();
    auto r = tx.Exec(kInsertPack, fbID, itemID, req.Name, edge->baseFactor, req.Capacity, volunteerID, now, now);
    if (!r) return base::Fail(r.error());
    // A row is written for a base-unit pack too, with an empty child. updatePackDefinition_DB
    // depends on this, as it treats a missing row as an error.
    if (auto e = tx.Exec(kInsertEdge, r->lastInsertId, edge->child, edge->childCount, volunteerID, now); !e) {
      return base::Fail(e.error());
    }
    out = PackDefinition{.ID = r->lastInsertId, .FbID = fbID, .ItemID = itemID, .Name = req.Name,
                         .BaseFactor = edge->baseFactor, .Capacity = req.Capacity, .ChildPackID = req.ChildPackID,
                         .ChildCount = req.ChildCount, .CreatedBy = volunteerID, .CreatedAt = now, .UpdatedAt = now};
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Locks the pack, checks the new edge, guards against changing packs in use, then writes and
// passes the factor upwards. All of this is one transaction, so a refusal or overflow at any step
// is returned as a failure of the whole edit. refs is filled when the guard refuses.
base::Result<PackDefinition> updatePackDefinition_DB(int64_t fbID, int64_t packID, int64_t volunteerID,
                                                     const PackDefinitionRequest& req, PackReferencedError* refs) {
  PackDefinition out;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    int64_t itemID = 0;
    std::string currentName;
    if (auto s = tx.QueryRow(kLockLivePack, packID, fbID).Scan(itemID, currentName); !s) {
      if (s.error() == database::ErrNoRows) return base::Fail(ErrPackNotFound);
      return s;
    }
    std::optional<int64_t> oldChild;
    int64_t oldCount = 0;
    if (auto s = tx.QueryRow(kEdgeOf, packID).Scan(oldChild, oldCount); !s) return s;
    if (req.ChildPackID) {
      // The cycle walk would catch this as well, but asking first gives the more precise error.
      if (*req.ChildPackID == packID) return base::Fail(ErrPackSelfReference);
      if (auto s = checkCycle_Tx(tx, packID, *req.ChildPackID); !s) return s;
    }
    auto edge = resolveEdge_Tx(tx, fbID, itemID, req);
    if (!edge) return base::Fail(edge.error());
    // A new name or capacity leaves the edge equal, so such an edit is allowed even while the pack
    // is in use.
    const bool edgeChanged = oldChild != edge->child || oldCount != edge->childCount;
    if (edgeChanged) {
      // Changing this pack's size also changes the size of every pack that contains it. A lot
      // counted in cases of this pack would then mean another quantity, so the ancestors are
      // guarded along with the pack itself.
      auto ancestors = collectAncestorPacks_Tx(tx, packID);
      if (!ancestors) return base::Fail(ancestors.error());
      std::vector<NamedPack> guarded{{packID, currentName}};
      guarded.insert(guarded.end(), ancestors->begin(), ancestors->end());
      if (auto s = guardPackReferences_Tx(tx, fbID, guarded, refs); !s) return s;
    }
    const int64_t now = base::NowUnix();
    // The old row is replaced rather than added to, which keeps one relationship row per parent.
    // That single row is what lets checkCycle_Tx follow one child per pack.
    if (auto r = tx.Exec(kDeleteEdge, packID); !r) return base::Fail(r.error());
    if (auto r = tx.Exec(kInsertEdge, packID, edge->child, edge->childCount, volunteerID, now); !r) {
      return base::Fail(r.error());
    }
    if (auto r = tx.Exec(kUpdatePack, req.Name, req.Capacity, edge->baseFactor, now, packID, fbID); !r) {
      return base::Fail(r.error());
    }
    // Must come after the pack's own update, since it reads the new factor from the table.
    if (auto s = recomputeAncestors_Tx(tx, packID, now); !s) return s;
    out = PackDefinition{.ID = packID, .FbID = fbID, .ItemID = itemID, .Name = req.Name, .BaseFactor = edge->baseFactor,
                         .Capacity = req.Capacity, .ChildPackID = req.ChildPackID, .ChildCount = req.ChildCount,
                         .UpdatedAt = now};
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// A pack can be deleted only when nothing references it and no live pack contains it. The
// references are checked first, so a pack that fails both tests is reported as referenced, with
// the details in refs.
base::Status softDeletePackDefinition_DB(int64_t packID, int64_t fbID, PackReferencedError* refs) {
  return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    int64_t itemID = 0;
    std::string name;
    if (auto s = tx.QueryRow(kLockLivePack, packID, fbID).Scan(itemID, name); !s) {
      if (s.error() == database::ErrNoRows) return base::Fail(ErrPackNotFound);
      return s;
    }
    if (auto s = guardPackReferences_Tx(tx, fbID, {{packID, name}}, refs); !s) return s;
    int64_t parents = 0;
    if (auto s = tx.QueryRow(kLiveParents, packID).Scan(parents); !s) return s;
    if (parents > 0) return base::Fail(ErrPackInUse);
    // The deleted pack's link to its child is removed, so it no longer turns up among the child's
    // parents. The pack row itself stays, marked with the deletion time.
    if (auto r = tx.Exec(kDeleteEdge, packID); !r) return base::Fail(r.error());
    const int64_t now = base::NowUnix();
    if (auto r = tx.Exec(kSoftDeletePack, now, now, packID, fbID); !r) return base::Fail(r.error());
    return {};
  });
}

}  // namespace inventory
