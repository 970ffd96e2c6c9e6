// Listings, the global visibility mark and its default, keep-floor rules and the auto-list switch.
#include "base/clock.h"
#include "database/database.h"
#include "partners/catalog.h"
#include "partners/sql_util.h"

namespace partners {

namespace {

// A missing pack is written as an explicit null, so the key is present whether or not the row has
// a pack.
nlohmann::ordered_json unitJSON(const std::optional<int64_t>& p) {
  return p ? nlohmann::ordered_json(*p) : nlohmann::ordered_json(nullptr);
}

// Wraps readAll for look-ups that expect at most one row. There are three outcomes: a failed
// Result, a good Result holding nothing (no row matched), and a good Result holding the row.
// Callers therefore test the Result first and the optional inside it second. If several rows come
// back, only the first is kept.
template <class T, class ScanFn>
base::Result<std::optional<T>> readOne(base::Result<database::Rows> rows, ScanFn scan) {
  auto all = readAll<T>(std::move(rows), scan);
  if (!all) return base::Fail(all.error());
  if (all->empty()) return std::optional<T>{};
  return std::optional<T>{std::move(all->front())};
}

base::Result<database::DB*> readPool() { return database::GetDB(/*readOnly=*/true); }
base::Result<database::DB*> mainPool() { return database::GetDB(false); }

}  // namespace

// ---- listings ------------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const CommunityPartnerProductListing& l) {
  j = nlohmann::ordered_json::object();
  j["id"] = l.ID;
  j["fbID"] = l.FbID;
  j["itemID"] = l.ItemID;
  j["packDefinitionID"] = unitJSON(l.PackDefinitionID);
  j["active"] = l.Active;
  j["manualSuppress"] = l.ManualSuppress;
  j["price"] = l.Price ? nlohmann::ordered_json(*l.Price) : nlohmann::ordered_json(nullptr);
  j["isFree"] = l.IsFree;
  j["createdAt"] = l.CreatedAt;
  j["updatedAt"] = l.UpdatedAt;
}

// Scan fills its targets by position, so this argument list must follow the column order of
// kListingColumns. A new column has to be added to both at the same place.
base::Status scanListing(database::rowScanner& row, CommunityPartnerProductListing& l) {
  // The pack column holds 0 for a listing without a pack, which is how insertListing_DB stores it.
  // It is read into a plain integer, and unitFromStored then turns it into the optional form.
  int64_t pack = 0;
  if (auto st = row.Scan(l.ID, l.FbID, l.ItemID, pack, l.Active, l.ManualSuppress, l.Price, l.IsFree, l.CreatedAt,
                         l.UpdatedAt);
      !st) {
    return st;
  }
  l.PackDefinitionID = unitFromStored(pack);
  return {};
}

constexpr std::string_view kListingColumns =
    "SELECT id, foodbank_id, item_id, pack_definition_id, active, manual_suppress, price, is_free, created_at, "
    "updated_at FROM community_partner_product_listing ";

// Takes the item id before the foodbank id, while the writes below take the foodbank id first.
// Both are int64_t, so the compiler will not notice swapped arguments. No match gives an empty
// vector, not an error.
base::Result<std::vector<CommunityPartnerProductListing>> getListingsForItem_DB(int64_t itemID, int64_t fbID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  return readAll<CommunityPartnerProductListing>(
      (*db)->Query(std::string(kListingColumns) + "WHERE item_id = ? AND foodbank_id = ? ORDER BY id", itemID, fbID),
      scanListing);
}

// The foodbank id is part of the filter, so a listing of another foodbank looks the same as one
// that does not exist: a good Result with an empty optional.
base::Result<std::optional<CommunityPartnerProductListing>> getListingByID_DB(int64_t listingID, int64_t fbID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  return readOne<CommunityPartnerProductListing>(
      (*db)->Query(std::string(kListingColumns) + "WHERE id = ? AND foodbank_id = ?", listingID, fbID), scanListing);
}

