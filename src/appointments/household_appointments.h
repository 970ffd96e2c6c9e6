#pragma once
// What household saves and deletions ask of appointment scheduling: the fulfilment fields of a
// household, and the open appointments of members that go away.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appointments/appointment.h"
#include "appointments/appointment_config.h"
#include "base/error.h"

namespace database {
class Tx;
class querier;
}  // namespace database

namespace appointments {

// When any of the three fields is empty, fills the empty ones from the household's stored values
// (a missing row is tolerated), then replaces unknown values with "pickup_only" and "inherit". The
// read locks the household row, in the edit's transaction.
base::Status fillMissingFulfillmentFields(database::Tx& tx, int64_t familyID, std::string& fulfillmentMode,
                                          std::string& pickupMode, std::string& deliveryMode);

// The first of the three fields holding a value outside its list; empty values pass.
std::optional<appointmentFieldError> ValidateFulfillmentFields(const std::string& fulfillmentMode, const std::string& pickupMode,
                                                    const std::string& deliveryMode);

// What was done to the open appointments of one deletion: built inside the caller's transaction,
// read after its commit.
struct AppointmentDeletionOutcome {
  std::string Handling;  // "cancel" or "transfer"
  std::vector<Appointment> Cancelled;    // after their cancellation, in start order
  std::vector<Appointment> Transferred;  // after their transfer, in start order
  // Appointment id to the address its e-mails went to before the change; none without one.
  std::map<int64_t, std::string> RecipientBefore;
  std::string ReceivingEmail;  // trimmed; empty for "cancel"
};

inline const base::Error ErrNoHouseholdToTransferTo{"no_household_to_transfer_to", "appointments.no_household"};
inline const base::Error errAppointmentHandlingUnknown{"appointment handling must be cancel or transfer",
                                                       "appointments.handling_unknown"};

// The open appointments (scheduled, checked in, serving) of the members in the food bank, through
// a pool or the caller's transaction; 0 when the database has no appointments table.
base::Result<int64_t> CountOpenAppointmentsForMembers(database::querier& q, int64_t fbID,
                                                      const std::vector<int64_t>& memberIDs);
// Cancels the members' open appointments, or hands them to the receiving member of the surviving
// household, inside the caller's transaction (their rows locked); no outcome when they have none.
// On an error the caller rolls back and drops the outcome. Field errors come as
// appointmentFieldErrorValue (field "appointment_receiving_member_id").
base::Result<std::optional<AppointmentDeletionOutcome>> HandleAppointmentsForDeletedMembers(
    database::Tx& tx, int64_t fbID, int64_t volunteerID, const std::vector<int64_t>& memberIDs,
    const std::string& handling, int64_t receivingMemberID, int64_t survivingFamilyID);
// After the caller's commit: tells open staff pages and e-mails the clients, in the background;
// nothing for an absent outcome.
void NotifyAppointmentDeletionOutcome(int64_t fbID, const std::optional<AppointmentDeletionOutcome>& outcome);
// " appointment_handling=%s appointments=[%s]", or empty without handled appointments.
std::string describeAppointmentHandlingForAudit(const std::optional<AppointmentDeletionOutcome>& outcome);

// Building blocks, for the tests.
// Lower-cased and trimmed; empty gives "cancel"; anything but cancel or transfer fails.
base::Result<std::string> normaliseAppointmentHandling(const std::string& handling);
// One "?" per member joined by commas, and the food bank id followed by the member ids.
std::pair<std::string, std::vector<int64_t>> memberIDPlaceholders(int64_t fbID, const std::vector<int64_t>& memberIDs);
// The database's answer for a schema without the appointments table.
bool isMissingAppointmentTable(const base::Error& err);

}  // namespace appointments
