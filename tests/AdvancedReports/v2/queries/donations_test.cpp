// Donations on the reporting schema: bounds and the food bank's zone, groups by type and donor,
// the comparison line, the top donors' limit, record counts and the summary order.
#include "report_schema.h"

namespace {

using namespace std::chrono_literals;
using reportfixture::localUnix;
using reportfixture::ReportSchema;
using reportfixture::rowsText;
using reportfixture::run;
using reportfixture::zoned;

// February 2025 in Chicago: two donors both named Acme, a donation without donor or type, one at
// each bound, one at 23:30 on the last day (March in UTC), one in January, one of another bank.
struct DonationWorld {
  const date::time_zone* chi = date::locate_zone("America/Chicago");
  int64_t fb = 0;
  helpers::ZonedTime start, end;

  // Amounts are chosen so that each total shows which rows went in: the dollars in range are 5 +
  // 100 + 1 = 106, with one donation that has none.
  DonationWorld() {
    auto& r = ReportSchema::get();
    using date::year;
    fb = r.foodbank("America/Chicago");
    const int64_t other = r.foodbank("UTC");
    // Two donor rows share one name on purpose. Grouping by name would merge them, while the tests
    // expect two separate "Acme" rows.
    const int64_t acme1 = r.exec("INSERT INTO {r}.donars (name, foodbankID) VALUES ('Acme', ?)", fb);
    const int64_t acme2 = r.exec("INSERT INTO {r}.donars (name, foodbankID) VALUES ('Acme', ?)", fb);
    const int64_t produce = r.exec("INSERT INTO {r}.donationCatagory (name, foodbankID) VALUES ('Produce', ?)", fb);
    const int64_t canned = r.exec("INSERT INTO {r}.donationCatagory (name, foodbankID) VALUES ('Canned', ?)", fb);
    const auto feb = date::local_days{year{2025} / 2 / 1};
    const int64_t first = localUnix(chi, feb + 0s), last = localUnix(chi, feb + date::days{27} + 23h + 59min + 59s);
    start = zoned(chi, first);
    end = zoned(chi, last);
    // Donor 0 and type 0 match no row and are reported as "Unknown". A null weight or dollar value
    // adds nothing to a sum, but the donation still counts as a record.
    auto give = [&](int64_t bank, int64_t at, int64_t donor, int64_t type, std::optional<double> kg,
                    std::optional<double> dollars) {
      r.exec("INSERT INTO {r}.donations (unixTime, donarID, foodbankID, donationType, weightKG, dollarValue, notes) "
             "VALUES (?, ?, ?, ?, ?, ?, '')",
             at, donor, bank, type, kg, dollars);
    };
    give(fb, first, acme1, produce, 10, 5);
    // This is 05:30 UTC on 1 March, so a bucket taken in UTC would move it out of February.
    give(fb, localUnix(chi, feb + date::days{27} + 23h + 30min), acme2, canned, 20, std::nullopt);
    give(fb, localUnix(chi, feb + date::days{13} + 12h), 0, 0, std::nullopt, 100);
    give(fb, last, acme1, produce, 1, 1);
    // Only the period before can include this one. With the donation at the start instant, which
    // belongs to both periods, the previous totals are 7 + 5 = 12 dollars and 2 records.
    give(fb, localUnix(chi, feb - date::days{12}), acme1, produce, 4, 7);
    // It uses this bank's donor and type and lies a minute inside the range, so only the
    // donation's own foodbankID keeps its 50 dollars out.
    give(other, first + 60, acme1, produce, 50, 50);
  }
};

DonationWorld& dnw() {
  static DonationWorld w;
  return w;
}

// Sorting the JSON text makes the comparison independent of row order within a bucket. Expected
// lists must be written in the same byte order, for example "Acme" with 1.0 before "Acme" with
// 2.0.
std::vector<std::string> sortedDump(const queries::ReportRows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(queries::rowJSON(r).dump());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DonationQueries, TableOfCases) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = dnw();
  struct Case {
    const char* key;
    const char* config;
    const char* want;
  };
  // item_count here is the number of donations, not of goods: 4 in range. The bar accepts
  // show_comparison but adds no previous rows. A limit of 0 does not mean an empty list, as all
  // three donors come back, the one without dollars as 0.
  const Case cases[] = {
      {"donations-by-month-bar", R"({"metric":"monetary_value","group_by":"none","show_comparison":true})",
       R"([{"month":"2025-02","value":106.0}])"},
      {"donations-by-month-bar", R"({"metric":"item_count","group_by":"month","granularity":"week"})",
       R"([{"month":"2025-W05","value":1.0},{"month":"2025-W07","value":1.0},{"month":"2025-W09","value":2.0}])"},
      // With the comparison both periods run ungrouped, current rows first; the start instant
      // belongs to both.
      {"donations-by-month-line", R"({"metric":"monetary_value","show_comparison":true})",
       R"([{"month":"2025-02","period":"current","value":106.0},{"month":"2025-01","period":"previous","value":7.0},)"
       R"({"month":"2025-02","period":"previous","value":5.0}])"},
      {"top-donors-bar", R"({"metric":"monetary_value","limit":0})",
       R"([{"donor_name":"Unknown","value":100.0},{"donor_name":"Acme","value":6.0},{"donor_name":"Acme","value":0.0}])"},
      {"top-donors-table", R"({"metric":"monetary_value","limit":2})",
       R"([{"donor_name":"Unknown","value":100.0},{"donor_name":"Acme","value":6.0}])"},
      {"total-donations-kpi", R"({"metric":"item_count"})", R"([{"previous_value":2.0,"value":4.0}])"},
      {"total-donations-kpi", R"({"metric":"monetary_value"})", R"([{"previous_value":12.0,"value":106.0}])"},
  };
  for (const auto& c : cases) {
    auto rows = run(c.key, w.fb, w.start, w.end, c.config);
    ASSERT_TRUE(rows) << c.key << " " << c.config << ": " << rows.error().message;
    EXPECT_EQ(rowsText(*rows), c.want) << c.key << " " << c.config;
  }

