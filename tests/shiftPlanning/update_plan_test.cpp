// The update planner in-process: the fingerprint's exact text, retiming a series on its local wall
// clock across both daylight-saving changes and onto a skipped hour, releases by default and by
// the client's choice, blocked slots, collisions, and the refusals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shiftPlanning/plan_world.h"
#include "shiftPlanning/shiftPlanning.h"

namespace {

using namespace plantest;
using namespace shiftPlanning;

// Hands computeShiftUpdatePlan a hand-built input, so no database takes part and the expected
// texts follow from these fields. The caller gives both the new values, in Fields, and the names
// of what changed, in Changed.
TEST(ShiftUpdatePlanText, FingerprintExampleSummaryAndTimeTexts) {
  shiftUpdateInput in;
  in.Scope = "single";
  in.Loc = date::locate_zone("UTC");
  in.Source = shifts::Shift{.ShiftID = 12, .MaxVolunteers = 4, .StartUnix = 600, .EndUnix = 960, .Role = "Sorting"};
  in.Affected = {in.Source};
  in.Fields.Role = "Packing";
  in.Changed = {"role"};
  auto p = computeShiftUpdatePlan(in);
  // The hashed text is fixed character by character: scope, changed field and a 0, then the shift
  // as id, start, end, role, maximum and outcome. Shift 12 gives s12:600:960:Packing:4:updated,
  // with the new role, so another order or separator gives another hash.
  EXPECT_EQ(p.Fingerprint, sha256Hex("single|role|0|s12:600:960:Packing:4:updated"));
  EXPECT_EQ(p.ChangeSummary, std::vector<std::string>{"role \"Sorting\" -> \"Packing\""});
  EXPECT_EQ(p.Rows.at(0).Outcome, "updated");
  EXPECT_EQ(p.WillEmail, 0);

  // Assigning Fields whole also clears the role set above, while Source stays at seconds 600 to
  // 960, which read in UTC as 00:10 and 00:16. The new start is 9 * 3600 + 1800 = 34200, so 09:30.
  in.Fields = {.MinVolunteers = 1, .StartUnix = 9 * 3600 + 1800, .EndUnix = 12 * 3600};
  in.Changed = {"min_volunteers", "time"};
  EXPECT_EQ(computeShiftUpdatePlan(in).ChangeSummary,
            (std::vector<std::string>{"min volunteers 0 -> 1", "time 00:10-00:16 -> 09:30-12:00"}));

  const int64_t sat = nyLocal(2026, 3, 7, 9, 30);
  EXPECT_EQ(formatShiftDay(sat, newYork()), "Sat, Mar 7");
  EXPECT_EQ(formatShiftTime(sat, newYork()), "9:30 AM");
  EXPECT_EQ(formatShiftWindow(nyLocal(2026, 3, 7, 22), nyLocal(2026, 3, 8, 1), newYork()),
            "Sat, Mar 7 \u00b7 10:00 PM \u2013 1:00 AM");
  // Hours 12 and 0 both print as 12 and differ in the suffix alone; a bare hour modulo 12 would
  // print 0 for both.
  EXPECT_EQ(formatShiftTime(nyLocal(2026, 3, 7, 12, 5), newYork()), "12:05 PM");
  EXPECT_EQ(formatShiftTime(nyLocal(2026, 3, 7, 0, 5), newYork()), "12:05 AM");
}

class UpdatePlan : public PlanWorld {
 protected:
  // Reads the shift anew at each call, so rows changed with mustExec between two calls count in
  // the second plan.
  static base::Result<ShiftUpdatePlan> attempt(int64_t shiftID, int64_t fb, ShiftUpdateRequest req) {
    auto source = load(shiftID, fb);
    return planShiftUpdate(pool(), source, req, base::NowUnix(), false);
  }
  static ShiftUpdatePlan plan(int64_t shiftID, int64_t fb, ShiftUpdateRequest req) {
    auto p = attempt(shiftID, fb, std::move(req));
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    return p ? *p : ShiftUpdatePlan{};
  }
  // Success returns the word "planned" instead of failing, which lets a case expect it; a planner
  // error gives its code and message, another failure its bare message.
  static std::string refusal(int64_t shiftID, int64_t fb, ShiftUpdateRequest req) {
    auto p = attempt(shiftID, fb, std::move(req));
    if (p) return "planned";
    auto e = asShiftPlanError(p.error());
    return e ? e->Code + ": " + e->Message : p.error().message;
  }
};

TEST_F(UpdatePlan, SaturdaySeriesKeepsItsWallClockAcrossBothChangesAndASkippedHour) {
  struct Case {
    const char* name;
    int64_t now;
    int64_t first;
  };
  // Four Saturdays each: February 28 to March 21 and October 24 to November 14. Both changes fall
  // on a Sunday between the second and third instance, so rows on both sides are compared.
  for (const Case& c : {Case{"March", nyLocal(2026, 2, 20, 7), nyLocal(2026, 2, 28, 9)},
                        Case{"November", nyLocal(2026, 10, 20, 7), nyLocal(2026, 10, 24, 9)}}) {
    ClockAt clock(c.now);
    const int64_t fb = foodbank();
    auto s = series(fb, c.first, 3 * 3600, shifts::kRepeatSaturday, 4);
    const int64_t newStart = c.first + 3600 + 1800;  // 10:30 on the first Saturday
    // The request names an instant for the first shift alone. Carrying it on in steps of 7 * 86400
    // seconds would read 11:30 after the March change and 9:30 after the November one. The scope's
    // blanks and capital letter are accepted.
    auto p = plan(s.shifts[0], fb,
                  {.Scope = " Following ", .Fields = {.StartUnix = newStart, .EndUnix = newStart + 2 * 3600}});
    ASSERT_EQ(p.Rows.size(), 4u) << c.name;
    for (const auto& r : p.Rows) {
      EXPECT_EQ(nyText(r.NewStartUnix).substr(0, 3), "Sat") << c.name;
      EXPECT_EQ(nyText(r.NewStartUnix).substr(15), "10:30") << c.name << " " << nyText(r.NewStartUnix);
      EXPECT_EQ(r.NewEndUnix - r.NewStartUnix, 2 * 3600) << c.name;
      EXPECT_EQ(r.Outcome, "updated");
    }
    EXPECT_EQ(p.Changed, std::vector<std::string>{"time"});
  }
  // A Sunday series moved to 02:30, which does not exist on March 8: read with the offset before
  // the change, that instance starts at 03:30.
  ClockAt clock(nyLocal(2026, 2, 20, 7));
  const int64_t fb = foodbank();
  auto sundays = series(fb, nyLocal(2026, 3, 1, 9), 3600, shifts::kRepeatSunday, 3, 5, "Sunday");
  const int64_t early = nyLocal(2026, 3, 1, 2, 30);
  auto p = plan(sundays.shifts[0], fb, {.Scope = "following", .Fields = {.StartUnix = early, .EndUnix = early + 3600}});
  ASSERT_EQ(p.Rows.size(), 3u);
  // 02:30 at five hours behind UTC is 07:30 UTC, which the clocks of that day, by then four hours
  // behind, show as 03:30. The next row is back at 02:30, so it does not inherit its neighbour's
  // shifted time.
  EXPECT_EQ(nyText(p.Rows[1].NewStartUnix), "Sun 2026-03-08 03:30");
  EXPECT_EQ(nyText(p.Rows[2].NewStartUnix), "Sun 2026-03-15 02:30");
}

TEST_F(UpdatePlan, ReleasesByDefaultAndByChoiceBlockedSlotsAndWhoIsTold) {
  ClockAt clock(nyLocal(2026, 3, 2, 8));
  const int64_t fb = foodbank();
  const int64_t s = shift(fb, nyLocal(2026, 3, 7, 9), nyLocal(2026, 3, 7, 12), 5);
  std::vector<int64_t> vols, ids;
  for (const char* name : {"Al", "Bo", "Cy", "Di", "Ed"}) {
    vols.push_back(volunteer(name, "X"));
    ids.push_back(signup(s, vols.back()));
  }
  auto p = plan(s, fb, {.Fields = {.MaxVolunteers = 3}});
  EXPECT_EQ(p.Dropped, 2);
  EXPECT_EQ(p.Rows[0].Outcome, "updated_with_drops");
  // Drops lists the five candidates and not just the two released. In sign-up order, indexes 3 and
  // 4 go, so the newest leave first.
  ASSERT_EQ(p.Rows[0].Drops.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(p.Rows[0].Drops[i].Default, i >= 3);
    EXPECT_EQ(p.Rows[0].Drops[i].Dropping, i >= 3);
  }
  EXPECT_EQ(p.WillEmail, 2) << "only the released are told of a change of the maximum";
  EXPECT_EQ(p.PlannedSignups.size(), 2u);
  // Releases enter the hash too, each as sign-up, volunteer and shift, so the same change with
  // other people released has another fingerprint.
  EXPECT_EQ(p.Fingerprint, sha256Hex(fmt::format("single|max_volunteers|0|s{}:{}:{}:Sorting:3:updated_with_drops|d{}:v{}:{}|d{}:v{}:{}",
                                                 s, nyLocal(2026, 3, 7, 9), nyLocal(2026, 3, 7, 12), ids[3], vols[3], s,
                                                 ids[4], vols[4], s)));

  // The choice is given with the later sign-up first and comes out in sign-up order, so the
  // client's order does not reach the plan.
  auto chosen = plan(s, fb, {.Fields = {.MaxVolunteers = 3}, .DropOverrides = {{s, {ids[1], ids[0]}}}});
  EXPECT_EQ(chosen.PlannedDrops.at(0).SignupID, ids[0]);
  EXPECT_EQ(chosen.PlannedDrops.at(1).SignupID, ids[1]);
  EXPECT_EQ(refusal(s, fb, {.Fields = {.MaxVolunteers = 3}, .DropOverrides = {{s, {ids[0]}}}}),
            fmt::format("invalid_drop_overrides: Shift {} needs exactly 2 signup(s) dropped for the new maximum, but 1 "
                        "were chosen.",
                        s));
  // Two entries satisfy the count of 5 - 3 = 2, but the repeated id does not pass as a second
  // person and is refused on its own ground.
  EXPECT_EQ(refusal(s, fb, {.Fields = {.MaxVolunteers = 3}, .DropOverrides = {{s, {ids[0], ids[0]}}}}),
            fmt::format("invalid_drop_overrides: A signup chosen for shift {} is not on that shift.", s));
  EXPECT_EQ(plan(s, fb, {.Fields = {.MaxVolunteers = 3}, .DropOverrides = {{999999, {}}}}).Dropped, 2)
      << "an override of a shift outside the change is ignored";

  // Over-full already: a change of the role alone still releases the newest, and everyone is told.
  mustExec("UPDATE shifts SET maxVolunteers = 4 WHERE id = ?", s);
  auto renamed = plan(s, fb, {.Fields = {.Role = " Packing "}});
  EXPECT_EQ(renamed.Dropped, 1);
  EXPECT_EQ(renamed.PlannedDrops.at(0).SignupID, ids[4]);
  EXPECT_EQ(renamed.WillEmail, 5);
  EXPECT_EQ(renamed.Rows[0].NewRole, "Packing");

  // Worked hours on a signup that would go: refused instead of deleting them.
  mustExec("UPDATE volunteer_shifts SET minutes_volunteered = 45 WHERE id = ?", ids[4]);
  EXPECT_EQ(refusal(s, fb, {.Fields = {.Role = "Packing"}}),
            fmt::format("drop_has_hours: Shift {} would release a signup that has worked hours recorded. Choose "
                        "another signup to release, or keep the maximum.",
                        s));
  // Minutes and maximum go back to their first values, so the cases below start from five sign-ups
  // on five places with nobody to release.
  mustExec("UPDATE volunteer_shifts SET minutes_volunteered = NULL WHERE id = ?", ids[4]);
  mustExec("UPDATE shifts SET maxVolunteers = 5 WHERE id = ?", s);

  // Minimum alone: nobody to tell.
  auto minOnly = plan(s, fb, {.Fields = {.MinVolunteers = 2}});
  EXPECT_EQ(minOnly.Rows[0].Outcome, "updated");
  EXPECT_TRUE(minOnly.PlannedSignups.empty());
  EXPECT_EQ(minOnly.WillEmail, 0);
  auto nothing = plan(s, fb, {});
  EXPECT_EQ(nothing.Rows[0].Outcome, "unchanged");
  EXPECT_TRUE(nothing.ChangeSummary.empty());

  // A role change onto a slot a live shift holds.
  const int64_t holder = shift(fb, nyLocal(2026, 3, 7, 9), nyLocal(2026, 3, 7, 10), 5, "Packing");
  // The holder ends at 10:00 and this shift at 12:00, yet they clash: role and start make the
  // slot. A taken slot is a row's outcome, so the plan itself still succeeds.
  auto blocked = plan(s, fb, {.Fields = {.Role = "Packing"}});
  EXPECT_EQ(blocked.Rows[0].Outcome, "blocked_slot_taken");
  EXPECT_EQ(blocked.Rows[0].OccupantShiftID, holder);
  EXPECT_EQ(blocked.Blocked, 1);
  EXPECT_EQ(blocked.WillEmail, 5) << "the people of a blocked instance still count among those told";
}

TEST_F(UpdatePlan, RefusalsInTheirOrder) {
  ClockAt clock(nyLocal(2026, 3, 2, 8));
  const int64_t fb = foodbank();
  const int64_t single = shift(fb, nyLocal(2026, 3, 7, 9), nyLocal(2026, 3, 7, 12), 5, "Sorting", std::nullopt, 1);
  auto daily = series(fb, nyLocal(2026, 3, 3, 9), 3600, 16, 3, 5, "Daily");
  // The third instance, on March 17, gets its own minimum of 4, so a maximum of 3 suits the source
  // yet fails further down the series.
  mustExec("UPDATE shifts SET minVolunteers = 4 WHERE id = ?", daily.shifts[2]);
  auto mixed = series(fb, nyLocal(2026, 3, 4, 9), 3600, 8, 2, 5, "Mixed");
  // The second instance goes from 9:00 to 10:00 on March 11. Moving the first to that same date
  // and hour leaves both with one role and start, which is the collision expected below.
  mustExec("UPDATE shifts SET startUnix = ?, endUnix = ? WHERE id = ?", nyLocal(2026, 3, 11, 10),
           nyLocal(2026, 3, 11, 11), mixed.shifts[1]);
  struct Case {
    int64_t shift;
    ShiftUpdateRequest req;
    std::string want;
  };
  // Texts are compared whole, numbers and dates included. In the invalid_times case the new end
  // equals the start, so a shift of no length is refused as well.
  const Case cases[] = {
      {single, {.Scope = "all"}, "invalid_scope: scope must be single or following."},
      {single, {.Scope = "following"}, "not_repeating: Only a repeating shift can change following shifts."},
      {single, {.Fields = {.Role = "  "}}, "invalid_role: A shift needs a role."},
      {single, {.Fields = {.MaxVolunteers = 0}},
       "invalid_capacity: The smallest number of volunteers cannot be more than the largest."},
      {single, {.Fields = {.EndUnix = nyLocal(2026, 3, 7, 9)}}, "invalid_times: A shift must end after it starts."},
      {daily.shifts[0], {.RepeatBits = 0}, "invalid_repeat_bits: A repeating shift must repeat on at least one day."},
      {single, {.DropOverrides = {{0, {}}}},
       "invalid_drop_overrides: A changed date names a shift that does not exist."},
      {single, {.DropOverrides = {{4, {}}, {4, {}}}}, "invalid_drop_overrides: Shift 4 was changed more than once."},
      {daily.shifts[0], {.Scope = "following", .Fields = {.MaxVolunteers = 3}},
       "invalid_capacity: The shift on Tue, Mar 17 needs at least 4 volunteers, which is more than the new maximum "
       "of 3. Change that shift on its own first, or lower its minimum too."},
      {mixed.shifts[0], {.Scope = "following", .Fields = {.StartUnix = nyLocal(2026, 3, 11, 10), .EndUnix = nyLocal(2026, 3, 11, 11)}},
       fmt::format("conflicting_shifts: Shifts {} and {} would both end up as Mixed at 10:00 AM on Wed, Mar 11. Two "
                   "shifts cannot share a role and start time - change one of them on its own first.",
                   mixed.shifts[0], mixed.shifts[1])},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.shift, fb, c.req), c.want);
  EXPECT_EQ(refusal(single, fb, {.RepeatBits = 0}), "planned") << "a mask of 0 on a single shift passes";
}

}  // namespace
