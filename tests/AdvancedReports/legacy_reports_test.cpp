// What stays of the first report engine, through the real binary: the download of finished runs
// from their own bucket, the schedule list, edit and delete with the next run in the food bank's
// zone, the retired schedule creation, and the registration of the reporting views at start.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "AWSHelpers/s3_helper.h"
#include "AdvancedReports/advanced_reports.h"
#include "base/clock.h"
#include "support/eventually.h"
#include "support/fixture.h"
#include "support/server_process.h"

namespace legacy_reports_test {

using fixture::uniqueName;
using Json = nlohmann::ordered_json;

// Monday 21 December 2026, 09:00:00 in Chicago.
constexpr int64_t kMondayNine = 1797865200;
constexpr int64_t kWeek = 7 * 86400;

TEST(LegacyCronNextRun, TheCurrentMinuteNeverCounts) {
  const auto* chicago = date::locate_zone("America/Chicago");
  const std::pair<int64_t, int64_t> cases[] = {
      {kMondayNine, kMondayNine + kWeek},       // exactly 09:00:00
      {kMondayNine - 1, kMondayNine},           // a second before
      {kMondayNine + 59, kMondayNine + kWeek},  // inside the matching minute
  };
  AdvancedReports::ReportCronDetails monday{.Minute = "0", .Hour = "9", .Day = "*", .Month = "*", .Weekday = "1"};
  for (auto [now, next] : cases) {
    base::SetOffsetForTest(std::chrono::seconds(now) - base::Now().time_since_epoch());
    auto got = monday.NextRun(chicago);
    base::SetOffsetForTest(std::chrono::nanoseconds(0));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, next) << now;
  }
  AdvancedReports::ReportCronDetails bad{.Minute = "61", .Hour = "*", .Day = "*", .Month = "*", .Weekday = "*"};
  EXPECT_FALSE(bad.NextRun(chicago));
}

TEST(LegacyDataSources, NamesAndTypes) {
  EXPECT_EQ(AdvancedReports::dataSourceName("FamiliesDataSource"), "Families");
  EXPECT_EQ(AdvancedReports::dataSourceName("ADataSourceBDataSource"), "AB");
  const std::pair<const char*, const char*> types[] = {
      {"int", "int"},     {"long", "int"},       {"bigint", "unix_time"}, {"datetime", "unix_time"},
      {"float", "float"}, {"double", "float"},   {"decimal", "float"},    {"tinyint", "bool"},
      {"varchar", "string"}, {"text", "string"}, {"date", "date"},       {"INT", "INT"}};
  for (auto [db, reg] : types) EXPECT_EQ(AdvancedReports::dataSourceColumnType(db), reg) << db;
}

// The server's clock stands a few seconds after Monday 09:00 in Chicago; it runs in Asia/Tokyo.
class LegacyReports : public fixture::WorldTest<"legacy_reports", fixture::Server::suite> {
 protected:
  static void SetUpTestSuite() {
    const int64_t offset = kMondayNine - base::NowUnix();
    world().startServer({{"TZ", "Asia/Tokyo"}, {"FB_TEST_CLOCK_OFFSET_SECONDS", std::to_string(offset)}});
  }
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    t = world().tenant({69, 70});
    world().exec("UPDATE `{s}`.foodbank SET timezone = 'America/Chicago' WHERE id = ?", t.fb);
    other = world().tenant({69, 70});
    tmpl = templateOf(t.fb, "Quarterly \"Board\"\nReport");
    theirTmpl = templateOf(other.fb, "Theirs");
  }
  int64_t templateOf(int64_t fb, const std::string& name) const {
    return world().exec(
        "INSERT INTO `{s}`.report_templates (foodbankID, createdByID, created_at, name, pages, description) "
        "VALUES (?, 1, '2024-03-01 00:00:00', ?, ?, '')",
        fb, name, R"([{"page_id":1,"page_number":1}])");
  }
  int64_t runOf(int64_t templateID, const std::string& bucket, const std::string& key, int status = 0,
                const std::string& args = R"({"queryArgs":{"3":{"args":{"0":5},"dataSourceBinding_id":3}},"emailList":[]})") const {
    return world().exec(
        "INSERT INTO `{s}`.report_run (template_id, reportPath, reportBucket, created_at, ranBy, public, args, status) "
        "VALUES (?, ?, ?, '2024-03-05 06:00:00', 1, 0, ?, ?)",
        templateID, key, bucket, args, status);
  }
  int64_t cronOf(int64_t templateID, int64_t lastRun = 0) const {
    return world().exec(
        "INSERT INTO `{s}`.report_cron (reportID, cron, public, emailDetails, lastRun, nextRun, createdByID) "
        "VALUES (?, ?, 0, 'null', ?, 0, 42)",
        templateID, R"({"minute":"5","hour":"*","dayOfMonth":"*","month":"*","dayOfWeek":"*"})", lastRun);
  }
  fixture::Client staff() const { return world().client(t.staff); }
  std::string base() const { return fmt::format("/api/{}/reports", t.fb); }

  fixture::Tenant t, other;
  int64_t tmpl = 0, theirTmpl = 0;
};

