// The recorded account e-mails: always kept in process, kept in Redis only outside production,
// since they carry codes and link tokens in the clear.
#include <gtest/gtest.h>

#include "accounts/records/volunteer.h"
#include "core/production.h"
#include "core/redis.h"
#include "messaging/emails.h"
#include "support/process_redis.h"

namespace {

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp only; GoogleTest still runs TearDown, which is why TearDown
    // tests client_ before using it.
    if (!env_.Use(false)) GTEST_SKIP() << "test Redis not configured";
    client_ = core::GetRedis();
    if (!client_ || !client_->Do({"PING"})) GTEST_SKIP() << "test Redis does not answer";
    (void)client_->Del({std::string(messaging::kEmailOutboxKey)});
    messaging::ClearRecordedEmailsForTest();
  }
  void TearDown() override {
    // The flag is process-wide, so it is put back to non-production here even when an assertion
    // ended the test early.
    core::SetProductionFlagForTest(false);
    if (client_) (void)client_->Del({std::string(messaging::kEmailOutboxKey)});
  }
  int64_t storedInRedis() {
    auto n = client_->Do({"LLEN", std::string(messaging::kEmailOutboxKey)});
    EXPECT_TRUE(n);
    // A failed LLEN gives -1, which matches neither expected length, so an unreachable Redis
    // cannot pass as an empty list.
    return n ? n->integer : -1;
  }

  testsupport::ProcessRedis env_;
  std::shared_ptr<core::RedisClient> client_;
};

TEST_F(OutboxTest, RedisKeepsTheRecordOnlyOutsideProduction) {
  accounts::Volunteer v;
  v.ID = 7;
  v.UserName = "someone";
  v.Email = "someone@example.org";
  for (bool production : {true, false}) {
    SCOPED_TRACE(production ? "production" : "development");
    // Both records are emptied in each round; without that the second round would find two e-mails
    // in process, and the expected counts of 1 would no longer hold.
    messaging::ClearRecordedEmailsForTest();
    (void)client_->Del({std::string(messaging::kEmailOutboxKey)});
    core::SetProductionFlagForTest(production);
    messaging::sendForgetUsernameEmail(v);
    ASSERT_EQ(messaging::RecordedEmailsForTest().size(), 1u);
    EXPECT_EQ(messaging::RecordedEmailsForTest().front().recipient, "someone@example.org");
    EXPECT_EQ(storedInRedis(), production ? 0 : 1);
  }
}

}  // namespace
