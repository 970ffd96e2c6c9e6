#include "helpers/cron.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Ns = std::chrono::nanoseconds;

const date::time_zone* chicago() { return date::locate_zone("America/Chicago"); }

// A wall-clock time in Chicago (never ambiguous in these cases) as an instant.
date::sys_time<Ns> chicagoAt(date::year_month_day day, std::chrono::minutes tod) {
  return chicago()->to_sys(date::local_days{day} + tod);
}

std::string chicagoText(std::chrono::sys_seconds t) {
  return date::format("%Y-%m-%d %H:%M %Z", date::make_zoned(chicago(), t));
}

struct NextCase {
  const char* name;
  const char* expr;
  date::year_month_day from;
  std::chrono::minutes fromTime;
  const char* want;
};

TEST(CronEvaluator, FirstMatchStrictlyAfterInTheZone) {
  using date::year;
  const NextCase cases[] = {
      // 2024-03-04 is a Monday.
      {"Monday 8:00 from the Sunday before", "0 8 * * 1", year{2024} / 3 / 3, 10h, "2024-03-04 08:00 CST"},
      {"the due minute itself gives the next week", "0 8 * * 1", year{2024} / 3 / 4, 8h, "2024-03-11 08:00 CDT"},
      {"Monday 8:00 after the spring change (10 March)", "0 8 * * 1", year{2024} / 3 / 9, 0h, "2024-03-11 08:00 CDT"},
      {"Monday 8:00 after the autumn change (3 November)", "0 8 * * 1", year{2024} / 11 / 2, 0h,
       "2024-11-04 08:00 CST"},
      {"a wall-clock time the spring change skips is passed over", "30 2 * * *", year{2024} / 3 / 9, 23h,
       "2024-03-11 02:30 CDT"},
      {"lists and steps", "*/15 9,17 * * *", year{2024} / 5 / 1, 9h + 50min, "2024-05-01 17:00 CDT"},
      {"ranges of weekdays", "0 12 * * 1-5", year{2024} / 5 / 3, 13h, "2024-05-06 12:00 CDT"},
      {"both day fields restricted match either", "0 0 13 * 5", year{2024} / 9 / 1, 0h, "2024-09-06 00:00 CDT"},
      {"seven is Sunday", "0 6 * * 7", year{2024} / 5 / 1, 0h, "2024-05-05 06:00 CDT"},
      {"a month and day far ahead", "0 0 29 2 *", year{2025} / 3 / 1, 0h, "2028-02-29 00:00 CST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = helpers::ParseCron(c.expr);
    ASSERT_TRUE(s) << s.error().message;
    auto next = helpers::NextCronTime(*s, chicagoAt(c.from, c.fromTime), chicago());
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(chicagoText(*next), c.want);
  }
}

TEST(CronEvaluator, FallBackHourMatchesAtBothReadings) {
  auto s = helpers::ParseCron("30 1 * * *");
  ASSERT_TRUE(s);
  auto first = helpers::NextCronTime(*s, chicagoAt(date::year{2024} / 11 / 3, 0h), chicago());
  ASSERT_TRUE(first);
  auto second = helpers::NextCronTime(*s, *first, chicago());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second - *first, 1h);
}

TEST(CronEvaluator, UTCWithoutAZone) {
  auto s = helpers::ParseCron("5 0 1 * *");
  ASSERT_TRUE(s);
  auto next = helpers::NextCronTime(*s, date::sys_days{date::year{2024} / 12 / 15} + 0h, nullptr);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, date::sys_days{date::year{2025} / 1 / 1} + 5min);
}

TEST(CronEvaluator, RefusesMalformedExpressions) {
  for (const char* bad : {"", "* * * *", "* * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *", "* * * 13 *",
                          "* * * * 8", "a * * * *", "5-1 * * * *", "*/0 * * * *", "1,,2 * * * *"}) {
    SCOPED_TRACE(bad);
    auto s = helpers::ParseCron(bad);
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_FALSE(s.error().message.empty());
    }
  }
  auto never = helpers::ParseCron("0 0 31 2 *");
  ASSERT_TRUE(never);
  EXPECT_FALSE(helpers::NextCronTime(*never, date::sys_days{date::year{2024} / 1 / 1} + 0h, nullptr));
}

}  // namespace
