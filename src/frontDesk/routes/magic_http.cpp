// Manage-link routes of the internal appointments API: the token is the whole authority, for the
// appointments it names; and the e-mail lookup, which always answers the same.
#include <map>

#include "appointments/appointment_booking.h"
#include "appointments/appointment_config.h"
#include "appointments/appointment_guest.h"
#include "appointments/appointment_magic_link.h"
#include "appointments/routes/route_steps.h"
#include "core/abort.h"
#include "foodbanks/foodbank.h"
#include "frontDesk/internal_appointments.h"
#include "frontDesk/magic_lookup.h"
#include "frontDesk/routes/internal_answers.h"
#include "frontDesk/routes/internal_scope.h"
#include "frontDesk/routes/guest.h"
#include "http/bind.h"
#include "http/http.h"

namespace frontDesk {

using namespace appointments;
using J = nlohmann::ordered_json;

namespace {

constexpr auto kTokenLimit = http::varchar(128);

// A link that does not work is a normal answer, status 200 with valid false, so the caller tells
// it from a served list by the "valid" key and not by the status. An unknown token, an appointment
// the token does not name and a vanished appointment type all end here with the same body.
void answerInvalidLink(http::Context& c) {
  J body = J::object();
  body["valid"] = false;
  body["reason"] = "invalid_link";
  c.AbortWithStatusJSON(200, body);
}

void answerFieldRequest(http::Context& c, std::string_view field, std::string_view message) {
  J body = J::object();
  body["error"] = "invalid_request";
  body["field"] = field;
  body["message"] = message;
  c.AbortWithStatusJSON(400, body);
}

// What the routes read from a body. AppointmentID stays 0 on the validate route, which acts on the
// whole token and names no appointment.
struct magicAppointmentRequest {
  std::string Token;
  int64_t AppointmentID = 0;
};

// Binds the token and appointment id of a body; none (answered) when the body does not bind.
std::optional<J> bindMagicBody(http::Context& c, magicAppointmentRequest& out, bool withAppointment) {
  try {
    auto body = internalObjectBody(c);
    if (!body) throw std::runtime_error("not an object");
    out.Token = http::textField(*body, "token", kTokenLimit);
    // A missing id becomes 0 and is not refused here; pickMagicAppointment then looks for it among
    // the token's appointments like any other id.
    if (withAppointment) out.AppointmentID = http::intField<int64_t>(*body, "appointment_id", 0);
    // The parsed body goes back to the caller, because cancel, reschedule and slots each read one
    // more key of their own from it.
    return body;
  } catch (const std::exception&) {
    abortInvalidRequest(c);
    return std::nullopt;
  }
}

// An empty result means the request has been answered, so callers just return. Only
// ErrMagicLinkInvalid counts as a bad link; any other error is logged as a 500 under the text in
// failure, which lets the second resolve after a change be told apart in the log.
std::optional<std::vector<Appointment>> resolveMagicRequest(http::Context& c, const std::string& token,
                                                            const char* failure = "Failed to resolve magic link") {
  auto appts = resolveMagicLinkAppointments(token);
  if (appts) return std::move(*appts);
  if (appts.error() == ErrMagicLinkInvalid) {
    answerInvalidLink(c);
  } else {
    core::AbortLogged(c, 500, failure, "error", appts.error());
  }
  return std::nullopt;
}

// Keeps the token's authority to its own appointments: the id from the body is only looked up in
// the resolved list. If the token names 11 and 12, a request for 13 gets the invalid link answer,
// just as a bad token would.
std::optional<Appointment> pickMagicAppointment(http::Context& c, const std::vector<Appointment>& appts, int64_t id) {
  for (const auto& a : appts) {
    if (a.ID == id) return a;
  }
  answerInvalidLink(c);
  return std::nullopt;
}

void renderValidMagicAppointments(http::Context& c, const std::vector<Appointment>& appts) {
  // Food banks already loaded for this answer, by id: three appointments at two food banks cost
  // two loads. A failed load ends the whole request with a 500, so a partial list is not sent.
  std::map<int64_t, foodbanks::FoodBank> fbs;
  J list = J::array();
  for (const auto& a : appts) {
    auto it = fbs.find(a.FoodbankID);
    if (it == fbs.end()) {
      auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), a.FoodbankID);
      if (!fb) return core::AbortLogged(c, 500, "Failed to load foodbank", "error", fb.error(), "foodbank_id", a.FoodbankID);
      it = fbs.emplace(a.FoodbankID, std::move(*fb)).first;
    }
    auto one = renderOneInternalAppointment(it->second, a);
    one.FoodbankName = it->second.Name;
    list.push_back(one);
  }
  J body = J::object();
  body["valid"] = true;
  body["appointments"] = std::move(list);
  c.JSON(200, body);
}

