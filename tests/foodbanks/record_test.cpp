// The food-bank record's cache, writes, calendar and opening hours, and the start-up geocoding pass,
// against the real MariaDB and Redis.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/geocoding.h"
#include "core/redis.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/geocoding.h"
#include "foodbanks/read_ahead.h"
#include "support/fake_http_server.h"
#include "support/schema.h"
#include "support/sql.h"

namespace {

using testsupport::count;
using testsupport::mainDB;
using testsupport::mustExec;
// The plain context for reads that belong to no request.
const logging::Context kBg = logging::Context::Background();

class FoodbankRecord : public testing::Test {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("foodbanks");
    if (!schema) GTEST_SKIP() << schema.error().message;
    ASSERT_NE(mainDB(), nullptr);
    // These tests look into the cached copies directly, so unlike the plain database tests they
    // are skipped when there is no Redis.
    if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
    static const bool raised = [] {
      mustExec(fmt::format("ALTER TABLE foodbank AUTO_INCREMENT = {}", 100000000 + std::random_device{}() % 800000000));
      return true;
    }();
    (void)raised;
  }
  // The offset set by setNow holds for the whole process. Clearing it here also covers a test that
  // an assertion ended early; otherwise later tests would run at a moved time.
  void TearDown() override { base::SetOffsetForTest({}); }
  // The default coordinates are not 0,0, because that pair marks a food bank as not yet placed and
  // would draw the row into the geocoding pass.
  static int64_t addFoodbank(double lat = 1, double lng = 1, std::string_view name = "Rec") {
    int64_t id = mustExec("INSERT INTO foodbank (Name, Address, City, PostalCode, email, lat, lng) VALUES "
                          "(?, '1 Main St', 'Town', 'A1A', 'fb@example.org', ?, ?)",
                          name, lat, lng);
    (void)core::RedisDeleteKeys({foodbanks::foodbankCacheKey(id)});
    return id;
  }
};

TEST_F(FoodbankRecord, UndecodableCopyIsAMissAndIsReplaced) {
  int64_t id = addFoodbank();
  auto redis = core::GetRedis();
  // Text that cannot be parsed must not make the read fail. The record has to come from the row,
  // and a good copy has to take the place of this one.
  ASSERT_TRUE(redis->Set(foodbanks::foodbankCacheKey(id), "{not json"));
  auto fb = foodbanks::getFoodbankFromDBByID(kBg, id);
  ASSERT_TRUE(fb) << fb.error().message;
  EXPECT_EQ(fb->Name, "Rec");
  auto stored = redis->Get(foodbanks::foodbankCacheKey(id));
  ASSERT_TRUE(stored);
  // This parse would throw if the broken text were still stored.
  EXPECT_EQ(nlohmann::ordered_json::parse(*stored)["id"], id);
  auto ttl = redis->Do({"TTL", foodbanks::foodbankCacheKey(id)});
  ASSERT_TRUE(ttl);
  // A copy lives for 600 seconds, and the lower bound leaves ten for a slow run. Redis answers -1
  // for a key without expiry and -2 for a missing key, so both would fail here too.
  EXPECT_GT(ttl->integer, 590);
  EXPECT_LE(ttl->integer, 600);
}

