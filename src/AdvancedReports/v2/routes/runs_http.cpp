// The run routes: start a run of a template, list and read runs, download a finished report.
#include <fmt/format.h>

#include <charconv>

#include "AWSHelpers/s3_helper.h"
#include "AdvancedReports/v2/routes/request_bodies.h"
#include "AdvancedReports/v2/routes/routes.h"
#include "base/clock.h"
#include "core/abort.h"
#include "core/request_state.h"
#include "http/bind.h"

namespace AdvancedReportsV2 {

namespace {

// The optional parts of a run request. A default-constructed value stands for a request without a
// body: an empty Range falls back to the template's default, and empty e-mail fields end up as
// NULL in the run row. EmailList holds JSON text, not a plain address string.
struct RunV2Request {
  std::optional<TimeRange> Range;
  std::string EmailList;
  std::string EmailSubject;
  std::string EmailBody;
};

// A missing or null time_range leaves Range empty, while one that is present but malformed is an
// error. The messages built here reach the client in the 400 answer, which is why the range error
// is prefixed with its field name.
base::Result<RunV2Request> readRunRequest(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return base::Fail("the body must be a JSON object");
  RunV2Request r;
  if (auto tr = j.find("time_range"); tr != j.end() && !tr->is_null()) {
    auto range = decodeTimeRange(*tr);
    if (!range) return base::Fail(range.error().Wrap("time_range: "));
    r.Range = std::move(*range);
  }
  if (auto el = j.find("email_list"); el != j.end()) {
    auto text = jsonColumnText(*el, "email_list");
    if (!text) return base::Fail(text.error());
    r.EmailList = std::move(*text);
  }
  // textField reports a bad value by throwing BindError. It is turned into a failed Result here so
  // that the caller has a single error path.
  try {
    r.EmailSubject = http::textField(j, "email_subject", http::kTextColumn);
    r.EmailBody = http::textField(j, "email_body", http::kTextColumn);
  } catch (const http::BindError& e) {
    return base::Fail(e.what());
  }
  return r;
}

// The whole header must parse as a positive number: "12" declares a body, while an empty value,
// "0", "-5", "12x" or a number too large for int64 does not. When this is false the body is not
// read and the run uses the template's defaults.
bool declaresBody(const http::Context& c) {
  const std::string cl = c.GetHeader("Content-Length");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  return !cl.empty() && ec == std::errc() && p == cl.data() + cl.size() && n > 0;
}

// The reference moment for ResolveTimeRange, tied to the food bank's zone rather than the
// server's. The requested range and the template default both go through it, so they resolve
// against the same kind of clock.
helpers::ZonedTime nowInFoodbankZone(int64_t fbID) {
  return helpers::ZonedTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(base::Now()), foodbankZone(fbID)};
}

}  // namespace

