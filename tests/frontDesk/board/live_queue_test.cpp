// The live-queue snapshot: the build as a table of cases, the visit samples against the database,
// and the publications read back by a subscriber of the display relay: after a check-in through
// the binary, once for two requests within a second (with the pending marker), and by the sweep.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/relay.h"
#include "foodbanks/foodbank.h"
#include "frontDesk/board/board_world.h"
#include "frontDesk/jobs.h"
#include "frontDesk/live_queue.h"
#include "orders/online_orders.h"
#include "support/relay_subscriber.h"

namespace fdboardtest {
namespace {

using namespace std::chrono;
using appointments::Appointment;
using appointments::AppointmentType;
using fixture::json;

// Builds an in-memory type row with just the fields these cases set. A duration of 0 and
// active=false are the two ways a type can lose its configured visit length.
AppointmentType typeRow(int64_t id, const std::string& name, std::optional<std::string> colour, int64_t duration,
                        bool active = true) {
  AppointmentType t;
  t.ID = id;
  t.Name = name;
  t.Colour = std::move(colour);
  t.DurationMinutes = duration;
  t.IsActive = active;
  return t;
}

// The day code is derived from the id (id 9 gives "C9"), so a list of codes in an expectation
// shows directly which rows were kept and in what order. Without `serving` the stamp stays unset,
// which a "serving" row needs for the fallback to its start.
Appointment apptRow(int64_t id, int64_t type, sys_seconds start, const std::string& status,
                    std::optional<sys_seconds> serving = std::nullopt) {
  Appointment a;
  a.ID = id;
  a.AppointmentTypeID = type;
  a.ScheduledAt = start;
  a.Status = status;
  a.DayCode = fmt::format("C{}", id);
  a.ServingAt = serving;
  return a;
}

// Keeps the order of the JSON list, so comparing the result checks the sorting as well as the
// contents.
std::vector<std::string> codes(const J& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c["day_code"]);
  return out;
}

TEST(LiveQueueBuild, CardsOrderLimitNamesAndTheEmptyMessage) {
  foodbanks::FoodBank fb;
  fb.ID = 7;
  fb.TimeZone = "America/New_York";
  // Nine in the morning on a January day in New York is 14:00 UTC, so a card showing "09:00"
  // proves the conversion to the food bank's zone.
  const sys_seconds nine = appttest::at("America/New_York", 2030, 1, 15, 9, 0);
  // One ordinary type, one with neither colour nor duration, and one inactive; ids outside 1 to 3
  // stand for deleted types.
  const std::vector<AppointmentType> types = {typeRow(1, "Pickup", "#f00", 10), typeRow(2, "Intake", std::nullopt, 0),
                                              typeRow(3, "Old", "#0f0", 20, /*active=*/false)};
  struct Case {
    std::string name;
    std::vector<Appointment> today;
    std::vector<std::string> serving, waiting;
    bool empty;
  };
  std::vector<Appointment> many;
  // Ids fall while starts rise: i = 0 is id 100 at 09:00 and i = 24 is id 76 at 09:24. Sorting by
  // id instead of start would therefore give a different list.
  for (int i = 0; i < 25; ++i) many.push_back(apptRow(100 - i, 1, nine + minutes(i), "scheduled"));
  std::vector<std::string> first20;
  // The 20 earliest starts, C100 down to C81; the five later ones, C80 to C76, must be cut off.
  for (int i = 0; i < 20; ++i) first20.push_back(fmt::format("C{}", 100 - i));
  // In the last case C3 has the stamp 09:05, C2 has none and counts from its 09:10 start, and C1
  // has the stamp 09:30. Sorted by start alone, C2 would come last.
  const std::vector<Case> cases = {
      {"nothing today", {}, {}, {}, true},
      {"all resolved",
       {apptRow(1, 1, nine, "completed"), apptRow(2, 3, nine, "cancelled"), apptRow(3, 1, nine, "no_show")},
       {},
       {},
       true},
      {"only served", {apptRow(1, 1, nine, "serving", nine)}, {"C1"}, {}, false},
      {"25 waiting", many, {}, first20, false},
      {"equal starts by id", {apptRow(9, 1, nine, "checked_in"), apptRow(4, 1, nine, "scheduled")}, {}, {"C4", "C9"}, false},
      {"serving by stamp, the start standing in",
       {apptRow(1, 1, nine, "serving", nine + minutes(30)), apptRow(2, 1, nine + minutes(10), "serving"),
        apptRow(3, 1, nine, "serving", nine + minutes(5))},
       {"C3", "C2", "C1"},
       {},
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    J s = frontDesk::buildQueueSnapshot(fb, k.today, types, {});
    EXPECT_EQ(s["fbID"], 7);
    EXPECT_TRUE(s["generated_at"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(codes(s["serving"]), k.serving);
    EXPECT_EQ(codes(s["waiting"]), k.waiting);
    // Iterating a JSON null yields no elements, so codes() would accept a null or missing list as
    // an empty one. This check insists on a real array even when there is nothing to show.
    EXPECT_TRUE(s["serving"].is_array() && s["waiting"].is_array());
    if (k.empty) {
      EXPECT_EQ(s["empty_message"], "No clients currently waiting.");
    } else {
      // One card in either list is enough to drop the message, as "only served" shows with an
      // empty waiting list.
      EXPECT_FALSE(s.contains("empty_message"));
    }
  }
  // Keys in order; a waiting card's local time and status; a deleted type's name; inactive type.
  J s = frontDesk::buildQueueSnapshot(
      fb, {apptRow(1, 1, nine, "checked_in"), apptRow(2, 42, nine + minutes(1), "scheduled"), apptRow(3, 3, nine, "serving")},
      types, {});
  // J is an ordered_json, so items() walks the keys in the order they were inserted and the
  // comparison fixes that order too.
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"fbID", "generated_at", "serving", "waiting", "eta_minutes_by_type"}));
  // Comparing two ordered objects also compares key order, and an extra field on the card would
  // fail here as well.
  EXPECT_EQ(s["waiting"][0], (J{{"day_code", "C1"}, {"type_id", 1}, {"type_name", "Pickup"}, {"colour", "#f00"},
                                {"scheduled_local", "09:00"}, {"status", "checked_in"}}));
  // Type 42 has no row in `types`: its card is still shown, with a stock name and an empty string
  // for the colour rather than null.
  EXPECT_EQ(s["waiting"][1]["type_name"], "Appointment");
  EXPECT_EQ(s["waiting"][1]["colour"], "");
  EXPECT_EQ(s["serving"][0], (J{{"day_code", "C3"}, {"type_id", 3}, {"type_name", "Old"}, {"colour", "#0f0"}}));
  // Type 1 counts as an active type. Type 3 is inactive and gets its 20 minutes because an
  // appointment of today uses it.
  EXPECT_EQ(s["eta_minutes_by_type"], (J{{"1", 10}, {"3", 20}})) << "no key for 2 (duration 0) nor 42 (deleted)";

  // A food bank whose zone cannot be loaded: UTC.
  fb.TimeZone = "Not/AZone";
  // Cleared together with the name, so that a zone already held by `fb` cannot stand in for the
  // unloadable one. The same instant must then read 14:00.
  fb.timeZone = nullptr;
  J utc = frontDesk::buildQueueSnapshot(fb, {apptRow(1, 1, nine, "scheduled")}, types, {});
  EXPECT_EQ(utc["waiting"][0]["scheduled_local"], date::format("%H:%M", nine));
}

TEST(LiveQueueBuild, ExpectedVisitLengths) {
  std::map<int64_t, AppointmentType> types = {{1, typeRow(1, "A", std::nullopt, 10)},
                                              {2, typeRow(2, "B", std::nullopt, 0)},
                                              {3, typeRow(3, "C", std::nullopt, 15, false)}};
  // The epoch will do for the start, since the cases differ in type ids and samples and not in
  // times.
  const sys_seconds t{};
  struct Case {
    std::string name;
    std::vector<Appointment> today;
    std::vector<frontDesk::etaSample> samples;
    std::map<std::string, int64_t> want;
  };
  // Samples replace the configured length: type 1 is set to 10 minutes, yet 7 and 8 give 8. The
  // two rounding cases belong together: 7.5 goes up to 8, which cutting off would miss, and 22 / 3
  // = 7.33 goes down to 7, which rounding up would miss.
  const std::vector<Case> cases = {
      {"configured durations of active types", {}, {}, {{"1", 10}}},
      {"7 and 8 make 8", {}, {{1, 7}, {1, 8}}, {{"1", 8}}},
      {"7, 7 and 8 make 7", {}, {{1, 7}, {1, 7}, {1, 8}}, {{"1", 7}}},
      {"samples give a zero-length type a key", {}, {{2, 3}}, {{"1", 10}, {"2", 3}}},
      {"an inactive type with an appointment today", {apptRow(1, 3, t, "completed")}, {}, {{"1", 10}, {"3", 15}}},
      {"a deleted type only from samples", {apptRow(1, 9, t, "scheduled")}, {{9, 4}}, {{"1", 10}, {"9", 4}}},
      {"a deleted type without samples", {apptRow(1, 9, t, "scheduled")}, {}, {{"1", 10}}},
  };
  for (const auto& k : cases) {
    // The whole map is compared, so a key that should be absent, such as "2" for the zero-length
    // type, fails the case just as a wrong number does.
    EXPECT_EQ(frontDesk::computeETAMinutes(types, k.today, k.samples), k.want) << k.name;
  }
}

// These tests run against the database, Redis and a shared server process. They make their own
// food banks, which keeps their keys, rows and relay messages apart.
class LiveQueue : public fixture::WorldTest<"appointments", fixture::Server::shared> {
 protected:
  // Messages of the display relay for one food bank.
  using Relay = testsupport::RelaySubscriber;
  // Whether a display is online decides if a snapshot is published at all; passing 0 registers one
  // that is dark.
  static void displayOnline(int64_t fb, int online = 1) {
    world().exec("INSERT INTO `{s}`.SlideShowClients (FoodbankID, Online) VALUES (?, ?)", fb, online);
  }
  // The prefixes come from the live-queue header, so the tests touch the very keys the code under
  // test uses.
  static std::string key(std::string_view prefix, int64_t fb) { return fmt::format("{}{}", prefix, fb); }
};

TEST_F(LiveQueue, ACheckInThroughTheBinaryReachesTheDisplaysAsJSONInAString) {
  Desk d = Desk::make({kView, kQueue});
  const int64_t visit = d.type();
  displayOnline(d.fb);
  const int64_t a = d.appt(visit, d.client(), laterToday(hours(1)));
  // Subscribed before the check-in, so that the publication cannot go by unheard.
  Relay relay(d.fb);
  ASSERT_EQ(d.call("POST", fmt::format("/{}/check-in", a)).status, 200);
  auto m = relay.wait(1);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["clientID"], 0);
  EXPECT_EQ((*m)["msg"]["EventType"], 4);
  ASSERT_TRUE((*m)["msg"]["Message"].is_string());
  // The snapshot travels as a string inside the relay message and needs a second parse.
  J snap = J::parse((*m)["msg"]["Message"].get<std::string>());
  EXPECT_EQ(snap["fbID"], d.fb);
  ASSERT_EQ(snap["waiting"].size(), 1u);
  EXPECT_EQ(snap["waiting"][0]["status"], "checked_in");
  // Desk::client names the member Ann by default, so the name turning up in any field of the
  // snapshot would be caught.
  EXPECT_FALSE(snap.dump().find("Ann") != std::string::npos) << "no client names";
}

