// Receipts by e-mail through the binary and the SES v2 emulator: send-now with its results, ledger
// rows, template data, attachment and unsubscribe headers; the batch export and its lock; the boot
// sweep of two instances sending once.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <date/date.h>

#include "core/locks.h"
#include "core/redis.h"
#include "foodbanks/foodbank.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/fixture.h"
#include "support/mail_services.h"
#include "support/server_process.h"

namespace receipt_mail_test {

using fixture::json;
using Json = nlohmann::ordered_json;
using namespace fixture::fakes;

// Two fakes stand in for SES: v1 answers for the list of templates, and emu takes the mails so
// that tests can read them back. Each test starts its own server, because the environment from
// sesEnv holds the addresses of these two members and is of use only while they live.
class ReceiptMail : public fixture::WorldTest<"donations_mail"> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Missing node_modules skips the test, while an emulator that fails to start after this check
    // is a real failure.
    if (!nodeModulesPresent()) GTEST_SKIP() << "node_modules missing";
    ASSERT_TRUE(emu.ok());
    // The names come from the template files in the source tree, so a new template is known to the
    // fake without a change here.
    std::vector<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(std::string(FB_SOURCE_DIR) + "/templates/AmazonSES")) {
      names.push_back(f.path().stem().string());
    }
    v1.setTemplates(names);
    // The data keys, rendered where a test can read them.
    ASSERT_TRUE(emu.createTemplate("DonationReceiptV2", "Receipt {{periodLabel}}",
                                   "{{donorGreeting}}|{{donationCount}}|{{totalWeight}}|{{totalDollarValue}}|"
                                   "{{#each categories}}{{name}}:{{#each lines}}{{weight}};{{/each}}{{/each}}|"
                                   "{{unsubscribeUrl}}"));
    ASSERT_TRUE(emu.createTemplate("DonationReceiptBatchExport", "Export {{partLabel}}",
                                   "{{requestedBy}}|{{totalDonors}}|{{filename}}"));
  }
  // Both endpoints lead to the fakes. Fixed keys and the disabled metadata lookup keep the AWS SDK
  // from searching the machine for credentials.
  fixture::ServerEnv sesEnv() const {
    return {{"UseAmazonSES", "true"},
            {"FB_SES_ENDPOINT", v1.url()},
            {"FB_SESV2_ENDPOINT", emu.url()},
            {"SES_SENDER_EMAIL", "noreply@foodbank.test"},
            {"AWS_ACCESS_KEY_ID", kAccessKey},
            {"AWS_SECRET_ACCESS_KEY", kSecretKey},
            {"AWS_SESSION_TOKEN", std::nullopt},
            {"AWS_REGION", "us-east-1"},
            {"AWS_EC2_METADATA_DISABLED", "true"},
            // A site setting that holds a scheme: links still carry exactly one.
            {"OstrevanURL", "http://pantry.example.org:8080"}};
  }
  // The mails to address so far, once there are atLeast of them (a server's boot sweep on a loaded
  // machine may take its time).
  std::vector<Json> mailsTo(const std::string& address, size_t atLeast) {
    std::vector<Json> out;
    testsupport::eventually([&] {
      // The lambda runs repeatedly and reads the full list each time, so out is emptied first or
      // earlier finds would be counted twice.
      out.clear();
      for (auto& e : emu.emails()) {
        if (e["destination"]["to"].dump().find(address) != std::string::npos) out.push_back(e);
      }
      return out.size() >= atLeast;
    }, std::chrono::milliseconds(50));
    // Whatever was found is returned, even when it is fewer than atLeast, so callers check the
    // size themselves. With atLeast 0 the first look is enough.
    return out;
  }
  // NULLIF turns an empty email or unit into NULL, so "" means that the donor has none. The
  // cadence is always DAILY; receipts decides whether the sweep takes the donor up.
  int64_t donor(int64_t fb, const std::string& name, const std::string& email, bool receipts, std::string unit = "") {
    return world().exec(
        "INSERT INTO `{s}`.donars (foodbankID, name, email, receipts_enabled, receipt_cadence, weight_unit, "
        "unsubscribe_token) VALUES (?, ?, NULLIF(?, ''), ?, 'DAILY', NULLIF(?, ''), UUID())",
        fb, name, email, receipts ? 1 : 0, unit);
  }
  // flagged fills send_receipt. No type or money value is set, which is why the mail text below
  // shows the category "Donation" and an empty total value.
  void donation(int64_t fb, int64_t donar, int64_t at, double kg, bool flagged = true) {
    world().exec(
        "INSERT INTO `{s}`.donations (foodbankID, unixTime, donarID, notes, weightKG, send_receipt) VALUES (?, ?, ?, '', "
        "?, ?)",
        fb, at, donar, kg, flagged ? 1 : 0);
  }
  SESv2Emulator emu;
  FakeSESv1 v1;
};

