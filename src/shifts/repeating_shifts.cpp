// Weekly series: instances are stored two months ahead, at creation and by the 12-hourly pass. The
// calendar steps (weekday, day, bound, blocked days) run in the food bank's zone, so an instance keeps
// its local start across daylight-saving changes; each instance lasts as long as its seed.
#include "shifts/repeating_shifts.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/local_time.h"
#include "core/locks.h"
#include "core/redis.h"
#include "database/rows.h"
#include "foodbanks/foodbank.h"
#include "observability/logging/logging.h"
#include "shifts/shift.h"

namespace shifts {
namespace {

// Mask bits in visiting order with their weekday (0 = Sunday).
constexpr std::pair<int, int> kBitWeekdays[] = {{1, 6}, {2, 5}, {4, 4}, {8, 3}, {16, 2}, {32, 1}, {64, 0}};
// Indexed by the same weekday numbers as kBitWeekdays, 0 for Sunday, and read only for the message
// of a walk that is stopped early.
constexpr const char* kWeekdayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// LocalZone may throw; UTC then stands in, so that neither the window calculation nor a food bank
// without a usable zone stops the generation.
const date::time_zone* serverZone() {
  try {
    return base::LocalZone();
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}

date::local_seconds toLocal(int64_t unix, const date::time_zone* zone) {
  return zone->to_local(std::chrono::sys_seconds{std::chrono::seconds{unix}});
}

logging::Context shiftsLog() { return logging::Context::Background(); }

}  // namespace

// Turns a local wall-clock reading into Unix seconds by subtracting the first offset that get_info
// reports. In New York, 02:30 on the spring change day does not exist; the offset before the gap
// is -5 hours, which gives 07:30 UTC, shown locally as 03:30.
int64_t localToUnix(std::chrono::seconds localSinceEpoch, const date::time_zone* zone) {
  const date::local_seconds local{localSinceEpoch};
  const auto info = zone->get_info(local);
  // Unique, ambiguous (the first reading) and nonexistent (the offset before the gap) alike.
  return (localSinceEpoch - info.first.offset).count();
}

// Returns the given moment unchanged if it already falls on the weekday, else the first later day
// that does, at the same clock time. The steps are local days, not 86400 seconds, so a clock
// change in between does not move the hour. From Wednesday 18:00 with weekday 1, five steps reach
// Monday 18:00.
int64_t getNextWeekday(int64_t unixTime, int weekday, const date::time_zone* zone) {
  auto local = toLocal(unixTime, zone);
  for (int i = 0; i < 7; ++i) {
    const date::weekday wd{date::floor<date::days>(local)};
    if (static_cast<int>(wd.c_encoding()) == weekday) break;
    local += date::days{1};
  }
  return localToUnix(local.time_since_epoch(), zone);
}

// Keeps the loaded food bank in the shift, so dropDeletedInstanceDays gets the zone without a
// second load after generateMonthOfRepeatingShifts. A failed load is not kept and is tried again
// at the next call. Both failures are logged and fall back to the server's zone instead of ending
// the generation.
const date::time_zone* Shift::generationTimezone() {
  if (!Foodbank) {
    auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), FoodbankID);
    if (!fb) {
      logging::Plain().Print(fmt::format(
          "Shift generation: could not load foodbank {} for its timezone, using server time. Error {}", FoodbankID,
          fb.error().message));
      return serverZone();
    }
    Foodbank = std::make_shared<foodbanks::FoodBank>(std::move(*fb));
  }
  auto zone = Foodbank->GetTimezone();
  // The lookup can fail or succeed with a null pointer; both must be caught here, as the callers
  // use the zone without a check.
  if (!zone || *zone == nullptr) {
    logging::Plain().Print(fmt::format("Shift generation: bad timezone for foodbank {}, using server time. Error {}",
                                       FoodbankID, zone ? std::string("no zone") : zone.error().message));
    return serverZone();
  }
  return *zone;
}

