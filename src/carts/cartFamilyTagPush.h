#pragma once
// Pushes households' current cart tags into their open carts, each under the cart's edit lock.
// Household and tag changes call it; it runs in the caller's task, logs its failures and returns
// nothing.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/locks.h"
#include "observability/logging/logging.h"
#include "tags/family_tags.h"

namespace carts {

struct Cart;

// The push's own wait for the edit lock: it gives up rather than fail a user's request, but waits
// longer than one (about one second against about 90 ms).
inline constexpr std::chrono::seconds cartTagPushLockTTL{5};
inline constexpr int cartTagPushLockMaxRetries = 10;
inline constexpr std::chrono::milliseconds cartTagPushLockRetryDelay{100};

// Every open cart of the food bank.
void refreshFamilyTagsOnOpenCartsForFoodbank(const logging::Context& ctx, int64_t fbID);
// The open carts of the households whose ids are given (all of them when filter is empty).
void pushFamilyTagsToOpenCarts(const logging::Context& ctx, int64_t fbID, const std::optional<std::set<int64_t>>& filter);

// Household id -> GUIDs of its open carts; carts whose member has no stored household are
// resolved with one member query; carts with no resolvable household are left out.
std::map<int64_t, std::vector<std::string>> indexOpenCartsByFamily(const logging::Context& ctx, int64_t fbID,
                                                                   const std::vector<Cart>& carts);
// Member id -> household id for the members found (deleted ones included; read pool).
base::Result<std::map<int64_t, int64_t>> resolveFamilyIDsForMembers_DB(const std::vector<int64_t>& memberIDs);

// Locks, re-reads and, when the snapshot differs, writes one cart and sends "CartUpdate".
void pushFamilyTagsToCart(const logging::Context& ctx, int64_t fbID, int64_t familyID, const std::string& guid,
                          const std::vector<tags::CartFamilyTag>& snapshot);
// The cart's edit lock for holder -1: up to 11 tries 100 ms apart. A key that vanished between the
// set and the read-back counts as a failed try.
base::Result<core::HolderLock> acquireCartLockForPush(const std::string& guid);

// Equal when both lists hold the same tags in the same positions.
bool sameCartFamilyTags(const std::vector<tags::CartFamilyTag>& a, const std::vector<tags::CartFamilyTag>& b);

}  // namespace carts
