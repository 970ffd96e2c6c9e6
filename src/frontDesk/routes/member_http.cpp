// The internal appointments API for signed-in members of the client ordering site: the offer, slots,
// pickup candidates, booking, the household's list, one appointment, cancel and reschedule. The site
// names the food bank and the member; every request re-checks both, and the household bounds all.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appointments/appointment_booking.h"
#include "appointments/appointment_config.h"
#include "appointments/routes/route_steps.h"
#include "core/abort.h"
#include "database/database.h"
#include "families/family.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/nav_pages.h"
#include "frontDesk/internal_appointments.h"
#include "frontDesk/routes/board.h"
#include "frontDesk/routes/internal_scope.h"
#include "frontDesk/routes/member.h"
#include "http/bind.h"
#include "http/http.h"
#include "orders/online_orders.h"
#include "orders/routes/internal_api.h"

namespace frontDesk {

using appointments::Appointment;
using appointments::Time;

namespace {

// An open appointment that ended less than this long ago still counts as upcoming.
constexpr int upcomingAppointmentGraceHours = 24;
// How far back the past list goes, measured on the start of the appointment and not on its end.
constexpr int pastAppointmentDays = 90;

// The request bodies: fbID and memberID at the top level, then each route's own keys.
struct internalAppointmentBody {
  // Both ids default to 0 when the key is missing. They are only claims until
  // resolveInternalAppointmentScope has checked them, so handlers use the ids in the scope from
  // then on.
  int64_t FBID = 0;
  int64_t MemberID = 0;
};
struct internalBookingRequest : internalAppointmentBody {
  int64_t AppointmentTypeID = 0;
  // Kept optional so that a body without a start time still binds, and the handler can name the
  // field in its answer instead of a bare "Invalid request".
  std::optional<Time> ScheduledAtUTC;
};
struct internalCancelRequest : internalAppointmentBody {
  // The cart is kept unless the caller asks for its removal.
  bool DeleteCart = false;
};
struct internalRescheduleRequest : internalAppointmentBody {
  std::optional<Time> ScheduledAtUTC;
};

// Shared by the three from_json functions below, so that every body names the food bank and member
// in the same way.
void readBody(const nlohmann::ordered_json& j, internalAppointmentBody& b) {
  b.FBID = http::intField<int64_t>(j, "fbID", 0);
  b.MemberID = http::intField<int64_t>(j, "memberID", 0);
}
// The from_json overloads are found by nlohmann through the argument's type, which is why they sit
// in the same namespace as the request structs.
void from_json(const nlohmann::ordered_json& j, internalBookingRequest& r) {
  readBody(j, r);
  r.AppointmentTypeID = http::intField<int64_t>(j, "appointment_type_id", 0);
  r.ScheduledAtUTC = appointments::optionalTimeField(j, "scheduled_at_utc");
}
void from_json(const nlohmann::ordered_json& j, internalCancelRequest& r) {
  readBody(j, r);
  // An absent key leaves the default false. A value that is present has to be a real boolean; 1 or
  // "true" throws.
  if (auto it = http::bindimpl::findField(j, "delete_cart"); it != j.end()) {
    if (!it->is_boolean()) http::bindimpl::throwType("delete_cart", "a boolean", it->type_name());
    r.DeleteCart = it->get<bool>();
  }
}
void from_json(const nlohmann::ordered_json& j, internalRescheduleRequest& r) {
  readBody(j, r);
  r.ScheduledAtUTC = appointments::optionalTimeField(j, "scheduled_at_utc");
}

// The body, or "Invalid request" answered.
template <class T>
std::optional<T> bindBody(http::Context& c) {
  auto b = c.BindJSON<T>();
  if (!b) {
    appointments::abortInvalidRequest(c);
    return std::nullopt;
  }
  return std::move(*b);
}

// A 400 that names the offending field. The code varies by route: the slots route sends
// "invalid_date", the others "invalid_request".
void invalidField(http::Context& c, const char* code, const char* field, const char* message) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = code;
  body["field"] = field;
  body["message"] = message;
  c.AbortWithStatusJSON(400, body);
}

void typeNotFound(http::Context& c) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = "not_found";
  body["message"] = "appointment type not found";
  c.AbortWithStatusJSON(404, body);
}

