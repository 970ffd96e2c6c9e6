#pragma once
// The front desk's board: the card of one appointment and how a list of appointments becomes cards
// in a few batched reads (types, member identities, guest details, live carts), the readers of the
// day and of the unresolved list, and the link between an appointment and a member's cart.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "appointments/appointment.h"
#include "base/error.h"
#include "carts/cart.h"
#include "core/redis.h"
#include "observability/logging/logging.h"

namespace database {
class querier;
}
namespace foodbanks {
struct FoodBank;
}

namespace frontDesk {

using appointments::Appointment;
using appointments::Time;

struct queueCardTypeSummary {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;
  std::optional<std::string> Colour;
  int64_t DurationMinutes = 0;
  bool UsesCart = false;
};
struct queueCardMember {
  int64_t ID = 0;
  std::string FirstName;
};
struct queueCardFamily {
  int64_t ID = 0;
  std::string LastName;
};
struct queueGuestDetails {
  std::optional<std::string> FirstName;
  std::optional<std::string> LastName;
  bool IsExistingClientClaim = false;
  std::optional<std::string> PendingBindStatus;
  bool HasEmailMatch = false;  // the verified address itself is never shown
};
struct queueLinkedCart {
  std::string CartUUID;
  int64_t Status = 0;
  bool Online = false;
};

struct queueCard {
  int64_t ID = 0;
  std::string DayCode;
  std::string Status;
  std::string BookingSource;
  Time ScheduledAtUTC{};
  Time EndAtUTC{};
  std::string ScheduledAtLoc;  // YYYY-MM-DDTHH:MM in the food bank's zone
  std::string LocalDate;
  std::optional<queueCardTypeSummary> AppointmentType;
  std::optional<queueCardMember> Member;
  std::optional<queueCardFamily> Family;
  std::optional<queueGuestDetails> Guest;
  std::optional<std::string> CartUUID;
  std::optional<queueLinkedCart> LinkedCart;
  bool NoOrderAttached = false;
  std::optional<Time> CheckedInAt;
  std::optional<Time> ServingAt;
  std::optional<Time> CompletedAt;
  std::optional<Time> NoShowAt;
  std::optional<Time> CancelledAt;
  std::optional<std::string> CancelReason;
  std::optional<int64_t> CreatedByVolunteerID;
  std::optional<int64_t> StatusChangedByVolunteerID;
};
void to_json(nlohmann::ordered_json& j, const queueCardTypeSummary& t);
void to_json(nlohmann::ordered_json& j, const queueGuestDetails& g);
void to_json(nlohmann::ordered_json& j, const queueLinkedCart& l);
void to_json(nlohmann::ordered_json& j, const queueCard& c);

// Warning codes of the board's answers.
inline constexpr std::string_view kWarningNoOnlineCart = "no_online_cart";
inline constexpr std::string_view kWarningCartNotCreated = "cart_not_created";
inline constexpr std::string_view kWarningGuestDetailsNotSaved = "guest_details_not_saved";

// The card's keys at the top level, then "warnings" when there are any.
struct queueCardResponse {
  queueCard Card;
  std::vector<std::string> Warnings;
};
void to_json(nlohmann::ordered_json& j, const queueCardResponse& r);

struct appointmentForCartResponse {
  int64_t AppointmentID = 0;
  std::string DayCode;
  std::string Status;
  std::optional<std::string> MemberFirstName;
  std::optional<std::string> FamilyLastName;
};
void to_json(nlohmann::ordered_json& j, const appointmentForCartResponse& r);

// ---- Cards -----------------------------------------------------------------------------------
// One card per appointment in the given order (none without a food bank); load failures are logged
// and leave those parts of the cards empty.
std::vector<queueCard> renderQueueCards(const logging::Context& ctx, foodbanks::FoodBank* fb,
                                        const std::vector<Appointment>& appts);
// The live cart behind the appointment's recorded GUID; none when there is none, it is gone or
// soft-deleted.
std::optional<queueLinkedCart> resolveLinkedCart(const logging::Context& ctx, int64_t fbID, const Appointment& appt);
// The guest-details rows of the appointments without a member, with the e-mail match; an error
// comes with the details built before it.
core::Partial<std::map<int64_t, queueGuestDetails>> loadGuestDetailsForAppointments(
    int64_t fbID, const std::vector<Appointment>& appts);
// Sets HasEmailMatch where the guest's normalised address is a live member's of the food bank.
base::Status markGuestEmailMatches(database::querier& db, int64_t fbID,
                                   const std::map<int64_t, std::string>& emailByAppointment,
                                   std::map<int64_t, queueGuestDetails>& details);

// ---- Readers and writers -------------------------------------------------------------------
// Every appointment of the local date, any status, by start then id (read pool).
base::Result<std::vector<Appointment>> getAppointmentsForLocalDate_DB(int64_t fbID, const std::string& localDate);
inline constexpr int kUnresolvedLimit = 200;
// Open appointments of days before today, oldest first, at most kUnresolvedLimit.
base::Result<std::vector<Appointment>> getUnresolvedAppointments_DB(int64_t fbID, const std::string& today);
// The appointment that records the cart (the highest id when several); ErrAppointmentNotFound.
base::Result<Appointment> getAppointmentByCartUUID_DB(int64_t fbID, const std::string& cartGUID);
// Records the cart on the appointment while it is open; ErrAppointmentNotFound when no row changed.
base::Status setAppointmentCartUUID_DB(int64_t fbID, int64_t appointmentID, const std::string& cartGUID);
// Today's appointments checked in and not yet served (read pool).
base::Result<int64_t> countWaitingAppointments_DB(int64_t fbID, const std::string& localDate);
// The details row of a guest named at the desk, pending a bind.
base::Status insertGuestWalkInDetails_DB(int64_t appointmentID, const std::string& firstName,
                                         const std::string& lastName);

// ---- Cart linking --------------------------------------------------------------------------
// Cart statuses for which an online order may be linked at check-in (submitted, packing, packed,
// ready for pickup).
bool onlineCartAwaitingPickup(int64_t status);
// The earliest online order of the appointment's household that awaits pickup and names no other
// appointment; none (and an empty GUID) when there is none.
struct foundOnlineCart {
  std::optional<carts::Cart> cart;
  std::string cartGUID;
};
base::Result<foundOnlineCart> findOnlineCartForMember(const logging::Context& ctx, int64_t fbID,
                                                      const Appointment& appt);
// Records the cart on the appointment row, then the appointment on the cart (rewritten whole).
base::Status attachCartToAppointment(const logging::Context& ctx, int64_t fbID, Appointment& appt, carts::Cart& cart,
                                     const std::string& cartGUID);
// "CartCreated" or "CartUpdate" with the bare GUID, to staff streams holding 43 on every instance.
void notifyCartChanged(int64_t fbID, std::string_view eventName, const std::string& cartGUID);

}  // namespace frontDesk
