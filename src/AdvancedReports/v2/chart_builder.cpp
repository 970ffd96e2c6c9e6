// Chart options in the published chart-option format the report generator draws. Objects are
// written with their keys in byte order.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "AdvancedReports/v2/reports_v2.h"
#include "base/quote.h"

namespace AdvancedReportsV2 {

namespace {

using J = nlohmann::json;
using queries::ReportRow;
using queries::ReportRows;
using queries::RowValue;

// Drawing choices for charts whose rows carry label, value and optionally series columns.
// YAxisName goes with the value axis wherever that lands, so on a horizontal chart it names the x
// axis.
struct categoricalChartSpec {
  std::string YAxisName;
  // Has an effect only while Horizontal is false, because the category labels then run along the
  // bottom and may collide.
  bool RotateXAxis = false;
  bool Horizontal = false;
  // Names a row column holding a remark to show under the title; it is a column name, not the
  // remark itself.
  std::string SubtextKey;
};

// Being listed here decides the route: BuildEChartsOption looks up the query key in this table
// before it considers the sub-type. A chart with label rows that is missing here would go to a
// builder that reads month columns.
const std::map<std::string, categoricalChartSpec, std::less<>>& categoricalCharts() {
  static const std::map<std::string, categoricalChartSpec, std::less<>> specs{
      {"cart-timing-trend-line", {"minutes", true, false, ""}},
      {"wait-time-histogram-bar", {"orders", false, false, ""}},
      {"busy-pattern-bar", {"minutes", false, false, ""}},
      {"appointments-no-show-rate-bar", {"%", false, true, "chart_subtext"}},
      {"appointments-bookings-by-source-line", {"appointments", true, false, ""}},
      {"appointments-wait-lead-time-bar", {"average / spread", false, false, ""}},
  };
  return specs;
}

constexpr int kLabelRotate = 30;

// Lives as long as the program, so valueOf can return a reference even when the row lacks the
// column.
const RowValue kNull{};

// A missing column is not an error; it reads as kNull. The reference otherwise points into the row
// and must not outlive it.
const RowValue& valueOf(const ReportRow& r, std::string_view key) {
  const RowValue* v = r.Find(key);
  return v == nullptr ? kNull : *v;
}

J jsonOf(const ReportRow& r, std::string_view key) { return queries::rowValueJSON(valueOf(r, key)); }

// A value's text as a general formatter prints it; distinct texts are distinct categories.
std::string textForm(const RowValue& v) {
  // Values of different types can share a text, and then share a category: the integer 5 and the
  // string "5" both give 5. A null gives "null" and so forms a category of its own.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return base::FormatG(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          // What remains is a list of strings, joined with spaces inside brackets: a and b become
          // [a b].
          std::string out = "[";
          for (size_t i = 0; i < x.size(); ++i) out += (i ? " " : "") + x[i];
          return out + "]";
        }
      },
      v);
}

// Finds or adds: a miss appends the text, so the list grows in order of first appearance. With Jan
// and Feb present, Mar returns 2 and is added. Builders first run it over all rows to fix the
// lists, and later calls with the same rows only look up.
size_t indexOf(std::vector<std::string>& list, const std::string& s) {
  auto it = std::find(list.begin(), list.end(), s);
  if (it != list.end()) return static_cast<size_t>(it - list.begin());
  list.push_back(s);
  return list.size() - 1;
}

// With no title this is still an object, so buildCategoricalOption can add a subtext to it.
J titleObject(const std::string& title) {
  J t = J::object();
  if (!title.empty()) t["text"] = title;
  return t;
}

J baseOption(const std::string& title, J tooltip) {
  return J{{"animation", false}, {"title", titleObject(title)}, {"tooltip", std::move(tooltip)}};
}

