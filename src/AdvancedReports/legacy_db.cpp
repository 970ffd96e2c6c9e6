// The legacy engine's runs, templates and schedules: reads on the read pool, the schedule's update
// and delete on the main pool, and its next run.
#include <date/date.h>
#include <date/tz.h>

#include <charconv>

#include <fmt/format.h>

#include "AdvancedReports/advanced_reports.h"
#include "base/clock.h"
#include "database/database.h"
#include "database/rows.h"
#include "helpers/cron.h"
#include "observability/logging/logging.h"

namespace AdvancedReports {

namespace {

using ojson = nlohmann::ordered_json;

// The whole text must be one int64_t: "12" and "-3" pass, while "", "+3", " 3", "3x" and a number
// out of range fail. Leading zeros are accepted, so "007" gives 7.
bool decimalKey(const std::string& s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Reads an optional field of the expected JSON type; a present field of another type fails.
template <class T>
bool readField(const ojson& j, const char* key, T& out) {
  // A missing key and a JSON null both leave out at the default the caller gave it, and count as
  // success. The library throws on a type it can't convert, before the assignment, so a failed
  // read leaves out unchanged too.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// With exceptions turned off the parser returns a discarded value for bad input, which becomes an
// ordinary error here. Empty text is bad input, but the text "null" parses, so callers must handle
// a null value themselves.
base::Result<ojson> parseJSONText(const std::string& text, std::string_view what) {
  ojson j = ojson::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail(fmt::format("{} is not valid JSON", what), "json");
  return j;
}

// Success with an empty optional means "no schedule", which callers must tell apart from a failed
// Result. Missing fields stay empty texts, and cron syntax is not checked until NextRun parses the
// expression.
base::Result<std::optional<ReportCronDetails>> cronFromJSON(const ojson& j) {
  if (j.is_null()) return std::optional<ReportCronDetails>{};
  if (!j.is_object()) return base::Fail("cron is not an object", "json");
  ReportCronDetails d;
  if (!readField(j, "minute", d.Minute) || !readField(j, "hour", d.Hour) || !readField(j, "dayOfMonth", d.Day) ||
      !readField(j, "month", d.Month) || !readField(j, "dayOfWeek", d.Weekday)) {
    return base::Fail("cron fields must be texts", "json");
  }
  return std::optional{d};
}

// Follows the same contract as cronFromJSON. A single entry of emailList that is not a text fails
// the whole object.
base::Result<std::optional<ReportEmailDetails>> emailFromJSON(const ojson& j) {
  if (j.is_null()) return std::optional<ReportEmailDetails>{};
  if (!j.is_object()) return base::Fail("email details are not an object", "json");
  ReportEmailDetails e;
  if (!readField(j, "subject", e.Subject) || !readField(j, "body", e.Body) || !readField(j, "emailList", e.EmailList)) {
    return base::Fail("email details have a field of the wrong type", "json");
  }
  return std::optional{e};
}

// Must use the same keys as cronFromJSON, as Update stores this output and readCronJob reads it
// back. An empty optional becomes JSON null, which reads back as empty.
ojson cronToJSON(const std::optional<ReportCronDetails>& c) {
  if (!c) return nullptr;
  return ojson{{"minute", c->Minute},
               {"hour", c->Hour},
               {"dayOfMonth", c->Day},
               {"month", c->Month},
               {"dayOfWeek", c->Weekday}};
}

ojson emailToJSON(const std::optional<ReportEmailDetails>& e) {
  if (!e) return nullptr;
  return ojson{{"subject", e->Subject}, {"body", e->Body}, {"emailList", e->EmailList}};
}

}  // namespace

// For example, {"queryArgs":{"3":{"dataSourceBinding_id":7,"args":{"0":"x"}}}} gives one QueryArgs
// entry with id 3, binding 7 and Args {"0":"x"}. The text "null" gives all defaults, and one
// malformed entry fails the whole parse.
base::Result<RunReportArgs> parseRunReportArgs(const std::string& text) {
  auto j = parseJSONText(text, "run arguments");
  if (!j) return base::Fail(j.error());
  RunReportArgs a;
  if (j->is_null()) return a;
  if (!j->is_object()) return base::Fail("run arguments are not an object", "json");
  if (!readField(*j, "emailList", a.EmailList) || !readField(*j, "subject", a.Subject) ||
      !readField(*j, "body", a.Body) || !readField(*j, "reportID", a.ReportID)) {
    return base::Fail("run arguments have a field of the wrong type", "json");
  }
  if (auto q = j->find("queryArgs"); q != j->end() && !q->is_null()) {
    if (!q->is_object()) return base::Fail("queryArgs is not an object", "json");
    // Entries keep the order of the JSON text. Ids are not made unique after conversion: the keys
    // "1" and "01" give two entries with id 1.
    for (const auto& [key, value] : q->items()) {
      QueryArgWrapper w;
      int64_t id = 0;
      if (!decimalKey(key, id) || !value.is_object()) return base::Fail("queryArgs entry is malformed", "json");
      if (!readField(value, "dataSourceBinding_id", w.DataSourceBindingID)) {
        return base::Fail("dataSourceBinding_id is not an integer", "json");
      }
      if (auto args = value.find("args"); args != value.end() && !args->is_null()) {
        if (!args->is_object()) return base::Fail("args is not an object", "json");
        // This loop only checks that the positions are numbers. The converted value is dropped and
        // the object is kept below with its text keys.
        for (const auto& [pos, v] : args->items()) {
          int64_t n = 0;
          if (!decimalKey(pos, n)) return base::Fail("argument position is not a number", "json");
        }
        w.Args = *args;
      }
      a.QueryArgs.emplace_back(id, std::move(w));
    }
  }
  return a;
}

// ---- Runs and templates ------------------------------------------------------------------------

constexpr std::string_view kRunByIDSQL =
    "SELECT id, template_id, reportPath, reportBucket, UNIX_TIMESTAMP(created_at), ranBy, public, args, status "
    "FROM report_run WHERE id = ?";

base::Result<ReportRun> GetReportRunByID(int64_t id) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  ReportRun run;
  std::string args;
  // Scan fills its targets by position, so this list must follow the column order of kRunByIDSQL,
  // not the order of the struct's fields.
  if (auto st = (*db)->QueryRow(kRunByIDSQL, id)
                    .Scan(run.ID, run.ReportID, run.ReportPath, run.ReportS3Bucket, run.CreatedAt, run.RanByID,
                          run.Public, args, run.Status);
      !st) {
    return base::Fail(st.error());
  }
  // The row is returned only if its args parse; otherwise the caller gets the parse error and no
  // partial run.
  auto parsed = parseRunReportArgs(args);
  if (!parsed) return base::Fail(parsed.error());
  run.Args = std::move(*parsed);
  return run;
}

constexpr std::string_view kTemplateByIDSQL =
    "SELECT id, foodbankID, createdByID, UNIX_TIMESTAMP(created_at), name, pages, description FROM report_templates "
    "WHERE id = ?";

base::Result<ReportTemplate> LoadReportTemplateFromDB(int64_t id) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  ReportTemplate t;
  std::string pages;
  // The order is that of the SELECT, with pages before description.
  if (auto st = (*db)->QueryRow(kTemplateByIDSQL, id)
                    .Scan(t.ID, t.FoodBankID, t.CreatedByID, t.CreatedAt, t.Name, pages, t.Description);
      !st) {
    return base::Fail(st.error());
  }
  auto j = parseJSONText(pages, "template pages");
  if (!j) return base::Fail(j.error());
  // A JSON null means a template without pages. Otherwise the pages keep the order of the stored
  // array, whatever their page_number, and one bad entry fails the whole load.
  if (!j->is_null()) {
    if (!j->is_array()) return base::Fail("template pages are not a list", "json");
    for (const auto& p : *j) {
      ReportPageDetails d;
      if (!p.is_object() || !readField(p, "page_id", d.PageID) || !readField(p, "page_number", d.PageNumber) ||
          !readField(p, "title", d.Title)) {
        return base::Fail("template page entry is malformed", "json");
      }
      t.Pages.push_back(std::move(d));
    }
  }
  return t;
}

// ---- Schedules ---------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const ReportCronJob& c) {
  // cron and email are present even when unset, then as null.
  j = ojson{{"id", c.ID},
            {"report_id", c.ReportID},
            {"cron", cronToJSON(c.Cron)},
            {"email", emailToJSON(c.Email)},
            {"public", c.Public}};
  // Zero stands for "not set" in these three fields, so they are left out. parseReportCronJob
  // gives a missing key the same zero, which keeps the round trip intact.
  if (c.LastRun != 0) j["lastRun"] = c.LastRun;
  if (c.NextRun != 0) j["nextRun"] = c.NextRun;
  if (c.CreatedBy != 0) j["createdBy"] = c.CreatedBy;
}

