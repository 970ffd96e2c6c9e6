/*
 * Three layered gtest fixtures, each SetUp calling its base first and then adding rows, so the
 * most derived one ends with a submitted order. Requests travel over HTTP to a real server: site
 * calls carry a bearer secret to the internal listener, packing calls carry a volunteer's session
 * to the public port. Results are then read back past the server, from the cart in Redis and from
 * the database tables. The helpers share the ids held in the fixtures' fields, above all fb_ and
 * member_, so a helper's effect depends on what SetUp or an earlier helper left there.
 */
#pragma once
// The client ordering site as the order tests meet it: the server with the site's secret, a food
// bank with an online-ordering household, its member and items, the site's cart calls on the
// internal listener, (InternalSubmit) the appointment set-up a submit needs, and (Packing) a
// submitted order with a packer and the order tables it leaves.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <date/date.h>
#include <date/tz.h>

#include "core/redis.h"
#include "database/database.h"
#include "database/rows.h"
#include "support/fixture.h"

namespace {

using nlohmann::ordered_json;

constexpr const char* kSiteSecret = "site-secret-44";

class InternalOrder : public fixture::WorldTest<"internal_order"> {
 protected:
  // Runs once for the suite, so its tests share one server, while SetUp makes a new food bank and
  // household for each test and keeps their rows apart.
  static void SetUpTestSuite() {
    // Stored with surrounding white space: the guard trims it.
    world().startServer({{"CLIENT_ORDER_INTERNAL_API_SECRET", fmt::format("  {}\n", kSiteSecret)}});
  }
  static void TearDownTestSuite() { world().stopServer(); }
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function; without this
    // check the inserts below would still run. The derived fixtures repeat it for the same reason.
    if (IsSkipped() || HasFatalFailure()) return;
    fb_ = world().foodbank();
    family_ = world().household(fb_, {.onlineOrders = true});
    member_ = member(family_);
    // fb_ must already be set, because item() files the row under it. Rice costs 2 points and
    // beans 1, which the expected balances in tests rest on.
    rice_ = item("Rice", 2, true);
    beans_ = item("Beans", 1, true);
    hidden_ = item("Hidden", 1, false);
  }
  int64_t member(int64_t family) const {
    return world().exec("INSERT INTO `{s}`.members (FirstName, FamilyID) VALUES ('Ada', ?)", family);
  }
  int64_t item(const std::string& name, double points, bool online) const {
    return world().exec("INSERT INTO `{s}`.items (fbID, name, pointValue, availableOnline) VALUES (?, ?, ?, ?)", fb_,
                        name, points, online ? 1 : 0);
  }
  // The site's client on the internal listener of the suite's server, or of the one on that port.
  fixture::Client site(uint16_t port = 0) const {
    return fixture::Client(port != 0 ? port : world().server().internalAPIPort());
  }
  // An empty auth sends no Authorization header at all, which differs from sending a wrong one.
  // Port 0 means the suite's own server; another instance's internal port sends the same call
  // there.
  testsupport::HttpResponse call(const std::string& method, const std::string& path, const fixture::Body& body = {},
                                 const std::string& auth = std::string("Bearer ") + kSiteSecret,
                                 uint16_t port = 0) const {
    fixture::Headers h;
    if (!auth.empty()) h.emplace_back("Authorization", auth);
    return site(port).call(method, "/internal/order" + path, body, h);
  }
  // Member 0 stands for the current member_, here and in query(), so a call made for another
  // member must name it.
  ordered_json scope(int64_t member = 0) const { return {{"fbID", fb_}, {"memberID", member ? member : member_}}; }
  std::string query(int64_t member = 0) const { return fmt::format("?fbID={}&memberID={}", fb_, member ? member : member_); }
  // The cart belongs to whatever member_ is at this moment. On a failed call the expectation is
  // recorded and an empty GUID returned, so the test goes on with a path that has no cart in it.
  std::string create() const {
    auto res = call("POST", "/carts", scope());
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? ordered_json::parse(res.body)["cartGUID"].get<std::string>() : std::string();
  }
  testsupport::HttpResponse put(const std::string& guid, const ordered_json& items, int64_t member = 0) const {
    ordered_json body = scope(member);
    body["items"] = items;
    return call("PUT", "/carts/" + guid + "/items", body);
  }
  ordered_json stored(const std::string& guid) const {
    // The doubled braces are fmt escapes: for food bank 7 the key reads foodbank:{carts:7}:<guid>.
    // An absent key gives JSON null, not an empty object.
    auto v = core::GetRedis()->Get(fmt::format("foodbank:{{carts:{}}}:{}", fb_, guid));
    return v ? ordered_json::parse(*v) : ordered_json();
  }
  // `extra` is pasted into the SQL as a further condition, such as "status = 1"; the default "1"
  // is true for every row. The braces around s are doubled so that {s} survives this format and
  // reaches count().
  int64_t mirrorRows(const std::string& guid, const char* extra = "1") const {
    return world().count(fmt::format("SELECT COUNT(*) FROM `{{s}}`.online_orders WHERE cart_guid = ? AND {}", extra),
                         guid);
  }

