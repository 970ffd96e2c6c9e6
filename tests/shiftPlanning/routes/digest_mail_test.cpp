// The change and reinstated digests as they leave the process: each template through the SMTP sink
// and through the SES emulator (sender name, Reply-To, the one-click unsubscribe pair of an
// anonymous person); a notification run by two instances at once mails each person once; with
// Redis unreachable nobody is left out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/random.h"
#include "core/redis.h"
#include "foodbanks/foodbank.h"
#include "shiftPlanning/plan_world.h"
#include "shiftPlanning/routes/shift_change_email.h"
#include "shiftPlanning/shiftPlanning.h"
#include "support/mail_services.h"
#include "support/process_redis.h"

namespace digest_mail_test {

using namespace plantest;
using namespace shiftPlanning;
using namespace fixture::fakes;
using Json = nlohmann::ordered_json;

// Adds mail delivery to PlanWorld. The tests call scene() for one shift with a profile volunteer
// and an anonymous person and a planned deletion, then run notifyShiftDeletion and
// sendShiftReinstatedDigests on it. Two people and two operations make four mails, which is the
// total the tests come back to.
class DigestMail : public PlanWorld {
 protected:
  static void SetUpTestSuite() {
    PlanWorld::SetUpTestSuite();
    useTestAWSCredentials();
    ::chdir(FB_SOURCE_DIR);  // templates/ is read relative to the working directory
  }
  void SetUp() override {
    PlanWorld::SetUp();
    // GTEST_SKIP in the base only returns from the base's own SetUp, so without this check the
    // rest of this function would still run for a skipped test.
    if (IsSkipped()) return;
    // The claims that keep a person from being mailed twice are kept in Redis, so without a
    // reachable one the expected counts could not hold.
    if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
    if (!nodeModulesPresent()) GTEST_SKIP() << "node_modules missing";
    ::setenv("SES_SENDER_EMAIL", "noreply@foodbank.test", 1);
  }
  // gtest calls TearDown after a skipped or failed test as well. The nullptr matters because the
  // FakeSESv1 handed over by the SES test is a local of its body and is already destroyed here.
  void TearDown() override { useSES(false, nullptr); }

  // A Saturday shift of the food bank with a profile volunteer and an anonymous person (consent
  // given) signed up, and its deletion planned.
  struct Scene {
    int64_t fb = 0, shift = 0, ada = 0, anon = 0;
    std::string adaMail, anonMail;
    shifts::Shift source;
    ShiftDeletePlan plan;
  };
  // Builds the starting state of a test. The deletion is planned but not carried out, so the shift
  // row stays live and back() can load it again later as the reinstated shift.
  Scene scene(const std::string& fbName) {
    Scene s;
    // The name ends up in subjects and sender names, so the cached record under this id is dropped
    // right after the insert. An entry left by another food bank with the same id could otherwise
    // put a different name into the mails.
    s.fb = foodbank("America/New_York", fbName);
    (void)core::RedisDeleteKeys({foodbanks::foodbankCacheKey(s.fb)});
    // Saturday 9:00 to 12:00 in New York. The tests set the clock to Monday, March 2, so the shift
    // still lies ahead and its reinstated digest is due.
    s.shift = shift(s.fb, plantest::nyLocal(2026, 3, 7, 9), plantest::nyLocal(2026, 3, 7, 12));
    s.adaMail = fmt::format("ada{}_{}@example.org", ::getpid(), s.fb);
    s.anonMail = fmt::format("anon{}_{}@example.org", ::getpid(), s.fb);
    s.ada = volunteer("Ada", "Lovelace", true, true, s.adaMail);
    s.anon = anonymous(s.fb, "Grace", "Hopper", 2, s.anonMail);
    signup(s.shift, s.ada);
    anonSignup(s.shift, s.anon);
    s.source = load(s.shift, s.fb);
    ShiftDeleteRequest req{.Scope = "single"};
    auto plan = planShiftDeletion(pool(), s.source, req, base::NowUnix(), false);
    // A fatal assertion needs a function returning void, so a failed plan is recorded here and the
    // scene goes back with an empty plan.
    EXPECT_TRUE(plan) << (plan ? "" : plan.error().message);
    if (plan) s.plan = *plan;
    return s;
  }
  // Presents the scene's shift as brought back with both people on it. The shift is read from the
  // database at the time of the call, while the ids come from the scene.
  std::vector<reinstatedShift> back(const Scene& s) {
    return {{.Shift = load(s.shift, s.fb), .VolunteerIDs = {s.ada}, .AnonIDs = {s.anon}}};
  }
  // A failed read is recorded as a test failure and yields a default FoodBank, so that the caller
  // can go on without dereferencing an empty result.
  static foodbanks::FoodBank fbRecord(int64_t fb) {
    auto r = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), fb);
    EXPECT_TRUE(r);
    return r ? *r : foodbanks::FoodBank{};
  }
};

