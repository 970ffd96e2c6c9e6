// The shift, cart, policy-review and online-ordering e-mails, each read back from the fake SES and
// from the SMTP sink, with their failure lines, and the SES send counter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include <date/date.h>
#include <fmt/format.h>

#include "accounts/records/volunteer.h"
#include "carts/cart.h"
#include "clients/clients.h"
#include "core/redis.h"
#include "documents/reviews.h"
#include "families/family.h"
#include "foodbanks/foodbank.h"
#include "messaging/email_transport.h"
#include "messaging/emails.h"
#include "support/fixture.h"
#include "support/mail_services.h"
#include "observability/metrics/internal.h"
#include "shifts/shift.h"
#include "support/schema.h"
#include "support/sql.h"

namespace {

using namespace fixture::fakes;
using namespace std::chrono_literals;

// Sends are counted only while a meter provider is in place when the send counter is first made,
// so this binary installs one (exporting nowhere) before any test runs.
class NoExport : public otlp::MetricExporter {
 public:
  base::Status Export(otlp::Deadline, const otlp::MetricsBatch&) override { return {}; }
  base::Status Shutdown(otlp::Deadline) override { return {}; }
};
class CountingMetrics : public ::testing::Environment {
 public:
  void SetUp() override {
    metrics::internal::setProvider(metrics::internal::newProvider(std::make_unique<NoExport>(), nullptr));
  }
};
[[maybe_unused]] auto* const kMetricsEnv = ::testing::AddGlobalTestEnvironment(new CountingMetrics);

int64_t sesSendCount(const std::string& templateName, const std::string& outcome) {
  auto p = metrics::internal::provider();
  if (!p) return -1;
  std::lock_guard lk(p->mu);
  auto it = p->instruments.find({"foodbank/email", "email.ses_send"});
  if (it == p->instruments.end()) return 0;
  std::lock_guard ilk(it->second->mu);
  for (const auto& [attrs, sum] : it->second->sums) {
    std::map<std::string, std::string> m;
    for (const auto& kv : attrs) {
      if (const auto* text = std::get_if<std::string>(&kv.value)) m[kv.key] = *text;
    }
    if (m["template"] == templateName && m["outcome"] == outcome) return sum;
  }
  return 0;
}

std::string uniqueSenderName(const std::string& prefix) {
  static int n = 0;
  return fmt::format("{}{}y{}", prefix, ::getpid(), ++n);
}

int64_t randomHighID() {
  static std::mt19937_64 rng{std::random_device{}()};
  return 100000000 + static_cast<int64_t>(rng() % 800000000);
}

std::string captured(auto&& body) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  body();
  std::string out = testing::internal::GetCapturedStdout();
  return out + testing::internal::GetCapturedStderr();
}

// 05/Mar/2024 02:30 PM EST (or EDT).
bool expiryForm(const std::string& t) {
  const std::string shape = "dd/Mmm/dddd dd:dd xM EsT";
  if (t.size() != shape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i], want = shape[i];
    const bool ok = want == 'd'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
                    : want == 'M' && i == 3 ? std::isupper(static_cast<unsigned char>(c)) != 0
                    : want == 'm' ? std::islower(static_cast<unsigned char>(c)) != 0
                    : want == 'x' ? (c == 'A' || c == 'P')
                    : want == 's' ? (c == 'S' || c == 'D')
                                  : c == want;
    if (!ok) return false;
  }
  return true;
}

const auto kMar5 = date::sys_days{date::year{2024} / 3 / 5};