  // Zero until SetUp fills them. member_ may change during a test, since Packing::submitted() puts
  // a new member there.
  int64_t fb_ = 0, family_ = 0, member_ = 0, rice_ = 0, beans_ = 0, hidden_ = 0;
};

class InternalSubmit : public InternalOrder {
 protected:
  void SetUp() override {
    InternalOrder::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', 1)", fb_);
    pickupType_ = type("order_pickup", "P");
    deliveryType_ = type("delivery", "D");
    // One row for each day 0 to 6, open from 00:00 to 23:59, so a test may pick a slot relative to
    // today without its weekday mattering.
    for (int d = 0; d < 7; ++d) {
      world().exec("INSERT INTO `{s}`.appointment_hours (foodbankID, appointment_type_id, day_of_week, start_time, "
                   "end_time) VALUES (?, NULL, ?, '00:00', '23:59')",
                   fb_, d);
    }
  }
  // `kind` also serves as the name. With max_overlap 1, two submits for the same start compete for
  // a single place, and the 30 minutes match the length appointment() gives its rows.
  int64_t type(const std::string& kind, const std::string& prefix) const {
    return world().exec(
        "INSERT INTO `{s}`.appointment_types (foodbankID, name, code_prefix, kind, uses_cart, visible_to_clients, "
        "duration_minutes, max_overlap, scheduling_mode, min_notice_minutes, max_advance_days, max_open_per_family, "
        "is_active, created_at, updated_at) VALUES (?, ?, ?, ?, 1, 1, 30, 1, 'fluid', 0, 30, 5, 1, UTC_TIMESTAMP(), "
        "UTC_TIMESTAMP())",
        fb_, kind, prefix, kind);
  }
  // The gate is enabled by the presence of gateDays, not its value: nullopt stores 0, while a
  // value of 0 days still stores 1. Tests call this again after Packing::SetUp has stored its
  // modes, hence REPLACE.
  void settings(const std::string& pickup, const std::string& delivery, std::optional<int> gateDays) const {
    world().exec(
        "REPLACE INTO `{s}`.foodbank_appointment_settings (foodbankID, pickup_appointment_mode, "
        "delivery_appointment_mode, ordering_gate_enabled, ordering_gate_days, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
        fb_, pickup, delivery, gateDays ? 1 : 0, gateDays);
  }
  void householdMode(const std::string& fulfillment) const {
    world().exec("UPDATE `{s}`.family SET fulfillment_mode = ? WHERE id = ?", fulfillment, family_);
  }
  // A scheduled appointment of the household `days` days from today (UTC), at noon.
  int64_t appointment(int64_t typeID, int days, std::optional<int64_t> family = std::nullopt) const {
    const auto day = std::chrono::floor<date::days>(std::chrono::system_clock::now()) + date::days(days);
    const auto start = std::chrono::sys_seconds(day) + std::chrono::hours(12);
    // Shared by all calls in the process, so each appointment gets its own day_code: S1, S2 and so
    // on.
    static int n = 0;
    return world().exec(
        "INSERT INTO `{s}`.appointments (foodbankID, appointment_type_id, memberID, familyID, scheduled_at, end_at, "
        "local_date, status, booking_source, day_code, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, DATE(?), "
        "'scheduled', 'client', ?, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
        fb_, typeID, member_, family.value_or(family_), start, start + std::chrono::minutes(30), start,
        fmt::format("S{}", ++n));
  }
  // A cart holding one line of rice.
  std::string filledCart() const {
    const std::string guid = create();
    EXPECT_EQ(put(guid, {{{"itemID", rice_}, {"qty", 2}}}).status, 200);
    return guid;
  }
  testsupport::HttpResponse submit(const std::string& guid, ordered_json extra = ordered_json::object()) const {
    ordered_json body = scope();
    // Extra keys are set after the scope and overwrite it, so passing memberID submits as someone
    // other than member_.
    for (auto& [k, v] : extra.items()) body[k] = v;
    return call("POST", "/carts/" + guid + "/submit", body);
  }
  // Returns an empty string both for a NULL cart_uuid and for a failed read; only the latter also
  // fails the expectation.
  std::string linkedCart(int64_t appt) const {
    std::optional<std::string> cart;
    auto db = database::GetDB(false);
    EXPECT_TRUE((*db)->QueryRow(fmt::format("SELECT cart_uuid FROM `{}`.appointments WHERE id = ?", world().schema()), appt)
                    .Scan(cart));
    return cart.value_or("");
  }

  int64_t pickupType_ = 0, deliveryType_ = 0;
};

