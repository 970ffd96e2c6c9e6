#pragma once
// The permission check every tenant route passes, its short-lived Redis cache and the functions
// that drop cached answers after permissions change.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/records/permissions.h"
#include "base/error.h"
#include "core/request_params.h"
#include "observability/logging/logging.h"
#include "observability/metrics/metrics.h"

namespace core {
class RedisClient;
struct Reply;
}
namespace http {
class Context;
}

namespace accounts {

struct Volunteer;

inline constexpr std::chrono::seconds permissionCacheTTL{60};

// "foodbank:<fb>:permissions:vol:<volunteer>", a hash of permission id -> "1" (held) or "0".
std::string permissionCacheKey(int64_t fbID, int64_t volunteerID);

// Held and found; a missing key or field and any Redis failure are "not found".
struct CacheLookup {
  bool held = false;
  bool found = false;
};
// readAhead: the reply of that HGET, already read (nullptr: ask Redis).
CacheLookup readPermissionCache(const logging::Context& ctx, core::RedisClient& client, const std::string& key,
                                PERMISSION_ID permission, const core::Reply* readAhead = nullptr);
// Writes the field and, when the hash has no expiry yet, lets it expire 60 seconds from now, so a
// hash lives 60 seconds from the write that created it whatever is written into it later.
void writePermissionCache(const logging::Context& ctx, core::RedisClient& client, const std::string& key,
                          PERMISSION_ID permission, bool allowed);

// The lookup counter "permission.cache.lookups", made on first use; null when making it failed.
const metrics::Counter* getPermissionCacheCounter();
// Counts one cache lookup by result ("hit" or "miss").
void recordPermissionCacheLookup(std::string_view result);

void bustVolunteerPermissionCache(int64_t fbID, int64_t volunteerID);
void bustAllFoodbankPermissionCache(const logging::Context& ctx, int64_t fbID);
void bustVolunteersInPermissionGroup(int64_t fbID, int64_t groupID);
void bustPermissionCacheForVolunteers(int64_t fbID, const std::vector<int64_t>& volunteerIDs);

// How a check failed, so that each caller can answer as it must.
enum class PermissionCheckStage { GroupLookup, DatabaseTest, AccountLoad };
struct PermissionCheckError {
  PermissionCheckStage stage;
  base::Error err;
};

// The answer for one volunteer at one food bank, from the cache or else the database (and then
// cached). group carries the volunteer's group between calls for one volunteer: it is looked up at
// the first miss and kept once found. quiet leaves out the hit/miss log lines and the miss count.
// cacheReadAhead: the cache's HGET reply for this key and permission, already read.
std::expected<bool, PermissionCheckError> decidePermission(const logging::Context& ctx, const Volunteer& v,
                                                           int64_t fbID, PERMISSION_ID permission,
                                                           std::optional<int64_t>* group, bool quiet = false,
                                                           const core::Reply* cacheReadAhead = nullptr);

// For a volunteer outside any request (the event hub's stream filter).
base::Result<bool> CheckVolunteerPermission(int64_t volunteerID, int64_t fbID, PERMISSION_ID permission);

// ---- Request-side checks -------------------------------------------------------------------------
// The signed-in volunteer of the request (core::RequestVolunteer), or none
// after answering 400 and stopping the chain.
std::shared_ptr<Volunteer> getVolunteerObjectForRequst(http::Context& c);

// Middlewares: pass when held, else abort with the bare status.
void CheckPermission(http::Context& c, PERMISSION_ID permission);

// The cache read of a route's first permission check, sent in the default-food-bank step's round
// trip. The route's first CheckPermission teaches which permission that is (per method and route
// pattern, from the latest request that had one); on later requests the step reads it ahead and
// the first check takes the reply instead of asking Redis.
// The permission this route's first check asked for before, if any.
std::optional<PERMISSION_ID> firstCheckedPermission(const http::Context& c);
// The route a read-ahead is learnt for: the method and the route pattern ("GET /api/:fbID/x").
std::string readAheadRoute(const http::Context& c);
// Marks the request as one whose first check teaches its route, and leaves that check the reply of
// the HGET of key and permission (nothing: none was read, or its round trip failed).
void leavePermissionReadAhead(http::Context& c, std::string key, std::optional<PERMISSION_ID> permission,
                              std::optional<core::Reply> reply);
// Placed before a food bank's time-zone change.
void checkPermissionUpdateTimezone(http::Context& c);
void CheckPermissions(http::Context& c, bool hasAny, const std::vector<PERMISSION_ID>& permissions);
void CheckEmployeeAccess(http::Context& c);
// Inside handlers: never abort the request themselves.
base::Result<bool> HasPermission(http::Context& c, PERMISSION_ID permission);
bool volunteerHasPermission(http::Context& c, PERMISSION_ID permission);

}  // namespace accounts
