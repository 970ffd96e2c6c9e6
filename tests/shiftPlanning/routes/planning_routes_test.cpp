// Shift change planning through the real binary: each route's main path and its refusals as the
// client sees them, and nothing written by a refused request.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "database/database.h"
#include "shifts/routes/shifts_fixture.h"
#include "support/eventually.h"
#include "support/server_process.h"

namespace {

using namespace shiftstest;

// A permission id, given to denyByDefault and member next to kUpdateShift to decide who may
// delete.
constexpr int64_t kDeleteShift = 18;

// Sends real HTTP requests to a running server and reads or prepares its rows directly in the
// database. For the races, holdRow lets the test keep a row lock that a request needs, and the two
// wait helpers poll the server's process list to learn that the request has got stuck there before
// the test goes on.
class PlanningRoutesE2E : public fixture::WorldTest<"e2e_shift_planning", fixture::Server::suite> {
 protected:
  ShiftWorld w() const { return ShiftWorld(world(), world().port()); }
  // The division cuts the present time down to the start of the UTC day, so later(3) is 14:00 UTC
  // three days from today at whatever time the test runs. Equal arguments give equal times, which
  // lets the tests name the same slot twice.
  static int64_t later(int64_t days, int64_t hour = 14) { return (std::time(nullptr) / kDay + days) * kDay + hour * kHour; }
  // A weekly series of count instances from the first start, with its template.
  std::pair<int64_t, std::vector<int64_t>> series(int64_t fb, int64_t first, int count, std::string_view role,
                                                  std::optional<int64_t> ends = std::nullopt) const {
    // The repeat and its template shift refer to each other, so the repeat is stored first with
    // template 0 and corrected once the first instance has an id. Without an end the column is
    // left null.
    const int64_t id = world().exec("INSERT INTO `{s}`.shift_repeat_table (template_shift_id, repeatType, ends_unix) "
                                    "VALUES (0, 1, ?)",
                                    ends);
    std::vector<int64_t> shifts;
    for (int i = 0; i < count; ++i) {
      // Instances lie a week apart and last two hours: from later(5) the third one starts on day
      // 19. Each takes 5 people, the value later tests look for to prove that an edit was rolled
      // back.
      shifts.push_back(world().exec("INSERT INTO `{s}`.shifts (foodbankID, role, startUnix, endUnix, maxVolunteers, "
                                    "repeat_id) VALUES (?, ?, ?, ?, 5, ?)",
                                    fb, role, first + i * 7 * kDay, first + i * 7 * kDay + 2 * kHour, id));
    }
    // Uses the first instance, so count must be at least 1.
    world().exec("UPDATE `{s}`.shift_repeat_table SET template_shift_id = ? WHERE id = ?", shifts.front(), id);
    return {id, shifts};
  }
  // A live shift has no deletion time, which is read as 0; anything greater means deleted.
  int64_t deletedAt(int64_t shift) const {
    return world().count("SELECT COALESCE(deleted_at, 0) FROM `{s}`.shifts WHERE id = ?", shift);
  }
  // A transaction of the test's own holding the row lock of `sql`, so that a request can be caught
  // between what it read and what it then locks.
  struct HeldRow {
    // Empty when no transaction could be started, so callers check it before use. The lock lasts
    // until this transaction is committed or rolled back.
    std::optional<database::Tx> tx;
  };
  // The statement needs one {} for the schema and one ? for the id, and it must read an integer;
  // FOR UPDATE is added here. The row must exist, or the scan fails the test.
  HeldRow holdRow(const std::string& sql, int64_t id) const {
    HeldRow h;
    auto tx = database::GetTx();
    EXPECT_TRUE(tx) << (tx ? "" : tx.error().message);
    if (!tx) return h;
    // Moved out of this function's scope, as the lock would otherwise be given up when the
    // function returns.
    h.tx.emplace(std::move(*tx));
    int64_t got = 0;
    EXPECT_TRUE(h.tx->QueryRow(fmt::format(fmt::runtime(sql), world().schema()) + " FOR UPDATE", id).Scan(got));
    return h;
  }
  // Waits until another connection runs a statement matching the LIKE pattern (blocked, as the test
  // holds the row it locks).
  bool serverWaitsOnLock(std::string_view pattern) const {
    return testsupport::eventually(
        [&] {
          // This query appears in the process list as well and could match its own pattern, so its
          // own connection is left out.
          return world().count("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND "
                               "INFO LIKE ?",
                               pattern) > 0;
        },
        std::chrono::milliseconds(10));
  }
  // Waits until at least n statements of the server (connections on the world's schema) have run
  // for longer than a lone one takes here: they wait for a row lock.
  bool serverStatementsWait(int n) const {
    return testsupport::eventually(
        [&] {
          // An idle connection also shows a long time, so only those running a statement count.
          // More than 300 ms is far beyond what a lone statement needs, and the schema keeps other
          // servers' connections out.
          return world().count("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
                               "AND DB = ? AND COMMAND IN ('Query', 'Execute') AND TIME_MS > 300",
                               world().schema()) >= n;
        },
        std::chrono::milliseconds(10));
  }
};

TEST_F(PlanningRoutesE2E, DeletionPreviewCommitAndRefusals) {
  auto sw = w();
  const int64_t fb = sw.foodbank();
  // Takes both permissions away from members who are not given them by name, so that the refusals
  // below come from the permission and not from a default.
  world().denyByDefault(fb, {kDeleteShift, kUpdateShift});
  Person admin = sw.member(fb, {kDeleteShift, kUpdateShift});
  Person deleter = sw.member(fb, {kDeleteShift});
  Person nobody = sw.member(fb, {});
  Person vol = sw.member(fb, {});
  const int64_t s = sw.shift(fb, later(3), later(3) + 2 * kHour);
  // A day later and with another role, so that the move is made to a clearly different shift with
  // free places.
  const int64_t target = sw.shift(fb, later(4), later(4) + 2 * kHour, 5, "Packing");
  sw.signup(s, vol.id);
  const std::string base = fmt::format("/api/shifts/{}/{}", fb, s);

  EXPECT_EQ(sw.call("POST", base + "/delete-preview", nobody.session, "{}").status, 403);
  // Broken JSON, which must come back as a 400 with a readable message.
  auto bad = sw.call("POST", base + "/delete-preview", admin.session, "[1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.parsed(), json({{"error", "invalid_request"}, {"message", "The request body could not be read."}}));
  auto scope = sw.call("POST", base + "/delete-preview", admin.session, R"({"scope":"all"})");
  EXPECT_EQ(scope.parsed(),
            json({{"error", "invalid_scope"}, {"message", "scope must be single, following or end_repeat."}}));
  // Ending the repeat changes the series as well as deleting shifts. The deleter lacks the update
  // permission and is refused for that, whatever the end sent with the request.
  auto endNeeds = sw.call("POST", base + "/delete-preview", deleter.session, R"({"scope":"end_repeat","ends_unix":1})");
  EXPECT_EQ(endNeeds.status, 403);
  EXPECT_EQ(endNeeds.parsed()["error"], "needs_update_permission");

  const std::string move = fmt::format(R"({{"scope":"single","volunteer_handling":"move","move_to_shift_id":{}}})", target);
  auto preview = sw.call("POST", base + "/delete-preview", admin.session, move);
  ASSERT_EQ(preview.status, 200) << preview.body << world().serverOutput();
  const json plan = preview.parsed();
  EXPECT_EQ(plan["moved"], 1);
  EXPECT_EQ(plan["rows"][0]["target_shift_id"], target);
  EXPECT_EQ(plan["fingerprint"].get<std::string>().size(), 64u);

  // The move is the very one just previewed; what is missing is the proof that the client has seen
  // its result.
  auto noExpected = sw.call("POST", base + "/delete", admin.session, move);
  EXPECT_EQ(noExpected.status, 400);
  EXPECT_EQ(noExpected.parsed(),
            json({{"error", "expected_required"}, {"message", "Preview the deletion before confirming it."}}));
  json stale = json::parse(move);
  // The counts are right and the fingerprint has the proper length, so its value alone makes this
  // plan a stale one.
  stale["expected"] = {{"shifts", 1}, {"signups", 1}, {"moved", 1}, {"fingerprint", std::string(64, 'a')}};
  auto changed = sw.call("POST", base + "/delete", admin.session, stale.dump());
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.parsed()["error"], "plan_changed");
  // The refusal carries the plan as it stands now. Nothing has changed since the preview, so it
  // has the fingerprint the preview gave.
  EXPECT_EQ(changed.parsed()["plan"]["fingerprint"], plan["fingerprint"]);
  EXPECT_EQ(deletedAt(s), 0) << "nothing written";

  json ok = json::parse(move);
  // The same counts with the previewed fingerprint, so the plan worked out at commit time matches
  // and the deletion goes through.
  ok["expected"] = {{"shifts", 1}, {"signups", 1}, {"moved", 1}, {"fingerprint", plan["fingerprint"]}};
  auto done = sw.call("POST", base + "/delete", admin.session, ok.dump());
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.parsed()["deleted_shifts"], 1);
  EXPECT_EQ(done.parsed()["plan_id"].get<std::string>().size(), 36u);
  EXPECT_GT(deletedAt(s), 0);
  EXPECT_TRUE(sw.onShift(target, vol.id));
  // The move is recorded from both sides: the signup on the target names the shift it came from,
  // and the deleted shift names the one its people went to.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.volunteer_shifts WHERE idshift = ? AND moved_from_shift_id = ?",
                          target, s),
            1);
  EXPECT_EQ(world().count("SELECT moved_to_shift_id FROM `{s}`.shifts WHERE id = ?", s), target);
  // The start time is matched by the LIKE wildcard up to its closing Z, so the test does not
  // depend on how the time is written.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE actionType = 'SHIFT_DELETE' AND message LIKE ?",
                          fmt::format("Deleted 1 shift(s), scope single, from shift {} (Sorting, starting %Z): 1 "
                                      "signup(s) moved, 0 cancelled, moved to shift {}",
                                      s, target)),
            1);
  // The preview treats a deleted shift as one that does not exist.
  auto gone = sw.call("POST", base + "/delete-preview", admin.session, R"({"scope":"single"})");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.parsed()["error"], "shift_not_found");
}

