// The request gathering and the daily batch in-process on the local MariaDB, Redis and S3, with
// the inference and weather services faked on loopback and the clock set to a fixed afternoon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include <date/date.h>
#include <fmt/format.h>

#include "AWSHelpers/s3_client.h"
#include "AWSHelpers/s3_helper.h"
#include "base/clock.h"
#include "core/redis.h"
#include "forecasting/forecasting.h"
#include "forecasting/jobs.h"
#include "forecasting/ml_fakes.h"
#include "inventory/inventory.h"
#include "support/eventually.h"
#include "support/fixture.h"
#include "support/log_capture.h"

namespace {

using namespace forecasting;
using mltest::J;

// 2026-10-29, a Thursday, 12:00 in Toronto: the 14 days reach the change back from daylight time
// (November 1) and Remembrance Day (November 11).
const base::TimePoint kNow = base::TimePoint(date::sys_days(date::year(2026) / 10 / 29)) + std::chrono::hours(16);

// The text of an error attribute of a captured line.
std::string errorText(const testutil::CapturingHandler::Line& l) {
  // A missing attribute or one of another type gives an empty text, so the caller's comparison
  // fails with a readable message instead of std::get throwing.
  const auto* v = l.Find("error");
  if (v == nullptr || !std::holds_alternative<logging::ErrorValue>(*v)) return "";
  return std::get<logging::ErrorValue>(*v).text;
}

// A golden body with the ids of this run put in for @FB@, @BEANS@, @RICE@ and @MYSTERY@.
std::string golden(const std::string& name, int64_t fb, int64_t beans, int64_t rice, int64_t mystery) {
  std::ifstream in(std::string(FB_SOURCE_DIR) + "/tests/forecasting/golden/" + name);
  std::string text(std::istreambuf_iterator<char>(in), {});
  for (auto [token, id] : std::vector<std::pair<std::string, int64_t>>{
           {"@FB@", fb}, {"@BEANS@", beans}, {"@RICE@", rice}, {"@MYSTERY@", mystery}}) {
    // The search restarts at the front until the token is gone, so a token may occur any number of
    // times. The loop ends because the decimal digits put in can't form a token again.
    for (size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), std::to_string(id));
  }
  return text;
}

