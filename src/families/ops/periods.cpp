// Point periods of one household: the period arithmetic in the food bank's zone, the due decisions,
// the claim of a period, the reset transaction, the next reset date and the quota of a month.
#include <date/tz.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/local_time.h"
#include "carts/cart.h"
#include "database/database.h"
#include "families/dates.h"
#include "families/ops/households.h"
#include "foodbanks/foodbank.h"
#include "tags/family_tags.h"

namespace families {
namespace {

// Decides whether a household's point period has turned over and writes the reset when asked to.
// The monthly path turns the first day of the current period into an integer key and compares it
// with the stored lastResetPeriod, while the interval path compares the clock with nextResetDate.
// Both resets end in claimAndReset, where the claim, the pointHistory row and the new balance
// commit or roll back together. The reset takes its quota as a plain number, which quotaFor
// computes from sources loaded beforehand and targetPointsForFamily from sources it loads itself.
constexpr int kResetRowAttempts = 5;

}  // namespace

// Compares the kind alone, so the message text plays no part in the match.
bool isPeriodAlreadyClaimed(const base::Error& e) { return e.kind == ErrPeriodAlreadyClaimed.kind; }

// The period begins on this month's refresh day once that day is reached, otherwise on last
// month's. If the refresh day is 15 in both months, 20 May and 15 May both give 15 May, while 10
// May gives 15 April.
std::chrono::sys_seconds currentPeriodStart(const Family& f, std::chrono::sys_seconds now, const date::time_zone* zone) {
  const auto today = localDate(now, zone);
  const int year = static_cast<int>(today.year());
  const int month = static_cast<int>(static_cast<unsigned>(today.month()));
  const int day = static_cast<int>(static_cast<unsigned>(today.day()));
  const int d = refreshDayOr1(getRefreshDayForMonth(f, month, year, zone));
  // The earlier month is asked for its own refresh day instead of reusing d. In January the month
  // passed here is 0 with the year unchanged, so getRefreshDayForMonth and midnightIn both have to
  // accept that.
  if (day < d) {
    const int d2 = refreshDayOr1(getRefreshDayForMonth(f, month - 1, year, zone));
    return midnightIn(year, month - 1, d2, zone);
  }
  return midnightIn(year, month, d, zone);
}

// Keys sort in date order, which lets the claim compare periods with a plain less-than. 5 March
// 2024 becomes 20240000 + 300 + 5 = 20240305.
int64_t periodKeyFor(std::chrono::sys_seconds t, const date::time_zone* zone) {
  const auto d = localDate(t, zone);
  return static_cast<int64_t>(static_cast<int>(d.year())) * 10000 +
         static_cast<int64_t>(static_cast<unsigned>(d.month())) * 100 + static_cast<unsigned>(d.day());
}

// Grants no points itself: the returned key is what RefreshMonthlyPoints takes to claim the
// period. The one write made here is the adoption of a key for a household that has none stored.
base::Result<RefreshDecision> ShouldRefreshPoints(Family& f) {
  auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), f.FBID);
  if (!fb) return base::Fail(fb.error());
  auto zone = fb->GetTimezone();
  if (!zone) return base::Fail(zone.error());
  if (f.Members.empty()) {
    if (auto st = f.loadMembers(); !st) return base::Fail(st.error());
  }
  const auto now = nowSeconds();
  const auto start = currentPeriodStart(f, now, *zone);
  const int64_t key = periodKeyFor(start, *zone);
  // A missing key has two meanings. A household that was never refreshed is due at once; one with
  // an earlier refresh only gets the current key stored, so it receives no second grant now and
  // becomes due when the key next rises.
  if (!f.LastResetPeriod) {
    if (f.LastPointRefresh == 0) return RefreshDecision{true, key};
    if (auto st = ClaimResetPeriod(f, key); !st) return base::Fail(st.error());
    logging::Info(logging::Context::Background(), "Adopted current reset period without granting points", "module",
                  "points", "family_id", f.ID, "foodbank_id", f.FBID, "period", key);
    return RefreshDecision{false, key};
  }
  if (*f.LastResetPeriod < key) {
    // Lateness counts whole 24-hour days, rounded down: 191 hours is 7 days and still within the
    // grace, 192 hours is 8 and is refused. A refusal leaves the stored key alone, so the
    // household stays not due until the next period starts.
    const int64_t daysLate = std::chrono::duration_cast<std::chrono::hours>(now - start).count() / 24;
    if (daysLate <= resetHealGraceDays) return RefreshDecision{true, key};
    logging::Warn(logging::Context::Background(), "Skipping stale points reset outside heal window — needs manual review",
                  "module", "points", "family_id", f.ID, "foodbank_id", f.FBID, "refresh_day", f.RefreshDay,
                  "stored_period", *f.LastResetPeriod, "current_period", key, "days_late", daysLate, "grace_days",
                  resetHealGraceDays);
    return RefreshDecision{false, key};
  }
  return RefreshDecision{false, key};
}

