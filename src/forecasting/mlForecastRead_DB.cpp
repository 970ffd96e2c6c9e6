// The reads of the stored forecasts: the run's model, the rows with their item names, and each
// item's category.
#include "database/database.h"
#include "forecasting/forecasting.h"
#include "inventory/inventory.h"

namespace forecasting {

namespace {

// Loads stored forecasts, with the metadata and the rows of each table fetched by separate
// queries. This helper finishes both metadata reads: it scans five columns in the order the two
// SQL texts select them and turns a missing row into a successful empty result, so a food bank
// without a forecast differs from a failed query. The score may be null and stays optional. The
// row readers return lists sorted by item and date, empty if nothing is stored, and the category
// map is built from the inventory module's groups.
base::Result<std::optional<forecastMeta>> scanForecastMeta(database::Row row) {
  forecastMeta m;
  database::TimePoint generated, trained;
  std::optional<double> score;
  auto st = row.Scan(generated, m.regenerationNumber, m.modelTier, trained, score);
  if (!st) {
    if (st.error() == database::ErrNoRows) return std::optional<forecastMeta>{};
    return std::unexpected(st.error());
  }
  m.generatedAt = std::chrono::time_point_cast<base::Clock::duration>(generated);
  m.trainingDate = std::chrono::time_point_cast<base::Clock::duration>(trained);
  m.holdoutMAPEScore = score;
  return std::optional<forecastMeta>{m};
}

// Fails on an expired deadline before asking for the pool; getItemCategoryMap_DB takes no context
// and has no such check.
base::Result<database::DB*> readPoolFor(const Ctx& ctx) {
  if (auto e = ctx.deadline.Err()) return base::Fail(*e);
  return database::GetDB(/*readOnly=*/true);
}

}  // namespace

// Rows are grouped by regeneration and model details, and the group written last wins. MAX is
// needed because rows of one run may carry different times: 02:00:01 and 02:00:04 give 02:00:04.
// The inner join drops rows whose registry entry is gone.
constexpr std::string_view kDailyMetaSQL =
    "SELECT MAX(d.generated_at) AS latest, d.regeneration_number, r.model_tier, r.training_date, r.holdout_mape_score "
    "FROM forecast_daily d JOIN model_registry r ON r.id = d.model_registry_id WHERE d.foodbank_id = ? "
    "GROUP BY d.regeneration_number, r.model_tier, r.training_date, r.holdout_mape_score ORDER BY latest DESC LIMIT 1";

base::Result<std::optional<forecastMeta>> getForecastDailyMeta_DB(const Ctx& ctx, int64_t fbID) {
  auto db = readPoolFor(ctx);
  if (!db) return std::unexpected(db.error());
  return scanForecastMeta((*db)->QueryRow(kDailyMetaSQL, fbID));
}

// The grain filter keeps other kinds of monthly rows from deciding which run is the latest.
constexpr std::string_view kMonthlyMetaSQL =
    "SELECT MAX(m.generated_at) AS latest, m.regeneration_number, r.model_tier, r.training_date, r.holdout_mape_score "
    "FROM forecast_monthly m JOIN model_registry r ON r.id = m.model_registry_id "
    "WHERE m.foodbank_id = ? AND m.grain = 'item' "
    "GROUP BY m.regeneration_number, r.model_tier, r.training_date, r.holdout_mape_score ORDER BY latest DESC LIMIT 1";

base::Result<std::optional<forecastMeta>> getForecastMonthlyMeta_DB(const Ctx& ctx, int64_t fbID) {
  auto db = readPoolFor(ctx);
  if (!db) return std::unexpected(db.error());
  return scanForecastMeta((*db)->QueryRow(kMonthlyMetaSQL, fbID));
}

// The left join keeps a forecast whose item no longer exists, and COALESCE spares the scan a null
// name. The order puts an item's days together, oldest first.
constexpr std::string_view kDailyRowsSQL =
    "SELECT d.item_id, COALESCE(i.name, ''), DATE_FORMAT(d.target_date, '%Y-%m-%d'), d.demand, d.supply, d.hunger_gap, "
    "d.shortfall_alert FROM forecast_daily d LEFT JOIN items i ON i.id = d.item_id WHERE d.foodbank_id = ? "
    "ORDER BY d.item_id, d.target_date";

base::Result<std::vector<forecastDailyReadRow>> getForecastDaily_DB(const Ctx& ctx, int64_t fbID) {
  auto db = readPoolFor(ctx);
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Query(kDailyRowsSQL, fbID);
  if (!rows) return std::unexpected(rows.error());
  std::vector<forecastDailyReadRow> out;
  while (rows->Next()) {
    forecastDailyReadRow r;
    int64_t alert = 0;
    if (auto st = rows->Scan(r.itemID, r.itemName, r.targetDate, r.demand, r.supply, r.hungerGap, alert); !st) {
      return std::unexpected(st.error());
    }
    r.shortfallAlert = alert != 0;
    out.push_back(std::move(r));
  }
  return out;
}

// Cuts the stored first of the month back to year and month: 2025-03-01 reads as 2025-03.
constexpr std::string_view kMonthlyRowsSQL =
    "SELECT m.ref_id, COALESCE(i.name, ''), DATE_FORMAT(m.target_month, '%Y-%m'), m.demand, m.supply, m.hunger_gap "
    "FROM forecast_monthly m LEFT JOIN items i ON i.id = m.ref_id WHERE m.foodbank_id = ? AND m.grain = 'item' "
    "ORDER BY m.ref_id, m.target_month";

base::Result<std::vector<forecastMonthlyReadRow>> getForecastMonthlyItems_DB(const Ctx& ctx, int64_t fbID) {
  auto db = readPoolFor(ctx);
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Query(kMonthlyRowsSQL, fbID);
  if (!rows) return std::unexpected(rows.error());
  std::vector<forecastMonthlyReadRow> out;
  while (rows->Next()) {
    forecastMonthlyReadRow r;
    if (auto st = rows->Scan(r.itemID, r.itemName, r.targetMonth, r.demand, r.supply, r.hungerGap); !st) {
      return std::unexpected(st.error());
    }
    out.push_back(std::move(r));
  }
  return out;
}

// An item in several groups gets the name of the one with the lowest ID, so the list order doesn't
// matter: groups 12 and 4 give the name of 4. Items with an empty list are left out.
base::Result<std::map<int64_t, std::string>> getItemCategoryMap_DB(int64_t fbID) {
  auto groups = inventory::getGroupsForItemsInFB_DB(fbID);
  if (!groups) return std::unexpected(groups.error());
  std::map<int64_t, std::string> out;
  for (const auto& [itemID, list] : *groups) {
    const inventory::ItemGroup* best = nullptr;
    for (const auto& g : list) {
      if (best == nullptr || g.ID < best->ID) best = &g;
    }
    if (best != nullptr) out[itemID] = best->Name;
  }
  return out;
}

}  // namespace forecasting
