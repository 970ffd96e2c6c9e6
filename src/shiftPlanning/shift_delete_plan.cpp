// The inputs every shift change plans from (shifts, signups, people, rosters, commitments) and the
// deletion plan: which shifts go, where each signup goes, who is told, and the plan's fingerprint.
#include <algorithm>
#include <cmath>
#include <set>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "base/local_time.h"
#include "database/rows.h"
#include "http/bind.h"
#include "shiftPlanning/shiftPlanning.h"

namespace shiftPlanning {

// ---- people ------------------------------------------------------------------------------------

std::string shiftPlanSignup::personKey() const {
  // The prefixes keep the two id spaces apart: profile 7 is "v7" and anonymous volunteer 7 is
  // "a7". A signup with neither id falls back to its own row id, so such signups count as separate
  // people. When both ids are set, the profile wins.
  if (VolunteerID) return "v" + std::to_string(*VolunteerID);
  if (AnonID) return "a" + std::to_string(*AnonID);
  return "row" + std::to_string(ID);
}

namespace {

// Text made up of whitespace alone gives an empty string, which the callers treat the same as a
// missing value.
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\n\r\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The bytes of the first code point of well-formed UTF-8 text (one byte otherwise).
std::string firstCharacter(const std::string& s) {
  const size_t n = http::utf8SequenceAt(s, 0);
  return s.substr(0, n == 0 ? 1 : n);
}

}  // namespace

// Returns "will_email" or the first reason that applies, so the order of the checks decides what
// is reported. An inactive profile without an address is "inactive", not "no_address". An
// anonymous person with an address who fails any other condition, including being inactive or
// upgraded, is reported as "no_consent".
std::string shiftPlanPerson::notifyStatus() const {
  const bool hasAddress = !trimmed(Email).empty();
  if (Anonymous) {
    if (IsActive && !Upgraded && ConsentStatus == 2 && hasAddress) return "will_email";
    return hasAddress ? "no_consent" : "no_address";
  }
  if (!IsActive) return "inactive";
  if (!EmailAlerts) return "no_email_alerts";
  if (!hasAddress) return "no_address";
  return "will_email";
}

// "Ann" and "Lee" give "Ann L."; a last name alone gives "L.", and a first name alone is returned
// as it is. With both blank the result is empty.
std::string shiftPlanPerson::shortName() const {
  const std::string first = trimmed(FirstName);
  const std::string last = trimmed(LastName);
  if (last.empty()) return first;
  const std::string initial = firstCharacter(last) + ".";
  return first.empty() ? initial : first + " " + initial;
}

void to_json(nlohmann::ordered_json& j, const ShiftDeleteUnreachable& u) {
  j = nlohmann::ordered_json::object();
  j["name"] = u.name;
  j["reason"] = u.reason;
  j["anonymous"] = u.anonymous;
}

// Stands in for a signup whose person row was not loaded, so the signup still counts in the plan.
// Its address is empty, so notifyStatus() cannot return "will_email" and the person ends up among
// the unreachable.
shiftPlanPerson placeholderPerson(const shiftPlanSignup& s) {
  shiftPlanPerson p;
  p.Key = s.personKey();
  p.Anonymous = !s.VolunteerID && s.AnonID.has_value();
  return p;
}

// Adds to willEmail rather than resetting it, and sorts the whole unreachable list, so callers
// should pass a fresh counter and list. Sorting by name and then reason makes the output
// independent of row order; full ties keep the order of the people passed in.
void fillShiftPlanReach(const std::vector<const shiftPlanPerson*>& people, int64_t& willEmail,
                        std::vector<ShiftDeleteUnreachable>& unreachable) {
  for (const auto* p : people) {
    const std::string status = p->notifyStatus();
    if (status == "will_email") {
      ++willEmail;
    } else {
      unreachable.push_back({p->shortName(), status, p->Anonymous});
    }
  }
  std::stable_sort(unreachable.begin(), unreachable.end(), [](const auto& a, const auto& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.reason < b.reason;
  });
}

// ---- refusals ----------------------------------------------------------------------------------

base::Error newShiftPlanError(std::string_view code, std::string_view message) {
  // The code and the message travel in one string, "code: message", and asShiftPlanError() splits
  // them again. A new code must therefore contain neither a space nor ": ".
  return base::Error(fmt::format("{}: {}", code, message), std::string(kShiftPlanErrorKind));
}

std::optional<shiftPlanError> asShiftPlanError(const base::Error& e) {
  if (!e.Is(kShiftPlanErrorKind)) return std::nullopt;
  // Codes hold no ": ", so the first one ends the code; context added in front is skipped by
  // taking the last word before it.
  const auto sep = e.message.find(": ");
  if (sep == std::string::npos) return std::nullopt;
  std::string code = e.message.substr(0, sep);
  // For "while planning invalid_scope: scope must be single", the text before the separator is
  // "while planning invalid_scope", and its last word gives the code.
  if (auto sp = code.find_last_of(' '); sp != std::string::npos) code = code.substr(sp + 1);
  return shiftPlanError{code, e.message.substr(sep + 2)};
}

// Callers recognise this error by its kind, not its text, through isPlanChangedError().
base::Error planChangedError() { return base::Error("plan_changed", std::string(kPlanChangedKind)); }
bool isPlanChangedError(const base::Error& e) { return e.Is(kPlanChangedKind); }

// 1062 is MySQL's error number for a duplicate entry in a unique key.
bool isDuplicateKeyError(const base::Error& e) { return e.code == 1062; }

// Shares its digest with the shifts module's cancel tokens, so a change to that function also
// changes plan fingerprints, and previews taken before the change would no longer match.
std::string sha256Hex(std::string_view text) { return shifts::cancelTokenDigest(text); }

// ---- loaders -----------------------------------------------------------------------------------

std::string shiftPlanPlaceholders(size_t n) {
  // Three ids give "?,?,?". Zero gives an empty string, which would make "IN ()" invalid SQL, so
  // the loaders return early on an empty id list.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

database::Args shiftPlanArgs(const std::vector<int64_t>& ids) {
  database::Args out;
  out.reserve(ids.size());
  for (int64_t id : ids) out.emplace_back(id);
  return out;
}

// The condition is pasted into the SQL, so values belong in args and the condition should hold
// nothing but fixed text and placeholders. It adds no filter of its own: callers must ask for the
// food bank and for deleted_at themselves. A missing row comes back as an error that
// shifts::isNoRows recognises.
base::Result<shifts::Shift> queryShiftPlanShift(shiftPlanQueryer& q, std::string_view condition,
                                                const database::Args& args) {
  auto row = q.QueryRow(fmt::format("SELECT {} FROM shifts WHERE {}", shifts::kShiftColumns, condition), args);
  return shifts::scanShiftRow(row);
}

// The same contract as queryShiftPlanShift, except that finding no rows gives an empty list
// instead of an error.
base::Result<std::vector<shifts::Shift>> queryShiftPlanShifts(shiftPlanQueryer& q, std::string_view condition,
                                                              const database::Args& args) {
  auto rows = q.Query(fmt::format("SELECT {} FROM shifts WHERE {}", shifts::kShiftColumns, condition), args);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) { return shifts::scanShiftRow(r); });
}