// A type clients may see; otherwise answered (missing and hidden alike).
std::optional<appointments::AppointmentType> loadVisibleType(http::Context& c, int64_t fbID, int64_t typeID) {
  auto t = appointments::getAppointmentTypeByID_DB(fbID, typeID);
  if (!t) {
    // Only a missing type is the caller's mistake and gives a 404; a database failure is logged
    // and gives a 500, so an outage does not look like a type that was removed.
    if (t.error() == appointments::errAppointmentTypeNotFound) {
      typeNotFound(c);
    } else {
      core::AbortLogged(c, 500, "Failed to load appointment type", "error", t.error(), "foodbank_id", fbID, "type_id",
                        typeID);
    }
    return std::nullopt;
  }
  // Checked after loading because the lookup goes by food bank and id alone, without regard to
  // visibility. A client who knows the id of a hidden type therefore gets the same 404 as for one
  // that does not exist.
  if (!t->VisibleToClients) {
    typeNotFound(c);
    return std::nullopt;
  }
  return std::move(*t);
}

// Here a missing food bank is a server error and not a 404, since callers come with an id the
// scope has already vouched for. Empty means answered.
std::optional<foodbanks::FoodBank> loadFoodbank(http::Context& c, int64_t fbID) {
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) {
    core::AbortLogged(c, 500, "Failed to load foodbank", "error", fb.error(), "foodbank_id", fbID);
    return std::nullopt;
  }
  return std::move(*fb);
}

// The changed appointment, rendered for the client once staff screens have been told.
void answerChanged(http::Context& c, int64_t fbID, const Appointment& a, std::string_view event, int status) {
  // Staff are told before the food bank is loaded: the change is already made, so they should hear
  // of it even if rendering the answer then fails with a 500.
  appointments::notifyAppointmentChanged(fbID, &a, event);
  auto fb = loadFoodbank(c, fbID);
  if (!fb) return;
  c.JSON(status, renderOneInternalAppointment(*fb, a));
}

}  // namespace

