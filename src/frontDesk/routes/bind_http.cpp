// Staff resolve guest bookings at the desk: a hint of members with the guest's address, binding to
// one of them, creating a household from desk details and binding to it in one transaction, or
// rejecting the guest's claim to be a client already.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appointments/appointment_booking.h"
#include "appointments/appointment_config.h"
#include "appointments/appointment_guest.h"
#include "appointments/routes/route_steps.h"
#include "auditLog/audit_log.h"
#include "core/abort.h"
#include "core/request_state.h"
#include "database/database.h"
#include "families/family.h"
#include "families/ops/households.h"
#include "families/routes/route_steps.h"
#include "foodbanks/foodbank.h"
#include "frontDesk/binding.h"
#include "frontDesk/internal_appointments.h"
#include "frontDesk/routes/board.h"
#include "frontDesk/queue.h"
#include "frontDesk/routes/member.h"
#include "householdOperations/family_op_env.h"
#include "http/bind.h"
#include "http/http.h"
#include "tags/family_tags.h"

namespace frontDesk {

using appointments::Appointment;

namespace {

// Maps an id of 0 or less to no volunteer, so the bind, the cart link and the audit calls receive
// an absent value instead of a number that belongs to nobody. The reject handler turns that
// absence back into 0 where its audit call wants a plain integer.
std::optional<int64_t> bindingVolunteer(http::Context& c) {
  const int64_t id = appointments::signedInVolunteerID(c);
  return id > 0 ? std::optional<int64_t>(id) : std::nullopt;
}

// 404 {"error": "not_found"} for an appointment that is not the food bank's bindable guest booking.
bool abortForBindError(http::Context& c, const base::Error& e) {
  // Answers only when the error is one of these two kinds. On false the response is untouched and
  // the caller still has to answer, as loadGuestAppointment does with a 500. Both kinds share one
  // body, so the client is not told which of them applied.
  if (!e.Is(errNotAGuestAppointment.kind) && !appointments::isAppointmentError(e, appointments::ErrAppointmentNotFound)) {
    return false;
  }
  c.AbortWithStatusJSON(404, {{"error", "not_found"}});
  return true;
}

// The same error kind gives 404 when the booking is first loaded but 409 here: by then the load
// had accepted the booking, and the bind inside the transaction no longer found it bindable.
void alreadyBound(http::Context& c) { c.AbortWithStatusJSON(409, {{"error", "already_bound"}}); }

// Gives the appointment together with its guest record. An empty result means the response is
// already written, so callers just return. The failure text is used for the log of the 500 and
// plays no part in the 404.
std::optional<std::pair<Appointment, appointmentGuestRecord>> loadGuestAppointment(http::Context& c, int64_t fbID,
                                                                                   int64_t apptID,
                                                                                   const char* failure) {
  auto g = getGuestAppointmentForBind_DB(fbID, apptID);
  if (g) return std::move(*g);
  if (!abortForBindError(c, g.error())) {
    core::AbortLogged(c, 500, failure, "error", g.error(), "foodbank_id", fbID, "appointment_id", apptID);
  }
  return std::nullopt;
}

// Works in two steps because getMemberByID_DB takes no food bank id: the ownership check has to
// come first, or a member id of another food bank would be loaded and bound. An empty result means
// 404 or 500 has been answered.
std::optional<families::Member> loadBindTargetMember(http::Context& c, int64_t fbID, int64_t memberID) {
  auto ok = families::verifyMemberBelongsToFB_DB(memberID, fbID, /*includeDeleted=*/false);
  if (!ok) {
    core::AbortLogged(c, 500, "Failed to verify the bind target member", "error", ok.error(), "foodbank_id", fbID,
                      "member_id", memberID);
    return std::nullopt;
  }
  if (!*ok) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = "not_found";
    body["message"] = "member not found";
    c.AbortWithStatusJSON(404, body);
    return std::nullopt;
  }
  // Loads the whole member because the bind needs the FamilyID as well as the member's own id.
  auto m = families::getMemberByID_DB(memberID, /*includeDeleted=*/false);
  if (!m) {
    core::AbortLogged(c, 500, "Failed to load the bind target member", "error", m.error(), "foodbank_id", fbID,
                      "member_id", memberID);
    return std::nullopt;
  }
  return std::move(*m);
}

// The starting quota of a new household: projected where the food bank has a point source this
// month, else what the volunteer entered.
std::optional<double> resolveCreateAndBindQuota(http::Context& c, const families::Family& f,
                                                const householdOperations::familyOpEnv& env,
                                                std::optional<double> supplied) {
  // With tiered points or a point setting the projection wins and the entered figure is not looked
  // at: 40 entered and 25 projected gives 25. The projection reads the counts and members of f, so
  // these must be final before the call.
  if (env.FB.UseTieredPoints || env.PointSettings) {
    auto q = householdOperations::projectQuota(f, f.Adults, f.Children, f.Infants, f.Members, env);
    if (!q) {
      core::AbortLogged(c, 500, "Failed to calculate the point quota for create-and-bind", "error", q.error(),
                        "foodbank_id", f.FBID);
      return std::nullopt;
    }
    return *q;
  }
  // Tests presence, not value, so an entered 0 is accepted as a confirmed zero while a missing
  // figure falls through to the 400. A negative entry is raised to zero: -5 becomes 0.
  if (supplied) return std::max(0.0, *supplied);
  logging::Info(c.Ctx(), "Create-and-bind needs a point quota from the volunteer", "foodbank_id", f.FBID, "reason",
                "classic mode with no active point setting for this month");
  // The field holds the path of the input in the request body, so the form can point at it and the
  // volunteer can send the request again with a figure.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = "point_quota_required";
  body["field"] = "family.monthly_points";
  body["message"] =
      "This food bank has no monthly point settings configured for this month, so a starting point balance cannot be "
      "calculated. Enter one, or confirm zero.";
  c.AbortWithStatusJSON(400, body);
  return std::nullopt;
}

// After a bind, creation or rejection: a checked-in booking that now has a member gets its cart, staff
// pages and displays are told, and the card is built. None when it has answered 500.
std::optional<queueCard> finishBindCard(http::Context& c, int64_t fbID, int64_t apptID) {
  // Runs after the change is stored, so a 500 from here on reports a failed answer and does not
  // undo the bind, creation or rejection.
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) {
    core::AbortLogged(c, 500, "Failed to load foodbank after bind", "error", fb.error(), "foodbank_id", fbID);
    return std::nullopt;
  }
  // The main pool: the read pool may not yet hold the bind just committed.
  auto db = database::GetDB(/*readOnly=*/false);
  // A failure to get the pool is carried into the same result type as a failed read, so the one
  // branch below answers both.
  auto a = db ? appointments::getAppointmentByIDTx(**db, fbID, apptID, false)
              : base::Result<Appointment>(std::unexpected(db.error()));
  if (!a) {
    core::AbortLogged(c, 500, "Failed to re-read the appointment after bind", "error", a.error(), "foodbank_id", fbID,
                      "appointment_id", apptID);
    return std::nullopt;
  }
  // All three conditions matter: a booking not yet checked in gets its cart at check-in, one
  // without a member has no household to find a cart for, and one that already records a cart must
  // keep it. The link has to come before the notification and the card because it sets CartUUID on
  // this copy of the appointment.
  if (a->Status == appointments::kStatusCheckedIn && a->MemberID && !a->CartUUID) {
    auto t = appointments::getAppointmentTypeByID_DB(fbID, a->AppointmentTypeID);
    if (t) {
      // Its outcome (a cart, or a warning logged there) does not change the answer.
      (void)linkCartForCheckIn(c.Ctx(), *fb, *a, &*t, bindingVolunteer(c));
    } else if (t.error() != appointments::errAppointmentTypeNotFound) {
      // A type that no longer exists is passed over without a log entry. Any other failure is
      // logged, and in both cases the card is still built, without a newly linked cart.
      logging::Error(c.Ctx(), "Failed to load the type after bind", "error", t.error(), "foodbank_id", fbID,
                     "appointment_id", apptID);
    }
  }
  // Sent after the cart link so that the appointment handed over already carries its CartUUID.
  appointments::notifyAppointmentChanged(fbID, &*a, "updated");
  auto cards = renderQueueCards(c.Ctx(), &*fb, {*a});
  if (cards.empty()) {
    core::AbortLogged(c, 500, "Failed to build the card after bind", "foodbank_id", fbID, "appointment_id", apptID);
    return std::nullopt;
  }
  return std::move(cards.front());
}

