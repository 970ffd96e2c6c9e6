// GET /api/:fbID/packing: the online orders and staff reorders still to pack or hand over, due now
// and booked for later.
#include <nlohmann/json.hpp>

#include "accounts/records/permissions.h"
#include "accounts/permission_check.h"
#include "carts/cart.h"
#include "core/abort.h"
#include "core/request_state.h"
#include "orders/lists/cart_lists.h"
#include "orders/routes/pack_list.h"

namespace orders {

void CheckPermissionGetPackingList(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_VIEW_PACKING_LISTS);
}

void GetPackList_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto open = carts::GetCartsForFoodbankNew(fbID);
  if (!open) return core::AbortLogged(c, 500, "Error getting carts for pack list", "error", open.error(), "foodbank_id", fbID);
  auto all = mergeOnlineOrdersIntoCartList(fbID, std::move(*open));
  std::vector<carts::Cart> listed;
  listed.reserve(all.size());
  for (auto& cart : all) {
    if (onPackList(cart)) listed.push_back(std::move(cart));
  }
  auto [due, later] = splitPackList(decorateCartsWithAppointments(c.Ctx(), fbID, std::move(listed)));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["due"] = nlohmann::ordered_json::array();
  for (const auto& cart : due) out["due"].push_back(cart);
  out["not_yet_due"] = nlohmann::ordered_json::array();
  for (const auto& cart : later) out["not_yet_due"].push_back(cart);
  c.JSON(200, out);
}

}  // namespace orders
