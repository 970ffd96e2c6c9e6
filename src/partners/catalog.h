#pragma once
// The partner catalogue's records: listings, the global visibility mark and its default, keep-floor
// rules with their resolution, and the auto-list switch.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace database {
class querier;
class rowScanner;
}  // namespace database

namespace partners {

// ---- listings ------------------------------------------------------------------------------------

inline const base::Error ErrListingNotFound{"listing not found", "partners.listing_not_found"};
inline const base::Error ErrListingInvalidPackUnit{"unit is not an active pack definition for this item",
                                                   "partners.listing_invalid_pack_unit"};
inline const base::Error ErrListingAmbiguousFreeAndPrice{"a listing cannot be both free and priced",
                                                         "partners.listing_free_and_priced"};

struct CommunityPartnerProductListing {
  int64_t ID = 0;
  int64_t FbID = 0;
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;
  bool Active = false;
  bool ManualSuppress = false;
  std::optional<double> Price;
  bool IsFree = false;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};
void to_json(nlohmann::ordered_json& j, const CommunityPartnerProductListing& l);
base::Status scanListing(database::rowScanner& row, CommunityPartnerProductListing& l);

base::Result<std::vector<CommunityPartnerProductListing>> getListingsForItem_DB(int64_t itemID, int64_t fbID);
base::Result<std::optional<CommunityPartnerProductListing>> getListingByID_DB(int64_t listingID, int64_t fbID);
base::Result<std::optional<CommunityPartnerProductListing>> getListingForUnit_DB(int64_t fbID, int64_t itemID,
                                                                                 std::optional<int64_t> packID);
// Writes a listing whose unit the caller has checked (partners/ops checks it against live packs).
base::Result<CommunityPartnerProductListing> insertListing_DB(int64_t fbID, int64_t itemID,
                                                              std::optional<int64_t> packID, bool active,
                                                              bool manualSuppress, std::optional<double> price,
                                                              bool isFree);
base::Result<CommunityPartnerProductListing> updateListing_DB(int64_t fbID, int64_t listingID, bool active,
                                                              bool manualSuppress, std::optional<double> price,
                                                              bool isFree);
base::Status setListingActive_DB(int64_t fbID, int64_t listingID, bool active);

// ---- global visibility mark ------------------------------------------------------------------------

base::Result<bool> getListingGlobalVisibility_DB(int64_t listingID, int64_t fbID);
base::Status setListingGlobalVisibility_DB(int64_t fbID, int64_t listingID, bool visible);
base::Result<bool> getDefaultListingVisibility_DB(int64_t fbID);
base::Status setDefaultListingVisibility_DB(int64_t fbID, bool enabled);
base::Status seedDefaultListingVisibility_DB(int64_t fbID, int64_t listingID);

// ---- per-requester visibility ------------------------------------------------------------------

inline const base::Error ErrVisibilityOverrideNotFound{"visibility override not found",
                                                       "partners.visibility_override_not_found"};
inline const base::Error ErrVisibilityInvalidRequesterType{"requester type must be agency_org or foodbank",
                                                           "partners.visibility_invalid_requester_type"};
inline const base::Error ErrVisibilityInvalidEffect{"effect must be GRANT or DENY", "partners.visibility_invalid_effect"};

struct VisibilityOverride {
  int64_t ID = 0;
  int64_t FbID = 0;
  int64_t ListingID = 0;
  std::string RequesterType;
  int64_t RequesterID = 0;
  int64_t Effect = 0;  // 1 grant, 0 deny
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};
void to_json(nlohmann::ordered_json& j, const VisibilityOverride& o);
base::Status scanVisibilityOverride(database::rowScanner& row, VisibilityOverride& o);

// An override decides alone; without one the global mark does.
base::Result<bool> isListingVisibleToRequester_DB(int64_t fbID, int64_t listingID, std::string_view requesterType,
                                                  int64_t requesterID);
// The food bank's active, unsuppressed listings that the requester sees, by item and then id, decided
// as above in one read however many there are.
base::Result<std::vector<CommunityPartnerProductListing>> visibleActiveListings_DB(database::querier& q, int64_t fbID,
                                                                                   std::string_view requesterType,
                                                                                   int64_t requesterID);
// The link of that id and requester (none: no such link), whatever its status, with the same
// listings of its food bank for its requester, in the same read, each with its item and pack unit
// where they are live. The listings' timestamps are not read (left 0).
struct ListedUnit {
  std::optional<std::string> ItemName;  // none: the item is deleted or not the food bank's
  std::optional<int64_t> PackID;        // none: the base unit, or the pack unit is not live for the item
  std::string PackName;
  int64_t BaseFactor = 0;
};
struct LinkListings {
  int64_t FoodbankID = 0;
  std::string RequesterType;
  int64_t RequesterID = 0;
  std::string Status;
  std::vector<CommunityPartnerProductListing> Listings;
  std::vector<ListedUnit> Units;  // one for each listing, in the same order
};
base::Result<std::optional<LinkListings>> linkWithVisibleListings_DB(database::querier& q, int64_t linkID,
                                                                     std::string_view requesterType,
                                                                     int64_t requesterID);
base::Result<std::vector<VisibilityOverride>> listVisibilityOverridesForListing_DB(int64_t listingID, int64_t fbID);
base::Result<VisibilityOverride> upsertVisibilityOverride_DB(int64_t fbID, int64_t listingID,
                                                             std::string_view requesterType, int64_t requesterID,
                                                             int64_t effect);
base::Status deleteVisibilityOverride_DB(int64_t fbID, int64_t listingID, std::string_view requesterType,
                                         int64_t requesterID);
base::Result<int64_t> countBackfillEligibleGlobalVisibility_DB(int64_t fbID);
base::Result<int64_t> backfillGlobalVisibility_DB(int64_t fbID);

// ---- keep floors -----------------------------------------------------------------------------------

inline const base::Error ErrKeepFloorNameDefaultNotFound{"keep-floor name default not found",
                                                         "partners.keep_floor_default_not_found"};
inline const base::Error ErrKeepFloorOverrideNotFound{"keep-floor override not found",
                                                      "partners.keep_floor_override_not_found"};
inline const base::Error ErrKeepFloorInvalidPackUnit{"unit is not an active pack definition for this item",
                                                     "partners.keep_floor_invalid_pack_unit"};

struct KeepFloorNameDefault {
  int64_t ID = 0;
  int64_t FbID = 0;
  std::string PackName;
  int64_t KeepFloor = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};
void to_json(nlohmann::ordered_json& j, const KeepFloorNameDefault& r);

struct KeepFloorOverride {
  int64_t ID = 0;
  int64_t FbID = 0;
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;
  int64_t KeepFloor = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};
void to_json(nlohmann::ordered_json& j, const KeepFloorOverride& r);

base::Status scanKeepFloorNameDefault(database::rowScanner& row, KeepFloorNameDefault& r);
base::Status scanKeepFloorOverride(database::rowScanner& row, KeepFloorOverride& r);

base::Result<std::vector<KeepFloorNameDefault>> listKeepFloorNameDefaults_DB(int64_t fbID);
base::Result<std::optional<KeepFloorNameDefault>> getKeepFloorNameDefaultByID_DB(int64_t id, int64_t fbID);
base::Result<KeepFloorNameDefault> createKeepFloorNameDefault_DB(int64_t fbID, const std::string& packName,
                                                                 int64_t keepFloor);
base::Result<KeepFloorNameDefault> updateKeepFloorNameDefault_DB(int64_t fbID, int64_t id, int64_t keepFloor);
base::Status deleteKeepFloorNameDefault_DB(int64_t fbID, int64_t id);
base::Result<std::vector<KeepFloorOverride>> listKeepFloorOverridesForItem_DB(int64_t itemID, int64_t fbID);
base::Result<std::optional<KeepFloorOverride>> getKeepFloorOverrideByID_DB(int64_t id, int64_t fbID);
// Writes an override whose unit the caller has checked (partners/ops checks it against live packs).
base::Result<KeepFloorOverride> insertKeepFloorOverride_DB(int64_t fbID, int64_t itemID,
                                                           std::optional<int64_t> packID, int64_t keepFloor);
base::Result<KeepFloorOverride> updateKeepFloorOverride_DB(int64_t fbID, int64_t id, int64_t keepFloor);
base::Status deleteKeepFloorOverride_DB(int64_t fbID, int64_t id);

using KeepFloorNameDefaultsMap = std::map<std::string, int64_t, std::less<>>;
using KeepFloorOverridesMap = std::map<int64_t, int64_t>;  // pack definition id (0: base unit) -> floor
base::Result<KeepFloorNameDefaultsMap> getKeepFloorNameDefaultsMap_DB(database::querier& q, int64_t fbID);
base::Result<KeepFloorOverridesMap> getKeepFloorOverridesMap_DB(database::querier& q, int64_t fbID, int64_t itemID);
// Every keep-floor rule of the food bank in one read: the name defaults, and the overrides by item
// (an item without any is absent).
struct KeepFloorRules {
  KeepFloorNameDefaultsMap NameDefaults;
  std::map<int64_t, KeepFloorOverridesMap> OverridesByItem;
};
base::Result<KeepFloorRules> getKeepFloorRules_DB(database::querier& q, int64_t fbID);

struct ResolvedKeepFloor {
  int64_t Floor = 0;
  std::string Source;  // "override" or "nameDefault"
};
// The unit's keep floor: its override, else (for a named pack) the exact-name default, else none.
std::optional<ResolvedKeepFloor> resolveKeepFloor(const KeepFloorOverridesMap& overrides,
                                                  const KeepFloorNameDefaultsMap& nameDefaults,
                                                  std::optional<int64_t> packID, std::string_view packName);
// What partners are offered of a unit: A without a floor, else max(0, min(A, H - floor)).
int64_t partnerQuantity(int64_t available, int64_t onHand, std::optional<int64_t> floor);

base::Result<bool> getAutoListEnabled_DB(database::querier& q, int64_t fbID);
base::Status setAutoListEnabled_DB(int64_t fbID, bool enabled);

}  // namespace partners
