#pragma once
// The appointment record, its statuses and transitions, the one clock and local-date rule of all
// appointment code, the loaders, the change notice and the error values of the booking engine.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace database {
class querier;
class rowScanner;
class Rows;
}  // namespace database
namespace foodbanks {
struct FoodBank;
}

namespace appointments {

// Appointment times are whole seconds, UTC.
using Time = std::chrono::sys_seconds;

// The current instant in UTC through the process's settable clock; read once per operation.
Time utcNow();
// "YYYY-MM-DD" of the instant in the food bank's zone (UTC when the zone cannot be loaded).
std::string LocalDate(foodbanks::FoodBank& fb, Time t);
// RFC 3339 in UTC to the second, ending in "Z".
std::string formatUTC(Time t);

inline constexpr std::string_view kStatusScheduled = "scheduled";
inline constexpr std::string_view kStatusCheckedIn = "checked_in";
inline constexpr std::string_view kStatusServing = "serving";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusNoShow = "no_show";

// The statuses that hold a place: capacity, the household cap and today's lookup count them.
const std::set<std::string, std::less<>>& openAppointmentStatuses();
// From a status to the statuses it may change to, in order.
const std::map<std::string, std::vector<std::string>, std::less<>>& appointmentTransitions();
// The statuses undo may return to "scheduled" from.
const std::set<std::string, std::less<>>& appointmentUndoSources();
// A copy of the seven status stamp columns, in order.
std::vector<std::string> AppointmentStatusStampColumns();
bool CanTransitionAppointment(std::string_view from, std::string_view to);
bool IsAppointmentUndo(std::string_view from, std::string_view to);

struct Appointment {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  int64_t AppointmentTypeID = 0;
  std::optional<int64_t> MemberID;
  std::optional<int64_t> FamilyID;
  Time ScheduledAt{};
  Time EndAt{};
  std::string LocalDate;
  std::string Status;
  std::string BookingSource;
  std::string DayCode;
  std::optional<std::string> CartUUID;
  std::optional<int64_t> CreatedByVolID;
  std::optional<int64_t> StatusChangedByID;
  std::optional<Time> CheckedInAt;
  std::optional<Time> ServingAt;
  std::optional<Time> CompletedAt;
  std::optional<Time> NoShowAt;
  std::optional<Time> CancelledAt;
  std::optional<std::string> CancelledBy;
  std::optional<std::string> CancelReason;
  Time CreatedAt{};
  Time UpdatedAt{};
};
void to_json(nlohmann::ordered_json& j, const Appointment& a);

// The 23 columns in table order, for SELECT lists (local_date formatted as text).
extern const std::string_view kAppointmentColumns;

// ---- Errors of the booking engine (answered by the staff routes' table) ------------------------
inline const base::Error ErrAppointmentNotFound{"appointment not found", "appointments.not_found"};
inline const base::Error ErrPastDate{"date is in the past", "appointments.past_date"};
inline const base::Error ErrBeyondBookingWindow{"date is beyond the booking window", "appointments.beyond_window"};
inline const base::Error ErrTypeUnavailable{"appointment type is not available", "appointments.type_unavailable"};
inline const base::Error ErrSlotInvalid{"that is not an available start time", "appointments.slot_invalid"};
inline const base::Error ErrSlotFull{"that time is fully booked", "appointments.slot_full"};
inline const base::Error ErrFamilyCapReached{"this family already has the maximum number of open appointments",
                                             "appointments.family_cap"};
inline const base::Error ErrNotCancellable{"a completed or missed appointment cannot be cancelled",
                                           "appointments.not_cancellable"};
inline const base::Error ErrNotReschedulable{"only a scheduled appointment can be rescheduled",
                                             "appointments.not_reschedulable"};
inline const base::Error ErrInvalidTransition{"that status change is not allowed", "appointments.invalid_transition"};
inline const base::Error ErrUndoNotSameDay{"an appointment can only be undone on the day it was booked for",
                                           "appointments.undo_not_same_day"};
inline const base::Error ErrInvalidTime{"that time is not valid for this appointment", "appointments.invalid_time"};

// "value: reason", still matching the value.
base::Error wrapAppointmentError(const base::Error& value, std::string_view reason);
// Whether err is the value or wraps it.
inline bool isAppointmentError(const base::Error& err, const base::Error& value) { return err.kind == value.kind; }

// ---- Loading -------------------------------------------------------------------------------
base::Result<Appointment> scanAppointment(database::rowScanner& row);
base::Result<std::vector<Appointment>> scanAppointmentRows(database::Rows& rows);
std::string sqlPlaceholders(int n);
// One appointment of the food bank on the read pool; ErrAppointmentNotFound when none matches.
base::Result<Appointment> getAppointmentByID_DB(int64_t fbID, int64_t apptID);
base::Result<Appointment> getAppointmentByIDTx(database::querier& q, int64_t fbID, int64_t apptID, bool lock);

struct queueIdentity {
  int64_t MemberID = 0;
  std::string FirstName;
  std::string LastName;
  int64_t FamilyID = 0;
};
base::Result<std::map<int64_t, queueIdentity>> loadQueueIdentities(int64_t fbID,
                                                                    const std::vector<Appointment>& appts);

// ---- Change notice -------------------------------------------------------------------------
// Sends "AppointmentChanged" to staff streams holding 117 and asks for a live-queue snapshot, both
// in the background; after the caller's commit.
void notifyAppointmentChanged(int64_t fbID, const Appointment* appt, std::string_view event);
// The front desk installs its snapshot request at start; until then nothing is asked.
void SetRequestQueueSnapshot(std::function<void(int64_t fbID)> request);
void RequestQueueSnapshot(int64_t fbID);

// Whether the food bank's "appointmentsEnabled" flag is above 0; the read error when it fails.
base::Result<bool> appointmentsEnabledForFB(int64_t fbID);
// The same, a failed read answering false.
bool appointmentsEnabledForFoodbank(int64_t fbID);

}  // namespace appointments