// The last step of each builder. The check comes before dump because the JSON library writes NaN
// and infinity as null, which would pass for a gap in the data; here one such number fails the
// whole chart.
base::Result<std::string> encode(const J& option) {
  // A non-finite float has no JSON form.
  bool finite = true;
  // A std::function because the lambda calls itself for nested arrays and objects.
  std::function<void(const J&)> walk = [&](const J& v) {
    if (v.is_number_float() && !std::isfinite(v.get<double>())) finite = false;
    if (v.is_structured()) {
      for (const auto& e : v) walk(e);
    }
  };
  walk(option);
  if (!finite) return base::Fail("chart option holds a value with no JSON form", "json");
  return option.dump();
}

base::Result<std::string> buildPieOption(const ReportRows& rows, const std::string& title) {
  J data = J::array();
  for (const auto& r : rows) data.push_back(J{{"name", jsonOf(r, "name")}, {"value", jsonOf(r, "value")}});
  J o = baseOption(title, J{{"trigger", "item"}});
  o["series"] = J::array({J{{"type", "pie"}, {"data", data}}});
  return encode(o);
}

// A list of the largest first, drawn as horizontal bars: the donors, or the outbound destinations.
base::Result<std::string> buildTopListBar(const ReportRows& rows, const std::string& title, std::string_view nameKey) {
  J cats = J::array(), values = J::array();
  for (const auto& r : rows) {
    // Names and values are added together, one pair per row, so they stay aligned. Repeated names
    // are not merged: two donors with the same name keep separate bars. The order is that of the
    // rows; nothing is sorted here.
    cats.push_back(jsonOf(r, nameKey));
    values.push_back(jsonOf(r, "value"));
  }
  J o = baseOption(title, J{{"trigger", "axis"}});
  // Putting the value axis on x and the categories on y is what lays the bars flat.
  o["xAxis"] = J{{"type", "value"}};
  o["yAxis"] = J{{"type", "category"}, {"data", cats}};
  o["series"] = J::array({J{{"type", "bar"}, {"data", values}}});
  return encode(o);
}

struct MonthSeries {
  std::vector<std::string> buckets;
  std::vector<std::string> names;
  std::vector<J> values;  // per series, aligned to the buckets
  bool grouped = false;
};

// Collects all buckets before any series, so each series can be filled with nulls to full length.
// Rows Jan/A/5 and Feb/B/3 give buckets Jan, Feb, with A as 5, null and B as null, 3.
MonthSeries extractMonthSeries(const ReportRows& rows) {
  MonthSeries m;
  // The first row alone decides. If it has a group, a later row without one goes into a series
  // named "null".
  m.grouped = !rows.empty() && !std::holds_alternative<std::monostate>(valueOf(rows.front(), "group"));
  for (const auto& r : rows) indexOf(m.buckets, textForm(valueOf(r, "month")));
  if (!m.grouped) {
    m.names = {"value"};
    J series = J::array();
    for (size_t i = 0; i < m.buckets.size(); ++i) series.push_back(nullptr);
    // If a month occurs twice, the later row replaces the earlier value; nothing is summed.
    for (const auto& r : rows) series[indexOf(m.buckets, textForm(valueOf(r, "month")))] = jsonOf(r, "value");
    m.values.push_back(std::move(series));
    return m;
  }
  std::vector<std::string> names;
  std::vector<J> values;
  for (const auto& r : rows) {
    const size_t s = indexOf(names, textForm(valueOf(r, "group")));
    // True just when indexOf has added a new name, so names and values grow together and s is a
    // valid index.
    if (values.size() < names.size()) {
      J series = J::array();
      for (size_t i = 0; i < m.buckets.size(); ++i) series.push_back(nullptr);
      values.push_back(std::move(series));
    }
    values[s][indexOf(m.buckets, textForm(valueOf(r, "month")))] = jsonOf(r, "value");
  }
  // Sorts positions rather than the names themselves, so each name keeps its own values. Series
  // thus come out by name, while buckets stay in row order.
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  for (size_t i : order) {
    m.names.push_back(names[i]);
    m.values.push_back(values[i]);
  }
  return m;
}

