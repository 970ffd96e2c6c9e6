// The staff appointment routes through the real binary: the feature gate before any permission,
// 117 reads and 118 changes, each route's main path and refusals with their texts, and bookings
// racing through two instances on one database.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "appointments/appt_world.h"
#include "support/event_stream.h"
#include "support/http_client.h"
#include "support/server_process.h"

// Within appttest: the binary compiles this file in one unity batch with other suites' files.
namespace appttest {
namespace {

using appttest::world;
using fixture::json;
using J = nlohmann::ordered_json;

// Permission ids the desks below are granted. In these tests kTypes with kView is enough for
// types, hours and date overrides; kReminders with kView covers reminder rules; bookings and their
// changes run with kQueue. The settings route splits its fields between kTypes and kOrdering.
constexpr int64_t kTypes = 116, kView = 117, kQueue = 118, kReminders = 119, kOrdering = 120;

// Tests get a food bank of their own from desk(), so exact counts and code prefixes hold as long
// as queries filter by that food bank or by a row made for it.
class AppointmentRoutes : public fixture::WorldTest<"appointments", fixture::Server::shared> {
 protected:
  // A food bank (appointments on unless told) and a signed-in member holding the permissions.
  struct Desk {
    int64_t fb = 0;
    fixture::Volunteer staff;
    std::string base;
    // The path is appended to the food bank's appointments base, so "/1" means appointment 1 and a
    // query string goes in the path. The default body stands for a request sent without one.
    testsupport::HttpResponse call(const std::string& method, const std::string& path, const fixture::Body& body = {}) const {
      return world().client(staff).call(method, base + path, body);
    }
  };
  // Builds the tenant, then denies, grants, sets the flag and sets the timezone. Permissions
  // outside perms stay refused: desk({kView}) refuses the other four, which the 403 expectations
  // rest on. An empty tz leaves the tenant's timezone as it was made.
  static Desk desk(std::initializer_list<int64_t> perms, int flag = 1, const std::string& tz = "UTC") {
    auto t = world().tenant({});
    // The appointment permissions are refused unless granted, before the first permission check.
    world().denyByDefault(t.fb, {kTypes, kView, kQueue, kReminders, kOrdering});
    world().grant(t.staff.id, t.fb, perms);
    // Zero means no flag row, not a row holding 0. Other values are stored as given, so desk(...,
    // 0) tests a missing flag while desk(..., -1) tests a stored value that does not enable the
    // feature.
    if (flag != 0) {
      world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', ?)",
                   t.fb, flag);
    }
    if (!tz.empty()) world().exec("UPDATE `{s}`.foodbank SET timezone = ? WHERE id = ?", tz, t.fb);
    return Desk{t.fb, t.staff, fmt::format("/api/{}/appointments", t.fb)};
  }
  // The smallest body the tests need for a bookable type. Fluid mode avoids the block interval
  // that block scheduling requires, and max_overlap 1 makes a second booking at the same time fail
  // as full. Fields left out take the server's defaults, for example 30 advance days.
  static J fluidType(const std::string& name = "Visit") {
    return J{{"name", name}, {"duration_minutes", 30}, {"scheduling_mode", "fluid"}, {"max_overlap", 1}};
  }
};

// Two refusals share status 403 and are told apart by body: the feature gate answers with JSON,
// the permission wrapper with an empty body. The table is walked first with the gate shut and full
// permissions, then with the gate open and the view permission alone.
TEST_F(AppointmentRoutes, GateAnswersBeforeAnyPermissionAndWrappersSplitReadsFromChanges) {
  const std::string gate = R"({"error":"appointments feature not enabled"})";
  // The ids in these paths need not exist. The gate and the permission wrappers answer before a
  // row is looked up, and the reads that do get through are merely required not to answer 403.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/kinds"}, {"GET", "/types"}, {"GET", "/types/1"}, {"POST", "/types"}, {"PUT", "/types/1"},
      {"POST", "/types/1/activate"}, {"POST", "/types/1/deactivate"}, {"DELETE", "/types/1"}, {"GET", "/hours"},
      {"PUT", "/hours"}, {"GET", "/holidays"}, {"POST", "/holidays"}, {"PUT", "/holidays/1"}, {"DELETE", "/holidays/1"},
      {"GET", "/settings"}, {"PUT", "/settings"}, {"GET", "/reminder-rules"}, {"GET", "/reminder-rules/effective"},
      {"POST", "/reminder-rules"}, {"PUT", "/reminder-rules/1"}, {"DELETE", "/reminder-rules/1"},
      {"GET", "/types/1/slots?date=2030-01-01"}, {"POST", "/bookings"}, {"GET", "/1"}, {"POST", "/1/cancel"},
      {"POST", "/1/reschedule"}, {"POST", "/1/transition"}, {"POST", "/1/undo"}, {"PUT", "/1/times"}};
  // Ties the table to a fixed size, so adding or dropping a route here has to be done in both
  // places.
  ASSERT_EQ(routes.size(), 29u);
  // Flag 0 leaves the row out and -1 stores a negative value; both must read as off. The desk
  // holds the five permissions, so a 403 here cannot come from a missing one.
  for (int flag : {0, -1}) {
    Desk d = desk({kTypes, kView, kQueue, kReminders, kOrdering}, flag);
    for (const auto& [m, p] : routes) {
      auto r = d.call(m, p, J::object());
      EXPECT_EQ(r.status, 403) << m << " " << p;
      EXPECT_EQ(r.body, gate) << m << " " << p;
    }
  }
  Desk none = desk({}, 0);
  EXPECT_EQ(none.call("GET", "/types").body, gate) << "the gate answers a volunteer without the permission too";
  // The value 2 shows that the flag need not be exactly 1 to open the gate.
  Desk viewer = desk({kView}, 2);
  for (const auto& [m, p] : routes) {
    auto r = viewer.call(m, p, J::object());
    // GET and PUT share the path "/settings" but follow their own rule, so both branches below
    // skip it and the two calls after the loop cover it.
    const bool read = m == "GET" && p != "/settings";
    if (read) {
      // A 404 or another refusal is fine here: the made-up id 1 may belong to nothing. What counts
      // is that the view permission got the request past the wrapper.
      EXPECT_NE(r.status, 403) << m << " " << p << " " << r.body;
    } else if (p != "/settings") {
      EXPECT_EQ(r.status, 403) << m << " " << p;
      EXPECT_EQ(r.body, "") << m << " " << p;
    }
  }
  EXPECT_EQ(viewer.call("GET", "/settings").status, 200) << "117 may read the settings";
  EXPECT_EQ(viewer.call("PUT", "/settings", J::object()).status, 403);
}