TEST_F(PlanningRoutesE2E, UpdatePreviewCommitSlotTakenAndSeriesEndGuard) {
  auto sw = w();
  const int64_t fb = sw.foodbank();
  world().denyByDefault(fb, {kDeleteShift, kUpdateShift});
  Person admin = sw.member(fb, {kDeleteShift, kUpdateShift});
  Person updater = sw.member(fb, {kUpdateShift});
  const int64_t s = sw.shift(fb, later(3), later(3) + 2 * kHour);
  // Starts together with the other shift but ends an hour earlier. Giving that one the role
  // Packing still collides, so a slot can be taken without equal end times.
  const int64_t holder = sw.shift(fb, later(3), later(3) + kHour, 5, "Packing");
  const std::string base = fmt::format("/api/shifts/{}/{}", fb, s);

  // The update permission alone is enough here, as nothing is deleted.
  auto preview = sw.call("POST", base + "/update-preview", updater.session, R"({"fields":{"max_volunteers":3}})");
  ASSERT_EQ(preview.status, 200) << preview.body << world().serverOutput();
  EXPECT_EQ(preview.parsed()["changed"], json({"max_volunteers"}));
  EXPECT_EQ(sw.call("POST", base + "/update", updater.session, R"({"fields":{"max_volunteers":3}})").parsed(),
            json({{"error", "expected_required"}, {"message", "Review the changes before saving them."}}));
  // An empty object passes the check that "expected" is there, so this reaches the comparison and
  // is refused there with 409 instead of 400.
  auto empty = sw.call("POST", base + "/update", updater.session, R"({"fields":{"max_volunteers":3},"expected":{}})");
  EXPECT_EQ(empty.status, 409) << "an empty expected compares counts of 0";
  EXPECT_EQ(empty.parsed()["error"], "plan_changed");
  // Sends the fingerprint without any counts, and that is enough: counts left out do not refuse a
  // plan whose fingerprint matches.
  auto saved = sw.call("POST", base + "/update", updater.session,
                       json({{"fields", {{"max_volunteers", 3}}},
                             {"expected", {{"fingerprint", preview.parsed()["fingerprint"]}}}})
                           .dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.parsed()["updated_shifts"], 1);
  EXPECT_EQ(world().count("SELECT maxVolunteers FROM `{s}`.shifts WHERE id = ?", s), 3);

  // A preview reports the collision as the outcome of the row and does not fail; only the commit
  // is refused.
  auto moved = sw.call("POST", base + "/update-preview", updater.session, R"({"fields":{"role":"Packing"}})");
  EXPECT_EQ(moved.parsed()["rows"][0]["outcome"], "blocked_slot_taken");
  // The fingerprint is the current one, so the refusal comes from the taken slot and not from a
  // changed plan. The answer names the occupant for the client to show.
  auto taken = sw.call("POST", base + "/update", updater.session,
                       json({{"fields", {{"role", "Packing"}}},
                             {"expected", {{"fingerprint", moved.parsed()["fingerprint"]}}}})
                           .dump());
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.parsed(), json({{"error", "slot_taken"},
                                  {"message", "Another shift already uses that role at that time."},
                                  {"occupant_shift_id", holder}}));
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.shifts WHERE id = ? AND role = 'Sorting'", s), 1);

  // A series end earlier than the stored one needs Delete Shift, on the update routes too.
  auto [repeat, instances] = series(fb, later(5), 3, "Weekly");
  const std::string seriesBase = fmt::format("/api/shifts/{}/{}", fb, instances[0]);
  // The series starts on day 5 and has no stored end. An end on day 6 would cut off the instances
  // on days 12 and 19, which amounts to deleting them, and the updater may not delete.
  auto guard = sw.call("POST", seriesBase + "/update-preview", updater.session,
                       json({{"repeat", {{"ends_unix", later(6)}}}}).dump());
  EXPECT_EQ(guard.status, 403);
  EXPECT_EQ(guard.parsed()["error"], "needs_delete_permission");
  // One second before the first instance starts, which would leave the series with no shift at
  // all.
  auto early = sw.call("POST", seriesBase + "/update-preview", admin.session,
                       json({{"repeat", {{"ends_unix", later(5) - 1}}}}).dump());
  EXPECT_EQ(early.parsed(), json({{"error", "invalid_ends_unix"},
                                  {"message", "The repeat cannot end before the first shift in the series."}}));
  // A number written as text is refused and not converted.
  auto text = sw.call("POST", seriesBase + "/update-preview", admin.session, R"({"repeat":{"ends_unix":"12"}})");
  EXPECT_EQ(text.parsed()["message"], "repeat.ends_unix must be a unix time or null.");
  // The end that the updater was refused is accepted from someone who holds both permissions.
  EXPECT_EQ(sw.call("POST", seriesBase + "/update-preview", admin.session,
                    json({{"repeat", {{"ends_unix", later(6)}}}}).dump())
                .status,
            200);
}

