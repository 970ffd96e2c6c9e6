#pragma once
// Reading partner requests: the donor staff's filtered list, and a requester's order history
// across donors with the detail of one order. Also the time-zone and whole-day helpers that other
// partner reads filter by.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "database/database.h"
#include "partners/ops/ops.h"
#include "partners/partners.h"

namespace date {
class time_zone;
}

namespace partners {

inline const base::Error ErrInvalidRequestListParams{"invalid request list parameters",
                                                     "partners.invalid_request_list_params"};

// The staff list's parameters; Normalize applies the defaults and caps in place.
struct RequestListParams {
  std::optional<std::string> Status;
  std::optional<std::string> RequesterType;
  std::optional<int64_t> RequesterID;
  std::optional<int64_t> FromUnix;
  std::optional<int64_t> ToUnix;
  std::string Sort;
  bool Desc = true;
  bool Paginate = false;
  int64_t Page = 0;
  int64_t PageSize = 0;

  base::Status Normalize();
  // "ORDER BY ..." on updated_at or created_at, then id, both in the chosen direction.
  std::string orderByClause() const;
};

struct PartnerRequestListItem {
  CommunityPartnerRequest Request;
  std::string RequesterName;
  int64_t LineCount = 0;
  std::optional<double> ReimbursementTotal;  // none until a line's price is fixed
  int64_t WavesPickedUp = 0;
};
void to_json(nlohmann::ordered_json& j, const PartnerRequestListItem& i);

struct PartnerRequestListResult {
  std::vector<PartnerRequestListItem> Items;
  int64_t Total = 0;  // only when paged
};

// The filter clause over community_partner_request ("WHERE ...") and its arguments.
struct whereClause {
  std::string SQL;
  database::Args Args;
};
whereClause requestListWhere(int64_t fbID, const RequestListParams& p);
base::Result<std::vector<CommunityPartnerRequest>> listRequestsFiltered_DB(int64_t fbID, const RequestListParams& p);
base::Result<int64_t> countRequestsFiltered_DB(int64_t fbID, const RequestListParams& p);
base::Result<std::vector<PartnerRequestListItem>> enrichRequestList(int64_t fbID,
                                                                    std::vector<CommunityPartnerRequest> requests);
// Normalises p first, so the caller answers with the page and page size in effect.
base::Result<PartnerRequestListResult> ListPartnerRequestHistory_DB(int64_t fbID, RequestListParams& p);

// The food bank's time-zone name, "UTC" when it has none; on a failed read "UTC" with the error.
struct locationName {
  std::string Name = "UTC";
  std::optional<base::Error> Err;
};
locationName foodbankLocationName(int64_t fbID);
// The zone of that name, UTC when it cannot be loaded.
const date::time_zone* zoneOrUTC(const std::string& name);
// Start of the from-day and last second of the to-day (YYYY-MM-DD, local to zone), each none when
// its text is empty; ErrInvalidRequestListParams for a date that does not read.
struct dayBounds {
  std::optional<int64_t> From;
  std::optional<int64_t> To;
};
base::Result<dayBounds> dayBoundsInLocation(std::string_view from, std::string_view to, const date::time_zone* zone);

struct PartnerRequestSummary {
  int64_t ID = 0;
  std::string DonorName;
  std::string Status;
  bool AcceptPartial = false;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::optional<double> ReimbursementTotal;
  std::optional<int64_t> ReimbursementCurrencyID;
};
void to_json(nlohmann::ordered_json& j, const PartnerRequestSummary& s);

struct PartnerRequestHistoryLine {
  int64_t LineItemID = 0;
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;
  int64_t RequestedQty = 0;
  std::optional<int64_t> ReservedQty;   // both none when the line has no hold
  std::optional<int64_t> AllocatedQty;
  bool BackOrdered = false;
  std::vector<ReservationBackingView> Reservations;
  std::optional<double> ResolvedPrice;
  bool ResolvedIsFree = false;
};
void to_json(nlohmann::ordered_json& j, const PartnerRequestHistoryLine& l);

struct PartnerRequestHistoryPickupItem {
  int64_t ItemID = 0;
  int64_t Quantity = 0;
};
struct PartnerRequestHistoryPickup {
  int64_t Wave = 0;
  std::optional<int64_t> PickedUpAt;
  bool Cancelled = false;
  std::optional<std::vector<PartnerRequestHistoryPickupItem>> Items;  // none without a transfer
};
void to_json(nlohmann::ordered_json& j, const PartnerRequestHistoryPickup& p);

struct PartnerRequestHistoryDetail {
  int64_t ID = 0;
  int64_t LinkID = 0;
  std::string DonorName;
  std::string Status;
  bool AcceptPartial = false;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::vector<PartnerRequestHistoryLine> Lines;
  std::vector<PartnerRequestHistoryPickup> Pickups;
  bool SplitConsumed = false;
  std::vector<ReservationBackingView> UnmatchedReservations;
  std::optional<double> ReimbursementTotal;
  std::optional<int64_t> ReimbursementCurrencyID;
};
void to_json(nlohmann::ordered_json& j, const PartnerRequestHistoryDetail& d);

// Every request of the requester at every donor, newest first.
base::Result<std::vector<PartnerRequestSummary>> listPartnerRequestHistory_DB(std::string_view requesterType,
                                                                              int64_t requesterID);
// ErrRequestNotFound when no request of this id belongs to the requester.
base::Result<PartnerRequestHistoryDetail> getPartnerRequestHistoryDetail_DB(int64_t requestID,
                                                                            std::string_view requesterType,
                                                                            int64_t requesterID);

}  // namespace partners