// Each test gets both fake services, a clock that starts at kNow and a batch that has neither run
// nor been locked. The address variables, the clock offset and the Redis keys are shared by the
// whole process or server, so SetUp establishes them afresh for every test.
class Forecasting : public fixture::WorldTest<"forecasting"> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's own SetUp, so it has to be
    // checked again here before anything is built on the world.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
    // The offset is the distance from the real time to kNow. The clock goes on running from 16:00
    // UTC, which leaves eight hours before the date turns under a test.
    base::SetOffsetForTest(kNow - std::chrono::system_clock::now());
    weather_ = std::make_unique<testsupport::FakeHttpServer>(mltest::weatherAnswer("2026-10-29", 14, 10));
    ::setenv("ML_INFERENCE_URL", inference_.url().c_str(), 1);
    ::setenv("ML_WEATHER_BASE_URL", weather_->url().c_str(), 1);
    ::unsetenv("ML_INTERNAL_SHARED_SECRET");
    // The resets follow the environment changes, so that nothing kept from an earlier test's
    // addresses or vectors is used against the new fakes.
    resetMLInferenceClientForTest();
    resetMLWeatherClientForTest();
    getPCAResolver().resetForTest();
    getFSAEncoder().resetForTest();
    inference_.build("/v1/forecast/2a", mltest::FakeInference::answer2A);
    inference_.build("/v1/forecast/2b", mltest::FakeInference::answer2B);
    // Ten values make a usable vector. Tests that need other vectors or versions build this path
    // again with their own answer.
    inference_.build("/v1/embed/items", [](const J& req) {
      J items = J::array();
      for (const auto& it : req["items"]) {
        const std::string name = it["name"];
        const size_t n = name == "Mystery" ? 9 : 10;  // a wrong length is skipped
        items.push_back(J{{"item_id", it["item_id"]}, {"pca", std::vector<float>(n, 0.25F)}});
      }
      return J{{"pca_version", 3}, {"items", items}};
    });
    // A recorded date makes the batch count as done for the day and a lock left behind makes it
    // skip the cycle, so both go before each test.
    for (const char* key : {kBatchLastRunDateKey.data(), kBatchLockKey.data()}) {
      (void)core::GetRedis()->Do({"DEL", key});
    }
  }
  void TearDown() override {
    // The offset is global: left in place, it would shift the time for whatever test runs next in
    // this process.
    base::SetOffsetForTest(std::chrono::nanoseconds(0));
    ::unsetenv("ML_INFERENCE_URL");
    ::unsetenv("ML_WEATHER_BASE_URL");
    resetMLInferenceClientForTest();
    resetMLWeatherClientForTest();
  }

  // A bundle folder of postal-area codes in the application bucket; the newest name wins.
  void modelBundles() {
    auto s3 = AWSHelpers::GetAWSS3Client();
    ASSERT_TRUE(s3) << s3.error().message;
    // The unique prefix keeps the listing to the three folders of this call, whatever else the
    // bucket holds.
    const std::string prefix = fixture::uniqueName("ml-models") + "/";
    const auto& bucket = AWSHelpers::ApplicationBucket();
    // The newest folder is uploaded second, so neither the first nor the last upload wins by
    // accident. K1A has a different code in each folder (1, 17 and 2), and the encoded value
    // therefore tells which one was read.
    ASSERT_TRUE((*s3)->PutObject(bucket, prefix + "2026-01-05/fsa_encoder.json", R"({"K1A": 1})"));
    ASSERT_TRUE((*s3)->PutObject(bucket, prefix + "2026-02-01/fsa_encoder.json", R"({"K1A": 17, "M5V": 4})"));
    ASSERT_TRUE((*s3)->PutObject(bucket, prefix + "2025-12-31/fsa_encoder.json", R"({"K1A": 2})"));
    ::setenv("ML_MODELS_S3_URI", fmt::format("s3://{}/{}", bucket, prefix.substr(0, prefix.size() - 1)).c_str(), 1);
  }

  // A food bank open Monday and Thursday, three items, a deleted one, an embedding row, orders and
  // punches, and macro indexes.
  struct seeded {
    int64_t fb = 0, beans = 0, rice = 0, mystery = 0;
  };
  // Inserts everything the gatherings read for one food bank and returns the ids needed for the
  // golden bodies. The opt-in flag and the zone are parameters so that the batch test can make one
  // food bank stay out and another fail.
  seeded seedFoodbank(bool optIn = true, std::string zone = "America/Toronto") {
    auto& w = world();
    seeded s;
    s.fb = w.foodbank({.lat = 45.4215, .lng = -75.6972, .timeZone = std::move(zone)});
    // The postal code is stored in lower case with blanks around it on purpose: it must still come
    // out as K1A, which the newest bundle of modelBundles() encodes as 17.
    w.exec("UPDATE `{s}`.foodbank SET PostalCode = ' k1a 0b1 ', ml_opt_in = ? WHERE id = ?", optIn ? 1 : 0, s.fb);
    // Day 0 is Monday and the times are hour and minute run together. Monday gives 9:00 to 12:30,
    // 3.5 hours; Thursday gives 13:00 to 15:15, 2.25 hours, and its second entry closes before it
    // opens, so it adds nothing.
    w.exec("INSERT INTO `{s}`.foodbankAvailibility (foodbankID, dayOfWeek, openTime, closeTime) VALUES "
           "(?, 0, 900, 1230), (?, 3, 1300, 1515), (?, 3, 1700, 1600)",
           s.fb, s.fb, s.fb);
    s.beans = w.exec("INSERT INTO `{s}`.items (fbID, name, currentInventory, weightKG) VALUES (?, 'Beans', 4, 2.5)", s.fb);
    s.rice = w.exec("INSERT INTO `{s}`.items (fbID, name, currentInventory, weightKG) VALUES (?, 'Rice', 3, 0.1)", s.fb);
    s.mystery = w.exec("INSERT INTO `{s}`.items (fbID, name, currentInventory, weightKG) VALUES (?, 'Mystery', 0, 1)", s.fb);
    // The deleted item must not reach a request: the batch test's 3 * 14 daily rows count on
    // exactly three live items.
    w.exec("INSERT INTO `{s}`.items (fbID, name, deletedAt) VALUES (?, 'Gone', 5)", s.fb);
    // Only Beans has a stored vector, which leaves Rice and Mystery to be asked from the endpoint.
    w.exec("INSERT INTO `{s}`.item_pca_embeddings VALUES (?, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0)",
           s.beans);
    const int64_t home = w.household(s.fb);
    // Taken from the shifted clock, so that the ages of the orders and punches below are relative
    // to kNow and not to the day the test runs.
    const int64_t now = base::NowUnix();
    // An order is two rows: the point history carries the household and the time, and the
    // transaction points to it by the id the first insert returned. They have to be inserted in
    // this order.
    auto order = [&](int64_t at, int64_t item, int64_t qty) {
      const int64_t ph = w.exec("INSERT INTO `{s}`.pointHistory (familyID, time, memberID) VALUES (?, ?, 1)", home, at);
      w.exec("INSERT INTO `{s}`.transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, ?)", item, ph, qty);
    };
    // Counted back from October 29, Beans is ordered on October 17 and Rice twice on October 27,
    // one minute apart (3 + 2 = 5), and once on October 9. The large quantity of 40 makes it
    // obvious in a total whether that old order was counted.
    order(now - 12 * 86400, s.beans, 7);
    order(now - 2 * 86400, s.rice, 3);
    order(now - 2 * 86400 + 60, s.rice, 2);
    order(now - 20 * 86400, s.rice, 40);
    // The shift began 24 hours before kNow and lasted 86400 - 80000 = 6400 seconds; both
    // volunteers punch at its start.
    const int64_t shift = w.exec(
        "INSERT INTO `{s}`.shifts (startUnix, endUnix, foodbankID) VALUES (?, ?, ?)", now - 86400, now - 80000, s.fb);
    for (int64_t v : {11, 12}) {
      w.exec("INSERT INTO `{s}`.punches (volunteerID, shiftID, unixTime) VALUES (?, ?, ?)", v, shift, now - 86400);
    }
    return s;
  }
  static void macro() {
    auto& w = world();
    // The indexes belong to no food bank, so rows of an earlier test would mix with these unless
    // the table is emptied.
    w.exec("DELETE FROM `{s}`.macro_predictions");
    // The first two dates lie within the 14 days from October 29. November 20 lies beyond them and
    // counts only for the month: the first two indexes of November average (1.25 + 2.25) / 2 =
    // 1.75 and (0.75 + 0.25) / 2 = 0.5.
    w.exec("INSERT INTO `{s}`.macro_predictions VALUES ('2026-10-30', 1.1, 0.9, 1.2, 0.8), "
           "('2026-11-02', 1.25, 0.75, 1.5, 0.5), ('2026-11-20', 2.25, 0.25, 1, 1)");
  }
  static void registry() {
    auto& w = world();
    w.exec("DELETE FROM `{s}`.model_registry");
    // The batch has to pick 102 for the daily tier: 101 is promoted but older, and 103 is newer
    // but not promoted. The empty score of 102 must not keep it from being chosen.
    w.exec("INSERT INTO `{s}`.model_registry (id, model_tier, training_date, promoted_to_production, regeneration_number, "
           "holdout_mape_score) VALUES (101, 'Phase2A_Ops', '2026-10-01 00:00:00', 1, 4, 0.12), "
           "(102, 'Phase2A_Ops', '2026-10-20 00:00:00', 1, 5, NULL), (103, 'Phase2A_Ops', '2026-10-25 00:00:00', 0, 6, 0.1), "
           "(201, 'Phase2B_Strat', '2026-10-02 00:00:00', 1, 9, 0.2)");
  }
  static void waitForBatch() {
    // The batch runs as a background task, so its rows, keys and log lines can be checked only
    // after this has returned.
    testsupport::backgroundTasksEnded("mlForecastBatch");
  }
  int64_t count(const std::string& sql, int64_t fb) { return world().count(sql, fb); }

  mltest::FakeInference inference_;
  // Created in SetUp only once the skip checks have passed, hence a pointer; it stays null in a
  // skipped test.
  std::unique_ptr<testsupport::FakeHttpServer> weather_;
};

