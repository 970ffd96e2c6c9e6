// The attempt counters of the public account routes, as middleware in front of a handler, against
// the real Redis servers.
#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/attempt_counters.h"
#include "core/redis.h"
#include "support/process_redis.h"
#include "support/recording_writer.h"

namespace {

using namespace std::chrono_literals;

// Runs requests through an in-process engine whose two routes each place an attempt guard before a
// handler that only counts its calls, so a test can tell a refused request from one let through.
// The password-reset guard counts requests per email address, while the login guard only reads a
// counter kept per client address. The fixture's tests run on a single node and on a cluster,
// register the keys they touch for removal, and a separate test covers an unreachable Redis.
class AttemptCountersTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!env_.Use(GetParam())) GTEST_SKIP() << "test Redis not configured";
    client_ = core::GetRedis();
    // Having a client does not prove that a server answers, so a PING decides whether the test can
    // run.
    if (!client_ || !client_->Do({"PING"})) GTEST_SKIP() << "test Redis does not answer";
    engine_ = http::Engine::New();
    auto reached = [this](http::Context& c) {
      ++handled_;
      c.Status(200);
    };
    engine_->PUT("/api/forgot/password", core::LimitResetPasswordAttempts, reached);
    engine_->GET("/api/login", core::checkForMultipleLoginAttemptsFromIPAddr, reached);
  }
  void TearDown() override {
    if (client_) {
      for (const auto& k : keys_) (void)client_->Del({k});
    }
  }
  // The key is registered as it is built, before anything is written, so TearDown removes it even
  // when an assertion ends the test early.
  std::string Key(std::string_view prefix, const std::string& rest) {
    keys_.push_back(std::string(prefix) + rest);
    return keys_.back();
  }
  // Read on the master: a cluster replica may not have the write yet.
  std::string Stored(const std::string& key, const char* cmd = "GET") {
    // The command name is pasted into the script, so one helper serves both GET and TTL; integer
    // replies become text below.
    auto v = client_->Eval(fmt::format(R"(return redis.call("{}", KEYS[1]))", cmd), {key}, {});
    if (!v || v->IsNil()) return "absent";
    return v->type == core::Reply::Type::Integer ? std::to_string(v->integer) : v->str;
  }
  static std::string RandomAddress() {
    std::random_device rd;
    // The last part runs from 1 to 254, which leaves out 0 and 255.
    return fmt::format("10.{}.{}.{}", rd() % 256, rd() % 256, 1 + rd() % 254);
  }
  std::shared_ptr<testsupport::RecordingWriter> Login(const std::string& address) {
    auto req = testsupport::MakeRequest("GET", "/api/login");
    req.remoteAddr = address;
    return testsupport::Serve(*engine_, std::move(req));
  }

  testsupport::ProcessRedis env_;
  std::shared_ptr<core::RedisClient> client_;
  std::shared_ptr<http::Engine> engine_;
  std::vector<std::string> keys_;
  int handled_ = 0;
};

TEST_P(AttemptCountersTest, SixthPasswordResetForOneAddressIsSilenced) {
  const std::string email = "reset-" + testsupport::RandomHex() + "@pantry.example";
  const std::string key = Key(core::kPasswordResetRequestKeyPrefix, email);
  for (int i = 1; i <= 7; ++i) {
    auto w = testsupport::Serve(*engine_, testsupport::MakeRequest("PUT", "/api/forgot/password?email=" + email));
    // Requests 1 to 5 reach the handler; 6 and 7 get an empty 204.
    EXPECT_EQ(w->Status(), i <= 5 ? 200 : 204) << "request " << i;
    EXPECT_EQ(w->Body(), "");
  }
  EXPECT_EQ(handled_, 5);
  // Silenced requests are counted too: the counter stands at 7 while the handler ran 5 times.
  EXPECT_EQ(Stored(key), "7");
  // The counter lives for two hours, 7200 seconds, with 100 allowed for a slow run.
  const int ttl = std::stoi(Stored(key, "TTL"));
  EXPECT_GT(ttl, 7100);
  EXPECT_LE(ttl, 7200);

  // Without an email there is nothing to count by, so the guard answers 400 and the handler is not
  // reached.
  auto none = testsupport::Serve(*engine_, testsupport::MakeRequest("PUT", "/api/forgot/password"));
  EXPECT_EQ(none->Status(), 400);
  EXPECT_EQ(handled_, 5);
}

