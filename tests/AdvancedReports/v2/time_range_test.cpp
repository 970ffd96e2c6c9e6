/*
 * Resolves fixed and offset time ranges against a given now, and reads and writes their JSON form.
 * Small builders make the zoned times and ranges, ResolveTimeRange turns them into two instants,
 * and these are turned back into wall-clock text in the case's zone for comparison. Successes and
 * refusals share one table, where a null error text means that both ends are compared and a set
 * one that the message must match exactly.
 */
#include "AdvancedReports/v2/time_range.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using AdvancedReportsV2::Instant;
using AdvancedReportsV2::ResolveTimeRange;
using AdvancedReportsV2::TimeRange;
using AdvancedReportsV2::TimeRangeOffset;
using Ns = std::chrono::nanoseconds;

// An empty name stands for no zone and gives null, which the helpers below treat as UTC. An
// unknown name makes locate_zone throw.
const date::time_zone* zoneNamed(std::string_view name) { return name.empty() ? nullptr : date::locate_zone(name); }

helpers::ZonedTime at(std::string_view zone, date::year_month_day day, Ns tod) {
  const auto* z = zoneNamed(zone);
  const auto local = date::local_days{day} + tod;
  if (z == nullptr) return {Instant{local.time_since_epoch()}, nullptr};
  // This form of to_sys throws when the local time is skipped or occurs twice, so a case can't
  // start from, say, 02:30 on 10 March 2024 in Chicago.
  return {z->to_sys(local), z};
}

std::string wall(Instant t, std::string_view zone) {
  const auto* z = zoneNamed(zone);
  // Cutting to whole seconds keeps a fraction out of the text, so the table can't see one; the
  // fraction has its own test below.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  if (z == nullptr) return date::format("%F %T", secs);
  return date::format("%F %T", date::make_zoned(z, secs).get_local_time());
}

TimeRangeOffset off(int64_t v, std::string unit, std::string snap = "") { return {v, std::move(unit), std::move(snap)}; }

TimeRange offsets(TimeRangeOffset s, TimeRangeOffset e) {
  TimeRange r;
  r.mode = "offset";
  r.startOffset = std::move(s);
  r.endOffset = std::move(e);
  return r;
}

TimeRange fixed(std::string s, std::string e) {
  TimeRange r;
  r.mode = "fixed";
  r.start = std::move(s);
  r.end = std::move(e);
  return r;
}

struct RangeCase {
  const char* name;
  TimeRange range;
  helpers::ZonedTime now;
  const char* zone;
  const char* start;  // wall clock in the zone; nullptr when an error is expected
  const char* end;
  const char* error;
};