// When there is no card, finishBindCard has already written the error, so nothing more may be
// sent.
void finishBind(http::Context& c, int64_t fbID, int64_t apptID) {
  auto card = finishBindCard(c, fbID, apptID);
  if (card) c.JSON(200, *card);
}

// Holds the texts as parsed. Trimming, the normalising of the address and the check for a blank
// first name happen later in bindAppointmentCreate_HTTP.
struct bindCreateMemberInput {
  std::string FirstName;
  std::optional<std::string> LastNameOverride;
  std::optional<std::string> Email;
  std::optional<std::string> DateOfBirth;
};
// Accepts a list of members or a single one; the handler turns to Member only when Members is
// empty. The counts and points stay optional so that a missing figure can be told from an entered
// 0.
struct bindCreateInput {
  std::string LastName;
  std::string Address;
  std::string OtherInfo;
  std::optional<int64_t> Adults, Children, Infants;
  std::optional<double> MonthlyPoints;
  std::vector<bindCreateMemberInput> Members;
  std::optional<bindCreateMemberInput> Member;
};

// The JSON library finds this overload by the namespace of its argument, so it has to stay in the
// same namespace as the struct. The varchar lengths are the limits applied to each text.
void from_json(const nlohmann::ordered_json& j, bindCreateMemberInput& m) {
  m.FirstName = http::textField(j, "first_name", http::varchar(255));
  m.LastNameOverride = http::optionalTextField(j, "last_name_override", http::varchar(255));
  m.Email = http::optionalTextField(j, "email", http::varchar(255));
  m.DateOfBirth = http::optionalTextField(j, "date_of_birth", http::varchar(32));
}