// Follows two types, Intake (code A) and Pickup (code B), through create, replace, deactivate and
// delete. The steps depend on each other: the list sizes, audit counts and final prefix C assume
// exactly these types were made in this order.
TEST_F(AppointmentRoutes, TypesAreCreatedChangedActivatedAndDeleted) {
  Desk d = desk({kTypes, kView});
  // J keeps keys in insertion order and compares them in that order, so the expected object must
  // list its keys in the order the server sends them.
  EXPECT_EQ(json(d.call("GET", "/kinds"))["kinds"][1],
            (J{{"kind", "order_pickup"}, {"label", "Online order pickup"},
               {"description", "Clients choose one of these when they place an online order for pickup. The order is "
                               "linked to the appointment."}}));
  // No scheduling_mode is sent, and the refusal speaks of block scheduling: an omitted mode is
  // treated as block, which needs an interval.
  auto bad = d.call("POST", "/types", J{{"name", "x"}, {"duration_minutes", 30}});
  EXPECT_EQ(bad.status, 400);
  // Validation errors carry the same text in "error" and "message", plus the offending field's
  // name. Refusals such as "Invalid request" below have "error" alone.
  EXPECT_EQ(json(bad), (J{{"error", "a block interval is required for block scheduling"},
                          {"field", "block_interval_minutes"},
                          {"message", "a block interval is required for block scheduling"}}));
  // Broken JSON and a value of the wrong type, here a number as the name, are refused before field
  // validation, so no field is named.
  EXPECT_EQ(d.call("POST", "/types", "[1").status, 400);
  EXPECT_EQ(d.call("POST", "/types", J{{"name", 5}}).body, R"({"error":"Invalid request"})");
  auto made = d.call("POST", "/types", fluidType("Intake"));
  ASSERT_EQ(made.status, 201) << made.body;
  J t = json(made);
  EXPECT_EQ(t["code_prefix"], "A");
  EXPECT_EQ(t["kind"], "generic");
  EXPECT_EQ(t["is_active"], true);
  EXPECT_EQ(t["max_advance_days"], 30);
  EXPECT_EQ(t["has_custom_hours"], false);
  const int64_t id = t["id"];
  // The expected audit text embeds the created type as JSON after "after=". It is built from the
  // parsed response, so it depends on J keeping the response's key order when dumped.
  EXPECT_EQ(world().auditCount(d.fb, "APPOINTMENT_TYPE_CREATE",
                               fmt::format("Volunteer {} created appointment type {} (Intake, code A) after={}",
                                           d.staff.id, id, t.dump())),
            1);
  // Neither the prefix nor uses_cart is sent: the prefix is the next free letter, and the
  // order_pickup kind comes back with its cart switched on.
  auto pickup = json(d.call("POST", "/types", J{{"name", "Pickup"}, {"kind", "order_pickup"}, {"duration_minutes", 10},
                                                {"scheduling_mode", "fluid"}}));
  EXPECT_EQ(pickup["code_prefix"], "B");
  EXPECT_EQ(pickup["uses_cart"], true);

  // A PUT resets what it omits; the prefix and the active flag stay.
  auto put = d.call("PUT", fmt::format("/types/{}", id), J{{"name", "Intake 2"}, {"duration_minutes", 20},
                                                             {"scheduling_mode", "fluid"}, {"max_advance_days", 60}});
  ASSERT_EQ(put.status, 200) << put.body;
  // The previous PUT stored 60 advance days. This body omits the field, so the value returns to
  // the default 30 instead of staying at 60.
  auto put2 = json(d.call("PUT", fmt::format("/types/{}", id), fluidType("Intake 3")));
  EXPECT_EQ(put2["max_advance_days"], 30);
  EXPECT_EQ(put2["code_prefix"], "A");
  // Ids must be whole positive numbers: 0 is refused, and "12abc" is not read as 12.
  EXPECT_EQ(d.call("PUT", "/types/0", fluidType()).body, R"({"error":"invalid id"})");
  EXPECT_EQ(d.call("GET", "/types/12abc").body, R"({"error":"invalid id"})");
  // The second desk holds the same permissions in another food bank, so the type's existence is
  // hidden behind the same "not found" answer as an unknown id.
  Desk other = desk({kTypes, kView});
  EXPECT_EQ(other.call("GET", fmt::format("/types/{}", id)).body, R"({"error":"appointment type not found"})");

  // Deactivating the last active pickup type warns; the list hides it unless asked exactly.
  const int64_t pickupID = pickup["id"];
  // Pickup is the sole order_pickup type, so switching it off leaves none. The response warns, yet
  // the change goes through.
  auto off = json(d.call("POST", fmt::format("/types/{}/deactivate", pickupID)));
  EXPECT_EQ(off["warnings"], J::array({"no active order_pickup type remains"}));
  EXPECT_EQ(off["type"]["is_active"], false);
  // Two types exist and one is inactive. The plain list shows 1, "TRUE" also shows 1 because the
  // match is case-sensitive, and "true" shows 2.
  EXPECT_EQ(json(d.call("GET", "/types"))["types"].size(), 1u);
  EXPECT_EQ(json(d.call("GET", "/types?include_inactive=TRUE"))["types"].size(), 1u);
  EXPECT_EQ(json(d.call("GET", "/types?include_inactive=true"))["types"].size(), 2u);
  // Intake was already active. Activating it again succeeds without warnings and still writes an
  // audit row, which the count below relies on.
  auto on = json(d.call("POST", fmt::format("/types/{}/activate", id)));
  EXPECT_EQ(on["warnings"], J::array());
  // The LIKE pattern also matches "deactivated appointment type", so the 2 rows are Pickup's
  // deactivation and Intake's repeated activation.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND actionType = "
                          "'APPOINTMENT_TYPE_SET_ACTIVE' AND message LIKE '%activated appointment type%'",
                          d.fb),
            2);

  // A type with any appointment keeps its kind and cannot go.
  world().exec("INSERT INTO `{s}`.appointments (foodbankID, appointment_type_id, scheduled_at, end_at, local_date, "
               "status, booking_source, day_code, created_at, updated_at) VALUES (?, ?, '2020-01-01 10:00:00', "
               "'2020-01-01 10:30:00', '2020-01-01', 'cancelled', 'staff', 'A1', UTC_TIMESTAMP(), UTC_TIMESTAMP())",
               d.fb, id);
  // The appointment inserted above is long past and cancelled, and it still pins the kind: status
  // and date do not matter, the row's existence does.
  auto kind = d.call("PUT", fmt::format("/types/{}", id), J{{"name", "x"}, {"kind", "delivery"}, {"duration_minutes", 5},
                                                              {"scheduling_mode", "fluid"}});
  EXPECT_EQ(kind.status, 409);
  EXPECT_EQ(kind.body, R"({"error":"kind cannot be changed once appointments exist"})");
  EXPECT_EQ(d.call("DELETE", fmt::format("/types/{}", id)).body, R"({"error":"type has appointments; deactivate instead"})");
  // Gives Pickup an hours row first, so the zero count after the delete proves that the hours went
  // with the type. Without it the count would be zero anyway.
  appttest::window(d.fb, pickupID, 1, "09:00:00", "10:00:00");
  EXPECT_EQ(d.call("DELETE", fmt::format("/types/{}", pickupID)).status, 204);
  EXPECT_EQ(d.call("GET", fmt::format("/types/{}", pickupID)).status, 404);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointment_hours WHERE appointment_type_id = ?", pickupID), 0);
  // A is in use and B belonged to the deleted Pickup, so the next prefix is C, not a reused B.
  EXPECT_EQ(json(d.call("POST", "/types", fluidType("After")))["code_prefix"], "C") << "a deleted prefix stays taken";
}

