// The rate limiter's settings: OstrevanGlobalRPM and OstrevanGlobalBuffer as start-up reads them.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rate_limiter.h"

namespace {

void setEnvOrUnset(const char* name, const std::optional<std::string>& v) {
  if (v) {
    setenv(name, v->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

TEST(RateLimiterSettings, RequestsPerMinuteAndBufferGiveLeakRateAndBucketSize) {
  struct Case {
    std::optional<std::string> rpm, buffer;
    double secondsPerLeak, callLimit;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 1, 60},
      {"  ", "\t", 1, 60},       // blank counts as unset
      {"120", std::nullopt, 0.5, 120},
      {"30", "90", 2, 90},
      {"30", "0", 2, 30},        // a buffer of 0 or below leaves the bucket at the rate
      {"30", "-5", 2, 30},
      {"fast", "big", 1, 60},    // unparsable: the defaults
      {" 30", std::nullopt, 1, 60},  // parsed untrimmed
  };
  for (const auto& c : cases) {
    setEnvOrUnset("OstrevanGlobalRPM", c.rpm);
    setEnvOrUnset("OstrevanGlobalBuffer", c.buffer);
    core::RateLimiter limiter;
    limiter.Configure(core::GetGlobalRateLimiterEnvDetails());
    EXPECT_EQ(limiter.SecondsPerLeak(), c.secondsPerLeak) << c.rpm.value_or("unset") << "/" << c.buffer.value_or("unset");
    EXPECT_EQ(limiter.CallLimit(), c.callLimit) << c.rpm.value_or("unset") << "/" << c.buffer.value_or("unset");
  }
  unsetenv("OstrevanGlobalRPM");
  unsetenv("OstrevanGlobalBuffer");
}

}  // namespace
