// Alerts end to end inside the process: raising (repeat rule, recipients, membership), the e-mail
// worker against the fake SES, and web push against a fake push service that decrypts every
// payload with the test subscription's private key and checks the VAPID token.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "messaging/alerts.h"
#include "messaging/fake_push.h"
#include "support/eventually.h"
#include "support/fixture.h"
#include "support/mail_services.h"
#include "support/sql.h"
#include "messaging/push.h"
#include "messaging/startup.h"
#include "support/schema.h"

namespace {

using namespace fixture::fakes;
using testsupport::mustExec;

// ---- Fixture -------------------------------------------------------------------------------
class AlertsTest : public fixture::WorldTest<"messaging"> {
 protected:
  // Both calls change state of the whole process, not of one test: the credentials and the working
  // directory stay in force for every test that runs after this in the same binary.
  static void SetUpTestSuite() {
    useTestAWSCredentials();
    ::chdir(FB_SOURCE_DIR);
  }
  // Googletest goes on with a derived SetUp after the base one has skipped or failed, so the early
  // return keeps the lines below from using a world that did not come up.
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The key pair and the fake SES are members of a fixture object that googletest builds anew
    // for each test, so each test has to register its own again.
    usePushWithVAPID(vapid_);
    ses_.setTemplates({"AlertLowStock", "AlertShiftCancel"});
    useSES(true, &ses_);
    // Every test gets its own food bank. The counts below filter on its id, which keeps rows of
    // other tests out of them without emptying any table.
    fb_ = world().foodbank({.name = "North"});
  }

  // Adds a volunteer and a membership in this test's food bank. An unapproved membership is
  // written as pending, never as neither. The unique user name lets a test pass the same tag
  // several times, as the race test does with three "race" members.
  int64_t member(const std::string& tag, bool approved = true, bool active = true, bool emailAlerts = true) {
    const int64_t id = world()
                           .volunteer({.userName = fixture::uniqueName("al" + tag),
                                       .first = "Vol",
                                       .last = tag,
                                       .active = active,
                                       .emailAlerts = emailAlerts})
                           .id;
    world().membership(id, fb_, {.approved = approved, .pending = !approved});
    return id;
  }
  // For target type GLOBAL the target id is nullopt and is stored as NULL; for VOLUNTEER it is the
  // volunteer's id.
  void subscribe(int64_t typeID, const std::string& target, std::optional<int64_t> targetID, const std::string& method) {
    mustExec("INSERT INTO alert_subscriptions (foodbank_id, alert_type_id, target_type, target_id, delivery_method, "
             "active, created_at, created_by) VALUES (?, ?, ?, ?, ?, 1, UTC_TIMESTAMP(), 1)",
             fb_, typeID, target, targetID, method);
  }
  int64_t events(int64_t typeID) {
    return testsupport::count("SELECT COUNT(*) FROM alert_events WHERE foodbank_id = ? AND alert_type_id = ?", fb_,
                              typeID);
  }
  // Gives 0 when the food bank has no event, so a caller can tell "nothing was raised" by asking
  // for an id above 0. The newest event is taken to be the one with the highest id.
  int64_t lastEvent() { return testsupport::count("SELECT COALESCE(MAX(id), 0) FROM alert_events WHERE foodbank_id = ?", fb_); }
  // Waits until no delivery of the event is pending or being sent.
  void awaitDeliveries(int64_t eventID) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      // Rows that the worker leaves alone must not be waited for: inactive volunteers, and e-mail
      // rows of volunteers with e-mail alerts off, stay PENDING and would use up the whole 60
      // seconds. The e-mail setting does not matter for PUSH rows.
      if (testsupport::count("SELECT COUNT(*) FROM alert_event_deliveries d JOIN volunteer v ON v.id = d.volunteer_id "
                             "WHERE d.alert_event_id = ? AND d.status IN ('PENDING', 'SENDING') AND v.isActive = 1 AND "
                             "(d.delivery_method = 'PUSH' OR v.emailAlertsEnabled = 1)",
                             eventID) == 0) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A non-fatal failure: the test goes on, so its later checks still show which delivery hung
    // and in what state.
    ADD_FAILURE() << "deliveries of event " << eventID << " still pending";
  }
  // The scan's result is dropped on purpose: with no such row the string stays empty, and tests
  // read "" as "no delivery was made for this volunteer".
  std::string status(int64_t eventID, int64_t vol, const std::string& method) {
    auto db = database::GetDB(false);
    std::string s;
    (void)(*db)->QueryRow("SELECT status FROM alert_event_deliveries WHERE alert_event_id = ? AND volunteer_id = ? AND "
                          "delivery_method = ?",
                          eventID, vol, method)
        .Scan(s);
    return s;
  }
  // The column may be NULL, hence the optional; a NULL and a missing row both come back as "". The
  // query does not name a delivery method, so use it only where the volunteer has a single
  // delivery of the event.
  std::string errorMessage(int64_t eventID, int64_t vol) {
    auto db = database::GetDB(false);
    std::optional<std::string> s;
    (void)(*db)->QueryRow("SELECT error_message FROM alert_event_deliveries WHERE alert_event_id = ? AND volunteer_id = ?",
                          eventID, vol)
        .Scan(s);
    return s.value_or("");
  }
  // Counts what reached the fake SES, not what the table says, so it can show a second send that a
  // row marked SENT would hide.
  size_t sesSendsTo(int64_t vol) {
    size_t n = 0;
    auto db = database::GetDB(false);
    std::string email;
    (void)(*db)->QueryRow("SELECT email FROM volunteer WHERE id = ?", vol).Scan(email);
    // The recipient is expected to end in the address in angle brackets. The opening bracket is
    // part of the match, so a longer address that merely ends in the same text does not count.
    const std::string needle = "<" + email + ">";
    for (const auto& c : ses_.calls("SendTemplatedEmail")) {
      auto to = c.params.at("Destination.ToAddresses.member.1");
      if (to.ends_with(needle)) ++n;
    }
    return n;
  }

  // The same pair serves both sides of the push test: the sender signs with it, and the fake push
  // service is given its public point to check the token against.
  KeyPair vapid_;
  FakeSESv1 ses_;
  int64_t fb_ = 0;
};

