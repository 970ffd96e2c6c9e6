// Staff booking routes: slots, booking, one appointment in detail and the lifecycle operations.
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "appointments/appointment_booking.h"
#include "appointments/routes/route_steps.h"
#include "core/request_state.h"
#include "appointments/routes/routes.h"
#include "core/abort.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/nav_pages.h"
#include "http/bind.h"
#include "http/http.h"

namespace appointments {

namespace {

// Yields the body only when it parses and is a JSON object; an array, a bare value or an
// unreadable body gives nothing. No answer is sent from here, because the callers differ: booking,
// status change and time edit treat nothing as an invalid request, rescheduling as a missing
// start, and cancelling as a request without options.
std::optional<nlohmann::ordered_json> objectBody(http::Context& c) {
  auto body = c.BindJSON<nlohmann::ordered_json>();
  if (!body || !body->is_object()) return std::nullopt;
  // The parsed value is moved out of the bind result; returning the dereferenced result plainly
  // would copy the whole JSON tree.
  return std::move(*body);
}

// Answers the engine's refusal, or logs and answers 500.
void answerEngineError(http::Context& c, const base::Error& e, const char* message, int64_t fbID, int64_t apptID) {
  // True means the refusal has already been answered, so the handler must stop here or a second
  // response would be written.
  if (abortForAppointmentBookingError(c, e)) return;
  core::AbortLogged(c, 500, message, "error", e, "foodbank_id", fbID, "appointment_id", apptID);
}

// Shared ending of the changing routes, reached only after the engine succeeded: it announces the
// change under the event name, then answers with the appointment as the engine returned it.
// Booking alone passes another status, 201.
void answerChanged(http::Context& c, int64_t fbID, const Appointment& a, std::string_view event, int status = 200) {
  notifyAppointmentChanged(fbID, &a, event);
  c.JSON(status, a);
}

}  // namespace

// Checks the cheap inputs (path id, date) before loading the food bank and the type, since the
// slot computation needs both records whole.
void getAppointmentSlots_HTTP(http::Context& c) {
  auto typeID = appointmentPathID(c, "typeID");
  if (!typeID) return;
  // A missing date goes on as an empty string, so absent and malformed dates share the one pattern
  // check.
  const std::string date = c.Query("date").value_or("");
  if (!matchesLocalDatePattern(date)) return abortForAppointmentFieldError(c, {"date", "date must look like 2026-12-25"});
  const int64_t fbID = core::RequestFoodbankID(c);
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) return core::AbortLogged(c, 500, "Failed to load foodbank", "error", fb.error(), "foodbank_id", fbID);
  auto t = getAppointmentTypeByID_DB(fbID, *typeID);
  if (!t) {
    // Two families of errors meet in this handler: loading the type can fail with a configuration
    // error, computing the slots with a booking error. Each has its own translator, and whatever
    // the translator does not take is logged and answered with 500.
    if (abortForAppointmentConfigError(c, t.error())) return;
    return core::AbortLogged(c, 500, "Failed to load appointment type", "error", t.error(), "foodbank_id", fbID,
                             "type_id", *typeID);
  }
  auto slots = ComputeSlots(*fb, *t, date, utcNow());
  if (!slots) {
    if (abortForAppointmentBookingError(c, slots.error())) return;
    return core::AbortLogged(c, 500, "Failed to compute slots", "error", slots.error(), "foodbank_id", fbID, "type_id",
                             *typeID, "date", date);
  }
  c.JSON(200, *slots);
}

