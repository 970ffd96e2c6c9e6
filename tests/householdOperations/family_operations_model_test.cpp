// The household operations' shared model as tables of cases: the current period window on the
// settable clock in a pinned zone, the projection of counts, quota and balance, the balance
// warnings, the audit text pieces, the member and order partitions and the summary's JSON keys.
#include <gtest/gtest.h>

#include <date/date.h>
#include <date/tz.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "householdOperations/familyOperations.h"

namespace family_operations_model_test {

using namespace householdOperations;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// The zone belongs to the date library's own database, so callers keep the plain pointer and don't
// free it. An unknown name throws.
const date::time_zone* newYork() { return date::locate_zone("America/New_York"); }

// Unix seconds of a local wall time in the zone.
int64_t localUnix(const date::time_zone* z, int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  const auto local = date::local_days{date::year{y} / m / d} + std::chrono::hours{hh} + std::chrono::minutes{mm} +
                     seconds{ss};
  // Converting without a choice of offset throws for a wall time that a clock change skips or
  // repeats, so cases must use times that occur exactly once in the zone.
  return z->to_sys(local).time_since_epoch().count();
}

// An environment whose Now comes from the process clock set to the given moment.
class ClockAt {
 public:
  // The offset is measured from the real system clock, not from base::Now(), so a second ClockAt
  // made while one is alive sets its own moment instead of adding to the first.
  explicit ClockAt(int64_t unix) {
    base::SetOffsetForTest(std::chrono::system_clock::time_point{seconds{unix}} - std::chrono::system_clock::now());
  }
  // Goes back to an offset of 0, not to the one before, so after an inner ClockAt ends an outer
  // one no longer holds its moment.
  ~ClockAt() { base::SetOffsetForTest(std::chrono::nanoseconds{0}); }
};

// Now is read once, here, so a ClockAt must be alive before the call and a later one doesn't
// change an env already built. Flooring drops the microseconds that pass between setting the clock
// and reading it, which lets tests compare to the exact second.
familyOpEnv envNow(const date::time_zone* z, int64_t resetMode = foodbanks::RESET_MODE_MONTHLY, int64_t intervalDays = 0) {
  familyOpEnv env;
  env.FB.ID = 1;
  env.FB.ResetMode = resetMode;
  env.FB.ResetIntervalDays = intervalDays;
  env.TZ = z;
  env.Now = std::chrono::floor<seconds>(base::Now());
  return env;
}

TEST(FamilyOpPeriodWindow, MonthlyAndIntervalResetsInTheFoodbanksZone) {
  const auto* z = newYork();
  struct Case {
    std::string what;
    int64_t now;
    int64_t refreshDay;
    int64_t start, end;
  };
  // Each window ends one second before the next one starts. With day 15, a clock on 15 May opens
  // the window that same day, while on 14 May at 23:00 the window that began on 15 April is still
  // running, until 23:59:59.
  const Case cases[] = {
      // Day 31 clamps to 30 in April; March keeps its own 31st.
      {"day 31 on 10 April", localUnix(z, 2026, 4, 10, 12), 31, localUnix(z, 2026, 3, 31),
       localUnix(z, 2026, 4, 29, 23, 59, 59)},
      {"day 15 on the 15th", localUnix(z, 2026, 5, 15, 9), 15, localUnix(z, 2026, 5, 15),
       localUnix(z, 2026, 6, 14, 23, 59, 59)},
      {"day 15 on the 14th", localUnix(z, 2026, 5, 14, 23), 15, localUnix(z, 2026, 4, 15),
       localUnix(z, 2026, 5, 14, 23, 59, 59)},
      {"day 0 is the calendar month", localUnix(z, 2026, 5, 20), 0, localUnix(z, 2026, 5, 1),
       localUnix(z, 2026, 5, 31, 23, 59, 59)},
      {"day 1 is the calendar month", localUnix(z, 2026, 5, 20), 1, localUnix(z, 2026, 5, 1),
       localUnix(z, 2026, 5, 31, 23, 59, 59)},
      // 01:00 UTC on 1 January is still December in New York.
      {"31 December 20:00 behind UTC", localUnix(z, 2026, 12, 31, 20), 1, localUnix(z, 2026, 12, 1),
       localUnix(z, 2026, 12, 31, 23, 59, 59)},
      // The window holds now: it starts on February's last day, not after 1 March.
      {"day 31 on 1 March", localUnix(z, 2026, 3, 1, 10), 31, localUnix(z, 2026, 2, 28),
       localUnix(z, 2026, 3, 30, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    // Must come before envNow, which reads the clock; it is undone at the end of each pass.
    ClockAt clock(c.now);
    const auto env = envNow(z);
    families::Family f;
    f.RefreshDay = c.refreshDay;
    const auto w = currentPeriodWindow(f, env);
    EXPECT_EQ(w.start, c.start) << c.what;
    EXPECT_EQ(w.end, c.end) << c.what;
    // These two checks hold whatever the table says: the window has to contain the present moment.
    EXPECT_LE(w.start, c.now) << c.what;
    EXPECT_GE(w.end, c.now) << c.what;
  }

  // Interval resets: from the next reset date less one interval, else from 0; both to now.
  ClockAt clock(1'700'100'000);
  const auto env = envNow(z, foodbanks::RESET_MODE_INTERVAL, 30);
  families::Family f;
  f.NextResetDate = 1'700'000'000;
  // 30 days of 86,400 seconds are 2,592,000, so the window starts at 1,697,408,000. The clock
  // already stands 100,000 seconds past the reset date, and the end is still now, not that date.
  EXPECT_EQ(currentPeriodWindow(f, env).start, 1'700'000'000 - 2'592'000);
  EXPECT_EQ(currentPeriodWindow(f, env).end, 1'700'100'000);
  f.NextResetDate.reset();
  // Without a reset date there is nothing to count back from, so the window reaches back to 0. A
  // household not yet created has no such date and gets the same start.
  EXPECT_EQ(currentPeriodWindow(f, env).start, 0);
  EXPECT_EQ(currentPeriodWindowForNew(env).start, 0);
  EXPECT_EQ(currentPeriodWindowForNew(env).end, 1'700'100'000);

  // A household not yet created has the calendar month, whatever its source's refresh day.
  ClockAt may(localUnix(z, 2026, 5, 20));
  // A new env is needed, since the earlier one keeps its interval mode and the moment it was built
  // at.
  const auto monthly = envNow(z);
  EXPECT_EQ(currentPeriodWindowForNew(monthly).start, localUnix(z, 2026, 5, 1));
  EXPECT_EQ(currentPeriodWindowForNew(monthly).end, localUnix(z, 2026, 5, 31, 23, 59, 59));
}

// Builds an order in memory without a database; member 0 means the order belongs to no member.
orders::Order order(int64_t id, int64_t time, double spent, int64_t member = 0) {
  orders::Order o;
  o.ID = id;
  o.UnixTime = time;
  o.PointsSpent = spent;
  o.MemberID = member;
  return o;
}

TEST(FamilyOpProjection, CountsQuotaAndBalance) {
  familyOpEnv env = envNow(newYork());
  families::Family f;
  f.Adults = 1;
  f.Children = 2;
  f.MonthlyPoints = 80;
  f.PointsAvailable = 999;  // never carried over

  // Classic counting never goes below 0; without a template the stored quota stays.
  auto p = projectFamily(f, {}, {order(1, 10, 30), order(2, 20, 0)}, 2, env, {-2, -1, 0});
  ASSERT_TRUE(p) << p.error().message;
  // Adults go from 1 - 2 to 0 instead of -1, children from 2 - 1 to 1. The family size adds up the
  // counts after that limit, 0 + 1 + 0, and doesn't follow the member count of 2 passed in.
  EXPECT_EQ(p->Adults, 0);
  EXPECT_EQ(p->Children, 1);
  EXPECT_EQ(p->Infants, 0);
  EXPECT_EQ(p->FamilySize, 1);
  EXPECT_DOUBLE_EQ(p->Quota, 80);
  // The stored quota of 80 less the 30 spent; the order of 0 points changes nothing.
  EXPECT_DOUBLE_EQ(p->Balance, 50);

  // The month's template: base 100 + 1 extra adult x 25 + child 20 + infant 10.
  env.PointSettings = families::MonthlyPointSetting{.Base = 100, .Adult = 25, .Child = 20, .Infant = 10, .AdultsInBase = 2};
  // The counts come from the arguments, not from the household: its own 1 adult and 2 children
  // would give 100 + 2 x 20 = 140.
  auto q = projectQuota(f, 3, 1, 1, {}, env);
  ASSERT_TRUE(q);
  EXPECT_DOUBLE_EQ(*q, 155);

  // Date-of-birth counting: a member without a date counts as a member only.
  env.FB.RequireMemberDOB = true;
  // FamilyField holds plural names, while the bucket functions below speak of "adult", "child" and
  // "infant".
  env.Categories = {
      {.ID = 1, .Name = "Kids", .FamilyField = "children", .MinAge = 0, .SortOrder = 1, .Active = true},
      {.ID = 2, .Name = "Grown", .FamilyField = "adults", .MinAge = 18, .SortOrder = 2, .Active = true},
      // Same minimum age, later in the sort order: DeriveFamilyCounts and bucketFromDOB both pick it.
      {.ID = 3, .Name = "Seniors", .FamilyField = "infants", .MinAge = 18, .SortOrder = 3, .Active = true},
  };
  families::Member adult, undated;
  adult.ID = 7;
  // No ClockAt is alive here, so ages follow the real date. This birth date lies far enough back
  // to stay above 18 on whatever day the test runs.
  adult.DateOfBirth = "1980-01-01";
  undated.ID = 8;
  auto dob = projectFamily(f, {adult, undated}, {}, 0, env, {5, 5, 5});
  ASSERT_TRUE(dob) << dob.error().message;
  EXPECT_EQ(dob->MemberCount, 2);
  // The classic deltas of 5 are ignored once dates of birth are required: only the dated member
  // lands in a count, although both are members.
  EXPECT_EQ(dob->Adults + dob->Children + dob->Infants, 1);
  EXPECT_EQ(dob->Infants, 1);
  // Both categories from 18 fit this member, and the later one in sort order wins, so the adult
  // counts as an infant by this table.
  EXPECT_EQ(bucketFromDOB(&adult, env), std::optional<std::string>("infant"));
  EXPECT_EQ(bucketFromDOB(&undated, env), std::nullopt);

  // Bucket names are matched with their case, so "Adult" is refused while "child" passes.
  EXPECT_FALSE(bucketDelta("Adult", -1));
  EXPECT_EQ(bucketDelta("Adult", -1).error().message, "age bucket must be adult, child or infant");
  EXPECT_EQ(bucketDelta("child", -1)->Children, -1);
}

TEST(FamilyOpSummary, BalanceWarningsAndAuditPieces) {
  families::Family f;
  f.ID = 42;
  // Spending isn't stored but follows from these two: 10 - (-4.5) = 14.5 points spent, which is
  // 4.5 over the quota.
  familyProjection below{.Quota = 10, .Balance = -4.5};
  OperationSummary dest;
  dest.applyBalanceWarnings(f, below, true);
  ASSERT_EQ(dest.Warnings.size(), 2u);
  EXPECT_EQ(dest.Warnings[0].Code, "DESTINATION_NEGATIVE_BALANCE");
  EXPECT_EQ(dest.Warnings[0].Message, "Family 42 would be left with a negative balance of -4.50 points.");
  EXPECT_EQ(dest.Warnings[0].Detail, "-4.50");
  EXPECT_EQ(dest.Warnings[1].Code, "DESTINATION_OVER_QUOTA");
  EXPECT_EQ(dest.Warnings[1].Message, "Family 42 would have spent 14.50 points against a quota of 10.00.");
  EXPECT_EQ(dest.Warnings[1].Detail, "4.50");
  OperationSummary source;
  // The last argument tells destination from source. The same figures give the source its negative
  // balance warning but none about the quota.
  source.applyBalanceWarnings(f, below, false);
  ASSERT_EQ(source.Warnings.size(), 1u);
  EXPECT_EQ(source.Warnings[0].Code, "SOURCE_NEGATIVE_BALANCE");
  OperationSummary zero;
  // Spending exactly the quota leaves a balance of 0, which is neither negative nor over.
  zero.applyBalanceWarnings(f, {.Quota = 10, .Balance = 0}, true);
  EXPECT_TRUE(zero.Warnings.empty());

  EXPECT_EQ(intsToString({}), "none");
  // The ids are sorted by value, so 12 comes after 9 and the text doesn't depend on the input's
  // order.
  EXPECT_EQ(intsToString({9, 3, 12}), "3,9,12");
  FamilySnapshot before{.Adults = 2, .PointsAvailable = 40, .MonthlyPoints = 120};
  FamilySnapshot after{.Adults = 1, .PointsAvailable = -10, .MonthlyPoints = 95.5};
  // Points are written without trailing zeros here, 95.5 and 120, unlike the two fixed decimals of
  // the warnings.
  EXPECT_EQ(countDeltaString(before, after),
            "adults 2->1, children 0->0, infants 0->0, quota 120->95.5, balance 40->-10");

  EXPECT_TRUE(OperationSummary{}.MovingMemberIDs().empty());
  MoveMemberInput in;
  in.MemberID = 5;
  in.MemberIDs = {7, 5, 0, -2};
  // MemberID and the list are merged: 5 is in both but comes out once, and 0 and -2 are dropped
  // because they aren't valid ids.
  EXPECT_EQ(in.MovingMemberIDs(), (std::vector<int64_t>{5, 7}));
  in.ClassicAgeBucket = "adult";
  in.ClassicAgeBuckets = {{7, "child"}, {5, ""}};
  EXPECT_EQ(in.BucketFor(7), "child");
  // A member's own bucket wins, as for 7; a blank entry counts as missing, so 5 falls back to the
  // shared "adult".
  EXPECT_EQ(in.BucketFor(5), "adult");
}

TEST(FamilyOpSummary, JSONKeysAndOmissions) {
  OperationSummary s;
  s.Operation = "MOVE_MEMBER";
  // Entered with 12 first but written with 3 first: the keys sort as numbers, where text keys
  // would put "12" ahead of "3".
  s.ClassicAgeBuckets = {{12, "adult"}, {3, "child"}};
  // The 0 and the empty detail leave no key in the JSON, so this warning has just its code and
  // message.
  s.addWarning("FAMILY_LEFT_EMPTY", "Family 0 would be left with no members.", 0, "");
  FamilySnapshot snap{.FamilyID = 0, .LastName = "New", .IsNew = true};
  s.Destination = FamilyDiff{snap, snap};
  // An ordered_json keeps keys as they were inserted, so the comparison below also pins their
  // order. Empty lists, zeros and false values are still written out.
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump(),
            R"({"operation":"MOVE_MEMBER","destination":{"before":{"family_id":0,"last_name":"New","adults":0,)"
            R"("children":0,"infants":0,"family_size":0,"member_count":0,"points_available":0.0,"monthly_points":0.0,)"
            R"("order_count":0,"is_new":true},"after":{"family_id":0,"last_name":"New","adults":0,"children":0,)"
            R"("infants":0,"family_size":0,"member_count":0,"points_available":0.0,"monthly_points":0.0,)"
            R"("order_count":0,"is_new":true}},"affected_order_ids":[],"orders_affected":0,"order_disposition":"",)"
            R"("source_will_be_empty":false,"delete_emptied_family":false,"requires_age_bucket":false,)"
            R"("classic_age_buckets":{"3":"child","12":"adult"},"orders_staying_with_loser":0,)"
            R"("family_level_orders_staying":0,"open_appointment_count":0,"special_item_history_moves":false,)"
            R"("losing_family_deleted":false,"warnings":[{"code":"FAMILY_LEFT_EMPTY",)"
            R"("message":"Family 0 would be left with no members."}]})");
}

TEST(FamilyOpPartitions, MergeMembersAndFreeOrderTimes) {
  std::vector<families::Member> losing(3);
  losing[0].ID = 4;
  losing[1].ID = 6;
  losing[2].ID = 9;
  // An empty selection means that everyone moves, not that no one does.
  auto all = partitionMergeMembers(losing, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Moving.size(), 3u);
  EXPECT_TRUE(all->Staying.empty());
  // The repeated 9 moves once, at its first place in the list.
  auto some = partitionMergeMembers(losing, {9, 4, 9});
  ASSERT_TRUE(some);
  ASSERT_EQ(some->Moving.size(), 2u);
  EXPECT_EQ(some->Moving[0].ID, 9);  // the order given
  EXPECT_EQ(some->Moving[1].ID, 4);
  ASSERT_EQ(some->Staying.size(), 1u);
  EXPECT_EQ(some->Staying[0].ID, 6);
  // One foreign id fails the whole call, even though 4 does belong to the family.
  EXPECT_EQ(partitionMergeMembers(losing, {4, 5}).error().message, "selected member does not belong to the losing family");

  // A taken second collides, and of two candidates at one free second only the first moves.
  auto split = partitionOrdersByFreeTimestamp({order(1, 100, 1), order(2, 200, 1), order(3, 200, 1), order(4, 300, 1)},
                                              {100, 50});
  // Order 1 meets the taken 100. Order 2 gets 200 and thereby takes it, so order 3 collides, and
  // order 4 finds 300 free. The taken 50 matches no order.
  EXPECT_EQ(orderIDs(split.Movable), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(orderIDs(split.Collided), (std::vector<int64_t>{1, 3}));

  MergeFamiliesInput in;
  // OrdersMode is still blank here, so the older yes-or-no flag decides: unset gives "none", set
  // gives "all".
  EXPECT_EQ(in.EffectiveOrdersMode(), "none");
  in.MergeOrderHistory = true;
  EXPECT_EQ(in.EffectiveOrdersMode(), "all");
  // The mode derived from the flag is checked as well, not just one given by name. The false says
  // that some members stay, which rules out "all".
  EXPECT_EQ(in.ValidateOrdersModeForSelection(false).error().message,
            "orders mode all is only valid when every member moves; use moved_members for a partial merge");
  // Modes are compared with their case, so "All" isn't taken for "all".
  in.OrdersMode = "All";
  EXPECT_EQ(in.ValidateOrdersMode().error().message, "orders mode must be all, moved_members or none");
}

}  // namespace family_operations_model_test
