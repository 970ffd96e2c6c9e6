#pragma once
// Partner stock holds as stock movements meet them: the reservation source of the stock figures,
// the guard that demotes holds when stock leaves, the notices after a demotion, the auto-listing
// sync and the back-order allocation prompt.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "inventory/stock_types.h"

namespace database {
class Tx;
class querier;
}  // namespace database

namespace partners {

struct DemotedHold {
  int64_t ReservationID = 0;
  int64_t RequestID = 0;
  int64_t DemotedBy = 0;
  int64_t RemainingAllocatedQty = 0;
  bool BookingCancelled = false;  // not serialised
};
void to_json(nlohmann::ordered_json& j, const DemotedHold& h);

struct OutflowDemotionWarning {
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;  // none: the base unit
  int64_t ShortfallQty = 0;
  std::vector<DemotedHold> AffectedHolds;
};
void to_json(nlohmann::ordered_json& j, const OutflowDemotionWarning& w);

inline constexpr std::string_view kOutflowConfirmationRequired = "partners.outflow_confirmation_required";

struct OutflowConfirmationRequiredError {
  std::vector<OutflowDemotionWarning> Warnings;
  std::string Error() const;
};

// The active holds of the item in that unit, newest first, that the stock left after removing
// `removed` no longer covers; nothing when they all fit. With confirm the demotions are applied in tx.
base::Result<std::optional<OutflowDemotionWarning>> checkAndDemoteForOutflow_TX(
    database::Tx& tx, int64_t fbID, int64_t itemID, std::optional<int64_t> packUnitID, int64_t onHand,
    int64_t removed, bool confirm);

// The guard for an item save's lot changes: each unit that a change lowers is checked with its
// redistribution on-hand read under row locks.
base::Result<std::vector<OutflowDemotionWarning>> checkOutflowReservationGuardForLocations_TX(
    database::Tx& tx, int64_t fbID, int64_t itemID, const std::vector<inventory::LocationLogEntry>& entries,
    bool confirm);

// The redistribution on-hand of the stock figures, which the guard above reads. The stock
// subsystem sits below this one, so start-up hands its reader over.
using OnHandForRedistributionReader = base::Result<int64_t> (*)(database::querier& q, int64_t fbID, int64_t itemID,
                                                                 std::optional<int64_t> packUnitID, bool forUpdate);
void SetOnHandForRedistributionReader(OnHandForRedistributionReader reader);

struct lockedReservationRow {
  int64_t ID = 0;
  int64_t RequestID = 0;
  int64_t AllocatedQty = 0;
};
// The unit's ACTIVE holds under row locks, newest first.
base::Result<std::vector<lockedReservationRow>> lockActiveReservationsForUnit_TX(database::Tx& tx, int64_t fbID,
                                                                                 int64_t itemID,
                                                                                 std::optional<int64_t> packUnitID);
// Locks the hold's request and cancels its BOOKED pickup with the reason; true when one was cancelled.
base::Result<bool> cancelBookedPickupAppointment_TX(database::Tx& tx, int64_t holdID, std::string_view reason);

// One line per demoted hold.
void logHoldDemotions(int64_t fbID, const std::vector<OutflowDemotionWarning>& warnings);
// After the caller's commit: logs the demotions and mails each requester once. Empty entries are skipped.
void notifyPartnersOfHoldDemotions(int64_t fbID, const std::vector<std::optional<OutflowDemotionWarning>>& warnings);
void notifyPartnersOfHoldDemotions(int64_t fbID, const std::vector<OutflowDemotionWarning>& warnings);

struct demotionLineSummary {
  int64_t ItemID = 0;
  std::optional<int64_t> PackUnitID;
  int64_t DemotedBy = 0;
};
struct demotionRequestSummary {
  int64_t RequestID = 0;
  bool BookingCancelled = false;
  std::vector<demotionLineSummary> Lines;
};
// Demotions summed per (request, item, unit); requests and lines in ascending order.
std::vector<demotionRequestSummary> groupDemotionsByRequest(const std::vector<OutflowDemotionWarning>& warnings);

// Item and pack names as partner mails show them. The stock subsystem sits above this one, so
// start-up hands over its two readers; without them every unit falls back to "Item #id".
struct PartnerNameReaders {
  base::Result<std::optional<std::string>> (*ItemName)(int64_t fbID, int64_t itemID) = nullptr;
  base::Result<std::map<int64_t, std::string>> (*PackNames)(int64_t fbID, int64_t itemID) = nullptr;
};
void SetPartnerNameReaders(PartnerNameReaders readers);

// Names units for one call, caching what it read.
class demotionUnitNamer {
 public:
  explicit demotionUnitNamer(int64_t fbID) : fbID_(fbID) {}
  std::string itemName(int64_t itemID);
  std::string packName(int64_t itemID, int64_t packUnitID);
  std::string label(int64_t itemID, std::optional<int64_t> packUnitID);

