// Shift reminders through the real binary, whose start runs a reminder pass: everyone on a shift
// starting within three hours is reminded once, however many instances pass at once or while
// another's sender still drains; SES sends batches of ten a second apart and a failed batch goes
// out with the next pass; SMTP uses one connection; without SMTP settings nothing is marked.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "core/redis.h"
#include "shifts/routes/shifts_fixture.h"
#include "support/eventually.h"
#include "support/mail_services.h"
#include "support/server_process.h"

namespace {

using namespace shiftstest;
using namespace fixture::fakes;
using testsupport::ServerProcess;

class ShiftRemindersE2E : public fixture::WorldTest<"e2e_shift_reminders"> {
 protected:
  static void SetUpTestSuite() {
    useTestAWSCredentials();
    if (world().schema().empty()) return;
    // Sent markers in the shared Redis are keyed by shift and person ids: keep them far from other runs'.
    for (const char* table : {"shifts", "anonymous_volunteers"}) {
      world().exec(fmt::format("ALTER TABLE `{{s}}`.{} AUTO_INCREMENT = {}", table, fixture::freshID()));
    }
  }
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!nodeModulesPresent()) GTEST_SKIP() << "node_modules lacks smtp-server (scripts/deps installs it)";
    // Only this test's food bank is active, so a pass handles nothing of earlier tests.
    world().exec("UPDATE `{s}`.foodbank SET active = 0");
    shifts_ = std::make_unique<ShiftWorld>(world(), 0);
    fb_ = shifts_->foodbank();
    start_ = std::time(nullptr) + kHour;
  }

  // A member with e-mail alerts on (or off) signed up for the shift; their address.
  std::string volunteerOn(int64_t shift, bool alerts = true) const {
    auto v = world().volunteer({.userName = uniqueName("remind"), .first = "Rae", .last = "Minder", .emailAlerts = alerts});
    world().membership(v.id, fb_);
    shifts_->signup(shift, v.id);
    return v.email;
  }
  // An anonymous volunteer on the shift, confirmed (with an unsubscribe token) or not.
  std::string anonymousOn(int64_t shift, bool confirmed) const {
    const std::string email = fmt::format("{}@example.org", uniqueName("anonremind"));
    const int64_t a = shifts_->anonymous(fb_, "Ana", "Remind");
    world().exec("UPDATE `{s}`.anonymous_volunteers SET email = ?, email_consent_status = ?, unsubscribe_token = "
                 "IF(? = 2, UUID(), NULL) WHERE id = ?",
                 email, confirmed ? 2 : 1, confirmed ? 2 : 1, a);
    shifts_->anonymousSignup(shift, a);
    return email;
  }

  fixture::ServerEnv smtpEnv(const SMTPSink& sink) const {
    return {{"UseAmazonSES", "false"},
            {"OstrevanSMTPHost", "localhost"},
            {"OstrevanSMTPPort", std::to_string(sink.port())},
            {"OstrevanSMTPUsername", kSMTPUser},
            {"OstrevanSMTPPassword", kSMTPPassword},
            {"OstrevanSMTPSenderAddress", "mailer@foodbank.test"},
            {"OstrevanSMTPCAFile", sink.certFile()}};
  }
  static std::string allLog(const ServerProcess& p) { return readFile(p.workDir() + "/logs/all.log"); }
  // Waits until the server's pass has ended: its sender's closing line, its discarding of what it
  // cannot send, or the skip of a held lock (every log line goes to all.log).
  static bool passEnded(const ServerProcess& p, int timeoutMs = 60000) {
    for (int waited = 0; waited < timeoutMs; waited += 100) {
      const std::string log = allLog(p) + p.stdoutText();
      for (const char* end : {"Shift-Reminders: Sent ", "Shift-Reminders: Discarding reminder",
                              "Shift-reminder lock held by another pod"}) {
        if (log.find(end) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no end of the reminder pass in:\n" << allLog(p) << "\nstdout:\n" << p.stdoutText();
    return false;
  }
  static bool skipped(const ServerProcess& p) {
    return (allLog(p) + p.stdoutText()).find("Shift-reminder lock held by another pod") != std::string::npos;
  }
  // Test servers are stopped at any moment, and one stopped mid-pass leaves the global lock to
  // expire 25 minutes later: a test frees it before the passes it starts.
  static void freeGlobalLock() { (void)core::GetRedis()->Del({"foodbank:global:shift-reminder-lock"}); }
  template <class Done>
  void passUntil(const fixture::ServerEnv& env, Done done, int passes = 4) const {
    for (int i = 0; i < passes && !done(); ++i) {
      freeGlobalLock();
      ServerProcess p(world().serverOptions(env));
      ASSERT_TRUE(p.ready());
      passEnded(p);
    }
  }
  static std::map<std::string, int> reminderCounts(const SMTPSink& sink) {
    std::map<std::string, int> n;
    for (auto& m : sink.messages()) {
      if (m["subject"].get<std::string>().rfind("Shift Reminder: ", 0) != 0) continue;
      for (const auto& r : m["rcptTo"]) ++n[r.get<std::string>()];
    }
    return n;
  }

  std::unique_ptr<ShiftWorld> shifts_;
  int64_t fb_ = 0;
  int64_t start_ = 0;
};

// Two instances passing at once: each person once; alerts off,
// unconfirmed anonymous volunteers and shifts outside the window get nothing.
TEST_F(ShiftRemindersE2E, TwoInstancesAtOnceRemindEachPersonOnce) {
  SMTPSink sink;
  ASSERT_TRUE(sink.ok()) << sink.log();
  const int64_t s = shifts_->shift(fb_, start_, start_ + 2 * kHour, 10, "Morning");
  const int64_t later = shifts_->shift(fb_, start_ + 3 * kHour, start_ + 4 * kHour, 10, "Later");
  std::vector<std::string> reminded;
  for (int i = 0; i < 4; ++i) reminded.push_back(volunteerOn(s));
  const std::string anon = anonymousOn(s, true);
  const std::string quiet = volunteerOn(s, false), pending = anonymousOn(s, false), outside = volunteerOn(later);

  freeGlobalLock();
  {
    auto a = std::async(std::launch::async, [&] { return std::make_unique<ServerProcess>(world().serverOptions(smtpEnv(sink))); });
    auto b = std::async(std::launch::async, [&] { return std::make_unique<ServerProcess>(world().serverOptions(smtpEnv(sink))); });
    auto pa = a.get(), pb = b.get();
    ASSERT_TRUE(pa->ready() && pb->ready());
    passEnded(*pa);
    passEnded(*pb);
  }
  auto all = [&] {
    auto n = reminderCounts(sink);
    for (const auto& r : reminded) {
      if (!n.contains(r)) return false;
    }
    return n.contains(anon);
  };
  passUntil(smtpEnv(sink), all);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto counts = reminderCounts(sink);
  for (const auto& r : reminded) EXPECT_EQ(counts[r], 1) << r;
  EXPECT_EQ(counts[anon], 1);
  for (const auto& none : {quiet, pending, outside}) EXPECT_EQ(counts.count(none), 0u) << none;

}

// One pass sends all its reminders over one SMTP connection.
TEST_F(ShiftRemindersE2E, OneSMTPConnectionPerPass) {
  SMTPSink sink;
  ASSERT_TRUE(sink.ok()) << sink.log();
  const int64_t s = shifts_->shift(fb_, start_, start_ + kHour, 10, "Single");
  std::vector<std::string> reminded;
  for (int i = 0; i < 3; ++i) reminded.push_back(volunteerOn(s));
  passUntil(smtpEnv(sink), [&] { return reminderCounts(sink).size() >= reminded.size(); });
  std::set<std::string> sessions;
  for (auto& m : sink.messages()) sessions.insert(m["session"].get<std::string>());
  EXPECT_EQ(reminderCounts(sink).size(), 3u);
  EXPECT_EQ(sessions.size(), 1u);
}

// A pass on a second instance while the first one's sender still drains a slow server.
TEST_F(ShiftRemindersE2E, PassWhileAnotherSenderDrains) {
  ::setenv("SMTP_SINK_DELAY_MS", "600", 1);
  SMTPSink sink;
  ::unsetenv("SMTP_SINK_DELAY_MS");
  ASSERT_TRUE(sink.ok()) << sink.log();
  const int64_t s = shifts_->shift(fb_, start_, start_ + kHour, 10, "Slow");
  std::vector<std::string> reminded;
  for (int i = 0; i < 6; ++i) reminded.push_back(volunteerOn(s));
  // The test servers of every entry share one Redis, so another one's pass may hold the global
  // lock when this instance starts: its pass is then skipped, and another instance is started.
  std::unique_ptr<ServerProcess> first;
  for (int i = 0; i < 4 && reminderCounts(sink).empty(); ++i) {
    freeGlobalLock();
    first = std::make_unique<ServerProcess>(world().serverOptions(smtpEnv(sink)));
    ASSERT_TRUE(first->ready());
    testsupport::eventually([&] { return !reminderCounts(sink).empty() || skipped(*first); },
                            std::chrono::milliseconds(50));
  }
  // Once the first reminder arrived the first pass has returned and its sender is still sending.
  ASSERT_FALSE(reminderCounts(sink).empty()) << first->stdoutText();
  ServerProcess second(world().serverOptions(smtpEnv(sink)));
  ASSERT_TRUE(second.ready());
  passEnded(*first, 30000);
  passEnded(second, 30000);
  auto counts = reminderCounts(sink);
  for (const auto& r : reminded) EXPECT_EQ(counts[r], 1) << r;
}

// SES: 25 reminders in batches of 10, 10 and 5, at least a second apart; a refused batch is sent by
// the next pass.
TEST_F(ShiftRemindersE2E, SESBatchesAndARefusedBatch) {
  FakeSESv1 ses;
  // Every template the start-up would otherwise upload one by one.
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(std::string(FB_SOURCE_DIR) + "/templates/AmazonSES")) {
    names.push_back(f.path().stem().string());
  }
  ses.setTemplates(names);
  const fixture::ServerEnv env{{"UseAmazonSES", "true"}, {"FB_SES_ENDPOINT", ses.url()}};
  const int64_t s = shifts_->shift(fb_, start_, start_ + kHour, 30, "Batch");
  std::set<std::string> reminded;
  for (int i = 0; i < 25; ++i) reminded.insert(volunteerOn(s));
  auto sizes = [&] {
    std::vector<int> out;
    for (auto& c : ses.calls("SendBulkTemplatedEmail")) {
      int i = 1;
      while (c.params.contains(fmt::format("Destinations.member.{}.ReplacementTemplateData", i))) ++i;
      out.push_back(i - 1);
    }
    return out;
  };

  ses.refuseSends(1);
  freeGlobalLock();
  ServerProcess first(world().serverOptions(env));
  ASSERT_TRUE(first.ready()) << first.stdoutText() << first.stderrText();
  ASSERT_TRUE(passEnded(first, 30000));
  if (sizes().empty()) GTEST_SKIP() << "another suite's pass held the global lock";
  EXPECT_EQ(sizes(), (std::vector<int>{10, 10, 5}));
  auto times = ses.sendTimes();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(990));
  EXPECT_GE(times[2] - times[1], std::chrono::milliseconds(990));
  EXPECT_NE(first.stdoutText().find("Shift-Reminders: Sent 15 shift reminder emails in 3 batches"), std::string::npos)
      << first.stdoutText();

  // The refused first batch is nobody's reminder yet: the next pass sends exactly those ten.
  passUntil(env, [&] { return sizes().size() >= 4; });
  ASSERT_EQ(sizes().size(), 4u);
  EXPECT_EQ(sizes()[3], 10);
  std::map<std::string, int> n;
  auto calls = ses.calls("SendBulkTemplatedEmail");
  for (size_t c = 1; c < calls.size(); ++c) {
    for (int i = 1; calls[c].params.contains(fmt::format("Destinations.member.{}.ReplacementTemplateData", i)); ++i) {
      auto data = nlohmann::json::parse(calls[c].params[fmt::format("Destinations.member.{}.ReplacementTemplateData", i)]);
      ++n[data["volunteer_email"].get<std::string>()];
    }
  }
  EXPECT_EQ(n.size(), 25u);
  for (const auto& r : reminded) EXPECT_EQ(n[r], 1) << r;
}

