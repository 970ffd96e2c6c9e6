#pragma once
// Where a household's quota comes from: monthly point templates, point categories with tiered
// rules, and the age groups that count members from their dates of birth.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "database/database.h"
#include "families/family.h"
#include "observability/logging/logging.h"

namespace foodbanks {
struct FoodBank;
}

namespace families {

// ---- Monthly point templates (month index 0-11, 0 = January) ----
struct MonthlyPointSetting {
  int64_t ID = 0;
  int64_t FbID = 0;
  int8_t Month = 0;
  double Base = 0;
  double Adult = 0;
  double Child = 0;
  double Infant = 0;
  int64_t AdultsInBase = 0;
  bool Active = false;

  // Base + extra adults x Adult + children x Child + infants x Infant.
  double CalculatePointsForFamily(const Family& f) const;
};
void to_json(nlohmann::json& j, const MonthlyPointSetting& s);
void to_json(nlohmann::ordered_json& j, const MonthlyPointSetting& s);
void from_json(const nlohmann::ordered_json& j, MonthlyPointSetting& s);

base::Result<std::vector<MonthlyPointSetting>> getMonthlyPointSettignsForFB(int64_t fbID, bool activeOnly);
// The active template of the month index; database::ErrNoRows when there is none.
base::Result<MonthlyPointSetting> GetMonthlyPointSettings(int64_t fbID, int monthIndex);
base::Result<bool> DoesFBUseMonthlyPoints(int64_t fbID);
// Validates the twelve templates and replaces the food bank's set in one transaction.
base::Status setMonthlyPointSettingsForFB(const std::vector<MonthlyPointSetting>& settings, int64_t fbID);

// ---- Point categories and tiered rules (calendar months 1-12) ----
struct PointCategory {
  int64_t ID = 0;
  int64_t FbID = 0;
  std::string Name;
  std::string FamilyField;
  std::optional<int64_t> MinAge;
  int64_t SortOrder = 0;
  bool Active = false;

