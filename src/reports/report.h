#pragma once
// The version-1 reports: a report type names its sections, each section opens a page, loads its
// figures for the period and the previous period of equal length ([2 x start - end, start], both
// ends inclusive) and prints them as a table (the weight section as two charts). Everything is
// read before anything is drawn, so a report holds every section or fails as a whole.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/run_all.h"
#include "foodbanks/foodbank.h"
#include "reports/pdf.h"

namespace date {
class time_zone;
}

namespace reports {

inline const base::Error ErrReportNotImplemented{"report page not implemented", "reports.not_implemented"};

enum ReportPart : int {
  REPORT_PART_DONATIONS = 0,
  REPORT_PART_FAMILY = 1,
  REPORT_PART_LIMITS = 2,
  REPORT_PART_POINTS = 3,
  REPORT_PART_FAMILY_OVER_POINTS = 4,
  REPORT_PART_TOP_ITEMS = 5,
  REPORT_PART_WEIGHTS = 6,
};

enum ReportTypes : int {
  REPORT_TYPE_FULL = 0,
  REPORT_TYPE_LIGHT = 1,
  REPORT_TYPE_DONATION = 2,
  REPORT_TYPE_POINTS = 3,
  REPORT_TYPE_ITEM = 4,
};

inline constexpr double REPORT_PAGE_WIDTH_MM = 215;
inline constexpr double REPORT_PAGE_HEIGHT_MM = 279;
inline constexpr double REPORT_PAGE_MARGIN_SIZE = 10;
inline constexpr double kReportLineHeight = 7;
inline constexpr double kReportFontSize = 16;

// A report's sections are laid out on columns sharing the page width between the margins.
constexpr double reportColumnSize(int columns) {
  return (REPORT_PAGE_WIDTH_MM - 2 * REPORT_PAGE_MARGIN_SIZE) / columns;
}

// An entry of the choice lists offered to the browser.
struct ReportType {
  std::string Name;
  int64_t ID = 0;
};
using ReportTimeRange = ReportType;
void to_json(nlohmann::ordered_json& j, const ReportType& t);

std::vector<ReportType> GetDefaultReportTypes();
// The predefined periods offered: day, month and year.
std::vector<ReportTimeRange> getDefaultReportTimeRanges();
// The sections of a report type, in page order; none for an unknown type.
std::vector<ReportPart> reportPartsOfType(int64_t reportType);

// A figure with its change against the previous period (0 when no previous row matched).
template <class T>
struct StatWithChange {
  T Value{};
  T Change{};

  void UpdateChangeValue(T previous) { Change = Value - previous; }