// Each read answers the copy as it is in Redis at the time, whether it asks Redis itself or is
// given the reply of the tenant chain's read-ahead: a copy changed in place (by another server),
// and changed back, is read as it is each time.
TEST_F(FoodbankRecord, ACachedCopyIsReadAsItIsEachTime) {
  int64_t id = addFoodbank();
  auto redis = core::GetRedis();
  const std::string key = foodbanks::foodbankCacheKey(id);
  auto first = foodbanks::getFoodbankFromDBByID(kBg, id);  // cached now
  ASSERT_TRUE(first) << first.error().message;
  const double kg = first->KgPerMeal;
  // If the weight were 2.5 already, the changed copy could not be told from the original.
  ASSERT_NE(kg, 2.5);
  auto stored = redis->Get(key);
  ASSERT_TRUE(stored);
  auto changed = nlohmann::ordered_json::parse(*stored);
  // The edits go into the Redis text only. The row keeps its name and weight, so "Changed" can be
  // read from nowhere but the copy.
  changed["name"] = "Changed";
  changed["kg_per_meal"] = 2.5;
  const std::string original = *stored, other = changed.dump();
  ASSERT_NE(original.find("\"Rec\""), std::string::npos) << original;

  // Two ways to the same record: the first lets the function ask Redis, the second fetches the
  // reply with foodbankCacheGet and passes it in. The reply is a local of the lambda and outlives
  // the call that reads it.
  const std::vector<std::pair<const char*, std::function<base::Result<foodbanks::FoodBank>()>>> reads = {
      {"asking Redis", [&] { return foodbanks::getFoodbankFromDBByID(kBg, id); }},
      {"given the read-ahead",
       [&]() -> base::Result<foodbanks::FoodBank> {
         auto reply = redis->Do(foodbanks::foodbankCacheGet(id));
         if (!reply) return base::Fail(reply.error());
         return foodbanks::getFoodbankFromDBByID(kBg, id, &*reply);
       }},
  };
  // The texts alternate so that each one comes back after the other. A record remembered from an
  // earlier text, by key or in whatever form, would then show the wrong name or weight.
  for (const auto& [text, name, wantKg] : {std::tuple{original, "Rec", kg}, std::tuple{other, "Changed", 2.5},
                                           std::tuple{original, "Rec", kg}, std::tuple{other, "Changed", 2.5}}) {
    ASSERT_TRUE(redis->Set(key, text));
    // Four reads for each text, so that each way also runs after the other and after itself
    // without the text having changed.
    for (int round = 0; round < 2; ++round) {
      for (const auto& [how, read] : reads) {
        SCOPED_TRACE(how);
        auto fb = read();
        ASSERT_TRUE(fb) << fb.error().message;
        EXPECT_EQ(fb->Name, name);
        EXPECT_DOUBLE_EQ(fb->KgPerMeal, wantKg);
        EXPECT_EQ(fb->ID, id);
      }
    }
  }
  (void)core::RedisDeleteKeys({key});
}

TEST_F(FoodbankRecord, UpdateKeepsAStoredMealWeightForZeroAndDropsTheCopy) {
  int64_t id = addFoodbank();
  mustExec("UPDATE foodbank SET kg_per_meal = 1.5 WHERE id = ?", id);
  struct Case {
    double sent;
    double stored;
  };
  // With 1.5 stored, sending 0 or -2 leaves 1.5, while 0.7 replaces it. The order matters: 0.7 has
  // to come last, because the first two cases rely on the 1.5 still being there.
  for (const Case c : {Case{0, 1.5}, Case{-2, 1.5}, Case{0.7, 0.7}}) {
    // This read also leaves a copy in Redis, which gives the update something stale to drop.
    auto fb = foodbanks::getFoodbankFromDBByID(kBg, id);  // cached now
    ASSERT_TRUE(fb);
    fb->KgPerMeal = c.sent;
    fb->Name = fmt::format("Renamed {}", c.sent);
    ASSERT_TRUE(fb->UpdateInDB());
    // Were the old copy still there, this read would return the former name, and the weight check
    // would prove nothing about the row.
    auto again = foodbanks::getFoodbankFromDBByID(kBg, id);
    ASSERT_TRUE(again);
    EXPECT_DOUBLE_EQ(again->KgPerMeal, c.stored) << c.sent;
    EXPECT_EQ(again->Name, fb->Name) << "the copy must be dropped";
  }
  foodbanks::FoodBank blank;
  // For a calculation, a weight that is not above zero counts as 0.544 kg, for an unset record as
  // for a negative value.
  EXPECT_DOUBLE_EQ(blank.EffectiveKgPerMeal(), 0.544);
  blank.KgPerMeal = -1;
  EXPECT_DOUBLE_EQ(blank.EffectiveKgPerMeal(), 0.544);
  EXPECT_EQ(blank.LogoPath(), "landingPages/logos/0.png");
}

// Sets the process clock to the given UTC instant.
void setNow(date::sys_seconds t) {
  // This is an offset in whole seconds, not a frozen time: the clock goes on running. The tests
  // therefore pick instants around midday, far from any change of day.
  base::SetOffsetForTest(t - std::chrono::floor<std::chrono::seconds>(base::Clock::now()));
}

std::string inZone(base::TimePoint t, const char* zone) {
  // The cast to nanoseconds makes %T print nine decimals, which the end times below need to show
  // their last digits.
  return date::format("%F %T %Z", date::make_zoned(zone, std::chrono::time_point_cast<std::chrono::nanoseconds>(t)));
}

