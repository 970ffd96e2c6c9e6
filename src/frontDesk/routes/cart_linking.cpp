// Linking a member's cart to an appointment at check-in, at a walk-in or when a guest booking is
// bound: an online order awaiting pickup for the pickup and delivery kinds, else an in-person cart
// that is reused or created already naming the appointment.
#include "carts/cart.h"
#include "carts/cart_events.h"
#include "carts/ops/cartCreate.h"
#include "frontDesk/queue.h"
#include "frontDesk/routes/board.h"

namespace frontDesk {

cartLinkResult linkCartForCheckIn(const logging::Context& ctx, foodbanks::FoodBank& fb,
                                  appointments::Appointment& appt, const appointments::AppointmentType* type,
                                  std::optional<int64_t> /*volunteerID*/) {
  // The volunteer is not handed on: the cart subsystem's creation takes none.
  const int64_t fbID = fb.ID;
  if (!appt.MemberID || type == nullptr || !type->UsesCart) return {};
  if (appt.CartUUID && !appt.CartUUID->empty()) return {*appt.CartUUID, {}};

  if (type->Kind == "order_pickup" || type->Kind == "delivery") {
    auto found = findOnlineCartForMember(ctx, fbID, appt);
    if (!found) {
      logging::Error(ctx, "Failed to look for an online cart at check-in", "error", found.error(), "foodbank_id", fbID,
                     "appointment_id", appt.ID);
    } else if (found->cart) {
      if (auto st = attachCartToAppointment(ctx, fbID, appt, *found->cart, found->cartGUID); st) {
        return {found->cartGUID, {}};
      } else {
        logging::Error(ctx, "Failed to attach online cart to appointment", "error", st.error(), "foodbank_id", fbID,
                       "appointment_id", appt.ID, "cart_uuid", found->cartGUID);
      }
    }
    // A cart is never made for an order that was not placed.
    return {"", {std::string(kWarningNoOnlineCart)}};
  }

  auto made = carts::createCartForMemberLinked(ctx, fbID, *appt.MemberID, &appt);
  if (!made) {
    logging::Error(ctx, "Failed to create a cart at check-in", "error", made.error(), "foodbank_id", fbID,
                   "appointment_id", appt.ID, "member_id", *appt.MemberID);
    return {"", {std::string(kWarningCartNotCreated)}};
  }
  if (made->Created) {
    if (auto st = setAppointmentCartUUID_DB(fbID, appt.ID, made->GUID); st) {
      appt.CartUUID = made->GUID;
    } else {
      logging::Error(ctx, "Failed to record the new cart on the appointment", "error", st.error(), "foodbank_id", fbID,
                     "appointment_id", appt.ID, "cart_uuid", made->GUID);
    }
    notifyCartChanged(fbID, carts::kEventCartCreated, made->GUID);
    return {made->GUID, {}};
  }
  auto existing = carts::GetCartByID(fbID, made->GUID);
  if (!existing) {
    logging::Error(ctx, "Failed to load the member's existing cart at check-in", "error", existing.error(),
                   "foodbank_id", fbID, "appointment_id", appt.ID, "cart_uuid", made->GUID);
    return {"", {std::string(kWarningCartNotCreated)}};
  }
  if (auto st = attachCartToAppointment(ctx, fbID, appt, *existing, made->GUID); !st) {
    logging::Error(ctx, "Failed to attach existing cart to appointment", "error", st.error(), "foodbank_id", fbID,
                   "appointment_id", appt.ID, "cart_uuid", made->GUID);
    return {"", {std::string(kWarningCartNotCreated)}};
  }
  notifyCartChanged(fbID, carts::kEventCartUpdate, made->GUID);
  return {made->GUID, {}};
}

}  // namespace frontDesk