TEST_F(LegacyReports, DownloadsAFinishedRunFromItsOwnBucket) {
  // The application bucket is not the report bucket the server is set up with.
  const std::string key = "legacy/" + uniqueName("run") + ".pdf";
  ASSERT_TRUE(AWSHelpers::UploadFileToS3("%PDF-legacy", key));
  const std::string bucket = AWSHelpers::ApplicationBucket();
  const int64_t run = runOf(tmpl, bucket, key);
  auto res = staff().get(fmt::format("{}/run/{}/download", base(), run));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "%PDF-legacy");
  EXPECT_EQ(res.header("Content-Type"), "application/pdf");
  // Quoted, without the name's quote; the creation time in the server's zone.
  EXPECT_EQ(res.header("Content-Disposition"),
            "inline; filename=\"Quarterly Board Report_2024-03-05 15:00:00 +0900 JST.pdf\"");

  struct Case {
    std::string what;
    std::string id;
    int status;
  } cases[] = {
      {"not finished", std::to_string(runOf(tmpl, bucket, key, 2)), 400},
      {"another food bank's", std::to_string(runOf(theirTmpl, bucket, key)), 400},
      {"not a number", "abc", 400},
      {"no such run", std::to_string(fixture::freshID()), 500},
      {"arguments of another shape", std::to_string(runOf(tmpl, bucket, key, 0, R"({"queryArgs":{"x":{}}})")), 500},
      {"arguments not JSON", std::to_string(runOf(tmpl, bucket, key, 0, "not json")), 500},
      {"object missing", std::to_string(runOf(tmpl, bucket, key + ".gone")), 500},
      // An empty path would be the bucket itself, whose listing is no report.
      {"no report path", std::to_string(runOf(tmpl, bucket, "")), 500},
      {"no report bucket", std::to_string(runOf(tmpl, "", key)), 500},
  };
  for (const auto& c : cases) {
    auto r = staff().get(fmt::format("{}/run/{}/download", base(), c.id));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, "") << c.what;
  }
  auto scheduler = world().tenant({70});
  EXPECT_EQ(world().client(scheduler.staff).get(fmt::format("/api/{}/reports/run/{}/download", scheduler.fb, run)).status,
            403);
}