// A submitted online order of rice 2 and beans 1, and a packer holding the packing permissions.
class Packing : public InternalSubmit {
 protected:
  void SetUp() override {
    InternalSubmit::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    householdMode("pickup_only");
    // Must come before submitted(), whose submit names a pickup but no appointment.
    settings("never", "never", std::nullopt);
    // With 50 in stock and tracking on, packing 3 rice leaves stock() at 47; the balance of 100
    // set below falls by 3 × 2 to 94.
    world().exec("UPDATE `{s}`.items SET currentInventory = 50, autoTrackInventory = 1 WHERE id = ?", rice_);
    packer_ = staff({61, 62, 63, 64, 65, 43});
    guid_ = submitted();
    // After the household's monthly reset, which its first cart runs.
    world().exec("UPDATE `{s}`.family SET PointsAvailable = 100 WHERE id = ?", family_);
  }
  fixture::Volunteer staff(std::initializer_list<int64_t> permissions) const {
    fixture::Volunteer v = world().signedIn();
    world().membership(v.id, fb_);
    world().grant(v.id, fb_, permissions);
    return v;
  }
  // A new member's order of rice 2 and beans 1, submitted by the site.
  std::string submitted() {
    // Replaces member_, so later scope(), query() and submit() calls act for this new member, and
    // an earlier order's cart needs its own member passed explicitly.
    member_ = member(family_);
    const std::string guid = create();
    EXPECT_EQ(put(guid, {{{"itemID", rice_}, {"qty", 2}}, {{"itemID", beans_}, {"qty", 1}}}).status, 200);
    auto res = submit(guid, {{"fulfillment", "pickup"}});
    EXPECT_EQ(res.status, 200) << res.body;
    return guid;
  }
  // A null `who` means packer_, and port 0 the suite's server. Unlike call(), this goes to the
  // public port with a session and no bearer secret.
  testsupport::HttpResponse packing(const std::string& method, const std::string& path, const fixture::Body& body = {},
                                    const fixture::Volunteer* who = nullptr, uint16_t port = 0) const {
    const fixture::Volunteer& v = who ? *who : packer_;
    return fixture::Client(port ? port : world().port(), v.session)
        .call(method, fmt::format("/api/{}/packing/{}", fb_, path), body);
  }
  testsupport::HttpResponse start(const std::string& guid) const { return packing("GET", guid + "/new"); }
  testsupport::HttpResponse record(const std::string& guid, const ordered_json& body,
                                   const fixture::Volunteer* who = nullptr) const {
    return packing("PUT", guid, body, who);
  }
  testsupport::HttpResponse checkout(const std::string& guid, uint16_t port = 0) const {
    return packing("GET", guid + "/checkout", {}, nullptr, port);
  }
  // The stored list with its packed lines replaced, as a client could have left it.
  void storeList(const std::string& guid, const ordered_json& packed) const {
    const std::string key = fmt::format("foodbank:packingList:{}:{}", fb_, guid);
    // A missing list starts from an empty object, so the stored result then holds itemsPacked
    // alone.
    auto j = ordered_json::parse(core::GetRedis()->Get(key).value_or("{}"));
    j["itemsPacked"] = packed;
    // KEEPTTL keeps the key's remaining lifetime, which a plain SET would clear. A failed ASSERT
    // leaves only this helper; the calling test continues.
    ASSERT_TRUE(core::GetRedis()->Do({"SET", key, j.dump(), "KEEPTTL"}));
  }
  // Counts by cart, so a cart checked out twice into two orders would show as 2.
  int64_t orders(const std::string& guid) const {
    return world().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE cartUUID = ?", guid);
  }
  int64_t points() const {
    return world().count("SELECT CAST(PointsAvailable AS SIGNED) FROM `{s}`.family WHERE id = ?", family_);
  }
  int64_t stock() const { return world().count("SELECT currentInventory FROM `{s}`.items WHERE id = ?", rice_); }
  // "item:qty" of each row of the order's table, in id order.
  std::string lines(const char* table, const char* orderColumn, const std::string& guid) const {
    std::string out;
    auto db = database::GetDB(false);
    auto rows = (*db)->Query(fmt::format("SELECT t.itemID, t.qty FROM `{0}`.{1} t JOIN `{0}`.pointHistory p ON "
                                         "p.id = t.{2} WHERE p.cartUUID = ? ORDER BY t.id",
                                         world().schema(), table, orderColumn),
                             guid);
    EXPECT_TRUE(rows);
    if (!rows) return out;
    EXPECT_TRUE(database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
      int64_t item = 0, qty = 0;
      if (auto st = row.Scan(item, qty); !st) return st;
      out += fmt::format("{}{}:{}", out.empty() ? "" : " ", item == rice_ ? "rice" : item == beans_ ? "beans" : "?", qty);
      return {};
    }));
    return out;
  }
  std::string given(const std::string& guid) const { return lines("transaction_history", "pointHistoryID", guid); }
  std::string requested(const std::string& guid) const { return lines("orderRequestedItems", "pointHistoryID", guid); }
  std::string packedRows(const std::string& guid) const { return lines("packingListItems", "cartID", guid); }

  fixture::Volunteer packer_;
  std::string guid_;
};

}  // namespace
