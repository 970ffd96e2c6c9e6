#pragma once
// The partner operations that read the stock subsystem's items, packs and stock figures. They sit
// above inventory, which links the partner records below it for its hold guard.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "observability/logging/logging.h"
#include "partners/catalog.h"
#include "partners/holds.h"
#include "partners/links.h"
#include "partners/partners.h"

namespace database {
class Tx;
class querier;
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

struct PartnerCatalogEntry {
  int64_t ListingID = 0;
  int64_t ItemID = 0;
  std::string ItemName;
  std::optional<int64_t> PackDefinitionID;  // none: the base unit
  std::optional<std::string> UnitName;
  int64_t BaseFactor = 1;
  int64_t QuantityAvailable = 0;
  bool OutOfStock = false;
  std::optional<double> Price;
  bool IsFree = false;
  std::optional<int64_t> CurrencyID;
};
void to_json(nlohmann::ordered_json& j, const PartnerCatalogEntry& e);
// The JSON text of the entries as an array of their to_json forms, written without building them.
std::string partnerCatalogJSONText(const std::vector<PartnerCatalogEntry>& entries);

// The requester's link when it exists, is theirs and is approved; else ErrCatalogAccessDenied.
base::Result<RequesterDonorLink> approvedLinkForRequester_DB(std::string_view requesterType, int64_t requesterID,
                                                             int64_t linkID);
// The catalogue of the link's donor for that requester, sorted by item name (bytes), then listing.
base::Result<std::vector<PartnerCatalogEntry>> getPartnerCatalog_DB(std::string_view requesterType,
                                                                    int64_t requesterID, int64_t linkID);
base::Result<std::vector<PartnerCatalogEntry>> getPartnerCatalogForLink_DB(const RequesterDonorLink& link);

struct SubmitLinePrice {
  int64_t LineItemID = 0;
  std::optional<double> Price;
  bool IsFree = false;
  std::optional<int64_t> CurrencyID;
};
void to_json(nlohmann::ordered_json& j, const SubmitLinePrice& p);

struct SubmitRequestResult {
  CommunityPartnerRequest Request;
  std::vector<int64_t> BackorderedLineItems;
  std::vector<SubmitLinePrice> LinePrices;
  std::optional<double> OrderTotal;
  std::optional<int64_t> OrderTotalCurrencyID;
};
void to_json(nlohmann::ordered_json& j, const SubmitRequestResult& r);

struct RequestLineNotAvailableDetail {
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;
};

// Exactly one of Result and Err is set; Unavailable only with ErrRequestLineNotAvailable.
struct SubmitOutcome {
  std::optional<SubmitRequestResult> Result;
  std::optional<RequestLineNotAvailableDetail> Unavailable;
  std::optional<base::Error> Err;
};
// Tests each line against the requester's catalogue at the link's donor (the back-order mark
// belongs to the item and unit, not the line), then creates the request.
SubmitOutcome SubmitRequest_DB(std::string_view requesterType, int64_t requesterID, int64_t linkID, bool acceptPartial,
                               const std::vector<RequestLineItemInput>& lines);

// ---- approval ---------------------------------------------------------------------------------

inline constexpr std::string_view kResolutionPartial = "partial";
inline constexpr std::string_view kResolutionFullBackorder = "full_backorder";
inline constexpr std::string_view kResolutionBelowFloor = "below_floor";

inline const base::Error ErrApprovalLineNotFound{"line item does not belong to this request",
                                                 "partners.approval_line_not_found"};
inline const base::Error ErrApprovalDuplicateDecision{"multiple decisions supplied for the same line item",
                                                      "partners.approval_duplicate_decision"};
inline const base::Error ErrApprovalAdjustmentInvalidQty{"adjusted quantity must be a positive whole number",
                                                         "partners.approval_adjustment_invalid"};
inline const base::Error ErrApprovalAdjustmentIncreasesQty{
    "adjusted quantity may not exceed the originally requested quantity", "partners.approval_adjustment_increases"};
inline const base::Error ErrApprovalResolutionRequired{
    "line item exceeds available stock and requires a resolution of full_backorder, partial, or below_floor",
    "partners.approval_resolution_required"};
inline const base::Error ErrApprovalResolutionNotApplicable{"resolution supplied for a line that is not short-stock",
                                                            "partners.approval_resolution_not_applicable"};
inline const base::Error ErrApprovalPartialNotAccepted{
    "partial fulfillment was not offered by the requester for this request", "partners.approval_partial_not_accepted"};
inline const base::Error ErrApprovalBelowFloorNotCovered{
    "physical stock does not cover this line; below_floor is not a valid resolution",
    "partners.approval_below_floor_not_covered"};
inline const base::Error ErrBelowFloorConfirmationRequired{
    "approval would dip below the keep-floor buffer for one or more lines; resubmit with confirm=true to proceed",
    "partners.below_floor_confirmation_required"};

struct ApproveRequestLineDecision {
  int64_t LineItemID = 0;
  std::optional<int64_t> AdjustedQty;
  std::string Resolution;
};
struct ApproveRequestInput {
  std::vector<ApproveRequestLineDecision> Lines;
  bool Confirm = false;
};

struct ShortStockLineDetail {
  int64_t LineItemID = 0;
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;
  int64_t RequestedQty = 0;
  int64_t PartnerVisibleQty = 0;
  int64_t PhysicalAvailable = 0;
};
void to_json(nlohmann::ordered_json& j, const ShortStockLineDetail& d);
struct BelowFloorWarning {
  std::vector<ShortStockLineDetail> Lines;
};
void to_json(nlohmann::ordered_json& j, const BelowFloorWarning& w);

struct ApproveRequestResult {
  CommunityPartnerRequest Request;
  std::vector<CommunityPartnerReservation> Reservations;
};
void to_json(nlohmann::ordered_json& j, const ApproveRequestResult& r);

struct LineAvailability {
  int64_t PartnerVisible = 0;     // after holds and the keep floor, at least 0
  int64_t PhysicalAvailable = 0;  // after holds only
};
base::Result<LineAvailability> lineAvailability_DB(int64_t fbID, int64_t itemID, std::optional<int64_t> packUnitID);

struct ResolvedLine {
  CommunityPartnerRequestLineItem Line;
  int64_t Qty = 0;  // to approve
  bool Adjusted = false;
  std::string Resolution;
  int64_t PartnerVisible = 0;
  int64_t PhysicalAvailable = 0;
};
base::Result<std::vector<ResolvedLine>> resolveLineDecisions_DB(int64_t fbID, const CommunityPartnerRequest& req,
                                                                const std::vector<ApproveRequestLineDecision>& decisions);
// ErrBelowFloorConfirmationRequired fills warning with the below-floor lines.
base::Result<ApproveRequestResult> ApproveRequest_DB(int64_t fbID, int64_t requestID, const ApproveRequestInput& in,
                                                     BelowFloorWarning& warning);
base::Result<CommunityPartnerRequest> RejectRequest_DB(int64_t fbID, int64_t requestID);

// ---- back-order allocation ----------------------------------------------------------------------

inline const base::Error ErrAllocationNoSelections{"at least one allocation selection is required",
                                                   "partners.allocation_no_selections"};
inline const base::Error ErrAllocationDuplicateReservation{
    "reservation appears more than once in the allocation selections", "partners.allocation_duplicate"};
inline const base::Error ErrAllocationReservationNotFound{
    "community partner reservation not found, not active, or not back-ordered", "partners.allocation_not_found"};
inline const base::Error ErrAllocationExceedsBackOrder{
    "allocation quantity exceeds the reservation's back-ordered quantity", "partners.allocation_exceeds_back_order"};
inline const base::Error ErrAllocationPartialNotEligible{
    "reservation's request has not opted into partial fulfillment, or has already used its one-time split",
    "partners.allocation_partial_not_eligible"};
inline const base::Error ErrAllocationExceedsPhysicalStock{
    "selected allocation total exceeds the unit's physical allocatable surplus", "partners.allocation_exceeds_stock"};
// The text is the warning's (AllocationFloorWarning::Error); this value only marks the case.
inline const base::Error ErrAllocationConfirmationRequired{"allocation needs confirmation",
                                                           "partners.allocation_confirmation_required"};

struct AllocationSelectionInput {
  int64_t ReservationID = 0;
  int64_t Qty = 0;
};
struct AllocatedHold {
  int64_t ReservationID = 0;
  int64_t RequestID = 0;
  int64_t Qty = 0;
  int64_t AllocatedQty = 0;
  bool NewlyReady = false;
};
void to_json(nlohmann::ordered_json& j, const AllocatedHold& h);
struct AllocateBackOrdersResult {
  std::vector<AllocatedHold> AllocatedHolds;
};
void to_json(nlohmann::ordered_json& j, const AllocateBackOrdersResult& r);
struct AllocationFloorWarning {
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;
  int64_t SelectedTotal = 0;
  int64_t RecommendedCap = 0;
  std::string Error() const;
};
void to_json(nlohmann::ordered_json& j, const AllocationFloorWarning& w);

// Stock of the unit left by the near-expired cutoff less the allocated quantities of its ACTIVE
// holds (PACKAGED: in the unit; SIMPLE: in base units over every unit).
base::Result<int64_t> allocatableSurplus_Q(database::querier& q, int64_t fbID, int64_t itemID,
                                           std::optional<int64_t> unit, bool packaged, int64_t cutoff, bool forUpdate);
// The stock receipt's prompt: only candidates with a suggestion, no names; none without one.
base::Result<std::optional<AllocationPrompt>> buildAllocationPromptForReceive_DB(int64_t fbID, int64_t itemID,
                                                                                 std::optional<int64_t> unit);
// Every back-ordered candidate, with requester names.
base::Result<AllocationPrompt> AllocationQueue_DB(int64_t fbID, int64_t itemID, std::optional<int64_t> unit);
// ErrAllocationConfirmationRequired fills warning.
base::Result<AllocateBackOrdersResult> AllocateBackOrders_DB(int64_t fbID, int64_t itemID, std::optional<int64_t> unit,
                                                             const std::vector<AllocationSelectionInput>& selections,
                                                             bool confirm, AllocationFloorWarning& warning);
void notifyPartnerOfHoldAllocated_DB(int64_t fbID, int64_t holdID);

// ---- request detail -------------------------------------------------------------------------------

struct ReservationBackingView {
  int64_t ID = 0;
  std::optional<int64_t> PackDefinitionID;
  int64_t Qty = 0;
  int64_t AllocatedQty = 0;
  std::string Status;
  std::optional<int64_t> PickupDeadline;
};
void to_json(nlohmann::ordered_json& j, const ReservationBackingView& v);
struct LineBacking {
  std::vector<ReservationBackingView> Reservations;
  int64_t AllocatedQty = 0;  // over the line's holds of every status
  bool BackOrdered = false;  // an ACTIVE hold of the line is short
};
void to_json(nlohmann::ordered_json& j, const LineBacking& b);
struct requestBacking {
  std::map<int64_t, LineBacking> Lines;  // by line id
  std::vector<ReservationBackingView> Unmatched;
  bool SplitConsumed = false;
};
// Groups the holds, in the order given, by their request line.
requestBacking buildRequestBacking(const std::vector<CommunityPartnerReservation>& holds);
// The request's fields with each line's availability now and its backing.
base::Result<nlohmann::ordered_json> buildRequestDetailView_DB(int64_t fbID, const CommunityPartnerRequest& req);

// Brings one item's listings in line with its stock and keep floors (the switch on); the first error.
base::Status SyncAutoListingForItem(int64_t fbID, int64_t itemID);
// The items in order, each failure logged; what the background task of syncAutoListingAsync runs.
void runAutoListingSync(int64_t fbID, const std::vector<int64_t>& itemIDs);

// The stock subsystem's item and live pack names, for partner mails.
PartnerNameReaders inventoryNameReaders();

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
