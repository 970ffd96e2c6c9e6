// Walk-ins (a visit recorded at the desk, checked in at once, for a member or a named guest) and
// the waiting count, cached for 30 seconds per food bank and local date.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "appointments/appointment_booking.h"
#include "appointments/routes/route_steps.h"
#include "base/rfc3339.h"
#include "core/abort.h"
#include "core/redis.h"
#include "families/family.h"
#include "frontDesk/queue.h"
#include "frontDesk/routes/board.h"
#include "http/bind.h"

namespace frontDesk {

using appointments::Appointment;

// Both the answer of the waiting count route and the value stored in Redis, so a change to its
// keys changes both.
struct AppointmentWaitingCount {
  std::string Date;
  int64_t Waiting = 0;
};
void to_json(nlohmann::ordered_json& j, const AppointmentWaitingCount& w) {
  j = nlohmann::ordered_json::object();
  j["date"] = w.Date;
  j["waiting"] = w.Waiting;
}
// Reads a cached entry back. Both keys are required: at() throws when one is missing, so a
// half-filled entry does not pass for a count of 0.
void from_json(const nlohmann::ordered_json& j, AppointmentWaitingCount& w) {
  j.at("date").get_to(w.Date);
  j.at("waiting").get_to(w.Waiting);
}

namespace {

// The longest time an entry stays in Redis, and so how old a count taken from it can be.
inline constexpr std::chrono::seconds kWaitingCountTTL{30};
// Guest names go into columns of 255 characters.
inline constexpr http::TextLimit kGuestNameLimit = http::varchar(255);

// Food bank 7 on 2026-12-25 gives "foodbank:7:appointments:waiting:2026-12-25". With the date in
// the key, a new local day starts on a new entry.
std::string waitingCountKey(int64_t fbID, const std::string& date) {
  return fmt::format("foodbank:{}:appointments:waiting:{}", fbID, date);
}

struct createWalkInInput {
  int64_t AppointmentTypeID = 0;
  // Decides the kind of walk-in: set means a member, empty means a guest who must then be named.
  // Absent and null both leave it empty.
  std::optional<int64_t> MemberID;
  std::string GuestFirstName;
  std::string GuestLastName;
  std::optional<Time> ScheduledAtUTC;
};

// Throws on a body that does not decode.
createWalkInInput decodeWalkIn(http::Context& c) {
  auto body = c.BindJSON<nlohmann::ordered_json>();
  if (!body || !body->is_object()) throw std::runtime_error("not an object");
  createWalkInInput in;
  in.AppointmentTypeID = http::intField<int64_t>(*body, "appointment_type_id", 0);
  if (auto it = body->find("memberID"); it != body->end() && !it->is_null()) {
    in.MemberID = http::intValue<int64_t>(*it, "memberID");
  }
  in.GuestFirstName = http::textField(*body, "guest_first_name", kGuestNameLimit);
  in.GuestLastName = http::textField(*body, "guest_last_name", kGuestNameLimit);
  if (auto it = body->find("scheduled_at_utc"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) throw std::runtime_error("scheduled_at_utc is not a time");
    auto t = base::ParseRFC3339Nano(it->get<std::string>());
    if (!t) throw std::runtime_error("scheduled_at_utc is not a time");
    // Cuts fractions of a second, so 10:15:30.9 becomes 10:15:30.
    in.ScheduledAtUTC = std::chrono::floor<std::chrono::seconds>(*t);
  }
  return in;
}

}  // namespace

// Everything that can refuse the visit comes before BookAppointment. After it the visit exists,
// and later trouble is logged or returned as a warning with the 201.
void createWalkIn_HTTP(http::Context& c) {
  auto fb = loadFoodbankForQueue(c);
  if (!fb) return;
  createWalkInInput in;
  try {
    in = decodeWalkIn(c);
  } catch (const std::exception&) {
    return appointments::abortInvalidRequest(c);
  }
  // Trimmed before the checks, so a name made of spaces counts as missing, and for a member does
  // not count as a second identity.
  in.GuestFirstName = trimmed(in.GuestFirstName);
  in.GuestLastName = trimmed(in.GuestLastName);
  if (!in.MemberID) {
    // A guest needs both names; a first name alone is refused.
    if (in.GuestFirstName.empty() || in.GuestLastName.empty()) {
      return appointments::abortForAppointmentFieldError(
          c, {"guest_first_name", "a walk-in needs either a member or a guest's first and last name"});
    }
  } else if (!in.GuestFirstName.empty() || !in.GuestLastName.empty()) {
    return appointments::abortForAppointmentFieldError(c, {"memberID", "give either a member or a guest name, not both"});
  }
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  const int64_t fbID = fb->ID;

  if (in.MemberID) {
    // Deleted members do not count as belonging, so they get the same 404 as a member of another
    // food bank.
    auto belongs = families::verifyMemberBelongsToFB_DB(*in.MemberID, fbID, /*includeDeleted=*/false);
    if (!belongs) {
      return core::AbortLogged(c, 500, "Failed to verify member for a walk-in", "error", belongs.error(), "foodbank_id",
                               fbID);
    }
    if (!*belongs) return c.AbortWithStatusJSON(404, {{"error", "not_found"}, {"message", "member not found"}});
    auto open = appointments::FindOpenAppointmentToday(fbID, *in.MemberID);
    // Not finding an open appointment is the usual case here and comes back as an error value, so
    // it is let through; only other errors stop the walk-in.
    if (!open && !appointments::isAppointmentError(open.error(), appointments::ErrAppointmentNotFound)) {
      return core::AbortLogged(c, 500, "Failed to look for an existing appointment today", "error", open.error(),
                               "foodbank_id", fbID);
    }
    // Sends the desk to the existing appointment instead of making a second one for the day. Its
    // id, day code and status go along so that the screen can lead there. Guests are not checked,
    // having no member id to search by.
    if (open && *open) {
      nlohmann::ordered_json body = nlohmann::ordered_json::object();
      body["error"] = "existing_appointment_today";
      body["message"] = "this client already has an appointment today";
      body["appointment_id"] = (*open)->ID;
      body["day_code"] = (*open)->DayCode;
      body["status"] = (*open)->Status;
      return c.AbortWithStatusJSON(409, body);
    }
  }

  // Without a given time the visit starts now. WalkIn marks it for the engine as a visit at the
  // desk, and the volunteer is recorded as the one who made it.
  auto appt = appointments::BookAppointment(appointments::BookingRequest{
      .FoodbankID = fbID,
      .TypeID = in.AppointmentTypeID,
      .MemberID = in.MemberID,
      .ScheduledAtUTC = in.ScheduledAtUTC.value_or(appointments::utcNow()),
      .Source = "walk_in",
      .CreatedByVolID = vol->ID,
      .WalkIn = true,
      .GuestEmail = std::nullopt});
  if (!appt) {
    if (appointments::abortForAppointmentBookingError(c, appt.error())) return;
    return core::AbortLogged(c, 500, "Failed to create a walk-in", "error", appt.error(), "foodbank_id", fbID);
  }
  // Booked and checked in: nothing below fails the request.
  std::vector<std::string> warnings;
  if (in.MemberID) {
    std::optional<appointments::AppointmentType> type;
    // A type that no longer exists is not worth a log entry; in that case, as after a failed load,
    // the cart is linked with a null type.
    if (auto t = appointments::getAppointmentTypeByID_DB(fbID, appt->AppointmentTypeID)) {
      type = std::move(*t);
    } else if (t.error() != appointments::errAppointmentTypeNotFound) {
      logging::Error(c.Ctx(), "Failed to load appointment type for a walk-in", "error", t.error(), "foodbank_id", fbID,
                     "appointment_id", appt->ID);
    }
    warnings = linkCartForCheckIn(c.Ctx(), *fb, *appt, type ? &*type : nullptr, vol->ID).Warnings;
  } else if (auto st = insertGuestWalkInDetails_DB(appt->ID, in.GuestFirstName, in.GuestLastName); !st) {
    logging::Error(c.Ctx(), "Failed to write guest details for a walk-in", "error", st.error(), "foodbank_id", fbID,
                   "appointment_id", appt->ID);
    // The guest's names are stored apart from the appointment, so the visit can exist without
    // them. The warning tells the desk to expect that.
    warnings.emplace_back(kWarningGuestDetailsNotSaved);
  }
  // Sent after the cart or the guest details are written, so a screen that reloads on this event
  // can already find them.
  appointments::notifyAppointmentChanged(fbID, &*appt, "walk_in");
  auto cards = renderQueueCards(c.Ctx(), &*fb, {*appt});
  // If no card could be rendered the answer carries an empty one, since the visit is recorded and
  // the warnings still need to arrive.
  queueCardResponse r{cards.empty() ? queueCard{} : std::move(cards.front()), std::move(warnings)};
  c.JSON(201, r);
}

void getAppointmentWaitingCount_HTTP(http::Context& c) {
  auto fb = loadFoodbankForQueue(c);
  if (!fb) return;
  // The day is the food bank's own, not the UTC one, so the count turns over at its local
  // midnight.
  const std::string today = appointments::LocalDate(*fb, appointments::utcNow());
  const std::string key = waitingCountKey(fb->ID, today);
  auto redis = core::GetRedis();
  if (redis) {
    auto cached = core::RedisGetObject<AppointmentWaitingCount>(key, c.Ctx(), redis);
    // The date inside the entry has to agree with the key's before it is served. A miss, an
    // unreadable entry or a missing Redis client all fall through to the database.
    if (cached.ok() && cached.value.Date == today) return c.JSON(200, cached.value);
  }
  auto n = countWaitingAppointments_DB(fb->ID, today);
  if (!n) {
    return core::AbortLogged(c, 500, "Failed to count waiting appointments", "error", n.error(), "foodbank_id", fb->ID,
                             "date", today);
  }
  const AppointmentWaitingCount count{today, *n};
  // Starts as a failure so that having no client is logged in the same way as a failed write.
  base::Status st = base::Fail(base::Error{"redis: no client", "redis"});
  if (redis) st = core::RedisInsertObject(key, c.Ctx(), redis, count, kWaitingCountTTL);
  if (!st) {
    logging::Error(c.Ctx(), "Failed to cache the waiting appointment count", "error", st.error(), "foodbank_id", fb->ID);
  }
  // The fresh count is sent whether or not it could be cached; Redis only saves work here.
  c.JSON(200, count);
}

}  // namespace frontDesk
