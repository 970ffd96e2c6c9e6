// The committers and stores in-process: a deletion's series bookkeeping (also beside another
// deletion of the series), a reopening that leaves a taken slot deleted, the update commit's
// release and row counts, and the purge in batches with its cutoff, templates handed on and dead
// series removed.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "shiftPlanning/jobs.h"
#include "shiftPlanning/plan_world.h"
#include "shiftPlanning/shiftPlanning.h"
#include "support/race.h"

namespace {

using namespace plantest;
using namespace shiftPlanning;

class ShiftCommits : public PlanWorld {
 protected:
  static int64_t deletedAt(int64_t shift) {
    return count("SELECT COALESCE(deleted_at, 0) FROM shifts WHERE id = ?", shift);
  }
  static int64_t templateOf(int64_t series) {
    return count("SELECT template_shift_id FROM shift_repeat_table WHERE id = ?", series);
  }
};

TEST_F(ShiftCommits, DeletionKeepsTheSeriesTemplateAndMarksAnEmptySeries) {
  ClockAt clock(nyLocal(2026, 3, 2, 8));
  const int64_t fb = foodbank();
  const int64_t actor = volunteer("Ad", "Min");
  auto s = series(fb, nyLocal(2026, 3, 7, 9), 3 * 3600, shifts::kRepeatSaturday, 3);

  // Deleting the template alone hands the template to the latest live instance.
  auto out = executeShiftDeletion(load(s.shifts[0], fb), {.Scope = "single"}, std::nullopt, actor, "127.0.0.1",
                                  base::NowUnix());
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.result->DeletedShifts, 1);
  EXPECT_FALSE(out.result->SeriesDeleted);
  EXPECT_EQ(out.result->EndsUnix, std::nullopt) << "a single deletion sets no end";
  EXPECT_EQ(templateOf(s.id), s.shifts[2]);
  EXPECT_EQ(count("SELECT deleted_by FROM shifts WHERE id = ?", s.shifts[0]), actor);

  // The rest of the series: marked deleted, its end set one second before the first of them.
  out = executeShiftDeletion(load(s.shifts[1], fb), {.Scope = "following"},
                             ShiftDeleteExpected{.Shifts = 2, .Signups = 0, .Moved = 0}, actor, "127.0.0.1",
                             base::NowUnix());
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_TRUE(out.result->SeriesDeleted);
  EXPECT_EQ(count("SELECT ends_unix FROM shift_repeat_table WHERE id = ?", s.id), nyLocal(2026, 3, 14, 9) - 1);
  EXPECT_GT(count("SELECT COALESCE(deleted_at, 0) FROM shift_repeat_table WHERE id = ?", s.id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE actionType = 'SHIFT_DELETE' AND message = ?",
                  fmt::format("Deleted 2 shift(s), scope following, from shift {} (Sorting, starting "
                              "2026-03-14T13:00:00Z): 0 signup(s) moved, 0 cancelled (shifts {}, {})",
                              s.shifts[1], s.shifts[1], s.shifts[2])),
            1);

  // A deletion whose expected numbers differ writes nothing.
  const int64_t lone = shift(fb, nyLocal(2026, 3, 9, 9), nyLocal(2026, 3, 9, 10));
  out = executeShiftDeletion(load(lone, fb), {.Scope = "single"},
                             ShiftDeleteExpected{.Shifts = 1, .Signups = 1, .Moved = 0}, actor, "", base::NowUnix());
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(isPlanChangedError(*out.error));
  ASSERT_TRUE(out.plan);
  EXPECT_EQ(out.plan->Signups, 0);
  EXPECT_EQ(deletedAt(lone), 0);
}

