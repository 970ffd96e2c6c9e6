// The forecast routes and the model-quality dashboard through the real binary, on the local
// MariaDB, Redis and S3, with the inference service faked on loopback; and the daily batch on two
// instances at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "AWSHelpers/s3_client.h"
#include "AWSHelpers/s3_helper.h"
#include "core/redis.h"
#include "forecasting/forecasting.h"
#include "forecasting/ml_fakes.h"
#include "forecasting/routes/routes.h"
#include "support/eventually.h"
#include "support/fixture.h"
#include "support/server_process.h"

namespace {

using fixture::json;
using mltest::J;
// The permission tenant() grants by default; the gate test passes an empty list to leave it out.
constexpr int64_t kViewForecasts = 87;

// One fake for the suite, made on first use and never destroyed, so it stays up as long as the
// server may call it. Its secret must equal the one in the server's environment, or it answers
// 401.
mltest::FakeInference& inference() {
  static auto* f = new mltest::FakeInference("route-secret");
  return *f;
}

// The training-run archive: two runs, one without its metrics file.
std::string archivePrefix() {
  // Static, because the name is drawn once: the files written here and the address given to the
  // server must share one prefix.
  static const std::string prefix = fixture::uniqueName("ml-archive") + "/runs";
  return prefix;
}

// A failed ASSERT leaves only this helper; SetUpTestSuite carries on and starts the server
// regardless.
void writeArchive() {
  auto s3 = AWSHelpers::GetAWSS3Client();
  ASSERT_TRUE(s3) << s3.error().message;
  const auto& bucket = AWSHelpers::ApplicationBucket();
  const std::string p = archivePrefix() + "/";
  ASSERT_TRUE((*s3)->PutObject(bucket, p + "2025-01-05_08-00-00/eval_metrics.csv", "model,MAE,MAPE_%,WAPE_%\nlgbm,1,2,3\n"));
  // This header has no WAPE column, so the trend shows a null wape for the run while its other
  // figures remain.
  ASSERT_TRUE((*s3)->PutObject(bucket, p + "2025-02-01_08-00-00/eval_metrics.csv", "model,MAE,MAPE_%\nlgbm,4,5\narima,6,7\n"));
  // The run is dated 2025-03-07, so its rows lie 0, 3 and -1 days ahead. The second date carries a
  // time part that must be ignored. The third has no row in macro_history either and must give no
  // point.
  ASSERT_TRUE((*s3)->PutObject(bucket, p + "2025-03-07_14-05-09/macro_forecasts.csv",
                               "target_date,demand_weight_index,supply_weight_index,families_served_index,"
                               "volunteer_demand_index\n2025-03-07,1,1,1,1\n2025-03-10 00:00:00,2,2,2,2\n2025-03-06,5,5,5,5\n"));
  // Lies directly under the prefix instead of in a run folder, so the run list must pass over it.
  ASSERT_TRUE((*s3)->PutObject(bucket, p + "stray.txt", "not a run"));
}

// The tests share one server process, and with it the inference breaker and the fake's request
// log. They therefore compare request counts with an earlier reading, and the test that opens the
// breaker has to come last.
class ForecastRoutes : public fixture::WorldTest<"forecastroutes", fixture::Server::suite> {
 public:
  static void SetUpTestSuite() {
    if (!fixture::servicesConfigured()) return;
    writeArchive();
    // Answers are built from the request, so the months and item ids that come back are those the
    // server sent.
    inference().build("/v1/forecast/2b", mltest::FakeInference::answer2B);
    inference().build("/v1/embed/items", [](const J&) { return J{{"pca_version", 1}, {"items", J::array()}}; });
    // The secret matches the fake's. The weather address is a loopback port where nothing is
    // expected to listen, so these tests run without weather data.
    world().startServer({{"ML_INFERENCE_URL", inference().url()},
                         {"ML_INTERNAL_SHARED_SECRET", "route-secret"},
                         {"ML_WEATHER_BASE_URL", "http://127.0.0.1:1"},
                         {"ML_FORECAST_CONTACT_EMAIL", "ml@foodbank.test"},
                         {"ML_OUTPUT_S3_URI", fmt::format("s3://{}/{}", AWSHelpers::ApplicationBucket(), archivePrefix())}});
  }

 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it has to be
    // checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
  }
  fixture::Tenant tenant(bool optIn, std::initializer_list<int64_t> perms = {kViewForecasts}) {
    auto t = world().tenant(perms);
    // The flag is written straight to the table, behind the server's back. Deleting the cached
    // foodbank entry afterwards makes the server read the new value; in the other order an old one
    // could be cached again in between.
    world().exec("UPDATE `{s}`.foodbank SET ml_opt_in = ? WHERE id = ?", optIn ? 1 : 0, t.fb);
    (void)core::GetRedis()->Do({"DEL", fmt::format("foodbank:meta:{}", t.fb)});
    return t;
  }
  testsupport::HttpResponse get(const fixture::Tenant& t, const std::string& path) {
    return world().client(t.staff).get(fmt::format("/api/{}/forecasts/{}", t.fb, path));
  }
  // Returns the id of the new row, which the callers use as the item id.
  int64_t item(int64_t fb, const std::string& name) {
    return world().exec("INSERT INTO `{s}`.items (fbID, name) VALUES (?, ?)", fb, name);
  }
};