class SenderTest : public fixture::WorldTest<"messaging"> {
 protected:
  static void SetUpTestSuite() {
    useTestAWSCredentials();
    ::chdir(FB_SOURCE_DIR);  // templates/ is read relative to the working directory
  }
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
    if (!nodeModulesPresent()) GTEST_SKIP() << "node_modules lacks smtp-server (scripts/deps installs it)";
    sink_ = std::make_unique<SMTPSink>();
    ASSERT_TRUE(sink_->ok()) << sink_->log();
    sink_->configure();
    ::setenv("SES_SENDER_EMAIL", "noreply@foodbank.test", 1);
    ses_.setTemplates({"ShiftSignupUser", "VolunteerRemovedFromShiftByAdmin", "VolunteerShiftCancel",
                       "PolicyReviewRequest", "CartStatusUpdate", "OnlineOrderingSignupEmail"});
    fb_.Name = "North Pantry";
    fb_.Email = "desk@northpantry.test";
    fb_.TimeZone = "America/New_York";
    fb_.ID = world().foodbank({.name = fb_.Name, .email = fb_.Email, .timeZone = fb_.TimeZone});
    (void)core::RedisDeleteKeys({foodbanks::foodbankCacheKey(fb_.ID)});
  }
  void TearDown() override { (void)core::RedisDeleteKeys({foodbanks::foodbankCacheKey(fb_.ID)}); }

  accounts::Volunteer volunteer(const std::string& first, const std::string& last, bool alerts = true) {
    accounts::Volunteer v;
    v.ID = randomHighID();
    v.FirstName = first;
    v.LastName = last;
    v.UserName = uniqueSenderName("snd");
    v.Email = v.UserName + "@example.org";
    v.EmailAlerts = alerts;
    return v;
  }

  // Sorting at 14:30 EST on 5 March 2024.
  shifts::Shift shift() {
    shifts::Shift s;
    s.ShiftID = 31;
    s.FoodbankID = fb_.ID;
    s.Role = "Sorting";
    s.StartUnix = std::chrono::duration_cast<std::chrono::seconds>((kMar5 + 19h + 30min).time_since_epoch()).count();
    s.EndUnix = s.StartUnix + 7200;
    s.MaxVolunteers = 4;
    return s;
  }

  // A cart of this food bank whose member takes alerts at the address.
  carts::Cart cartFor(const std::string& email) {
    carts::Cart cart;
    cart.Member = std::make_shared<families::Member>();
    cart.Member->EmailAlerts = true;
    cart.Member->Email = email;
    cart.FoodBank = std::make_shared<foodbanks::FoodBank>(fb_);
    return cart;
  }

  std::unique_ptr<SMTPSink> sink_;
  FakeSESv1 ses_;
  foodbanks::FoodBank fb_;
};

// ---- Shift mails -----------------------------------------------------------------------------

struct ShiftKind {
  std::string name, sesTemplate, smtpSubject;
  // Sends one mail about the shift to vol (and admin, for the removal).
  std::function<void(const accounts::Volunteer& vol, const accounts::Volunteer& admin, shifts::Shift&)> send;
  std::function<void(const nlohmann::ordered_json& sesData, const std::string& html)> check;
};

std::vector<ShiftKind> shiftKinds() {
  return {
      {"sign-up", "ShiftSignupUser", "New Volunteer Shift Signup",
       [](const accounts::Volunteer& v, const accounts::Volunteer&, shifts::Shift& s) {
         auto st = messaging::sendVolunteerShiftSignupAlert(v, s);
         ASSERT_TRUE(st) << st.error().message;
       },
       [](const nlohmann::ordered_json& d, const std::string& html) {
         EXPECT_EQ(d["role"], "Sorting");
         EXPECT_EQ(d["shift_id"], 31);
         EXPECT_EQ(d["StartTimeString"], "2024-03-05 14:30:00 EST");
         EXPECT_EQ(d["StartTimeStamp"], "2024-03-05T14:30:00-05:00");
         EXPECT_FALSE(d.contains("EndTimeStamp"));
         EXPECT_NE(html.find("Sorting"), std::string::npos) << html;
         EXPECT_NE(html.find("2024-03-05 14:30:00 EST"), std::string::npos) << html;
       }},
      {"cancellation", "VolunteerShiftCancel", "Ada is no longer available for Sorting",
       [](const accounts::Volunteer& v, const accounts::Volunteer&, shifts::Shift& s) {
         ASSERT_TRUE(s.createTimestamps());  // the caller fills the stamps
         auto st = messaging::sendVolunteerCancelConfirmation(v, s);
         ASSERT_TRUE(st) << st.error().message;
       },
       [](const nlohmann::ordered_json& d, const std::string& html) {
         EXPECT_EQ(d, (nlohmann::ordered_json{{"Name", "Ada Quinn"}, {"ShiftName", "Sorting"},
                                      {"TimeString", "2024-03-05 14:30:00 EST"}}));
         EXPECT_NE(html.find("Sorting (2024-03-05 14:30:00 EST)"), std::string::npos) << html;
       }},
  };
}

