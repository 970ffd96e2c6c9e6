// The scheduler at start: without a Redis client its relays cannot be subscribed and the process
// ends at once with -1.
#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/server_process.h"

namespace {

using testsupport::ServerOptions;
using testsupport::ServerProcess;

TEST(SchedulerStart, WithoutARedisClientTheProcessEndsWithMinusOne) {
  FB_REQUIRE_SERVICES();
  ServerProcess server(ServerOptions{.env = {{"redisAddr", std::nullopt}, {"redisClusterAddrs", std::nullopt}},
                                     .waitUntilReady = false});
  auto status = server.waitExit(20000);
  ASSERT_TRUE(status) << server.stdoutText() << server.stderrText();
  EXPECT_EQ(*status, 255);
  auto out = server.stdoutText();
  EXPECT_NE(out.find("\"msg\":\"Error initializing redis notification pubsub\""), std::string::npos) << out;
  EXPECT_EQ(out.find("Server cleaning thread exited unexpectedly"), std::string::npos);
}

}  // namespace
