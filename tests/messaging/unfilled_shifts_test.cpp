// The unfilled-shift digest against the real database and Redis: which shifts count, the personal
// list of each subscribed volunteer, the marker events that keep a shift from being announced twice,
// the per-food-bank lock, and the e-mail (fake SES) and push (fake push service) that go out.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "core/locks.h"
#include "core/redis.h"
#include "messaging/alerts.h"
#include "messaging/fake_push.h"
#include "support/fixture.h"
#include "support/mail_services.h"
#include "support/sql.h"
#include "messaging/push.h"
#include "messaging/startup.h"
#include "support/log_capture.h"
#include "support/schema.h"

namespace {

using namespace fixture::fakes;
using testsupport::mustExec;

// Runs the unfilled-shift check and the template audit, and compares what they leave in the
// database, the log and the fake mail and push services. A test writes food banks, shifts,
// sign-ups and subscriptions, calls CheckUnfilledShiftAlerts, then reads the events and deliveries
// back through digests(), markers() and deliveries(). A digest is one event per food bank with one
// delivery per recipient and method; a marker is one event per newly found shift. Events are there
// when the call returns, but sending goes on in the background, so awaitDeliveries must come
// before a look at the fakes.
constexpr int64_t kDigestType = 5, kMarkerType = 6, kShiftsCategory = 2;
// The clock of every test here: 2025-03-01 12:30:00 UTC.
constexpr int64_t kT0 = 1740832200;
constexpr int64_t kMin = 60;

class UnfilledShiftsTest : public fixture::WorldTest<"messaging"> {
 protected:
  static void SetUpTestSuite() {
    useTestAWSCredentials();
    ::chdir(FB_SOURCE_DIR);
  }
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be asked
    // for here before more is set up.
    if (IsSkipped() || HasFatalFailure()) return;
    usePushWithVAPID(vapid_);
    ses_.setTemplates({"AlertUnfilledShiftDigest"});
    useSES(true, &ses_);
    previousHandler_ = logging::DefaultHandler();
    logging::SetDefaultHandler(capture_);
    // The offset is the difference between kT0 and the real time, so the clock starts at 12:30:00
    // and runs on from there. With a real time of 1760000000 it is -19167800 seconds.
    base::SetOffsetForTest(std::chrono::seconds(kT0) - std::chrono::duration_cast<std::chrono::seconds>(
                                                           std::chrono::system_clock::now().time_since_epoch()));
  }
  void TearDown() override {
    // The offset and the log handler apply to the whole process and would carry over into the next
    // test.
    base::SetOffsetForTest(std::chrono::nanoseconds{0});
    logging::SetDefaultHandler(previousHandler_);
  }