TEST_F(FoodbankRecord, KeyTimesAndRangesInTheFoodbanksZone) {
  using namespace date;
  foodbanks::FoodBank fb;
  fb.TimeZone = "America/Toronto";
  setNow(sys_days{2024_y / February / 15} + std::chrono::hours{17});  // 12:00 in Toronto
  struct Case {
    int key;
    std::string want;
  };
  // 2024 is a leap year, so February ends on the 29th. Seen from February, last month and the year
  // both begin on January 1, so these rows cannot tell the two apart; the January case further
  // down does.
  const Case cases[] = {
      {foodbanks::TIME_END_OF_MONTH, "2024-02-29 23:59:59.000000099 EST"},
      {foodbanks::TIME_BEGINNING_OF_MONTH, "2024-02-01 00:00:00.000000000 EST"},
      {foodbanks::TIME_END_OF_DAY, "2024-02-15 23:59:59.000000099 EST"},
      {foodbanks::TIME_BEGINNING_OF_DAY, "2024-02-15 00:00:00.000000000 EST"},
      {foodbanks::TIME_END_OF_YEAR, "2024-12-31 23:59:59.000000099 EST"},
      {foodbanks::TIME_BEGINNING_OF_YEAR, "2024-01-01 00:00:00.000000000 EST"},
      {foodbanks::TIME_BEGINNING_OF_LAST_MONTH, "2024-01-01 00:00:00.000000000 EST"},
  };
  for (const auto& c : cases) {
    auto t = fb.GetKeyTimeInTimezone(c.key);
    ASSERT_TRUE(t) << c.key;
    EXPECT_EQ(inZone(*t, "America/Toronto"), c.want) << c.key;
  }
  // An unknown key or range is an error that carries the number, not some default time.
  auto bad = fb.GetKeyTimeInTimezone(8);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "requested key time not recognized. key time: 8");
  EXPECT_EQ(fb.GetTimeRange(9).error().message, "unknown time range 9");

  // January: last month is December of the year before.
  setNow(sys_days{2024_y / January / 10} + std::chrono::hours{17});
  EXPECT_EQ(inZone(*fb.GetKeyTimeInTimezone(foodbanks::TIME_BEGINNING_OF_LAST_MONTH), "America/Toronto"),
            "2023-12-01 00:00:00.000000000 EST");

  // The week after the spring change still starts at midnight, seven calendar days back.
  setNow(sys_days{2024_y / March / 12} + std::chrono::hours{16});
  // The clocks went forward on March 10, inside this week. Taking 7 × 24 hours from midnight EDT
  // on March 12 would land at 23:00 EST on March 4, so the start has to be found by calendar days.
  // The two ends therefore carry different zone names.
  auto week = fb.GetTimeRange(foodbanks::TIME_RANGE_WEEK);
  ASSERT_TRUE(week);
  EXPECT_EQ(inZone(week->start, "America/Toronto"), "2024-03-05 00:00:00.000000000 EST");
  EXPECT_EQ(inZone(week->end, "America/Toronto"), "2024-03-12 23:59:59.000000099 EDT");

  // A record whose zone was never set works in UTC, whereas an unknown zone name is an error and
  // does not fall back to UTC.
  foodbanks::FoodBank utc;
  EXPECT_EQ(inZone(*utc.GetKeyTimeInTimezone(foodbanks::TIME_BEGINNING_OF_DAY), "UTC"),
            "2024-03-12 00:00:00.000000000 UTC");
  foodbanks::FoodBank nowhere;
  nowhere.TimeZone = "Nowhere/City";
  EXPECT_FALSE(nowhere.GetTimeRange(foodbanks::TIME_RANGE_DAY));
}

