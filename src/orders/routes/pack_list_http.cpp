// GET /api/:fbID/packing: the online orders and staff reorders still to pack or hand over, due now
// and booked for later.
#include "accounts/records/permissions.h"
#include "accounts/permission_check.h"
#include "carts/cart.h"
#include "core/abort.h"
#include "core/request_state.h"
#include "http/json_text.h"
#include "inventory/items_json.h"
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
  // Written straight to text: the carts with their members, households and items are the bulk of
  // the answer.
  std::string out;
  out.reserve(64 + (due.size() + later.size()) * 4096);
  http::JSONWriter w(out);
  inventory::ItemJSONTexts items;  // the food bank's carts hold the same items again and again
  w.BeginObject();
  w.Key("due").BeginArray();
  for (const auto& cart : due) carts::writeCartJSON(w, cart, items);
  w.EndArray();
  w.Key("not_yet_due").BeginArray();
  for (const auto& cart : later) carts::writeCartJSON(w, cart, items);
  w.EndArray();
  w.EndObject();
  c.JSONText(200, out);
}

}  // namespace orders