TEST_F(Forecasting, DailyRequestOfOneFoodbankMatchesItsGoldenBody) {
  modelBundles();
  macro();
  auto s = seedFoodbank();
  auto req = gather2ARequest(Ctx{}, s.fb);
  ASSERT_TRUE(req) << req.error().message;
  auto body = req->toJSON();
  ASSERT_TRUE(body);
  // Parsing and dumping the golden text removes its line breaks and indentation, so the file may
  // be laid out for reading while the comparison stays exact.
  const std::string want = golden("gather_2a.json", s.fb, s.beans, s.rice, s.mystery);
  EXPECT_EQ(*body, J::parse(want).dump());  // key order and number texts, byte for byte
  // The printed body has this run's ids in it; they must be turned back into the tokens of
  // golden() before it can be stored as a golden file.
  if (std::getenv("FB_PRINT_GOLDEN")) std::cout << *body << "\n";

  // The weather was asked for once at 5 decimals; a second gathering the same day uses the cache.
  ASSERT_TRUE(gather2ARequest(Ctx{}, s.fb));
  auto asked = weather_->requests();
  // Fatal, because the lines below index the first request.
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].query("latitude"), "45.42150");
  EXPECT_EQ(asked[0].query("longitude"), "-75.69720");
  EXPECT_EQ(asked[0].query("forecast_days"), "14");
  // The embedding endpoint was asked only for the items without a table row, and Rice's vector is
  // now cached by name.
  auto embeds = inference_.requests("/v1/embed/items");
  ASSERT_EQ(embeds.size(), 2U);  // Mystery's wrong-length vector leaves it to be asked again
  // The first gathering asked for Rice and Mystery, the second for Mystery alone.
  EXPECT_EQ(J::parse(embeds[1].body)["items"].size(), 1U);
}