// The actor recorded for a change made through a link: an appointment with a member acts as
// "client", one without as "guest".
std::string magicActor(const Appointment& a) { return a.MemberID ? "client" : "guest"; }

}  // namespace

void validateInternalMagicLink_HTTP(http::Context& c) {
  magicAppointmentRequest req;
  if (!bindMagicBody(c, req, false)) return;
  auto appts = resolveMagicRequest(c, req.Token);
  if (!appts) return;
  renderValidMagicAppointments(c, *appts);
}

void cancelInternalMagicLink_HTTP(http::Context& c) {
  magicAppointmentRequest req;
  bool deleteCart = false;
  auto body = bindMagicBody(c, req, true);
  if (!body) return;
  // delete_cart is optional, and absent or null both mean false. Any other value that is not a
  // boolean, such as "true" in quotes, makes the request invalid before the token is resolved or
  // anything is cancelled.
  try {
    if (auto it = body->find("delete_cart"); it != body->end() && !it->is_null()) {
      if (!it->is_boolean()) http::bindimpl::throwType("delete_cart", "a boolean", it->type_name());
      deleteCart = it->get<bool>();
    }
  } catch (const std::exception&) {
    return abortInvalidRequest(c);
  }
  auto appts = resolveMagicRequest(c, req.Token);
  if (!appts) return;
  auto a = pickMagicAppointment(c, *appts, req.AppointmentID);
  if (!a) return;
  // Following the link again after a cancel shows the current list as a success. The booking
  // engine is not called and staff screens are not notified a second time; delete_cart has no
  // effect on this path.
  if (a->Status == kStatusCancelled) return renderValidMagicAppointments(c, *appts);
  // Food bank and id come from the resolved appointment, not from the body. The empty volunteer
  // argument goes with an actor who is not staff.
  auto cancelled = CancelAppointment(a->FoodbankID, a->ID, magicActor(*a), std::nullopt,
                                     CancelOptions{.Reason = "", .DeleteCart = deleteCart});
  if (!cancelled) {
    if (abortForInternalAppointmentError(c, cancelled.error())) return;
    return core::AbortLogged(c, 500, "Failed to cancel appointment from magic link", "error", cancelled.error(),
                             "appointment_id", a->ID);
  }
  notifyAppointmentChanged(a->FoodbankID, &*cancelled, "cancelled");
  // Resolves the token again because the list in appts was read before the cancel and still holds
  // the old status. The cancel already stands here, so an error answer from this step does not
  // undo it.
  auto remaining = resolveMagicRequest(c, req.Token, "Failed to re-resolve magic link after cancel");
  if (!remaining) return;
  renderValidMagicAppointments(c, *remaining);
}

