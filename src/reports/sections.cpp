// The six table sections of the version-1 reports: what each loads, its title, its header row and
// the texts of its rows.
#include <functional>
#include <memory>

#include "reports/report.h"
#include "reports/report_layout.h"

namespace reports {

namespace {

// Chooses how PrintHeaders draws the header row: SingleLine uses fixed one-line cells for short
// texts, the other two wrap long ones, and WrappedPadded also fills shorter cells up to the row's
// line count.
enum class HeaderStyle { SingleLine, Wrapped, WrappedPadded };

// One table section over rows of type Row: the rows of the chosen period with their changes.
template <class Row>
class TableSection final : public ReportPage {
 public:
  using Loader = std::function<base::Result<std::vector<Row>>(int64_t prevStart, int64_t start, int64_t end,
                                                              int64_t fbID)>;
  using Texts = std::function<std::vector<std::string>(const Row&)>;

  // The title format needs two placeholders, for the start and end dates. The number of headers
  // fixes the column width for the whole table, so texts has to return one string per header, in
  // the same order.
  TableSection(std::string titleFormat, std::vector<std::string> headers, HeaderStyle style, Loader load,
               Texts texts)
      : titleFormat_(std::move(titleFormat)),
        headers_(std::move(headers)),
        style_(style),
        load_(std::move(load)),
        texts_(std::move(texts)) {}

  // Has to succeed before GeneratePage, since it supplies the rows, the dates, the zone and the
  // column width. Both calls that can fail come before the first assignment, so an error leaves
  // the section as it was.
  base::Status LoadStats(int64_t start, int64_t end, foodbanks::FoodBank& fb) override {
    auto zone = fb.GetTimezone();
    if (!zone) return base::Fail(zone.error());
    // The first argument starts a previous period of equal length that ends where the chosen one
    // begins: for 1000 to 1600 it is 400, so the changes compare against 400 to 1000. The caller
    // has to keep the bounds small enough for the doubling.
    auto rows = load_(2 * start - end, start, end, fb.GetID());
    if (!rows) return base::Fail(rows.error());
    stats = std::move(*rows);
    startTime = start;
    endTime = end;
    zone_ = *zone;
    left = REPORT_PAGE_MARGIN_SIZE;
    columnSize = reportColumnSize(static_cast<int>(headers_.size()));
    return {};
  }

  // The parts are drawn one below the other, so the order of these calls is the order on paper.
  void GeneratePage(Document& doc) override {
    startReportPage(doc);
    PrintTitle(doc);
    PrintHeaders(doc);
    PrintStats(doc);
  }

  void PrintTitle(Document& doc) override { printReportTitle(doc, reportTitle(titleFormat_, startTime, endTime, zone_)); }

  void PrintHeaders(Document& doc) override {
    if (style_ == HeaderStyle::SingleLine) return printSingleLineHeaders(doc, headers_, left, columnSize);
    // The result is not needed: if a header cannot be wrapped, the support line stands in the
    // header's place and the data rows still follow.
    printWrappedRow(doc, headers_, left, columnSize, style_ == HeaderStyle::WrappedPadded);
  }

  void PrintStats(Document& doc) override {
    for (const auto& row : stats) {
      // Stops at the first row that cannot be wrapped. Rows already printed stay, the support line
      // takes the failed row's place, and the rows after it are left out, so the line is not
      // repeated for each of them.
      if (!printWrappedRow(doc, texts_(row), left, columnSize, false)) return;
    }
  }

  std::vector<Row> stats;
  int64_t startTime = 0, endTime = 0;
  double left = REPORT_PAGE_MARGIN_SIZE;
  // Stays 0 until LoadStats derives it from the number of headers.
  double columnSize = 0;

