// The conversion job table: every change a worker asks for is fenced on its attempt (retry_count).
// Everything runs on the main pool: the worker's calls must see each other's writes at once.
#include <fmt/format.h>

#include "core/redis.h"
#include "database/rows.h"
#include "slideshows/slideshow_conversion_job.h"

namespace slideshows {

namespace {

base::Result<database::DB*> mainDB() { return database::GetDB(/*readOnly=*/false); }

// The column order must match the argument order in scanSlideJob, because values are read by
// position. The closing space lets a WHERE clause be appended directly.
constexpr std::string_view kJobColumns =
    "SELECT id, foodbank_id, volunteer_id, slideshow_name, s3_key, status, last_stage, error_message, retry_count, "
    "traceparent, slideshow_id, claimed_at, completed_at, created_at, updated_at FROM slideshow_conversion_jobs ";

base::Result<SlideConversionJob> scanSlideJob(database::rowScanner& r) {
  SlideConversionJob j;
  auto st = r.Scan(j.ID, j.FoodbankID, j.VolunteerID, j.SlideshowName, j.S3Key, j.Status, j.LastStage, j.ErrorMessage,
                   j.RetryCount, j.Traceparent, j.SlideshowID, j.ClaimedAt, j.CompletedAt, j.CreatedAt, j.UpdatedAt);
  if (!st) return base::Fail(st.error());
  return j;
}

// Reads one job. The clause is joined into the SQL as text, so it must be fixed text with values
// passed through args. A missing job comes back as ErrNoRows, not as an empty record.
base::Result<SlideConversionJob> readJob(std::string_view where, const database::Args& args) {
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(std::string(kJobColumns) + std::string(where), args);
  if (!rows) return base::Fail(rows.error());
  if (!rows->Next()) return base::Fail(database::ErrNoRows);
  return scanSlideJob(*rows);
}

// Returns the rows an update affected. Callers in this file must not read 0 as "no such job": a
// row that already held the same values can count as unaffected.
base::Result<int64_t> execCount(std::string_view sql, const database::Args& args) {
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(sql, args);
  if (!r) return base::Fail(r.error());
  return r->rowsAffected;
}

// Whether the row still runs at this attempt.
base::Result<bool> slideJobAttemptMatches(int64_t jobID, std::optional<int64_t> fbID, int64_t attempt) {
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  int64_t retry = 0;
  std::string status;
  base::Status st = fbID ? (*db)->QueryRow("SELECT retry_count, status FROM slideshow_conversion_jobs "
                                           "WHERE id = ? AND foodbank_id = ?",
                                           jobID, *fbID)
                               .Scan(retry, status)
                         : (*db)->QueryRow("SELECT retry_count, status FROM slideshow_conversion_jobs WHERE id = ?", jobID)
                               .Scan(retry, status);
  if (!st) {
    // A job that does not exist is an ordinary "no" here; only a real database failure is returned
    // as an error.
    if (st.error() == database::ErrNoRows) return false;
    return base::Fail(st.error());
  }
  return retry == attempt && status == kSlideJobRunning;
}

// A changed row is done; no changed row (the same values written again within one second) is done
// only while the row still runs at the attempt.
base::Result<bool> guardedSlideJobResult(base::Result<int64_t> changed, int64_t jobID, std::optional<int64_t> fbID,
                                         int64_t attempt) {
  if (!changed) return base::Fail(changed.error());
  if (*changed > 0) return true;
  // Example: two touches at attempt 2 within one second. The second changes nothing, but the row
  // still reads 2 and 'running', so the answer is true. Had the job been requeued meanwhile, the
  // row would read 3 and the answer would be false.
  return slideJobAttemptMatches(jobID, fbID, attempt);
}

// Rolls back on every way out of the scope, so an early return cannot leave the row lock held. It
// also runs after a successful Commit, when nothing is left to undo, and the result is dropped
// because a destructor cannot report it. It holds a reference, so the transaction must outlive it.
struct jobTxGuard {
  database::Tx& tx;
  ~jobTxGuard() { (void)tx.Rollback(); }
};

}  // namespace

constexpr std::string_view kInsertSlideJob =
    "INSERT INTO slideshow_conversion_jobs (foodbank_id, volunteer_id, slideshow_name, s3_key, status, traceparent) "
    "VALUES (?, ?, ?, ?, 'queued', ?)";

base::Result<int64_t> CreateSlideJob_DB(int64_t fbID, int64_t volunteerID, std::string_view name,
                                        std::string_view key, std::string_view traceparent) {
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  std::optional<std::string> tp;
  // An empty trace parent is stored as NULL rather than as an empty string, so "none" has a single
  // form in the table.
  if (!traceparent.empty()) tp = std::string(traceparent);
  auto r = (*db)->Exec(kInsertSlideJob, fbID, volunteerID, name, key, tp);
  if (!r) return base::Fail(r.error());
  return r->lastInsertId;
}

base::Result<SlideConversionJob> GetSlideJobByID_DB(int64_t jobID) {
  return readJob("WHERE id = ?", database::makeArgs(jobID));
}

base::Result<SlideConversionJob> GetSlideJob_DB(int64_t jobID, int64_t fbID) {
  return readJob("WHERE id = ? AND foodbank_id = ?", database::makeArgs(jobID, fbID));
}

// Newest first, at most 100 jobs. The ID breaks ties between jobs created at the same timestamp,
// which keeps the order steady from call to call.
base::Result<std::vector<SlideConversionJob>> ListRecentSlideJobs_DB(int64_t fbID, int days) {
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(std::string(kJobColumns) +
                               "WHERE foodbank_id = ? AND created_at >= CURRENT_TIMESTAMP - INTERVAL ? DAY "
                               "ORDER BY created_at DESC, id DESC LIMIT 100",
                           fbID, days);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, scanSlideJob);
}

