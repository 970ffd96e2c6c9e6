#pragma once
// Guest bookings bound to members: the guest details as binding reads them, the members whose
// address matches the guest's, and the guarded writes of a bind and of a rejected claim.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "appointments/appointment.h"
#include "base/error.h"

namespace database {
class Tx;
class querier;
}  // namespace database

namespace frontDesk {

struct appointmentGuestRecord {
  int64_t AppointmentID = 0;
  std::optional<std::string> NeighbourFirst;
  std::optional<std::string> NeighbourLast;
  std::optional<std::string> VerifiedEmail;
  std::optional<std::string> ClaimedFirst;
  std::optional<std::string> ClaimedLast;
  bool IsExistingClaim = false;
  std::optional<std::string> PendingBindStatus;  // read, not consulted
};

struct bindHintFamily {
  int64_t ID = 0;
  std::string LastName;
};
struct appointmentBindMatch {
  int64_t MemberID = 0;
  std::string FirstName;
  std::optional<std::string> ExternalID;
  bindHintFamily Family;
  int64_t FamilyMemberCount = 0;
  std::optional<std::string> LastVisitDate;  // YYYY-MM-DD
};
void to_json(nlohmann::ordered_json& j, const appointmentBindMatch& m);

struct bindHintNames {
  std::string FirstName;
  std::string LastName;
};
struct bindHintResponse {
  std::optional<bindHintNames> Claimed;
  bindHintNames Guest;
  std::optional<std::string> GuestEmail;
  std::vector<appointmentBindMatch> EmailMatches;
};
void to_json(nlohmann::ordered_json& j, const bindHintResponse& r);

// The appointment has a member, has no guest details, or someone else bound it first.
inline const base::Error errNotAGuestAppointment{"appointment is not a guest appointment", "frontDesk.not_a_guest"};

// The food bank's guest appointment and its details; ErrAppointmentNotFound or errNotAGuestAppointment.
base::Result<std::pair<appointments::Appointment, appointmentGuestRecord>> getGuestAppointmentForBind_DB(int64_t fbID,
                                                                                                          int64_t apptID);
// Live members of the food bank's live households whose address, lower-cased, is the guest's
// normalised address; by member id. None without an address.
base::Result<std::vector<appointmentBindMatch>> findMembersByEmail_DB(int64_t fbID,
                                                                      const std::optional<std::string>& email);
// The household's lowest member id, deleted members included.
base::Result<int64_t> getFirstMemberIDForFamilyTx(database::Tx& tx, int64_t familyID);
// Writes the member and household onto the appointment while it has no member, then confirms the
// guest details; errNotAGuestAppointment when the appointment row did not change.
base::Status bindAppointmentToMemberTx(database::Tx& tx, int64_t fbID, int64_t apptID, int64_t memberID,
                                       int64_t familyID, std::optional<int64_t> volunteerID);
// Marks the claim rejected while the appointment still has no member (main pool).
base::Status rejectGuestBind_DB(int64_t fbID, int64_t apptID, std::optional<int64_t> volunteerID);

}  // namespace frontDesk