// Every check that can refuse the request comes before startRun, because that call writes a row
// and pushes to the queue. The template is loaded first, so an unknown id gets a 404 whatever the
// body holds.
void RunTemplate_HTTP(http::Context& c) {
  auto id = pathID(c, "id");
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto tmpl = GetFullTemplate_DB(*id, fbID);
  if (!tmpl) {
    if (isNotFound(tmpl.error())) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error loading template for run", "module", kModule, "template_id", *id, "error",
                             tmpl.error());
  }
  RunV2Request req;
  if (declaresBody(c)) {
    auto body = bodyJSON(c);
    if (!body) return c.AbortWithStatusJSON(400, {{"error", body.error().message}});
    auto parsed = readRunRequest(*body);
    if (!parsed) return c.AbortWithStatusJSON(400, {{"error", parsed.error().message}});
    req = std::move(*parsed);
  }

  NewRun run;
  run.ReportBucket = v2ReportBucket();
  run.EmailList = req.EmailList;
  run.EmailSubject = req.EmailSubject;
  run.EmailBody = req.EmailBody;
  const std::string& defaultRange = tmpl->Template.DefaultTimeRange;
  // A range in the request wins over the template's default. If neither gives a range, RangeStart
  // and RangeEnd stay empty and runJSON shows the zero time for both.
  if (req.Range) {
    auto resolved = ResolveTimeRange(*req.Range, nowInFoodbankZone(fbID));
    if (!resolved) {
      return c.AbortWithStatusJSON(400, {{"error", "invalid time_range: " + resolved.error().message}});
    }
    run.RangeStart = resolved->start;
    run.RangeEnd = resolved->end;
    // The range as asked for is stored beside the two resolved instants, so the run keeps both the
    // question and its answer.
    run.TimeRangeInput = timeRangeJSON(*req.Range).dump();
  } else if (defaultRange.size() > 2) {
    // Default text that does not decode leaves the run without a period; one that decodes but
    // cannot be resolved stops the request with a 400.
    if (auto range = decodeTimeRangeText(defaultRange)) {
      auto resolved = ResolveTimeRange(*range, nowInFoodbankZone(fbID));
      if (!resolved) {
        return c.AbortWithStatusJSON(400, {{"error", "invalid default_time_range: " + resolved.error().message}});
      }
      run.RangeStart = resolved->start;
      run.RangeEnd = resolved->end;
      run.TimeRangeInput = defaultRange;
    }
  }

  auto volunteer = core::RequestVolunteerID(c);
  if (!volunteer) return c.AbortWithStatus(400);
  auto started = startRun(fbID, *id, *volunteer, std::move(run));
  // These step names must match the strings startRun sets. After "create" there is no run, so the
  // log names the template; after "path" and "enqueue" the row exists and started.run is filled,
  // so its id can be logged.
  if (started.failedStep == "create") {
    return core::AbortLogged(c, 500, "Error creating v2 run", "module", kModule, "template_id", *id, "error",
                             *started.error);
  }
  if (started.failedStep == "path") {
    return core::AbortLogged(c, 500, "Error updating v2 run report_path", "module", kModule, "run_id",
                             started.run->ID, "error", *started.error);
  }
  if (started.failedStep == "enqueue") {
    return core::AbortLogged(c, 500, "Error enqueuing v2 run", "module", kModule, "run_id", started.run->ID, "error",
                             *started.error);
  }
  c.JSON(201, runJSON(*started.run));
}

void ListRuns_HTTP(http::Context& c) {
  auto runs = ListRuns_DB(core::RequestFoodbankID(c));
  if (!runs) return core::AbortLogged(c, 500, "Error listing v2 runs", "module", kModule, "error", runs.error());
  // Starting from an explicit array makes a food bank without runs answer [] rather than null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : *runs) out.push_back(runJSON(r));
  c.JSON(200, out);
}

void GetRun_HTTP(http::Context& c) {
  auto id = pathID(c, "id");
  if (!id) return;
  auto run = GetRun_DB(*id, core::RequestFoodbankID(c));
  if (!run) {
    if (isNotFound(run.error())) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error getting v2 run", "module", kModule, "run_id", *id, "error", run.error());
  }
  c.JSON(200, runJSON(*run));
}

void DownloadRun_HTTP(http::Context& c) {
  auto id = pathID(c, "id");
  if (!id) return;
  auto run = GetRun_DB(*id, core::RequestFoodbankID(c));
  if (!run) {
    if (isNotFound(run.error())) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error getting v2 run for download", "module", kModule, "run_id", *id, "error",
                             run.error());
  }
  // Any status but success, a failed run included, gets this 400 before storage is contacted.
  if (run->Status != kRunSuccess) return c.AbortWithStatusJSON(400, {{"error", "report not yet complete"}});
  // The run's own bucket: the setting may have changed since it ran.
  auto bytes = AWSHelpers::DownloadFileFromS3WithBucket(run->ReportPath, run->ReportBucket);
  if (!bytes) {
    return core::AbortLogged(c, 500, "Error downloading v2 report from S3", "module", kModule, "run_id", *id, "error",
                             bytes.error());
  }
  // The file name carries the day the run was created, not the day it finished. The first ten
  // characters of the formatted time are the date: 2024-03-05T00:00:00Z becomes 2024-03-05, so
  // template 7 gives report_v2_7_2024-03-05.pdf.
  const auto created = std::chrono::floor<std::chrono::days>(run->CreatedAt);
  const std::string day = rfc3339(TimePoint{created}).substr(0, 10);
  c.Header("Content-Disposition", fmt::format("inline; filename=report_v2_{}_{}.pdf", run->TemplateID, day));
  c.Data(200, "application/pdf", *bytes);
}

}  // namespace AdvancedReportsV2
