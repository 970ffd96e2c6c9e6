// The board's handlers: the day and unresolved lists, check-in, serving, complete, no-show and the
// cart lookup.
#include <cctype>

#include <nlohmann/json.hpp>

#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "accounts/records/volunteer.h"
#include "appointments/appointment_booking.h"
#include "appointments/routes/route_steps.h"
#include "base/rfc3339.h"
#include "core/abort.h"
#include "core/request_state.h"
#include "frontDesk/queue.h"
#include "frontDesk/routes/board.h"

namespace frontDesk {

using appointments::Appointment;

// The id comes from the request's own food bank, not from the path or query. The handlers pass the
// resulting fb->ID to their reads and changes, which keeps these within that food bank.
std::optional<foodbanks::FoodBank> loadFoodbankForQueue(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) {
    core::AbortLogged(c, 500, "Failed to load foodbank for the appointment queue", "error", fb.error(), "foodbank_id",
                      fbID);
    return std::nullopt;
  }
  return std::move(*fb);
}

// The queue permission is tried first and is enough alone. The cart permission is read only when
// it is missing and the appointment records a cart, so passing a null appointment leaves the queue
// permission as the sole way in.
bool requireCartPermOrQueuePerm(http::Context& c, int64_t queuePermission, const Appointment* appt) {
  auto queue = accounts::HasPermission(c, queuePermission);
  if (!queue) {
    core::AbortLogged(c, 500, "Failed to check appointment queue permission", "error", queue.error(), "foodbank_id",
                      core::RequestFoodbankID(c));
    return false;
  }
  if (*queue) return true;
  // An empty GUID counts as no cart, so it does not open the exception.
  if (appt != nullptr && appt->CartUUID && !appt->CartUUID->empty()) {
    auto cart = accounts::HasPermission(c, accounts::PERMISSION_GET_CARTS);
    if (!cart) {
      core::AbortLogged(c, 500, "Failed to check cart permission for the linked-cart exception", "error", cart.error(),
                        "foodbank_id", core::RequestFoodbankID(c));
      return false;
    }
    if (*cart) return true;
  }
  c.AbortWithStatus(403);
  return false;
}

// Narrows the view from both ends and copies once at the end, so inner spaces survive: "  Ann Lee
// " becomes "Ann Lee", and text of only spaces becomes empty. The cast is needed because isspace
// is undefined for negative char values, which bytes of non-ASCII text can be.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

namespace {

// The card of one appointment, with the warnings of its change.
void answerCard(http::Context& c, foodbanks::FoodBank& fb, const Appointment& a, std::vector<std::string> warnings,
                int status = 200) {
  // The renderer takes a list, so the appointment is passed as a list of one. The empty check
  // protects front(), which must not be called on an empty vector.
  auto cards = renderQueueCards(c.Ctx(), &fb, {a});
  queueCardResponse r{cards.empty() ? queueCard{} : std::move(cards.front()), std::move(warnings)};
  c.JSON(status, r);
}

// Starts from an explicit array so that a day without appointments is sent as an empty list and
// not as null.
nlohmann::ordered_json cardsJSON(const std::vector<queueCard>& cards) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& card : cards) list.push_back(card);
  return list;
}

