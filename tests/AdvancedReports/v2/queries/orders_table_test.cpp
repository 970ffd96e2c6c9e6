// The orders-in-period table on the reporting schema: cells and names, ordering of one second,
// the chosen columns, and the cap with its note.
#include "report_schema.h"

namespace {

using namespace std::chrono_literals;
using reportfixture::localUnix;
using reportfixture::ReportSchema;
using reportfixture::rowsText;
using reportfixture::run;
using reportfixture::zoned;

// Five orders of a Chicago food bank in January 2025, of which three belong in the table. Names,
// ids and times are chosen so that blank text, missing values and two orders of one second each
// reach a cell whose text is known.
struct OrdersWorld {
  const date::time_zone* chi = date::locate_zone("America/Chicago");
  int64_t fb = 0;
  helpers::ZonedTime start, end;

  OrdersWorld() {
    auto& r = ReportSchema::get();
    using date::year;
    fb = r.foodbank("America/Chicago");
    const int64_t kg1 = r.item(fb, 1.0);
    const int64_t rowe = r.exec("INSERT INTO {r}.family (fbID, LastName, external_id) VALUES (?, 'Rowe', 'A-7')", fb);
    // A last name of one space and a NULL external id must both show as a dash. Cole's external id
    // of two spaces below is held to the same rule, so blank text counts as missing.
    const int64_t blank = r.exec("INSERT INTO {r}.family (fbID, LastName, external_id) VALUES (?, ' ', NULL)", fb);
    const int64_t cole = r.exec("INSERT INTO {r}.family (fbID, LastName, external_id) VALUES (?, 'Cole', '  ')", fb);
    const int64_t gone = r.household(fb, 1700000000);
    // Ann's first name has spaces around it and her override is blank, so the table trims the
    // first and falls back to the family's name: "Ann Rowe". Bo's override is filled and wins over
    // the family's Cole: "Bo Lee". The member with no first name in the family with a blank name
    // leaves nothing to show, hence a dash.
    const int64_t ann = r.exec(
        "INSERT INTO {r}.members (FirstName, last_name_override, FamilyID) VALUES (' Ann ', '  ', ?)", rowe);
    const int64_t nobody = r.exec("INSERT INTO {r}.members (FirstName, FamilyID) VALUES ('', ?)", blank);
    const int64_t bo = r.exec("INSERT INTO {r}.members (FirstName, last_name_override, FamilyID) VALUES ('Bo', 'Lee', ?)",
                              cole);
    // The food bank's id in the username and email keeps them different from one food bank to the
    // next. The empty last name must leave "Vic" with no trailing space.
    const int64_t vic = r.exec(
        "INSERT INTO {r}.volunteer (FirstName, LastName, username, email) VALUES ('Vic', '', ?, ?)",
        "vic" + std::to_string(fb), "vic" + std::to_string(fb) + "@example.org");

    const auto jan1 = date::local_days{year{2025} / 1 / 1};
    start = zoned(chi, localUnix(chi, jan1 + 0s));
    // Day 31 at 23:59:59 in Chicago's clock, which is already 1 February in UTC. A range cut in
    // UTC would lose the order placed at 23:30.
    end = zoned(chi, localUnix(chi, jan1 + date::days{30} + 23h + 59min + 59s));
    // Fills in the order's remaining columns; the last two arguments are seconds before the
    // order's own time. Shopping time runs from the first item to the order, waiting time from the
    // cart's opening to the first item. With 300 and 255 that is 255 s, "4m 15s", and 300 - 255 =
    // 45 s, "45s". With 245 and 3725 shopping is "1h 02m", while the wait would be negative and
    // shows as a dash.
    auto stamp = [&](int64_t id, int64_t type, double points, int64_t bags, std::optional<int64_t> vol,
                     int64_t cartBefore, int64_t firstBefore) {
      r.exec("UPDATE {r}.pointHistory SET orderType = ?, pointsSpent = ?, bagsOfFood = ?, volunteerID = ?, "
             "cartCreatedTime = time - ?, firstItemAddedTime = time - ? WHERE id = ?",
             type, points, bags, vol, cartBefore, firstBefore, id);
    };
    // 23:30 on the month's last day in Chicago; first item stamped before the cart was opened.
    stamp(r.order(rowe, localUnix(chi, jan1 + date::days{30} + 23h + 30min), ann, {{kg1, 3}}), 10, 12.25, 2, vic,
          245, 3725);
    const int64_t mid = localUnix(chi, jan1 + date::days{14} + 8h + 5min);
    // The order without lines or weight is inserted before Cole's at the same second, so its id is
    // the lower one. The tie-break checks in both directions rest on this insertion order.
    stamp(r.order(blank, mid, nobody), 5, 0, 0, std::nullopt, 300, 255);
    stamp(r.order(cole, mid, bo, {}, 1.0), 0, 4, 1, std::nullopt, 60, 0);
    // Shares its second with the two orders above but must stay out of the table, as its household
    // is deleted.
    r.order(gone, mid, 9, {{kg1, 1}});
    r.order(rowe, mid, std::nullopt);  // point reset
  }
};

// Built on the first call and then shared, so the rows are inserted once. Tests call it after
// FB_REQUIRE_REPORT_SCHEMA and must leave the rows as they are, since the other test reads the
// same food bank.
OrdersWorld& ow() {
  static OrdersWorld w;
  return w;
}

TEST(OrdersTable, CellsNamesAndOrdering) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = ow();
  // Asks for all columns in a scrambled order, with datetime twice. The result must still have the
  // table's own column order and one datetime.
  const std::string all =
      R"({"columns":["shopping_time","wait_time","bags","weight_lbs","item_count","points_spent","order_type",)"
      R"("volunteer_name","member_name","family_external_id","family_last_name","datetime","datetime"],"sort":"date_asc"})";
  // Weights come in pounds with one decimal: 3 kg is 6.61, shown as 6.6, and 1 kg is 2.2. Points
  // are rounded likewise, 12.25 to 12.3.
  auto rows = run("orders-in-period", w.fb, w.start, w.end, all);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  // Reads the column names in the row's own order. The expected text below lists its keys
  // alphabetically, so it cannot show whether the columns are in the right order.
  auto keys = [](const queries::ReportRow& r) {
    std::vector<std::string> k;
    for (const auto& [name, v] : r.Values()) k.push_back(name);
    return k;
  };
  EXPECT_EQ(keys(rows->front()), queries::OrdersTableColumns());
  // The two orders of one second come lower id first, oldest first.
  EXPECT_EQ(rowsText(*rows),
            R"j([{"bags":0,"datetime":"2025-01-15 08:05","family_external_id":"—","family_last_name":"—",)j"
            R"j("item_count":0,"member_name":"—","order_type":"Online (delivery)","points_spent":0.0,)j"
            R"j("shopping_time":"4m 15s","volunteer_name":"—","wait_time":"45s","weight_lbs":"—"},)j"
            R"j({"bags":1,"datetime":"2025-01-15 08:05","family_external_id":"—","family_last_name":"Cole",)j"
            R"j("item_count":0,"member_name":"Bo Lee","order_type":"In person","points_spent":4.0,)j"
            R"j("shopping_time":"0s","volunteer_name":"—","wait_time":"1m 00s","weight_lbs":2.2},)j"
            R"j({"bags":2,"datetime":"2025-01-31 23:30","family_external_id":"A-7","family_last_name":"Rowe",)j"
            R"j("item_count":3,"member_name":"Ann Rowe","order_type":"In person (repeat, staff reorder)",)j"
            R"j("points_spent":12.3,"shopping_time":"1h 02m","volunteer_name":"Vic","wait_time":"—","weight_lbs":6.6}])j");