  int64_t foodbank(const std::string& name, bool active = true) {
    return world().foodbank({.name = name, .active = active});
  }
  int64_t member(int64_t fb, const std::string& last) {
    // The last name is what tests recognise a volunteer by: the last name email shows up as Vol
    // email in the digest, and it is also part of the unique user name.
    const int64_t id =
        world()
            .volunteer(
                {.userName = fixture::uniqueName("us" + last), .first = "Vol", .last = last, .emailAlerts = true})
            .id;
    world().membership(id, fb);
    return id;
  }
  // One row stands for one method, so a volunteer who wants both needs two calls. Written
  // directly, which allows a subscriber who is not a member of the food bank.
  void subscribe(int64_t fb, int64_t volunteer, const std::string& method) {
    mustExec("INSERT INTO alert_subscriptions (foodbank_id, alert_type_id, target_type, target_id, delivery_method, "
             "active, created_at, created_by) VALUES (?, ?, 'VOLUNTEER', ?, ?, 1, UTC_TIMESTAMP(), 1)",
             fb, kDigestType, volunteer, method);
  }
  // A shift starting at kT0 + offset.
  int64_t shift(int64_t fb, const std::string& role, int64_t startOffset, int64_t minutes, int minVolunteers,
                bool deleted = false) {
    // startOffset is in seconds but minutes is in minutes: Packing with 30 * kMin and 60 is stored
    // from kT0 + 1800 to kT0 + 5400, which is 13:00 to 14:00. deleted_at is a Unix time, NULL
    // while the shift exists.
    return mustExec("INSERT INTO shifts (foodbankID, role, startUnix, endUnix, maxVolunteers, minVolunteers, deleted_at) "
                    "VALUES (?, ?, ?, ?, 10, ?, IF(?, UNIX_TIMESTAMP(), NULL))",
                    fb, role, kT0 + startOffset, kT0 + startOffset + minutes * kMin, minVolunteers, deleted ? 1 : 0);
  }
  // Without a volunteer: an anonymous volunteer kept by staff of the shift's food bank.
  void signup(int64_t shiftID, std::optional<int64_t> volunteer) {
    if (volunteer) {
      mustExec("INSERT INTO volunteer_shifts (idshift, idvolunteer) VALUES (?, ?)", shiftID, volunteer);
      return;
    }
    // The food bank is taken from the shift's own row, so the caller cannot give one that does not
    // match.
    const int64_t anon = mustExec(
        "INSERT INTO anonymous_volunteers (foodbank_id, first_name, last_name) "
        "SELECT foodbankID, 'Anon', 'Ymous' FROM shifts WHERE id = ?",
        shiftID);
    mustExec("INSERT INTO volunteer_shifts (idshift, idAnonymousVolunteer) VALUES (?, ?)", shiftID, anon);
  }

  std::vector<int64_t> digests(int64_t fb) {
    std::vector<int64_t> out;
    auto rows = testsupport::mainDB()->Query(
        "SELECT id FROM alert_events WHERE foodbank_id = ? AND alert_type_id = ? ORDER BY id", fb, kDigestType);
    while (rows && rows->Next()) {
      int64_t id = 0;
      (void)rows->Scan(id);
      out.push_back(id);
    }
    return out;
  }
  // A multiset, so that a shift marked twice shows up twice and fails the comparison with the
  // expected ids.
  std::multiset<int64_t> markers(int64_t fb) {
    std::multiset<int64_t> out;
    auto rows = testsupport::mainDB()->Query(
        "SELECT reference_id FROM alert_events WHERE foodbank_id = ? AND alert_type_id = ? AND reference_type = 'SHIFT' "
        "AND context_json = '{}'",
        fb, kMarkerType);
    while (rows && rows->Next()) {
      int64_t id = 0;
      (void)rows->Scan(id);
      out.insert(id);
    }
    return out;
  }
  // The context of each delivery of the event, by volunteer and method.
  std::map<std::pair<int64_t, std::string>, nlohmann::ordered_json> deliveries(int64_t event) {
    std::map<std::pair<int64_t, std::string>, nlohmann::ordered_json> out;
    auto rows = testsupport::mainDB()->Query(
        "SELECT volunteer_id, delivery_method, context_json FROM alert_event_deliveries WHERE alert_event_id = ?", event);
    while (rows && rows->Next()) {
      int64_t vol = 0;
      std::string method, ctx;
      (void)rows->Scan(vol, method, ctx);
      out[{vol, method}] = nlohmann::ordered_json::parse(ctx);
    }
    return out;
  }
  nlohmann::ordered_json eventContext(int64_t event) {
    std::string ctx;
    (void)testsupport::mainDB()->QueryRow("SELECT context_json FROM alert_events WHERE id = ?", event).Scan(ctx);
    return nlohmann::ordered_json::parse(ctx);
  }
  void awaitDeliveries(int64_t eventID) {
    // Measured on the steady clock, which the test offset does not move.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      // Done means that no delivery is waiting or under way. One that ended in another status
      // counts as done as well, so callers that need success check for SENT.
      if (testsupport::count("SELECT COUNT(*) FROM alert_event_deliveries WHERE alert_event_id = ? AND status IN "
                             "('PENDING', 'SENDING')",
                             eventID) == 0) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "deliveries of event " << eventID << " still pending";
  }
  // The food bank id and the module must match too, because one pass can log the same message for
  // several food banks.
  bool logged(const std::string& message, int64_t fb) {
    for (const auto& l : capture_->Lines()) {
      if (l.message == message && l.Int("foodbank_id") == fb && l.Text("module") == "alerts") return true;
    }
    return false;
  }