base::Result<ReportCronJob> parseReportCronJob(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return base::Fail("schedule is not an object", "json");
  ReportCronJob c;
  if (!readField(j, "id", c.ID) || !readField(j, "report_id", c.ReportID) || !readField(j, "public", c.Public) ||
      !readField(j, "lastRun", c.LastRun) || !readField(j, "nextRun", c.NextRun) ||
      !readField(j, "createdBy", c.CreatedBy)) {
    return base::Fail("schedule has a field of the wrong type", "json");
  }
  // A missing key and an explicit null both leave Cron empty, and the same goes for email below.
  if (auto it = j.find("cron"); it != j.end()) {
    auto cron = cronFromJSON(*it);
    if (!cron) return base::Fail(cron.error());
    c.Cron = std::move(*cron);
  }
  if (auto it = j.find("email"); it != j.end()) {
    auto email = emailFromJSON(*it);
    if (!email) return base::Fail(email.error());
    c.Email = std::move(*email);
  }
  return c;
}

namespace {

// The trailing space matters because queryCronJobs appends its WHERE clause directly. The column
// order must match the Scan in readCronJob.
constexpr std::string_view kCronColumns =
    "SELECT id, reportID, cron, public, emailDetails, lastRun, nextRun, createdByID FROM report_cron ";

base::Result<ReportCronJob> readCronJob(database::rowScanner& r) {
  ReportCronJob c;
  // Both columns may be SQL NULL, hence the optionals. SQL NULL and the stored text "null" end
  // alike, with the field left empty.
  std::optional<std::string> cron, email;
  if (auto st = r.Scan(c.ID, c.ReportID, cron, c.Public, email, c.LastRun, c.NextRun, c.CreatedBy); !st) {
    return base::Fail(st.error());
  }
  if (cron) {
    auto j = parseJSONText(*cron, "cron");
    if (!j) return base::Fail(j.error());
    auto d = cronFromJSON(*j);
    if (!d) return base::Fail(d.error());
    c.Cron = std::move(*d);
  }
  if (email) {
    auto j = parseJSONText(*email, "emailDetails");
    if (!j) return base::Fail(j.error());
    auto e = emailFromJSON(*j);
    if (!e) return base::Fail(e.error());
    c.Email = std::move(*e);
  }
  return c;
}

// The where text becomes part of the SQL, so it must be a constant with exactly one placeholder,
// which id fills. Both callers pass literals.
base::Result<std::vector<ReportCronJob>> queryCronJobs(std::string_view where, int64_t id) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(std::string(kCronColumns) + std::string(where), id);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, readCronJob);
}

}  // namespace

