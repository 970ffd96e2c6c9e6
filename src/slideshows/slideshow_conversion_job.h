#pragma once
// Presentation conversion jobs: the record, its table with the attempt fences, the two Redis
// lists, progress events to staff pages, the requeue and the abandoned-job reaper.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "database/database.h"
#include "observability/logging/logging.h"
#include "slideshows/slideshow.h"

namespace slideshows {

inline const base::Error ErrStaleSlideJobAttempt{"stale slide job attempt", "slideshow.stale_attempt"};

inline constexpr std::string_view kSlideJobQueued = "queued";
inline constexpr std::string_view kSlideJobRunning = "running";
inline constexpr std::string_view kSlideJobSuccess = "success";
inline constexpr std::string_view kSlideJobError = "error";

inline constexpr int64_t SlideJobMaxPPTxBytes = 78'643'200;
inline constexpr int64_t pptxMultipartOverheadBytes = 1'048'576;
inline constexpr int SlideJobMaxSlides = 60;
inline constexpr int SlideJobDefaultSlideSeconds = 10;
inline constexpr int64_t SlideJobMaxRetries = 3;
inline constexpr size_t slideJobMaxErrorChars = 500;
inline constexpr int slideJobRecentDays = 7;
inline constexpr int slideJobStepCount = 5;

inline constexpr std::string_view kSlidePendingQueue = "foodbank:slides:pendingQueue{slideJobs}";
inline constexpr std::string_view kSlideRunningQueue = "foodbank:slides:runningQueue{slideJobs}";

// Stages and their step numbers; the first four may be reported by a worker.
inline constexpr std::array<std::pair<std::string_view, int>, 5> slideJobStageSteps{{
    {"claimed", 1}, {"converting", 2}, {"rasterizing", 3}, {"uploading", 4}, {"committed", 5}}};
bool isReportableSlideJobStage(std::string_view stage);
int slideJobStageStep(std::string_view stage);

// "slides/jobs/<job>/<attempt>/"
std::string slideJobOutputPrefix(int64_t jobID, int64_t attempt);

struct SlideConversionJob {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  int64_t VolunteerID = 0;
  std::string SlideshowName;
  std::string S3Key;
  std::string Status;
  std::optional<std::string> LastStage;
  std::optional<std::string> ErrorMessage;
  int64_t RetryCount = 0;
  std::optional<std::string> Traceparent;
  std::optional<int64_t> SlideshowID;
  std::optional<database::TimePoint> ClaimedAt;
  std::optional<database::TimePoint> CompletedAt;
  database::TimePoint CreatedAt{};
  database::TimePoint UpdatedAt{};

  bool IsTerminal() const { return Status == kSlideJobSuccess || Status == kSlideJobError; }
};
void to_json(nlohmann::ordered_json& j, const SlideConversionJob& job);

// ---- storage (main pool) ----
base::Result<int64_t> CreateSlideJob_DB(int64_t fbID, int64_t volunteerID, std::string_view name,
                                        std::string_view key, std::string_view traceparent);
base::Result<SlideConversionJob> GetSlideJobByID_DB(int64_t jobID);
base::Result<SlideConversionJob> GetSlideJob_DB(int64_t jobID, int64_t fbID);
base::Result<std::vector<SlideConversionJob>> ListRecentSlideJobs_DB(int64_t fbID, int days);
base::Result<bool> ClaimSlideJob_DB(int64_t jobID, int64_t fbID, int64_t attempt);
base::Result<bool> TouchSlideJob_DB(int64_t jobID, int64_t fbID, int64_t attempt);
base::Result<bool> UpdateSlideJobStage_DB(int64_t jobID, int64_t fbID, int64_t attempt, std::string_view stage);
// attempt < 0: no fence (any status but "success").
base::Result<bool> FailSlideJob_DB(int64_t jobID, int64_t fbID, int64_t attempt, std::string_view message);
// attempt < 0: no fence. The new retry count.
base::Result<int64_t> RequeueSlideJob_DB(int64_t jobID, int64_t fbID, int64_t attempt, std::string_view reason);
base::Result<int64_t> CommitSlideJob_DB(const SlideConversionJob& job, int64_t attempt, SlideShow& slideshow);
base::Status EnqueueSlideJob(const logging::Context& ctx, int64_t jobID);

// ---- progress events ----
inline constexpr int PPTX_CONVERSION_STATUS_CONVERSION_RUNNING = 1;
inline constexpr int PPTX_CONVERSION_STATUS_CONVERSION_SUCCESS = 2;
inline constexpr int PPTX_CONVERSION_STATUS_CONVERSION_RETRYING = 3;
inline constexpr int PPTX_CONVERSION_STATUS_CONVERSION_ERROR = -1;

struct SlideJobProgressMessage {
  int64_t JobID = 0;
  std::string Name;
  int Status = PPTX_CONVERSION_STATUS_CONVERSION_RUNNING;
  std::string JobStatus;
  std::string Stage;
  int Step = 0;
  int NumberOfSteps = slideJobStepCount;
  int64_t RetryCount = 0;
  int64_t EventTime = 0;
  std::optional<std::string> ErrorMessage;
  std::optional<int64_t> SlideshowID;
};
void to_json(nlohmann::ordered_json& j, const SlideJobProgressMessage& m);
SlideJobProgressMessage newSlideJobProgressMessage(const SlideConversionJob& job);
// Reads the job and sends its progress event to the food bank's pages holding permission 11, on
// every instance.
void broadcastSlideJob(const logging::Context& ctx, int64_t jobID);

// ---- requeue and reaper ----
inline constexpr std::string_view kSlideJobRetryNotice =
    "Something went wrong converting this PowerPoint. Retrying automatically.";
inline constexpr std::string_view kSlideJobGiveUpMessage =
    "Something went wrong converting this PowerPoint, and it still failed after several attempts. Please try "
    "uploading it again.";
// attempt < 0: no fence. Whether the job went back on the queue (false: it gave up).
base::Result<bool> requeueSlideJob(const logging::Context& ctx, const SlideConversionJob& job, int64_t attempt);
// Deletes the outputs of attempts 0 up to (not including) the bound.
void deleteLosingSlideJobAttempts(int64_t jobID, int64_t upperAttempt);

// SLIDE_JOB_ABANDONED_AFTER_MIN, read at every pass (15 minutes when unset or not usable).
std::chrono::minutes slideJobAbandonedAfter();
base::Status ReapAbandonedSlideJobs(const logging::Context& ctx);

}  // namespace slideshows
