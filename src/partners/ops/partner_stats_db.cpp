// The partner dashboard of a donor food bank: pickup waves and their weights per day over a window
// in its zone, back-ordered holds, requests by status, links, and the pickups booked for the week.
#include <unordered_map>

#include <date/tz.h>

#include "base/clock.h"
#include "database/database.h"
#include "partners/ops/pickups.h"
#include "partners/sql_util.h"

namespace partners {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

namespace {

// One set of running sums, used both for a single day and for the whole window. weighed plus
// unweighed equals pickups, because a wave adds to exactly one of the two, while computed takes
// the wave's weight whether or not it was weighed.
struct dayAcc {
  int64_t pickups = 0;
  double computed = 0;
  double measured = 0;
  int64_t weighed = 0;
  int64_t unweighed = 0;
  // Computed weight of the weighed waves alone, so that the measured sum is compared with the same
  // waves. With waves computed at 100 and 50 kg and just the first one measured, at 97, computed
  // is 150 and this is 100; the delta is then 97 - 100 = -3 and not 97 - 150 = -53.
  double computedOf = 0;
};

// Waves of live transfers of the food bank; the computed weight uses the items' weights of today.
constexpr std::string_view kWavesInWindow =
    "SELECT f.picked_up_at, f.measured_weight_kg, COALESCE(t.extra_weight_kg, 0) + COALESCE(("
    "SELECT SUM(ti.quantity * COALESCE(pd.base_factor, 1) * i.weightKG) FROM outbound_transfer_items ti "
    "JOIN items i ON i.id = ti.item_id LEFT JOIN pack_definitions pd ON pd.id = ti.pack_unit_id "
    "WHERE ti.transfer_id = t.id), 0) "
    "FROM community_partner_request_fulfillment f "
    "JOIN community_partner_request r ON r.id = f.request_id AND r.foodbank_id = ? "
    "JOIN outbound_transfers t ON t.id = f.outbound_transfer_id AND t.foodbank_id = ? AND t.deleted_at IS NULL "
    "WHERE f.picked_up_at >= ? AND f.picked_up_at <= ?";

base::Status fillPartnerStatsSeries_DB(database::querier& q, int64_t fbID, const date::time_zone* zone,
                                       const PartnerStatsWindow& w, Json& stats) {
  // The food bank is bound twice because the request and the transfer must both belong to it.
  auto rows = q.Query(kWavesInWindow, fbID, fbID, w.FromUnix, w.ToUnix);
  if (!rows) return base::Fail(rows.error());
  std::unordered_map<std::string, dayAcc> days;
  dayAcc total;
  while (rows->Next()) {
    int64_t at = 0;
    // Null when the wave has no measured weight. A measured 0 is a value and counts as weighed.
    std::optional<double> measured;
    double computed = 0;
    if (auto st = rows->Scan(at, measured, computed); !st) return st;
    // The bucket is the calendar day in the given zone, so a pickup at 02:00 UTC falls on the
    // previous day in a zone five hours behind. Indexing the map creates a zeroed entry at the
    // first wave of a day.
    for (dayAcc* acc : {&days[compliancePeriodBucket(at, "day", zone)], &total}) {
      acc->pickups += 1;
      acc->computed += computed;
      if (measured) {
        acc->measured += *measured;
        acc->weighed += 1;
        acc->computedOf += computed;
      } else {
        acc->unweighed += 1;
      }
    }
  }
  Json perDay = Json::array(), weights = Json::array();
  // The window's labels were written by formatDateYMD and parse back, but the results are
  // optionals and have to be tested before the loop dereferences them.
  auto first = parseDateYMD(w.From);
  auto last = parseDateYMD(w.To);
  if (!first || !last) return base::Fail(ErrInvalidStatsParams);
  // Goes over the calendar and not over the map: a day without pickups still gets a row of zeros,
  // both lists hold the same days, and the rows come out in date order, which an unordered map
  // does not give.
  for (CivilDays d = *first; d <= *last; d += std::chrono::days{1}) {
    const std::string label = formatDateYMD(d);
    dayAcc acc;
    if (auto it = days.find(label); it != days.end()) acc = it->second;
    perDay.push_back({{"day", label}, {"count", acc.pickups}});
    weights.push_back({{"day", label},
                       {"computed_kg", acc.computed},
                       {"measured_kg", acc.measured},
                       {"weighed_pickups", acc.weighed},
                       {"unweighed_pickups", acc.unweighed}});
  }
  stats["pickups_per_day"] = std::move(perDay);
  stats["weight_per_day"] = std::move(weights);
  stats["totals"] = {{"pickups", total.pickups},
                     {"computed_kg", total.computed},
                     {"measured_kg", total.measured},
                     {"weighed_pickups", total.weighed},
                     {"unweighed_pickups", total.unweighed},
                     {"measured_delta_kg", total.measured - total.computedOf},
                     {"computed_kg_weighed_only", total.computedOf}};
  return {};
}

constexpr std::string_view kBackOrders =
    "SELECT r.item_id, COALESCE(i.name, ''), NULLIF(r.pack_definition_id, 0), pd.name, COUNT(*), "
    "SUM(r.qty - r.allocated_qty) AS outstanding FROM community_partner_reservation r "
    "LEFT JOIN items i ON i.id = r.item_id "
    "LEFT JOIN pack_definitions pd ON r.pack_definition_id <> 0 AND pd.id = r.pack_definition_id "
    "WHERE r.foodbank_id = ? AND r.status = 'ACTIVE' AND r.allocated_qty < r.qty "
    "GROUP BY r.item_id, i.name, r.pack_definition_id, pd.name ORDER BY outstanding DESC, i.name ASC";

// A row is one item in one pack, so an item held both with and without a pack gives two rows with
// the same item_id. lines counts holds, not rows: a row of 2 holds short by 10 and a row of 1 hold
// short by 4 give 3 lines and 14 units.
base::Status fillPartnerStatsBackOrders_DB(database::querier& q, int64_t fbID, Json& stats) {
  auto rows = q.Query(kBackOrders, fbID);
  if (!rows) return base::Fail(rows.error());
  Json items = Json::array();
  int64_t lines = 0, units = 0;
  while (rows->Next()) {
    int64_t itemID = 0, count = 0, outstanding = 0;
    std::string name;
    // Empty for a hold without a pack, as the query turns an id of 0 into null. The unit name can
    // be empty even with an id, when no definition matches it, so the two are tested separately
    // below.
    std::optional<int64_t> pack;
    std::optional<std::string> unit;
    if (auto st = rows->Scan(itemID, name, pack, unit, count, outstanding); !st) return st;
    lines += count;
    units += outstanding;
    items.push_back({{"item_id", itemID},
                     {"item_name", name},
                     {"pack_definition_id", pack ? Json(*pack) : Json()},
                     {"unit_name", unit ? Json(*unit) : Json()},
                     {"lines", count},
                     {"units_outstanding", outstanding}});
  }
  stats["back_ordered_lines"] = lines;
  stats["back_ordered_units"] = units;
  stats["back_ordered_by_item"] = std::move(items);
  return {};
}

constexpr std::string_view kRequestsByStatus =
    "SELECT status, COUNT(*) FROM community_partner_request WHERE foodbank_id = ? GROUP BY status";
constexpr std::string_view kApprovedAwaitingPickup =
    "SELECT COUNT(DISTINCT r.id) FROM community_partner_request r JOIN community_partner_reservation h "
    "ON h.request_id = r.id AND h.status = 'ACTIVE' WHERE r.foodbank_id = ? AND r.status = 'APPROVED'";

// Grouping gives one row per status, so pending is assigned and not summed, and it stays 0 when
// there is no submitted request. A status without requests has no entry in requests_by_status.
base::Status fillPartnerStatsRequestCounts_DB(database::querier& q, int64_t fbID, Json& stats) {
  auto rows = q.Query(kRequestsByStatus, fbID);
  if (!rows) return base::Fail(rows.error());
  Json byStatus = Json::array();
  int64_t pending = 0;
  while (rows->Next()) {
    std::string status;
    int64_t n = 0;
    if (auto st = rows->Scan(status, n); !st) return st;
    if (status == kRequestSubmitted) pending = n;
    byStatus.push_back({{"status", status}, {"count", n}});
  }
  int64_t awaiting = 0;
  // The join repeats a request for each of its active holds. Counting distinct ids makes an
  // approved request with three such holds count once, and one with none not at all.
  if (auto st = q.QueryRow(kApprovedAwaitingPickup, fbID).Scan(awaiting); !st) return st;
  stats["pending_orders"] = pending;
  stats["approved_awaiting_pickup"] = awaiting;
  stats["requests_by_status"] = std::move(byStatus);
  return {};
}

constexpr std::string_view kLinksByStatus =
    "SELECT status, COUNT(*) FROM requester_donor_link WHERE foodbank_id = ? GROUP BY status";

// Two statuses feed the result and rows of other statuses are dropped. Both counts start at 0,
// which is the answer when no link has that status.
base::Status fillPartnerStatsPartnerCounts_DB(database::querier& q, int64_t fbID, Json& stats) {
  auto rows = q.Query(kLinksByStatus, fbID);
  if (!rows) return base::Fail(rows.error());
  int64_t active = 0, pending = 0;
  while (rows->Next()) {
    std::string status;
    int64_t n = 0;
    if (auto st = rows->Scan(status, n); !st) return st;
    if (status == "APPROVED") active = n;
    if (status == "PENDING") pending = n;
  }
  stats["active_partners"] = active;
  stats["pending_applications"] = pending;
  return {};
}

constexpr std::string_view kUpcomingPickups =
    "SELECT b.id, b.request_id, b.pickup_date, COALESCE(l.requester_display_name, ''), b.pickups "
    "FROM community_partner_pickup_booking b JOIN community_partner_request r ON r.id = b.request_id "
    "LEFT JOIN requester_donor_link l ON l.foodbank_id = b.foodbank_id AND l.requester_type = r.requester_type "
    "AND l.requester_id = r.requester_id "
    "WHERE b.foodbank_id = ? AND b.status = 'BOOKED' AND b.pickup_date >= ? AND b.pickup_date <= ? "
    "ORDER BY b.pickup_date, b.id";

// Today is the calendar day in the food bank's zone, not the UTC day. Both ends of the range are
// included, so a horizon of N days covers N + 1 dates, today among them.
base::Status fillPartnerStatsUpcomingPickups_DB(database::querier& q, int64_t fbID, const date::time_zone* zone,
                                                Json& stats) {
  const CivilDays today = dateOnlyUTC(sys_seconds{seconds{base::NowUnix()}}, zone);
  auto rows = q.Query(kUpcomingPickups, fbID, formatDateYMD(today),
                      formatDateYMD(today + std::chrono::days{upcomingPickupHorizonDays}));
  if (!rows) return base::Fail(rows.error());
  Json out = Json::array();
  while (rows->Next()) {
    int64_t id = 0, requestID = 0, pickups = 0;
    std::string date, name;
    if (auto st = rows->Scan(id, requestID, date, name, pickups); !st) return st;
    out.push_back({{"booking_id", id},
                   {"request_id", requestID},
                   {"pickup_date", date},
                   {"requester_name", name},
                   {"pickups", pickups}});
  }
  stats["upcoming_pickups"] = std::move(out);
  return {};
}

}  // namespace

// The window is resolved before the fillers run, so bad parameters end the call before any of
// their queries. The first filler that fails ends it too: the caller gets a complete answer or an
// error, not a partial one.
base::Result<Json> getPartnerStats_DB(int64_t fbID, const PartnerStatsParams& p) {
  const locationName loc = foodbankLocationName(fbID);
  if (loc.Err) return base::Fail(*loc.Err);
  const date::time_zone* zone = zoneOrUTC(loc.Name);
  auto window = resolvePartnerStatsWindow(p, zone, sys_seconds{seconds{base::NowUnix()}});
  if (!window) return base::Fail(window.error());
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  Json parts;
  if (auto st = fillPartnerStatsSeries_DB(**db, fbID, zone, *window, parts); !st) return base::Fail(st.error());
  if (auto st = fillPartnerStatsBackOrders_DB(**db, fbID, parts); !st) return base::Fail(st.error());
  if (auto st = fillPartnerStatsRequestCounts_DB(**db, fbID, parts); !st) return base::Fail(st.error());
  if (auto st = fillPartnerStatsPartnerCounts_DB(**db, fbID, parts); !st) return base::Fail(st.error());
  if (auto st = fillPartnerStatsUpcomingPickups_DB(**db, fbID, zone, parts); !st) return base::Fail(st.error());
  // The answer's fields in their documented order.
  Json out;
  out["window"] = {{"from", window->From},
                   {"to", window->To},
                   {"from_unix", window->FromUnix},
                   {"to_unix", window->ToUnix},
                   {"timezone", window->Timezone}};
  // The object keeps insertion order, hence the second object filled in this sequence. Indexing a
  // key that no filler has set gives null and no error, so a key added or renamed in a filler has
  // to be changed here as well.
  for (const char* key : {"pickups_per_day", "weight_per_day", "totals", "pending_orders", "approved_awaiting_pickup",
                          "back_ordered_lines", "back_ordered_units", "back_ordered_by_item", "requests_by_status",
                          "active_partners", "pending_applications", "upcoming_pickups"}) {
    out[key] = std::move(parts[key]);
  }
  return out;
}

}  // namespace partners
