// The advanced-report routes through the real binary: templates, the catalogue and its preview,
// runs with the fake report generator of the test on the internal API, the download from the
// report bucket and the result e-mail through the SES fake.
#include <gtest/gtest.h>

#include <ctime>

#include <date/date.h>

#include "AdvancedReports/v2/routes/reports_support.h"

namespace advreports_test {

using fixture::json;

// Runs the report routes over HTTP against one server started for the suite. A test makes its own
// food banks, acts as their staff through the public API, then plays the report generator: it
// takes a run id from the Redis queue, claims the run, fetches its payload, uploads a PDF and
// reports status on the internal API. The last two tests seed a food bank with rows and check that
// those figures reach the previews and the payload. The server, the SES fake, the Redis queues and
// the catalogue table are shared between tests, so queues are cleared before runs are started and
// changed catalogue rows are put back.
const Json kLastMonth = Json::parse(
    R"({"mode":"offset","start_offset":{"value":-1,"unit":"month","snap":"start"},)"
    R"("end_offset":{"value":-1,"unit":"month","snap":"end"}})");

// Holds one SES fake and one server for the suite, while food banks are created per test through
// reportTenant(). Tests therefore keep apart by food bank id and not by a fresh database, and
// whatever has no food bank, such as a catalogue entry or a queue, needs care.
class ReportsV2 : public fixture::WorldTest<"reports_v2"> {
 protected:
  static fixture::fakes::FakeSESv1* ses;
  // The order matters: the Redis database must be chosen before this process first talks to Redis,
  // and the fake must exist before the server starts, because its URL is part of the server's
  // environment.
  static void SetUpTestSuite() {
    useReportRedisDB();
    ses = newSESFake();
    world().startServer(reportServerEnv(*ses));
  }
  // The server goes down first, as its environment points at the fake; deleting the fake earlier
  // would leave a running server with a mail endpoint that is gone.
  static void TearDownTestSuite() {
    world().stopServer();
    delete ses;
    ses = nullptr;
  }
  void SetUp() override {
    WorldTest::SetUp();
    // GoogleTest does not stop a derived SetUp() when the base one skips or fails fatally, so the
    // check has to be made here before anything else touches the world.
    if (IsSkipped() || HasFatalFailure()) return;
    fixture::clearLoginFailures();
  }