// Subscriptions are written by type id but alerts are raised by type name, so these numbers must
// agree with the alert type rows in the schema, or a raised alert would find no subscribers.
constexpr int64_t kLowStock = 1, kShiftCancel = 4, kPickupReminder = 2;

// Six volunteers, two deliveries. The GLOBAL row alone would reach global, direct, optedOut and
// excluded; the preference row removes one and the exclusion list another. Pending and outsider
// have subscriptions of their own, which shows that a subscription does not stand in for an
// approved membership.
TEST_F(AlertsTest, RecipientsAreSubscribersLessOptOutsExclusionsAndNonMembers) {
  const int64_t global = member("global");
  const int64_t direct = member("direct");
  const int64_t optedOut = member("optout");
  const int64_t excluded = member("excluded");
  const int64_t pending = member("pending", /*approved=*/false);
  const int64_t outsider = world().volunteer({.first = "Out", .last = "Sider"}).id;
  subscribe(kShiftCancel, "GLOBAL", std::nullopt, "EMAIL");
  subscribe(kShiftCancel, "VOLUNTEER", direct, "EMAIL");  // the same pair as through GLOBAL
  subscribe(kShiftCancel, "VOLUNTEER", pending, "EMAIL");
  subscribe(kShiftCancel, "VOLUNTEER", outsider, "EMAIL");
  // The opt-out is stored per category and not per alert type; category 2 has to be the one
  // SHIFT_CANCEL belongs to for this row to have an effect.
  mustExec("INSERT INTO volunteer_notification_preferences (volunteer_id, foodbank_id, category_id, enabled, updated_at) "
           "VALUES (?, ?, 2, 0, UTC_TIMESTAMP())",
           optedOut, fb_);

  messaging::FireAlert({.FoodbankID = fb_, .AlertTypeName = "SHIFT_CANCEL", .RefType = "SHIFT", .RefID = 9,
                        .Context = nlohmann::ordered_json{{"Name", "Vol X"}, {"ShiftName", "Sorting"}},
                        .ExcludeVolunteerIDs = {excluded}});
  const int64_t ev = lastEvent();
  ASSERT_GT(ev, 0);
  // Read before any waiting: the delivery rows exist once FireAlert has returned, and only the
  // sending happens later.
  auto got = testsupport::count("SELECT COUNT(*) FROM alert_event_deliveries WHERE alert_event_id = ?", ev);
  EXPECT_EQ(got, 2) << "global and direct, one e-mail each";
  awaitDeliveries(ev);
  EXPECT_EQ(status(ev, global, "EMAIL"), "SENT");
  EXPECT_EQ(status(ev, direct, "EMAIL"), "SENT");
  // An empty status means there is no row at all, which is stricter than a delivery that was made
  // and then not sent.
  for (int64_t none : {optedOut, excluded, pending, outsider}) EXPECT_EQ(status(ev, none, "EMAIL"), "") << none;
  auto sends = ses_.calls("SendTemplatedEmail");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].params["Template"], "AlertShiftCancel");
  // Parsing ignores spacing, but ordered_json compares objects in key order, so Name has to come
  // before ShiftName in the stored data too.
  EXPECT_EQ(nlohmann::ordered_json::parse(sends[0].params["TemplateData"]), nlohmann::ordered_json({{"Name", "Vol X"}, {"ShiftName", "Sorting"}}));
}

