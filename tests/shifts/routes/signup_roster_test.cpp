// Sign-up, leaving, the cancel link, the staff roster, the calendar and staff views and shift
// creation, through the real binary: main paths and refusals as the client sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "shifts/routes/shifts_fixture.h"
#include "shifts/shift.h"

namespace {

using namespace shiftstest;

// The tests share one world and one server for the suite, so each opens its own food bank and
// counts rows by that food bank or by its own shifts, not over whole tables.
class ShiftRoutesE2E : public fixture::WorldTest<"e2e_shift_routes", fixture::Server::suite> {
 protected:
  ShiftWorld w() const { return ShiftWorld(world(), world().port()); }
  // Integer division drops the time of day, so the result is 14:00 UTC that many days from today:
  // on 10 May at 09:30 UTC, later(3) is 13 May 14:00. Even later(1), called just before midnight
  // UTC, is still 14 hours ahead, so these shifts lie in the future.
  static int64_t later(int64_t days) { return (std::time(nullptr) / kDay + days) * kDay + 14 * kHour; }
};

TEST_F(ShiftRoutesE2E, SignUpChecksRunInOrderAndAnswerAsTheClientExpects) {
  auto shifts = w();
  const int64_t fb = shifts.foodbank();
  const int64_t other = shifts.foodbank();
  Person vol = shifts.member(fb, {kSignup, kViewShifts});
  // Stops here if the sign-in failed, since the statuses below would then say nothing about the
  // sign-up checks.
  ASSERT_FALSE(vol.session.empty());
  const int64_t start = later(3);
  // Two places, so that after the first sign-up one is still free and the repeated request is
  // answered for being a repeat, not for a full shift.
  const int64_t open = shifts.shift(fb, start, start + 2 * kHour, 2);
  // A capacity of 0 means no places at all, not an unlimited number: the shift counts as full
  // without a single sign-up.
  const int64_t noRoom = shifts.shift(fb, later(4), later(4) + kHour, 0, "Zero");
  const int64_t full = shifts.shift(fb, later(5), later(5) + kHour, 1, "Full");
  shifts.anonymousSignup(full, shifts.anonymous(fb));
  // With the open shift at 14:00 to 16:00, this one runs 15:00 to 17:00 and shares an hour with
  // it, while the touching one starts at 16:00 exactly. Both have free places, so time alone
  // decides between them.
  const int64_t overlapping = shifts.shift(fb, start + kHour, start + 3 * kHour, 3, "Overlap");
  const int64_t touching = shifts.shift(fb, start + 2 * kHour, start + 3 * kHour, 3, "Touching");
  const int64_t deleted = shifts.shift(fb, later(6), later(6) + kHour, 3, "Gone");
  shifts.deleteShift(deleted);
  // A live shift, but of the other food bank: asked for under this food bank's path it must look
  // as absent as the deleted one.
  const int64_t foreign = shifts.shift(other, later(6), later(6) + kHour, 3, "Elsewhere");

  auto signup = [&](const std::string& query) {
    return shifts.call("GET", fmt::format("/api/shifts/{}/signup{}", fb, query), vol.session);
  };
  // A missing id and one that is no number are both refused before a shift is looked up.
  EXPECT_EQ(signup("").status, 400);
  EXPECT_EQ(signup("?shiftID=abc").status, 400);
  EXPECT_EQ(signup(fmt::format("?shiftID={}", deleted)).status, 404);
  EXPECT_EQ(signup(fmt::format("?shiftID={}", foreign)).status, 404);
  EXPECT_EQ(signup(fmt::format("?shiftID={}", open)).status, 202);
  EXPECT_TRUE(shifts.onShift(open, vol.id));
  EXPECT_EQ(signup(fmt::format("?shiftID={}", open)).status, 208) << "a second sign-up changes nothing";
  // The 208 alone would not show that no second row was written; the count does.
  EXPECT_EQ(shifts.signups(open), 1);

  for (int64_t s : {noRoom, full}) {
    auto a = signup(fmt::format("?shiftID={}", s));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.parsed(), json({{"error", "This shift is already full."}})) << "anonymous sign-ups count as well";
  }
  // Relies on the sign-up for the open shift above. The answer carries the id of the shift in the
  // way, so a client can point to it.
  auto conflict = signup(fmt::format("?shiftID={}", overlapping));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.parsed(), json({{"conflicting_shift_id", open}}));
  EXPECT_EQ(signup(fmt::format("?shiftID={}", touching)).status, 202) << "end touching start is no overlap";

  // The outsider belongs to this food bank but holds no grant, so with sign-up denied by default
  // the 403 comes from the missing permission and not from a missing membership.
  world().denyByDefault(other, {kSignup});
  Person outsider = shifts.member(other, {});
  EXPECT_EQ(
      shifts.call("GET", fmt::format("/api/shifts/{}/signup?shiftID={}", other, foreign), outsider.session).status,
      403);
  EXPECT_EQ(shifts.call("GET", fmt::format("/api/shifts/{}/signup?shiftID={}", fb, open), outsider.session).status, 403)
      << "not a member of the path's food bank";
}

