// Durations in the written form of the logs and audit messages.
#include <gtest/gtest.h>

#include <chrono>

#include "base/duration.h"

namespace {

using namespace std::chrono;

// Zero units are dropped only in front: 3603 s keeps its empty minutes as "1h0m3s". Under a second
// one unit carries the fraction, so 1500 µs gives "1.5ms".
TEST(FormatDuration, WritesUnitsWithoutLeadingZeroUnits) {
  const struct {
    // Coarser units convert to this implicitly and without loss.
    nanoseconds d;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "0s"},
      {seconds{45}, "45s"},
      {minutes{2} + seconds{5}, "2m5s"},
      {minutes{47} + seconds{3}, "47m3s"},
      {hours{1} + seconds{3}, "1h0m3s"},
      {hours{2} + seconds{15}, "2h0m15s"},
      {milliseconds{1520}, "1.52s"},
      {milliseconds{830}, "830ms"},
      {microseconds{1500}, "1.5ms"},
      {nanoseconds{2500}, "2.5µs"},
      {nanoseconds{7}, "7ns"},
      {-(minutes{1} + seconds{30}), "-1m30s"},
      {hours{26}, "26h0m0s"},
  };
  // The raw nanosecond count tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.text) << c.d.count();
}

}  // namespace