// Reads the signups of the given shifts. The order by id matters beyond display:
// computeShiftDeletionPlan handles a shift's signups in this order, so lower ids take the last
// free places on a target, and the fingerprint depends on it too. The lock suffix comes last,
// after ORDER BY, as the SQL syntax requires.
base::Result<std::vector<shiftPlanSignup>> queryShiftPlanSignups(shiftPlanQueryer& q,
                                                                 const std::vector<int64_t>& shiftIDs,
                                                                 std::string_view lockSuffix) {
  std::vector<shiftPlanSignup> out;
  if (shiftIDs.empty()) return out;
  auto rows = q.Query(fmt::format("SELECT id, idshift, idvolunteer, idAnonymousVolunteer, minutes_volunteered "
                                  "FROM volunteer_shifts WHERE idshift IN ({}) ORDER BY id{}",
                                  shiftPlanPlaceholders(shiftIDs.size()), lockSuffix),
                      shiftPlanArgs(shiftIDs));
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<shiftPlanSignup> {
    shiftPlanSignup s;
    if (auto st = r.Scan(s.ID, s.ShiftID, s.VolunteerID, s.AnonID, s.Minutes); !st) return base::Fail(st.error());
    return s;
  });
}

// Adds profile volunteers to the map under the key that personKey() builds for their signups; the
// two formats must stay the same or lookups fall back to placeholders. An id without a row is left
// out without an error.
base::Status loadShiftPlanProfilePeople(shiftPlanQueryer& q, const std::vector<int64_t>& ids, shiftPlanPeople& out) {
  if (ids.empty()) return {};
  auto rows = q.Query(fmt::format("SELECT id, FirstName, LastName, email, emailAlertsEnabled, isActive FROM volunteer "
                                  "WHERE id IN ({})",
                                  shiftPlanPlaceholders(ids.size())),
                      shiftPlanArgs(ids));
  if (!rows) return base::Fail(rows.error());
  return database::EachRow(*rows, [&](database::rowScanner& r) -> base::Status {
    shiftPlanPerson p;
    std::optional<std::string> email;
    int64_t alerts = 0, active = 0;
    if (auto st = r.Scan(p.VolunteerID, p.FirstName, p.LastName, email, alerts, active); !st) return st;
    // A NULL address is stored as empty text, which notifyStatus() reports as no address.
    p.Email = email.value_or("");
    p.EmailAlerts = alerts != 0;
    p.IsActive = active != 0;
    p.Key = "v" + std::to_string(p.VolunteerID);
    out[p.Key] = std::move(p);
    return {};
  });
}

// The anonymous counterpart of the profile loader, adding to the same map under "a" keys, which
// cannot collide with the "v" keys.
base::Status loadShiftPlanAnonymousPeople(shiftPlanQueryer& q, const std::vector<int64_t>& ids,
                                          shiftPlanPeople& out) {
  if (ids.empty()) return {};
  auto rows = q.Query(fmt::format("SELECT id, first_name, last_name, email, email_consent_status, is_active, "
                                  "linked_volunteer_id FROM anonymous_volunteers WHERE id IN ({})",
                                  shiftPlanPlaceholders(ids.size())),
                      shiftPlanArgs(ids));
  if (!rows) return base::Fail(rows.error());
  return database::EachRow(*rows, [&](database::rowScanner& r) -> base::Status {
    shiftPlanPerson p;
    std::optional<std::string> email;
    int64_t active = 0;
    std::optional<int64_t> linked;
    if (auto st = r.Scan(p.AnonymousVolunteerID, p.FirstName, p.LastName, email, p.ConsentStatus, active, linked);
        !st) {
      return st;
    }
    p.Anonymous = true;
    p.Email = email.value_or("");
    p.IsActive = active != 0;
    // A link to a profile volunteer marks the record as upgraded, and notifyStatus() then no
    // longer counts it as reachable by email.
    p.Upgraded = linked.has_value();
    p.Key = "a" + std::to_string(p.AnonymousVolunteerID);
    out[p.Key] = std::move(p);
    return {};
  });
}