TEST_F(ShiftRoutesE2E, LeavingAShiftAndTheShiftLoaderRefusals) {
  auto shifts = w();
  const int64_t fb = shifts.foodbank();
  // Without this default the member created with no grants might still be let through, and the 403
  // further down would not come about.
  world().denyByDefault(fb, {kViewShifts});
  Person vol = shifts.member(fb, {kViewShifts});
  Person noPermission = shifts.member(fb, {});
  const int64_t s = shifts.shift(fb, later(2), later(2) + kHour);
  auto leave = [&](const std::string& id, const Person& p) {
    return shifts.call("DELETE", fmt::format("/api/{}/shifts/{}", fb, id), p.session);
  };
  // The two success codes differ: 200 when there was nothing to remove, 202 when a sign-up was
  // taken away. The race test accepts either as having left.
  EXPECT_EQ(leave(std::to_string(s), vol).status, 200) << "not on the shift";
  // Minutes already recorded on the sign-up do not keep the volunteer from leaving.
  shifts.signup(s, vol.id, 30);
  EXPECT_EQ(leave(std::to_string(s), vol).status, 202);
  EXPECT_FALSE(shifts.onShift(s, vol.id));

  // Asking as the person without permission makes the order visible: a permission check that ran
  // first would answer 403 for this unknown id.
  auto missing = leave("999999999", noPermission);
  EXPECT_EQ(missing.status, 404) << "the loader runs before the permission check";
  EXPECT_EQ(missing.parsed(), json({{"error", "shift_not_found"},
                                    {"message", "That shift no longer exists. Refresh the calendar and try again."}}));
  EXPECT_NE(missing.contentType.find("application/json"), std::string::npos);
  // Leading digits are not enough; the id must be a number as a whole, so this is not read as
  // shift 12.
  EXPECT_EQ(leave("12x", vol).status, 400);
  EXPECT_EQ(leave(std::to_string(s), noPermission).status, 403);
  // Deleted last, because the requests above need a live shift. The volunteer holds the
  // permission, so the 404 is due to the deletion.
  shifts.deleteShift(s);
  EXPECT_EQ(leave(std::to_string(s), vol).status, 404);
}

TEST_F(ShiftRoutesE2E, CancelLinkWorksOnceAndStoresOnlyTheDigest) {
  auto shifts = w();
  const int64_t fb = shifts.foodbank();
  Person vol = shifts.member(fb, {});
  const int64_t s = shifts.shift(fb, later(2), later(2) + kHour, 5, "Greeting");
  shifts.signup(s, vol.id);
  const std::string token = "0b3c7a52-9f5d-4c1e-8a37-3f7e1d2c9b10";
  // Sign-ups written by the fixture carry no cancel token, so the test stores one itself, hashed
  // with the server's own function. The plain token exists only in the link. Selecting by shift is
  // enough because the shift has a single sign-up.
  world().exec("UPDATE `{s}`.volunteer_shifts SET cancelToken = ? WHERE idshift = ?", shifts::cancelTokenDigest(token),
               s);
  // No session is sent: the token in the path is all the link needs to find and remove the
  // sign-up.
  auto first = shifts.call("GET", "/api/shifts/cancel/" + token, "");
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.contentType.find("text/html"), std::string::npos);
  EXPECT_NE(first.body.find("Greeting"), std::string::npos);
  EXPECT_FALSE(shifts.onShift(s, vol.id));
  // The first call removed the row that held the digest, so the same token now matches nothing.
  // The route answers that with a 500, not a 404.
  EXPECT_EQ(shifts.call("GET", "/api/shifts/cancel/" + token, "").status, 500) << "a used link";
  EXPECT_EQ(shifts.call("GET", "/api/shifts/cancel/" + shifts::cancelTokenDigest(token), "").status, 500)
      << "the stored digest is not a token";
}

