#include <gtest/gtest.h>

#include "AdvancedReports/v2/reports_v2.h"

namespace {

using AdvancedReportsV2::CatalogComponent;
using queries::ReportRow;
using queries::ReportRows;
using J = nlohmann::json;

CatalogComponent entry(std::string key, std::string subType, std::string name = "Entry") {
  CatalogComponent c;
  c.QueryKey = std::move(key);
  c.SubType = std::move(subType);
  c.Name = std::move(name);
  return c;
}

J chart(const ReportRows& rows, const CatalogComponent& c, std::string title = "T") {
  auto out = AdvancedReportsV2::BuildEChartsOption(rows, title, c);
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  return out ? J::parse(*out) : J();
}

TEST(ChartBuilder, LayoutsAsTheRowsAndKeysChooseThem) {
  struct Case {
    const char* name;
    ReportRows rows;
    CatalogComponent entry;
    const char* want;  // the option, keys in byte order
  };
  const Case cases[] = {
      {"grouped buckets: series sorted, nulls where a group has no row",
       {ReportRow{{"month", "2025-01"}, {"group", "B"}, {"value", 2.5}},
        ReportRow{{"month", "2025-02"}, {"group", "A"}, {"value", int64_t{3}}}},
       entry("donations-by-month-bar", "bar"),
       R"({"animation":false,"legend":{"show":true},"series":[{"data":[null,3],"name":"A","type":"bar"},)"
       R"({"data":[2.5,null],"name":"B","type":"bar"}],"title":{"text":"T"},"tooltip":{"trigger":"axis"},)"
       R"("xAxis":{"data":["2025-01","2025-02"],"type":"category"},"yAxis":{"type":"value"}})"},
      {"no rows: one empty series named value, no legend", {}, entry("donations-by-month-line", "line"),
       R"({"animation":false,"series":[{"data":[],"name":"value","type":"line"}],"title":{"text":"T"},)"
       R"("tooltip":{"trigger":"axis"},"xAxis":{"data":[],"type":"category"},"yAxis":{"type":"value"}})"},
      {"comparison line with only previous rows",
       {ReportRow{{"period", "previous"}, {"month", "2025-01"}, {"value", int64_t{4}}}},
       entry("donations-by-month-line", "line"),
       R"({"animation":false,"legend":{"show":true},"series":[{"data":[4],"name":"previous","type":"line"}],)"
       R"("title":{"text":"T"},"tooltip":{"trigger":"axis"},"xAxis":{"data":[],"type":"category"},)"
       R"("yAxis":{"type":"value"}})"},
      {"pie", {ReportRow{{"name", "Cans"}, {"value", 1.5}}}, entry("inventory-by-category-pie", "pie"),
       R"({"animation":false,"series":[{"data":[{"name":"Cans","value":1.5}],"type":"pie"}],"title":{"text":"T"},)"
       R"("tooltip":{"trigger":"item"}})"},
      {"top donors lie horizontally",
       {ReportRow{{"donor_name", "Ann"}, {"value", int64_t{9}}}, ReportRow{{"donor_name", "Bo"}, {"value", int64_t{4}}}},
       entry("top-donors-bar", "bar"),
       R"({"animation":false,"series":[{"data":[9,4],"type":"bar"}],"title":{"text":"T"},"tooltip":{"trigger":"axis"},)"
       R"("xAxis":{"type":"value"},"yAxis":{"data":["Ann","Bo"],"type":"category"}})"},
      {"stacked policy bar keeps unknown series keys",
       {ReportRow{{"category", "P1"}, {"series", "signed_on_time"}, {"value", int64_t{2}}},
        ReportRow{{"category", "P1"}, {"series", "signed_off"}, {"value", int64_t{1}}}},
       entry("policy-compliance-bar", "bar"),
       R"({"animation":false,"legend":{"data":["signed_on_time","Signed Off"]},"series":[{"data":[2],)"
       R"("name":"signed_on_time","stack":"total","type":"bar"},{"data":[1],"name":"Signed Off","stack":"total",)"
       R"("type":"bar"}],"title":{"text":"T"},"tooltip":{"axisPointer":{"type":"shadow"},"trigger":"axis"},)"
       R"("xAxis":{"axisLabel":{"rotate":30},"data":["P1"],"type":"category"},"yAxis":{"name":"Volunteers",)"
       R"("type":"value"}})"},
      {"no-show bar is horizontal with its subtitle",
       {ReportRow{{"label", "Pantry"}, {"value", 12.5}, {"chart_subtext", "Intake: nothing resolved"}}},
       entry("appointments-no-show-rate-bar", "bar"),
       R"({"animation":false,"series":[{"data":[12.5],"type":"bar"}],"title":{"subtext":"Intake: nothing resolved",)"
       R"("text":"T"},"tooltip":{"trigger":"axis"},"xAxis":{"name":"%","type":"value"},)"
       R"("yAxis":{"data":["Pantry"],"type":"category"}})"},
      {"cart timing lines: named series, no null joining, tilted labels",
       {ReportRow{{"label", "2025-03-01"}, {"series", "Wait"}, {"value", 3.0}},
        ReportRow{{"label", "2025-03-02"}, {"series", "Shopping"}, {"value", 7.0}}},
       entry("cart-timing-trend-line", "line"),
       R"({"animation":false,"legend":{"data":["Wait","Shopping"]},"series":[{"connectNulls":false,"data":[3.0,null],)"
       R"("name":"Wait","type":"line"},{"connectNulls":false,"data":[null,7.0],"name":"Shopping","type":"line"}],)"
       R"("title":{"text":"T"},"tooltip":{"trigger":"axis"},"xAxis":{"axisLabel":{"rotate":30},)"
       R"("data":["2025-03-01","2025-03-02"],"type":"category"},"yAxis":{"name":"minutes","type":"value"}})"},
      {"an unnamed categorical series has no name and no legend",
       {ReportRow{{"label", "0-5"}, {"value", int64_t{4}}}}, entry("wait-time-histogram-bar", "bar", "W"),
       R"({"animation":false,"series":[{"data":[4],"type":"bar"}],"title":{},"tooltip":{"trigger":"axis"},)"
       R"("xAxis":{"data":["0-5"],"type":"category"},"yAxis":{"name":"orders","type":"value"}})"},
      {"heatmap of zero counts, text x left out",
       {ReportRow{{"x", int64_t{1}}, {"y", 2.7}, {"x_label", "Mon"}, {"y_label", "9:00"}, {"value", int64_t{0}}},
        ReportRow{{"x", "1"}, {"y", int64_t{2}}, {"value", int64_t{5}}}},
       entry("appointments-demand-heatmap", "heatmap"),
       R"({"animation":false,"grid":{"bottom":"26%","height":"58%","top":"14%"},"series":[{"data":[[0,0,0]],)"
       R"("emphasis":{"itemStyle":{"shadowBlur":10}},"label":{"show":false},"name":"Appointments","type":"heatmap"}],)"
       R"("title":{"text":"T"},"tooltip":{"position":"top"},"visualMap":{"bottom":"0%","calculable":true,)"
       R"("left":"center","max":1,"min":0,"orient":"horizontal"},"xAxis":{"data":["Mon"],"splitArea":{"show":true},)"
       R"("type":"category"},"yAxis":{"data":["9:00"],"splitArea":{"show":true},"type":"category"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string title = c.entry.Name == "W" ? "" : "T";
    EXPECT_EQ(chart(c.rows, c.entry, title), J::parse(c.want));
  }
}

TEST(ChartBuilder, RefusesUnknownSubTypes) {
  auto table = AdvancedReportsV2::BuildEChartsOption({}, "T", entry("donations-summary-table", "table"));
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message, "unknown chart sub_type: \"table\"");
  auto pie = AdvancedReportsV2::BuildEChartsOption({}, "T", entry("busy-pattern-bar", "pie"));
  ASSERT_FALSE(pie);
  EXPECT_EQ(pie.error().message, "categorical charts support bar and line, got sub_type \"pie\"");
}

TEST(CardBuilder, ComparesWithThePreviousPeriod) {
  struct Case {
    const char* name;
    const char* config;
    ReportRow row;
    const char* subType;
    const char* want;  // in the card's declared key order
  };
  const Case cases[] = {
      {"up 20%, no sentiment", R"({"metric":"weight_lbs"})",
       ReportRow{{"value", int64_t{120}}, {"previous_value", int64_t{100}}}, "single-value",
       R"({"value":120,"label":"Total","unit":"lbs","previous_value":100,"direction":"up","percent_change":20.0})"},
      {"lower is better", R"({"metric":"weight_lbs"})",
       ReportRow{{"value", int64_t{120}}, {"previous_value", int64_t{100}}, {"lower_is_better", true}}, "single-value",
       R"({"value":120,"label":"Total","unit":"lbs","previous_value":100,"direction":"up","percent_change":20.0,)"
       R"("direction_sentiment":"bad"})"},
      {"higher is better", "", ReportRow{{"value", int64_t{120}}, {"previous_value", int64_t{100}}, {"lower_is_better", false}},
       "single-value",
       R"({"value":120,"label":"Total","previous_value":100,"direction":"up","percent_change":20.0,)"
       R"("direction_sentiment":"good"})"},
      {"from zero: no percentage", "", ReportRow{{"value", int64_t{5}}, {"previous_value", int64_t{0}}}, "number",
       R"({"value":5,"label":"Total","previous_value":0,"direction":"up"})"},
      {"flat is neutral", "", ReportRow{{"value", int64_t{0}}, {"previous_value", int64_t{0}}, {"lower_is_better", true}},
       "single-value", R"({"value":0,"label":"Total","previous_value":0,"direction":"flat","direction_sentiment":"neutral"})"},
      {"down 25%", "", ReportRow{{"value", int64_t{90}}, {"previous_value", int64_t{120}}}, "single-value",
       R"({"value":90,"label":"Total","previous_value":120,"direction":"down","percent_change":25.0})"},
      {"rounded half away", "", ReportRow{{"value", int64_t{101}}, {"previous_value", int64_t{3}}}, "single-value",
       R"({"value":101,"label":"Total","previous_value":3,"direction":"up","percent_change":3266.7})"},
      {"no value: nothing about the previous period", "", ReportRow{{"previous_value", int64_t{3}}, {"label", ""}},
       "single-value", R"({"value":null,"label":"Total"})"},
      {"the row's unit metric when the config has no unit", R"({"metric":"median"})",
       ReportRow{{"value", 4.5}, {"unit_metric", "wait_time"}, {"label", "Wait"}, {"coverage_note", "12 of 14"}},
       "single-value", R"({"value":4.5,"label":"Wait","unit":"min","coverage_note":"12 of 14"})"},
      {"rate with a null previous rate", "", ReportRow{{"rate", 0.42}, {"previous_rate", std::monostate{}}}, "rate",
       R"({"rate":0.42,"numerator_weight_lbs":0,"denominator_weight_lbs":0,"previous_rate":0,"direction":"up",)"
       R"("denominator_type":"","selected_types":null,"label":"Total"})"},
      {"rate without a previous rate", "",
       ReportRow{{"rate", 0.42}, {"denominator_type", "outbound_only"},
                 {"selected_types", std::vector<std::string>{"DIVERSION"}}},
       "rate",
       R"({"rate":0.42,"numerator_weight_lbs":0,"denominator_weight_lbs":0,"denominator_type":"outbound_only",)"
       R"("selected_types":["DIVERSION"],"label":"Total"})"},
      {"food flow", R"({"metric":"item_count"})",
       ReportRow{{"donation_value", int64_t{3}}, {"distribution_value", 2.5}, {"outbound_value", int64_t{1}}, {"net", -0.5}},
       "triple-value",
       R"({"donation_value":3,"distribution_value":2.5,"outbound_value":1,"net":-0.5,"label":"Total","unit":"items"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = AdvancedReportsV2::BuildKPIData(c.config, {c.row}, entry("total-donations-kpi", c.subType, "Total"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, nlohmann::ordered_json::parse(c.want).dump());
  }
  auto none = AdvancedReportsV2::BuildKPIData("", {}, entry("total-donations-kpi", "single-value"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "kpi query \"total-donations-kpi\" returned no rows");
}

TEST(TableBuilder, ColumnsFromTheConfigurationOrTheFirstRow) {
  struct Case {
    const char* name;
    const char* key;
    const char* config;
    ReportRows rows;
    const char* wantColumns;
  };
  const ReportRow wide{{"value", int64_t{1}}, {"group", "g"}, {"zeta", int64_t{2}}, {"alpha", int64_t{3}}};
  const ReportRow order{{"member_name", "M"}, {"datetime", "d"}, {"item_count", int64_t{2}}};
  const Case cases[] = {
      {"preferred keys, then the rest by bytes", "donations-summary-table", "", {wide},
       R"([{"key":"group","label":"Group"},{"key":"value","label":"Value"},{"key":"alpha","label":"alpha"},)"
       R"({"key":"zeta","label":"zeta"}])"},
      {"no rows", "donations-summary-table", "", {}, "[]"},
      {"configured columns in the table's own order, even without rows", "orders-in-period",
       R"({"columns":["member_name","datetime"]})", {},
       R"([{"key":"datetime","label":"Date & Time"},{"key":"member_name","label":"Member"}])"},
      {"an empty column list takes the first row's keys", "orders-in-period", R"({"columns":[]})", {order},
       R"([{"key":"item_count","label":"Items"},{"key":"datetime","label":"Date & Time"},)"
       R"({"key":"member_name","label":"Member"}])"},
      {"a refused list falls back too", "orders-in-period", R"({"columns":["shoe_size"]})", {order},
       R"([{"key":"item_count","label":"Items"},{"key":"datetime","label":"Date & Time"},)"
       R"({"key":"member_name","label":"Member"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = AdvancedReportsV2::BuildTableData(c.rows, c.config, entry(c.key, "simple"));
    ASSERT_TRUE(out) << out.error().message;
    auto j = J::parse(*out);
    EXPECT_EQ(j["columns"], J::parse(c.wantColumns));
    EXPECT_EQ(j["rows"].size(), c.rows.size());
  }
  // A later row's extra key gets no column but stays in its row.
  auto out = AdvancedReportsV2::BuildTableData({ReportRow{{"group", "a"}}, ReportRow{{"group", "b"}, {"extra", int64_t{1}}}},
                                               "", entry("donations-summary-table", "simple"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"columns":[{"key":"group","label":"Group"}],"rows":[{"group":"a"},{"extra":1,"group":"b"}]})");
}

TEST(ResultLimit, CutsOnlyToAPositiveLimitBelowTheRowCount) {
  ReportRows twelve(12, ReportRow{{"value", int64_t{1}}});
  struct Case {
    const char* config;
    size_t want;
  };
  const Case cases[] = {{R"({"limit":5})", 5},  {R"({"limit":0})", 12},  {R"({"limit":12})", 12},
                        {R"({"limit":20})", 12}, {R"({"limit":11})", 11}, {R"({"limit":"5"})", 12},
                        {"", 12},               {"[5]", 12}};
  for (const auto& c : cases) EXPECT_EQ(AdvancedReportsV2::applyResultLimit(twelve, c.config).size(), c.want) << c.config;
}

}  // namespace