TEST_F(SenderTest, ShiftMailsGoOnceBySESAndOnceBySMTP) {
  for (auto& k : shiftKinds()) {
    SCOPED_TRACE(k.name);
    auto v = volunteer("Ada", "Quinn");
    auto admin = volunteer("Bo", "Dahl");

    useSES(true, &ses_);
    const int64_t before = sesSendCount(k.sesTemplate, "accepted");
    auto s = shift();
    k.send(v, admin, s);
    auto sends = ses_.calls("SendTemplatedEmail");
    ASSERT_FALSE(sends.empty());
    auto& p = sends.back().params;
    EXPECT_EQ(p["Template"], k.sesTemplate);
    EXPECT_EQ(p["Destination.ToAddresses.member.1"], "\"Ada Quinn\" <" + v.Email + ">");
    EXPECT_EQ(p["Source"], "\"Pellimore No Reply\" <noreply@foodbank.test>");
    EXPECT_EQ(sesSendCount(k.sesTemplate, "accepted"), before + 1) << "each SES send is counted once";
    const auto data = nlohmann::ordered_json::parse(p["TemplateData"]);

    useSES(false, nullptr);
    const size_t sesCalls = ses_.calls().size();
    s = shift();
    k.send(v, admin, s);
    EXPECT_EQ(ses_.calls().size(), sesCalls);
    auto mail = sink_->lastTo(v.Email);
    ASSERT_TRUE(mail) << sink_->log();
    EXPECT_EQ((*mail)["subject"], k.smtpSubject);
    EXPECT_EQ((*mail)["from"], "\"Pellimore No-Reply\" <mailer@foodbank.test>");
    EXPECT_EQ((*mail)["to"], v.Email);
    EXPECT_EQ((*mail)["rcptTo"], nlohmann::ordered_json({v.Email}));
    k.check(data, (*mail)["html"].get<std::string>());
  }
}

TEST_F(SenderTest, RemovalByStaffGoesToThoseWithAlertsOnStaffFirst) {
  struct Case {
    bool adminAlerts, volAlerts;
  };
  for (auto c : {Case{true, true}, Case{false, true}}) {
    SCOPED_TRACE(fmt::format("admin alerts {} volunteer alerts {}", c.adminAlerts, c.volAlerts));
    auto v = volunteer("Ada", "Quinn", c.volAlerts);
    auto admin = volunteer("Bo", "Dahl", c.adminAlerts);
    std::vector<std::string> want;
    if (c.adminAlerts) want.push_back(admin.Email);
    want.push_back(v.Email);

    useSES(true, &ses_);
    auto s = shift();
    s.Foodbank = std::make_shared<foodbanks::FoodBank>(fb_);
    messaging::sendShiftRemovedByAdminAlert(v, admin, s);
    auto p = ses_.calls("SendTemplatedEmail").back().params;
    EXPECT_EQ(p["Template"], "VolunteerRemovedFromShiftByAdmin");
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(p[fmt::format("Destination.ToAddresses.member.{}", i + 1)], want[i]);
    }
    EXPECT_FALSE(p.contains(fmt::format("Destination.ToAddresses.member.{}", want.size() + 1)));
    EXPECT_FALSE(p.contains("Destination.CcAddresses.member.1"));
    EXPECT_EQ(nlohmann::ordered_json::parse(p["TemplateData"]),
              (nlohmann::ordered_json{{"Name", "Ada Quinn"}, {"ShiftName", "Sorting"}, {"AdminName", "Bo Dahl"},
                              {"Date", "05/Mar/2024"}, {"FoodBank", "North Pantry"}}));

    useSES(false, nullptr);
    s = shift();
    s.Foodbank = std::make_shared<foodbanks::FoodBank>(fb_);
    messaging::sendShiftRemovedByAdminAlert(v, admin, s);
    auto mail = sink_->lastTo(v.Email);
    ASSERT_TRUE(mail);
    EXPECT_EQ((*mail)["subject"], "Volunteer Removed from Shift By Admin");
    EXPECT_EQ((*mail)["rcptTo"], nlohmann::ordered_json(want));
    EXPECT_NE((*mail)["html"].get<std::string>().find("Ada Quinn was removed from the shift Sorting on 05/Mar/2024 at "
                                                      "North Pantry by Bo Dahl"),
              std::string::npos)
        << (*mail)["html"];
  }
}

