// Per-requester visibility overrides of listings, the visibility decision and the global backfill.
#include <fmt/format.h>

#include "base/clock.h"
#include "database/database.h"
#include "partners/catalog.h"
#include "partners/sql_util.h"

namespace partners {

// Decides which listings a requester may see, and maintains the rows behind that decision. An
// override for the exact requester wins: effect 1 shows the listing and another value hides it.
// With no override, a row in the global table shows it. The single-listing check makes this choice
// in two reads, while the list queries build it into one statement from shared join and filter
// fragments. Override writes and the backfill use the main pool, whereas the plain lookups use the
// read pool and may trail a recent write.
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

// Columns are matched by position, so this order has to stay the same as the select list in
// kVisibilityOverrideColumns. Changing one without the other would put values into the wrong
// fields.
base::Status scanVisibilityOverride(database::rowScanner& row, VisibilityOverride& o) {
  return row.Scan(o.ID, o.FbID, o.ListingID, o.RequesterType, o.RequesterID, o.Effect, o.CreatedAt, o.UpdatedAt);
}

// All four key columns are compared, so an override stored under another food bank for the same
// listing id has no influence.
constexpr std::string_view kOverrideEffect =
    "SELECT effect FROM community_partner_product_visibility_override "
    "WHERE listing_id = ? AND foodbank_id = ? AND requester_type = ? AND requester_id = ?";

// Answers only the visibility question. The override branch does not look at the listing's active
// or suppress flags, which the list queries below do filter on, so a true result here does not by
// itself put a listing in the catalogue.
base::Result<bool> isListingVisibleToRequester_DB(int64_t fbID, int64_t listingID, std::string_view requesterType,
                                                  int64_t requesterID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kOverrideEffect, listingID, fbID, requesterType, requesterID);
  if (!rows) return base::Fail(rows.error());
  // A missing row is not an error. It means the requester has no override, and the global mark is
  // consulted instead.
  if (rows->Next()) {
    int64_t effect = 0;
    if (auto st = rows->Scan(effect); !st) return base::Fail(st.error());
    // A stored 0 returns false at once, so an override can hide a listing that is globally marked.
    return effect == 1;
  }
  return getListingGlobalVisibility_DB(listingID, fbID);
}

// The food bank's active, unsuppressed listings with the requester's override and the global mark
// joined in (each at most one row per listing), so the decision is made in the same read.
constexpr std::string_view kVisibleListingColumns =
    "l.id, l.foodbank_id, l.item_id, l.pack_definition_id, l.active, l.manual_suppress, l.price, l.is_free, "
    "l.created_at, l.updated_at ";
// COALESCE encodes the precedence. With no override row, o.effect is NULL, the comparison is NULL,
// and the global mark decides. With effect 0 the comparison is 0, not NULL, so the listing stays
// hidden even if g has a row. The fragment relies on the aliases l, o and g from
// kVisibleListingJoins.
constexpr std::string_view kVisibleListingFilter =
    "l.active = 1 AND l.manual_suppress = 0 AND COALESCE(o.effect = 1, g.listing_id IS NOT NULL) ";

// The listings with the override of the requester whose type and id the two placeholders bind.
constexpr std::string_view kVisibleListingJoins =
    "community_partner_product_listing l LEFT JOIN community_partner_product_visibility_override o "
    "ON o.foodbank_id = l.foodbank_id AND o.listing_id = l.id AND o.requester_type = ? AND o.requester_id = ? "
    "LEFT JOIN community_partner_product_visibility_global g ON g.foodbank_id = l.foodbank_id AND g.listing_id = l.id ";

// The pieces are pasted together as they stand, so each fragment must keep its trailing space. The
// placeholders come out as requester type, requester id, then food bank, because the joins precede
// the WHERE clause.
const std::string kVisibleActiveListings = fmt::format(
    "SELECT {}FROM {}WHERE l.foodbank_id = ? AND {}ORDER BY l.item_id, l.id", kVisibleListingColumns,
    kVisibleListingJoins, kVisibleListingFilter);

// The link's row with the same listings of its food bank for its requester (the one it was found by),
// each with its live item and its live pack unit of that item: one row with no listing when there is
// none. Only what the catalogue uses comes back: the requester's id is the one bound, a listing's
// food bank is the link's, and the filter fixes active and suppressed; the timestamps are not read.
const std::string kLinkWithVisibleListings = fmt::format(
    "SELECT k.foodbank_id, k.requester_type, k.status, l.id, l.item_id, l.pack_definition_id, l.price, l.is_free, "
    "i.name, p.id, p.name, p.base_factor "
    "FROM requester_donor_link k LEFT JOIN ({}"
    "LEFT JOIN items i ON i.id = l.item_id AND i.fbID = l.foodbank_id AND i.deletedAt = 0 "
    "LEFT JOIN pack_definitions p ON p.id = l.pack_definition_id AND p.item_id = i.id AND p.fbID = i.fbID "
    "AND p.deletedAt = 0) "
    "ON l.foodbank_id = k.foodbank_id AND {}WHERE k.id = ? AND k.requester_type = ? AND k.requester_id = ? "
    "ORDER BY l.item_id, l.id",
    kVisibleListingJoins, kVisibleListingFilter);

// Runs on the caller's querier instead of opening a pool, so the caller chooses where the read
// happens. Rows come ordered by item and then listing id, which keeps the listings of one item
// adjacent.
base::Result<std::vector<CommunityPartnerProductListing>> visibleActiveListings_DB(database::querier& q, int64_t fbID,
                                                                                   std::string_view requesterType,
                                                                                   int64_t requesterID) {
  return readAll<CommunityPartnerProductListing>(q.Query(kVisibleActiveListings, requesterType, requesterID, fbID),
                                                 scanListing);
}

