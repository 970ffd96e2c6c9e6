#pragma once
// The first advanced-report engine, retired but for its remains: the reporting views registered
// as data sources at start, the download of finished runs, and the list, edit and delete of its
// schedules (whose next run is computed on edit; nothing executes them).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/redis.h"

namespace database {
class Tx;
}
namespace date {
class time_zone;
}

namespace AdvancedReports {

// Keeps the Redis client and the report bucket (REPORT_S3_BUCKET).
void InitAdvancedReports(std::shared_ptr<core::RedisClient> client);

// ---- Data sources ------------------------------------------------------------------------------
struct DataSourceColumn {
  std::string Name;
  std::string Type;
  bool Queryable = true, Groupable = true, Sortable = true, Filterable = true, Nullable = false;
};

struct DataSourceSchema {
  std::vector<DataSourceColumn> Columns;
  std::vector<int64_t> RequiredPermissions;  // left out of JSON when empty
  std::string ViewName;                      // left out of JSON when empty
};
void to_json(nlohmann::ordered_json& j, const DataSourceSchema& s);

struct ReportDataSources {
  int64_t ID = 0;
  std::string Name;
  bool Enabled = false;
  DataSourceSchema SchemaDefinition;

  // Whether the name is registered (in tx when given, else on the read pool); sets ID when it is.
  base::Result<bool> Exists(database::Tx* tx);
  // Registers the record in tx; an existing name only gets the new schema.
  base::Status Insert(database::Tx* tx);
};

// The registered type of a column's database data type (compared case-sensitively).
std::string dataSourceColumnType(const std::string& dataType);
// The name a view is registered under: every "DataSource" removed.
std::string dataSourceName(const std::string& viewName);

base::Result<std::vector<std::string>> GetAllDBReportViews(database::Tx& tx);
base::Result<std::vector<DataSourceColumn>> GetViewColumnData(const std::string& viewName, database::Tx& tx);
// Registers every reporting view not yet registered, in one transaction.
base::Status CreateAndUpdateDataSources();

// ---- Legacy runs, templates and schedules ------------------------------------------------------
struct ReportPageDetails {
  int64_t PageID = 0;
  int64_t PageNumber = 0;
  std::string Title;
};

struct ReportTemplate {
  int64_t ID = 0, FoodBankID = 0, CreatedByID = 0;
  std::string Name, Description;
  uint64_t CreatedAt = 0;
  std::vector<ReportPageDetails> Pages;
};

struct QueryArgWrapper {
  nlohmann::ordered_json Args = nlohmann::ordered_json::object();  // argument position -> value
  int64_t DataSourceBindingID = 0;
};

struct RunReportArgs {
  std::vector<std::pair<int64_t, QueryArgWrapper>> QueryArgs;
  std::vector<std::string> EmailList;
  std::string Subject, Body;
  int64_t ReportID = 0;
};
// The args column; an error when it is not that shape.
base::Result<RunReportArgs> parseRunReportArgs(const std::string& text);

struct ReportRun {
  int64_t ID = 0, ReportID = 0;
  int64_t Status = 0;
  std::string ReportPath, ReportS3Bucket;
  int64_t CreatedAt = 0;
  int64_t RanByID = 0;
  bool Public = false;
  RunReportArgs Args;
  std::string ErrorMessage;
};

struct ReportCronDetails {
  std::string Minute, Hour, Day, Month, Weekday;
  // The first matching minute strictly after now, in the zone.
  base::Result<int64_t> NextRun(const date::time_zone* zone) const;
};

struct ReportEmailDetails {
  std::string Subject, Body;
  std::vector<std::string> EmailList;
};

struct ReportCronJob {
  int64_t ID = 0, ReportID = 0;
  std::optional<ReportCronDetails> Cron;
  std::optional<ReportEmailDetails> Email;
  bool Public = false;
  int64_t LastRun = 0, NextRun = 0, CreatedBy = 0;

  // Next run of the expression in the zone of the template's food bank (UTC when it names none).
  base::Status CalculateNextRun();
  // Writes the expression, e-mail details, public, lastRun and nextRun (in tx, or in one of its
  // own on the main pool).
  base::Status Update(database::Tx* tx);
};
void to_json(nlohmann::ordered_json& j, const ReportCronJob& c);
// A schedule as an edit body gives it; keys it does not know are ignored.
base::Result<ReportCronJob> parseReportCronJob(const nlohmann::ordered_json& j);

base::Result<ReportRun> GetReportRunByID(int64_t id);
base::Result<ReportTemplate> LoadReportTemplateFromDB(int64_t id);
base::Result<ReportCronJob> GetCronJobByID(int64_t id);
base::Result<std::vector<ReportCronJob>> GetCronJobsForReport(int64_t templateID);
base::Status DeleteCronJob(int64_t id);
base::Result<std::string> GetFoodBankTimezone(int64_t fbID);

// The report bucket InitAdvancedReports kept.
const std::string& reportBucket();

}  // namespace AdvancedReports
