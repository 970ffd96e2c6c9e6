// The household guards in front of household routes, in-process against the real MariaDB: the
// statuses they answer and the lines they log.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/request_state.h"
#include "families/routes/route_steps.h"
#include "featureFlags/featureFlags.h"
#include "http/http.h"
#include "support/fixture.h"
#include "support/log_capture.h"
#include "support/recording_writer.h"

namespace {

// Sends single requests through an in-process engine whose route runs a tenant step, the three
// household guards and a handler that echoes the stored household id. Each request gets its own
// engine, and the feature flags are put into the request context directly while the households are
// real rows. The main test goes through a table of households and flags, checking status and body
// and, where a message is named, the log line. Log capture is replaced before each case so that
// lines can be tied to the request that wrote them.
constexpr int64_t kFB = 41;

class HouseholdGuards : public testutil::LogCaptureTest {
 protected:
  void SetUp() override {
    // The guards read through the process's pool, so this suite shares the world of the route suite.
    FB_REQUIRE_WORLD(world());
    testutil::LogCaptureTest::SetUp();
  }

  // /api/:fbID/family/:famID behind a stand-in for the tenant chain, then the guards, then a handler
  // that answers the stored household id.
  testsupport::Answer serve(const std::string& fb, const std::string& famID,
                            std::optional<std::vector<featureFlags::FeatureFlag>> flags) {
    auto engine = http::Engine::New();
    auto tenant = [flags](http::Context& c) {
      // Stands for the step that settles the food bank. It has to come before the guards, since
      // the household is checked against this id.
      core::SetRequestFoodbankID(c, std::stoll(c.Param("fbID")));
      // No value leaves the key unset, which is a different state from storing an empty list; the
      // "flag absent" case uses the empty list.
      if (flags) c.Set(std::string(featureFlags::kFeatureFlagsKey), *flags);
    };
    // The order matters: the first guard leaves the household id in the request, and the
    // online-ordering check and the final handler both need it. The echoed id therefore shows on a
    // 200 that the path argument was parsed and stored.
    engine->GET("/api/:fbID/family/:famID", tenant, families::VerifyFamilyBelongsToFoodbank_HTTP,
                families::VerifyOnlineOrdersFeatureEnabled_HTTP, families::VerifyFamilyCanOrderOnline,
                [](http::Context& c) { c.String(200, std::to_string(core::RequestFamilyID(c).value())); });
    return testsupport::ServeAnswer(*engine, "GET", "/api/" + fb + "/family/" + famID);
  }
  // Another flag with value 1 comes first, so a lookup that took the first entry, or any enabled
  // one, would let the "flag off" case through.
  static std::vector<featureFlags::FeatureFlag> onlineOrders(int value) {
    return {{.FoodBankID = kFB, .Name = "appointmentsEnabled", .Value = 1},
            {.FoodBankID = kFB, .Name = "onlineOrdersEnabled", .Value = value}};
  }
  static const fixture::World& world() { return fixture::World::shared("families_routes"); }
  // Gives a copy of the first line whose message matches exactly, or nothing.
  std::optional<testutil::CapturingHandler::Line> lineWith(std::string_view message) const {
    for (const auto& l : Lines()) {
      if (l.message == message) return l;
    }
    return std::nullopt;
  }
};

TEST_F(HouseholdGuards, AnswersAndLogLines) {
  const int64_t allowed = world().exec("INSERT INTO `{s}`.family (fbID, onlineOrdersEnabled) VALUES (?, 1)", kFB);
  const int64_t notAllowed = world().exec("INSERT INTO `{s}`.family (fbID, onlineOrdersEnabled) VALUES (?, 0)", kFB);
  const int64_t deleted =
      world().exec("INSERT INTO `{s}`.family (fbID, onlineOrdersEnabled, deleted_at) VALUES (?, 1, 1700000000)", kFB);
  // Differs from the allowed household only in its food bank, so the refusal can come from nothing
  // but the ownership check.
  const int64_t elsewhere = world().exec("INSERT INTO `{s}`.family (fbID, onlineOrdersEnabled) VALUES (?, 1)", kFB + 1);

  struct Case {
    const char* name;
    std::string famID;
    std::optional<std::vector<featureFlags::FeatureFlag>> flags;
    int status;
    const char* logged;  // nullptr: no line expected
    // Info fits the refusals; only the unreadable id "12x" is logged as an error.
    logging::Level level = logging::Level::Info;
  };
  const std::string fb = std::to_string(kFB);
  // Flag value 2 is refused just like 0, so a non-zero value is not enough. A deleted household
  // passes, since it still belongs to the food bank and may order.
  const Case cases[] = {
      {"household that may order", std::to_string(allowed), onlineOrders(1), 200, nullptr},
      {"deleted household of the food bank", std::to_string(deleted), onlineOrders(1), 200, nullptr},
      {"not a number", "12x", onlineOrders(1), 400, "Error getting familyID path arg", logging::Level::Error},
      {"another food bank's household", std::to_string(elsewhere), onlineOrders(1), 403,
       "Family does not belong to foodbank"},
      {"flag off", std::to_string(allowed), onlineOrders(0), 403, "Feature flag is not enabled"},
      {"flag 2", std::to_string(allowed), onlineOrders(2), 403, "Feature flag is not enabled"},
      {"flag absent", std::to_string(allowed), std::vector<featureFlags::FeatureFlag>{}, 403,
       "Feature flag not found"},
      {"household that may not order", std::to_string(notAllowed), onlineOrders(1), 403, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh handler for each case keeps earlier lines out. Two cases expect the same "Feature
    // flag is not enabled" text, and the second could otherwise match the first one's line.
    capture_ = std::make_shared<testutil::CapturingHandler>();
    logging::SetDefaultHandler(capture_);
    auto a = serve(fb, c.famID, c.flags);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.famID) << c.name;
    } else {
      // A refusal carries its status alone, with no error text for the client.
      EXPECT_EQ(a.body, "") << c.name;
    }
    if (c.logged != nullptr) {
      auto line = lineWith(c.logged);
      // Must be fatal, because the optional is dereferenced next; a missing line ends the whole
      // test and the later cases do not run.
      ASSERT_TRUE(line) << c.name;
      EXPECT_EQ(line->level, c.level) << c.name;
    }
  }