  // A food bank with the feature flag and a member holding the permissions.
  fixture::Tenant reportTenant(std::initializer_list<int64_t> perms, int flag = 1, std::string zone = "") {
    fixture::Tenant t = world().tenant(perms);
    // A set-up food bank has a default row for every permission; the check reads them.
    world().denyByDefault(t.fb, {49, 50, 69, 70});
    // A negative flag writes no row at all, so a missing flag can be told from one that is stored
    // with another value. 1 switches the reports on; 2 is stored too, yet the routes answer 403
    // for it, as the flag test shows.
    if (flag >= 0) {
      world().exec("INSERT INTO {s}.featureFlags (foodbankID, name, value) VALUES (?, 'advancedReportsEnabled', ?)",
                   t.fb, flag);
    }
    // An empty zone leaves the time zone that the food bank was created with.
    if (!zone.empty()) world().exec("UPDATE {s}.foodbank SET timezone = ? WHERE id = ?", zone, t.fb);
    return t;
  }
  // Sends the request as the tenant's own staff member under the tenant's own food bank id. A test
  // that needs a foreign template in the path passes that id itself, while the food bank in the
  // URL stays the caller's.
  HttpResponse call(const fixture::Tenant& t, const std::string& method, const std::string& path,
                    const fixture::Body& body = {}) {
    return world().client(t.staff).call(method, fmt::format("/api/{}/reports/v2{}", t.fb, path), body);
  }
  // Returns the new template's id. Without a range argument the template asks for the whole
  // previous month, from the start to the end of the month at offset -1: for a run in March that
  // is February. The status check is an EXPECT because ASSERT macros cannot be used in a function
  // that returns a value; an answer object without an id gives 0, which later calls then carry in
  // their paths.
  int64_t createTemplate(const fixture::Tenant& t, const Json& range = kLastMonth) {
    auto r = call(t, "POST", "/templates", Json{{"name", "Monthly"}, {"description", "d"}, {"default_time_range", range}});
    EXPECT_EQ(r.status, 201) << r.body;
    return json(r).value("id", int64_t{0});
  }
  uint16_t api() { return world().server().internalAPIPort(); }
  // count() serves here to read a single integer, as the query selects the id itself and not a
  // COUNT. Looking entries up by query_key keeps the tests free of fixed catalogue ids.
  int64_t catalogID(const std::string& key) {
    return world().count("SELECT id FROM {s}.report_v2_component_catalog WHERE query_key = ?", key);
  }
};
fixture::fakes::FakeSESv1* ReportsV2::ses = nullptr;

// Follows templates through creation, plain update, saving with pages and deletion. The second
// food bank has the same flag and permission, so its later 404 can come from ownership alone.
TEST_F(ReportsV2, TemplatesAreCreatedEditedSavedWholeAndDeleted) {
  auto t = reportTenant({50});
  auto other = reportTenant({50});

  // Missing fields: the name first, then the default range; nothing written.
  struct Refusal {
    Json body;
    const char* error;
  };
  // The first body lacks both fields and is answered with the name error, which fixes the order of
  // the checks; the second has a name and so gets as far as the range.
  for (const auto& r : {Refusal{Json{{"description", "x"}}, "name is required"},
                        Refusal{Json{{"name", "N"}}, "default_time_range is required"}}) {
    auto res = call(t, "POST", "/templates", r.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json(res), Json({{"error", r.error}}));
  }
  EXPECT_EQ(call(t, "POST", "/templates", std::string("{not json")).status, 400);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.report_v2_templates WHERE foodbank_id = ?", t.fb), 0);

  // A name of one space and an explicit null range are both accepted, so the range check asks for
  // the key and not for a value. Such a template can be stored but not run on its default, as the
  // test of refused defaults shows. It also remains as the single listed template at the end of
  // this test.
  auto created = call(t, "POST", "/templates", Json{{"name", " "}, {"default_time_range", nullptr}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(json(created)["default_time_range"], nullptr);
  const int64_t id = createTemplate(t);
  EXPECT_EQ(json(call(t, "GET", "/templates")).size(), 2u);

  // The same values again are still an update of an existing template.
  Json meta{{"name", "Monthly"}, {"description", "d"}, {"default_time_range", kLastMonth}};
  EXPECT_EQ(call(t, "PUT", fmt::format("/templates/{}", id), meta).status, 200);

  const int64_t chart = catalogID("donations-by-month-bar");
  Json save = meta;
  // The pages are sent as 2 then 1 and the components with z_index 5 then 1, the reverse of the
  // order expected back, so that the checks below prove sorting and not mere echoing.
  save["pages"] = Json::array(
      {Json{{"page_number", 2}, {"name", "second"}, {"width", -5}, {"height", 100}, {"components", Json::array()}},
       Json{{"page_number", 1},
            {"name", "first"},
            {"width", 0},
            {"height", 0},
            {"is_landscape", true},
            {"components",
             Json::array({Json{{"component_type", "text"}, {"z_index", 5}, {"text_content", "hello"}},
                          Json{{"catalog_component_id", chart}, {"component_type", "chart"}, {"z_index", 1},
                               {"user_config", nullptr}, {"time_range_override", nullptr}}})}}});
  auto saved = call(t, "PUT", fmt::format("/templates/{}/full", id), save);
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto full = json(saved);
  ASSERT_EQ(full["pages"].size(), 2u);
  EXPECT_EQ(full["pages"][0]["page_number"], 1);
  // A size of 0 is replaced by the default, 215.9 by 279.4, while the -5 of the other page comes
  // back unchanged: zero counts as not set, and a negative number is kept as given.
  EXPECT_EQ(full["pages"][0]["width"], 215.9);
  EXPECT_EQ(full["pages"][0]["height"], 279.4);
  EXPECT_EQ(full["pages"][0]["is_landscape"], true);
  EXPECT_EQ(full["pages"][1]["width"], -5.0);
  const auto& comps = full["pages"][0]["components"];
  ASSERT_EQ(comps.size(), 2u);
  EXPECT_EQ(comps[0]["z_index"], 1);
  // An explicit null stays null, whereas the text component, which left user_config out, gets an
  // empty object below. Code that treats missing and null alike would fail one of the two checks.
  EXPECT_EQ(comps[0]["user_config"], nullptr);
  EXPECT_EQ(comps[0]["time_range_override"], nullptr);
  EXPECT_EQ(comps[1]["user_config"], Json::object());
  EXPECT_EQ(comps[1]["catalog_component_id"], nullptr);
  // Kept for comparison with the second save. Ids of pages do not survive a full save, so a client
  // must take the new ones from the answer.
  const int64_t firstPageID = full["pages"][0]["id"];

  // Saving the same design again gives new ids; an empty page list removes everything.
  auto again = json(call(t, "PUT", fmt::format("/templates/{}/full", id), save));
  EXPECT_NE(again["pages"][0]["id"], firstPageID);
  save["pages"] = Json::array();
  auto emptied = call(t, "PUT", fmt::format("/templates/{}/full", id), save);
  EXPECT_EQ(json(emptied)["pages"], Json::array());
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.report_v2_pages WHERE template_id = ?", id), 0);

  // Another food bank's id, a deleted template and an id that is no number.
  EXPECT_EQ(world().client(other.staff).call("GET", fmt::format("/api/{}/reports/v2/templates/{}", other.fb, id)).status,
            404);
  EXPECT_EQ(call(t, "DELETE", fmt::format("/templates/{}", id)).status, 204);
  // Both PUT bodies are ones that were accepted while the template existed, so the 404 comes from
  // the deleted template and not from validation, which would answer 400.
  for (const auto& [method, path, body] :
       {std::tuple<std::string, std::string, Json>{"GET", fmt::format("/templates/{}", id), nullptr},
        {"PUT", fmt::format("/templates/{}", id), meta},
        {"DELETE", fmt::format("/templates/{}", id), nullptr},
        {"PUT", fmt::format("/templates/{}/full", id), save}}) {
    EXPECT_EQ(call(t, method, path, body).status, 404) << method << " " << path;
  }
  EXPECT_EQ(json(call(t, "GET", "/templates")).size(), 1u);
  // An id that cannot be parsed is a bad request, unlike a well-formed id that matches nothing,
  // which gives 404.
  EXPECT_EQ(call(t, "GET", "/templates/abc").status, 400);
}

// Separates the two gates. The first two tenants hold the permissions but lack a working flag; the
// last two have the flag but hold one permission each.
TEST_F(ReportsV2, BothGroupsRefuseWithoutTheFlagOrTheirPermission) {
  auto noFlag = reportTenant({49, 50, 70}, -1);
  auto flagOff = reportTenant({49, 50, 70}, 2);
  auto scheduler = reportTenant({70});
  auto creator = reportTenant({50});
  const int64_t tmpl = createTemplate(creator);
  // These tenants hold 49, 50 and 70, so the flag alone can be the cause of the 403, whether its
  // row is absent or holds 2. The refusal of the runs route has an empty body, unlike the JSON
  // errors of the validation checks.
  for (const auto* t : {&noFlag, &flagOff}) {
    auto runs = call(*t, "GET", "/runs");
    EXPECT_EQ(runs.status, 403);
    EXPECT_TRUE(runs.body.empty());
    EXPECT_EQ(call(*t, "GET", "/templates/1/crons").status, 403);
  }
  // Permission 70 opens the crons but not the runs. Permission 50 is the mirror case: it is
  // refused the crons and may start a run.
  EXPECT_EQ(call(scheduler, "GET", "/runs").status, 403);
  EXPECT_EQ(call(scheduler, "GET", fmt::format("/templates/{}/crons", tmpl)).status, 200);
  EXPECT_EQ(call(creator, "GET", fmt::format("/templates/{}/crons", tmpl)).status, 403);
  EXPECT_EQ(call(creator, "POST", fmt::format("/templates/{}/run", tmpl)).status, 201);
}

// Counts the catalogue under different settings and probes the preview's answers. Several steps
// alter catalogue rows that are not tied to a food bank, so the steps depend on their order and
// undo their changes.
TEST_F(ReportsV2, CatalogueListsPerFoodBankAndPreviews) {
  auto t = reportTenant({49});
  auto listing = json(call(t, "GET", "/catalog"));
  // The listing is split by category into three arrays, so the total is their sum: 42 at first, 42
  // + 8 = 50 once appointments are enabled, and 50 - 1 = 49 when one entry is moved to a category
  // without a list.
  size_t total = listing["charts"].size() + listing["kpis"].size() + listing["tables"].size();
  EXPECT_EQ(total, 42u) << "the eight appointment components are hidden without appointments";

  world().exec("INSERT INTO {s}.featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', 1)", t.fb);
  // Three metrics for three cases: 'bags' is added to the choices, 'notes' with value_type 0 is
  // left out, and 'weight_kg' repeats a built-in key and must not appear twice. The expected
  // choices are thus the empty one, the two built-in keys and then 'bags'.
  world().exec(
      "INSERT INTO {s}.community_partner_compliance_metric (foodbank_id, metric_key, label, value_type) VALUES "
      "(?, 'bags', 'Bags returned', 1), (?, 'notes', 'Notes', 0), (?, 'weight_kg', 'Mine', 2)",
      t.fb, t.fb, t.fb);
  listing = json(call(t, "GET", "/catalog"));
  total = listing["charts"].size() + listing["kpis"].size() + listing["tables"].size();
  EXPECT_EQ(total, 50u);
  for (const auto& e : listing["tables"]) {
    if (e["query_key"] != "compliance-metrics-summary-table") continue;
    EXPECT_EQ(e["config_schema"]["properties"]["metric_key"]["enum"],
              Json::parse(R"(["","item_count","weight_kg","bags"])"));
  }

  const int64_t orders = catalogID("orders-in-period");
  // The query string decodes to {not, which is not valid JSON. The preview does not refuse it but
  // falls back to the entry's default configuration, hence status 200 and seven columns.
  auto preview = call(t, "GET", fmt::format("/catalog/{}/preview?config=%7Bnot", orders));
  ASSERT_EQ(preview.status, 200) << preview.body;
  auto p = json(preview);
  EXPECT_EQ(p["flows"], true);
  EXPECT_EQ(p["data"]["columns"].size(), 7u) << "the default configuration's seven columns";
  auto kpi = call(t, "GET", fmt::format("/catalog/{}/preview", catalogID("total-donations-kpi")));
  ASSERT_EQ(kpi.status, 200) << kpi.body;
  EXPECT_EQ(json(kpi)["data"]["value"], 0) << "no donations in the last 30 days";
  // An indicator whose query answers no rows cannot be built: the policy chart's query, read as a
  // card, on a food bank without policy documents.
  const int64_t policy = catalogID("policy-compliance-bar");
  world().exec("UPDATE {s}.report_v2_component_catalog SET category = 2 WHERE id = ?", policy);
  auto empty = call(t, "GET", fmt::format("/catalog/{}/preview", policy));
  // Put back straight after the call and ahead of the check, because later steps and other tests
  // count and preview the catalogue with this entry in its usual category.
  world().exec("UPDATE {s}.report_v2_component_catalog SET category = 1 WHERE id = ?", policy);
  EXPECT_EQ(empty.status, 500) << "an indicator without rows cannot be built";
  auto appointments = call(t, "GET", fmt::format("/catalog/{}/preview", catalogID("appointments-total-kpi")));
  ASSERT_EQ(appointments.status, 200) << appointments.body;
  EXPECT_EQ(json(appointments)["data"]["value"], 0) << "no appointments in the last 30 days";
  auto chart = json(call(t, "GET", fmt::format("/catalog/{}/preview", catalogID("appointments-demand-heatmap"))));
  EXPECT_EQ(chart["flows"], false);
  EXPECT_EQ(chart["data"]["series"][0]["type"], "heatmap");
  EXPECT_EQ(call(t, "GET", "/catalog/999999/preview").status, 404);
  // The braces are doubled because the statement text is a format string, where {s} is the schema;
  // the columns receive a plain {}. The row combines an unknown category with a key that has no
  // query, so the status tells which check comes first: 500 for the missing query, where the
  // category alone would give 400. The unique key avoids clashes with other entries.
  const int64_t odd = world().exec(
      "INSERT INTO {s}.report_v2_component_catalog (name, description, category, sub_type, default_properties, "
      "config_schema, query_key, enabled, sort_order) VALUES ('Odd', '', 7, 'bar', '{{}}', '{{}}', ?, 0, 1)",
      fixture::uniqueName("odd-"));
  auto refused = call(t, "GET", fmt::format("/catalog/{}/preview", odd));
  EXPECT_EQ(refused.status, 500) << "a key without a query is refused before the category";

  // An entry of another category is left out of the listing and cannot be previewed.
  const int64_t summary = catalogID("donations-summary-table");
  // This entry has a working query, so now the category check is reached and answers 400. Listing
  // and preview are both fetched before the category is put back to 3, and their results are
  // checked afterwards.
  world().exec("UPDATE {s}.report_v2_component_catalog SET category = 7 WHERE id = ?", summary);
  listing = json(call(t, "GET", "/catalog"));
  total = listing["charts"].size() + listing["kpis"].size() + listing["tables"].size();
  auto unknown = call(t, "GET", fmt::format("/catalog/{}/preview", summary));
  world().exec("UPDATE {s}.report_v2_component_catalog SET category = 3 WHERE id = ?", summary);
  EXPECT_EQ(total, 49u);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(json(unknown), Json({{"error", "unknown category: 7"}}));
}

// Takes one run through its whole life, from the queue to the mail. The order of the steps is the
// generator's protocol: move the id, claim, fetch the payload, upload, report. The status goes
// from 1 when queued to 0 when it has succeeded.
TEST_F(ReportsV2, RunsAreQueuedRenderedByTheGeneratorDownloadedAndMailed) {
  // Ids left by an earlier test would be moved ahead of this run's id by the LMOVE below and break
  // the comparison.
  clearQueues();
  auto t = reportTenant({49, 50}, 1, "America/Chicago");
  const int64_t tmpl = createTemplate(t);
  Json save{{"name", "Monthly"}, {"default_time_range", kLastMonth}};
  // Three components for three paths: a chart with an empty title override, which falls back to
  // the catalogue's name; a table with its own period and two chosen columns; and an image without
  // a catalogue entry, for which no data is built.
  save["pages"] = Json::array({Json{
      {"page_number", 1},
      {"components",
       Json::array({Json{{"catalog_component_id", catalogID("donations-by-month-bar")}, {"component_type", "chart"},
                         {"title_override", ""}},
                    Json{{"catalog_component_id", catalogID("orders-in-period")}, {"component_type", "table"},
                         {"time_range_override", Json::parse(R"({"mode":"fixed","start":"2024-01-01","end":"2024-01-31"})")},
                         {"user_config", Json{{"columns", {"member_name", "datetime"}}, {"limit", 1}}}},
                    Json{{"component_type", "image"}, {"image_url", "https://example.test/logo.png"}}})}}});
  ASSERT_EQ(call(t, "PUT", fmt::format("/templates/{}/full", tmpl), save).status, 200);

  // The mode's name is matched with its case, so "Fixed" is unknown although "fixed" is valid. The
  // prefix of the message tells a range sent with the run from a template's default range, which
  // has a wording of its own.
  auto bad = call(t, "POST", fmt::format("/templates/{}/run", tmpl), Json{{"time_range", Json{{"mode", "Fixed"}}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json(bad), Json({{"error", "invalid time_range: unknown time range mode: \"Fixed\""}}));

  // No time_range is sent, so the run takes the template's default and records it as its input,
  // which is checked below against kLastMonth.
  auto started = call(t, "POST", fmt::format("/templates/{}/run", tmpl),
                      Json{{"email_list", Json::array({"staff@example.org"})}, {"email_subject", "Your report"}});
  ASSERT_EQ(started.status, 201) << started.body;
  auto run = json(started);
  const int64_t runID = run["id"];
  EXPECT_EQ(run["status"], 1);
  EXPECT_EQ(run["retry_count"], 0);
  EXPECT_EQ(run["time_range_input"], kLastMonth);
  EXPECT_EQ(occurrences(kMainQueue, runID), 1u);
  // The run exists and belongs to the caller, but it is still queued, so the download is a 400 and
  // not a 404.
  EXPECT_EQ(call(t, "GET", fmt::format("/runs/{}/download", runID)).status, 400);

  // The generator: move the id to its running list, claim, fetch the payload, render, report.
  auto moved = core::GetRedis()->Do({"LMOVE", kMainQueue, kRunningQueue, "RIGHT", "LEFT"});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->str, std::to_string(runID));
  auto claim = internalCall(api(), "POST", fmt::format("/runs/{}/claim", runID));
  ASSERT_EQ(claim.status, 200) << claim.body;
  // The attempt is the run's retry count, 0 for a first try. The generator has to send it with its
  // later calls, where a number that does not match is answered as stale.
  EXPECT_EQ(json(claim), Json({{"run_id", runID}, {"attempt", 0}}));
  auto payload = internalCall(api(), "GET", fmt::format("/runs/{}/payload?attempt=0", runID));
  ASSERT_EQ(payload.status, 200) << payload.body;
  auto doc = json(payload);
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["reportRunID"], runID);
  // The path holds the food bank, the template and the run id, so runs of the same template do not
  // overwrite one another's file. The upload below uses the path and bucket from the payload and
  // does not build them itself.
  EXPECT_EQ(doc["report_path"], fmt::format("reports/v2/{}/{}/{}.pdf", t.fb, tmpl, runID));
  EXPECT_EQ(doc["s3_bucket"], reportBucket());
  const auto& comps = doc["pages"][0]["components"];
  ASSERT_EQ(comps.size(), 3u);
  EXPECT_EQ(comps[0]["echartsOption"]["title"]["text"], "Donations by Month (Bar)");
  EXPECT_EQ(comps[0]["data"], comps[0]["echartsOption"]);
  EXPECT_EQ(comps[1]["flows"], true);
  // The template asked for member_name before datetime, yet datetime comes first: the
  // configuration picks the columns, and their order is the table's own.
  EXPECT_EQ(comps[1]["data"]["columns"], Json::parse(R"([{"key":"datetime","label":"Date & Time"},)"
                                                     R"({"key":"member_name","label":"Member"}])"));
  EXPECT_FALSE(comps[2].contains("catalog"));
  EXPECT_FALSE(comps[2].contains("data"));
  EXPECT_EQ(comps[2]["type"], "image");

  auto s3 = AWSHelpers::GetAWSS3Client();
  ASSERT_TRUE(s3);
  // The file is stored before success is reported, since the terminal report makes the run
  // downloadable and the download is read from this place.
  ASSERT_TRUE((*s3)->PutObject(doc["s3_bucket"].get<std::string>(), doc["report_path"].get<std::string>(), smallPDF(),
                               "application/pdf"));
  // A report without "terminal" records progress and leaves the run open; the next one, with
  // "terminal", ends it. Its stage 3 is what last_stage shows afterwards.
  EXPECT_EQ(internalCall(api(), "POST", fmt::format("/runs/{}/status", runID), R"({"attempt":0,"stage":2})").status,
            200);
  auto done = internalCall(api(), "POST", fmt::format("/runs/{}/status", runID),
                           R"({"attempt":0,"stage":3,"terminal":"success"})");
  ASSERT_EQ(done.status, 200) << done.body;

  auto finished = json(call(t, "GET", fmt::format("/runs/{}", runID)));
  EXPECT_EQ(finished["status"], 0);
  EXPECT_EQ(finished["last_stage"], 3);
  EXPECT_TRUE(finished.contains("completed_at"));
  auto download = call(t, "GET", fmt::format("/runs/{}/download", runID));
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.header("Content-Type").value_or(""), "application/pdf");
  EXPECT_NE(download.header("Content-Disposition").value_or("").find(fmt::format("report_v2_{}_", tmpl)),
            std::string::npos);
  const std::string info = pdfinfo(download.body);
  // pdfinfo prints a "Pages:" line when it can read the document, so this checks that the bytes
  // survived upload and download. On a machine without pdfinfo the check fails and prints the
  // shell's message.
  EXPECT_NE(info.find("Pages:"), std::string::npos) << info;

  // The result e-mail: one SES send of the finished template to the run's recipients.
  ASSERT_TRUE(eventually([&] {
    // Mails are picked by the run id inside the template data, because the fake serves the whole
    // suite and may hold sends of other runs.
    for (const auto& c : ses->calls("SendTemplatedEmail")) {
      if (c.params.at("Template") == "report_finished_v2" &&
          c.params.at("TemplateData").find(fmt::format("\"id\":{}", runID)) != std::string::npos) {
        return true;
      }
    }
    return false;
  }, 20));
  // The wait above establishes that the mail has arrived; its contents are checked here, outside
  // the polling, so that a wrong value is reported as such and not as a timeout.
  for (const auto& c : ses->calls("SendTemplatedEmail")) {
    if (c.params.at("TemplateData").find(fmt::format("\"id\":{}", runID)) == std::string::npos) continue;
    auto data = Json::parse(c.params.at("TemplateData"));
    EXPECT_EQ(c.params.at("Destination.ToAddresses.member.1"), "staff@example.org");
    EXPECT_EQ(data["subject"], "Your report");
    EXPECT_EQ(data["template_name"], "Monthly");
    EXPECT_EQ(data["report_url"],
              fmt::format("https://app.example.test/fb/advancedReports?fbID={}&v2RunID={}", t.fb, runID));
  }

  // Another food bank's staff cannot see or fetch it.
  auto other = reportTenant({49});
  // This tenant has the flag and a permission that opens the routes, so 404 and the empty list
  // come from the run belonging to someone else. The answer is the same as for a run that does not
  // exist.
  EXPECT_EQ(call(other, "GET", fmt::format("/runs/{}", runID)).status, 404);
  EXPECT_EQ(call(other, "GET", fmt::format("/runs/{}/download", runID)).status, 404);
  EXPECT_EQ(json(call(other, "GET", "/runs")), Json::array());
}

// Contrasts two kinds of empty default range: an empty object means no period and can be run,
// while null is refused at the start of the run.
TEST_F(ReportsV2, RunsWithoutAPeriodAndRefusedDefaults) {
  clearQueues();
  auto t = reportTenant({50});
  const int64_t noPeriod = createTemplate(t, Json::object());
  // An empty recipient list counts as no list: the key is left out of the answer below instead of
  // being returned as [].
  auto r = call(t, "POST", fmt::format("/templates/{}/run", noPeriod), Json{{"email_list", Json::array()}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto run = json(r);
  EXPECT_EQ(run["resolved_range_start"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(run["time_range_input"], nullptr);
  EXPECT_FALSE(run.contains("email_list"));
  // The database keeps NULL for the missing period, and the year 1 date in the answer is merely
  // how that NULL is shown. Code that reads the column has to expect NULL and not that date.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.report_v2_runs WHERE id = ? AND resolved_range_start IS NULL",
                          run["id"].get<int64_t>()),
            1);

  // Creating this template succeeds; the failure comes when a run tries to resolve the range. Null
  // is read as a range with an empty mode, hence the empty quotes in the message.
  const int64_t nullDefault = createTemplate(t, nullptr);
  auto refused = call(t, "POST", fmt::format("/templates/{}/run", nullDefault));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json(refused), Json({{"error", "invalid default_time_range: unknown time range mode: \"\""}}));
  EXPECT_EQ(call(t, "POST", "/templates/999999/run").status, 404);

  // Two runs at once have their own report paths.
  auto a = json(call(t, "POST", fmt::format("/templates/{}/run", noPeriod)));
  auto b = json(call(t, "POST", fmt::format("/templates/{}/run", noPeriod)));
  EXPECT_EQ(world().count("SELECT COUNT(DISTINCT report_path) FROM {s}.report_v2_runs WHERE id IN (?, ?)",
                          a["id"].get<int64_t>(), b["id"].get<int64_t>()),
            2);
}

// Checks the secret, the validation of reports and the rule that a write counts only for the run's
// current attempt. Two runs are used, since the first is ended by an error midway and an ended run
// can no longer be claimed.
TEST_F(ReportsV2, InternalAPIFencesEveryWriteOnTheAttempt) {
  clearQueues();
  auto t = reportTenant({50});
  const int64_t tmpl = createTemplate(t);
  // Starts a fresh run of the same template with each call and returns its id.
  auto start = [&] { return json(call(t, "POST", fmt::format("/templates/{}/run", tmpl)))["id"].get<int64_t>(); };
  const int64_t run = start();
  const std::string base = fmt::format("/runs/{}", run);

  // The secret: another scheme, a wrong token and none are refused; the scheme in lower case passes.
  EXPECT_EQ(internalCall(api(), "POST", base + "/claim", "", "Basic " + std::string(kSecret)).status, 401);
  EXPECT_EQ(internalCall(api(), "POST", base + "/claim", "", "Bearer wrong").status, 401);
  EXPECT_EQ(internalCall(api(), "POST", base + "/claim", "", std::nullopt).status, 401);
  EXPECT_EQ(internalCall(api(), "POST", base + "/claim", "", "bearer " + std::string(kSecret)).status, 200);
  // Claiming again returns the same attempt: a claim does not raise the number, so a generator
  // that lost the answer can repeat the call.
  EXPECT_EQ(json(internalCall(api(), "POST", base + "/claim")), Json({{"run_id", run}, {"attempt", 0}}));

  // One request with its expected answer. A null answer means that the body is not compared, as
  // for the two claims with a bad run id.
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    Json answer;
  };
  // The cases share one run at attempt 0, and their order matters. The stale stage sends attempt 1
  // and stage 1; the empty object after it counts as attempt 0 and stage 0 and is accepted.
  const Case cases[] = {
      {"no attempt", "GET", base + "/payload", "", 400, {{"error", "attempt query param is required"}}},
      {"attempt not a number", "GET", base + "/payload?attempt=abc", "", 400,
       {{"error", "attempt query param is required"}}},
      {"stale payload", "GET", base + "/payload?attempt=1", "", 409, {{"error", "stale attempt"}}},
      {"empty body", "POST", base + "/status", "", 400, {{"error", "invalid body"}}},
      {"not an object", "POST", base + "/status", "[1]", 400, {{"error", "invalid body"}}},
      {"terminal in capitals", "POST", base + "/status", R"({"terminal":"Success"})", 400,
       {{"error", "terminal must be \"success\", \"error\", or null"}}},
      {"stale stage", "POST", base + "/status", R"({"attempt":1,"stage":1})", 409, {{"error", "stale attempt"}}},
      {"an empty report records stage 0", "POST", base + "/status", "{}", 200, {{"run_id", run}}},
      {"unknown run", "POST", "/runs/99999999/claim", "", 404, nullptr},
      {"run id not a number", "POST", "/runs/x/claim", "", 400, nullptr},
  };
  for (const auto& c : cases) {
    // Names the case in the failure message, which would otherwise point at the same lines for the
    // whole table.
    SCOPED_TRACE(c.name);
    auto r = internalCall(api(), c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.is_null()) {
      EXPECT_EQ(json(r), c.answer);
    }
  }
  // A stage of 0 shows both results at once: the stale report did not store its 1, and the empty
  // one did store something, since a run without reports has NULL here, as the second run shows
  // below.
  EXPECT_EQ(world().count("SELECT last_stage FROM {s}.report_v2_runs WHERE id = ?", run), 0);

  // An error without a message stores the standard one; a claim of an ended run is refused.
  auto failed = internalCall(api(), "POST", base + "/status", R"({"attempt":0,"stage":3,"terminal":"error"})");
  EXPECT_EQ(failed.status, 200);
  auto stored = json(call(t, "GET", base));
  EXPECT_EQ(stored["status"], -1);
  EXPECT_EQ(stored["error_message"], "report generator reported an unspecified error");
  auto terminal = internalCall(api(), "POST", base + "/claim");
  EXPECT_EQ(terminal.status, 409);
  EXPECT_EQ(json(terminal), Json({{"error", "run is already terminal"}}));
  // A failed run gives the same message as an unfinished one, so the download depends on success
  // and not merely on the run having ended.
  EXPECT_EQ(json(call(t, "GET", base + "/download")), Json({{"error", "report not yet complete"}}));

  // A run the reaper moved on: the old attempt's writes answer stale and change nothing.
  const int64_t moved = start();
  // Plays the reaper directly in the database: the run is queued again with status 1, and its
  // current attempt becomes 1, so a generator still working on attempt 0 is now out of date.
  world().exec("UPDATE {s}.report_v2_runs SET retry_count = 1, status = 1 WHERE id = ?", moved);
  auto stale = internalCall(api(), "POST", fmt::format("/runs/{}/status", moved),
                            R"({"attempt":0,"stage":4,"terminal":"success"})");
  EXPECT_EQ(stale.status, 409);
  // The refused report claimed success at stage 4. Had any of it been written, the status would be
  // 0 or last_stage would no longer be NULL.
  EXPECT_EQ(world().count("SELECT status FROM {s}.report_v2_runs WHERE id = ?", moved), 1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.report_v2_runs WHERE id = ? AND last_stage IS NULL", moved), 1);

  // The payload of a run whose template was deleted cannot be built.
  EXPECT_EQ(call(t, "DELETE", fmt::format("/templates/{}", tmpl)).status, 204);
  // The attempt is 1 to match the raised retry count; with 0 the call would end at the stale check
  // with 409 and never reach the missing template.
  EXPECT_EQ(internalCall(api(), "GET", fmt::format("/runs/{}/payload?attempt=1", moved)).status, 500);
}

// A food bank with a little of everything over the last few days: two households' orders with
// cart times, a household that stayed away, stock in a group, a donation, a volunteer's shift, an
// outbound transfer, appointments, a partner's pickup with its values and a policy document.
void seedEveryFamily(const fixture::World& w, int64_t fb) {
  // Rows are dated relative to now because the previews look at recent days; fixed dates would
  // drop out of that period as time passes.
  const int64_t now = std::time(nullptr), day = 86400;
  // Turns Unix seconds into UTC text for the columns that take a date and time: 86400 becomes
  // 1970-01-02 00:00:00. Other tables, such as pointHistory and shifts, are given the raw seconds,
  // so the two forms must not be mixed up.
  const auto datetime = [](int64_t unix) {
    return date::format("%F %T", date::sys_seconds{std::chrono::seconds{unix}});
  };
  const int64_t rice = w.exec(
      "INSERT INTO {s}.items (fbID, name, weightKG, currentInventory) VALUES (?, 'Rice', 1.5, 10)", fb);
  const int64_t grains = w.exec("INSERT INTO {s}.itemGroups (fbID, Name) VALUES (?, 'Grains')", fb);
  w.exec("INSERT INTO {s}.item_itemGroups_JoinTable (itemID, itemGroupID) VALUES (?, ?)", rice, grains);
  w.exec("INSERT INTO {s}.inventory (location, qty, itemID, FoodBankID) VALUES ('Shelf A', 10, ?, ?)", rice, fb);
  // Returns the ids of the family and its one member together, as an order needs both.
  auto household = [&](int adults, int children) {
    const int64_t id = w.exec("INSERT INTO {s}.family (fbID, LastName, Adults, Children) VALUES (?, 'Rowe', ?, ?)",
                              fb, adults, children);
    return std::pair{id, w.exec("INSERT INTO {s}.members (FirstName, FamilyID) VALUES ('Ann', ?)", id)};
  };
  // Books qty of the rice for the household at the given time. The cart is created 900 seconds
  // before and gets its first item 300 seconds before, which gives the cart times distinct,
  // non-zero durations.
  auto order = [&](std::pair<int64_t, int64_t> hh, int64_t at, int64_t qty) {
    const int64_t id = w.exec(
        "INSERT INTO {s}.pointHistory (familyID, foodbankID, time, memberID, pointsSpent, cartCreatedTime, "
        "firstItemAddedTime) VALUES (?, ?, ?, ?, 3, ?, ?)",
        hh.first, fb, at, hh.second, at - 900, at - 300);
    w.exec("INSERT INTO {s}.transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, ?)", rice, id, qty);
  };
  order(household(2, 1), now - 3 * day, 2);
  order(household(1, 0), now - 2 * day, 4);
  // Sixty days back puts this order outside a 30-day period, which makes its household the one
  // that stayed away; the two orders above fall inside it.
  order(household(1, 2), now - 60 * day, 1);
  const int64_t donor = w.exec("INSERT INTO {s}.donars (name, foodbankID) VALUES ('Acme', ?)", fb);
  // The payload test searches the donation table's rows for this category name, so renaming it
  // here breaks that test.
  const int64_t produce = w.exec("INSERT INTO {s}.donationCatagory (name, foodbankID) VALUES ('Produce', ?)", fb);
  w.exec("INSERT INTO {s}.donations (unixTime, donarID, foodbankID, donationType, weightKG, dollarValue, notes) "
         "VALUES (?, ?, ?, ?, 10, 5, '')",
         now - 4 * day, donor, fb, produce);
  // The food bank id in the name keeps user names and addresses apart when more than one test
  // seeds the same database.
  const std::string user = fmt::format("seeded{}", fb);
  const int64_t vol = w.exec("INSERT INTO {s}.volunteer (FirstName, LastName, username, email) VALUES ('Vi', 'Lo', ?, ?)",
                             user, user + "@example.org");
  const int64_t shift = w.exec(
      "INSERT INTO {s}.shifts (startUnix, endUnix, foodbankID, role) VALUES (?, ?, ?, 'Pantry')", now - 5 * day,
      now - 5 * day + 7200, fb);
  w.exec("INSERT INTO {s}.volunteer_shifts (idvolunteer, idshift) VALUES (?, ?)", vol, shift);
  const int64_t farm = w.exec(
      "INSERT INTO {s}.outbound_locations (foodbank_id, name, type, created_at) VALUES (?, 'Farm', 'DIVERSION', NOW())",
      fb);
  // Three units of rice at 1.5 kg and 2 kg extra make 3 * 1.5 + 2 = 6.5 kg, the weight that the
  // pickup's values state further down. Change these numbers together.
  const int64_t transfer = w.exec(
      "INSERT INTO {s}.outbound_transfers (foodbank_id, destination_id, created_at, extra_weight_kg) VALUES (?, ?, ?, 2)",
      fb, farm, datetime(now - 3 * day));
  w.exec("INSERT INTO {s}.outbound_transfer_items (transfer_id, item_id, quantity) VALUES (?, ?, 3)", transfer, rice);

  // Without this flag the eight appointment entries are not listed, and the preview test would
  // count 42 instead of 50.
  w.exec("INSERT INTO {s}.featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', 1)", fb);
  const int64_t type = w.exec(
      "INSERT INTO {s}.appointment_types (foodbankID, name, code_prefix, duration_minutes, created_at, updated_at) "
      "VALUES (?, 'Pantry', 'P', 15, NOW(), NOW())",
      fb);
  int code = 0;
  // One appointment kept and one missed, so that figures about attendance have both outcomes to
  // count.
  for (const auto& [at, status] : {std::pair<int64_t, const char*>{now - 2 * day, "completed"},
                                   {now - 3 * day, "no_show"}}) {
    // An appointment lasts 900 seconds, the type's 15 minutes, with serving 600 seconds after
    // check-in and the booking made a day ahead. The local date is the first ten characters of the
    // UTC text, and the codes run A1, A2.
    w.exec("INSERT INTO {s}.appointments (foodbankID, appointment_type_id, scheduled_at, end_at, local_date, status, "
           "booking_source, day_code, checked_in_at, serving_at, created_at, updated_at) "
           "VALUES (?, ?, ?, ?, ?, ?, 'client', ?, ?, ?, ?, ?)",
           fb, type, datetime(at), datetime(at + 900), datetime(at).substr(0, 10), status,
           "A" + std::to_string(++code), datetime(at), datetime(at + 600), datetime(at - day), datetime(at - day));
  }

  const int64_t request = w.exec(
      "INSERT INTO {s}.community_partner_request (foodbank_id, requester_type, requester_id) VALUES (?, 'agency', 7)", fb);
  // Ties the partner's request to the outbound transfer above, so the pickup and its weight come
  // from the same goods.
  const int64_t pickup = w.exec(
      "INSERT INTO {s}.community_partner_request_fulfillment (request_id, outbound_transfer_id, picked_up_at) "
      "VALUES (?, ?, ?)",
      request, transfer, now - 3 * day);
  w.exec("INSERT INTO {s}.community_partner_compliance_value (fulfillment_id, foodbank_id, default_key, value) "
         "VALUES (?, ?, 'item_count', '3'), (?, ?, 'weight_kg', '6.5')",
         pickup, fb, pickup, fb);
  const int64_t doc = w.exec(
      "INSERT INTO {s}.Documents (uploader, uploadTime, s3Path, name, foodbankID, fileType) "
      "VALUES (1, ?, 'p', 'Handbook', ?, 'pdf')",
      now - 10 * day, fb);
  // The review is due tomorrow and the one recorded below was made yesterday, so the document
  // counts with a review that came before its deadline.
  w.exec("INSERT INTO {s}.documentReviewRequests (documentID, volunteerID, reviewBy, expireFreq) VALUES (?, ?, ?, 0)",
         doc, vol, now + day);
  w.exec("INSERT INTO {s}.documentReviews (documentID, volunteerID, reviewTime) VALUES (?, ?, ?)", doc, vol,
         now - day);
}

// Some number in the document other than 0.
bool hasFigure(const Json& j) {
  // Numbers inside strings do not count, so "6.5" is no figure, while {"a":[0,{"b":2}]} has one:
  // the search goes down through arrays and objects and stops at the first number other than 0.
  if (j.is_number()) return j.get<double>() != 0;
  if (j.is_structured()) {
    for (const auto& v : j) {
      if (hasFigure(v)) return true;
    }
  }
  return false;
}

// What a built component shows of its rows: a chart's series, a card, a table's rows.
void expectFigures(const std::string& key, int64_t category, const Json& data) {
  switch (category) {
    case 1:
      // The key is checked first because operator[] on a const object must not be used with a
      // missing key. The ASSERT leaves this helper only; the calling test goes on with its next
      // entry.
      ASSERT_TRUE(data.contains("series")) << key << ": " << data.dump();
      EXPECT_TRUE(hasFigure(data["series"])) << key << ": " << data.dump();
      break;
    case 2: EXPECT_TRUE(hasFigure(data)) << key << ": " << data.dump(); break;
    default:
      ASSERT_TRUE(data.contains("rows")) << key << ": " << data.dump();
      // Having rows is not enough: a table of zeros would pass this line, and the next one asks
      // for a real figure among them.
      EXPECT_FALSE(data["rows"].empty()) << key << ": " << data.dump();
      EXPECT_TRUE(hasFigure(data["rows"])) << key << ": " << data.dump();
  }
}

// Runs over the listing itself and not over a fixed set of keys, so a new catalogue entry is
// tested at once. It then needs seeded rows that give it a figure, and the expected total must be
// raised.
TEST_F(ReportsV2, EveryEntryPreviewsTheFoodBanksOwnFigures) {
  auto t = reportTenant({49});
  seedEveryFamily(world(), t.fb);
  auto listing = json(call(t, "GET", "/catalog"));
  size_t previewed = 0;
  for (const char* group : {"charts", "kpis", "tables"}) {
    for (const auto& e : listing[group]) {
      const std::string key = e["query_key"];
      auto r = call(t, "GET", fmt::format("/catalog/{}/preview", e["id"].get<int64_t>()));
      ++previewed;
      ASSERT_EQ(r.status, 200) << key << ": " << r.body;
      expectFigures(key, e["category"].get<int64_t>(), json(r)["data"]);
    }
  }
  // Guards the loop: with an empty or shortened listing, the checks inside would pass without
  // having looked at anything.
  EXPECT_EQ(previewed, 50u);
}

// A run of the seeded food bank over the last 30 days: its transport object carries the figures of
// a chart, a card and a table.
TEST_F(ReportsV2, RunPayloadCarriesTheFoodBanksRows) {
  clearQueues();
  auto t = reportTenant({49, 50});
  seedEveryFamily(world(), t.fb);
  const auto today = date::floor<date::days>(std::chrono::system_clock::now());
  // The period is fixed and given as whole UTC days: if today is 2024-01-31, it runs from
  // 2024-01-01 to 2024-01-31. The seeded donation, four days old, lies well inside.
  const Json range{{"mode", "fixed"},
                   {"start", date::format("%F", today - date::days{30})},
                   {"end", date::format("%F", today)}};
  const int64_t tmpl = createTemplate(t, range);
  Json save{{"name", "Monthly"}, {"default_time_range", range}};
  // One entry for each category that expectFigures() tells apart, in the order in which the
  // payload's components are checked below.
  const std::pair<const char*, const char*> placed[] = {
      {"donations-by-month-bar", "chart"}, {"total-donations-kpi", "kpi"}, {"donations-summary-table", "table"}};
  Json components = Json::array();
  for (const auto& [key, type] : placed) {
    components.push_back(Json{{"catalog_component_id", catalogID(key)}, {"component_type", type}});
  }
  save["pages"] = Json::array({Json{{"page_number", 1}, {"components", components}}});
  ASSERT_EQ(call(t, "PUT", fmt::format("/templates/{}/full", tmpl), save).status, 200);
  // Started without a body, so the run uses the template's default range, the 30 days set above.
  auto started = call(t, "POST", fmt::format("/templates/{}/run", tmpl));
  ASSERT_EQ(started.status, 201) << started.body;
  const int64_t runID = json(started)["id"];
  auto moved = core::GetRedis()->Do({"LMOVE", kMainQueue, kRunningQueue, "RIGHT", "LEFT"});
  ASSERT_TRUE(moved);
  ASSERT_EQ(internalCall(api(), "POST", fmt::format("/runs/{}/claim", runID)).status, 200);
  auto payload = internalCall(api(), "GET", fmt::format("/runs/{}/payload?attempt=0", runID));
  ASSERT_EQ(payload.status, 200) << payload.body;
  const auto doc = json(payload);
  const auto& comps = doc["pages"][0]["components"];
  ASSERT_EQ(comps.size(), 3u);
  // A chart's figures are read from echartsOption, those of the card and the table from data.
  expectFigures("donations-by-month-bar", 1, comps[0]["echartsOption"]);
  expectFigures("total-donations-kpi", 2, comps[1]["data"]);
  expectFigures("donations-summary-table", 3, comps[2]["data"]);
  // The name exists in the seeded rows alone, so finding it shows that the table was filled from
  // this food bank's donation and not from sample values.
  EXPECT_NE(comps[2]["data"]["rows"].dump().find("Produce"), std::string::npos) << comps[2]["data"].dump();
}

}  // namespace advreports_test
