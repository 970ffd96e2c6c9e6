/*
 * Turns an appointment type's hours and limits into start times, and declares the operations that
 * create and change appointments. ComputeSlots plans the day, generates starts, drops those too
 * soon, loads the booked ranges and keeps starts with places left; candidateStartsForBooking
 * follows the same path but stops before counting bookings. Dates passed as text are days in the
 * food bank's zone, while Time values are UTC instants, so mixing the two shifts a booking near
 * midnight. Functions ending in Tx work on a querier or transaction the caller supplies.
 */
#pragma once
// The booking engine: bookable slots in the food bank's zone, the booking transaction with day
// codes and the household cap, and the lifecycle operations (cancel, reschedule, status changes,
// times, undo) with their after-commit steps.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <date/tz.h>
#include <nlohmann/json_fwd.hpp>

#include "appointments/appointment.h"
#include "appointments/appointment_config.h"
#include "base/error.h"

namespace database {
// Declared here so that users of this header don't pull in the database headers; they are used
// just by reference below.
class querier;
class execQuerier;
class Tx;
}  // namespace database

namespace appointments {

// ---- Slots ---------------------------------------------------------------------------------
struct SlotWindow {
  // Local time of day as text, read with parseTimeOfDay; generateSlotStarts skips a window when
  // either end doesn't parse.
  std::string Start;
  std::string End;
};
// One start that can still be booked, given both as an instant and as the local time to show.
struct Slot {
  Time StartUTC{};
  Time EndUTC{};
  // "HH:MM" in the food bank's zone, without the date.
  std::string StartLocal;
  // Places left when the slot was computed. buildSlots leaves out full starts, so its slots have
  // at least 1.
  int64_t RemainingCapacity = 0;
};
struct SlotResult {
  std::string Date;
  // True when an override closes the day or no weekly hours exist for it; an open day that is
  // fully booked stays false.
  bool Closed = false;
  // The type's SchedulingMode, passed on unchanged.
  std::string Mode;
  std::vector<SlotWindow> Windows;
  std::vector<Slot> Slots;
};
void to_json(nlohmann::ordered_json& j, const SlotWindow& w);
void to_json(nlohmann::ordered_json& j, const Slot& s);
void to_json(nlohmann::ordered_json& j, const SlotResult& r);

// The time an existing booking occupies, with End not included.
struct bookedRange {
  Time Start{};
  Time End{};
  // Lets countOverlapping leave out one booking, so that an appointment being moved need not
  // compete with itself.
  int64_t ID = 0;
};

// Fails with ErrPastDate for a past, malformed or impossible date and with ErrBeyondBookingWindow
// past the type's limit. Take now from one utcNow() call, so that today, the cutoff and the notice
// are judged at the same instant.
base::Result<SlotResult> ComputeSlots(foodbanks::FoodBank& fb, const AppointmentType& t, const std::string& date,
                                      Time now);
// An empty list is a success and means the day is closed or no start is left; date errors are the
// same as for ComputeSlots.
base::Result<std::vector<Time>> candidateStartsForBooking(foodbanks::FoodBank& fb, const AppointmentType& t,
                                                          const std::string& date, Time now);
base::Result<AppointmentType> getBookableTypeTx(database::querier& q, int64_t fbID, int64_t typeID);
base::Result<std::vector<bookedRange>> getBookedRangesForTypeDay(database::querier& q, int64_t fbID, int64_t typeID,
                                                                 const std::string& date);
// Pass 0 as excludeID to count every overlapping booking.
int64_t countOverlapping(const std::vector<bookedRange>& booked, Time start, Time end, int64_t excludeID);

// Building blocks, for the slot tests.
date::local_seconds localMidnight(const date::time_zone* zone, date::local_days day);
Time atLocalMinutes(const date::time_zone* zone, date::local_days day, int minutes);
// Expects windows from the same day and zone as the other two arguments; a type without a positive
// duration yields no starts.
std::vector<Time> generateSlotStarts(const AppointmentType& t, const std::vector<SlotWindow>& windows,
                                     const date::time_zone* zone, date::local_days day);
// isToday must be worked out in the food bank's zone, since the cutoff is compared with local
// time.
std::vector<Time> filterSlotStartsByNotice(const AppointmentType& t, const std::vector<Time>& starts, Time now,
                                           bool isToday, const date::time_zone* zone);
// booked must already be limited to the bookings that share this type's capacity; each overlapping
// range uses one place.
std::vector<Slot> buildSlots(const AppointmentType& t, const std::vector<Time>& starts,
                             const std::vector<bookedRange>& booked, const date::time_zone* zone);

// ---- Booking -------------------------------------------------------------------------------
struct BookingRequest {
  int64_t FoodbankID = 0;
  int64_t TypeID = 0;
  // Optional, like the member on the appointment record; code that reads it must handle a booking
  // without a member.
  std::optional<int64_t> MemberID;
  // An exact instant, to be compared with candidate starts in UTC and not by local clock text.
  Time ScheduledAtUTC{};
  std::string Source;
  std::optional<int64_t> CreatedByVolID;
  bool WalkIn = false;
  std::optional<std::string> GuestEmail;
};

base::Result<Appointment> BookAppointment(const BookingRequest& req);
base::Result<Appointment> BookAppointmentTx(database::Tx& tx, const BookingRequest& req);
base::Result<std::string> GenerateDayCode(database::querier& q, int64_t fbID, const AppointmentType& t,
                                          const std::string& localDate);
int64_t nextDayCodeNumber(const std::vector<std::string>& codes);
base::Result<int64_t> familyIDForMember(database::querier& q, int64_t fbID, int64_t memberID);
base::Status checkFamilyCapTx(database::Tx& tx, int64_t fbID, const AppointmentType& t,
                              std::optional<int64_t> familyID, const std::optional<std::string>& guestEmail);
// Has three outcomes: an error, a success without a value when nothing is found, and an
// appointment. Check the result before the optional inside it.
base::Result<std::optional<Appointment>> FindOpenAppointmentToday(int64_t fbID, int64_t memberID);
// Returns nothing, so a caller cannot learn from it whether the entry was written.
void recordAppointmentAuditTx(database::Tx& tx, int64_t fbID, std::optional<int64_t> staffID,
                              const std::string& message, const std::string& action, const Appointment& appt);
void SendAppointmentConfirmationForNewBooking(const Appointment* appt);
// Whether a member id names a live member of a household of the food bank.
base::Result<bool> memberIsLiveInFoodbank_DB(int64_t memberID, int64_t fbID);

// ---- Lifecycle -----------------------------------------------------------------------------
struct CancelOptions {
  std::string Reason;
  bool DeleteCart = false;
};
struct TransitionOptions {
  std::optional<Time> At;
};

// The returned record is a copy; an Appointment loaded before the call still shows the old status.
base::Result<Appointment> CancelAppointment(int64_t fbID, int64_t apptID, const std::string& by,
                                            std::optional<int64_t> staffID, const CancelOptions& opts);
base::Result<Appointment> CancelAppointmentTx(database::Tx& tx, int64_t fbID, int64_t apptID, const std::string& by,
                                              std::optional<int64_t> staffID, const CancelOptions& opts);
void NotifyAppointmentCancelled(const Appointment* appt, const CancelOptions& opts);
base::Result<Appointment> RescheduleAppointment(int64_t fbID, int64_t apptID, Time newStart, const std::string& by,
                                                std::optional<int64_t> staffID);
// status is one of the stored status strings, such as "checked_in"; appointmentTransitions lists
// the changes allowed from each.
base::Result<Appointment> TransitionAppointment(int64_t fbID, int64_t apptID, const std::string& status,
                                                std::optional<int64_t> staffID, const TransitionOptions& opts);
base::Result<Appointment> SetAppointmentTimes(int64_t fbID, int64_t apptID, std::optional<int64_t> staffID,
                                              std::optional<Time> servingAt, std::optional<Time> completedAt);
base::Result<Appointment> UndoToScheduled(int64_t fbID, int64_t apptID, std::optional<int64_t> staffID);
// now is a parameter, so the answer can be worked out for a fixed instant.
bool canRescheduleAppointment(const Appointment* appt, const AppointmentType* t, Time now);
base::Status validateStatusTime(const Appointment& a, const std::string& status, Time at, Time now);
base::Status validateEditedTimes(const Appointment& a, std::optional<Time> servingAt, std::optional<Time> completedAt,
                                 Time now);
std::string formatTimePtr(const std::optional<Time>& t);
// Points the appointments of members who moved out of these households at their current household.
base::Status ResyncAppointmentFamilyIDs(database::Tx& tx, const std::vector<int64_t>& familyIDs);
// Marks the appointment's reminder claims superseded.
base::Status SupersedeRemindersForAppointment(database::execQuerier& q, int64_t apptID);

}  // namespace appointments