  KeyPair vapid_;
  FakeSESv1 ses_;
  std::shared_ptr<testutil::CapturingHandler> capture_ = std::make_shared<testutil::CapturingHandler>();
  std::shared_ptr<logging::Handler> previousHandler_;
};

// The shift of a personal list as the digest writes it.
nlohmann::ordered_json listed(const std::string& name, int64_t needed, const std::string& start) {
  // The keys must stay in alphabetical order: ordered_json keeps the order given, and the stored
  // text is compared with a dump() that contains these objects.
  return {{"positions_needed", needed}, {"shift_name", name}, {"start_time", start}};
}

TEST_F(UnfilledShiftsTest, EachSubscriberGetsThePersonalListOfShiftsTheyCanStillTake) {
  const int64_t north = foodbank("North");
  const int64_t south = foodbank("South", /*active=*/0);
  FakePushService push(messaging::base64URL(vapid_.publicPoint));
  Browser phone;
  push.add("phone", &phone, 201);

  // Packing, Sorting and Closing are to be announced. Each of the other five misses one condition:
  // Driving is full, Late is beyond the two hours, Started has begun, Removed is deleted, and
  // Optional has a minimum of 0, so it lacks nobody.
  const int64_t packing = shift(north, "Packing", 30 * kMin, 60, 2);   // 13:00-14:00, nobody yet
  const int64_t sorting = shift(north, "Sorting", 90 * kMin, 30, 3);   // 14:00-14:30
  const int64_t closing = shift(north, "Closing", 120 * kMin, 60, 1);  // 14:30, the window's last second
  const int64_t driving = shift(north, "Driving", 60 * kMin, 60, 1);   // filled below
  shift(north, "Late", 121 * kMin, 60, 3);                             // 2 hours and 1 minute away
  shift(north, "Started", -kMin, 60, 3);                               // began a minute ago
  shift(north, "Removed", 40 * kMin, 60, 3, /*deleted=*/true);
  shift(north, "Optional", 45 * kMin, 60, 0);

  const int64_t byEmail = member(north, "email");
  const int64_t byPush = member(north, "push");
  const int64_t byBoth = member(north, "both");
  const int64_t onSorting = member(north, "onsorting");
  const int64_t elsewhere = member(north, "elsewhere");
  const int64_t filler = member(north, "filler");
  const int64_t outsider = member(south, "outsider");  // subscribed in North without being a member
  // Seven subscriptions for six expected deliveries: the outsider's drops out for want of a
  // membership in North. filler is a member without a subscription and gets nothing either.
  for (auto [v, m] : std::vector<std::pair<int64_t, std::string>>{{byEmail, "EMAIL"},
                                                                  {byPush, "PUSH"},
                                                                  {byBoth, "EMAIL"},
                                                                  {byBoth, "PUSH"},
                                                                  {onSorting, "EMAIL"},
                                                                  {elsewhere, "EMAIL"},
                                                                  {outsider, "EMAIL"}}) {
    subscribe(north, v, m);
  }
  // Both volunteers register the same endpoint and must still get a message each.
  ASSERT_TRUE(messaging::upsertPushSubscription(byPush, push.endpoint("phone"), phone.p256dh(), phone.authB64()));
  ASSERT_TRUE(messaging::upsertPushSubscription(byBoth, push.endpoint("phone"), phone.p256dh(), phone.authB64()));

  // Sorting needs 3 and gets two sign-ups, so 3 - 2 = 1 position is left. Driving needs 1 and gets
  // one, so it is not listed.
  signup(sorting, std::nullopt);  // an anonymous volunteer counts but excludes nobody
  signup(sorting, onSorting);
  signup(driving, filler);
  // In another food bank: one shift overlapping Packing, one ending as Sorting starts.
  signup(shift(south, "Elsewhere", 20 * kMin, 30, 0), elsewhere);
  // Elsewhere runs 12:50 to 13:20 and blocks Packing, which starts at 13:00. Touching runs 13:40
  // to 14:00; Sorting starts at 14:00 and stays on the list, so meeting ends are no overlap. Both
  // have a minimum of 0 and need nobody themselves, and they block although South is inactive.
  signup(shift(south, "Touching", 70 * kMin, 20, 0), elsewhere);
  // The inactive food bank has an unfilled shift and a subscriber of its own.
  shift(south, "Ignored", 30 * kMin, 60, 2);
  subscribe(south, outsider, "EMAIL");

  messaging::CheckUnfilledShiftAlerts();

  EXPECT_TRUE(digests(south).empty()) << "inactive food banks are skipped";
  EXPECT_TRUE(markers(south).empty());
  auto events = digests(north);
  ASSERT_EQ(events.size(), 1u);
  const int64_t ev = events[0];
  // The event counts the shifts of the food bank, 3 here, while each delivery counts its own list:
  // 2 for onSorting.
  EXPECT_EQ(eventContext(ev), nlohmann::ordered_json({{"foodbank_name", "North"}, {"shift_count", 3}}));
  // A digest covers several shifts, so it refers to none; the markers carry the shift ids.
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM alert_events WHERE id = ? AND reference_type IS NULL AND "
                               "reference_id IS NULL",
                               ev),
            1);
  EXPECT_EQ(markers(north), (std::multiset<int64_t>{packing, sorting, closing}));
  EXPECT_TRUE(logged("unfilled-shift-alert: new shifts found, firing digest", north));

  const auto packingItem = listed("Packing", 2, "2025-03-01T13:00:00Z");
  const auto sortingItem = listed("Sorting", 1, "2025-03-01T14:00:00Z");
  const auto closingItem = listed("Closing", 1, "2025-03-01T14:30:00Z");
  auto context = [](const std::string& who, nlohmann::ordered_json shifts) {
    return nlohmann::ordered_json{{"foodbank_name", "North"},
                          {"shift_count", shifts.size()},
                          {"shifts", shifts},
                          {"volunteer_name", "Vol " + who}};
  };
  const auto all = nlohmann::ordered_json::array({packingItem, sortingItem, closingItem});
  std::map<std::pair<int64_t, std::string>, nlohmann::ordered_json> want{
      {{byEmail, "EMAIL"}, context("email", all)},
      {{byPush, "PUSH"}, context("push", all)},
      {{byBoth, "EMAIL"}, context("both", all)},
      {{byBoth, "PUSH"}, context("both", all)},
      {{onSorting, "EMAIL"}, context("onsorting", {packingItem, closingItem})},
      {{elsewhere, "EMAIL"}, context("elsewhere", {sortingItem, closingItem})},
  };
  // The maps are compared whole, so a delivery for filler or outsider would fail too.
  auto got = deliveries(ev);
  EXPECT_EQ(got, want);
  // Stored with its keys in sorted order.
  std::string raw;
  (void)testsupport::mainDB()
      ->QueryRow("SELECT context_json FROM alert_event_deliveries WHERE alert_event_id = ? AND volunteer_id = ?", ev,
                 onSorting)
      .Scan(raw);
  EXPECT_EQ(raw, context("onsorting", {packingItem, closingItem}).dump());

  // Without the wait, rows could still be PENDING and the fakes could have received nothing yet.
  awaitDeliveries(ev);
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM alert_event_deliveries WHERE alert_event_id = ? AND status = 'SENT'",
                               ev),
            6);
  // The e-mail carries the volunteer's own list as template data.
  auto sends = ses_.calls("SendTemplatedEmail");
  // Four of the six deliveries are EMAIL, the other two are PUSH.
  ASSERT_EQ(sends.size(), 4u);
  bool sawOnSorting = false;
  for (const auto& s : sends) {
    EXPECT_EQ(s.params.at("Template"), "AlertUnfilledShiftDigest");
    if (s.params.at("Destination.ToAddresses.member.1").find("onsorting") != std::string::npos) {
      sawOnSorting = true;
      EXPECT_EQ(nlohmann::ordered_json::parse(s.params.at("TemplateData")), want.at({onSorting, "EMAIL"}));
    }
  }
  EXPECT_TRUE(sawOnSorting);
  // The push text is built from the volunteer's context.
  auto received = push.received();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& r : received) {
    ASSERT_TRUE(r.plaintext);
    EXPECT_TRUE(r.vapidOK);
    EXPECT_EQ(r.ttl, "7200");
    auto n = nlohmann::ordered_json::parse(*r.plaintext)["notification"];
    EXPECT_EQ(n["title"], "Volunteer Opportunities Available");
    EXPECT_EQ(n["body"], "3 shift(s) need volunteers at North");
    EXPECT_EQ(n["data"], nlohmann::ordered_json({{"alertType", "UNFILLED_SHIFT_DIGEST"}, {"foodbankId", north}, {"type", "shift"}}));
  }

  // The next pass with nothing new: no digest.
  messaging::CheckUnfilledShiftAlerts();
  // The three markers make the shifts known, although they are still unfilled.
  EXPECT_EQ(digests(north).size(), 1u);
  EXPECT_EQ(markers(north).size(), 3u);

  // A new unfilled shift: the next digest lists the old ones too, and marks only the new one.
  const int64_t greeting = shift(north, "Greeting", 100 * kMin, 30, 1);
  messaging::CheckUnfilledShiftAlerts();
  events = digests(north);
  ASSERT_EQ(events.size(), 2u);
  // The old three occur once each: the second digest repeated them without a second marker.
  EXPECT_EQ(markers(north), (std::multiset<int64_t>{packing, sorting, closing, greeting}));
  got = deliveries(events[1]);
  EXPECT_EQ(got.size(), 6u);
  const auto greetingItem = listed("Greeting", 1, "2025-03-01T14:10:00Z");
  const auto byEmailNow = got[std::make_pair(byEmail, std::string("EMAIL"))];
  EXPECT_EQ(byEmailNow["shifts"], nlohmann::ordered_json::array({packingItem, sortingItem, greetingItem, closingItem}));
  EXPECT_EQ(eventContext(events[1])["shift_count"], 4);
  // Lets the sending finish before the fakes go away and TearDown resets the clock.
  awaitDeliveries(events[1]);
}