base::Result<std::string> buildBucketChart(const ReportRows& rows, const std::string& title, const char* type) {
  auto m = extractMonthSeries(rows);
  J series = J::array();
  for (size_t i = 0; i < m.names.size(); ++i) {
    series.push_back(J{{"name", m.names[i]}, {"type", type}, {"data", m.values[i]}});
  }
  J o = baseOption(title, J{{"trigger", "axis"}});
  o["xAxis"] = J{{"type", "category"}, {"data", m.buckets}};
  o["yAxis"] = J{{"type", "value"}};
  o["series"] = series;
  // An ungrouped chart has one series with the fixed name "value", which would tell the reader
  // nothing in a legend.
  if (m.grouped) o["legend"] = J{{"show", true}};
  return encode(o);
}

// Lays the previous period over the current one by position. Only current months label the axis:
// with current Mar, Apr and previous Jan, Feb, the January value is drawn above Mar. The rows of
// each period must therefore arrive in time order. Rows with any other period are ignored.
base::Result<std::string> buildComparisonLineOption(const ReportRows& rows, const std::string& title) {
  J currentBuckets = J::array(), current = J::array(), previous = J::array();
  for (const auto& r : rows) {
    const RowValue& p = valueOf(r, "period");
    const std::string period = std::holds_alternative<std::string>(p) ? std::get<std::string>(p) : std::string();
    if (period == "current") {
      currentBuckets.push_back(jsonOf(r, "month"));
      current.push_back(jsonOf(r, "value"));
    } else if (period == "previous") {
      previous.push_back(jsonOf(r, "value"));
    }
  }
  J series = J::array();
  if (!current.empty()) series.push_back(J{{"name", "current"}, {"type", "line"}, {"data", current}});
  if (!previous.empty()) series.push_back(J{{"name", "previous"}, {"type", "line"}, {"data", previous}});
  J o = baseOption(title, J{{"trigger", "axis"}});
  o["legend"] = J{{"show", true}};
  o["xAxis"] = J{{"type", "category"}, {"data", currentBuckets}};
  o["yAxis"] = J{{"type", "value"}};
  o["series"] = series;
  return encode(o);
}

base::Result<std::string> buildLineOption(const ReportRows& rows, const std::string& title) {
  // The column's presence in the first row selects the comparison form, whatever its value.
  if (!rows.empty() && rows.front().Has("period")) return buildComparisonLineOption(rows, title);
  return buildBucketChart(rows, title, "line");
}

// Changes only the displayed name; rows are still matched by the raw key, and unknown keys are
// shown unchanged.
std::string seriesLabel(const std::string& key) {
  if (key == "signed_off") return "Signed Off";
  if (key == "not_signed_off") return "Not Signed Off";
  return key;
}

base::Result<std::string> buildCategoryStackedBar(const ReportRows& rows, const std::string& title) {
  std::vector<std::string> cats, keys;
  for (const auto& r : rows) {
    indexOf(cats, textForm(valueOf(r, "category")));
    indexOf(keys, textForm(valueOf(r, "series")));
  }
  // One null-filled list per series, as long as the category list, so a missing pair leaves an
  // empty slot and does not shift later bars.
  std::vector<J> values(keys.size(), J::array());
  for (auto& v : values) {
    for (size_t i = 0; i < cats.size(); ++i) v.push_back(nullptr);
  }
  for (const auto& r : rows) {
    values[indexOf(keys, textForm(valueOf(r, "series")))][indexOf(cats, textForm(valueOf(r, "category")))] =
        jsonOf(r, "value");
  }
  J legend = J::array(), series = J::array();
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string label = seriesLabel(keys[i]);
    legend.push_back(label);
    series.push_back(J{{"name", label}, {"type", "bar"}, {"stack", "total"}, {"data", values[i]}});
  }
  J o = baseOption(title, J{{"trigger", "axis"}, {"axisPointer", J{{"type", "shadow"}}}});
  o["legend"] = J{{"data", legend}};
  o["xAxis"] = J{{"type", "category"}, {"data", cats}, {"axisLabel", J{{"rotate", kLabelRotate}}}};
  o["yAxis"] = J{{"type", "value"}, {"name", "Volunteers"}};
  o["series"] = series;
  return encode(o);
}

