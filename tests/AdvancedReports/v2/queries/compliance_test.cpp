// Compliance values and policy sign-off on the reporting schema: default and custom metrics,
// values that are no number, partners with and without a link name, deleted transfers, buckets in
// the food bank's clock, and review requests on time, late, expired and never signed.
#include <ctime>
#include <map>

#include "report_schema.h"

namespace {

using reportfixture::ReportSchema;
using reportfixture::rowsText;
using reportfixture::run;
using reportfixture::zoned;

// January and February 2025 in Chicago. The Soup Kitchen's pickup at 23:30 on 31 January (local)
// is February in UTC; agency 8 has no link name and picks up on 10 February. A pickup on a deleted
// transfer, one never picked up, one in March and another food bank's request add nothing.
struct ComplianceWorld {
  int64_t fb = 0;
  helpers::ZonedTime start, end;

  // Every row is written before start and end are set, and the totals the test expects follow from
  // these rows together, so a changed value or an extra pickup here shifts several cases at once.
  ComplianceWorld() {
    auto& r = ReportSchema::get();
    const auto* chicago = date::locate_zone("America/Chicago");
    fb = r.foodbank("America/Chicago");
    const int64_t other = r.foodbank("UTC");
    auto request = [&](int64_t bank, int64_t requester) {
      return r.exec("INSERT INTO {r}.community_partner_request (foodbank_id, requester_type, requester_id) "
                    "VALUES (?, 'agency', ?)",
                    bank, requester);
    };
    // Requester 7 exists in both food banks. A partner's name therefore has to be looked up by
    // bank as well as by requester, or the kitchen could come out as "Wrong bank".
    const int64_t kitchen = request(fb, 7), agency = request(fb, 8), elsewhere = request(other, 7);
    r.exec("INSERT INTO {r}.requester_donor_link (foodbank_id, requester_type, requester_id, requester_display_name) "
           "VALUES (?, 'agency', 7, 'Soup Kitchen'), (?, 'agency', 8, ''), (?, 'agency', 7, 'Wrong bank')",
           fb, fb, other);
    // The type decides whether a metric is summed at all. "notes" has type 0 and never reaches the
    // summary, though its value "42" reads as a number, while types 1 and 2 do. An empty label
    // falls back to the key, so "temp" is listed under that name.
    auto metric = [&](const char* key, const char* label, int type) {
      return r.exec("INSERT INTO {r}.community_partner_compliance_metric (foodbank_id, metric_key, label, value_type) "
                    "VALUES (?, ?, ?, ?)",
                    fb, key, label, type);
    };
    const int64_t bags = metric("bags", "Bags returned", 1), notes = metric("notes", "Notes", 0),
                  temp = metric("temp", "", 2);
    auto transfer = [&](bool deleted) {
      return r.exec("INSERT INTO {r}.outbound_transfers (foodbank_id, destination_id, created_at, deleted_at) "
                    "VALUES (?, 1, NOW(), IF(?, NOW(), NULL))",
                    fb, deleted);
    };
    // Each pickup of a request is its next wave.
    std::map<int64_t, int64_t> waves;
    // operator[] starts an unseen request at zero, so its first pickup is wave 1 and the kitchen's
    // four pickups take waves 1 to 4. A null time means never picked up, and a null transfer means
    // the pickup has none, which does not exclude it.
    auto pickup = [&](int64_t req, std::optional<int64_t> at, std::optional<int64_t> transferID) {
      return r.exec("INSERT INTO {r}.community_partner_request_fulfillment (request_id, wave, outbound_transfer_id, "
                    "picked_up_at) VALUES (?, ?, ?, ?)",
                    req, ++waves[req], transferID, at);
    };
    // A value names either a custom metric by metricID or a built-in one by def, with the other
    // left null. The bank is passed separately from the fulfillment so that the two can disagree.
    auto value = [&](int64_t bank, int64_t f, std::optional<int64_t> metricID, std::optional<std::string> def,
                     const char* v) {
      r.exec("INSERT INTO {r}.community_partner_compliance_value (fulfillment_id, foodbank_id, metric_id, default_key, "
             "value) VALUES (?, ?, ?, ?, ?)",
             f, bank, metricID, def, v);
    };
    auto local = [&](int m, int d, std::chrono::seconds t) {
      return reportfixture::localUnix(chicago, date::local_days{date::year{2025} / m / d} + t);
    };
    using namespace std::chrono;
    // 23:30 in Chicago on 31 January is 05:30 UTC on 1 February. Bucketed in UTC, both "bags"
    // values would fall in February as one row of 5; in local time they give 3 for January and 2
    // for February.
    const int64_t f1 = pickup(kitchen, local(1, 31, 23h + 30min), transfer(false));
    value(fb, f1, std::nullopt, "item_count", "12");
    value(fb, f1, std::nullopt, "weight_kg", "30.5");
    value(fb, f1, std::nullopt, "location", "Dock A");
    // The padded " 3 " still counts as 3: with the agency's 2 it makes the total 5 and the average
    // 2.5.
    value(fb, f1, bags, std::nullopt, " 3 ");
    value(fb, f1, notes, std::nullopt, "42");
    value(fb, f1, temp, std::nullopt, "4.5");
    const int64_t f2 = pickup(agency, local(2, 10, 12h), std::nullopt);
    value(fb, f2, std::nullopt, "item_count", "8");
    // Text that is no number is left out of the count as well as the sum, so the weight average
    // stays 30.5 over one value instead of being halved.
    value(fb, f2, std::nullopt, "weight_kg", "heavy");
    value(fb, f2, bags, std::nullopt, "2");
    // From here on each item_count is one that must not be added. The valid ones are 12 and 8, so
    // the total of 20 would jump by 100 or 1000 if a filter were lost.
    value(fb, pickup(kitchen, local(2, 12, 9h), transfer(true)), std::nullopt, "item_count", "100");
    value(fb, pickup(kitchen, std::nullopt, std::nullopt), std::nullopt, "item_count", "100");
    value(fb, pickup(kitchen, local(3, 1, 9h), std::nullopt), std::nullopt, "item_count", "100");
    // The value row carries this food bank's id but its request belongs to the other one.
    // Filtering on the value's bank alone would let 1000 in.
    value(fb, pickup(elsewhere, local(2, 1, 9h), std::nullopt), std::nullopt, "item_count", "1000");
    value(other, pickup(elsewhere, local(2, 2, 9h), std::nullopt), std::nullopt, "item_count", "1000");
    start = zoned(chicago, local(1, 1, 0s));
    end = zoned(chicago, local(2, 28, 23h + 59min + 59s));
  }
};

// The world is built on the first call and then kept, so its rows are inserted once. Call it after
// FB_REQUIRE_REPORT_SCHEMA, as the constructor already needs the schema.
ComplianceWorld& cpw() {
  static ComplianceWorld w;
  return w;
}

TEST(ComplianceQueries, SummaryTableOfCases) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = cpw();
  struct Case {
    const char* config;
    const char* want;
  };
  // With an empty config the rows are grouped by metric only, over the whole range. "location"
  // holds only text and "nothing" matches no metric, and both give an empty list, not an error.
  const Case cases[] = {
      // By label, plain byte order: the unlabelled "temp" after the capitals.
      {"",
       R"([{"average":2.5,"count":2,"metric":"Bags returned","total":5.0},)"
       R"({"average":10.0,"count":2,"metric":"Item Count","total":20.0},)"
       R"x({"average":30.5,"count":1,"metric":"Weight (kg)","total":30.5},)x"
       R"({"average":4.5,"count":1,"metric":"temp","total":4.5}])"},
      {R"({"metric_key":"weight_kg","limit":1})", R"x([{"average":30.5,"count":1,"metric":"Weight (kg)","total":30.5}])x"},
      {R"({"metric_key":"location"})", "[]"},
      {R"({"metric_key":"nothing"})", "[]"},
      {R"({"group_by":"partner","metric_key":"item_count"})",
       R"([{"average":12.0,"count":1,"metric":"Item Count","partner":"Soup Kitchen","total":12.0},)"
       R"({"average":8.0,"count":1,"metric":"Item Count","partner":"agency #8","total":8.0}])"},
      {R"({"group_by":"period","metric_key":"bags"})",
       R"([{"average":3.0,"count":1,"metric":"Bags returned","period":"2025-01","total":3.0},)"
       R"({"average":2.0,"count":1,"metric":"Bags returned","period":"2025-02","total":2.0}])"},
      {R"({"group_by":"period","granularity":"week","metric_key":"item_count"})",
       R"([{"average":12.0,"count":1,"metric":"Item Count","period":"2025-W05","total":12.0},)"
       R"({"average":8.0,"count":1,"metric":"Item Count","period":"2025-W07","total":8.0}])"},
  };
  for (const auto& c : cases) {
    auto rows = run("compliance-metrics-summary-table", w.fb, w.start, w.end, c.config);
    ASSERT_TRUE(rows) << c.config << ": " << rows.error().message;
    EXPECT_EQ(rowsText(*rows), c.want) << c.config;
  }
  // A bad granularity is refused even when group_by does not ask for periods, so settings are
  // checked whether or not they are used.
  reportfixture::expectRefused(
      w.fb, w.start, w.end,
      {{"compliance-metrics-summary-table", R"({"group_by":"site"})", R"(unknown compliance group_by: "site")"},
       {"compliance-metrics-summary-table", R"({"granularity":"year"})", R"(unknown granularity: "year")"},
       {"compliance-metrics-summary-table", "[", "invalid compliance config: "},
       {"compliance-metrics-summary-table", R"({"metric_key":3})", "invalid compliance config: "},
       {"compliance-metrics-summary-table", R"({"limit":"5"})", "invalid compliance config: "}});
}

// Documents of the food bank as of now, whatever the period: on time, late, never signed, signed
// before the last upload, expired, repeating but still fresh; a deletion dated in the future has not
// happened yet.
TEST(ComplianceQueries, PolicySignOff) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& r = ReportSchema::get();
  const int64_t fb = r.foodbank("UTC"), other = r.foodbank("UTC");
  // The clock is read once and every date below is an offset from it, so the outcome does not
  // depend on the day the test runs.
  const int64_t now = std::time(nullptr), day = 86400;
  auto document = [&](int64_t bank, const char* name, int64_t uploaded, std::optional<int64_t> deletedAt) {
    return r.exec("INSERT INTO {r}.Documents (uploader, uploadTime, s3Path, name, foodbankID, fileType, deletedAt) "
                  "VALUES (1, ?, 'p', ?, ?, 'pdf', ?)",
                  uploaded, name, bank, deletedAt);
  };
  // Each request gets a volunteer of its own. Reviews are stored by document and volunteer, not by
  // request, so a shared volunteer would let one request's signature count for another.
  int64_t volunteer = 0;
  auto request = [&](int64_t doc, int64_t reviewBy, int64_t expireFreq, std::vector<int64_t> reviews) {
    ++volunteer;
    r.exec("INSERT INTO {r}.documentReviewRequests (documentID, volunteerID, reviewBy, expireFreq) VALUES (?, ?, ?, ?)",
           doc, volunteer, reviewBy, expireFreq);
    for (int64_t t : reviews) {
      r.exec("INSERT INTO {r}.documentReviews (documentID, volunteerID, reviewTime) VALUES (?, ?, ?)", doc, volunteer, t);
    }
  };
  const int64_t handbook = document(fb, "Handbook", now - 100 * day, std::nullopt);
  request(handbook, now - 50 * day, 0, {now - 60 * day});                  // on time
  request(handbook, now - 50 * day, 0, {now - 40 * day});                  // late
  request(handbook, now - 50 * day, 0, {});                                // never
  request(handbook, now - 50 * day, 0, {now - 200 * day});                 // before the upload
  // The last signature, 30 days ago, met the deadline, but it lasted 10 days and so ran out 20
  // days ago. The request counts as not signed, not as on time.
  request(handbook, now - 20 * day, 10 * day, {now - 200 * day, now - 30 * day});  // expired
  request(handbook, now - 10 * day, 365 * day, {now - 30 * day});          // on time, still fresh
  const int64_t allergy = document(fb, "Allergy policy", now - 2 * day, now + day);
  // A frequency of -1 does not expire the signature, and neither does the 0 used above, where a
  // review 60 days old still counts.
  request(allergy, now + 5 * day, -1, {now - day});
  request(document(fb, "Old", now - 9 * day, now - day), now, 0, {});
  // A document without review requests gives no rows at all, not three zeros.
  document(fb, "Empty", now - day, std::nullopt);
  request(document(other, "Theirs", now - day, std::nullopt), now, 0, {});

  // Each listed document has all three series, zeros included. Handbook's six requests split into
  // 2 on time, 1 late and 3 not signed: never, before the upload, and expired.
  const std::string want =
      R"([{"category":"Allergy policy","series":"signed_on_time","value":1},)"
      R"({"category":"Allergy policy","series":"signed_late","value":0},)"
      R"({"category":"Allergy policy","series":"not_signed","value":0},)"
      R"({"category":"Handbook","series":"signed_on_time","value":2},)"
      R"({"category":"Handbook","series":"signed_late","value":1},)"
      R"({"category":"Handbook","series":"not_signed","value":3}])";
  // Two ranges far from the documents' dates and a config that is not JSON must give the same
  // rows, since this query uses neither.
  for (const auto& [from, to] : {std::pair<int64_t, int64_t>{0, 1}, {1900000000, 1900086400}}) {
    auto rows = run("policy-compliance-bar", fb, zoned(nullptr, from), zoned(nullptr, to), "{not json");
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rowsText(*rows), want);
  }
  auto none = run("policy-compliance-bar", r.foodbank("UTC"), zoned(nullptr, 0), zoned(nullptr, 1));
  ASSERT_TRUE(none);
  EXPECT_EQ(rowsText(*none), "[]");
}

}  // namespace