TEST_F(FoodbankRecord, OpeningPeriodsAreBroughtToTheListSent) {
  int64_t id = addFoodbank();
  // Times are stored as one number, hours times 100 plus minutes: 930 is 9:30 and 1700 is 17:00.
  // The id is built from day, opening and closing without padding, hence "2_9:30-17:0".
  mustExec("INSERT INTO foodbankAvailibility (foodbankID, dayOfWeek, openTime, closeTime) VALUES (?, 2, 930, 1700)", id);
  auto periods = foodbanks::getFoodbankAvailibility_DB(id, nullptr);
  ASSERT_TRUE(periods);
  ASSERT_EQ(periods->size(), 1u);
  EXPECT_EQ((*periods)[0].GetId(), "2_9:30-17:0");
  // Opening periods alone do not make a homepage: until its values are first written, the read
  // answers ErrNoRows.
  EXPECT_EQ(foodbanks::GetFoodbankHomepageStaticValues_DB(id).error(), database::ErrNoRows);

  // A marker column shows whether the kept period's row was rewritten.
  foodbanks::FoodbankHomepageStaticValues v{"Mission", {(*periods)[0], {4, 10, 0, 12, 15}}, ""};
  ASSERT_TRUE(foodbanks::UpdateFoodbankHomepageStaticValues_DB(id, v, nullptr));
  // The closing time is part of the id, so this turns "4_10:0-12:15" into "4_10:0-12:45". The next
  // update has to remove the old period and add the new one; the count of 2 below shows that
  // neither is left over or lost.
  v.Availability[1].CloseMinute = 45;
  v.MissionStatement = "Changed";
  ASSERT_TRUE(foodbanks::UpdateFoodbankHomepageStaticValues_DB(id, v, nullptr));
  auto page = foodbanks::GetFoodbankHomepageStaticValues_DB(id);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->MissionStatement, "Changed");
  // The path was sent empty, yet reads back as one built from the food bank's id.
  EXPECT_EQ(page->ImagePath, fmt::format("landingPages/logos/{}.png", id));
  ASSERT_EQ(page->Availability.size(), 2u);
  EXPECT_EQ(page->Availability[1].GetId(), "4_10:0-12:45");
  EXPECT_EQ(count("SELECT COUNT(*) FROM foodbankAvailibility WHERE foodbankID = ?", id), 2);

  // Inside a caller's transaction nothing shows until it commits.
  auto tx = database::GetTx();
  ASSERT_TRUE(tx);
  // The empty list would remove both periods if it took effect, so finding 2 after the rollback
  // shows that the deletions ran in the caller's transaction.
  ASSERT_TRUE(foodbanks::UpdateFoodbankHomepageStaticValues_DB(id, {"Rolled back", {}, ""}, &*tx));
  ASSERT_TRUE(tx->Rollback());
  EXPECT_EQ(count("SELECT COUNT(*) FROM foodbankAvailibility WHERE foodbankID = ?", id), 2);
}

TEST_F(FoodbankRecord, GeocodingPassGoesOnPastAFailureAndWritesOnlyCoordinates) {
  // Inactive rows are left out of the pass. Any such row still taking part would add to the number
  // of requests checked at the end.
  mustExec("UPDATE foodbank SET active = 0 WHERE lat = 0 AND lng = 0");  // earlier tests' leftovers
  // Inserted before the one that can be placed, so a pass in id order that stopped at its first
  // failure would not reach "Found".
  int64_t unplaceable = addFoodbank(0, 0, "Lost");
  mustExec("UPDATE foodbank SET Address = '9 Nowhere Rd' WHERE id = ?", unplaceable);
  int64_t placeable = addFoodbank(0, 0, "Found");
  int64_t placed = addFoodbank(5, 6, "Placed");
  testsupport::FakeHttpServer service([&](const testsupport::FakeRequest& r) {
    const std::string address = r.query("address").value_or("");
    if (address.find("Nowhere") != std::string::npos) {
      return testsupport::FakeResponse{.body = R"({"status":"ZERO_RESULTS","results":[]})"};
    }
    // An edit that lands while the pass is running must survive its write.
    mustExec("UPDATE foodbank SET Name = 'Edited meanwhile' WHERE id = ?", placeable);
    return testsupport::FakeResponse{.body = R"({"status":"OK","results":[{"geometry":{"location":{"lat":7.5,"lng":8.5}}}]})",
                                     .contentType = "application/json"};
  });
  ::setenv("GoogleAPI", "test-key", 1);
  ::setenv("FB_GEOCODING_URL", (service.url() + "/maps/api/geocode/json").c_str(), 1);
  core::ResetMapsClientForTest();
  foodbanks::calculateAllFBLatLng(true);
  ::unsetenv("GoogleAPI");
  ::unsetenv("FB_GEOCODING_URL");
  // Reset once more now that the variables are gone, so that later tests do not go on with a
  // client meant for this test's service.
  core::ResetMapsClientForTest();

  // A failed look-up leaves the row at 0,0, that is, still marked as not placed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM foodbank WHERE id = ? AND lat = 0 AND lng = 0", unplaceable), 1);
  // Coordinates and name are checked together: writing the whole record back would have restored
  // the name "Found" over the edit made during the look-up.
  EXPECT_EQ(count("SELECT COUNT(*) FROM foodbank WHERE id = ? AND lat = 7.5 AND lng = 8.5 AND Name = 'Edited meanwhile'",
                  placeable),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM foodbank WHERE id = ? AND lat = 5 AND lng = 6", placed), 1);
  EXPECT_EQ(service.requests().size(), 2u);  // the food bank with coordinates is not asked about
}

}  // namespace
