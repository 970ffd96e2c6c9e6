#pragma once
// Checkout of a volunteer-shopped cart, and the deletion, restore and listing of deleted carts.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "carts/cart.h"

namespace families {
struct Family;
}
namespace http {
class Context;
}

namespace carts {

// GET /api/:fbID/cart/checkout/:cartID
void checkoutCart_HTTP(http::Context& c);
// The receipt e-mail to the cart's member, from a background task; failures go to the plain log.
void SendEmailReceipt(Cart& cart, const families::Family& family, double pointsBefore, double pointsAfter);
// Audits a checkout by someone other than the volunteer who shopped the cart.
void auditThirdPartyCheckout(http::Context& c, int64_t fbID, const Cart& cart, std::optional<int64_t> shopper,
                             int64_t checkoutVolunteerID);
// Drops the cart's weight override in memory unless the food bank allows overrides.
void clearWeightOverrideIfFeatureDisabled(const http::Context& c, Cart& cart);

// DELETE /api/:fbID/cart/:cartID
void DeleteCart_HTTP(http::Context& c);
// GET /api/:fbID/cart/deleted
void GetDeletedCarts_HTTP(http::Context& c);
// POST /api/:fbID/cart/:cartID/restore
void RestoreCart_HTTP(http::Context& c);

// One entry of the deleted-cart listing.
struct DeletedCartResponse {
  std::string CartGUID;
  int64_t MemberID = 0;
  std::string MemberName;
  int64_t ItemCount = 0;
  std::optional<int64_t> DeletedAt;
  std::optional<int64_t> DeletedByVolunteerID;
  std::string DeletedByName;
  std::optional<int64_t> ExpiresAt;
};
void to_json(nlohmann::ordered_json& j, const DeletedCartResponse& r);

// The volunteer's "First Last", loaded at most once per listing; empty when it cannot be loaded.
std::string resolveVolunteerName(http::Context& c, int64_t volunteerID, std::map<int64_t, std::string>& cache);

}  // namespace carts
