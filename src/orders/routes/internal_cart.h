#pragma once
// The steps the internal ordering routes share (create, read, lines, submit, delete).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "carts/cart.h"
#include "carts/cart_locks.h"
#include "http/http.h"

namespace orders {

// The food bank and member every request names (the create body: fbID, memberID).
struct InternalCartScope {
  int64_t FBID = 0;
  int64_t MemberID = 0;
};
void from_json(const nlohmann::ordered_json& j, InternalCartScope& r);

// One input line of a line replacement.
struct internalCartItemInput {
  int64_t ItemID = 0;
  int64_t Qty = 0;
};

// fbID and memberID from the query; 400 "fbID and memberID are required" answered when either is
// not above 0.
std::optional<InternalCartScope> internalCartScopeFromQuery(http::Context& c);
// The member's live cart under the food bank (rebuilt from the mirror when expired); the refusal
// answered otherwise (400 no id, 404 missing or deleted, 403 another member's or a foreign member).
std::optional<carts::Cart> loadInternalCartForMember(http::Context& c, int64_t fbID, int64_t memberID,
                                                     const std::string& guid);
// 200 with the cart as stored in Redis.
void respondWithInternalCart(http::Context& c, int64_t fbID, const std::string& guid);
// The input lines merged by item (first appearance, capped at 999) with their items; a bad input
// answered 400 and the "invalid cart items" error (isInvalidCartItems), other errors unanswered.
base::Result<std::vector<carts::ItemInCart>> hydrateInternalCartItems(http::Context& c, int64_t fbID,
                                                                      const std::vector<internalCartItemInput>& input);
bool isInvalidCartItems(const base::Error& e);

// The cart lock as the internal holder (-1, 5 s), released when the value goes; 500 or 409 answered
// when it cannot be had.
using InternalCartLock = carts::CartLockRelease;
std::optional<InternalCartLock> lockInternalCart(http::Context& c, const std::string& guid, std::string_view action);

// The group /internal/order (behind requiresClientOrderInternalSecret).
void RegisterInternalOrderRoutes(http::RouterGroup& g);

}  // namespace orders