  std::string Print() const {
    if constexpr (std::is_floating_point_v<T>) {
      if (Change > 0) return fmt::format("{:.2f} (+ {:.2f})", Value, Change);
      if (Change < 0) return fmt::format("{:.2f} ({:.2f})", Value, Change);
      return fmt::format("{:.2f}", Value);
    } else {
      if (Change > 0) return fmt::format("{} (+ {})", Value, Change);
      if (Change < 0) return fmt::format("{} ({})", Value, Change);
      return fmt::format("{}", Value);
    }
  }
};

// The full English name; numbers outside 1-12 roll over into the neighbouring year.
std::string MonthToStringEnglish(int month);

// Splits text into lines no wider than width (mm) in the document's current font. Returns the line
// count (-1 on failure) and the text with line breaks. More than three nested splits fail.
struct SplitResult {
  int lines = 0;
  std::string text;
};
base::Result<SplitResult> SplitLine(std::string_view text, const Document& doc, int depth, double width);

// Wraps every text of a row to the column width less 1 mm; gives the row height (the most lines of
// a cell times lineHeight).
struct SplitRow {
  std::vector<std::string> texts;
  double height = 0;
};
base::Result<SplitRow> calculateCellHeightAndSplitLines(const std::vector<std::string>& texts, const Document& doc,
                                                        double columnSize, double lineHeight);

// What every section implements.
class ReportPage {
 public:
  virtual ~ReportPage() = default;
  virtual void GeneratePage(Document& doc) = 0;
  virtual base::Status LoadStats(int64_t start, int64_t end, foodbanks::FoodBank& fb) = 0;
  virtual void PrintHeaders(Document& doc) = 0;
  virtual void PrintStats(Document& doc) = 0;
  virtual void PrintTitle(Document& doc) = 0;
};

// ---- Rows of the sections ------------------------------------------------------------------------
struct ReportDonationStats {
  std::string DonarName;
  std::string DonationType;
  StatWithChange<double> WeightKG;
  StatWithChange<double> DollarValue;
};
struct FamilyReportData {
  StatWithChange<int64_t> Total;
  int64_t FamilySize = 0;
};
struct ItemReportData {
  std::string ItemName;
  StatWithChange<int64_t> Qty;
};
struct ReportPointStats {
  StatWithChange<double> AvgPoints;
  StatWithChange<int64_t> FamilyCount;
  StatWithChange<int64_t> FamilyOverLimit;
  StatWithChange<int64_t> FamilyOver90Percent;
  double MonthlyLimit = 0;
  int64_t ReportStart = 0;
  int64_t ReportEnd = 0;
};
struct LimitReportData {
  StatWithChange<double> LimitUsage;
  double LimitMonthlyMax = 0;
  std::string ItemName;
};
struct FamilyOverLimitStats {
  StatWithChange<double> PointsSpent;
  StatWithChange<double> MonthlyLimit;
  std::string LastName;
  StatWithChange<int64_t> FamilySize;
  int64_t Month = 0;
};
struct WeightStats {
  std::chrono::sys_seconds Date{};  // midnight UTC of the day's date in the food bank's zone
  double IncomingWeight = 0;
  double OutgoingWeight = 0;
};

// ---- Reads (read pool) -----------------------------------------------------------------------------
base::Result<std::vector<ReportDonationStats>> getReportDonationStatsRaw_DB(int64_t from, int64_t to, int64_t fbID);
base::Result<std::vector<ReportDonationStats>> getReportRawDonationsStatsWithDifference(int64_t prevStart, int64_t start,
                                                                                        int64_t end, int64_t fbID);
base::Result<std::vector<FamilyReportData>> getFamilyReportDB(int64_t from, int64_t to, int64_t fbID);
base::Result<std::vector<FamilyReportData>> getFamilyReportWithDiff(int64_t prevStart, int64_t end, int64_t start,
                                                                    int64_t fbID);
base::Result<std::vector<ItemReportData>> getItemStatsDB(int64_t from, int64_t to, int64_t fbID);
base::Result<std::vector<ItemReportData>> getItemStatsWithDifference_DB(int64_t prevStart, int64_t end, int64_t start,
                                                                        int64_t fbID);
base::Result<std::vector<ReportPointStats>> getPointStats_DB(int64_t from, int64_t to, int64_t fbID);
base::Result<std::vector<ReportPointStats>> getPointStatsWithDifference_DB(int64_t prevStart, int64_t end,
                                                                           int64_t start, int64_t fbID);
base::Result<std::vector<LimitReportData>> getLimitStatsDB(int64_t from, int64_t to, int64_t fbID);
base::Result<std::vector<LimitReportData>> getLimitStatsWithDifference_DB(int64_t prevStart, int64_t end,
                                                                          int64_t start, int64_t fbID);
base::Result<std::vector<FamilyOverLimitStats>> getFamiliesOverLimitReportDataDB(int64_t from, int64_t to,
                                                                                 int64_t fbID);
base::Result<std::vector<FamilyOverLimitStats>> getFamilyOverLimitStatsWithChange(int64_t prevStart, int64_t start,
                                                                                  int64_t end, int64_t fbID);
base::Result<std::vector<WeightStats>> getWeightStats(int64_t from, int64_t to, int64_t fbID);

// A section's reads of the period [start, end] and of the one before it [prevStart, start], at once
// (each on a connection of its own): read(from, to) twice, the period's result first.
template <class Read>
auto readBothPeriods(Read read, int64_t prevStart, int64_t start, int64_t end) {
  using Result = decltype(read(start, end));
  std::optional<Result> current, previous;
  std::vector<std::move_only_function<void()>> reads;
  reads.push_back([&] { current.emplace(read(start, end)); });
  reads.push_back([&] { previous.emplace(read(prevStart, start)); });
  base::fiber::RunAll(std::move(reads), 2, "report-periods");
  return std::pair<Result, Result>{std::move(*current), std::move(*previous)};
}

// ---- Rendering -------------------------------------------------------------------------------------
// The sections of the list, loaded in order (the first error ends the report), then drawn on one
// Letter document.
// How many sections read at once; each reads its period and the one before at once too, so a
// report holds at most twice as many of the read pool's connections.
inline constexpr size_t kReportSectionsAtOnce = 4;
base::Result<std::string> generateReport(const std::vector<int>& parts, int64_t start, int64_t end,
                                         foodbanks::FoodBank& fb);
base::Result<std::string> GenerateReportOfType(int64_t reportType, int64_t start, int64_t end, foodbanks::FoodBank& fb);

// "Mar 5 2024" of the instant in the server's own time zone.
std::string formatServerShortDate(int64_t unix);

// The weight section's chart series: (x days from the period start, y kilograms).
struct WeightReportData {
  std::vector<WeightStats> curStats, lastStats;
  int64_t startTime = 0, lastDataStart = 0, endTime = 0, lastDataEnd = 0;
  std::vector<std::pair<double, double>> GetData(int kind, bool current) const;
};

}  // namespace reports
