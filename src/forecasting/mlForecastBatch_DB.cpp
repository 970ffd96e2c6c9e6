// The batch's reads (opted-in food banks, promoted models) and the replacement of a food bank's
// stored forecasts, one transaction per table.
#include <fmt/format.h>

#include "database/database.h"
#include "forecasting/forecasting.h"

namespace forecasting {

// Looks up what a batch run needs on the read-only pool and swaps stored forecasts inside a
// transaction. Both replace functions hand replaceRows their delete statement, insert head,
// placeholder group and a binder that appends one row's arguments. Column list, placeholders and
// binder must agree in number and order, since values are matched by position alone. Stored rows
// also carry the registry id and regeneration number that the batch got from
// getPromotedModelRegistry_DB.
constexpr std::string_view kOptedInFoodbanksSQL = "SELECT id FROM foodbank WHERE ml_opt_in = 1 AND active = 1 ORDER BY id";

base::Result<std::vector<int64_t>> getOptedInFoodbankIDs_DB(const Ctx& ctx) {
  if (auto e = ctx.deadline.Err()) return base::Fail(*e);
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Query(kOptedInFoodbanksSQL);
  if (!rows) return std::unexpected(rows.error());
  std::vector<int64_t> out;
  while (rows->Next()) {
    int64_t id = 0;
    if (auto st = rows->Scan(id); !st) return std::unexpected(st.error());
    out.push_back(id);
  }
  return out;
}

// Several rows of a tier may be promoted at once; the one trained last wins.
constexpr std::string_view kPromotedModelSQL =
    "SELECT id, regeneration_number FROM model_registry WHERE model_tier = ? AND promoted_to_production = 1 "
    "ORDER BY training_date DESC LIMIT 1";

base::Result<std::optional<mlPromotedModel>> getPromotedModelRegistry_DB(const Ctx& ctx, std::string_view tier) {
  if (auto e = ctx.deadline.Err()) return base::Fail(*e);
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return std::unexpected(db.error());
  mlPromotedModel m;
  auto st = (*db)->QueryRow(kPromotedModelSQL, tier).Scan(m.registryID, m.regenerationNumber);
  if (!st) {
    // No promoted model is a successful empty answer, so a caller can tell it from a failed
    // lookup.
    if (st.error() == database::ErrNoRows) return std::optional<mlPromotedModel>{};
    return std::unexpected(st.error());
  }
  return std::optional<mlPromotedModel>{m};
}

namespace {

// "(g), (g), ..." for n rows.
std::string valueGroups(std::string_view group, size_t n) {
  std::string out;
  // Counts a separator for each group, two bytes more than needed: three 27-character groups
  // reserve 87 and use 85.
  out.reserve(n * (group.size() + 2));
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += group;
  }
  return out;
}

// Deletes, inserts chunk by chunk and commits; any failure rolls the whole replacement back.
template <class Row, class Bind>
base::Status replaceRows(const Ctx& ctx, std::string_view deleteSQL, std::string_view clearing, std::string_view insertHead,
                         std::string_view group, std::string_view inserting, int64_t fbID, const std::vector<Row>& rows,
                         Bind&& bind) {
  if (auto e = ctx.deadline.Err()) return base::Fail(*e);
  auto tx = database::GetTx();
  if (!tx) return std::unexpected(tx.error());
  // The delete runs even for an empty rows vector; the loop is then skipped and the commit leaves
  // the food bank without these rows.
  if (auto r = tx->Exec(deleteSQL, fbID); !r) {
    (void)tx->Rollback();
    return base::Fail(r.error().Wrap(clearing));
  }
  // Splitting the insert bounds the placeholders per statement, nine for each daily row. With a
  // chunk of 500, for example, 1200 rows would go in as 500, 500 and 200.
  for (size_t at = 0; at < rows.size(); at += mlForecastInsertChunkRows) {
    const size_t n = std::min(mlForecastInsertChunkRows, rows.size() - at);
    // Time can run out between chunks, and the rollback then undoes the delete as well.
    if (auto e = ctx.deadline.Err()) {
      (void)tx->Rollback();
      return base::Fail(e->Wrap(inserting));
    }
    // Starts empty for each chunk, because the arguments must match exactly the n groups in this
    // statement.
    database::Args args;
    for (size_t i = at; i < at + n; ++i) bind(args, rows[i]);
    if (auto r = tx->Exec(fmt::format("{}{}", insertHead, valueGroups(group, n)), args); !r) {
      (void)tx->Rollback();
      return base::Fail(r.error().Wrap(inserting));
    }
  }
  return tx->Commit();
}

}  // namespace

constexpr std::string_view kDeleteDailySQL = "DELETE FROM forecast_daily WHERE foodbank_id = ?";
// generated_at, which the metadata reads sort by, isn't listed, so its value has to come from the
// table itself.
constexpr std::string_view kInsertDailySQL =
    "INSERT INTO forecast_daily (foodbank_id, item_id, target_date, demand, supply, hunger_gap, shortfall_alert, "
    "model_registry_id, regeneration_number) VALUES ";

base::Status replaceForecastDaily_DB(const Ctx& ctx, int64_t fbID, int64_t registryID, int64_t regenerationNumber,
                                     const std::vector<forecastDailyRow>& rows) {
  return replaceRows(ctx, kDeleteDailySQL, "clearing forecast_daily: ", kInsertDailySQL, "(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     "inserting forecast_daily: ", fbID, rows, [&](database::Args& a, const forecastDailyRow& r) {
                       a.emplace_back(fbID);
                       a.emplace_back(r.itemID);
                       a.emplace_back(r.targetDate);
                       a.emplace_back(r.demand);
                       a.emplace_back(r.supply);
                       a.emplace_back(r.hungerGap);
                       // Bound as 1 or 0; getForecastDaily_DB turns any nonzero value back into
                       // true.
                       a.emplace_back(int64_t{r.shortfallAlert ? 1 : 0});
                       a.emplace_back(registryID);
                       a.emplace_back(regenerationNumber);
                     });
}

// Limited to the item grain, so rows of other grains for this food bank survive. The insert below
// and the monthly reads use the same literal.
constexpr std::string_view kDeleteMonthlySQL = "DELETE FROM forecast_monthly WHERE foodbank_id = ? AND grain = 'item'";
constexpr std::string_view kInsertMonthlySQL =
    "INSERT INTO forecast_monthly (foodbank_id, grain, ref_id, target_month, demand, supply, hunger_gap, "
    "model_registry_id, regeneration_number) VALUES ";

// The grain is a literal inside the group, so nine columns take eight bound values.
base::Status replaceForecastMonthly_DB(const Ctx& ctx, int64_t fbID, int64_t registryID, int64_t regenerationNumber,
                                       const std::vector<forecastMonthlyRow>& rows) {
  return replaceRows(ctx, kDeleteMonthlySQL, "clearing forecast_monthly: ", kInsertMonthlySQL,
                     "(?, 'item', ?, ?, ?, ?, ?, ?, ?)", "inserting forecast_monthly: ", fbID, rows,
                     [&](database::Args& a, const forecastMonthlyRow& r) {
                       a.emplace_back(fbID);
                       a.emplace_back(r.refID);
                       a.emplace_back(r.targetMonth);
                       a.emplace_back(r.demand);
                       a.emplace_back(r.supply);
                       a.emplace_back(r.hungerGap);
                       a.emplace_back(registryID);
                       a.emplace_back(regenerationNumber);
                     });
}

}  // namespace forecasting