// The last two instances of a series deleted at once, the other deletion's transaction open on a
// second connection, 20 rounds: the deletion that comes second (its instance has a signup, whose
// volunteer it reads) counts the other instance as gone and marks the emptied series deleted, its
// template left on no instance brought back.
TEST_F(ShiftCommits, DeletingTheLastTwoInstancesAtOnceEndsTheSeries) {
  ClockAt clock(nyLocal(2026, 3, 2, 8));
  const int64_t fb = foodbank();
  const int64_t actor = volunteer("Ad", "Min");
  const int64_t helper = volunteer("Hal", "Race");
  std::string schema;
  ASSERT_TRUE(pool().QueryRow("SELECT DATABASE()").Scan(schema));
  for (int round = 0; round < 20; ++round) {
    auto s = series(fb, nyLocal(2026, 3, 7, 9), 3 * 3600, shifts::kRepeatSaturday, 2, 5, fmt::format("Race {}", round));
    const int64_t first = s.shifts[0], second = s.shifts[1];
    signup(second, helper);

    // The first instance's deletion, as it writes: the instance, then the template handed on.
    auto other = pool().Begin();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Query("SELECT id FROM shift_repeat_table WHERE id = ? FOR UPDATE", s.id));
    ASSERT_TRUE(other->Exec("UPDATE shifts SET deleted_at = ?, deleted_by = ?, delete_scope = 'single' WHERE id = ?",
                            base::NowUnix(), actor, first));
    ASSERT_TRUE(other->Exec("UPDATE shift_repeat_table SET template_shift_id = ? WHERE id = ?", second, s.id));
    auto deletion = std::async(std::launch::async, [&] {
      return executeShiftDeletion(load(second, fb), {.Scope = "single"}, std::nullopt, actor, "", base::NowUnix());
    });
    const bool waited = testsupport::awaitRowLockWait(schema, "shift_repeat_table");
    ASSERT_TRUE(other->Commit());
    auto out = deletion.get();
    ASSERT_TRUE(waited) << "round " << round;
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_TRUE(out.result->SeriesDeleted) << "round " << round;
    EXPECT_GT(count("SELECT COALESCE(deleted_at, 0) FROM shift_repeat_table WHERE id = ?", s.id), 0) << "round " << round;
    EXPECT_EQ(templateOf(s.id), second) << "round " << round;
  }
}

TEST_F(ShiftCommits, ReopeningBringsBackCutInstancesButNotATakenSlot) {
  ClockAt clock(nyLocal(2026, 3, 2, 8));
  const int64_t fb = foodbank();
  auto s = series(fb, nyLocal(2026, 3, 7, 9), 3 * 3600, shifts::kRepeatSaturday, 4);
  const int64_t ada = volunteer("Ada", "A");
  signup(s.shifts[2], ada);
  auto source = load(s.shifts[0], fb);
  ShiftDeleteRequest end{.Scope = "end_repeat", .EndsUnix = nyLocal(2026, 3, 8, 0)};
  ASSERT_FALSE(executeShiftDeletion(source, end, std::nullopt, 0, "", base::NowUnix()).error);
  EXPECT_EQ(count("SELECT delete_scope = 'end_repeat' FROM shifts WHERE id = ?", s.shifts[3]), 1);
  // Someone took the last instance's slot meanwhile.
  const int64_t holder = shift(fb, nyLocal(2026, 3, 28, 9), nyLocal(2026, 3, 28, 10));

  auto tx = database::GetTx();
  ASSERT_TRUE(tx);
  auto back = reopenShiftSeries_TX(*tx, s.id, fb, std::nullopt, 0, "", base::NowUnix());
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_TRUE(tx->Commit());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].Shift.ShiftID, s.shifts[1]);
  EXPECT_EQ((*back)[1].Shift.ShiftID, s.shifts[2]);
  EXPECT_EQ((*back)[1].VolunteerIDs, std::vector<int64_t>{ada});
  EXPECT_GT(deletedAt(s.shifts[3]), 0) << "the taken slot stays deleted";
  EXPECT_EQ(deletedAt(holder), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shift_repeat_table WHERE id = ? AND ends_unix IS NULL AND deleted_at IS NULL",
                  s.id),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE actionType = 'SHIFT_REPEAT_REOPEN' AND message = ?",
                  fmt::format("Reopened repeating series {}, now ends never: restored 2 shift(s)", s.id)),
            1);
}