// Everything the ordering site needs to draw its appointment pages in one answer: the visible
// types, the member, the household's reset date and points, and the modes that apply to this
// household.
void getInternalAppointmentConfig_HTTP(http::Context& c) {
  auto scope = internalScopeFromQuery(c);
  if (!scope) return;
  auto fb = loadFoodbank(c, scope->FBID);
  if (!fb) return;
  auto types = appointments::getAppointmentTypes_DB(scope->FBID, /*includeInactive=*/false);
  if (!types) {
    return core::AbortLogged(c, 500, "Failed to load appointment types", "error", types.error(), "foodbank_id",
                             scope->FBID);
  }
  // Each visible type goes into the full list, and those of kind order_pickup or delivery also
  // into a list of their own. A delivery type thus appears in both types and delivery_types, while
  // a type of another kind appears only in types.
  nlohmann::ordered_json visible = nlohmann::ordered_json::array();
  nlohmann::ordered_json pickup = nlohmann::ordered_json::array();
  nlohmann::ordered_json delivery = nlohmann::ordered_json::array();
  for (const auto& t : *types) {
    if (!t.VisibleToClients) continue;
    nlohmann::ordered_json s = toInternalTypeSummary(t);
    if (t.Kind == "order_pickup") pickup.push_back(s);
    if (t.Kind == "delivery") delivery.push_back(s);
    // The move has to come last: the pushes above copy the summary, and after this line it is no
    // longer usable.
    visible.push_back(std::move(s));
  }
  auto household = families::getFamilyByID_DB(scope->FamilyID);
  if (!household) {
    return core::AbortLogged(c, 500, "Failed to load family", "error", household.error(), "family_id",
                             scope->FamilyID);
  }
  // Modes are worked out from the food bank and the household together, so two households of one
  // food bank may get different answers here.
  auto modes = appointments::ResolveModesForFamily(&*fb, &*household);
  if (!modes) {
    return core::AbortLogged(c, 500, "Failed to resolve appointment modes", "error", modes.error(), "foodbank_id",
                             scope->FBID, "family_id", scope->FamilyID);
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Constant, because a food bank with the feature off gets no scope and the request has ended
  // before this point.
  body["enabled"] = true;
  body["timezone"] = fb->TimeZone;
  body["types"] = std::move(visible);
  nlohmann::ordered_json member = nlohmann::ordered_json::object();
  member["first_name"] = scope->FirstName;
  // Tests the address as createInternalBooking_HTTP does, so the site can see in advance that a
  // booking would be refused with email_required. The address itself is not sent.
  member["has_email"] = !trimmed(scope->Email).empty();
  body["member"] = std::move(member);
  nlohmann::ordered_json family = nlohmann::ordered_json::object();
  // Without a reset date the key is still sent, as null. Both branches are wrapped as JSON because
  // the conditional operator needs one common type.
  family["next_reset_date"] =
      household->NextResetDate ? nlohmann::ordered_json(*household->NextResetDate) : nlohmann::ordered_json(nullptr);
  family["points_available"] = household->PointsAvailable;
  body["family"] = std::move(family);
  body["fulfillment_mode"] = modes->Fulfillment;
  body["effective_pickup_mode"] = modes->Pickup;
  body["effective_delivery_mode"] = modes->Delivery;
  nlohmann::ordered_json gate = nlohmann::ordered_json::object();
  gate["enabled"] = modes->GateEnabled;
  gate["days"] = modes->GateDays;
  body["ordering_gate"] = std::move(gate);
  body["pickup_types"] = std::move(pickup);
  body["delivery_types"] = std::move(delivery);
  c.JSON(200, body);
}

void getInternalAppointmentSlots_HTTP(http::Context& c) {
  auto scope = internalScopeFromQuery(c);
  if (!scope) return;
  // The type id comes from the path and is read only once the scope stands, so a caller without a
  // valid member is turned away first.
  auto typeID = appointments::appointmentPathID(c, "typeID");
  if (!typeID) return;
  // A missing date is read as an empty one and left to the pattern check, so both cases share one
  // answer.
  const std::string date = c.Query("date").value_or("");
  if (!appointments::matchesLocalDatePattern(date)) {
    return invalidField(c, "invalid_date", "date", "date must look like 2026-12-25");
  }
  auto fb = loadFoodbank(c, scope->FBID);
  if (!fb) return;
  // Inactive types keep their slot list; only visibility is checked here.
  auto t = loadVisibleType(c, scope->FBID, *typeID);
  if (!t) return;
  // The present moment is passed in along with the date, so the engine works from the same clock
  // as the rest of the appointments code.
  auto slots = appointments::ComputeSlots(*fb, *t, date, appointments::utcNow());
  if (!slots) {
    if (abortForInternalAppointmentError(c, slots.error())) return;
    return core::AbortLogged(c, 500, "Failed to compute slots", "error", slots.error(), "foodbank_id", scope->FBID,
                             "type_id", *typeID);
  }
  c.JSON(200, *slots);
}

// Appointments of the household that an order could be attached to, for pickup or for delivery.
// The search goes by family, so a booking made by another member of the household is not ruled out
// here.
void getInternalPickupCandidates_HTTP(http::Context& c) {
  auto scope = internalScopeFromQuery(c);
  if (!scope) return;
  std::string kind = c.Query("kind").value_or("");
  // An absent and an empty kind both mean order_pickup; any word other than the two kinds is a
  // 400, not an empty list.
  if (kind.empty()) kind = "order_pickup";
  if (kind != "order_pickup" && kind != "delivery") {
    return invalidField(c, "invalid_request", "kind", "kind must be order_pickup or delivery");
  }
  auto list = orders::PickupCandidates(scope->FBID, scope->FamilyID, kind);
  if (!list) {
    return core::AbortLogged(c, 500, "Failed to load pickup candidates", "error", list.error(), "foodbank_id",
                             scope->FBID, "family_id", scope->FamilyID);
  }
  auto fb = loadFoodbank(c, scope->FBID);
  if (!fb) return;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : *list) out.push_back(renderOneInternalAppointment(*fb, a));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["appointments"] = std::move(out);
  c.JSON(200, body);
}