TEST_F(Forecasting, MonthlyRequestOfOneFoodbankMatchesItsGoldenBody) {
  modelBundles();
  macro();
  auto s = seedFoodbank();
  auto req = gather2BItemLevelRequest(Ctx{}, s.fb, 3);
  ASSERT_TRUE(req) << req.error().message;
  const std::string want = golden("gather_2b.json", s.fb, s.beans, s.rice, s.mystery);
  EXPECT_EQ(*req->toJSON(), J::parse(want).dump());
  if (std::getenv("FB_PRINT_GOLDEN")) std::cout << *req->toJSON() << "\n";
  // A horizon of 40 months is cut to the limit of 24 rather than refused.
  EXPECT_EQ(gather2BItemLevelRequest(Ctx{}, s.fb, 40)->months.size(), 24U);

  // A food bank without items sends no "items" key; a missing time zone fails only the daily gathering.
  const int64_t empty = world().foodbank({.timeZone = "Nowhere/Atlantis"});
  auto bare = gather2BItemLevelRequest(Ctx{}, empty, 1);
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_FALSE(J::parse(*bare->toJSON()).contains("items"));
  auto daily = gather2ARequest(Ctx{}, empty);
  ASSERT_FALSE(daily);
  // The message must name the food bank, since the batch handles several; the text after the colon
  // is left open.
  EXPECT_TRUE(daily.error().message.starts_with(fmt::format("resolving local day for foodbank {}: ", empty)));
}

