// The weight section: donated and handed-out kilograms by day, for the period and the one before
// it, as two line charts.
#include <algorithm>

#include "observability/logging/logging.h"
#include "reports/chart.h"
#include "reports/report.h"
#include "reports/report_layout.h"

namespace reports {

namespace {

constexpr int kChartWidthPx = 576;
constexpr int kChartHeightPx = 384;

// Indexed in step with the order array in chart(): current incoming, current outgoing, previous
// incoming, previous outgoing. Reordering one without the other would mislabel the lines.
const char* const kSeriesNames[] = {"Donations", "Shopping Carts", "Donations Previous", "Shopping Carts Previous"};

class WeightReport final : public ReportPage {
 public:
  // Reads both periods and keeps them only when both succeeded, so an error leaves the earlier
  // data in place. GeneratePage draws from what is stored here.
  base::Status LoadStats(int64_t start, int64_t end, foodbanks::FoodBank& fb) override {
    // Start of the equally long period just before the chosen one: for 1000 to 1600 it is 400.
    const int64_t prevStart = 2 * start - end;
    // The chosen period's failure is reported first.
    auto [cur, last] = readBothPeriods(
        [&](int64_t from, int64_t to) { return getWeightStats(from, to, fb.GetID()); }, prevStart, start, end);
    if (!cur) return base::Fail(cur.error());
    if (!last) return base::Fail(last.error());
    // GetData walks the rows in stored order, so without sorting by date the running sums would
    // add up in the wrong order and the lines would double back.
    auto byDate = [](const WeightStats& a, const WeightStats& b) { return a.Date < b.Date; };
    std::sort(cur->begin(), cur->end(), byDate);
    std::sort(last->begin(), last->end(), byDate);
    data_.curStats = std::move(*cur);
    data_.lastStats = std::move(*last);
    data_.startTime = start;
    data_.endTime = end;
    data_.lastDataStart = prevStart;
    data_.lastDataEnd = start;
    logging::Plain().Print(fmt::format("Done loading weight report graph stats, got {} data points and {} old data points",
                                       data_.curStats.size(), data_.lastStats.size()));
    return {};
  }

  void GeneratePage(Document& doc) override {
    startReportPage(doc);
    PrintTitle(doc);
    PrintStats(doc);
  }

  void PrintTitle(Document& doc) override {
    printReportTitle(doc, fmt::format("Weight Report (KG) {} - {}", formatServerShortDate(data_.startTime),
                                      formatServerShortDate(data_.endTime)));
  }

  void PrintHeaders(Document& doc) override {
    doc.Cell(columnSize_, kReportLineHeight, "Weights By Day", "1", 0, Align::Center);
    doc.Cell(columnSize_, kReportLineHeight, "Weight Sum By Day", "1", 0, Align::Center);
  }

  // Both charts are rendered before either is placed, so a failure leaves the page with its title
  // and no charts. The error is only logged; the document itself is not marked as failed here.
  void PrintStats(Document& doc) override {
    auto byDay = renderLineChartPNG(chart("Weights By Day", 0, 1), kChartWidthPx, kChartHeightPx);
    if (!byDay) {
      logging::Plain().Print(fmt::format("Error encoding image for weight report. Error {}", byDay.error().message));
      return;
    }
    auto sum = renderLineChartPNG(chart("Weight Sum By Day", 2, 3), kChartWidthPx, kChartHeightPx);
    if (!sum) {
      logging::Plain().Print(
          fmt::format("Error encoding image for weight report(sum). Error {}", sum.error().message));
      return;
    }
    // An image has to be registered under its name before ImageFlow can refer to it.
    doc.RegisterImagePNG("weightsByDay", *byDay);
    doc.RegisterImagePNG("weightsSum", *sum);
    doc.ImageFlow("weightsByDay", left_);
    doc.ImageFlow("weightsSum", left_);
    logging::Plain().Print("Done generating weight graphs report");
  }

 private:
  // Kinds 0 and 1 are the daily incoming and outgoing weights, 2 and 3 their running sums. Each
  // chart takes one such pair and draws it for both periods, giving four lines.
  LineChart chart(const char* title, int incomingKind, int outgoingKind) const {
    LineChart c{.title = title, .xLabel = "Day", .yLabel = "Weight (KG)", .series = {}};
    const std::pair<int, bool> order[] = {{incomingKind, true}, {outgoingKind, true}, {incomingKind, false},
                                          {outgoingKind, false}};
    for (size_t i = 0; i < std::size(order); ++i) {
      c.series.push_back({kSeriesNames[i], data_.GetData(order[i].first, order[i].second)});
    }
    return c;
  }

  WeightReportData data_;
  double left_ = REPORT_PAGE_MARGIN_SIZE;
  double columnSize_ = reportColumnSize(2);
};

}  // namespace

// Gives one point per stored row, or none for an empty period. With incoming weights 5, 7 and 3,
// kind 0 yields 5, 7, 3 and kind 2 yields 5, 12, 15.
std::vector<std::pair<double, double>> WeightReportData::GetData(int kind, bool current) const {
  const auto& stats = current ? curStats : lastStats;
  const int64_t origin = current ? startTime : lastDataStart;
  std::vector<std::pair<double, double>> out;
  double running = 0;
  for (const auto& s : stats) {
    // Days since the start of the row's own period, so both periods overlay on one axis: a row
    // 129600 seconds in lands at 1.5. Date has to count in seconds, like the origin it is compared
    // with.
    const double x = static_cast<double>(s.Date.time_since_epoch().count() - origin) / 3600.0 / 24.0;
    const double day = (kind == 0 || kind == 2) ? s.IncomingWeight : s.OutgoingWeight;
    running += day;
    out.emplace_back(x, kind >= 2 ? running : day);
  }
  return out;
}

std::unique_ptr<ReportPage> newWeightReport() { return std::make_unique<WeightReport>(); }

}  // namespace reports
