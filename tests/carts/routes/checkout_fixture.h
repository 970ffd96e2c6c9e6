#pragma once
// What the checkout, delete and cleaner tests build: households with a member and a balance, items,
// and carts written straight into Redis with the timestamps a test needs (an old last update
// instead of a sleep), on the real binary's schema.
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/rfc3339.h"
#include "carts/cart.h"
#include "carts/cart_index.h"
#include "core/redis.h"
#include "families/family.h"
#include "support/fixture.h"

namespace cartstest {

using namespace std::chrono_literals;

inline std::string newGUID() {
  static std::mt19937_64 rng{std::random_device{}()};
  const uint64_t a = rng(), b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff, (b >> 48) & 0xfff,
                     b & 0xffffffffffffULL);
}

struct Household {
  int64_t family = 0;
  int64_t member = 0;
  std::string email;
};

class CartWorld {
 public:
  explicit CartWorld(const fixture::World& w) : w_(w) {}

  // A household with one member (e-mail alerts on unless said) and a balance.
  Household household(int64_t fb, double points, bool emailAlerts = true, std::string email = {}) const {
    Household h;
    // Made refreshed, in the insert itself, so that no server's reset pass (each runs one at start)
    // counts the household due and sets its balance to its quota while a test shops. A pass that
    // read the row between an insert and a later refresh would still claim the period and reset it.
    h.family = w_.exec(
        "INSERT INTO `{s}`.family (fbID, LastName, PointsAvailable, lastPointRefresh) VALUES (?, 'Shopper', ?, "
        "UNIX_TIMESTAMP())",
        fb, points);
    h.email = email.empty() ? fmt::format("{}@example.org", fixture::uniqueName("member")) : email;
    h.member = w_.exec("INSERT INTO `{s}`.members (FirstName, FamilyID, emailAlerts, email) VALUES ('Mia', ?, ?, ?)",
                       h.family, emailAlerts ? 1 : 0, h.email);
    return h;
  }
  int64_t item(int64_t fb, const std::string& name, double points, int64_t stock, bool tracked) const {
    return w_.exec(
        "INSERT INTO `{s}`.items (fbID, name, pointValue, currentInventory, autoTrackInventory) VALUES (?, ?, ?, ?, ?)",
        fb, name, points, stock, tracked ? 1 : 0);
  }
  double balance(int64_t family) const {
    return static_cast<double>(w_.count("SELECT CAST(PointsAvailable AS SIGNED) FROM `{s}`.family WHERE id = ?", family));
  }
  int64_t stock(int64_t item) const { return w_.count("SELECT currentInventory FROM `{s}`.items WHERE id = ?", item); }
  int64_t orders(const std::string& guid) const {
    return w_.count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE cartUUID = ?", guid);
  }

  // A cart of the member as a volunteer left it: the lines, the shopper and the last line write
  // `ago`; stored with `ttl` to live and listed as open.
  struct CartSpec {
    std::vector<std::pair<int64_t, int64_t>> lines;  // item, quantity
    std::optional<int64_t> shopper;
    std::chrono::seconds ago = 600s;
    bool online = false;
    int64_t status = 0;
    bool reorder = false;
    bool submitted = false;
    std::optional<int64_t> deletedAt;
    std::optional<int64_t> recoveredFrom;
    std::chrono::milliseconds ttl = 24h;
    bool open = true;
  };
  carts::Cart cart(const Household& h, const CartSpec& spec) const {
    carts::Cart c;
    c.CartGUID = newGUID();
    c.MemberID = h.member;
    auto m = std::make_shared<families::Member>();
    m->ID = h.member;
    m->FamilyID = h.family;
    m->FirstName = "Mia";
    c.Member = m;
    c.Items.emplace();
    for (auto [item, qty] : spec.lines) c.Items->push_back(carts::ItemInCart{.ItemID = item, .Qty = qty});
    c.VolunteerID = spec.shopper;
    c.Created = base::Now() - spec.ago - 60s;
    c.LastUpdated = base::Now() - spec.ago;
    if (!spec.lines.empty()) c.FirstItemAddedAt = c.Created;
    c.OnlineOrder = spec.online;
    c.Status = spec.status;
    c.FoodbankInitiatedReorder = spec.reorder;
    c.Submitted = spec.submitted;
    c.DeletedAt = spec.deletedAt;
    c.RecoveredFromOrderID = spec.recoveredFrom;
    return c;
  }
  std::string put(int64_t fb, const carts::Cart& c, const CartSpec& spec) const {
    auto redis = core::GetRedis();
    EXPECT_TRUE(core::RedisInsertObject(carts::cartKey(fb, c.CartGUID), logging::Context::Background(), redis, c,
                                        spec.ttl));
    if (spec.open) {
      EXPECT_TRUE(carts::AddCartIDToFoodbank(fb, c.CartGUID));
    }
    return c.CartGUID;
  }
  std::string put(int64_t fb, const Household& h, const CartSpec& spec) const { return put(fb, cart(h, spec), spec); }

  // What Redis holds for the cart now.
  nlohmann::ordered_json stored(int64_t fb, const std::string& guid) const {
    auto text = core::GetRedis()->Get(carts::cartKey(fb, guid));
    return text ? nlohmann::ordered_json::parse(*text) : nlohmann::ordered_json();
  }
  int64_t pttl(int64_t fb, const std::string& guid) const {
    auto r = core::GetRedis()->Do({"PTTL", carts::cartKey(fb, guid)});
    return r ? r->integer : -3;
  }
  bool isOpen(int64_t fb, const std::string& guid) const { return inSet(carts::activeCartIndexKey(fb), guid); }
  bool isDeleted(int64_t fb, const std::string& guid) const { return inSet(carts::deletedCartIndexKey(fb), guid); }

  // Whole seconds from the cart's last scan, as stored, to the given time: what the server reads
  // off its clock while it serves the cart lies between this at the test's reading before the
  // request and at its reading after it.
  int64_t secondsSinceScan(int64_t fb, const std::string& guid, base::TimePoint at) const {
    const auto last = base::ParseRFC3339Nano(stored(fb, guid).value("lastUpdated", ""));
    EXPECT_TRUE(last) << guid;
    return last ? std::chrono::duration_cast<std::chrono::seconds>(at - *last).count() : -1;
  }

 private:
  bool inSet(const std::string& key, const std::string& guid) const {
    auto r = core::GetRedis()->Do({"SISMEMBER", key, guid});
    return r && r->integer == 1;
  }
  const fixture::World& w_;
};

}  // namespace cartstest
