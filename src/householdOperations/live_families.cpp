/*
 * Answers which households of a food bank are live and computes the points period a household is
 * in. The two queries treat a row as live while its deleted_at is null. The period is worked out
 * in local calendar days first, and startOfDay and endOfDay then turn those days into Unix
 * seconds, both ends included.
 */
#include "householdOperations/live_families.h"

#include <date/date.h>
#include <date/tz.h>

#include "database/database.h"
#include "database/rows.h"
#include "householdOperations/family_op_env.h"

namespace householdOperations {
namespace {

using date::days;
using date::year_month_day;

unsigned daysIn(date::year_month ym) {
  return static_cast<unsigned>((ym / date::last).day());
}

// 00:00:00 of that day (the day clamped to the month) in the zone, as Unix seconds.
int64_t startOfDay(const date::time_zone* tz, date::year_month ym, unsigned day) {
  // Day 0 becomes 1, and day 31 in April becomes 30.
  day = std::min(std::max(day, 1u), daysIn(ym));
  const date::local_days local{ym / date::day(day)};
  // Where a clock change repeats or skips midnight, to_sys without a choice would throw; earliest
  // takes the first of two midnights. A null zone is read as UTC.
  const auto sys = tz ? tz->to_sys(local, date::choose::earliest)
                      : std::chrono::sys_seconds(local.time_since_epoch());
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// 23:59:59 of that day (the day clamped to the month) in the zone.
int64_t endOfDay(const date::time_zone* tz, date::year_month ym, unsigned day) {
  day = std::min(std::max(day, 1u), daysIn(ym));
  const date::local_days local{ym / date::day(day)};
  const auto lastSecond = date::local_seconds(local) + std::chrono::hours(23) + std::chrono::minutes(59) +
                          std::chrono::seconds(59);
  // If 23:59:59 occurs twice, the later one is taken, so the repeated hour still belongs to the
  // day.
  const auto sys = tz ? tz->to_sys(lastSecond, date::choose::latest)
                      : std::chrono::sys_seconds(lastSecond.time_since_epoch());
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

}  // namespace

constexpr std::string_view kLiveFamilyIDs =
    "SELECT id FROM family WHERE fbID = ? AND deleted_at IS NULL ORDER BY id ASC";

base::Result<std::vector<int64_t>> getLiveFamilyIDsForFoodbank_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kLiveFamilyIDs, fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<int64_t> {
    int64_t id = 0;
    if (auto st = row.Scan(id); !st) return base::Fail(st.error());
    return id;
  });
}

constexpr std::string_view kFamilyIsLive =
    "SELECT COUNT(*) FROM family WHERE id = ? AND fbID = ? AND deleted_at IS NULL";

// Passing a transaction as reader lets the check see that transaction's own changes; null falls
// back to the read-only pool.
base::Result<bool> familyIsLiveInFoodbank_DB(database::querier* reader, int64_t fbID, int64_t familyID) {
  if (reader == nullptr) {
    auto db = database::GetDB(/*readOnly=*/true);
    if (!db) return base::Fail(db.error());
    reader = *db;
  }
  int64_t n = 0;
  // COUNT yields a row even without a match, so an unknown, deleted or foreign household gives
  // false, not an error.
  if (auto st = reader->QueryRow(kFamilyIsLive, familyID, fbID).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

std::pair<int64_t, int64_t> currentPeriodWindow(const families::Family& household, const familyOpEnv& env) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(env.Now.time_since_epoch()).count();
  if (env.FB.ResetMode == foodbanks::RESET_MODE_INTERVAL) {
    if (!household.NextResetDate) return {0, now};
    return {*household.NextResetDate - env.FB.ResetIntervalDays * 86400, now};
  }
  const auto local = env.TZ ? env.TZ->to_local(env.Now) : date::local_seconds(env.Now.time_since_epoch());
  const year_month_day today{date::floor<days>(local)};
  const date::year_month ym{today.year(), today.month()};
  const unsigned day = static_cast<unsigned>(today.day());
  // Clamped before use as unsigned, since a negative day would otherwise wrap to a huge one.
  const unsigned refresh = static_cast<unsigned>(std::min<int64_t>(std::max<int64_t>(household.RefreshDay, 0), 31));
  const unsigned refreshThisMonth = std::min(refresh, daysIn(ym));
  // Refresh days 0 and 1 mean the whole calendar month. Handling them here also keeps the
  // subtractions below from reaching day 0.
  if (refreshThisMonth <= 1) return {startOfDay(env.TZ, ym, 1), endOfDay(env.TZ, ym, daysIn(ym))};
  if (day < refreshThisMonth) {
    // The unclamped refresh day goes to the previous month, which may be longer: with refresh day
    // 31, 10 April falls in 31 March to 29 April.
    return {startOfDay(env.TZ, ym - date::months(1), refresh), endOfDay(env.TZ, ym, refreshThisMonth - 1)};
  }
  const date::year_month next = ym + date::months(1);
  // The period ends the day before the next month's own refresh day. With refresh day 31, 30 April
  // opens a period that runs to 30 May, and 31 May opens one that runs to 29 June, leaving neither
  // gap nor overlap.
  return {startOfDay(env.TZ, ym, refreshThisMonth), endOfDay(env.TZ, next, std::min(refresh, daysIn(next)) - 1)};
}

// Duplicate candidates are not stored yet: there is nothing to recompute.
void recomputeDuplicateCandidatesForFamilies(int64_t, const std::vector<int64_t>&) {}

}  // namespace householdOperations