// When nobody would receive the digest, the new shifts are marked all the same and never announced.
TEST_F(UnfilledShiftsTest, WithoutAnyRecipientOnlyMarkersAreWritten) {
  struct Case {
    std::string name;
    bool subscribed, onTheShift, optedOut;
  };
  for (const auto& c : std::vector<Case>{{"no subscription", false, false, false},
                                         {"the only subscriber is on the shift", true, true, false},
                                         {"the only subscriber opted out of shift alerts", true, false, true}}) {
    SCOPED_TRACE(c.name);
    const int64_t fb = foodbank("Case");
    const int64_t s = shift(fb, "Sorting", 60 * kMin, 60, 3);
    const int64_t v = member(fb, "solo");
    if (c.subscribed) subscribe(fb, v, "EMAIL");
    // The shift needs 3 and now has 1, so it is still unfilled by 2, but its one subscriber is
    // already on it.
    if (c.onTheShift) signup(s, v);
    if (c.optedOut) {
      // A preference row with enabled 0 switches the category off for this volunteer in this food
      // bank; the subscription itself stays active.
      mustExec("INSERT INTO volunteer_notification_preferences (volunteer_id, foodbank_id, category_id, enabled, "
               "updated_at) VALUES (?, ?, ?, 0, UTC_TIMESTAMP())",
               v, fb, kShiftsCategory);
    }
    messaging::CheckUnfilledShiftAlerts();
    EXPECT_TRUE(digests(fb).empty());
    EXPECT_EQ(markers(fb), std::multiset<int64_t>{s});
    // Subscribing later does not announce the shift after all.
    if (!c.subscribed) {
      subscribe(fb, v, "EMAIL");
      // The marker from the first pass stands, so the shift is no longer new.
      messaging::CheckUnfilledShiftAlerts();
      EXPECT_TRUE(digests(fb).empty());
    }
    // Keeps this round's food bank out of the passes of the rounds that follow.
    mustExec("UPDATE foodbank SET active = 0 WHERE id = ?", fb);
  }
}