base::Result<ReportCronJob> GetCronJobByID(int64_t id) {
  auto jobs = queryCronJobs("WHERE id = ?", id);
  if (!jobs) return base::Fail(jobs.error());
  // The list query has no error for a missing id, so an empty list is turned into ErrNoRows here.
  // Callers can thus tell an unknown schedule from a failed query.
  if (jobs->empty()) return base::Fail(database::ErrNoRows);
  return std::move(jobs->front());
}

base::Result<std::vector<ReportCronJob>> GetCronJobsForReport(int64_t templateID) {
  return queryCronJobs("WHERE reportID = ?", templateID);
}

constexpr std::string_view kUpdateCronSQL =
    "UPDATE report_cron SET cron = ?, public = ?, emailDetails = ?, lastRun = ?, nextRun = ? WHERE id = ?";

base::Status ReportCronJob::Update(database::Tx* tx) {
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    // An empty Cron or Email is written as the text "null", not as SQL NULL. The report and the
    // creator are not part of the statement, so an edit can't change them. Only a failed statement
    // is an error: an ID without a row still succeeds.
    auto r = t.Exec(kUpdateCronSQL, cronToJSON(Cron).dump(), Public, emailToJSON(Email).dump(), LastRun, NextRun, ID);
    if (!r) return base::Fail(r.error());
    return {};
  });
}