TEST_F(SenderTest, ShiftRemindersShareOneSMTPConnection) {
  useSES(false, nullptr);
  auto dialer = messaging::GetEmailDialer();
  ASSERT_TRUE(dialer);
  const std::string a = uniqueSenderName("rem") + "@example.org", b = uniqueSenderName("rem") + "@example.org";
  {
    messaging::SMTPConnection conn(*dialer);
    ASSERT_TRUE(messaging::SendShiftReminder({.Name = "Ann Lee", .ShiftName = "Sorting", .Date = "2024-03-05 14:30:00",
                                              .FoodBank = "North Pantry", .VolunteerEmail = a},
                                             conn));
    ASSERT_TRUE(messaging::SendShiftReminder({.Name = "Bo Dahl", .ShiftName = "Driving", .Date = "2024-03-06 09:00:00",
                                              .FoodBank = "North Pantry", .VolunteerEmail = b},
                                             conn));
  }
  auto first = sink_->lastTo(a), second = sink_->lastTo(b);
  ASSERT_TRUE(first && second) << sink_->log();
  EXPECT_EQ((*first)["session"], (*second)["session"]) << "both reminders travel over one connection";
  EXPECT_EQ((*first)["subject"], "Shift Reminder: Sorting at North Pantry");
  EXPECT_EQ((*first)["to"], "\"Ann Lee\" <" + a + ">");
  EXPECT_EQ((*second)["rcptTo"], nlohmann::ordered_json({b}));
  EXPECT_NE((*second)["html"].get<std::string>().find("Hello Bo Dahl"), std::string::npos);
  EXPECT_NE((*second)["html"].get<std::string>().find("Driving at North Pantry starts 2024-03-06 09:00:00"),
            std::string::npos)
      << (*second)["html"];
}

// ---- Cart status news ------------------------------------------------------------------------

TEST_F(SenderTest, CartStatusNewsGoesBySMTPEvenWithSESOnAndLoadsTheFoodBank) {
  useSES(true, &ses_);
  const int64_t familyID = world().household(fb_.ID, {.lastName = "Lee"});
  const int64_t memberID =
      testsupport::mustExec("INSERT INTO members (FirstName, FamilyID) VALUES ('Ann', ?)", familyID);
  struct Case {
    int64_t status;
    std::string subject;
  };
  for (const auto& c : {Case{4, "Cart Status Update: Out of Delivery"}, Case{5, "Cart Status Update: Ready For Pickup"}}) {
    SCOPED_TRACE(c.subject);
    carts::Cart cart;
    cart.CartGUID = uniqueSenderName("cart");
    cart.MemberID = memberID;
    cart.Status = c.status;
    cart.Member = std::make_shared<families::Member>();
    cart.Member->ID = memberID;
    cart.Member->FirstName = "Ann";
    cart.Member->FamilyID = familyID;
    cart.Member->EmailAlerts = true;
    cart.Member->Email = uniqueSenderName("cart") + "@example.org";
    messaging::SendCartStatusUpdateEmail(cart);
    auto mail = sink_->lastTo(cart.Member->Email);
    ASSERT_TRUE(mail) << sink_->log();
    EXPECT_EQ((*mail)["subject"], c.subject);
    EXPECT_EQ((*mail)["to"], cart.Member->Email);
    ASSERT_TRUE(cart.FoodBank) << "the cart's food bank is loaded through its household";
    EXPECT_EQ(cart.FoodBank->ID, fb_.ID);
    EXPECT_NE((*mail)["html"].get<std::string>().find("Hello Ann,"), std::string::npos);
    EXPECT_NE((*mail)["html"].get<std::string>().find("Your order at North Pantry"), std::string::npos)
        << (*mail)["html"];
  }
  EXPECT_TRUE(ses_.calls("SendTemplatedEmail").empty()) << "cart news never goes by SES";
}