// A missing key and an explicit null both give no value, which leaves the default to the handler.
// A present number is read as a 32-bit integer and then widened to the 64-bit field.
std::optional<int64_t> bindOptInt(const nlohmann::ordered_json& j, std::string_view key) {
  auto it = http::bindimpl::findField(j, key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return http::intValue<int32_t>(*it, key);
}

// A body without a family object is not a parse error: LastName stays empty and the handler then
// answers with a field error on family.last_name, which tells the volunteer more than a general
// invalid request.
void from_json(const nlohmann::ordered_json& j, bindCreateInput& in) {
  auto f = http::bindimpl::findField(j, "family");
  if (f != j.end() && !f->is_null()) {
    in.LastName = http::textField(*f, "last_name", http::varchar(255));
    // Address and other details are not required; when absent they become empty text instead of
    // stopping the parse.
    in.Address = http::optionalTextField(*f, "address", http::varchar(512)).value_or("");
    in.OtherInfo = http::optionalTextField(*f, "other_info", http::kTextColumn).value_or("");
    in.Adults = bindOptInt(*f, "adults");
    in.Children = bindOptInt(*f, "children");
    in.Infants = bindOptInt(*f, "infants");
    if (auto it = f->find("monthly_points"); it != f->end() && !it->is_null()) {
      in.MonthlyPoints = http::floatValue(*it, "monthly_points");
    }
  }
  if (auto it = j.find("members"); it != j.end() && !it->is_null()) {
    // The type is checked before the loop because the library would also iterate over an object,
    // value by value, or over a single scalar as if it were a list of one.
    if (!it->is_array()) http::bindimpl::throwType("members", "an array", it->type_name());
    for (const auto& m : *it) in.Members.push_back(m.get<bindCreateMemberInput>());
  }
  // Parsed even when the list is filled, although the handler then ignores it.
  if (auto it = j.find("member"); it != j.end() && !it->is_null()) in.Member = it->get<bindCreateMemberInput>();
}

}  // namespace

