// The requeue of a conversion job, the deletion of losing attempts' outputs, and the reaper that
// requeues jobs whose worker fell silent.
#include <atomic>
#include <cstdlib>

#include "AWSHelpers/s3_helper.h"
#include "base/background.h"
#include "base/clock.h"
#include "core/redis.h"
#include "core/request_params.h"
#include "slideshows/relay.h"
#include "slideshows/slideshow_conversion_job.h"

namespace slideshows {

// True means the job is queued again, false that its retries ran out and it is now failed. The row
// is written before the id is queued, so a worker that takes the id at once finds the updated row.
// The broadcast comes last because it loads the job afresh and so carries the new state.
base::Result<bool> requeueSlideJob(const logging::Context& ctx, const SlideConversionJob& job, int64_t attempt) {
  auto retry = RequeueSlideJob_DB(job.ID, job.FoodbankID, attempt, kSlideJobRetryNotice);
  if (!retry) return base::Fail(retry.error());
  // A count equal to SlideJobMaxRetries is still queued; the first count above it falls through to
  // the failure below.
  if (*retry <= SlideJobMaxRetries) {
    if (auto st = EnqueueSlideJob(ctx, job.ID); !st) return base::Fail(st.error());
    broadcastSlideJob(ctx, job.ID);
    logging::Info(ctx, "Slideshow conversion job requeued", "job_id", job.ID, "foodbank_id", job.FoodbankID,
                  "retry_count", *retry);
    return true;
  }
  if (auto st = FailSlideJob_DB(job.ID, job.FoodbankID, -1, kSlideJobGiveUpMessage); !st) return base::Fail(st.error());
  broadcastSlideJob(ctx, job.ID);
  logging::Error(ctx, "Slideshow conversion job gave up after exhausting its retries", "job_id", job.ID, "foodbank_id",
                 job.FoodbankID, "retry_count", *retry);
  return false;
}

// Covers attempts 0 up to but not including upperAttempt: with 3 it deletes the outputs of 0, 1
// and 2 and leaves 3 alone, and with 0 it does nothing. A prefix that fails is logged and the rest
// are still tried.
void deleteLosingSlideJobAttempts(int64_t jobID, int64_t upperAttempt) {
  const auto ctx = logging::Context::Background();
  for (int64_t attempt = 0; attempt < upperAttempt; ++attempt) {
    const std::string prefix = slideJobOutputPrefix(jobID, attempt);
    if (auto st = AWSHelpers::DeleteS3Prefix(ctx, prefix); !st) {
      logging::Warn(ctx, "Failed to delete a losing conversion attempt's slides", "job_id", jobID, "prefix", prefix,
                    "error", st.error());
    }
  }
}

// An unset, empty, unparsable or negative setting gives 15 minutes. Zero is accepted and makes a
// job count as abandoned after one whole second of silence.
std::chrono::minutes slideJobAbandonedAfter() {
  const char* v = std::getenv("SLIDE_JOB_ABANDONED_AFTER_MIN");
  if (v == nullptr || *v == '\0') return std::chrono::minutes(15);
  auto n = core::parseDecimalInt(v);
  if (!n || *n < 0) return std::chrono::minutes(15);
  return std::chrono::minutes(*n);
}

namespace {

// Stops overlapping passes within this process only; between instances, the removal of the running
// entry decides who handles a job.
std::atomic<int> slideJobReaperRunning{0};

// LREM count 0: every occurrence. The number removed.
base::Result<int64_t> removeRunningEntry(core::RedisClient& redis, const std::string& entry) {
  auto r = redis.Do({"LREM", std::string(kSlideRunningQueue), "0", entry});
  if (!r) return base::Fail(r.error());
  return r->AsInteger();
}

}  // namespace

base::Status ReapAbandonedSlideJobs(const logging::Context& ctx) {
  auto redis = core::GetRedis();
  if (!redis) return base::Fail("redis client is not configured", "redis");
  auto list = redis->Do({"LRANGE", std::string(kSlideRunningQueue), "0", "-1"});
  if (!list) return base::Fail(list.error());
  const auto window = slideJobAbandonedAfter();
  // The list is a snapshot, so an entry may be gone by the time its turn comes. Trouble with one
  // entry doesn't fail the pass.
  for (const auto& element : list->elements) {
    const std::string entry = element.str;
    auto id = core::parseDecimalInt64(entry);
    if (!id) {
      logging::Error(ctx, "Slide job reaper: non-numeric running entry, pruning", "entry", entry);
      (void)removeRunningEntry(*redis, entry);
      continue;
    }
    auto job = GetSlideJobByID_DB(*id);
    if (!job) {
      if (job.error() == database::ErrNoRows) {
        logging::Error(ctx, "Slide job reaper: running entry for unknown job, pruning", "job_id", *id);
        (void)removeRunningEntry(*redis, entry);
      } else {
        // The job may still exist, so its entry stays for a later pass.
        logging::Error(ctx, "Slide job reaper: error loading job", "job_id", *id, "error", job.error());
      }
      continue;
    }
    if (job->IsTerminal()) {
      if (auto r = removeRunningEntry(*redis, entry); !r) {
        logging::Error(ctx, "Slide job reaper: error pruning orphaned running entry", "job_id", *id, "error", r.error());
      }
      continue;
    }
    // Whole seconds, as updated_at holds them.
    const auto silent = std::chrono::floor<std::chrono::seconds>(base::Now()) -
                        std::chrono::floor<std::chrono::seconds>(job->UpdatedAt);
    // With a window of 15 minutes, a job last updated at 12:00:00 is left alone at 12:15:00.9,
    // which floors to exactly 15 minutes, and is reaped from 12:15:01 on.
    if (silent <= window) continue;
    auto removed = removeRunningEntry(*redis, entry);
    if (!removed) {
      logging::Error(ctx, "Slide job reaper: error removing stale running entry", "job_id", *id, "error",
                     removed.error());
      continue;
    }
    // Another instance, or the worker, took the entry first: it is theirs to handle.
    if (*removed == 0) continue;
    auto requeued = requeueSlideJob(ctx, *job, -1);
    if (!requeued) {
      if (requeued.error() == ErrStaleSlideJobAttempt) continue;
      // Without its entry, later passes would not look at this job again.
      logging::Error(ctx, "Slide job reaper: error requeueing, restoring running entry", "job_id", *id, "error",
                     requeued.error());
      (void)redis->Do({"LPUSH", std::string(kSlideRunningQueue), entry});
      continue;
    }
    logging::Warn(ctx, "Slide job reaper: reaped abandoned conversion", "job_id", *id, "foodbank_id", job->FoodbankID,
                  "requeued", *requeued, "retry_count", job->RetryCount + 1, "minutes_stale",
                  static_cast<int64_t>(std::chrono::duration_cast<std::chrono::minutes>(silent).count()));
  }
  return {};
}

void SlideJobReaperAsync() {
  int expected = 0;
  if (!slideJobReaperRunning.compare_exchange_strong(expected, 1)) return;
  base::Go("SlideJobReaper", [] {
    // The destructor clears the flag however the lambda ends; left set, it would block later
    // passes in this process.
    struct Reset {
      ~Reset() { slideJobReaperRunning.store(0); }
    } reset;
    const auto ctx = logging::Context::Background();
    if (auto st = ReapAbandonedSlideJobs(ctx); !st) {
      logging::Error(ctx, "Slide job reaper: pass failed", "error", st.error());
    }
  });
}

}  // namespace slideshows
