// Report runs: the table, the attempt-fenced writes of the report generator and the requeue.
#include <fmt/format.h>

#include "AdvancedReports/v2/reports_v2.h"
#include "base/clock.h"
#include "database/rows.h"

namespace AdvancedReportsV2 {

namespace {

// The order must match the Scan call in scanRun position by position. A new column has to be added
// at the same place in both, or values land in the wrong fields.
constexpr std::string_view kRunColumns =
    "id, template_id, foodbank_id, ran_by, status, resolved_range_start, resolved_range_end, time_range_input, "
    "report_path, report_bucket, error_message, email_list, email_subject, email_body, created_at, completed_at, "
    "updated_at, retry_count, last_stage";

// The shared row reader for single reads and lists. Scan's error is passed on with its kind, so
// callers can tell a missing row from a database failure. NULL subject and body become empty
// strings, the reverse of nullIfEmpty in CreateRun_DB.
base::Result<ReportV2Run> scanRun(database::rowScanner& r) {
  ReportV2Run run;
  std::optional<std::string> subject, body;
  if (auto st = r.Scan(run.ID, run.TemplateID, run.FoodbankID, run.RanBy, run.Status, run.ResolvedRangeStart,
                       run.ResolvedRangeEnd, run.TimeRangeInput, run.ReportPath, run.ReportBucket, run.ErrorMessage,
                       run.EmailList, subject, body, run.CreatedAt, run.CompletedAt, run.UpdatedAt, run.RetryCount,
                       run.LastStage);
      !st) {
    return base::Fail(st.error());
  }
  run.EmailSubject = subject.value_or("");
  run.EmailBody = body.value_or("");
  return run;
}

// A fenced write that changed nothing may still have matched the row (the same values again in
// the same second): it applied when the stored attempt is the one named.
base::Result<bool> fencedApplied(const base::Result<database::ExecResult>& r, int64_t runID, int64_t attempt) {
  if (!r) return base::Fail(r.error());
  if (r->rowsAffected > 0) return true;
  // With no changed row, the stored attempt decides. A writer holding attempt 0 after a requeue
  // raised retry_count to 1 changes nothing, 1 differs from 0, and the answer is false. If the
  // stored value is still 0, the same write counts as applied.
  return attemptMatches(runID, attempt);
}

// Cuts to whole microseconds, the precision of the table's CURRENT_TIMESTAMP(6) values, always
// toward the earlier instant: 1,234,567 ns becomes 1,234 µs. An empty value stays empty and is
// stored as NULL.
std::optional<TimePoint> toTimePoint(const std::optional<Instant>& t) {
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::microseconds>(*t);
}

}  // namespace

// The period keys are always present, while the error, e-mail, completion and stage keys appear
// only when they have a value, so clients must test for the key rather than for null. The report's
// path and bucket are not part of the output.
nlohmann::ordered_json runJSON(const ReportV2Run& r) {
  // A run without a period shows the zero time.
  static const std::string kZeroTime = "0001-01-01T00:00:00Z";
  nlohmann::ordered_json j{{"id", r.ID},
                           {"template_id", r.TemplateID},
                           {"foodbank_id", r.FoodbankID},
                           {"ran_by", r.RanBy},
                           {"status", r.Status},
                           {"resolved_range_start", r.ResolvedRangeStart ? rfc3339(*r.ResolvedRangeStart) : kZeroTime},
                           {"resolved_range_end", r.ResolvedRangeEnd ? rfc3339(*r.ResolvedRangeEnd) : kZeroTime},
                           {"time_range_input", rawJSON(r.TimeRangeInput)}};
  if (r.ErrorMessage) j["error_message"] = *r.ErrorMessage;
  // The list is stored as JSON text and goes out as JSON, not as a quoted string.
  if (r.EmailList && !r.EmailList->empty()) j["email_list"] = rawJSON(r.EmailList);
  if (!r.EmailSubject.empty()) j["email_subject"] = r.EmailSubject;
  if (!r.EmailBody.empty()) j["email_body"] = r.EmailBody;
  j["created_at"] = rfc3339(r.CreatedAt);
  if (r.CompletedAt) j["completed_at"] = rfc3339(*r.CompletedAt);
  j["updated_at"] = rfc3339(r.UpdatedAt);
  j["retry_count"] = r.RetryCount;
  if (r.LastStage) j["last_stage"] = *r.LastStage;
  return j;
}

// Inserts the run with status 1, the queued status that RequeueRun_DB sets again and
// staleQueuedRunIDs_DB searches for. The path written here is provisional, since the final one
// needs the id this insert produces.
base::Result<ReportV2Run> CreateRun_DB(int64_t fbID, int64_t templateID, int64_t ranBy, const NewRun& run) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  std::optional<std::string> emails;
  // An empty string and a two-character text such as "[]" both mean no recipients and are stored
  // as NULL.
  if (run.EmailList.size() > 2) emails = run.EmailList;
  auto r = (*db)->Exec(
      "INSERT INTO report_v2_runs (template_id, foodbank_id, ran_by, status, resolved_range_start, resolved_range_end, "
      "time_range_input, report_path, report_bucket, email_list, email_subject, email_body, created_at) "
      "VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP(6))",
      templateID, fbID, ranBy, toTimePoint(run.RangeStart), toTimePoint(run.RangeEnd), run.TimeRangeInput,
      run.ReportPath, run.ReportBucket, emails, nullIfEmpty(run.EmailSubject), nullIfEmpty(run.EmailBody));
  if (!r) return base::Fail(r.error().Wrap("create v2 run: "));
  // The main pool holds the row just written; the run route reads it back through it.
  auto row = (*db)->QueryRow(fmt::format("SELECT {} FROM report_v2_runs WHERE id = ?", kRunColumns), r->lastInsertId);
  return scanRun(row);
}