// These three keys need columns other than month and group; the remaining bar charts share the
// bucket form.
base::Result<std::string> buildBarOption(const ReportRows& rows, const std::string& title, const CatalogComponent& c) {
  if (c.QueryKey == "top-donors-bar") return buildTopListBar(rows, title, "donor_name");
  if (c.QueryKey == "policy-compliance-bar") return buildCategoryStackedBar(rows, title);
  if (c.QueryKey == "outbound-by-destination-bar") return buildTopListBar(rows, title, "destination_name");
  return buildBucketChart(rows, title, "bar");
}

base::Result<std::string> buildCategoricalOption(const std::string& subType, const ReportRows& rows,
                                                 const std::string& title, const categoricalChartSpec& spec) {
  if (subType != "bar" && subType != "line") {
    return base::Fail(fmt::format("categorical charts support bar and line, got sub_type {}", base::Quoted(subType)));
  }
  std::vector<std::string> cats, names;
  // A series value that is absent or not text becomes an empty name. Such rows form one unnamed
  // series, which is left out of the legend below.
  auto seriesName = [](const ReportRow& r) {
    const RowValue& s = valueOf(r, "series");
    return std::holds_alternative<std::string>(s) ? std::get<std::string>(s) : std::string();
  };
  for (const auto& r : rows) {
    indexOf(cats, textForm(valueOf(r, "label")));
    indexOf(names, seriesName(r));
  }
  std::vector<J> values(names.size(), J::array());
  for (auto& v : values) {
    for (size_t i = 0; i < cats.size(); ++i) v.push_back(nullptr);
  }
  for (const auto& r : rows) {
    values[indexOf(names, seriesName(r))][indexOf(cats, textForm(valueOf(r, "label")))] = jsonOf(r, "value");
  }
  J series = J::array(), legend = J::array();
  for (size_t i = 0; i < names.size(); ++i) {
    J s{{"type", subType}, {"data", values[i]}};
    if (!names[i].empty()) {
      s["name"] = names[i];
      legend.push_back(names[i]);
    }
    // Leaves a gap where a category has no value instead of drawing a line across it.
    if (subType == "line") s["connectNulls"] = false;
    series.push_back(std::move(s));
  }
  J categoryAxis{{"type", "category"}, {"data", cats}};
  if (spec.RotateXAxis && !spec.Horizontal) categoryAxis["axisLabel"] = J{{"rotate", kLabelRotate}};
  J valueAxis{{"type", "value"}, {"name", spec.YAxisName}};
  J o = baseOption(title, J{{"trigger", "axis"}});
  if (!spec.SubtextKey.empty()) {
    // The remark is expected on the rows themselves; the first non-empty text is used and the rest
    // are ignored.
    for (const auto& r : rows) {
      const RowValue& v = valueOf(r, spec.SubtextKey);
      if (std::holds_alternative<std::string>(v) && !std::get<std::string>(v).empty()) {
        o["title"]["subtext"] = std::get<std::string>(v);
        break;
      }
    }
  }
  o["xAxis"] = spec.Horizontal ? valueAxis : categoryAxis;
  o["yAxis"] = spec.Horizontal ? categoryAxis : valueAxis;
  o["series"] = series;
  if (!legend.empty()) o["legend"] = J{{"data", legend}};
  return encode(o);
}

// Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. Text, booleans, lists and nulls give no
// value, and neither do NaN or infinity, which are caught before the cast.
std::optional<int64_t> wholeNumber(const RowValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) return std::nullopt;
    return static_cast<int64_t>(std::trunc(*d));
  }
  return std::nullopt;
}