TEST_F(ShiftRoutesE2E, StaffRosterUpdateAddsMembersRemovesTheRestAndAudits) {
  auto shifts = w();
  const int64_t fb = shifts.foodbank();
  Person staff = shifts.member(fb, {kUpdateShift});
  Person stays = shifts.member(fb, {}, "Sam", "Stays");
  Person leaves = shifts.member(fb, {}, "Lee", "Leaves");
  Person joins = shifts.member(fb, {}, "Jo", "Joins");
  Person outsider = shifts.member(shifts.foodbank(), {});
  const int64_t s = shifts.shift(fb, later(3), later(3) + kHour, 10, "Packing");
  // The starting roster holds one member to keep, one to drop and one anonymous volunteer, whom a
  // list of member ids cannot name.
  shifts.signup(s, stays.id);
  shifts.signup(s, leaves.id);
  shifts.anonymousSignup(s, shifts.anonymous(fb));

  const std::string target = fmt::format("/api/{}/shifts/{}/updateVolunteers", fb, s);
  // The body is the whole roster wanted, not a list of changes: whoever is missing from it is
  // removed. The outsider's id is passed over without failing the request, so the answer is still
  // 202 and the other changes are made.
  const json body = json::array({{{"id", stays.id}}, {{"id", joins.id}}, {{"id", outsider.id}}});
  EXPECT_EQ(shifts.call("PUT", target, staff.session, body.dump()).status, 202);
  EXPECT_TRUE(shifts.onShift(s, stays.id));
  EXPECT_TRUE(shifts.onShift(s, joins.id));
  EXPECT_FALSE(shifts.onShift(s, leaves.id));
  EXPECT_FALSE(shifts.onShift(s, outsider.id)) << "not a member of the food bank";
  // The pattern ends in a wildcard because only the action and the person's name are fixed here,
  // not how the message describes the shift. A count of exactly 1 also rules out a duplicate
  // entry.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND actionType = "
                          "'VOLUNTEER_SHIFT_ASSIGN' AND message LIKE 'Added Jo Joins shift %'",
                          fb),
            1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND actionType = "
                          "'VOLUNTEER_SHIFT_UNASSIGN' AND message LIKE 'Removed Lee Leaves shift %'",
                          fb),
            1);

  // Before this call the roster has three rows: the member kept, the one added and the anonymous
  // volunteer. The empty list is a valid request that removes both members.
  EXPECT_EQ(shifts.call("PUT", target, staff.session, "[]").status, 202);
  EXPECT_EQ(shifts.signups(s), 1) << "only the anonymous volunteer stays";
  // A single object is refused; the route wants an array even for one person.
  EXPECT_EQ(shifts.call("PUT", target, staff.session, "{\"id\": 1}").status, 400);
  EXPECT_EQ(shifts.call("PUT", fmt::format("/api/{}/shifts/1/updateVolunteers", fb), staff.session, "[]").status, 404);
}

