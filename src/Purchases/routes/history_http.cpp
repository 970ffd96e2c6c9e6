// The price history of one item: every receipt line in a period, or aggregates per day, month or
// year.
#include "Purchases/purchases.h"
#include "Purchases/routes/routes.h"
#include "base/clock.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "http/http.h"
#include "inventory/routes/route_steps.h"
#include "observability/logging/logging.h"

namespace Purchases {

namespace {
void answerError(http::Context& c, int status, const logging::Msg& msg, std::string_view text) {
  logging::Error(c.Ctx(), msg);
  c.AbortWithStatusJSON(status, nlohmann::ordered_json{{"error", text}});
}

// The query value when present (even empty), else the default; nothing when it does not parse.
std::optional<int64_t> timeParam(const http::Context& c, std::string_view name, int64_t fallback) {
  auto v = c.Query(name);
  if (!v) return fallback;
  auto n = core::parseDecimalInt64(*v);
  if (!n) return std::nullopt;
  return *n;
}
}  // namespace

void HandleGetItemHistory(http::Context& c) {
  auto name = core::getContextObject<std::string>(c, inventory::kItemNameKey);
  if (!name) {
    logging::Error(c.Ctx(), "Item name not found in context");
    c.AbortWithStatus(400);
    return;
  }
  auto itemID = core::getContextObject<int64_t>(c, inventory::kItemIDKey);
  if (!itemID || *itemID <= 0) {
    logging::Error(c.Ctx(), "Invalid item ID", "item_id", itemID ? *itemID : int64_t{0});
    c.AbortWithStatusJSON(400, nlohmann::ordered_json{{"error", "invalid item ID"}});
    return;
  }
  const int64_t now = base::NowUnix();
  auto start = timeParam(c, "start", oneMonthBefore(now));
  if (!start) return answerError(c, 400, "Invalid start time", "invalid start time");
  auto end = timeParam(c, "end", now);
  if (!end) return answerError(c, 400, "Invalid end time", "invalid end time");
  auto lines = GetPurchaseHistory(core::RequestFoodbankID(c), *itemID, *start, *end);
  if (!lines) return answerError(c, 500, "Failed to get purchase history", "failed to get purchase history");
  if (lines->empty()) {
    c.Status(204);
    return;
  }
  const std::string grouping = c.Query("grouping").value_or("");
  if (!grouping.empty()) {
    auto grouped = groupPurchaseHistory(*lines, grouping, *name);
    // An unknown grouping leaves nothing, answered as null.
    c.JSON(200, grouped.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(grouped));
    return;
  }
  for (auto& e : *lines) e.ItemName = *name;
  c.JSON(200, nlohmann::ordered_json(*lines));
}

}  // namespace Purchases
