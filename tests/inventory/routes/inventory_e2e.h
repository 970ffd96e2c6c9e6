#pragma once
// Shared set-up of the item and stock suites: each suite a world of its own with its server, a food
// bank with a signed-in staff member holding the item and stock permissions, and small helpers for
// calls and rows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fixture.h"
#include "support/http_client.h"

namespace invtest {

using fixture::uniqueName;
using Json = nlohmann::ordered_json;

// Permission ids of the routes under test.
inline constexpr int64_t kGetAllItems = 27, kUpdateItemInventory = 28, kEditItem = 29, kDeleteItem = 30,
                         kManageItemGroups = 67, kViewInventoryDashboard = 80, kManagePackDefinitions = 88,
                         kManageInventoryMode = 89, kManagePartnerRequesters = 90;

struct Answer {
  int status = 0;
  std::string body;
  Json json;  // the body parsed with its key order, null when it is not JSON
  std::optional<std::string> contentType;
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    if (json.is_object()) {
      for (auto it = json.begin(); it != json.end(); ++it) out.push_back(it.key());
    }
    return out;
  }
};

inline Answer callOn(uint16_t port, const std::string& method, const std::string& target, const std::string& session,
                     const std::optional<Json>& body = std::nullopt) {
  testsupport::HttpRequest req{.method = method, .target = target, .headers = {{"auth", session}}};
  if (body) {
    req.body = body->dump();
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto r = testsupport::httpDo(port, req, 30000);
  EXPECT_TRUE(r) << method << " " << target;
  if (!r) return {};
  Answer a{.status = r->status, .body = r->body, .contentType = r->header("Content-Type")};
  a.json = Json::parse(r->body, nullptr, false);
  if (a.json.is_discarded()) a.json = nullptr;
  return a;
}

struct Staff {
  int64_t fb = 0;
  int64_t id = 0;
  std::string session;
};

template <fixture::WorldName world_name>
class InventorySuite : public fixture::WorldTest<world_name, fixture::Server::suite> {
 protected:
  using Base = fixture::WorldTest<world_name, fixture::Server::suite>;
  using Base::world;

  static uint16_t port() { return world().port(); }

  // A food bank in the given mode with a staff member holding the item and stock permissions.
  Staff staffAt(const std::string& mode = "SIMPLE", std::vector<int64_t> perms = {}) {
    Staff s;
    s.fb = world().foodbank({.name = uniqueName("Stock FB ")});
    world().exec("UPDATE `{s}`.foodbank SET inventory_mode = ? WHERE id = ?", mode, s.fb);
    s.id = addMember(s.fb, perms.empty() ? std::vector<int64_t>{kGetAllItems, kUpdateItemInventory, kEditItem,
                                                                 kDeleteItem, kManageItemGroups, kViewInventoryDashboard,
                                                                 kManagePackDefinitions, kManageInventoryMode}
                                         : perms,
                     &s.session);
    return s;
  }
  int64_t addMember(int64_t fb, const std::vector<int64_t>& perms, std::string* session) {
    fixture::Volunteer v = world().volunteer({.userName = uniqueName("stock"), .first = "Sam", .last = "Stock"});
    world().membership(v.id, fb);
    for (int64_t p : perms) world().grant(v.id, fb, {p});
    *session = world().signIn(v).session;
    return v.id;
  }

  Answer call(const std::string& method, const Staff& s, const std::string& path,
              const std::optional<Json>& body = std::nullopt) {
    return callOn(port(), method, fmt::format("/api/{}{}", s.fb, path), s.session, body);
  }

  int64_t addItem(int64_t fb, const std::string& name, int64_t pool = 0) {
    return world().exec("INSERT INTO `{s}`.items (fbID, name, currentInventory, autoTrackInventory) VALUES (?, ?, ?, 1)",
                    fb, name, pool);
  }
  int64_t addLot(int64_t fb, int64_t item, const std::string& place, int64_t qty, std::optional<int64_t> pack,
                 int64_t expire = 0) {
    return world().exec("INSERT INTO `{s}`.inventory (location, expire_date, qty, itemID, FoodBankID, pack_unit_id) "
                    "VALUES (?, ?, ?, ?, ?, ?)",
                    place, expire, qty, item, fb, pack);
  }
  // A pack definition with its edge (child none: stated in base units, childCount = factor).
  int64_t addPack(int64_t fb, int64_t item, const std::string& name, int64_t factor, std::optional<int64_t> child,
                  int64_t childCount) {
    const int64_t id = world().exec(
        "INSERT INTO `{s}`.pack_definitions (fbID, item_id, name, base_factor, createdAt, updatedAt) VALUES (?, ?, ?, ?, 1, 1)",
        fb, item, name, factor);
    world().exec("INSERT INTO `{s}`.pack_relationships (parent_pack_id, child_pack_id, child_count) VALUES (?, ?, ?)", id,
             child, childCount);
    return id;
  }
  int64_t addHold(int64_t fb, int64_t item, int64_t pack, int64_t qty, int64_t createdAt, int64_t request = 1) {
    // A fully allocated hold: stock figures count its qty, the outflow guard its allocated_qty.
    return world().exec("INSERT INTO `{s}`.community_partner_reservation (foodbank_id, request_id, item_id, "
                    "pack_definition_id, qty, allocated_qty, status, created_at) VALUES (?, ?, ?, ?, ?, ?, 'ACTIVE', ?)",
                    fb, request, item, pack, qty, qty, createdAt);
  }
  int64_t pool(int64_t item) { return world().count("SELECT currentInventory FROM `{s}`.items WHERE id = ?", item); }
  int64_t lotQty(int64_t lot) { return world().count("SELECT qty FROM `{s}`.inventory WHERE id = ?", lot); }
  int64_t logRows(int64_t item) {
    return world().count("SELECT COUNT(*) FROM `{s}`.inventory_transactions WHERE item_id = ?", item);
  }
};

}  // namespace invtest
