// Stock rewound to the range's end on the reporting schema: pools and lots, pack units, clamping,
// group and location labels; meals per kilogram setting; donations against distributions.
#include "report_schema.h"

namespace {

using namespace std::chrono_literals;
using reportfixture::ReportSchema;
using reportfixture::rowsText;
using reportfixture::run;
using reportfixture::zoned;

constexpr double kPoundsPerKg = 2.20462;

int64_t utcOf(date::sys_seconds t) { return t.time_since_epoch().count(); }

// February 2025 in UTC, 0.5 kg per meal. Stock at the end of February:
//   Rice (1 kg, in Grains and Staples): pool 10 now, 5 received in March -> 5; a lot of 3 cases of
//     12 on "Shelf A" -> 36.
//   Beans (0.5 kg, no group): pool 4 now, 20 handed out in March -> 24; a lot of 2 on "Active",
//     7 added in March -> below 0 -> 0.
//   A deleted item and a deleted lot count nothing.
struct InventoryWorld {
  int64_t fb = 0;
  helpers::ZonedTime start, end;

  InventoryWorld() {
    auto& r = ReportSchema::get();
    using date::year;
    fb = r.foodbank("UTC");
    r.exec("UPDATE {r}.foodbank SET kg_per_meal = 0.5 WHERE id = ?", fb);
    const auto feb = date::sys_days{year{2025} / 2 / 1};
    start = zoned(nullptr, utcOf(feb + 0s));
    end = zoned(nullptr, utcOf(feb + date::days{27} + 23h + 59min + 59s));

    auto item = [&](const char* name, double kg, int64_t stock, int64_t deletedAt = 0) {
      return r.exec("INSERT INTO {r}.items (fbID, name, weightKG, currentInventory, deletedAt) VALUES (?, ?, ?, ?, ?)",
                    fb, name, kg, stock, deletedAt);
    };
    const int64_t rice = item("Rice", 1.0, 10), beans = item("Beans", 0.5, 4), gone = item("Old", 1.0, 100, 5);
    for (const char* g : {"Grains", "Staples"}) {
      const int64_t group = r.exec("INSERT INTO {r}.itemGroups (fbID, Name) VALUES (?, ?)", fb, g);
      r.exec("INSERT INTO {r}.item_itemGroups_JoinTable (itemID, itemGroupID) VALUES (?, ?)", rice, group);
    }
    const int64_t cases = r.exec(
        "INSERT INTO {r}.pack_definitions (fbID, item_id, name, base_factor) VALUES (?, ?, 'case', 12)", fb, rice);
    auto lot = [&](int64_t itemID, const char* where, int64_t qty, std::optional<int64_t> pack,
                   std::optional<int64_t> deleted = std::nullopt) {
      return r.exec("INSERT INTO {r}.inventory (location, qty, itemID, FoodBankID, pack_unit_id, deleted_at) "
                    "VALUES (?, ?, ?, ?, ?, ?)",
                    where, qty, itemID, fb, pack, deleted);
    };
    lot(rice, "Shelf A", 3, cases);
    const int64_t beansLot = lot(beans, "Active", 2, std::nullopt);
    lot(rice, "Shelf B", 50, std::nullopt, 5);
    lot(gone, "Shelf C", 50, std::nullopt);
    auto logged = [&](int64_t itemID, std::optional<int64_t> location, int64_t change, const char* at) {
      r.exec("INSERT INTO {r}.inventory_transactions (foodbank_id, item_id, location_id, change_amount, new_total, "
             "created_at, transaction_type) VALUES (?, ?, ?, ?, 0, ?, 'adjust')",
             fb, itemID, location, change, at);
    };
    logged(rice, std::nullopt, 5, "2025-03-10 00:00:00");
    logged(rice, std::nullopt, 100, "2025-02-01 00:00:00");  // before the end: stays
    logged(beans, std::nullopt, -20, "2025-03-10 00:00:00");
    logged(beans, beansLot, 7, "2025-03-02 00:00:00");

    // Orders: 2 kg on the 10th, 1 kg at the end instant, 1 kg in January; lines of a deleted
    // household and of a point reset. Donations: 1 kg at the start, 10 kg at the end instant.
    const int64_t hh = r.household(fb), deleted = r.household(fb, 1700000000);
    r.order(hh, utcOf(feb + date::days{9}), 1, {{beans, 3}}, 2.0);
    r.order(hh, utcOf(feb + date::days{27} + 23h + 59min + 59s), 1, {{beans, 6}}, 1.0);
    r.order(hh, utcOf(feb - date::days{12}), 1, {}, 1.0);
    r.order(deleted, utcOf(feb + date::days{3}), 2, {{rice, 4}});
    r.order(hh, utcOf(feb + date::days{4}), std::nullopt, {{rice, 5}});
    for (auto [at, kg] : {std::pair{utcOf(feb + 0s), 1.0}, std::pair{utcOf(feb + date::days{27} + 23h + 59min + 59s), 10.0}}) {
      r.exec("INSERT INTO {r}.donations (unixTime, foodbankID, weightKG, notes) VALUES (?, ?, ?, '')", at, fb, kg);
    }
  }
};

InventoryWorld& iw() {
  static InventoryWorld w;
  return w;
}

TEST(InventoryQueries, StockAtTheRangesEnd) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = iw();
  struct Case {
    const char* key;
    const char* config;
    const char* want;
  };
  const Case cases[] = {
      {"inventory-by-category-pie", R"({"metric":"item_count","group_by":"location"})",
       R"([{"name":"Shelf A","value":36.0},{"name":"Active","value":29.0}])"},
      // Rice counts under both its groups in slices, once in the total.
      {"current-inventory-kpi", R"({"metric":"item_count","group_by":"category"})", R"([{"value":65.0}])"},
      {"current-inventory-kpi", R"({"metric":"monetary_value"})", R"([{"value":0.0}])"},
  };
  for (const auto& c : cases) {
    auto rows = run(c.key, w.fb, w.start, w.end, c.config);
    ASSERT_TRUE(rows) << c.key << " " << c.config << ": " << rows.error().message;
    EXPECT_EQ(rowsText(*rows), c.want) << c.key << " " << c.config;
  }
  auto byGroup = run("inventory-by-category-pie", w.fb, w.start, w.end, R"({"metric":"item_count"})");
  ASSERT_TRUE(byGroup) << byGroup.error().message;
  ASSERT_EQ(byGroup->size(), 3u);
  EXPECT_EQ(queries::rowJSON(byGroup->back()).dump(), R"({"name":"Uncategorized","value":24.0})");
  auto weight = run("current-inventory-kpi", w.fb, w.start, w.end, "");
  ASSERT_TRUE(weight);
  EXPECT_NEAR(std::get<double>(*weight->front().Find("value")), 53 * kPoundsPerKg, 1e-9);

