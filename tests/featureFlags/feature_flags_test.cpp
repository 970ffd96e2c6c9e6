// Feature flags against the real MariaDB: the read, the tenant-chain loader and the flag lookups.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "featureFlags/featureFlags.h"
#include "observability/logging/internal.h"
#include "support/log_capture.h"
#include "support/recording_writer.h"
#include "support/schema.h"

namespace {

using featureFlags::FeatureFlag;

// Runs requests through an in-process engine in which a tenant step stores the food bank id, the
// loader reads that food bank's flags from MariaDB into the request, and a handler lists them or
// looks one up. Two further routes leave the loader out, to show what the same functions do when
// nothing was loaded. The tests insert rows, send a request and check the JSON answer together
// with the captured log lines. Each test starts from an empty featureFlags table.
class FeatureFlags : public testutil::LogCaptureTest {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("featureflags");
    // The skip returns from SetUp at once, so without a database neither the engine nor db_ is set
    // and the test body does not run.
    if (!schema) GTEST_SKIP() << schema.error().message;
    auto db = database::GetDB(false);
    ASSERT_TRUE(db) << db.error().message;
    db_ = *db;
    // The tests count rows and rely on insertion order, so rows left by an earlier test would
    // change their results.
    ASSERT_TRUE(db_->Exec("DELETE FROM featureFlags"));
    testutil::LogCaptureTest::SetUp();
    // Set up after the log capture and undone before it in TearDown, so the redirect lives only
    // while the capture is in place.
    logging::internal::RedirectPlainToStructured();

    // A tenant route: the food-bank step leaves the id, then the loader, then a handler.
    engine_ = http::Engine::New();
    auto tenant = [](http::Context& c) {
      // The cast fixes the stored type as int64_t, which on 64-bit Linux is a different type from
      // the long long that std::stoll returns.
      c.Set("foodbankID", static_cast<int64_t>(std::stoll(c.Param("fbID"))));
      c.Next();
    };
    engine_->GET("/api/:fbID/features", tenant, featureFlags::LoadFeatureFlags_HTTP, featureFlags::GetAllFeatures_HTTP);
    engine_->GET("/api/:fbID/flag/:name", tenant, featureFlags::LoadFeatureFlags_HTTP, [](http::Context& c) {
      // Both parts are answered because a value of 0 alone cannot tell a flag stored as 0 from one
      // that does not exist.
      auto v = featureFlags::GetFeatureFlagValueForRequest(c, c.Param("name"));
      c.JSON(200, nlohmann::ordered_json{{"value", v.value}, {"found", v.found}});
    });
    // Without the loader.
    engine_->GET("/bare/features", featureFlags::GetAllFeatures_HTTP);
    engine_->GET("/bare/flag", [](http::Context& c) {
      auto v = featureFlags::GetFeatureFlagValueForRequest(c, "appointmentsEnabled");
      c.JSON(200, nlohmann::ordered_json{{"value", v.value}, {"found", v.found}});
    });
  }
  void TearDown() override {
    logging::internal::ResetPlainLoggersForTest();
    testutil::LogCaptureTest::TearDown();
  }
  void Insert(int64_t fb, const std::string& name, int value) {
    auto r = db_->Exec("INSERT INTO featureFlags (foodbankID, name, value) VALUES (?, ?, ?)", fb, name, value);
    // A fatal failure here leaves only Insert; the calling test goes on.
    ASSERT_TRUE(r) << r.error().message;
  }
  testsupport::Answer Get(const std::string& target) {
    return testsupport::ServeAnswer(*engine_, testsupport::MakeRequest("GET", target));
  }
  bool Logged(const std::string& message) {
    for (const auto& l : Lines()) {
      if (l.message == message) return true;
    }
    return false;
  }

  database::DB* db_ = nullptr;
  std::shared_ptr<http::Engine> engine_;
};

