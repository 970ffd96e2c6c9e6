// The report heartbeat on two instances of the binary sharing one schema: catalogue seeding at
// once, the reaper's pruning, requeues and failures, and schedules firing once per due time.
// Staleness comes from old update times written into the rows; the passes run on the servers'
// own 15-second ticks.
#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "AdvancedReports/v2/routes/reports_support.h"
#include "AdvancedReports/v2/reports_v2.h"
#include "support/server_process.h"

namespace advreports_test {

using fixture::json;

class ReportsV2Heartbeat : public fixture::WorldTest<"reports_v2_beat"> {
 protected:
  static fixture::fakes::FakeSESv1* ses;
  static std::unique_ptr<testsupport::ServerProcess> second;

  static void SetUpTestSuite() {
    useReportRedisDB();
    ses = newSESFake();
    if (!world().skipReason().empty()) return;
    clearQueues();
    // Both instances start together, so that both seed the catalogue at once.
    auto opts = world().serverOptions(reportServerEnv(*ses));
    opts.waitUntilReady = false;
    second = std::make_unique<testsupport::ServerProcess>(opts);
    world().startServer(reportServerEnv(*ses));
    waitForSecond();
  }
  static void TearDownTestSuite() {
    second.reset();
    world().stopServer();
    delete ses;
    ses = nullptr;
  }
  static void waitForSecond() {
    eventually([] {
      auto r = testsupport::httpDo(second->publicPort(), HttpRequest{.target = "/api/nonexistent"}, 1000);
      return r.has_value();
    }, 180);
  }
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fixture::clearLoginFailures();
    clearQueues();
  }

  fixture::Tenant reportTenant(std::initializer_list<int64_t> perms, std::string zone = "") {
    fixture::Tenant t = world().tenant(perms);
    // A set-up food bank has a default row for every permission; the check reads them.
    world().denyByDefault(t.fb, {49, 50, 69, 70});
    world().exec("INSERT INTO {s}.featureFlags (foodbankID, name, value) VALUES (?, 'advancedReportsEnabled', 1)",
                 t.fb);
    if (!zone.empty()) world().exec("UPDATE {s}.foodbank SET timezone = ? WHERE id = ?", zone, t.fb);
    return t;
  }
  HttpResponse call(const fixture::Tenant& t, const std::string& method, const std::string& path,
                    const fixture::Body& body = {}) {
    return world().client(t.staff).call(method, fmt::format("/api/{}/reports/v2{}", t.fb, path), body);
  }
  int64_t templateFor(const fixture::Tenant& t) {
    return world().exec(
        "INSERT INTO {s}.report_v2_templates (foodbank_id, created_by_id, name, description, default_time_range) "
        "VALUES (?, ?, 'Beat', '', '{{}}')",
        t.fb, t.staff.id);
  }
  // A run row as the generator left it: its status, attempt and minutes since its last sign of life.
  int64_t staleRun(const fixture::Tenant& t, int64_t tmpl, int status, int attempt, int minutesSilent) {
    return world().exec(
        "INSERT INTO {s}.report_v2_runs (template_id, foodbank_id, ran_by, status, report_path, report_bucket, "
        "email_list, updated_at, retry_count) VALUES (?, ?, ?, ?, 'p', 'b', '[\"ops@example.org\"]', "
        "NOW(6) - INTERVAL ? MINUTE, ?)",
        tmpl, t.fb, t.staff.id, status, minutesSilent, attempt);
  }
  int64_t field(const char* column, int64_t runID) {
    return world().count(fmt::format("SELECT {} FROM {{s}}.report_v2_runs WHERE id = ?", column), runID);
  }
  static void pushRunning(const std::string& entry) {
    ASSERT_TRUE(core::GetRedis()->Do({"LPUSH", kRunningQueue, entry}));
  }
};
fixture::fakes::FakeSESv1* ReportsV2Heartbeat::ses = nullptr;
std::unique_ptr<testsupport::ServerProcess> ReportsV2Heartbeat::second;

