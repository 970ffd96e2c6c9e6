// The reads of the weight statistics.
#include "orders/weight_stats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

#include <date/date.h>
#include <date/tz.h>

#include "base/run_all.h"
#include "database/database.h"
#include "database/rows.h"
#include "families/points.h"

namespace orders {

void to_json(nlohmann::ordered_json& j, const WeightDataPoint& p) {
  j = nlohmann::ordered_json{{"unix_time", p.UnixTime}, {"weight_kg", p.WeightKG}};
}

void to_json(nlohmann::ordered_json& j, const WeightStatsResponse& r) {
  j = nlohmann::ordered_json::object();
  j["total_weight_kg"] = r.TotalWeightKG;
  j["avg_per_person_kg"] = r.AvgPerPersonKG;
  j["data_points"] = r.DataPoints.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json(r.DataPoints);
  j["donation_data_points"] =
      r.DonationDataPoints.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json(r.DonationDataPoints);
  j["total_donation_weight_kg"] = r.TotalDonationWeightKG;
  j["prev_period_weight_kg"] = r.PrevPeriodWeightKG;
  j["weight_per_family_kg"] = r.WeightPerFamilyKG;
  j["total_weight_ytd_kg"] = r.TotalWeightYTDKG;
  j["kg_per_meal"] = r.KgPerMeal;
}

double roundTo2(double v) { return std::round(v * 100) / 100; }

WeightBucket weightBucketFor(int64_t d) {
  if (d <= 86400) return {"%Y-%m-%d %H:00:00", "%Y-%m-%d %H:%M:%S"};
  if (d <= 2592000) return {"%Y-%m-%d", "%Y-%m-%d"};
  if (d <= 94608000) return {"%Y-%m-01", "%Y-%m-%d"};
  return {"%Y-01-01", "%Y-%m-%d"};
}

base::Result<int64_t> parseBucketLabel(std::string_view label, std::string_view layout, std::string_view zoneName) {
  std::istringstream in{std::string(label)};
  date::local_seconds local;
  in >> date::parse(std::string(layout), local);
  if (in.fail()) return base::Fail("cannot parse bucket label \"" + std::string(label) + "\"");
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(zoneName);
  } catch (const std::exception&) {
    zone = nullptr;
  }
  if (zone == nullptr) return local.time_since_epoch().count();
  // Both readings of a repeated fall-back hour carry one label; the bucket starts at the first.
  auto sys = zone->to_sys(local, date::choose::earliest);
  return sys.time_since_epoch().count();
}

namespace {

// Each order of the window with its label and weight: the override, else its lines at the items'
// current weights, else 0. The window is read by the orders' (food bank, time) index, then the
// households they name, never by walking every household of the food bank.
constexpr std::string_view kOrderWeightsInWindow =
    "SELECT DATE_FORMAT(CONVERT_TZ(FROM_UNIXTIME(ph.time), @@session.time_zone, ?), ?) AS label, "
    "COALESCE(ph.weightOverrideKG, (SELECT SUM(i.weightKG * th.qty) FROM transaction_history th JOIN items i ON "
    "i.id = th.itemID WHERE th.pointHistoryID = ph.id), 0) AS w "
    "FROM pointHistoryWindow ph JOIN family f ON f.id = ph.familyID "
    "WHERE ph.foodbankID = ? AND ph.time BETWEEN ? AND ? AND f.fbID = ph.foodbankID";

const std::string kOutgoingBuckets =
    "SELECT label, SUM(w) FROM (" + std::string(kOrderWeightsInWindow) + ") x GROUP BY label ORDER BY label";

constexpr std::string_view kHouseholdSizeWithLines =
    "SELECT CAST(COALESCE(SUM(s.FamilySize), 0) AS SIGNED) FROM (SELECT DISTINCT f.id, f.FamilySize "
    "FROM pointHistoryWindow ph JOIN family f ON f.id = ph.familyID "
    "WHERE ph.foodbankID = ? AND ph.time BETWEEN ? AND ? AND f.fbID = ph.foodbankID "
    "AND EXISTS (SELECT 1 FROM transaction_history th WHERE th.pointHistoryID = ph.id)) s";

constexpr std::string_view kDonationBuckets =
    "SELECT DATE_FORMAT(CONVERT_TZ(FROM_UNIXTIME(unixTime), @@session.time_zone, ?), ?) AS label, SUM(weightKG) "
    "FROM donations WHERE foodbankID = ? AND unixTime BETWEEN ? AND ? GROUP BY label ORDER BY label";

// The outgoing weight of a window summed by item rather than by order: an order's override where
// it has one (its lines are then not joined), else its lines at the items' current weights, each
// item's quantity summed first. The orders are the food bank's by their own food bank column
// (written from the household's, which never changes), so a year's total reads the year's orders
// and their lines without a lookup of each order's household.
constexpr std::string_view kTotalOutgoing =
    "SELECT COALESCE(SUM(COALESCE(i.weightKG * l.qty, 0) + COALESCE(l.overrides, 0)), 0) FROM ("
    "SELECT th.itemID, SUM(th.qty) AS qty, SUM(ph.weightOverrideKG) AS overrides FROM pointHistoryWindow ph "
    "LEFT JOIN transaction_history th ON th.pointHistoryID = ph.id AND ph.weightOverrideKG IS NULL "
    "WHERE ph.foodbankID = ? AND ph.time BETWEEN ? AND ? GROUP BY th.itemID) l LEFT JOIN items i ON i.id = l.itemID";

// A long window is summed in pieces of about a month or more, read at once.
constexpr int64_t kTotalPieceMinSeconds = 31 * 86400;
constexpr int64_t kTotalPiecesAtOnce = 4;

base::Result<std::vector<WeightDataPoint>> readBuckets(database::Rows& rows, std::string_view layout,
                                                       std::string_view zoneName) {
  std::vector<WeightDataPoint> out;
  while (rows.Next()) {
    std::optional<std::string> label;
    std::optional<double> w;
    if (auto st = rows.Scan(label, w); !st) return base::Fail(st.error());
    // A zone the database cannot convert leaves no label.
    if (!label) return base::Fail("the database could not form a bucket label in zone " + std::string(zoneName));
    auto start = parseBucketLabel(*label, layout, zoneName);
    if (!start) return base::Fail(start.error());
    out.push_back({*start, w.value_or(0)});
  }
  return out;
}

}  // namespace

