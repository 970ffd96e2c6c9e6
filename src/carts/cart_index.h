#pragma once
// The indexes beside the cart values, so that nothing scans Redis keys: per food bank the set of
// open cart GUIDs and the set of soft-deleted ones, and per member the hint naming the active cart.
// The two sets were once stored as a string holding a JSON array; every script turns such a value
// into a set in place first. All keys carry the food bank's {carts:N} hash tag.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/redis.h"

namespace carts {

inline constexpr std::chrono::hours deletedCartIndexTTL{25};
inline constexpr std::chrono::hours memberCartIndexTTL{24};

std::string activeCartIndexKey(int64_t fbID);
std::string deletedCartIndexKey(int64_t fbID);
std::string memberCartIndexKey(int64_t fbID, int64_t memberID);

// What the legacy conversion at the start of every index script did.
struct indexConversion {
  bool Failed = false;  // the legacy text did not decode into an array and was discarded
  int64_t Skipped = 0;  // legacy entries that were not non-empty strings
  int64_t Restored = 0;  // legacy entries added to the set
  bool occurred() const { return Failed || Skipped > 0 || Restored > 0; }
};

// The open-cart set.
base::Result<std::vector<std::string>> GetCartIDsForFoodbank(int64_t fbID);
base::Status AddCartIDToFoodbank(int64_t fbID, const std::string& guid);
base::Status RemoveCartIDFromFoodbank(int64_t fbID, const std::string& guid);
base::Status RemoveCartIDsFromFoodbank(int64_t fbID, const std::vector<std::string>& guids);

// The deleted-cart set (25 hours to live from the last add).
base::Result<std::vector<std::string>> getDeletedCartIDsForFoodbank(int64_t fbID);
base::Status addDeletedCartIDForFoodbank(int64_t fbID, const std::string& guid);
base::Status removeDeletedCartIDs(int64_t fbID, const std::vector<std::string>& guids);

// The member hint: only a hint, so these never fail their caller (they log and carry on).
void setActiveCartForMember(int64_t fbID, int64_t memberID, const std::string& guid);
void clearActiveCartForMember(int64_t fbID, int64_t memberID);
// The GUID, or empty when there is none or it cannot be read.
std::string getActiveCartHintForMember(int64_t fbID, int64_t memberID);

// Shared internals, visible to the tests.
// The process-wide client, or an error when no Redis address is set.
base::Result<std::shared_ptr<core::RedisClient>> cartRedis();
base::Result<std::vector<std::string>> readCartIndex(int64_t fbID, const std::string& key);
base::Status addToCartIndex(int64_t fbID, const std::string& key, std::chrono::milliseconds ttl,
                            const std::vector<std::string>& guids);
base::Status removeFromCartIndex(int64_t fbID, const std::string& key, const std::vector<std::string>& guids);
indexConversion parseIndexConversion(const core::Reply& element);
void logIndexConversion(int64_t fbID, const std::string& key, const indexConversion& c);

}  // namespace carts