TEST_F(LegacyReports, SchedulesListEditAndDelete) {
  EXPECT_EQ(staff().get(fmt::format("{}/cron/{}/list", base(), tmpl)).body, "[]");
  const int64_t cron = cronOf(tmpl, 0);
  auto list = staff().get(fmt::format("{}/cron/{}/list", base(), tmpl));
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body,
            fmt::format(R"([{{"id":{},"report_id":{},"cron":{{"minute":"5","hour":"*","dayOfMonth":"*","month":"*",)"
                        R"("dayOfWeek":"*"}},"email":null,"public":false,"createdBy":42}}])",
                        cron, tmpl));
  EXPECT_EQ(staff().get(fmt::format("{}/cron/{}/list", base(), theirTmpl)).status, 400);
  EXPECT_EQ(staff().get(fmt::format("{}/cron/x/list", base())).status, 400);
  EXPECT_EQ(staff().get(fmt::format("{}/cron/{}/list", base(), fixture::freshID())).status, 500);

  const Json monday = {{"minute", "0"}, {"hour", "9"}, {"dayOfMonth", "*"}, {"month", "*"}, {"dayOfWeek", "1"}};
  const std::string update = fmt::format("{}/cron/{}/update", base(), cron);
  // Edited a few seconds after Monday 09:00 in Chicago: the next Monday.
  auto edit = staff().call("POST", update,
                           Json{{"id", 999},
                                {"report_id", tmpl},
                                {"cron", monday},
                                {"email", {{"subject", "s"}, {"body", "b"}, {"emailList", {"a@example.org"}}}},
                                {"public", true},
                                {"unknown", 1}});
  ASSERT_EQ(edit.status, 202) << edit.body;
  EXPECT_EQ(edit.body, "");
  EXPECT_EQ(world().count("SELECT nextRun FROM `{s}`.report_cron WHERE id = ?", cron), kMondayNine + kWeek);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.report_cron WHERE id = ? AND reportID = ? AND createdByID = 42 "
                          "AND public = 1 AND lastRun = 0",
                          cron, tmpl),
            1);
  auto listed = fixture::json(staff().get(fmt::format("{}/cron/{}/list", base(), tmpl)));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].contains("lastRun"));
  EXPECT_EQ(listed[0]["email"]["emailList"][0], "a@example.org");

  struct Case {
    std::string what;
    fixture::Body body;
    int status;
  } refusals[] = {
      {"no expression", Json{{"report_id", tmpl}}, 400},
      {"another food bank's template", Json{{"report_id", theirTmpl}, {"cron", monday}}, 400},
      {"not JSON", fixture::Body("{"), 400},
      {"a field of the wrong type", Json{{"report_id", tmpl}, {"cron", monday}, {"public", "yes"}}, 400},
      {"an expression the evaluator refuses",
       Json{{"report_id", tmpl}, {"cron", {{"minute", "61"}, {"hour", "*"}, {"dayOfMonth", "*"}, {"month", "*"},
                                           {"dayOfWeek", "*"}}}},
       400},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(staff().call("POST", update, c.body).status, c.status) << c.what;
  }
  EXPECT_EQ(world().count("SELECT nextRun FROM `{s}`.report_cron WHERE id = ?", cron), kMondayNine + kWeek);

  // Zones: none is UTC, an unknown one is refused.
  world().exec("UPDATE `{s}`.foodbank SET timezone = '' WHERE id = ?", t.fb);
  ASSERT_EQ(staff().call("POST", update, Json{{"report_id", tmpl}, {"cron", monday}}).status, 202);
  EXPECT_EQ(world().count("SELECT nextRun FROM `{s}`.report_cron WHERE id = ?", cron), kMondayNine + kWeek - 6 * 3600);
  world().exec("UPDATE `{s}`.foodbank SET timezone = 'Mars/Olympus' WHERE id = ?", t.fb);
  EXPECT_EQ(staff().call("POST", update, Json{{"report_id", tmpl}, {"cron", monday}}).status, 400);

  // Another food bank's schedule, then delete twice.
  const int64_t theirs = cronOf(theirTmpl);
  EXPECT_EQ(staff().call("POST", fmt::format("{}/cron/{}/update", base(), theirs), Json{{"report_id", tmpl}}).status,
            400);
  EXPECT_EQ(staff().call("DELETE", fmt::format("{}/cron/{}/delete", base(), theirs)).status, 400);
  auto del = staff().call("DELETE", fmt::format("{}/cron/{}/delete", base(), cron));
  EXPECT_EQ(del.status, 202);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.report_cron WHERE id = ?", cron), 0);
  EXPECT_EQ(staff().call("DELETE", fmt::format("{}/cron/{}/delete", base(), cron)).status, 500);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.report_cron WHERE id = ?", theirs), 1);
}

TEST_F(LegacyReports, ScheduleCreationIsRetired) {
  auto res = staff().call("POST", base() + "/cron", Json{{"anything", true}});
  EXPECT_EQ(res.status, 410);
  EXPECT_EQ(res.body, "{\"error\":\"V1 reports are retired \u2014 use Advanced Reports V2\"}");
  auto viewer = world().tenant({69});
  EXPECT_EQ(world().client(viewer.staff).call("POST", fmt::format("/api/{}/reports/cron", viewer.fb)).status, 403);
}

