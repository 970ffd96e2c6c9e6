#pragma once
// What household saves and deletions ask of appointment scheduling: the fulfilment fields of a
// household, and the open appointments of members that go away.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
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
// (a missing row is tolerated), then replaces unknown values with "pickup_only" and "inherit".
base::Status fillMissingFulfillmentFields(database::querier& q, int64_t familyID, std::string& fulfillmentMode,
                                          std::string& pickupMode, std::string& deliveryMode);

// The first of the three fields holding a value outside its list; empty values pass.
std::optional<appointmentFieldError> ValidateFulfillmentFields(const std::string& fulfillmentMode, const std::string& pickupMode,
                                                    const std::string& deliveryMode);

struct AppointmentDeletionOutcome {
  std::string Handling;  // "cancel" or "transfer"
  std::vector<Appointment> Cancelled;
  std::vector<Appointment> Transferred;
  std::map<int64_t, std::string> RecipientBefore;
  std::string ReceivingEmail;
};

inline const base::Error ErrNoHouseholdToTransferTo{"no_household_to_transfer_to", "appointments.no_household"};

// Cancels (or moves to the receiving member) the members' open appointments inside the transaction;
// no outcome when they have none.
base::Result<std::optional<AppointmentDeletionOutcome>> HandleAppointmentsForDeletedMembers(
    database::Tx& tx, int64_t fbID, int64_t volunteerID, const std::vector<int64_t>& memberIDs,
    const std::string& handling, int64_t receivingMemberID, int64_t survivingFamilyID);
// Tells open staff pages and e-mails the recipients; nothing for an absent outcome.
void NotifyAppointmentDeletionOutcome(int64_t fbID, const std::optional<AppointmentDeletionOutcome>& outcome);
// " appointment_handling=%s appointments=[%s]", or empty without handled appointments.
std::string describeAppointmentHandlingForAudit(const std::optional<AppointmentDeletionOutcome>& outcome);

}  // namespace appointments
