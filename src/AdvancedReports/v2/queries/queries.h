#pragma once
// The data-source queries behind the report catalogue: the registry from query key to query
// function, the rows they return, and what the query families share (time buckets, the food
// bank's zone, reading a component's configuration).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <initializer_list>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "database/database.h"
#include "families/points.h"
#include "helpers/calendar.h"
#include "observability/logging/logging.h"

namespace date {
class time_zone;
}

namespace queries {

// One value of a report row: text, a 64-bit integer, a float, a boolean, null or a list of texts.
using RowValue = std::variant<std::monostate, std::string, int64_t, double, bool, std::vector<std::string>>;

// A row: named values in the order the query set them; a key appears once.
class ReportRow {
 public:
  ReportRow() = default;
  ReportRow(std::initializer_list<std::pair<std::string, RowValue>> values);
  void Set(std::string key, RowValue v);
  const RowValue* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  const std::vector<std::pair<std::string, RowValue>>& Values() const { return values_; }

 private:
  std::vector<std::pair<std::string, RowValue>> values_;
};
using ReportRows = std::vector<ReportRow>;

// The JSON of one value; a row as a JSON object (keys in byte order, as every report document
// writes them).
nlohmann::json rowValueJSON(const RowValue& v);
nlohmann::json rowJSON(const ReportRow& r);

// A DECIMAL or a SUM arrives from the database as text: the value as the row's integer or float,
// null when the text is empty or is no number.
RowValue integerFromText(std::string_view text);
RowValue floatFromText(std::string_view text);

// (context, reporting database, food bank, range start, range end, configuration JSON).
using QueryFunc = std::function<base::Result<ReportRows>(const logging::Context&, database::DB&, int64_t,
                                                          const helpers::ZonedTime&, const helpers::ZonedTime&,
                                                          std::string_view)>;

// The process-wide registry, filled once at start by every family's registration step.
const std::map<std::string, QueryFunc, std::less<>>& QueryRegistry();
// The query of a key, or null.
const QueryFunc* findQuery(std::string_view key);

// ---- time buckets ----------------------------------------------------------------------------
base::Result<std::string> parseGranularity(std::string_view g);
base::Result<std::string> sqlBucketFormat(std::string_view g);
// The bucket label of a Unix-seconds expression (a fixed column expression of the caller, never
// configuration text), read in the food bank's zone: the statement binds the zone name once where
// the returned text holds "?".
base::Result<std::string> sqlBucketExpr(std::string_view expr, std::string_view g);
base::Result<std::string> sqlBucketExprDatetime(std::string_view expr, std::string_view g);
base::Result<std::string> goBucketLabel(const helpers::ZonedTime& t, std::string_view g);
base::Result<std::string> bucketKey(int64_t unix, const date::time_zone* zone, std::string_view g);
std::vector<std::string> enumerateBuckets(const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                          const date::time_zone* zone, std::string_view g);
base::Result<std::vector<std::string>> bucketLabelsInRange(const helpers::ZonedTime& start,
                                                           const helpers::ZonedTime& end, std::string_view g);
base::Result<std::vector<std::string>> seriesBuckets(const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                     std::string_view g, const std::vector<std::string>& present);

// The zone bound for sqlBucketExpr: the IANA name, "+00:00" when the zone is absent (UTC).
std::string zoneName(const date::time_zone* zone);

// The food bank's zone (nullptr: UTC); never fails.
const date::time_zone* foodbankLocation(const logging::Context& ctx, database::DB& db, int64_t fbID);
// A bucket label read in a named zone is NULL when the database lacks its time-zone tables, and the
// row's scan fails on it: a scan error then becomes the error naming that cause and the fix, when the
// conversion to `zone` (as bound, zoneName) gives NULL on db. Any other error stays as it is.
base::Error withZoneTablesCause(database::DB& db, const std::string& zone, base::Error err);
// True when the configuration object sets the key to something other than null or "".
bool configHasKey(std::string_view config, std::string_view key);

// Fixed tables of the families.
const std::map<std::string, std::string, std::less<>>& appointmentSourceLabels();
bool isValidDestinationType(std::string_view t);

// ---- what the engine asks of the families -----------------------------------------------------
// Whether the food bank's "appointmentsEnabled" flag is above 0 (false when the flags cannot be read).
bool AppointmentsEnabled(int64_t fbID);
// The orders-in-period table's known columns (fixed order) and its default choice.
const std::vector<std::string>& OrdersTableColumns();
const std::vector<std::string>& OrdersTableDefaultColumns();
// The most order lines one orders table holds.
inline constexpr int64_t OrdersTableMaxRows = 5000;
// The chosen columns in the table's own order, each once; an unknown name is refused.
base::Result<std::vector<std::string>> NormalizeOrdersColumns(const std::vector<std::string>& chosen);

}  // namespace queries

