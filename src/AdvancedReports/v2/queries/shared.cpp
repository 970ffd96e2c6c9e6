// Configuration reading, the previous period and the order rows that every flow query shares.
#include <fmt/format.h>

#include "AdvancedReports/v2/queries/queries.h"
#include "base/quote.h"

namespace queries {

base::Result<nlohmann::json> decodeConfig(std::string_view config, std::string_view prefix) {
  if (config.empty()) return nlohmann::json::object();
  auto j = nlohmann::json::parse(config, nullptr, false);
  if (j.is_discarded()) return base::Fail(fmt::format("{}the configuration is not valid JSON", prefix), "json");
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) return base::Fail(fmt::format("{}the configuration is not a JSON object", prefix), "json");
  return j;
}

base::Result<std::string> configText(const nlohmann::json& cfg, std::string_view key, std::string_view def,
                                     std::string_view prefix) {
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return std::string(def);
  if (!it->is_string()) {
    return base::Fail(fmt::format("{}field {} is not a string", prefix, base::Quoted(key)), "json");
  }
  const auto& s = it->get_ref<const std::string&>();
  return s.empty() ? std::string(def) : s;
}

base::Result<std::vector<std::string>> configTexts(const nlohmann::json& cfg,
                                                   std::initializer_list<configTextField> fields,
                                                   std::string_view prefix) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    auto v = configText(cfg, f.key, f.def, prefix);
    if (!v) return base::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

namespace {
// The number in a read's first row; 0 when it has none.
base::Result<double> firstNumber(database::Row row, std::string_view prefix) {
  double v = 0;
  auto st = row.Scan(v);
  if (!st && !st.error().Is(database::ErrNoRows.kind)) return base::Fail(st.error().Wrap(prefix));
  return st ? v : 0.0;
}
}  // namespace

base::Result<double> singleNumber(database::DB& db, const std::string& sql, const database::Args& args,
                                  std::string_view prefix) {
  return firstNumber(db.QueryRow(sql, args), prefix);
}

base::Result<database::Rows> queryWindow(database::DB& db, const std::string& sql,
                                         const families::PointHistoryWindow& window, database::Args args) {
  return families::queryPointHistoryWindow(db, sql, window, std::move(args));
}

base::Result<double> windowNumber(database::DB& db, const std::string& sql, const families::PointHistoryWindow& window,
                                  database::Args args, std::string_view prefix) {
  auto rows = families::queryPointHistoryWindow(db, sql, window, std::move(args));
  if (!rows) return base::Fail(rows.error().Wrap(prefix));
  return firstNumber(database::Row(std::move(*rows)), prefix);
}

families::PointHistoryWindow ordersWindow(int64_t fbID, const helpers::ZonedTime& start,
                                          const helpers::ZonedTime& end) {
  return {fbID, unixSeconds(start), unixSeconds(end)};
}

base::Result<std::optional<bool>> configBool(const nlohmann::json& cfg, std::string_view key, std::string_view prefix) {
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return std::optional<bool>{};
  if (!it->is_boolean()) return base::Fail(fmt::format("{}field {} is not a boolean", prefix, base::Quoted(key)), "json");
  return std::optional<bool>(it->get<bool>());
}

base::Result<std::optional<int64_t>> configInteger(const nlohmann::json& cfg, std::string_view key,
                                                   std::string_view prefix) {
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return std::optional<int64_t>{};
  if (!it->is_number_integer()) {
    return base::Fail(fmt::format("{}field {} is not an integer", prefix, base::Quoted(key)), "json");
  }
  // A whole number beyond the signed range reads as the largest one.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return std::optional<int64_t>(INT64_MAX);
  }
  return std::optional<int64_t>(it->get<int64_t>());
}

int64_t unixSeconds(const helpers::ZonedTime& t) {
  return std::chrono::floor<std::chrono::seconds>(t.instant).time_since_epoch().count();
}

std::pair<helpers::ZonedTime, helpers::ZonedTime> priorPeriod(const helpers::ZonedTime& start,
                                                              const helpers::ZonedTime& end) {
  const auto d = end.instant - start.instant;
  return {helpers::ZonedTime{start.instant - d, start.zone}, helpers::ZonedTime{end.instant - d, end.zone}};
}

const std::string& orderSelectionSQL() {
  // Point resets carry no member; a deleted household's orders leave every report. The window is
  // read by the orders' own (food bank, time) index, then the households those orders name, so a
  // month's report costs the month's orders, not every household of the food bank.
  static const std::string sql =
      "ph.foodbankID = ? AND ph.time BETWEEN ? AND ? AND hh.fbID = ph.foodbankID AND ph.memberID IS NOT NULL "
      "AND hh.deleted_at IS NULL";
  return sql;
}

const std::string& ordersFromSQL() {
  static const std::string sql =
      "FROM pointHistoryWindow ph JOIN family hh ON hh.id = ph.familyID WHERE " + orderSelectionSQL();
  return sql;
}

const std::string& orderRowsSQL() {
  // Grouped per order, so that an override replaces the weight of its own order's lines only.
  // Lines of items deleted since still count, at the item's weight of today.
  static const std::string sql =
      "SELECT ph.id, ph.familyID, ph.time, "
      "CASE WHEN ph.weightOverrideKG IS NOT NULL THEN ph.weightOverrideKG ELSE SUM(it.weightKG * th.qty) END "
      "AS weight_kg, "
      "COALESCE(SUM(th.qty), 0) AS item_count "
      "FROM pointHistoryWindow ph "
      "JOIN family hh ON hh.id = ph.familyID "
      "LEFT JOIN transaction_history th ON th.pointHistoryID = ph.id "
      "LEFT JOIN items it ON it.id = th.itemID "
      "WHERE " + orderSelectionSQL() + " GROUP BY ph.id, ph.familyID, ph.time, ph.weightOverrideKG";
  return sql;
}

}  // namespace queries
