// Outbound transfers on the reporting schema: lines in packs, extra weight, deleted transfers and
// missing destinations, bounds, groupings, the share of chosen types and the food flow.
#include "report_schema.h"

namespace {

using namespace std::chrono_literals;
using reportfixture::ReportSchema;
using reportfixture::rowsText;
using reportfixture::run;
using reportfixture::zoned;

// The rows are stored in kilograms and the reports answer in pounds. The checks allow a difference
// of 1e-9, so the queries must use this very factor: on 26 kg, a change in its sixth decimal
// already fails them.
constexpr double kLbPerKg = 2.20462;

// February 2025 in UTC. Transfers (kg, base units): Shelter 2 kg / 2 at the start instant, Farm no
// lines but 10 kg extra, Landfill one case of 12 at the end instant, a second "Shelter" 1 kg / 1,
// one to a destination that no longer exists (1 kg extra), a deleted one, and one in January
// (5 kg to Shelter). One order of 26 kg and a 3 kg donation in the month.
struct OutboundWorld {
  int64_t fb = 0;
  helpers::ZonedTime start, end;

  OutboundWorld() {
    auto& r = ReportSchema::get();
    using date::year;
    fb = r.foodbank("UTC");
    const auto feb = date::sys_days{year{2025} / 2 / 1};
    start = zoned(nullptr, (feb + 0s).time_since_epoch().count());
    // The last second of 28 February, the same instant as the Landfill transfer. That transfer is
    // expected in the totals, so the end of the range is inclusive.
    end = zoned(nullptr, (feb + date::days{27} + 23h + 59min + 59s).time_since_epoch().count());
    // At 1 kg a unit, a transfer's weight from its lines equals its count of base units, which
    // lets the expected kilograms be read off the quantities.
    const int64_t item = r.item(fb, 1.0);
    const int64_t box = r.exec("INSERT INTO {r}.pack_definitions (fbID, item_id, name, base_factor) VALUES (?, ?, 'case', 12)",
                               fb, item);
    auto place = [&](const char* name, const char* type) {
      return r.exec("INSERT INTO {r}.outbound_locations (foodbank_id, name, type, created_at) VALUES (?, ?, ?, NOW())",
                    fb, name, type);
    };
    // The two Shelters share name and type and differ by id alone, so a grouping by name would
    // merge them.
    const int64_t shelter = place("Shelter", "REDISTRIBUTION"), farm = place("Farm", "DIVERSION"),
                  landfill = place("Landfill", "DISPOSAL"), shelter2 = place("Shelter", "REDISTRIBUTION");
    // A line's quantity is in packs when a pack is given, so one case counts as 12 units, and in
    // base units otherwise. Extra weight adds kilograms but no items: Farm has 10 kg and an item
    // count of 0.
    auto transfer = [&](int64_t dest, const char* at, std::optional<double> extra, std::vector<std::pair<int64_t, std::optional<int64_t>>> lines,
                        bool deleted = false) {
      const int64_t id = r.exec(
          "INSERT INTO {r}.outbound_transfers (foodbank_id, destination_id, created_at, deleted_at, extra_weight_kg) "
          "VALUES (?, ?, ?, IF(?, NOW(), NULL), ?)",
          fb, dest, at, deleted, extra);
      for (const auto& [qty, pack] : lines) {
        r.exec("INSERT INTO {r}.outbound_transfer_items (transfer_id, item_id, quantity, pack_unit_id) VALUES (?, ?, ?, ?)",
               id, item, qty, pack);
      }
    };
    transfer(shelter, "2025-02-01 00:00:00", std::nullopt, {{2, std::nullopt}});
    transfer(farm, "2025-02-10 12:00:00", 10.0, {});
    transfer(landfill, "2025-02-28 23:59:59", std::nullopt, {{1, box}});
    transfer(shelter2, "2025-02-15 08:00:00", std::nullopt, {{1, std::nullopt}});
    // No destination has this id. The transfer still counts in ungrouped totals but drops out of
    // groupings by type or destination.
    transfer(999999999, "2025-02-20 08:00:00", 1.0, {});
    // Its 100 kg would stand out in any February total if deleted transfers were counted.
    transfer(shelter, "2025-02-11 08:00:00", 100.0, {}, true);
    // Falls in the period before and gives the comparisons something to find.
    transfer(shelter, "2025-01-20 08:00:00", 5.0, {});
    // The order carries its weight itself, without lines. At 26 kg it equals February's outbound
    // weight, so adding distribution to the denominator of the share doubles it to 52.
    r.order(r.household(fb), (feb + date::days{9} + 0s).time_since_epoch().count(), 1, {}, 26.0);
    r.exec("INSERT INTO {r}.donations (unixTime, foodbankID, weightKG, notes) VALUES (?, ?, 3, '')",
           (feb + 0s).time_since_epoch().count(), fb);
  }
};

// Created on the first call, after the schema check in whichever test runs first, and shared from
// then on. Both tests only read it.
OutboundWorld& obw() {
  static OutboundWorld w;
  return w;
}

TEST(OutboundQueries, TableOfCases) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = obw();
  struct Case {
    const char* key;
    const char* config;
    const char* want;
  };
  // The five transfers include the one without a destination, while the pie's 12 + 3 + 0 items
  // come from the four with one. The limit of 3 cuts off Farm, which has 0 items, and keeps the
  // Shelters as separate bars. The earlier period counts 2 transfers: January's and the one at the
  // start instant, which belongs to both periods.
  const Case cases[] = {
      {"outbound-by-month-bar", R"({"metric":"transfer_count","group_by":"none"})", R"([{"month":"2025-02","value":5.0}])"},
      {"outbound-by-destination-type-pie", R"({"metric":"item_count"})",
       R"([{"name":"DISPOSAL","value":12.0},{"name":"REDISTRIBUTION","value":3.0},{"name":"DIVERSION","value":0.0}])"},
      {"outbound-by-destination-bar", R"({"metric":"item_count","limit":3})",
       R"([{"destination_name":"Landfill","destination_type":"DISPOSAL","value":12.0},)"
       R"({"destination_name":"Shelter","destination_type":"REDISTRIBUTION","value":2.0},)"
       R"({"destination_name":"Shelter","destination_type":"REDISTRIBUTION","value":1.0}])"},
      {"total-outbound-kpi", R"({"metric":"transfer_count"})", R"([{"previous_value":2.0,"value":5.0}])"},
  };
  for (const auto& c : cases) {
    auto rows = run(c.key, w.fb, w.start, w.end, c.config);
    ASSERT_TRUE(rows) << c.key << " " << c.config << ": " << rows.error().message;
    EXPECT_EQ(rowsText(*rows), c.want) << c.key << " " << c.config;
  }
  // Grouping by type is the default here. The counts add up to 4 rather than 5, as the transfer to
  // the missing destination has no type.
  auto byType = run("outbound-by-month-bar", w.fb, w.start, w.end, R"({"metric":"transfer_count"})");
  ASSERT_TRUE(byType) << byType.error().message;
  std::vector<std::string> got;
  for (const auto& r : *byType) got.push_back(queries::rowJSON(r).dump());
  // The order of groups within a month is left open, so the rows are compared sorted.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{R"({"group":"DISPOSAL","month":"2025-02","value":1.0})",
                                           R"({"group":"DIVERSION","month":"2025-02","value":1.0})",
                                           R"({"group":"REDISTRIBUTION","month":"2025-02","value":2.0})"}));

  auto summary = run("outbound-summary-table", w.fb, w.start, w.end, R"({"group_by":"month"})");
  ASSERT_TRUE(summary) << summary.error().message;
  ASSERT_EQ(summary->size(), 1u);
  const auto& s = summary->front();
  EXPECT_EQ(std::get<std::string>(*s.Find("group")), "2025-02");
  // 2 + 10 + 12 + 1 + 1 = 26 kg, extra weight and the missing destination's transfer included; the
  // items are 2 + 12 + 1 = 15.
  EXPECT_NEAR(std::get<double>(*s.Find("weight_lbs")), 26 * kLbPerKg, 1e-9);
  EXPECT_EQ(std::get<double>(*s.Find("item_count")), 15.0);
  // std::get throws on another type, so these lines also pin the cell types: the item count is a
  // double, the transfer count an integer.
  EXPECT_EQ(std::get<int64_t>(*s.Find("transfer_count")), 5);
}