TEST_F(ForecastRoutes, GateRefusesWithoutPermissionAndStoredRoutesRefuseOptedOut) {
  // Opted in but without the permission, so the 403 can come only from the permission check.
  auto noPerm = tenant(true, {});
  for (const char* path : {"shortTerm", "longTerm", "strategic"}) EXPECT_EQ(get(noPerm, path).status, 403) << path;
  // Here the permission is held and the opt-in is missing. The strategic route is not asked,
  // because it serves exactly these tenants.
  auto out = tenant(false);
  EXPECT_EQ(get(out, "shortTerm").status, 403);
  EXPECT_EQ(get(out, "longTerm").status, 403);
  EXPECT_EQ(get(out, "shortTerm").body, "");

  auto in = tenant(true);
  auto shortTerm = get(in, "shortTerm");
  ASSERT_EQ(shortTerm.status, 200) << shortTerm.body;
  // Having no stored forecasts is not an error: the answer is 200 with a null meta and an empty
  // list.
  EXPECT_EQ(json(shortTerm), (J{{"foodbank_id", in.fb}, {"meta", nullptr}, {"items", J::array()}}));
  // A month count that is not a number falls back to the default of 24.
  auto longTerm = json(get(in, "longTerm?months=abc"));
  EXPECT_EQ(longTerm["horizon_months"], 24);
  EXPECT_EQ(longTerm["total"], J::array());
}