// Builds the candidates in memory and stores nothing. Each set weekday bit gets its own walk from
// the seed's start, so the result is ordered by weekday first and by time only within one weekday.
// The seed's own start comes up again when its weekday is in the mask, and past starts come up
// too; MassInsertShifts deals with rows that exist.
base::Result<std::vector<Shift>> Shift::generateMonthOfRepeatingShifts(int months) {
  const auto started = std::chrono::steady_clock::now();
  const date::time_zone* zone = generationTimezone();
  // The bound: now plus N calendar months in the food bank's zone (days past a month's end roll over).
  const auto nowLocal = toLocal(base::NowUnix(), zone);
  const auto nowDay = date::floor<date::days>(nowLocal);
  const date::year_month_day ymd{nowDay};
  // Starting from the first of the month avoids an invalid date such as 31 February. On 31
  // December with two months, this gives 1 February, and adding 30 days gives 3 March in a year
  // without a leap day, at the current time of day.
  const auto firstOfMonth = date::local_days{(ymd.year() / ymd.month() + date::months{months}) / 1};
  const auto boundLocal = firstOfMonth + date::days{static_cast<unsigned>(ymd.day()) - 1} + (nowLocal - nowDay);
  const int64_t bound = localToUnix(boundLocal.time_since_epoch(), zone);
  const int64_t length = EndUnix - StartUnix;
  // Without a loaded series the mask is 0, so no weekday is walked and the result is empty.
  const int mask = Repeat ? Repeat->RepeatBits : 0;

  std::vector<Shift> out;
  for (const auto& [bit, weekday] : kBitWeekdays) {
    if ((mask & bit) == 0) continue;
    const auto walkStarted = std::chrono::steady_clock::now();
    int64_t runningStart = StartUnix;
    // The bound is compared with the day the search starts from, not with the candidate. With a
    // bound on Thursday and a Monday walk that has reached Tuesday, the following Monday is still
    // generated.
    while (runningStart <= bound) {
      const int64_t candidateStart = getNextWeekday(runningStart, weekday, zone);
      // The end of the series is inclusive: a candidate that starts exactly at EndsUnix is kept. A
      // series without an end runs on to the bound.
      if (Repeat && Repeat->EndsUnix && *Repeat->EndsUnix < candidateStart) break;
      Shift s;
      s.StartUnix = candidateStart;
      s.EndUnix = candidateStart + length;
      s.Role = Role;
      s.FoodbankID = FoodbankID;
      s.MaxVolunteers = MaxVolunteers;
      s.MinVolunteers = MinVolunteers;
      s.RepeatID = RepeatID;
      out.push_back(std::move(s));
      // Moves on one local day, as getNextWeekday would otherwise return the same candidate again
      // and the loop would not advance. The next call adds the other six days of the week.
      runningStart = localToUnix((toLocal(candidateStart, zone) + date::days{1}).time_since_epoch(), zone);
      // The limit counts for one weekday. The break leaves only this walk; what it has produced
      // stays in the result and the remaining weekdays still get their turn.
      if (std::chrono::steady_clock::now() - walkStarted > std::chrono::minutes(15)) {
        logging::Plain().Print(
            fmt::format("Shift generation for {} took more then 15 minutes! Bailing out!", kWeekdayNames[weekday]));
        break;
      }
    }
  }
  logging::Plain().Print(fmt::format(
      "Generated {} shifts for the next {} month(s) in {} (Shift: {})!", out.size(), months,
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started), Role));
  return out;
}