// Overwrites whatever key is stored, unlike the conditional claim in RefreshMonthlyPoints, and
// runs as a statement of its own outside any reset transaction. The in-memory key follows only
// after the write succeeded.
base::Status ClaimResetPeriod(Family& f, int64_t key) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("UPDATE family SET lastResetPeriod = ? WHERE id = ?", key, f.ID);
  if (!r) return base::Fail(r.error());
  f.LastResetPeriod = key;
  return {};
}

base::Status insertPointResetRow(database::Tx& tx, int64_t familyID, double before, double quota) {
  // The row carries the household's food bank as stored. It is read first and the row written
  // with VALUES: an INSERT ... SELECT holds the table's auto-increment lock for the whole statement,
  // and resets of other households at the same moment then failed on it (1467).
  int64_t fbID = 0;
  if (auto st = tx.QueryRow("SELECT fbID FROM family WHERE id = ?", familyID).Scan(fbID); !st) return st;
  int64_t t = base::NowUnix();
  // Tries up to five consecutive seconds: if 1000 is taken it goes on to 1001 and at the latest
  // 1004, so the row's time can lie slightly ahead of the clock. MySQL undoes only the failed
  // statement on a duplicate key, so the transaction and its claim remain usable for the next try.
  // Other errors end the loop at once.
  for (int attempt = 1;; ++attempt, ++t) {
    auto r = tx.Exec("INSERT INTO pointHistory (familyID, foodbankID, time, pointsSpent, pointsBefore, pointsAfter) "
                     "VALUES (?, ?, ?, 0, ?, ?)",
                     familyID, fbID, t, before, quota);
    if (r) return {};
    if (r.error().code != kMySQLDuplicateKey || attempt == kResetRowAttempts) return base::Fail(r.error());
    logging::Plain().Print(
        fmt::format("Point reset for family {} collided with an existing row at {}, trying the next second\n", familyID, t));
  }
}

