// Partner status e-mails in-process through the SMTP sink: each notice kind once, the address from
// the link, the skipped requester without one, and the notices dropped without SMTP settings or
// with a broken template.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "messaging/email_transport.h"
#include "partners/links.h"
#include "partners/routes/status_email.h"
#include "support/fixture.h"
#include "support/log_capture.h"
#include "support/mail_services.h"

namespace {

using partners::notice::kApprovedHeading;

// Every test gets its own donor and requester, because the SMTP sink lives for the whole suite:
// mails are told apart by the address built from the fresh requester id. Log lines go to a
// capturing handler made new for each test.
class PartnerNotices : public fixture::WorldTest<"partners"> {
 protected:
  static void SetUpTestSuite() {
    // The mail template is found relative to the working directory, as the broken-template test
    // shows by moving it.
    ASSERT_EQ(::chdir(FB_SOURCE_DIR), 0);
    // Without the node modules the pointer stays null, and SetUp skips the tests instead of
    // failing them.
    if (fixture::fakes::nodeModulesPresent()) sink_ = std::make_unique<fixture::fakes::SMTPSink>();
  }
  static void TearDownTestSuite() { sink_.reset(); }
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // looked at here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!sink_ || !sink_->ok()) GTEST_SKIP() << "the SMTP sink did not start";
    sink_->configure();
    // The reset follows configure() so that the next mail builds its transport from the sink's
    // settings and not from one kept by an earlier test.
    messaging::internal::ResetTransportForTest();
    // Puts the delivering function into the replaceable sender, so that notices reach the sink.
    partners::sendCommunityPartnerStatusEmailWithDetails.store(partners::deliverCommunityPartnerStatusEmail);
    previous_ = logging::DefaultHandler();
    capture_ = std::make_shared<testutil::CapturingHandler>();
    logging::SetDefaultHandler(capture_);
    fb = world().foodbank({.name = fixture::uniqueName("Donor ")});
    requester = fixture::freshID();
    address = fmt::format("agency{}@example.org", requester);
    link(requester, address);
  }
  void TearDown() override {
    // Null when SetUp stopped before the handler was swapped; there is nothing to restore then.
    if (previous_) logging::SetDefaultHandler(previous_);
  }
  // The address is written as given, so an empty string makes a link that exists but has no
  // address.
  void link(int64_t who, std::optional<std::string> email) const {
    world().exec("INSERT INTO {s}.requester_donor_link (foodbank_id, requester_type, requester_id, "
                 "requester_display_name, requester_email, status) VALUES (?, 'agency_org', ?, 'Agency', ?, 'APPROVED')",
                 fb, who, email);
  }
  // Counts matching recipients at once, without waiting, so it relies on the notice functions
  // having delivered before they return.
  size_t mailsTo(const std::string& to) const {
    size_t n = 0;
    for (const auto& m : sink_->messages()) {
      for (const auto& r : m["rcptTo"]) n += r == to;
    }
    return n;
  }
  bool logged(std::string_view message) const {
    for (const auto& l : capture_->Lines()) {
      if (l.message == message) return true;
    }
    return false;
  }

  static inline std::unique_ptr<fixture::fakes::SMTPSink> sink_;
  std::shared_ptr<logging::Handler> previous_;
  std::shared_ptr<testutil::CapturingHandler> capture_;
  int64_t fb = 0, requester = 0;
  std::string address;
};