TEST_F(ReportsV2Heartbeat, BothInstancesSeedTheCatalogueAndKeepItsIds) {
  auto ids = [&] {
    std::map<std::string, int64_t> out;
    auto db = database::GetDB(false);
    auto rows = (*db)->Query(fmt::format("SELECT query_key, id FROM `{}`.report_v2_component_catalog", world().schema()));
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      std::string key;
      int64_t id = 0;
      EXPECT_TRUE(rows->Scan(key, id));
      out[key] = id;
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return ids().size() == 50; }, 60));
  const auto before = ids();
  // Ids follow the seed order (the instance that lost the race may have used up some numbers).
  int64_t last = 0;
  for (const auto& e : AdvancedReportsV2::catalogSeed()) {
    EXPECT_GT(before.at(e.QueryKey), last) << e.QueryKey;
    last = before.at(e.QueryKey);
  }
  second.reset();
  second = std::make_unique<testsupport::ServerProcess>(world().serverOptions(reportServerEnv(*ses)));
  ASSERT_TRUE(second->ready()) << second->stderrText();
  EXPECT_EQ(ids(), before);
}

TEST_F(ReportsV2Heartbeat, ReaperPrunesRequeuesOnceAndFailsExhaustedRuns) {
  auto t = reportTenant({50});
  const int64_t tmpl = templateFor(t);
  const int64_t fresh = staleRun(t, tmpl, 2, 0, 10);
  const int64_t stale = staleRun(t, tmpl, 2, 0, 16);
  const int64_t exhausted = staleRun(t, tmpl, 2, 3, 30);
  const int64_t done = staleRun(t, tmpl, 0, 0, 60);
  for (int64_t id : {fresh, stale, exhausted, done}) pushRunning(std::to_string(id));
  pushRunning("abc");
  pushRunning("99999999");

  ASSERT_TRUE(eventually([&] {
    return field("retry_count", stale) == 1 && field("status", exhausted) == -1 && listEntries(kRunningQueue).size() == 1;
  }, 45)) << "running list: " << fmt::format("{}", fmt::join(listEntries(kRunningQueue), ","));

  // Two instances reaped the same entries: the stale run was requeued once and queued once.
  EXPECT_EQ(field("status", stale), 1);
  EXPECT_EQ(occurrences(kMainQueue, stale), 1u);
  EXPECT_EQ(listEntries(kRunningQueue), std::vector<std::string>{std::to_string(fresh)});
  EXPECT_EQ(field("retry_count", fresh), 0);
  EXPECT_EQ(field("retry_count", exhausted), 4);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.report_v2_runs WHERE id = ? AND completed_at IS NOT NULL AND "
                          "error_message = 'abandoned after 3 retries'",
                          exhausted),
            1);
  EXPECT_EQ(occurrences(kMainQueue, exhausted), 0u);

  // The old attempt of the requeued run is stale from now on.
  auto old = internalCall(world().server().internalAPIPort(), "POST", fmt::format("/runs/{}/status", stale),
                          R"({"attempt":0,"stage":1,"terminal":"success"})");
  EXPECT_EQ(old.status, 409);

  // One failure e-mail for the exhausted run, with its stored reason.
  auto failureMails = [&] {
    std::vector<Json> out;
    for (const auto& c : ses->calls("SendTemplatedEmail")) {
      if (c.params.at("Template") != "report_error_v2") continue;
      auto data = Json::parse(c.params.at("TemplateData"));
      if (data["id"] == exhausted) out.push_back(data);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return failureMails().size() == 1; }, 20));
  EXPECT_EQ(failureMails()[0]["error_message"], "abandoned after 3 retries");
  EXPECT_EQ(failureMails()[0]["status"], -1);
}