namespace {

// The reset itself, after the claim: lock, reset row, new balance and quota.
base::Status resetSteps(database::Tx& tx, const Family& f, double quota) {
  // The row lock lasts until the transaction ends, so the balance recorded as pointsBefore is
  // exactly the one the update below replaces. A reset without a claim takes its first lock on the
  // household here.
  double before = 0, storedQuota = 0;
  if (auto st = tx.QueryRow("SELECT PointsAvailable, MonthlyPoints FROM family WHERE id = ? FOR UPDATE", f.ID)
                    .Scan(before, storedQuota);
      !st) {
    return st;
  }
  if (quota != storedQuota) {
    logging::Plain().Print(fmt::format("Warning, family {} used to receive {} points per month but is now receiving {} points\n",
                                       f.LastName, storedQuota, quota));
  }
  logging::Plain().Print(fmt::format("Refreshing points for family {} to {}\n", f.ID, quota));
  if (auto st = insertPointResetRow(tx, f.ID, before, quota); !st) return st;
  // The balance is replaced, not topped up: 12 points left and a quota of 40 give 40, not 52.
  auto r = tx.Exec("UPDATE family SET PointsAvailable = ?, MonthlyPoints = ?, lastPointRefresh = ? WHERE id = ?", quota,
                   quota, base::NowUnix(), f.ID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Called only after the commit, so a reset that rolled back expires no tags and touches no open
// carts. The carts are refreshed only if some tag state did expire.
void afterReset(const Family& f) {
  if (tags::expireFamilyTagResetState(f.ID)) {
    carts::refreshFamilyTagsOnOpenCarts(logging::Context::Background(), f.FBID, {f.ID});
  }
}

// Runs the claim and the reset in one transaction. A claim that must change the row is a
// conditional update; one that need not (the manual reset's date) may store the value already there.
base::Status claimAndReset(Family& f, double quota, const std::string& claimSQL, const database::Args& claimArgs,
                           bool claimMustChangeRow = true) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  // An empty statement means a reset without a claim, which goes ahead whatever period is stored.
  if (!claimSQL.empty()) {
    auto r = tx->Exec(claimSQL, claimArgs);
    if (!r) {
      (void)tx->Rollback();
      return base::Fail(r.error());
    }
    // With two simultaneous resets for key 20240305, the second waits for the first one's row
    // lock, then finds a stored key that is no longer smaller and changes no row. Stopping here
    // keeps it from writing a second history row and refilling the balance.
    if (claimMustChangeRow && r->rowsAffected == 0) {
      (void)tx->Rollback();
      return base::Fail(ErrPeriodAlreadyClaimed);
    }
  }
  if (auto st = resetSteps(*tx, f, quota); !st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

}  // namespace

// Of the in-memory household only LastResetPeriod is updated, and only after the commit;
// PointsAvailable, MonthlyPoints and LastPointRefresh keep the values they had before.
base::Status RefreshMonthlyPoints(Family& f, double quota, std::optional<int64_t> key) {
  std::string claim;
  database::Args args;
  if (key) {
    claim = "UPDATE family SET lastResetPeriod = ? WHERE id = ? AND (lastResetPeriod IS NULL OR lastResetPeriod < ?)";
    args = database::makeArgs(*key, f.ID, *key);
  }
  if (auto st = claimAndReset(f, quota, claim, args); !st) return st;
  if (key) f.LastResetPeriod = *key;
  afterReset(f);
  return {};
}

base::Status RefreshIntervalPoints(Family& f, double quota, const IntervalClaim& claim) {
  std::string sql;
  database::Args args;
  if (claim.always) {
    // Affected rows count changed rows: a date equal to the stored one (two manual resets in one
    // second) changes nothing and is still this reset's.
    sql = "UPDATE family SET nextResetDate = ? WHERE id = ?";
    args = database::makeArgs(claim.nextResetDate, f.ID);
  } else {
    // Two resets that both found the household due: only the first moves the date, the second skips.
    sql = "UPDATE family SET nextResetDate = ? WHERE id = ? AND (nextResetDate IS NULL OR nextResetDate <= ?)";
    args = database::makeArgs(claim.nextResetDate, f.ID, base::NowUnix());
  }
  if (auto st = claimAndReset(f, quota, sql, args, /*claimMustChangeRow=*/!claim.always); !st) return st;
  f.NextResetDate = claim.nextResetDate;
  afterReset(f);
  return {};
}

// A household without a date counts as due, and so does the exact second of the date. Both match
// the conditions of the claim in RefreshIntervalPoints.
bool ShouldRefreshPointsInterval(const Family& f) { return !f.NextResetDate || base::NowUnix() >= *f.NextResetDate; }

// Adds calendar days on the local clock, so a reset at 09:00 lands on 09:00 again even when a
// daylight-saving change makes one of the days 23 or 25 hours long.
int64_t CalculateNextResetDate(int64_t days) {
  const auto now = nowSeconds();
  const date::time_zone* local = nullptr;
  try {
    local = base::LocalZone();
  } catch (const std::exception&) {
    local = nullptr;
  }
  // Without a local zone each day counts as a flat 86400 seconds.
  if (local == nullptr) return (now + std::chrono::days{days}).time_since_epoch().count();
  const auto l = local->to_local(date::sys_seconds{now.time_since_epoch()}) + date::days{days};
  // The explicit choice keeps to_sys from throwing when the local time occurs twice or not at all:
  // the first of two occurrences is taken, or the moment of the change for a skipped time.
  return local->to_sys(l, date::choose::earliest).time_since_epoch().count();
}

// The food bank id in the condition keeps a household of another food bank from being changed. Ids
// that match no row are still reported as success.
base::Status UpdateNextResetDate(int64_t familyID, int64_t fbID, int64_t next, database::Tx* tx) {
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    auto r = t.Exec("UPDATE family SET nextResetDate = ? WHERE id = ? AND fbID = ?", next, familyID, fbID);
    if (!r) return base::Fail(r.error());
    return {};
  });
}

int currentMonthIn(const date::time_zone* zone) {
  return static_cast<int>(static_cast<unsigned>(localDate(nowSeconds(), zone).month()));
}

base::Result<QuotaSources> loadQuotaSources(const foodbanks::FoodBank& fb, int month) {
  QuotaSources src;
  // The template lookup counts months from 0 and the tier rules from 1: for May the calls receive
  // 4 and 5.
  auto t = GetMonthlyPointSettings(fb.ID, month - 1);
  if (t) {
    src.monthTemplate = *t;
  } else if (!t.error().Is(database::ErrNoRows.kind)) {
    return base::Fail(t.error());
  }
  if (fb.UseTieredPoints) {
    auto rules = getRulesForFoodbankMonth_DB(fb.ID, month);
    if (!rules) return base::Fail(rules.error());
    src.rules = std::move(*rules);
  }
  // Categories are needed for tier rules as well as for counts by date of birth; for other food
  // banks the list stays empty.
  if (fb.UseTieredPoints || fb.RequireMemberDOB) {
    auto cats = getCategoriesForFoodbank_DB(fb.ID);
    if (!cats) return base::Fail(cats.error());
    src.categories = std::move(*cats);
  }
  return src;
}

// Tier rules win over the month's template, and the stored MonthlyPoints is the last resort.
// Rules, categories and template come from src, so one load can serve many households of the same
// food bank and month.
double quotaFor(const logging::Context& ctx, const Family& f, const foodbanks::FoodBank& fb, int month,
                const QuotaSources& src, const std::map<int64_t, int64_t>* countsPerCategory) {
  if (fb.UseTieredPoints) {
    return CalculateTieredPointsForFamily(ctx, f, src.rules, src.categories, month, countsPerCategory);
  }
  if (src.monthTemplate) return src.monthTemplate->CalculatePointsForFamily(f);
  return f.MonthlyPoints;
}

// Follows the same precedence as quotaFor but loads the sources itself and, where dates of birth
// are required, derives the counts too.
base::Result<double> targetPointsForFamily(const logging::Context& ctx, const Family& f, const foodbanks::FoodBank& fb,
                                           int month) {
  QuotaSources src;
  std::optional<std::map<int64_t, int64_t>> counts;
  if (fb.UseTieredPoints) {
    auto rules = getRulesForFoodbankMonth_DB(fb.ID, month);
    if (!rules) return base::Fail(rules.error());
    auto cats = getCategoriesForFoodbank_DB(fb.ID);
    if (!cats) return base::Fail(cats.error());
    src.rules = std::move(*rules);
    src.categories = std::move(*cats);
    if (fb.RequireMemberDOB) {
      // Deriving counts overwrites Adults, Children and Infants, so it works on a copy and the
      // caller's household stays as it was.
      Family copy = f;
      foodbanks::FoodBank zoneFB = fb;
      auto zone = zoneFB.GetTimezone();
      if (!zone) return base::Fail(zone.error());
      if (copy.Members.empty()) {
        if (auto st = copy.loadMembers(); !st) return base::Fail(st.error());
      }
      auto derived = deriveAndApplyDOBCounts(copy, src.categories, nowSeconds(), *zone);
      if (!derived) return base::Fail(derived.error());
      counts = std::move(*derived);
    }
    return CalculateTieredPointsForFamily(ctx, f, src.rules, src.categories, month, counts ? &*counts : nullptr);
  }
  auto t = GetMonthlyPointSettings(fb.ID, month - 1);
  if (t) {
    const double q = t->CalculatePointsForFamily(f);
    logging::Info(ctx, "Calculated Points", "target_points", q);
    return q;
  }
  // Only a missing template falls back to the stored quota; a failed lookup is returned, so a
  // database error cannot pass for a valid quota.
  if (!t.error().Is(database::ErrNoRows.kind)) return base::Fail(t.error().Wrap("getting monthly point settings: "));
  logging::Info(ctx, "Expected Points", "target_points", f.MonthlyPoints);
  return f.MonthlyPoints;
}

}  // namespace families