// Six mails from the helpers and eight from the table below make the 14 expected.
TEST_F(PartnerNotices, EachKindOnce) {
  using namespace partners;
  notifyPartnerOfShortedHoldFollowUp(fb, "agency_org", requester, 11, "Beans (Case)", 4);
  notifyPartnerOfHoldExpiry(fb, "agency_org", requester, 12, true);
  notifyPartnerOfHoldExpiry(fb, "agency_org", requester, 13, false);
  notifyPartnerOfHoldReleased(fb, "agency_org", requester, 14);
  notifyPartnerOfRequestCancellation(fb, "agency_org", requester, 15);
  notifyPartnerOfHoldAllocated(fb, "agency_org", requester, 16);
  const std::pair<const char*, std::string> direct[] = {
      {notice::kAdjustedHeading, fmt::format(fmt::runtime(notice::kAdjustedMessage), 17)},
      {notice::kApprovedReadyHeading, fmt::format(fmt::runtime(notice::kApprovedReadyMessage), 18)},
      {notice::kApprovedHeading, fmt::format(fmt::runtime(notice::kApprovedMessage), 19)},
      {notice::kRejectedHeading, fmt::format(fmt::runtime(notice::kRejectedMessage), 20)},
      {notice::kPickupReminderHeading, fmt::format(fmt::runtime(notice::kPickupReminderMessage), 21, "Monday", "9-10")},
      {notice::kSuspendedHeading, notice::kSuspendedMessage},
      {notice::kReinstatedHeading, notice::kReinstatedMessage},
      {notice::kDemotedHeading, "Stock left."},
  };
  for (const auto& [heading, message] : direct) notifyRequesterWithDetails(fb, "agency_org", requester, heading, message, {});
  // Fatal on a wrong count, because the checks below index up to mine[6].
  ASSERT_EQ(mailsTo(address), 14u);

  const std::string donor = *getFoodbankName_DB(fb);
  auto all = sink_->messages();
  std::vector<nlohmann::ordered_json> mine;
  for (const auto& m : all) {
    if (!m["rcptTo"].empty() && m["rcptTo"][0] == address) mine.push_back(m);
  }
  EXPECT_EQ(mine[0]["subject"], donor + ": Update on your reserved stock");
  EXPECT_NE(mine[0]["html"].get<std::string>().find("Beans (Case): still waiting on 4"), std::string::npos);
  EXPECT_EQ(mine[1]["subject"], donor + ": Your request expired");
  EXPECT_NE(mine[1]["html"].get<std::string>().find("Request #12 was not picked up"), std::string::npos);
  EXPECT_NE(mine[1]["from"].get<std::string>().find("Pellimore No-Reply"), std::string::npos);
  // Index 6 is the first direct notice, the adjustment, after the six from the helpers. The dash
  // must survive rendering.
  EXPECT_NE(mine[6]["html"].get<std::string>().find("automatically \u2014 no action"), std::string::npos);
}

// Two ways to have no address: a link with an empty one, and an id without a link. Each must give
// one warning that carries the heading.
TEST_F(PartnerNotices, MissingAddressSkipsWithAWarning) {
  const int64_t blank = fixture::freshID();
  link(blank, std::string());
  for (int64_t who : {blank, fixture::freshID()}) {
    partners::notifyRequesterWithDetails(fb, "agency_org", who, kApprovedHeading, "m", {});
  }
  int warns = 0;
  for (const auto& l : capture_->Lines()) {
    if (l.message == "No requester email on file; skipping status notification") {
      ++warns;
      EXPECT_EQ(l.Text("heading").value_or(""), kApprovedHeading);
    }
  }
  EXPECT_EQ(warns, 2);
}

TEST_F(PartnerNotices, NoSettingsOrBrokenTemplateDropOnlyTheMail) {
  const size_t before = mailsTo(address);
  ::unsetenv("OstrevanSMTPHost");
  // Drops the transport built in SetUp; otherwise the notice would still go out with the old
  // settings.
  messaging::internal::ResetTransportForTest();
  partners::notifyPartnerOfHoldReleased(fb, "agency_org", requester, 1);
  EXPECT_TRUE(logged("Failed to get email dialer for community partner request status email"));

  sink_->configure();
  messaging::internal::ResetTransportForTest();
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("fb-partner-tmpl-{}", ::getpid());
  std::filesystem::create_directories(dir / "templates");
  // The Details section is opened but not closed, which is a parse error in the template.
  std::ofstream(dir / "templates" / "CommunityPartnerRequestStatus.html") << "<p>{{#Details}}</p>";
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  partners::notifyPartnerOfHoldReleased(fb, "agency_org", requester, 2);
  // The working directory belongs to the whole process, so it goes back before the checks and
  // before a later test runs.
  ASSERT_EQ(::chdir(FB_SOURCE_DIR), 0);
  EXPECT_TRUE(logged("Error parsing community partner request status template"));
  EXPECT_EQ(mailsTo(address), before);
}

}  // namespace