// Covers weekly windows, for the whole food bank and per type, and then dated overrides. The New
// York timezone matters for the second half, where "past" and "today" are judged by the food
// bank's local date.
TEST_F(AppointmentRoutes, HoursAndDateOverrides) {
  Desk d = desk({kTypes, kView}, 1, "America/New_York");
  const int64_t typeID = json(d.call("POST", "/types", fluidType()))["id"];
  // Sent out of order and with an unpadded "9:00" on purpose: the response must list day 1 before
  // day 2 and write the time as "09:00".
  auto put = d.call("PUT", "/hours", J{{"windows", J::array({J{{"day_of_week", 2}, {"start_time", "13:00"}, {"end_time", "14:00"}},
                                                              J{{"day_of_week", 1}, {"start_time", "9:00"}, {"end_time", "10:00"}}})}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(json(put)["windows"][0], (J{{"id", 0}, {"day_of_week", 1}, {"start_time", "09:00"}, {"end_time", "10:00"}}));
  // Weekdays run from 0 to 6, so 7 is the first value past the range.
  EXPECT_EQ(json(d.call("PUT", "/hours", J{{"windows", J::array({J{{"day_of_week", 7}, {"start_time", "09:00"},
                                                                     {"end_time", "10:00"}}})}}))["field"],
            "day_of_week");
  EXPECT_EQ(d.call("PUT", "/hours", J{{"appointment_type_id", typeID + 999}, {"windows", J::array()}}).body,
            R"({"error":"appointment type not found"})");
  // Windows for one type are kept apart from the default set. Saving one here leaves the 2 default
  // windows in place, as the GET below confirms.
  ASSERT_EQ(d.call("PUT", "/hours", J{{"appointment_type_id", typeID},
                                      {"windows", J::array({J{{"day_of_week", 3}, {"start_time", "08:00"}, {"end_time", "09:00"}}})}})
                .status,
            200);
  auto hours = json(d.call("GET", "/hours"));
  EXPECT_EQ(hours["default"].size(), 2u);
  EXPECT_EQ(hours["per_type"][std::to_string(typeID)].size(), 1u);
  EXPECT_EQ(json(d.call("GET", fmt::format("/types/{}", typeID)))["has_custom_hours"], true);
  // An empty list removes the type's own windows, and has_custom_hours falls back to false with
  // them.
  ASSERT_EQ(d.call("PUT", "/hours", J{{"appointment_type_id", typeID}, {"windows", J::array()}}).status, 200);
  EXPECT_EQ(json(d.call("GET", fmt::format("/types/{}", typeID)))["has_custom_hours"], false);

  const auto* ny = date::locate_zone("America/New_York");
  // Takes the calendar day in New York, not in UTC. At 02:00 UTC on 10 May it is still 22:00 on 9
  // May there, so yesterday is 8 May. A UTC-based yesterday would be 9 May, the food bank's
  // current day, and would not count as past.
  const auto today = date::floor<date::days>(ny->to_local(std::chrono::system_clock::now()));
  const std::string yesterday = date::format("%F", today - date::days{1});
  const std::string tomorrow = date::format("%F", today + date::days{1});
  const std::string nextWeek = date::format("%F", today + date::days{7});
  EXPECT_EQ(d.call("POST", "/holidays", J{{"override_date", yesterday}, {"is_closed", true}}).body,
            R"({"error":"past override is read-only"})");
  // The id in the body is ignored; the server assigns its own. Leaving out appointment_type_id
  // makes the override cover the whole food bank, shown as null.
  auto made = d.call("POST", "/holidays", J{{"override_date", tomorrow}, {"is_closed", true}, {"id", 77}});
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t hid = json(made)["id"];
  EXPECT_NE(hid, 77);
  EXPECT_EQ(json(made)["appointment_type_id"], nullptr);
  EXPECT_EQ(d.call("POST", "/holidays", J{{"override_date", tomorrow}, {"is_closed", true}}).body,
            R"({"error":"a date override already exists for that date"})");
  // Tomorrow already has an override for the whole food bank, but this one belongs to a type.
  // Uniqueness is per date and scope, so both may stand.
  auto typed = d.call("POST", "/holidays", J{{"override_date", tomorrow}, {"appointment_type_id", typeID},
                                             {"custom_start_time", "10:00"}, {"custom_end_time", "12:00"}});
  ASSERT_EQ(typed.status, 201) << typed.body;
  const int64_t tid = json(typed)["id"];
  // A PUT that omits appointment_type_id moves the override to the whole food bank, where tomorrow
  // is already taken by the first one, hence the conflict.
  EXPECT_EQ(d.call("PUT", fmt::format("/holidays/{}", tid), J{{"override_date", tomorrow}, {"is_closed", true}}).status, 409)
      << "turning the type's override into a second whole-food-bank one";
  // The duplicate rule must leave out the row being edited, or saving a note on an unchanged date
  // would collide with itself.
  EXPECT_EQ(d.call("PUT", fmt::format("/holidays/{}", hid), J{{"override_date", tomorrow}, {"is_closed", true}, {"note", "x"}}).status,
            200)
      << "keeping its own date and scope";
  // The stored date is in the future, so it is the new date that is refused: an override cannot be
  // moved into the past either.
  EXPECT_EQ(d.call("PUT", fmt::format("/holidays/{}", hid), J{{"override_date", yesterday}, {"is_closed", true}}).body,
            R"({"error":"past override is read-only"})");
  auto list = json(d.call("GET", "/holidays"));
  // Without a from parameter the list starts at the food bank's local today.
  EXPECT_EQ(list["from"], date::format("%F", today));
  EXPECT_EQ(list["holidays"].size(), 2u);
  EXPECT_EQ(list["holidays"][0]["appointment_type_id"], nullptr) << "the whole food bank's first";
  EXPECT_EQ(json(d.call("GET", "/holidays?from=2026-1-1"))["field"], "from");
  // A range whose start lies after its end gives an empty list, not an error.
  EXPECT_EQ(json(d.call("GET", fmt::format("/holidays?from={}&to={}", nextWeek, tomorrow)))["holidays"].size(), 0u);
  EXPECT_EQ(d.call("DELETE", fmt::format("/holidays/{}", tid)).status, 204);
  EXPECT_EQ(d.call("DELETE", fmt::format("/holidays/{}", tid)).body, R"({"error":"date override not found"})");
  // Inserted directly because the route refuses past dates. The returned row id is then used to
  // show that past overrides cannot be deleted either.
  const int64_t past = world().exec("INSERT INTO `{s}`.appointment_holidays (foodbankID, override_date, is_closed) "
                                    "VALUES (?, ?, 1)",
                                    d.fb, yesterday);
  EXPECT_EQ(d.call("DELETE", fmt::format("/holidays/{}", past)).status, 409);
}

// Omitted settings keep their stored values, except guest retention, where leaving it out clears
// it. Permissions are asked per changed group, so the later desks each hold just one of the two.
TEST_F(AppointmentRoutes, SettingsCarryForwardAndAskForThePermissionOfWhatChanged) {
  Desk both = desk({kTypes, kOrdering});
  auto s = json(both.call("GET", "/settings"));
  // The exact answer for a food bank that has saved nothing, including the counts of active types
  // that the appointment modes depend on.
  EXPECT_EQ(s, (J{{"guest_retention_days", nullptr}, {"pickup_appointment_mode", "never"},
                  {"delivery_appointment_mode", "never"}, {"ordering_gate_enabled", false}, {"ordering_gate_days", 3},
                  {"packing_lead_days", nullptr}, {"guest_booking_enabled", true}, {"active_pickup_type_count", 0},
                  {"active_delivery_type_count", 0}}));
  // A pickup mode that uses appointments needs an active type of that kind. The same field is
  // accepted further down, once the pickup type exists.
  auto noType = both.call("PUT", "/settings", J{{"pickup_appointment_mode", "optional"}});
  EXPECT_EQ(noType.status, 409);
  EXPECT_EQ(noType.body, R"({"error":"no_active_type_for_kind","kind":"order_pickup"})");
  ASSERT_EQ(both.call("POST", "/types", J{{"name", "P"}, {"kind", "order_pickup"}, {"duration_minutes", 10},
                                          {"scheduling_mode", "fluid"}})
                .status,
            201);
  ASSERT_EQ(both.call("PUT", "/settings", J{{"pickup_appointment_mode", "required"}, {"packing_lead_days", 2},
                                            {"guest_retention_days", 30}})
                .status,
            200);
  // The body names retention alone. The mode and the lead days saved a moment ago must survive,
  // which a plain replace would reset.
  auto kept = json(both.call("PUT", "/settings", J{{"guest_retention_days", 30}}));
  EXPECT_EQ(kept["pickup_appointment_mode"], "required");
  EXPECT_EQ(kept["packing_lead_days"], 2) << "the modes did not change";
  auto cleared = json(both.call("PUT", "/settings", J::object()));
  EXPECT_EQ(cleared["guest_retention_days"], nullptr) << "a missing retention keeps guest details indefinitely";
  EXPECT_EQ(json(both.call("PUT", "/settings", J{{"pickup_appointment_mode", "inherit"}}))["field"],
            "pickup_appointment_mode");
  EXPECT_EQ(json(both.call("PUT", "/settings", J{{"ordering_gate_days", 366}}))["field"], "ordering_gate_days");

  // One permission each.
  Desk ordering = desk({kOrdering});
  // This food bank's retention is null, so sending 10 is a change, and it belongs to kTypes, which
  // this desk lacks.
  EXPECT_EQ(ordering.call("PUT", "/settings", J{{"guest_retention_days", 10}}).body,
            R"({"error":"You do not have permission to change the guest retention setting","field":"guest_retention_days"})");
  Desk types = desk({kTypes});
  // Retention and guest booking both fall under kTypes, so one request may change the two
  // together.
  EXPECT_EQ(types.call("PUT", "/settings", J{{"guest_retention_days", 10}, {"guest_booking_enabled", false}}).status, 200);
  EXPECT_EQ(types.call("PUT", "/settings", J{{"ordering_gate_enabled", true}}).body,
            R"({"error":"You do not have permission to change the online ordering settings","field":"pickup_appointment_mode"})");
  // Reads the table itself to show that the refused request left no enabled gate behind.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.foodbank_appointment_settings WHERE foodbankID = ? AND "
                          "ordering_gate_enabled = 1",
                          types.fb),
            0);
}

