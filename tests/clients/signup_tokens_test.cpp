// Household sign-up codes: their format, and their two keys on the real Redis (single node and
// cluster, where the two keys lie in different hash slots).
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "clients/clients.h"
#include "clients/routes/routes.h"
#include "core/redis.h"
#include "core/request_state.h"
#include "http/http.h"
#include "support/process_redis.h"
#include "support/recording_writer.h"

namespace {

using namespace std::chrono_literals;

// Checks the sign-up code generator on its own, then the life of a code in Redis through a fixture
// that runs its tests against a single node and against a cluster. The fixture draws a random
// household id and collects the codes the tests obtain, so that TearDown can remove both kinds of
// key. The tests' own direct reads of Redis go to the master, and the last test drives the HTTP
// handler through an in-process engine.
TEST(GenerateSignupToken, Format) {
  struct Case {
    int length;
    size_t groups, perGroup;
  };
  // Dashes stand before every multiple of length / 4; short lengths become 20.
  const Case cases[] = {{20, 4, 5}, {4, 4, 5}, {-3, 4, 5}, {8, 4, 2}, {5, 5, 1}, {12, 4, 3}};
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUXYZ23456789";
  for (const auto& c : cases) {
    auto code = clients::GenerateSignupToken(c.length);
    ASSERT_TRUE(code) << code.error().message;
    // The groups plus the dashes between them: length 20 gives 4 * 5 + 3 = 23, and length 5 gives
    // 5 * 1 + 4 = 9, because 5 / 4 rounds down to groups of one.
    EXPECT_EQ(code->size(), c.groups * c.perGroup + c.groups - 1) << *code;
    size_t group = 0, inGroup = 0;
    for (char ch : *code) {
      if (ch == '-') {
        EXPECT_EQ(inGroup, c.perGroup) << *code;
        ++group;
        inGroup = 0;
        continue;
      }
      EXPECT_NE(alphabet.find(ch), std::string::npos) << *code;
      ++inGroup;
    }
    // The last group has no dash after it, so the loop never compares its size; the total length
    // checked above settles it once the number of groups is right.
    EXPECT_EQ(group + 1, c.groups) << *code;
  }
  // 600 draws reach every one of the 30 characters.
  std::set<char> seen;
  // With even draws a given character is missed with a chance of (29/30)^600, about 1.5e-9, so a
  // chance failure is negligible.
  for (int i = 0; i < 30; ++i) {
    auto code = clients::GenerateSignupToken(20);
    ASSERT_TRUE(code);
    seen.insert(code->begin(), code->end());
  }
  seen.erase('-');
  EXPECT_EQ(seen.size(), alphabet.size());
}

class SignupTokens : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    redis_.emplace();
    // TearDown still runs after a skip in SetUp, with client_ null; hence its null check.
    if (!redis_->Use(GetParam())) GTEST_SKIP() << "Redis test server not configured";
    client_ = core::GetRedis();
    static std::mt19937_64 rng{std::random_device{}()};
    // Ids run from 3,000,000,000 to 3,999,999,999, beyond a signed 32-bit integer. The generator
    // is static, so later tests in the process draw on from the same sequence.
    family_ = 3'000'000'000 + static_cast<int64_t>(rng() % 1'000'000'000);
  }
  void TearDown() override {
    if (client_) {
      // The household key leads only to its newest code, so replaced codes can be deleted only
      // from this record.
      for (const auto& code : codes_) (void)client_->Del({clients::signupTokenKey(code)});
      (void)client_->Del({clients::familySignupTokenKey(family_)});
    }
    client_.reset();
    redis_.reset();
  }
  int64_t ttl(const std::string& key) {
    // A script runs on the key's master: on a cluster a replica may lag the write just made.
    auto r = client_->Eval("return redis.call('TTL', KEYS[1])", {key}, {});
    // TTL itself replies -2 for a missing key and -1 for one without expiry; -100 marks a failed
    // call apart from both.
    return r ? r->integer : -100;
  }
  std::string fetch() {
    auto code = clients::GetOrCreateTokenForFamily(family_);
    EXPECT_TRUE(code) << code.error().message;
    if (code) codes_.insert(*code);
    return code ? *code : "";
  }

  std::optional<testsupport::ProcessRedis> redis_;
  std::shared_ptr<core::RedisClient> client_;
  int64_t family_ = 0;
  std::set<std::string> codes_;
};