TEST_F(ForecastRoutes, StoredForecastsReadBackWithMetaCategoriesAndHorizon) {
  auto t = tenant(true);
  auto& w = world();
  const int64_t beans = item(t.fb, "Beans"), rice = item(t.fb, "Rice");
  const int64_t canned = w.exec("INSERT INTO `{s}`.itemGroups (fbID, Name) VALUES (?, 'Canned')", t.fb);
  const int64_t later = w.exec("INSERT INTO `{s}`.itemGroups (fbID, Name) VALUES (?, 'Pantry')", t.fb);
  // Beans joins two groups, the higher id inserted first, so taking the first inserted row would
  // give Pantry. Rice joins none and must show a null category.
  w.exec("INSERT INTO `{s}`.item_itemGroups_JoinTable VALUES (?, ?), (?, ?)", beans, later, beans, canned);
  const int64_t reg = w.exec("INSERT INTO `{s}`.model_registry (model_tier, training_date, promoted_to_production, "
                             "regeneration_number, holdout_mape_score) VALUES ('Phase2B_Strat', '2026-01-02 03:04:05', 1, 8, NULL)");
  // Five months for three ids, the last of which has no row in items. Each row holds demand 1,
  // supply 2 and gap 0.5, so a month adds up to 3, 6 and 1.5.
  for (int m = 1; m <= 5; ++m) {
    for (int64_t id : {beans, rice, int64_t{999999}}) {
      w.exec("INSERT INTO `{s}`.forecast_monthly (foodbank_id, grain, ref_id, target_month, demand, supply, hunger_gap, "
             "model_registry_id, regeneration_number) VALUES (?, 'item', ?, ?, 1, 2, 0.5, ?, 8)",
             t.fb, id, fmt::format("2027-{:02d}-01", m), reg);
    }
  }
  // A row of another grain in the same month. It must stay out of the item list, which is checked
  // to hold three entries.
  w.exec("INSERT INTO `{s}`.forecast_monthly (foodbank_id, grain, ref_id, target_month, model_registry_id, "
         "regeneration_number) VALUES (?, 'category', 1, '2027-01-01', ?, 8)",
         t.fb, reg);
  // The later date is inserted first, so the order checked below must come from sorting by date.
  w.exec("INSERT INTO `{s}`.forecast_daily (foodbank_id, item_id, target_date, demand, shortfall_alert, "
         "model_registry_id, regeneration_number) VALUES (?, ?, '2027-01-02', 4, 2, ?, 8), (?, ?, '2027-01-01', 3, 0, ?, 8)",
         t.fb, beans, reg, t.fb, beans, reg);

  // The horizon cuts both the totals and each item's months: five are stored, three come back.
  auto lt = json(get(t, "longTerm?months=3"));
  EXPECT_EQ(lt["horizon_months"], 3);
  ASSERT_EQ(lt["total"].size(), 3U);
  EXPECT_EQ(lt["total"][0], (J{{"target_month", "2027-01"}, {"demand", 3.0}, {"supply", 6.0}, {"hunger_gap", 1.5}}));
  ASSERT_EQ(lt["items"].size(), 3U);
  EXPECT_EQ(lt["items"][0]["category"], "Canned");  // the lowest group id
  EXPECT_TRUE(lt["items"][1]["category"].is_null());
  EXPECT_EQ(lt["items"][2]["item_name"], "");  // the item no longer exists
  EXPECT_EQ(lt["items"][0]["months"].size(), 3U);
  EXPECT_EQ(lt["meta"]["model_tier"], "Phase2B_Strat");
  EXPECT_EQ(lt["meta"]["regeneration_number"], 8);
  EXPECT_EQ(lt["meta"]["training_date"], "2026-01-02T03:04:05Z");
  EXPECT_TRUE(lt["meta"]["holdout_mape_score"].is_null());
  // A horizon longer than the stored data is not padded; twelve months asked for give the five
  // there are.
  EXPECT_EQ(json(get(t, "longTerm?months=12"))["total"].size(), 5U);

  auto st = json(get(t, "shortTerm"));
  // Only Beans has daily rows, so Rice is absent instead of being listed with no days.
  ASSERT_EQ(st["items"].size(), 1U);
  EXPECT_EQ(st["items"][0]["days"][0]["target_date"], "2027-01-01");
  EXPECT_EQ(st["items"][0]["days"][1]["shortfall_alert"], true);  // a stored 2 reads as true
  EXPECT_FALSE(st["meta"].is_null());
}

TEST_F(ForecastRoutes, StrategicForecastIsCachedToTheEndOfTheLocalDay) {
  auto in = tenant(true);
  // The strategic route is for tenants outside ML; an opted-in one gets a 409 naming the endpoint
  // to use.
  auto conflict = get(in, "strategic");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(json(conflict), (J{{"error", "This foodbank is opted into ML; use the full forecast endpoint."},
                               {"use_endpoint", "forecasts/longTerm"}}));

  auto t = tenant(false);
  // tenant() cleared the cached entry before this change, so it is cleared once more for the new
  // zone to take effect.
  world().exec("UPDATE `{s}`.foodbank SET timezone = 'America/Vancouver' WHERE id = ?", t.fb);
  (void)core::GetRedis()->Do({"DEL", fmt::format("foodbank:meta:{}", t.fb)});
  // The item belongs to no group, which is why the only category expected below is Uncategorized.
  item(t.fb, "Beans");
  // The fake serves the whole suite, so the test counts from here and not from zero.
  const size_t before = inference().requests("/v1/forecast/2b").size();
  auto first = get(t, "strategic");
  ASSERT_EQ(first.status, 200) << first.body;
  auto body = json(first);
  EXPECT_EQ(body["model_version_2b"], "fake-2b");
  EXPECT_EQ(body["categories"][0]["category"], "Uncategorized");
  EXPECT_EQ(body["categories"][0]["months"].size(), 6U);
  EXPECT_EQ(body["opt_in_cta"]["contact_email"], "ml@foodbank.test");
  auto sent = inference().requests("/v1/forecast/2b");
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(J::parse(sent.back().body)["months"].size(), 6U);
  EXPECT_EQ(sent.back().header("x-internal-secret"), "route-secret");

  auto second = json(get(t, "strategic"));
  // The same generation time and an unchanged request count together show that the second answer
  // came from the cache.
  EXPECT_EQ(second["generated_at"], body["generated_at"]);
  EXPECT_EQ(inference().requests("/v1/forecast/2b").size(), before + 1);

  // The expected key and lifetime come from the function under forecasting itself, for the
  // tenant's zone. With the local date in the key, a new local day looks up a new key.
  const auto params = forecasting::optedOutCacheParamsAt(date::locate_zone("America/Vancouver"), base::Now());
  const std::string key = fmt::format("ml:forecast:opted_out:{}:{}", t.fb, params.localDate);
  auto pttl = core::GetRedis()->Do({"PTTL", key});
  ASSERT_TRUE(pttl);
  // PTTL counts down from the moment the server stored the entry, so five seconds are allowed for
  // the time since. An entry without expiry would read -1.
  EXPECT_NEAR(static_cast<double>(pttl->integer), static_cast<double>(params.ttl.count()), 5000.0);
}