// The rules add up through the test: one at 720 hours, then nine more, reach the limit of ten
// active ones. Changing how many are created early breaks the limit checks that follow.
TEST_F(AppointmentRoutes, ReminderRules) {
  Desk d = desk({kView, kReminders});
  // With no rules of its own, a food bank gets two default ones in the effective list, while its
  // own list stays empty.
  EXPECT_EQ(json(d.call("GET", "/reminder-rules/effective"))["source"], "default");
  EXPECT_EQ(json(d.call("GET", "/reminder-rules/effective"))["rules"].size(), 2u);
  EXPECT_EQ(json(d.call("GET", "/reminder-rules"))["rules"], J::array());
  // The accepted offsets are 1 to 720, so these are the nearest values outside both ends. The
  // upper end itself is accepted below.
  for (int bad : {0, 721}) {
    EXPECT_EQ(json(d.call("POST", "/reminder-rules", J{{"offset_hours", bad}}))["message"],
              "reminders must be between 1 and 720 hours before the appointment");
  }
  // Email is switched off and SMS is not asked for, which would leave the rule without a channel.
  EXPECT_EQ(json(d.call("POST", "/reminder-rules", J{{"offset_hours", 5}, {"email_enabled", false}}))["field"],
            "email_enabled");
  auto sms = d.call("POST", "/reminder-rules", J{{"offset_hours", 720}, {"email_enabled", false}, {"sms_enabled", true}});
  ASSERT_EQ(sms.status, 201) << sms.body;
  EXPECT_EQ(d.call("POST", "/reminder-rules", J{{"offset_hours", 720}}).body,
            R"({"error":"a reminder rule already exists at that offset"})");
  // Nine rules at 1 to 9 hours plus the 720-hour rule make ten active, so the next active one must
  // be refused.
  for (int h = 1; h <= 9; ++h) ASSERT_EQ(d.call("POST", "/reminder-rules", J{{"offset_hours", h}}).status, 201);
  EXPECT_EQ(d.call("POST", "/reminder-rules", J{{"offset_hours", 10}}).body,
            R"({"error":"a foodbank may have at most 10 active reminder rules"})");
  // The limit counts active rules, so an eleventh may be stored as long as it is inactive.
  auto idle = d.call("POST", "/reminder-rules", J{{"offset_hours", 10}, {"is_active", false}});
  ASSERT_EQ(idle.status, 201);
  const int64_t idleID = json(idle)["id"];
  EXPECT_EQ(d.call("PUT", fmt::format("/reminder-rules/{}", idleID), J{{"offset_hours", 10}}).status, 409)
      << "a PUT without is_active activates, which would be the eleventh";
  // Eleven rules are stored, but the inactive one is left out of the effective list, giving 10,
  // and the source switches from default to custom.
  auto eff = json(d.call("GET", "/reminder-rules/effective"));
  EXPECT_EQ(eff["source"], "custom");
  EXPECT_EQ(eff["rules"].size(), 10u);
  EXPECT_EQ(eff["rules"][0]["offset_hours"], 720);
  // Records a sent reminder directly, since nothing in this test sends one. That history is what
  // blocks deleting the 720-hour rule, while the unused idle rule can go.
  world().exec("INSERT INTO `{s}`.appointment_reminders (appointment_id, reminder_rule_id, offset_hours, channel, "
               "scheduled_for, sent_at) VALUES (1, ?, 720, 'email', UTC_TIMESTAMP(), UTC_TIMESTAMP())",
               json(sms)["id"].get<int64_t>());
  EXPECT_EQ(d.call("DELETE", fmt::format("/reminder-rules/{}", json(sms)["id"].get<int64_t>())).body,
            R"({"error":"rule has sent reminders; deactivate instead"})");
  EXPECT_EQ(d.call("DELETE", fmt::format("/reminder-rules/{}", idleID)).status, 204);
  EXPECT_EQ(d.call("DELETE", fmt::format("/reminder-rules/{}", idleID)).body, R"({"error":"reminder rule not found"})");
  EXPECT_EQ(d.call("PUT", "/reminder-rules/x", J::object()).body, R"({"error":"invalid id"})");
}