// Changes nothing: it gathers what the volunteer needs to choose between binding to an existing
// member, creating a household and rejecting the claim.
void getAppointmentBindHint_HTTP(http::Context& c) {
  auto id = appointments::appointmentPathID(c, "apptID");
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto g = loadGuestAppointment(c, fbID, *id, "Failed to load a guest appointment for binding");
  if (!g) return;
  const auto& guest = g->second;
  bindHintResponse r;
  // Names the guest did not give are sent as empty text. The claimed names below are set only for
  // a guest who says they are a client already, so their absence has a meaning of its own.
  r.Guest = {guest.NeighbourFirst.value_or(""), guest.NeighbourLast.value_or("")};
  r.GuestEmail = guest.VerifiedEmail;
  if (guest.IsExistingClaim) r.Claimed = bindHintNames{guest.ClaimedFirst.value_or(""), guest.ClaimedLast.value_or("")};
  auto matches = findMembersByEmail_DB(fbID, guest.VerifiedEmail);
  // The matches are an aid, not a condition: if the lookup fails, the list stays empty, the error
  // is logged and the hint is still answered with 200.
  if (matches) {
    r.EmailMatches = std::move(*matches);
  } else {
    logging::Error(c.Ctx(), "Failed to look for email matches", "error", matches.error(), "foodbank_id", fbID,
                   "appointment_id", *id);
  }
  c.JSON(200, r);
}

// Loads and checks the booking and the member first, then binds and audits in one transaction, and
// builds the answer after the commit. The early load gives clear 404 answers; the bind inside the
// transaction has the final say on whether the booking can still be bound.
void bindAppointment_HTTP(http::Context& c) {
  auto id = appointments::appointmentPathID(c, "apptID");
  if (!id) return;
  // Zero stands for no usable id. A missing key, a body that cannot be read and a value of the
  // wrong type all end there, so the single check below answers them with the same field error.
  int64_t memberID = 0;
  try {
    auto body = c.BindJSON<nlohmann::ordered_json>();
    if (body) memberID = http::intField<int64_t>(*body, "memberID", 0);
  } catch (const std::exception&) {
    memberID = 0;
  }
  if (memberID <= 0) return appointments::abortForAppointmentFieldError(c, {"memberID", "a member is required"});
  const int64_t fbID = core::RequestFoodbankID(c);
  auto g = loadGuestAppointment(c, fbID, *id, "Failed to load a guest appointment for binding");
  if (!g) return;
  auto member = loadBindTargetMember(c, fbID, memberID);
  if (!member) return;
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return core::AbortLogged(c, 500, "Failed to get database for bind", "error", db.error(), "foodbank_id", fbID);
  auto tx = (*db)->Begin();
  if (!tx) {
    return core::AbortLogged(c, 500, "Failed to begin bind transaction", "error", tx.error(), "foodbank_id", fbID);
  }
  // Rolls back on every return between here and the commit. It is declared after the transaction
  // and so is destroyed before it, which keeps the reference valid. After a commit the rollback
  // still runs and its result is ignored.
  struct Guard {
    database::Tx& tx;
    ~Guard() { (void)tx.Rollback(); }
  } guard{*tx};
  const auto volunteer = bindingVolunteer(c);
  // The booking may have been bound by someone else since it was loaded above. That case comes
  // back as errNotAGuestAppointment and is answered with 409; other errors are 500. The family id
  // comes from the same loaded member, so the pair matches.
  if (auto st = bindAppointmentToMemberTx(*tx, fbID, *id, member->ID, member->FamilyID, volunteer); !st) {
    if (st.error().Is(errNotAGuestAppointment.kind)) return alreadyBound(c);
    return core::AbortLogged(c, 500, "Failed to bind appointment", "error", st.error(), "foodbank_id", fbID,
                             "appointment_id", *id, "member_id", member->ID);
  }
  // Written through the same transaction, so a bind that is rolled back leaves no audit row.
  appointments::recordAppointmentAuditTx(*tx, fbID, volunteer,
                                         fmt::format("Bound guest appointment {} to member {}", g->first.DayCode,
                                                     member->ID),
                                         "APPOINTMENT_BOUND", g->first);
  if (auto st = tx->Commit(); !st) {
    return core::AbortLogged(c, 500, "Failed to commit bind", "error", st.error(), "foodbank_id", fbID,
                             "appointment_id", *id);
  }
  // Has to follow the commit: the card is built from a new read outside this transaction, which
  // would not see uncommitted changes.
  finishBind(c, fbID, *id);
}

