// The e-mail that tells a run's recipients it has ended, through an SES stored template.
#include <fmt/format.h>

#include <mutex>

#include "AdvancedReports/v2/reports_v2.h"
#include "base/background.h"
#include "core/server_url.h"

namespace AdvancedReportsV2 {

namespace {

// Guards runEmailSender, which may be replaced while background mail tasks are reading it.
std::mutex senderMu;
RunEmailSender runEmailSender;

// Returns a copy so that the lock is released before the sender is called; a slow send then blocks
// neither other mails nor SetRunEmailSender.
RunEmailSender currentSender() {
  std::lock_guard lk(senderMu);
  return runEmailSender;
}

}  // namespace

// Mails that already took their copy finish with the old sender. With an empty function installed,
// emailV2Run logs an error and sends nothing.
void SetRunEmailSender(RunEmailSender sender) {
  std::lock_guard lk(senderMu);
  runEmailSender = std::move(sender);
}

// Builds the values for the stored template. Each text has a fallback so that the mail has no
// blank parts: without a template name, template 12 shows as "Report #12", and that name also
// serves as the subject when the run has none.
nlohmann::ordered_json buildV2RunEmailData(const ReportV2Run& run, const std::string& templateName, bool failed) {
  const std::string name = templateName.empty() ? fmt::format("Report #{}", run.TemplateID) : templateName;
  std::string error = run.ErrorMessage.value_or("");
  // The fallback reason applies to failed runs alone; a successful run without a message keeps an
  // empty error_message.
  if (failed && error.empty()) error = "The report generator did not report a reason.";
  return {{"id", run.ID},
          {"template_id", run.TemplateID},
          {"template_name", name},
          {"foodbank_id", run.FoodbankID},
          {"status", run.Status},
          {"subject", run.EmailSubject.empty() ? name : run.EmailSubject},
          {"body", run.EmailBody.empty() ? std::string("This report was generated automatically by Pellimore.")
                                         : run.EmailBody},
          {"error_message", error},
          {"report_url",
           fmt::format("{}/fb/advancedReports?fbID={}&v2RunID={}", core::ServerURL(), run.FoodbankID, run.ID)}};
}

// Loads the run afresh, so the caller must have stored its final status and error message first.
// Nothing is returned: each outcome ends in a log line.
void emailV2Run(int64_t runID, bool failed) {
  auto run = GetRunByID_DB(runID);
  if (!run) {
    logging::Error(bg(), "V2 emailRun: error loading run", "module", kModule, "run_id", runID, "error", run.error());
    return;
  }
  // Catches the usual spellings of no recipients before parsing. A variant such as "[ ]" gets past
  // this test and is stopped by the check on the parsed list.
  if (!run->EmailList || run->EmailList->empty() || *run->EmailList == "null" || *run->EmailList == "[]") {
    logging::Debug(bg(), "V2 emailRun: run has no email recipients, nothing to send", "module", kModule, "run_id",
                   runID);
    return;
  }
  std::vector<std::string> to;
  // With exceptions turned off, bad JSON comes back as a discarded value, which must be tested
  // before use.
  auto list = nlohmann::json::parse(*run->EmailList, nullptr, false);
  bool parsed = !list.is_discarded() && list.is_array();
  if (parsed) {
    for (const auto& v : list) {
      // One entry that is not a string voids the whole list, so a mail goes to all listed
      // recipients or to none.
      if (!v.is_string()) {
        parsed = false;
        break;
      }
      to.push_back(v.get<std::string>());
    }
  }
  if (!parsed) {
    logging::Warn(bg(), "V2 emailRun: could not parse email_list, no email sent", "module", kModule, "run_id", runID,
                  "error", "email_list is not a JSON list of addresses");
    return;
  }
  if (to.empty()) {
    logging::Debug(bg(), "V2 emailRun: email_list parsed empty, nothing to send", "module", kModule, "run_id", runID);
    return;
  }
  std::string name;
  // A missing name does not stop the mail: the name stays empty and buildV2RunEmailData falls back
  // to the template id.
  if (auto n = GetTemplateName_DB(run->TemplateID, run->FoodbankID); n) {
    name = *n;
  } else {
    logging::Warn(bg(), "V2 emailRun: could not load report name, falling back to template id", "module", kModule,
                  "run_id", runID, "template_id", run->TemplateID, "error", n.error());
  }
  const auto data = buildV2RunEmailData(*run, name, failed);
  const std::string sesTemplate = failed ? "report_error_v2" : "report_finished_v2";
  auto sender = currentSender();
  // Calling an empty std::function would throw, so a missing sender is turned into a failed status
  // and logged like any other send error.
  base::Status sent = sender ? sender(to, sesTemplate, data) : base::Status(base::Fail("no e-mail sender installed"));
  if (!sent) {
    logging::Error(bg(), "V2 emailRun: error sending email", "module", kModule, "run_id", runID, "ses_template",
                   sesTemplate, "recipients", static_cast<int64_t>(to.size()), "error", sent.error());
    return;
  }
  logging::Info(bg(), "V2 emailRun: report email accepted by SES", "module", kModule, "run_id", runID, "ses_template",
                sesTemplate, "recipients", static_cast<int64_t>(to.size()), "is_error", failed);
}

// Both values are captured by copy because the task may run after the caller has returned.
void emailV2RunAsync(int64_t runID, bool failed) {
  base::Go("emailV2Run", [runID, failed] { emailV2Run(runID, failed); });
}

}  // namespace AdvancedReportsV2