// Reads through the caller's transaction when there is one, so that deletions made in it count as
// well; otherwise through a read-only connection.
base::Result<std::vector<int64_t>> getDeletedInstanceStarts_DB(database::Tx* tx, int64_t repeatID, int64_t fbID) {
  constexpr std::string_view sql =
      "SELECT startUnix FROM shifts WHERE repeat_id = ? AND foodbankID = ? AND deleted_at IS NOT NULL";
  // The Result needs a starting value; both branches below replace it or return before it is read.
  base::Result<database::Rows> rows = base::Fail("no database");
  if (tx != nullptr) {
    rows = tx->Query(sql, repeatID, fbID);
  } else {
    auto db = database::GetDB(/*readOnly=*/true);
    if (!db) return base::Fail(db.error());
    rows = (*db)->Query(sql, repeatID, fbID);
  }
  if (!rows) return base::Fail(rows.error());
  std::vector<int64_t> out;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    int64_t start = 0;
    if (auto st = row.Scan(start); !st) return base::Fail(st.error());
    out.push_back(start);
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

// Compares local calendar days, not exact starts. If the 09:00 instance of a day was deleted and
// the series has since moved to 14:00, the new 14:00 candidate for that day is dropped too. A
// failed lookup is returned as an error, since treating it as no deletions would bring deleted
// instances back.
base::Result<std::vector<Shift>> Shift::dropDeletedInstanceDays(std::vector<Shift> candidates, database::Tx* tx) {
  // Without a positive series ID there is nothing to look deletions up by, so the candidates pass
  // unchanged.
  if (candidates.empty() || !RepeatID || *RepeatID <= 0) return candidates;
  auto starts = getDeletedInstanceStarts_DB(tx, *RepeatID, FoodbankID);
  if (!starts) return base::Fail(starts.error());
  if (starts->empty()) return candidates;
  const date::time_zone* zone = generationTimezone();
  std::set<date::local_days> blocked;
  for (int64_t s : *starts) blocked.insert(date::floor<date::days>(toLocal(s, zone)));
  std::vector<Shift> kept;
  for (auto& c : candidates) {
    if (!blocked.contains(date::floor<date::days>(toLocal(c.StartUnix, zone)))) kept.push_back(std::move(c));
  }
  return kept;
}

// Returns the number of rows really added, which can be lower than the number of shifts passed in.
// INSERT IGNORE skips a row that clashes with a unique key instead of failing, which lets the same
// dates be generated again on later passes.
base::Result<int64_t> MassInsertShifts(std::vector<Shift>& shifts, database::Tx* tx) {
  int64_t total = 0;
  auto st = database::InTx(tx, [&](database::Tx& t) -> base::Status {
    for (auto& s : shifts) {
      auto r = t.Exec(
          "INSERT IGNORE INTO shifts (maxVolunteers, minVolunteers, startUnix, endUnix, foodbankID, role, repeat_id) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          s.MaxVolunteers, s.MinVolunteers, s.StartUnix, s.EndUnix, s.FoodbankID, s.Role, s.RepeatID);
      if (!r) return base::Fail(r.error());
      // A skipped row affects no rows; its shift keeps the ShiftID it had and is not counted.
      if (r->rowsAffected > 0) {
        // A row was added but its ID is unusable, so the whole batch ends as failed.
        if (r->lastInsertId <= 0) return base::Fail("generated shift id could not be read");
        s.ShiftID = r->lastInsertId;
        total += r->rowsAffected;
      }
    }
    return {};
  });
  if (!st) return base::Fail(st.error());
  return total;
}

// Has three outcomes: the key when the lock was taken, an empty string when it is held elsewhere,
// and an error when the lock call failed. The key is per series, so different series do not block
// each other. RepeatID must be set first, or the key would end in 0.
base::Result<std::string> Shift::lockShiftForGenerationInRedis() const {
  const std::string key = fmt::format("foodbank:ShiftGeneration:{}", RepeatID.value_or(0));
  auto taken = core::GetRedisLock(key, logging::Context::Background(), core::GetRedis(), /*wait=*/false,
                                  std::chrono::seconds(300));
  if (!taken) return base::Fail(taken.error());
  if (!*taken) {
    logging::Plain().Print("Shift is being generated by a differnet server. Skipping");
    return std::string();
  }
  return key;
}

void Shift::unlockShift(const std::string& key) const {
  (void)core::ReleaseRedisLock(key, logging::Context::Background(), core::GetRedis(), /*del=*/false);
}

// Returns the number of rows added and the series ID. An ID of 0 means that the shift has no
// series; a count of 0 with a real ID means that the series was recognised but gained nothing. The
// steps run in a fixed order: load the series, settle RepeatID, take the lock, generate, drop
// deleted days, insert, unlock.
base::Result<std::pair<int64_t, int64_t>> Shift::GenerateRepeatingShifts(int months, database::Tx* tx) {
  if (auto st = LoadRepeat(); !st) {
    if (isNoRows(st.error())) return std::pair<int64_t, int64_t>{0, 0};
    return base::Fail(st.error());
  }
  if (!RepeatID) {
    if (!Repeat) return base::Fail("shift has no valid repeat id");
    RepeatID = Repeat->ID;
  }
  const int64_t seriesID = *RepeatID;
  // A deleted series gets no new instances, but its ID is returned so that
  // generateRepeatedShiftsForFoodbank skips its other seeds.
  if (Repeat && Repeat->DeletedAt) return std::pair<int64_t, int64_t>{0, seriesID};
  auto key = lockShiftForGenerationInRedis();
  if (!key) return base::Fail(key.error());
  if (key->empty()) {
    logging::Plain().Print("Failed to get lock for shift generation! Skipping shift");
    return std::pair<int64_t, int64_t>{0, seriesID};
  }
  // The steps sit in a lambda so that an early error return from one of them still reaches
  // unlockShift below.
  auto result = [&]() -> base::Result<int64_t> {
    auto candidates = generateMonthOfRepeatingShifts(months);
    if (!candidates) return base::Fail(candidates.error());
    auto kept = dropDeletedInstanceDays(std::move(*candidates), tx);
    if (!kept) return base::Fail(kept.error());
    return MassInsertShifts(*kept, tx);
  }();
  unlockShift(*key);
  if (!result) return base::Fail(result.error());
  return std::pair<int64_t, int64_t>{*result, seriesID};
}

// Handles one food bank in one transaction. Seeds without a series are passed over, while another
// error returns before Commit, so the food bank's series succeed or fail together.
base::Status generateRepeatedShiftsForFoodbank(int64_t fbID, int64_t windowStart, int64_t windowEnd) {
  // Deleted instances are included so that a series whose instances in the window were all deleted
  // still has a seed.
  auto seeds = queryShiftsInWindow_DB(fbID, windowStart, windowEnd, /*includeDeleted=*/true);
  if (!seeds) return base::Fail(seeds.error());
  // A series' newest live instance seeds it, so its latest times, role and limits carry on.
  std::stable_sort(seeds->begin(), seeds->end(), [](const Shift& a, const Shift& b) {
    // Live shifts sort before deleted ones, then later starts first, then lower IDs. Live starts
    // 100 and 200 with a deleted 300 give the order 200, 100, 300.
    return std::make_tuple(a.DeletedAt.has_value(), -a.StartUnix, a.ShiftID) <
           std::make_tuple(b.DeletedAt.has_value(), -b.StartUnix, b.ShiftID);
  });
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  std::map<int64_t, int64_t> generated;
  int64_t total = 0;
  for (auto& seed : *seeds) {
    if (auto st = seed.LoadRepeat(); !st) {
      if (isNoRows(st.error())) continue;
      return base::Fail(st.error());
    }
    if (seed.RepeatID) {
      // Only the first seed of a series generates. The older ones would walk the same weekdays
      // with outdated times or limits.
      if (auto it = generated.find(*seed.RepeatID); it != generated.end()) {
        logging::Plain().Print(fmt::format("Shift with repeat id {} is already in the map. {} shifts were generaetd. "
                                           "Skipping",
                                           it->first, it->second));
        continue;
      }
    }
    auto r = seed.GenerateRepeatingShifts(2, &*tx);
    if (!r) return base::Fail(r.error());
    if (r->second > 0) {
      // A series that added nothing is recorded too, so repeat_series in the log counts the series
      // handled, not just those that grew.
      generated[r->second] = r->first;
      total += r->first;
    }
  }
  if (auto st = tx->Commit(); !st) return st;
  if (total > 0) {
    logging::Info(shiftsLog(), "Committed generated repeat shifts", "module", "shifts", "foodbank_id", fbID,
                  "shifts_created", total, "repeat_series", static_cast<int64_t>(generated.size()));
  }
  return {};
}

// A failing food bank is logged and collected while the others continue. The result then carries
// all their messages, one per line, so an error here does not mean that nothing was generated.
base::Status HandleGeneratingRepeatedShiftsV2() {
  const auto started = std::chrono::steady_clock::now();
  // The destructor writes the duration on each way out, including the early return when the food
  // banks cannot be read.
  struct Done {
    std::chrono::steady_clock::time_point started;
    ~Done() {
      logging::Plain().Print(fmt::format(
          "Done calculating repeated shifts after {}",
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)));
    }
  } done{started};
  // The previous and the current month, 00:00 UTC, from the server clock's local date.
  const auto* local = serverZone();
  const date::year_month_day today{date::floor<date::days>(local->to_local(
      std::chrono::floor<std::chrono::seconds>(base::Now())))};
  const auto thisMonth = today.year() / today.month();
  // On 15 March the window runs from 1 February to 1 April, both at 00:00 UTC. The month
  // arithmetic carries over the year, so in January the start is 1 December of the year before.
  const int64_t windowStart =
      std::chrono::sys_seconds{date::sys_days{(thisMonth - date::months{1}) / 1}}.time_since_epoch().count();
  const int64_t windowEnd =
      std::chrono::sys_seconds{date::sys_days{(thisMonth + date::months{1}) / 1}}.time_since_epoch().count();

  auto banks = foodbanks::getAllFoodbanks_DB(/*activeOnly=*/true);
  if (!banks) return base::Fail(banks.error());
  std::vector<std::string> errors;
  for (const auto& fb : *banks) {
    if (auto st = generateRepeatedShiftsForFoodbank(fb.ID, windowStart, windowEnd); !st) {
      logging::Error(shiftsLog(), "Error generating repeated shifts for foodbank", "module", "shifts", "foodbank_id",
                     fb.ID, "error", st.error());
      errors.push_back(fmt::format("foodbank {}: {}", fb.ID, st.error().message));
    }
  }
  if (errors.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < errors.size(); ++i) joined += (i == 0 ? "" : "\n") + errors[i];
  return base::Fail(joined);
}

}  // namespace shifts