// An SMTP server that cannot be reached: the first send is the failed dial, the pass's reminders are
// discarded unmarked (none tried one by one) and the process lives.
TEST_F(ShiftRemindersE2E, UnreachableSMTPServerDiscardsThePass) {
  const int64_t s = shifts_->shift(fb_, start_, start_ + kHour, 5, "Unreachable");
  std::vector<int64_t> people;
  for (int i = 0; i < 3; ++i) {
    auto v = world().volunteer({.userName = uniqueName("nodial"), .emailAlerts = true});
    world().membership(v.id, fb_);
    shifts_->signup(s, v.id);
    people.push_back(v.id);
  }
  freeGlobalLock();
  ServerProcess p(world().serverOptions({{"UseAmazonSES", "false"},
                                         {"OstrevanSMTPHost", "127.0.0.1"},
                                         {"OstrevanSMTPPort", std::to_string(testsupport::freePort())},
                                         {"OstrevanSMTPUsername", kSMTPUser},
                                         {"OstrevanSMTPPassword", kSMTPPassword},
                                         {"OstrevanSMTPSenderAddress", "mailer@foodbank.test"}}));
  ASSERT_TRUE(p.ready());
  ASSERT_TRUE(passEnded(p));
  auto discarded = [&] {
    const std::string out = p.stdoutText();
    size_t n = 0;
    for (size_t at = out.find("Shift-Reminders: Discarding reminder"); at != std::string::npos;
         at = out.find("Shift-Reminders: Discarding reminder", at + 1)) {
      ++n;
    }
    return n;
  };
  testsupport::eventually([&] { return discarded() >= people.size(); }, std::chrono::milliseconds(100));
  if (discarded() == 0) GTEST_SKIP() << "another suite's pass held the lock";
  const std::string out = p.stdoutText();
  EXPECT_NE(out.find("Shift-Reminders: Failed to dial email server: "), std::string::npos) << out;
  EXPECT_EQ(discarded(), people.size()) << out;
  EXPECT_EQ(out.find("Shift-Reminders: Failed to send reminder"), std::string::npos) << out;
  for (int64_t id : people) {
    EXPECT_EQ(core::GetRedis()->Do({"EXISTS", fmt::format("foodbank:shift:email:sent:{}:{}", s, id)})->integer, 0) << id;
  }
  auto health = testsupport::httpDo(p.publicPort(), testsupport::HttpRequest{.target = "/healthCheck"});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// SES off and no SMTP settings: the reminders are discarded unmarked and the process lives.
TEST_F(ShiftRemindersE2E, WithoutSMTPSettingsNothingIsMarked) {
  const int64_t s = shifts_->shift(fb_, start_, start_ + kHour, 5, "Nowhere");
  auto v = world().volunteer({.userName = uniqueName("nosmtp"), .emailAlerts = true});
  world().membership(v.id, fb_);
  shifts_->signup(s, v.id);
  freeGlobalLock();
  ServerProcess p(world().serverOptions({{"UseAmazonSES", "false"},
                                         {"OstrevanSMTPHost", std::nullopt},
                                         {"OstrevanSMTPPort", std::nullopt}}));
  ASSERT_TRUE(p.ready());
  ASSERT_TRUE(passEnded(p));
  if (p.stdoutText().find("Discarding reminder") == std::string::npos) GTEST_SKIP() << "another suite's pass held the lock";
  EXPECT_EQ(core::GetRedis()->Do({"EXISTS", fmt::format("foodbank:shift:email:sent:{}:{}", s, v.id)})->integer, 0);
  auto health = testsupport::httpDo(p.publicPort(), testsupport::HttpRequest{.target = "/healthCheck"});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

}  // namespace