void rescheduleInternalMagicLink_HTTP(http::Context& c) {
  magicAppointmentRequest req;
  auto body = bindMagicBody(c, req, true);
  if (!body) return;
  std::optional<Time> start;
  try {
    start = appointments::optionalTimeField(*body, "scheduled_at_utc");
  } catch (const std::exception&) {
    return abortInvalidRequest(c);
  }
  // Checked before the token is resolved, so a request without a start time gets this 400 whether
  // or not its link works.
  if (!start) return answerFieldRequest(c, "scheduled_at_utc", "a new start time is required");
  auto appts = resolveMagicRequest(c, req.Token);
  if (!appts) return;
  auto a = pickMagicAppointment(c, *appts, req.AppointmentID);
  if (!a) return;
  // The appointment's present status is not examined here; the engine decides whether it can move,
  // and its known refusals become a 404 or 409 below.
  auto moved = RescheduleAppointment(a->FoodbankID, a->ID, *start, magicActor(*a), std::nullopt);
  if (!moved) {
    if (abortForInternalAppointmentError(c, moved.error())) return;
    return core::AbortLogged(c, 500, "Failed to reschedule appointment from magic link", "error", moved.error(),
                             "appointment_id", a->ID);
  }
  notifyAppointmentChanged(a->FoodbankID, &*moved, "rescheduled");
  // As after a cancel, the answer is built from a fresh read, so that it carries the new time.
  auto after = resolveMagicRequest(c, req.Token, "Failed to re-resolve magic link after reschedule");
  if (!after) return;
  renderValidMagicAppointments(c, *after);
}

void slotsInternalMagicLink_HTTP(http::Context& c) {
  magicAppointmentRequest req;
  auto body = bindMagicBody(c, req, true);
  if (!body) return;
  std::string date;
  try {
    date = http::textField(*body, "date", http::varchar(32));
  } catch (const std::exception&) {
    return abortInvalidRequest(c);
  }
  if (!matchesLocalDatePattern(date)) return answerFieldRequest(c, "date", "dates must look like 2026-12-25");
  auto appts = resolveMagicRequest(c, req.Token);
  if (!appts) return;
  auto a = pickMagicAppointment(c, *appts, req.AppointmentID);
  if (!a) return;
  // The food bank is read from the appointment the token named, since the body of this route
  // carries no food bank id.
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), a->FoodbankID);
  if (!fb) return core::AbortLogged(c, 500, "Failed to load foodbank", "error", fb.error(), "foodbank_id", a->FoodbankID);
  // The appointment's own type, hidden or inactive alike: a link holder sees its free times.
  auto t = getAppointmentTypeByID_DB(a->FoodbankID, a->AppointmentTypeID);
  if (!t) {
    // If the type no longer exists there are no times to offer, and the holder gets the invalid
    // link answer instead of a server error.
    if (t.error() == errAppointmentTypeNotFound) return answerInvalidLink(c);
    return core::AbortLogged(c, 500, "Failed to load appointment type", "error", t.error(), "type_id",
                             a->AppointmentTypeID);
  }
  auto slots = ComputeSlots(*fb, *t, date, utcNow());
  if (!slots) {
    if (abortForInternalAppointmentError(c, slots.error())) return;
    return core::AbortLogged(c, 500, "Failed to compute slots", "error", slots.error(), "type_id", a->AppointmentTypeID);
  }
  c.JSON(200, *slots);
}

void lookupInternalMagicLink_HTTP(http::Context& c) {
  std::string email;
  try {
    auto body = internalObjectBody(c);
    if (!body) throw std::runtime_error("not an object");
    email = http::textField(*body, "email", http::varchar(320));
  } catch (const std::exception&) {
    return abortInvalidRequest(c);
  }
  // The pattern check and the lookup both use the normalized form, so they judge and search the
  // same address.
  const std::string address = normalizeGuestEmail(email);
  // The same answer whatever the address: the caller learns nothing about who has appointments.
  J body = J::object();
  body["sent"] = true;
  c.JSON(200, body);
  // Runs after the answer is set, so neither a rejected address nor the outcome of the lookup can
  // alter it. Moving this above the answer, or reporting its errors, would break the promise that
  // all addresses look alike.
  if (matchesAppointmentLookupEmail(address)) startAppointmentLookup(address);
}

}  // namespace frontDesk