  auto table = run("inventory-status-table", w.fb, w.start, w.end, R"({"group_by":"location"})");
  ASSERT_TRUE(table) << table.error().message;
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ(std::get<std::string>(*table->front().Find("group")), "Shelf A");
  EXPECT_NEAR(std::get<double>(*table->front().Find("weight_lbs")), 36 * kPoundsPerKg, 1e-9);
  EXPECT_NEAR(std::get<double>(*table->back().Find("weight_lbs")), 17 * kPoundsPerKg, 1e-9);
  EXPECT_EQ(std::get<double>(*table->back().Find("item_count")), 29.0);
}

TEST(InventoryQueries, MealsAndFlowComparison) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = iw();
  auto meals = run("meals-provided-kpi", w.fb, w.start, w.end, "");
  ASSERT_TRUE(meals) << meals.error().message;
  // 3 kg now (the end instant counts), 1 kg in the period before, at 0.5 kg a meal.
  EXPECT_EQ(rowsText(*meals), R"([{"previous_value":2.0,"value":6.0}])");

  auto& r = ReportSchema::get();
  r.exec("UPDATE {r}.foodbank SET kg_per_meal = 0 WHERE id = ?", w.fb);
  auto unset = run("meals-provided-kpi", w.fb, w.start, w.end, "");
  r.exec("UPDATE {r}.foodbank SET kg_per_meal = 0.5 WHERE id = ?", w.fb);
  ASSERT_TRUE(unset);
  EXPECT_NEAR(std::get<double>(*unset->front().Find("value")), 3 / 0.453592, 1e-9);

  // By weight the donation at the end instant is out, the order at it in; by count every line of
  // the half-open range counts, deleted households and resets included.
  auto byWeight = run("donation-vs-distribution-kpi", w.fb, w.start, w.end, "");
  ASSERT_TRUE(byWeight) << byWeight.error().message;
  const auto& row = byWeight->front();
  EXPECT_NEAR(std::get<double>(*row.Find("donation_value")), 1 * kPoundsPerKg, 1e-9);
  EXPECT_NEAR(std::get<double>(*row.Find("distribution_value")), 3 * kPoundsPerKg, 1e-9);
  EXPECT_NEAR(std::get<double>(*row.Find("net")), -2 * kPoundsPerKg, 1e-9);
  auto byCount = run("donation-vs-distribution-kpi", w.fb, w.start, w.end, R"({"metric":"item_count"})");
  ASSERT_TRUE(byCount) << byCount.error().message;
  EXPECT_EQ(rowsText(*byCount), R"([{"distribution_value":12.0,"donation_value":1.0,"net":-11.0}])");

  reportfixture::expectRefused(w.fb, w.start, w.end, {{"inventory-by-category-pie", R"({"metric":"volume"})", R"(unknown inventory metric: "volume")"},
                       {"inventory-status-table", R"({"group_by":"shelf"})", R"(unknown inventory group_by: "shelf")"},
                       {"current-inventory-kpi", R"({"metric":1})", "invalid inventory config: "},
                       {"donation-vs-distribution-kpi", R"({"metric":"money"})",
                           R"(unknown donation-vs-distribution metric: "money")"},
                       {"donation-vs-distribution-kpi", "[", "donation-vs-distribution-kpi: invalid config: "}});
}

}  // namespace