// Records every digest instead of sending it (safe for concurrent runs), for the life of the scope.
struct RecordAddresses {
  // Guards the address list, as the test of two instances calls the sender from two threads.
  std::mutex mu;
  std::vector<std::string> to;
  // The member initialiser runs before the constructor body, so this holds the sender that was
  // installed before the replacement.
  ShiftChangeEmailSender previous = sendShiftChangeEmail;
  RecordAddresses() {
    // The lambda keeps a pointer to this object, so sends must have ended before the scope does.
    // It answers with an empty status, which the digest code takes as a delivered mail.
    sendShiftChangeEmail = [this](const std::string&, const std::string&, const std::string& a,
                                  const foodbanks::FoodBank&, const std::string&, const shiftDigestData&,
                                  const std::vector<messaging::EmailHeader>&) -> base::Status {
      std::lock_guard lock(mu);
      to.push_back(a);
      return {};
    };
  }
  ~RecordAddresses() { sendShiftChangeEmail = previous; }
  // Returns a copy taken under the lock. Sorting makes the result comparable, since the order in
  // which two threads send is not fixed.
  std::vector<std::string> sorted() {
    std::lock_guard lock(mu);
    auto out = to;
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DigestMail, EachTemplateThroughTheSMTPSink) {
  plantest::ClockAt clock(plantest::nyLocal(2026, 3, 2, 8));
  SMTPSink sink;
  ASSERT_TRUE(sink.ok()) << sink.log();
  sink.configure();
  useSES(false, nullptr);
  auto s = scene("Hill FB");

  // A new id for each of the two operations keeps their claims apart from each other and from
  // those of earlier runs; a reused id would find its people already claimed.
  notifyShiftDeletion(*base::NewRandomUUID(), s.source, s.plan);
  const int64_t reinstated =
      sendShiftReinstatedDigests(logging::Context::Background(), *base::NewRandomUUID(), fbRecord(s.fb), back(s),
                                 base::NowUnix());
  // The return value counts the people mailed, here Ada and Grace.
  EXPECT_EQ(reinstated, 2);

  // Both people appear once per operation. The marker is text that belongs to the template: the
  // cancellation sentence for the change digest, the shift's day for the reinstated one.
  struct Expect {
    std::string to, subject, marker;
    bool anonymous;
  } cases[] = {{s.adaMail, "Changes to your shift at Hill FB", "This shift has been cancelled.", false},
               {s.anonMail, "Changes to your shift at Hill FB", "This shift has been cancelled.", true},
               {s.adaMail, "Your shift at Hill FB is back on", "Sat, Mar 7", false},
               {s.anonMail, "Your shift at Hill FB is back on", "Sat, Mar 7", true}};
  auto all = sink.messages();
  ASSERT_EQ(all.size(), 4u) << sink.log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to + " " + c.subject);
    const Json* m = nullptr;
    for (const auto& x : all) {
      // Each address receives two mails, so address and subject together pick one, whatever order
      // the sink recorded them in. With exactly four messages and four distinct pairs found, no
      // mail can be a duplicate.
      if (x["rcptTo"][0] == c.to && x["subject"] == c.subject) m = &x;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ((*m)["from"], "\"Hill FB via Pellimore\" <mailer@foodbank.test>");
    EXPECT_EQ((*m)["replyTo"], "fb@example.org");
    const std::string html = (*m)["html"];
    EXPECT_NE(html.find(c.anonymous ? "Grace" : "Ada"), std::string::npos) << html;
    EXPECT_NE(html.find(c.marker), std::string::npos) << html;
    EXPECT_EQ(html.find("{{"), std::string::npos) << "every placeholder filled: " << html;
    const std::string raw = (*m)["raw"];
    if (c.anonymous) {
      // One-click unsubscribing needs an https link in List-Unsubscribe together with the
      // List-Unsubscribe-Post header; either one alone does not offer it. These are looked up in
      // the raw message because they are headers, not part of the body.
      EXPECT_NE(raw.find("List-Unsubscribe: <https://"), std::string::npos) << raw;
      EXPECT_NE(raw.find("/api/anonymous-volunteers/unsubscribe/"), std::string::npos) << raw;
      EXPECT_NE(raw.find("List-Unsubscribe-Post: List-Unsubscribe=One-Click"), std::string::npos) << raw;
      EXPECT_NE(html.find("/fb/unsubscribe/"), std::string::npos) << "the page link in the body: " << html;
    } else {
      EXPECT_EQ(raw.find("List-Unsubscribe"), std::string::npos) << "a member manages alerts in the profile";
    }
  }
}