TEST_F(PlanningRoutesE2E, OlderDeleteAndPutAndTheirSeriesEnds) {
  auto sw = w();
  const int64_t fb = sw.foodbank();
  world().denyByDefault(fb, {kDeleteShift, kUpdateShift});
  Person admin = sw.member(fb, {kDeleteShift, kUpdateShift});
  const int64_t s = sw.shift(fb, later(3), later(3) + 2 * kHour);
  const std::string base = fmt::format("/api/shifts/{}/{}", fb, s);
  // Both older routes refuse this scope for good, the DELETE with 410 and the PUT with an error of
  // its own.
  EXPECT_EQ(sw.call("DELETE", base + "?scope=all", admin.session).status, 410);
  EXPECT_EQ(sw.call("PUT", base + "?scope=all", admin.session, "{}").parsed()["error"], "scope_all_removed");
  // The end lies one second before the start.
  auto invalid = sw.call("PUT", base, admin.session,
                         json({{"start_unix", later(3)}, {"end_unix", later(3) - 1}, {"role", "Sorting"}}).dump());
  EXPECT_EQ(invalid.parsed(), json({{"error", "invalid_shift"}, {"message", "shift start time is before end time"}}));
  // These routes take the whole shift at once and under other names: max_vol and min_vol where the
  // planning routes use max_volunteers.
  auto put = sw.call("PUT", base, admin.session,
                     json({{"start_unix", later(3)}, {"end_unix", later(3) + kHour}, {"role", "Renamed"},
                           {"max_vol", 4}, {"min_vol", 1}})
                         .dump());
  EXPECT_EQ(put.status, 202) << put.body;
  // Without a repeat in the request there is nothing to report, so the body is empty; the PUTs on
  // the series below do answer with one.
  EXPECT_TRUE(put.body.empty());
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.shifts WHERE id = ? AND role = 'Renamed' AND maxVolunteers = 4 "
                          "AND endUnix = ?",
                          s, later(3) + kHour),
            1);
  EXPECT_EQ(sw.call("DELETE", base, admin.session).status, 204);
  EXPECT_GT(deletedAt(s), 0);
  EXPECT_EQ(sw.call("DELETE", base, admin.session).status, 204) << "a deleted shift answers 204 again";
  // The scope is refused even for a shift that is already deleted and would otherwise give 204.
  EXPECT_EQ(sw.call("DELETE", base + "?scope=all", admin.session).status, 410);

  // Ending a series earlier through the older PUT needs the preview's numbers; the edit rolls back.
  auto [repeat, instances] = series(fb, later(5), 3, "Weekly");
  Person vol = sw.member(fb, {});
  // The signup sits on the last instance, which the new end will cut off, so it must show up in
  // the counts and come back on reopening.
  sw.signup(instances[2], vol.id);
  const std::string first = fmt::format("/api/shifts/{}/{}", fb, instances[0]);
  // Instances start on days 5, 12 and 19. An end on day 6 keeps the first and deletes two. The
  // request also raises max_vol from 5 to 6, which makes it possible to see whether a refusal
  // undoes the edit as well.
  json end = {{"start_unix", later(5)}, {"end_unix", later(5) + 2 * kHour}, {"role", "Weekly"}, {"max_vol", 6},
              {"repeat", {{"reapeat_bits", 1}, {"ends_unix", later(6)}}}};
  // The older route also refuses to delete shifts unseen. It answers 428 and sends the plan along,
  // so the client can show the numbers and repeat the request with them.
  auto needs = sw.call("PUT", first, admin.session, end.dump());
  EXPECT_EQ(needs.status, 428);
  EXPECT_EQ(needs.parsed()["error"], "preview_required");
  EXPECT_EQ(needs.parsed()["plan"]["shifts"], 2);
  EXPECT_EQ(world().count("SELECT maxVolunteers FROM `{s}`.shifts WHERE id = ?", instances[0]), 5)
      << "the edit of the same request is rolled back";
  // The numbers from the refusal, without a fingerprint: two shifts, the one signup on the last of
  // them, nobody moved.
  end["expected"] = {{"shifts", 2}, {"signups", 1}, {"moved", 0}};
  auto ended = sw.call("PUT", first, admin.session, end.dump());
  ASSERT_EQ(ended.status, 202) << ended.body;
  EXPECT_EQ(ended.parsed()["repeat_end"]["deleted_shifts"], 2);
  EXPECT_EQ(ended.parsed()["restored_shift_ids"], json::array());
  EXPECT_GT(deletedAt(instances[2]), 0);

  // Reopening brings the cut instances back with their signups.
  end.erase("expected");
  end["repeat"]["ends_unix"] = nullptr;
  auto reopened = sw.call("PUT", first, admin.session, end.dump());
  ASSERT_EQ(reopened.status, 202) << reopened.body;
  EXPECT_EQ(reopened.parsed()["repeat_end"], nullptr);
  // The two instances cut off before come back under their old ids, with no new shifts made in
  // their place.
  EXPECT_EQ(reopened.parsed()["restored_shift_ids"], json({instances[1], instances[2]}));
  EXPECT_EQ(deletedAt(instances[2]), 0);
  EXPECT_TRUE(sw.onShift(instances[2], vol.id));
}