TEST_P(AttemptCountersTest, SpellingsOfOneAddressShareItsResetCounter) {
  // The account lookup ignores case and trailing blanks: so does the counter.
  const std::string email = "reset-" + testsupport::RandomHex() + "@pantry.example";
  std::string upper = email;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string key = Key(core::kPasswordResetRequestKeyPrefix, email);
  // substr(6) drops "reset-" so that it can be put back capitalised; each %20 decodes to a
  // trailing blank.
  const std::vector<std::string> spellings{email, upper, email + "%20", "Reset-" + email.substr(6) + "%20%20"};
  for (int i = 1; i <= 7; ++i) {
    // The seven requests use spellings 0, 1, 2, 3, 0, 1, 2. Counted apart, none would pass 2 and
    // no request would be silenced.
    const std::string& spelling = spellings[(i - 1) % spellings.size()];
    auto w = testsupport::Serve(*engine_, testsupport::MakeRequest("PUT", "/api/forgot/password?email=" + spelling));
    EXPECT_EQ(w->Status(), i <= 5 ? 200 : 204) << "request " << i << " as " << spelling;
  }
  EXPECT_EQ(handled_, 5);
  EXPECT_EQ(Stored(key), "7");
}

TEST_P(AttemptCountersTest, FailedLoginCounterOfTheAddressDecides) {
  // The guard reads the counter like any plain GET, which a cluster may answer from a replica that
  // has not yet seen the value this test has just written.
  if (GetParam()) GTEST_SKIP() << "cluster replicas may lag the counter written here";
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    int status;
    std::string body;
  };
  // The limit lies between 50, which still passes, and 51, which is refused. ordered_json keeps
  // "message" before "delay", which matters because bodies are compared as text.
  const std::vector<Case> cases = {
      {"no failures", std::nullopt, 200, ""},
      {"fifty failures", "50", 200, ""},
      {"fifty-one failures", "51", 429,
       nlohmann::ordered_json{{"message", "Too many failed login attempts from this address"}, {"delay", 60}}.dump()},
      {"corrupt counter", "ten", 500, ""},
  };
  for (const auto& c : cases) {
    // A new address for each case keeps one case's counter from deciding the next.
    const std::string address = RandomAddress();
    const std::string key = Key(core::kLoginAttemptsIPAddressKeyPrefix, address);
    if (c.stored) {
      ASSERT_TRUE(client_->Set(key, *c.stored, core::RedisSetOptions{.ttl = 1h}));
    }
    // handled_ adds up over the cases, so each case checks only the difference.
    const int before = handled_;
    auto w = Login(address);
    EXPECT_EQ(w->Status(), c.status) << c.name;
    EXPECT_EQ(w->Body(), c.body) << c.name;
    EXPECT_EQ(handled_ - before, c.status == 200 ? 1 : 0) << c.name;
    // The guard only reads.
    EXPECT_EQ(Stored(key), c.stored.value_or("absent")) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Redis, AttemptCountersTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cluster" : "Single"; });

// Redis down: the login guard lets the request through, the password-reset guard refuses with 500.
TEST(AttemptCountersWithoutRedisTest, LoginGuardFailsOpenAndResetGuardFailsClosed) {
  testsupport::ProcessRedis env;
  env.Use(std::nullopt);
  // The address must change before the reset, so that a client made afterwards uses it; nothing is
  // expected to listen on port 1 of the loopback address.
  setenv("redisAddr", "127.0.0.1:1", 1);
  core::ResetRedisForTest();
  auto engine = http::Engine::New();
  engine->PUT("/api/forgot/password", core::LimitResetPasswordAttempts, [](http::Context& c) { c.Status(200); });
  engine->GET("/api/login", core::checkForMultipleLoginAttemptsFromIPAddr, [](http::Context& c) { c.Status(200); });
  // An unreachable Redis differs from a corrupt counter here: the first lets the login through,
  // the second answers 500.
  EXPECT_EQ(testsupport::Serve(*engine, testsupport::MakeRequest("GET", "/api/login"))->Status(), 200);
  EXPECT_EQ(
      testsupport::Serve(*engine, testsupport::MakeRequest("PUT", "/api/forgot/password?email=a@b.example"))->Status(),
      500);
}

}  // namespace