// Returns none when no link has this id for this requester. A link that exists but has nothing
// visible comes back with empty vectors. Units and Listings grow together, so the same index in
// both refers to one listing.
base::Result<std::optional<LinkListings>> linkWithVisibleListings_DB(database::querier& q, int64_t linkID,
                                                                     std::string_view requesterType,
                                                                     int64_t requesterID) {
  // The requester is bound twice: first for the override join, then, after the link id, for the
  // check that the link belongs to this requester.
  auto rows = q.Query(kLinkWithVisibleListings, requesterType, requesterID, linkID, requesterType, requesterID);
  if (!rows) return base::Fail(rows.error());
  std::optional<LinkListings> out;
  while (rows->Next()) {
    LinkListings link;
    // These are optional because the outer joins give NULL for a link without listings, a missing
    // item or a missing pack.
    std::optional<int64_t> id, item, pack;
    std::optional<bool> isFree;
    std::optional<double> price;
    ListedUnit unit;
    std::optional<std::string> packName;
    std::optional<int64_t> factor;
    if (auto st = rows->Scan(link.FoodbankID, link.RequesterType, link.Status, id, item, pack, price, isFree,
                             unit.ItemName, unit.PackID, packName, factor);
        !st) {
      return base::Fail(st.error());
    }
    // The link columns repeat on each row, so only the first row fills them. The requester's id is
    // not selected and is taken from the argument.
    if (!out) {
      link.RequesterID = requesterID;
      out = std::move(link);
    }
    // This check must follow the step above: a link without listings has a single row with a NULL
    // listing id, and that row still has to produce the link.
    if (!id) continue;
    // After this line a present PackID implies a present ItemName.
    if (!unit.ItemName) unit.PackID.reset();
    unit.PackName = std::move(packName).value_or("");
    // A base unit or a pack that is no longer live gives an empty name and factor 0. Test PackID
    // before using the factor.
    unit.BaseFactor = factor.value_or(0);
    out->Units.push_back(std::move(unit));
    // The listing keeps its stored pack id even when the pack itself was not joined. With
    // pack_definition_id 7 and that pack deleted, PackDefinitionID is 7 while the unit's PackID is
    // empty. A NULL price stays none, distinct from a price of 0.
    out->Listings.push_back({.ID = *id,
                             .FbID = out->FoodbankID,
                             .ItemID = item.value_or(0),
                             .PackDefinitionID = unitFromStored(pack.value_or(0)),
                             .Active = true,
                             .ManualSuppress = false,
                             .Price = price,
                             .IsFree = isFree.value_or(false)});
  }
  return out;
}

constexpr std::string_view kVisibilityOverrideColumns =
    "SELECT id, foodbank_id, listing_id, requester_type, requester_id, effect, created_at, updated_at "
    "FROM community_partner_product_visibility_override ";

namespace {
// Takes the query's Result directly, so callers need not check it first. A scan error drops the
// rows read so far, and no rows give an empty vector, not an error.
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

// Whether this inserts or updates is decided by the table's unique key. An update leaves
// created_at and the row's id alone.
base::Result<VisibilityOverride> upsertVisibilityOverride_DB(int64_t fbID, int64_t listingID,
                                                             std::string_view requesterType, int64_t requesterID,
                                                             int64_t effect) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  // One clock reading serves both columns, so a newly inserted row has equal created and updated
  // times.
  const int64_t now = base::NowUnix();
  if (auto r = (*db)->Exec(kUpsertOverride, fbID, listingID, requesterType, requesterID, effect, now, now); !r) {
    return base::Fail(r.error());
  }
  // Read back on the main pool: the read pool may not have the write yet.
  auto back = readOverrides((*db)->Query(
      std::string(kVisibilityOverrideColumns) + "WHERE foodbank_id = ? AND listing_id = ? AND requester_type = ? AND requester_id = ?",
      fbID, listingID, requesterType, requesterID));
  if (!back) return base::Fail(back.error());
  // The write and the read are separate statements here, so a delete from another connection can
  // fall between them. That case is reported as not found.
  if (back->empty()) return base::Fail(ErrVisibilityOverrideNotFound);
  return std::move(back->front());
}

// Removing the override hands the decision back to the global mark. Deleting an absent override is
// an error, so a repeated call fails with not found.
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

// Listings that already have a global mark are excluded, so the count covers only rows the
// backfill could still add.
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

// Listings whose mark would collide with an existing unique key are skipped by IGNORE and keep
// their first created_at. With ten active listings of which four are so marked, the result is 6,
// and an immediate second run returns 0. Overrides are untouched, so a hiding override still hides
// after the backfill.
base::Result<int64_t> backfillGlobalVisibility_DB(int64_t fbID) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  // The timestamp is bound before the food bank because its placeholder sits in the select list,
  // ahead of the WHERE clause.
  auto r = (*db)->Exec("INSERT IGNORE INTO community_partner_product_visibility_global (foodbank_id, listing_id, "
                       "created_at) SELECT l.foodbank_id, l.id, ? FROM community_partner_product_listing l "
                       "WHERE l.foodbank_id = ? AND l.active = 1 AND l.manual_suppress = 0",
                       base::NowUnix(), fbID);
  if (!r) return base::Fail(r.error());
  return r->rowsAffected;
}

}  // namespace partners
