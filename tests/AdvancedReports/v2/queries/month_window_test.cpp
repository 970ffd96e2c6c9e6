// A month of a food bank in a zone west of UTC, read by the orders' food bank and time: the edges
// of the month in the food bank's clock, a deleted household's orders, and another food bank's
// orders and stock log, which never count.
#include "report_schema.h"

namespace {

using namespace std::chrono_literals;
using reportfixture::localUnix;
using reportfixture::ReportSchema;
using reportfixture::rowsText;
using reportfixture::run;
using reportfixture::zoned;

// February 2025 in Toronto (UTC-5). Household A (2 adults) came on 1 February at 00:00:30 and on
// 28 February at 23:59 (1 March in UTC): 2 and 4 items. Household B (1 adult) came on
// 31 January at 23:30 (1 February in UTC): before the month. The deleted household came on the
// 10th with 100 items. The other food bank's household came on the 10th with 50 items, and its
// stock log holds a change on the first food bank's item, after the month's end.
struct MonthWorld {
  int64_t fb = 0, other = 0, rice = 0;
  const date::time_zone* zone = nullptr;
  helpers::ZonedTime start, end;

  MonthWorld() {
    auto& r = ReportSchema::get();
    using date::year;
    zone = date::locate_zone("America/Toronto");
    fb = r.foodbank("America/Toronto");
    other = r.foodbank("America/Toronto");
    const auto feb = date::local_days{year{2025} / 2 / 1};
    start = zoned(zone, localUnix(zone, feb + 0s));
    end = zoned(zone, localUnix(zone, feb + date::days{27} + 23h + 59min + 59s));

    rice = r.exec("INSERT INTO {r}.items (fbID, name, weightKG, currentInventory) VALUES (?, 'Rice', 1, 10)", fb);
    const int64_t beans = r.item(other, 1);
    const int64_t a = r.household(fb, std::nullopt, 2), b = r.household(fb), gone = r.household(fb, 1700000000),
                  stranger = r.household(other);
    r.order(a, localUnix(zone, feb + 30s), 1, {{rice, 2}});
    r.order(a, localUnix(zone, feb + date::days{27} + 23h + 59min), 1, {{rice, 4}});
    r.order(b, localUnix(zone, feb - 30min), 2, {{rice, 8}});
    r.order(gone, localUnix(zone, feb + date::days{9}), 3, {{rice, 100}});
    r.order(stranger, localUnix(zone, feb + date::days{9}), 4, {{beans, 50}});
    r.exec("INSERT INTO {r}.inventory_transactions (foodbank_id, item_id, change_amount, new_total, created_at, "
           "transaction_type) VALUES (?, ?, 7, 0, '2025-03-10 00:00:00', 'adjust')",
           other, rice);
  }
};

MonthWorld& mw() {
  static MonthWorld w;
  return w;
}

TEST(MonthWindow, OrdersOfTheMonthInTheFoodBanksClockAndNoOneElses) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = mw();
  struct Case {
    const char* key;
    const char* config;
    const char* want;
  };
  const Case cases[] = {
      // A's two orders (2 and 4 items); B's order of 31 January belongs to the period before.
      {"avg-items-per-order-kpi", R"({"show_comparison":false})", R"([{"unit_metric":"item_count","value":3.0}])"},
      {"unique-clients-kpi", "", R"([{"previous_value":1.0,"value":1.0}])"},
      // People: A's two adults once, though A came twice.
      {"unique-clients-kpi", R"({"count_type":"unique_individuals"})", R"([{"previous_value":1.0,"value":2.0}])"},
      {"clients-served-by-month-line", R"({"count_type":"total_visits"})", R"([{"month":"2025-02","value":2.0}])"},
      // The first food bank's item is rewound by its own log only: the other food bank's row on it
      // does not count.
      {"inventory-by-category-pie", R"({"metric":"item_count"})", R"([{"name":"Uncategorized","value":10.0}])"},
  };
  for (const auto& c : cases) {
    auto rows = run(c.key, w.fb, w.start, w.end, c.config);
    ASSERT_TRUE(rows) << c.key << " " << c.config << ": " << rows.error().message;
    EXPECT_EQ(rowsText(*rows), c.want) << c.key << " " << c.config;
  }

  // The other food bank sees its own household's order, not the first one's.
  auto theirs = run("avg-items-per-order-kpi", w.other, w.start, w.end, R"({"show_comparison":false})");
  ASSERT_TRUE(theirs) << theirs.error().message;
  EXPECT_EQ(rowsText(*theirs), R"([{"unit_metric":"item_count","value":50.0}])");
}

}  // namespace
