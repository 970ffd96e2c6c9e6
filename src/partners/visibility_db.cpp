// Per-requester visibility overrides of listings, the visibility decision and the global backfill.
#include "base/clock.h"
#include "database/database.h"
#include "partners/catalog.h"
#include "partners/sql_util.h"

namespace partners {

void to_json(nlohmann::ordered_json& j, const VisibilityOverride& o) {
  j = nlohmann::ordered_json::object();
  j["id"] = o.ID;
  j["fbID"] = o.FbID;
  j["listingID"] = o.ListingID;
  j["requesterType"] = o.RequesterType;
  j["requesterID"] = o.RequesterID;
  j["effect"] = o.Effect;
  j["createdAt"] = o.CreatedAt;
  j["updatedAt"] = o.UpdatedAt;
}

base::Status scanVisibilityOverride(database::rowScanner& row, VisibilityOverride& o) {
  return row.Scan(o.ID, o.FbID, o.ListingID, o.RequesterType, o.RequesterID, o.Effect, o.CreatedAt, o.UpdatedAt);
}

constexpr std::string_view kOverrideEffect =
    "SELECT effect FROM community_partner_product_visibility_override "
    "WHERE listing_id = ? AND foodbank_id = ? AND requester_type = ? AND requester_id = ?";

base::Result<bool> isListingVisibleToRequester_DB(int64_t fbID, int64_t listingID, std::string_view requesterType,
                                                  int64_t requesterID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kOverrideEffect, listingID, fbID, requesterType, requesterID);
  if (!rows) return base::Fail(rows.error());
  if (rows->Next()) {
    int64_t effect = 0;
    if (auto st = rows->Scan(effect); !st) return base::Fail(st.error());
    return effect == 1;
  }
  return getListingGlobalVisibility_DB(listingID, fbID);
}

// The food bank's active, unsuppressed listings with the requester's override and the global mark
// joined in (each at most one row per listing), so the decision is made in the same read.
constexpr std::string_view kVisibleActiveListings =
    "SELECT l.id, l.foodbank_id, l.item_id, l.pack_definition_id, l.active, l.manual_suppress, l.price, l.is_free, "
    "l.created_at, l.updated_at FROM community_partner_product_listing l "
    "LEFT JOIN community_partner_product_visibility_override o ON o.foodbank_id = l.foodbank_id "
    "AND o.listing_id = l.id AND o.requester_type = ? AND o.requester_id = ? "
    "LEFT JOIN community_partner_product_visibility_global g ON g.foodbank_id = l.foodbank_id AND g.listing_id = l.id "
    "WHERE l.foodbank_id = ? AND l.active = 1 AND l.manual_suppress = 0 "
    "AND COALESCE(o.effect = 1, g.listing_id IS NOT NULL) ORDER BY l.item_id, l.id";

base::Result<std::vector<CommunityPartnerProductListing>> visibleActiveListings_DB(database::querier& q, int64_t fbID,
                                                                                   std::string_view requesterType,
                                                                                   int64_t requesterID) {
  return readAll<CommunityPartnerProductListing>(q.Query(kVisibleActiveListings, requesterType, requesterID, fbID),
                                                 scanListing);
}

constexpr std::string_view kVisibilityOverrideColumns =
    "SELECT id, foodbank_id, listing_id, requester_type, requester_id, effect, created_at, updated_at "
    "FROM community_partner_product_visibility_override ";

namespace {
base::Result<std::vector<VisibilityOverride>> readOverrides(base::Result<database::Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  std::vector<VisibilityOverride> out;
  while (rows->Next()) {
    VisibilityOverride o;
    if (auto st = scanVisibilityOverride(*rows, o); !st) return base::Fail(st.error());
    out.push_back(std::move(o));
  }
  return out;
}
}  // namespace

base::Result<std::vector<VisibilityOverride>> listVisibilityOverridesForListing_DB(int64_t listingID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return readOverrides(
      (*db)->Query(std::string(kVisibilityOverrideColumns) + "WHERE listing_id = ? AND foodbank_id = ? ORDER BY id", listingID,
                   fbID));
}

// VALUES() rather than an insert alias: MariaDB has no row alias.
constexpr std::string_view kUpsertOverride =
    "INSERT INTO community_partner_product_visibility_override (foodbank_id, listing_id, requester_type, "
    "requester_id, effect, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE effect = VALUES(effect), updated_at = VALUES(updated_at)";

base::Result<VisibilityOverride> upsertVisibilityOverride_DB(int64_t fbID, int64_t listingID,
                                                             std::string_view requesterType, int64_t requesterID,
                                                             int64_t effect) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  const int64_t now = base::NowUnix();
  if (auto r = (*db)->Exec(kUpsertOverride, fbID, listingID, requesterType, requesterID, effect, now, now); !r) {
    return base::Fail(r.error());
  }
  // Read back on the main pool: the read pool may not have the write yet.
  auto back = readOverrides((*db)->Query(
      std::string(kVisibilityOverrideColumns) + "WHERE foodbank_id = ? AND listing_id = ? AND requester_type = ? AND requester_id = ?",
      fbID, listingID, requesterType, requesterID));
  if (!back) return base::Fail(back.error());
  if (back->empty()) return base::Fail(ErrVisibilityOverrideNotFound);
  return std::move(back->front());
}

base::Status deleteVisibilityOverride_DB(int64_t fbID, int64_t listingID, std::string_view requesterType,
                                         int64_t requesterID) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("DELETE FROM community_partner_product_visibility_override WHERE foodbank_id = ? AND "
                       "listing_id = ? AND requester_type = ? AND requester_id = ?",
                       fbID, listingID, requesterType, requesterID);
  if (!r) return base::Fail(r.error());
  if (r->rowsAffected == 0) return base::Fail(ErrVisibilityOverrideNotFound);
  return {};
}

constexpr std::string_view kEligibleWhere =
    "FROM community_partner_product_listing l WHERE l.foodbank_id = ? AND l.active = 1 AND l.manual_suppress = 0 "
    "AND NOT EXISTS (SELECT 1 FROM community_partner_product_visibility_global g "
    "WHERE g.foodbank_id = l.foodbank_id AND g.listing_id = l.id)";

base::Result<int64_t> countBackfillEligibleGlobalVisibility_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow("SELECT COUNT(*) " + std::string(kEligibleWhere), fbID).Scan(n); !st) {
    return base::Fail(st.error());
  }
  return n;
}

base::Result<int64_t> backfillGlobalVisibility_DB(int64_t fbID) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("INSERT IGNORE INTO community_partner_product_visibility_global (foodbank_id, listing_id, "
                       "created_at) SELECT l.foodbank_id, l.id, ? FROM community_partner_product_listing l "
                       "WHERE l.foodbank_id = ? AND l.active = 1 AND l.manual_suppress = 0",
                       base::NowUnix(), fbID);
  if (!r) return base::Fail(r.error());
  return r->rowsAffected;
}

}  // namespace partners
