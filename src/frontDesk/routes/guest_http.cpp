// Guest booking on the internal appointments API (configuration, code, verification, slots and
// the one booking of a session) and the staff route that lifts a guest address's lock.
#include <fmt/format.h>

#include "appointments/appointment_booking.h"
#include "appointments/appointment_config.h"
#include "appointments/appointment_email.h"
#include "appointments/appointment_guest.h"
#include "appointments/routes/route_steps.h"
#include "auditLog/audit_log.h"
#include "core/abort.h"
#include "core/email_address.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "frontDesk/guest_bookings.h"
#include "frontDesk/internal_appointments.h"
#include "frontDesk/routes/internal_answers.h"
#include "frontDesk/routes/guest.h"
#include "http/bind.h"
#include "http/http.h"

namespace frontDesk {

using namespace appointments;
using J = nlohmann::ordered_json;

namespace {

// Both field limits are handed to textField wherever a guest's name or address is read from a
// request body.
constexpr auto kNameLimit = http::varchar(255);
constexpr auto kEmailLimit = http::varchar(320);

// Sends a bare error code with no message and aborts the handler chain. It does not stop the
// calling function, so the caller has to return right after it.
void answerError(http::Context& c, int status, std::string_view code) {
  J body = J::object();
  body["error"] = code;
  c.AbortWithStatusJSON(status, body);
}

// Reads one person from a nested object. at() throws when the key is missing, and a value that is
// not an object, null included, goes to throwType, so this is called only inside
// sendGuestCode_HTTP's try block, where a throw becomes an invalid-request answer.
appointmentGuestPerson readPerson(const J& j, std::string_view key) {
  const J& p = j.at(std::string(key));
  if (!p.is_object()) http::bindimpl::throwType(key, "an object", p.type_name());
  return appointmentGuestPerson{http::textField(p, "first_name", kNameLimit), http::textField(p, "last_name", kNameLimit),
                                http::textField(p, "email", kEmailLimit)};
}

}  // namespace

// Parses an ID given as text, ignoring surrounding spaces. "12" and "+12" both give 12, while ""
// and "1-2" fail as not a number. "-5" passes the digit check and is refused at the end as not
// positive.
base::Result<int64_t> parsePositiveInt(std::string_view text) {
  const std::string t(core::trimSpace(text));
  int64_t v = 0;
  // With at most 18 characters, sign included, the value stays below 10^18 and fits int64_t, so
  // stoll cannot throw for range.
  bool ok = !t.empty() && t.size() <= 18;
  for (size_t i = 0; ok && i < t.size(); ++i) {
    if (t[i] == '-' && i == 0) continue;
    if (t[i] == '+' && i == 0) continue;
    if (t[i] < '0' || t[i] > '9') ok = false;
  }
  // The loop skips a leading sign, so a lone "-" or "+" comes through it with no digits, and stoll
  // would throw on that.
  if (ok && (t == "-" || t == "+")) ok = false;
  if (!ok) return base::Fail("value must be a number");
  v = std::stoll(t);
  if (v <= 0) return base::Fail("value must be positive");
  return v;
}

// Answers 400 itself when the parameter is missing, malformed or not positive, so a caller that
// gets none only has to return.
std::optional<int64_t> guestFBIDFromQuery(http::Context& c) {
  auto v = parsePositiveInt(c.Query("fbID").value_or(""));
  if (!v) {
    answerError(c, 400, "fbID is required");
    return std::nullopt;
  }
  return *v;
}

bool looksLikeEmail(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at == address.size() - 1) return false;
  if (address.find(' ') != std::string_view::npos) return false;
  return address.find('.', at + 1) != std::string_view::npos;
}

// Lets sendGuestCode_HTTP treat a representative whose three fields are all empty as no
// representative, instead of refusing the request for missing names.
bool guestPersonIsBlank(const appointmentGuestPerson& p) {
  return normalizeGuestEmail(p.FirstName).empty() && normalizeGuestEmail(p.LastName).empty() &&
         normalizeGuestEmail(p.Email).empty();
}

