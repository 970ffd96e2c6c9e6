// Staff views of conversion jobs: the recent jobs of the food bank and one job.
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "slideshows/routes/routes.h"
#include "slideshows/slideshow_conversion_job.h"

namespace slideshows {

using J = nlohmann::ordered_json;

// Answers with the food bank's jobs inside the window of slideJobRecentDays. A failed query gives
// 500, so an empty list means no recent jobs and not an error.
void listRecentSlideJobs_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto jobs = ListRecentSlideJobs_DB(fbID, slideJobRecentDays);
  if (!jobs) return core::AbortLogged(c, 500, "Error listing slideshow conversion jobs", "foodbank_id", fbID, "error", jobs.error());
  c.JSON(200, J(*jobs));
}

void getSlideJobStatus_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  // Text that is not a decimal number, and 0 or less, gets 400 before the database is asked.
  auto id = core::parseDecimalInt64(c.Param("jobID"));
  if (!id || *id <= 0) return c.AbortWithStatusJSON(400, J{{"error", "invalid job id"}});
  auto job = GetSlideJob_DB(*id, fbID);
  if (!job) {
    // Only ErrNoRows becomes a 404; other errors are logged with both ids and give 500.
    if (job.error() == database::ErrNoRows) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error loading slideshow conversion job status", "job_id", *id, "foodbank_id", fbID,
                             "error", job.error());
  }
  c.JSON(200, J(*job));
}

}  // namespace slideshows
