// The update plan: what an edit of one shift, or of the rest of its series, does to each instance
// (new role, bounds and times), which instances are blocked by a shift on their new slot, which
// signups a smaller maximum releases, who is told, and the plan's fingerprint.
#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "base/local_time.h"
#include "base/quote.h"
#include "http/bind.h"
#include "shiftPlanning/shiftPlanning.h"

namespace shiftPlanning {

// ---- texts of times ------------------------------------------------------------------------------

namespace {

constexpr std::array<const char*, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

date::local_seconds localOf(int64_t t, const date::time_zone* zone) {
  if (zone == nullptr) zone = base::LocalZone();
  return zone->to_local(std::chrono::sys_seconds{std::chrono::seconds{t}});
}

std::string trimmedText(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\n\r\f\v");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Gives text such as Thu, Jan 1 for time 0 in UTC. The day is the one on the zone's calendar, so
// the same instant can give another day in another zone.
std::string formatShiftDay(int64_t start, const date::time_zone* zone) {
  const auto day = date::floor<date::days>(localOf(start, zone));
  const date::year_month_day ymd{day};
  const date::weekday wd{day};
  return fmt::format("{}, {} {}", kWeekdays[wd.c_encoding()], kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<unsigned>(ymd.day()));
}

std::string formatShiftTime(int64_t t, const date::time_zone* zone) {
  const auto local = localOf(t, zone);
  const date::hh_mm_ss hms{local - date::floor<date::days>(local)};
  const int hour = static_cast<int>(hms.hours().count());
  // Hours 0 and 12 both read as 12: 0:05 gives 12:05 AM, 12:05 gives 12:05 PM, and 13:05 gives
  // 1:05 PM.
  const int twelve = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}:{:02} {}", twelve, hms.minutes().count(), hour < 12 ? "AM" : "PM");
}

std::string formatShiftWindow(int64_t start, int64_t end, const date::time_zone* zone) {
  return fmt::format("{} \u00b7 {} \u2013 {}", formatShiftDay(start, zone), formatShiftTime(start, zone),
                     formatShiftTime(end, zone));
}

std::string shiftUpdateClock(int64_t t, const date::time_zone* zone) {
  const auto local = localOf(t, zone);
  const date::hh_mm_ss hms{local - date::floor<date::days>(local)};
  return fmt::format("{:02}:{:02}", hms.hours().count(), hms.minutes().count());
}

// ---- the request -------------------------------------------------------------------------------

namespace {

// Int is the type the number is read as, while the result is widened to int64_t. A missing key and
// an explicit null both mean no value, which the plan reads as keeping the present one.
template <class Int, class J>
std::optional<int64_t> optionalIntOf(const J& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return http::intValue<Int>(*it, key);
}

}  // namespace

// Reads the shape and types of the body; validate judges the values later, when the source shift
// is known. Each optional part is reset before it is read, so a reused request object keeps
// nothing from an earlier body.
void from_json(const nlohmann::ordered_json& j, ShiftUpdateRequest& r) {
  if (!j.is_object()) http::refuseBody("the body must be a JSON object");
  r.Scope = http::textField(j, "scope", http::varchar(32));
  r.Fields = {};
  if (auto it = j.find("fields"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) http::refuseField("fields", "must be an object");
    const auto& f = *it;
    r.Fields.Role = http::optionalTextField(f, "role", http::varchar(255));
    // The bounds are INT columns.
    r.Fields.MinVolunteers = optionalIntOf<int32_t>(f, "min_volunteers");
    r.Fields.MaxVolunteers = optionalIntOf<int32_t>(f, "max_volunteers");
    r.Fields.StartUnix = optionalIntOf<int64_t>(f, "start_unix");
    r.Fields.EndUnix = optionalIntOf<int64_t>(f, "end_unix");
  }
  r.RepeatBits.reset();
  if (auto it = j.find("repeat"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) http::refuseField("repeat", "must be an object");
    r.RepeatBits = optionalIntOf<int16_t>(*it, "reapeat_bits");
  }
  r.DropOverrides.clear();
  if (auto it = j.find("drop_overrides"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) http::refuseField("drop_overrides", "must be a list");
    // An entry without signup_ids still counts as an override with an empty choice, which is
    // accepted only if its shift has nobody to release.
    for (const auto& o : *it) {
      ShiftDropOverride d;
      d.ShiftID = http::intField<int64_t>(o, "shift_id");
      if (auto ids = o.find("signup_ids"); ids != o.end() && !ids->is_null()) {
        if (!ids->is_array()) http::refuseField("signup_ids", "must be a list");
        for (const auto& id : *ids) d.SignupIDs.push_back(http::intValue<int64_t>(id, "signup_ids"));
      }
      r.DropOverrides.push_back(std::move(d));
    }
  }
}

void from_json(const nlohmann::ordered_json& j, ShiftUpdateExpected& e) {
  if (!j.is_object()) http::refuseField("expected", "must be an object");
  e.Shifts = http::intField<int64_t>(j, "shifts");
  e.Signups = http::intField<int64_t>(j, "signups");
  e.Dropped = http::intField<int64_t>(j, "dropped");
  e.Fingerprint = http::optionalTextField(j, "fingerprint", http::varchar(64)).value_or("");
}

// A fingerprint, when given, decides alone; the counts are the fallback. Two plans with 3 shifts,
// 10 signups and 1 drop match by count even if a different signup is dropped, but their
// fingerprints differ.
bool matches(const ShiftUpdatePlan& p, const ShiftUpdateExpected& e) {
  if (!e.Fingerprint.empty()) return e.Fingerprint == p.Fingerprint;
  return p.Shifts == e.Shifts && p.Signups == e.Signups && p.Dropped == e.Dropped;
}

// Changes the request as well as checking it: scope and role are trimmed and scope is lowercased,
// so the code after it can compare scope exactly. Missing fields are judged with the source
// shift's values in their place.
base::Status ShiftUpdateRequest::validate(const shifts::Shift& source) {
  Scope = trimmedText(Scope);
  // The unsigned char parameter matters: tolower has undefined behaviour for a negative char.
  std::transform(Scope.begin(), Scope.end(), Scope.begin(), [](unsigned char c) { return std::tolower(c); });
  if (Scope.empty()) Scope = "single";
  if (Scope != "single" && Scope != "following") {
    return base::Fail(newShiftPlanError("invalid_scope", "scope must be single or following."));
  }
  if (Scope == "following" && !isRepeatingShift(source)) {
    return base::Fail(newShiftPlanError("not_repeating", "Only a repeating shift can change following shifts."));
  }
  if (Fields.Role) {
    Fields.Role = trimmedText(*Fields.Role);
    if (Fields.Role->empty()) return base::Fail(newShiftPlanError("invalid_role", "A shift needs a role."));
  }
  // The bounds are checked as a pair after merging. A request with only a maximum of 3 fails when
  // the source's stored minimum is 5. Other shifts of the series are tested in
  // shiftUpdateCapacityConflict.
  const int64_t minimum = Fields.MinVolunteers.value_or(source.MinVolunteers);
  const int64_t maximum = Fields.MaxVolunteers.value_or(source.MaxVolunteers);
  if (minimum < 0 || maximum < 0 || maximum < minimum) {
    return base::Fail(
        newShiftPlanError("invalid_capacity", "The smallest number of volunteers cannot be more than the largest."));
  }
  // Merged in the same way: moving only the start to 18:00 fails if the stored end is 17:00. Equal
  // times fail too.
  if (Fields.StartUnix.value_or(source.StartUnix) >= Fields.EndUnix.value_or(source.EndUnix)) {
    return base::Fail(newShiftPlanError("invalid_times", "A shift must end after it starts."));
  }
  if (RepeatBits && *RepeatBits == 0 && isRepeatingShift(source)) {
    return base::Fail(
        newShiftPlanError("invalid_repeat_bits", "A repeating shift must repeat on at least one day."));
  }
  // One entry per shift, so a later entry cannot silently replace an earlier choice. An id outside
  // the affected shifts passes here and is skipped in resolveShiftUpdateOverrides.
  std::set<int64_t> seen;
  for (const auto& o : DropOverrides) {
    if (o.ShiftID < 1) {
      return base::Fail(
          newShiftPlanError("invalid_drop_overrides", "A changed date names a shift that does not exist."));
    }
    if (!seen.insert(o.ShiftID).second) {
      return base::Fail(newShiftPlanError("invalid_drop_overrides",
                                          fmt::format("Shift {} was changed more than once.", o.ShiftID)));
    }
  }
  return {};
}

// ---- the plan ----------------------------------------------------------------------------------

std::pair<int64_t, int64_t> shiftUpdateInput::shiftUpdateNewTimes(const shifts::Shift& instance) const {
  // With no time in the request each instance keeps its own times, even where they differ from the
  // source's.
  if (!Fields.StartUnix && !Fields.EndUnix) return {instance.StartUnix, instance.EndUnix};
  const int64_t newStart = Fields.StartUnix.value_or(Source.StartUnix);
  const int64_t newEnd = Fields.EndUnix.value_or(Source.EndUnix);
  // Only the source takes the new date; the other instances take just the clock time.
  if (instance.ShiftID == Source.ShiftID) return {newStart, newEnd};
  // The instance keeps its own date and takes the new start's wall clock, so a series keeps its
  // local time across daylight-saving changes.
  const auto* zone = Loc != nullptr ? Loc : base::LocalZone();
  const auto ownDay = date::floor<date::days>(zone->to_local(std::chrono::sys_seconds{std::chrono::seconds{instance.StartUnix}}));
  const auto startLocal = zone->to_local(std::chrono::sys_seconds{std::chrono::seconds{newStart}});
  const auto clock = startLocal - date::floor<date::days>(startLocal);
  // If the source moves from Monday 9:00 to Tuesday 10:00, a Wednesday instance at 9:00 goes to
  // Wednesday 10:00. The conversion is done for the instance's own date, because a fixed number of
  // seconds added to its start would drift by an hour across a clock change.
  const int64_t start = shifts::localToUnix((ownDay + clock).time_since_epoch(), zone);
  // The length comes from the source's new window in elapsed seconds, so an instance that had
  // another length gets this one.
  return {start, start + (newEnd - newStart)};
}

namespace {

std::string newRole(const shiftUpdateInput& in, const shifts::Shift& s) { return in.Fields.Role.value_or(s.Role); }
int64_t newCapacity(const shiftUpdateInput& in, const shifts::Shift& s) {
  return in.Fields.MaxVolunteers.value_or(s.MaxVolunteers);
}
int64_t newMinimum(const shiftUpdateInput& in, const shifts::Shift& s) {
  return in.Fields.MinVolunteers.value_or(s.MinVolunteers);
}
// Names a slot by role and start. Self-collision and occupant lookups both compare these strings,
// so both sides must be built here.
std::string shiftUpdateSlotKey(std::string_view role, int64_t start) { return fmt::format("{}|{}", role, start); }

// Compares the request with the source shift only; a field sent with its present value is not a
// change. The fixed order of the tests matters, since the list goes into the fingerprint text.
std::vector<std::string> shiftUpdateChangedFields(const shiftUpdateInput& in) {
  const auto& s = in.Source;
  const auto& f = in.Fields;
  std::vector<std::string> out;
  if (f.Role && *f.Role != s.Role) out.push_back("role");
  if (f.MinVolunteers && *f.MinVolunteers != s.MinVolunteers) out.push_back("min_volunteers");
  if (f.MaxVolunteers && *f.MaxVolunteers != s.MaxVolunteers) out.push_back("max_volunteers");
  if ((f.StartUnix && *f.StartUnix != s.StartUnix) || (f.EndUnix && *f.EndUnix != s.EndUnix)) out.push_back("time");
  if (in.StoredRepeatBits && in.RepeatBits != *in.StoredRepeatBits) out.push_back("repeat_bits");
  return out;
}

bool has(const std::vector<std::string>& v, std::string_view x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Describes the source shift, with text such as max volunteers 5 -> 3. Other instances may start
// from other values, which the summary does not show.
std::vector<std::string> shiftUpdateChangeSummary(const shiftUpdateInput& in) {
  const auto& s = in.Source;
  std::vector<std::string> out;
  for (const auto& field : in.Changed) {
    if (field == "role") {
      out.push_back(fmt::format("role {} -> {}", base::Quoted(s.Role), base::Quoted(newRole(in, s))));
    } else if (field == "min_volunteers") {
      out.push_back(fmt::format("min volunteers {} -> {}", s.MinVolunteers, newMinimum(in, s)));
    } else if (field == "max_volunteers") {
      out.push_back(fmt::format("max volunteers {} -> {}", s.MaxVolunteers, newCapacity(in, s)));
    } else if (field == "time") {
      const auto [start, end] = in.shiftUpdateNewTimes(s);
      out.push_back(fmt::format("time {}-{} -> {}-{}", shiftUpdateClock(s.StartUnix, in.Loc),
                                shiftUpdateClock(s.EndUnix, in.Loc), shiftUpdateClock(start, in.Loc),
                                shiftUpdateClock(end, in.Loc)));
    } else if (field == "repeat_bits") {
      out.push_back(fmt::format("repeat mask {} -> {}", in.StoredRepeatBits.value_or(0), in.RepeatBits));
    }
  }
  return out;
}

// validate has checked only the source; each affected shift can have bounds of its own. If the new
// maximum is 3 and one instance keeps a minimum of 4, the edit is refused with that shift's date.
// With neither bound in the request, the stored bounds are not judged.
base::Status shiftUpdateCapacityConflict(const shiftUpdateInput& in) {
  if (!in.Fields.MinVolunteers && !in.Fields.MaxVolunteers) return {};
  for (const auto& s : in.Affected) {
    const int64_t minimum = newMinimum(in, s), capacity = newCapacity(in, s);
    if (capacity < minimum) {
      return base::Fail(newShiftPlanError(
          "invalid_capacity",
          fmt::format("The shift on {} needs at least {} volunteers, which is more than the new maximum of {}. "
                      "Change that shift on its own first, or lower its minimum too.",
                      formatShiftDay(s.StartUnix, in.Loc), minimum, capacity)));
    }
  }
  return {};
}

// Two shifts with the same role on one date, at 9:00 and 14:00, would both land on 10:00 if that
// is the new start. emplace keeps the first shift under the slot, so the second one finds it and
// the message can name both.
base::Status shiftUpdateSelfCollision(const shiftUpdateInput& in) {
  std::map<std::string, int64_t> seen;
  for (const auto& s : in.Affected) {
    const std::string role = newRole(in, s);
    const int64_t start = in.shiftUpdateNewTimes(s).first;
    auto [it, fresh] = seen.emplace(shiftUpdateSlotKey(role, start), s.ShiftID);
    if (!fresh) {
      return base::Fail(newShiftPlanError(
          "conflicting_shifts",
          fmt::format("Shifts {} and {} would both end up as {} at {} on {}. Two shifts cannot share a role and "
                      "start time - change one of them on its own first.",
                      it->second, s.ShiftID, role, formatShiftTime(start, in.Loc), formatShiftDay(start, in.Loc))));
    }
  }
  return {};
}

base::Status loadShiftUpdateOccupants(shiftPlanQueryer& q, std::string_view lock, shiftUpdateInput& in) {
  const bool roleMoves = in.Fields.Role && *in.Fields.Role != in.Source.Role;
  const bool startMoves = in.Fields.StartUnix && *in.Fields.StartUnix != in.Source.StartUnix;
  // With no role or start change against the source, no slot is looked up. An empty shift list
  // must also stop here, because it would leave empty parentheses in the query.
  if ((!roleMoves && !startMoves) || in.Affected.empty()) return {};
  std::map<std::string, int64_t> byKey;
  std::set<int64_t> affected;
  std::vector<std::string> clauses;
  database::Args args = database::makeArgs(in.Source.FoodbankID);
  for (const auto& s : in.Affected) {
    const std::string role = newRole(in, s);
    const int64_t start = in.shiftUpdateNewTimes(s).first;
    // One shift per key is certain only because shiftUpdateSelfCollision ran first; otherwise a
    // later shift would overwrite an earlier one here.
    byKey[shiftUpdateSlotKey(role, start)] = s.ShiftID;
    affected.insert(s.ShiftID);
    clauses.push_back("(role = ? AND startUnix = ?)");
    args.emplace_back(role);
    args.emplace_back(start);
  }
  auto rows = queryShiftPlanShifts(
      q, fmt::format("foodbankID = ? AND deleted_at IS NULL AND ({}) ORDER BY id{}", fmt::join(clauses, " OR "), lock),
      args);
  if (!rows) return base::Fail(rows.error());
  for (auto& r : *rows) {
    // A slot held by another shift of this same update is not reported as occupied.
    if (affected.contains(r.ShiftID)) continue;
    if (auto it = byKey.find(shiftUpdateSlotKey(r.Role, r.StartUnix)); it != byKey.end()) {
      in.Occupants[it->second] = r;
    }
  }
  return {};
}

base::Status resolveShiftUpdateOverrides(const ShiftUpdateRequest& req, shiftUpdateInput& in) {
  std::map<int64_t, const shifts::Shift*> affected;
  for (const auto& s : in.Affected) affected[s.ShiftID] = &s;
  for (const auto& o : req.DropOverrides) {
    auto a = affected.find(o.ShiftID);
    if (a == affected.end()) continue;
    std::set<int64_t> onShift;
    for (const auto& s : in.Signups) {
      if (s.ShiftID == o.ShiftID) onShift.insert(s.ID);
    }
    // Five signups and a new maximum of 3 give a release of 2, so exactly two ids must be chosen.
    // With two signups the difference is negative and becomes 0.
    const int64_t release = std::max<int64_t>(0, static_cast<int64_t>(onShift.size()) - newCapacity(in, *a->second));
    if (static_cast<int64_t>(o.SignupIDs.size()) != release) {
      return base::Fail(newShiftPlanError(
          "invalid_drop_overrides",
          fmt::format("Shift {} needs exactly {} signup(s) dropped for the new maximum, but {} were chosen.",
                      o.ShiftID, release, o.SignupIDs.size())));
    }
    std::set<int64_t> chosen;
    for (int64_t id : o.SignupIDs) {
      // The insert is tried only for an id that is on the shift, and fails for a repeat, so a
      // signup named twice cannot count as two.
      if (!onShift.contains(id) || !chosen.insert(id).second) {
        return base::Fail(newShiftPlanError("invalid_drop_overrides",
                                            fmt::format("A signup chosen for shift {} is not on that shift.", o.ShiftID)));
      }
    }
    in.Overrides[o.ShiftID] = std::vector<int64_t>(chosen.begin(), chosen.end());
  }
  return {};
}

}  // namespace

// Works from the input alone, without queries, so equal inputs give equal fingerprints.
// planShiftUpdate must have filled in Changed, Occupants and Overrides before, because each row's
// outcome depends on them. A blocked row does not stop the computation; it is recorded so that the
// plan stays complete, and the commit refuses it.
ShiftUpdatePlan computeShiftUpdatePlan(const shiftUpdateInput& in) {
  ShiftUpdatePlan p;
  p.Scope = in.Scope;
  p.Shifts = static_cast<int64_t>(in.Affected.size());
  p.Signups = static_cast<int64_t>(in.Signups.size());
  p.Changed = in.Changed;
  p.ChangeSummary = shiftUpdateChangeSummary(in);
  p.RepeatBits = in.RepeatBits;
  p.EndsUnix = in.EndsUnix;
  p.LastKeptStartUnix = in.LastKeptStartUnix;
  p.newMinVolunteers = in.Fields.MinVolunteers;
  p.repeatBitsChanged = has(in.Changed, "repeat_bits");
  // Role and time are the changes that concern people who stay; a new maximum or minimum alone
  // adds only those released to the people told.
  const bool visible = has(in.Changed, "role") || has(in.Changed, "time");
  for (const auto& s : in.Affected) p.ShiftsByID[s.ShiftID] = s;
  // The pointers refer into in.Signups and keep its order, which decides below who is released by
  // default.
  std::map<int64_t, std::vector<const shiftPlanSignup*>> byShift;
  for (const auto& s : in.Signups) byShift[s.ShiftID].push_back(&s);
  std::set<std::string> told;

  for (const auto& s : in.Affected) {
    ShiftUpdateRow row;
    row.ShiftID = s.ShiftID;
    row.StartUnix = s.StartUnix;
    row.EndUnix = s.EndUnix;
    std::tie(row.NewStartUnix, row.NewEndUnix) = in.shiftUpdateNewTimes(s);
    row.Role = s.Role;
    row.NewRole = newRole(in, s);
    const auto& signups = byShift[s.ShiftID];
    row.Signups = static_cast<int64_t>(signups.size());
    row.Capacity = newCapacity(in, s);
    for (const auto* su : signups) {
      const std::string key = su->personKey();
      if (!p.People.contains(key)) {
        auto person = in.People.find(key);
        p.People[key] = person != in.People.end() ? person->second : placeholderPerson(*su);
      }
      if (visible) told.insert(key);
    }
    if (auto occ = in.Occupants.find(s.ShiftID); occ != in.Occupants.end()) {
      row.Outcome = "blocked_slot_taken";
      row.OccupantShiftID = occ->second.ShiftID;
      ++p.Blocked;
      p.Rows.push_back(std::move(row));
      continue;
    }
    std::set<int64_t> defaults;
    for (size_t i = 0; i < signups.size(); ++i) {
      // The first signups up to the capacity stay. With a capacity of 2 and signups 11, 12 and 13
      // in that order, only 13 is released.
      if (static_cast<int64_t>(i) >= row.Capacity) defaults.insert(signups[i]->ID);
    }
    std::set<int64_t> release = defaults;
    // An override replaces the default set entirely; its size was already checked against the same
    // capacity.
    if (auto o = in.Overrides.find(s.ShiftID); o != in.Overrides.end()) {
      release = std::set<int64_t>(o->second.begin(), o->second.end());
    }
    for (const auto* su : signups) {
      PlannedShiftSignup planned{.SignupID = su->ID,
                                 .SourceShiftID = s.ShiftID,
                                 .PersonKey = su->personKey(),
                                 .VolunteerID = su->VolunteerID,
                                 .AnonymousVolunteerID = su->AnonID,
                                 .Outcome = "",
                                 .TargetShiftID = std::nullopt};
      if (release.contains(su->ID)) {
        planned.Outcome = "cancelled_capacity";
        p.PlannedSignups.push_back(planned);
      } else if (visible) {
        // Kept signups are planned only when role or time changes; if just a bound changes they
        // are left out.
        planned.Outcome = "updated";
        p.PlannedSignups.push_back(planned);
      }
    }
    // Once a shift releases anyone, all its signups are listed in Drops. Default marks those the
    // order would release and Dropping those really chosen, so both stay visible after an
    // override.
    if (!release.empty()) {
      for (const auto* su : signups) {
        const std::string key = su->personKey();
        const auto& person = p.People[key];
        row.Drops.push_back({.SignupID = su->ID,
                             .PersonKey = key,
                             .Name = person.shortName(),
                             .Anonymous = person.Anonymous,
                             .Default = defaults.contains(su->ID),
                             .Dropping = release.contains(su->ID),
                             .Reachable = person.notifyStatus() == "will_email"});
        if (!release.contains(su->ID)) continue;
        told.insert(key);
        ++p.Dropped;
        p.PlannedDrops.push_back({.SignupID = su->ID,
                                  .SourceShiftID = s.ShiftID,
                                  .PersonKey = key,
                                  .VolunteerID = su->VolunteerID,
                                  .AnonymousVolunteerID = su->AnonID,
                                  .Outcome = "cancelled_capacity",
                                  .TargetShiftID = std::nullopt});
      }
      row.Outcome = "updated_with_drops";
    } else {
      // The commit skips rows marked unchanged, so this outcome also decides whether the shift is
      // written.
      row.Outcome = in.Changed.empty() ? "unchanged" : "updated";
    }
    p.Rows.push_back(std::move(row));
  }
  p.Volunteers = static_cast<int64_t>(p.People.size());
  std::vector<const shiftPlanPerson*> people;
  for (const auto& key : told) people.push_back(&p.People.at(key));  // a set: ascending byte order
  fillShiftPlanReach(people, p.WillEmail, p.Unreachable);
  p.Fingerprint = shiftUpdateFingerprint(p);
  return p;
}

// Hashes what the plan would write: scope, changed fields, mask, each row's target values and
// outcome, and each drop. Shift 7 going to 1000 and 2000 as Cook with a maximum of 3 adds
// |s7:1000:2000:Cook:3:updated. Names and reachability are left out, so a change in them does not
// make an expected plan stale. A change to this format does, for fingerprints handed out before
// it.
std::string shiftUpdateFingerprint(const ShiftUpdatePlan& p) {
  std::string text = fmt::format("{}|{}|{}", p.Scope, fmt::join(p.Changed, ","), p.RepeatBits);
  for (const auto& r : p.Rows) {
    text += fmt::format("|s{}:{}:{}:{}:{}:{}", r.ShiftID, r.NewStartUnix, r.NewEndUnix, r.NewRole, r.Capacity,
                        r.Outcome);
  }
  for (const auto& d : p.PlannedDrops) text += fmt::format("|d{}:{}:{}", d.SignupID, d.PersonKey, d.SourceShiftID);
  return sha256Hex(text);
}

void to_json(nlohmann::ordered_json& j, const ShiftUpdatePlan& p) {
  auto opt = [](const std::optional<int64_t>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  auto texts = [](const std::vector<std::string>& v) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
  };
  j = nlohmann::ordered_json::object();
  j["scope"] = p.Scope;
  j["shifts"] = p.Shifts;
  j["volunteers"] = p.Volunteers;
  j["signups"] = p.Signups;
  j["dropped"] = p.Dropped;
  j["blocked"] = p.Blocked;
  j["will_email"] = p.WillEmail;
  j["changed"] = texts(p.Changed);
  j["change_summary"] = texts(p.ChangeSummary);
  j["unreachable"] = nlohmann::ordered_json::array();
  for (const auto& u : p.Unreachable) j["unreachable"].push_back(u);
  j["warnings"] = texts(p.Warnings);
  j["repeat_bits"] = p.RepeatBits;
  j["ends_unix"] = opt(p.EndsUnix);
  j["last_kept_start_unix"] = opt(p.LastKeptStartUnix);
  j["rows"] = nlohmann::ordered_json::array();
  for (const auto& r : p.Rows) {
    nlohmann::ordered_json row;
    row["shift_id"] = r.ShiftID;
    row["start_unix"] = r.StartUnix;
    row["end_unix"] = r.EndUnix;
    row["new_start_unix"] = r.NewStartUnix;
    row["new_end_unix"] = r.NewEndUnix;
    row["role"] = r.Role;
    row["new_role"] = r.NewRole;
    row["signups"] = r.Signups;
    row["capacity"] = r.Capacity;
    row["outcome"] = r.Outcome;
    row["occupant_shift_id"] = opt(r.OccupantShiftID);
    row["drops"] = nlohmann::ordered_json::array();
    for (const auto& d : r.Drops) {
      nlohmann::ordered_json drop;
      drop["signup_id"] = d.SignupID;
      drop["person_key"] = d.PersonKey;
      drop["name"] = d.Name;
      drop["anonymous"] = d.Anonymous;
      drop["default"] = d.Default;
      drop["dropping"] = d.Dropping;
      drop["reachable"] = d.Reachable;
      row["drops"].push_back(std::move(drop));
    }
    j["rows"].push_back(std::move(row));
  }
  j["fingerprint"] = p.Fingerprint;
}

// Gathers the input in steps that build on each other, then computes the plan. With lock set, the
// reads of the series' shifts, the signups and the occupants carry the lock suffix, so the commit
// plans on rows held until its transaction ends. source and req are changed on the way.
base::Result<ShiftUpdatePlan> planShiftUpdate(shiftPlanQueryer& q, shifts::Shift& source, ShiftUpdateRequest& req,
                                              int64_t now, bool lock) {
  // Comes first, because the scope comparison below relies on the normalised text, and the series
  // query on the repeat id that validate requires for following.
  if (auto st = req.validate(source); !st) return base::Fail(st.error());
  const std::string_view suffix = lock ? kLockSuffix : std::string_view();
  shiftUpdateInput in;
  in.Now = now;
  in.Loc = source.generationTimezone();
  in.Scope = req.Scope;
  in.Source = source;
  in.Fields = req.Fields;
  if (isRepeatingShift(source)) {
    // A missing series row is tolerated: the mask then has no stored value to compare with.
    if (auto st = source.LoadRepeat(); !st && !shifts::isNoRows(st.error())) return base::Fail(st.error());
    if (source.Repeat) {
      in.RepeatBits = source.Repeat->RepeatBits;
      in.StoredRepeatBits = source.Repeat->RepeatBits;
      in.EndsUnix = source.Repeat->EndsUnix;
    }
    in.Source = source;
  }
  // The wanted mask overrides the stored one only in RepeatBits; StoredRepeatBits keeps the old
  // value so the change can be detected.
  if (req.RepeatBits) in.RepeatBits = *req.RepeatBits;

  if (in.Scope == "single") {
    in.Affected = {source};
  } else {
    // Takes live instances from the source onwards that have not started yet. With a source at
    // 1000 and now at 1500, the source itself is left out and an instance at 2000 is taken.
    auto affected = queryShiftPlanShifts(
        q,
        fmt::format("repeat_id = ? AND foodbankID = ? AND deleted_at IS NULL AND startUnix >= ? AND startUnix > ? "
                    "ORDER BY startUnix{}",
                    suffix),
        database::makeArgs(*source.RepeatID, source.FoodbankID, source.StartUnix, now));
    if (!affected) return base::Fail(affected.error());
    in.Affected = std::move(*affected);
  }
  if (auto st = shiftUpdateCapacityConflict(in); !st) return base::Fail(st.error());
  if (auto st = shiftUpdateSelfCollision(in); !st) return base::Fail(st.error());

  std::vector<int64_t> ids;
  for (const auto& s : in.Affected) ids.push_back(s.ShiftID);
  auto signups = queryShiftPlanSignups(q, ids, suffix);
  if (!signups) return base::Fail(signups.error());
  in.Signups = std::move(*signups);
  auto people = queryShiftPlanPeople(q, in.Signups);
  if (!people) return base::Fail(people.error());
  in.People = std::move(*people);
  in.Changed = shiftUpdateChangedFields(in);
  if (auto st = loadShiftUpdateOccupants(q, suffix, in); !st) return base::Fail(st.error());
  if (auto st = resolveShiftUpdateOverrides(req, in); !st) return base::Fail(st.error());
  if (in.EndsUnix) {
    // MAX over no rows yields one row holding null, so the optional stays empty when no live shift
    // lies within the end.
    std::optional<int64_t> last;
    auto st = q.QueryRow("SELECT MAX(startUnix) FROM shifts WHERE repeat_id = ? AND foodbankID = ? AND "
                         "deleted_at IS NULL AND startUnix <= ?",
                         *source.RepeatID, source.FoodbankID, *in.EndsUnix)
                  .Scan(last);
    if (!st) return base::Fail(st.error());
    in.LastKeptStartUnix = last;
  }
  auto plan = computeShiftUpdatePlan(in);
  // Releasing a signup deletes its row, and with it any worked time recorded on it: such a plan
  // is refused rather than losing volunteer hours.
  for (const auto& d : plan.PlannedDrops) {
    for (const auto& s : in.Signups) {
      // Null or zero minutes count as no hours worked, so such a signup may be released.
      if (s.ID == d.SignupID && s.Minutes && *s.Minutes > 0) {
        return base::Fail(newShiftPlanError(
            "drop_has_hours",
            fmt::format("Shift {} would release a signup that has worked hours recorded. Choose another signup to "
                        "release, or keep the maximum.",
                        d.SourceShiftID)));
      }
    }
  }
  return plan;
}

}  // namespace shiftPlanning