// Returns a trimmed and normalized copy, and callers go on with that copy, not with what they
// read. Names are checked before the address, so a person lacking both hears only about the name.
// The field argument tells the client which person was refused.
std::optional<appointmentGuestPerson> validateGuestPerson(http::Context& c, const appointmentGuestPerson& p,
                                                          const std::string& field, bool emailRequired) {
  appointmentGuestPerson out{std::string(core::trimSpace(p.FirstName)), std::string(core::trimSpace(p.LastName)),
                             normalizeGuestEmail(p.Email)};
  if (out.FirstName.empty() || out.LastName.empty()) {
    abortForAppointmentFieldError(c, {field, "a first and last name are required"});
    return std::nullopt;
  }
  if (emailRequired && !looksLikeEmail(out.Email)) {
    abortForAppointmentFieldError(c, {field, "a valid email address is required"});
    return std::nullopt;
  }
  return out;
}

// A type that is hidden from clients or inactive fails with a not-found error, so the guest routes
// answer 404 and do not reveal that it exists.
base::Result<AppointmentType> getGuestVisibleType(int64_t fbID, int64_t typeID) {
  auto t = getAppointmentTypeByID_DB(fbID, typeID);
  if (!t) return t;
  if (!t->VisibleToClients || !t->IsActive) return base::Fail(errAppointmentTypeNotFound);
  return t;
}

// The gate each guest route passes before its own work. It answers the request itself on refusal:
// 400 for an ID that is not positive, 500 when a read fails, 403 when guest booking is not
// available.
std::optional<guestScope> resolveGuestScope(http::Context& c, int64_t fbID) {
  if (fbID <= 0) {
    answerError(c, 400, "fbID is required");
    return std::nullopt;
  }
  auto flag = appointmentsEnabledForFB(fbID);
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  auto settings = getAppointmentSettings_DB(fbID);
  // A food bank with no row is not a failed read. It is kept apart here so that it ends in the 403
  // below and not in a logged 500.
  const bool fbMissing = !fb && fb.error().Is(database::ErrNoRows.kind);
  const bool failed = !flag || (!fb && !fbMissing) || !settings;
  if (failed) {
    core::AbortLogged(c, 500, "Failed to resolve guest booking scope", "flag_error",
                      flag ? std::string() : flag.error().message, "foodbank_error",
                      fb || fbMissing ? std::string() : fb.error().message, "settings_error",
                      settings ? std::string() : settings.error().message, "foodbank_id", fbID);
    return std::nullopt;
  }
  // An unknown food bank, the feature flag being off and guest booking being off give one and the
  // same answer.
  if (!*flag || fbMissing || !GuestBookingOn(&*settings)) {
    answerError(c, 403, "feature_disabled");
    return std::nullopt;
  }
  // A failed read and a missing row have both returned by now, so fb holds a value and can be
  // moved from.
  return guestScope{fbID, std::move(*fb)};
}

void getGuestAppointmentConfig_HTTP(http::Context& c) {
  auto fbID = guestFBIDFromQuery(c);
  if (!fbID) return;
  auto scope = resolveGuestScope(c, *fbID);
  if (!scope) return;
  // Inactive types are left out by this query and hidden ones by the loop, which gives the same
  // two conditions getGuestVisibleType applies to a single type.
  auto types = getAppointmentTypes_DB(scope->FBID, /*includeInactive=*/false);
  if (!types) {
    return core::AbortLogged(c, 500, "Failed to load appointment types for guest config", "error", types.error(),
                             "foodbank_id", scope->FBID);
  }
  J list = J::array();
  for (const auto& t : *types) {
    if (t.VisibleToClients) list.push_back(toInternalTypeSummary(t));
  }
  J body = J::object();
  body["foodbank_name"] = scope->FB.Name;
  body["timezone"] = scope->FB.TimeZone;
  body["types"] = std::move(list);
  c.JSON(200, body);
}