TEST_F(ReportsV2Heartbeat, QueuedRunOnNoListIsPushedAgain) {
  auto t = reportTenant({50});
  const int64_t tmpl = templateFor(t);
  const int64_t lost = staleRun(t, tmpl, 1, 0, 20);
  const int64_t waiting = staleRun(t, tmpl, 1, 0, 20);
  ASSERT_TRUE(core::GetRedis()->Do({"LPUSH", kMainQueue, std::to_string(waiting)}));
  ASSERT_TRUE(eventually([&] { return occurrences(kMainQueue, lost) == 1; }, 45));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(occurrences(kMainQueue, lost), 1u);
  EXPECT_EQ(occurrences(kMainQueue, waiting), 1u);
}

TEST_F(ReportsV2Heartbeat, SchedulesAreSavedInTheFoodBanksZoneAndFireOncePerDueTime) {
  auto t = reportTenant({70}, "America/Chicago");
  const int64_t tmpl = templateFor(t);
  const std::string crons = fmt::format("/templates/{}/crons", tmpl);
  Json monday{{"cron_expression", {{"minute", "0"}, {"hour", "8"}, {"dayOfMonth", "*"}, {"month", "*"}, {"dayOfWeek", "1"}}},
              {"time_range", nullptr},
              {"email_list", Json::array({"ops@example.org"})},
              {"enabled", true}};
  auto created = call(t, "POST", crons, monday);
  ASSERT_EQ(created.status, 201) << created.body;
  auto cron = json(created);
  EXPECT_EQ(cron["time_range"], nullptr);
  EXPECT_EQ(cron["cron_expression"].dump(),
            R"({"minute":"0","hour":"8","dayOfMonth":"*","month":"*","dayOfWeek":"1"})");
  const auto next = date::make_zoned(date::locate_zone("America/Chicago"),
                                     date::sys_seconds{std::chrono::seconds{cron["next_run"].get<int64_t>()}});
  const auto local = next.get_local_time();
  EXPECT_EQ(date::weekday{date::floor<date::days>(local)}, date::Monday);
  EXPECT_EQ(date::format("%H:%M:%S", local), "08:00:00");
  EXPECT_GT(cron["next_run"].get<int64_t>(), std::time(nullptr));

  Json bad = monday;
  bad["cron_expression"]["hour"] = "25";
  auto refused = call(t, "POST", crons, bad);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json(refused)["error"].get<std::string>().rfind("invalid cron_expression: ", 0), 0u) << refused.body;
  EXPECT_EQ(call(t, "POST", "/templates/999999/crons", monday).status, 404);

  // An update with the stored values answers the schedule; another template's path reaches it too.
  const int64_t cronID = cron["id"];
  auto same = call(t, "PUT", fmt::format("/templates/{}/crons/{}", tmpl, cronID), monday);
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(json(same)["enabled"], true);
  Json disabled = monday;
  disabled.erase("enabled");
  EXPECT_EQ(json(call(t, "PUT", fmt::format("/templates/0/crons/{}", cronID), disabled))["enabled"], false);
  EXPECT_EQ(json(call(t, "GET", crons)).size(), 1u);

  // Due now, with a stored period: one run in the whole cluster, by the schedule's creator.
  Json period = monday;
  period["time_range"] = Json::parse(R"({"mode":"offset","start_offset":{"value":-7,"unit":"day","snap":"start"},)"
                                     R"("end_offset":{"value":-1,"unit":"day","snap":"end"}})");
  ASSERT_EQ(call(t, "PUT", fmt::format("/templates/{}/crons/{}", tmpl, cronID), period).status, 200);
  world().exec("UPDATE {s}.report_v2_crons SET next_run = UNIX_TIMESTAMP() - 60 WHERE id = ?", cronID);
  auto runs = [&] {
    return world().count("SELECT COUNT(*) FROM {s}.report_v2_runs WHERE template_id = ? AND ran_by = ?", tmpl,
                         t.staff.id);
  };
  ASSERT_TRUE(eventually([&] { return runs() == 1; }, 45));
  std::this_thread::sleep_for(std::chrono::seconds(16));  // a further pass of each instance
  EXPECT_EQ(runs(), 1);
  EXPECT_GT(world().count("SELECT last_run FROM {s}.report_v2_crons WHERE id = ?", cronID), 0);
  EXPECT_GT(world().count("SELECT next_run FROM {s}.report_v2_crons WHERE id = ?", cronID), std::time(nullptr));
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.report_v2_runs WHERE template_id = ? AND time_range_input IS NOT "
                          "NULL AND resolved_range_start IS NOT NULL AND email_list = '[\"ops@example.org\"]'",
                          tmpl),
            1);

  // A period that can never resolve leaves the schedule due and fires nothing; a deleted
  // template's schedule is never due.
  world().exec("UPDATE {s}.report_v2_crons SET next_run = UNIX_TIMESTAMP() - 60, time_range = 'null' WHERE id = ?",
               cronID);
  std::this_thread::sleep_for(std::chrono::seconds(16));
  EXPECT_EQ(runs(), 1);
  EXPECT_LE(world().count("SELECT next_run FROM {s}.report_v2_crons WHERE id = ?", cronID), std::time(nullptr));
  world().exec("UPDATE {s}.report_v2_crons SET time_range = NULL WHERE id = ?", cronID);
  world().exec("UPDATE {s}.report_v2_templates SET deleted_at = 1 WHERE id = ?", tmpl);
  std::this_thread::sleep_for(std::chrono::seconds(16));
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(call(t, "DELETE", fmt::format("/templates/{}/crons/{}", tmpl, cronID)).status, 204);
  EXPECT_EQ(call(t, "DELETE", fmt::format("/templates/{}/crons/{}", tmpl, cronID)).status, 404);
  EXPECT_EQ(runs(), 1) << "deleting a schedule keeps its runs";
}