// Numbers past their column's type and texts past their column are refused with the route's 400,
// and nothing of the food bank's configuration is written.
TEST_F(AppointmentRoutes, OversizedTextsAndOutOfRangeNumbersWriteNothing) {
  // Holds the permissions for the routes in the table, so a refusal is about the value and not
  // about access.
  Desk d = desk({kTypes, kView, kReminders, kOrdering});
  const int64_t typeID = json(d.call("POST", "/types", fluidType()))["id"];
  // 2^31 is 2147483648, one more than the largest signed 32-bit number, so it fits int64_t but not
  // an INT column.
  const J pastInt = int64_t{1} << 31;
  // One more than int64_t can hold, so it is parsed from text. Read as a signed 64-bit number it
  // could wrap to a negative value and slip under an upper bound.
  const J twoTo63 = J::parse("9223372036854775808");
  const std::string longText(10000, 'x');
  // Lays the change over an otherwise valid body, so the field under test is the reason for the
  // refusal. merge_patch removes a key whose value is null, so null cannot be tested through this
  // helper.
  auto type = [](J change) {
    J b = fluidType("Bounded");
    b.merge_patch(change);
    return b;
  };
  auto holiday = [](J change) {
    J b = {{"override_date", "2031-05-05"}, {"is_closed", true}};
    b.merge_patch(change);
    return b;
  };
  struct Row {
    std::string what, method, path;
    J body;
  };
  const std::string onePath = fmt::format("/types/{}", typeID);
  std::vector<Row> rows;
  // Five fields with three values each give 15 rows. The 2^63 case goes through PUT on the
  // existing type, so changing a row is covered as well as adding one.
  for (const char* field : {"duration_minutes", "max_overlap", "min_notice_minutes", "max_advance_days",
                            "max_open_per_family"}) {
    rows.push_back({std::string(field) + " past INT", "POST", "/types", type({{field, pastInt}})});
    rows.push_back({std::string(field) + " 2^63", "PUT", onePath, type({{field, twoTo63}})});
    rows.push_back({std::string(field) + " 1e308", "POST", "/types", type({{field, 1e308}})});
  }
  // The block interval row also switches the mode to block, since the base body is fluid and the
  // interval matters for block scheduling.
  const std::vector<Row> more = {
      {"block_interval_minutes past INT", "POST", "/types",
       type({{"scheduling_mode", "block"}, {"block_interval_minutes", pastInt}})},
      {"type name", "POST", "/types", type({{"name", longText}})},
      {"type description", "POST", "/types", type({{"description", std::string(70000, 'd')}})},
      {"type colour", "POST", "/types", type({{"colour", longText}})},
      {"holiday note", "POST", "/holidays", holiday({{"note", longText}})},
      {"holiday type id 2^63", "POST", "/holidays", holiday({{"appointment_type_id", twoTo63}})},
      {"settings guest_retention_days past INT", "PUT", "/settings", J{{"guest_retention_days", pastInt}}},
      {"settings ordering_gate_days 2^63", "PUT", "/settings", J{{"ordering_gate_days", twoTo63}}},
      {"reminder offset_hours past INT", "POST", "/reminder-rules", J{{"offset_hours", pastInt}}},
      {"reminder offset_hours 1e308", "POST", "/reminder-rules", J{{"offset_hours", 1e308}}},
      {"hours day_of_week 2^63", "PUT", "/hours",
       J{{"windows", J::array({J{{"day_of_week", twoTo63}, {"start_time", "09:00"}, {"end_time", "10:00"}}})}}},
  };
  rows.insert(rows.end(), more.begin(), more.end());
  const std::string fb = std::to_string(d.fb);
  // Folds the configuration into one number. Types go in as a checksum of their columns, so an
  // edited type shows as well as an added one; the other four tables go in as row counts. IFNULL
  // keeps a missing description in the text, because CONCAT_WS skips nulls. The cast gives the
  // signed value count() reads.
  const std::string written =
      "SELECT CAST((SELECT COALESCE(SUM(CRC32(CONCAT_WS('|', id, name, IFNULL(description, '-'), duration_minutes, "
      "max_overlap, min_notice_minutes, max_advance_days, max_open_per_family))), 0) "
      "FROM `{s}`.appointment_types WHERE foodbankID = " + fb + ") + "
      "(SELECT COUNT(*) FROM `{s}`.appointment_holidays WHERE foodbankID = " + fb + ") + "
      "(SELECT COUNT(*) FROM `{s}`.appointment_hours WHERE foodbankID = " + fb + ") + "
      "(SELECT COUNT(*) FROM `{s}`.foodbank_appointment_settings WHERE foodbankID = " + fb + ") + "
      "(SELECT COUNT(*) FROM `{s}`.appointment_reminder_rules WHERE foodbankID = " + fb + ") AS SIGNED)";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Taken anew for each row, so one request that does write something does not make the rows
    // after it fail too.
    const int64_t before = world().count(written);
    auto r = d.call(row.method, row.path, row.body);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    EXPECT_EQ(world().count(written), before) << "something was written";
  }
}