void sendGuestCode_HTTP(http::Context& c) {
  int64_t fbID = 0;
  appointmentGuestPerson neighbour;
  std::optional<appointmentGuestPerson> representative;
  // The food bank ID is in the body, so the body has to be parsed before the scope can be
  // resolved. The variables are declared outside the try block because the steps after it use
  // them.
  try {
    auto body = internalObjectBody(c);
    if (!body) throw std::runtime_error("not an object");
    fbID = http::intField<int64_t>(*body, "fbID", 0);
    neighbour = readPerson(*body, "neighbour");
    // A representative of null counts the same as an absent one; anything else has to be an
    // object.
    if (auto it = body->find("representative"); it != body->end() && !it->is_null()) {
      representative = readPerson(*body, "representative");
    }
  } catch (const std::exception&) {
    return abortInvalidRequest(c);
  }
  auto scope = resolveGuestScope(c, fbID);
  if (!scope) return;
  auto n = validateGuestPerson(c, neighbour, "neighbour", true);
  if (!n) return;
  std::optional<appointmentGuestPerson> rep;
  // Once a representative has any field filled in, both names and a valid address are required, as
  // for the neighbour.
  if (representative && !guestPersonIsBlank(*representative)) {
    rep = validateGuestPerson(c, *representative, "representative", true);
    if (!rep) return;
  }
  auto issued = IssueGuestVerificationCode(scope->FBID, *n, rep);
  if (!issued) {
    // A locked address and one that has used up its resends get the same 429, so the client cannot
    // tell which limit it met.
    if (issued.error() == ErrGuestLocked || issued.error() == ErrGuestResendLimited) {
      J body = J::object();
      body["error"] = "rate_limited";
      body["message"] = "Too many code requests for this email. Try again later.";
      return c.AbortWithStatusJSON(429, body);
    }
    return core::AbortLogged(c, 500, "Failed to issue a guest verification code", "error", issued.error(),
                             "foodbank_id", scope->FBID);
  }
  // The address comes from the issued result, which was given both people. The answer repeats it
  // so that the client can say where the code went.
  if (auto st = SendAppointmentGuestCode(scope->FB, issued->VerifiedEmail, issued->Code); !st) {
    return core::AbortLogged(c, 500, "Failed to send a guest verification code", "error", st.error(), "foodbank_id",
                             scope->FBID);
  }
  J body = J::object();
  body["sent"] = true;
  body["verified_email"] = issued->VerifiedEmail;
  body["resends_remaining"] = issued->ResendsRemaining;
  c.JSON(200, body);
}

void verifyGuestCode_HTTP(http::Context& c) {
  int64_t fbID = 0;
  std::string email, code;
  try {
    auto body = internalObjectBody(c);
    if (!body) throw std::runtime_error("not an object");
    fbID = http::intField<int64_t>(*body, "fbID", 0);
    email = http::textField(*body, "email", kEmailLimit);
    code = http::textField(*body, "code", http::varchar(64));
  } catch (const std::exception&) {
    return abortInvalidRequest(c);
  }
  auto scope = resolveGuestScope(c, fbID);
  if (!scope) return;
  // Trimming serves only this emptiness test; VerifyGuestCode receives both values as they were
  // sent.
  if (core::trimSpace(email).empty() || core::trimSpace(code).empty()) {
    return abortForAppointmentFieldError(c, {"code", "an email and code are required"});
  }
  // VerifyGuestCode takes this by pointer, and the value is shown only in the invalid-code answer.
  int64_t remaining = 0;
  auto v = VerifyGuestCode(scope->FBID, email, code, &remaining);
  if (!v) {
    if (v.error() == ErrGuestLocked) {
      J body = J::object();
      body["error"] = "locked";
      body["message"] = "Too many incorrect codes. Try again in 15 minutes.";
      return c.AbortWithStatusJSON(423, body);
    }
    if (v.error() == ErrGuestCodeInvalid) {
      J body = J::object();
      body["error"] = "invalid_code";
      body["attempts_remaining"] = remaining;
      return c.AbortWithStatusJSON(401, body);
    }
    return core::AbortLogged(c, 500, "Failed to verify a guest code", "error", v.error(), "foodbank_id", scope->FBID);
  }
  J body = J::object();
  body["session_token"] = v->Token;
  // This is the bare count of kGuestSessionLife, in that duration's own unit, so changing the
  // constant's unit would change what clients read here.
  body["expires_in"] = kGuestSessionLife.count();
  c.JSON(200, body);
}