TEST_F(DigestMail, EachTemplateThroughSES) {
  plantest::ClockAt clock(plantest::nyLocal(2026, 3, 2, 8));
  SESv2Emulator emu;
  ASSERT_TRUE(emu.ok());
  FakeSESv1 v1;
  // The two names are registered with the v1 fake as well as with the emulator, while the mails
  // checked below are read from the emulator.
  v1.setTemplates({"ShiftChangesDigestV2", "ShiftReinstatedDigest"});
  // Short stand-alone bodies with a bar between the fields make each value visible in the result.
  // A cancelled shift of Ada's renders as "Ada|Dale FB|Cancelled:<when>:<reason>;|", with nothing
  // after the last bar because a member has no unsubscribe link.
  ASSERT_TRUE(emu.createTemplate("ShiftChangesDigestV2", "{{subject}}",
                                 "{{name}}|{{foodbank}}|{{#each changes}}{{status}}:{{when}}:{{reason}};{{/each}}|"
                                 "{{unsubscribe_url}}"));
  ASSERT_TRUE(emu.createTemplate("ShiftReinstatedDigest", "{{subject}}",
                                 "{{name}}|{{#each shifts}}{{role}}:{{when}};{{/each}}|{{unsubscribe_url}}"));
  useSES(true, &v1, emu.url());
  auto s = scene("Dale FB");

  notifyShiftDeletion(*base::NewRandomUUID(), s.source, s.plan);
  EXPECT_EQ(sendShiftReinstatedDigests(logging::Context::Background(), *base::NewRandomUUID(), fbRecord(s.fb), back(s),
                                       base::NowUnix()),
            2);
  auto mails = emu.emails();
  ASSERT_EQ(mails.size(), 4u);
  // A middle dot separates day and time and an en dash the two times, which are given in the food
  // bank's own zone.
  const std::string when = "Sat, Mar 7 \u00b7 9:00 AM \u2013 12:00 PM";
  struct Expect {
    std::string to, subject, html;
    bool anonymous;
  } cases[] = {
      {s.adaMail, "Changes to your shift at Dale FB",
       fmt::format("Ada|Dale FB|Cancelled:{}:This shift has been cancelled.;|", when), false},
      {s.anonMail, "Changes to your shift at Dale FB",
       fmt::format("Grace|Dale FB|Cancelled:{}:This shift has been cancelled.;|https://", when), true},
      {s.adaMail, "Your shift at Dale FB is back on", fmt::format("Ada|Sorting:{};|", when), false},
      {s.anonMail, "Your shift at Dale FB is back on", fmt::format("Grace|Sorting:{};|https://", when), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to + " " + c.subject);
    const Json* m = nullptr;
    for (const auto& x : mails) {
      // The recipients are searched as dumped text, so the match does not depend on how the list
      // is laid out.
      if (x["destination"]["to"].dump().find(c.to) != std::string::npos && x["subject"] == c.subject) m = &x;
    }
    ASSERT_NE(m, nullptr);
    // Position 1 and not 0, because the display name is quoted and the quote comes first.
    EXPECT_EQ((*m)["from"].get<std::string>().find("Dale FB via Pellimore"), 1u) << (*m)["from"];
    EXPECT_NE((*m)["from"].get<std::string>().find("<noreply@foodbank.test>"), std::string::npos) << (*m)["from"];
    EXPECT_EQ((*m)["replyTo"], Json({"fb@example.org"}));
    const std::string html = (*m)["body"]["html"];
    EXPECT_EQ(html.rfind(c.html, 0), 0u) << html;
    if (c.anonymous) {
      ASSERT_EQ((*m)["headers"].size(), 2u) << m->dump();
      EXPECT_EQ((*m)["headers"][0]["name"], "List-Unsubscribe");
      EXPECT_NE((*m)["headers"][0]["value"].get<std::string>().find("/api/anonymous-volunteers/unsubscribe/"),
                std::string::npos);
      EXPECT_EQ((*m)["headers"][1], Json({{"name", "List-Unsubscribe-Post"}, {"value", "List-Unsubscribe=One-Click"}}));
    } else {
      // A mail without extra headers may be reported with null or with an empty list, and both are
      // accepted.
      EXPECT_TRUE((*m)["headers"].is_null() || (*m)["headers"].empty()) << m->dump();
    }
  }
}