TEST_F(ReportsV2Heartbeat, FortyOneDueSchedulesFireAsFortyThenOne) {
  second.reset();  // one instance, so that each pass is one read of at most 40
  auto t = reportTenant({70}, "UTC");
  const int64_t tmpl = templateFor(t);
  // The schedules' daily hour is half a day away, so that their next firing never comes due again
  // while the test runs.
  const auto utcHour = date::floor<std::chrono::hours>(std::chrono::system_clock::now()) -
                       date::floor<date::days>(std::chrono::system_clock::now());
  const std::string expression = fmt::format(
      R"({{"minute":"0","hour":"{}","dayOfMonth":"*","month":"*","dayOfWeek":"*"}})", (utcHour.count() + 12) % 24);
  for (int i = 0; i < 41; ++i) {
    world().exec(
        "INSERT INTO {s}.report_v2_crons (template_id, foodbank_id, created_by_id, cron_expression, enabled, next_run) "
        "VALUES (?, ?, ?, ?, 1, UNIX_TIMESTAMP() - 100 + ?)",
        tmpl, t.fb, t.staff.id, expression, i);
  }
  auto runs = [&] { return world().count("SELECT COUNT(*) FROM {s}.report_v2_runs WHERE template_id = ?", tmpl); };
  ASSERT_TRUE(eventually([&] { return runs() == 41; }, 50)) << runs();
  // The first 40 came in one pass, the last in the next one, 15 seconds later.
  const int64_t spreadOfFirst40 = world().count(
      "SELECT TIMESTAMPDIFF(SECOND, MIN(created_at), MAX(created_at)) FROM (SELECT created_at FROM {s}.report_v2_runs "
      "WHERE template_id = ? ORDER BY created_at LIMIT 40) f",
      tmpl);
  const int64_t gapToLast = world().count(
      "SELECT TIMESTAMPDIFF(SECOND, (SELECT created_at FROM {s}.report_v2_runs WHERE template_id = ? ORDER BY "
      "created_at LIMIT 39, 1), MAX(created_at)) FROM {s}.report_v2_runs WHERE template_id = ?",
      tmpl, tmpl);
  EXPECT_LT(spreadOfFirst40, 8);
  EXPECT_GE(gapToLast, 8);
}

}  // namespace advreports_test