// Two instances: this process asks first, the binary's check-in 300 ms later is throttled by the
// shared key and leaves the pending marker for the next sweep pass.
TEST_F(LiveQueue, TwoChangesWithinASecondPublishOnceAndLeaveThePendingMarker) {
  Desk d = Desk::make({kView, kQueue});
  const int64_t visit = d.type();
  const int64_t a = d.appt(visit, d.client(), nowUTC() + hours(1));
  displayOnline(d.fb);
  // Held as a sweep pass would hold it, so that the server's own sweep stays away meanwhile.
  redis({"SET", key(frontDesk::kSnapshotLockPrefix, d.fb), "test", "EX", "25"});
  // The first request has to find no throttle mark, and the pending marker seen later has to come
  // from the second change.
  redis({"DEL", key(frontDesk::kSnapshotThrottlePrefix, d.fb), key(frontDesk::kSnapshotPendingPrefix, d.fb)});
  Relay relay(d.fb);
  frontDesk::RequestQueueSnapshot(d.fb);
  // The throttle lives one second; a busy machine may take longer than that to serve the check-in,
  // so the first request's mark is stretched to stand for "within the second".
  ASSERT_EQ(redis({"PEXPIRE", key(frontDesk::kSnapshotThrottlePrefix, d.fb), "20000"}).integer, 1);
  // Apart from the first request, yet well inside the stretched throttle of 20 seconds.
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(d.call("POST", fmt::format("/{}/check-in", a)).status, 200);
  ASSERT_TRUE(relay.wait(1));
  const std::string pending = key(frontDesk::kSnapshotPendingPrefix, d.fb);
  // Polls every 10 ms until the marker appears or a minute has passed; the expectations after the
  // loop report a marker that never came.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       redis({"GET", pending}).IsNil() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(redis({"GET", pending}).str, "1");
  // PTTL answers in milliseconds and gives a negative number for a missing key or one without
  // expiry, so this also proves that the marker runs out by itself.
  EXPECT_GT(redis({"PTTL", pending}).integer, 55000);
  // A second publication can only be ruled out by giving it time to arrive before counting.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(relay.count(), 1u);
  redis({"DEL", key(frontDesk::kSnapshotLockPrefix, d.fb)});
}