TEST_F(ForecastRoutes, DashboardIsForOperatorStaffAndChecksItsParameters) {
  auto staff = world().signedIn();
  auto op = world().signedIn({.employee = true});
  // The leadTime path names a run that exists, so its 403 comes from the staff check and not from
  // a bad parameter.
  for (const char* path : {"forecast", "summary", "registry", "runs", "leadTime?run=2025-03-07_14-05-09"}) {
    EXPECT_EQ(world().client(staff).get(fmt::format("/api/mlDashboard/{}", path)).status, 403) << path;
  }
  auto c = world().client(op);
  // A malformed run name gives 400, while a well-formed one without a folder gives 500. A range
  // may be a single day, but its start may not lie after its end; a start in 2999 with no end is
  // refused too, whereas an end in 9999 is accepted.
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/api/mlDashboard/leadTime", 400},
      {"/api/mlDashboard/leadTime?run=2025-03-07", 400},
      {"/api/mlDashboard/leadTime?run=..%2Fsecret", 400},
      {"/api/mlDashboard/leadTime?run=2025-03-08_00-00-00", 500},  // no such folder
      {"/api/mlDashboard/predictedVsActual?from=2025-13-01", 400},
      {"/api/mlDashboard/predictedVsActual?from=2025-02-01&to=2025-01-01", 400},
      {"/api/mlDashboard/predictedVsActual?from=2999-01-01", 400},
      {"/api/mlDashboard/predictedVsActual?to=9999-12-31", 200},
      {"/api/mlDashboard/predictedVsActual?from=2025-01-01&to=2025-01-01", 200},
      {"/api/mlDashboard/accuracy?windowDays=0", 400},
      {"/api/mlDashboard/accuracy?windowDays=abc", 400},
      {"/api/mlDashboard/accuracy?windowDays=1000", 200},
  };
  for (const auto& k : cases) EXPECT_EQ(c.get(k.path).status, k.status) << k.path;

  auto& w = world();
  // Other tests of the suite leave registry rows behind; the summary of an empty database needs
  // both tables cleared.
  w.exec("DELETE FROM `{s}`.macro_history");
  w.exec("DELETE FROM `{s}`.model_registry");
  // Actuals to set against the 2025-03-07 run, which forecast 1 for that day and 2 for 2025-03-10.
  // The first index is then off by |1 - 1.5| = 0.5 and |2 - 1| = 1, the fourth on the later day by
  // |2 - 4| = 2.
  w.exec("INSERT INTO `{s}`.macro_history VALUES ('2025-03-07', 1.5, 1, 1, 1), ('2025-03-10', 1, 1, 1, 4)");
  auto empty = json(c.get("/api/mlDashboard/summary"));
  EXPECT_TRUE(empty["last_run_time"].is_null());
  EXPECT_EQ(empty["current_champions"], J::array());
  EXPECT_EQ(empty["forecast_stats"].size(), 4U);
  // The promoted entry has fractional seconds and valid weights; the newer one is not promoted and
  // its weights are not JSON.
  w.exec("INSERT INTO `{s}`.model_registry (model_tier, training_date, promoted_to_production, regeneration_number, "
         "evaluation_weights) VALUES ('Phase2A_Ops', '2025-03-01 00:00:00.5', 1, 2, ?), "
         "('Phase2A_Ops', '2025-03-02 00:00:00', 0, 3, 'oops')",
         std::string(R"({"w": 1})"));
  auto reg = json(c.get("/api/mlDashboard/registry"));
  ASSERT_EQ(reg["entries"].size(), 2U);
  EXPECT_EQ(reg["entries"][0]["training_date"], "2025-03-01T00:00:00.5Z");
  EXPECT_EQ(reg["entries"][0]["evaluation_weights"], (J{{"w", 1.0}}));
  // Weights that cannot be parsed become null and do not fail the whole list.
  EXPECT_TRUE(reg["entries"][1]["evaluation_weights"].is_null());
  ASSERT_EQ(reg["current_champions"].size(), 1U);
  // The last run is the newest training date whether or not it was promoted, so the second entry
  // decides.
  EXPECT_EQ(json(c.get("/api/mlDashboard/summary"))["last_run_time"], "2025-03-02T00:00:00Z");

  auto runs = c.get("/api/mlDashboard/runs");
  ASSERT_EQ(runs.status, 200) << runs.body;
  // Newest run first, including the one without metrics, and without the stray file.
  EXPECT_EQ(json(runs), J::parse(R"(["2025-03-07_14-05-09","2025-02-01_08-00-00","2025-01-05_08-00-00"])"));
  auto trend = json(c.get("/api/mlDashboard/evalTrend"));  // the run without metrics is left out
  ASSERT_EQ(trend.size(), 2U);
  // The models come in name order, arima before lgbm, while the points within a model run from the
  // oldest run to the newest.
  EXPECT_EQ(trend[1]["model"], "lgbm");
  EXPECT_EQ(trend[1]["points"][0]["run"], "2025-01-05_08-00-00");
  EXPECT_TRUE(trend[1]["points"][1]["wape"].is_null());
  auto lead = json(c.get("/api/mlDashboard/leadTime?run=2025-03-07_14-05-09"));
  ASSERT_EQ(lead.size(), 4U);
  // Two points for three forecast rows: days ahead are counted from the run's date, and 2025-03-06
  // is left out.
  EXPECT_EQ(lead[0]["points"], J::parse(R"([{"days_ahead":0,"abs_error":0.5},{"days_ahead":3,"abs_error":1.0}])"));
  EXPECT_EQ(lead[3]["points"][1]["abs_error"], 2.0);
}

