// Report schedules: the table and the due-time computation.
#include <fmt/format.h>

#include "AdvancedReports/v2/reports_v2.h"
#include "base/clock.h"
#include "database/rows.h"
#include "helpers/cron.h"

namespace AdvancedReportsV2 {

namespace {

// The order here must match the Scan call in scanV2Cron, which reads by position.
// GetDueCronJobs_DB spells out the same list with a table prefix, so a new column has to be added
// in all three places.
constexpr std::string_view kCronColumns =
    "id, template_id, foodbank_id, created_by_id, cron_expression, time_range, public, email_subject, email_body, "
    "email_list, last_run, next_run, enabled, created_at";

// Shared row reader for single lookups and for ScanAll. The two flags arrive as integers, and
// subject and body may be NULL, so they pass through locals before they reach the struct.
base::Result<ReportV2Cron> scanV2Cron(database::rowScanner& r) {
  ReportV2Cron c;
  int64_t pub = 0, enabled = 0;
  std::optional<std::string> subject, body;
  if (auto st = r.Scan(c.ID, c.TemplateID, c.FoodbankID, c.CreatedByID, c.CronExpression, c.TimeRange, pub, subject,
                       body, c.EmailList, c.LastRun, c.NextRun, enabled, c.CreatedAt);
      !st) {
    return base::Fail(st.error());
  }
  // Just the value 1 counts as true, which matches the 1 or 0 that the write functions store.
  c.Public = pub == 1;
  c.Enabled = enabled == 1;
  // NULL becomes an empty string here, the reverse of nullIfEmpty on the way in, so callers test
  // for emptiness alone.
  c.EmailSubject = subject.value_or("");
  c.EmailBody = body.value_or("");
  return c;
}

// Looks up by id alone, with no food bank check. It takes the handle from the caller, so
// CreateCron_DB can read its new row through the same one it inserted with.
base::Result<ReportV2Cron> cronByID(database::DB& db, int64_t cronID) {
  auto row = db.QueryRow(fmt::format("SELECT {} FROM report_v2_crons WHERE id = ?", kCronColumns), cronID);
  return scanV2Cron(row);
}

}  // namespace

// The key names are also the stored format: decodeCronExpression looks up these five names, so
// renaming one here would make existing rows read back with that field empty.
nlohmann::ordered_json cronExpressionJSON(const CronExpressionV2& e) {
  return {{"minute", e.Minute}, {"hour", e.Hour}, {"dayOfMonth", e.DayOfMonth}, {"month", e.Month},
          {"dayOfWeek", e.DayOfWeek}};
}

// Null input, a missing key and a null value leave fields as empty strings; the syntax itself is
// checked later, in calculateNextRun. A wrong type is an error: {"minute":"0","hour":6} fails with
// "cron_expression.hour must be a string".
base::Result<CronExpressionV2> decodeCronExpression(const nlohmann::ordered_json& j) {
  CronExpressionV2 e{"", "", "", "", ""};
  if (j.is_null()) return e;
  if (!j.is_object()) return base::Fail("cron_expression must be an object");
  auto field = [&](const char* key, std::string& out) -> base::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Fail(fmt::format("cron_expression.{} must be a string", key));
    out = it->get<std::string>();
    return {};
  };
  // The pair type is spelled out on the first element because a range-for over a braced list needs
  // one element type. The list order also decides which bad field is reported when several are
  // wrong.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"minute", &e.Minute},
                          {"hour", &e.Hour},
                          {"dayOfMonth", &e.DayOfMonth},
                          {"month", &e.Month},
                          {"dayOfWeek", &e.DayOfWeek}}) {
    if (auto st = field(key, *out); !st) return base::Fail(st.error());
  }
  return e;
}

// The columns that hold JSON text go through rawJSON so that they appear as nested values, not as
// quoted strings. The optional ones become null when unset.
nlohmann::ordered_json cronJSON(const ReportV2Cron& c) {
  return {{"id", c.ID},
          {"template_id", c.TemplateID},
          {"foodbank_id", c.FoodbankID},
          {"created_by_id", c.CreatedByID},
          {"cron_expression", rawJSON(c.CronExpression)},
          {"time_range", rawJSON(c.TimeRange)},
          {"public", c.Public},
          {"email_subject", c.EmailSubject},
          {"email_body", c.EmailBody},
          {"email_list", rawJSON(c.EmailList)},
          {"last_run", c.LastRun},
          {"next_run", c.NextRun},
          {"enabled", c.Enabled},
          {"created_at", rfc3339(c.CreatedAt)}};
}

// Joins the fields in the usual cron order, minute first, and looks for the next match after the
// current time in the given zone. Fields "0", "6", "*", "*", "1" give "0 6 * * 1", which is Monday
// at 06:00 local time. The result goes into next_run, which the due query compares with
// UNIX_TIMESTAMP().
base::Result<int64_t> calculateNextRun(const date::time_zone* zone, const CronExpressionV2& e) {
  const std::string expr = fmt::format("{} {} {} {} {}", e.Minute, e.Hour, e.DayOfMonth, e.Month, e.DayOfWeek);
  auto schedule = helpers::ParseCron(expr);
  if (!schedule) return base::Fail(schedule.error());
  auto next = helpers::NextCronTime(*schedule, base::Now(), zone);
  if (!next) return base::Fail(next.error());
  return next->time_since_epoch().count();
}