// Both food banks have a pending marker and differ only in their display, so the sweep's cleaning
// up can be told apart from its publishing.
TEST_F(LiveQueue, TheSweepClearsThePendingMarkerPublishesAndReleasesItsLock) {
  Desk on = Desk::make({});
  Desk dark = Desk::make({});
  displayOnline(on.fb);
  displayOnline(dark.fb, 0);
  for (int64_t fb : {on.fb, dark.fb}) redis({"SET", key(frontDesk::kSnapshotPendingPrefix, fb), "1", "EX", "60"});
  Relay relayOn(on.fb), relayDark(dark.fb);
  frontDesk::sweepLiveQueueSnapshots("test");
  auto m = relayOn.wait(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(J::parse((*m)["msg"]["Message"].get<std::string>())["empty_message"], "No clients currently waiting.");
  // Marker and lock must be gone for the dark food bank too, although nothing was published for
  // it.
  for (int64_t fb : {on.fb, dark.fb}) {
    EXPECT_TRUE(redis({"GET", key(frontDesk::kSnapshotPendingPrefix, fb)}).IsNil());
    EXPECT_TRUE(redis({"GET", key(frontDesk::kSnapshotLockPrefix, fb)}).IsNil());
  }
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(relayDark.count(), 0u) << "no display online: nothing published";

  // Appointments switched off: not in the sweep's list, and a request publishes nothing.
  auto off = world().tenant({});
  // The display is online here, so the silence below comes from appointments being off: a bare
  // tenant lacks the flag row that Desk::make inserts.
  displayOnline(off.fb);
  auto ids = frontDesk::getFoodbankIDsWithAppointmentsEnabled_DB();
  ASSERT_TRUE(ids);
  EXPECT_NE(std::find(ids->begin(), ids->end(), on.fb), ids->end());
  EXPECT_EQ(std::find(ids->begin(), ids->end(), off.fb), ids->end());
  {
    Relay relayOff(off.fb);
    // Without this a leftover throttle mark could be what keeps the request quiet.
    redis({"DEL", key(frontDesk::kSnapshotThrottlePrefix, off.fb)});
    frontDesk::RequestQueueSnapshot(off.fb);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(relayOff.count(), 0u);
  }

  // A lock held by another pass skips the food bank and is left alone.
  redis({"SET", key(frontDesk::kSnapshotLockPrefix, on.fb), "someone-else", "EX", "25"});
  frontDesk::sweepLiveQueueSnapshots("test");
  // The foreign value must survive: a pass that removed or overwrote a lock it does not hold would
  // let two passes work on one food bank.
  EXPECT_EQ(redis({"GET", key(frontDesk::kSnapshotLockPrefix, on.fb)}).str, "someone-else");
  redis({"DEL", key(frontDesk::kSnapshotLockPrefix, on.fb)});
}

TEST_F(LiveQueue, VisitSamplesOfTheLastHourWithinTwelveHours) {
  Desk d = Desk::make({});
  const int64_t visit = d.type();
  auto c = d.client();
  const int64_t a = d.appt(visit, c, nowUTC(), "completed");
  const int64_t other = d.appt(visit, c, nowUTC(), "completed");
  // Both time columns written below hold Unix seconds, so the visit length is their plain
  // difference.
  const int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  struct Row {
    int64_t appt;
    int64_t time;
    std::optional<int64_t> created;
  };
  // Two rows survive. 59 seconds are cut down to 0 minutes and still count as a sample, and 425
  // seconds become 7. The limit of 12 hours is 43200 seconds, which the third row passes by one;
  // 4000 seconds ago lies beyond the 3600 asked for.
  const std::vector<Row> rows = {
      {a, now - 10, now - 10 - 59},          // 59 s: 0 minutes
      {a, now - 20, now - 20 - 7 * 60 - 5},  // 7 minutes
      {a, now - 30, now - 30 - 43201},       // over 12 hours
      {a, now - 40, now - 40 + 5},           // negative
      {a, now - 50, std::nullopt},           // no creation time
      {a, now - 4000, now - 4100},           // older than the hour
      {other + 1000000, now - 60, now - 120},  // not one of today's
  };
  for (const auto& r : rows) {
    world().exec("INSERT INTO `{s}`.pointHistory (familyID, time, memberID, appointmentID, cartCreatedTime) VALUES (?, ?, ?, ?, ?)",
                 c.family, r.time, c.member, r.appt, r.created);
  }
  // The caller passes today's appointments, and the samples take their type from them. `other` is
  // in the list without a history row of its own and so adds no sample.
  auto appts = frontDesk::getRecentVisitDurations_DB(d.fb, {apptRow(a, visit, nowUTC(), "completed"),
                                                            apptRow(other, visit, nowUTC(), "completed")},
                                                     hours(1));
  ASSERT_TRUE(appts) << appts.error().message;
  std::vector<int64_t> minutesSeen;
  for (const auto& s : *appts) {
    EXPECT_EQ(s.AppointmentTypeID, visit);
    minutesSeen.push_back(s.Minutes);
  }
  // Sorted because the order of the samples is not part of what is checked.
  std::sort(minutesSeen.begin(), minutesSeen.end());
  EXPECT_EQ(minutesSeen, (std::vector<int64_t>{0, 7}));
  EXPECT_TRUE(frontDesk::getRecentVisitDurations_DB(d.fb, {}, hours(1))->empty());
}

// The appointments an online order could still take: scheduled, of the kind, no cart, not past.
TEST_F(LiveQueue, PickupCandidatesOfAHousehold) {
  Desk d = Desk::make({});
  const int64_t pickup = d.type("order_pickup");
  const int64_t delivery = d.type("delivery");
  auto c = d.client();
  const auto soon = nowUTC() + hours(2);
  // Inserted before the earlier one, so that the expected order, first then later, follows the
  // start and not the id.
  const int64_t later = d.appt(pickup, c, soon + hours(1));
  const int64_t first = d.appt(pickup, c, soon);
  // This row and the next four each miss one condition: status, free of a cart, not past, kind,
  // and household.
  d.appt(pickup, c, soon, "checked_in");
  d.appt(pickup, c, soon + minutes(5), "scheduled", "a-cart");
  d.appt(pickup, c, nowUTC() - hours(1));
  d.appt(delivery, c, soon);
  d.appt(pickup, d.client(), soon);
  auto got = orders::PickupCandidates(d.fb, c.family, "order_pickup");
  ASSERT_TRUE(got) << got.error().message;
  std::vector<int64_t> ids;
  for (const auto& a : *got) ids.push_back(a.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{first, later}));
  EXPECT_EQ(got->front().FamilyID, c.family);
  // Desk::appt derives local_date from the start in the same way, so this holds even when two
  // hours from now is already tomorrow.
  EXPECT_EQ(got->front().LocalDate, date::format("%F", date::floor<date::days>(soon)));
  // The delivery row left out above is found once its own kind is asked for, so it was the kind
  // that excluded it.
  EXPECT_EQ(orders::PickupCandidates(d.fb, c.family, "delivery")->size(), 1u);
}

}  // namespace
}  // namespace fdboardtest