TEST(OutboundQueries, ShareOfChosenTypesAndFoodFlow) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = obw();
  struct Case {
    const char* config;
    double rate, numeratorKg, denominatorKg, previous;
    const char* denominator;
    std::vector<std::string> types;
  };
  // Redistribution and diversion 13 kg of 26 sent; before, 7 of 7 (the start instant in both).
  const Case cases[] = {
      {"", 0.5, 13, 26, 1.0, "outbound_only", {"REDISTRIBUTION", "DIVERSION"}},
      {R"({"numerator_types":["DISPOSAL","DISPOSAL"],"denominator":"whatever"})", 12.0 / 26, 12, 26, 0, "whatever",
       {"DISPOSAL", "DISPOSAL"}},
      {R"({"denominator":"all_food_movement"})", 0.25, 13, 52, 1.0, "all_food_movement", {"REDISTRIBUTION", "DIVERSION"}},
  };
  // Shelter's 2 + 1 kg and Farm's 10 make the numerator of 13. A type named twice is weighed once,
  // 12 of 26, though the answer repeats the list as given. An unknown denominator is echoed too
  // and works like outbound_only. With all_food_movement the order's 26 kg joins the 26 sent,
  // giving 13 / 52 = 0.25; the donation is left out.
  for (const auto& c : cases) {
    auto rows = run("outbound-diversion-rate-kpi", w.fb, w.start, w.end, c.config);
    ASSERT_TRUE(rows) << c.config << ": " << rows.error().message;
    const auto& r = rows->front();
    EXPECT_NEAR(std::get<double>(*r.Find("rate")), c.rate, 1e-9) << c.config;
    EXPECT_NEAR(std::get<double>(*r.Find("numerator_weight_lbs")), c.numeratorKg * kLbPerKg, 1e-9) << c.config;
    EXPECT_NEAR(std::get<double>(*r.Find("denominator_weight_lbs")), c.denominatorKg * kLbPerKg, 1e-9) << c.config;
    EXPECT_NEAR(std::get<double>(*r.Find("previous_rate")), c.previous, 1e-9) << c.config;
    EXPECT_EQ(std::get<std::string>(*r.Find("denominator_type")), c.denominator);
    EXPECT_EQ(std::get<std::vector<std::string>>(*r.Find("selected_types")), c.types);
  }

  // The net is donations less both ways out: 3 - 26 - 26 = -49 kg. The donation lies on the start
  // instant and counts.
  auto flow = run("food-flow-kpi", w.fb, w.start, w.end, "");
  ASSERT_TRUE(flow) << flow.error().message;
  EXPECT_NEAR(std::get<double>(*flow->front().Find("donation_value")), 3 * kLbPerKg, 1e-9);
  EXPECT_NEAR(std::get<double>(*flow->front().Find("distribution_value")), 26 * kLbPerKg, 1e-9);
  EXPECT_NEAR(std::get<double>(*flow->front().Find("outbound_value")), 26 * kLbPerKg, 1e-9);
  EXPECT_NEAR(std::get<double>(*flow->front().Find("net")), -49 * kLbPerKg, 1e-9);

  // Destination types are case-sensitive. The accepted groupings depend on the report: "none"
  // works for the monthly bar but not for the summary table, and "month" the other way round.
  // Likewise transfer_count is fine for the outbound total but refused by the food flow.
  reportfixture::expectRefused(w.fb, w.start, w.end, {{"outbound-diversion-rate-kpi", R"({"numerator_types":["diversion"]})",
                           R"(outbound-diversion-rate-kpi: invalid destination type: "diversion")"},
                       {"outbound-by-month-bar", R"({"group_by":"month"})", R"(unknown outbound group_by: "month")"},
                       {"outbound-summary-table", R"({"group_by":"none"})", R"(unknown outbound group_by: "none")"},
                       {"total-outbound-kpi", R"({"metric":"volume"})", R"(unknown outbound metric: "volume")"},
                       {"outbound-by-month-bar", R"({"granularity":"year"})", R"(unknown granularity: "year")"},
                       {"food-flow-kpi", R"({"metric":"transfer_count"})",
                           R"(food-flow-kpi: unsupported metric "transfer_count" (use weight_lbs or item_count))"},
                       {"food-flow-kpi", "[", "food-flow-kpi: invalid config: "},
                       {"outbound-by-destination-bar", R"({"limit":"3"})", "invalid outbound config: "}});
}

}  // namespace