// The sources are told apart by their values: 1.0 comes from the table, 0.5 from the endpoint for
// an item asked for, and 0.75 from the endpoint for an id nobody asked for.
TEST_F(Forecasting, EmbeddingsComeFromTheTableThenTheNameCacheThenTheEndpoint) {
  auto& w = world();
  const int64_t fb = w.foodbank();
  auto item = [&](const std::string& name) {
    inventory::Item it;
    it.ID = w.exec("INSERT INTO `{s}`.items (fbID, name) VALUES (?, ?)", fb, name);
    it.Name = name;
    return it;
  };
  const auto stored = item("Oats"), twinA = item("Peas"), twinB = item("Peas");
  w.exec("INSERT INTO `{s}`.item_pca_embeddings VALUES (?, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1)", stored.ID);
  // The answers below capture this by reference, so the version they report is the value at the
  // time of the request.
  int64_t version = 1;
  inference_.build("/v1/embed/items", [&](const J& req) {
    J items = J::array();
    for (const auto& it : req["items"]) items.push_back(J{{"item_id", it["item_id"]}, {"pca", std::vector<float>(10, 0.5F)}});
    items.push_back(J{{"item_id", 424242}, {"pca", std::vector<float>(10, 0.75F)}});  // not asked for
    return J{{"pca_version", version}, {"items", items}};
  });
  auto& r = getPCAResolver();
  auto first = r.resolve(Ctx{}, {stored, twinA});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->at(stored.ID), std::vector<float>(10, 1.0F));
  EXPECT_EQ(first->at(twinA.ID), std::vector<float>(10, 0.5F));
  // An id that was not asked for is passed through to the result, but it has no name to be cached
  // under, which the empty name below checks.
  EXPECT_EQ(first->at(424242), std::vector<float>(10, 0.75F));
  EXPECT_TRUE(r.cachedByName("Peas"));
  EXPECT_FALSE(r.cachedByName(""));
  ASSERT_TRUE(r.resolve(Ctx{}, {twinB}));  // the same name: served from the cache
  EXPECT_EQ(inference_.requests("/v1/embed/items").size(), 1U);

  // A new embedding version empties the cache before its vectors are stored.
  version = 2;
  // This answer carries no vectors, so the disappearance of Peas can come only from the change of
  // version.
  inference_.build("/v1/embed/items", [&](const J&) {
    return J{{"pca_version", version}, {"items", J::array()}};
  });
  ASSERT_TRUE(r.resolve(Ctx{}, {item("Corn")}));
  EXPECT_FALSE(r.cachedByName("Peas"));

  // The endpoint down: zero vectors, and the resolution still succeeds.
  inference_.script("/v1/embed/items", {{503, "", "text/plain"}});
  // The name has to be a new one: a cached name would be answered without the endpoint and its
  // failure would not show. With one item asked for, the first entry is Kale's.
  auto down = r.resolve(Ctx{}, {item("Kale")});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->begin()->second, std::vector<float>(10, 0.0F));
  EXPECT_TRUE(r.resolve(Ctx{}, {})->empty());
}

