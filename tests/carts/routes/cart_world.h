#pragma once
// A small fixture for the cart route tests: a food bank with a signed-in staff member, households
// with a member, catalogue items with barcodes, bundles, carts opened through the real route, and
// direct reads and edits of the stored cart JSON in Redis (old timestamps instead of sleeps).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/rfc3339.h"
#include "core/redis.h"
#include "support/fixture.h"
#include "support/http_client.h"

namespace cartfixture {

using nlohmann::ordered_json;

// Permission ids of the cart routes.
inline constexpr int64_t kCheckout = 31, kCreate = 42, kGet = 43, kDelete = 44, kUpdate = 45, kWeight = 84;

inline std::string cartKey(int64_t fb, const std::string& guid) { return fmt::format("foodbank:{{carts:{}}}:{}", fb, guid); }
inline std::string openSetKey(int64_t fb) { return fmt::format("foodbank:{{carts:{}}}:list", fb); }
inline std::string lockKey(const std::string& guid) { return "foodbank:cartLocks:" + guid; }

inline core::Reply redis(std::vector<std::string> args) {
  auto r = core::GetRedis()->Do(std::move(args));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : core::Reply{};
}

// The stored cart, or null when its key is gone.
inline ordered_json storedCart(int64_t fb, const std::string& guid) {
  auto r = redis({"GET", cartKey(fb, guid)});
  return r.IsNil() ? ordered_json() : ordered_json::parse(r.str);
}
// Rewrites the stored cart keeping its time to live.
template <class F>
void patchCart(int64_t fb, const std::string& guid, F change) {
  ordered_json j = storedCart(fb, guid);
  ASSERT_FALSE(j.is_null()) << guid;
  change(j);
  redis({"SET", cartKey(fb, guid), j.dump(), "KEEPTTL"});
}
inline int64_t pttl(const std::string& key) { return redis({"PTTL", key}).integer; }
inline bool inOpenSet(int64_t fb, const std::string& guid) {
  return redis({"SISMEMBER", openSetKey(fb), guid}).integer == 1;
}
// RFC 3339 text of a time some seconds before now (UTC).
inline std::string secondsAgo(int64_t s) {
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                             std::chrono::seconds(s));
}

struct Member {
  int64_t family = 0;
  int64_t id = 0;
  std::string email;
};

class RouteWorld {
 public:
  // The cart permissions are refused by default; the staff member holds the given ones.
  RouteWorld(const fixture::World& w, std::initializer_list<int64_t> permissions) : w_(w), t_(w.tenant(permissions)) {
    w_.denyByDefault(t_.fb, {kCheckout, kCreate, kGet, kDelete, kUpdate, kWeight});
  }

  const fixture::World& world() const { return w_; }
  int64_t fb() const { return t_.fb; }
  const fixture::Volunteer& staff() const { return t_.staff; }

  // A household with one member (e-mail alerts on when an address is given).
  Member member(const std::string& email = "", std::string lastName = "Home") const {
    Member m;
    m.family = w_.household(fb(), {.lastName = std::move(lastName)});
    m.email = email;
    m.id = w_.exec("INSERT INTO `{s}`.members (FirstName, FamilyID, email, emailAlerts) VALUES ('Ada', ?, ?, ?)", m.family,
                   email, email.empty() ? 0 : 1);
    return m;
  }
  // A live item of the food bank (or another one) with one barcode.
  int64_t item(const std::string& barcode, double points = 1, int64_t fbID = 0, bool deleted = false) const {
    const int64_t id = w_.exec("INSERT INTO `{s}`.items (fbID, name, pointValue, deletedAt) VALUES (?, ?, ?, ?)",
                               fbID ? fbID : fb(), "Item " + barcode, points, deleted ? 1 : 0);
    if (!barcode.empty()) w_.exec("INSERT INTO `{s}`.item_barcodes (item_id, barcode) VALUES (?, ?)", id, barcode);
    return id;
  }
  int64_t bundle(const std::string& barcode, const std::string& name,
                 std::vector<std::pair<int64_t, int64_t>> lines) const {
    const int64_t id =
        w_.exec("INSERT INTO `{s}`.bundles (fbID, bundleBarcode, name) VALUES (?, ?, ?)", fb(), barcode, name);
    for (auto [item, qty] : lines) {
      w_.exec("INSERT INTO `{s}`.bundle_items (bundleID, itemID, quantity) VALUES (?, ?, ?)", id, item, qty);
    }
    return id;
  }

  // A request to /api/<fb><path> as the staff member (or with another session).
  testsupport::HttpResponse call(std::string_view method, const std::string& path, const fixture::Body& body = {},
                                 const std::string& session = "") const {
    return fixture::Client(w_.port(), session.empty() ? t_.staff.session : session)
        .call(method, fmt::format("/api/{}{}", fb(), path), body);
  }
  // The member's cart through the creation route.
  std::string openCart(int64_t memberID) const {
    auto r = call("GET", fmt::format("/cart/new/{}", memberID));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

 private:
  const fixture::World& w_;
  fixture::Tenant t_;
};

}  // namespace cartfixture
