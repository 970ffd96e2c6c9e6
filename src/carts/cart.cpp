// The cart record's JSON form, its status text and the loading of its food bank.
#include "carts/cart.h"

#include <date/date.h>

#include "base/rfc3339.h"
#include "families/family.h"
#include "foodbanks/foodbank.h"

namespace carts {
void to_json(nlohmann::ordered_json& j, const ItemInCart& i) {
  j = nlohmann::ordered_json::object();
  j["itemID"] = i.ItemID;
  if (i.Item) j["item"] = *i.Item;
  j["qty"] = i.Qty;
  j["point_history_id"] = i.PointHistoryID;
}

void to_json(nlohmann::ordered_json& j, const Cart& c) {
  j = nlohmann::ordered_json::object();
  if (!c.CartGUID.empty()) j["cartGUID"] = c.CartGUID;
  j["memberID"] = c.MemberID;
  if (c.Member) j["member"] = *c.Member;
  j["items"] = c.Items ? nlohmann::ordered_json(*c.Items) : nlohmann::ordered_json(nullptr);
  j["bags"] = c.Bags;
  if (c.VolunteerID) j["volunteerID"] = *c.VolunteerID;
  j["created"] = base::FormatRFC3339Nano(c.Created);
  if (c.FirstItemAddedAt) j["firstItemAddedAt"] = base::FormatRFC3339Nano(*c.FirstItemAddedAt);
  j["onlineOrder"] = c.OnlineOrder;
  if (c.FoodbankInitiatedReorder) j["foodbankInitiatedReorder"] = true;
  j["status"] = c.Status;
  if (c.WeightOverrideKG) j["weightOverrideKG"] = *c.WeightOverrideKG;
  if (c.AppointmentID) j["appointmentID"] = *c.AppointmentID;
  if (!c.Fulfillment.empty()) j["fulfillment"] = c.Fulfillment;
}

std::string cartStatusString(int64_t status) {
  switch (status) {
    case CART_STATUS_SHOPPING: return "Shopping In Progress";
    case CART_STATUS_SUBMITTED: return "Order Submitted";
    case CART_STATUS_PACKING: return "Packing In Progress";
    case CART_STATUS_PACKED: return "Order Packed";
    case CART_STATUS_OUT_FOR_DELIVERY: return "Out of Delivery";
    case CART_STATUS_READY_FOR_PICKUP: return "Ready For Pickup";
    default: return "Unknown";
  }
}

std::string Cart::GetStatusString() const { return cartStatusString(Status); }

base::Status Cart::LoadFoodBank() {
  if (!Member) {
    auto m = families::getMemberByID_DB(MemberID, /*includeDeleted=*/true);
    if (!m) return base::Fail(m.error());
    Member = std::make_shared<families::Member>(std::move(*m));
  }
  if (!Member->Family) {
    auto f = families::getFamilyByID_DB(Member->FamilyID);
    if (!f) return base::Fail(f.error());
    Member->Family = std::make_shared<families::Family>(std::move(*f));
  }
  auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), Member->Family->FBID);
  if (!fb) return base::Fail(fb.error());
  FoodBank = std::make_shared<foodbanks::FoodBank>(std::move(*fb));
  return {};
}

}  // namespace carts