TEST_F(ReceiptMail, SendNowAndBatchExport) {
  world().startServer(sesEnv());
  ASSERT_TRUE(world().serverReady()) << world().serverOutput();
  // The staff member needs an address because the batch export is mailed to whoever asks for it.
  auto t = world().tenant({47, 112}, {.email = fixture::uniqueName("staff") + "@example.org"});
  auto c = world().client(t.staff);
  const std::string annMail = fixture::uniqueName("ann") + "@example.org";
  // Receipts are switched off for this donor, yet send-now still mails her: the switch governs the
  // sweep, not a request by hand.
  const int64_t ann = donor(t.fb, "Ann Lee", annMail, false, "LBS");
  const int64_t bo = donor(t.fb, "Bo", "", false);
  const int64_t theirs = donor(t.fb + 1, "Theirs", "x@example.org", false);
  const int64_t now = std::time(nullptr);
  // Not flagged for a receipt, and still counted by send-now.
  donation(t.fb, ann, now - 3600, 1, /*flagged=*/false);
  donation(t.fb, bo, now - 3600, 2);

  auto dayOf = [](std::time_t tt) {
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", std::gmtime(&tt));
    return std::string(day);
  };
  // The period ends on tomorrow's UTC date, so a donation made an hour ago falls inside it in
  // whichever time zone the dates are read.
  const std::string from = dayOf(now - 30 * 86400), day = dayOf(now + 86400);
  // Four ids go in: one donor twice, one without an address and one of another food bank.
  auto r = c.call("POST", fmt::format("/api/{}/donations/receipts/send", t.fb),
                  Json{{"donarIDs", {ann, bo, ann, theirs}}, {"periodStart", from}, {"periodEnd", day}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json results = json(r)["results"];
  // The repeated id is answered once, in its first place, so four ids give three results in the
  // order asked.
  ASSERT_EQ(results.size(), 3u) << r.body;
  EXPECT_EQ(results[0]["status"], "SENT") << r.body;
  EXPECT_EQ(results[0]["emailSentTo"], annMail);
  // The whole object is compared, so absent keys matter too. This donor's donation is counted
  // before the missing address stops the mail; the donor of the other food bank below gets no
  // count at all.
  EXPECT_EQ(results[1], Json({{"donarID", bo}, {"status", "SKIPPED"}, {"donationCount", 1}, {"reason", "NO_EMAIL"}}));
  EXPECT_EQ(results[2], Json({{"donarID", theirs}, {"status", "SKIPPED"}, {"reason", "NOT_IN_FOODBANK"}}));
  // The ledger row of a manual send also records which volunteer asked for it.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.donation_receipts WHERE foodbankID = ? AND cadence = 'MANUAL' AND "
                          "status = 'SENT' AND donarID = ? AND sent_by_volunteer_id = ?",
                          t.fb, ann, t.staff.id),
            1);
  EXPECT_EQ(c.call("POST", fmt::format("/api/{}/donations/receipts/send", t.fb),
                   Json{{"donarIDs", Json::array()}, {"periodStart", "2024-01-01"}, {"periodEnd", "2024-01-02"}})
                .body,
            R"({"error":"donarIDs must not be empty"})");
  EXPECT_EQ(c.call("POST", fmt::format("/api/{}/donations/receipts/send", t.fb),
                   Json{{"donarIDs", {1}}, {"periodStart", "2024-01-05"}, {"periodEnd", "2024-01-02"}})
                .body,
            R"({"error":"periodEnd must not be before periodStart"})");

  auto mails = mailsTo(annMail, 1);
  ASSERT_EQ(mails.size(), 1u);
  const std::string html = mails[0]["body"]["html"];
  // The fields follow the template registered in SetUp: greeting by first name, one donation, 1 kg
  // shown as 2.20 lbs in the donor's own unit, no money value, one category with one line, then
  // the link.
  EXPECT_EQ(html.rfind("Dear Ann,|1|2.20 lbs||Donation:2.20 lbs;|https://", 0), 0u) << html;
  ASSERT_EQ(mails[0]["attachments"].size(), 1u);
  const std::string file = mails[0]["attachments"][0]["filename"];
  EXPECT_EQ(file.rfind("DonationRecord_Ann_Lee_", 0), 0u) << file;
  EXPECT_EQ(mails[0]["attachments"][0]["contentType"], "application/pdf");
  // Two headers make up one-click unsubscribing: the first holds the address in angle brackets,
  // the second the fixed text that mail programs post to it.
  ASSERT_EQ(mails[0]["headers"].size(), 2u);
  const std::string unsubscribe = mails[0]["headers"][0]["value"];
  const auto at = unsubscribe.find("/api/donations/unsubscribe/");
  ASSERT_NE(at, std::string::npos) << unsubscribe;
  // The site setting says http; the link comes out as https, with host and port kept and no second
  // scheme in front.
  EXPECT_EQ(unsubscribe.substr(0, at), "<https://pantry.example.org:8080") << unsubscribe;
  // The link in the text leads to a page for people, while the header carries the API path that
  // takes the POST.
  EXPECT_NE(html.find("|https://pantry.example.org:8080/fb/donor-unsubscribe/"), std::string::npos) << html;
  EXPECT_EQ(mails[0]["headers"][1]["value"], "List-Unsubscribe=One-Click");
  // The one-click POST of the header unsubscribes the donor.
  const std::string path = unsubscribe.substr(at, unsubscribe.size() - at - 1);
  // client() is called without a volunteer: the token in the path is all the request carries.
  EXPECT_EQ(world().client().call("POST", path).status, 200);
  EXPECT_GT(world().count("SELECT unsubscribed_at FROM `{s}`.donars WHERE id = ?", ann), 0);

  // The batch export: refused while another holds the lock, then sent.
  const std::string lock = fmt::format("foodbank:donationReceiptBatchEmail:{}", t.fb);
  // The test takes the export's own lock under another value and so plays a second export in
  // progress. The 60 seconds only have to outlast the refused request below; the key is deleted
  // right after it.
  auto held = core::GetRedisLockWithValue(lock, std::chrono::seconds(60), "someone-else");
  ASSERT_TRUE(held.ok() && held.value);
  const std::string target = fmt::format("/api/{}/donations/receipt/pdf/batch/email?period=custom&start={}&end={}", t.fb,
                                         now - 86400, now);
  EXPECT_EQ(c.call("POST", target).status, 409);
  (void)core::RedisDeleteKeys({lock});
  auto sent = c.call("POST", target);
  ASSERT_EQ(sent.status, 202) << sent.body;
  EXPECT_EQ(json(sent)["parts"], 1);
  // Both donors are in the export, the one without an address and the one who has just
  // unsubscribed, because the mail goes to the staff member and not to them.
  EXPECT_EQ(json(sent)["donors"], 2);
  EXPECT_EQ(json(sent)["oversized"], Json::array());
  auto exports = mailsTo(t.staff.email, 1);
  ASSERT_EQ(exports.size(), 1u);
  const std::string exportFile = exports[0]["attachments"][0]["filename"];
  EXPECT_EQ(exportFile.rfind("DonationRecords_", 0), 0u) << exportFile;
  EXPECT_NE(exportFile.find(fmt::format("_{}-{}.pdf", now - 86400, now)), std::string::npos) << exportFile;
}