TEST_F(UnfilledShiftsTest, AFoodBankWhoseLockIsHeldElsewhereIsSkippedAndLeftToTheHolder) {
  const int64_t fb = foodbank("Locked");
  const int64_t v = member(fb, "locked");
  subscribe(fb, v, "EMAIL");
  const int64_t s = shift(fb, "Sorting", 60 * kMin, 60, 2);
  // Must be spelled as the check spells it, or the two locks would not meet.
  const std::string key = fmt::format("foodbank:{}:unfilled-shift-alert-lock", fb);
  auto held = core::GetRedisLockWithValue(key, std::chrono::minutes(1), "another-pod");
  ASSERT_TRUE(held.ok() && held.value);

  messaging::CheckUnfilledShiftAlerts();
  EXPECT_TRUE(digests(fb).empty());
  // No marker either: with one, the shift would count as announced, and the next pass, once the
  // lock is free, would send no digest.
  EXPECT_TRUE(markers(fb).empty());
  EXPECT_TRUE(logged("unfilled-shift-alert: foodbank lock held by another pod, skipping", fb));
  EXPECT_EQ(*core::GetRedis()->Get(key), "another-pod") << "the other holder's lock is left alone";

  ASSERT_TRUE(core::ReleaseRedisLockWithValue(key, logging::Context::Background(), core::GetRedis(), "another-pod"));
  // Two instances at once: one processes the food bank; the other finds the lock held, or comes
  // later and finds the shift announced.
  std::thread a([] { messaging::CheckUnfilledShiftAlerts(); });
  std::thread b([] { messaging::CheckUnfilledShiftAlerts(); });
  a.join();
  b.join();
  ASSERT_EQ(digests(fb).size(), 1u);
  EXPECT_EQ(markers(fb), std::multiset<int64_t>{s});
  auto exists = core::RedisCheckIfKeyExists(key);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists) << "released once the food bank is done";
  awaitDeliveries(digests(fb)[0]);
}

