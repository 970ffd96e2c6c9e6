// The converter worker's API on the internal listener: claim, payload, stage and failure reports,
// and the commit that creates the slideshow. Every call after the claim is fenced on its attempt.
#include "slideshows/routes/internal_api.h"

#include <regex>

#include <fmt/format.h>

#include "AWSHelpers/s3_client.h"
#include "AWSHelpers/s3_helper.h"
#include "base/background.h"
#include "base/clock.h"
#include "base/quote.h"
#include "core/abort.h"
#include "core/internal_secret.h"
#include "core/request_params.h"
#include "http/bind.h"
#include "observability/logging/logging.h"
#include "slideshows/slideshow_conversion_job.h"

namespace slideshows {

namespace {

using J = nlohmann::ordered_json;

// One body serves two kinds of report. With Terminal false only Stage matters; with Terminal true
// Stage is ignored, and Retryable decides between another try and a final failure that stores
// Error.
struct slideJobStatusRequest {
  int64_t Attempt = 0;
  std::string Stage;
  bool Terminal = false;
  std::string Error;
  bool Retryable = false;
};
void from_json(const J& j, slideJobStatusRequest& r) {
  r.Attempt = http::intField<int64_t>(j, "attempt");
  r.Stage = http::textField(j, "stage", http::varchar(32));
  r.Terminal = http::boolField(j, "terminal");
  // The text is bound with the column's limit and cut to slideJobMaxErrorChars only when the
  // failure is stored, so a message between the two is shortened, not refused.
  r.Error = http::textField(j, "error", http::kTextColumn);
  r.Retryable = http::boolField(j, "retryable");
}

// Page counts from 1, and a Duration of 0 asks for the default slide length.
struct slideJobCommitSlide {
  int64_t Page = 0;
  std::string S3Key;
  std::string Sha256;
  int64_t Duration = 0;
};
struct slideJobCommitRequest {
  int64_t Attempt = 0;
  std::vector<slideJobCommitSlide> Slides;
};
void from_json(const J& j, slideJobCommitRequest& r) {
  r.Attempt = http::intField<int64_t>(j, "attempt");
  // A missing or null list leaves Slides empty, which validateSlideJobCommit later refuses as "no
  // slides"; a value of another type is refused here.
  if (auto it = http::bindimpl::findField(j, "slides"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) http::refuseField("slides", "must be a list");
    for (const auto& el : *it) {
      slideJobCommitSlide s;
      // Page and Duration are read as int although the fields are wider, so the casts back to int
      // in commitSlideJobInternal_HTTP lose nothing.
      s.Page = http::intField<int>(el, "page");
      s.S3Key = http::textField(el, "s3_key", http::kTextColumn);
      s.Sha256 = http::textField(el, "sha256", http::kTextColumn);
      s.Duration = http::intField<int>(el, "duration");
      r.Slides.push_back(std::move(s));
    }
  }
}

void staleSlideJob(http::Context& c) {
  c.AbortWithStatusJSON(409, J{{"error", "stale attempt or job already finished"}});
}

// Gives the job, or nullopt after the answer has already been written (400, 404 or 500), so
// callers must return at once without answering again.
std::optional<SlideConversionJob> loadSlideJobFromPath(http::Context& c) {
  auto id = core::parseDecimalInt64(c.Param("jobID"));
  if (!id || *id <= 0) {
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  auto job = GetSlideJobByID_DB(*id);
  if (!job) {
    if (job.error() == database::ErrNoRows) {
      c.AbortWithStatus(404);
    } else {
      core::AbortLogged(c, 500, "Error loading slideshow conversion job for internal API", "job_id", *id, "error",
                        job.error());
    }
    return std::nullopt;
  }
  return *job;
}

// Cuts between characters, never inside one. A byte that starts no valid sequence counts as one
// character, so the loop always moves on. With maxChars 2, "né!" takes 1 byte and then 2, giving
// "né", 3 bytes long.
std::string truncateChars(const std::string& s, size_t maxChars) {
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < maxChars) {
    size_t n = http::utf8SequenceAt(s, i);
    i += n == 0 ? 1 : n;
    ++chars;
  }
  return s.substr(0, i);
}

// The first failure's text, or none.
std::optional<std::string> validateSlideJobCommit(const slideJobCommitRequest& req, const std::string& prefix) {
  if (req.Slides.empty()) return "no slides";
  if (req.Slides.size() > static_cast<size_t>(SlideJobMaxSlides)) return fmt::format("at most {} slides", SlideJobMaxSlides);
  static const std::regex sha256Hex("^[0-9a-f]{64}$");
  // One slot more than there are slides lets a page number index directly; slot 0 stays unused.
  std::vector<bool> seen(req.Slides.size() + 1, false);
  for (const auto& s : req.Slides) {
    // The range is tested first, so seen is never indexed out of bounds. With n slides, all within
    // 1..n and none repeated, no page can be missing: for three slides, 1, 2, 4 fails on 4 and 1,
    // 3, 3 fails on the second 3.
    if (s.Page < 1 || s.Page > static_cast<int64_t>(req.Slides.size()) || seen[s.Page]) {
      return "pages must be 1..n with no gaps or duplicates";
    }
    seen[s.Page] = true;
    // A key the object client would refuse (an empty or "." segment) would leave a slide no one can read.
    if (!s.S3Key.starts_with(prefix) || !s.S3Key.ends_with(".webp") || s.S3Key.find("..") != std::string::npos ||
        s.S3Key.size() > 128 || !AWSHelpers::IsPlainObjectKey(s.S3Key)) {
      // The prefix is built from the job and the attempt, so a commit cannot point a slide at
      // files of another job or of an earlier attempt.
      return fmt::format("slide {} key is outside this attempt's prefix", s.Page);
    }
    if (!std::regex_match(s.Sha256, sha256Hex)) return fmt::format("slide {} sha256 must be 64 lowercase hex characters", s.Page);
    if (s.Duration < 0) return fmt::format("slide {} duration must not be negative", s.Page);
  }
  return std::nullopt;
}

// upper bounds the attempts to delete. A successful commit passes its own attempt, whose files the
// new slideshow uses; a name clash passes one more, since no slideshow uses that attempt's files.
// For attempt 2 these are 2 and 3. The values are captured by copy because the task can outlive
// the request.
void deleteAttemptsInBackground(int64_t jobID, int64_t upper) {
  base::Go("deleteLosingSlideJobAttempts", [jobID, upper] { deleteLosingSlideJobAttempts(jobID, upper); });
}

void claimSlideJobInternal_HTTP(http::Context& c) {
  auto job = loadSlideJobFromPath(c);
  if (!job) return;
  if (job->IsTerminal()) return staleSlideJob(c);
  // The job's current RetryCount becomes the attempt number. The worker gets it in the answer and
  // must send it with its later calls, where an outdated number is met with 409.
  auto claimed = ClaimSlideJob_DB(job->ID, job->FoodbankID, job->RetryCount);
  if (!claimed) return core::AbortLogged(c, 500, "Error claiming slideshow conversion job", "job_id", job->ID, "error", claimed.error());
  // False means the job changed between loading and claiming, for example because another worker
  // claimed it first.
  if (!*claimed) return staleSlideJob(c);
  broadcastSlideJob(c.Ctx(), job->ID);
  logging::Info(c.Ctx(), "Slideshow conversion job claimed", "job_id", job->ID, "foodbank_id", job->FoodbankID, "attempt",
                job->RetryCount);
  c.JSON(200, J{{"job_id", job->ID}, {"attempt", job->RetryCount}});
}

void getSlideJobPayloadInternal_HTTP(http::Context& c) {
  auto job = loadSlideJobFromPath(c);
  if (!job) return;
  auto q = c.Query("attempt");
  // A missing attempt and one that is not a number both become an error here and share one 400.
  auto attempt = q ? core::parseDecimalInt64(*q) : base::Result<int64_t>(base::Fail("missing"));
  if (!attempt) return c.AbortWithStatusJSON(400, J{{"error", "attempt query param is required"}});
  // The touch doubles as the fence: it fails for an attempt that is no longer current, so an
  // outdated worker gets no payload.
  auto done = TouchSlideJob_DB(job->ID, job->FoodbankID, *attempt);
  if (!done) {
    return core::AbortLogged(c, 500, "Error touching slideshow conversion job for payload", "job_id", job->ID, "error",
                             done.error());
  }
  if (!*done) return staleSlideJob(c);
  J p = J::object();
  p["job_id"] = job->ID;
  p["attempt"] = *attempt;
  p["foodbank_id"] = job->FoodbankID;
  p["slideshow_name"] = job->SlideshowName;
  p["bucket"] = AWSHelpers::ApplicationBucket();
  p["s3_key"] = job->S3Key;
  // The worker must write its slides below this prefix; the commit builds it again with the same
  // function and refuses other keys.
  p["output_prefix"] = slideJobOutputPrefix(job->ID, *attempt);
  if (job->Traceparent && !job->Traceparent->empty()) p["traceparent"] = *job->Traceparent;
  p["default_slide_seconds"] = SlideJobDefaultSlideSeconds;
  c.JSON(200, p);
}

void postSlideJobStatusInternal_HTTP(http::Context& c) {
  auto job = loadSlideJobFromPath(c);
  if (!job) return;
  auto req = c.BindJSON<slideJobStatusRequest>();
  if (!req) return c.AbortWithStatusJSON(400, J{{"error", "invalid body"}});
  if (!req->Terminal) {
    // Stage names are checked before the write, so an unknown one never reaches the job row.
    if (!isReportableSlideJobStage(req->Stage)) return c.AbortWithStatusJSON(400, J{{"error", "unknown stage"}});
    auto done = UpdateSlideJobStage_DB(job->ID, job->FoodbankID, req->Attempt, req->Stage);
    if (!done) {
      return core::AbortLogged(c, 500, "Error recording slideshow conversion stage", "job_id", job->ID, "stage",
                               req->Stage, "error", done.error());
    }
    if (!*done) return staleSlideJob(c);
    // job was loaded before the update, so LastStage is still the previous stage. A repeated
    // report updates the row without another broadcast.
    if (!job->LastStage || *job->LastStage != req->Stage) broadcastSlideJob(c.Ctx(), job->ID);
    return c.JSON(200, J{{"job_id", job->ID}});
  }
  if (req->Retryable) {
    logging::Warn(c.Ctx(), "Slide converter reported a retryable failure", "job_id", job->ID, "foodbank_id",
                  job->FoodbankID, "attempt", req->Attempt, "worker_error", req->Error);
    // A stale attempt comes back as an error, not as false; false is a regular result and is
    // passed on to the worker as "requeued".
    auto requeued = requeueSlideJob(c.Ctx(), *job, req->Attempt);
    if (!requeued) {
      if (requeued.error() == ErrStaleSlideJobAttempt) return staleSlideJob(c);
      return core::AbortLogged(c, 500, "Error requeueing slideshow conversion job", "job_id", job->ID, "error",
                               requeued.error());
    }
    return c.JSON(200, J{{"job_id", job->ID}, {"requeued", *requeued}});
  }
  std::string message(core::trimSpace(req->Error));
  // The message is stored with the failed job, so a blank report is replaced by a readable
  // sentence.
  if (message.empty()) message = "This PowerPoint could not be converted.";
  // The limit counts characters, not bytes, so accented text is not cut early and no character is
  // split.
  if (http::utf8Length(message) > slideJobMaxErrorChars) message = truncateChars(message, slideJobMaxErrorChars);
  auto done = FailSlideJob_DB(job->ID, job->FoodbankID, req->Attempt, message);
  if (!done) return core::AbortLogged(c, 500, "Error failing slideshow conversion job", "job_id", job->ID, "error", done.error());
  if (!*done) return staleSlideJob(c);
  broadcastSlideJob(c.Ctx(), job->ID);
  logging::Warn(c.Ctx(), "Slideshow conversion job failed", "job_id", job->ID, "foodbank_id", job->FoodbankID, "attempt",
                req->Attempt, "message", message);
  c.JSON(200, J{{"job_id", job->ID}});
}

void commitSlideJobInternal_HTTP(http::Context& c) {
  auto job = loadSlideJobFromPath(c);
  if (!job) return;
  // A repeated commit after a lost answer gets the same result, whatever its body.
  if (job->SlideshowID) return c.JSON(200, J{{"job_id", job->ID}, {"slideshow_id", *job->SlideshowID}});
  auto req = c.BindJSON<slideJobCommitRequest>();
  if (!req) return c.AbortWithStatusJSON(400, J{{"error", "invalid body"}});
  // Only the current attempt of a running job may commit. This turns outdated workers away before
  // the slides are checked; the attempt goes to CommitSlideJob_DB as well because the job can
  // change in between.
  if (job->IsTerminal() || job->RetryCount != req->Attempt || job->Status != kSlideJobRunning) return staleSlideJob(c);
  if (auto bad = validateSlideJobCommit(*req, slideJobOutputPrefix(job->ID, req->Attempt))) {
    return c.AbortWithStatusJSON(400, J{{"error", *bad}});
  }
  SlideShow s{.FoodbankID = job->FoodbankID, .Name = job->SlideshowName, .Updated = base::NowUnix()};
  for (const auto& cs : req->Slides) {
    // Pages count from 1 and positions from 0, so page 1 becomes SlidePos 0. The slides may arrive
    // in any order, since SlidePos carries the sequence.
    s.Slides.push_back(SlideShowSlide{.SlidePos = static_cast<int>(cs.Page - 1),
                                      .Duration = cs.Duration == 0 ? SlideJobDefaultSlideSeconds : static_cast<int>(cs.Duration),
                                      .ImgPath = cs.S3Key,
                                      .Hash = cs.Sha256,
                                      .Kind = std::string(kKindImage),
                                      .Format = "webp"});
  }
  auto id = CommitSlideJob_DB(*job, req->Attempt, s);
  if (!id) {
    // A taken name is final for this job: it is failed with a text telling staff what to do, and
    // the worker gets 422.
    if (id.error() == ErrSlideshowNameTaken) {
      const std::string message = fmt::format(
          "A slideshow named {} already exists. Rename or delete it, then upload this PowerPoint again.",
          base::Quoted(job->SlideshowName));
      // If the failure cannot be stored, that is only logged; the worker still gets the 422 with
      // the reason.
      if (auto st = FailSlideJob_DB(job->ID, job->FoodbankID, req->Attempt, message); !st) {
        logging::Error(c.Ctx(), "Error failing slideshow job after name clash", "job_id", job->ID, "error", st.error());
      }
      broadcastSlideJob(c.Ctx(), job->ID);
      deleteAttemptsInBackground(job->ID, req->Attempt + 1);
      return c.AbortWithStatusJSON(422, J{{"error", message}});
    }
    if (id.error() == ErrStaleSlideJobAttempt) {
      // Another commit of this job may have won meanwhile.
      auto again = GetSlideJobByID_DB(job->ID);
      if (again && again->SlideshowID) return c.JSON(200, J{{"job_id", job->ID}, {"slideshow_id", *again->SlideshowID}});
      return staleSlideJob(c);
    }
    return core::AbortLogged(c, 500, "Error committing slideshow conversion job", "job_id", job->ID, "error", id.error());
  }
  broadcastSlideJob(c.Ctx(), job->ID);
  // The clean-up starts only after the commit has succeeded; an earlier start could remove files
  // while the outcome was still open.
  deleteAttemptsInBackground(job->ID, req->Attempt);
  logging::Info(c.Ctx(), "Slideshow conversion job committed", "job_id", job->ID, "foodbank_id", job->FoodbankID,
                "slideshow_id", *id, "slides", static_cast<int64_t>(req->Slides.size()));
  c.JSON(200, J{{"job_id", job->ID}, {"slideshow_id", *id}});
}

}  // namespace

http::HandlerFunc requiresSlideConverterInternalSecret() {
  // A secret still holding the deployment template's placeholder is treated as unset.
  return core::RequireInternalSecret(
      {.envName = "SLIDE_CONVERTER_INTERNAL_API_SECRET",
       .notConfiguredLog =
           "Slide converter internal API secret not configured; rejecting internal slide request",
       .placeholderIsUnset = true});
}

// No guard is added here, so the group passed in must already carry
// requiresSlideConverterInternalSecret. The parameter has to stay named jobID, the name
// loadSlideJobFromPath reads.
void RegisterSlideConverterInternalRoutes(http::RouterGroup& group) {
  group.POST("/jobs/:jobID/claim", claimSlideJobInternal_HTTP);
  group.GET("/jobs/:jobID/payload", getSlideJobPayloadInternal_HTTP);
  group.POST("/jobs/:jobID/status", postSlideJobStatusInternal_HTTP);
  group.POST("/jobs/:jobID/commit", commitSlideJobInternal_HTTP);
}

}  // namespace slideshows