void getGuestSlots_HTTP(http::Context& c) {
  auto fbID = guestFBIDFromQuery(c);
  if (!fbID) return;
  auto scope = resolveGuestScope(c, *fbID);
  if (!scope) return;
  // The session is loaded here and not claimed as it is for a booking, so a guest can look at
  // several dates before booking with the same token. It is checked before the type and the date,
  // so a request without a session learns nothing about either.
  if (!LoadGuestSession(scope->FBID, c.GetHeader("X-Guest-Session"))) return answerError(c, 401, "session_expired");
  auto typeID = parsePositiveInt(c.Query("type_id").value_or(""));
  if (!typeID) return abortForAppointmentFieldError(c, {"type_id", "a valid appointment type is required"});
  const std::string date = c.Query("date").value_or("");
  if (!matchesLocalDatePattern(date)) return abortForAppointmentFieldError(c, {"date", "date must look like 2026-12-25"});
  auto t = getGuestVisibleType(scope->FBID, *typeID);
  if (!t) return answerError(c, 404, "not_found");
  auto slots = ComputeSlots(scope->FB, *t, date, utcNow());
  if (!slots) {
    // True means the booking error has already been answered. Only an error it does not recognize
    // goes on to the logged 500.
    if (abortForAppointmentBookingError(c, slots.error())) return;
    return core::AbortLogged(c, 500, "Failed to compute guest slots", "error", slots.error(), "foodbank_id",
                             scope->FBID);
  }
  c.JSON(200, *slots);
}

// Turns a verified session into one booking. The session is claimed before the remaining checks,
// given back on each refusal after that, and spent only once the appointment exists.
void createGuestBooking_HTTP(http::Context& c) {
  int64_t fbID = 0, typeID = 0;
  std::string token;
  std::optional<Time> start;
  guestClaim claim;
  try {
    auto body = internalObjectBody(c);
    if (!body) throw std::runtime_error("not an object");
    fbID = http::intField<int64_t>(*body, "fbID", 0);
    token = http::textField(*body, "session_token", http::varchar(64));
    typeID = http::intField<int64_t>(*body, "appointment_type_id", 0);
    start = appointments::optionalTimeField(*body, "scheduled_at_utc");
    // The claim to be an existing client is optional. When the object is absent or null, claim
    // keeps its defaults; when present, claimed has to be a boolean if it is given and not null.
    if (auto it = body->find("existing_client"); it != body->end() && !it->is_null()) {
      if (!it->is_object()) http::bindimpl::throwType("existing_client", "an object", it->type_name());
      if (auto cl = it->find("claimed"); cl != it->end() && !cl->is_null()) {
        if (!cl->is_boolean()) http::bindimpl::throwType("claimed", "a boolean", cl->type_name());
        claim.Claimed = cl->get<bool>();
      }
      claim.FirstName = std::string(core::trimSpace(http::textField(*it, "first_name", kNameLimit)));
      claim.LastName = std::string(core::trimSpace(http::textField(*it, "last_name", kNameLimit)));
    }
  } catch (const std::exception&) {
    return abortInvalidRequest(c);
  }
  auto scope = resolveGuestScope(c, fbID);
  if (!scope) return;
  // Claiming takes the session away, so a second request with the same token sent meanwhile gets
  // 401 and cannot book a second appointment.
  auto claimed = ClaimGuestSession(scope->FBID, token);
  if (!claimed) return answerError(c, 401, "session_expired");
  // From here the session is out of Redis: every refusal up to the booking puts it back.
  auto release = [&] { ReleaseGuestSession(token, &claimed->Session, claimed->Remaining); };
  // The start time is tested only after the claim, so even this plain input error has to release
  // the session before it answers.
  if (!start) {
    release();
    return abortForAppointmentFieldError(c, {"scheduled_at_utc", "a start time is required"});
  }
  if (!getGuestVisibleType(scope->FBID, typeID)) {
    release();
    return answerError(c, 404, "not_found");
  }
  // The guest address comes from the verified session and not from the body, so a client cannot
  // book under an address it has not proved. There is no member or volunteer on a guest booking.
  auto appt = BookGuestAppointment(BookingRequest{.FoodbankID = scope->FBID,
                                                  .TypeID = typeID,
                                                  .MemberID = std::nullopt,
                                                  .ScheduledAtUTC = *start,
                                                  .Source = "guest",
                                                  .CreatedByVolID = std::nullopt,
                                                  .WalkIn = false,
                                                  .GuestEmail = claimed->Session.VerifiedEmail},
                                   claimed->Session, claim);
  if (!appt) {
    // Released before the error is sorted out, so that a guest whose slot has just filled up can
    // pick another without asking for a new code.
    release();
    if (abortForAppointmentBookingError(c, appt.error())) return;
    // Both branches answer 500; they differ only in the log message, which tells a failure to
    // write the guest's details from a failure to book.
    if (appt.error().Is(ErrGuestDetailsNotWritten.kind)) {
      return core::AbortLogged(c, 500, "Failed to write guest details", "error", appt.error(), "foodbank_id",
                               scope->FBID);
    }
    return core::AbortLogged(c, 500, "Failed to book a guest appointment", "error", appt.error(), "foodbank_id",
                             scope->FBID);
  }
  // The callback holds its own copy of the appointment, so it does not depend on this function's
  // locals.
  goSendAppointmentEmail("AppointmentConfirmationV2", *appt, [a = *appt] { return SendAppointmentConfirmation(a); });
  // From here the booking stands, so the session is spent and not released; releasing it would let
  // the same token book again.
  SpendGuestSession(token);
  notifyAppointmentChanged(scope->FBID, &*appt, "created");
  // The loaders take a list of appointments, so the single booking is wrapped in one.
  const std::vector<Appointment> one{*appt};
  c.JSON(201, renderInternalAppointment(scope->FB, *appt, loadTypesForAppointments(scope->FBID, one),
                                       loadFirstNamesForAppointments(one), utcNow()));
}