TEST_F(AlertsTest, RepeatRules) {
  member("m");
  struct Case {
    int cooldown;
    int64_t ref;
    int64_t ageHours;  // age of the first event when the second call comes
    int64_t expectEvents;
  };
  // A cooldown of -1 lets the repeat through at once. With 0 and a reference the first event
  // blocks the second even 1000 hours later, but with reference 0 there is nothing to match and
  // both are written. With 24, an event 23 hours old blocks and one 25 hours old does not; the
  // hour on either side keeps the test's own running time from mattering.
  for (auto c : {Case{-1, 7, 0, 2}, Case{0, 7, 1000, 1}, Case{24, 7, 23, 1}, Case{24, 7, 25, 2}, Case{0, 0, 0, 2}}) {
    SCOPED_TRACE(fmt::format("cooldown {} ref {} age {}", c.cooldown, c.ref, c.ageHours));
    // The cases share a food bank and mostly the same reference, so an event left by one case
    // would block the first call of the next.
    mustExec("DELETE FROM alert_events WHERE foodbank_id = ?", fb_);
    messaging::FireAlertParams p{.FoodbankID = fb_, .AlertTypeName = "PICKUP_REMINDER", .RefType = "PICKUP_BOOKING",
                                 .RefID = c.ref, .CooldownHours = c.cooldown};
    messaging::FireAlert(p);
    // Ages the event by moving its time back instead of waiting. Only the first call's event can
    // exist here, so the food bank is enough to find it.
    mustExec("UPDATE alert_events SET triggered_at = UTC_TIMESTAMP() - INTERVAL ? HOUR WHERE foodbank_id = ?",
             c.ageHours, fb_);
    messaging::FireAlert(p);
    EXPECT_EQ(events(kPickupReminder), c.expectEvents);
  }
  // An absent context is stored as the text null; an unknown type writes nothing.
  mustExec("DELETE FROM alert_events WHERE foodbank_id = ?", fb_);
  messaging::FireAlert({.FoodbankID = fb_, .AlertTypeName = "NO_SUCH_TYPE"});
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM alert_events WHERE foodbank_id = ?", fb_), 0);
  messaging::FireAlert({.FoodbankID = fb_, .AlertTypeName = "PICKUP_REMINDER"});
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM alert_events WHERE foodbank_id = ? AND context_json = 'null'", fb_), 1);
}

