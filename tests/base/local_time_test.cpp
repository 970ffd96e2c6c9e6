// The server's own zone: TZ when it names a zone, else the system's; and the calendar fields,
// wall-clock arithmetic and texts read in it.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <optional>
#include <string>

#include "base/local_time.h"
#include "support/scoped_tz.h"

namespace {

using testsupport::ScopedTZ;

TEST(ServerLocalZone, TZWhenItNamesAZoneElseTheSystems) {
  const std::string system = date::current_zone()->name();
  const struct {
    std::optional<std::string> tz;
    std::string zone;
    std::string ignored;
  } cases[] = {
      {std::nullopt, system, ""},
      {"", system, ""},
      {"Pacific/Kiritimati", "Pacific/Kiritimati", ""},
      {":America/Chicago", "America/Chicago", ""},
      {"Nowhere/Atlantis", system, "Nowhere/Atlantis"},
      {":", system, ":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz.value_or("(unset)"));
    ScopedTZ tz(c.tz);
    EXPECT_EQ(base::LocalZone()->name(), c.zone);
    EXPECT_EQ(base::IgnoredTZ(), c.ignored);
  }
}

TEST(ServerLocalZone, CalendarFieldsAndTextsInTheZone) {
  ScopedTZ tz("America/New_York");
  EXPECT_EQ(base::FormatServerLocalTime(0, "%Y-%m-%d %H:%M:%S %Z %z %a"), "1969-12-31 19:00:00 EST -0500 Wed");
  const std::tm epoch = base::LocalTm(0);
  EXPECT_EQ(epoch.tm_yday, 364);
  EXPECT_EQ(epoch.tm_gmtoff, -5 * 3600);
  EXPECT_EQ(base::LocalOffset(1719792000).count(), -4 * 3600);  // 2024-07-01T00:00Z, daylight time
  EXPECT_EQ(base::FormatServerLocalTime(1719792000, "%F %H:%M %Z"), "2024-06-30 20:00 EDT");
}

TEST(ServerLocalZone, WallClockBackToAnInstant) {
  ScopedTZ tz("America/Toronto");
  auto wall = [](int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return base::LocalTmToUnix(tm);
  };
  // A time the spring change skips takes the offset before it: 02:30 EST, 03:30 EDT.
  EXPECT_EQ(wall(2024, 3, 10, 2, 30), 1710055800);
  // A time the autumn change repeats: its first reading, 01:30 EDT.
  EXPECT_EQ(wall(2024, 11, 3, 1, 30), 1730611800);
  // Fields past their ranges carry over: 31 February 2024 is 2 March, the month before January
  // is December.
  EXPECT_EQ(wall(2024, 2, 31, 0, 0), 1709355600);
  EXPECT_EQ(wall(2024, 0, 15, 12, 0), wall(2023, 12, 15, 12, 0));
  // And back again through the fields of an instant.
  EXPECT_EQ(base::LocalTmToUnix(base::LocalTm(1719792000)), 1719792000);
}

}  // namespace