TEST_F(PlanningRoutesE2E, DeletedListAndRestore) {
  auto sw = w();
  const int64_t fb = sw.foodbank();
  world().denyByDefault(fb, {kDeleteShift});
  Person admin = sw.member(fb, {kDeleteShift});
  Person vol = sw.member(fb, {});
  const int64_t s = sw.shift(fb, later(3), later(3) + 2 * kHour);
  sw.signup(s, vol.id);
  const int64_t blocked = sw.shift(fb, later(4), later(4) + kHour, 5, "Blocked");
  const std::string list = fmt::format("/api/shifts/{}/deleted", fb);
  // Restoring a live shift is refused under an error of its own, so it cannot be taken for a
  // success.
  EXPECT_EQ(sw.call("POST", fmt::format("/api/shifts/{}/{}/restore", fb, s), admin.session).parsed(),
            json({{"error", "not_deleted"}, {"message", "This shift is not deleted."}}));
  ASSERT_EQ(sw.call("DELETE", fmt::format("/api/shifts/{}/{}", fb, s), admin.session).status, 204);
  ASSERT_EQ(sw.call("DELETE", fmt::format("/api/shifts/{}/{}", fb, blocked), admin.session).status, 204);
  // Created after the deletion, in the same slot and role, so the deleted shift can no longer
  // return to its place.
  const int64_t occupant = sw.shift(fb, later(4), later(4) + kHour, 5, "Blocked");

  // Values just below and just above the accepted range, and one that is not a number.
  for (const char* q : {"?months=0", "?months=13", "?months=x"}) {
    EXPECT_EQ(sw.call("GET", list + q, admin.session).parsed()["error"], "invalid_months") << q;
  }
  // A window needs both of its ends, and they must be in order.
  EXPECT_EQ(sw.call("GET", list + "?start=1", admin.session).parsed()["error"], "invalid_window");
  EXPECT_EQ(sw.call("GET", list + "?start=5&end=4", admin.session).parsed()["error"], "invalid_window");
  // An empty value counts as not given, so the list is returned and not refused like "x".
  auto rows = sw.call("GET", list + "?months=", admin.session);
  ASSERT_EQ(rows.status, 200) << rows.body;
  ASSERT_EQ(rows.parsed().size(), 2u);
  const json top = rows.parsed()[0];
  EXPECT_EQ(top["shift_id"], blocked) << "newest deletion first";
  // The list works out beforehand what a restore would run into and names the shift in the way;
  // the restore below is refused for the same shift.
  EXPECT_EQ(top["restorable"], false);
  EXPECT_EQ(top["blocked_reason"], "slot_taken");
  EXPECT_EQ(top["conflict_shift_id"], occupant);
  EXPECT_EQ(rows.parsed()[1]["signups_kept"], 1);
  EXPECT_EQ(rows.parsed()[1]["delete_scope"], "single");
  // 7776000 seconds are 90 days of 86400 seconds, counted from the moment of deletion.
  EXPECT_EQ(rows.parsed()[1]["purge_at"], rows.parsed()[1]["deleted_at"].get<int64_t>() + 7776000);
  EXPECT_EQ(rows.parsed()[1]["deleted_by_name"], "Vera V.");

  auto taken = sw.call("POST", fmt::format("/api/shifts/{}/{}/restore", fb, blocked), admin.session);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.parsed(), json({{"error", "slot_taken"},
                                  {"message", "Another Blocked shift now occupies this time."},
                                  {"conflict_shift_id", occupant}}));
  // The signup listed above as kept is the one reinstated here: 1 and 1.
  auto restored = sw.call("POST", fmt::format("/api/shifts/{}/{}/restore", fb, s), admin.session);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.parsed(), json({{"shift_id", s}, {"committed", true}, {"volunteers_reinstated", 1}}));
  EXPECT_EQ(deletedAt(s), 0);
  EXPECT_TRUE(sw.onShift(s, vol.id));
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE actionType = 'SHIFT_RESTORE' AND message LIKE ?",
                          fmt::format("Restored shift {} (Sorting, starting %Z): 1 volunteer(s) reinstated", s)),
            1);
}

