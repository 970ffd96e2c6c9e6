/*
 * Defines the types, errors and calls that take a request from held stock to a recorded pickup,
 * plus the scheduling, compliance and export reads around it. A preview proposes lot picks for
 * each reservation, and a confirmation takes the chosen picks and yields a fulfillment with its
 * outbound transfer; undo and weight changes then find that fulfillment by the transfer ID. Slots,
 * availability, bookings and the roster share one calendar, built on CivilDays and the food bank's
 * zone. Functions ending in _TX or _Q work on a handle the caller passes, while those ending in
 * _DB take none, apart from getPickupBookingRequired_DB. Failures come back through base::Result
 * or base::Status.
 */
#pragma once
// Partner pickups and compliance: pickup waves (preview, confirmation, undo, weight, lot options),
// weekly pickup slots with availability, bookings and the roster, compliance metrics and the values
// of each wave, reimbursement lines and partner statistics.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "partners/ops/request_history.h"
#include "inventory/outbound.h"
#include "partners/bookings.h"
#include "partners/partners.h"

namespace date {
// A forward declaration is enough because this header only handles zones by pointer. A source file
// that calls members of a zone has to include the date library itself.
class time_zone;
}

namespace database {
// These are used only by reference here, so callers of the header do not pull in the database
// headers.
class Tx;
class querier;
class rowScanner;
}  // namespace database