TEST(ResolveTimeRange, ResolvesAndRefusesAsTheTableSays) {
  using date::year;
  const char* chi = "America/Chicago";
  // Half past ten lies inside an hour, so snapping shows: two hours back is 08:30, snapped down to
  // 08:00, while the current hour's end is 10:59:59.
  const auto may15 = at(chi, year{2024} / 5 / 15, 10h + 30min);
  // Month steps keep the day number and let it run over: 31 March 2023 less a month is 31
  // February, three days past the 28th, so 3 March, and the snaps then span March. On 10 March
  // 2024 Chicago skips from 02:00 to 03:00, so twelve elapsed hours before noon is 23:00, while a
  // day back is still noon. Some refusals hold two errors at once to fix which is reported first:
  // a missing end offset before a bad unit, and a bad unit before a bad snap.
  const RangeCase cases[] = {
      {"fixed one day", fixed("2024-03-10", "2024-03-10"), may15, chi, "2024-03-10 00:00:00", "2024-03-10 23:59:59",
       nullptr},
      {"fixed backwards", fixed("2024-03-11", "2024-03-10"), may15, chi, nullptr, nullptr, "start must be before end"},
      {"fixed unpadded start", fixed("2024-3-1", "2024-03-10"), may15, chi, nullptr, nullptr,
       "invalid start date \"2024-3-1\": \"2024-3-1\" is not a date of the form YYYY-MM-DD"},
      {"fixed unreal end", fixed("2024-02-01", "2024-02-30"), may15, chi, nullptr, nullptr,
       "invalid end date \"2024-02-30\": day out of range"},
      {"last month", offsets(off(-1, "month", "start"), off(-1, "month", "end")), may15, chi, "2024-04-01 00:00:00",
       "2024-04-30 23:59:59", nullptr},
      {"31 March minus a month overflows to 3 March",
       offsets(off(-1, "month", "start"), off(-1, "month", "end")), at(chi, year{2023} / 3 / 31, 9h), chi,
       "2023-03-01 00:00:00", "2023-03-31 23:59:59", nullptr},
      {"31 January plus a month is 2 March in a leap year", offsets(off(0, "day"), off(1, "month")),
       at("", year{2024} / 1 / 31, 12h), "", "2024-01-31 12:00:00", "2024-03-02 12:00:00", nullptr},
      {"29 February plus a year", offsets(off(0, "day"), off(1, "year")), at("", year{2024} / 2 / 29, 0h), "",
       "2024-02-29 00:00:00", "2025-03-01 00:00:00", nullptr},
      {"today", offsets(off(0, "day", "start"), off(0, "day", "end")), may15, chi, "2024-05-15 00:00:00",
       "2024-05-15 23:59:59", nullptr},
      {"hours snapped", offsets(off(-2, "hour", "start"), off(0, "hour", "end")), may15, chi, "2024-05-15 08:00:00",
       "2024-05-15 10:59:59", nullptr},
      {"this year", offsets(off(0, "year", "start"), off(0, "year", "end")), may15, chi, "2024-01-01 00:00:00",
       "2024-12-31 23:59:59", nullptr},
      {"a day across the spring change keeps the wall clock", offsets(off(-1, "day"), off(0, "day")),
       at(chi, year{2024} / 3 / 10, 12h), chi, "2024-03-09 12:00:00", "2024-03-10 12:00:00", nullptr},
      {"hours across the spring change are elapsed time", offsets(off(-12, "hour"), off(0, "hour")),
       at(chi, year{2024} / 3 / 10, 12h), chi, "2024-03-09 23:00:00", "2024-03-10 12:00:00", nullptr},
      {"equal offsets", offsets(off(0, "day"), off(0, "day")), may15, chi, nullptr, nullptr,
       "resolved start must be before resolved end"},
      {"capital mode", TimeRange{.mode = "Fixed"}, may15, chi, nullptr, nullptr, "unknown time range mode: \"Fixed\""},
      {"empty mode", TimeRange{}, may15, chi, nullptr, nullptr, "unknown time range mode: \"\""},
      {"presence before arithmetic", TimeRange{.mode = "offset", .startOffset = off(1, "week")}, may15, chi, nullptr,
       nullptr, "end_offset is required for offset mode"},
      {"no start offset", TimeRange{.mode = "offset"}, may15, chi, nullptr, nullptr,
       "start_offset is required for offset mode"},
      {"unit wrapped", offsets(off(1, "week"), off(0, "day")), may15, chi, nullptr, nullptr,
       "start_offset: unknown unit: \"week\""},
      {"unit before snap", offsets(off(0, "day"), off(1, "Day", "middle")), may15, chi, nullptr, nullptr,
       "end_offset: unknown unit: \"Day\""},
      {"bad snap", offsets(off(0, "day", "middle"), off(1, "day")), may15, chi, nullptr, nullptr,
       "start_offset: unknown snap value: \"middle\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ResolveTimeRange(c.range, c.now);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      // A refused range holds no value, so the start and end below must not be read.
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(wall(r->start, c.zone), c.start);
    EXPECT_EQ(wall(r->end, c.zone), c.end);
  }
}

TEST(ResolveTimeRange, SnapsDropTheFractionAndPlainOffsetsKeepIt) {
  // The time of day is 10:30:01.5, so half a second is left over after whole seconds.
  auto now = at("", date::year{2024} / 5 / 15, 10h + 30min + 1500ms);
  // The start moves an hour back without a snap and keeps its 500ms; the end is snapped to the
  // day's last whole second and loses it.
  auto r = ResolveTimeRange(offsets(off(-1, "hour"), off(0, "day", "end")), now);
  ASSERT_TRUE(r);
  EXPECT_EQ((r->start.time_since_epoch() % 1s), 500ms);
  EXPECT_EQ((r->end.time_since_epoch() % 1s), 0s);
}

TEST(TimeRangeJSON, ReadsAndWritesTheDeclaredKeys) {
  // The input has its keys out of order and one undeclared key. The output is compared as text, so
  // it must come back in the declared order and without the extra key.
  auto j = nlohmann::ordered_json::parse(
      R"({"extra": 1, "end_offset": {"unit": "month", "value": -1, "snap": "end"}, "mode": "offset",
          "start_offset": {"value": -1, "unit": "month", "snap": "start"}})");
  auto r = AdvancedReportsV2::decodeTimeRange(j);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(AdvancedReportsV2::timeRangeJSON(*r).dump(),
            R"({"mode":"offset","start_offset":{"value":-1,"unit":"month","snap":"start"},)"
            R"("end_offset":{"value":-1,"unit":"month","snap":"end"}})");
  // JSON null decodes to an empty range instead of failing. Its empty mode is refused later, when
  // the range is resolved.
  auto null = AdvancedReportsV2::decodeTimeRange(nullptr);
  ASSERT_TRUE(null);
  EXPECT_EQ(null->mode, "");
  // A value of the wrong type is refused, not replaced by a default, both for a field and for the
  // whole document.
  EXPECT_FALSE(AdvancedReportsV2::decodeTimeRange(nlohmann::ordered_json::parse(R"({"mode": 3})")));
  EXPECT_FALSE(AdvancedReportsV2::decodeTimeRange(nlohmann::ordered_json::parse(R"([1])")));
}

}  // namespace