TEST_F(Forecasting, WeatherFailuresZeroFillAndAreNotCached) {
  weather_->setHandler(mltest::weatherAnswer("2026-10-29", 14, 14, 503));
  testutil::CapturingHandler* capture = nullptr;
  auto previous = logging::DefaultHandler();
  auto handler = std::make_shared<testutil::CapturingHandler>();
  capture = handler.get();
  logging::SetDefaultHandler(handler);
  auto none = weatherForDates(Ctx{}, 45.5, -75.5);
  auto again = weatherForDates(Ctx{}, 45.5, -75.5);
  auto origin = weatherForDates(Ctx{}, 0, 0);
  // The default handler is global, so it is put back before the first check; the captured lines
  // stay readable through the shared pointer.
  logging::SetDefaultHandler(previous);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(again.empty());
  EXPECT_TRUE(origin.empty());
  EXPECT_EQ(weather_->requests().size(), 2U);  // nothing cached, no call for 0,0
  int failed = 0, noCoordinates = 0;
  for (const auto& l : capture->Lines()) {
    if (l.message == "ml weather: forecast fetch failed, zero-filling weather") {
      ++failed;
      // The text includes both the status and the body of the answer.
      EXPECT_EQ(errorText(l), "open-meteo returned status 503: weather down");
    }
    noCoordinates += l.message == "ml weather: foodbank has no coordinates, zero-filling weather" ? 1 : 0;
  }
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(noCoordinates, 1);
  weather_->setHandler(mltest::weatherAnswer("2026-10-29", 14, 10));
  EXPECT_EQ(weatherForDates(Ctx{}, 0, 12.5).size(), 14U);  // a latitude of 0 alone is a place
}