TEST_F(ShiftRoutesE2E, CalendarWindowOpenShiftsAndStaffViews) {
  auto shifts = w();
  const int64_t fb = shifts.foodbank();
  Person staff = shifts.member(fb, {kViewShifts, kAdminViewShifts});
  Person vol = shifts.member(fb, {kViewShifts});
  const int64_t base = later(10);
  // Measured from base, the window asked for below is 0 to 5 hours. This shift runs from 1 to 2,
  // the spanning one from -1 to 10 and the exact one from 0 to 5. A comparison that included both
  // bounds would list the exact one too.
  const int64_t inside = shifts.shift(fb, base + kHour, base + 2 * kHour, 2, "Inside");
  const int64_t spanning = shifts.shift(fb, base - kHour, base + 10 * kHour, 2, "Spanning");
  const int64_t exact = shifts.shift(fb, base, base + 5 * kHour, 2, "Exact");
  shifts.signup(inside, vol.id);
  const int64_t anon = shifts.anonymous(fb, "Ann", "Lee");
  // Together with the member's sign-up this takes the second of two places, so the shift is full
  // when the open shifts are requested further down.
  shifts.anonymousSignup(inside, anon, 45);

  auto view = [&](const std::string& q) {
    return shifts.call("GET", fmt::format("/api/{}/view_shifts{}", fb, q), vol.session);
  };
  EXPECT_EQ(view("").status, 400);
  EXPECT_EQ(view("?startTime=x&endTime=y").status, 400);
  auto window = view(fmt::format("?startTime={}&endTime={}", base, base + 5 * kHour));
  ASSERT_EQ(window.status, 200);
  std::vector<int64_t> listed;
  for (const auto& s : window.parsed()) listed.push_back(s["shift_id"].get<int64_t>());
  EXPECT_EQ(listed, std::vector<int64_t>{inside}) << "spanning and exactly-fitting shifts are not listed";
  const json first = window.parsed()[0];
  EXPECT_EQ(first["volunteers"][0]["id"], vol.id);
  EXPECT_EQ(first["anonymous_volunteers"][0]["first_name"], "Ann");
  EXPECT_EQ(first["anonymous_volunteers"][0]["shift_minutes_volunteered"], 45);
  std::vector<std::string> keys;
  // The plain json type sorts its keys, so the body is parsed again as ordered_json, which keeps
  // the order in which the server wrote them.
  const auto ordered = nlohmann::ordered_json::parse(window.body)[0];
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"start_unix", "end_unix", "StartTimeStamp", "role", "foodbank_id",
                                            "max_vol", "min_vol", "shift_id", "volunteers", "minutes_volunteered",
                                            "anonymous_volunteers", "deleted_at", "deleted_by", "delete_scope",
                                            "moved_to_shift_id"}))
      << "the record's declared key order";

  auto roster = shifts.call("GET", fmt::format("/api/shifts/{}/{}/signedUp", fb, inside), staff.session);
  ASSERT_EQ(roster.status, 200);
  // The shift has two sign-ups, but this roster lists members only; the anonymous volunteer is
  // left out.
  EXPECT_EQ(roster.parsed().size(), 1u);
  // An empty roster is sent as a JSON null and not as an empty array, so clients have to accept
  // both forms.
  EXPECT_EQ(shifts.call("GET", fmt::format("/api/shifts/{}/{}/signedUp", fb, exact), staff.session).body, "null");
  EXPECT_EQ(shifts.call("GET", fmt::format("/api/shifts/{}/{}/signedUp", fb, 77), staff.session).status, 404);
  EXPECT_EQ(shifts.call("GET", fmt::format("/api/shifts/{}/x/signedUp", fb), staff.session).status, 400);

  auto available = shifts.call("GET", fmt::format("/api/shifts/{}/available?foodbank_id={}", fb, fb), vol.session);
  ASSERT_EQ(available.status, 200);
  // A set, because the order of this list is not part of the check. The inside shift has 2 of 2
  // places taken, one by this volunteer, which leaves the two shifts without sign-ups.
  std::set<int64_t> open;
  for (const auto& s : available.parsed()) {
    open.insert(s["shift_id"].get<int64_t>());
    EXPECT_EQ(s["foodbank"]["id"], fb);
  }
  EXPECT_EQ(open, (std::set<int64_t>{spanning, exact})) << "full and own shifts are left out";
  EXPECT_EQ(shifts.call("GET", fmt::format("/api/shifts/{}/available?foodbank_id=q", fb), vol.session).status, 400);

  auto upcoming = shifts.call("GET", fmt::format("/api/shifts/{}", fb), staff.session);
  ASSERT_EQ(upcoming.status, 200);
  std::vector<int64_t> byStart;
  for (const auto& s : upcoming.parsed()) byStart.push_back(s["shift_id"].get<int64_t>());
  // The shifts were inserted as inside, spanning, exact but start at base plus 1 hour, minus 1
  // hour and 0, so a list in id order would fail here.
  EXPECT_EQ(byStart, (std::vector<int64_t>{spanning, exact, inside}));
  // Viewing shifts is not enough for the staff list; the admin permission held by the staff member
  // is needed as well.
  EXPECT_EQ(shifts.call("GET", fmt::format("/api/shifts/{}", fb), vol.session).status, 403);
}

