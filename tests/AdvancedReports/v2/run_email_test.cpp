/*
 * Checks the data built for a report run's email: which texts fill the gaps, which link is made
 * and in what order the keys come out. One run is reused for the whole table, and each case
 * overwrites its subject, body and error before the builder is called, so nothing carries over
 * from the case before.
 */
#include <gtest/gtest.h>

#include "AdvancedReports/v2/reports_v2.h"
#include "core/server_url.h"

namespace {

using AdvancedReportsV2::ReportV2Run;

TEST(RunEmailData, FallsBackToTheTemplateNameAndTheStandardTexts) {
  // The expected report_url starts with this address, so it has to be set before the builder runs.
  core::SetServerURL("https://app.example.test");
  ReportV2Run run;
  run.ID = 812;
  run.TemplateID = 33;
  run.FoodbankID = 17;
  run.Status = -1;
  struct Case {
    const char* name;
    std::string templateName, subject, body;
    std::optional<std::string> error;
    bool failed;
    const char* wantName;
    const char* wantSubject;
    const char* wantBody;
    const char* wantError;
  };
  // The subject falls back to the resolved name, not to the raw one: an empty template name with
  // TemplateID 33 gives "Report #33" for both. Without a failure the error is an empty string, not
  // null.
  const Case cases[] = {
      {"success without subject or body", "Monthly", "", "", std::nullopt, false, "Monthly", "Monthly",
       "This report was generated automatically by Pellimore.", ""},
      {"name unreadable", "", "", "", std::nullopt, false, "Report #33", "Report #33",
       "This report was generated automatically by Pellimore.", ""},
      {"the run's own texts", "Monthly", "Hi", "Body", std::nullopt, false, "Monthly", "Hi", "Body", ""},
      {"a failure without a stored reason", "Monthly", "", "", std::nullopt, true, "Monthly", "Monthly",
       "This report was generated automatically by Pellimore.", "The report generator did not report a reason."},
      {"a failure keeps its stored reason", "Monthly", "", "", "abandoned after 3 retries", true, "Monthly", "Monthly",
       "This report was generated automatically by Pellimore.", "abandoned after 3 retries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run.EmailSubject = c.subject;
    run.EmailBody = c.body;
    run.ErrorMessage = c.error;
    auto d = AdvancedReportsV2::buildV2RunEmailData(run, c.templateName, c.failed);
    EXPECT_EQ(d["template_name"], c.wantName);
    EXPECT_EQ(d["subject"], c.wantSubject);
    EXPECT_EQ(d["body"], c.wantBody);
    EXPECT_EQ(d["error_message"], c.wantError);
    EXPECT_EQ(d["report_url"], "https://app.example.test/fb/advancedReports?fbID=17&v2RunID=812");
    EXPECT_EQ(d["status"], -1);
  }
  // The whole key vector is compared, so a key added, dropped or moved in the builder fails here.
  auto keys = AdvancedReportsV2::buildV2RunEmailData(run, "x", false);
  std::vector<std::string> order;
  for (auto it = keys.begin(); it != keys.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"id", "template_id", "template_name", "foodbank_id", "status", "subject",
                                             "body", "error_message", "report_url"}));
}

}  // namespace
