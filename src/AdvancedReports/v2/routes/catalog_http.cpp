// The catalogue listing for a food bank, and the preview of one entry on its last 30 days.
#include <fmt/format.h>

#include "AdvancedReports/v2/routes/request_bodies.h"
#include "AdvancedReports/v2/routes/routes.h"
#include "base/clock.h"
#include "core/abort.h"
#include "core/request_state.h"

namespace AdvancedReportsV2 {

// The list passes through three helpers before it is answered: compliance keys are filled in on
// the full list, the filter takes that list over, and the appointment options go only into the
// entries that were kept.
void GetCatalog_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto entries = GetEnabledCatalogComponents();
  if (!entries) {
    return core::AbortLogged(c, 500, "Error loading catalog components", "module", kModule, "error", entries.error());
  }
  injectComplianceMetricKeys(c.Ctx(), *entries, fbID);
  // The filter receives the vector by move, so entries must not be read after this line;
  // everything below works on shown.
  auto shown = filterAppointmentComponents(std::move(*entries), fbID);
  injectAppointmentTypeOptions(c.Ctx(), shown, fbID);
  // All three lists are created up front, so a kind with no entries is still answered as [] and
  // not as a missing key.
  nlohmann::ordered_json out{{"charts", nlohmann::ordered_json::array()},
                             {"kpis", nlohmann::ordered_json::array()},
                             {"tables", nlohmann::ordered_json::array()}};
  for (const auto& e : shown) {
    // Category picks the list: an entry with 2 lands in "kpis". A value outside 1 to 3, such as 4,
    // gives a null bucket and the entry is left out without an error.
    const char* bucket = e.Category == 1 ? "charts" : e.Category == 2 ? "kpis" : e.Category == 3 ? "tables" : nullptr;
    if (bucket != nullptr) out[bucket].push_back(catalogJSON(e));
  }
  c.JSON(200, out);
}

void GetCatalogPreview_HTTP(http::Context& c) {
  auto id = pathID(c, "id");
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto entry = GetCatalogComponentByID(*id);
  if (!entry) {
    if (entry.error().Is(database::ErrNoRows.kind)) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error loading catalog component for preview", "module", kModule, "catalog_id",
                             *id, "error", entry.error());
  }
  // The injectors work on a vector, so the single entry is wrapped in one. The reference e points
  // into it, so the vector must neither grow nor be moved from while e is in use.
  std::vector<CatalogComponent> one{std::move(*entry)};
  injectComplianceMetricKeys(c.Ctx(), one, fbID);
  injectAppointmentTypeOptions(c.Ctx(), one, fbID);
  const CatalogComponent& e = one.front();

  std::string config = e.DefaultProperties;
  if (auto q = c.Query("config"); q && !q->empty()) {
    // With exceptions switched off, bad JSON comes back as a discarded value. A query text like
    // {"a" is therefore ignored and the entry's default stays, while valid text replaces the
    // default as a whole and is not merged with it.
    if (!nlohmann::json::parse(*q, nullptr, false).is_discarded()) config = *q;
  }
  const queries::QueryFunc* query = queries::findQuery(e.QueryKey);
  if (query == nullptr) {
    return core::AbortLogged(c, 500, "No query registered for catalog component", "module", kModule, "query_key",
                             e.QueryKey);
  }
  // The clock is read once, so both ends of the period derive from the same instant and the same
  // zone.
  const helpers::ZonedTime now{std::chrono::time_point_cast<std::chrono::nanoseconds>(base::Now()), foodbankZone(fbID)};
  auto start = applyOffset(now, TimeRangeOffset{.value = -30, .unit = "day", .snap = ""});
  if (!start) return c.AbortWithStatus(500);
  auto reportDB = database::GetReportDB();
  if (!reportDB) {
    return core::AbortLogged(c, 500, "Error getting report DB for preview", "module", kModule, "error",
                             reportDB.error());
  }
  auto rows = (*query)(c.Ctx(), **reportDB, fbID, helpers::ZonedTime{*start, now.zone}, now, config);
  if (!rows) {
    return core::AbortLogged(c, 500, "Query error during catalog preview", "module", kModule, "query_key", e.QueryKey,
                             "error", rows.error());
  }
  const bool flows = isFlowingQueryKey(e.QueryKey);
  // Flowing queries keep all their rows, and the others are cut by the limit helper using the
  // chosen config. The answer carries the same flag as "flows".
  queries::ReportRows data = flows ? std::move(*rows) : applyResultLimit(std::move(*rows), config);
  auto built = buildComponentData(e, data, e.Name, config);
  if (!built && built.error().Is(kUnknownCategory)) {
    return c.AbortWithStatusJSON(400, {{"error", built.error().message}});
  }
  if (!built) {
    return core::AbortLogged(c, 500, "Builder error during catalog preview", "module", kModule, "query_key", e.QueryKey,
                             "error", built.error());
  }
  // The builder returns JSON text; parsing it embeds the data as an object and not as a quoted
  // string.
  c.JSON(200, {{"catalog", catalogJSON(e)}, {"data", nlohmann::ordered_json::parse(*built)}, {"flows", flows}});
}

}  // namespace AdvancedReportsV2
