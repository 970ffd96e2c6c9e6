// The open-cart set, the deleted-cart set and the member hint, with the three one-key scripts that
// read and change the sets after converting a legacy JSON-array value in place.
#include "carts/cart_index.h"

#include <fmt/format.h>

#include "observability/logging/logging.h"

namespace carts {
namespace {

// Turns a legacy string value (a JSON array of GUIDs, or null) into a set at the same key, keeping
// its expiry; reports {failed, skipped, restored}.
constexpr std::string_view kConvertLegacyIndex = R"lua(
local function convert(key)
  local failed, skipped, restored = 0, 0, 0
  if redis.call('TYPE', key).ok == 'string' then
    local raw = redis.call('GET', key)
    local ttl = redis.call('PTTL', key)
    redis.call('DEL', key)
    local ok, decoded = pcall(cjson.decode, raw)
    if ok and type(decoded) == 'table' then
      for _, v in ipairs(decoded) do
        if type(v) == 'string' and #v > 0 then
          redis.call('SADD', key, v)
          restored = restored + 1
        else
          skipped = skipped + 1
        end
      end
    elseif ok and decoded == cjson.null then
      -- an empty list written as JSON
    else
      failed = 1
    end
    if ttl > 0 and redis.call('EXISTS', key) == 1 then
      redis.call('PEXPIRE', key, ttl)
    end
  end
  return {failed, skipped, restored}
end
)lua";

// The conversion and the read are one script, so no client sees the key between its DEL and the
// SADDs. The reply is {outcome, members}.
const core::Script& cartIndexReadScript() {
  static const core::Script s(std::string(kConvertLegacyIndex) + R"lua(
local outcome = convert(KEYS[1])
return {outcome, redis.call('SMEMBERS', KEYS[1])}
)lua");
  return s;
}

// ARGV[1]: the expiry in milliseconds (0 leaves it as it is); ARGV[2..]: GUIDs.
const core::Script& cartIndexAddScript() {
  // convert must come first, since SADD on a legacy string value fails with WRONGTYPE. A positive
  // expiry is set anew on the whole set with each add, not per GUID.
  static const core::Script s(std::string(kConvertLegacyIndex) + R"lua(
local outcome = convert(KEYS[1])
if #ARGV >= 2 then
  redis.call('SADD', KEYS[1], unpack(ARGV, 2))
end
local ttl = tonumber(ARGV[1])
if ttl and ttl > 0 then
  redis.call('PEXPIRE', KEYS[1], ttl)
end
return {outcome}
)lua");
  return s;
}

const core::Script& cartIndexRemoveScript() {
  // SREM ignores GUIDs that are not in the set, so removing one twice does no harm; Redis drops
  // the key with its last member.
  static const core::Script s(std::string(kConvertLegacyIndex) + R"lua(
local outcome = convert(KEYS[1])
if #ARGV >= 1 then
  redis.call('SREM', KEYS[1], unpack(ARGV))
end
return {outcome}
)lua");
  return s;
}

// Used for error messages; the last return covers a value outside the enum.
std::string_view replyTypeName(const core::Reply& r) {
  switch (r.type) {
    case core::Reply::Type::Nil: return "nil";
    case core::Reply::Type::Status: return "status";
    case core::Reply::Type::Error: return "error";
    case core::Reply::Type::Integer: return "integer";
    case core::Reply::Type::String: return "string";
    case core::Reply::Type::Array: return "array";
  }
  return "unknown";
}

void logConversionFromWrite(int64_t fbID, const std::string& key, const core::Reply& reply) {
  // The change itself is done by now, so a reply of another shape is just not logged.
  if (reply.type != core::Reply::Type::Array || reply.elements.empty()) return;
  logIndexConversion(fbID, key, parseIndexConversion(reply.elements[0]));
}

// The shared path of adds and removals: key becomes KEYS[1], args become ARGV from index 1. A
// failed run comes back as the status, while the conversion outcome is only logged.
base::Status runWrite(int64_t fbID, const std::string& key, const core::Script& script,
                      const std::vector<std::string>& args) {
  auto client = cartRedis();
  if (!client) return base::Fail(client.error());
  auto reply = script.Run(**client, {key}, args);
  if (!reply) return base::Fail(reply.error());
  logConversionFromWrite(fbID, key, *reply);
  return {};
}

}  // namespace