// Walks a single appointment through booking, detail, move, refused changes and cancel. The order
// matters: the refusals in the middle must leave it scheduled, and the last checks need it
// cancelled.
TEST_F(AppointmentRoutes, StaffBookAReadAndMoveAppointments) {
  Desk d = desk({kTypes, kView, kQueue});
  const int64_t typeID = json(d.call("POST", "/types", fluidType()))["id"];
  // Opens the seven weekdays almost round the clock, so the test does not depend on which weekday
  // tomorrow is.
  ASSERT_EQ(d.call("PUT", "/hours", J{{"windows", [] {
                                         J w = J::array();
                                         for (int day = 0; day < 7; ++day) {
                                           w.push_back({{"day_of_week", day}, {"start_time", "00:00"}, {"end_time", "23:59"}});
                                         }
                                         return w;
                                       }()}})
                .status,
            200);
  const int64_t household = world().household(d.fb, {.lastName = "Lee"});
  const int64_t member = appttest::member(household, "Ann");
  // Tomorrow keeps the slots out of the past and makes the undo at the end fail its same-day rule.
  // The desk runs in UTC, so local and UTC dates agree.
  const auto day = appttest::tomorrowUTC();
  const std::string date = appttest::dateText(day);

  auto slots = d.call("GET", fmt::format("/types/{}/slots?date={}", typeID, date));
  ASSERT_EQ(slots.status, 200) << slots.body;
  EXPECT_EQ(json(slots)["slots"][0]["start_local"], "00:00");
  EXPECT_EQ(json(d.call("GET", fmt::format("/types/{}/slots?date=2026-1-01", typeID)))["field"], "date");
  EXPECT_EQ(d.call("GET", fmt::format("/types/{}/slots?date=2000-01-01", typeID)).body,
            R"({"error":"past_date","message":"date is in the past"})");
  EXPECT_EQ(d.call("GET", fmt::format("/types/{}/slots?date={}", typeID + 999, date)).body,
            R"({"error":"appointment type not found"})");

  const std::string start = appttest::utc(appttest::onDay(day, 10, 0));
  // The type is missing here too, yet the start time is the field reported. The next request lacks
  // type and member and reports the member.
  EXPECT_EQ(json(d.call("POST", "/bookings", J{{"memberID", member}}))["field"], "scheduled_at_utc");
  EXPECT_EQ(json(d.call("POST", "/bookings", J{{"scheduled_at_utc", start}}))["field"], "memberID");
  // Again without a type: the unknown member is reported first. The unknown type shows up in the
  // next request, where the member is valid.
  EXPECT_EQ(d.call("POST", "/bookings", J{{"memberID", member + 999}, {"scheduled_at_utc", start}}).body,
            R"({"error":"not_found","message":"member not found"})");
  EXPECT_EQ(d.call("POST", "/bookings", J{{"appointment_type_id", typeID + 999}, {"memberID", member}, {"scheduled_at_utc", start}}).body,
            R"({"error":"not_found","message":"appointment type is not available"})");
  // The body claims "client" as its source, but a booking through the staff route is recorded as
  // "staff" along with the volunteer's id.
  auto booked = d.call("POST", "/bookings",
                       J{{"appointment_type_id", typeID}, {"memberID", member}, {"scheduled_at_utc", start},
                         {"booking_source", "client"}});
  ASSERT_EQ(booked.status, 201) << booked.body;
  J a = json(booked);
  EXPECT_EQ(a["booking_source"], "staff");
  EXPECT_EQ(a["status"], "scheduled");
  EXPECT_EQ(a["created_by_volunteer_id"], d.staff.id);
  const int64_t id = a["id"];
  // The type allows one appointment at a time, so the booking just made fills 10:00.
  EXPECT_EQ(d.call("POST", "/bookings", J{{"appointment_type_id", typeID}, {"memberID", member}, {"scheduled_at_utc", start}}).body,
            R"({"error":"slot_full","message":"that time is fully booked"})");

  auto detail = json(d.call("GET", fmt::format("/{}", id)));
  EXPECT_EQ(detail["member_first_name"], "Ann");
  EXPECT_EQ(detail["family_last_name"], "Lee");
  EXPECT_EQ(detail["type"]["id"], typeID);
  EXPECT_EQ(detail["can_reschedule"], true);
  // With GET, "/bookings" falls to the single-appointment route and is read as an id, so it is
  // invalid and not missing.
  EXPECT_EQ(d.call("GET", "/bookings").body, R"({"error":"invalid id"})");
  EXPECT_EQ(d.call("GET", "/0").body, R"({"error":"invalid id"})");
  EXPECT_EQ(d.call("GET", fmt::format("/{}", id + 999)).body, R"({"error":"not_found","message":"appointment not found"})");

  EXPECT_EQ(json(d.call("POST", fmt::format("/{}/reschedule", id), J::object()))["message"], "a new start time is required");
  auto moved = d.call("POST", fmt::format("/{}/reschedule", id),
                      J{{"scheduled_at_utc", appttest::utc(appttest::onDay(day, 11, 0))}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(json(moved)["scheduled_at"], appttest::utc(appttest::onDay(day, 11, 0)));
  // 11:00 was accepted a moment ago, but 11:07 is not among the offered starts, which the move
  // enforces as booking does.
  EXPECT_EQ(d.call("POST", fmt::format("/{}/reschedule", id), J{{"scheduled_at_utc", appttest::utc(appttest::onDay(day, 11, 7))}}).body,
            R"({"error":"slot_invalid","message":"that is not an available start time"})");

  struct Case {
    J body;
    int status;
    std::string text;
  };
  // The appointment is still scheduled. Serving cannot follow directly, and scheduled and
  // cancelled are sent to their own routes, each with 409. An unknown word is a field error and a
  // number a malformed request, both 400.
  const Case transitions[] = {
      {J{{"status", "serving"}}, 409, R"({"error":"invalid_transition","message":"that status change is not allowed"})"},
      {J{{"status", "scheduled"}}, 409,
       R"({"error":"invalid_transition","message":"use the undo route to return an appointment to scheduled"})"},
      {J{{"status", "cancelled"}}, 409,
       R"({"error":"invalid_transition","message":"use the cancel route to cancel an appointment"})"},
      {J{{"status", "lost"}}, 400, R"({"error":"unknown appointment status","field":"status","message":"unknown appointment status"})"},
      {J{{"status", 4}}, 400, R"({"error":"Invalid request"})"},
  };
  for (const auto& c : transitions) {
    auto r = d.call("POST", fmt::format("/{}/transition", id), c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.body, c.text) << c.body.dump();
  }
  auto times = d.call("PUT", fmt::format("/{}/times", id), J{{"serving_at_utc", start}});
  EXPECT_EQ(times.status, 400);
  EXPECT_EQ(json(times)["error"], "invalid_time");
  EXPECT_EQ(json(times)["message"],
            "that time is not valid for this appointment: times can only be edited once an appointment has started");
  // The appointment has not left scheduled, so there is nothing to undo, and the state is refused
  // before the day is considered.
  EXPECT_EQ(d.call("POST", fmt::format("/{}/undo", id)).body,
            R"({"error":"invalid_transition","message":"that status change is not allowed"})");
  // Sent without a body: the reason stays null and the canceller is recorded as a volunteer.
  auto cancelled = d.call("POST", fmt::format("/{}/cancel", id));
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(json(cancelled)["cancelled_by"], "volunteer");
  EXPECT_EQ(json(cancelled)["cancel_reason"], nullptr);
  EXPECT_EQ(d.call("POST", fmt::format("/{}/cancel", id), J{{"delete_cart", true}}).status, 200)
      << "a cancelled appointment is answered unchanged";
  // Now that it is cancelled the state allows an undo, so the refusal moves on to the date: the
  // booking is for tomorrow, not today.
  EXPECT_EQ(d.call("POST", fmt::format("/{}/undo", id)).body,
            R"({"error":"undo_not_same_day","message":"an appointment can only be undone on the day it was booked for"})");
  // Two cancel requests were answered with 200, but the repeat changed nothing and so left no
  // second audit row.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND actionType = "
                          "'APPOINTMENT_CANCELLED'",
                          d.fb),
            1);
}