TEST_F(ShiftRoutesE2E, CalendarWindowRostersMatchEachShiftsOwnRoster) {
  // The window reads every roster at once; each shift's people (their groups included) must come
  // out as the shift's own roster read renders them, a person on two shifts on both.
  auto shifts = w();
  const int64_t fb = shifts.foodbank();
  Person staff = shifts.member(fb, {kViewShifts, kAdminViewShifts});
  Person both = shifts.member(fb, {kViewShifts});
  Person one = shifts.member(fb, {kViewShifts});
  // The group gets an explicit id so that the membership row below can refer to it. Only one of
  // the two volunteers joins, so the rendered groups must differ from person to person.
  const int64_t group = fixture::freshID();
  world().exec("INSERT INTO `{s}`.volunteerGroup (id, fbID, Name, Description, ShiftAlerts) VALUES (?, ?, 'Drivers', "
               "'Vans', 1)",
               group, fb);
  world().exec("INSERT INTO `{s}`.volunteer_volunteerGroup (idGroup, idVolunteer) VALUES (?, ?)", group, both.id);
  const int64_t base = later(12);
  const int64_t first = shifts.shift(fb, base + kHour, base + 2 * kHour, 3, "First");
  const int64_t second = shifts.shift(fb, base + 3 * kHour, base + 4 * kHour, 3, "Second");
  // The first shift ends up with one member and 30 anonymous minutes, the second with two members
  // and 60. One member and the anonymous volunteer are on both, so a bulk read that keyed people
  // by person alone would lose or mix up entries.
  shifts.signup(first, both.id);
  shifts.signup(second, both.id);
  shifts.signup(second, one.id);
  const int64_t anon = shifts.anonymous(fb, "Ann", "Lee");
  shifts.anonymousSignup(first, anon, 30);
  shifts.anonymousSignup(second, anon, 60);

  auto window = shifts.call("GET", fmt::format("/api/{}/view_shifts?startTime={}&endTime={}", fb, base, base + 5 * kHour),
                            staff.session);
  ASSERT_EQ(window.status, 200);
  // Ordered parsing keeps the key order, so the text comparison in the loop also notices keys that
  // come out in a different order.
  const auto listed = nlohmann::ordered_json::parse(window.body);
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& s : listed) {
    const int64_t id = s["shift_id"].get<int64_t>();
    auto own = shifts.call("GET", fmt::format("/api/shifts/{}/{}/signedUp", fb, id), staff.session);
    ASSERT_EQ(own.status, 200);
    auto people = s["volunteers"];
    // Both lists are sorted by id before they are compared, so the test does not depend on the
    // order in which either read returns people.
    std::sort(people.begin(), people.end(), [](const auto& a, const auto& b) { return a["id"] < b["id"]; });
    auto expected = nlohmann::ordered_json::parse(own.body);
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a["id"] < b["id"]; });
    EXPECT_EQ(people.dump(), expected.dump()) << "shift " << id;
    // The member on both shifts was created before the other one and is expected to sort first by
    // id. The assertion stops the test before the next line reads the groups of someone else.
    ASSERT_EQ(people[0]["id"], both.id);
    EXPECT_EQ(people[0]["groups"][0]["name"], "Drivers") << "shift " << id;
    ASSERT_EQ(s["anonymous_volunteers"].size(), 1u);
    EXPECT_EQ(s["anonymous_volunteers"][0]["shift_minutes_volunteered"], id == first ? 30 : 60)
        << "each signup keeps its own minutes";
  }
}