// The doubled braces print single ones: food bank 5 gives "foodbank:{carts:5}:list". Redis Cluster
// hashes only the part in braces, so a food bank's sets, hints and carts share one slot.
std::string activeCartIndexKey(int64_t fbID) { return fmt::format("foodbank:{{carts:{}}}:list", fbID); }
std::string deletedCartIndexKey(int64_t fbID) { return fmt::format("foodbank:{{carts:{}}}:deleted", fbID); }
std::string memberCartIndexKey(int64_t fbID, int64_t memberID) {
  return fmt::format("foodbank:{{carts:{}}}:member:{}", fbID, memberID);
}

// Turns a missing client into an error, so whoever gets a value can dereference it unchecked.
base::Result<std::shared_ptr<core::RedisClient>> cartRedis() {
  auto client = core::GetRedis();
  if (!client) return base::Fail("redis: no client (redis address not set)", "redis");
  return client;
}

// Reads {failed, skipped, restored}: {0, 1, 3} means one entry dropped and three kept. A reply of
// another shape gives the default value, not an error.
indexConversion parseIndexConversion(const core::Reply& element) {
  indexConversion c;
  if (element.type != core::Reply::Type::Array || element.elements.size() < 3) return c;
  const auto& e = element.elements;
  c.Failed = e[0].type == core::Reply::Type::Integer && e[0].integer == 1;
  if (e[1].type == core::Reply::Type::Integer) c.Skipped = e[1].integer;
  if (e[2].type == core::Reply::Type::Integer) c.Restored = e[2].integer;
  return c;
}

// One line per conversion at the level of its worst outcome: an undecodable payload is an error,
// dropped entries are a warning, the rest is information.
void logIndexConversion(int64_t fbID, const std::string& key, const indexConversion& c) {
  if (!c.occurred()) return;
  const auto ctx = logging::Context::Background();
  if (c.Failed) {
    logging::Error(ctx, "cart index payload could not be decoded and was discarded", "foodbank_id", fbID,
                   "index_key", key, "conversion_failed", true, "ids_restored", c.Restored, "ids_skipped", c.Skipped);
  } else if (c.Skipped > 0) {
    logging::Warn(ctx, "cart index converted with unusable entries dropped", "foodbank_id", fbID, "index_key", key,
                  "ids_restored", c.Restored, "ids_skipped", c.Skipped);
  } else {
    logging::Info(ctx, "cart index converted from legacy JSON array to a set", "foodbank_id", fbID, "index_key", key,
                  "ids_restored", c.Restored);
  }
}

base::Result<std::vector<std::string>> readCartIndex(int64_t fbID, const std::string& key) {
  auto client = cartRedis();
  if (!client) return base::Fail(client.error());
  // Reading can write: the first read of a legacy key converts it, so the script cannot run on a
  // read-only replica.
  auto reply = cartIndexReadScript().Run(**client, {key}, {});
  if (!reply) return base::Fail(reply.error());
  // Anything but an array counts as length 0 and fails below with the same message.
  const size_t length = reply->type == core::Reply::Type::Array ? reply->elements.size() : 0;
  if (length < 2) return base::Fail(fmt::format("unexpected cart index read reply of length {}", length));
  logIndexConversion(fbID, key, parseIndexConversion(reply->elements[0]));
  const core::Reply& members = reply->elements[1];
  if (members.type != core::Reply::Type::Array) {
    return base::Fail(fmt::format("unexpected cart index members reply of type {}", replyTypeName(members)));
  }
  std::vector<std::string> out;
  out.reserve(members.elements.size());
  for (const auto& m : members.elements) {
    // The order is whatever SMEMBERS gives, so callers must not rely on it.
    if (m.type == core::Reply::Type::String) out.push_back(m.str);
  }
  return out;
}

base::Status addToCartIndex(int64_t fbID, const std::string& key, std::chrono::milliseconds ttl,
                            const std::vector<std::string>& guids) {
  // An empty list stops here; the script would otherwise still renew the expiry of the set when
  // ttl is positive.
  if (guids.empty()) return {};
  std::vector<std::string> args;
  args.reserve(guids.size() + 1);
  // The expiry takes the first slot, and the script adds GUIDs from the second on.
  args.push_back(std::to_string(ttl.count()));
  args.insert(args.end(), guids.begin(), guids.end());
  return runWrite(fbID, key, cartIndexAddScript(), args);
}

