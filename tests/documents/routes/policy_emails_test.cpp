// The policy e-mails through the real binary and the SMTP sink: the renewal pass that every start
// runs (due dates and reviews written into the past, never slept), under the cluster-wide lock, and
// the request e-mails that follow a review request.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/redis.h"
#include "support/eventually.h"
#include "support/fixture.h"
#include "support/mail_services.h"
#include "support/server_process.h"

namespace {

using namespace fixture::fakes;
using fixture::uniqueName;
using testsupport::ServerProcess;

// Has to be the very key the server locks, because the tests delete it to free the pass and set it
// to block one.
constexpr std::string_view kRenewalLock = "foodbank:global:policy-renewal-lock";

// The renewal pass runs when a server starts, so the renewal tests write their documents, requests
// and reviews first and start the process afterwards. passEnded() then waits for the pass in the
// log, and the results are read from the due dates in the database and from the mails caught by
// the sink or the fake SES.
class PolicyEmailsE2E : public fixture::WorldTest<"policies_purchases"> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or a fatal failure in the base SetUp ends just that function, so it has to be checked
    // here before world() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!nodeModulesPresent()) GTEST_SKIP() << "node_modules lacks smtp-server (scripts/deps installs it)";
    if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
    // Only this test's requests may lapse: the other suites of the binary leave theirs behind.
    world().exec("DELETE FROM `{s}`.documentReviewRequests");
    (void)core::GetRedis()->Del({std::string(kRenewalLock)});
    // The base of all the times in the tests. The server's clock is read later, so a renewed date
    // is at least a week after now_, which is why the tests compare with a range.
    now_ = std::time(nullptr);
  }
  static fixture::ServerEnv smtpEnv(const SMTPSink& sink) { return smtpServerEnv(sink); }
  // Joins the log file and the standard output, so a line written to both appears twice. That
  // suits a search for a text but not a count.
  static std::string allLog(const ServerProcess& p) { return readFile(p.workDir() + "/logs/all.log") + p.stdoutText(); }
  // Waits for one of the texts in the server's log.
  static bool logShows(const ServerProcess& p, std::initializer_list<std::string_view> texts, int timeoutMs = 60000) {
    // Only the pauses count towards the timeout, not the time spent reading the log, so the real
    // wait can be somewhat longer.
    for (int waited = 0; waited < timeoutMs; waited += 100) {
      const std::string log = allLog(p);
      for (auto t : texts) {
        if (log.find(t) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static bool skipped(const std::string& log) {
    return log.find("Policy renewal lock held by another pod") != std::string::npos;
  }
  // True means that the pass is over, not that it renewed something: a held lock and an error end
  // it as well. The callers look at the log or the dates afterwards to learn which it was.
  static bool passEnded(const ServerProcess& p) {
    return logShows(p, {"Policy renewal complete", "No expired policy reviews to renew",
                        "Policy renewal lock held by another pod", "Error finding expired policy reviews"});
  }

  // Returns the id of the new row, which the tests pass on to request() and dueDate(). Without a
  // deletion time the column is NULL and the document is live.
  int64_t document(int64_t fb, int64_t uploadTime, std::optional<int64_t> deletedAt = std::nullopt) {
    return world().exec(
        "INSERT INTO `{s}`.Documents (uploader, uploadTime, s3Path, name, foodbankID, fileType, deletedAt) "
        "VALUES (1, ?, 'documents/x', ?, ?, 'pdf', ?)",
        uploadTime, uniqueName("Policy "), fb, deletedAt);
  }
  // A request of the volunteer for the document, and (when given) a review at that time.
  void request(int64_t doc, int64_t vol, int64_t reviewBy, int64_t interval, std::optional<int64_t> reviewed) {
    world().exec("INSERT INTO `{s}`.documentReviewRequests (documentID, volunteerID, reviewBy, expireFreq) "
                 "VALUES (?, ?, ?, ?)",
                 doc, vol, reviewBy, interval);
    // No review time means no row at all, which is how "never reviewed" is written.
    if (reviewed) {
      world().exec("INSERT INTO `{s}`.documentReviews (documentID, volunteerID, reviewTime) VALUES (?, ?, ?)", doc, vol,
                   *reviewed);
    }
  }
  int64_t dueDate(int64_t doc, int64_t vol) {
    return world().count("SELECT reviewBy FROM `{s}`.documentReviewRequests WHERE documentID = ? AND volunteerID = ?",
                         doc, vol);
  }
  // Matches a part of the subject and the exact envelope address. Each call reads the sink anew,
  // so it can be polled while mail is still arriving.
  static std::vector<nlohmann::ordered_json> mailTo(const SMTPSink& sink, const std::string& address,
                                                    std::string_view subjectPart) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& m : sink.messages()) {
      if (m["subject"].get<std::string>().find(subjectPart) == std::string::npos) continue;
      for (const auto& r : m["rcptTo"]) {
        if (r == address) out.push_back(m);
      }
    }
    return out;
  }

  int64_t now_ = 0;
};

TEST_F(PolicyEmailsE2E, RenewalRenewsLapsedReviewsOnceAcrossTwoInstances) {
  const std::string northName = uniqueName("North "), southName = uniqueName("South ");
  const int64_t north = world().foodbank({.name = northName}), south = world().foodbank({.name = southName});
  auto alice = world().volunteer({.emailAlerts = true});
  auto quiet = world().volunteer({.emailAlerts = false});
  auto fresh = world().volunteer({.emailAlerts = true});
  // The documents that lapse are uploaded at old - day, 11 days back, well before their reviews,
  // so that the upload does not cancel the review.
  const int64_t day = 86400, old = now_ - 10 * day;

  const int64_t lapsed = document(north, old - day);
  // The case that must be renewed: reviewed two days ago with an interval of one day, so the
  // review ran out a day ago, and the due date passed a minute ago. The requests below mostly
  // change one of these conditions at a time.
  request(lapsed, alice.id, now_ - 60, day, now_ - 2 * day);
  const int64_t never = document(north, old - day);  // interval 0: never lapses
  request(never, alice.id, now_ - 60, 0, old);
  const int64_t reuploaded = document(north, now_ - day);  // uploaded after the review: simply due
  request(reuploaded, alice.id, now_ - 60, day, now_ - 2 * day);
  const int64_t deleted = document(north, old - day, now_ - 100);
  request(deleted, alice.id, now_ - 60, day, now_ - 2 * day);
  const int64_t notYetDue = document(north, old - day);
  // The review has lapsed as above, but the due date is still a day ahead, which is enough to
  // leave the request alone.
  request(notYetDue, alice.id, now_ + day, day, now_ - 2 * day);
  const int64_t southern = document(south, old - day);
  // The same volunteer in a second food bank, which must lead to a second e-mail instead of a
  // longer first one.
  request(southern, alice.id, now_ - 60, day, now_ - 2 * day);
  request(lapsed, quiet.id, now_ - 60, day, now_ - 2 * day);
  request(lapsed, fresh.id, now_ - 60, day, std::nullopt);  // never reviewed

  SMTPSink sink;
  ASSERT_TRUE(sink.ok()) << sink.log();
  std::unique_ptr<ServerProcess> pa, pb;
  std::string la, lb;
  int acquired = 0;
  // Another entry's test server (they all share one Redis) may hold the lock while both passes
  // run, and then neither renews: the two are started again.
  for (int attempt = 0; attempt < 4 && acquired == 0; ++attempt) {
    // The servers of the previous attempt are stopped before the lock is deleted, so they cannot
    // take it again.
    pa.reset();
    pb.reset();
    (void)core::GetRedis()->Del({std::string(kRenewalLock)});
    // Each start runs in its own thread, so the second does not wait for the first and the two
    // passes have a chance to overlap.
    auto a = std::async(std::launch::async, [&] { return std::make_unique<ServerProcess>(world().serverOptions(smtpEnv(sink))); });
    auto b = std::async(std::launch::async, [&] { return std::make_unique<ServerProcess>(world().serverOptions(smtpEnv(sink))); });
    pa = a.get();
    pb = b.get();
    ASSERT_TRUE(pa->ready() && pb->ready());
    ASSERT_TRUE(passEnded(*pa)) << allLog(*pa);
    ASSERT_TRUE(passEnded(*pb)) << allLog(*pb);
    la = allLog(*pa);
    lb = allLog(*pb);
    // Adds two truth values: 0 when neither renewed, 1 as wanted, 2 when both did. The loop
    // repeats on 0 alone, so a 2 is kept for the check below and not hidden by another try.
    acquired = (la.find("Policy renewal complete") != std::string::npos) +
               (lb.find("Policy renewal complete") != std::string::npos);
    if (acquired == 0 && !(skipped(la) && skipped(lb))) break;  // not a held lock: the check below says why
  }
  // One pass renewed; the other found the lock held or, coming later, nothing left to renew.
  EXPECT_EQ(acquired, 1) << la << "\n----\n" << lb;
  // Wait until both e-mails are in the sink.
  testsupport::eventually([&] { return mailTo(sink, alice.email, "Have Expired").size() >= 2; },
                          std::chrono::milliseconds(100));
  // The wait above does not fail by itself; a mail that is missing after it shows up in this
  // count.
  auto mails = mailTo(sink, alice.email, "Have Expired and Require Re-Review");
  ASSERT_EQ(mails.size(), 2u);
  std::set<std::string> subjects;
  for (auto& m : mails) subjects.insert(m["subject"].get<std::string>());
  // The number in the subject is a check too: four more of alice's requests in this food bank must
  // be left out, so it has to stay at 1.
  EXPECT_TRUE(subjects.count(fmt::format("1 Policies From {} Have Expired and Require Re-Review", northName)));
  EXPECT_TRUE(subjects.count(fmt::format("1 Policies From {} Have Expired and Require Re-Review", southName)));
  EXPECT_TRUE(mailTo(sink, quiet.email, "Expired").empty());
  EXPECT_TRUE(mailTo(sink, fresh.email, "Expired").empty());

  // Renewed: a week from the pass. Alerts off still renews. The others stand as they were.
  for (auto [doc, vol] : {std::pair{lapsed, alice.id}, {southern, alice.id}, {lapsed, quiet.id}}) {
    // 604800 seconds are seven days. The 120 seconds on the upper side allow for the time between
    // now_ and the pass.
    EXPECT_GE(dueDate(doc, vol), now_ + 604800) << doc;
    EXPECT_LE(dueDate(doc, vol), now_ + 604800 + 120) << doc;
  }
  // Each of these was due at now_ - 60, and an unchanged value proves that the pass did not touch
  // it.
  for (auto [doc, vol] : {std::pair{never, alice.id}, {reuploaded, alice.id}, {deleted, alice.id}, {lapsed, fresh.id}}) {
    EXPECT_EQ(dueDate(doc, vol), now_ - 60) << doc;
  }
  EXPECT_EQ(dueDate(notYetDue, alice.id), now_ + 86400);

  // A later pass finds nothing for them.
  pa.reset();
  pb.reset();
  (void)core::GetRedis()->Del({std::string(kRenewalLock)});
  ServerProcess again(world().serverOptions(smtpEnv(sink)));
  ASSERT_TRUE(again.ready());
  ASSERT_TRUE(passEnded(again));
  // The exact text matters, because passEnded() is also satisfied by a held lock, which would say
  // nothing about what was left to renew.
  EXPECT_NE(allLog(again).find("No expired policy reviews to renew"), std::string::npos) << allLog(again);
  EXPECT_EQ(mailTo(sink, alice.email, "Have Expired").size(), 2u);
}

TEST_F(PolicyEmailsE2E, RenewalBySESWhenSESHoldsTheTemplate) {
  const int64_t fb = world().foodbank({});
  auto v = world().volunteer({.emailAlerts = true});
  // An upload time of 0 lies before any review, so the review counts. It is three days old with an
  // interval of one day and has therefore lapsed.
  const int64_t doc = document(fb, 0);
  request(doc, v.id, now_ - 60, 86400, now_ - 3 * 86400);
  FakeSESv1 ses;
  std::vector<std::string> names;
  // The fake service is told the file names without their extension, so it knows the templates
  // that the source tree holds.
  for (const auto& f : std::filesystem::directory_iterator(std::string(FB_SOURCE_DIR) + "/templates/AmazonSES")) {
    names.push_back(f.path().stem().string());
  }
  ses.setTemplates(names);
  // A pass skipped because another entry's test server held the lock is started again.
  std::unique_ptr<ServerProcess> server;
  for (int attempt = 0; attempt < 4; ++attempt) {
    server.reset();
    (void)core::GetRedis()->Del({std::string(kRenewalLock)});
    server = std::make_unique<ServerProcess>(world().serverOptions(sesServerEnv(ses.url())));
    ASSERT_TRUE(server->ready()) << server->stdoutText();
    ASSERT_TRUE(passEnded(*server)) << allLog(*server);
    if (!skipped(allLog(*server))) break;
  }
  const ServerProcess& p = *server;
  // The error text is awaited as well, so a failed send ends the wait at once instead of after the
  // full timeout; the count of calls below then decides.
  ASSERT_TRUE(logShows(p, {"Sent policy renewal email", "Error sending policy renewal email"})) << allLog(p);
  std::vector<SESCall> sends;
  for (const auto& c : ses.calls("SendTemplatedEmail")) {
    // Tested with count() first, since at() throws when a call lacks the parameter.
    if (c.params.count("Template") && c.params.at("Template") == "PolicyReviewExpired") sends.push_back(c);
  }
  ASSERT_EQ(sends.size(), 1u) << allLog(p);
  EXPECT_TRUE(sends[0].signatureValid);
  // An empty object: the template is sent without any values to fill in.
  EXPECT_EQ(sends[0].params.at("TemplateData"), "{}");
  EXPECT_NE(sends[0].params.at("Destination.ToAddresses.member.1").find(v.email), std::string::npos);
  EXPECT_GE(dueDate(doc, v.id), now_ + 604800);
}

TEST_F(PolicyEmailsE2E, AHeldLockSkipsThePass) {
  const int64_t fb = world().foodbank({});
  auto v = world().volunteer({.emailAlerts = true});
  const int64_t doc = document(fb, 0);
  request(doc, v.id, now_ - 60, 86400, now_ - 3 * 86400);
  // Set before the server starts, as the pass begins with the start. The request above has lapsed
  // and would be renewed if the lock were free.
  ASSERT_TRUE(core::GetRedis()->Set(std::string(kRenewalLock), "someone-else"));
  SMTPSink sink;
  ASSERT_TRUE(sink.ok()) << sink.log();
  ServerProcess p(world().serverOptions(smtpEnv(sink)));
  ASSERT_TRUE(p.ready());
  ASSERT_TRUE(logShows(p, {"Policy renewal lock held by another pod"})) << allLog(p);
  // The date is the one written at the start, so the skipped pass changed nothing.
  EXPECT_EQ(dueDate(doc, v.id), now_ - 60);
  // The other holder's lock is left alone.
  auto held = core::GetRedis()->Get(std::string(kRenewalLock));
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, "someone-else");
  (void)core::GetRedis()->Del({std::string(kRenewalLock)});
}