 private:
  std::string titleFormat_;
  std::vector<std::string> headers_;
  HeaderStyle style_;
  Loader load_;
  Texts texts_;
  // Borrowed, not owned: the zone has to outlive the section. While it is null, before a
  // successful LoadStats, the title's dates would be in UTC.
  const date::time_zone* zone_ = nullptr;
};

// For plain numbers that carry no change against the previous period: 12.5 becomes "12.50". Values
// with a change format themselves through Print.
std::string twoDecimals(double v) { return fmt::format("{:.2f}", v); }

}  // namespace

// Builds an empty section; nothing is read until its LoadStats runs. A part without a table here
// gives nullptr, so the result has to be tested before use. To add a table, supply a title format,
// headers, a header style, a loader and a function that makes one text per header.
std::unique_ptr<ReportPage> newTableSection(ReportPart part) {
  switch (part) {
    case REPORT_PART_DONATIONS:
      return std::make_unique<TableSection<ReportDonationStats>>(
          "Donation Report {} - {}",
          std::vector<std::string>{"Donor Name", "Donation Type", "Weight Total (KG)", "Dollar Total"},
          HeaderStyle::SingleLine,
          [](int64_t prev, int64_t start, int64_t end, int64_t fbID) {
            return getReportRawDonationsStatsWithDifference(prev, start, end, fbID);
          },
          [](const ReportDonationStats& r) {
            return std::vector<std::string>{r.DonarName, r.DonationType, r.WeightKG.Print(), r.DollarValue.Print()};
          });
    case REPORT_PART_FAMILY:
      return std::make_unique<TableSection<FamilyReportData>>(
          "Family Details {} - {}", std::vector<std::string>{"Total Families to Visit", "Family Size"},
          HeaderStyle::SingleLine,
          [](int64_t prev, int64_t start, int64_t end, int64_t fbID) {
            // End is passed before start here, as in the limit, point and item loaders below,
            // while the donation and over-limit loaders pass start first. The lambda hides this
            // from LoadStats, and as the values share one type, the compiler would not notice a
            // swap.
            return getFamilyReportWithDiff(prev, end, start, fbID);
          },
          [](const FamilyReportData& r) {
            return std::vector<std::string>{r.Total.Print(), std::to_string(r.FamilySize)};
          });
    case REPORT_PART_LIMITS:
      return std::make_unique<TableSection<LimitReportData>>(
          "Limit Usage Details {} - {}",
          std::vector<std::string>{"Item Name", "Average Number of Items Per Family", "Monthly Limit"},
          HeaderStyle::Wrapped,
          [](int64_t prev, int64_t start, int64_t end, int64_t fbID) {
            return getLimitStatsWithDifference_DB(prev, end, start, fbID);
          },
          [](const LimitReportData& r) {
            return std::vector<std::string>{r.ItemName, r.LimitUsage.Print(), twoDecimals(r.LimitMonthlyMax)};
          });
    case REPORT_PART_POINTS:
      // Five columns leave each one narrow, so these long headers are wrapped and padded to a
      // common line count.
      return std::make_unique<TableSection<ReportPointStats>>(
          "Point Details {} - {}",
          std::vector<std::string>{"Points Available", "Average Points Spent", "Family Count",
                                   "Families using >= 90% of points", "Families Over Limit"},
          HeaderStyle::WrappedPadded,
          [](int64_t prev, int64_t start, int64_t end, int64_t fbID) {
            return getPointStatsWithDifference_DB(prev, end, start, fbID);
          },
          [](const ReportPointStats& r) {
            return std::vector<std::string>{twoDecimals(r.MonthlyLimit), r.AvgPoints.Print(), r.FamilyCount.Print(),
                                            r.FamilyOver90Percent.Print(), r.FamilyOverLimit.Print()};
          });
    case REPORT_PART_FAMILY_OVER_POINTS:
      return std::make_unique<TableSection<FamilyOverLimitStats>>(
          "Families Over Monthly Limits {} - {}",
          std::vector<std::string>{"Points Spent", "Points Allowed", "Last Name", "Family Size", "Month"},
          HeaderStyle::SingleLine,
          [](int64_t prev, int64_t start, int64_t end, int64_t fbID) {
            return getFamilyOverLimitStatsWithChange(prev, start, end, fbID);
          },
          [](const FamilyOverLimitStats& r) {
            return std::vector<std::string>{r.PointsSpent.Print(), r.MonthlyLimit.Print(), r.LastName,
                                            r.FamilySize.Print(), MonthToStringEnglish(static_cast<int>(r.Month))};
          });
    case REPORT_PART_TOP_ITEMS:
      return std::make_unique<TableSection<ItemReportData>>(
          "Item Details {} - {}", std::vector<std::string>{"Item Name", "Total Given Away"}, HeaderStyle::SingleLine,
          [](int64_t prev, int64_t start, int64_t end, int64_t fbID) {
            return getItemStatsWithDifference_DB(prev, end, start, fbID);
          },
          [](const ItemReportData& r) { return std::vector<std::string>{r.ItemName, r.Qty.Print()}; });
    default:
      return nullptr;
  }
}

}  // namespace reports