// Two instances raising the same alert, and the start-up retry of one instance racing the worker
// of another: every recipient gets the alert once.
TEST_F(AlertsTest, RaisedOnTwoInstancesAtOnceIsDeliveredOncePerRecipient) {
  std::vector<int64_t> vols;
  for (int i = 0; i < 3; ++i) vols.push_back(member("race"));
  subscribe(kLowStock, "GLOBAL", std::nullopt, "EMAIL");
  // Cooldown 0 with a non-zero reference is the once-per-reference rule, which is what lets the
  // two calls end in one event. With reference 0 both would be written, as in the last case of
  // RepeatRules.
  messaging::FireAlertParams p{.FoodbankID = fb_, .AlertTypeName = "LOW_STOCK", .RefType = "FOODBANK", .RefID = fb_,
                               .Context = nlohmann::ordered_json{{"total_count", 3}}, .CooldownHours = 0};
  std::thread a([&] { messaging::FireAlert(p); });
  std::thread b([&] { messaging::FireAlert(p); });
  a.join();
  b.join();
  ASSERT_EQ(events(kLowStock), 1);
  const int64_t ev = lastEvent();
  // Two more workers on the same event, as a retry pass of other instances would run them.
  std::thread w1([&] { messaging::processAlertEmailDeliveries(ev); });
  // This call is given no event id, so it has to find the unsent rows itself, while the other
  // worker goes straight to the event.
  std::thread w2([&] { messaging::retryStuckAlertEmailDeliveries(); });
  w1.join();
  w2.join();
  awaitDeliveries(ev);
  for (auto v : vols) {
    EXPECT_EQ(status(ev, v, "EMAIL"), "SENT");
    EXPECT_EQ(sesSendsTo(v), 1u) << v;
  }
}

TEST_F(AlertsTest, EmailWorkerRetriesWithBackoffAndPacesCalls) {
  const int64_t first = member("retry");
  const int64_t second = member("retry");
  const int64_t quiet = member("quiet", true, true, /*emailAlerts=*/false);
  subscribe(kLowStock, "GLOBAL", std::nullopt, "EMAIL");
  ses_.refuseSends(5);  // the first delivery fails three times, the second twice then succeeds
  useSES(false, &ses_);  // nothing is sent while raising
  messaging::FireAlert({.FoodbankID = fb_, .AlertTypeName = "LOW_STOCK", .Context = nlohmann::ordered_json::object()});
  const int64_t ev = lastEvent();
  // The worker that raising set off must have seen SES off and ended before SES comes back, or
  // it would send beside the worker under test and break its pacing.
  ASSERT_TRUE(testsupport::backgroundTasksEnded("dispatchAlertEmails"));
  EXPECT_EQ(status(ev, first, "EMAIL"), "PENDING") << "SES off leaves the rows for a later start";
  useSES(true, &ses_);
  // Runs on the test's own thread, so every attempt is over when it returns and the send times can
  // be read without waiting.
  messaging::processAlertEmailDeliveries(ev);
  auto times = ses_.sendTimes();
  // Three refused calls for the first delivery, then two refused and one accepted for the second:
  // 3 + 3 = 6.
  ASSERT_EQ(times.size(), 6u);
  // The worker starts each call at least 200 ms after the previous one started. The fake sees
  // arrivals, each some time after its start (150 ms seen under load), so two neighbours can
  // arrive closer than that. But the calls run one after another: call i-1 started after call i-2
  // had arrived and been answered, so call i, 200 ms after i-1's start, arrives at least 200 ms
  // after i-2 did, however late each arrives. Without the wait those gaps would be milliseconds.
  for (size_t i = 2; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 2], std::chrono::milliseconds(200)) << i;
  // Entries 1 and 2 are the second and third attempts of the first delivery. The bound is 100 ms
  // under the 2 s wait because these are arrival times, and a late second arrival shortens the gap
  // seen here.
  EXPECT_GE(times[2] - times[1], std::chrono::milliseconds(1900)) << "2 s before the third attempt";
  // Counted over the event rather than asked of first or second, so the check holds whichever of
  // the two rows the worker takes first.
  int failedRows = testsupport::count("SELECT COUNT(*) FROM alert_event_deliveries WHERE alert_event_id = ? AND "
                                      "status = 'FAILED' AND error_message LIKE '%MessageRejected%'",
                                      ev);
  EXPECT_EQ(failedRows, 1);
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM alert_event_deliveries WHERE alert_event_id = ? AND status = "
                               "'SENT' AND sent_at IS NOT NULL",
                               ev),
            1);
  (void)second;
  EXPECT_EQ(status(ev, quiet, "EMAIL"), "PENDING") << "e-mail alerts off: never loaded";
}