TEST_F(SenderTest, CartStatusNewsIsSkippedWithoutAlertsOrAUsableAddress) {
  useSES(false, nullptr);
  struct Case {
    std::string what;
    bool alerts;
    std::string email;
    bool sent;
  };
  for (const auto& c : std::vector<Case>{{"4-byte address", true, "a@bc", false},
                                         {"5-byte address", true, "a@b.c", true},
                                         {"alerts off", false, uniqueSenderName("off") + "@example.org", false}}) {
    SCOPED_TRACE(c.what);
    const size_t before = sink_->messages().size();
    carts::Cart cart;
    cart.Status = 5;
    cart.Member = std::make_shared<families::Member>();
    cart.Member->EmailAlerts = c.alerts;
    cart.Member->Email = c.email;
    cart.FoodBank = std::make_shared<foodbanks::FoodBank>(fb_);
    messaging::SendCartStatusUpdateEmail(cart);
    EXPECT_EQ(sink_->messages().size(), before + (c.sent ? 1 : 0));
  }
  carts::Cart noMember;
  noMember.Status = 5;
  messaging::SendCartStatusUpdateEmail(noMember);  // nothing to send to, and no crash

  carts::Cart orphan;
  orphan.Status = 4;
  orphan.Member = std::make_shared<families::Member>();
  orphan.Member->EmailAlerts = true;
  orphan.Member->Email = uniqueSenderName("orphan") + "@example.org";
  orphan.Member->FamilyID = randomHighID();  // no such household
  auto out = captured([&] { messaging::SendCartStatusUpdateEmail(orphan); });
  EXPECT_NE(out.find("Failed to load food bank for cart status update. Error sql: no rows in result set"),
            std::string::npos)
      << out;
  EXPECT_FALSE(sink_->lastTo(orphan.Member->Email));
}

// ---- Policy review requests ------------------------------------------------------------------

TEST_F(SenderTest, PolicyReviewGoesBySESWithEmptyDataAndBySMTPWithTheRequest) {
  auto v = volunteer("Ada", "Quinn");
  documents::DocumentReviewEmailRequest req{.VolunteerID = v.ID, .FoodbankID = fb_.ID};
  req.ReviewRequests.push_back({.ID = 1, .DocumentID = 10, .VolunteerID = v.ID,
                                .Document = nlohmann::ordered_json{{"id", 10}, {"name", "Food Safety"}}});
  req.ReviewRequests.push_back({.ID = 2, .DocumentID = 11, .VolunteerID = v.ID,
                                .Document = nlohmann::ordered_json{{"id", 11}, {"name", "Conduct"}}});

  useSES(true, &ses_);
  ASSERT_TRUE(messaging::sendDocumentReviewRequests(req, v, fb_));
  auto p = ses_.calls("SendTemplatedEmail").back().params;
  EXPECT_EQ(p["Template"], "PolicyReviewRequest");
  EXPECT_EQ(p["TemplateData"], "{}");
  EXPECT_EQ(p["Destination.ToAddresses.member.1"], "\"Ada Quinn\" <" + v.Email + ">");

  useSES(false, nullptr);
  ASSERT_TRUE(messaging::sendDocumentReviewRequests(req, v, fb_));
  auto mail = sink_->lastTo(v.Email);
  ASSERT_TRUE(mail);
  EXPECT_EQ((*mail)["subject"], "2 Policies From North Pantry Require Review");
  const std::string html = (*mail)["html"];
  EXPECT_NE(html.find("Hello Ada,"), std::string::npos) << html;
  EXPECT_NE(html.find("North Pantry asks you"), std::string::npos) << html;
  EXPECT_NE(html.find("<li>Food Safety</li><li>Conduct</li>"), std::string::npos) << html;
}

// ---- Failures --------------------------------------------------------------------------------

TEST_F(SenderTest, WithoutADialerEachKindFailsAsItSays) {
  useSES(false, nullptr);
  ::unsetenv("OstrevanSMTPHost");
  messaging::internal::ResetTransportForTest();
  auto v = volunteer("Ada", "Quinn");
  auto admin = volunteer("Bo", "Dahl");
  auto s = shift();
  EXPECT_EQ(messaging::sendVolunteerShiftSignupAlert(v, s).error().message,
            "failed to get email dialer for volunteer conformation");
  EXPECT_EQ(messaging::sendVolunteerCancelConfirmation(v, s).error().message,
            "failed to get email dialer for volunteer shift cancel confirmation");
  EXPECT_EQ(messaging::sendDocumentReviewRequests({}, v, fb_).error().message, "failed to get email dialer");
  auto out = captured([&] { messaging::sendShiftRemovedByAdminAlert(v, admin, s); });
  EXPECT_NE(out.find("Failed to get email dialer for shift removed by admin"), std::string::npos) << out;
  carts::Cart cart = cartFor(v.Email);
  out = captured([&] { messaging::SendCartStatusUpdateEmail(cart); });
  EXPECT_NE(out.find("Failed to get email dialer for status Update"), std::string::npos) << out;
  EXPECT_TRUE(sink_->messages().empty());
}