constexpr std::string_view kDeleteCronSQL = "DELETE FROM report_cron WHERE id = ?";

base::Status DeleteCronJob(int64_t id) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kDeleteCronSQL, id);
  // The number of deleted rows is not looked at, so deleting an id that does not exist succeeds.
  if (!r) return base::Fail(r.error());
  return {};
}

constexpr std::string_view kFoodbankTimezoneSQL = "SELECT timezone FROM foodbank WHERE id = ?";

base::Result<std::string> GetFoodBankTimezone(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  std::optional<std::string> tz;
  if (auto st = (*db)->QueryRow(kFoodbankTimezoneSQL, fbID).Scan(tz); !st) return base::Fail(st.error());
  // A NULL time zone becomes empty text, which CalculateNextRun takes as UTC. A food bank without
  // a row is an error from the Scan above.
  return tz.value_or("");
}

base::Result<int64_t> ReportCronDetails::NextRun(const date::time_zone* zone) const {
  // The fields are joined in cron order: minute "30", hour "6", day "*", month "*" and weekday "1"
  // give "30 6 * * 1".
  const std::string expression = fmt::format("{} {} {} {} {}", Minute, Hour, Day, Month, Weekday);
  logging::Plain().Print(fmt::format("Next Run Expression: {}\n", expression));
  auto schedule = helpers::ParseCron(expression);
  if (!schedule) return base::Fail(schedule.error());
  auto next = helpers::NextCronTime(*schedule, base::Now(), zone);
  if (!next) return base::Fail(next.error());
  // CalculateNextRun reads this count as Unix seconds, so the unit must stay the same in both
  // places.
  return next->time_since_epoch().count();
}

// Sets NextRun in memory only; Update must follow to store it. ReportID has to be set first, since
// the zone is found through the template and its food bank. On an error NextRun keeps its old
// value.
base::Status ReportCronJob::CalculateNextRun() {
  auto tmpl = LoadReportTemplateFromDB(ReportID);
  if (!tmpl) return base::Fail(tmpl.error());
  auto zoneName = GetFoodBankTimezone(tmpl->FoodBankID);
  if (!zoneName) return base::Fail(zoneName.error());
  const date::time_zone* zone = nullptr;
  if (!zoneName->empty()) {
    try {
      // locate_zone throws for a name it doesn't know; the catch turns that into an error Result.
      zone = date::locate_zone(*zoneName);
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("unknown time zone {}: {}", *zoneName, e.what()), "timezone");
    }
  } else {
    zone = date::locate_zone("UTC");
  }
  // Cron is optional and is dereferenced on the next line, so an empty one has to stop here.
  if (!Cron) return base::Fail("schedule has no cron expression", "cron");
  auto next = Cron->NextRun(zone);
  if (!next) return base::Fail(next.error());
  // The zoned time is for the log line only; NextRun stores the plain count, independent of any
  // zone.
  const auto when = date::make_zoned(zone, date::sys_seconds{std::chrono::seconds(*next)});
  logging::Plain().Print(fmt::format("Cron Job {} Next Run: {}\n", ID, date::format("%F %T %z %Z", when)));
  NextRun = *next;
  return {};
}

}  // namespace AdvancedReports