// The time entered by staff, when the body is an object whose "at_utc" is a time text; anything
// else (no body, not JSON, no key, not a time) means now.
std::optional<Time> enteredTime(http::Context& c) {
  // The body is parsed by hand instead of being bound, because a missing or malformed one must not
  // fail the request here.
  auto body = c.Body();
  if (!body || body->empty()) return std::nullopt;
  try {
    auto j = nlohmann::ordered_json::parse(*body);
    if (!j.is_object()) return std::nullopt;
    auto it = j.find("at_utc");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    auto t = base::ParseRFC3339Nano(it->get<std::string>());
    if (!t) return std::nullopt;
    // Cuts off the fraction, never rounding up: an entry at 10:15:42.900 becomes 10:15:42, so the
    // result is not later than what was entered.
    return std::chrono::floor<std::chrono::seconds>(*t);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The handlers return without writing anything themselves when this is empty, so they rely on the
// volunteer lookup to have answered the request.
std::optional<int64_t> actingVolunteer(http::Context& c) {
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return std::nullopt;
  return vol->ID;
}

}  // namespace

void getAppointmentDay_HTTP(http::Context& c) {
  auto fb = loadFoodbankForQueue(c);
  if (!fb) return;
  std::string date = c.Query("date").value_or("");
  // Today is taken in the food bank's zone, not in UTC; near midnight the two can be different
  // days.
  if (date.empty()) date = appointments::LocalDate(*fb, appointments::utcNow());
  if (!appointments::matchesLocalDatePattern(date)) {
    return appointments::abortForAppointmentFieldError(c, {"date", "date must look like 2026-12-25"});
  }
  auto appts = getAppointmentsForLocalDate_DB(fb->ID, date);
  if (!appts) {
    return core::AbortLogged(c, 500, "Failed to load the appointment day", "error", appts.error(), "foodbank_id", fb->ID,
                             "date", date);
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Sent back so that a client that named no date learns which day it was given.
  body["date"] = date;
  body["appointments"] = cardsJSON(renderQueueCards(c.Ctx(), &*fb, *appts));
  c.JSON(200, body);
}

// Today's own appointments are left out, since they can still take their normal course on the day
// list. With 230 open appointments from earlier days the reader returns the oldest 200.
void getUnresolvedAppointments_HTTP(http::Context& c) {
  auto fb = loadFoodbankForQueue(c);
  if (!fb) return;
  const std::string today = appointments::LocalDate(*fb, appointments::utcNow());
  auto appts = getUnresolvedAppointments_DB(fb->ID, today);
  if (!appts) {
    return core::AbortLogged(c, 500, "Failed to load unresolved appointments", "error", appts.error(), "foodbank_id",
                             fb->ID);
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["before"] = today;
  body["appointments"] = cardsJSON(renderQueueCards(c.Ctx(), &*fb, *appts));
  c.JSON(200, body);
}

// The transition is stored first and the cart linked afterwards, so a problem with the cart shows
// up as a warning on a successful check-in. No time is read from the body, unlike for serving and
// complete.
void checkInAppointment_HTTP(http::Context& c) {
  auto fb = loadFoodbankForQueue(c);
  if (!fb) return;
  auto id = appointments::appointmentPathID(c, "apptID");
  if (!id) return;
  auto vol = actingVolunteer(c);
  if (!vol) return;
  auto a = appointments::TransitionAppointment(fb->ID, *id, std::string(appointments::kStatusCheckedIn), vol, {});
  if (!a) {
    // Errors of the booking rules get their own answer from this helper; when it returns false,
    // nothing has been sent and the 500 follows.
    if (appointments::abortForAppointmentBookingError(c, a.error())) return;
    return core::AbortLogged(c, 500, "Failed to check in appointment", "error", a.error(), "foodbank_id", fb->ID,
                             "appointment_id", *id);
  }
  // Committed: nothing below undoes the check-in.
  std::optional<appointments::AppointmentType> type;
  if (auto t = appointments::getAppointmentTypeByID_DB(fb->ID, a->AppointmentTypeID)) {
    type = std::move(*t);
  } else if (t.error() != appointments::errAppointmentTypeNotFound) {
    logging::Error(c.Ctx(), "Failed to load appointment type at check-in", "error", t.error(), "foodbank_id", fb->ID,
                   "appointment_id", *id);
  }
  // A type that could not be loaded is passed as null. This must run before the notification and
  // the card because it may set CartUUID on the appointment that both of them use.
  auto link = linkCartForCheckIn(c.Ctx(), *fb, *a, type ? &*type : nullptr, vol);
  appointments::notifyAppointmentChanged(fb->ID, &*a, "updated");
  answerCard(c, *fb, *a, std::move(link.Warnings));
}

void setAppointmentServing_HTTP(http::Context& c) {
  auto fb = loadFoodbankForQueue(c);
  if (!fb) return;
  auto id = appointments::appointmentPathID(c, "apptID");
  if (!id) return;
  // Read before the change because the permission check needs to know whether the appointment
  // records a cart; checking after the transition would be too late to refuse it.
  auto before = appointments::getAppointmentByID_DB(fb->ID, *id);
  if (!before) {
    if (appointments::abortForAppointmentBookingError(c, before.error())) return;
    return core::AbortLogged(c, 500, "Failed to load appointment before serving", "error", before.error(),
                             "foodbank_id", fb->ID, "appointment_id", *id);
  }
  if (!requireCartPermOrQueuePerm(c, accounts::PERMISSION_MANAGE_APPOINTMENT_QUEUE, &*before)) return;
  const auto at = enteredTime(c);
  auto vol = actingVolunteer(c);
  if (!vol) return;
  // An empty time is passed on as it is, which leaves the moment of the change to the transition.
  auto a = appointments::TransitionAppointment(fb->ID, *id, std::string(appointments::kStatusServing), vol,
                                               appointments::TransitionOptions{.At = at});
  if (!a) {
    if (appointments::abortForAppointmentBookingError(c, a.error())) return;
    return core::AbortLogged(c, 500, "Failed to mark appointment as serving", "error", a.error(), "foodbank_id", fb->ID,
                             "appointment_id", *id);
  }
  appointments::notifyAppointmentChanged(fb->ID, &*a, "updated");
  answerCard(c, *fb, *a, {});
}

// Shared by complete and no-show, which differ in the target status and in whether a time may be
// entered. When it may not, the body is not read at all.
void transitionQueueAppointment_HTTP(http::Context& c, const std::string& status, bool allowTimeOverride) {
  auto fb = loadFoodbankForQueue(c);
  if (!fb) return;
  auto id = appointments::appointmentPathID(c, "apptID");
  if (!id) return;
  const std::optional<Time> at = allowTimeOverride ? enteredTime(c) : std::nullopt;
  auto vol = actingVolunteer(c);
  if (!vol) return;
  auto a = appointments::TransitionAppointment(fb->ID, *id, status, vol, appointments::TransitionOptions{.At = at});
  if (!a) {
    if (appointments::abortForAppointmentBookingError(c, a.error())) return;
    return core::AbortLogged(c, 500, "Failed to transition appointment from the board", "error", a.error(),
                             "foodbank_id", fb->ID, "appointment_id", *id, "status", status);
  }
  appointments::notifyAppointmentChanged(fb->ID, &*a, "updated");
  answerCard(c, *fb, *a, {});
}

// Staff may enter the time, so a visit can be closed after the fact with the moment it really
// ended.
void completeAppointment_HTTP(http::Context& c) {
  transitionQueueAppointment_HTTP(c, std::string(appointments::kStatusCompleted), true);
}

// A time in the body is ignored for a no-show.
void noShowAppointment_HTTP(http::Context& c) {
  transitionQueueAppointment_HTTP(c, std::string(appointments::kStatusNoShow), false);
}

void getAppointmentForCart_HTTP(http::Context& c) {
  auto fb = loadFoodbankForQueue(c);
  if (!fb) return;
  const std::string guid = trimmed(c.Param("cartUUID"));
  if (guid.empty()) return appointments::abortForAppointmentFieldError(c, {"cartUUID", "a cart id is required"});
  auto a = getAppointmentByCartUUID_DB(fb->ID, guid);
  if (!a) {
    if (appointments::isAppointmentError(a.error(), appointments::ErrAppointmentNotFound)) {
      // The permission is checked before the 404, so a caller without it gets 403 and does not
      // learn that the cart has no appointment. With no appointment to pass, the cart exception
      // cannot apply.
      if (!requireCartPermOrQueuePerm(c, accounts::PERMISSION_VIEW_APPOINTMENT_QUEUE, nullptr)) return;
      return c.AbortWithStatusJSON(404, {{"error", "not_found"}, {"message", "this cart is not linked to an appointment"}});
    }
    return core::AbortLogged(c, 500, "Failed to look up the appointment for a cart", "error", a.error(), "foodbank_id",
                             fb->ID, "cart_uuid", guid);
  }
  // The appointment was found through its cart, so here staff who may only see carts are let in by
  // the exception in requireCartPermOrQueuePerm.
  if (!requireCartPermOrQueuePerm(c, accounts::PERMISSION_VIEW_APPOINTMENT_QUEUE, &*a)) return;
  // Filled by position, so the order must follow the fields of the struct. Both names start empty
  // and stay so for a booking without a member.
  appointmentForCartResponse r{a->ID, a->DayCode, a->Status, std::nullopt, std::nullopt};
  if (a->MemberID) {
    auto ids = appointments::loadQueueIdentities(fb->ID, {*a});
    // The names are an extra: when the lookup fails or does not contain the member, the answer is
    // still 200 with the appointment's own data.
    if (!ids) {
      logging::Error(c.Ctx(), "Failed to resolve the client name for a cart prompt", "error", ids.error(),
                     "foodbank_id", fb->ID, "appointment_id", a->ID);
    } else if (auto it = ids->find(*a->MemberID); it != ids->end()) {
      r.MemberFirstName = it->second.FirstName;
      r.FamilyLastName = it->second.LastName;
    }
  }
  c.JSON(200, r);
}

}  // namespace frontDesk