TEST_F(ReceiptMail, BootSweepOfTwoInstancesSendsOnce) {
  const int64_t fb = world().foodbank();
  // Send hour 0 makes the daily pass due at whatever hour the test runs.
  world().exec("UPDATE `{s}`.foodbank SET receipt_send_hour = 0 WHERE id = ?", fb);
  const std::string mail = fixture::uniqueName("daily") + "@example.org";
  const int64_t d = donor(fb, "Daily Donor", mail, true);
  const int64_t quiet = donor(fb, "No Mail", "", true);
  const int64_t now = std::time(nullptr);
  donation(fb, d, now - 60, 3);
  donation(fb, quiet, now - 60, 1);
  // Both processes sweep the same food bank as they boot, so they compete for the same donor.
  testsupport::ServerProcess a(world().serverOptions(sesEnv())), b(world().serverOptions(sesEnv()));
  ASSERT_TRUE(a.ready() && b.ready());
  EXPECT_EQ(mailsTo(mail, 1).size(), 1u);
  // mailsTo returns as soon as it has one mail, so a second one could still be on its way. The
  // pause gives it time to arrive before the count is repeated.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(mailsTo(mail, 1).size(), 1u);
  // attempts = 1 shows that the row was claimed once, not merely that one mail came through.
  const std::string sent =
      "SELECT COUNT(*) FROM `{s}`.donation_receipts WHERE foodbankID = ? AND donarID = ? AND cadence = 'DAILY' AND "
      "status = 'SENT' AND attempts = 1";
  const std::string skipped =
      "SELECT COUNT(*) FROM `{s}`.donation_receipts WHERE foodbankID = ? AND donarID = ? AND status = 'SKIPPED' AND "
      "failure_reason = 'donor has no email address on file'";
  const std::string audited = "SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND actionType = "
                              "'DONATION_RECEIPT_SENT'";
  // The sweep marks the receipt sent and audits it after the mail has gone out, and may reach the
  // donor without an address after that.
  testsupport::eventually([&] {
    return world().count(sent, fb, d) == 1 && world().count(skipped, fb, quiet) == 1 && world().count(audited, fb) >= 1;
  });
  // The conditions are checked again one by one, so that a wait that ran out reports which of them
  // is missing.
  EXPECT_EQ(world().count(sent, fb, d), 1);
  EXPECT_EQ(world().count(skipped, fb, quiet), 1);
  EXPECT_GE(world().count(audited, fb), 1);
}