TEST_F(ShiftCommits, UpdateCommitReleasesAndCountsChangedRows) {
  ClockAt clock(nyLocal(2026, 3, 2, 8));
  const int64_t fb = foodbank();
  auto s = series(fb, nyLocal(2026, 3, 7, 9), 3 * 3600, shifts::kRepeatSaturday, 2);
  std::vector<int64_t> ids;
  for (const char* n : {"Al", "Bo", "Cy"}) ids.push_back(signup(s.shifts[0], volunteer(n, "Z")));
  auto out = executeShiftUpdate(load(s.shifts[0], fb), {.Fields = {.MaxVolunteers = 2}}, std::nullopt, 0, "",
                                base::NowUnix());
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.result->Dropped, 1);
  EXPECT_EQ(out.result->UpdatedShifts, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_shifts WHERE id = ?", ids[2]), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE actionType = 'VOLUNTEER_SHIFT_UNASSIGN' AND message = ?",
                  fmt::format("Released Cy Z. from shift {} (Sorting, starting 2026-03-07T14:00:00Z): the maximum "
                              "was lowered to 2",
                              s.shifts[0])),
            1);
  // Only the mask: the series row changes, the shift row is written with its own values.
  out = executeShiftUpdate(load(s.shifts[0], fb), {.RepeatBits = 65}, std::nullopt, 0, "", base::NowUnix());
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.result->UpdatedShifts, 0);
  EXPECT_EQ(count("SELECT repeatType FROM shift_repeat_table WHERE id = ?", s.id), 65);
}

TEST_F(ShiftCommits, PurgeWorksInBatchesKeepsTheCutoffAndHandsTemplatesOn) {
  const int64_t now = base::NowUnix();
  const int64_t cutoff = now - kDeletedShiftRetentionSeconds;
  const int64_t fb = foodbank();
  // 1,200 due shifts, and one deleted exactly at the cutoff.
  mustExec("INSERT INTO shifts (foodbankID, role, startUnix, endUnix, deleted_at) "
           "SELECT ?, CONCAT('Old ', seq), 1000 + seq, 2000 + seq, ? FROM "
           "(SELECT a.n * 100 + b.n * 10 + c.n AS seq FROM "
           "(SELECT 0 n UNION SELECT 1 UNION SELECT 2 UNION SELECT 3 UNION SELECT 4 UNION SELECT 5 UNION SELECT 6 "
           "UNION SELECT 7 UNION SELECT 8 UNION SELECT 9 UNION SELECT 10 UNION SELECT 11) a, "
           "(SELECT 0 n UNION SELECT 1 UNION SELECT 2 UNION SELECT 3 UNION SELECT 4 UNION SELECT 5 UNION SELECT 6 "
           "UNION SELECT 7 UNION SELECT 8 UNION SELECT 9) b, "
           "(SELECT 0 n UNION SELECT 1 UNION SELECT 2 UNION SELECT 3 UNION SELECT 4 UNION SELECT 5 UNION SELECT 6 "
           "UNION SELECT 7 UNION SELECT 8 UNION SELECT 9) c) seqs",
           fb, cutoff - 10);
  ASSERT_EQ(count("SELECT COUNT(*) FROM shifts WHERE foodbankID = ?", fb), 1200);
  const int64_t atCutoff = shift(fb, 5000, 6000, 5, "Edge");
  mustExec("UPDATE shifts SET deleted_at = ? WHERE id = ?", cutoff, atCutoff);
  std::vector<int64_t> batches;
  for (int i = 0; i < 4; ++i) {
    auto c = purgeDeletedShiftsForFoodbank_DB(fb, cutoff, 500);
    ASSERT_TRUE(c) << c.error().message;
    batches.push_back(c->shifts);
  }
  EXPECT_EQ(batches, (std::vector<int64_t>{500, 500, 200, 0}));
  EXPECT_EQ(deletedAt(atCutoff), cutoff) << "a deletion exactly at the cutoff is kept";

  // A series whose template goes: the live instance with the latest start takes over; a series
  // with nothing left is removed, and links to purged shifts are cleared.
  auto kept = series(fb, 7000, 3600, 1, 3);
  auto dead = series(fb, 90000, 3600, 1, 1, 5, "Dead");
  mustExec("UPDATE shifts SET deleted_at = ? WHERE id IN (?, ?)", cutoff - 1, kept.shifts[0], dead.shifts[0]);
  const int64_t ada = volunteer("Ada", "P");
  const int64_t moved = signup(kept.shifts[1], ada);
  mustExec("UPDATE volunteer_shifts SET moved_from_shift_id = ? WHERE id = ?", kept.shifts[0], moved);
  mustExec("UPDATE shifts SET moved_to_shift_id = ? WHERE id = ?", kept.shifts[0], atCutoff);
  signup(kept.shifts[0], volunteer("Bo", "P"));
  mustExec("INSERT INTO punches (volunteerID, shiftID, unixTime) VALUES (?, ?, 1)", ada, kept.shifts[0]);
  mustExec("INSERT INTO shift_instance (shiftID) VALUES (?)", kept.shifts[0]);
  auto c = purgeDeletedShiftsForFoodbank_DB(fb, cutoff, 500);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->shifts, 2);
  EXPECT_EQ(c->signups, 1);
  EXPECT_EQ(c->punches, 1);
  EXPECT_EQ(c->series, 1);
  EXPECT_EQ(templateOf(kept.id), kept.shifts[2]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shift_repeat_table WHERE id = ?", dead.id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_shifts WHERE id = ? AND moved_from_shift_id IS NULL", moved), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shifts WHERE id = ? AND moved_to_shift_id IS NULL", atCutoff), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shift_instance WHERE shiftID = ?", kept.shifts[0]), 0);

  // The job takes the cluster-wide lock, and finds nothing more to do. Its cutoff comes from the
  // clock, held at the start of the second this test began in, so the deletion at the cutoff
  // stays at the cutoff however long the batches took.
  ClockAt clock(now);
  PurgeDeletedShifts();
  EXPECT_EQ(deletedAt(atCutoff), cutoff);
}