TEST_P(SignupTokens, OneCodePerHouseholdUntilItExpires) {
  auto none = clients::GetTokenForFamily(family_);
  ASSERT_FALSE(none);
  // The error must be the nil one: a missing key, not a Redis that failed to answer.
  EXPECT_TRUE(core::IsNil(none.error()));

  std::string code = fetch();
  ASSERT_EQ(code.size(), 23u);
  const int64_t fourteenDays = 14 * 24 * 3600;
  // Both keys start with 1,209,600 seconds; five seconds are allowed for the time the test itself
  // takes.
  EXPECT_GT(ttl(clients::signupTokenKey(code)), fourteenDays - 5);
  EXPECT_GT(ttl(clients::familySignupTokenKey(family_)), fourteenDays - 5);
  EXPECT_EQ(*client_->GetFromMaster(clients::signupTokenKey(code)), std::to_string(family_));
  // The two keys point at each other in different forms: the code key holds the bare id, the
  // household key the code within double quotes.
  EXPECT_EQ(*client_->GetFromMaster(clients::familySignupTokenKey(family_)), "\"" + code + "\"");

  // Fetching again gives the same code and leaves its expiry where it was.
  ASSERT_TRUE(client_->Expire(clients::familySignupTokenKey(family_), 1000s));
  EXPECT_EQ(fetch(), code);
  EXPECT_LE(ttl(clients::familySignupTokenKey(family_)), 1000);

  // Only the household key was cut to 1000 seconds. The date follows the code key, so it still
  // lies about fourteen days ahead.
  auto expires = clients::GetOnlineOrderTokenExpireDate(code);
  ASSERT_TRUE(expires) << expires.error().message;
  const auto now = std::chrono::floor<std::chrono::seconds>(base::Now());
  EXPECT_GE(*expires, now + std::chrono::seconds(fourteenDays - 5));
  EXPECT_LE(*expires, now + std::chrono::seconds(fourteenDays));
  EXPECT_EQ(*expires, std::chrono::floor<std::chrono::seconds>(*expires));

  // Once the household key is gone, the next request makes a new code.
  ASSERT_TRUE(client_->Del({clients::familySignupTokenKey(family_)}));
  std::string next = fetch();
  EXPECT_NE(next, code);
  EXPECT_EQ(*clients::GetTokenForFamily(family_), next);
}

TEST_P(SignupTokens, ExpiryOfAnUnknownOrUnexpiringCodeIsTheEpoch) {
  // An unknown code is no error here: the call succeeds and answers the epoch.
  auto unknown = clients::GetOnlineOrderTokenExpireDate("NOPE-NOPE-NOPE-NOPE");
  ASSERT_TRUE(unknown) << unknown.error().message;
  EXPECT_EQ(*unknown, base::TimePoint{});

  const std::string code = "ABCDE-FGHJK-LMNPQ-" + std::to_string(family_);
  codes_.insert(code);
  // Set without a lifetime, so the key exists but never expires.
  ASSERT_TRUE(client_->Set(clients::signupTokenKey(code), "1"));
  auto forever = clients::GetOnlineOrderTokenExpireDate(code);
  ASSERT_TRUE(forever);
  EXPECT_EQ(*forever, base::TimePoint{});
}

TEST_P(SignupTokens, HandlerAnswersTheCodeAsText) {
  auto engine = http::Engine::New();
  const int64_t family = family_;
  // The first handler stands in for the middleware that puts the household id on the request;
  // without it the route below answers 500.
  engine->GET("/with", [family](http::Context& c) { core::SetRequestFamilyID(c, family); }, clients::GetFamilyToken_HTTP);
  engine->GET("/without", clients::GetFamilyToken_HTTP);
  auto a = testsupport::ServeAnswer(*engine, "GET", "/with");
  EXPECT_EQ(a.status, 200);
  codes_.insert(a.body);
  EXPECT_EQ(a.body, *clients::GetTokenForFamily(family_));
  EXPECT_EQ(testsupport::ServeAnswer(*engine, "GET", "/without").status, 500);
}

INSTANTIATE_TEST_SUITE_P(Redis, SignupTokens, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Cluster" : "Single"; });

}  // namespace