// SES without the receipt templates: the sweep and send-now skip (not fail) the donor and mail
// nobody; the batch export answers 503 before it takes its lock.
TEST_F(ReceiptMail, MissingTemplatesSkipTheReceiptAndRefuseTheExport) {
  std::vector<std::string> others;
  for (const auto& f : std::filesystem::directory_iterator(std::string(FB_SOURCE_DIR) + "/templates/AmazonSES")) {
    const std::string name = f.path().stem().string();
    if (name != "DonationReceiptV2" && name != "DonationReceiptBatchExport") others.push_back(name);
  }
  v1.setTemplates(others);
  // Leaving the two names out of the list would not be enough if a server uploads what it finds
  // missing, so the fake refuses those uploads as well.
  v1.refuseUploads({"DonationReceiptV2", "DonationReceiptBatchExport"});
  // A server of this test's own: an earlier test's may run on other mail settings.
  world().stopServer();
  world().startServer(sesEnv());
  ASSERT_TRUE(world().serverReady()) << world().serverOutput();
  auto t = world().tenant({47, 112}, {.email = fixture::uniqueName("staff") + "@example.org"});
  // This SQL goes past the server, which may hold the food bank in its Redis cache with the old
  // hour, so the cache key is deleted straight after.
  world().exec("UPDATE `{s}`.foodbank SET receipt_send_hour = 0 WHERE id = ?", t.fb);
  (void)core::RedisDeleteKeys({foodbanks::foodbankCacheKey(t.fb)});
  const std::string dailyMail = fixture::uniqueName("daily") + "@example.org";
  const std::string manualMail = fixture::uniqueName("manual") + "@example.org";
  // Only the first donor has receipts on. The sweep therefore writes the DAILY row and send-now
  // the MANUAL one, and the two checks do not disturb each other.
  const int64_t daily = donor(t.fb, "Daily Donor", dailyMail, true);
  const int64_t manual = donor(t.fb, "Manual Donor", manualMail, false);
  const int64_t now = std::time(nullptr);
  donation(t.fb, daily, now - 60, 3);
  donation(t.fb, manual, now - 60, 1);
  auto c = world().client(t.staff);
  // A second instance's boot sweep finds the opted-in donor.
  testsupport::ServerProcess sweeper(world().serverOptions(sesEnv()));
  ASSERT_TRUE(sweeper.ready());

  // The cadence is a parameter, so one query serves both the sweep's row and the manual one. Both
  // must end as SKIPPED after a single attempt, with the same reason.
  const std::string skipped = "SELECT COUNT(*) FROM `{s}`.donation_receipts WHERE foodbankID = ? AND donarID = ? AND "
                              "cadence = ? AND status = 'SKIPPED' AND attempts = 1 AND failure_reason = "
                              "'donation receipt template is not present in SES'";
  // The wait ends at the first non-zero count and keeps it, so the check after it also notices
  // more than one row.
  int64_t sweepRows = 0;
  testsupport::eventually([&] { return (sweepRows = world().count(skipped, t.fb, daily, "DAILY")) != 0; },
                          std::chrono::milliseconds(100));
  EXPECT_EQ(sweepRows, 1) << "the boot sweep claimed the donor and skipped it";

  auto dayOf = [](std::time_t tt) {
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", std::gmtime(&tt));
    return std::string(day);
  };
  auto r = c.call("POST", fmt::format("/api/{}/donations/receipts/send", t.fb),
                  Json{{"donarIDs", {manual}}, {"periodStart", dayOf(now - 2 * 86400)}, {"periodEnd", dayOf(now + 86400)}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The API gives a short code where the ledger keeps a sentence, and the answer carries no
  // donation count.
  EXPECT_EQ(json(r)["results"], Json::parse(fmt::format(R"([{{"donarID":{},"status":"SKIPPED","reason":"SES_NOT_CONFIGURED"}}])",
                                                        manual)));
  EXPECT_EQ(world().count(skipped, t.fb, manual, "MANUAL"), 1);

  const std::string lock = fmt::format("foodbank:donationReceiptBatchEmail:{}", t.fb);
  auto batch = c.call("POST", fmt::format("/api/{}/donations/receipt/pdf/batch/email?period=month", t.fb));
  EXPECT_EQ(batch.status, 503);
  EXPECT_EQ(batch.body, R"({"error":"the export email template is not available","reason":"SES_NOT_CONFIGURED"})");
  // Taking the lock succeeds only if nobody holds it, so this proves that the 503 came without
  // leaving one behind. The probe is then deleted.
  auto held = core::GetRedisLockWithValue(lock, std::chrono::seconds(5), "probe");
  EXPECT_TRUE(held.ok() && held.value) << "the refused export left no lock";
  (void)core::RedisDeleteKeys({lock});

  // No waiting is needed: the ledger rows of both donors were already seen as skipped, so one look
  // at the mails settles it.
  EXPECT_EQ(mailsTo(dailyMail, 0).size() + mailsTo(manualMail, 0).size() + mailsTo(t.staff.email, 0).size(), 0u);
  // The server points at fakes that end with this test, so it is stopped before they go.
  world().stopServer();
}

// A send that keeps failing: the first attempt and two retries, each a pass at least two hours after
// the row was last written, then the row stays FAILED. The sweep runs at boot on the settable clock,
// all within one day of a food bank on UTC; the day's pass lock is cleared between the runs as its
// expiry would.
TEST_F(ReceiptMail, SweepRetriesAFailedSendAfterTwoHoursAndStopsAtThreeAttempts) {
  // Answers each request with 500 and a message that should later turn up in the ledger row.
  testsupport::FakeHttpServer refusing([](const testsupport::FakeRequest&) {
    return testsupport::FakeResponse{.status = 500, .body = R"({"message":"mail service down"})",
                                     .contentType = "application/json"};
  });
  // On UTC the food bank's day runs from midnight to midnight of the timestamps below, so all five
  // runs share one period key.
  const int64_t fb = world().foodbank({.timeZone = "UTC"});
  world().exec("UPDATE `{s}`.foodbank SET receipt_send_hour = 0 WHERE id = ?", fb);
  (void)core::RedisDeleteKeys({foodbanks::foodbankCacheKey(fb)});
  const std::string mail = fixture::uniqueName("retry") + "@example.org";
  const int64_t d = donor(fb, "Retry Donor", mail, true);
  // Midnight UTC of 10 March 2026 in epoch seconds; all other times are offsets from it.
  const int64_t day = 
      std::chrono::sys_seconds(date::sys_days(date::year{2026} / 3 / 10)).time_since_epoch().count();
  // 00:30, half an hour before the first sweep at 01:00.
  donation(fb, d, day + 1800, 2);
  const std::string lock = fmt::format("foodbank:donationReceiptSweep:daily:{}:2026-03-10", fb);
  auto env = sesEnv();
  // Only the sending endpoint is replaced. The template list still comes from v1, so the receipt
  // is not skipped for want of a template.
  env["FB_SESV2_ENDPOINT"] = refusing.url();

  // Runs one sweep at a chosen time: the offset moves the new server's clock to at, and the boot
  // sweep does the rest. The process ends when the lambda returns, so two runs never overlap.
  auto sweepAt = [&](int64_t at) {
    (void)core::RedisDeleteKeys({lock});
    auto e = env;
    e["FB_TEST_CLOCK_OFFSET_SECONDS"] = std::to_string(at - std::time(nullptr));
    testsupport::ServerProcess server(world().serverOptions(e));
    // ASSERT and FAIL leave only this lambda, which is why the loop below tests HasFatalFailure
    // after each call.
    ASSERT_TRUE(server.ready()) << server.stdoutText() << server.stderrText();
    // The boot sweep's pass over this food bank ends with its summary line.
    const std::string done = fmt::format(R"("foodbank_id":{})", fb);
    // At most 600 looks 100 ms apart, about a minute.
    for (int i = 0; i < 600; ++i) {
      const std::string out = server.stdoutText() + server.stderrText();
      // Other food banks in the same database can have summary lines too, so each one is examined
      // up to its line end for this food bank's id.
      for (size_t p = out.find("Donation receipt sweep finished"); p != std::string::npos;
           p = out.find("Donation receipt sweep finished", p + 1)) {
        const auto end = out.find('\n', p);
        if (out.substr(p, end - p).find(done) != std::string::npos) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the sweep did not finish: " << server.stdoutText();
  };
  // Pairs the attempts of the day's FAILED row with the number of all rows for the donor. The
  // second value stays 1, so retries reuse the row instead of adding one.
  auto row = [&] {
    return std::pair{world().count("SELECT attempts FROM `{s}`.donation_receipts WHERE foodbankID = ? AND donarID = ? AND "
                                   "cadence = 'DAILY' AND period_key = '2026-03-10' AND status = 'FAILED'",
                                   fb, d),
                     world().count("SELECT COUNT(*) FROM `{s}`.donation_receipts WHERE foodbankID = ? AND donarID = ?",
                                   fb, d)};
  };
  // The runs are at 01:00, 02:00, 03:10, 05:20 and 07:30. The second comes one hour after the last
  // write and is too early; the others come 2 h 10 min after it. The last is thus due by time, and
  // only the limit of three holds it back.
  struct Run {
    int64_t at;
    int64_t attempts;
    const char* what;
  } runs[] = {{day + 3600, 1, "the first send fails"},
              {day + 2 * 3600, 1, "an hour later the row is not retried"},
              {day + 3 * 3600 + 600, 2, "past two hours the first retry fails"},
              {day + 5 * 3600 + 1200, 3, "the second retry fails"},
              {day + 7 * 3600 + 1800, 3, "three attempts: not taken up again"}};
  size_t sends = 0;
  for (size_t i = 0; i < std::size(runs); ++i) {
    const auto& r = runs[i];
    SCOPED_TRACE(r.what);
    if (i + 1 == std::size(runs)) {
      // The last run would succeed: only the attempt limit keeps it from sending.
      refusing.setHandler([](const testsupport::FakeRequest&) {
        return testsupport::FakeResponse{.body = R"({"MessageId":"sent"})", .contentType = "application/json"};
      });
    }
    // Taken before each run, so after the loop it holds the count from before the last run, and
    // the final comparison shows that this run sent nothing.
    sends = refusing.requests().size();
    sweepAt(r.at);
    if (HasFatalFailure()) return;
    EXPECT_EQ(row(), (std::pair<int64_t, int64_t>{r.attempts, 1}));
    // Only growth is checked, not a fixed number of requests for each attempt.
    if (i == 0) {
      EXPECT_GT(refusing.requests().size(), sends) << "the first attempt reached the mail service";
    }
  }
  EXPECT_EQ(refusing.requests().size(), sends) << "no send for a row at its attempt limit";
  // The mail service's own words from the 500 answer are kept in the failure reason, and the
  // successful handler of the last run has not replaced them.
  EXPECT_NE(world().count("SELECT COUNT(*) FROM `{s}`.donation_receipts WHERE donarID = ? AND failure_reason LIKE "
                          "'%mail service down%'",
                          d),
            0);
}

}  // namespace receipt_mail_test