// ---- Web push ------------------------------------------------------------------------------
TEST_F(AlertsTest, PushPayloadDecryptsToTheAlertTextAndGoneSubscriptionsAreRemoved) {
  FakePushService push(messaging::base64URL(vapid_.publicPoint));
  Browser phone, laptop, tablet;
  const int64_t twoDevices = member("push");
  const int64_t lost = member("push");
  // One device accepts, one answers that the subscription is gone, and one answers not found, so
  // the three outcomes can be told apart below.
  push.add("phone", &phone, 201);
  push.add("laptop", &laptop, 410);
  push.add("tablet", &tablet, 404);
  ASSERT_TRUE(messaging::upsertPushSubscription(twoDevices, push.endpoint("phone"), phone.p256dh(), phone.authB64()));
  ASSERT_TRUE(messaging::upsertPushSubscription(twoDevices, push.endpoint("laptop"), laptop.p256dh(), laptop.authB64()));
  ASSERT_TRUE(messaging::upsertPushSubscription(lost, push.endpoint("tablet"), tablet.p256dh(), tablet.authB64()));
  subscribe(kLowStock, "GLOBAL", std::nullopt, "PUSH");

  messaging::FireAlert({.FoodbankID = fb_, .AlertTypeName = "LOW_STOCK",
                        .Context = nlohmann::ordered_json{{"foodbank_name", "North"}, {"total_count", 3}, {"deficit_count", 2}}});
  const int64_t ev = lastEvent();
  // The context is a map: stored with its keys sorted, whatever order the caller built it in.
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM alert_events WHERE id = ? AND context_json = ?", ev,
                               R"({"deficit_count":2,"foodbank_name":"North","total_count":3})"),
            1);
  awaitDeliveries(ev);
  // One accepted push is enough for SENT, although the volunteer's other device answered 410.
  EXPECT_EQ(status(ev, twoDevices, "PUSH"), "SENT");
  EXPECT_EQ(status(ev, lost, "PUSH"), "FAILED");
  EXPECT_EQ(errorMessage(ev, lost), "push server returned HTTP 404");
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM push_subscriptions WHERE volunteer_id = ?", twoDevices), 1)
      << "the 410 subscription is deleted";
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM push_subscriptions WHERE volunteer_id = ?", lost), 1)
      << "a 404 keeps it";

  auto got = push.received();
  // One request per subscription: the refused ones arrive as well, and their payloads must decrypt
  // like the accepted one.
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(r.plaintext) << "payload must decrypt with the subscription's keys";
    EXPECT_TRUE(r.vapidOK);
    EXPECT_EQ(r.ttl, "86400");
    EXPECT_EQ(r.encoding, "aes128gcm");
    // An exact text comparison, so key order and spacing count: keys are sorted at every level and
    // there are no spaces between them. The doubled braces are fmt's escapes for single ones, and
    // the food bank id is a bare number.
    EXPECT_EQ(*r.plaintext,
              fmt::format("{{\"notification\":{{\"title\":\"Low Stock — North\",\"body\":\"3 items below threshold, "
                          "2 in deficit\",\"icon\":\"/assets/icons/icon-192x192.png\",\"data\":{{\"alertType\":"
                          "\"LOW_STOCK\",\"deficitCount\":2,\"foodbankId\":{},\"itemCount\":3,\"type\":\"inventory\"}}}}}}",
                          fb_));
  }
}