base::Result<ReportV2Cron> CreateCron_DB(int64_t templateID, int64_t fbID, int64_t creatorID, const CronWrite& w) {
  std::string expr;
  // dump() throws when a string is not valid UTF-8, so the exception is turned into an ordinary
  // error before the database is touched.
  try {
    expr = cronExpressionJSON(w.Expression).dump();
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("marshal cron_expression: {}", e.what()), "json");
  }
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  // last_run starts at 0, meaning not yet run, while next_run is taken as the caller computed it.
  // Empty subject and body go through nullIfEmpty, and scanV2Cron undoes that on reading.
  auto r = (*db)->Exec(
      "INSERT INTO report_v2_crons (template_id, foodbank_id, created_by_id, cron_expression, time_range, public, "
      "email_subject, email_body, email_list, last_run, next_run, enabled, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, CURRENT_TIMESTAMP(6))",
      templateID, fbID, creatorID, expr, w.TimeRange, w.Public ? 1 : 0, nullIfEmpty(w.EmailSubject),
      nullIfEmpty(w.EmailBody), w.EmailList, w.NextRun, w.Enabled ? 1 : 0);
  if (!r) return base::Fail(r.error().Wrap("create v2 cron: "));
  // Reading the row back supplies the id and the created_at that the database filled in.
  return cronByID(**db, r->lastInsertId);
}

// Replaces every editable field at once, so the caller must pass the full set, including a
// next_run that fits the new expression. The template, the creator and last_run stay as they are.
// The food bank id in the WHERE clause keeps one food bank from changing another's schedule.
base::Status UpdateCron_DB(int64_t cronID, int64_t fbID, const CronWrite& w) {
  const std::string expr = cronExpressionJSON(w.Expression).dump();
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(
      "UPDATE report_v2_crons SET cron_expression = ?, time_range = ?, public = ?, email_subject = ?, email_body = ?, "
      "email_list = ?, enabled = ?, next_run = ? WHERE id = ? AND foodbank_id = ?",
      expr, w.TimeRange, w.Public ? 1 : 0, nullIfEmpty(w.EmailSubject), nullIfEmpty(w.EmailBody), w.EmailList,
      w.Enabled ? 1 : 0, w.NextRun, cronID, fbID);
  if (!r) return base::Fail(r.error());
  if (r->rowsAffected > 0) return {};
  // Changed rows are counted: the same values again still find the schedule.
  auto found = GetCron_DB(cronID, fbID);
  // Reached when no row changed and the lookup failed too, so a wrong id or a schedule of another
  // food bank ends as an error.
  if (!found) return base::Fail(found.error());
  return {};
}

// The food bank id is part of the match, and requireOneRow turns the outcome of the statement into
// the status.
base::Status DeleteCron_DB(int64_t cronID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  return requireOneRow((*db)->Exec("DELETE FROM report_v2_crons WHERE id = ? AND foodbank_id = ?", cronID, fbID));
}

// For callers that hold just a schedule id. Code acting for one food bank should use GetCron_DB,
// which also matches the owner.
base::Result<ReportV2Cron> GetCronByID_DB(int64_t cronID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  return cronByID(**db, cronID);
}

// A schedule that belongs to another food bank gives the same result as one that does not exist.
base::Result<ReportV2Cron> GetCron_DB(int64_t cronID, int64_t fbID) {
  // Main pool: the change route reads back what it just wrote.
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(fmt::format("SELECT {} FROM report_v2_crons WHERE id = ? AND foodbank_id = ?", kCronColumns),
                             cronID, fbID);
  return scanV2Cron(row);
}

// The id in the ordering breaks ties between schedules created at the same instant, so the list
// keeps a stable order between calls.
base::Result<std::vector<ReportV2Cron>> ListCronsForTemplate_DB(int64_t templateID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(fmt::format("SELECT {} FROM report_v2_crons WHERE template_id = ? AND foodbank_id = ? "
                                       "ORDER BY created_at ASC, id ASC",
                                       kCronColumns),
                           templateID, fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, scanV2Cron);
}

// Reading does not reserve anything: two passes may load the same schedule, and claimCronFiring_DB
// decides which of them fires it.
base::Result<std::vector<ReportV2Cron>> GetDueCronJobs_DB() {
  // Main pool, so that a pass sees the firings other passes just claimed. Oldest due first, so
  // that schedules failing on every pass cannot keep the others out for long.
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  // A schedule is due from the very second in next_run, and disabled schedules or those of deleted
  // templates are left out. At most 40 come back per call; the rest remain due for a later pass.
  auto rows = (*db)->Query(
      "SELECT c.id, c.template_id, c.foodbank_id, c.created_by_id, c.cron_expression, c.time_range, c.public, "
      "c.email_subject, c.email_body, c.email_list, c.last_run, c.next_run, c.enabled, c.created_at "
      "FROM report_v2_crons c JOIN report_v2_templates t ON t.id = c.template_id "
      "WHERE c.enabled = 1 AND c.next_run <= UNIX_TIMESTAMP() AND t.deleted_at = 0 "
      "ORDER BY c.next_run, c.id LIMIT 40");
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, scanV2Cron);
}

// Records a completed firing. The heartbeat passes the next_run it has already claimed, so in a
// normal firing the new information is last_run.
base::Status UpdateCronAfterRun_DB(int64_t cronID, int64_t lastRun, int64_t nextRun) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("UPDATE report_v2_crons SET last_run = ?, next_run = ? WHERE id = ?", lastRun, nextRun, cronID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Compare-and-set on next_run. If two passes both read a due time of 1000 and compute 4600, the
// first update matches and returns true; the second finds 4600 instead of 1000, changes nothing
// and returns false. Swapping the two times undoes a claim.
base::Result<bool> claimCronFiring_DB(int64_t cronID, int64_t due, int64_t next) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("UPDATE report_v2_crons SET next_run = ? WHERE id = ? AND next_run = ?", next, cronID, due);
  if (!r) return base::Fail(r.error());
  return r->rowsAffected > 0;
}

}  // namespace AdvancedReportsV2