// 'running' is accepted as well as 'queued', so the same attempt may claim again, which sets the
// stage back to 'claimed' and renews claimed_at. An older attempt no longer matches retry_count
// and changes nothing.
constexpr std::string_view kClaimSlideJob =
    "UPDATE slideshow_conversion_jobs SET status = 'running', last_stage = 'claimed', claimed_at = CURRENT_TIMESTAMP, "
    "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND foodbank_id = ? AND retry_count = ? "
    "AND status IN ('queued', 'running')";

// False means the attempt is out of date or the job has already ended, so the caller should not
// start on it.
base::Result<bool> ClaimSlideJob_DB(int64_t jobID, int64_t fbID, int64_t attempt) {
  return guardedSlideJobResult(execCount(kClaimSlideJob, database::makeArgs(jobID, fbID, attempt)), jobID, fbID,
                               attempt);
}

// Moves only updated_at, which shows that the attempt is still alive without altering its stage.
constexpr std::string_view kTouchSlideJob =
    "UPDATE slideshow_conversion_jobs SET updated_at = CURRENT_TIMESTAMP "
    "WHERE id = ? AND foodbank_id = ? AND retry_count = ? AND status = 'running'";

base::Result<bool> TouchSlideJob_DB(int64_t jobID, int64_t fbID, int64_t attempt) {
  return guardedSlideJobResult(execCount(kTouchSlideJob, database::makeArgs(jobID, fbID, attempt)), jobID,
                               std::nullopt, attempt);
}

constexpr std::string_view kStageSlideJob =
    "UPDATE slideshow_conversion_jobs SET last_stage = ?, updated_at = CURRENT_TIMESTAMP "
    "WHERE id = ? AND foodbank_id = ? AND retry_count = ? AND status = 'running'";

// The stage is written as given; isReportableSlideJobStage is the test for names a worker may
// send.
base::Result<bool> UpdateSlideJobStage_DB(int64_t jobID, int64_t fbID, int64_t attempt, std::string_view stage) {
  return guardedSlideJobResult(execCount(kStageSlideJob, database::makeArgs(stage, jobID, fbID, attempt)), jobID,
                               std::nullopt, attempt);
}

constexpr std::string_view kFailSlideJobFenced =
    "UPDATE slideshow_conversion_jobs SET status = 'error', error_message = ?, completed_at = CURRENT_TIMESTAMP, "
    "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND foodbank_id = ? AND retry_count = ? AND status = 'running'";
// Without the fence a job that is still queued, or already failed, can be marked failed too. Only
// 'success' is protected, so a finished slideshow is never turned into an error.
constexpr std::string_view kFailSlideJobUnfenced =
    "UPDATE slideshow_conversion_jobs SET status = 'error', error_message = ?, completed_at = CURRENT_TIMESTAMP, "
    "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND foodbank_id = ? AND status <> 'success'";

base::Result<bool> FailSlideJob_DB(int64_t jobID, int64_t fbID, int64_t attempt, std::string_view message) {
  if (attempt < 0) {
    auto n = execCount(kFailSlideJobUnfenced, database::makeArgs(message, jobID, fbID));
    if (!n) return base::Fail(n.error());
    // No second look at the row here, since there is no attempt to compare: an unchanged row is
    // simply false.
    return *n > 0;
  }
  // The fenced update ends the 'running' state, so repeating it for the same attempt finds nothing
  // to change and reports false.
  return guardedSlideJobResult(execCount(kFailSlideJobFenced, database::makeArgs(message, jobID, fbID, attempt)), jobID,
                               std::nullopt, attempt);
}