void unlockGuestVerification_HTTP(http::Context& c) {
  // Staff act for the food bank of their own request, so unlike the guest routes this one reads no
  // fbID from the body.
  const int64_t fbID = core::RequestFoodbankID(c);
  std::string email;
  try {
    auto body = internalObjectBody(c);
    if (!body) throw std::runtime_error("not an object");
    email = http::textField(*body, "email", kEmailLimit);
  } catch (const std::exception&) {
    return abortInvalidRequest(c);
  }
  // The keys come from the parsed address, so "Name <a@b.org>" clears a@b.org.
  auto parsed = core::ParseEmailAddress(normalizeGuestEmail(email));
  if (!parsed) return abortForAppointmentFieldError(c, {"email", "a valid email address is required"});
  // The parsed address is normalized again, so that the lock and the audit hash below are keyed on
  // one form of it.
  const std::string address = normalizeGuestEmail(*parsed);
  auto cleared = ClearGuestVerificationLock(fbID, address);
  if (!cleared) {
    return core::AbortLogged(c, 500, "Failed to clear a guest verification lock", "error", cleared.error(),
                             "foodbank_id", fbID);
  }
  // The audit entry carries a hash and not the address itself. The lock is already cleared at this
  // point, so a failed audit write is only logged and the answer still reports success.
  if (auto st = auditLog::RecordActionWithRefs(
          fmt::format("cleared guest verification attempts for address hash {}", appointmentGuestEmailHash(address)),
          "APPOINTMENT_GUEST_UNLOCKED", signedInVolunteerID(c), fbID, c.ClientIP(), nullptr, {});
      !st) {
    logging::Error(c.Ctx(), "Failed to audit a guest verification unlock", "error", st.error(), "foodbank_id", fbID);
  }
  J body = J::object();
  body["unlocked"] = true;
  c.JSON(200, body);
}

}  // namespace frontDesk