// A change reaches the open staff streams whose volunteer holds 117, as "AppointmentChanged".
TEST_F(AppointmentRoutes, ChangesAreAnnouncedToStreamsHoldingTheQueueView) {
  Desk d = desk({kTypes, kView, kQueue});
  const int64_t typeID = json(d.call("POST", "/types", fluidType()))["id"];
  J windows = J::array();
  for (int day = 0; day < 7; ++day) windows.push_back({{"day_of_week", day}, {"start_time", "08:00"}, {"end_time", "18:00"}});
  ASSERT_EQ(d.call("PUT", "/hours", J{{"windows", windows}}).status, 200);
  const int64_t member = appttest::member(world().household(d.fb));
  // Belongs to the same food bank and is signed in, but holds no view permission, so permission is
  // what separates the two streams.
  fixture::Volunteer blind = world().volunteer();
  world().membership(blind.id, d.fb);
  world().signIn(blind);
  testsupport::EventStream viewer(world().port(), d.fb, d.staff.session);
  testsupport::EventStream other(world().port(), d.fb, blind.session);
  // Both streams must be registered before the first booking. Otherwise the viewer could miss the
  // event, and the other stream's silence would prove nothing.
  ASSERT_TRUE(viewer.registered(60000)) << viewer.text();
  ASSERT_TRUE(other.registered(60000)) << other.text();
  // Callers pass different hours and members of different households, so the type's limit of one
  // overlapping appointment does not refuse the second booking.
  auto book = [&](int64_t who, int hour) {
    return d.call("POST", "/bookings",
                  J{{"appointment_type_id", typeID}, {"memberID", who},
                    {"scheduled_at_utc", appttest::utc(appttest::onDay(appttest::tomorrowUTC(), hour, 0))}});
  };
  auto booked = book(member, 9);
  ASSERT_EQ(booked.status, 201) << booked.body;
  const int64_t id = json(booked)["id"];
  // A second booking afterwards: its announcement follows the first's on every stream, so once it
  // has arrived the first has, wherever it was to go.
  auto later = book(appttest::member(world().household(d.fb)), 11);
  ASSERT_EQ(later.status, 201) << later.body;
  // The comma after the id keeps a shorter id from matching the start of a longer one, such as 12
  // inside 123.
  ASSERT_TRUE(viewer.waitFor(fmt::format(R"({{"id":{},)", json(later)["id"].get<int64_t>()), 60000)) << viewer.text();
  // Both texts are copied after the later booking has arrived, the point from which a missing
  // first event on the other stream counts as proof.
  const std::string seen = viewer.text(), unseen = other.text();
  EXPECT_NE(seen.find("AppointmentChanged"), std::string::npos) << seen;
  EXPECT_NE(seen.find(fmt::format(R"({{"id":{},"local_date":"{}","status":"scheduled","event":"created",)"
                                  R"("changed_by_volunteer_id":{}}})",
                                  id, appttest::dateText(appttest::tomorrowUTC()), d.staff.id)),
            std::string::npos)
      << seen;
  EXPECT_EQ(unseen.find("AppointmentChanged"), std::string::npos) << unseen;
}