TEST_F(PolicyEmailsE2E, AReviewRequestMailsEachVolunteerWithAlertsOn) {
  SMTPSink sink;
  ASSERT_TRUE(sink.ok()) << sink.log();
  ServerProcess p(world().serverOptions(smtpEnv(sink)));
  ASSERT_TRUE(p.ready());
  // The pass of the start is waited out, so that its work does not mix with the mails and log
  // lines of the request.
  ASSERT_TRUE(passEnded(p));
  const std::string fbName = uniqueName("Pantry ");
  // Put together by hand because the food bank's name has to be known for the subject; 53 and 56
  // below let the staff member create the document and request reviews.
  fixture::Tenant t{.fb = world().foodbank({.name = fbName})};
  t.staff = world().volunteer();
  world().membership(t.staff.id, t.fb);
  world().grant(t.staff.id, t.fb, {53, 56});
  // Signs in at this process's own port, since this is the server started with the settings of the
  // sink.
  fixture::Client staff(p.publicPort(), fixture::signIn(p.publicPort(), t.staff.userName));
  auto created = staff.call("GET", fmt::format("/api/{}/policies/Code%20of%20Conduct/create", t.fb));
  ASSERT_EQ(created.status, 200) << created.body;
  const int64_t doc = fixture::json(created)["id"].get<int64_t>();
  std::vector<fixture::Volunteer> vols = {world().volunteer({.emailAlerts = true}),
                                          world().volunteer({.emailAlerts = false}),
                                          world().volunteer({.emailAlerts = true})};
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const auto& v : vols) {
    // A request for somebody who is not an approved member is refused with 400, and with it the
    // whole list.
    world().membership(v.id, t.fb);
    body.push_back({{"volunteer_id", v.id}, {"review_by", now_ + 86400}, {"expire_sec", 0}});
  }
  auto r = staff.call("PUT", fmt::format("/api/{}/policies/{}/requestReview", t.fb, doc), body);
  ASSERT_EQ(r.status, 204) << r.body;
  ASSERT_TRUE(logShows(p, {"Sent emails for reviews"})) << allLog(p);
  const std::string log = allLog(p);
  // Three reviews were requested, but the volunteer without alerts gets no mail, so the log counts
  // 2 sent and 3 reviews.
  EXPECT_NE(log.find("\"sent_count\":2"), std::string::npos) << log;
  EXPECT_NE(log.find("\"review_count\":3"), std::string::npos) << log;
  const std::string subject = fmt::format("1 Policies From {} Require Review", fbName);
  EXPECT_EQ(mailTo(sink, vols[0].email, subject).size(), 1u);
  EXPECT_TRUE(mailTo(sink, vols[1].email, subject).empty());
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(mailTo(sink, vols[2].email, subject).size(), 1u);
  EXPECT_NE(mailTo(sink, vols[2].email, subject)[0].dump().find("Code of Conduct"), std::string::npos);
}

}  // namespace