  // The default: seven columns, newest first, the higher id first within one second.
  auto def = run("orders-in-period", w.fb, w.start, w.end, "");
  ASSERT_TRUE(def) << def.error().message;
  ASSERT_EQ(def->size(), 3u);
  EXPECT_EQ(keys(def->front()), queries::OrdersTableDefaultColumns());
  // Newest first puts 31 January on top; the two orders of 15 January then come in the reverse of
  // their insertion.
  const char* members[] = {"Ann Rowe", "Bo Lee", "—"};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(std::get<std::string>(*(*def)[i].Find("member_name")), members[i]);
}

TEST(OrdersTable, RefusedSettings) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = ow();
  struct Case {
    const char* config;
    const char* want;
  };
  for (const Case& c : {Case{R"({"columns":["datetime","weight"]})", R"(unknown orders table column: "weight")"},
                        Case{R"({"sort":"newest"})", R"(unknown orders sort: "newest")"},
                        Case{R"({"columns":"datetime"})", "invalid orders table config: "},
                        Case{R"({"sort":1})", "invalid orders table config: "}}) {
    auto rows = run("orders-in-period", w.fb, w.start, w.end, c.config);
    ASSERT_FALSE(rows) << c.config;
    // Compares the beginning, because the "invalid ... config: " messages go on with details that
    // the test leaves open.
    EXPECT_TRUE(rows.error().message.starts_with(c.want)) << rows.error().message;
  }
}