// ---- The start-up audit of alert types against the stored SES templates --------------------
class AlertTemplateAuditTest : public UnfilledShiftsTest {
 protected:
  void TearDown() override {
    // Ids from 900 up belong to the rows these tests add. Removing them here also covers a test
    // that failed half-way, so they do not show up in the counts of the next one.
    mustExec("DELETE FROM alert_types WHERE id >= 900");
    UnfilledShiftsTest::TearDown();
  }
  std::vector<std::string> seededTemplates() {
    std::vector<std::string> out;
    auto rows = testsupport::mainDB()->Query("SELECT ses_template_name FROM alert_types WHERE enabled = 1");
    while (rows && rows->Next()) {
      std::string t;
      (void)rows->Scan(t);
      out.push_back(t);
    }
    return out;
  }
  std::vector<testutil::CapturingHandler::Line> auditLines() {
    std::vector<testutil::CapturingHandler::Line> out;
    for (const auto& l : capture_->Lines()) {
      // Other code may log during the test; the prefix leaves just the audit's own lines to count.
      if (l.message.starts_with("Alert template audit:")) out.push_back(l);
    }
    return out;
  }
};

TEST_F(AlertTemplateAuditTest, EveryEnabledTypeResolvesToAStoredTemplate) {
  // Replaces the single digest template from SetUp with the names used by the enabled types.
  ses_.setTemplates(seededTemplates());
  useSES(true, &ses_);
  const int64_t enabled = testsupport::count("SELECT COUNT(*) FROM alert_types WHERE enabled = 1");
  messaging::auditAlertTemplates(logging::Context::Background());
  auto lines = auditLines();
  // Success is one Info line in total, with the number of enabled types.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Info);
  EXPECT_EQ(lines[0].message, "Alert template audit: every alert type resolves to an SES template");
  EXPECT_EQ(lines[0].Int("alert_types"), enabled);
}