// Clients race for the last places of a slot through two instances of the server on one database.
TEST_F(AppointmentRoutes, RacingBookingsThroughTwoInstancesNeverOverbook) {
  Desk d = desk({kTypes, kView, kQueue});
  J type = fluidType("Busy");
  // Three places per time and one open appointment per household. The two races are arranged so
  // that each runs into one of these limits and not the other.
  type["max_overlap"] = 3;
  type["max_open_per_family"] = 1;
  const int64_t typeID = json(d.call("POST", "/types", type))["id"];
  J windows = J::array();
  for (int day = 0; day < 7; ++day) windows.push_back({{"day_of_week", day}, {"start_time", "08:00"}, {"end_time", "18:00"}});
  ASSERT_EQ(d.call("PUT", "/hours", J{{"windows", windows}}).status, 200);
  // Started from the shared server's options so that both work on the same database, and it must
  // be ready before the threads begin.
  testsupport::ServerProcess second(world().serverOptions());
  ASSERT_TRUE(second.ready()) << second.stderrText();
  const auto day = appttest::tomorrowUTC();

  // Posts one booking per member from its own thread and returns how often each status came back,
  // with the bodies. Entry i of starts belongs to member i, so both lists must have the same
  // length.
  auto race = [&](const std::vector<int64_t>& members, const std::vector<std::string>& starts) {
    // Sized before the threads start: each thread writes its own element, so no lock is needed,
    // but resizing meanwhile would break that.
    std::vector<int> statuses(members.size());
    std::vector<std::string> bodies(members.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < members.size(); ++i) {
      // The index is captured by value because the loop goes on changing it while threads run; the
      // rest is by reference and stays alive until the joins.
      threads.emplace_back([&, i] {
        // Even indexes go to the shared server and odd ones to the second, so ten requests make
        // five each. Threads do not share a client.
        fixture::Client c(i % 2 == 0 ? world().port() : second.publicPort(), d.staff.session);
        auto r = c.call("POST", d.base + "/bookings",
                        J{{"appointment_type_id", typeID}, {"memberID", members[i]}, {"scheduled_at_utc", starts[i]}});
        statuses[i] = r.status;
        bodies[i] = r.body;
      });
    }
    for (auto& t : threads) t.join();
    std::map<int, int> byStatus;
    for (size_t i = 0; i < members.size(); ++i) {
      ++byStatus[statuses[i]];
      // A loser must be told 409. A server error, such as a deadlock passed on to the client,
      // would show here with its body.
      if (statuses[i] != 201) {
        EXPECT_EQ(statuses[i], 409) << bodies[i];
      }
    }
    return std::pair{byStatus, bodies};
  };
  // Ten households for the three places of 10:00.
  std::vector<int64_t> members;
  // Ten separate households keep the one-per-household limit out of this race, leaving the three
  // places as the sole reason to refuse.
  for (int i = 0; i < 10; ++i) members.push_back(appttest::member(world().household(d.fb)));
  auto [slot, slotBodies] = race(members, std::vector<std::string>(10, appttest::utc(appttest::onDay(day, 10, 0))));
  EXPECT_EQ(slot[201], 3);
  EXPECT_EQ(slot[409], 7);
  // A body without slot_full must be a created appointment, so a refusal for some other reason
  // fails here even though its status is 409.
  for (const auto& b : slotBodies) {
    if (b.find("slot_full") == std::string::npos) {
      EXPECT_NE(b.find("\"status\":\"scheduled\""), std::string::npos) << b;
    }
  }
  // Eight members of one household at different times: one open appointment of the type.
  const int64_t household = world().household(d.fb);
  std::vector<int64_t> family;
  std::vector<std::string> starts;
  // The minutes run 0, 15, 30, 45 and repeat, so i = 5 asks for 12:15 like i = 1. With one booking
  // allowed for the household, the three places cannot fill, and the refusals come from the
  // household limit.
  for (int i = 0; i < 8; ++i) {
    family.push_back(appttest::member(household));
    starts.push_back(appttest::utc(appttest::onDay(day, 12, 15 * (i % 4))));
  }
  auto [cap, capBodies] = race(family, starts);
  EXPECT_EQ(cap[201], 1);
  EXPECT_EQ(cap[409], 7);
  // Counts the stored rows as well, so a booking written but answered with a refusal would still
  // be noticed.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE foodbankID = ? AND familyID = ?", d.fb, household),
            1);
}

}  // namespace
}  // namespace appttest