namespace partners {

// ---- pickup errors ------------------------------------------------------------------------------

inline const base::Error ErrPickupNoEligibleLines{"request has no fully-allocated reservations eligible for pickup",
                                                  "pickups.no_eligible_lines"};
inline const base::Error ErrPickupReservationNotEligible{
    "reservation is not an ACTIVE, fully-allocated hold on this request", "pickups.reservation_not_eligible"};
inline const base::Error ErrPickupNoPicks{"line must specify at least one lot pick", "pickups.no_picks"};
// With 10 units held, picks of 6 and 4 add up, while 6 and 3 give 9 and are a mismatch. Too many
// units are as wrong as too few.
inline const base::Error ErrPickupQtyMismatch{"sum of lot picks does not equal the reservation's allocated quantity",
                                              "pickups.qty_mismatch"};
inline const base::Error ErrPickupLotNotFound{"lot does not belong to this item and foodbank", "pickups.lot_not_found"};
inline const base::Error ErrPickupLotInsufficientQty{"lot does not have enough quantity for the requested pick",
                                                     "pickups.lot_insufficient_qty"};
inline const base::Error ErrPickupPackUnitMismatch{"lot's tracked pack unit does not match the reservation's held unit",
                                                   "pickups.pack_unit_mismatch"};
// Applies once pack factors are involved: two units of a factor 12 pack are 24 base units, so they
// can cover an allocation of 24 but not one of 25.
inline const base::Error ErrPickupBaseUnitMismatch{
    "lot picks do not convert to the reservation's allocated quantity in whole base units",
    "pickups.base_unit_mismatch"};
inline const base::Error ErrPickupNoDestination{
    "requester has no outbound location; the requester/donor link must be approved first", "pickups.no_destination"};
inline const base::Error ErrPickupFulfillmentNotFound{"pickup fulfillment not found for this outbound transfer",
                                                      "pickups.fulfillment_not_found"};
inline const base::Error ErrPickupAlreadyCancelled{"pickup fulfillment is already cancelled",
                                                   "pickups.already_cancelled"};
inline const base::Error ErrInvalidMeasuredWeight{"measured weight must be between 0 and 999999.9999 kg",
                                                  "pickups.invalid_measured_weight"};
// Declared as a bare kind rather than a base::Error, as the wording depends on the number of
// picks; see nearExpiredConfirmationText.
inline constexpr std::string_view kNearExpiredConfirmationRequired = "pickups.near_expired_confirmation_required";

// The text of ErrInvalidMeasuredWeight spells out the same limit, so the two have to change
// together.
inline constexpr double kMaxMeasuredWeightKG = 999999.9999;

// ---- preview and picks ----------------------------------------------------------------------------

struct pickupLotCandidate {
  int64_t ID = 0;
  int64_t Qty = 0;
  int64_t ExpireUnix = 0;
  // Empty means the lot has no pack unit recorded, which is different from an ID of 0.
  std::optional<int64_t> PackUnitID;
  // The default of 1 is neutral: multiplying a quantity by it changes nothing. A factor of 0 would
  // wipe out the quantity.
  int64_t Factor = 1;
};

struct PickupLotPick {
  int64_t LotID = 0;
  int64_t Quantity = 0;
  // Compares lot and quantity, and C++20 derives != from it. Comparing two vectors of picks also
  // depends on order, so {1, 5}, {2, 3} differs from {2, 3}, {1, 5}.
  bool operator==(const PickupLotPick&) const = default;
};

struct PickupLotPickPreview {
  int64_t LotID = 0;
  int64_t Quantity = 0;
  int64_t ExpireUnix = 0;
  bool NearExpired = false;
  std::string Location;
  int64_t BaseFactor = 1;
};
// The JSON library finds this overload by argument type, so it must stay in the namespace of its
// struct. Taking ordered_json means keys are written in the order they are inserted, and a plain
// nlohmann::json will not match it.
void to_json(nlohmann::ordered_json& j, const PickupLotPickPreview& p);

struct PickupLinePreview {
  int64_t ReservationID = 0;
  std::optional<int64_t> RequestLineItemID;
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;
  int64_t Qty = 0;
  int64_t BaseFactor = 1;
  std::vector<PickupLotPickPreview> Picks;
  bool UsedNearExpired = false;
  // Starts as false, so a line has to be marked fulfillable explicitly; a line that was never
  // worked out does not pass for one that can be picked up.
  bool Fulfillable = false;
  std::string UnfulfillableReason;
};
void to_json(nlohmann::ordered_json& j, const PickupLinePreview& l);

struct PickupPreview {
  int64_t RequestID = 0;
  int64_t Wave = 0;
  std::vector<PickupLinePreview> Lines;
};
void to_json(nlohmann::ordered_json& j, const PickupPreview& p);

inline constexpr std::string_view kReasonNoExactPick = "NO_EXACT_PICK";
inline constexpr std::string_view kReasonActivePoolOnly = "ACTIVE_POOL_ONLY";

struct fefoResult {
  std::vector<PickupLotPick> Picks;
  // Tells whether the picks meet the need in full. It starts as false, so a result without picks
  // does not read as a match; check it before using Picks.
  bool Exact = false;
};
// First expiry first out over candidates already in pick order.
fefoResult greedyFEFOPicks(const std::vector<pickupLotCandidate>& lots, bool packaged, int64_t needUnit,
                           int64_t needBase);
// The greedy picker relies on the order of its input, so keep the order of this list when passing
// it on to greedyFEFOPicks. The caller supplies the near-expiry cutoff, which lets one value serve
// a whole request instead of shifting between lines.
base::Result<std::vector<pickupLotCandidate>> candidateLots_Q(database::querier& q, int64_t fbID, int64_t itemID,
                                                              std::optional<int64_t> packUnitID, bool packaged,
                                                              bool excludeNearExpired, int64_t cutoff);
// Look lots up with find: operator[] would insert an empty location for a lot that is not in the
// map.
base::Result<std::map<int64_t, std::string>> lotLocations_Q(database::querier& q, int64_t fbID,
                                                            const std::vector<int64_t>& lotIDs);
base::Result<PickupPreview> previewPickup_DB(int64_t fbID, int64_t requestID);

// ---- confirmation -----------------------------------------------------------------------------

struct PickupLineInput {
  int64_t ReservationID = 0;
  std::vector<PickupLotPick> Picks;
};
// Carries the picks the caller chose, not a reference to an earlier preview. Stock can change
// between the two calls, so a preview is no promise that the same picks will be accepted.
struct PickupConfirmInput {
  std::vector<PickupLineInput> Lines;
  // Off by default, so input that leaves it unset does not count as consent to near-expired lots.
  bool Confirm = false;
  // Empty means no weight was given, which is not the same as a measured weight of 0.
  std::optional<double> MeasuredWeightKG;
};
void from_json(const nlohmann::ordered_json& j, PickupConfirmInput& in);

struct NearExpiredPick {
  int64_t ReservationID = 0;
  int64_t LotID = 0;
  int64_t Quantity = 0;
  int64_t ExpireUnix = 0;
};
// Filled for a caller that passes a warning pointer to ConfirmPickup_DB. The flow takes two calls:
// the first is refused and lists the picks here, and the second sends the same lines with Confirm
// set to true. The pointer defaults to null, so a caller can leave the list out.
struct NearExpiredWarning {
  std::vector<NearExpiredPick> Picks;
};
void to_json(nlohmann::ordered_json& j, const NearExpiredWarning& w);
std::string nearExpiredConfirmationText(size_t picks);

// Holds its records by value, so a caller can go on using them after the database work has ended.
struct PickupResult {
  CommunityPartnerRequest Request;
  CommunityPartnerRequestFulfillment Fulfillment;
  inventory::OutboundTransfer OutboundTransfer;
  std::vector<CommunityPartnerReservation> ReservationsFulfilled;
};
void to_json(nlohmann::ordered_json& j, const PickupResult& r);

// The warning of a refused confirmation that needs "confirm" (error kind kNearExpiredConfirmationRequired).
base::Result<PickupResult> ConfirmPickup_DB(int64_t fbID, int64_t requestID, int64_t volunteerID,
                                            const PickupConfirmInput& in, NearExpiredWarning* warning = nullptr);
// Needs an open transaction, so the lookup shares the fate and the view of the caller's other
// statements. getFulfillmentByTransferID_Q takes a querier instead.
base::Result<CommunityPartnerRequestFulfillment> getRequestFulfillmentByTransferID_TX(database::Tx& tx, int64_t fbID,
                                                                                     int64_t transferID);

// ---- undo and weight ------------------------------------------------------------------------------

base::Result<CommunityPartnerRequestFulfillment> CancelPickup_DB(int64_t fbID, int64_t transferID,
                                                                 int64_t volunteerID);

struct MeasuredWeightUpdate {
  CommunityPartnerRequestFulfillment Fulfillment;
  // The weight before the update; empty when none had been recorded. A recorded 0 still counts as
  // a value.
  std::optional<double> Previous;
  bool Changed = false;
  // Both conditions must hold. A first weight has no Previous and gives false; going from 12.5 to
  // 13 with Changed set gives true; sending 12.5 again with Changed left false gives false.
  // Clearing a recorded weight also gives true when Changed is set, because only the old value is
  // tested for presence.
  bool Auditable() const { return Previous.has_value() && Changed; }
};
// An empty weight is a distinct input from 0, so callers must not replace a missing value with 0
// on the way in.
base::Result<MeasuredWeightUpdate> SetMeasuredPickupWeight_DB(int64_t fbID, int64_t transferID, int64_t volunteerID,
                                                              std::optional<double> weight);
// Either side can be empty, which lets one function describe a weight that was added, altered or
// removed.
std::string measuredWeightDelta(std::optional<double> previous, std::optional<double> next);

// ---- lot options ------------------------------------------------------------------------------

struct PickupLotOption {
  int64_t LotID = 0;
  std::string Location;
  int64_t ExpireUnix = 0;
  // Read at the time of the call and not a hold, so the quantity can be lower by the time a pick
  // is confirmed.
  int64_t OnHandQty = 0;
  bool NearExpired = false;
  std::optional<int64_t> PackUnitID;
  int64_t BaseFactor = 1;
};
struct PickupLotOptionsLine {
  int64_t ReservationID = 0;
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;
  int64_t Qty = 0;
  std::vector<PickupLotOption> Lots;
};
struct PickupLotOptions {
  int64_t RequestID = 0;
  std::vector<PickupLotOptionsLine> Lines;
};
void to_json(nlohmann::ordered_json& j, const PickupLotOptions& o);
base::Result<PickupLotOptions> PickupLotOptions_DB(int64_t fbID, int64_t requestID);

// ---- compliance metrics -------------------------------------------------------------------------

enum ComplianceMetricValueType : int64_t {
  ComplianceMetricString = 0,
  ComplianceMetricInt = 1,
  ComplianceMetricFloat = 2,
};

// The views refer to string literals, which live for the whole run, so entries can be copied
// freely. An entry has a key but no ID, unlike a ComplianceMetricDefinition.
struct complianceDefaultMetric {
  std::string_view Key;
  std::string_view Label;
  ComplianceMetricValueType ValueType;
};
// Each entry pairs a key with the type its value text must follow: item_count is a whole number,
// weight_kg may have decimals and location is free text.
inline constexpr complianceDefaultMetric complianceDefaultMetrics[] = {
    {"item_count", "Item Count", ComplianceMetricInt},
    {"weight_kg", "Weight (kg)", ComplianceMetricFloat},
    {"location", "Location", ComplianceMetricString},
};
const complianceDefaultMetric* defaultComplianceMetricLabel(std::string_view key);
bool isReservedComplianceMetricKey(std::string_view key);

inline const base::Error ErrComplianceMetricNotFound{"compliance metric definition not found",
                                                     "compliance.metric_not_found"};
inline const base::Error ErrComplianceMetricKeyExists{"a compliance metric with this key already exists",
                                                      "compliance.metric_key_exists"};
// Has the same message as ErrPickupFulfillmentNotFound but a different kind, so tell the two apart
// by kind and not by text.
inline const base::Error ErrComplianceValuesFulfillmentNotFound{
    "pickup fulfillment not found for this outbound transfer", "compliance.fulfillment_not_found"};
inline const base::Error ErrComplianceMetricUnknown{"compliance metric is not an active definition for this foodbank",
                                                    "compliance.metric_unknown"};

struct ComplianceMetricDefinition {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  std::string Key;
  std::string Label;
  // Kept as a plain integer instead of the enum, so it can hold numbers outside 0 to 2. The enum
  // converts to it implicitly, but going back takes a cast and should follow a range check.
  int64_t ValueType = 0;
  std::optional<int64_t> CreatedBy;
  int64_t CreatedAt = 0;
  // Set when the definition is soft-deleted. The row stays, which is why getComplianceMetrics_DB
  // has a switch to include such definitions.
  std::optional<int64_t> DeletedAt;
};
void to_json(nlohmann::ordered_json& j, const ComplianceMetricDefinition& d);

struct ComplianceMetricDefinitionRequest {
  std::string Key;
  std::string Label;
  int64_t ValueType = 0;
};
void from_json(const nlohmann::ordered_json& j, ComplianceMetricDefinitionRequest& r);

// Takes the request by non-const reference, so it may rewrite fields. Build the definition from r
// after this call, not from a copy made before it.
base::Status validateComplianceMetricDefinitionRequest(ComplianceMetricDefinitionRequest& r);
base::Result<ComplianceMetricDefinition> getComplianceMetricByID_DB(int64_t metricID, int64_t fbID);
base::Result<std::vector<ComplianceMetricDefinition>> getComplianceMetrics_DB(int64_t fbID, bool includeDeleted);
// The non-const reference lets the call write results back into d, whereas
// updateComplianceMetric_DB leaves its argument untouched.
base::Status createComplianceMetric_DB(ComplianceMetricDefinition& d);
base::Status updateComplianceMetric_DB(const ComplianceMetricDefinition& d);
base::Status softDeleteComplianceMetric_DB(int64_t metricID, int64_t fbID);
// excludeID leaves one definition out of the check, so an edit that keeps its own key is not
// reported as a duplicate.
base::Result<bool> complianceMetricKeyExists_DB(int64_t fbID, std::string_view key, int64_t excludeID);

struct ComplianceMetricValue {
  int64_t ID = 0;
  int64_t FulfillmentID = 0;
  int64_t FoodbankID = 0;
  std::optional<int64_t> MetricID;
  std::optional<std::string> DefaultKey;
  // Key and label are held on the value itself, so it can be shown without loading a definition.
  std::string Key;
  std::string Label;
  int64_t ValueType = 0;
  std::string Value;
  bool IsDefault = false;
  std::optional<int64_t> RecordedBy;
  int64_t RecordedAt = 0;
};
void to_json(nlohmann::ordered_json& j, const ComplianceMetricValue& v);

// Names a metric by ID only. The entries of complianceDefaultMetrics have no ID, so this input
// cannot address them.
struct RecordComplianceMetricValueInput {
  int64_t MetricID = 0;
  std::string Value;
};
struct RecordComplianceMetricValuesRequest {
  std::vector<RecordComplianceMetricValueInput> Values;
};
void from_json(const nlohmann::ordered_json& j, RecordComplianceMetricValuesRequest& r);

// The weight text of a default value: the shortest decimal that reads back, never in exponent form.
std::string plainDecimalText(double v);
// Runs in the caller's transaction, so whatever it writes is committed or rolled back with the
// caller's other work. The time is passed in, letting the values carry the same moment as the rest
// of the operation.
base::Status captureDefaultComplianceMetrics_TX(database::Tx& tx, int64_t fbID, int64_t waveID,
                                                const inventory::OutboundTransfer& transfer, int64_t now);
base::Result<CommunityPartnerRequestFulfillment> getFulfillmentByTransferID_Q(database::querier& q, int64_t fbID,
                                                                             int64_t transferID);
base::Result<std::vector<ComplianceMetricValue>> getComplianceMetricValues_DB(int64_t fbID, int64_t waveID);
// Success carries a text of its own; store that one and not the input, as the two may differ.
base::Result<std::string> validateComplianceMetricValue(std::string_view text, int64_t valueType);
base::Result<std::vector<ComplianceMetricValue>> replaceCustomComplianceMetricValues_DB(
    int64_t fbID, int64_t waveID, int64_t volunteerID, const std::vector<RecordComplianceMetricValueInput>& inputs);

// ---- compliance reads ---------------------------------------------------------------------------

struct ComplianceWaveValues {
  int64_t FulfillmentID = 0;
  int64_t Wave = 0;
  std::optional<int64_t> PickedUpAt;
  // The flag travels with the wave, so a reader that adds up values has to decide whether
  // cancelled waves count.
  bool Cancelled = false;
  std::vector<ComplianceMetricValue> Values;
};
struct ComplianceRequestValues {
  int64_t RequestID = 0;
  std::vector<ComplianceWaveValues> Waves;
};
void to_json(nlohmann::ordered_json& j, const ComplianceRequestValues& v);
base::Result<ComplianceRequestValues> GetComplianceValuesForRequest_DB(int64_t fbID, int64_t requestID);

struct ComplianceAggregateParams {
  std::string Period;
  std::optional<int64_t> FromUnix;
  std::optional<int64_t> ToUnix;
  std::optional<std::string> RequesterType;
  std::optional<int64_t> RequesterID;
  // Can alter the parameters in place, so read the fields after it has returned without an error.
  base::Status Normalize();
};
struct ComplianceAggregateRow {
  std::string Period;
  std::string RequesterType;
  int64_t RequesterID = 0;
  std::string RequesterName;
  std::string MetricKey;
  std::string MetricLabel;
  int64_t Count = 0;
  double Sum = 0;
  double Average = 0;
};
struct ComplianceAggregateResult {
  std::string Period;
  std::optional<int64_t> From;
  std::optional<int64_t> To;
  std::vector<ComplianceAggregateRow> Rows;
};
void to_json(nlohmann::ordered_json& j, const ComplianceAggregateResult& r);
// Takes the parameters by value, so normalising them inside the call does not change the caller's
// copy.
base::Result<ComplianceAggregateResult> GetComplianceAggregates_DB(int64_t fbID, ComplianceAggregateParams params);

std::string pad2(int v);
// The period label of a moment in the zone: YYYY-MM-DD, YYYY-Www (ISO week), YYYY-MM or "total".
std::string compliancePeriodBucket(int64_t unix, std::string_view period, const date::time_zone* zone);
// The food bank's zone name ("UTC" when it has none) and the zone it loads as (UTC when unknown).

// ---- slots -------------------------------------------------------------------------------------

inline const base::Error ErrPickupSlotNotFound{"pickup slot not found", "slots.not_found"};
inline const base::Error ErrPickupSlotInvalidDayOfWeek{"dayOfWeek must be between 0 (Sunday) and 6 (Saturday)",
                                                       "slots.invalid_day"};
inline const base::Error ErrPickupSlotInvalidTime{"start/end hour must be 0-23 and minute must be 0-59",
                                                  "slots.invalid_time"};
// With hours limited to 0-23, this rule keeps a slot within one day. In minutes, 09:30 to 10:00 is
// 570 to 600 and passes; 22:00 to 02:00 is 1320 to 120 and fails, as does an end equal to the
// start.
inline const base::Error ErrPickupSlotEndBeforeStart{"end time must be strictly after start time",
                                                     "slots.end_before_start"};
inline const base::Error ErrPickupSlotInvalidMaxPickups{"maxPickups must be a positive number",
                                                        "slots.invalid_max_pickups"};

struct PickupSlot {
  int64_t ID = 0;
  int64_t FbID = 0;
  int64_t DayOfWeek = 0;
  int64_t StartHour = 0;
  int64_t StartMinute = 0;
  int64_t EndHour = 0;
  int64_t EndMinute = 0;
  int64_t MaxPickups = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};
void to_json(nlohmann::ordered_json& j, const PickupSlot& s);

// Has no IDs or timestamps, so a request body cannot set them; the food bank and slot come as
// separate arguments.
struct PickupSlotRequest {
  int64_t DayOfWeek = 0;
  int64_t StartHour = 0;
  int64_t StartMinute = 0;
  int64_t EndHour = 0;
  int64_t EndMinute = 0;
  int64_t MaxPickups = 0;
};
void from_json(const nlohmann::ordered_json& j, PickupSlotRequest& r);
base::Status validatePickupSlotRequest(const PickupSlotRequest& r);

base::Status scanPickupSlot(database::rowScanner& row, PickupSlot& s);
base::Result<std::vector<PickupSlot>> listPickupSlots_DB(int64_t fbID);
// There are two levels to check: the outer result fails when the read fails, and the inner
// optional is empty when there is no such slot.
base::Result<std::optional<PickupSlot>> getPickupSlotByID_DB(int64_t slotID, int64_t fbID);
base::Result<PickupSlot> createPickupSlot_DB(int64_t fbID, const PickupSlotRequest& r);
base::Result<PickupSlot> updatePickupSlot_DB(int64_t fbID, int64_t slotID, const PickupSlotRequest& r);
base::Status deletePickupSlot_DB(int64_t fbID, int64_t slotID);
// Takes a querier, so the setting can be read inside a transaction the caller already has open,
// together with the data it governs.
base::Result<bool> getPickupBookingRequired_DB(database::querier& q, int64_t fbID);
base::Status setPickupBookingRequired_DB(int64_t fbID, bool required);

// ---- calendar of the slots ------------------------------------------------------------------------

inline const base::Error ErrBookingInvalidDate{"pickup_date must be a valid YYYY-MM-DD date",
                                               "bookings.invalid_date"};
inline const base::Error ErrPickupAvailabilityInvalidRange{"to date must not be before from date",
                                                           "bookings.invalid_range"};

using CivilDays = std::chrono::sys_days;
// The calendar date a moment shows in a zone, as that date's midnight UTC.
CivilDays dateOnlyUTC(std::chrono::sys_seconds t, const date::time_zone* zone);
// YYYY-MM-DD, a real date with four-digit year and two-digit month and day.
std::optional<CivilDays> parseDateYMD(std::string_view text);
// Works on the calendar date alone, with no zone involved. Convert a moment with dateOnlyUTC
// first: 23:30 UTC is already 01:30 of the next day in a zone two hours ahead, so the date moves
// on by one.
std::string formatDateYMD(CivilDays d);
// A default-constructed window has both ends on the Unix epoch, not an empty range, so fill in
// both before use.
struct pickupWindow {
  CivilDays First;
  CivilDays Last;
};
// Only a To date before From is a range error by ErrPickupAvailabilityInvalidRange, so equal dates
// are a valid one-day window.
base::Result<pickupWindow> resolvePickupAvailabilityWindow(std::string_view from, std::string_view to, CivilDays today);
// Sunday is 0. For dayOfWeek 1, a range from a Wednesday to the Wednesday two weeks later holds
// two Mondays, while Tuesday to Thursday of one week holds none and gives an empty list.
std::vector<std::string> expandSlotOccurrenceDates(int64_t dayOfWeek, CivilDays first, CivilDays last);
struct localToday {
  CivilDays Today;
  // A plain pointer that this struct does not own or free; it is null until filled.
  const date::time_zone* Zone = nullptr;
};
base::Result<localToday> requestFoodbankLocalToday_DB(int64_t fbID);

struct PickupOccurrence {
  std::string Date;
  int64_t Remaining = 0;
};
struct PickupSlotAvailability {
  PickupSlot Slot;
  std::vector<PickupOccurrence> Occurrences;
};
struct PickupAvailability {
  bool BookingRequired = false;
  std::vector<PickupSlotAvailability> Slots;
};
void to_json(nlohmann::ordered_json& j, const PickupAvailability& a);
// Takes a requester and a link instead of a food bank ID, so the food bank has to be found through
// that link.
base::Result<PickupAvailability> getPickupAvailability_DB(std::string_view requesterType, int64_t requesterID,
                                                          int64_t linkID, std::string_view from, std::string_view to);

// ---- bookings ------------------------------------------------------------------------------------

inline const base::Error ErrBookingNotFound{"no active pickup booking found for this request", "bookings.not_found"};
inline const base::Error ErrBookingInvalidPickupCost{"pickup cost must be a positive number",
                                                     "bookings.invalid_pickup_cost"};
inline const base::Error ErrBookingSlotNotFound{"pickup slot not found for this foodbank", "bookings.slot_not_found"};
inline const base::Error ErrBookingRequestNotApproved{"request must be APPROVED to book a pickup appointment",
                                                      "bookings.request_not_approved"};
inline const base::Error ErrBookingRequestBackordered{"request has no allocated stock available to schedule a pickup for",
                                                      "bookings.request_backordered"};
inline const base::Error ErrBookingDateSlotMismatch{"pickup_date's day of week does not match the slot's day of week",
                                                    "bookings.date_slot_mismatch"};
inline const base::Error ErrBookingDateInPast{"pickup_date cannot be in the past", "bookings.date_in_past"};
// A request has at most one active booking at a time, so a change of slot or date goes through
// RescheduleRequestPickup_DB and not through a second booking.
inline const base::Error ErrBookingAlreadyActive{"request already has an active pickup booking; reschedule it instead",
                                                 "bookings.already_active"};
inline const base::Error ErrBookingCapacityExceeded{"pickup slot does not have enough remaining capacity on that date",
                                                    "bookings.capacity_exceeded"};

// 23:59:59 of the date in the zone.
base::Result<int64_t> endOfPickupDateDeadline(std::string_view date, const date::time_zone* zone);
// The caller passes today, and it should be the food bank's local date, as from
// requestFoodbankLocalToday_DB. Around midnight the UTC date can be a day off, which would turn a
// valid date into a past one or the reverse.
base::Result<CivilDays> validateBookingDate(std::string_view date, const PickupSlot& slot, CivilDays today);
// The result has no empty state, so a request without an active booking has to come back as an
// error such as ErrBookingNotFound.
base::Result<PickupBooking> GetRequestPickupBooking_DB(std::string_view requesterType, int64_t requesterID,
                                                       int64_t requestID);
base::Result<PickupBooking> BookRequestPickup_DB(std::string_view requesterType, int64_t requesterID,
                                                 int64_t requestID, int64_t slotID, std::string_view date);
base::Result<PickupBooking> RescheduleRequestPickup_DB(std::string_view requesterType, int64_t requesterID,
                                                       int64_t requestID, int64_t slotID, std::string_view date);
base::Status CancelRequestPickupBooking_DB(std::string_view requesterType, int64_t requesterID, int64_t requestID);
// Zero is refused along with negative numbers, since ErrBookingInvalidPickupCost asks for a
// positive one.
base::Status setRequestPickupCost_DB(int64_t fbID, int64_t requestID, int64_t cost);

// ---- roster ------------------------------------------------------------------------------------

struct PickupBookingRosterEntry {
  int64_t BookingID = 0;
  int64_t RequestID = 0;
  std::string PartnerName;
  int64_t Pickups = 0;
  std::string Status;
};
struct PickupRosterOccurrence {
  std::string Date;
  int64_t Remaining = 0;
  std::vector<PickupBookingRosterEntry> Bookings;
};
struct PickupBookingRosterSlot {
  PickupSlot Slot;
  std::vector<PickupRosterOccurrence> Occurrences;
};
struct PickupBookingRoster {
  std::vector<PickupBookingRosterSlot> Slots;
};
void to_json(nlohmann::ordered_json& j, const PickupBookingRoster& r);
// A flat row that names its requester by type and ID; partnerNameLookup takes the same pair to
// supply the PartnerName of a roster entry.
struct bookingWithRequester {
  int64_t ID = 0;
  int64_t PickupSlotID = 0;
  std::string PickupDate;
  int64_t RequestID = 0;
  int64_t Pickups = 0;
  std::string Status;
  std::string RequesterType;
  int64_t RequesterID = 0;
};
using partnerNameLookup = std::function<base::Result<std::string>(std::string_view requesterType, int64_t requesterID)>;
// Gets slots, bookings and the name lookup as arguments, so it needs no database handle and can be
// run on made-up data. The lookup returns a Result, so a name that cannot be read can end the
// build with an error.
base::Result<PickupBookingRoster> buildPickupBookingRoster(const std::vector<PickupSlot>& slots,
                                                           const std::vector<bookingWithRequester>& bookings,
                                                           CivilDays first, CivilDays last,
                                                           const partnerNameLookup& lookup);
base::Result<PickupBookingRoster> getPickupBookingRoster_DB(int64_t fbID, std::string_view from, std::string_view to);

// ---- reminders ------------------------------------------------------------------------------------

struct duePickupBooking {
  int64_t BookingID = 0;
  int64_t RequestID = 0;
  std::string PickupDate;
  int64_t StartHour = 0, StartMinute = 0, EndHour = 0, EndMinute = 0;
  std::string RequesterType;
  int64_t RequesterID = 0;
};
// Keeps a booking whose slot start on its date in the zone lies within [now, now + 24 h].
bool pickupReminderDue(std::string_view pickupDate, int64_t startHour, int64_t startMinute,
                       const date::time_zone* zone, std::chrono::sys_seconds now);
// The zone must be that of the food bank: the same date and hour stand for another moment
// elsewhere, which would shift the 24-hour window.
base::Result<std::vector<duePickupBooking>> getDuePickupBookings_DB(int64_t fbID, const date::time_zone* zone);

// ---- reimbursement ------------------------------------------------------------------------------

struct ReimbursementExportLine {
  int64_t RequestID = 0;
  int64_t ApprovedAt = 0;
  std::string RequesterType;
  int64_t RequesterID = 0;
  std::string PartnerName;
  int64_t ItemID = 0;
  std::string ItemName;
  std::optional<int64_t> PackDefinitionID;
  std::optional<std::string> UnitName;
  int64_t Qty = 0;
  // Empty means no price is known. LineIsFree is a separate flag, so a missing price must not be
  // read as free.
  std::optional<double> LinePrice;
  bool LineIsFree = false;
  // Belongs to the whole order although it sits on a line. If two lines of one request both carry
  // 30, adding up the column gives 60, so total it once per RequestID.
  std::optional<double> OrderTotal;
  std::optional<int64_t> CurrencyID;
};
base::Result<std::vector<ReimbursementExportLine>> listReimbursementExportLines_DB(
    int64_t fbID, int64_t start, int64_t end, const std::optional<RequesterIdentity>& requester);
std::string buildReimbursementExportCSV(const std::vector<ReimbursementExportLine>& lines);

// ---- statistics ---------------------------------------------------------------------------------

inline const base::Error ErrInvalidStatsParams{"invalid partner stats parameters", "stats.invalid_params"};
// Counted in calendar days, not seconds, which matters because a local day can last 23 or 25 hours
// when clocks change.
inline constexpr int64_t maxPartnerStatsDays = 732;
inline constexpr int64_t upcomingPickupHorizonDays = 7;

struct PartnerStatsParams {
  std::string From;
  std::string To;
};
// Keeps the resolved dates next to their Unix bounds and zone name, so a reader can see which
// local days the figures cover.
struct PartnerStatsWindow {
  std::string From;
  std::string To;
  int64_t FromUnix = 0;
  int64_t ToUnix = 0;
  std::string Timezone;
};
// Takes now as an argument and does not need to read the clock, so a fixed moment gives a
// repeatable window.
base::Result<PartnerStatsWindow> resolvePartnerStatsWindow(const PartnerStatsParams& p, const date::time_zone* zone,
                                                           std::chrono::sys_seconds now);
base::Result<nlohmann::ordered_json> getPartnerStats_DB(int64_t fbID, const PartnerStatsParams& p);

}  // namespace partners