 private:
  int64_t fbID_;
  std::map<int64_t, std::string> itemNames_;
  std::map<int64_t, std::map<int64_t, std::string>> packNames_;
};

struct PartnerMail {
  std::string Heading;
  std::string Message;
  std::vector<std::string> Details;
};
PartnerMail buildHoldDemotionEmail(const std::vector<demotionRequestSummary>& summaries, demotionUnitNamer& namer);

// Runs the catalogue's auto-listing sync for the items in one background task and returns at once.
// The sync reads the stock subsystem, which sits above this one, so start-up installs it.
void syncAutoListingAsync(int64_t fbID, const std::vector<int64_t>& itemIDs);
using AutoListingSync = void (*)(int64_t fbID, const std::vector<int64_t>& itemIDs);
void SetAutoListingSync(AutoListingSync sync);

struct AllocationCandidate {
  int64_t ReservationID = 0;
  int64_t RequestID = 0;
  std::optional<int64_t> RequestLineItemID;
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;
  int64_t Qty = 0;
  int64_t AllocatedQty = 0;
  int64_t BackOrderedQty = 0;
  int64_t RequestSubmittedAt = 0;
  bool PartialEligible = false;
  bool AcceptsPartial = false;
  std::string RequesterType;
  int64_t RequesterID = 0;
  std::string RequesterName;
  int64_t SuggestedQty = 0;
  bool FullyFillable = false;
};
void to_json(nlohmann::ordered_json& j, const AllocationCandidate& c);

struct AllocationPrompt {
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;
  int64_t AllocatableSurplus = 0;
  std::vector<AllocationCandidate> Candidates;
  bool CandidatesNull = false;  // the empty prompt of the route serialises "candidates": null
};
void to_json(nlohmann::ordered_json& j, const AllocationPrompt& p);
// A prompt only when a back-ordered hold of that unit gets a suggestion. The builder reads the
// stock subsystem, which sits above this one, so start-up installs it; until then: none.
base::Result<std::optional<AllocationPrompt>> AllocationPrompt_DB(int64_t fbID, int64_t itemID,
                                                                  std::optional<int64_t> packUnitID);
using AllocationPromptBuilder = base::Result<std::optional<AllocationPrompt>> (*)(int64_t fbID, int64_t itemID,
                                                                                   std::optional<int64_t> packUnitID);
void SetAllocationPromptBuilder(AllocationPromptBuilder builder);

// The holds of table community_partner_reservation as the stock figures see them.
class communityPartnerReservationSource final : public inventory::ReservationSource {
 public:
  base::Result<int64_t> ActiveReservations(database::querier& q, int64_t fbID, int64_t itemID,
                                           std::optional<int64_t> packUnitID) override;
  base::Result<int64_t> ActiveReservedBase(database::querier& q, int64_t fbID, int64_t itemID) override;
  std::string ActiveReservationsByUnitSQL(size_t items) const override;
  std::string ActiveReservedBaseByItemSQL(size_t items) const override;
  base::Result<bool> HasActiveHolds(database::querier& q, int64_t fbID) override;
};

}  // namespace partners