TEST(PushPayload, TextsPerAlertType) {
  struct Case {
    std::string type, context, title, body;
  };
  // Wording that depends on the context: a total of 1 gives "item", a missing food bank name drops
  // the dash and name, a deficit that is 0 or absent drops its part, and 2.4 positions are shown
  // as 2. A context that is not JSON gives the general text instead of an error.
  for (const auto& c : std::vector<Case>{
           {"LOW_STOCK", R"({"foodbank_name":"North","total_count":1,"deficit_count":0})", "Low Stock — North",
            "1 item below threshold"},
           {"LOW_STOCK", R"({"total_count":3})", "Low Stock", "3 items below threshold"},
           {"UNFILLED_SHIFT_DIGEST", R"({"shift_count":2,"foodbank_name":"North"})", "Volunteer Opportunities Available",
            "2 shift(s) need volunteers at North"},
           {"UNFILLED_SHIFT", R"({"shift_name":"Sorting","positions_needed":2.4})", "Unfilled Shift Alert",
            "Sorting needs 2 more volunteer(s)"},
           {"SHIFT_CANCEL", "not json", "Pellimore", "You have a new notification"},
       }) {
    SCOPED_TRACE(c.type + " " + c.context);
    auto p = messaging::buildPushPayload(c.type, c.context, 5)["notification"];
    EXPECT_EQ(p["title"], c.title);
    EXPECT_EQ(p["body"], c.body);
    EXPECT_EQ(p["data"]["foodbankId"], 5);
    EXPECT_EQ(p["data"]["alertType"], c.type);
  }
  // Two data entries here, against five for the LOW_STOCK payload in the push test: the others
  // belong to particular alert types.
  EXPECT_EQ(messaging::buildPushPayload("OTHER", "{}", 5)["notification"]["data"].size(), 2u);
}

// The environment is shared by the whole process, so the variable is cleared first; an earlier
// setting could otherwise let the loopback hosts below through.
TEST(PushEndpoint, OnlyHTTPSOfPublicHostsUnlessLoopbackIsAllowed) {
  ::unsetenv("FB_PUSH_ALLOW_LOOPBACK");
  EXPECT_FALSE(messaging::validatePushEndpoint("http://push.example.com/x"));
  EXPECT_FALSE(messaging::validatePushEndpoint("ftp://push.example.com/x"));
  EXPECT_FALSE(messaging::validatePushEndpoint("https://user@push.example.com/x"));
  EXPECT_TRUE(messaging::validatePushEndpoint("https://push.example.com/x"));
  // Loopback, private and link-local addresses in IPv4, IPv6 loopback, and a name for loopback.
  // These go through sendWebPush, and the error kind shows that the endpoint was refused, not the
  // placeholder keys "a" and "b".
  for (const char* host : {"127.0.0.1", "10.1.2.3", "192.168.0.1", "169.254.169.254", "[::1]", "localhost"}) {
    SCOPED_TRACE(host);
    auto st = messaging::sendWebPush({.Endpoint = fmt::format("https://{}/x", host), .P256DH = "a", .Auth = "b"}, 60, "m");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, "push.endpoint") << st.error().message;
  }
}

TEST_F(AlertsTest, SubscriptionsAreReplacedPerEndpointAndCappedPerVolunteer) {
  const int64_t v = member("cap");
  Browser b;
  ASSERT_TRUE(messaging::upsertPushSubscription(v, "https://push.example.com/a", "k1", "a1"));
  // The same endpoint again with new keys: the two counts below show that the row now holds k2 and
  // that no second row was added.
  ASSERT_TRUE(messaging::upsertPushSubscription(v, "https://push.example.com/a", "k2", "a2"));
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM push_subscriptions WHERE volunteer_id = ? AND p256dh = 'k2'", v), 1);
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM push_subscriptions WHERE volunteer_id = ?", v), 1);
  // With the endpoint from above, this offers four subscriptions more than the cap, and each
  // insert must still succeed: going over the cap drops rows instead of refusing the new one.
  for (int i = 0; i < messaging::kMaxPushSubscriptionsPerVolunteer + 3; ++i) {
    ASSERT_TRUE(messaging::upsertPushSubscription(v, fmt::format("https://push.example.com/d{}", i), "k", "a"));
  }
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM push_subscriptions WHERE volunteer_id = ?", v),
            messaging::kMaxPushSubscriptionsPerVolunteer);
  // The name d12 is tied to the cap: with a cap of 10 the loop's last index is 10 + 3 - 1 = 12. If
  // the constant changes, this name has to change with it to stay the newest.
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM push_subscriptions WHERE volunteer_id = ? AND endpoint = "
                               "'https://push.example.com/d12'",
                               v),
            1)
      << "the newest stays";
}

}  // namespace