TEST_F(SenderTest, ShiftTimesThatCannotBeFilledStopTheShiftMails) {
  useSES(false, nullptr);
  auto v = volunteer("Ada", "Quinn");
  auto s = shift();
  s.FoodbankID = randomHighID();  // no such food bank
  EXPECT_FALSE(messaging::sendVolunteerShiftSignupAlert(v, s));
  auto out = captured([&] { messaging::sendShiftRemovedByAdminAlert(v, v, s); });
  EXPECT_NE(out.find("Error loading timestamps for shift where volunteer was removed by admin. Error "),
            std::string::npos)
      << out;
  EXPECT_TRUE(sink_->messages().empty());
}

TEST_F(SenderTest, BrokenBodyFilesFailWithTheirLines) {
  useSES(false, nullptr);
  auto dialer = messaging::GetEmailDialer();
  ASSERT_TRUE(dialer);
  const std::string dir = tempDir("broken-templates");
  std::filesystem::create_directories(dir + "/templates");
  for (const char* f : {"ShiftStartingSoon.html", "CartStatusUpdate.html", "VolunteerRemovedFromShiftByAdmin.html"}) {
    std::ofstream(dir + "/templates/" + f) << "<p>{{#Name}}never closed</p>";
  }
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  auto v = volunteer("Ada", "Quinn");
  messaging::SMTPConnection conn(*dialer);
  base::Status st;
  auto out = captured([&] { st = messaging::SendShiftReminder({.Name = "Ann", .VolunteerEmail = v.Email}, conn); });
  EXPECT_FALSE(st);
  EXPECT_NE(out.find("Error parsing shift start reminder template. Error "), std::string::npos) << out;
  carts::Cart cart = cartFor(v.Email);
  out = captured([&] { messaging::SendCartStatusUpdateEmail(cart); });
  EXPECT_NE(out.find("Error parsing cart status update template. Error "), std::string::npos) << out;
  auto s = shift();
  out = captured([&] { messaging::sendShiftRemovedByAdminAlert(v, v, s); });
  EXPECT_NE(out.find("Error parsing template for volunteer removed from shift by admin. Error "), std::string::npos)
      << out;
  ASSERT_EQ(::chdir(FB_SOURCE_DIR), 0);
  EXPECT_TRUE(sink_->messages().empty());
}

// ---- Online-ordering invitations -------------------------------------------------------------

families::Family household(const std::string& lastName, std::vector<std::pair<std::string, std::string>> members) {
  families::Family f;
  f.ID = randomHighID();  // signup codes are keyed by household id on a shared Redis
  f.LastName = lastName;
  for (auto& [first, email] : members) {
    families::Member m;
    m.FirstName = first;
    m.Email = email;
    m.FamilyID = f.ID;
    f.Members.push_back(std::move(m));
  }
  return f;
}

void dropCodes(const std::vector<families::Family>& fams) {
  for (const auto& f : fams) {
    auto code = clients::GetTokenForFamily(f.ID);
    if (code) (void)core::RedisDeleteKeys({clients::signupTokenKey(*code)});
    (void)core::RedisDeleteKeys({clients::familySignupTokenKey(f.ID)});
  }
}

TEST_F(SenderTest, InvitesGiveEachMemberWithAnAddressTheHouseholdsCodeAndCopyTheFoodBank) {
  useSES(false, &ses_);  // the invitations ask neither the switch nor the template list
  auto lee = household("Lee", {{"Ann", "ann.lee@example.org"}, {"Bo", ""}, {"Cy", "not an address"},
                               {"Di", "Di Lee <di@example.org>"}});
  lee.Members[0].LastNameOverride = "Park";
  auto ng = household("Ng", {{"Ed", "ed@example.org"}});
  const std::vector<families::Family> fams{lee, ng};
  auto out = captured([&] { messaging::BulkSendOnlineOrderInvites(fams, fb_); });
  auto bulk = ses_.calls("SendBulkTemplatedEmail");
  ASSERT_EQ(bulk.size(), 1u) << out;
  auto& p = bulk[0].params;
  EXPECT_EQ(p["Template"], "OnlineOrderingSignupEmail");
  EXPECT_EQ(nlohmann::ordered_json::parse(p["DefaultTemplateData"]), (nlohmann::ordered_json{{"foodBankName", "North Pantry"}}));
  const std::vector<std::string> to{"\"Ann Park\" <ann.lee@example.org>", "\"Di Lee\" <di@example.org>",
                                    "\"Ed Ng\" <ed@example.org>"};
  std::vector<std::string> codes;
  for (size_t i = 0; i < to.size(); ++i) {
    const std::string pre = fmt::format("Destinations.member.{}", i + 1);
    EXPECT_EQ(p[pre + ".Destination.ToAddresses.member.1"], to[i]);
    EXPECT_EQ(p[pre + ".Destination.CcAddresses.member.1"], "\"North Pantry\" <desk@northpantry.test>");
    auto data = nlohmann::ordered_json::parse(p[pre + ".ReplacementTemplateData"]);
    codes.push_back(data["token"]);
    EXPECT_TRUE(expiryForm(data["validUntil"].get<std::string>())) << data.dump();
  }
  EXPECT_FALSE(p.contains("Destinations.member.4.ReplacementTemplateData"));
  EXPECT_EQ(codes[0], codes[1]) << "one code per household";
  EXPECT_NE(codes[0], codes[2]);
  EXPECT_EQ(*clients::GetTokenForFamily(lee.ID), codes[0]);
  EXPECT_NE(out.find("Amazon SES: Sending 3 online order invites in batches"), std::string::npos) << out;
  EXPECT_NE(out.find("Amazon SES: Finished sending 3 online order invites"), std::string::npos) << out;
  dropCodes(fams);
}