TEST_F(Forecasting, ReplacementsWriteInChunksAndRollBackWhole) {
  const int64_t fb = world().foodbank();
  std::vector<forecastDailyRow> rows;
  // Even indexes carry the alert: 0 to 1232 makes 617 of the 1234 rows.
  for (int i = 0; i < 1234; ++i) rows.push_back({i, "2026-11-01", 1, 2, 3, i % 2 == 0});
  ASSERT_TRUE(replaceForecastDaily_DB(Ctx{}, fb, 7, 1, rows));
  EXPECT_EQ(count("SELECT COUNT(*) FROM `{s}`.forecast_daily WHERE foodbank_id = ?", fb), 1234);
  EXPECT_EQ(count("SELECT SUM(shortfall_alert) FROM `{s}`.forecast_daily WHERE foodbank_id = ?", fb), 617);

  auto failing = rows;
  failing.resize(1100);
  // The bad date sits far enough in that two statements succeed before it. Their rows and the
  // delete of the old ones must all be undone, so the 1234 rows of model 7 are still there
  // afterwards.
  failing[1050].targetDate = "not a date";  // the third statement fails
  auto st = replaceForecastDaily_DB(Ctx{}, fb, 8, 2, failing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("inserting forecast_daily: ")) << st.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM `{s}`.forecast_daily WHERE foodbank_id = ? AND model_registry_id = 7", fb),
            1234);

  world().exec("INSERT INTO `{s}`.forecast_monthly (foodbank_id, grain, ref_id, target_month, model_registry_id, "
               "regeneration_number) VALUES (?, 'category', 1, '2026-11-01', 1, 1)",
               fb);
  ASSERT_TRUE(replaceForecastMonthly_DB(Ctx{}, fb, 9, 3, {{5, "2026-03-01", 1, 1, 1}}));
  // An empty replacement still deletes: the item row written just above goes away and nothing
  // takes its place.
  ASSERT_TRUE(replaceForecastMonthly_DB(Ctx{}, fb, 9, 3, {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM `{s}`.forecast_monthly WHERE foodbank_id = ?", fb), 1);  // the other grain
}

TEST_F(Forecasting, BatchStoresEveryOptedInFoodbankOnceADay) {
  modelBundles();
  macro();
  registry();
  // The batch takes in every opted-in food bank of the schema, so those of other tests are opted
  // out first; otherwise the count of 2 in the log would not hold.
  world().exec("UPDATE `{s}`.foodbank SET ml_opt_in = 0");
  auto good = seedFoodbank();
  auto broken = seedFoodbank(true, "Nowhere/Atlantis");  // its daily gathering fails
  auto out = seedFoodbank(false);
  // This older forecast must survive, because the failed gathering comes before any replacement of
  // the daily rows.
  world().exec("INSERT INTO `{s}`.forecast_daily (foodbank_id, item_id, target_date, model_registry_id, "
               "regeneration_number) VALUES (?, 1, '2026-01-01', 1, 1)",
               broken.fb);

  ::setenv("ML_BATCH_RUN_HOUR_UTC", "17", 1);  // 16:00 is before the run hour
  runDailyForecastBatchIfDue();
  waitForBatch();
  EXPECT_EQ(count("SELECT COUNT(*) FROM `{s}`.forecast_daily WHERE foodbank_id = ?", good.fb), 0);

  ::setenv("ML_BATCH_RUN_HOUR_UTC", "abc", 1);  // 9
  auto previous = logging::DefaultHandler();
  auto capture = std::make_shared<testutil::CapturingHandler>();
  logging::SetDefaultHandler(capture);
  runDailyForecastBatchIfDue();
  waitForBatch();
  runDailyForecastBatchIfDue();  // the date is recorded: nothing more
  waitForBatch();
  logging::SetDefaultHandler(previous);
  ::unsetenv("ML_BATCH_RUN_HOUR_UTC");

  EXPECT_EQ(count("SELECT COUNT(*) FROM `{s}`.forecast_daily WHERE foodbank_id = ? AND model_registry_id = 102 "
                  "AND regeneration_number = 5",
                  good.fb),
            3 * 14);
  // The months start with the current one, October, at one row per item.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `{s}`.forecast_monthly WHERE foodbank_id = ? AND model_registry_id = 201 "
                  "AND target_month = '2026-10-01'",
                  good.fb),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM `{s}`.forecast_monthly WHERE foodbank_id = ?", good.fb), 3 * 24);
  EXPECT_EQ(count("SELECT COUNT(*) FROM `{s}`.forecast_daily WHERE foodbank_id = ?", broken.fb), 1);  // kept
  // The failed daily part does not stop the monthly part of the same food bank, although the food
  // bank still counts as failed in the log.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `{s}`.forecast_monthly WHERE foodbank_id = ?", broken.fb), 3 * 24);
  EXPECT_EQ(count("SELECT COUNT(*) FROM `{s}`.forecast_monthly WHERE foodbank_id = ?", out.fb), 0);
  // The one call is for the good food bank: the broken one fails before its request is sent, and
  // the repeated run sends nothing.
  EXPECT_EQ(inference_.requests("/v1/forecast/2a").size(), 1U);
  EXPECT_EQ(*core::redis_detail::GetText(kBatchLastRunDateKey, core::GetRedis()), "2026-10-29");
  EXPECT_FALSE(core::redis_detail::GetText(kBatchLockKey, core::GetRedis()));  // released

  int starting = 0, complete = 0, failed = 0, invalid = 0;
  for (const auto& l : capture->Lines()) {
    if (l.message == "Invalid ML_BATCH_RUN_HOUR_UTC, using default") ++invalid;
    if (l.message == "ML forecast batch starting") {
      ++starting;
      EXPECT_EQ(l.Int("foodbanks"), 2);
      EXPECT_EQ(l.Text("module"), "ml-batch");
    }
    if (l.message == "ML forecast batch: foodbank failed") {
      ++failed;
      EXPECT_EQ(l.Int("foodbank_id"), broken.fb);
      EXPECT_TRUE(errorText(l).starts_with("2A: gathering features: resolving local day")) << errorText(l);
    }
    if (l.message == "ML forecast batch complete") {
      ++complete;
      EXPECT_EQ(l.Int("succeeded"), 1);
      EXPECT_EQ(l.Int("failed"), 1);
    }
  }
  EXPECT_EQ(starting, 1);
  EXPECT_EQ(complete, 1);
  EXPECT_EQ(failed, 1);
  // Both due checks after the change meet the invalid setting, so the number of warnings is not
  // pinned down.
  EXPECT_GE(invalid, 1);
}

TEST_F(Forecasting, RunningBatchKeepsItsLockAliveOnlyWhileItHoldsIt) {
  registry();
  world().exec("UPDATE `{s}`.foodbank SET ml_opt_in = 0");
  // Two food banks are needed, because the lock is extended between one and the next.
  seedFoodbank();
  seedFoodbank();
  // The delay keeps the batch inside a forecast call long enough for the test to change the lock
  // from outside.
  inference_.script("/v1/forecast/2a", {{200, "{}", "application/json", std::chrono::milliseconds(2000)}});
  auto redis = core::GetRedis();
  runDailyForecastBatchIfDue();
  // The batch holds the lock while its first food bank's daily call is held up by the service.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (inference_.requests("/v1/forecast/2a").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(inference_.requests("/v1/forecast/2a").empty());
  // PEXPIRE answers 1 only for an existing key, which proves the lock is held. Cutting it to 50
  // seconds means that a later reading above 60 seconds can come only from an extension.
  ASSERT_EQ(redis->Do({"PEXPIRE", std::string(kBatchLockKey), "50000"})->integer, 1);
  // Once the first food bank is done, the lock is extended back to the full half hour before the
  // second food bank's calls (its daily call then holds the batch for two seconds).
  int64_t extended = 0;
  for (until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       extended <= 60'000 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // PTTL answers with a negative number for a missing key or one without expiry, so the loop
    // then goes on until its deadline.
    auto pttl = redis->Do({"PTTL", std::string(kBatchLockKey)});
    ASSERT_TRUE(pttl);
    extended = pttl->integer;
  }
  EXPECT_GT(extended, 60'000);
  // Puts another owner's value into the lock while the batch is still at work on the second food
  // bank.
  ASSERT_TRUE(redis->Do({"SET", std::string(kBatchLockKey), "someone-else", "PX", "5000"}));
  waitForBatch();
  EXPECT_EQ(*core::redis_detail::GetText(kBatchLockKey, redis), "someone-else");  // neither extended nor deleted
  auto left = redis->Do({"PTTL", std::string(kBatchLockKey)});
  EXPECT_LE(left->integer, 5000);
  // The loss of the lock does not stop the batch: it finishes and records its date.
  EXPECT_EQ(*core::redis_detail::GetText(kBatchLastRunDateKey, redis), "2026-10-29");
}

TEST_F(Forecasting, BatchWithoutModelsOrWithTheLockTakenRecordsNothing) {
  world().exec("UPDATE `{s}`.foodbank SET ml_opt_in = 0");
  world().exec("DELETE FROM `{s}`.model_registry");
  auto s = seedFoodbank();
  auto previous = logging::DefaultHandler();
  auto capture = std::make_shared<testutil::CapturingHandler>();
  logging::SetDefaultHandler(capture);
  runDailyForecastBatchIfDue();
  waitForBatch();
  // A plain SET without expiry, so the lock cannot run out during the second run; the next test's
  // SetUp removes it.
  ASSERT_TRUE(core::GetRedis()->Do({"SET", std::string(kBatchLockKey), "999999"}));
  runDailyForecastBatchIfDue();
  waitForBatch();
  logging::SetDefaultHandler(previous);
  // With no date recorded, a later cycle of the same day can try again.
  EXPECT_FALSE(core::redis_detail::GetText(kBatchLastRunDateKey, core::GetRedis()));
  EXPECT_EQ(*core::redis_detail::GetText(kBatchLockKey, core::GetRedis()), "999999");  // not ours to release
  int didNotRun = 0, held = 0;
  for (const auto& l : capture->Lines()) {
    if (l.message == "ML forecast batch did not run") {
      ++didNotRun;
      EXPECT_EQ(errorText(l), "no promoted production model for Phase2A_Ops or Phase2B_Strat");
    }
    held += l.message == "ML forecast batch lock held by another pod — skipping cycle" ? 1 : 0;
  }
  EXPECT_EQ(didNotRun, 1);
  // Exactly one, from the second run: the first one got the lock and failed later, for want of a
  // model.
  EXPECT_EQ(held, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM `{s}`.forecast_daily WHERE foodbank_id = ?", s.fb), 0);
}

}  // namespace
