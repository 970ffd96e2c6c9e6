// The legacy engine's handlers: download a finished run, list, edit and delete schedules.

#include <fmt/format.h>

#include "AWSHelpers/s3_helper.h"
#include "AdvancedReports/advanced_reports.h"
#include "AdvancedReports/routes/routes.h"
#include "base/local_time.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace AdvancedReports {

namespace {

// The ownership step stores under these keys and the download handler reads them back. Both sides
// must agree on the stored type as well as on the key, because the getters below cast to one exact
// type.
constexpr std::string_view kRunKey = "reportRun";
constexpr std::string_view kTemplateKey = "report";

// The pointer form of any_cast gives null on a type mismatch instead of throwing, so an absent run
// and a value of another type end in two different errors. The caller gets a copy and may change
// it without touching the context.
base::Result<ReportRun> GetReportRunFromCTX(const http::Context& c) {
  const std::any* v = c.Get(kRunKey);
  if (v == nullptr) return base::Fail("report run not found in context");
  const auto* run = std::any_cast<ReportRun>(v);
  if (run == nullptr) return base::Fail("report run corrupted in context");
  return *run;
}

base::Result<ReportTemplate> GetReportFromCTX(const http::Context& c) {
  const std::any* v = c.Get(kTemplateKey);
  if (v == nullptr) return base::Fail("report not found in context");
  const auto* t = std::any_cast<ReportTemplate>(v);
  if (t == nullptr) return base::Fail("report corrupted in context");
  return *t;
}

// "2024-03-05 14:02:11 -0500 EST" in the server's own zone.
std::string serverLocalTimeText(int64_t unix) { return base::FormatServerLocalTime(unix, "%Y-%m-%d %H:%M:%S %z %Z"); }

// A file name that cannot end the header's quoted value early or break its line.
std::string quotableFileName(const std::string& name) {
  std::string out;
  for (char ch : name) {
    // Plain char may be signed. Without this cast the bytes of a UTF-8 letter, 0x80 and up, could
    // compare as below 0x20 and be dropped.
    const auto u = static_cast<unsigned char>(ch);
    // Line breaks turn into a space so that the words around them stay apart, while quotes,
    // backslashes and other control bytes vanish: a name of Q1 "A", a newline and B comes out as
    // Q1 A B.
    if (ch == '\n' || ch == '\r') {
      out.push_back(' ');
    } else if (ch == '"' || ch == '\\' || u < 0x20 || u == 0x7f) {
      continue;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

// A run holds no food bank that is looked at here, so ownership is settled through its template:
// path id to run, run to ReportID, template to FoodBankID. Nothing reaches the context until that
// comparison has passed.
void EnsureReportBelongsToFB_HTTP(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return core::AbortLogged(c, 400, "Error parsing report run id", "error", id.error());
  auto run = GetReportRunByID(*id);
  if (!run) return core::AbortLogged(c, 500, "Error loading report run", "error", run.error());
  auto tmpl = LoadReportTemplateFromDB(run->ReportID);
  if (!tmpl) return core::AbortLogged(c, 500, "Error loading report template", "error", tmpl.error());
  const int64_t fbID = core::RequestFoodbankID(c);
  if (tmpl->FoodBankID != fbID) {
    return core::AbortLogged(c, 400, logging::Level::Info, "Report run does not belong to foodbank", "report_run_id",
                             *id, "foodbank_id", fbID);
  }
  // Both objects are moved into the context, so neither local may be read after this point.
  c.Set(std::string(kRunKey), std::move(*run));
  c.Set(std::string(kTemplateKey), std::move(*tmpl));
}

// Needs EnsureReportBelongsToFB_HTTP earlier in the chain. Without it the context holds no run,
// and the request ends with 500.
void GetReportPDF_HTTP(http::Context& c) {
  auto run = GetReportRunFromCTX(c);
  if (!run) return core::AbortLogged(c, 500, "Error getting report run from context", "error", run.error());
  // Only status 0 counts as finished. Any other value is answered with 400 before S3 is contacted.
  if (run->Status != 0) {
    return core::AbortLogged(c, 400, logging::Level::Info, "Report run is not completed", "report_run_id", run->ID);
  }
  auto tmpl = GetReportFromCTX(c);
  if (!tmpl) return core::AbortLogged(c, 500, "Error getting report from context", "error", tmpl.error());
  // The run's own bucket: older runs may sit in a bucket the server no longer writes to.
  auto bytes = AWSHelpers::DownloadFileFromS3WithBucket(run->ReportPath, run->ReportS3Bucket);
  if (!bytes) return core::AbortLogged(c, 500, "Error downloading report from S3", "error", bytes.error());
  // Both parts of the name are cleaned before they enter the quoted value. A template named Weekly
  // with a run created at 14:02:11 gives Weekly_2024-03-05 14:02:11 -0500 EST.pdf, and "inline"
  // lets the browser show it instead of saving it.
  c.Header("Content-Disposition", fmt::format("inline; filename=\"{}_{}.pdf\"", quotableFileName(tmpl->Name),
                                              quotableFileName(serverLocalTimeText(run->CreatedAt))));
  c.Data(200, "application/pdf", *bytes);
}

// The id here is a template's, not a run's or a schedule's. The route has no ownership step in
// front, so the handler compares the food banks itself before it loads any schedule.
void GetReportCrons_HTTP(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return core::AbortLogged(c, 400, "Error parsing report template ID", "error", id.error());
  auto tmpl = LoadReportTemplateFromDB(*id);
  if (!tmpl) return core::AbortLogged(c, 500, "Error loading report template", "error", tmpl.error());
  const int64_t fbID = core::RequestFoodbankID(c);
  if (tmpl->FoodBankID != fbID) {
    return core::AbortLogged(c, 400, logging::Level::Info, "Report template does not belong to foodbank",
                             "report_template_id", *id, "foodbank_id", fbID);
  }
  auto jobs = GetCronJobsForReport(*id);
  if (!jobs) return core::AbortLogged(c, 500, "Error loading report cron jobs", "error", jobs.error());
  c.JSON(200, nlohmann::ordered_json(*jobs));
}

// Goes from the stored schedule to its template and compares food banks. It leaves nothing in the
// context, so the handlers behind it parse the id from the path again.
void EnsureReportCronBelongsToFB_HTTP(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return core::AbortLogged(c, 400, "Error parsing report cron ID", "error", id.error());
  auto job = GetCronJobByID(*id);
  if (!job) return core::AbortLogged(c, 500, "Error loading report cron object", "error", job.error());
  auto tmpl = LoadReportTemplateFromDB(job->ReportID);
  if (!tmpl) return core::AbortLogged(c, 500, "Error loading report template", "error", tmpl.error());
  const int64_t fbID = core::RequestFoodbankID(c);
  if (tmpl->FoodBankID != fbID) {
    return core::AbortLogged(c, 400, logging::Level::Info, "Report cron does not belong to foodbank", "report_cron_id",
                             *id, "foodbank_id", fbID);
  }
}

void UpdateRportCron_HTTP(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return core::AbortLogged(c, 400, "Error parsing report cron ID", "error", id.error());
  auto body = c.BindJSON<nlohmann::ordered_json>();
  if (!body) return core::AbortLogged(c, 400, "Error binding report cron object", "error", body.error());
  auto job = parseReportCronJob(*body);
  if (!job) return core::AbortLogged(c, 400, "Error binding report cron object", "error", job.error());
  // The id in the path replaces whatever the body carried, so the row written is the one the
  // ownership step looked at.
  job->ID = *id;
  // The body may name another template than the stored schedule does. The ownership step saw only
  // the stored one, so the template named in the body has to pass the same test.
  auto tmpl = LoadReportTemplateFromDB(job->ReportID);
  if (!tmpl) return core::AbortLogged(c, 500, "Error loading report template", "error", tmpl.error());
  const int64_t fbID = core::RequestFoodbankID(c);
  if (tmpl->FoodBankID != fbID) {
    return core::AbortLogged(c, 400, logging::Level::Info, "Report cron does not belong to foodbank", "report_cron_id",
                             *id, "foodbank_id", fbID);
  }
  // Comes before the write, so a schedule whose next run cannot be worked out is refused with 400
  // and the stored row stays as it was.
  if (auto st = job->CalculateNextRun(); !st) {
    return core::AbortLogged(c, 400, "Error calculating next run for report cron", "error", st.error());
  }
  if (auto st = job->Update(nullptr); !st) {
    return core::AbortLogged(c, 500, "Error updating report cron object", "error", st.error());
  }
  c.AbortWithStatus(202);
}

// Deletes by id alone and compares no food bank, so the route must keep
// EnsureReportCronBelongsToFB_HTTP in front of it.
void DeleteReportCron_HTTP(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return core::AbortLogged(c, 400, "Error parsing report cron ID", "error", id.error());
  if (auto st = DeleteCronJob(*id); !st) {
    return core::AbortLogged(c, 500, "Error deleting report cron object", "error", st.error());
  }
  c.AbortWithStatus(202);
}

}  // namespace AdvancedReports