namespace queries {

// ---- what the families share -------------------------------------------------------------------
// A component's configuration as a JSON object: empty text and null give an empty object. Text that
// is no JSON, or JSON that is no object, fails with `prefix` before the reason
// ("invalid distribution config: ...").
base::Result<nlohmann::json> decodeConfig(std::string_view config, std::string_view prefix);
// A text field of a decoded configuration: absent, null or "" give the default; any other type
// fails with `prefix` before the reason.
base::Result<std::string> configText(const nlohmann::json& cfg, std::string_view key, std::string_view def,
                                     std::string_view prefix);
// Several text fields read as configText reads one, in the order given, each with its default;
// the first failure fails.
struct configTextField {
  std::string_view key;
  std::string_view def;
};
base::Result<std::vector<std::string>> configTexts(const nlohmann::json& cfg,
                                                   std::initializer_list<configTextField> fields,
                                                   std::string_view prefix);

// The one number of a single-row statement; no row gives 0, a failure is wrapped with `prefix`.
base::Result<double> singleNumber(database::DB& db, const std::string& sql, const database::Args& args,
                                  std::string_view prefix);

// A boolean or integer field: absent or null give nothing; another type fails with `prefix`.
base::Result<std::optional<bool>> configBool(const nlohmann::json& cfg, std::string_view key, std::string_view prefix);
base::Result<std::optional<int64_t>> configInteger(const nlohmann::json& cfg, std::string_view key,
                                                   std::string_view prefix);

// Unix seconds of an instant (whole seconds, rounded down).
int64_t unixSeconds(const helpers::ZonedTime& t);

// The previous period of [start, end]: the span of the same elapsed length ending at start.
std::pair<helpers::ZonedTime, helpers::ZonedTime> priorPeriod(const helpers::ZonedTime& start,
                                                              const helpers::ZonedTime& end);

// One row per order of a food bank's live households in [start, end] (both inclusive): id, familyID,
// time, weight_kg (the override, else lines times the item's current weight; null with neither) and
// item_count. Placeholders, in order: food bank, start, end (Unix seconds). Used as "(...) ow".
const std::string& orderRowsSQL();
// The WHERE condition that picks those orders from pointHistoryWindow ph joined to family hh (same
// placeholders).
const std::string& orderSelectionSQL();
// "FROM pointHistoryWindow ph JOIN family hh ... WHERE" those orders (same placeholders).
const std::string& ordersFromSQL();
// A statement over the food bank's point history window (pointHistoryWindow, as the three above
// name it) run on db: its rows, or its single number as singleNumber reads it. The window holds
// every row the statement selects (families::queryPointHistoryWindow).
base::Result<database::Rows> queryWindow(database::DB& db, const std::string& sql,
                                         const families::PointHistoryWindow& window, database::Args args);
base::Result<double> windowNumber(database::DB& db, const std::string& sql, const families::PointHistoryWindow& window,
                                  database::Args args, std::string_view prefix);
// The window of [start, end] of a food bank.
families::PointHistoryWindow ordersWindow(int64_t fbID, const helpers::ZonedTime& start,
                                          const helpers::ZonedTime& end);

// What came in and what went out over a range: donations in [start, end), distributions as the
// metric says ("weight_lbs": the order rows' weight, bounds inclusive; "item_count": donation
// records against every line handed out in [start, end)). Statement errors are wrapped with
// "<prefix> donations: " or "<prefix> distributions: ".
struct flowTotals {
  double donations = 0;
  double distributions = 0;
};
base::Result<flowTotals> donationAndDistributionTotals(database::DB& db, int64_t fbID, const helpers::ZonedTime& start,
                                                       const helpers::ZonedTime& end, std::string_view metric,
                                                       std::string_view prefix);

// ---- cart timing ---------------------------------------------------------------------------------
// One order's three instants (Unix seconds); the first two are absent where the cart lacked them.
struct timingRow {
  int64_t ID = 0;
  int64_t Time = 0;
  std::optional<int64_t> CartCreatedTime;
  std::optional<int64_t> FirstItemAddedTime;
  std::optional<int64_t> WaitSeconds() const;      // cart opened to first item
  std::optional<int64_t> ShoppingSeconds() const;  // first item to checkout
};
using durationSelector = std::optional<int64_t> (timingRow::*)() const;
durationSelector durationSelectorFor(std::string_view duration);

struct cartTimingConfig {
  std::string Metric;
  std::string Granularity;
  std::string Series;
  std::string Duration;
  std::string Dimension;
};
base::Result<cartTimingConfig> parseCartTimingConfig(std::string_view config);
base::Result<std::string> parseTimingMetric(std::string_view metric);

struct timingCoverage {
  int64_t Covered = 0;
  int64_t Total = 0;
  std::string Note() const;
};
timingCoverage coverageFor(const std::vector<timingRow>& rows, durationSelector sel);

// The orders of the range in checkout order.
base::Result<std::vector<timingRow>> perOrderTimingRows(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                        const helpers::ZonedTime& start,
                                                        const helpers::ZonedTime& end);
std::vector<int64_t> collectDurations(const std::vector<timingRow>& rows, durationSelector sel);
std::vector<int64_t> sortedCopy(const std::vector<int64_t>& v);
double medianSeconds(const std::vector<int64_t>& v);
double p90Seconds(const std::vector<int64_t>& v);
double meanSeconds(const std::vector<int64_t>& v);
// The aggregate of the metric ("median", "p90", "average"); nothing for an empty list.
std::optional<double> aggregateSeconds(const std::vector<int64_t>& v, std::string_view metric);
double secondsToMinutes(double s);
// One decimal place, halves away from zero.
double roundTo1(double v);
// Minutes of an aggregate, one decimal place; null without one.
RowValue minutesValue(std::optional<double> seconds);
int hourOfDay(int64_t unix, const date::time_zone* zone);
int weekdayOf(int64_t unix, const date::time_zone* zone);  // 0 Sunday .. 6 Saturday
// "—", "45s", "4m 05s", "1h 02m".
std::string formatDurationShort(std::optional<int64_t> seconds);

}  // namespace queries

namespace queries {
// The registration steps of the families that live in files of their own.
using QueryMap = std::map<std::string, QueryFunc, std::less<>>;
void registerDistributionQueries(QueryMap& r);
void registerCartTimingQueries(QueryMap& r);
void registerCartTimingIndicators(QueryMap& r);
void registerOrdersTable(QueryMap& r);
void registerClientQueries(QueryMap& r);
void registerFamilyQueries(QueryMap& r);
void registerVolunteerQueries(QueryMap& r);
void registerDonationQueries(QueryMap& r);
void registerInventoryQueries(QueryMap& r);
void registerOutboundQueries(QueryMap& r);
void registerAppointmentQueries(QueryMap& r);
void registerComplianceQueries(QueryMap& r);
}  // namespace queries
