// The permission check with its Redis hash cache, and the cache busts.
#include "accounts/permission_check.h"

#include <map>

#include <fmt/format.h>

#include "accounts/records/volunteer.h"
#include "base/clock.h"
#include "core/redis.h"
#include "database/database.h"
#include "database/rows.h"

namespace accounts {

// One hash holds all cached answers of a volunteer at a food bank, so a single DEL drops them
// together. bustAllFoodbankPermissionCache spells out the same prefix in its pattern; change both
// together.
std::string permissionCacheKey(int64_t fbID, int64_t volunteerID) {
  return fmt::format("foodbank:{}:permissions:vol:{}", fbID, volunteerID);
}

// The static is set up once, even under concurrent first calls. A failure is kept as well: it is
// printed once, and later calls return null without another attempt.
const metrics::Counter* getPermissionCacheCounter() {
  static const std::optional<metrics::Counter> counter = []() -> std::optional<metrics::Counter> {
    auto made = metrics::GetMeter("foodbank/cache")
                    .Int64Counter("permission.cache.lookups",
                                  "Number of permission cache lookups by result (hit or miss)");
    if (!made) {
      logging::Plain().Print(fmt::format("Failed to create permission cache counter: {}\n", made.error().message));
      return std::nullopt;
    }
    return *made;
  }();
  return counter ? &*counter : nullptr;
}

void recordPermissionCacheLookup(std::string_view result) {
  if (const auto* counter = getPermissionCacheCounter()) counter->Add(1, {{"result", result}});
}

// Counts hits itself but leaves misses to the callers, since a quiet check does not count them.
CacheLookup readPermissionCache(const logging::Context& ctx, core::RedisClient& client, const std::string& key,
                                PERMISSION_ID permission, const core::Reply* readAhead) {
  (void)ctx;
  // An error reply read ahead is what Do reports as a failure: both are "not found".
  auto reply = readAhead != nullptr ? base::Result<core::Reply>(*readAhead)
                                    : client.Do({"HGET", key, std::to_string(permission)});
  // Found stays false here, which sends the caller to the database; a Redis failure therefore
  // costs time but does not refuse anyone.
  if (!reply || reply->IsNil() || reply->IsError()) return {};
  recordPermissionCacheLookup("hit");
  return {reply->type == core::Reply::Type::String && reply->str == "1", true};
}

// Both commands go in one round trip. With NX, a field added 50 seconds after the hash was created
// lives 10 seconds more, so steady traffic cannot keep an old answer alive.
void writePermissionCache(const logging::Context& ctx, core::RedisClient& client, const std::string& key,
                          PERMISSION_ID permission, bool allowed) {
  // The expiry is an absolute time from the process clock (NX: only when none is set yet).
  const std::string expireAt = std::to_string(base::NowUnix() + permissionCacheTTL.count());
  auto replies = client.Pipeline()
                     .Add({"HSET", key, std::to_string(permission), allowed ? "1" : "0"})
                     .Add({"EXPIREAT", key, expireAt, "NX"})
                     .Exec();
  std::optional<base::Error> err;
  if (!replies) {
    err = replies.error();
  } else {
    // A pipeline that came back can still hold an error reply for a single command; the first one
    // is reported.
    for (const auto& r : *replies) {
      if (auto e = r.Err()) {
        err = std::move(e);
        break;
      }
    }
  }
  // Logged and not returned: the caller already has its answer from the database.
  if (err) logging::Error(ctx, "failed to write permission cache", "key", key, "perm_id", permission, "error", *err);
}

namespace {

// Steps after a cache miss: the member's group (kept in *group once found), the weighted sum, and
// the answer cached when the database gave one.
std::expected<bool, PermissionCheckError> answerFromDatabase(const logging::Context& ctx, const Volunteer& v,
                                                             int64_t fbID, PERMISSION_ID permission,
                                                             std::optional<int64_t>* group, core::RedisClient* redis,
                                                             const std::string& key) {
  std::optional<int64_t> groupID;
  // A volunteer found to have no group leaves *group empty, so the next miss looks it up again.
  if (group != nullptr && group->has_value()) {
    groupID = *group;
  } else {
    auto looked = v.getPermissionGroupAsPtr(fbID);
    if (!looked) return std::unexpected(PermissionCheckError{PermissionCheckStage::GroupLookup, looked.error()});
    groupID = *looked;
    if (group != nullptr) *group = groupID;
  }
  auto held = checkPermission_DB(v.ID, groupID, fbID, permission);
  if (!held) return std::unexpected(PermissionCheckError{PermissionCheckStage::DatabaseTest, held.error()});
  // Reached only with a real answer. Both failures return earlier, so a database error is not
  // cached as a refusal.
  if (redis != nullptr) writePermissionCache(ctx, *redis, key, permission, *held);
  return *held;
}

}  // namespace

std::expected<bool, PermissionCheckError> decidePermission(const logging::Context& ctx, const Volunteer& v,
                                                           int64_t fbID, PERMISSION_ID permission,
                                                           std::optional<int64_t>* group, bool quiet,
                                                           const core::Reply* cacheReadAhead) {
  // Kept for the whole function, because answerFromDatabase gets a bare pointer to the client,
  // null when there is none.
  auto redis = core::GetRedis();
  const std::string key = permissionCacheKey(fbID, v.ID);
  if (redis) {
    auto cached = readPermissionCache(ctx, *redis, key, permission, cacheReadAhead);
    if (cached.found) {
      if (!quiet) {
        logging::Debug(ctx, "permission cache hit", "volunteer_id", v.ID, "foodbank_id", fbID, "perm_id", permission);
      }
      return cached.held;
    }
  }
  if (!quiet) {
    logging::Debug(ctx, "permission cache miss", "volunteer_id", v.ID, "foodbank_id", fbID, "perm_id", permission);
    recordPermissionCacheLookup("miss");
  }
  return answerFromDatabase(ctx, v, fbID, permission, group, redis.get(), key);
}

// The account is loaded only after a miss, so a cached answer costs no database query. The caller
// gets the error without the stage at which it arose.
base::Result<bool> CheckVolunteerPermission(int64_t volunteerID, int64_t fbID, PERMISSION_ID permission) {
  auto ctx = logging::Context::Background();
  auto redis = core::GetRedis();
  const std::string key = permissionCacheKey(fbID, volunteerID);
  if (redis) {
    auto cached = readPermissionCache(ctx, *redis, key, permission);
    if (cached.found) {
      logging::Debug(ctx, "permission cache hit", "volunteer_id", volunteerID, "foodbank_id", fbID, "perm_id",
                     permission);
      return cached.held;
    }
  }
  logging::Debug(ctx, "permission cache miss", "volunteer_id", volunteerID, "foodbank_id", fbID, "perm_id",
                 permission);
  recordPermissionCacheLookup("miss");
  Volunteer v;
  // The ID must be set before refreshFromDB, which is given nothing else to find the volunteer by.
  v.ID = volunteerID;
  if (auto st = v.refreshFromDB(); !st) return base::Fail(st.error());
  // There is one check and so no group to carry over, hence the nullptr.
  auto held = answerFromDatabase(ctx, v, fbID, permission, nullptr, redis.get(), key);
  if (!held) return base::Fail(held.error().err);
  return *held;
}

// ---- Busts ---------------------------------------------------------------------------------------

namespace {

// One DEL per hash slot, so a cluster accepts every command.
base::Status deleteKeys(core::RedisClient& client, const std::vector<std::string>& keys) {
  // A Redis cluster refuses a DEL whose keys lie in different slots, and the keys of two
  // volunteers usually do. Without a cluster all keys go under slot 0 and into one DEL. Callers
  // must not pass an empty list, as DEL needs at least one key.
  std::map<int, std::vector<std::string>> bySlot;
  if (client.IsCluster()) {
    for (const auto& k : keys) bySlot[core::RedisKeySlot(k)].push_back(k);
  } else {
    bySlot[0] = keys;
  }
  for (const auto& [slot, group] : bySlot) {
    // Stops at the first failure; keys of the slots not yet reached stay until they expire.
    if (auto r = client.Del(group); !r) return base::Fail(r.error());
  }
  return {};
}

}  // namespace

// Without Redis there is nothing cached to drop. A key that does not exist is no error for DEL.
void bustVolunteerPermissionCache(int64_t fbID, int64_t volunteerID) {
  auto redis = core::GetRedis();
  if (!redis) return;
  const std::string key = permissionCacheKey(fbID, volunteerID);
  if (auto r = redis->Del({key}); !r) {
    logging::Error(logging::Context::Background(), "failed to bust volunteer permission cache", "key", key, "error",
                   r.error());
  }
}

void bustAllFoodbankPermissionCache(const logging::Context& ctx, int64_t fbID) {
  auto redis = core::GetRedis();
  if (!redis) return;
  // The colon after the id keeps food banks apart: the pattern for 7 does not match the keys of
  // 70.
  const std::string pattern = fmt::format("foodbank:{}:permissions:vol:*", fbID);
  auto keys = core::RedisGetKeysMatchingPattern(pattern, ctx);
  if (keys.err) {
    logging::Error(ctx, "failed to scan permission cache keys for bust", "pattern", pattern, "error", *keys.err);
    // Nothing is deleted after a failed scan; old answers then last until their hash expires, at
    // most 60 seconds after it was created.
    return;
  }
  if (keys.value.empty()) return;
  if (auto st = deleteKeys(*redis, keys.value); !st) {
    logging::Error(ctx, "failed to bust foodbank permission cache", "foodbank_id", fbID, "error", st.error());
  }
}

// Takes members of the group whatever their approval state, since busting a key that is not there
// does no harm.
constexpr std::string_view kSelectGroupMemberIDs =
    "SELECT volunteerID FROM volunteer_foodbanks WHERE foodbankID = ? AND permissionGroup = ?";

// Goes by the membership rows at the time of the call: a volunteer already moved out of the group
// is not among them and needs bustVolunteerPermissionCache.
void bustVolunteersInPermissionGroup(int64_t fbID, int64_t groupID) {
  auto ctx = logging::Context::Background();
  // Tested first to spare the query when there is no cache to clear.
  if (!core::GetRedis()) return;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) {
    logging::Error(ctx, "failed to get DB for permission group cache bust", "error", db.error());
    return;
  }
  auto rows = (*db)->Query(kSelectGroupMemberIDs, fbID, groupID);
  if (!rows) {
    logging::Error(ctx, "failed to query volunteers for permission group cache bust", "foodbank_id", fbID, "group_id",
                   groupID, "error", rows.error());
    return;
  }
  std::vector<int64_t> ids;
  // A row that does not scan is passed over; the others are still busted.
  (void)database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    int64_t id = 0;
    if (auto st = row.Scan(id); !st) {
      logging::Error(ctx, "failed to scan volunteerID during cache bust", "error", st.error());
      // Returning success keeps EachRow going to the next row.
      return {};
    }
    ids.push_back(id);
    return {};
  });
  bustPermissionCacheForVolunteers(fbID, ids);
}

void bustPermissionCacheForVolunteers(int64_t fbID, const std::vector<int64_t>& volunteerIDs) {
  // Also covers a group without members, and keeps an empty list from deleteKeys.
  if (volunteerIDs.empty()) return;
  auto redis = core::GetRedis();
  if (!redis) return;
  std::vector<std::string> keys;
  keys.reserve(volunteerIDs.size());
  for (int64_t id : volunteerIDs) keys.push_back(permissionCacheKey(fbID, id));
  if (auto st = deleteKeys(*redis, keys); !st) {
    logging::Error(logging::Context::Background(), "failed to bust permission cache for volunteers", "foodbank_id",
                   fbID, "error", st.error());
  }
}

}  // namespace accounts