// Not fenced by attempt: startRun calls it before the id goes on the queue. The affected row count
// is not examined, so an unknown id also returns success.
base::Status UpdateRunReportPath_DB(int64_t runID, const std::string& path, const std::string& bucket) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("UPDATE report_v2_runs SET report_path = ?, report_bucket = ? WHERE id = ?", path, bucket, runID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Writes whatever attempt the row is on, unlike the guarded variant below. A result posted for one
// particular attempt belongs in UpdateRunStatusGuarded_DB.
base::Status UpdateRunStatus_DB(int64_t runID, int64_t status, const std::optional<std::string>& errorMessage,
                                std::optional<TimePoint> completedAt) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  // Without a completion time the column is left out of the statement, so a value already stored
  // is kept. The error message is written in both cases, and an empty one clears the old text.
  base::Result<database::ExecResult> r =
      completedAt ? (*db)->Exec("UPDATE report_v2_runs SET status = ?, error_message = ?, completed_at = ? WHERE id = ?",
                                status, errorMessage, *completedAt, runID)
                  : (*db)->Exec("UPDATE report_v2_runs SET status = ?, error_message = ? WHERE id = ?", status,
                                errorMessage, runID);
  if (!r) return base::Fail(r.error());
  return {};
}

// The retry count acts as the fence: the write applies only while the row is still on the attempt
// the caller names. True means it applied, false that the run is missing or on another attempt,
// and an error that the database failed. A worker still on attempt 1 after a requeue to 2 gets
// false and the newer attempt's status stays.
base::Result<bool> UpdateRunStatusGuarded_DB(int64_t runID, int64_t attempt, int64_t status,
                                             const std::optional<std::string>& errorMessage,
                                             std::optional<TimePoint> completedAt) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = completedAt ? (*db)->Exec("UPDATE report_v2_runs SET status = ?, error_message = ?, completed_at = ?, "
                                     "updated_at = CURRENT_TIMESTAMP(6) WHERE id = ? AND retry_count = ?",
                                     status, errorMessage, *completedAt, runID, attempt)
                       : (*db)->Exec("UPDATE report_v2_runs SET status = ?, error_message = ?, "
                                     "updated_at = CURRENT_TIMESTAMP(6) WHERE id = ? AND retry_count = ?",
                                     status, errorMessage, runID, attempt);
  return fencedApplied(r, runID, attempt);
}

// Recording a stage also moves updated_at, so progress counts as a sign of life just as
// TouchRun_DB does. The status is not changed.
base::Result<bool> UpdateRunStage_DB(int64_t runID, int64_t attempt, int64_t stage) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  return fencedApplied((*db)->Exec("UPDATE report_v2_runs SET last_stage = ?, updated_at = CURRENT_TIMESTAMP(6) "
                                   "WHERE id = ? AND retry_count = ?",
                                   stage, runID, attempt),
                       runID, attempt);
}

// A heartbeat: it moves updated_at and nothing else. A false result tells the caller that its
// attempt no longer owns the run.
base::Result<bool> TouchRun_DB(int64_t runID, int64_t attempt) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  return fencedApplied(
      (*db)->Exec("UPDATE report_v2_runs SET updated_at = CURRENT_TIMESTAMP(6) WHERE id = ? AND retry_count = ?", runID,
                  attempt),
      runID, attempt);
}

base::Result<bool> attemptMatches(int64_t runID, int64_t attempt) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t stored = 0;
  if (auto st = (*db)->QueryRow("SELECT retry_count FROM report_v2_runs WHERE id = ?", runID).Scan(stored); !st) {
    // A run that does not exist matches no attempt, so this is a plain false and not an error.
    if (st.error().Is(database::ErrNoRows.kind)) return false;
    return base::Fail(st.error());
  }
  return stored == attempt;
}