// Last in the suite: it leaves the server's breaker open.
TEST_F(ForecastRoutes, StrategicAnswers500ForARefusalAnd503WhileTheServiceIsDown) {
  auto t = tenant(false);
  // A script takes precedence over the builder set for the suite and stays in force, so this
  // endpoint echoes no more requests from here on.
  inference().script("/v1/forecast/2b", {{400, R"({"error":"no"})", "application/json"}});
  EXPECT_EQ(get(t, "strategic").status, 500);
  inference().script("/v1/forecast/2b", {{503, "down", "text/plain"}});
  // Five failed calls in a row open the breaker. The 400 before them does not count towards the
  // five, being an answer from the service.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(t, "strategic").status, 503);
  const size_t sent = inference().requests("/v1/forecast/2b").size();
  auto refused = get(t, "strategic");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(inference().requests("/v1/forecast/2b").size(), sent);  // the breaker answered
  // Neither the refusal nor the outage may be cached, or the tenant would keep getting it until
  // its local day ends. The pattern covers whichever local date the key would carry.
  auto keys = core::GetRedis()->Do({"KEYS", fmt::format("ml:forecast:opted_out:{}:*", t.fb)});
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->elements.empty());
}

// A server whose own zone comes from TZ, on a clock set to 2027-03-31 15:00 UTC: 05:00 on 1 April
// in its zone (UTC+14), so its local month and dates are a day ahead of UTC's.
class ForecastServerZone : public fixture::WorldTest<"forecastzone", fixture::Server::suite> {
 public:
  static constexpr int64_t kServerNow = 1806505200;  // 2027-03-31T15:00:00Z
  // A fake of its own, with no secret, so the 503 script left on inference() cannot reach this
  // suite.
  static mltest::FakeInference& service() {
    static auto* f = new mltest::FakeInference();
    return *f;
  }
  static void SetUpTestSuite() {
    if (!fixture::servicesConfigured()) return;
    service().build("/v1/forecast/2b", mltest::FakeInference::answer2B);
    service().build("/v1/embed/items", [](const J&) { return J{{"pca_version", 1}, {"items", J::array()}}; });
    // The server adds this offset to the real time, so its clock keeps running from the chosen
    // instant. The seconds spent starting do no harm: the local date changes only 19 hours later
    // and the UTC date 9 hours later.
    const int64_t offset = kServerNow - std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch()).count();
    world().startServer({{"TZ", "Pacific/Kiritimati"},
                         {"FB_TEST_CLOCK_OFFSET_SECONDS", std::to_string(offset)},
                         {"ML_INFERENCE_URL", service().url()},
                         {"ML_WEATHER_BASE_URL", "http://127.0.0.1:1"}});
  }
};