// Books for an existing member on behalf of staff. The order is parse, required fields, member
// check, volunteer, booking, so nothing is written until every earlier step has passed.
void createBooking_HTTP(http::Context& c) {
  int64_t typeID = 0;
  std::optional<int64_t> memberID;
  std::optional<Time> start;
  // Errors of form inside this block, including a body that is no object, end in one
  // invalid-request answer. Values that are merely absent get past it and receive a field error of
  // their own below.
  try {
    auto body = objectBody(c);
    if (!body) throw std::runtime_error("not an object");
    typeID = http::intField<int64_t>(*body, "appointment_type_id", 0);
    // An explicit null counts as absent: {"memberID": null} leads to the "a member is required"
    // field error, not to an invalid request.
    if (auto it = body->find("memberID"); it != body->end() && !it->is_null()) {
      memberID = http::intValue<int64_t>(*it, "memberID");
    }
    start = optionalTimeField(*body, "scheduled_at_utc");
  } catch (const std::exception&) {
    return abortInvalidRequest(c);
  }
  // Required fields are reported one at a time, so a body lacking both start and member is told
  // about the start first.
  if (!start) return abortForAppointmentFieldError(c, {"scheduled_at_utc", "a start time is required"});
  if (!memberID) return abortForAppointmentFieldError(c, {"memberID", "a member is required for a staff booking"});
  const int64_t fbID = core::RequestFoodbankID(c);
  // The lookup takes the food bank id along with the member id, and a false result becomes a 404.
  // A failed lookup is kept apart as a 500, so a database error never reads as an unknown member.
  auto live = memberIsLiveInFoodbank_DB(*memberID, fbID);
  if (!live) return core::AbortLogged(c, 500, "Failed to verify member", "error", live.error(), "foodbank_id", fbID);
  if (!*live) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = "not_found";
    body["message"] = "member not found";
    return c.AbortWithStatusJSON(404, body);
  }
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  // The type id is passed on as read, without a check here; a refusal from the booking engine is
  // answered below. The volunteer is recorded as creator, and no guest e-mail is set because the
  // booking belongs to the member verified above.
  auto appt = BookAppointment(BookingRequest{.FoodbankID = fbID,
                                             .TypeID = typeID,
                                             .MemberID = memberID,
                                             .ScheduledAtUTC = *start,
                                             .Source = "staff",
                                             .CreatedByVolID = vol->ID,
                                             .WalkIn = false,
                                             .GuestEmail = std::nullopt});
  if (!appt) {
    if (abortForAppointmentBookingError(c, appt.error())) return;
    return core::AbortLogged(c, 500, "Failed to book appointment", "error", appt.error(), "foodbank_id", fbID);
  }
  answerChanged(c, fbID, *appt, "created", 201);
}

// Only the appointment itself is essential. Failures while loading its type or its member's names
// are logged, and the answer is still 200 with those fields left at their defaults.
void getAppointment_HTTP(http::Context& c) {
  auto id = appointmentPathID(c, "apptID");
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto a = getAppointmentByID_DB(fbID, *id);
  if (!a) return answerEngineError(c, a.error(), "Failed to load appointment", fbID, *id);
  nlohmann::ordered_json body = *a;
  // The extra fields are set up front so that the response has the same keys whichever of the
  // lookups below succeed.
  body["type"] = nullptr;
  body["member_first_name"] = nullptr;
  body["family_last_name"] = nullptr;
  body["can_reschedule"] = false;
  auto t = getAppointmentTypeByID_DB(fbID, a->AppointmentTypeID);
  if (t) {
    body["type"] = *t;
    // Needs the type as well as the appointment, so without a loaded type can_reschedule stays
    // false. A type that is simply not found passes without a log entry; other errors are logged.
    body["can_reschedule"] = canRescheduleAppointment(&*a, &*t, utcNow());
  } else if (t.error() != errAppointmentTypeNotFound) {
    logging::Error(c.Ctx(), "Failed to load appointment type", "error", t.error(), "foodbank_id", fbID);
  }
  if (a->MemberID) {
    // The queue's identity loader takes a list, so the single appointment is wrapped in one. A
    // member missing from the result leaves both names null.
    auto ids = loadQueueIdentities(fbID, {*a});
    if (!ids) {
      logging::Error(c.Ctx(), "Failed to load appointment member", "error", ids.error(), "member_id", *a->MemberID);
    } else if (auto it = ids->find(*a->MemberID); it != ids->end()) {
      body["member_first_name"] = it->second.FirstName;
      body["family_last_name"] = it->second.LastName;
    }
  }
  c.JSON(200, body);
}

