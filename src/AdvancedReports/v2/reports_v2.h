#pragma once
// The advanced-reports engine: catalogue entries, templates with pages and placed components,
// runs and their queue, schedules, and the builders that turn query rows into the chart, card and
// table documents the outside report generator draws.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "AdvancedReports/v2/queries/queries.h"
#include "AdvancedReports/v2/time_range.h"
#include "base/error.h"
#include "core/redis.h"
#include "database/database.h"
#include "observability/logging/logging.h"

namespace AdvancedReportsV2 {

using database::TimePoint;

// ---- shared values ------------------------------------------------------------------------------
inline constexpr std::string_view kModule = "AdvancedReportsV2";
inline constexpr std::string_view kMainQueue = "foodbank:reports:v2:mainQueue{reportRootKey}";
inline constexpr std::string_view kRunningQueue = "foodbank:reports:v2:runningQueue{reportRootKey}";

inline logging::Context bg() { return logging::Context::Background(); }
inline std::optional<std::string> nullIfEmpty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

enum RunStatus : int { kRunSuccess = 0, kRunQueued = 1, kRunClaimed = 2, kRunError = -1 };

// The engine's Redis client (null until start-up wires it) and the report bucket.
std::shared_ptr<core::RedisClient> v2RedisClient();
const std::string& v2ReportBucket();

// A stored JSON text as a JSON value for an answer: null for NULL; a text that does not parse is
// given as a JSON string.
nlohmann::ordered_json rawJSON(const std::optional<std::string>& text);
std::string rfc3339(TimePoint t);

bool isFlowingQueryKey(std::string_view key);
bool isAppointmentQueryKey(std::string_view key);
bool isComplianceQueryKey(std::string_view key);

// "reports/v2/<food bank>/<template>/<run>.pdf"
std::string reportPath(int64_t fbID, int64_t templateID, int64_t runID);

// The food bank's zone name from the foodbank table ("UTC" when NULL).
base::Result<std::string> GetFoodBankTimezone_DB(int64_t fbID);
// The zone to compute in: the food bank's, UTC when it cannot be read or loaded.
const date::time_zone* foodbankZone(int64_t fbID);

// ---- catalogue ----------------------------------------------------------------------------------
struct CatalogComponent {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  int64_t Category = 0;
  std::string SubType;
  std::string DefaultProperties;
  std::string ConfigSchema;
  std::string QueryKey;
  bool Enabled = true;
  int64_t SortOrder = 0;
  bool Flows = false;
};
nlohmann::ordered_json catalogJSON(const CatalogComponent& c);

// The fixed seed list, in seed order.
const std::vector<CatalogComponent>& catalogSeed();
base::Status SeedComponentCatalog();
base::Result<std::vector<CatalogComponent>> GetEnabledCatalogComponents();
base::Result<CatalogComponent> GetCatalogComponentByID(int64_t id);
base::Result<std::map<int64_t, CatalogComponent>> getCatalogComponentsByIDs(const std::vector<int64_t>& ids);

struct appointmentTypeOption {
  int64_t ID = 0;
  std::string Name;
};
struct complianceMetricOption {
  std::string Key;
  std::string Label;
};
std::vector<CatalogComponent> filterAppointmentComponents(std::vector<CatalogComponent> entries, int64_t fbID);
void injectAppointmentTypeOptions(const logging::Context& ctx, std::vector<CatalogComponent>& entries, int64_t fbID);
void injectComplianceMetricKeys(const logging::Context& ctx, std::vector<CatalogComponent>& entries, int64_t fbID);
base::Result<std::vector<appointmentTypeOption>> appointmentTypeOptions_DB(int64_t fbID);
base::Result<std::vector<complianceMetricOption>> complianceNumericMetricKeys_DB(int64_t fbID);
base::Result<std::string> appointmentSchemaWithTypeIDs(std::string_view schema,
                                                       const std::vector<appointmentTypeOption>& types);
base::Result<std::string> complianceSchemaWithMetricKeys(std::string_view schema,
                                                         const std::vector<complianceMetricOption>& metrics);

// ---- templates ----------------------------------------------------------------------------------
struct ReportV2Template {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  int64_t CreatedByID = 0;
  std::string Name;
  std::string Description;
  std::string DefaultTimeRange;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};
struct PlacedComponent {
  int64_t ID = 0;
  int64_t PageID = 0;
  std::optional<int64_t> CatalogComponentID;
  std::string ComponentType;
  double XPos = 0, YPos = 0, Width = 0, Height = 0;
  int64_t ZIndex = 0;
  std::optional<std::string> TitleOverride;
  std::optional<std::string> TimeRangeOverride;
  std::string UserConfig;
  std::optional<std::string> TextContent;
  std::optional<std::string> ImageURL;
  TimePoint CreatedAt{};
};
struct ReportV2Page {
  int64_t ID = 0;
  int64_t TemplateID = 0;
  int64_t PageNumber = 0;
  std::string Name;
  double Width = 0, Height = 0;
  bool IsLandscape = false;
  TimePoint CreatedAt{};
  std::vector<PlacedComponent> Components;
};
struct ReportV2TemplateFull {
  ReportV2Template Template;
  std::vector<ReportV2Page> Pages;
};
nlohmann::ordered_json templateJSON(const ReportV2Template& t);
nlohmann::ordered_json pageJSON(const ReportV2Page& p);  // without its components
nlohmann::ordered_json placedJSON(const PlacedComponent& c);
nlohmann::ordered_json templateFullJSON(const ReportV2TemplateFull& t);

// What a full save sends; JSON values are kept as their text (nullopt: absent).
struct PlacedComponentSave {
  std::optional<int64_t> CatalogComponentID;
  std::string ComponentType;
  double XPos = 0, YPos = 0, Width = 0, Height = 0;
  int64_t ZIndex = 0;
  std::optional<std::string> TitleOverride;
  std::optional<std::string> TimeRangeOverride;
  std::optional<std::string> UserConfig;
  std::optional<std::string> TextContent;
  std::optional<std::string> ImageURL;
};
struct PageSave {
  int64_t PageNumber = 0;
  std::string Name;
  double Width = 0, Height = 0;
  bool IsLandscape = false;
  std::vector<PlacedComponentSave> Components;
};

base::Result<ReportV2Template> CreateTemplate_DB(int64_t fbID, int64_t creatorID, const std::string& name,
                                                 const std::string& description, const std::string& defaultRange);
base::Result<std::vector<ReportV2Template>> ListTemplates_DB(int64_t fbID);
base::Result<ReportV2TemplateFull> GetFullTemplate_DB(int64_t templateID, int64_t fbID);
base::Result<std::string> GetTemplateName_DB(int64_t templateID, int64_t fbID);
base::Status UpdateTemplateMetadata_DB(int64_t templateID, int64_t fbID, const std::string& name,
                                       const std::string& description, const std::string& defaultRange);
base::Status SoftDeleteTemplate_DB(int64_t templateID, int64_t fbID);
base::Result<ReportV2TemplateFull> SaveFullTemplate_DB(int64_t templateID, int64_t fbID, const std::string& name,
                                                       const std::string& description, const std::string& defaultRange,
                                                       const std::vector<PageSave>& pages);
// Not found when the statement matched no row (found rows, not changed ones, count).
base::Status requireOneRow(const base::Result<database::ExecResult>& r);

// ---- runs ---------------------------------------------------------------------------------------
struct ReportV2Run {
  int64_t ID = 0;
  int64_t TemplateID = 0;
  int64_t FoodbankID = 0;
  int64_t RanBy = 0;
  int64_t Status = kRunQueued;
  std::optional<TimePoint> ResolvedRangeStart;  // absent: a run without a period (the zero time)
  std::optional<TimePoint> ResolvedRangeEnd;
  std::optional<std::string> TimeRangeInput;
  std::string ReportPath;
  std::string ReportBucket;
  std::optional<std::string> ErrorMessage;
  std::optional<std::string> EmailList;
  std::string EmailSubject;
  std::string EmailBody;
  TimePoint CreatedAt{};
  std::optional<TimePoint> CompletedAt;
  TimePoint UpdatedAt{};
  int64_t RetryCount = 0;
  std::optional<int64_t> LastStage;
};
nlohmann::ordered_json runJSON(const ReportV2Run& r);

struct NewRun {
  std::optional<Instant> RangeStart;  // both absent: no period
  std::optional<Instant> RangeEnd;
  std::optional<std::string> TimeRangeInput;
  std::string ReportPath;
  std::string ReportBucket;
  std::string EmailList;  // JSON text; stored only when longer than two characters
  std::string EmailSubject;
  std::string EmailBody;
};
base::Result<ReportV2Run> CreateRun_DB(int64_t fbID, int64_t templateID, int64_t ranBy, const NewRun& run);
base::Status UpdateRunReportPath_DB(int64_t runID, const std::string& path, const std::string& bucket);
base::Status UpdateRunStatus_DB(int64_t runID, int64_t status, const std::optional<std::string>& errorMessage,
                                std::optional<TimePoint> completedAt);
base::Result<bool> UpdateRunStatusGuarded_DB(int64_t runID, int64_t attempt, int64_t status,
                                             const std::optional<std::string>& errorMessage,
                                             std::optional<TimePoint> completedAt);
base::Result<bool> UpdateRunStage_DB(int64_t runID, int64_t attempt, int64_t stage);
base::Result<bool> TouchRun_DB(int64_t runID, int64_t attempt);
base::Result<bool> attemptMatches(int64_t runID, int64_t attempt);
// Raises the attempt, fenced on the attempt and status read by the caller: nullopt when the run
// moved on meanwhile (nothing changed), else the new attempt.
base::Result<std::optional<int64_t>> RequeueRun_DB(int64_t runID, int64_t readAttempt);
base::Result<ReportV2Run> GetRun_DB(int64_t runID, int64_t fbID);
base::Result<ReportV2Run> GetRunByID_DB(int64_t runID);
base::Result<std::vector<ReportV2Run>> ListRuns_DB(int64_t fbID);
// Queued runs older than the cutoff (Unix seconds of updated_at), at most `limit`.
base::Result<std::vector<int64_t>> staleQueuedRunIDs_DB(int64_t updatedBeforeUnix, int64_t limit);

// Creates a queued run and pushes it on the main queue: the row with the placeholder path, then
// the real path, then the push. `step` names the step that failed.
struct StartedRun {
  std::optional<ReportV2Run> run;
  std::string failedStep;  // "create", "path" or "enqueue"
  std::optional<base::Error> error;
};
StartedRun startRun(int64_t fbID, int64_t templateID, int64_t ranBy, NewRun run);

// ---- schedules ----------------------------------------------------------------------------------
struct CronExpressionV2 {
  std::string Minute = "*", Hour = "*", DayOfMonth = "*", Month = "*", DayOfWeek = "*";
};
nlohmann::ordered_json cronExpressionJSON(const CronExpressionV2& e);
base::Result<CronExpressionV2> decodeCronExpression(const nlohmann::ordered_json& j);
struct ReportV2Cron {
  int64_t ID = 0;
  int64_t TemplateID = 0;
  int64_t FoodbankID = 0;
  int64_t CreatedByID = 0;
  std::string CronExpression;
  std::optional<std::string> TimeRange;
  bool Public = false;
  std::string EmailSubject;
  std::string EmailBody;
  std::optional<std::string> EmailList;
  int64_t LastRun = 0;
  int64_t NextRun = 0;
  bool Enabled = false;
  TimePoint CreatedAt{};
};
nlohmann::ordered_json cronJSON(const ReportV2Cron& c);
struct CronWrite {
  CronExpressionV2 Expression;
  std::optional<std::string> TimeRange;
  bool Public = false;
  std::string EmailSubject;
  std::string EmailBody;
  std::optional<std::string> EmailList;
  bool Enabled = false;
  int64_t NextRun = 0;
};
base::Result<int64_t> calculateNextRun(const date::time_zone* zone, const CronExpressionV2& e);
base::Result<ReportV2Cron> CreateCron_DB(int64_t templateID, int64_t fbID, int64_t creatorID, const CronWrite& w);
base::Status UpdateCron_DB(int64_t cronID, int64_t fbID, const CronWrite& w);
base::Status DeleteCron_DB(int64_t cronID, int64_t fbID);
base::Result<ReportV2Cron> GetCronByID_DB(int64_t cronID);
base::Result<ReportV2Cron> GetCron_DB(int64_t cronID, int64_t fbID);
base::Result<std::vector<ReportV2Cron>> ListCronsForTemplate_DB(int64_t templateID, int64_t fbID);
base::Result<std::vector<ReportV2Cron>> GetDueCronJobs_DB();
base::Status UpdateCronAfterRun_DB(int64_t cronID, int64_t lastRun, int64_t nextRun);
// Moves next_run from the due time to `next` only when it still holds the due time: true when
// this pass claimed the firing.
base::Result<bool> claimCronFiring_DB(int64_t cronID, int64_t due, int64_t next);
base::Status CheckV2CronJobs();
base::Status runV2CronJob(const ReportV2Cron& cron);

// ---- reaper -------------------------------------------------------------------------------------
std::chrono::minutes abandonedAfter();
base::Status ReapAbandonedV2Runs();

// ---- result e-mails -----------------------------------------------------------------------------
// (To addresses, SES template, data): the messaging tier's SES send, installed at start.
using RunEmailSender = std::function<base::Status(const std::vector<std::string>&, const std::string&,
                                                  const nlohmann::ordered_json&)>;
void SetRunEmailSender(RunEmailSender sender);
nlohmann::ordered_json buildV2RunEmailData(const ReportV2Run& run, const std::string& templateName, bool failed);
void emailV2Run(int64_t runID, bool failed);
// The same on a background task of its own.
void emailV2RunAsync(int64_t runID, bool failed);

// ---- builders -----------------------------------------------------------------------------------
base::Result<std::string> BuildEChartsOption(const queries::ReportRows& rows, const std::string& title,
                                             const CatalogComponent& c);
base::Result<std::string> BuildKPIData(std::string_view config, const queries::ReportRows& rows,
                                       const CatalogComponent& c);
base::Result<std::string> BuildTableData(const queries::ReportRows& rows, std::string_view config,
                                         const CatalogComponent& c);
// The data of a component by its catalogue category (the chart titled `chartTitle`); an unknown
// category fails with the error kind kUnknownCategory.
inline constexpr std::string_view kUnknownCategory = "report.unknown_category";
base::Result<std::string> buildComponentData(const CatalogComponent& c, const queries::ReportRows& rows,
                                             const std::string& chartTitle, std::string_view config);
std::optional<std::vector<std::string>> configuredColumns(std::string_view queryKey, std::string_view config);
queries::ReportRows applyResultLimit(queries::ReportRows rows, std::string_view config);

// ---- transport ----------------------------------------------------------------------------------
base::Result<std::string> AssembleTransportObject(const logging::Context& ctx, const ReportV2TemplateFull& tmpl,
                                                  const ReportV2Run& run);

}  // namespace AdvancedReportsV2