// Checks run from the cheapest claim to the booking itself: body, scope, start time, e-mail,
// visible type. Each one answers for itself, and nothing is written before BookAppointment.
void createInternalBooking_HTTP(http::Context& c) {
  auto req = bindBody<internalBookingRequest>(c);
  if (!req) return;
  auto scope = resolveInternalAppointmentScope(c, req->FBID, req->MemberID);
  if (!scope) return;
  if (!req->ScheduledAtUTC) return invalidField(c, "invalid_request", "scheduled_at_utc", "a start time is required");
  // The confirmation goes to the member's own address; without one there is no booking.
  if (trimmed(scope->Email).empty()) {
    return c.AbortWithStatusJSON(422, {{"error", "email_required"}});
  }
  // Only the check matters here, and the loaded type is dropped. Without it a client could book a
  // hidden type by sending its id, since BookAppointment is given the id and no word on
  // visibility.
  if (!loadVisibleType(c, scope->FBID, req->AppointmentTypeID)) return;
  // The member comes from the checked scope, not from the body. No volunteer and no guest address
  // are set, as the member books in person through the site.
  auto appt = appointments::BookAppointment(appointments::BookingRequest{.FoodbankID = scope->FBID,
                                                                         .TypeID = req->AppointmentTypeID,
                                                                         .MemberID = scope->MemberID,
                                                                         .ScheduledAtUTC = *req->ScheduledAtUTC,
                                                                         .Source = "client",
                                                                         .CreatedByVolID = std::nullopt,
                                                                         .WalkIn = false,
                                                                         .GuestEmail = std::nullopt});
  if (!appt) {
    // Known refusals of the engine go back to the site as a 404 or 409 with their code; only the
    // rest is logged as a server error.
    if (abortForInternalAppointmentError(c, appt.error())) return;
    return core::AbortLogged(c, 500, "Failed to book appointment", "error", appt.error(), "foodbank_id", scope->FBID);
  }
  answerChanged(c, scope->FBID, *appt, "created", 201);
}

// Open and not long over, soonest first; or closed or long over, within the last 90 days, latest first.
constexpr std::string_view kSelectUpcoming =
    "SELECT {} FROM appointments WHERE foodbankID = ? AND familyID = ? AND status IN ('scheduled', 'checked_in', "
    "'serving') AND end_at >= ? ORDER BY scheduled_at ASC, id ASC";
// The complement of the query above within the time limit. With now at 10 June 12:00 the grace
// starts 9 June 12:00: a scheduled appointment that ended 9 June 13:00 is still upcoming, one that
// ended at 11:00 is past. A cancelled one is past at once, even if its start lies ahead. A change
// to the open statuses has to be made in both queries, or rows would show twice or not at all.
constexpr std::string_view kSelectPast =
    "SELECT {} FROM appointments WHERE foodbankID = ? AND familyID = ? AND (status NOT IN ('scheduled', "
    "'checked_in', 'serving') OR end_at < ?) AND scheduled_at >= ? ORDER BY scheduled_at DESC, id DESC";

void listInternalBookings_HTTP(http::Context& c) {
  auto scope = internalScopeFromQuery(c);
  if (!scope) return;
  // The query key "scope" picks the list and has nothing to do with the variable scope, which
  // holds the household.
  std::string word = c.Query("scope").value_or("");
  if (word.empty()) word = "upcoming";
  if (word != "upcoming" && word != "past") {
    return invalidField(c, "invalid_request", "scope", "scope must be upcoming or past");
  }
  // One reading of the clock serves the grace limit, the 90 days and the rendering, so an
  // appointment cannot change sides halfway through the request.
  const Time now = appointments::utcNow();
  const Time graceStart = now - std::chrono::hours(upcomingAppointmentGraceHours);
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return core::AbortLogged(c, 500, "Failed to get database", "error", db.error(), "foodbank_id", scope->FBID);
  // Formatting inserts only the fixed column list; ids and times are bound as parameters. Their
  // order follows the question marks, and the past query takes a fourth one for its lower limit.
  auto rows = word == "upcoming"
                  ? (*db)->Query(fmt::format(kSelectUpcoming, appointments::kAppointmentColumns), scope->FBID,
                                 scope->FamilyID, graceStart)
                  : (*db)->Query(fmt::format(kSelectPast, appointments::kAppointmentColumns), scope->FBID,
                                 scope->FamilyID, graceStart, now - std::chrono::days(pastAppointmentDays));
  if (!rows) {
    return core::AbortLogged(c, 500, "Failed to list appointments", "error", rows.error(), "foodbank_id", scope->FBID);
  }
  std::vector<Appointment> list;
  while (rows->Next()) {
    auto a = appointments::scanAppointment(*rows);
    if (!a) {
      // One unreadable row fails the request, so that the household does not see a list with a gap
      // in it.
      return core::AbortLogged(c, 500, "Failed to scan appointment", "error", a.error(), "foodbank_id", scope->FBID);
    }
    list.push_back(std::move(*a));
  }
  auto fb = loadFoodbank(c, scope->FBID);
  if (!fb) return;
  // Types and first names are fetched once for the whole list and handed to each rendering,
  // instead of being looked up for every appointment.
  const auto types = appointments::loadTypesForAppointments(scope->FBID, list);
  const auto names = loadFirstNamesForAppointments(list);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : list) out.push_back(renderInternalAppointment(*fb, a, types, names, now));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["appointments"] = std::move(out);
  // Repeats the list that was chosen, so a caller who sent no scope sees "upcoming".
  body["scope"] = word;
  c.JSON(200, body);
}

