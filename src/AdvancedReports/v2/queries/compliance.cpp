// Compliance on a report: the numeric values recorded at partners' pickups added up per metric
// (and per partner or time bucket), and the sign-off state of every live policy document.
#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "AdvancedReports/v2/queries/queries.h"
#include "base/quote.h"
#include "core/request_params.h"

namespace queries {

namespace {

// Two report queries live here, and each does its grouping in a different place. The metrics
// summary reads one row per recorded value, settles its type, drops what is not a finite number
// and adds the rest up in memory, after which the totals are sorted and turned into report rows.
// The policy query leaves all counting to the database and only splits each document's line into
// three series. The registration function at the end ties both to the names they are looked up by.
constexpr std::string_view kComplianceConfigPrefix = "invalid compliance config: ";

struct complianceDefaultMetric {
  // Matched against the key a value row carries when no metric row supplies a type.
  std::string_view Key;
  std::string_view Label;
  // 1 and 2 are summed. 0 marks a value that is not a number, so its rows are left out of the
  // totals.
  int ValueType;
};

// Recorded at every pickup without a metric definition of the food bank's own.
constexpr std::array<complianceDefaultMetric, 3> ComplianceDefaultMetrics = {{
    {"item_count", "Item Count", 1},
    {"weight_kg", "Weight (kg)", 2},
    {"location", "Location", 0},
}};

// Returns a pointer into the constant table, so it stays valid for the whole run. An unknown or
// empty key gives nullptr, which the caller must check.
const complianceDefaultMetric* lookupComplianceDefaultMetric(std::string_view key) {
  for (const auto& m : ComplianceDefaultMetrics) {
    if (m.Key == key) return &m;
  }
  return nullptr;
}

// Expects a resolved type: the -1 that stands for "no metric definition" also counts as not
// numeric here, so the defaults must be looked up first.
bool IsNumericComplianceValueType(int t) { return t == 1 || t == 2; }

struct complianceConfig {
  std::string GroupBy;
  // Empty means every metric; otherwise it is compared with the metric's key, not its label.
  std::string MetricKey;
  std::string Granularity;
  std::optional<int64_t> Limit;  // kept by the caller, not read here
};

// The three texts come back in the order in which their names and defaults are listed, so the list
// and the indexes below must change together. A limit that cannot be read fails the whole parse.
base::Result<complianceConfig> parseComplianceConfig(std::string_view raw) {
  auto j = decodeConfig(raw, kComplianceConfigPrefix);
  if (!j) return base::Fail(j.error());
  auto texts = configTexts(*j, {{"group_by", "metric"}, {"metric_key", ""}, {"granularity", "month"}},
                           kComplianceConfigPrefix);
  if (!texts) return base::Fail(texts.error());
  auto limit = configInteger(*j, "limit", kComplianceConfigPrefix);
  if (!limit) return base::Fail(limit.error());
  return complianceConfig{std::move((*texts)[0]), std::move((*texts)[1]), std::move((*texts)[2]), *limit};
}

// One output row in the making. The metric field holds the label to show, and group stays empty
// when grouping by metric alone.
struct complianceAggregate {
  std::string group;
  std::string metric;
  int64_t count = 0;
  double total = 0;
};

// Turns the totals into rows ordered by group, then label, both compared as text. Values 4 and 5
// give count 2, total 9 and average 4.5. Count is at least 1 because an aggregate is created only
// when a value is about to be added, so the division never meets zero.
ReportRows complianceAggregatesToRows(std::vector<complianceAggregate> aggs, const complianceConfig& c) {
  // Two metric keys may share a label and so compare equal here; the stable sort keeps them in the
  // order they were first met.
  std::stable_sort(aggs.begin(), aggs.end(), [](const complianceAggregate& a, const complianceAggregate& b) {
    return a.group != b.group ? a.group < b.group : a.metric < b.metric;
  });
  ReportRows out;
  for (const auto& a : aggs) {
    ReportRow r{{"metric", a.metric},
                {"count", a.count},
                {"total", a.total},
                {"average", a.total / static_cast<double>(a.count)}};
    // Grouping by metric sets neither column, so those rows carry the metric figures only.
    if (c.GroupBy == "partner") r.Set("partner", a.group);
    if (c.GroupBy == "period") r.Set("period", a.group);
    out.push_back(std::move(r));
  }
  return out;
}

// The food bank's recorded values of pickups in the period whose transfer is not deleted (a pickup
// without a transfer counts). Placeholders: food bank, food bank, start, end.
constexpr std::string_view kComplianceValuesSQL =
    "SELECT f.picked_up_at, "
    "COALESCE(NULLIF(l.requester_display_name, ''), CONCAT(r.requester_type, ' #', r.requester_id)), "
    "COALESCE(m.metric_key, v.default_key, ''), COALESCE(m.label, ''), COALESCE(m.value_type, -1), v.value "
    "FROM community_partner_compliance_value v "
    "JOIN community_partner_request_fulfillment f ON f.id = v.fulfillment_id "
    "JOIN community_partner_request r ON r.id = f.request_id AND r.foodbank_id = ? "
    "LEFT JOIN requester_donor_link l ON l.foodbank_id = r.foodbank_id AND l.requester_type = r.requester_type "
    "AND l.requester_id = r.requester_id "
    "LEFT JOIN community_partner_compliance_metric m ON m.id = v.metric_id "
    "LEFT JOIN outbound_transfers ot ON ot.id = f.outbound_transfer_id "
    "WHERE v.foodbank_id = ? AND f.picked_up_at IS NOT NULL AND f.picked_up_at BETWEEN ? AND ? "
    "AND ot.deleted_at IS NULL "
    "ORDER BY v.id";

base::Result<ReportRows> queryComplianceMetricsSummaryTable(const logging::Context& ctx, database::DB& db,
                                                            int64_t fbID, const helpers::ZonedTime& start,
                                                            const helpers::ZonedTime& end, std::string_view config) {
  auto c = parseComplianceConfig(config);
  if (!c) return base::Fail(c.error());
  if (c->GroupBy != "metric" && c->GroupBy != "partner" && c->GroupBy != "period") {
    return base::Fail(fmt::format("unknown compliance group_by: {}", base::Quoted(c->GroupBy)));
  }
  // Checked for every grouping, so an unknown granularity fails the request even when no period is
  // asked for.
  auto granularity = parseGranularity(c->Granularity);
  if (!granularity) return base::Fail(granularity.error());
  // Stays null unless grouping by period, the one case in which the loop below uses it.
  const date::time_zone* zone = c->GroupBy == "period" ? foodbankLocation(ctx, db, fbID) : nullptr;

  auto rows = db.Query(kComplianceValuesSQL, fbID, fbID, unixSeconds(start), unixSeconds(end));
  if (!rows) return base::Fail(rows.error().Wrap("compliance-metrics-summary-table query: "));
  std::vector<complianceAggregate> aggs;
  // Maps group and key to a position in aggs. Positions survive the vector's growth, where
  // pointers to its elements would not.
  std::map<std::string, size_t, std::less<>> index;
  while (rows->Next()) {
    int64_t pickedUpAt = 0;
    std::string partner, key, label, raw;
    int64_t valueType = -1;
    if (auto st = rows->Scan(pickedUpAt, partner, key, label, valueType, raw); !st) return base::Fail(st.error());
    // -1 comes from the query when the join yields no value type. The built-in table then decides:
    // "weight_kg" becomes type 2 with the label "Weight (kg)", "location" becomes 0 and is skipped
    // below, and so is an unknown key.
    if (valueType == -1) {
      const auto* def = lookupComplianceDefaultMetric(key);
      valueType = def == nullptr ? 0 : def->ValueType;
      if (def != nullptr) label = def->Label;
    }
    if (!IsNumericComplianceValueType(static_cast<int>(valueType))) continue;
    if (!c->MetricKey.empty() && c->MetricKey != key) continue;
    // Values are stored as text. One that does not parse is skipped and not counted, so it cannot
    // pull the average down; a NaN or infinity would spoil the whole total.
    auto value = core::parseFloat64(core::trimSpace(raw));
    if (!value || !std::isfinite(*value)) continue;
    if (label.empty()) label = key;
    std::string group;
    if (c->GroupBy == "period") {
      auto bucket = bucketKey(pickedUpAt, zone, *granularity);
      if (!bucket) return base::Fail(bucket.error());
      group = std::move(*bucket);
    } else if (c->GroupBy == "partner") {
      // Partners are told apart by the name shown, so two with the same display name share one
      // group.
      group = std::move(partner);
    }
    std::string aggKey = group;
    // The zero byte keeps the two parts apart: without it, group "a" with key "bc" and group "ab"
    // with key "c" would both become "abc".
    aggKey.push_back('\0');
    aggKey += key;
    // For a new key the stored position is the current size, which is where the push_back on the
    // next line puts the aggregate. Later rows of the same key reuse it and keep the first row's
    // label.
    auto [it, added] = index.try_emplace(std::move(aggKey), aggs.size());
    if (added) aggs.push_back(complianceAggregate{group, label});
    auto& a = aggs[it->second];
    ++a.count;
    a.total += *value;
  }
  return complianceAggregatesToRows(std::move(aggs), *c);
}

// Every review request of the food bank's live documents (a deletion dated in the future has not
// happened yet) against the volunteer's latest review of that document, as of the database's now.
constexpr std::string_view kPolicyComplianceSQL =
    "SELECT x.name, "
    "CAST(SUM(x.signed AND x.t <= x.reviewBy) AS SIGNED) AS signed_on_time, "
    "CAST(SUM(x.signed AND x.t > x.reviewBy) AS SIGNED) AS signed_late, "
    "CAST(SUM(NOT x.signed) AS SIGNED) AS not_signed "
    "FROM (SELECT r.id, r.name, r.reviewBy, r.t, "
    "r.t IS NOT NULL AND r.t > r.uploadTime AND (r.expireFreq <= 0 OR r.t + r.expireFreq > UNIX_TIMESTAMP()) AS signed "
    "FROM (SELECT doc.id, doc.name, doc.uploadTime, req.reviewBy, req.expireFreq, "
    "(SELECT MAX(rv.reviewTime) FROM documentReviews rv WHERE rv.documentID = req.documentID "
    "AND rv.volunteerID = req.volunteerID) AS t "
    "FROM documentReviewRequests req "
    "JOIN Documents doc ON doc.id = req.documentID "
    "WHERE doc.foodbankID = ? AND (doc.deletedAt IS NULL OR doc.deletedAt > UNIX_TIMESTAMP())) r) x "
    "GROUP BY x.id, x.name ORDER BY x.name";

// The range and the config are ignored. With upload at 100, a review at 150 and a due time of 200,
// a request is signed on time; if reviews expire after 30 and it is now 190, the same request
// counts as not signed. A document without review requests gives no rows.
base::Result<ReportRows> queryPolicyComplianceBar(const logging::Context&, database::DB& db, int64_t fbID,
                                                  const helpers::ZonedTime&, const helpers::ZonedTime&,
                                                  std::string_view) {
  auto rows = db.Query(kPolicyComplianceSQL, fbID);
  if (!rows) return base::Fail(rows.error().Wrap("policy-compliance-bar query: "));
  ReportRows out;
  while (rows->Next()) {
    std::string name;
    int64_t onTime = 0, late = 0, notSigned = 0;
    if (auto st = rows->Scan(name, onTime, late, notSigned); !st) return base::Fail(st.error());
    // Each document yields all three series, zeros included. The first pair spells out its type
    // because the loop deduces the element type from it.
    for (const auto& [series, n] : {std::pair<const char*, int64_t>{"signed_on_time", onTime},
                                    {"signed_late", late},
                                    {"not_signed", notSigned}}) {
      out.push_back(ReportRow{{"category", name}, {"series", std::string(series)}, {"value", n}});
    }
  }
  return out;
}

}  // namespace

void registerComplianceQueries(QueryMap& r) {
  r.emplace("compliance-metrics-summary-table", QueryFunc(queryComplianceMetricsSummaryTable));
  r.emplace("policy-compliance-bar", QueryFunc(queryPolicyComplianceBar));
}

}  // namespace queries