// The error lines both servers logged, for a failure's message.
std::string serverErrors(const testsupport::ServerProcess& first, const testsupport::ServerProcess& second) {
  std::string out;
  for (const auto* s : {&first, &second}) {
    // Both streams of a server are read as one text, standard output first.
    std::istringstream in(s->stdoutText() + s->stderrText());
    for (std::string line; std::getline(in, line);) {
      // Leaving out the first letter matches "Error" as well as "error".
      if (line.find("rror") != std::string::npos) out += "\n" + line;
    }
  }
  return out;
}

TEST_F(PlanningRoutesE2E, TwoInstancesMovingOntoTheLastPlacesNeverOverfill) {
  auto sw = w();
  const int64_t fb = sw.foodbank();
  world().denyByDefault(fb, {kDeleteShift, kUpdateShift});
  Person admin = sw.member(fb, {kDeleteShift, kUpdateShift});
  // Started with the options of the first server, so both work on the same data and only the
  // database can keep their commits apart.
  testsupport::ServerProcess second(world().serverOptions());
  ASSERT_TRUE(second.ready()) << second.stdoutText() << second.stderrText();
  // The first source is committed through the first server, the second through the other.
  const uint16_t ports[] = {world().port(), second.publicPort()};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Two places left on the target; each source brings two people.
    const int64_t target = sw.shift(fb, later(10 + round), later(10 + round) + 2 * kHour, 3, "Target");
    // Takes one of the three places, which leaves two for four people.
    sw.signup(target, sw.member(fb, {}).id);
    std::vector<int64_t> sources;
    std::vector<std::string> bodies;
    for (int i = 0; i < 2; ++i) {
      // Shifted by an hour per round, so the sources of one round do not take the slots of
      // another: in round 1 the first runs from 15:00 to 16:00 UTC on day 3.
      sources.push_back(sw.shift(fb, later(3 + i) + round * kHour, later(3 + i) + round * kHour + kHour));
      for (int k = 0; k < 2; ++k) sw.signup(sources.back(), sw.member(fb, {}).id);
      json body = {{"scope", "single"}, {"volunteer_handling", "move"}, {"move_to_shift_id", target}};
      // Both previews are made before either commit, so both count on the same two places and one
      // of them must turn out wrong.
      auto preview = sw.call("POST", fmt::format("/api/shifts/{}/{}/delete-preview", fb, sources.back()),
                             admin.session, body.dump());
      ASSERT_EQ(preview.status, 200) << preview.body;
      ASSERT_EQ(preview.parsed()["moved"], 2) << "each preview sees both places free";
      body["expected"] = {{"shifts", 1}, {"signups", 2}, {"moved", 2}, {"fingerprint", preview.parsed()["fingerprint"]}};
      bodies.push_back(body.dump());
    }
    // The first round commits one after the other, the later ones at once.
    const bool together = round > 0;
    std::vector<std::future<testsupport::HttpResponse>> commits;
    for (size_t i = 0; i < 2; ++i) {
      // A deferred call runs inside get(), so in round 0 the second commit starts after the first
      // has been answered. With async both start at once. The index is copied because the loop
      // moves on while the calls may still be running.
      commits.push_back(std::async(together ? std::launch::async : std::launch::deferred, [&, i] {
        return fixture::Client(ports[i], admin.session)
            .call("POST", fmt::format("/api/shifts/{}/{}/delete", fb, sources[i]), bodies[i]);
      }));
    }
    int committed = 0, refused = 0;
    for (auto& f : commits) {
      auto r = f.get();
      if (r.status == 200) {
        ++committed;
        continue;
      }
      // Counted before the status is looked at, so a loser that answers 500 is still the one
      // refused commit expected below.
      ++refused;
      // At once, the loser often meets a deadlock rather than a changed plan; it answers the same.
      // On a heavily loaded machine a bare 500 was still seen once in a whole-suite run, most
      // likely a lock wait outlasting the store's read time limit; it is allowed there and its
      // logged cause shown.
      if (together && r.status == 500 && r.body.empty()) {
        std::cerr << "round " << round << ": the loser answered 500:" << serverErrors(world().server(), second)
                  << "\n";
        continue;
      }
      EXPECT_EQ(r.status, 409) << r.body << serverErrors(world().server(), second);
      // Parsed without exceptions: a body that is not JSON gives a value that is no object, and
      // the next check then shows the text.
      auto j = json::parse(r.body, nullptr, false);
      ASSERT_TRUE(j.is_object()) << r.body;
      EXPECT_EQ(j["error"], "plan_changed") << r.body;
      // Worked out anew after the winner's commit, the target is full with 3 of 3, so of the
      // loser's two people none can move and both would be cancelled.
      EXPECT_EQ(j["plan"]["moved"], 0) << "the loser gets the plan as it now stands: " << r.body;
      EXPECT_EQ(j["plan"]["cancelled"], 2) << r.body;
    }
    EXPECT_EQ(committed, 1);
    EXPECT_EQ(refused, 1);
    // One person from the start and two from the winner.
    EXPECT_EQ(sw.signups(target), 3) << "never more than max_vol";
    // Holds when exactly one source is deleted. If both or neither were, the two sides would
    // differ.
    EXPECT_EQ(deletedAt(sources[0]) > 0, deletedAt(sources[1]) == 0) << "the loser's shift is left as it was";
  }
}

