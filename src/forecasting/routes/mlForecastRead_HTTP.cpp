// The stored daily and monthly forecasts of an opted-in food bank.
#include <algorithm>
#include <charconv>
#include <set>

#include "base/rfc3339.h"
#include "core/request_state.h"
#include "forecasting/routes/routes.h"

namespace forecasting {

namespace {

// An id missing from the map gives JSON null, while a stored empty text is passed on as it is. The
// strategic outlook differs here: it puts both cases under "Uncategorized".
J categoryOf(const std::map<int64_t, std::string>& categories, int64_t id) {
  auto it = categories.find(id);
  if (it == categories.end()) return nullptr;
  return it->second;
}

J monthlyPoint(const std::string& month, double demand, double supply, double gap) {
  return J{{"target_month", month}, {"demand", demand}, {"supply", supply}, {"hunger_gap", gap}};
}

// The handlers make one such context per request and hand it to both the meta and the row read.
Ctx requestCtx(http::Context& c) { return Ctx{c.Ctx(), base::Deadline()}; }

}  // namespace

// Without a meta record the whole value is JSON null, so the answer's "meta" key is present either
// way.
J forecastMetaJSON(const std::optional<forecastMeta>& m) {
  if (!m) return nullptr;
  return J{{"generated_at", base::FormatRFC3339Nano(m->generatedAt)},
           {"model_tier", m->modelTier},
           {"regeneration_number", m->regenerationNumber},
           {"training_date", base::FormatRFC3339Nano(m->trainingDate)},
           {"holdout_mape_score", m->holdoutMAPEScore ? J(*m->holdoutMAPEScore) : J(nullptr)}};
}

namespace {

// One series per item in the rows' order, each with the points of its rows under listKey.
template <class Row, class Point>
J buildItemSeries(const std::vector<Row>& rows, const std::map<int64_t, std::string>& categories,
                  const char* listKey, Point&& pointOf) {
  J out = J::array();
  // Maps an item id to its index in out. An index stays valid when push_back moves the array's
  // elements, which a pointer or reference to an element would not.
  std::map<int64_t, size_t> at;
  for (const auto& r : rows) {
    // Rows of one item need not be adjacent. For item ids 7, 9, 7 the map becomes 7 to 0 and 9 to
    // 1, and the third row adds its point to out[0]. Name and category come from the item's first
    // row.
    auto it = at.find(r.itemID);
    if (it == at.end()) {
      it = at.emplace(r.itemID, out.size()).first;
      out.push_back(J{{"item_id", r.itemID},
                      {"item_name", r.itemName},
                      {"category", categoryOf(categories, r.itemID)},
                      {listKey, J::array()}});
    }
    out[it->second][listKey].push_back(pointOf(r));
  }
  return out;
}

}  // namespace

J buildDailyItemSeries(const std::vector<forecastDailyReadRow>& rows, const std::map<int64_t, std::string>& categories) {
  return buildItemSeries(rows, categories, "days", [](const forecastDailyReadRow& r) {
    return J{{"target_date", r.targetDate},
             {"demand", r.demand},
             {"supply", r.supply},
             {"hunger_gap", r.hungerGap},
             {"shortfall_alert", r.shortfallAlert}};
  });
}

J buildMonthlyItemSeries(const std::vector<forecastMonthlyReadRow>& rows,
                         const std::map<int64_t, std::string>& categories) {
  return buildItemSeries(rows, categories, "months", [](const forecastMonthlyReadRow& r) {
    return monthlyPoint(r.targetMonth, r.demand, r.supply, r.hungerGap);
  });
}

// Adds up the rows of all items per month and gives one point per distinct month. Rows of 10 and 5
// demand for the same month become one point with demand 15. The gap is the sum of the rows' own
// gaps and is not recomputed from total demand and supply, so one item's surplus does not cancel
// another's shortage unless the stored gaps do.
J buildMonthlyTotal(const std::vector<forecastMonthlyReadRow>& rows) {
  struct sums {
    double demand = 0, supply = 0, gap = 0;
  };
  std::map<std::string, sums> byMonth;  // byte order of the month texts
  for (const auto& r : rows) {
    auto& s = byMonth[r.targetMonth];
    s.demand += r.demand;
    s.supply += r.supply;
    s.gap += r.hungerGap;
  }
  J out = J::array();
  for (const auto& [m, s] : byMonth) out.push_back(monthlyPoint(m, s.demand, s.supply, s.gap));
  return out;
}

// Counts distinct months over all items, not rows, so an item with a missing month is cut at the
// same month as the others. With months 2025-01, 2025-02 and 2025-03 and a horizon of 2, the rows
// of the first two remain, in their original order. "Earliest" means byte order, which equals
// calendar order for zero-padded texts that start with the year.
std::vector<forecastMonthlyReadRow> capMonthlyRowsToHorizon(const std::vector<forecastMonthlyReadRow>& rows,
                                                            int horizon) {
  std::set<std::string> months;
  for (const auto& r : rows) months.insert(r.targetMonth);
  if (horizon >= static_cast<int>(months.size())) return rows;
  std::set<std::string> kept;
  for (const auto& m : months) {
    if (static_cast<int>(kept.size()) >= horizon) break;
    kept.insert(m);  // the earliest months
  }
  std::vector<forecastMonthlyReadRow> out;
  for (const auto& r : rows) {
    if (kept.contains(r.targetMonth)) out.push_back(r);
  }
  return out;
}

// Falls back to the maximum of 24 instead of failing or clamping to the nearest bound: "6" gives
// 6, while "", "0", "-3", "25", "6x" and a number too large for int give 24. The end pointer check
// is what turns away "6x", since from_chars stops at the x and still reports success.
int parseHorizonMonths(std::string_view raw) {
  int n = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (raw.empty() || r.ec != std::errc() || r.ptr != raw.data() + raw.size() || n < 1 ||
      n > mlForecastLongTermMaxMonths) {
    return mlForecastLongTermMaxMonths;
  }
  return n;
}

void GetForecastShortTerm_HTTP(http::Context& c) {
  // Nothing is written here when the gate says no, so the answer is left to the gate. The same
  // holds for readOr500 below, and each failure must return at once to avoid a second answer.
  if (!requireOptedInForecast(c)) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  const Ctx ctx = requestCtx(c);
  auto meta = getForecastDailyMeta_DB(ctx, fbID);
  if (!readOr500(c, meta, "Error loading 2A forecast meta", fbID)) return;
  auto rows = getForecastDaily_DB(ctx, fbID);
  if (!readOr500(c, rows, "Error loading 2A forecast rows", fbID)) return;
  auto categories = getItemCategoryMap_DB(fbID);
  if (!readOr500(c, categories, "Error loading item categories for 2A forecast", fbID)) return;
  c.JSON(200, J{{"foodbank_id", fbID},
                {"meta", forecastMetaJSON(*meta)},
                {"items", buildDailyItemSeries(*rows, *categories)}});
}

void GetForecastLongTerm_HTTP(http::Context& c) {
  if (!requireOptedInForecast(c)) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  const int horizon = parseHorizonMonths(c.Query("months").value_or(""));
  const Ctx ctx = requestCtx(c);
  auto meta = getForecastMonthlyMeta_DB(ctx, fbID);
  if (!readOr500(c, meta, "Error loading 2B forecast meta", fbID)) return;
  auto rows = getForecastMonthlyItems_DB(ctx, fbID);
  if (!readOr500(c, rows, "Error loading 2B forecast rows", fbID)) return;
  auto categories = getItemCategoryMap_DB(fbID);
  if (!readOr500(c, categories, "Error loading item categories for 2B forecast", fbID)) return;
  // Total and items are both built from the cut rows, so the total covers exactly the months
  // listed under the items.
  const auto cut = capMonthlyRowsToHorizon(*rows, horizon);
  c.JSON(200, J{{"foodbank_id", fbID},
                {"meta", forecastMetaJSON(*meta)},
                {"horizon_months", horizon},
                {"total", buildMonthlyTotal(cut)},
                {"items", buildMonthlyItemSeries(cut, *categories)}});
}

}  // namespace forecasting