// Registration of the reporting views of the schema FoodBank, which the suite creates.
class LegacyDataSourceRegistration : public fixture::WorldTest<"legacy_datasources"> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    prefix = "t" + std::to_string(fixture::freshID());
    sql("CREATE DATABASE IF NOT EXISTS FoodBank");
    sql(fmt::format("CREATE TABLE FoodBank.{}_rows (i INT NOT NULL, b BIGINT NULL, s VARCHAR(10) NULL, d DATE NULL, "
                    "f DOUBLE NOT NULL, t TINYINT NULL)",
                    prefix));
    sql(fmt::format("CREATE VIEW FoodBank.{0}DataSource AS SELECT i, b, s, d, f, t FROM FoodBank.{0}_rows", prefix));
    sql(fmt::format("CREATE VIEW FoodBank.{0}DataSourceXDataSource AS SELECT i FROM FoodBank.{0}_rows", prefix));
    sql(fmt::format("CREATE VIEW FoodBank.{0}Other AS SELECT i FROM FoodBank.{0}_rows", prefix));
  }
  void TearDown() override {
    if (prefix.empty()) return;
    for (const char* v : {"DataSource", "DataSourceXDataSource", "Other"}) {
      sql(fmt::format("DROP VIEW IF EXISTS FoodBank.{}{}", prefix, v));
    }
    sql(fmt::format("DROP TABLE IF EXISTS FoodBank.{}_rows", prefix));
  }
  static void sql(const std::string& text) {
    auto db = database::GetDB(false);
    ASSERT_TRUE(db);
    auto r = (*db)->Exec(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
  }
  // Waits for the start-up task to have registered our views.
  bool registered(const fixture::World& w, int64_t expected) const {
    for (int i = 0; i < 600; ++i) {
      if (w.count("SELECT COUNT(*) FROM `{s}`.report_dataSources WHERE name IN (?, ?)", prefix, prefix + "X") >=
          expected) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string prefix;
};

TEST_F(LegacyDataSourceRegistration, RegistersOnceAndSkipsOnTheNextStart) {
  auto& w = world();
  {
    testsupport::ServerProcess server(w.serverOptions());
    ASSERT_TRUE(server.ready()) << server.stdoutText();
    ASSERT_TRUE(registered(w, 2)) << server.stdoutText() << server.stderrText();
    // The log lines may reach the output after the rows are written.
    std::string out;
    testsupport::eventually([&] {
      out = server.stdoutText() + server.stderrText();
      return out.find("Creating data source " + prefix) != std::string::npos &&
             out.find("Found and updated ") != std::string::npos;
    });
    EXPECT_NE(out.find("Creating data source " + prefix), std::string::npos) << out;
    EXPECT_NE(out.find("Found and updated "), std::string::npos) << out;
  }
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  std::string schema;
  int64_t enabled = -1;
  ASSERT_TRUE((*db)->QueryRow(fmt::format("SELECT schema_definition, enabled FROM `{}`.report_dataSources WHERE name = ?",
                                          w.schema()),
                              prefix)
                  .Scan(schema, enabled));
  EXPECT_EQ(enabled, 0);
  const Json s = Json::parse(schema);
  EXPECT_EQ(s["required_permissions"], Json::array({50}));
  EXPECT_EQ(s["viewName"], prefix + "DataSource");
  const std::vector<std::tuple<std::string, std::string, bool>> columns = {
      {"i", "int", false},   {"b", "unix_time", true}, {"s", "string", true},
      {"d", "date", true},   {"f", "float", false},    {"t", "bool", true}};
  ASSERT_EQ(s["columns"].size(), columns.size()) << schema;
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& [name, type, nullable] = columns[i];
    EXPECT_EQ(s["columns"][i]["name"], name);
    EXPECT_EQ(s["columns"][i]["type"], type) << name;
    EXPECT_EQ(s["columns"][i]["nullable"], nullable) << name;
    EXPECT_EQ(s["columns"][i]["queryable"], true);
  }
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM `{s}`.report_dataSources WHERE name = ?", prefix + "Other"), 0);

  // A second start keeps what the first registered.
  w.exec("UPDATE `{s}`.report_dataSources SET enabled = 1, schema_definition = ? WHERE name = ?", R"({"columns":[]})",
         prefix);
  {
    testsupport::ServerProcess server(w.serverOptions());
    ASSERT_TRUE(server.ready());
    bool skipped = false;
    for (int i = 0; i < 600 && !skipped; ++i) {
      skipped = (server.stdoutText() + server.stderrText()).find("Data source " + prefix + " exists, skipping...") !=
                std::string::npos;
      if (!skipped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(skipped) << server.stdoutText();
  }
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM `{s}`.report_dataSources WHERE name = ? AND enabled = 1 AND "
                    "schema_definition = ?",
                    prefix, R"({"columns":[]})"),
            1);
}

TEST_F(LegacyDataSourceRegistration, TwoInstancesStartingTogetherLeaveOneRowPerName) {
  fixture::World race("legacy_datasources_race");
  if (!race.skipReason().empty()) GTEST_SKIP() << race.skipReason();
  auto opts = race.serverOptions();
  std::unique_ptr<testsupport::ServerProcess> a, b;
  std::thread ta([&] { a = std::make_unique<testsupport::ServerProcess>(opts); });
  std::thread tb([&] { b = std::make_unique<testsupport::ServerProcess>(opts); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a->ready() && b->ready());
  ASSERT_TRUE(registered(race, 2));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(race.count("SELECT COUNT(*) FROM `{s}`.report_dataSources WHERE name = ?", prefix), 1);
  EXPECT_EQ(race.count("SELECT COUNT(*) FROM `{s}`.report_dataSources WHERE name = ?", prefix + "X"), 1);
}

}  // namespace legacy_reports_test