// Collects each person once, however many signups they have, then loads the two kinds with one
// query each. Signups with neither id have nothing to look up and get a placeholder later.
base::Result<shiftPlanPeople> queryShiftPlanPeople(shiftPlanQueryer& q, const std::vector<shiftPlanSignup>& signups) {
  std::set<std::string> seen;
  std::vector<int64_t> profiles, anonymous;
  for (const auto& s : signups) {
    if (!seen.insert(s.personKey()).second) continue;
    if (s.VolunteerID) {
      profiles.push_back(*s.VolunteerID);
    } else if (s.AnonID) {
      anonymous.push_back(*s.AnonID);
    }
  }
  shiftPlanPeople people;
  if (auto st = loadShiftPlanProfilePeople(q, profiles, people); !st) return base::Fail(st.error());
  if (auto st = loadShiftPlanAnonymousPeople(q, anonymous, people); !st) return base::Fail(st.error());
  return people;
}

// Maps each shift to the set of people on it. The size of the set is what planShiftMove compares
// with the capacity, so two rows for the same person fill one place. A shift without signups has
// no entry.
base::Result<shiftPlanRoster> queryShiftPlanRoster(shiftPlanQueryer& q, const std::vector<int64_t>& shiftIDs,
                                                   std::string_view lockSuffix) {
  shiftPlanRoster roster;
  if (shiftIDs.empty()) return roster;
  auto rows = q.Query(fmt::format("SELECT id, idshift, idvolunteer, idAnonymousVolunteer FROM volunteer_shifts "
                                  "WHERE idshift IN ({}) ORDER BY id{}",
                                  shiftPlanPlaceholders(shiftIDs.size()), lockSuffix),
                      shiftPlanArgs(shiftIDs));
  if (!rows) return base::Fail(rows.error());
  auto st = database::EachRow(*rows, [&](database::rowScanner& r) -> base::Status {
    shiftPlanSignup s;
    if (auto scanned = r.Scan(s.ID, s.ShiftID, s.VolunteerID, s.AnonID); !scanned) return scanned;
    roster[s.ShiftID].insert(s.personKey());
    return {};
  });
  if (!st) return base::Fail(st.error());
  return roster;
}

