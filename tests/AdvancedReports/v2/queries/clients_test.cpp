// Clients and families on the reporting schema: served households per bucket, people against
// households, the period before sharing the start instant, make-up groups, new and absent households.
#include "report_schema.h"

namespace {

using namespace std::chrono_literals;
using reportfixture::ReportSchema;
using reportfixture::rowsText;
using reportfixture::run;
using reportfixture::zoned;

int64_t utc(date::sys_seconds t) { return t.time_since_epoch().count(); }

// February 2025 in UTC. A (2 adults, a child, an infant) came on 20 January, at the range's first
// instant and on the 10th; B (an adult, two children) first came on the 5th and again on the 6th;
// C only in March; D has a point reset alone; E came in January only; F is deleted; G never came.
struct ClientWorld {
  int64_t fb = 0;
  helpers::ZonedTime start, end;

  ClientWorld() {
    auto& r = ReportSchema::get();
    using date::year;
    fb = r.foodbank("UTC");
    const auto feb = date::sys_days{year{2025} / 2 / 1};
    start = zoned(nullptr, utc(feb + 0s));
    end = zoned(nullptr, utc(feb + date::days{27} + 23h + 59min + 59s));
    auto family = [&](int adults, int children, int infants, std::optional<int64_t> deleted = std::nullopt) {
      return r.exec("INSERT INTO {r}.family (fbID, Adults, Children, Infants, deleted_at) VALUES (?, ?, ?, ?, ?)", fb,
                    adults, children, infants, deleted);
    };
    const int64_t a = family(2, 1, 1), b = family(1, 2, 0), c = family(1, 0, 0), d = family(2, 0, 0),
                  e = family(1, 0, 0), f = family(3, 0, 0, 1700000000);
    family(1, 0, 0);
    r.order(a, utc(feb - date::days{12}), 1);
    r.order(a, utc(feb + 0s), 1);
    r.order(a, utc(feb + date::days{9}), 1);
    r.order(b, utc(feb + date::days{4}), 2);
    r.order(b, utc(feb + date::days{5}), 2);
    r.order(c, utc(feb + date::days{30}), 3);
    r.order(d, utc(feb + date::days{11}), std::nullopt);
    r.order(e, utc(feb - date::days{22}), 5);
    r.order(f, utc(feb + date::days{6}), 6);
  }
};

ClientWorld& cw() {
  static ClientWorld w;
  return w;
}

TEST(ClientQueries, TableOfCases) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = cw();
  struct Case {
    const char* key;
    const char* config;
    const char* want;
  };
  const Case cases[] = {
      {"clients-served-by-month-line", "", R"([{"month":"2025-02","value":2.0}])"},
      {"clients-served-by-month-line", R"({"count_type":"unique_individuals"})", R"([{"month":"2025-02","value":2.0}])"},
      {"clients-served-by-month-line", R"({"count_type":"total_visits"})", R"([{"month":"2025-02","value":4.0}])"},
      {"clients-served-by-month-line", R"({"count_type":"total_visits","granularity":"day"})",
       R"([{"month":"2025-02-01","value":1.0},{"month":"2025-02-05","value":1.0},{"month":"2025-02-06","value":1.0},)"
       R"({"month":"2025-02-10","value":1.0}])"},
      // A came at the start instant, so counts in both periods; E only before.
      {"unique-clients-kpi", "", R"([{"previous_value":2.0,"value":2.0}])"},
      {"unique-clients-kpi", R"({"count_type":"unique_individuals"})", R"([{"previous_value":5.0,"value":7.0}])"},
      {"unique-clients-kpi", R"({"count_type":"people"})", R"([{"previous_value":2.0,"value":2.0}])"},
      {"client-demographics-table", R"({"group_by":"zip_code"})", R"([{"count":2,"group":"Unknown","percent":100.0}])"},
      {"new-families-kpi", "", R"([{"value":1.0}])"},
      {"zero-visit-families-kpi", "", R"([{"value":2.0}])"},
  };
  for (const auto& c : cases) {
    auto rows = run(c.key, w.fb, w.start, w.end, c.config);
    ASSERT_TRUE(rows) << c.key << " " << c.config << ": " << rows.error().message;
    EXPECT_EQ(rowsText(*rows), c.want) << c.key << " " << c.config;
  }

  auto ages = run("client-demographics-table", w.fb, w.start, w.end);
  ASSERT_TRUE(ages) << ages.error().message;
  std::vector<std::string> got;
  for (const auto& r : *ages) got.push_back(queries::rowJSON(r).dump());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{R"({"count":1,"group":"Has Children","percent":50.0})",
                                           R"({"count":1,"group":"Has Infants","percent":50.0})"}));
}

TEST(ClientQueries, EmptyRangeAndRefusals) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = cw();
  const auto far = zoned(nullptr, 1900000000), farEnd = zoned(nullptr, 1900086400);
  struct Empty {
    const char* key;
    const char* config;
    const char* want;
  };
  for (const Empty& c : {Empty{"clients-served-by-month-line", "", "[]"}, Empty{"client-demographics-table", "", "[]"},
                         Empty{"client-demographics-table", R"({"group_by":"ethnicity"})",
                               R"([{"count":0,"group":"Unknown","percent":0.0}])"},
                         Empty{"unique-clients-kpi", "", R"([{"previous_value":0.0,"value":0.0}])"},
                         Empty{"new-families-kpi", "", R"([{"value":0.0}])"}}) {
    auto rows = run(c.key, w.fb, far, farEnd, c.config);
    ASSERT_TRUE(rows) << c.key;
    EXPECT_EQ(rowsText(*rows), c.want) << c.key << " " << c.config;
  }
  reportfixture::expectRefused(w.fb, w.start, w.end, {{"clients-served-by-month-line", R"({"count_type":"people"})", R"(unknown count_type: "people")"},
                       {"clients-served-by-month-line", R"({"granularity":"year"})", R"(unknown granularity: "year")"},
                       {"client-demographics-table", R"({"group_by":"income"})",
                           R"(unknown demographics group_by: "income")"},
                       {"unique-clients-kpi", "[1]", "invalid client config: "},
                       {"client-demographics-table", R"({"group_by":3})", "invalid client config: "}});
}

// A bucket label read in a zone the database cannot convert to is NULL and fails its row's scan; the
// error then names the missing time-zone tables and how to load them. The local server has its
// tables, so a zone it does not know stands in for one without them.
TEST(ClientQueries, AScanErrorInAZoneTheDatabaseCannotConvertNamesTheTables) {
  FB_REQUIRE_REPORT_SCHEMA();
  const base::Error scan("sql: Scan error on column index 0, name \"month\": converting NULL to string is unsupported",
                         std::string(database::kScanErrorKind));
  const base::Error lost("connection lost", "mysql", 2013);
  const struct {
    const char* zone;
    const base::Error& err;
    bool named;
  } cases[] = {
      {"Nowhere/Atlantis", scan, true},
      {"America/Chicago", scan, false},
      {"+00:00", scan, false},
      {"Nowhere/Atlantis", lost, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.err.message);
    const base::Error got = queries::withZoneTablesCause(ReportSchema::get().db(), c.zone, c.err);
    if (!c.named) {
      EXPECT_EQ(got, c.err);
      continue;
    }
    EXPECT_TRUE(got.Is(database::kZoneTablesErrorKind));
    EXPECT_EQ(got.message,
              "the database cannot convert times to the zone \"Nowhere/Atlantis\": its time-zone tables are not "
              "loaded (load them with mariadb-tzinfo-to-sql or mysql_tzinfo_to_sql)");
  }
}

}  // namespace