TEST_F(SenderTest, InvitesGoInBatchesOfTenWithAPauseAndAFailedBatchEndsTheRun) {
  useSES(false, &ses_);
  std::vector<families::Family> fams;
  for (int i = 0; i < 23; ++i) fams.push_back(household("H", {{"M", fmt::format("m{}-{}@example.org", i, ::getpid())}}));
  messaging::BulkSendOnlineOrderInvites(fams, fb_);
  auto bulk = ses_.calls("SendBulkTemplatedEmail");
  ASSERT_EQ(bulk.size(), 3u);
  auto destinations = [](const SESCall& c) {
    int n = 0;
    while (c.params.contains(fmt::format("Destinations.member.{}.ReplacementTemplateData", n + 1))) ++n;
    return n;
  };
  EXPECT_EQ(destinations(bulk[0]), 10);
  EXPECT_EQ(destinations(bulk[1]), 10);
  EXPECT_EQ(destinations(bulk[2]), 3);
  EXPECT_EQ(bulk[2].params.at("Destinations.member.3.Destination.ToAddresses.member.1"),
            fmt::format("\"M H\" <m22-{}@example.org>", ::getpid()));
  auto times = ses_.sendTimes();
  ASSERT_GE(times.size(), 3u);
  EXPECT_GE(times[times.size() - 2] - times[times.size() - 3], 950ms) << "a pause after a full batch";
  EXPECT_GE(times[times.size() - 1] - times[times.size() - 2], 950ms);

  // Ten destinations fill one batch: no empty call after it.
  std::vector<families::Family> ten(fams.begin(), fams.begin() + 10);
  auto out = captured([&] { messaging::BulkSendOnlineOrderInvites(ten, fb_); });
  EXPECT_EQ(ses_.calls("SendBulkTemplatedEmail").size(), 4u);
  EXPECT_NE(out.find("Amazon SES: Finished sending 10 online order invites"), std::string::npos) << out;

  // A refused batch ends the run: the later ones are not sent.
  ses_.refuseSends(1);
  out = captured([&] { messaging::BulkSendOnlineOrderInvites(fams, fb_); });
  EXPECT_EQ(ses_.calls("SendBulkTemplatedEmail").size(), 5u);
  EXPECT_NE(out.find("Amazon SES: Error sending online order invites. Error "), std::string::npos) << out;
  EXPECT_EQ(out.find("Finished sending"), std::string::npos) << out;
  EXPECT_GE(sesSendCount("OnlineOrderingSignupEmail", "rejected"), 1);
  dropCodes(fams);
}

TEST_F(SenderTest, InvitesOfAFoodBankWithAnUnknownZoneSendNothing) {
  useSES(false, &ses_);
  foodbanks::FoodBank bad = fb_;
  bad.TimeZone = "Mars/Olympus";
  auto out = captured([&] { messaging::BulkSendOnlineOrderInvites({household("X", {{"A", "a@example.org"}})}, bad); });
  EXPECT_NE(out.find(fmt::format("Error getting timezone for foodbank {}. Error ", bad.ID)), std::string::npos) << out;
  EXPECT_TRUE(ses_.calls("SendBulkTemplatedEmail").empty());
}

}  // namespace