TEST_F(ShiftCommits, TwoCommitsOntoTheLastPlaceNeverOverfillTheTarget) {
  ClockAt clock(nyLocal(2026, 3, 2, 8));
  const int64_t fb = foodbank();
  const int64_t target = shift(fb, nyLocal(2026, 3, 9, 9), nyLocal(2026, 3, 9, 12), 1, "Target");
  std::vector<int64_t> sources;
  for (int i = 0; i < 2; ++i) {
    sources.push_back(shift(fb, nyLocal(2026, 3, 7 + i, 9), nyLocal(2026, 3, 7 + i, 12)));
    signup(sources.back(), volunteer(i == 0 ? "Al" : "Bo", "Race"));
  }
  auto request = [&] {
    return ShiftDeleteRequest{.Scope = "single", .VolunteerHandling = "move", .MoveToShiftID = target};
  };
  // Each preview sees the place free.
  std::vector<ShiftDeleteExpected> expected;
  for (int64_t s : sources) {
    auto source = load(s, fb);
    auto req = request();
    auto p = planShiftDeletion(pool(), source, req, base::NowUnix(), false);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Moved, 1);
    expected.push_back({.Shifts = 1, .Signups = 1, .Moved = 1, .Fingerprint = p->Fingerprint});
  }
  std::vector<std::future<shiftDeletionOutcome>> runs;
  for (size_t i = 0; i < sources.size(); ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return executeShiftDeletion(load(sources[i], fb), request(), expected[i], 0, "", base::NowUnix());
    }));
  }
  // The loser either plans again behind the winner's locks and finds the place taken, or meets a
  // lock conflict, which fails the commit (no transaction here is retried); never both commit.
  int committed = 0, refused = 0;
  for (auto& r : runs) {
    auto out = r.get();
    if (!out.error) {
      ++committed;
    } else if (isPlanChangedError(*out.error)) {
      ++refused;
      ASSERT_TRUE(out.plan);
      EXPECT_EQ(out.plan->PlannedSignups.at(0).Outcome, "cancelled_capacity") << "the loser gets the new plan";
    } else {
      ++refused;
      EXPECT_TRUE(database::isRetriableLockErr(*out.error)) << out.error->message;
    }
  }
  EXPECT_EQ(committed, 1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_shifts WHERE idshift = ?", target), 1);
}

}  // namespace