base::Status removeFromCartIndex(int64_t fbID, const std::string& key, const std::vector<std::string>& guids) {
  if (guids.empty()) return {};
  return runWrite(fbID, key, cartIndexRemoveScript(), guids);
}

base::Result<std::vector<std::string>> GetCartIDsForFoodbank(int64_t fbID) {
  return readCartIndex(fbID, activeCartIndexKey(fbID));
}
// The 0 sets no expiry on the open set; GUIDs whose carts have expired are pruned by
// GetCartsForFoodbankNew.
base::Status AddCartIDToFoodbank(int64_t fbID, const std::string& guid) {
  return addToCartIndex(fbID, activeCartIndexKey(fbID), std::chrono::milliseconds{0}, {guid});
}
base::Status RemoveCartIDFromFoodbank(int64_t fbID, const std::string& guid) {
  return removeFromCartIndex(fbID, activeCartIndexKey(fbID), {guid});
}
base::Status RemoveCartIDsFromFoodbank(int64_t fbID, const std::vector<std::string>& guids) {
  return removeFromCartIndex(fbID, activeCartIndexKey(fbID), guids);
}

base::Result<std::vector<std::string>> getDeletedCartIDsForFoodbank(int64_t fbID) {
  return readCartIndex(fbID, deletedCartIndexKey(fbID));
}
// Each deletion renews the life of the whole set, so it lasts deletedCartIndexTTL from the latest
// one.
base::Status addDeletedCartIDForFoodbank(int64_t fbID, const std::string& guid) {
  return addToCartIndex(fbID, deletedCartIndexKey(fbID), deletedCartIndexTTL, {guid});
}
base::Status removeDeletedCartIDs(int64_t fbID, const std::vector<std::string>& guids) {
  return removeFromCartIndex(fbID, deletedCartIndexKey(fbID), guids);
}

// The hint is best effort: a failure is logged and not returned, because GetCartForMemeber falls
// back to scanning the open carts. An empty GUID is ignored.
void setActiveCartForMember(int64_t fbID, int64_t memberID, const std::string& guid) {
  if (guid.empty()) return;
  auto client = cartRedis();
  base::Status st;
  if (!client) {
    st = base::Fail(client.error());
  } else if (auto r = (*client)->Set(memberCartIndexKey(fbID, memberID), guid, {.ttl = memberCartIndexTTL}); !r) {
    st = base::Fail(r.error());
  }
  if (!st) {
    logging::Warn(logging::Context::Background(), "Failed to update member cart index", "error", st.error(),
                  "foodbank_id", fbID, "member_id", memberID, "cart_guid", guid);
  }
}

// Removes the member's hint without looking which cart it names; if that was another open cart,
// the next lookup finds it by scanning.
void clearActiveCartForMember(int64_t fbID, int64_t memberID) {
  auto client = cartRedis();
  base::Status st;
  if (!client) {
    st = base::Fail(client.error());
  } else if (auto r = (*client)->Del({memberCartIndexKey(fbID, memberID)}); !r) {
    st = base::Fail(r.error());
  }
  // A nil reply means there was nothing to clear and is not worth a warning.
  if (!st && !core::IsNil(st.error())) {
    logging::Warn(logging::Context::Background(), "Failed to clear member cart index", "error", st.error(),
                  "foodbank_id", fbID, "member_id", memberID);
  }
}

// Empty for no hint and for a failed read alike, so callers must take it as "unknown" and not as
// "no cart".
std::string getActiveCartHintForMember(int64_t fbID, int64_t memberID) {
  auto client = cartRedis();
  // From the master: the cart creation that follows another one's must see its hint.
  base::Result<std::string> r = client ? (*client)->GetFromMaster(memberCartIndexKey(fbID, memberID))
                                       : base::Result<std::string>(base::Fail(client.error()));
  if (r) return *r;
  if (!core::IsNil(r.error())) {
    logging::Warn(logging::Context::Background(), "Failed to read member cart index; falling back to a full scan",
                  "error", r.error(), "foodbank_id", fbID, "member_id", memberID);
  }
  return {};
}

}  // namespace carts
