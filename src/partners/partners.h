#pragma once
// Partner requests, their lines and pickup waves, stock holds, and the requester identity they
// hang on. Pack units are stored as 0 for the base unit and carried as none in records and JSON.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace database {
class Tx;
class querier;
class rowScanner;
}  // namespace database

namespace partners {

inline constexpr std::string_view kRequesterTypeAgency = "agency_org";
inline constexpr std::string_view kRequesterTypeFoodbank = "foodbank";

struct RequesterIdentity {
  std::string Type;
  int64_t ID = 0;
};

// ---- requests ----------------------------------------------------------------------------------

inline constexpr std::string_view kRequestSubmitted = "SUBMITTED";
inline constexpr std::string_view kRequestApproved = "APPROVED";
inline constexpr std::string_view kRequestRejected = "REJECTED";
inline constexpr std::string_view kRequestCancelled = "CANCELLED";
inline constexpr std::string_view kRequestPickedUp = "PICKED_UP";
inline constexpr std::string_view kRequestExpired = "EXPIRED";

inline const base::Error ErrRequestNotFound{"community partner request not found", "partners.request_not_found"};
inline const base::Error ErrRequestNoLineItems{"a request must have at least one line item",
                                               "partners.request_no_lines"};
inline const base::Error ErrRequestInvalidQty{"line item quantity must be a positive whole number",
                                              "partners.request_invalid_qty"};
inline const base::Error ErrRequestItemNotForFoodbank{"line item item does not belong to the supplying foodbank",
                                                      "partners.request_item_not_for_foodbank"};
inline const base::Error ErrRequestInvalidPackUnit{"line item unit is not an active pack definition for this item",
                                                   "partners.request_invalid_pack_unit"};
inline const base::Error ErrRequestIllegalTransition{"illegal request status transition",
                                                     "partners.request_illegal_transition"};
inline const base::Error ErrRequestLineNotAvailable{"line item is not an available listing for this requester",
                                                    "partners.request_line_not_available"};

struct CommunityPartnerRequestLineItem {
  int64_t ID = 0;
  int64_t RequestID = 0;
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;  // none: the base unit
  int64_t Qty = 0;
  std::optional<double> ResolvedPrice;
  bool ResolvedIsFree = false;
  std::optional<int64_t> ResolvedAt;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};
void to_json(nlohmann::ordered_json& j, const CommunityPartnerRequestLineItem& l);

struct CommunityPartnerRequestFulfillment {
  int64_t ID = 0;
  int64_t RequestID = 0;
  int64_t Wave = 0;
  std::optional<int64_t> OutboundTransferID;
  std::optional<int64_t> PickedUpAt;
  int64_t CreatedAt = 0;
  std::optional<double> MeasuredWeightKG;
  std::optional<int64_t> MeasuredWeightRecordedBy;
  std::optional<int64_t> MeasuredWeightRecordedAt;
};
void to_json(nlohmann::ordered_json& j, const CommunityPartnerRequestFulfillment& f);

struct CommunityPartnerRequest {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  std::string RequesterType;
  int64_t RequesterID = 0;
  std::string Status;
  bool AcceptPartial = false;
  int64_t PickupCost = 1;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::vector<CommunityPartnerRequestLineItem> LineItems;
  std::vector<CommunityPartnerRequestFulfillment> Fulfillments;
};
void to_json(nlohmann::ordered_json& j, const CommunityPartnerRequest& r);

struct RequestLineItemInput {
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;  // absent or null: the base unit
  int64_t Qty = 0;
};
void from_json(const nlohmann::ordered_json& j, RequestLineItemInput& in);

// Every status is a key; a status maps to the statuses it may move to.
const std::map<std::string, std::vector<std::string>, std::less<>>& requestTransitions();

// Writes a validated request with its lines in one transaction (creation's checks of items and
// pack units live with the stock reads, in partners/ops).
base::Result<CommunityPartnerRequest> insertRequest_DB(int64_t fbID, std::string_view requesterType,
                                                       int64_t requesterID, bool acceptPartial,
                                                       const std::vector<RequestLineItemInput>& lines);
base::Result<CommunityPartnerRequest> getRequestByID_DB(int64_t requestID, int64_t fbID);
base::Result<CommunityPartnerRequest> getRequestByIDForRequester_DB(int64_t requestID, std::string_view requesterType,
                                                                    int64_t requesterID);
base::Result<std::vector<CommunityPartnerRequestLineItem>> getRequestLineItems_DB(database::querier& q,
                                                                                  int64_t requestID);
base::Result<std::vector<CommunityPartnerRequestFulfillment>> getRequestFulfillments_DB(database::querier& q,
                                                                                        int64_t requestID);
base::Status attachRequestChildren_DB(database::querier& q, std::vector<CommunityPartnerRequest>& requests);
base::Result<std::map<int64_t, std::vector<CommunityPartnerRequestLineItem>>> getRequestLineItemsForRequests_DB(
    database::querier& q, const std::vector<int64_t>& requestIDs);
base::Result<std::map<int64_t, std::vector<CommunityPartnerRequestFulfillment>>> getRequestFulfillmentsForRequests_DB(
    database::querier& q, const std::vector<int64_t>& requestIDs);

base::Status scanRequest(database::rowScanner& row, CommunityPartnerRequest& r);
base::Status scanRequestLineItem(database::rowScanner& row, CommunityPartnerRequestLineItem& l);
base::Status scanRequestFulfillment(database::rowScanner& row, CommunityPartnerRequestFulfillment& f);

// The request's requester through the read pool; none when the request is not the food bank's.
base::Result<std::optional<RequesterIdentity>> getRequestRequester_DB(int64_t fbID, int64_t requestID);

// The status the request had before; on a refused move, that status with the refusal.
struct TransitionResult {
  std::string Previous;
  std::optional<base::Error> Err;
  explicit operator bool() const { return !Err; }
};
TransitionResult transitionRequestStatus_TX(database::Tx& tx, int64_t requestID, int64_t fbID,
                                            std::string_view newStatus);
TransitionResult transitionRequestStatus_DB(int64_t requestID, int64_t fbID, std::string_view newStatus);

// ---- holds ------------------------------------------------------------------------------------

inline constexpr std::string_view kHoldActive = "ACTIVE";
inline constexpr std::string_view kHoldReleased = "RELEASED";
inline constexpr std::string_view kHoldExpired = "EXPIRED";
inline constexpr std::string_view kHoldFulfilled = "FULFILLED";

inline const base::Error ErrReservationNotFound{"community partner reservation not found",
                                                "partners.reservation_not_found"};
inline const base::Error ErrReservationInvalidQty{"reservation quantity must be a positive whole number",
                                                  "partners.reservation_invalid_qty"};
inline const base::Error ErrReservationAlreadyClosed{"reservation is already released, expired, or fulfilled",
                                                     "partners.reservation_already_closed"};

struct CommunityPartnerReservation {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  int64_t RequestID = 0;
  std::optional<int64_t> RequestLineItemID;
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;
  int64_t Qty = 0;
  int64_t AllocatedQty = 0;
  std::string Status;
  std::optional<int64_t> PickupDeadline;
  bool SplitConsumed = false;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool IsBackOrdered() const { return AllocatedQty < Qty; }
};
void to_json(nlohmann::ordered_json& j, const CommunityPartnerReservation& r);

base::Status scanReservation(database::rowScanner& row, CommunityPartnerReservation& r);
base::Status releaseHold_TX(database::Tx& tx, int64_t fbID, int64_t holdID);
base::Result<CommunityPartnerReservation> getReservationByID_DB(int64_t holdID, int64_t fbID);
base::Result<std::vector<CommunityPartnerReservation>> getReservationsByRequest_Q(database::querier& q, int64_t fbID,
                                                                                  int64_t requestID);
// Days a fully allocated hold waits; 3 when the setting is 0 or less (and with a failed read).
base::Result<int64_t> getPickupDeadlineDays_DB(database::querier& q, int64_t fbID);
int64_t pickupDeadlineDaysOrDefault(int64_t stored);
base::Status setPickupDeadlineDays_DB(int64_t fbID, int64_t days);
base::Status syncReservationDeadlinesForRequest_TX(database::Tx& tx, int64_t requestID, int64_t deadline);
base::Result<int64_t> sumActiveReservationUnit_TX(database::Tx& tx, int64_t fbID, int64_t itemID,
                                                  std::optional<int64_t> packUnitID);
base::Result<int64_t> sumActiveReservationsBase_TX(database::Tx& tx, int64_t fbID, int64_t itemID);

// ---- totals -----------------------------------------------------------------------------------

struct CommunityPartnerRequestTotal {
  int64_t ID = 0;
  int64_t RequestID = 0;
  int64_t FoodbankID = 0;
  double TotalAmount = 0;
  int64_t CurrencyID = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};
void to_json(nlohmann::ordered_json& j, const CommunityPartnerRequestTotal& t);
base::Status scanRequestTotal(database::rowScanner& row, CommunityPartnerRequestTotal& t);

struct PartnerReimbursementBalance {
  std::string RequesterType;
  int64_t RequesterID = 0;
  double TotalAmount = 0;
  std::optional<int64_t> CurrencyID;
};
void to_json(nlohmann::ordered_json& j, const PartnerReimbursementBalance& b);

base::Status snapshotLinePrice_TX(database::Tx& tx, int64_t lineID, std::optional<double> price, bool isFree,
                                  int64_t now);
base::Status upsertRequestTotal_TX(database::Tx& tx, int64_t requestID, int64_t fbID, int64_t currencyID, int64_t now,
                                   double amount);
// Locks the total row first, so two recomputations of one request follow each other; no row: nothing.
// The sum is a plain read: the caller makes no plain read before it in the transaction, which would
// fix the snapshot before the lock is awaited and hide what the previous recomputation committed.
base::Status recomputeRequestTotal_TX(database::Tx& tx, int64_t requestID, int64_t fbID, int64_t now);
base::Result<std::optional<CommunityPartnerRequestTotal>> getRequestTotal_DB(int64_t requestID, int64_t fbID);
base::Result<PartnerReimbursementBalance> getPartnerReimbursementBalance_DB(int64_t fbID,
                                                                            std::string_view requesterType,
                                                                            int64_t requesterID);

// ---- cancellation -------------------------------------------------------------------------------

// Releases the request's ACTIVE holds under row locks; FULFILLED holds stay.
base::Status releaseActiveHoldsOfRequest_TX(database::Tx& tx, int64_t fbID, int64_t requestID);
// Cancels a SUBMITTED or APPROVED request with its active holds and booking, then tells the requester.
base::Result<CommunityPartnerRequest> CancelRequest_DB(int64_t fbID, int64_t requestID);
struct SuspensionCascadeCounts {
  int64_t RequestsCancelled = 0;
  int64_t ReservationsReleased = 0;
};
// Cancels the requester's SUBMITTED and APPROVED requests at the donor with their active holds and
// booked pickups, inside the suspending transaction; no mails, no total recomputed.
base::Result<SuspensionCascadeCounts> cancelOpenRequestsForRequester_TX(database::Tx& tx, int64_t fbID,
                                                                        std::string_view requesterType,
                                                                        int64_t requesterID);
// Releases one hold and recomputes its request's total in one transaction; answers the request id.
base::Result<int64_t> ReleaseHold(int64_t fbID, int64_t holdID);

// ---- short holds --------------------------------------------------------------------------------

inline const base::Error ErrShortedHoldNotFound{"no shorted hold for this reservation", "partners.shorted_hold_not_found"};

struct ShortedHoldLine {
  int64_t ReservationID = 0;
  int64_t RequestID = 0;
  std::optional<int64_t> PackDefinitionID;
  int64_t Qty = 0;
  int64_t AllocatedQty = 0;
  int64_t ShortfallQty = 0;
  int64_t BaseFactor = 1;
  std::string RequesterName;
};
void to_json(nlohmann::ordered_json& j, const ShortedHoldLine& l);
struct ShortedHoldItem {
  int64_t ItemID = 0;
  std::string ItemName;
  int64_t ActivePoolQty = 0;
  std::vector<ShortedHoldLine> Lines;
};
void to_json(nlohmann::ordered_json& j, const ShortedHoldItem& i);
// Short ACTIVE holds on live items with stock in their active pool, by item name then hold id.
base::Result<std::vector<ShortedHoldItem>> listShortedHoldsWithActiveStock_DB(int64_t fbID);

struct ShortedHoldForFollowUp {
  int64_t ItemID = 0;
  std::optional<int64_t> PackUnitID;
  int64_t RequestID = 0;
  int64_t Shortfall = 0;
};
base::Result<ShortedHoldForFollowUp> shortedHoldForFollowUp_DB(int64_t fbID, int64_t holdID);

// Display names of requesters as their links with one food bank give them ("" without a link),
// cached for one listing, empty names included.
class partnerNameResolver {
 public:
  explicit partnerNameResolver(int64_t fbID) : fbID_(fbID) {}
  base::Result<std::string> resolve(std::string_view requesterType, int64_t requesterID);

 private:
  int64_t fbID_;
  std::map<std::string, std::string, std::less<>> cache_;
};

// Integer division rounding toward minus infinity (-1 / 4 = -1); a divisor of 0 or less counts 1.
int64_t floorDiv(int64_t a, int64_t b);

}  // namespace partners