// Checks the input before touching the database, then works out counts and quota, and only then
// opens the transaction that saves the household, binds its first member and writes the audit row.
// The order keeps the transaction short and lets input errors be answered before anything is
// written.
void bindAppointmentCreate_HTTP(http::Context& c) {
  auto id = appointments::appointmentPathID(c, "apptID");
  if (!id) return;
  auto in = c.BindJSON<bindCreateInput>();
  if (!in) return appointments::abortInvalidRequest(c);
  const std::string lastName = trimmed(in->LastName);
  if (lastName.empty()) {
    return appointments::abortForAppointmentFieldError(c, {"family.last_name", "a family last name is required"});
  }
  std::vector<bindCreateMemberInput> entries = in->Members;
  // The single form counts only when the list is empty: a body with two members and a separate
  // member creates two people, not three.
  if (entries.empty() && in->Member) entries.push_back(*in->Member);
  if (entries.empty()) {
    return appointments::abortForAppointmentFieldError(c, {"members", "a household needs at least one member"});
  }
  families::Family f;
  for (size_t i = 0; i < entries.size(); ++i) {
    families::Member m;
    m.FirstName = trimmed(entries[i].FirstName);
    if (m.FirstName.empty()) {
      // The index counts from zero, as in the request's list, so a blank name on the second member
      // is reported as members.1.first_name.
      return appointments::abortForAppointmentFieldError(
          c, {fmt::format("members.{}.first_name", i), "a first name is required"});
    }
    // Normalised with the guest address function of the appointments code, so the stored address
    // has the same form as a guest's. No address becomes empty text.
    m.Email = entries[i].Email ? appointments::normalizeGuestEmail(*entries[i].Email) : std::string();
    m.LastNameOverride = entries[i].LastNameOverride;
    // A date of only spaces is treated as not given, so DateOfBirth stays unset and is not handed
    // to the date check as empty text.
    if (entries[i].DateOfBirth) {
      std::string dob = trimmed(*entries[i].DateOfBirth);
      if (!dob.empty()) m.DateOfBirth = std::move(dob);
    }
    m.EmailAlerts = false;
    f.Members.push_back(std::move(m));
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  auto g = loadGuestAppointment(c, fbID, *id, "Failed to load a guest appointment for create-and-bind");
  if (!g) return;
  f.FBID = fbID;
  f.LastName = lastName;
  f.Address = in->Address;
  f.OtherInfo = in->OtherInfo;
  // A missing count of adults means 1, while children and infants default to 0. Entered negatives
  // are raised to 0, so adults of -2 gives 0, not the default of 1.
  f.Adults = std::max<int64_t>(0, in->Adults.value_or(1));
  f.Children = std::max<int64_t>(0, in->Children.value_or(0));
  f.Infants = std::max<int64_t>(0, in->Infants.value_or(0));
  auto env = householdOperations::loadFamilyOpEnv(c.Ctx(), fbID);
  if (!env) {
    return core::AbortLogged(c, 500, "Failed to load the point environment for create-and-bind", "error", env.error(),
                             "foodbank_id", fbID);
  }
  if (!families::validateFamilyMembersDOB(c, fbID, f)) return;
  // Where dates of birth are required, this step can replace the counts entered by the volunteer.
  // It must precede the quota, which is projected from those counts.
  if (env->FB.RequireMemberDOB) {
    if (auto counts = families::applyDerivedCountsForSave(f, env->FB); !counts) {
      return core::AbortLogged(c, 500, "Failed to derive age-group counts for create-and-bind", "error",
                               counts.error(), "foodbank_id", fbID);
    }
  }
  auto quota = resolveCreateAndBindQuota(c, f, *env, in->MonthlyPoints);
  if (!quota) return;
  // A new household starts with its full month available: a quota of 30 sets both figures to 30.
  f.MonthlyPoints = *quota;
  f.PointsAvailable = *quota;

  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) {
    return core::AbortLogged(c, 500, "Failed to get database for create-and-bind", "error", db.error(), "foodbank_id",
                             fbID);
  }
  auto tx = (*db)->Begin();
  if (!tx) {
    return core::AbortLogged(c, 500, "Failed to begin create-and-bind transaction", "error", tx.error(), "foodbank_id",
                             fbID);
  }
  // Every early exit rolls back, so a refused bind leaves no household behind.
  struct Guard {
    database::Tx& tx;
    ~Guard() { (void)tx.Rollback(); }
  } guard{*tx};
  // The later steps use f.ID, which is known only once the family has been saved.
  if (auto st = families::saveToDBTx(f, *tx, std::nullopt); !st) {
    return core::AbortLogged(c, 500, "Failed to create the family for a bind", "error", st.error(), "foodbank_id", fbID);
  }
  // Read through the transaction because the new household is not yet visible to other
  // connections. When several members are created, the booking is bound to the first one this
  // returns.
  auto memberID = getFirstMemberIDForFamilyTx(*tx, f.ID);
  if (!memberID) {
    return core::AbortLogged(c, 500, "Failed to read back the created member", "error", memberID.error(),
                             "foodbank_id", fbID);
  }
  const auto volunteer = bindingVolunteer(c);
  // A refusal here returns before the commit, so the guard also discards the household just saved.
  if (auto st = bindAppointmentToMemberTx(*tx, fbID, *id, *memberID, f.ID, volunteer); !st) {
    if (st.error().Is(errNotAGuestAppointment.kind)) return alreadyBound(c);
    return core::AbortLogged(c, 500, "Failed to bind the appointment to the new member", "error", st.error(),
                             "foodbank_id", fbID, "appointment_id", *id, "member_id", *memberID);
  }
  appointments::recordAppointmentAuditTx(
      *tx, fbID, volunteer,
      fmt::format("Created client {} and bound guest appointment {} to them", lastName, g->first.DayCode),
      "APPOINTMENT_BOUND", g->first);
  if (auto st = tx->Commit(); !st) {
    return core::AbortLogged(c, 500, "Failed to commit create-and-bind", "error", st.error(), "foodbank_id", fbID,
                             "appointment_id", *id);
  }
  // Told after the commit, so that whoever reacts by reading the family can find it. The change to
  // the appointment is announced separately by finishBindCard.
  tags::notifyFamilyChangedAsync(fbID, {f.ID});
  auto card = finishBindCard(c, fbID, *id);
  if (!card) return;
  // Unlike the plain bind, which answers with the bare card, this wraps the card beside the new
  // ids, since the client could not have known them.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["memberID"] = *memberID;
  body["familyID"] = f.ID;
  body["appointment"] = *card;
  c.JSON(200, body);
}

// The appointment is loaded before the change so that the 404 can be given and its DayCode is at
// hand for the audit text.
void rejectAppointmentBind_HTTP(http::Context& c) {
  auto id = appointments::appointmentPathID(c, "apptID");
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto g = loadGuestAppointment(c, fbID, *id, "Failed to load a guest appointment for reject");
  if (!g) return;
  const auto volunteer = bindingVolunteer(c);
  if (auto st = rejectGuestBind_DB(fbID, *id, volunteer); !st) {
    return core::AbortLogged(c, 500, "Failed to reject a guest bind", "error", st.error(), "foodbank_id", fbID,
                             "appointment_id", *id);
  }
  // The audit row is written even when a bind won the race; its failure does not change the answer.
  (void)auditLog::RecordActionWithRefs(
      fmt::format("Rejected the existing-client claim on guest appointment {}", g->first.DayCode),
      "APPOINTMENT_BIND_REJECTED", volunteer.value_or(0), fbID, c.ClientIP(), nullptr, {});
  // A rejected booking has no member, so the cart step in finishBindCard is skipped, unless a bind
  // came first and the re-read shows its member.
  finishBind(c, fbID, *id);
}

}  // namespace frontDesk