  // The household's count the family field names ("adults", "children", "infants"), else 0.
  int64_t FamilyFieldCount(const Family& f) const;
};
void to_json(nlohmann::json& j, const PointCategory& c);
void to_json(nlohmann::ordered_json& j, const PointCategory& c);

struct TieredPointRule {
  int64_t ID = 0;
  int64_t CategoryID = 0;
  int8_t Month = 0;
  int64_t Threshold = 0;
  double PointsPerPerson = 0;
};

inline const base::Error errPointCategoryNotFound{"point category not found", "families.point_category_not_found"};

base::Result<std::vector<PointCategory>> getCategoriesForFoodbank_DB(int64_t fbID);
base::Status createCategory_DB(PointCategory& c);
base::Status updateCategory_DB(const PointCategory& c);
base::Status deleteCategory_DB(int64_t categoryID, int64_t fbID);
base::Result<std::vector<TieredPointRule>> getRulesForFoodbankMonth_DB(int64_t fbID, int month);
base::Result<bool> categoryHasRules_DB(int64_t categoryID, int64_t fbID);
base::Status saveRulesForCategoryMonth_DB(int64_t categoryID, int month, const std::vector<TieredPointRule>& rules);

// Per person position, the points of the category's rule of the month with the highest threshold
// not above the position; counts per category replace the family-field counts when given.
double CalculateTieredPointsForFamily(const logging::Context& ctx, const Family& f,
                                      const std::vector<TieredPointRule>& rules,
                                      const std::vector<PointCategory>& categories, int month,
                                      const std::map<int64_t, int64_t>* countsPerCategory);

// ---- Age groups ----
std::vector<PointCategory> activeAgeGroupCategories(const std::vector<PointCategory>& categories);
base::Status validateAgeGroupCoverage(const std::vector<PointCategory>& categories);
struct DerivedCounts {
  std::map<int64_t, int64_t> perCategory;
  int64_t adults = 0;
  int64_t children = 0;
  int64_t infants = 0;
};
base::Result<DerivedCounts> DeriveFamilyCounts(const std::vector<Member>& members,
                                               const std::vector<PointCategory>& categories,
                                               std::chrono::sys_seconds now, const date::time_zone* zone);

// ---- Point statistics ----
struct FamilyMonthlyPointStats {
  int64_t FBID = 0;
  double AvgPointsSpent = 0;
  double MinPointsSpent = 0;
  double MaxPointsSpent = 0;
  int64_t FamilyCount = 0;
  int64_t FamiliesOverLimit = 0;
  int64_t FamiliesOver90Percent = 0;
  int64_t FamilySize = 0;
  int64_t Month = 0;
  double MonthlyPoints = 0;
};
void to_json(nlohmann::json& j, const FamilyMonthlyPointStats& s);
void to_json(nlohmann::ordered_json& j, const FamilyMonthlyPointStats& s);
// Spending per household size, quota and month (of the row's time in the food bank's zone) over
// the food bank's checkout rows between start and end, both included.
base::Result<std::vector<FamilyMonthlyPointStats>> GetFamilyPointStatsByMonthAndSize_DB(const foodbanks::FoodBank& fb,
                                                                                        int64_t start, int64_t end);

// One bucket or month of points spent: its start in Unix seconds as decimal text, and the points.
struct PointStatData {
  std::string DateStr;
  double PointValue = 0;
};
void to_json(nlohmann::ordered_json& j, const PointStatData& d);

struct PointMonthlyStatsResponse {
  std::vector<PointStatData> Series;
  double TotalPointsAllocatedMonth = 0;
  int64_t TotalVisitsThisMonth = 0;
};
void to_json(nlohmann::ordered_json& j, const PointMonthlyStatsResponse& r);

// Points spent per month of the food bank's zone (the conversion done by the database), keyed by
// 00:01 on the first of the month in that zone, over rows with time between start and end.
base::Result<std::map<int64_t, double>> getMonthlyPointStatusForFB_DB(int64_t fbID, int64_t start, int64_t end,
                                                                      const std::string& zoneName,
                                                                      const date::time_zone* zone);
struct PointMonthlyKPIs {
  double quotaTotal = 0;  // MonthlyPoints over the live households
  int64_t rows = 0;       // pointHistory rows in the month, reset rows included
};
base::Result<PointMonthlyKPIs> getPointMonthlyKPIs_DB(int64_t fbID, int64_t monthStart, int64_t monthEnd);

// ---- The food bank column of point history ----
// Rows written before the column existed get their household's food bank, a range of ids per
// statement, from the table's first row to its last; every statement reads no more than its range,
// so that each ends within the statement limit on a table of any size. A failed statement is
// retried after a pause (growing to retryPauseMax) until it runs, and the walk goes on to its end;
// when the final check, a walk of the same ranges, finds no row of a live household left without
// its food bank, the stored marker says so and the reads below take their plain form, else the
// walk runs again. Answers how many rows this call filled (0 when the marker was already set).
// Instances may run it at once: each range only fills rows still NULL.
inline constexpr int64_t kPointHistoryBackfillBatch = 5000;
struct PointHistoryBackfillOptions {
  int64_t idsPerBatch = kPointHistoryBackfillBatch;
  std::chrono::milliseconds retryPause{500};
  std::chrono::milliseconds retryPauseMax{10000};
  // True once the process stops: the walk ends where it is, and the next start resumes it.
  std::function<bool()> stopRequested;
  // Tests: called after each range's statement has run (with the range's first id), after each
  // step that succeeded (with its name: "pool", then for each statement "marker", "first row",
  // "last row", "range" or "check"), and after each failed statement before its pause.
  std::function<void(int64_t from)> afterRange;
  std::function<void(std::string_view step)> afterStep;
  std::function<void(const base::Error&)> afterFailure;
};
int64_t backfillPointHistoryFoodbanks(const PointHistoryBackfillOptions& options);
// Runs the back-fill in the background, once per start.
void StartPointHistoryFoodbankBackfill(std::function<bool()> stopRequested);

// A read of one food bank's point history over a time window names its table pointHistoryWindow
// ("FROM pointHistoryWindow ph ... WHERE ph.foodbankID = ? AND ph.time BETWEEN ? AND ?"), and runs
// in the form the server it runs on needs: once that server shows the back-fill's marker, the read
// itself on pointHistory (its (foodbankID, time) index); until then (no marker row, or no marker
// table) the read over the window's rows by that index together with the rows still without a food
// bank of the food bank's households (by household and time), with the window's arguments in front
// of the read's own. The window [from, to] (both inclusive) must hold every row the read can select.
struct PointHistoryWindow {
  int64_t fbID = 0;
  int64_t from = 0;
  int64_t to = 0;
};
struct WindowStatement {
  std::string sql;
  database::Args args;
};
// Reads over windows on one connection of a pool, whose server's marker it reads once: a replica
// that has not applied the fill never gets the plain form, whatever another connection showed.
class PointHistoryReader {
 public:
  static base::Result<PointHistoryReader> On(database::DB& db);
  // The statement of a read, in the connection's form; run it on Conn().
  WindowStatement Statement(std::string_view sql, const PointHistoryWindow& window, database::Args args) const;
  base::Result<database::Rows> Query(std::string_view sql, const PointHistoryWindow& window, database::Args args);
  database::Held& Conn() { return conn_; }

 private:
  PointHistoryReader(database::Held conn, bool filled) : conn_(std::move(conn)), filled_(filled) {}
  database::Held conn_;
  bool filled_ = false;
};
// One read on a connection of db of its own.
base::Result<database::Rows> queryPointHistoryWindow(database::DB& db, std::string_view sql,
                                                     const PointHistoryWindow& window, database::Args args);
// Whether the server q reads from shows every row of a live household filled.
base::Result<bool> pointHistoryFoodbanksFilled(database::querier& q);

}  // namespace families