TEST_F(ForecastServerZone, MonthlyRequestAndDashboardWindowFollowTheServersZone) {
  if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
  auto& w = world();
  auto t = w.tenant({kViewForecasts});
  // Opted out, because the strategic route answers 409 to a tenant that is opted in.
  w.exec("UPDATE `{s}`.foodbank SET ml_opt_in = 0 WHERE id = ?", t.fb);
  (void)core::GetRedis()->Do({"DEL", fmt::format("foodbank:meta:{}", t.fb)});
  w.exec("INSERT INTO `{s}`.items (fbID, name) VALUES (?, 'Beans')", t.fb);
  auto strategic = w.client(t.staff).get(fmt::format("/api/{}/forecasts/strategic", t.fb));
  ASSERT_EQ(strategic.status, 200) << strategic.body;
  auto sent = service().requests("/v1/forecast/2b");
  // This suite has its own fake and a single strategic call, so the count can be exact.
  ASSERT_EQ(sent.size(), 1U);
  const auto months = J::parse(sent.back().body)["months"];
  ASSERT_FALSE(months.empty());
  // In UTC it is still March, so a month taken from the UTC date would give 2027-03 here.
  EXPECT_EQ(months[0]["month"], "2027-04");
  EXPECT_EQ(months[0]["month_of_year"], 4);

  // The accuracy window reaches back three calendar years from the server's local date, 2027-04-01.
  w.exec("INSERT INTO `{s}`.macro_history VALUES ('2024-03-31', 1, 1, 1, 1), ('2024-04-01', 2, 2, 2, 2)");
  // Both dates have an actual and a prediction, so the start of the window alone decides. Counted
  // from the UTC date, 2027-03-31, it would let in 2024-03-31 and give two points.
  w.exec("INSERT INTO `{s}`.macro_predictions VALUES ('2024-03-31', 1, 1, 1, 1), ('2024-04-01', 2, 2, 2, 2)");
  auto op = w.signedIn({.employee = true});
  auto accuracy = w.client(op).get("/api/mlDashboard/accuracy");
  ASSERT_EQ(accuracy.status, 200) << accuracy.body;
  const auto demand = json(accuracy)[0];
  EXPECT_EQ(demand["index"], "demand");
  ASSERT_EQ(demand["points"].size(), 1U) << demand.dump();
  EXPECT_EQ(demand["points"][0]["target_date"], "2024-04-01");
}

// Two instances checking at start: one runs the batch (slowed by its inference calls), the other
// finds the lock taken; the stored forecasts then read back through the routes.
class ForecastBatchTwoInstances : public fixture::WorldTest<"forecastbatch"> {};

