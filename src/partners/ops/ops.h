#pragma once
// The partner operations that read the stock subsystem's items, packs and stock figures. They sit
// above inventory, which links the partner records below it for its hold guard.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "partners/catalog.h"
#include "partners/partners.h"

namespace database {
class Tx;
}

namespace partners {

// Validates the lines against the donor's items and live pack units, then writes the request.
base::Result<CommunityPartnerRequest> createRequest_DB(int64_t fbID, std::string_view requesterType,
                                                       int64_t requesterID, bool acceptPartial,
                                                       const std::vector<RequestLineItemInput>& lines);

// Places an ACTIVE hold, allocated from the free stock of its unit (stock less active holds'
// requested quantities); locks the item's lots, then its row, then its active holds.
base::Result<CommunityPartnerReservation> placeHold_TX(database::Tx& tx, int64_t fbID, int64_t requestID,
                                                       std::optional<int64_t> lineID, int64_t itemID,
                                                       std::optional<int64_t> packUnitID, int64_t qty,
                                                       bool forceBackOrder);

// A listing or keep-floor override of a pack unit needs a live pack definition of the item.
base::Result<CommunityPartnerProductListing> createListing_DB(int64_t fbID, int64_t itemID,
                                                              std::optional<int64_t> packID, bool active,
                                                              bool manualSuppress, std::optional<double> price,
                                                              bool isFree);
base::Result<KeepFloorOverride> createKeepFloorOverride_DB(int64_t fbID, int64_t itemID, std::optional<int64_t> packID,
                                                           int64_t keepFloor);

struct ListingUnitAvailabilityBreakdown {
  int64_t ListingID = 0;
  std::optional<int64_t> PackDefinitionID;
  std::optional<std::string> UnitName;
  int64_t BaseFactor = 1;
  int64_t Available = 0;
  int64_t ActivePoolExcluded = 0;
  int64_t ExpiredOrNearExpiredExcluded = 0;
  int64_t NearExpiredWindowDays = 0;
  int64_t ReservedExcluded = 0;
  std::optional<int64_t> KeepFloor;
  std::optional<std::string> KeepFloorSource;
  int64_t KeepFloorReduction = 0;
};
void to_json(nlohmann::ordered_json& j, const ListingUnitAvailabilityBreakdown& b);
// How each listing's partner quantity of the item comes about; listings of deleted packs are left out.
base::Result<std::vector<ListingUnitAvailabilityBreakdown>> getListingAvailabilityBreakdown_DB(int64_t fbID,
                                                                                              int64_t itemID);

inline const base::Error ErrCatalogAccessDenied{"catalog not available for this requester/donor pair",
                                                "partners.catalog_access_denied"};

struct PartnerItemLookupPair {
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;
};
struct PartnerItemLookupEntry {
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;
  std::string ItemName;
  std::optional<std::string> UnitName;
};
void to_json(nlohmann::ordered_json& j, const PartnerItemLookupEntry& e);
// The current names at the link's donor (a link in any status); pairs that name no live item or
// pack of that item are left out.
base::Result<std::vector<PartnerItemLookupEntry>> resolvePartnerItemNames_DB(std::string_view requesterType,
                                                                             int64_t requesterID, int64_t linkID,
                                                                             const std::vector<PartnerItemLookupPair>& pairs);

}  // namespace partners