  // The table checks only message and level. These two requests are repeated to look at the fields
  // attached to the lines.
  capture_ = std::make_shared<testutil::CapturingHandler>();
  logging::SetDefaultHandler(capture_);
  ASSERT_EQ(serve(fb, std::to_string(elsewhere), onlineOrders(1)).status, 403);
  auto line = lineWith("Family does not belong to foodbank");
  ASSERT_TRUE(line);
  // Names the household asked for and the food bank of the request, 41, not the one that owns the
  // household, 42.
  EXPECT_EQ(line->Int("family_id"), elsewhere);
  EXPECT_EQ(line->Int("foodbank_id"), kFB);
  capture_ = std::make_shared<testutil::CapturingHandler>();
  logging::SetDefaultHandler(capture_);
  ASSERT_EQ(serve(fb, std::to_string(allowed), std::vector<featureFlags::FeatureFlag>{}).status, 403);
  line = lineWith("Feature flag not found");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Text("flag"), "onlineOrdersEnabled");
}

TEST_F(HouseholdGuards, OnlineOrderingCheckWithoutAHouseholdIsAServerError) {
  // Behind a chain that never stored "familyID", the household cannot be loaded.
  auto engine = http::Engine::New();
  // The route has no path parameters and no earlier step, so the guard meets an empty context. The
  // answer is 500 and not 403, and "through" must not be reached.
  engine->GET("/x", families::VerifyFamilyCanOrderOnline, [](http::Context& c) { c.String(200, "through"); });
  auto a = testsupport::ServeAnswer(*engine, "GET", "/x");
  EXPECT_EQ(a.status, 500);
  auto line = lineWith("Error getting family by id");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, logging::Level::Error);
}

}  // namespace