// Two threads of one process play the two instances. They share nothing that would keep them apart
// except the claims, which are made per person under the id they were both given.
TEST_F(DigestMail, TwoInstancesMailEachPersonOnce) {
  plantest::ClockAt clock(plantest::nyLocal(2026, 3, 2, 8));
  auto s = scene("Twin FB");
  RecordAddresses rec;
  // One id for both threads is the point of the test. With two ids each run would claim for itself
  // and four mails would go out instead of two.
  const std::string planID = *base::NewRandomUUID();
  // Both instances take up the same committed change at the same moment.
  std::thread a([&] { notifyShiftDeletion(planID, s.source, s.plan); });
  std::thread b([&] { notifyShiftDeletion(planID, s.source, s.plan); });
  // Both threads must have ended before the record is read, and before the locals they capture by
  // reference go away.
  a.join();
  b.join();
  auto expected = std::vector<std::string>{s.adaMail, s.anonMail};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rec.sorted(), expected);

  const std::string opID = *base::NewRandomUUID();
  // Read once before the threads start, so that both work from the same values and only the
  // sending runs in parallel.
  const auto fb = fbRecord(s.fb);
  const auto shiftsBack = back(s);
  std::thread c([&] { sendShiftReinstatedDigests(logging::Context::Background(), opID, fb, shiftsBack, base::NowUnix()); });
  std::thread d([&] { sendShiftReinstatedDigests(logging::Context::Background(), opID, fb, shiftsBack, base::NowUnix()); });
  c.join();
  d.join();
  // Two change digests from the first half plus two reinstated ones. Six would mean that both runs
  // had sent the second kind.
  EXPECT_EQ(rec.sorted().size(), 4u) << "one reinstated digest each";
}

TEST_F(DigestMail, RedisUnreachableMailsEveryone) {
  plantest::ClockAt clock(plantest::nyLocal(2026, 3, 2, 8));
  auto s = scene("Cut FB");
  // Prepared before the connection is cut, so that the sending alone is tried without Redis.
  const auto fb = fbRecord(s.fb);
  const auto shiftsBack = back(s);
  RecordAddresses rec;
  const std::string planID = *base::NewRandomUUID();
  {
    // Lives for this block only; the recorded addresses are compared after it has been destroyed.
    testsupport::ProcessRedis redis;
    ASSERT_TRUE(redis.Use(false));
    // Nothing listens on this port: every claim fails.
    ::setenv("redisAddr", fmt::format("127.0.0.1:{}", testsupport::freePort()).c_str(), 1);
    // Comes after the new address is set, so that the next use of Redis goes to the dead port and
    // not through a connection made earlier.
    core::ResetRedisForTest();
    notifyShiftDeletion(planID, s.source, s.plan);
    // A claim that fails on the connection counts as leave to send, unlike a claim already held by
    // another run: a possible duplicate is preferred to a missed mail. Hence 2 here and not 0.
    EXPECT_EQ(sendShiftReinstatedDigests(logging::Context::Background(), planID, fb, shiftsBack, base::NowUnix()), 2);
  }
  // Each address twice, once for the change and once for the shift coming back.
  auto expected = std::vector<std::string>{s.adaMail, s.adaMail, s.anonMail, s.anonMail};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rec.sorted(), expected);
}

}  // namespace digest_mail_test