// Finds the time windows in which the signed-up people are already busy, keyed by person. Shifts
// that have ended or been deleted do not count. planShiftMove checks these windows and adds to
// them as it assigns moves.
base::Result<shiftPlanCommitments> queryShiftPlanCommitments(shiftPlanQueryer& q,
                                                             const std::vector<shiftPlanSignup>& signups,
                                                             const std::vector<shifts::Shift>& affected,
                                                             int64_t now) {
  std::set<int64_t> affectedIDs;
  for (const auto& s : affected) affectedIDs.insert(s.ShiftID);
  std::vector<int64_t> volunteers, anonymous;
  std::set<int64_t> seenV, seenA;
  for (const auto& s : signups) {
    if (s.VolunteerID) {
      if (seenV.insert(*s.VolunteerID).second) volunteers.push_back(*s.VolunteerID);
    } else if (s.AnonID) {
      if (seenA.insert(*s.AnonID).second) anonymous.push_back(*s.AnonID);
    }
  }
  shiftPlanCommitments out;
  // With nobody to look up there would be no conditions, and the query would end in "AND ()".
  if (volunteers.empty() && anonymous.empty()) return out;
  std::vector<std::string> conditions;
  if (!volunteers.empty()) {
    conditions.push_back(fmt::format("vs.idvolunteer IN ({})", shiftPlanPlaceholders(volunteers.size())));
  }
  if (!anonymous.empty()) {
    conditions.push_back(fmt::format("vs.idAnonymousVolunteer IN ({})", shiftPlanPlaceholders(anonymous.size())));
  }
  // The arguments must follow the placeholders: first the time, then the volunteer ids, then the
  // anonymous ids, in the order the conditions were added.
  database::Args args = database::makeArgs(now);
  for (int64_t id : volunteers) args.emplace_back(id);
  for (int64_t id : anonymous) args.emplace_back(id);
  // Every food bank counts: a person cannot be in two places at once.
  auto rows = q.Query(fmt::format("SELECT vs.id, vs.idvolunteer, vs.idAnonymousVolunteer, s.id, s.startUnix, "
                                  "s.endUnix FROM volunteer_shifts vs JOIN shifts s ON s.id = vs.idshift AND "
                                  "s.deleted_at IS NULL WHERE s.endUnix > ? AND ({})",
                                  fmt::join(conditions, " OR ")),
                      args);
  if (!rows) return base::Fail(rows.error());
  auto st = database::EachRow(*rows, [&](database::rowScanner& r) -> base::Status {
    shiftPlanSignup s;
    shiftPlanWindow w;
    if (auto scanned = r.Scan(s.ID, s.VolunteerID, s.AnonID, w.ShiftID, w.StartUnix, w.EndUnix); !scanned) {
      return scanned;
    }
    // Shifts about to be deleted must not block their own replacement. Without this, a signup on a
    // 10:00 to 12:00 shift could not move to one from 11:00 to 13:00, because the old shift would
    // look like a clash.
    if (affectedIDs.contains(w.ShiftID)) return {};
    out[s.personKey()].push_back(w);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Gives the instant of local midnight on the day that holds the given instant; a null zone means
// the local zone. In UTC, 200000 falls in the day that starts at 172800. The midnight is converted
// back through the zone because the offset may differ from the one at the given instant when
// clocks change that day.
int64_t shiftPlanDayStart(int64_t instant, const date::time_zone* zone) {
  if (zone == nullptr) zone = base::LocalZone();
  const auto local = zone->to_local(std::chrono::sys_seconds{std::chrono::seconds{instant}});
  const auto midnight = date::floor<date::days>(local);
  return shifts::localToUnix(std::chrono::duration_cast<std::chrono::seconds>(midnight.time_since_epoch()), zone);
}

// Uses the recorded minutes where there are any and the full shift length otherwise. For a shift
// of 7200 seconds, one signup with 45.5 minutes and one without a record give 45.5 + 120 = 165.5.
// A recorded zero counts as zero, not as missing.
double shiftPlanRecordedMinutes(const shifts::Shift& shift, const std::vector<shiftPlanSignup>& signups) {
  double sum = 0;
  for (const auto& s : signups) {
    sum += s.Minutes ? *s.Minutes : static_cast<double>(shift.EndUnix - shift.StartUnix) / 60.0;
  }
  return std::round(sum * 100.0) / 100.0;  // std::round goes half away from zero
}

// ---- the request -------------------------------------------------------------------------------

namespace {

std::string normalised(std::string_view s) {
  std::string out = trimmed(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

template <class J>
std::optional<int64_t> optionalInt(const J& j, std::string_view key) {
  // A missing key and an explicit null both mean "not given"; anything else must pass
  // http::intValue, which receives the key along with the value.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return http::intValue<int64_t>(*it, key);
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, ShiftMoveOverride& o) {
  o.SourceShiftID = http::intField<int64_t>(j, "source_shift_id");
  o.TargetShiftID = http::intField<int64_t>(j, "target_shift_id");
}

// Reads the shape and types of the body; rules that link several fields are left to validate().
void from_json(const nlohmann::ordered_json& j, ShiftDeleteRequest& r) {
  if (!j.is_object()) http::refuseBody("the body must be a JSON object");
  r.Scope = http::textField(j, "scope", http::varchar(32));
  r.EndsUnix = optionalInt(j, "ends_unix");
  r.VolunteerHandling = http::textField(j, "volunteer_handling", http::varchar(32));
  r.MoveToShiftID = optionalInt(j, "move_to_shift_id");
  // Cleared first so that decoding into a used object does not keep old entries. A null or missing
  // list then means no overrides.
  r.MoveOverrides.clear();
  if (auto it = j.find("move_overrides"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) http::refuseField("move_overrides", "must be a list");
    for (const auto& o : *it) r.MoveOverrides.push_back(o.get<ShiftMoveOverride>());
  }
}

void from_json(const nlohmann::ordered_json& j, ShiftDeleteExpected& e) {
  if (!j.is_object()) http::refuseField("expected", "must be an object");
  e.Shifts = http::intField<int64_t>(j, "shifts");
  e.Signups = http::intField<int64_t>(j, "signups");
  e.Moved = http::intField<int64_t>(j, "moved");
  // A client that sends no fingerprint gets an empty one, and matches() then compares the counts
  // alone.
  e.Fingerprint = http::optionalTextField(j, "fingerprint", http::varchar(64)).value_or("");
}

// Compares a fresh plan with what the client saw. The counts are checked even when a fingerprint
// is given. Counts alone can agree for different plans: with two signups and one free place, "1
// moved" is true whichever person gets the place, while the fingerprint tells the two apart.
bool matches(const ShiftDeletePlan& p, const ShiftDeleteExpected& e) {
  if (!e.Fingerprint.empty() && e.Fingerprint != p.Fingerprint) return false;
  return p.Shifts == e.Shifts && p.Signups == e.Signups && p.Moved == e.Moved;
}

// Normalises the fields in place and then checks them, so it must run before any code that
// compares Scope or VolunteerHandling with the lower-case literals. Blank handling becomes
// "cancel". An end date outside end_repeat, or a move target with "cancel", is not refused;
// planning does not read it.
base::Status ShiftDeleteRequest::validate() {
  Scope = normalised(Scope);
  VolunteerHandling = normalised(VolunteerHandling);
  if (VolunteerHandling.empty()) VolunteerHandling = "cancel";
  if (Scope != "single" && Scope != "following" && Scope != "end_repeat") {
    return base::Fail(newShiftPlanError("invalid_scope", "scope must be single, following or end_repeat."));
  }
  // planShiftDeletion dereferences EndsUnix for this scope and relies on this check.
  if (Scope == "end_repeat" && !EndsUnix) {
    return base::Fail(newShiftPlanError("ends_unix_required", "Ending a repeat needs the date of the last shift."));
  }
  if (VolunteerHandling != "cancel" && VolunteerHandling != "move") {
    return base::Fail(newShiftPlanError("invalid_volunteer_handling", "volunteer_handling must be cancel or move."));
  }
  if (VolunteerHandling == "move" && (!MoveToShiftID || *MoveToShiftID <= 0)) {
    return base::Fail(newShiftPlanError("move_target_required", "Choose the shift to move volunteers to."));
  }
  if (MoveOverrides.empty()) return {};
  // Overrides make sense where many dates are moved at once; a single move already names its one
  // target.
  if (VolunteerHandling == "move" && Scope != "single") {
    std::set<int64_t> seen;
    for (const auto& o : MoveOverrides) {
      // A target of 0 is allowed and means "cancel this date instead of moving it"; negative
      // targets are refused.
      if (o.SourceShiftID <= 0 || o.TargetShiftID < 0) {
        return base::Fail(
            newShiftPlanError("move_override_target_invalid", "A changed date names a shift that does not exist."));
      }
      // Overrides end up in a map keyed by source shift, where a second entry would silently
      // replace the first.
      if (!seen.insert(o.SourceShiftID).second) {
        return base::Fail(newShiftPlanError("move_override_duplicate",
                                            fmt::format("Shift {} was changed more than once.", o.SourceShiftID)));
      }
    }
    return {};
  }
  return base::Fail(newShiftPlanError("move_overrides_not_allowed",
                                      "Individual dates can only be changed when moving a series."));
}

// ---- the plan ----------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const ShiftDeletePlan& p) {
  // Optional times and ids become null rather than being dropped, so the keys stay the same for
  // every plan.
  auto opt = [](const std::optional<int64_t>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  // The per-signup decisions, the people and the loaded shifts stay on the server; clients see
  // them as totals, row counts and the fingerprint.
  j = nlohmann::ordered_json::object();
  j["scope"] = p.Scope;
  j["volunteer_handling"] = p.VolunteerHandling;
  j["shifts"] = p.Shifts;
  j["volunteers"] = p.Volunteers;
  j["signups"] = p.Signups;
  j["moved"] = p.Moved;
  j["cancelled"] = p.Cancelled;
  j["will_email"] = p.WillEmail;
  j["unreachable"] = nlohmann::ordered_json::array();
  for (const auto& u : p.Unreachable) j["unreachable"].push_back(u);
  j["warnings"] = nlohmann::ordered_json::array();
  for (const auto& w : p.Warnings) j["warnings"].push_back(w);
  j["hours_removed_minutes"] = p.HoursRemovedMinutes;
  j["repeat_bits"] = p.RepeatBits;
  j["ends_unix"] = opt(p.EndsUnix);
  j["last_kept_start_unix"] = opt(p.LastKeptStartUnix);
  j["rows"] = nlohmann::ordered_json::array();
  for (const auto& r : p.Rows) {
    nlohmann::ordered_json row;
    row["shift_id"] = r.ShiftID;
    row["role"] = r.Role;
    row["start_unix"] = r.StartUnix;
    row["end_unix"] = r.EndUnix;
    row["signups"] = r.Signups;
    row["outcome"] = r.Outcome;
    row["target_shift_id"] = opt(r.TargetShiftID);
    row["target_start_unix"] = opt(r.TargetStartUnix);
    row["moved"] = r.Moved;
    row["cancelled"] = r.Cancelled;
    row["cancelled_conflict"] = r.CancelledConflict;
    row["cancelled_capacity"] = r.CancelledCapacity;
    row["cancelled_no_match"] = r.CancelledNoMatch;
    row["cancelled_by_admin"] = r.CancelledByAdmin;
    row["override"] = r.Override;
    row["target_role"] = r.TargetRole;
    row["target_end_unix"] = opt(r.TargetEndUnix);
    j["rows"].push_back(std::move(row));
  }
  j["fingerprint"] = p.Fingerprint;
}

// Picks where a deleted shift's signups go by default. A series move takes the first target
// starting on or after local midnight of the deleted shift's day, so a 09:00 target can serve a
// 14:00 shift on the same day. There is no upper limit: without a target that day, the next later
// one is used. TargetInstances must be sorted by start, and the returned pointer is valid while
// this input is unchanged.
const shifts::Shift* shiftPlanInput::targetFor(const shifts::Shift& deleted) const {
  if (Scope == "single") return TargetInstances.empty() ? nullptr : &TargetInstances.front();
  const int64_t dayStart = shiftPlanDayStart(deleted.StartUnix, Loc);
  for (const auto& t : TargetInstances) {
    if (t.StartUnix >= dayStart) return &t;
  }
  return nullptr;
}

namespace {

std::vector<int64_t> shiftPlanIDs(const std::vector<shifts::Shift>& shifts) {
  std::vector<int64_t> ids;
  ids.reserve(shifts.size());
  for (const auto& s : shifts) ids.push_back(s.ShiftID);
  return ids;
}

base::Error moveOverrideTargetInvalid(int64_t deletedShiftID) {
  return newShiftPlanError("move_override_target_invalid",
                           fmt::format("The shift chosen for shift {} is not available: it must be upcoming, not "
                                       "deleted, and not one of the shifts being deleted.",
                                       deletedShiftID));
}

// Loads the targets chosen for individual dates into in.Overrides and in.OverrideTargets. It needs
// in.Affected to be filled, because a target that is itself being deleted has to be refused.
base::Status loadShiftPlanOverrides(shiftPlanQueryer& q, const shifts::Shift& source, const ShiftDeleteRequest& req,
                                    std::string_view lock, shiftPlanInput& in) {
  std::set<int64_t> affected;
  for (const auto& s : in.Affected) affected.insert(s.ShiftID);
  for (const auto& o : req.MoveOverrides) {
    // An override for a shift outside this deletion has no effect and is not an error.
    if (!affected.contains(o.SourceShiftID)) continue;
    in.Overrides[o.SourceShiftID] = o.TargetShiftID;
    // Zero means cancel and has no shift to load. A target shared by several dates was checked the
    // first time and is not read again.
    if (o.TargetShiftID == 0 || in.OverrideTargets.contains(o.TargetShiftID)) continue;
    if (affected.contains(o.TargetShiftID)) return base::Fail(moveOverrideTargetInvalid(o.SourceShiftID));
    auto t = queryShiftPlanShift(q, fmt::format("id = ? AND foodbankID = ? AND deleted_at IS NULL{}", lock),
                                 database::makeArgs(o.TargetShiftID, source.FoodbankID));
    if (!t) {
      if (shifts::isNoRows(t.error())) return base::Fail(moveOverrideTargetInvalid(o.SourceShiftID));
      return base::Fail(t.error());
    }
    if (in.Now >= t->StartUnix) return base::Fail(moveOverrideTargetInvalid(o.SourceShiftID));
    in.OverrideTargets.emplace(o.TargetShiftID, std::move(*t));
  }
  return {};
}

// Checks the requested target and fills in the move part of the input: target shifts, overrides,
// roster and commitments. For a single deletion the target is that one shift; for a series the
// requested shift merely identifies the target series, whose upcoming shifts become the targets.
base::Status loadShiftPlanMoveTarget(shiftPlanQueryer& q, const shifts::Shift& source, const ShiftDeleteRequest& req,
                                     std::string_view lock, shiftPlanInput& in) {
  const int64_t targetID = req.MoveToShiftID.value_or(0);
  auto notFound = [] {
    return base::Fail(newShiftPlanError("move_target_not_found", "The shift to move volunteers to no longer exists."));
  };
  // This first read leaves deleted_at out of its condition and takes no lock; it decides which
  // refusal applies before any target row is locked.
  auto target = queryShiftPlanShift(q, "id = ? AND foodbankID = ?", database::makeArgs(targetID, source.FoodbankID));
  if (!target) {
    if (shifts::isNoRows(target.error())) return notFound();
    return base::Fail(target.error());
  }
  if (target->DeletedAt) return notFound();
  if (target->ShiftID == source.ShiftID) {
    return base::Fail(
        newShiftPlanError("move_target_is_source", "Volunteers cannot be moved to the shift being deleted."));
  }
  if (in.Scope == "single") {
    if (in.Now >= target->StartUnix) {
      return base::Fail(
          newShiftPlanError("move_target_past", "Volunteers can only be moved to a shift that has not started."));
    }
    // Under commit the row is read again with its lock, and that version replaces the first, so
    // the capacity and times used for planning are the locked ones. A target deleted between the
    // two reads is reported as not found.
    if (!lock.empty()) {
      auto locked = queryShiftPlanShift(q, fmt::format("id = ? AND foodbankID = ? AND deleted_at IS NULL{}", lock),
                                        database::makeArgs(targetID, source.FoodbankID));
      if (!locked) {
        if (shifts::isNoRows(locked.error())) return notFound();
        return base::Fail(locked.error());
      }
      target = std::move(locked);
    }
    in.TargetInstances = {*target};
  } else {
    auto notRepeating = [] {
      return base::Fail(
          newShiftPlanError("move_target_not_repeating", "Only a repeating shift can receive a series."));
    };
    if (!isRepeatingShift(*target)) return notRepeating();
    if (*target->RepeatID == source.RepeatID.value_or(0)) {
      return base::Fail(newShiftPlanError("move_target_same_series",
                                          "Volunteers cannot be moved within the series being deleted."));
    }
    std::optional<int64_t> endsUnix, deletedAt;
    auto st = q.QueryRow("SELECT ends_unix, deleted_at FROM shift_repeat_table WHERE id = ?", *target->RepeatID)
                  .Scan(endsUnix, deletedAt);
    if (!st) {
      if (shifts::isNoRows(st.error())) return notRepeating();
      return base::Fail(st.error());
    }
    if (deletedAt) return notRepeating();
    // The order by startUnix is required by targetFor(), which takes the first match.
    auto instances = queryShiftPlanShifts(
        q,
        fmt::format("repeat_id = ? AND foodbankID = ? AND deleted_at IS NULL AND startUnix > ? ORDER BY startUnix{}",
                    lock),
        database::makeArgs(*target->RepeatID, source.FoodbankID, in.Now));
    if (!instances) return base::Fail(instances.error());
    for (auto& i : *instances) {
      // The end is inclusive: with an end of 5000, a shift starting at 5000 still receives signups
      // and one starting at 5001 does not.
      if (!endsUnix || i.StartUnix <= *endsUnix) in.TargetInstances.push_back(std::move(i));
    }
  }
  if (auto st = loadShiftPlanOverrides(q, source, req, lock, in); !st) return st;

  std::vector<int64_t> possible = shiftPlanIDs(in.TargetInstances);
  for (const auto& [id, _] : in.OverrideTargets) possible.push_back(id);  // ascending: the map's order
  // Without signups or without targets there is nothing to place, so the roster and commitments
  // stay empty and their queries are skipped.
  if (!in.Signups.empty() && !possible.empty()) {
    auto roster = queryShiftPlanRoster(q, possible, lock);
    if (!roster) return base::Fail(roster.error());
    in.TargetRoster = std::move(*roster);
    auto commitments = queryShiftPlanCommitments(q, in.Signups, in.Affected, in.Now);
    if (!commitments) return base::Fail(commitments.error());
    in.Commitments = std::move(*commitments);
  }
  return {};
}

// Decides one signup's fate and, on success, records it in the roster and commitments, so later
// signups in the same plan see the place taken and the person busy. The order of checks sets the
// reported reason: someone with a clash on a full target is "cancelled_conflict", not
// "cancelled_capacity".
std::string planShiftMove(const shiftPlanSignup& signup, const shifts::Shift* target, shiftPlanRoster& roster,
                          shiftPlanCommitments& commitments) {
  if (target == nullptr) return "cancelled_no_match";
  const std::string key = signup.personKey();
  auto& onTarget = roster[target->ShiftID];
  if (onTarget.contains(key)) return "cancelled_conflict";
  auto& windows = commitments[key];
  for (const auto& w : windows) {
    // Touching shifts do not overlap: a window of 900 to 1000 and a target of 1000 to 1200 pass,
    // while a window ending at 1001 conflicts.
    if (w.StartUnix < target->EndUnix && target->StartUnix < w.EndUnix) return "cancelled_conflict";
  }
  // With a maximum of 3, the third person is accepted while the set holds 2, and the fourth is
  // refused because 3 >= 3.
  if (static_cast<int64_t>(onTarget.size()) >= target->MaxVolunteers) return "cancelled_capacity";
  onTarget.insert(key);
  windows.push_back({target->ShiftID, target->StartUnix, target->EndUnix});
  return "moved";
}

}  // namespace

// Turns the loaded input into a plan without touching the database, so the same input gives the
// same plan and fingerprint; a commit relies on this when it is compared with its preview. The
// roster and commitments are copied because planning each signup changes them.
ShiftDeletePlan computeShiftDeletionPlan(const shiftPlanInput& in) {
  shiftPlanRoster roster = in.TargetRoster;
  shiftPlanCommitments commitments = in.Commitments;
  ShiftDeletePlan p;
  p.Scope = in.Scope;
  p.VolunteerHandling = in.Handling;
  p.Shifts = static_cast<int64_t>(in.Affected.size());
  p.Signups = static_cast<int64_t>(in.Signups.size());
  p.RepeatBits = in.RepeatBits;
  p.EndsUnix = in.EndsUnix;
  p.LastKeptStartUnix = in.LastKeptStartUnix;
  for (const auto& s : in.Affected) p.ShiftsByID[s.ShiftID] = s;
  for (const auto& s : in.TargetInstances) p.ShiftsByID[s.ShiftID] = s;
  for (const auto& [id, s] : in.OverrideTargets) p.ShiftsByID[id] = s;
  // Groups signups by shift while keeping their id order. The pointers refer to in.Signups, which
  // stays untouched for the whole call.
  std::map<int64_t, std::vector<const shiftPlanSignup*>> byShift;
  for (const auto& s : in.Signups) byShift[s.ShiftID].push_back(&s);

  for (const auto& shift : in.Affected) {
    ShiftDeleteRow row;
    row.ShiftID = shift.ShiftID;
    row.Role = shift.Role;
    row.StartUnix = shift.StartUnix;
    row.EndUnix = shift.EndUnix;
    const auto& signups = byShift[shift.ShiftID];
    row.Signups = static_cast<int64_t>(signups.size());

    const shifts::Shift* target = nullptr;
    bool overrideCancel = false;
    if (in.Handling == "move") {
      // An override takes precedence over the automatic match. If its target is not among the
      // loaded ones, the target stays null and the signups become "cancelled_no_match".
      if (auto o = in.Overrides.find(shift.ShiftID); o != in.Overrides.end()) {
        if (o->second == 0) {
          overrideCancel = true;
          row.Override = "cancel";
        } else {
          row.Override = "target";
          if (auto t = in.OverrideTargets.find(o->second); t != in.OverrideTargets.end()) target = &t->second;
        }
      } else {
        target = in.targetFor(shift);
      }
      if (target != nullptr) {
        row.TargetShiftID = target->ShiftID;
        row.TargetStartUnix = target->StartUnix;
        row.TargetEndUnix = target->EndUnix;
        row.TargetRole = target->Role;
      }
    }

    for (const auto* s : signups) {
      const std::string key = s->personKey();
      // People are stored once per key, so a person on five deleted shifts counts as five signups
      // but one volunteer, and is counted once for email.
      if (!p.People.contains(key)) {
        auto person = in.People.find(key);
        p.People[key] = person != in.People.end() ? person->second : placeholderPerson(*s);
      }
      std::string outcome;
      if (overrideCancel) {
        outcome = "cancelled_by_admin";
      } else if (in.Handling == "cancel") {
        outcome = "cancelled";
      } else {
        outcome = planShiftMove(*s, target, roster, commitments);
      }
      PlannedShiftSignup planned{.SignupID = s->ID,
                                 .SourceShiftID = shift.ShiftID,
                                 .PersonKey = key,
                                 .VolunteerID = s->VolunteerID,
                                 .AnonymousVolunteerID = s->AnonID,
                                 .Outcome = outcome,
                                 .TargetShiftID = std::nullopt};
      // The target is set on moved signups alone; applyShiftPlanMoves_TX skips those without one.
      // The row still shows its target when nobody could be moved there.
      if (outcome == "moved") {
        planned.TargetShiftID = target->ShiftID;
        ++row.Moved;
        ++p.Moved;
      } else {
        ++row.Cancelled;
        ++p.Cancelled;
        if (outcome == "cancelled_conflict") ++row.CancelledConflict;
        if (outcome == "cancelled_capacity") ++row.CancelledCapacity;
        if (outcome == "cancelled_no_match") ++row.CancelledNoMatch;
        if (outcome == "cancelled_by_admin") ++row.CancelledByAdmin;
      }
      p.PlannedSignups.push_back(std::move(planned));
    }
    // The empty case must come first, because 0 moved of 0 signups would otherwise read as
    // "moved". Two moved out of three signups give "mixed".
    if (row.Signups == 0) {
      row.Outcome = "none";
    } else if (row.Moved == row.Signups) {
      row.Outcome = "moved";
    } else if (row.Moved == 0) {
      row.Outcome = "cancelled";
    } else {
      row.Outcome = "mixed";
    }
    p.Rows.push_back(std::move(row));
  }

  p.Volunteers = static_cast<int64_t>(p.People.size());
  std::vector<const shiftPlanPerson*> people;
  for (const auto& [_, person] : p.People) people.push_back(&person);
  fillShiftPlanReach(people, p.WillEmail, p.Unreachable);
  // Deleting a shift that has already started also takes away its volunteered minutes, so the plan
  // warns and shows how many. PastShift is set for the single scope alone, as series deletions
  // leave started shifts out.
  if (in.PastShift && in.Affected.size() == 1) {
    p.Warnings.push_back("past_shift_hours_removed");
    std::vector<shiftPlanSignup> own;
    for (const auto* s : byShift[in.Affected.front().ShiftID]) own.push_back(*s);
    p.HoursRemovedMinutes = shiftPlanRecordedMinutes(in.Affected.front(), own);
  }
  // This has to follow the loop, since the digest covers the finished rows and signups.
  p.Fingerprint = shiftPlanFingerprint(p);
  return p;
}

// Condenses the decisions into one digest. Cancelling signup 9 of volunteer 7 on shift 5 gives
// "single|cancel|s5|9:v7:5:cancelled:0", where 0 stands for no target. Names, times and addresses
// are left out, so editing them does not invalidate a preview unless an outcome changes. Altering
// the format or the order changes the digest for the same plan.
std::string shiftPlanFingerprint(const ShiftDeletePlan& p) {
  std::string text = p.Scope + "|" + p.VolunteerHandling;
  for (const auto& r : p.Rows) text += fmt::format("|s{}", r.ShiftID);
  for (const auto& s : p.PlannedSignups) {
    text += fmt::format("|{}:{}:{}:{}:{}", s.SignupID, s.PersonKey, s.SourceShiftID, s.Outcome,
                        s.TargetShiftID.value_or(0));
  }
  return sha256Hex(text);
}

// Gathers the input in dependency order and hands it to computeShiftDeletionPlan. The same path
// serves previews and commits; with lock set, the reads of shifts, signups and rosters that take
// the suffix also lock their rows. It modifies its arguments: req is normalised and source may get
// its repeat loaded.
base::Result<ShiftDeletePlan> planShiftDeletion(shiftPlanQueryer& q, shifts::Shift& source, ShiftDeleteRequest& req,
                                                int64_t now, bool lock) {
  if (auto st = req.validate(); !st) return base::Fail(st.error());
  const std::string_view suffix = lock ? kLockSuffix : std::string_view();
  shiftPlanInput in;
  in.Now = now;
  in.Loc = source.generationTimezone();
  in.Scope = req.Scope;
  in.Handling = req.VolunteerHandling;
  const bool repeating = isRepeatingShift(source);
  if (in.Scope != "single" && !repeating) {
    return base::Fail(newShiftPlanError("not_repeating",
                                        "Only a repeating shift can delete following shifts or end its repeat."));
  }
  if (repeating) {
    // A missing repeat row is tolerated and leaves RepeatBits at its default; any other error
    // stops planning.
    if (auto st = source.LoadRepeat(); !st && !shifts::isNoRows(st.error())) return base::Fail(st.error());
    if (source.Repeat) in.RepeatBits = source.Repeat->RepeatBits;
  }

  if (in.Scope == "single") {
    // The source is used as the caller passed it, without another read. If it has been deleted
    // meanwhile, the commit notices when its soft delete updates no row.
    in.Affected = {source};
    in.PastShift = now >= source.StartUnix;
  } else {
    // "following" includes the source's own start, while end_repeat keeps a shift that starts
    // exactly at the given end. Both also require a start after now: with a source starting at
    // 1000 and now at 1500, "following" begins with the first shift after 1500.
    const int64_t after = in.Scope == "following" ? source.StartUnix : *req.EndsUnix;
    const std::string_view op = in.Scope == "following" ? ">=" : ">";
    auto affected = queryShiftPlanShifts(
        q,
        fmt::format("repeat_id = ? AND foodbankID = ? AND deleted_at IS NULL AND startUnix {} ? AND startUnix > ? "
                    "ORDER BY startUnix{}",
                    op, suffix),
        database::makeArgs(*source.RepeatID, source.FoodbankID, after, now));
    if (!affected) return base::Fail(affected.error());
    in.Affected = std::move(*affected);
    if (in.Scope == "following") {
      if (!in.Affected.empty()) {
        // The new end falls one second before the first deleted shift: if that starts at 5000, the
        // series ends at 4999 and keeps everything before it.
        in.EndsUnix = in.Affected.front().StartUnix - 1;
      } else {
        // With nothing left to delete, the end is just before a future source, or now if the
        // source has already started.
        in.EndsUnix = now < source.StartUnix ? source.StartUnix - 1 : now;
      }
    } else {
      in.EndsUnix = req.EndsUnix;
    }
  }
  // Finds the last shift the series keeps. MAX over no rows still returns one row, holding NULL,
  // so a series that keeps nothing leaves the value empty rather than failing.
  if (in.EndsUnix && repeating) {
    std::optional<int64_t> last;
    auto st = q.QueryRow("SELECT MAX(startUnix) FROM shifts WHERE repeat_id = ? AND foodbankID = ? AND "
                         "deleted_at IS NULL AND startUnix <= ?",
                         *source.RepeatID, source.FoodbankID, *in.EndsUnix)
                  .Scan(last);
    if (!st) return base::Fail(st.error());
    in.LastKeptStartUnix = last;
  }

  auto signups = queryShiftPlanSignups(q, shiftPlanIDs(in.Affected), suffix);
  if (!signups) return base::Fail(signups.error());
  in.Signups = std::move(*signups);
  auto people = queryShiftPlanPeople(q, in.Signups);
  if (!people) return base::Fail(people.error());
  in.People = std::move(*people);

  // This comes last because the target checks need the affected shifts, and the commitments need
  // the signups as well.
  if (in.Handling == "move") {
    if (auto st = loadShiftPlanMoveTarget(q, source, req, suffix, in); !st) return base::Fail(st.error());
  }
  return computeShiftDeletionPlan(in);
}

}  // namespace shiftPlanning