  // Grouped by type ("source" is the same); no period key without the comparison.
  const std::vector<std::string> byType{R"({"group":"Canned","month":"2025-02","value":0.0})",
                                        R"({"group":"Produce","month":"2025-02","value":6.0})",
                                        R"({"group":"Unknown","month":"2025-02","value":100.0})"};
  // Both spellings and both charts must give the same rows. Canned stays in the list with 0.0,
  // because its only donation has no dollar value.
  for (const char* config : {R"({"metric":"monetary_value"})", R"({"metric":"monetary_value","group_by":"source"})"}) {
    for (const char* key : {"donations-by-month-bar", "donations-by-month-line"}) {
      auto rows = run(key, w.fb, w.start, w.end, config);
      ASSERT_TRUE(rows) << rows.error().message;
      EXPECT_EQ(sortedDump(*rows), byType) << key << " " << config;
    }
  }
  // The two Acme rows are the second donor with one donation and the first with two, at the start
  // and end instants.
  auto byDonor = run("donations-by-month-bar", w.fb, w.start, w.end, R"({"metric":"item_count","group_by":"donor"})");
  ASSERT_TRUE(byDonor) << byDonor.error().message;
  EXPECT_EQ(sortedDump(*byDonor), (std::vector<std::string>{R"({"group":"Acme","month":"2025-02","value":1.0})",
                                                            R"({"group":"Acme","month":"2025-02","value":2.0})",
                                                            R"({"group":"Unknown","month":"2025-02","value":1.0})"}));
}

TEST(DonationQueries, SummaryEmptyRangeAndRefusals) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = dnw();
  auto byDay = run("donations-summary-table", w.fb, w.start, w.end, R"({"group_by":"none","granularity":"day"})");
  ASSERT_TRUE(byDay) << byDay.error().message;
  // This stops the test before the loop indexes three rows that may not be there.
  ASSERT_EQ(byDay->size(), 3u);
  // Heaviest day first, not by date. The 28th holds 20 + 1 kg and, as one of its two donations has
  // no dollars, 1 dollar. The 14th has no weight and comes last with 0, despite its 100 dollars.
  const char* days[] = {"2025-02-28", "2025-02-01", "2025-02-14"};
  const double kgs[] = {21, 10, 0}, counts[] = {2, 1, 1}, dollars[] = {1, 5, 100};
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = (*byDay)[i];
    EXPECT_EQ(std::get<std::string>(*r.Find("group")), days[i]);
    EXPECT_NEAR(std::get<double>(*r.Find("weight_lbs")), kgs[i] * 2.20462, 1e-9);
    EXPECT_EQ(std::get<double>(*r.Find("item_count")), counts[i]);
    EXPECT_EQ(std::get<double>(*r.Find("monetary_value")), dollars[i]);
  }

  // A single day in 2030, with no donations in it or in the period before.
  const auto far = zoned(w.chi, 1900000000), farEnd = zoned(w.chi, 1900086400);
  for (const char* key : {"donations-by-month-bar", "top-donors-bar", "donations-summary-table"}) {
    auto rows = run(key, w.fb, far, farEnd);
    ASSERT_TRUE(rows) << key;
    EXPECT_EQ(rowsText(*rows), "[]") << key;
  }
  // Unlike the charts and tables, the total still returns one row for an empty range, with zeros
  // in both fields.
  auto kpi = run("total-donations-kpi", w.fb, far, farEnd);
  ASSERT_TRUE(kpi);
  EXPECT_EQ(rowsText(*kpi), R"([{"previous_value":0.0,"value":0.0}])");

  // The line chart refuses an unknown group_by even with the comparison on, when the rows would
  // not be grouped anyway. "7" is valid JSON but no object, and a limit given as text is not
  // converted.
  reportfixture::expectRefused(w.fb, w.start, w.end, {{"top-donors-bar", R"({"metric":"volume"})", R"(unknown donation metric: "volume")"},
                       {"donations-by-month-bar", R"({"group_by":"zone"})", R"(unknown group_by: "zone")"},
                       {"donations-by-month-line", R"({"group_by":"zone","show_comparison":true})",
                           R"(unknown group_by: "zone")"},
                       {"donations-summary-table", R"({"group_by":"none","granularity":"year"})",
                           R"(unknown granularity: "year")"},
                       {"top-donors-table", R"({"limit":"3"})", "invalid donation config: "},
                       {"total-donations-kpi", "7", "invalid donation config: "}});
}

}  // namespace