void getInternalBooking_HTTP(http::Context& c) {
  auto scope = internalScopeFromQuery(c);
  if (!scope) return;
  auto id = appointments::appointmentPathID(c, "apptID");
  if (!id) return;
  // The id in the path is only a claim; this ties it to the caller's household before anything of
  // the appointment is shown.
  auto a = requireFamilyAppointment(c, *scope, *id);
  if (!a) return;
  auto fb = loadFoodbank(c, scope->FBID);
  if (!fb) return;
  c.JSON(200, renderOneInternalAppointment(*fb, *a));
}

void cancelInternalBooking_HTTP(http::Context& c) {
  auto req = bindBody<internalCancelRequest>(c);
  if (!req) return;
  auto scope = resolveInternalAppointmentScope(c, req->FBID, req->MemberID);
  if (!scope) return;
  auto id = appointments::appointmentPathID(c, "apptID");
  if (!id) return;
  // CancelAppointment is given the food bank and the id but not the household, so this check is
  // what keeps a member from cancelling another family's appointment. It has to stay ahead of the
  // call.
  if (!requireFamilyAppointment(c, *scope, *id)) return;
  auto a = appointments::CancelAppointment(scope->FBID, *id, "client", std::nullopt,
                                           appointments::CancelOptions{.Reason = "", .DeleteCart = req->DeleteCart});
  // Unlike the link route, this one does not look for an appointment that is already cancelled;
  // that case is left to the engine and its error mapping.
  if (!a) {
    if (abortForInternalAppointmentError(c, a.error())) return;
    return core::AbortLogged(c, 500, "Failed to cancel appointment", "error", a.error(), "appointment_id", *id);
  }
  answerChanged(c, scope->FBID, *a, "cancelled", 200);
}

void rescheduleInternalBooking_HTTP(http::Context& c) {
  auto req = bindBody<internalRescheduleRequest>(c);
  if (!req) return;
  auto scope = resolveInternalAppointmentScope(c, req->FBID, req->MemberID);
  if (!scope) return;
  auto id = appointments::appointmentPathID(c, "apptID");
  if (!id) return;
  // Comes before the household check, so a request without a time gets a 400 whichever appointment
  // it names.
  if (!req->ScheduledAtUTC) {
    return invalidField(c, "invalid_request", "scheduled_at_utc", "a new start time is required");
  }
  if (!requireFamilyAppointment(c, *scope, *id)) return;
  // As with cancel, the engine does not learn the household, so the check just above has to pass
  // first.
  auto a = appointments::RescheduleAppointment(scope->FBID, *id, *req->ScheduledAtUTC, "client", std::nullopt);
  if (!a) {
    if (abortForInternalAppointmentError(c, a.error())) return;
    return core::AbortLogged(c, 500, "Failed to reschedule appointment", "error", a.error(), "appointment_id", *id);
  }
  answerChanged(c, scope->FBID, *a, "rescheduled", 200);
}

}  // namespace frontDesk