base::Result<outgoingBuckets> GetOutgoingWeightStats_DB(int64_t start, int64_t end, int64_t fbID,
                                                       std::string_view zoneName, const WeightBucket& bucket) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const families::PointHistoryWindow window{fbID, start, end};
  auto reader = families::PointHistoryReader::On(**db);  // both reads on one connection
  if (!reader) return base::Fail(reader.error());
  auto rows = reader->Query(kOutgoingBuckets, window, database::makeArgs(zoneName, bucket.dbFormat, fbID, start, end));
  if (!rows) return base::Fail(rows.error());
  outgoingBuckets out;
  auto buckets = readBuckets(*rows, bucket.parseLayout, zoneName);
  if (!buckets) return base::Fail(buckets.error());
  out.buckets = std::move(*buckets);
  auto sizes = reader->Query(kHouseholdSizeWithLines, window, database::makeArgs(fbID, start, end));
  if (!sizes) return base::Fail(sizes.error());
  if (auto st = database::Row(std::move(*sizes)).Scan(out.householdSize); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<donationBuckets> GetDonationWeightBuckets_DB(int64_t start, int64_t end, int64_t fbID,
                                                         std::string_view zoneName, const WeightBucket& bucket) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kDonationBuckets, zoneName, bucket.dbFormat, fbID, start, end);
  if (!rows) return base::Fail(rows.error());
  donationBuckets out;
  auto buckets = readBuckets(*rows, bucket.parseLayout, zoneName);
  if (!buckets) return base::Fail(buckets.error());
  out.buckets = std::move(*buckets);
  for (const auto& b : out.buckets) out.total += b.WeightKG;
  return out;
}

std::vector<std::pair<int64_t, int64_t>> totalWeightPieces(int64_t start, int64_t end) {
  // Bounds far outside real times (or an empty window) are read whole: no piece arithmetic on them.
  constexpr int64_t kFar = int64_t{1} << 40;
  if (end <= start || start < -kFar || end > kFar) return {{start, end}};
  const int64_t span = end - start + 1;  // both ends belong to the window
  const int64_t pieces = std::clamp<int64_t>(span / kTotalPieceMinSeconds, 1, kTotalPiecesAtOnce);
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t k = 0; k < pieces; ++k) {
    const int64_t from = start + span * k / pieces;
    const int64_t to = k + 1 == pieces ? end : start + span * (k + 1) / pieces - 1;
    out.emplace_back(from, to);
  }
  return out;
}

base::Result<double> GetTotalOutgoingWeightForPeriod_DB(int64_t start, int64_t end, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const auto pieces = totalWeightPieces(start, end);
  std::vector<base::Result<double>> sums(pieces.size(), 0.0);
  std::vector<std::move_only_function<void()>> reads;
  for (size_t k = 0; k < pieces.size(); ++k) {
    reads.push_back([&, k] {
      const auto [from, to] = pieces[k];
      auto rows = families::queryPointHistoryWindow(**db, kTotalOutgoing, {fbID, from, to},
                                                    database::makeArgs(fbID, from, to));
      if (!rows) {
        sums[k] = base::Fail(rows.error());
        return;
      }
      double sum = 0;
      if (auto st = database::Row(std::move(*rows)).Scan(sum); !st) {
        sums[k] = base::Fail(st.error());
      } else {
        sums[k] = sum;
      }
    });
  }
  base::fiber::RunAll(std::move(reads), kTotalPiecesAtOnce, "weight-total");
  double total = 0;
  for (const auto& s : sums) {
    if (!s) return base::Fail(s.error());
    total += *s;
  }
  return total;
}

constexpr std::string_view kDistinctFamiliesWithOrders =
    "SELECT COUNT(DISTINCT ph.familyID) FROM pointHistoryWindow ph JOIN family f ON f.id = ph.familyID "
    "WHERE ph.foodbankID = ? AND ph.time BETWEEN ? AND ? AND f.fbID = ph.foodbankID";

base::Result<int64_t> GetDistinctFamiliesWithOrders_DB(int64_t start, int64_t end, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = families::queryPointHistoryWindow(**db, kDistinctFamiliesWithOrders, {fbID, start, end},
                                                database::makeArgs(fbID, start, end));
  if (!rows) return base::Fail(rows.error());
  int64_t n = 0;
  if (auto st = database::Row(std::move(*rows)).Scan(n); !st) return base::Fail(st.error());
  return n;
}

}  // namespace orders