TEST(OrdersTable, CapsAtFiveThousandWithANote) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& r = ReportSchema::get();
  // A food bank of its own keeps these thousands of orders out of the other tests' tables.
  const int64_t fb = r.foodbank("UTC");
  const int64_t hh = r.household(fb);
  const int64_t t0 = 1800000000;
  const std::string digits = "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 "
                             "UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL "
                             "SELECT 9)";
  // Four joined digit tables give the numbers 0 to 9999, and the filter keeps 1 to 5003, so one
  // statement inserts one order a second from t0 + 1 to t0 + 5003. The member id is set because an
  // order without one is a point reset and would not be listed.
  r.exec("INSERT INTO {r}.pointHistory (familyID, foodbankID, time, memberID) SELECT ?, ?, ? + n, 1 FROM (SELECT "
         "a.d + 10 * b.d + 100 * c.d + 1000 * e.d AS n FROM " + digits + " a, " + digits + " b, " + digits + " c, " +
         digits + " e) s WHERE n BETWEEN 1 AND 5003",
         hh, fb, t0);
  struct Case {
    int64_t last;
    const char* note;  // empty: no note
  };
  // With one order a second, a range ending at t0 + last holds exactly that many orders. 5000 fit
  // with no note; 5001 and 5003 leave 1 and 3 over.
  for (const Case& c : {Case{5000, ""}, Case{5001, "\u2026 and 1 more orders (narrow the date range)"},
                        Case{5003, "\u2026 and 3 more orders (narrow the date range)"}}) {
    auto rows = run("orders-in-period", fb, reportfixture::zoned(nullptr, t0 + 1),
                    reportfixture::zoned(nullptr, t0 + c.last), R"({"columns":["bags","datetime"]})");
    ASSERT_TRUE(rows) << rows.error().message;
    if (std::string_view(c.note).empty()) {
      EXPECT_EQ(rows->size(), 5000u);
      continue;
    }
    // The note is an extra row after the 5000 orders. Its text stands in the datetime column and
    // the other chosen column is empty.
    ASSERT_EQ(rows->size(), 5001u);
    EXPECT_EQ(queries::rowJSON(rows->back()).dump(), nlohmann::json({{"bags", ""}, {"datetime", c.note}}).dump());
    // t0 is 08:00:00 UTC, so the newest order, 5001 or 5003 seconds later, falls at 09:23. Had the
    // cap kept the oldest orders, the first row could not show that time.
    EXPECT_EQ(std::get<std::string>(*rows->front().Find("datetime")), "2027-01-15 09:23") << "newest first";
  }
}

}  // namespace