TEST_F(ShiftRoutesE2E, CreatingShiftsWithSeriesAndTheirRefusals) {
  auto shifts = w();
  const int64_t fb = shifts.foodbank();
  Person staff = shifts.member(fb, {kCreateShifts, kAdminViewShifts});
  const int64_t start = later(1);
  auto add = [&](const json& body) {
    return shifts.call("POST", fmt::format("/api/shifts/{}/add", fb), staff.session, body.dump());
  };
  // Without a repeat object this makes one shift. The repeat_id is sent to show that a client
  // cannot attach its shift to a series by naming one.
  const json single = {{"start_unix", start}, {"end_unix", start + kHour}, {"role", "Intake"}, {"max_vol", 3},
                       {"min_vol", 1}, {"repeat_id", 7}};
  auto made = add(single);
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(made.body, "");
  EXPECT_EQ(
      world().count("SELECT COUNT(*) FROM `{s}`.shifts WHERE foodbankID = ? AND role = 'Intake' AND repeat_id = 0", fb),
      1)
      << "a body repeat_id is stored as 0";
  // The identical body clashes on role and time. The cases after this one use other roles, so they
  // can reuse the same start without meeting this refusal.
  auto taken = add(single);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.parsed(), json({{"error", "slot_taken"}, {"message", "Another shift already uses that role at that time."}}));

  // The key is spelled reapeat_bits in requests and answers alike, so correcting it here would
  // break the test. 127 sets all seven low bits, one for each day of the week, and the end lies
  // one second before the first shift.
  json badEnd = {{"start_unix", start}, {"end_unix", start + kHour}, {"role", "Weekly"}, {"max_vol", 3},
                 {"min_vol", 1}, {"repeat", {{"reapeat_bits", 127}, {"ends_unix", start - 1}}}};
  auto refused = add(badEnd);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.parsed(), json({{"error", "invalid_ends_unix"}, {"message", "The repeat cannot end before the first shift."}}));
  // One second is enough to put the end before the start; the next case asks for at least 2
  // volunteers where at most 1 may come.
  EXPECT_EQ(add({{"start_unix", start}, {"end_unix", start - 1}, {"role", "Backwards"}}).status, 400);
  EXPECT_EQ(add({{"start_unix", start}, {"end_unix", start + 1}, {"role", "Limits"}, {"min_vol", 2}, {"max_vol", 1}}).status,
            400);
  EXPECT_EQ(shifts.call("POST", fmt::format("/api/shifts/{}/add", fb), staff.session, "{oops").status, 400);
  // Looks for any role but the one stored above, which covers all the refused bodies at once,
  // including those whose role could not be read.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.shifts WHERE foodbankID = ? AND role <> 'Intake'", fb), 0)
      << "nothing stored on a refusal";

  // The same body with the end moved by one second, from just before the first start to exactly on
  // it. Although every day is selected, the series stops there, so the first shift is its only
  // row.
  badEnd["repeat"]["ends_unix"] = start;
  EXPECT_EQ(add(badEnd).status, 201) << "an end equal to the start is accepted";
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.shifts WHERE foodbankID = ? AND role = 'Weekly'", fb), 1);

  // A null end leaves the series open, and the server then fills a limited stretch ahead. The
  // bounds of 58 and 70 leave room for a stretch whose length depends on the day of the run.
  json daily = {{"start_unix", start}, {"end_unix", start + kHour}, {"role", "Daily"}, {"max_vol", 3}, {"min_vol", 1},
                {"repeat", {{"reapeat_bits", 127}, {"ends_unix", nullptr}}}};
  EXPECT_EQ(add(daily).status, 201);
  const int64_t days = world().count("SELECT COUNT(*) FROM `{s}`.shifts WHERE foodbankID = ? AND role = 'Daily'", fb);
  EXPECT_GE(days, 58) << "about two months of daily instances";
  EXPECT_LE(days, 70);
  // One distinct id over all rows shows that the instances belong to a single series.
  EXPECT_EQ(
      world().count("SELECT COUNT(DISTINCT repeat_id) FROM `{s}`.shifts WHERE foodbankID = ? AND role = 'Daily'", fb),
      1);
  // With no day selected the shift sent in the request is still stored, which is the one row
  // counted here.
  daily["role"] = "Never";
  daily["repeat"]["reapeat_bits"] = 0;
  EXPECT_EQ(add(daily).status, 201);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.shifts WHERE foodbankID = ? AND role = 'Never'", fb), 1)
      << "mask 0 stores the series and generates nothing";

  auto month = shifts.call("GET", fmt::format("/api/{}/shifts/admin", fb), staff.session);
  ASSERT_EQ(month.status, 200);
  // The checks in the loop run only for rows of the daily series, so without this flag a list
  // lacking them would pass.
  bool sawRepeat = false;
  for (const auto& s : month.parsed()) {
    if (s["role"] == "Daily") {
      sawRepeat = true;
      EXPECT_EQ(s["repeat"]["reapeat_bits"], 127);
      // The series is nested in each of its shifts, and its id must agree with the one in the
      // shift's own row.
      EXPECT_EQ(s["repeat"]["id"], s["repeat_id"]);
    }
  }
  EXPECT_TRUE(sawRepeat);
  EXPECT_EQ(shifts.call("GET", fmt::format("/api/{}/shifts/admin?month=x", fb), staff.session).status, 400);
}

}  // namespace