TEST_F(ForecastBatchTwoInstances, OneInstanceRunsTheOtherSkips) {
  if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
  auto& w = world();
  // Declared before the two server processes, so it is destroyed after them and they can reach it
  // until they end.
  mltest::FakeInference svc;
  svc.build("/v1/forecast/2a", mltest::FakeInference::answer2A);
  svc.build("/v1/forecast/2b", mltest::FakeInference::answer2B);
  svc.build("/v1/embed/items", [](const J&) { return J{{"pca_version", 1}, {"items", J::array()}}; });
  // The first 2A answer comes late, so that the second instance starts while the batch runs.
  svc.script("/v1/forecast/2a", {{200, "", "application/json", std::chrono::milliseconds(4000)}});
  // With the run hour at 0 the batch is due at whatever time of day the test runs, and the named
  // timer fires as soon as an instance starts.
  const fixture::ServerEnv env = {{"ML_INFERENCE_URL", svc.url()},
                                  {"ML_WEATHER_BASE_URL", "http://127.0.0.1:1"},
                                  {"ML_BATCH_RUN_HOUR_UTC", "0"},
                                  {"FB_TEST_RUN_TIMERS_AT_START", "mlForecastBatch"}};
  // The world's own server (no batch at start) seeds the tenant and serves the reads.
  w.startServer({{"ML_INFERENCE_URL", svc.url()}});
  ASSERT_TRUE(w.serverReady()) << w.serverOutput();
  auto t = w.tenant({kViewForecasts});
  // Sets the flag on each foodbank, not just this one, so the batch has a single tenant to work on
  // and the request counts below hold.
  w.exec("UPDATE `{s}`.foodbank SET ml_opt_in = IF(id = ?, 1, 0)", t.fb);
  const int64_t beans = w.exec("INSERT INTO `{s}`.items (fbID, name) VALUES (?, 'Beans')", t.fb);
  // One promoted model for each tier, with different regeneration numbers; the 2 read back at the
  // end shows that the monthly rows belong to the second.
  w.exec("INSERT INTO `{s}`.model_registry (model_tier, training_date, promoted_to_production, regeneration_number) "
         "VALUES ('Phase2A_Ops', '2026-01-01 00:00:00', 1, 1), ('Phase2B_Strat', '2026-01-01 00:00:00', 1, 2)");
  // Both keys may be left over from an earlier run. An old last-run date would also end the wait
  // below at once, before the batch had stored anything.
  for (const char* key : {forecasting::kBatchLastRunDateKey.data(), forecasting::kBatchLockKey.data()}) {
    (void)core::GetRedis()->Do({"DEL", key});
  }
  testsupport::ServerProcess a(w.serverOptions(env));
  ASSERT_TRUE(a.ready()) << a.stderrText();
  // A 2A request shows that the first instance is inside the batch and holds the lock. The second
  // is started only then, and has the 4 seconds of the late answer to find it taken.
  testsupport::eventually([&] { return !svc.requests("/v1/forecast/2a").empty(); });
  testsupport::ServerProcess b(w.serverOptions(env));
  ASSERT_TRUE(b.ready()) << b.stderrText();
  // The late answer was empty, so the first run fails its 2A decoding; the 2B rows are stored.
  testsupport::eventually(
      [&] { return static_cast<bool>(core::redis_detail::GetText(forecasting::kBatchLastRunDateKey, core::GetRedis())); });
  // The output of both processes is joined, so the checks do not depend on which instance ran the
  // batch.
  const std::string logs = a.stdoutText() + a.stderrText() + b.stdoutText() + b.stderrText();
  EXPECT_NE(logs.find("ML forecast batch lock held by another pod"), std::string::npos);
  EXPECT_NE(logs.find("ML forecast batch complete"), std::string::npos);
  // One row for each of 24 months for the single item, stored despite the failed 2A step.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM `{s}`.forecast_monthly WHERE foodbank_id = ? AND ref_id = ?", t.fb, beans), 24);
  auto lt = json(w.client(t.staff).get(fmt::format("/api/{}/forecasts/longTerm?months=2", t.fb)));
  EXPECT_EQ(lt["items"][0]["item_id"], beans);
  EXPECT_EQ(lt["items"][0]["months"].size(), 2U);
  EXPECT_EQ(lt["meta"]["regeneration_number"], 2);
  // It also shows that an answer that cannot be decoded is not asked for again.
  EXPECT_EQ(svc.requests("/v1/forecast/2a").size(), 1U);  // one batch ran
  // The world's server was given this fake's address too, so it is stopped before svc goes out of
  // scope.
  w.stopServer();
}

}  // namespace