// Gives the run a new attempt and returns its number, or an empty value when the run has moved on
// since it was read. From then on fenced writes of the old attempt no longer match. Only the row
// changes here; nothing is pushed to the queue.
base::Result<std::optional<int64_t>> RequeueRun_DB(int64_t runID, int64_t readAttempt) {
  std::optional<int64_t> next;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // Fenced on what the reaper read, so that a success or a requeue posted meanwhile stays.
    auto r = tx.Exec(
        "UPDATE report_v2_runs SET retry_count = retry_count + 1, status = 1, updated_at = CURRENT_TIMESTAMP(6) "
        "WHERE id = ? AND retry_count = ? AND status IN (1, 2)",
        runID, readAttempt);
    if (!r) return base::Fail(r.error());
    // Nothing matched: the run is gone, on another attempt, or in a status other than 1 or 2. The
    // transaction ends normally and next stays empty.
    if (r->rowsAffected == 0) return {};
    int64_t n = 0;
    // Read inside the same transaction, while the update still holds the row, so no other requeue
    // can slip in between. A run read at attempt 2 gives 3.
    if (auto s = tx.QueryRow("SELECT retry_count FROM report_v2_runs WHERE id = ?", runID).Scan(n); !s) return s;
    next = n;
    return {};
  });
  if (!st) return base::Fail(st.error());
  return next;
}

// The food bank is part of the condition, so another food bank's run looks the same as one that
// does not exist.
base::Result<ReportV2Run> GetRun_DB(int64_t runID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(fmt::format("SELECT {} FROM report_v2_runs WHERE id = ? AND foodbank_id = ?", kRunColumns),
                             runID, fbID);
  return scanRun(row);
}

// Looks the run up by id alone, with no ownership check. Code acting for one food bank needs
// GetRun_DB instead.
base::Result<ReportV2Run> GetRunByID_DB(int64_t runID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(fmt::format("SELECT {} FROM report_v2_runs WHERE id = ?", kRunColumns), runID);
  return scanRun(row);
}

// Newest first; the id settles the order of runs created at the same instant, so the list is
// stable between calls.
base::Result<std::vector<ReportV2Run>> ListRuns_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(
      fmt::format("SELECT {} FROM report_v2_runs WHERE foodbank_id = ? ORDER BY created_at DESC, id DESC", kRunColumns),
      fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, scanRun);
}

// Finds runs still queued whose updated_at is strictly before the given Unix time in seconds,
// lowest ids first and at most limit of them. It reads the main pool, so a status or timestamp
// just written is taken into account.
base::Result<std::vector<int64_t>> staleQueuedRunIDs_DB(int64_t updatedBeforeUnix, int64_t limit) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(
      "SELECT id FROM report_v2_runs WHERE status = 1 AND updated_at < FROM_UNIXTIME(?) ORDER BY id LIMIT ?",
      updatedBeforeUnix, limit);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<int64_t> {
    int64_t id = 0;
    if (auto st = r.Scan(id); !st) return base::Fail(st.error());
    return id;
  });
}

// Inserts the row, stores the final path, then pushes the id, in that order: whoever takes the id
// from the queue must find a row with its real path. If the second or third step fails, the row is
// not removed; it stays in status 1, where staleQueuedRunIDs_DB can pick it up.
StartedRun startRun(int64_t fbID, int64_t templateID, int64_t ranBy, NewRun run) {
  StartedRun out;
  // The run id is not known before the insert, so 0 takes its place in this first path.
  run.ReportPath = reportPath(fbID, templateID, 0);
  auto created = CreateRun_DB(fbID, templateID, ranBy, run);
  if (!created) {
    out.failedStep = "create";
    out.error = created.error();
    return out;
  }
  const std::string path = reportPath(fbID, templateID, created->ID);
  if (auto st = UpdateRunReportPath_DB(created->ID, path, run.ReportBucket); !st) {
    out.failedStep = "path";
    out.error = st.error();
    out.run = std::move(*created);
    return out;
  }
  // A missing client is treated like a failed push: the step is "enqueue" and the run is still
  // returned.
  auto redis = v2RedisClient();
  base::Status pushed = redis ? [&]() -> base::Status {
    // Only the id travels through the queue, as decimal text; everything else about the run stays
    // in the database.
    auto r = redis->Do({"LPUSH", std::string(kMainQueue), std::to_string(created->ID)});
    if (!r) return base::Fail(r.error());
    return {};
  }()
                              : base::Status(base::Fail("report queue is not configured"));
  if (!pushed) {
    out.failedStep = "enqueue";
    out.error = pushed.error();
  }
  // This is the row as read right after the insert, so its ReportPath is still the one built with
  // id 0. The final path is in the table, and a caller that needs it must read the run again.
  out.run = std::move(*created);
  return out;
}

}  // namespace AdvancedReportsV2