TEST_F(FeatureFlags, ReadsOnlyTheFoodBanksRows) {
  Insert(7, "appointmentsEnabled", 1);
  Insert(7, "purchases", 0);
  Insert(8, "purchases", 1);
  auto flags = featureFlags::GetFeatureFlagsForFoodBank(7);
  ASSERT_TRUE(flags) << flags.error().message;
  // The row with value 0 is returned as well: switched-off flags are not filtered out by the read.
  ASSERT_EQ(flags->size(), 2u);
  for (const auto& f : *flags) EXPECT_EQ(f.FoodBankID, 7);

  auto none = featureFlags::GetFeatureFlagsForFoodBank(9);
  ASSERT_TRUE(none) << none.error().message;
  // A food bank without rows is a success with an empty list, not an error.
  EXPECT_TRUE(none->empty());
}

TEST_F(FeatureFlags, TheRouteListsTheFlagsOrAnEmptyList) {
  Insert(7, "weightOverrideEnabled", 1);
  auto a = Get("/api/7/features");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(nlohmann::ordered_json::parse(a.body), nlohmann::ordered_json::parse(R"([{"fb_id":7,"name":"weightOverrideEnabled","value":1}])"));
  // Has to be checked before the second request, which writes this very warning into the same
  // capture.
  EXPECT_FALSE(Logged("WARNING, No Feature flags present."));

  auto empty = Get("/api/9/features");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
  EXPECT_TRUE(Logged("WARNING, No Feature flags present."));
}

// Case matters: the row "appointmentsenabled" does not answer for "appointmentsEnabled", which is
// reported as not found with value 0. "purchases" has two rows, 1 and then 0, and the lookup gives
// 1.
TEST_F(FeatureFlags, LookupIsByExactNameAndTheFirstRowWins) {
  Insert(7, "appointmentsenabled", 1);
  Insert(7, "onlineOrdersEnabled", 2);
  Insert(7, "purchases", 1);
  Insert(7, "purchases", 0);
  struct Case {
    std::string name;
    int value;
    bool found;
  };
  // The database returns rows of one food bank in insertion order here (one index, no sort).
  const Case cases[] = {
      {"appointmentsEnabled", 0, false},
      {"appointmentsenabled", 1, true},
      {"onlineOrdersEnabled", 2, true},
      {"purchases", 1, true},
      {"advancedReportsEnabled", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Get("/api/7/flag/" + c.name);
    ASSERT_EQ(a.status, 200);
    auto j = nlohmann::ordered_json::parse(a.body);
    EXPECT_EQ(j["value"], c.value);
    EXPECT_EQ(j["found"], c.found);
  }
}

TEST_F(FeatureFlags, WithoutTheLoaderNothingIsFoundAndAWarningIsWritten) {
  auto flag = Get("/bare/flag");
  EXPECT_EQ(nlohmann::ordered_json::parse(flag.body), nlohmann::ordered_json::parse(R"({"value":0,"found":false})"));
  EXPECT_TRUE(Logged("WARNING, Feature Flags Not Loaded in Context."));

  auto list = Get("/bare/features");
  EXPECT_EQ(list.status, 200);
  // With no loaded list the answer is null, while a loaded but empty one gives "[]" as in the
  // route test above; the status is 200 in both.
  EXPECT_EQ(list.body, "null");
}

TEST_F(FeatureFlags, AFailedReadStopsTheRequestWith500) {
  // Moving the table away makes the loader's read fail while the connection itself keeps working.
  // It is moved back right after the request, before the answer is checked.
  ASSERT_TRUE(db_->Exec("RENAME TABLE featureFlags TO featureFlags_away"));
  auto a = Get("/api/7/features");
  ASSERT_TRUE(db_->Exec("RENAME TABLE featureFlags_away TO featureFlags"));
  EXPECT_EQ(a.status, 500);
  // The empty body shows that the listing handler behind the loader did not write an answer.
  EXPECT_EQ(a.body, "");
  bool logged = false;
  for (const auto& l : Lines()) {
    // Only the start is compared, because the rest of the message is the database's own error
    // text.
    if (l.message.starts_with("Error getting feature flags for foodbank. Error ")) logged = true;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