void cancelAppointment_HTTP(http::Context& c) {
  auto id = appointmentPathID(c, "apptID");
  if (!id) return;
  bool deleteCart = false;
  // The body is optional here. Only a JSON true sets the flag: with no body, with no such key, or
  // with the text "true", the cart is kept.
  if (auto body = objectBody(c)) {
    if (auto it = body->find("delete_cart"); it != body->end() && it->is_boolean()) deleteCart = it->get<bool>();
  }
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto a = CancelAppointment(fbID, *id, "volunteer", vol->ID, CancelOptions{.Reason = "", .DeleteCart = deleteCart});
  if (!a) return answerEngineError(c, a.error(), "Failed to cancel appointment", fbID, *id);
  answerChanged(c, fbID, *a, "cancelled");
}

void rescheduleAppointment_HTTP(http::Context& c) {
  auto id = appointmentPathID(c, "apptID");
  if (!id) return;
  std::optional<Time> start;
  // A start that cannot be read is treated like one that was not sent; both end in the "new start
  // time is required" field error.
  try {
    auto body = objectBody(c);
    if (body) start = optionalTimeField(*body, "scheduled_at_utc");
  } catch (const std::exception&) {
    start.reset();
  }
  if (!start) return abortForAppointmentFieldError(c, {"scheduled_at_utc", "a new start time is required"});
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto a = RescheduleAppointment(fbID, *id, *start, "volunteer", vol->ID);
  if (!a) return answerEngineError(c, a.error(), "Failed to reschedule appointment", fbID, *id);
  answerChanged(c, fbID, *a, "rescheduled");
}

// Moves an appointment to a status named in the body, except the two statuses that have routes of
// their own. Whether the move is allowed from the current status is left to the engine.
void transitionAppointment_HTTP(http::Context& c) {
  auto id = appointmentPathID(c, "apptID");
  if (!id) return;
  std::string status;
  std::optional<Time> at;
  try {
    auto body = objectBody(c);
    if (!body) throw std::runtime_error("not an object");
    status = http::textField(*body, "status", http::kUnstored);
    at = optionalTimeField(*body, "at_utc");
  } catch (const std::exception&) {
    return abortInvalidRequest(c);
  }
  // The keys of the transition table serve as the list of known statuses, so a status added there
  // is accepted here without a further change.
  if (!appointmentTransitions().contains(status)) {
    return abortForAppointmentFieldError(c, {"status", "unknown appointment status"});
  }
  auto refuse = [&c](const char* message) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = "invalid_transition";
    body["message"] = message;
    c.AbortWithStatusJSON(409, body);
  };
  // Scheduled and cancelled are known statuses, so they pass the check above and must be turned
  // away here with 409. Undo and cancel call different engine functions, and cancelling also
  // carries the cart option.
  if (status == kStatusScheduled) return refuse("use the undo route to return an appointment to scheduled");
  if (status == kStatusCancelled) return refuse("use the cancel route to cancel an appointment");
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  // The time is optional; when the body names none, an empty value is handed to the engine.
  auto a = TransitionAppointment(fbID, *id, status, vol->ID, TransitionOptions{.At = at});
  if (!a) return answerEngineError(c, a.error(), "Failed to transition appointment", fbID, *id);
  answerChanged(c, fbID, *a, "updated");
}

void undoAppointment_HTTP(http::Context& c) {
  auto id = appointmentPathID(c, "apptID");
  if (!id) return;
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto a = UndoToScheduled(fbID, *id, vol->ID);
  if (!a) return answerEngineError(c, a.error(), "Failed to undo appointment", fbID, *id);
  answerChanged(c, fbID, *a, "updated");
}

// Edits the recorded serving and completion times without naming a status. Either may be missing
// from the body and then reaches the engine as an empty value; no comparison between the two is
// made here.
void setAppointmentTimes_HTTP(http::Context& c) {
  auto id = appointmentPathID(c, "apptID");
  if (!id) return;
  std::optional<Time> serving, completed;
  try {
    auto body = objectBody(c);
    if (!body) throw std::runtime_error("not an object");
    serving = optionalTimeField(*body, "serving_at_utc");
    completed = optionalTimeField(*body, "completed_at_utc");
  } catch (const std::exception&) {
    return abortInvalidRequest(c);
  }
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto a = SetAppointmentTimes(fbID, *id, vol->ID, serving, completed);
  if (!a) return answerEngineError(c, a.error(), "Failed to edit appointment times", fbID, *id);
  answerChanged(c, fbID, *a, "updated");
}

}  // namespace appointments