// A missing pack is searched as 0, the value insertListing_DB stores. Binding NULL would match
// nothing, since in SQL an equality test with NULL is never true. For item 9 without a pack the
// filter becomes item_id = 9 AND pack_definition_id = 0.
base::Result<std::optional<CommunityPartnerProductListing>> getListingForUnit_DB(int64_t fbID, int64_t itemID,
                                                                                 std::optional<int64_t> packID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  return readOne<CommunityPartnerProductListing>(
      (*db)->Query(std::string(kListingColumns) + "WHERE foodbank_id = ? AND item_id = ? AND pack_definition_id = ?",
                   fbID, itemID, packID.value_or(0)),
      scanListing);
}

constexpr std::string_view kInsertListing =
    "INSERT INTO community_partner_product_listing (foodbank_id, item_id, pack_definition_id, active, "
    "manual_suppress, price, is_free, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The returned listing is put together from the arguments, the new row id and one shared
// timestamp; the row is not read again. A column that the database itself fills in or alters would
// not show up in the result.
base::Result<CommunityPartnerProductListing> insertListing_DB(int64_t fbID, int64_t itemID,
                                                              std::optional<int64_t> packID, bool active,
                                                              bool manualSuppress, std::optional<double> price,
                                                              bool isFree) {
  auto db = mainPool();
  if (!db) return base::Fail(db.error());
  const int64_t now = base::NowUnix();
  auto r = (*db)->Exec(kInsertListing, fbID, itemID, packID.value_or(0), active, manualSuppress, price, isFree, now,
                       now);
  if (!r) return base::Fail(r.error());
  return CommunityPartnerProductListing{.ID = r->lastInsertId,
                                        .FbID = fbID,
                                        .ItemID = itemID,
                                        .PackDefinitionID = packID,
                                        .Active = active,
                                        .ManualSuppress = manualSuppress,
                                        .Price = price,
                                        .IsFree = isFree,
                                        .CreatedAt = now,
                                        .UpdatedAt = now};
}

// Filters on id alone. It relies on updateListing_DB having first found and locked the row under
// the right foodbank, so it should not be run without that step.
constexpr std::string_view kUpdateListing =
    "UPDATE community_partner_product_listing SET active = ?, manual_suppress = ?, price = ?, is_free = ?, "
    "updated_at = ? WHERE id = ?";

// Replaces active, manual suppress, price and free flag together, so a caller that wants to change
// one must pass the current values of the others. Item, pack and creation time come from the
// locked row and cannot be changed here.
base::Result<CommunityPartnerProductListing> updateListing_DB(int64_t fbID, int64_t listingID, bool active,
                                                              bool manualSuppress, std::optional<double> price,
                                                              bool isFree) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  // FOR UPDATE holds the row lock until the transaction ends, so no other transaction can change
  // or delete the listing between this check and the UPDATE.
  auto found = readOne<CommunityPartnerProductListing>(
      tx->Query(std::string(kListingColumns) + "WHERE id = ? AND foodbank_id = ? FOR UPDATE", listingID, fbID),
      scanListing);
  if (!found) return base::Fail(found.error());
  if (!*found) return base::Fail(ErrListingNotFound);
  CommunityPartnerProductListing l = std::move(**found);
  const int64_t now = base::NowUnix();
  if (auto r = tx->Exec(kUpdateListing, active, manualSuppress, price, isFree, now, listingID); !r) {
    return base::Fail(r.error());
  }
  // The new values go into the result only after the commit has succeeded, so a caller does not
  // receive a state that was not stored.
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  l.Active = active;
  l.ManualSuppress = manualSuppress;
  l.Price = price;
  l.IsFree = isFree;
  l.UpdatedAt = now;
  return l;
}

// Changes only the active flag and the timestamp; manual suppress, price and free flag keep their
// stored values. Nothing from the old row is needed, so one statement with the foodbank check in
// its WHERE clause replaces the transaction used above.
base::Status setListingActive_DB(int64_t fbID, int64_t listingID, bool active) {
  auto db = mainPool();
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(
      "UPDATE community_partner_product_listing SET active = ?, updated_at = ? WHERE id = ? AND foodbank_id = ?",
      active, base::NowUnix(), listingID, fbID);
  if (!r) return base::Fail(r.error());
  return {};
}

// ---- global visibility mark ------------------------------------------------------------------------