J heatmapChartSpec(const std::string& title, const std::vector<std::string>& xLabels,
                   const std::vector<std::string>& yLabels, int64_t maximum, const J& cells) {
  J o = baseOption(title, J{{"position", "top"}});
  o["grid"] = J{{"height", "58%"}, {"top", "14%"}, {"bottom", "26%"}};
  o["xAxis"] = J{{"type", "category"}, {"data", xLabels}, {"splitArea", J{{"show", true}}}};
  o["yAxis"] = J{{"type", "category"}, {"data", yLabels}, {"splitArea", J{{"show", true}}}};
  // The upper bound is at least 1, so the colour scale keeps some width when all counts are zero
  // or there are no rows.
  o["visualMap"] = J{{"min", 0},           {"max", maximum > 0 ? maximum : 1}, {"calculable", true},
                     {"orient", "horizontal"}, {"left", "center"},          {"bottom", "0%"}};
  o["series"] = J::array({J{{"name", "Appointments"},
                            {"type", "heatmap"},
                            {"data", cells},
                            {"label", J{{"show", false}}},
                            {"emphasis", J{{"itemStyle", J{{"shadowBlur", 10}}}}}}});
  return o;
}

// Turns x and y numbers into axis positions, since each cell refers to its labels by index. If x=3
// arrives before x=1, then 3 takes position 0 and 1 takes position 1, so row order sets the axis
// order.
base::Result<std::string> buildHeatmapOption(const ReportRows& rows, const std::string& title) {
  std::vector<int64_t> xs, ys;
  std::vector<std::string> xLabels, yLabels;
  J cells = J::array();
  int64_t maximum = 0;
  // Matches on the number, not the label; the label kept is that of the first row with that
  // number.
  auto place = [](std::vector<int64_t>& keys, std::vector<std::string>& labels, int64_t k, const RowValue& label) {
    auto it = std::find(keys.begin(), keys.end(), k);
    if (it != keys.end()) return static_cast<int64_t>(it - keys.begin());
    keys.push_back(k);
    labels.push_back(textForm(label));
    return static_cast<int64_t>(keys.size() - 1);
  };
  for (const auto& r : rows) {
    auto x = wholeNumber(valueOf(r, "x"));
    auto y = wholeNumber(valueOf(r, "y"));
    // Rows without both coordinates are dropped before place runs, so they add no axis label. A
    // missing value, by contrast, counts as 0.
    if (!x || !y) continue;
    const int64_t xi = place(xs, xLabels, *x, valueOf(r, "x_label"));
    const int64_t yi = place(ys, yLabels, *y, valueOf(r, "y_label"));
    const int64_t value = wholeNumber(valueOf(r, "value")).value_or(0);
    maximum = std::max(maximum, value);
    cells.push_back(J::array({xi, yi, value}));
  }
  return encode(heatmapChartSpec(title, xLabels, yLabels, maximum, cells));
}

}  // namespace

// Picks the builder by query key first and sub-type second. The order matters: busy-pattern-bar is
// also a "bar" and would otherwise be drawn by month. An unknown sub-type returns a failure
// instead of an empty chart.
base::Result<std::string> BuildEChartsOption(const ReportRows& rows, const std::string& title,
                                             const CatalogComponent& c) {
  if (auto it = categoricalCharts().find(c.QueryKey); it != categoricalCharts().end()) {
    return buildCategoricalOption(c.SubType, rows, title, it->second);
  }
  if (c.SubType == "bar") return buildBarOption(rows, title, c);
  if (c.SubType == "pie") return buildPieOption(rows, title);
  if (c.SubType == "line") return buildLineOption(rows, title);
  if (c.SubType == "heatmap") return buildHeatmapOption(rows, title);
  return base::Fail(fmt::format("unknown chart sub_type: {}", base::Quoted(c.SubType)));
}

}  // namespace AdvancedReportsV2
