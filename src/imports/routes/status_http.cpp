// The status and report of an import job, behind the permission of the job's type.
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "base/fiber.h"
#include "base/rfc3339.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "imports/imports.h"
#include "imports/routes/routes.h"
#include "observability/logging/logging.h"

namespace imports {

namespace {

using J = nlohmann::ordered_json;

// Answers a status request with JSON and a report request with a PDF, both through one gate,
// permittedJob, which loads the job and turns a request away before any job data is sent. The gate
// answers failures itself, so a handler that gets no job returns without writing more. The report
// then adds its own steps: the job must be complete, and its rows, food bank and creator name are
// loaded before the PDF is built. Counts that are not set go out as null, which keeps them apart
// from a real 0.
J orNull(const std::optional<int64_t>& v) { return v ? J(*v) : J(nullptr); }

// The job of the path for this food bank and the volunteer's permission for its type; none after
// answering.
std::optional<ImportJob> permittedJob(http::Context& c, std::string_view readError) {
  const int64_t fbID = core::RequestFoodbankID(c);
  if (!accounts::getVolunteerObjectForRequst(c)) return std::nullopt;
  auto jobID = core::getPathParamAsInt(c, "jobID");
  if (!jobID) {
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  auto job = getImportJobForStatus_DB(*jobID);
  if (!job) {
    if (job.error() == database::ErrNoRows) {
      c.AbortWithStatus(404);
    } else {
      logging::Error(c.Ctx(), readError, "job_id", *jobID, "error", job.error());
      c.AbortWithStatus(500);
    }
    return std::nullopt;
  }
  // The job was looked up by its ID alone, so this comparison is what keeps one food bank from
  // reading another's job. The permission check below looks at the type and not at the owner.
  if (job->FoodbankID != fbID) {
    c.AbortWithStatus(403);
    return std::nullopt;
  }
  if (!checkImportPermission(c, job->Type)) return std::nullopt;
  return std::move(*job);
}

}  // namespace

// CheckPermission leaves its verdict on the context, so the answer is read back from IsAborted. A
// context that was aborted before the call therefore gives false as well.
bool checkImportPermission(http::Context& c, std::string_view jobType) {
  if (jobType == kTypeItems) {
    accounts::CheckPermission(c, accounts::PERMISSION_IMPORT_ITEMS);
  } else if (jobType == kTypeFamilies) {
    accounts::CheckPermission(c, accounts::PERMISSION_IMPORT_FAMILIES);
  } else {
    c.AbortWithStatus(403);
  }
  return !c.IsAborted();
}

void handleImportStatus_HTTP(http::Context& c) {
  auto job = permittedJob(c, "Error fetching import job status");
  if (!job) return;
  c.JSON(200, J{{"job_id", job->ID},
                {"status", job->Status},
                {"type", job->Type},
                {"mode", job->Mode},
                {"total_rows", orNull(job->TotalRows)},
                {"processed_rows", orNull(job->ProcessedRows)},
                {"skipped_rows", orNull(job->SkippedRows)},
                {"error_rows", orNull(job->ErrorRows)},
                {"created_at", base::FormatRFC3339Unix(job->CreatedAt)},
                {"completed_at", job->CompletedAt ? J(base::FormatRFC3339Unix(*job->CompletedAt)) : J(nullptr)}});
}

void handleImportReport_HTTP(http::Context& c) {
  auto job = permittedJob(c, "Error fetching import job for report");
  if (!job) return;
  if (job->Status != kStatusComplete) return c.AbortWithStatusJSON(409, J{{"error", "job_not_complete"}});
  auto rows = getImportJobRows_DB(job->ID);
  if (!rows) {
    logging::Error(c.Ctx(), "Error fetching import job rows", "job_id", job->ID, "error", rows.error());
    return c.AbortWithStatus(500);
  }
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), job->FoodbankID);
  if (!fb) {
    logging::Error(c.Ctx(), "Error fetching foodbank for report", "job_id", job->ID, "error", fb.error());
    return c.AbortWithStatus(500);
  }
  // A creator without a row leaves "Unknown" in place and the report still goes out; any other
  // lookup error ends in 500.
  std::string creator = "Unknown";
  if (auto name = getVolunteerNameByID_DB(job->CreatedBy); name) {
    creator = *name;
  } else if (name.error() != database::ErrNoRows) {
    logging::Error(c.Ctx(), "Error fetching creator name for report", "job_id", job->ID, "error", name.error());
    return c.AbortWithStatus(500);
  }
  // The lambda borrows the job, rows, food bank and creator by reference, so the result has to be
  // taken here, while they are in scope.
  auto pdf = base::fiber::Blocking([&] { return generateImportReportPDF(*job, *rows, fb->Name, creator); });
  if (!pdf) {
    logging::Error(c.Ctx(), "Error generating import report PDF", "job_id", job->ID, "error", pdf.error());
    return c.AbortWithStatus(500);
  }
  // Set once the PDF exists, so that a 500 from the steps above does not carry an attachment
  // header.
  c.Header("Content-Disposition", fmt::format("attachment; filename=\"import-report-{}.pdf\"", job->ID));
  c.Data(200, "application/pdf", *pdf);
}

}  // namespace imports
