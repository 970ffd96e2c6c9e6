// The import tables: jobs and their row outcomes.
#include <chrono>

#include <fmt/format.h>

#include "database/database.h"
#include "database/rows.h"
#include "imports/imports.h"

namespace imports {

namespace {

// Reads and writes the import_jobs and import_job_rows tables, plus one lookup of a volunteer's
// name. Writes take their handle from mainDB, and those that need only success or failure go
// through execMain; the reads ask for the read-only handle. The status column carries a job
// through its life: the insert sets 'mapping', starting a run moves it to 'processing', a revert
// takes it back, and a run ends in 'complete' or 'failed'. Database errors are passed up to the
// caller and are not logged here.
int64_t unixSeconds(const database::TimePoint& t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

base::Result<database::DB*> mainDB() { return database::GetDB(/*readOnly=*/false); }

// The affected row count is dropped, so an UPDATE or DELETE that matches no job still reports
// success.
base::Status execMain(std::string_view sql, const database::Args& args) {
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(sql, args);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace

std::string stagingKey(int64_t fbID, int64_t jobID) { return fmt::format("imports/staging/{}/{}", fbID, jobID); }

// Status and mode are literals here, so the five placeholders stand for food bank, creator, type,
// detected kind and total rows.
constexpr std::string_view kInsertImportJob =
    "INSERT INTO import_jobs (foodbank_id, created_by, type, status, mode, detected_kind, total_rows) "
    "VALUES (?, ?, ?, 'mapping', '', ?, ?)";

base::Result<int64_t> createImportJob_DB(int64_t fbID, int64_t createdBy, std::string_view type, int64_t totalRows,
                                         std::string_view detectedKind) {
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  // detectedKind is bound before totalRows, the reverse of the parameter list, because the
  // statement's column order decides.
  auto r = (*db)->Exec(kInsertImportJob, fbID, createdBy, type, detectedKind, totalRows);
  if (!r) return base::Fail(r.error());
  return r->lastInsertId;
}

constexpr std::string_view kUpdateImportJobS3Key = "UPDATE import_jobs SET s3_file_key = ? WHERE id = ?";

// stagingKey needs the job id, which exists only once the row is inserted, so the key is stored as
// a second step.
base::Status updateImportJobS3Key_DB(int64_t jobID, std::string_view key) {
  return execMain(kUpdateImportJobS3Key, database::makeArgs(key, jobID));
}

constexpr std::string_view kDeleteImportJob = "DELETE FROM import_jobs WHERE id = ?";

base::Status deleteImportJob_DB(int64_t jobID) { return execMain(kDeleteImportJob, database::makeArgs(jobID)); }

constexpr std::string_view kSelectImportJobByID =
    "SELECT id, foodbank_id, created_by, type, status, mode, detected_kind, mapping, s3_file_key "
    "FROM import_jobs WHERE id = ?";

base::Result<ImportJob> getImportJobByID_DB(int64_t jobID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  ImportJob j;
  // The insert leaves the mapping column out, so it may be NULL until a run stores one; NULL is
  // handed on as an empty string.
  std::optional<std::string> mapping;
  auto st = (*db)->QueryRow(kSelectImportJobByID, jobID)
                .Scan(j.ID, j.FoodbankID, j.CreatedBy, j.Type, j.Status, j.Mode, j.DetectedKind, mapping, j.S3FileKey);
  if (!st) return base::Fail(st.error());
  j.Mapping = mapping.value_or("");
  return j;
}

// Only a job still in "mapping" moves, so two runs of one job at once start it once.
constexpr std::string_view kUpdateImportJobForRun =
    "UPDATE import_jobs SET mode = ?, mapping = ?, status = 'processing' WHERE id = ? AND status = 'mapping'";

base::Result<bool> updateImportJobForRun_DB(int64_t jobID, std::string_view mode, std::string_view mappingJSON) {
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kUpdateImportJobForRun, mode, mappingJSON, jobID);
  if (!r) return base::Fail(r.error());
  // True means this call moved the job to 'processing'. False without an error means no row
  // matched: the id is unknown or the job had already left 'mapping'. Only a caller that gets true
  // may start the run.
  return r->rowsAffected == 1;
}

// The status condition keeps a 'complete' or 'failed' job from being reopened. Mode and mapping
// keep the values stored when the run started.
constexpr std::string_view kRevertImportJobToMapping =
    "UPDATE import_jobs SET status = 'mapping' WHERE id = ? AND status = 'processing'";

base::Status revertImportJobToMapping_DB(int64_t jobID) {
  return execMain(kRevertImportJobToMapping, database::makeArgs(jobID));
}

// detected_kind, mapping and s3_file_key are not selected, so those fields of the returned job
// keep their defaults; getImportJobByID_DB is the one that loads them.
constexpr std::string_view kSelectImportJobForStatus =
    "SELECT id, foodbank_id, created_by, type, status, mode, total_rows, processed_rows, skipped_rows, error_rows, "
    "execution_time_ms, created_at, completed_at FROM import_jobs WHERE id = ?";

base::Result<ImportJob> getImportJobForStatus_DB(int64_t jobID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  ImportJob j;
  database::TimePoint created;
  std::optional<database::TimePoint> completed;
  auto st = (*db)->QueryRow(kSelectImportJobForStatus, jobID)
                .Scan(j.ID, j.FoodbankID, j.CreatedBy, j.Type, j.Status, j.Mode, j.TotalRows, j.ProcessedRows,
                      j.SkippedRows, j.ErrorRows, j.ExecutionTimeMs, created, completed);
  if (!st) return base::Fail(st.error());
  j.CreatedAt = unixSeconds(created);
  // completed_at is stamped when a job completes or fails; before that CompletedAt stays as
  // ImportJob initialises it.
  if (completed) j.CompletedAt = unixSeconds(*completed);
  return j;
}

// Successful rows stored with a warning are filtered out here. The id settles the order of rows
// that share an rNumber.
constexpr std::string_view kSelectImportJobRows =
    "SELECT id, job_id, rNumber, status, reason, raw_data FROM import_job_rows "
    "WHERE job_id = ? AND status IN ('skipped', 'error') ORDER BY rNumber, id";

base::Result<std::vector<ImportJobRow>> getImportJobRows_DB(int64_t jobID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectImportJobRows, jobID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<ImportJobRow> {
    ImportJobRow r;
    if (auto st = row.Scan(r.ID, r.JobID, r.RNumber, r.Status, r.Reason, r.RawData); !st) return base::Fail(st.error());
    return r;
  });
}

constexpr std::string_view kSelectVolunteerName = "SELECT FirstName, LastName FROM volunteer WHERE id = ?";

base::Result<std::string> getVolunteerNameByID_DB(int64_t volunteerID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  std::optional<std::string> first, last;
  if (auto st = (*db)->QueryRow(kSelectVolunteerName, volunteerID).Scan(first, last); !st) return base::Fail(st.error());
  return first.value_or("") + " " + last.value_or("");
}

constexpr std::string_view kInsertImportJobRowsHead =
    "INSERT INTO import_job_rows (job_id, rNumber, status, reason, raw_data) VALUES ";

// Chunks of at most kRowInsertChunk rows, one statement each, outside any transaction: the first
// failing chunk ends the call, and the chunks before it stay written.
base::Status batchInsertImportJobRows_DB(int64_t jobID, const std::vector<pendingJobRow>& rows) {
  // Returning before the handle is fetched means an empty list succeeds even when no database can
  // be had.
  if (rows.empty()) return {};
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  for (size_t start = 0; start < rows.size(); start += kRowInsertChunk) {
    // The last chunk may be shorter: with a chunk size of 500, 1200 rows would go as 0-499,
    // 500-999 and 1000-1199.
    const size_t end = std::min(rows.size(), start + kRowInsertChunk);
    std::string sql(kInsertImportJobRowsHead);
    database::Args args;
    // Five arguments for each row, matching the five placeholders appended below; a new column has
    // to change both.
    args.reserve((end - start) * 5);
    for (size_t i = start; i < end; ++i) {
      if (i > start) sql += ",";
      sql += "(?,?,?,?,?)";
      const auto& r = rows[i];
      // An empty reason or raw text is stored as NULL, not as an empty string.
      auto orNull = [](const std::string& s) { return s.empty() ? std::optional<std::string>() : std::optional(s); };
      auto a = database::makeArgs(jobID, r.RowNumber, r.Status, orNull(r.Reason), orNull(r.RawData));
      args.insert(args.end(), a.begin(), a.end());
    }
    if (auto r = (*db)->Exec(sql, args); !r) return base::Fail(r.error());
  }
  return {};
}

// The counts replace what is stored and are not added to it, so repeating the call with the same
// figures changes only completed_at.
constexpr std::string_view kFinalizeImportJob =
    "UPDATE import_jobs SET status = 'complete', processed_rows = ?, skipped_rows = ?, error_rows = ?, "
    "execution_time_ms = ?, completed_at = CURRENT_TIMESTAMP WHERE id = ?";

base::Status finalizeImportJob_DB(int64_t jobID, int64_t processed, int64_t skipped, int64_t errors,
                                  int64_t executionMs) {
  return execMain(kFinalizeImportJob, database::makeArgs(processed, skipped, errors, executionMs, jobID));
}

// The counters are left alone, so a failed job shows whatever counts its row already held.
constexpr std::string_view kMarkImportJobFailed =
    "UPDATE import_jobs SET status = 'failed', completed_at = CURRENT_TIMESTAMP WHERE id = ?";

base::Status markImportJobFailed_DB(int64_t jobID) { return execMain(kMarkImportJobFailed, database::makeArgs(jobID)); }

}  // namespace imports