base::Result<bool> getListingGlobalVisibility_DB(int64_t listingID, int64_t fbID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow("SELECT COUNT(*) FROM community_partner_product_visibility_global "
                                "WHERE listing_id = ? AND foodbank_id = ?",
                                listingID, fbID)
                    .Scan(n);
      !st) {
    return base::Fail(st.error());
  }
  return n > 0;
}

// Repeating a call is not an error. INSERT IGNORE makes MySQL skip a row that would break a unique
// key, leaving the stored mark and its created_at alone, and a DELETE that finds no mark still
// succeeds.
base::Status setListingGlobalVisibility_DB(int64_t fbID, int64_t listingID, bool visible) {
  auto db = mainPool();
  if (!db) return base::Fail(db.error());
  auto r = visible ? (*db)->Exec("INSERT IGNORE INTO community_partner_product_visibility_global "
                                 "(foodbank_id, listing_id, created_at) VALUES (?, ?, ?)",
                                 fbID, listingID, base::NowUnix())
                   : (*db)->Exec("DELETE FROM community_partner_product_visibility_global "
                                 "WHERE foodbank_id = ? AND listing_id = ?",
                                 fbID, listingID);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<bool> getDefaultListingVisibility_DB(int64_t fbID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  bool on = false;
  if (auto st = (*db)->QueryRow("SELECT cpp_default_global_visibility FROM foodbank WHERE id = ?", fbID).Scan(on);
      !st) {
    return base::Fail(st.error());
  }
  return on;
}

// Only the foodbank row changes. Marks already stored for listings stay as they are, so switching
// this off does not hide a listing that was marked earlier.
base::Status setDefaultListingVisibility_DB(int64_t fbID, bool enabled) {
  auto db = mainPool();
  if (!db) return base::Fail(db.error());
  if (auto r = (*db)->Exec("UPDATE foodbank SET cpp_default_global_visibility = ? WHERE id = ?", enabled, fbID); !r) {
    return base::Fail(r.error());
  }
  return {};
}

// Copies the default onto one listing. With the default on, the listing gets a mark of its own;
// with it off, nothing is written, and a mark that already exists is not removed. It needs the
// listing's id, so the listing has to be inserted first.
base::Status seedDefaultListingVisibility_DB(int64_t fbID, int64_t listingID) {
  auto on = getDefaultListingVisibility_DB(fbID);
  if (!on) return base::Fail(on.error());
  if (!*on) return {};
  return setListingGlobalVisibility_DB(fbID, listingID, true);
}

// ---- keep floors -----------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const KeepFloorNameDefault& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["fbID"] = r.FbID;
  j["packName"] = r.PackName;
  j["keepFloor"] = r.KeepFloor;
  j["createdAt"] = r.CreatedAt;
  j["updatedAt"] = r.UpdatedAt;
}

void to_json(nlohmann::ordered_json& j, const KeepFloorOverride& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["fbID"] = r.FbID;
  j["itemID"] = r.ItemID;
  j["packDefinitionID"] = unitJSON(r.PackDefinitionID);
  j["keepFloor"] = r.KeepFloor;
  j["createdAt"] = r.CreatedAt;
  j["updatedAt"] = r.UpdatedAt;
}

base::Status scanKeepFloorNameDefault(database::rowScanner& row, KeepFloorNameDefault& r) {
  return row.Scan(r.ID, r.FbID, r.PackName, r.KeepFloor, r.CreatedAt, r.UpdatedAt);
}

base::Status scanKeepFloorOverride(database::rowScanner& row, KeepFloorOverride& r) {
  int64_t pack = 0;
  if (auto st = row.Scan(r.ID, r.FbID, r.ItemID, pack, r.KeepFloor, r.CreatedAt, r.UpdatedAt); !st) return st;
  r.PackDefinitionID = unitFromStored(pack);
  return {};
}

constexpr std::string_view kNameDefaultColumns =
    "SELECT id, foodbank_id, pack_name, keep_floor, created_at, updated_at "
    "FROM community_partner_portal_keep_floor_name_default ";
constexpr std::string_view kOverrideColumns =
    "SELECT id, foodbank_id, item_id, pack_definition_id, keep_floor, created_at, updated_at "
    "FROM community_partner_portal_keep_floor_override ";