// FOR UPDATE holds the row until the transaction ends, so the status and attempt read here cannot
// change before the write that relies on them.
constexpr std::string_view kLockSlideJob =
    "SELECT retry_count, status, slideshow_id FROM slideshow_conversion_jobs WHERE id = ? AND foodbank_id = ? FOR UPDATE";
// Raising retry_count is what shuts out the previous worker: if it ran at attempt 1, the row now
// reads 2 and its fenced updates no longer match. The WHERE clause needs no attempt because the
// caller has already checked it under the row lock.
constexpr std::string_view kRequeueSlideJob =
    "UPDATE slideshow_conversion_jobs SET retry_count = retry_count + 1, status = 'queued', last_stage = NULL, "
    "error_message = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND foodbank_id = ?";

// Changes the table only; putting the job on the Redis list is the separate step of
// EnqueueSlideJob.
base::Result<int64_t> RequeueSlideJob_DB(int64_t jobID, int64_t fbID, int64_t attempt, std::string_view reason) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  jobTxGuard guard{*tx};
  int64_t retry = 0;
  std::string status;
  std::optional<int64_t> slideshowID;
  if (auto st = tx->QueryRow(kLockSlideJob, jobID, fbID).Scan(retry, status, slideshowID); !st) {
    return base::Fail(st.error());
  }
  // A negative attempt skips only the comparison of attempts. A job that has succeeded or failed
  // is refused either way, so it cannot be brought back to 'queued' from here.
  if ((attempt >= 0 && attempt != retry) || status == kSlideJobSuccess || status == kSlideJobError) {
    return base::Fail(ErrStaleSlideJobAttempt);
  }
  std::optional<std::string> why;
  if (!reason.empty()) why = std::string(reason);
  if (auto r = tx->Exec(kRequeueSlideJob, why, jobID, fbID); !r) return base::Fail(r.error());
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  // Computed rather than read again: the lock was held from the read to the commit, so the stored
  // count is exactly one higher. This is the attempt number the next worker must present.
  return retry + 1;
}

// Also clears error_message, which may still hold the reason of an earlier requeue.
constexpr std::string_view kCommitSlideJob =
    "UPDATE slideshow_conversion_jobs SET status = 'success', last_stage = 'committed', slideshow_id = ?, "
    "error_message = NULL, completed_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP "
    "WHERE id = ? AND foodbank_id = ? AND retry_count = ?";

// Stores the converted slideshow and marks the job done in one transaction, so a job never shows
// success without its slideshow, nor does a slideshow remain from a commit that failed.
base::Result<int64_t> CommitSlideJob_DB(const SlideConversionJob& job, int64_t attempt, SlideShow& slideshow) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  jobTxGuard guard{*tx};
  int64_t retry = 0;
  std::string status;
  std::optional<int64_t> slideshowID;
  if (auto st = tx->QueryRow(kLockSlideJob, job.ID, job.FoodbankID).Scan(retry, status, slideshowID); !st) {
    return base::Fail(st.error());
  }
  // Has to come before the attempt check. A worker that repeats its commit finds the status at
  // 'success', which the next line would call stale; here it gets the ID from the first commit and
  // no second slideshow is inserted. The slideshow passed in is left untouched in that case.
  if (slideshowID) return *slideshowID;
  if (retry != attempt || status != kSlideJobRunning) return base::Fail(ErrStaleSlideJobAttempt);
  // Comes before the job's update because that update stores slideshow.ID, which this call fills
  // in.
  if (auto st = slideshow.InsertSlideShowWithTransaction(*tx); !st) return base::Fail(st.error());
  if (auto r = tx->Exec(kCommitSlideJob, slideshow.ID, job.ID, job.FoodbankID, attempt); !r) return base::Fail(r.error());
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return slideshow.ID;
}

// Pushes only the job's ID, so whoever takes it must read the row for the rest. The push is not
// part of any database transaction: it belongs after the row is committed, and if it fails the row
// stays as it was, for the caller to deal with.
base::Status EnqueueSlideJob(const logging::Context&, int64_t jobID) {
  auto redis = core::GetRedis();
  if (!redis) return base::Fail("redis client is not configured", "redis");
  auto r = redis->Do({"LPUSH", std::string(kSlidePendingQueue), std::to_string(jobID)});
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace slideshows
