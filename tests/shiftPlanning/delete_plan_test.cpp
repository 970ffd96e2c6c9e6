// The people of a shift change and the deletion planner in-process on MariaDB with the clock set:
// person keys and reach, short names, recorded minutes, day starts, each signup outcome, series
// ends, refusals and the fingerprint's exact bytes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shiftPlanning/plan_world.h"
#include "shiftPlanning/shiftPlanning.h"

namespace {

using namespace plantest;
using namespace shiftPlanning;

// Pins the people helpers as pure functions, with no database or clock. Person keys decide who
// counts as the same person across signups, and notifyStatus gives the single reason a person can
// or cannot be emailed.
TEST(ShiftPlanPeople, KeysReachAndShortNames) {
  // The volunteer id wins when both ids are set, so the anonymous id 7 leaves no trace in the key.
  EXPECT_EQ((shiftPlanSignup{.ID = 9, .ShiftID = 1, .VolunteerID = 4, .AnonID = 7}).personKey(), "v4");
  EXPECT_EQ((shiftPlanSignup{.ID = 9, .ShiftID = 1, .AnonID = 7}).personKey(), "a7");
  // With neither id the key falls back to the signup's own row id, which keeps two ownerless
  // signups from merging into one person.
  EXPECT_EQ((shiftPlanSignup{.ID = 9, .ShiftID = 1}).personKey(), "row9");

  struct Case {
    const char* name;
    shiftPlanPerson p;
    const char* status;
  };
  // Several rows break more than one rule at once to fix which reason is reported. A profile is
  // checked for being active, then for alerts, then for an address that is more than whitespace.
  // An anonymous person must be active, not upgraded and at consent status 2 before the address is
  // looked at, and failing any of those three reads as no_consent.
  const Case cases[] = {
      {"profile ok", {.Email = "a@b.co", .EmailAlerts = true, .IsActive = true}, "will_email"},
      {"inactive first", {.Email = "", .EmailAlerts = false, .IsActive = false}, "inactive"},
      {"alerts before address", {.Email = " ", .EmailAlerts = false, .IsActive = true}, "no_email_alerts"},
      {"no address", {.Email = " \t", .EmailAlerts = true, .IsActive = true}, "no_address"},
      {"anon ok", {.Email = "a@b.co", .Anonymous = true, .IsActive = true, .ConsentStatus = 2}, "will_email"},
      {"anon inactive", {.Email = "a@b.co", .Anonymous = true, .IsActive = false, .ConsentStatus = 2}, "no_consent"},
      {"anon upgraded",
       {.Email = "a@b.co", .Anonymous = true, .IsActive = true, .ConsentStatus = 2, .Upgraded = true},
       "no_consent"},
      {"anon awaiting", {.Email = "a@b.co", .Anonymous = true, .IsActive = true, .ConsentStatus = 1}, "no_consent"},
      {"anon no address", {.Email = "", .Anonymous = true, .IsActive = true, .ConsentStatus = 2}, "no_address"},
      {"placeholder profile", placeholderPerson({.ID = 1, .VolunteerID = 3}), "inactive"},
      {"placeholder anonymous", placeholderPerson({.ID = 1, .AnonID = 3}), "no_address"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.notifyStatus(), c.status) << c.name;

  // Both names are trimmed and the last name is cut to its first letter with its case kept, so "
  // lovelace " gives "l." and not "L.".
  EXPECT_EQ((shiftPlanPerson{.FirstName = " Ada ", .LastName = " lovelace "}).shortName(), "Ada l.");
  // É takes two bytes in UTF-8, so cutting after one byte would leave invalid text. The empty
  // first name also must not leave a leading space.
  EXPECT_EQ((shiftPlanPerson{.FirstName = "", .LastName = "Émile"}).shortName(), "É.");
  EXPECT_EQ((shiftPlanPerson{.FirstName = "Bo", .LastName = ""}).shortName(), "Bo");
  EXPECT_EQ((shiftPlanPerson{}).shortName(), "");
}

TEST(ShiftPlanPeople, MinutesDayStartsAndUnreachableOrder) {
  shifts::Shift s{.StartUnix = 0, .EndUnix = 90 * 60};
  // A signup without recorded minutes counts for the whole shift: 30 recorded plus the full 90
  // gives 120.
  EXPECT_EQ(shiftPlanRecordedMinutes(s, {{.ID = 1, .Minutes = 30}, {.ID = 2}}), 120);
  // Totals are rounded to two decimals with halves going up. 20.125 is exact in binary, so this is
  // a true tie and not a float artefact.
  EXPECT_EQ(shiftPlanRecordedMinutes(s, {{.ID = 1, .Minutes = 20.125}}), 20.13);
  // A recorded zero is a real value and must not be treated as missing, which would give 90.
  EXPECT_EQ(shiftPlanRecordedMinutes(s, {{.ID = 1, .Minutes = 0}}), 0);
  // Clocks in New York jump from 02:00 to 03:00 on this day. Midnight and 23:59 therefore have
  // different UTC offsets and lie 22 h 59 min apart, so a day start found by subtracting the wall
  // time as seconds would be an hour off in the second check.
  EXPECT_EQ(shiftPlanDayStart(nyLocal(2026, 3, 8, 0, 30), newYork()), nyLocal(2026, 3, 8, 0));
  EXPECT_EQ(shiftPlanDayStart(nyLocal(2026, 3, 8, 23, 59), newYork()), nyLocal(2026, 3, 8, 0));

  shiftPlanPerson b{.FirstName = "Bea", .Email = "", .EmailAlerts = true, .IsActive = true};
  shiftPlanPerson a1{.FirstName = "Al", .IsActive = false};
  // EmailAlerts is left at its default, which has to be off for this person to be reported as
  // no_email_alerts below.
  shiftPlanPerson a2{.FirstName = "Al", .IsActive = true};
  shiftPlanPerson ok{.FirstName = "Cy", .Email = "c@d.co", .EmailAlerts = true, .IsActive = true};
  int64_t will = 0;
  std::vector<ShiftDeleteUnreachable> out;
  // The input puts a2 before a1 on purpose. Both are named Al, so the output order can come out
  // right only if ties on the name are broken by the reason. Cy is reachable and goes into the
  // count instead of the list.
  fillShiftPlanReach({&b, &a2, &ok, &a1}, will, out);
  EXPECT_EQ(will, 1);
  ASSERT_EQ(out.size(), 3u);
  // ordered_json keeps the order in which keys are written, so comparing the dumped text pins the
  // field order as well as the values.
  EXPECT_EQ(nlohmann::ordered_json(out).dump(),
            R"([{"name":"Al","reason":"inactive","anonymous":false},{"name":"Al","reason":"no_email_alerts","anonymous":false},{"name":"Bea","reason":"no_address","anonymous":false}])");
}

// Wraps the planner for the tests below. Each helper reloads the source shift and passes
// base::NowUnix() as the present, so a ClockAt has to be in force before a call for the dates to
// mean what the test says.
class DeletePlan : public PlanWorld {
 protected:
  // A refused plan is recorded as a failure and replaced by an empty plan, which lets the test go
  // on to its other checks. Use refusal() where an error is the expected result.
  static ShiftDeletePlan plan(int64_t shiftID, int64_t fb, ShiftDeleteRequest req, bool lock = false) {
    auto source = load(shiftID, fb);
    auto p = planShiftDeletion(pool(), source, req, base::NowUnix(), lock);
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    return p ? *p : ShiftDeletePlan{};
  }
  // Turns the result into one comparable string: "planned" if nothing was refused, "code: message"
  // for a planner error, and the bare message for other errors, so an unexpected database failure
  // shows up in the mismatch.
  static std::string refusal(int64_t shiftID, int64_t fb, ShiftDeleteRequest req) {
    auto source = load(shiftID, fb);
    auto p = planShiftDeletion(pool(), source, req, base::NowUnix(), false);
    if (p) return "planned";
    auto e = asShiftPlanError(p.error());
    return e ? e->Code + ": " + e->Message : p.error().message;
  }
  // Writes the planned signups in plan order, for example "v4:moved->12 v5:cancelled_capacity".
  // The order is part of what the tests compare, since earlier signups get places first.
  static std::string outcomes(const ShiftDeletePlan& p) {
    std::string out;
    for (const auto& s : p.PlannedSignups) {
      out += fmt::format("{}{}:{}", out.empty() ? "" : " ", s.PersonKey, s.Outcome);
      if (s.TargetShiftID) out += fmt::format("->{}", *s.TargetShiftID);
    }
    return out;
  }
};

TEST_F(DeletePlan, SingleShiftOutcomesCapacityConflictTouchingAndFingerprint) {
  ClockAt clock(nyLocal(2026, 3, 2, 8));
  const int64_t fb = foodbank();
  const int64_t source = shift(fb, nyLocal(2026, 3, 7, 9), nyLocal(2026, 3, 7, 12));
  // Three places, with one taken by Bob below, leaves two for the people being moved.
  const int64_t target = shift(fb, nyLocal(2026, 3, 8, 9), nyLocal(2026, 3, 8, 12), 3, "Packing");
  const int64_t elsewhere = foodbank("America/Chicago", "Other FB");
  const int64_t ada = volunteer("Ada", "Lovelace"), bob = volunteer("Bob", "Byte"), cy = volunteer("Cy", "Coder"),
                di = volunteer("Di", "Dot", false), ed = volunteer("Ed", "Edge");
  // Bob already stands on the target; Cy is busy elsewhere (another food bank) overlapping it; Ed's
  // other shift only touches the target's start; the target holds 3, Bob takes one.
  signup(target, bob);
  // 11:00 to 13:00 overlaps the target's 09:00 to 12:00. Being at a different food bank in a
  // different time zone does not excuse it, because the clash is about the person's time.
  signup(shift(elsewhere, nyLocal(2026, 3, 8, 11), nyLocal(2026, 3, 8, 13)), cy);
  // Ends at 09:00, exactly when the target starts. Ranges that merely touch do not conflict, so Ed
  // can still move.
  signup(shift(fb, nyLocal(2026, 3, 8, 7), nyLocal(2026, 3, 8, 9), 5, "Early"), ed);
  // Ed signs up before Di although Di's volunteer id is lower, which shows that places are handed
  // out by signup and not by volunteer id.
  const int64_t sAda = signup(source, ada), sBob = signup(source, bob), sCy = signup(source, cy),
                sEd = signup(source, ed), sDi = signup(source, di);
  const int64_t gone = volunteer("Gus", "Gone");
  const int64_t sGone = signup(source, gone);
  // Removes the account after the signup is made, so the planner meets a signup whose volunteer
  // row cannot be found.
  mustExec("DELETE FROM volunteer WHERE id = ?", gone);

  // Scope and handling are given with stray spaces and capitals to show that they are normalised
  // before use; the plan must carry the tidy forms.
  auto p = plan(source, fb, {.Scope = " SINGLE ", .VolunteerHandling = "Move", .MoveToShiftID = target});
  EXPECT_EQ(p.Scope, "single");
  EXPECT_EQ(p.VolunteerHandling, "move");
  // Ada and Ed take the two free places. Bob and Cy fail on conflicts without using a place, so
  // the places run out at Di and Gus, who come last.
  EXPECT_EQ(outcomes(p), fmt::format("v{}:moved->{} v{}:cancelled_conflict v{}:cancelled_conflict v{}:moved->{} "
                                     "v{}:cancelled_capacity v{}:cancelled_capacity",
                                     ada, target, bob, cy, ed, target, di, gone));
  EXPECT_EQ(p.Shifts, 1);
  EXPECT_EQ(p.Signups, 6);
  EXPECT_EQ(p.Moved, 2);
  EXPECT_EQ(p.Cancelled, 4);
  EXPECT_EQ(p.Volunteers, 6) << "the missing account counts as a placeholder";
  // Ada, Bob, Cy and Ed are reachable whatever their outcome, so people whose signup is cancelled
  // are counted too. Di has alerts off and the missing account reads as inactive, which makes up
  // the six.
  EXPECT_EQ(p.WillEmail, 4);
  // The placeholder has no name, and the empty name sorts ahead of "Di D.".
  EXPECT_EQ(nlohmann::ordered_json(p.Unreachable).dump(),
            R"([{"name":"","reason":"inactive","anonymous":false},{"name":"Di D.","reason":"no_email_alerts","anonymous":false}])");
  ASSERT_EQ(p.Rows.size(), 1u);
  const auto row = nlohmann::ordered_json(p)["rows"][0];
  // One row covers a shift whose signups ended differently, here two moved and four cancelled.
  EXPECT_EQ(row["outcome"], "mixed");
  EXPECT_EQ(row["target_shift_id"], target);
  EXPECT_EQ(row["target_role"], "Packing");
  EXPECT_EQ(row["cancelled_conflict"], 2);
  EXPECT_EQ(row["cancelled_capacity"], 2);
  EXPECT_TRUE(p.Warnings.empty()) << "an upcoming shift removes no hours";
  // The hashed text is the scope, the handling, "s" with the deleted shift's id, then one part per
  // signup: signup id, person key, source shift, outcome and target, with 0 when there is no
  // target. Signup 11 of volunteer 4 moving from shift 8 to 9 reads "11:v4:8:moved:9". Changing a
  // separator or the order changes every fingerprint.
  const std::string text =
      fmt::format("single|move|s{}|{}:v{}:{}:moved:{}|{}:v{}:{}:cancelled_conflict:0|{}:v{}:{}:cancelled_conflict:0|"
                  "{}:v{}:{}:moved:{}|{}:v{}:{}:cancelled_capacity:0|{}:v{}:{}:cancelled_capacity:0",
                  source, sAda, ada, source, target, sBob, bob, source, sCy, cy, source, sEd, ed, source, target, sDi,
                  di, source, sGone, gone, source);
  EXPECT_EQ(p.Fingerprint, sha256Hex(text));
  EXPECT_EQ(p.Fingerprint.size(), 64u);

  const int64_t empty = shift(fb, nyLocal(2026, 3, 9, 9), nyLocal(2026, 3, 9, 12));
  auto bare = plan(empty, fb, {.Scope = "single"});
  // Handling left out becomes "cancel" in the text, and with no signups the text stops after the
  // shift id with no trailing bar.
  EXPECT_EQ(bare.Fingerprint, sha256Hex(fmt::format("single|cancel|s{}", empty)));
  EXPECT_EQ(nlohmann::ordered_json(bare)["rows"][0]["outcome"], "none");
  EXPECT_EQ(nlohmann::ordered_json(bare)["ends_unix"], nullptr);
}

TEST_F(DeletePlan, StartedSingleShiftWarnsWithItsRecordedMinutes) {
  ClockAt clock(nyLocal(2026, 3, 7, 10));
  const int64_t fb = foodbank();
  // At 10:00 this shift has started but not ended, which is enough for the warning about removed
  // hours.
  const int64_t s = shift(fb, nyLocal(2026, 3, 7, 9), nyLocal(2026, 3, 7, 10, 30));
  signup(s, volunteer("Al", "A"), 30);
  signup(s, volunteer("Bo", "B"));
  auto p = plan(s, fb, {.Scope = "single"});
  EXPECT_EQ(p.Warnings, std::vector<std::string>{"past_shift_hours_removed"});
  // Al's recorded 30 plus the full 90 minute length for Bo, who has none recorded. The 60 minutes
  // elapsed so far play no part.
  EXPECT_EQ(p.HoursRemovedMinutes, 120);
  EXPECT_EQ(p.Cancelled, 2);
  for (const auto& planned : p.PlannedSignups) EXPECT_EQ(planned.Outcome, "cancelled");
}

TEST_F(DeletePlan, SeriesMovesOverridesNoMatchAndSeriesEnds) {
  // Held in an optional so the clock can be changed midway. Assigning a temporary ClockAt instead
  // would run its destructor and clear the offset just set.
  std::optional<ClockAt> clock;
  clock.emplace(nyLocal(2026, 3, 2, 8));  // a Monday, before its 09:00 instance
  const int64_t fb = foodbank();
  // Mondays 09:00, and Wednesdays 10:00 as targets.
  auto mondays = series(fb, nyLocal(2026, 3, 2, 9), 3 * 3600, 32, 4);
  // Falls on March 4, 11, 18 and 25 with two places each, while the Mondays are March 2, 9, 16 and
  // 23.
  auto wednesdays = series(fb, nyLocal(2026, 3, 4, 10), 2 * 3600, 8, 4, 2, "Packing");
  const int64_t ada = volunteer("Ada", "A"), bob = volunteer("Bob", "B");
  signup(mondays.shifts[1], ada);
  signup(mondays.shifts[2], ada);
  signup(mondays.shifts[2], bob);
  signup(mondays.shifts[3], bob);
  const int64_t anon = anonymous(fb, "Ann", "On");
  anonSignup(mondays.shifts[3], anon);

  // The target shift serves to name the receiving series; each deleted Monday is then matched to
  // its own Wednesday. An override with target 0 means cancel that date.
  auto p = plan(mondays.shifts[1], fb,
                {.Scope = "following",
                 .VolunteerHandling = "move",
                 .MoveToShiftID = wednesdays.shifts[0],
                 .MoveOverrides = {{mondays.shifts[3], 0}, {999999999, 0}}});
  EXPECT_EQ(p.Shifts, 3);
  // March 9 goes to March 11 and March 16 to March 18. March 23 would go to March 25, but its
  // override cancels both signups, the anonymous one included.
  EXPECT_EQ(outcomes(p), fmt::format("v{}:moved->{} v{}:moved->{} v{}:moved->{} v{}:cancelled_by_admin a{}:cancelled_by_admin",
                                     ada, wednesdays.shifts[1], ada, wednesdays.shifts[2], bob, wednesdays.shifts[2],
                                     bob, anon))
      << "a Monday goes to the first Wednesday on or after it; the unknown override is ignored";
  EXPECT_EQ(p.Rows[2].Override, "cancel");
  EXPECT_EQ(p.Rows[2].Outcome, "cancelled");
  // The repeat ends one second before the first deleted start, so that instance falls outside the
  // series and March 2 stays the last kept one.
  EXPECT_EQ(p.EndsUnix, nyLocal(2026, 3, 9, 9) - 1);
  EXPECT_EQ(p.LastKeptStartUnix, nyLocal(2026, 3, 2, 9));
  EXPECT_EQ(p.RepeatBits, 32);
  // Three deleted Mondays plus all four Wednesdays, including March 4, which receives nobody.
  EXPECT_EQ(p.ShiftsByID.size(), 3u + 4u);

  // A full last place: the target Wednesday of week 3 holds 2 and already has one person.
  signup(wednesdays.shifts[2], volunteer("Cy", "C"));
  auto full = plan(mondays.shifts[1], fb,
                   {.Scope = "following", .VolunteerHandling = "move", .MoveToShiftID = wednesdays.shifts[0]});
  // Cy holds one of the two places on March 18, so Ada gets the other and Bob, next in order,
  // finds it full.
  EXPECT_EQ(full.PlannedSignups[1].Outcome, "moved") << "the earlier signup wins the last place";
  EXPECT_EQ(full.PlannedSignups[2].Outcome, "cancelled_capacity");

  // A target series with no upcoming instance: nothing matches.
  auto past = series(fb, nyLocal(2026, 2, 4, 10), 3600, 8, 2, 5, "Old");
  // A started target is refused for a single move, but here it just names a series. The plan
  // succeeds and each signup is cancelled for lack of a match.
  auto none = plan(mondays.shifts[1], fb,
                   {.Scope = "following", .VolunteerHandling = "move", .MoveToShiftID = past.shifts[0]});
  EXPECT_EQ(none.Moved, 0);
  for (const auto& s : none.PlannedSignups) EXPECT_EQ(s.Outcome, "cancelled_no_match");

  // Ending the repeat in the past keeps the started instance and takes every upcoming one.
  clock.reset();
  clock.emplace(nyLocal(2026, 3, 2, 10));
  // The source is the March 16 instance, yet March 9 is deleted too: for end_repeat the end date
  // sets the reach, not the shift it was opened from.
  auto ended = plan(mondays.shifts[2], fb, {.Scope = "end_repeat", .EndsUnix = nyLocal(2026, 2, 1, 0)});
  EXPECT_EQ(ended.Shifts, 3) << "the started Monday stays";
  // The series has no start as early as February 1, so there is no last kept start to report even
  // though the running Monday is not deleted.
  EXPECT_EQ(ended.LastKeptStartUnix, std::nullopt);
  EXPECT_EQ(ended.EndsUnix, nyLocal(2026, 2, 1, 0));
  auto from = plan(mondays.shifts[0], fb, {.Scope = "following"});
  EXPECT_EQ(from.Shifts, 3) << "a started source is left out";
  // The end is taken from the first instance really deleted, March 9, and not from the started
  // source.
  EXPECT_EQ(from.EndsUnix, nyLocal(2026, 3, 9, 9) - 1);
}

// Requests that break several rules show which refusal comes first, and clients may rely on both
// the code and the message, so the full text is compared.
TEST_F(DeletePlan, RefusalsInTheirOrder) {
  ClockAt clock(nyLocal(2026, 3, 2, 8));
  const int64_t fb = foodbank();
  const int64_t single = shift(fb, nyLocal(2026, 3, 5, 9), nyLocal(2026, 3, 5, 10));
  const int64_t started = shift(fb, nyLocal(2026, 3, 1, 9), nyLocal(2026, 3, 1, 10), 5, "Past");
  const int64_t deleted = shift(fb, nyLocal(2026, 3, 6, 9), nyLocal(2026, 3, 6, 10), 5, "Gone");
  // The row stays in the table with deleted_at set, and as a move target it must be reported as
  // not found.
  mustExec("UPDATE shifts SET deleted_at = 1 WHERE id = ?", deleted);
  auto a = series(fb, nyLocal(2026, 3, 3, 9), 3600, 16, 3);
  auto other = series(fb, nyLocal(2026, 3, 4, 9), 3600, 8, 3);
  auto done = series(fb, nyLocal(2026, 3, 4, 12), 3600, 8, 2, 5, "Done");
  // Marks the series row deleted while its shifts still point at it. Such a shift no longer counts
  // as repeating when chosen as a target.
  mustExec("UPDATE shift_repeat_table SET deleted_at = 5 WHERE id = ?", done.id);

  struct Case {
    int64_t shift;
    ShiftDeleteRequest req;
    std::string want;
  };
  // Checks on the request alone come before those that look at shifts: end_repeat on a shift that
  // does not repeat complains first about the missing date. Likewise shift 5, overridden twice, is
  // reported as a duplicate and not as unknown. The last two cases point an override at a started
  // shift and at one being deleted.
  const Case cases[] = {
      {single, {.Scope = "all"}, "invalid_scope: scope must be single, following or end_repeat."},
      {single, {.Scope = "end_repeat"}, "ends_unix_required: Ending a repeat needs the date of the last shift."},
      {single, {.Scope = "single", .VolunteerHandling = "keep"}, "invalid_volunteer_handling: volunteer_handling must be cancel or move."},
      {single, {.Scope = "single", .VolunteerHandling = "move", .MoveToShiftID = 0},
       "move_target_required: Choose the shift to move volunteers to."},
      {a.shifts[0], {.Scope = "following", .VolunteerHandling = "move", .MoveToShiftID = other.shifts[0],
                     .MoveOverrides = {{0, 1}}},
       "move_override_target_invalid: A changed date names a shift that does not exist."},
      {a.shifts[0], {.Scope = "following", .VolunteerHandling = "move", .MoveToShiftID = other.shifts[0],
                     .MoveOverrides = {{5, 1}, {5, 2}}},
       "move_override_duplicate: Shift 5 was changed more than once."},
      {single, {.Scope = "single", .MoveOverrides = {{1, 2}}},
       "move_overrides_not_allowed: Individual dates can only be changed when moving a series."},
      {single, {.Scope = "following"},
       "not_repeating: Only a repeating shift can delete following shifts or end its repeat."},
      {single, {.Scope = "single", .VolunteerHandling = "move", .MoveToShiftID = deleted},
       "move_target_not_found: The shift to move volunteers to no longer exists."},
      {single, {.Scope = "single", .VolunteerHandling = "move", .MoveToShiftID = single},
       "move_target_is_source: Volunteers cannot be moved to the shift being deleted."},
      {single, {.Scope = "single", .VolunteerHandling = "move", .MoveToShiftID = started},
       "move_target_past: Volunteers can only be moved to a shift that has not started."},
      {a.shifts[0], {.Scope = "following", .VolunteerHandling = "move", .MoveToShiftID = single},
       "move_target_not_repeating: Only a repeating shift can receive a series."},
      {a.shifts[0], {.Scope = "following", .VolunteerHandling = "move", .MoveToShiftID = done.shifts[0]},
       "move_target_not_repeating: Only a repeating shift can receive a series."},
      {a.shifts[0], {.Scope = "following", .VolunteerHandling = "move", .MoveToShiftID = a.shifts[2]},
       "move_target_same_series: Volunteers cannot be moved within the series being deleted."},
      {a.shifts[0], {.Scope = "following", .VolunteerHandling = "move", .MoveToShiftID = other.shifts[0],
                     .MoveOverrides = {{a.shifts[1], started}}},
       fmt::format("move_override_target_invalid: The shift chosen for shift {} is not available: it must be "
                   "upcoming, not deleted, and not one of the shifts being deleted.",
                   a.shifts[1])},
      {a.shifts[0], {.Scope = "following", .VolunteerHandling = "move", .MoveToShiftID = other.shifts[0],
                     .MoveOverrides = {{a.shifts[1], a.shifts[2]}}},
       fmt::format("move_override_target_invalid: The shift chosen for shift {} is not available: it must be "
                   "upcoming, not deleted, and not one of the shifts being deleted.",
                   a.shifts[1])},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.shift, fb, c.req), c.want);
  // Under the lock flag the plan reads the same in a transaction.
  auto tx = database::GetTx();
  ASSERT_TRUE(tx);
  auto source = load(a.shifts[0], fb);
  ShiftDeleteRequest req{.Scope = "following"};
  // Runs on the transaction instead of the pool, with locking on, and must reach the same three
  // Tuesdays as an unlocked plan.
  auto locked = planShiftDeletion(*tx, source, req, base::NowUnix(), true);
  ASSERT_TRUE(locked) << locked.error().message;
  EXPECT_EQ(locked->Shifts, 3);
  // Ends the transaction without keeping anything, which also releases the locks the plan took.
  ASSERT_TRUE(tx->Rollback());
}

}  // namespace
