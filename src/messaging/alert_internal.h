#pragma once
// Shared by the alert code: the e-mail and push workers of an event, and the recipient checks that
// FireAlert and the unfilled-shift digest both apply.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "messaging/alerts.h"
#include "observability/logging/logging.h"

namespace database {
class execQuerier;
}

namespace messaging {

struct alertEventInfo {
  std::string SESTemplateName;
  std::string ContextJSON;
};

struct alertDeliveryRecord {
  int64_t ID = 0;
  int64_t VolunteerID = 0;
  std::string VolunteerName;
  std::string Email;
  std::optional<std::string> DeliveryContextJSON;
};

// One pending delivery of an event; a context of its own where the message is personal.
struct alertDeliveryRow {
  int64_t VolunteerID = 0;
  std::string DeliveryMethod;
  std::optional<std::string> ContextJSON;
};

// The pending deliveries of an event, in one statement (none: nothing is written).
base::Status insertAlertDeliveriesOn(database::execQuerier& q, int64_t eventID,
                                     const std::vector<alertDeliveryRow>& deliveries);
// The volunteers of the recipients, each once, in their first order.
std::vector<int64_t> distinctRecipientVolunteers(const std::vector<alertRecipient>& rs);

// "?, ?, ..." with n placeholders, for an IN list.
std::string sqlPlaceholders(size_t n);

// Removed or deactivated volunteers must stop receiving food-bank data: of the given ids, the
// approved members of the food bank with an active account.
base::Result<std::set<int64_t>> approvedActiveMembers(int64_t fbID, const std::vector<int64_t>& ids);

base::Result<alertEventInfo> loadAlertEventInfo(int64_t eventID);
base::Result<std::vector<alertDeliveryRecord>> loadPendingAlertDeliveries(int64_t eventID, const std::string& method);
// True when this worker took the row (a conditional update from pending to SENDING).
base::Result<bool> claimAlertDelivery(int64_t deliveryID);
base::Status markAlertDeliverySent(int64_t deliveryID);
base::Status markAlertDeliveryFailed(int64_t deliveryID, const std::string& message);

// ---- The unfilled-shift digest -------------------------------------------------------------
struct unfilledShiftRow {
  int64_t shiftID = 0;
  std::string name;  // the shift's role
  int64_t startUnix = 0;
  int64_t endUnix = 0;
  int64_t minVolunteers = 0;
  int64_t signupCount = 0;
};

struct volunteerScheduleEntry {
  int64_t shiftID = 0;
  int64_t startUnix = 0;
  int64_t endUnix = 0;
};

base::Status checkUnfilledShiftsForFoodbank(const logging::Context& ctx, int64_t fbID, const std::string& fbName);
base::Status fireUnfilledShiftDigest(const logging::Context& ctx, int64_t fbID, const std::string& fbName,
                                     const std::vector<unfilledShiftRow>& newShifts);
base::Status writeUnfilledShiftDedupMarkers(int64_t fbID, int64_t unfilledShiftTypeID,
                                            const std::vector<unfilledShiftRow>& newShifts);
// Unfilled: live, starting within the next two hours (both ends included), with a minimum above 0
// and fewer sign-ups than it. New: no "UNFILLED_SHIFT" marker event exists for it yet.
base::Result<std::vector<unfilledShiftRow>> getUnfilledShiftsForFoodbank_DB(int64_t fbID);
base::Result<std::vector<unfilledShiftRow>> getAllUnfilledShiftsForFoodbank_DB(int64_t fbID);
base::Result<std::map<int64_t, std::vector<int64_t>>> getShiftSignupVolunteerIDsBatch_DB(
    const std::vector<int64_t>& shiftIDs);
base::Result<std::map<int64_t, std::vector<volunteerScheduleEntry>>> getVolunteerSchedulesBatch_DB(
    const std::vector<int64_t>& volunteerIDs);
base::Result<std::map<int64_t, std::string>> getVolunteerNamesBatch_DB(const std::vector<int64_t>& volunteerIDs);

}  // namespace messaging