base::Result<std::vector<KeepFloorNameDefault>> listKeepFloorNameDefaults_DB(int64_t fbID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  return readAll<KeepFloorNameDefault>(
      (*db)->Query(std::string(kNameDefaultColumns) + "WHERE foodbank_id = ? ORDER BY pack_name", fbID),
      scanKeepFloorNameDefault);
}

base::Result<std::optional<KeepFloorNameDefault>> getKeepFloorNameDefaultByID_DB(int64_t id, int64_t fbID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  return readOne<KeepFloorNameDefault>(
      (*db)->Query(std::string(kNameDefaultColumns) + "WHERE id = ? AND foodbank_id = ?", id, fbID),
      scanKeepFloorNameDefault);
}

base::Result<KeepFloorNameDefault> createKeepFloorNameDefault_DB(int64_t fbID, const std::string& packName,
                                                                 int64_t keepFloor) {
  auto db = mainPool();
  if (!db) return base::Fail(db.error());
  const int64_t now = base::NowUnix();
  auto r = (*db)->Exec("INSERT INTO community_partner_portal_keep_floor_name_default (foodbank_id, pack_name, "
                       "keep_floor, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                       fbID, packName, keepFloor, now, now);
  if (!r) return base::Fail(r.error());
  return KeepFloorNameDefault{.ID = r->lastInsertId,
                              .FbID = fbID,
                              .PackName = packName,
                              .KeepFloor = keepFloor,
                              .CreatedAt = now,
                              .UpdatedAt = now};
}

namespace {
// An update that matched no row: the rule is missing unless it exists (an unchanged value affects no
// row on MySQL).
base::Result<bool> ruleExists(database::DB& db, std::string_view table, int64_t id, int64_t fbID) {
  int64_t n = 0;
  // A placeholder can stand for a value but not for a table name, so the table is joined into the
  // text. Pass fixed names from the code here, as both callers do.
  if (auto st = db.QueryRow("SELECT COUNT(*) FROM " + std::string(table) + " WHERE id = ? AND foodbank_id = ?", id,
                            fbID)
                    .Scan(n);
      !st) {
    return base::Fail(st.error());
  }
  return n > 0;
}
}  // namespace

// Writes first, then reads the whole rule back, so the caller also gets the pack name and creation
// time it did not pass in.
base::Result<KeepFloorNameDefault> updateKeepFloorNameDefault_DB(int64_t fbID, int64_t id, int64_t keepFloor) {
  auto db = mainPool();
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("UPDATE community_partner_portal_keep_floor_name_default SET keep_floor = ?, updated_at = ? "
                       "WHERE id = ? AND foodbank_id = ?",
                       keepFloor, base::NowUnix(), id, fbID);
  if (!r) return base::Fail(r.error());
  // Suppose the floor is already 5 and was saved in this same second. Setting 5 again leaves both
  // keep_floor and updated_at as they were, so no row counts as changed although the rule is
  // there. The extra count tells this apart from a wrong id or foodbank.
  if (r->rowsAffected == 0) {
    auto exists = ruleExists(**db, "community_partner_portal_keep_floor_name_default", id, fbID);
    if (!exists) return base::Fail(exists.error());
    if (!*exists) return base::Fail(ErrKeepFloorNameDefaultNotFound);
  }
  auto back = getKeepFloorNameDefaultByID_DB(id, fbID);
  if (!back) return base::Fail(back.error());
  if (!*back) return base::Fail(ErrKeepFloorNameDefaultNotFound);
  return std::move(**back);
}

base::Status deleteKeepFloorNameDefault_DB(int64_t fbID, int64_t id) {
  auto db = mainPool();
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("DELETE FROM community_partner_portal_keep_floor_name_default WHERE id = ? AND foodbank_id = ?",
                       id, fbID);
  if (!r) return base::Fail(r.error());
  // Unlike an update, a DELETE counts each row it matches, so zero here does mean that no such
  // rule was found for this foodbank. Deleting the same rule twice gives the not-found error the
  // second time.
  if (r->rowsAffected == 0) return base::Fail(ErrKeepFloorNameDefaultNotFound);
  return {};
}

base::Result<std::vector<KeepFloorOverride>> listKeepFloorOverridesForItem_DB(int64_t itemID, int64_t fbID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  return readAll<KeepFloorOverride>(
      (*db)->Query(std::string(kOverrideColumns) + "WHERE item_id = ? AND foodbank_id = ? ORDER BY id", itemID, fbID),
      scanKeepFloorOverride);
}

base::Result<std::optional<KeepFloorOverride>> getKeepFloorOverrideByID_DB(int64_t id, int64_t fbID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  return readOne<KeepFloorOverride>(
      (*db)->Query(std::string(kOverrideColumns) + "WHERE id = ? AND foodbank_id = ?", id, fbID),
      scanKeepFloorOverride);
}

base::Result<KeepFloorOverride> insertKeepFloorOverride_DB(int64_t fbID, int64_t itemID,
                                                           std::optional<int64_t> packID, int64_t keepFloor) {
  auto db = mainPool();
  if (!db) return base::Fail(db.error());
  const int64_t now = base::NowUnix();
  auto r = (*db)->Exec("INSERT INTO community_partner_portal_keep_floor_override (foodbank_id, item_id, "
                       "pack_definition_id, keep_floor, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                       fbID, itemID, packID.value_or(0), keepFloor, now, now);
  if (!r) return base::Fail(r.error());
  return KeepFloorOverride{.ID = r->lastInsertId,
                           .FbID = fbID,
                           .ItemID = itemID,
                           .PackDefinitionID = packID,
                           .KeepFloor = keepFloor,
                           .CreatedAt = now,
                           .UpdatedAt = now};
}

// Follows the same steps as updateKeepFloorNameDefault_DB, on the override table. Only the floor
// can be changed here, not the item or pack the rule applies to.
base::Result<KeepFloorOverride> updateKeepFloorOverride_DB(int64_t fbID, int64_t id, int64_t keepFloor) {
  auto db = mainPool();
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("UPDATE community_partner_portal_keep_floor_override SET keep_floor = ?, updated_at = ? "
                       "WHERE id = ? AND foodbank_id = ?",
                       keepFloor, base::NowUnix(), id, fbID);
  if (!r) return base::Fail(r.error());
  if (r->rowsAffected == 0) {
    auto exists = ruleExists(**db, "community_partner_portal_keep_floor_override", id, fbID);
    if (!exists) return base::Fail(exists.error());
    if (!*exists) return base::Fail(ErrKeepFloorOverrideNotFound);
  }
  auto back = getKeepFloorOverrideByID_DB(id, fbID);
  if (!back) return base::Fail(back.error());
  if (!*back) return base::Fail(ErrKeepFloorOverrideNotFound);
  return std::move(**back);
}

base::Status deleteKeepFloorOverride_DB(int64_t fbID, int64_t id) {
  auto db = mainPool();
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("DELETE FROM community_partner_portal_keep_floor_override WHERE id = ? AND foodbank_id = ?", id,
                       fbID);
  if (!r) return base::Fail(r.error());
  if (r->rowsAffected == 0) return base::Fail(ErrKeepFloorOverrideNotFound);
  return {};
}

// Reads through the querier the caller hands in, where the functions above pick a pool themselves.
// If two rows had the same pack name, the one read later would win.
base::Result<KeepFloorNameDefaultsMap> getKeepFloorNameDefaultsMap_DB(database::querier& q, int64_t fbID) {
  auto rows = q.Query("SELECT pack_name, keep_floor FROM community_partner_portal_keep_floor_name_default "
                      "WHERE foodbank_id = ?",
                      fbID);
  if (!rows) return base::Fail(rows.error());
  KeepFloorNameDefaultsMap out;
  while (rows->Next()) {
    std::string name;
    int64_t floor = 0;
    if (auto st = rows->Scan(name, floor); !st) return base::Fail(st.error());
    out[name] = floor;
  }
  return out;
}

// Keys are the stored pack ids, with 0 for the base unit, and are not passed through
// unitFromStored. resolveKeepFloor depends on this, because it looks up a missing pack as 0.
base::Result<KeepFloorOverridesMap> getKeepFloorOverridesMap_DB(database::querier& q, int64_t fbID, int64_t itemID) {
  auto rows = q.Query("SELECT pack_definition_id, keep_floor FROM community_partner_portal_keep_floor_override "
                      "WHERE foodbank_id = ? AND item_id = ?",
                      fbID, itemID);
  if (!rows) return base::Fail(rows.error());
  KeepFloorOverridesMap out;
  while (rows->Next()) {
    int64_t pack = 0, floor = 0;
    if (auto st = rows->Scan(pack, floor); !st) return base::Fail(st.error());
    out[pack] = floor;
  }
  return out;
}

// The name defaults first (their pack name is never NULL), then the overrides (no name).
constexpr std::string_view kKeepFloorRules =
    "SELECT 0, 0, pack_name, keep_floor FROM community_partner_portal_keep_floor_name_default WHERE foodbank_id = ? "
    "UNION ALL SELECT item_id, pack_definition_id, NULL, keep_floor FROM community_partner_portal_keep_floor_override "
    "WHERE foodbank_id = ?";

// Loads the name defaults and the overrides of all items of a foodbank in one query. The foodbank
// id is bound twice, once for each half of the UNION.
base::Result<KeepFloorRules> getKeepFloorRules_DB(database::querier& q, int64_t fbID) {
  auto rows = q.Query(kKeepFloorRules, fbID, fbID);
  if (!rows) return base::Fail(rows.error());
  KeepFloorRules out;
  while (rows->Next()) {
    int64_t item = 0, pack = 0, floor = 0;
    std::optional<std::string> name;
    if (auto st = rows->Scan(item, pack, name, floor); !st) return base::Fail(st.error());
    // NULL in the name column marks an override, so the test is for a missing value, not for an
    // empty text. For example, (0, 0, Case, 4) becomes NameDefaults[Case] = 4, and (12, 0, NULL,
    // 3) becomes OverridesByItem[12][0] = 3, a floor for the base unit of item 12.
    if (name) {
      out.NameDefaults[std::move(*name)] = floor;
    } else {
      out.OverridesByItem[item][pack] = floor;
    }
  }
  return out;
}

// The most specific rule wins: first an override for this very pack, then the default for its
// name, then no floor. Source tells the caller which one applied. With overrides {7: 2} and a name
// default of 6 for Case, pack 7 named Case gets 2, pack 8 named Case gets 6, and the base unit
// gets none.
std::optional<ResolvedKeepFloor> resolveKeepFloor(const KeepFloorOverridesMap& overrides,
                                                  const KeepFloorNameDefaultsMap& nameDefaults,
                                                  std::optional<int64_t> packID, std::string_view packName) {
  // The test is whether a rule exists, not how large it is, so an override of 0 still takes the
  // place of a name default of 6.
  if (auto it = overrides.find(packID.value_or(0)); it != overrides.end()) {
    return ResolvedKeepFloor{.Floor = it->second, .Source = "override"};
  }
  // The base unit has no name, so only an override gives it a floor.
  if (packID && !packName.empty()) {
    if (auto it = nameDefaults.find(packName); it != nameDefaults.end()) {
      return ResolvedKeepFloor{.Floor = it->second, .Source = "nameDefault"};
    }
  }
  return std::nullopt;
}

// With 8 available, 10 on hand and a floor of 5, the result is min(8, 10 - 5) = 5. With a floor of
// 12 the difference is -2, which the last step raises to 0. Without a floor the available figure
// is used, also cut off at 0.
int64_t partnerQuantity(int64_t available, int64_t onHand, std::optional<int64_t> floor) {
  // The floor is taken off the on-hand count, not off the available one. In the example above, 8 -
  // 5 would leave only 3.
  const int64_t q = floor ? std::min(available, onHand - *floor) : available;
  return std::max<int64_t>(0, q);
}

base::Result<bool> getAutoListEnabled_DB(database::querier& q, int64_t fbID) {
  bool on = false;
  if (auto st = q.QueryRow("SELECT cpp_auto_list_enabled FROM foodbank WHERE id = ?", fbID).Scan(on); !st) {
    return base::Fail(st.error());
  }
  return on;
}

// Only stores the switch; no listing is added or changed by this call.
base::Status setAutoListEnabled_DB(int64_t fbID, bool enabled) {
  auto db = mainPool();
  if (!db) return base::Fail(db.error());
  if (auto r = (*db)->Exec("UPDATE foodbank SET cpp_auto_list_enabled = ? WHERE id = ?", enabled, fbID); !r) {
    return base::Fail(r.error());
  }
  return {};
}

}  // namespace partners