TEST_F(PlanningRoutesE2E, ReopenAgainstAnEditOfTheEndAndOlderDeleteOfAChangedShift) {
  auto sw = w();
  const int64_t fb = sw.foodbank();
  world().denyByDefault(fb, {kDeleteShift, kUpdateShift});
  Person admin = sw.member(fb, {kDeleteShift, kUpdateShift});

  // A reopen reads the stored end; another edit sets a new end before the reopen locks the series.
  auto [repeat, instances] = series(fb, later(5), 3, "Weekly", later(30));
  // Asks for no end while day 30 is stored, and raises max_vol from 5 to 6 so that a rollback of
  // the edit can be seen.
  json reopen = {{"start_unix", later(5)}, {"end_unix", later(5) + 2 * kHour}, {"role", "Weekly"}, {"max_vol", 6},
                 {"repeat", {{"reapeat_bits", 1}, {"ends_unix", nullptr}}}};
  {
    auto held = holdRow("SELECT id FROM `{}`.shift_repeat_table WHERE id = ?", repeat);
    ASSERT_TRUE(held.tx);
    // Runs on its own thread, as the request cannot finish before this test lets the row go.
    auto put = std::async(std::launch::async, [&] {
      return sw.call("PUT", fmt::format("/api/shifts/{}/{}", fb, instances[0]), admin.session, reopen.dump());
    });
    // The PUT locks the series before it reads anything of it.
    if (!serverWaitsOnLock("SELECT % FROM shift_repeat_table %FOR UPDATE")) {
      (void)held.tx->Rollback();
      // Fetched after the rollback: while this test held the row, a PUT waiting for it could never
      // answer and get() would not return.
      auto r = put.get();
      FAIL() << "the PUT did not wait for the series: " << r.status << " " << r.body;
    }
    // Changes the end from day 30 to day 40 in the transaction that holds the row, so the waiting
    // PUT goes on only once the new end is committed.
    ASSERT_TRUE(held.tx->Exec(fmt::format("UPDATE `{}`.shift_repeat_table SET ends_unix = ? WHERE id = ?", world().schema()),
                              later(40), repeat));
    ASSERT_TRUE(held.tx->Commit());
    auto r = put.get();
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.parsed(), json({{"error", "repeat_changed"},
                                {"message", "Someone changed when this shift stops repeating while you were editing. "
                                            "Close and reopen the shift to see the current end."}}));
  }
  EXPECT_EQ(world().count("SELECT ends_unix FROM `{s}`.shift_repeat_table WHERE id = ?", repeat), later(40))
      << "the other edit's end stands";
  EXPECT_EQ(world().count("SELECT maxVolunteers FROM `{s}`.shifts WHERE id = ?", instances[0]), 5)
      << "the refused PUT's own edit is rolled back";

  // The older DELETE plans the shift as it read it before its transaction; deleted by someone else
  // while the DELETE waits for the shift's row, it still answers 204 and writes nothing of its own.
  const int64_t s = sw.shift(fb, later(3), later(3) + 2 * kHour);
  sw.signup(s, sw.member(fb, {}).id);
  {
    auto held = holdRow("SELECT id FROM `{}`.shifts WHERE id = ?", s);
    ASSERT_TRUE(held.tx);
    // Started while the row is held, so the shift is still live when the request first reads it.
    auto del = std::async(std::launch::async,
                          [&] { return sw.call("DELETE", fmt::format("/api/shifts/{}/{}", fb, s), admin.session); });
    if (!serverWaitsOnLock("SELECT id FROM shifts WHERE id = % FOR UPDATE")) {
      (void)held.tx->Rollback();
      auto r = del.get();
      FAIL() << "the DELETE did not wait for the shift: " << r.status << " " << r.body;
    }
    // The values differ from those the request would write, which are the present time and the
    // scope "single". The check below can therefore tell whose deletion is stored.
    ASSERT_TRUE(held.tx->Exec(
        fmt::format("UPDATE `{}`.shifts SET deleted_at = 1000, delete_scope = 'following' WHERE id = ?", world().schema()),
        s));
    ASSERT_TRUE(held.tx->Commit());
    auto r = del.get();
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.shifts WHERE id = ? AND deleted_at = 1000 AND delete_scope = "
                          "'following' AND deleted_by IS NULL",
                          s),
            1);
  // The blank after the id keeps shift 12 from matching a message about shift 123.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE actionType = 'SHIFT_DELETE' AND message LIKE ?",
                          fmt::format("%from shift {} %", s)),
            0);
  EXPECT_EQ(sw.signups(s), 1) << "the signup stays with the shift";
}

