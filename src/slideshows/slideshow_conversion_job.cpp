// The conversion job record, its stages and output prefixes, and its progress message.
#include "slideshows/slideshow_conversion_job.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "base/rfc3339.h"

namespace slideshows {

// Looks at the first four table entries only, so it depends on their order: "uploading" is
// accepted, while "committed" is not, because CommitSlideJob_DB alone writes that stage along with
// the slideshow.
bool isReportableSlideJobStage(std::string_view stage) {
  for (size_t i = 0; i < 4; ++i) {
    if (slideJobStageSteps[i].first == stage) return true;
  }
  return false;
}

// Searches the whole table, "committed" included. An unknown name gives 0, which is below every
// real step.
int slideJobStageStep(std::string_view stage) {
  for (const auto& [name, step] : slideJobStageSteps) {
    if (name == stage) return step;
  }
  return 0;
}

// Job 42 at attempt 1 gives "slides/jobs/42/1/". Each attempt has a prefix of its own, so a retry
// does not write over an earlier one's output, and the closing slash keeps attempt 1 from also
// matching attempt 10.
std::string slideJobOutputPrefix(int64_t jobID, int64_t attempt) {
  return fmt::format("{}{}/{}/", "slides/jobs/", jobID, attempt);
}

namespace {
nlohmann::ordered_json timeJSON(const std::optional<database::TimePoint>& t) {
  if (!t) return nullptr;
  return base::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t));
}
template <class T>
nlohmann::ordered_json optJSON(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}
}  // namespace

// Unset values are written as null, so every key is present. The storage key and the trace parent
// are left out of this form.
void to_json(nlohmann::ordered_json& j, const SlideConversionJob& job) {
  j = nlohmann::ordered_json::object();
  j["job_id"] = job.ID;
  j["foodbank_id"] = job.FoodbankID;
  j["volunteer_id"] = job.VolunteerID;
  j["slideshow_name"] = job.SlideshowName;
  j["status"] = job.Status;
  j["last_stage"] = optJSON(job.LastStage);
  j["error_message"] = optJSON(job.ErrorMessage);
  j["retry_count"] = job.RetryCount;
  j["slideshow_id"] = optJSON(job.SlideshowID);
  j["claimed_at"] = timeJSON(job.ClaimedAt);
  j["completed_at"] = timeJSON(job.CompletedAt);
  j["created_at"] = timeJSON(job.CreatedAt);
  j["updated_at"] = timeJSON(job.UpdatedAt);
}

// Unlike the job record, this form drops an unset stage, error message or slideshow ID instead of
// writing null.
void to_json(nlohmann::ordered_json& j, const SlideJobProgressMessage& m) {
  j = nlohmann::ordered_json::object();
  j["job_id"] = m.JobID;
  j["name"] = m.Name;
  j["ConversionStatus"] = m.Status;
  j["job_status"] = m.JobStatus;
  if (!m.Stage.empty()) j["stage"] = m.Stage;
  j["step"] = m.Step;
  j["step_count"] = m.NumberOfSteps;
  j["retry_count"] = m.RetryCount;
  j["event_time"] = m.EventTime;
  if (m.ErrorMessage) j["error_message"] = *m.ErrorMessage;
  if (m.SlideshowID) j["slideshow_id"] = *m.SlideshowID;
}

// Turns a stored job into the event for staff pages. The event time is the moment of this call,
// not the job's own update time.
SlideJobProgressMessage newSlideJobProgressMessage(const SlideConversionJob& job) {
  SlideJobProgressMessage m{.JobID = job.ID,
                            .Name = job.SlideshowName,
                            .JobStatus = job.Status,
                            .RetryCount = job.RetryCount,
                            .EventTime = base::NowUnix(),
                            .ErrorMessage = job.ErrorMessage,
                            .SlideshowID = job.SlideshowID};
  if (job.LastStage) {
    m.Stage = *job.LastStage;
    // A job without a stage keeps step 0. That includes a requeued one, because the requeue clears
    // last_stage.
    m.Step = slideJobStageStep(*job.LastStage);
  }
  if (job.Status == kSlideJobSuccess) {
    m.Status = PPTX_CONVERSION_STATUS_CONVERSION_SUCCESS;
    // Success always shows the full count of 5, whatever stage was stored. An error instead keeps
    // the step it had reached: one that failed while "rasterizing" shows 3.
    m.Step = slideJobStepCount;
  } else if (job.Status == kSlideJobError) {
    m.Status = PPTX_CONVERSION_STATUS_CONVERSION_ERROR;
  } else if (job.Status == kSlideJobQueued && job.RetryCount > 0) {
    m.Status = PPTX_CONVERSION_STATUS_CONVERSION_RETRYING;
  } else {
    // Also covers a job still waiting for its first attempt; job_status tells "queued" from
    // "running".
    m.Status = PPTX_CONVERSION_STATUS_CONVERSION_RUNNING;
  }
  return m;
}

}  // namespace slideshows