TEST_F(AlertTemplateAuditTest, TypesWithoutATemplateOrWithAMissingOneAreReportedAsOrphans) {
  // Must run before the insert: read afterwards, the list would contain NoSuchTemplate and type
  // 902 would resolve.
  ses_.setTemplates(seededTemplates());  // every template of the provided types
  mustExec("INSERT INTO alert_types (id, name, description, category_id, ses_template_name, enabled) VALUES "
           "(900, 'AUDIT_NO_NAME', '', 2, NULL, 1), (901, 'AUDIT_EMPTY_NAME', '', 2, '', 1), "
           "(902, 'AUDIT_MISSING', '', 2, 'NoSuchTemplate', 1), (903, 'AUDIT_DISABLED', '', 2, 'AlsoMissing', 0)");
  useSES(true, &ses_);
  // Counted after the insert, so 900, 901 and 902 are included and the disabled 903 is not.
  const int64_t enabled = testsupport::count("SELECT COUNT(*) FROM alert_types WHERE enabled = 1");
  messaging::auditAlertTemplates(logging::Context::Background());

  std::multiset<std::pair<std::string, std::string>> orphans;
  std::optional<testutil::CapturingHandler::Line> summary;
  for (const auto& l : auditLines()) {
    EXPECT_EQ(l.level, logging::Level::Error) << l.message;
    EXPECT_EQ(l.Text("module"), "alerts");
    if (l.message == "Alert template audit: alert type has no SES template name") {
      // NULL and the empty name end up in the same message, so both are stored with an empty
      // second half.
      orphans.insert({*l.Text("alert_type"), ""});
    } else if (l.message == "Alert template audit: alert type points at an SES template that does not exist; every "
                            "email for it will be dropped before sending") {
      orphans.insert({*l.Text("alert_type"), *l.Text("ses_template")});
    } else if (l.message == "Alert template audit: some alert types cannot send email") {
      summary = l;
    } else {
      ADD_FAILURE() << "unexpected line " << l.message;
    }
  }
  EXPECT_EQ(orphans, (std::multiset<std::pair<std::string, std::string>>{
                         {"AUDIT_NO_NAME", ""}, {"AUDIT_EMPTY_NAME", ""}, {"AUDIT_MISSING", "NoSuchTemplate"}}));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->Int("alert_types"), enabled);
  // 903 points at a missing template too, but is disabled: three orphans, not four.
  EXPECT_EQ(summary->Int("orphans"), 3);
}

TEST_F(AlertTemplateAuditTest, AnUnreadableTemplateListMakesEveryTypeAnOrphan) {
  // With no list no template can be confirmed, so the audit reports each enabled type instead of
  // passing.
  ses_.failListing(true);
  useSES(true, &ses_);
  const int64_t enabled = testsupport::count("SELECT COUNT(*) FROM alert_types WHERE enabled = 1");
  messaging::auditAlertTemplates(logging::Context::Background());
  ses_.failListing(false);
  auto lines = auditLines();
  ASSERT_FALSE(lines.empty());
  // The summary comes last, after the lines for the single types.
  EXPECT_EQ(lines.back().message, "Alert template audit: some alert types cannot send email");
  EXPECT_EQ(lines.back().Int("orphans"), enabled);
}

}  // namespace
