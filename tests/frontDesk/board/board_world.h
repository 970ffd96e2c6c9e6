#pragma once
// The desk suites' rows on the appointments world: a food bank with appointments on and a
// signed-in desk volunteer, types, households, appointments written straight into the table, and
// carts written straight into Redis (status, online flag and household as a case needs them).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appointments/appt_world.h"
#include "base/rfc3339.h"
#include "core/redis.h"
#include "support/http_client.h"

namespace fdboardtest {

using appttest::world;
using J = nlohmann::ordered_json;

inline constexpr int64_t kTypes = 116, kView = 117, kQueue = 118, kReminders = 119, kOrdering = 120;
inline constexpr int64_t kCheckout = 31, kCreateCart = 42, kGetCarts = 43, kUpdateCart = 45;

inline core::Reply redis(std::vector<std::string> args) {
  auto r = core::GetRedis()->Do(std::move(args));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : core::Reply{};
}
inline std::string cartKey(int64_t fb, const std::string& guid) { return fmt::format("foodbank:{{carts:{}}}:{}", fb, guid); }
inline J storedCart(int64_t fb, const std::string& guid) {
  auto r = redis({"GET", cartKey(fb, guid)});
  return r.IsNil() ? J() : J::parse(r.str);
}

inline std::string todayUTC() {
  return date::format("%F", date::floor<date::days>(std::chrono::system_clock::now()));
}
inline std::chrono::sys_seconds nowUTC() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}
// `by` from now, or the day's last second when that is sooner: what the queue shows is today's
// (the desks' days are UTC days), and an hour from now late in the evening is tomorrow.
inline std::chrono::sys_seconds laterToday(std::chrono::seconds by) {
  const auto now = nowUTC();
  return std::min(now + by, date::floor<date::days>(now) + date::days(1) - std::chrono::seconds(1));
}

// A desk of its own food bank (UTC): the volunteer holds `perms`; everybody else is refused the
// appointment and cart permissions.
struct Desk {
  int64_t fb = 0;
  fixture::Volunteer staff;
  std::string base;
  int codes = 0;
  int types = 0;

  static Desk make(std::initializer_list<int64_t> perms) {
    auto t = world().tenant({});
    world().denyByDefault(t.fb, {kTypes, kView, kQueue, kReminders, kOrdering, kCheckout, kCreateCart, kGetCarts,
                                 kUpdateCart});
    world().grant(t.staff.id, t.fb, perms);
    world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', 1)", t.fb);
    world().exec("UPDATE `{s}`.foodbank SET timezone = 'UTC' WHERE id = ?", t.fb);
    return Desk{t.fb, t.staff, fmt::format("/api/{}/appointments", t.fb)};
  }
  // Another signed-in member of the food bank holding `perms`.
  fixture::Volunteer colleague(std::initializer_list<int64_t> perms) const {
    fixture::Volunteer v = world().volunteer();
    world().membership(v.id, fb);
    world().grant(v.id, fb, perms);
    world().signIn(v);
    return v;
  }
  testsupport::HttpResponse call(const std::string& method, const std::string& path, const fixture::Body& body = {},
                                 const fixture::Volunteer* as = nullptr) const {
    return world().client(as ? *as : staff).call(method, base + path, body);
  }

  int64_t type(const std::string& kind = "generic", bool usesCart = true, int maxOverlap = 5) {
    const int64_t id = appttest::type(fb, {.name = kind + " type", .prefix = std::string(1, static_cast<char>('A' + types++)), .kind = kind,
                                           .maxOverlap = maxOverlap});
    if (!usesCart) world().exec("UPDATE `{s}`.appointment_types SET uses_cart = 0 WHERE id = ?", id);
    return id;
  }
  struct Client {
    int64_t family = 0, member = 0;
  };
  Client client(const std::string& first = "Ann", const std::string& last = "Home", const std::string& email = "") const {
    Client c;
    c.family = world().household(fb, {.lastName = last});
    c.member = appttest::member(c.family, first, email);
    return c;
  }
  // An appointment row; a guest one without a member.
  int64_t appt(int64_t type, std::optional<Client> who, std::chrono::sys_seconds start, const std::string& status = "scheduled",
               std::optional<std::string> cart = std::nullopt, std::optional<std::string> localDate = std::nullopt) {
    const std::string day = localDate.value_or(date::format("%F", date::floor<date::days>(start)));
    const std::string code = fmt::format("T{}", ++codes);
    const bool in = status == "checked_in" || status == "serving" || status == "completed";
    return world().exec(
        "INSERT INTO `{s}`.appointments (foodbankID, appointment_type_id, memberID, familyID, scheduled_at, end_at, "
        "local_date, status, booking_source, day_code, cart_uuid, checked_in_at, serving_at, completed_at, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, DATE_ADD(?, INTERVAL 15 MINUTE), ?, ?, 'staff', ?, ?, IF(?, ?, NULL), "
        "IF(? = 'serving', ?, NULL), IF(? = 'completed', ?, NULL), UTC_TIMESTAMP(), UTC_TIMESTAMP())",
        fb, type, who ? std::optional<int64_t>(who->member) : std::nullopt,
        who ? std::optional<int64_t>(who->family) : std::nullopt, start, start, day, status, code, cart, in ? 1 : 0,
        start, status, start, status, start);
  }
  // A cart written straight into Redis and the open-cart set.
  std::string cart(const Client& who, bool online, int64_t status, std::chrono::sys_seconds created,
                   std::optional<int64_t> appointment = std::nullopt) const {
    const std::string guid = fmt::format("00000000-0000-4000-8000-{:012}", fixture::freshID());
    J j{{"cartGUID", guid},
        {"memberID", who.member},
        {"member", {{"id", who.member}, {"firstname", "Ann"}, {"familyID", who.family}}},
        {"items", J::array()},
        {"bags", 0},
        {"created", base::FormatRFC3339(created)},
        {"onlineOrder", online},
        {"status", status},
        {"lastUpdated", base::FormatRFC3339(created)}};
    if (appointment) j["appointmentID"] = *appointment;
    redis({"SET", cartKey(fb, guid), j.dump(), "EX", "3600"});
    redis({"SADD", fmt::format("foodbank:{{carts:{}}}:list", fb), guid});
    return guid;
  }
};

}  // namespace fdboardtest
