// RFC 3339 date-times: whole seconds, fractions and zone offsets.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/rfc3339.h"

namespace {

using namespace std::chrono;

// Takes the fields as UTC and works at compile time. The calendar date becomes a day count, to
// which the time of day is added, so the expected instants don't depend on the machine's time
// zone.
constexpr sys_seconds at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// The instant is UTC and the offset moves the printed clock, date included: 23:30 on 29 February
// 2024 at +01:00 prints as 00:30 on 1 March. A zero offset prints as Z. The table also covers
// instants before 1970, where the count of seconds is negative.
TEST(RFC3339, WholeSecondsWithOffsets) {
  struct Case {
    sys_seconds t;
    seconds offset;
    std::string want;
  };
  const Case cases[] = {
      {at(2025, 3, 1, 14, 0, 0), seconds{0}, "2025-03-01T14:00:00Z"},
      {sys_seconds{}, seconds{0}, "1970-01-01T00:00:00Z"},
      {at(1969, 12, 31, 23, 59, 59), seconds{0}, "1969-12-31T23:59:59Z"},
      {at(1, 1, 1, 0, 0, 0), seconds{0}, "0001-01-01T00:00:00Z"},
      {at(9999, 12, 31, 23, 59, 59), seconds{0}, "9999-12-31T23:59:59Z"},
      {at(2024, 2, 29, 23, 30, 0), hours{1}, "2024-03-01T00:30:00+01:00"},
      {at(2025, 3, 1, 2, 0, 0), -hours{5}, "2025-02-28T21:00:00-05:00"},
      {at(2025, 3, 1, 0, 0, 0), hours{5} + minutes{45}, "2025-03-01T05:45:00+05:45"},
      {at(2025, 3, 1, 0, 0, 0), -(hours{3} + minutes{30}), "2025-02-28T20:30:00-03:30"},
      // An offset of odd seconds moves the clock by all of it and shows its whole minutes.
      {at(1880, 1, 1, 12, 0, 0), -(hours{4} + minutes{56} + seconds{2}), "1880-01-01T07:03:58-04:56"},
      {at(2025, 3, 1, 0, 0, 0), seconds{30}, "2025-03-01T00:00:30Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatRFC3339(c.t, c.offset), c.want) << c.want;
  EXPECT_EQ(base::FormatRFC3339Unix(1740837600), "2025-03-01T14:00:00Z");
}

// Zeros at the end go, zeros after the point stay: 120 microseconds are .000120 and print as
// .00012. A zero fraction drops the point as well. Before 1970 the second is rounded down first,
// so 250 ms before the epoch is 23:59:59 plus .75.
TEST(RFC3339, FractionTrimmedOfTrailingZeros) {
  const auto t = system_clock::time_point{at(2025, 3, 1, 14, 0, 0)};
  struct Case {
    // The nanosecond cases need a system clock that ticks in nanoseconds; with a coarser one they
    // would not convert to this type without a cast.
    system_clock::time_point t;
    std::string want;
  };
  const Case cases[] = {
      {t, "2025-03-01T14:00:00Z"},
      {t + milliseconds{500}, "2025-03-01T14:00:00.5Z"},
      {t + microseconds{120}, "2025-03-01T14:00:00.00012Z"},
      {t + nanoseconds{1}, "2025-03-01T14:00:00.000000001Z"},
      {t + nanoseconds{999999999}, "2025-03-01T14:00:00.999999999Z"},
      {system_clock::time_point{} - milliseconds{250}, "1969-12-31T23:59:59.75Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatRFC3339Nano(c.t), c.want) << c.want;
  // The fraction is not touched by the offset and stands before it.
  EXPECT_EQ(base::FormatRFC3339Nano(t + milliseconds{250}, hours{2}), "2025-03-01T16:00:00.25+02:00");
}

// Fields are written without any calendar check, and those not named in a case are zero. Years are
// padded to four characters with the sign counted in, so -1 becomes "-001".
TEST(RFC3339, CivilFieldsAsTheyStand) {
  struct Case {
    base::CivilTime t;
    // Nanoseconds within the second: 120'000 is 0.00012 s.
    int64_t nanos;
    std::string want;
  };
  const Case cases[] = {
      {{.year = 2025, .month = 3, .day = 1, .hour = 14, .minute = 5, .second = 9}, 0, "2025-03-01T14:05:09Z"},
      {{.year = 2025, .month = 3, .day = 1, .hour = 14}, 120'000, "2025-03-01T14:00:00.00012Z"},
      // A database's zero date is not a calendar date; it is written, not normalised.
      {{}, 0, "0000-00-00T00:00:00Z"},
      {{.year = 2025, .month = 2, .day = 30}, 0, "2025-02-30T00:00:00Z"},
      // Years past four digits and before year zero keep their digits and sign.
      {{.year = 12025, .month = 3, .day = 1}, 0, "12025-03-01T00:00:00Z"},
      {{.year = -1, .month = 1, .day = 1}, 500'000'000, "-001-01-01T00:00:00.5Z"},
  };
  for (const auto& c : cases) {
    // The writer appends, so each case needs its own empty string.
    std::string out;
    base::AppendRFC3339(out, c.t, c.nanos);
    EXPECT_EQ(out, c.want);
  }
}

// The offset is taken off to get UTC: 16:00:00.25+02:00 is 14:00:00.25Z. Digits past the ninth are
// dropped, not rounded, so ten nines stay within the same second. A zone is required, an offset
// needs its colon, and 30 February is refused here although the field writer prints it.
TEST(RFC3339, ParsedBackWithFractionAndOffset) {
  const auto t = system_clock::time_point{at(2025, 3, 1, 14, 0, 0)};
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> want;
  };
  const Case cases[] = {
      {"2025-03-01T14:00:00Z", t},
      {"2025-03-01t14:00:00z", t},
      {"2025-03-01T14:00:00.5Z", t + milliseconds{500}},
      {"2025-03-01T14:00:00.000000001Z", t + nanoseconds{1}},
      {"2025-03-01T14:00:00.9999999999Z", t + nanoseconds{999999999}},
      {"2025-03-01T16:00:00.25+02:00", t + milliseconds{250}},
      {"2025-03-01T09:00:00-05:00", t},
      {"2025-03-01T14:00:00", std::nullopt},
      {"2025-03-01T14:00:00.Z", std::nullopt},
      {"2025-02-30T14:00:00Z", std::nullopt},
      {"2025-03-01 14:00:00Z", std::nullopt},
      {"2025-03-01T14:00:00+0200", std::nullopt},
      {"2025-03-01T14:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ParseRFC3339Nano(c.text), c.want) << c.text;
  // What the writer writes reads back to the same instant.
  const auto odd = t + nanoseconds{123456789};
  // Nine different digits would expose a lost or shifted place.
  EXPECT_EQ(base::ParseRFC3339Nano(base::FormatRFC3339Nano(odd)), odd);
}

}  // namespace