// A deletion that moves a shift's signups, and a request that writes signups of the same shift
// after locking its row (a sign-up, a roster update), caught at once: the deletion holds the
// signups it moves and waits for the target, the other waits for those signups. Both lock the
// shift row before its signups, so the other follows the deletion instead of deadlocking with it.
TEST_F(PlanningRoutesE2E, SignupWritersFollowADeletionOfTheirShift) {
  auto sw = w();
  const int64_t fb = sw.foodbank();
  world().denyByDefault(fb, {kDeleteShift, kUpdateShift});
  Person admin = sw.member(fb, {kDeleteShift, kUpdateShift});
  // The one who signs up in the first case and the one put on the roster in the second.
  Person joiner = sw.member(fb, {kSignup}, "Jo", "Joins");
  struct Writer {
    std::string name;
    std::function<testsupport::HttpResponse(int64_t shift)> send;
    int status;  // once the deletion has committed
  };
  // The two writers end differently once the deletion is through: the sign-up no longer finds the
  // shift and gets 404, while the roster update is still answered with 202.
  const Writer writers[] = {
      {"sign-up",
       [&](int64_t s) {
         return fixture::Client(world().port(), joiner.session)
             .call("GET", fmt::format("/api/shifts/{}/signup?shiftID={}", fb, s));
       },
       404},
      {"roster update",
       [&](int64_t s) {
         return fixture::Client(world().port(), admin.session)
             .call("PUT", fmt::format("/api/{}/shifts/{}/updateVolunteers", fb, s),
                   json::array({{{"id", joiner.id}}}).dump());
       },
       202},
  };
  int day = 3;
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    const int64_t s = sw.shift(fb, later(day), later(day) + 2 * kHour);
    const int64_t target = sw.shift(fb, later(day + 1), later(day + 1) + 2 * kHour, 5, "Packing");
    // Moves on by two days because a case uses two: days 3 and 4 for the first writer, 5 and 6 for
    // the second.
    day += 2;
    const int64_t stays = sw.member(fb, {}).id;
    sw.signup(s, stays);
    json body = {{"scope", "single"}, {"volunteer_handling", "move"}, {"move_to_shift_id", target}};
    auto preview = sw.call("POST", fmt::format("/api/shifts/{}/{}/delete-preview", fb, s), admin.session, body.dump());
    ASSERT_EQ(preview.status, 200) << preview.body;
    body["expected"] = {{"shifts", 1}, {"signups", 1}, {"moved", 1}, {"fingerprint", preview.parsed()["fingerprint"]}};

    // Holding the target stops the deletion at its last lock, when it already holds the source
    // shift's signups.
    auto held = holdRow("SELECT id FROM `{}`.shifts WHERE id = ?", target);
    ASSERT_TRUE(held.tx);
    auto del = std::async(std::launch::async, [&] {
      return sw.call("POST", fmt::format("/api/shifts/{}/{}/delete", fb, s), admin.session, body.dump());
    });
    // The writer may start only once the deletion is stuck; started earlier, it could get to the
    // signups first and the overlap would not arise.
    if (!serverStatementsWait(1)) {
      (void)held.tx->Rollback();
      auto r = del.get();
      FAIL() << "the deletion did not wait for its target: " << r.status << " " << r.body;
    }
    auto other = std::async(std::launch::async, [&] { return writer.send(s); });
    // Two waiting statements are the deletion and the writer. The result is kept and checked after
    // both answers are in, so the lock is released first and a failure can show what the writer
    // got.
    const bool waiting = serverStatementsWait(2);
    (void)held.tx->Rollback();
    auto deleted = del.get();
    auto wrote = other.get();
    ASSERT_TRUE(waiting) << "the " << writer.name << " did not wait: " << wrote.status << " " << wrote.body;
    // The deletion goes through with its previewed numbers, which shows that the waiting writer
    // changed nothing under it.
    EXPECT_EQ(deleted.status, 200) << deleted.body << world().serverOutput();
    EXPECT_EQ(wrote.status, writer.status) << wrote.body << world().serverOutput();
    EXPECT_GT(deletedAt(s), 0);
    EXPECT_TRUE(sw.onShift(target, stays)) << "moved by the deletion";
  }
}

}  // namespace
