// The e-mail transport and the account e-mails, each sent once by SES (read back from the fake
// SES) and once by SMTP (read back from the sink), plus the MIME writer's header safety.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "accounts/login.h"
#include "accounts/records/tokens.h"
#include "accounts/records/volunteer.h"
#include "base/random.h"
#include "core/server_url.h"
#include "foodbanks/foodbank.h"
#include "messaging/email_transport.h"
#include "messaging/emails.h"
#include "support/fixture.h"
#include "support/mail_services.h"
#include "support/scoped_tz.h"
#include "support/sql.h"
#include "messaging/startup.h"
#include "support/schema.h"

namespace {

using namespace fixture::fakes;

// The process id and a counter keep names apart between test programs running at the same time and
// between calls in one of them. In process 4711 the prefix "mailuser" gives "mailuser4711x1", then
// "mailuser4711x2".
std::string uniqueName(const std::string& prefix) {
  static int n = 0;
  return fmt::format("{}{}x{}", prefix, ::getpid(), ++n);
}

// gtest builds a new fixture object for each test, so the fake SES and its call log start afresh
// with each one. Settings made through environment variables belong to the process and outlive the
// test that made them.
class EmailTest : public fixture::WorldTest<"messaging"> {
 protected:
  // Runs once, before the first test of the suite, and prepares the process-wide state that the
  // tests share: credentials, working directory and server URL.
  static void SetUpTestSuite() {
    useTestAWSCredentials();
    // The accounts layer installs the e-mail token issuer from its token file; make sure it is linked.
    static auto* volatile linked = &accounts::CreateEmailVerificationToken;
    (void)linked;
    ::chdir(FB_SOURCE_DIR);  // templates/ is read relative to the working directory
    core::SetServerURL("foodbank.test");
  }
  // Starts the SMTP sink and points the mail settings at it. A test that wants other settings
  // changes them afterwards in its own body.
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here. Without the check this set-up would carry on in a world that was never built.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!nodeModulesPresent()) GTEST_SKIP() << "node_modules lacks smtp-server (scripts/deps installs it)";
    // Created only after both skip checks, so sink_ stays null in a skipped test.
    sink_ = std::make_unique<SMTPSink>();
    ASSERT_TRUE(sink_->ok()) << sink_->log();
    sink_->configure();
  }

  // A stored volunteer with a unique name.
  accounts::Volunteer volunteer() {
    accounts::Volunteer v;
    // The address is derived from the unique user name, so sink_->lastTo(v.Email) can find only
    // mail sent to this volunteer.
    v.UserName = uniqueName("mailuser");
    v.FirstName = "Ada";
    v.LastName = "Quinn";
    v.Email = v.UserName + "@example.org";
    // The row is inserted from the same values as the record in hand, which is not read back. The
    // id is the one thing the insert adds and must be copied over.
    v.ID =
        world()
            .volunteer(
                {.userName = v.UserName, .first = v.FirstName, .last = v.LastName, .email = v.Email, .active = false})
            .id;
    return v;
  }

  std::unique_ptr<SMTPSink> sink_;
  FakeSESv1 ses_;
};

// The four account kinds and the welcome mail, with the SES template, the SMTP subject and what
// each body must show.
struct Kind {
  std::string name, sesTemplate, smtpSubject;
  // Returns void because the ASSERT macros expand to a plain return and compile only in such
  // functions. A failed ASSERT inside ends this lambda alone; the calling test goes on with its
  // next statement.
  std::function<void(accounts::Volunteer&)> send;
  // Receives the results of two separate sends, the SES template data and the SMTP HTML, so that
  // one check covers both forms of the same mail.
  std::function<void(const accounts::Volunteer&, const nlohmann::ordered_json& sesData, const std::string& smtpHTML)> check;
};

std::vector<Kind> kinds() {
  // Matches the link only up to "?emailToken=". The token itself is not compared, since the test
  // does not know its value in advance.
  auto urlWithToken = [](const std::string& text, const std::string& path) {
    return text.find("https://foodbank.test/" + path + "?emailToken=") != std::string::npos;
  };
  // The check lambdas that need urlWithToken capture it by copy with [=]. They run after this
  // function has returned, when a captured reference would dangle.
  return {
      {"activation", "EmailVerification", "Verify volunteer account",
       [](accounts::Volunteer& v) { ASSERT_TRUE(messaging::sendVerificationEmailForVolunteer(v)); },
       [=](const accounts::Volunteer& v, const nlohmann::ordered_json& d, const std::string& html) {
         EXPECT_EQ(d["Username"], v.UserName);
         EXPECT_TRUE(urlWithToken(d["URL"].get<std::string>(), "api/activate")) << d.dump();
         EXPECT_TRUE(urlWithToken(html, "api/activate")) << html;
       }},
      {"password reset", "ForgotPasswordEmail", "Forgot Password",
       [](accounts::Volunteer& v) { messaging::sendForgotPasswordEmail(v); },
       [=](const accounts::Volunteer& v, const nlohmann::ordered_json& d, const std::string& html) {
         EXPECT_EQ(d["Username"], v.UserName);
         EXPECT_TRUE(urlWithToken(d["URL"].get<std::string>(), "fb/new_password"));
         EXPECT_TRUE(urlWithToken(html, "fb/new_password")) << html;
       }},
      {"user name", "ForgotUsernameEmail", "Forgot Username",
       [](accounts::Volunteer& v) { messaging::sendForgetUsernameEmail(v); },
       [](const accounts::Volunteer& v, const nlohmann::ordered_json& d, const std::string& html) {
         // This template's key is "user_name", while the two above use "Username". The keys have
         // to match the placeholders of each SES template, so they cannot be made uniform on one
         // side alone.
         EXPECT_EQ(d["user_name"], v.UserName);
         // A user name reminder must not carry a password field in its data.
         EXPECT_FALSE(d.contains("password"));
         EXPECT_NE(html.find(v.UserName), std::string::npos) << html;
       }},
      {"sign-in code", "MFAEmail_v2", "Multi Factor Authentication Code",
       [](accounts::Volunteer& v) {
         // The code is chosen by the test, not generated, so the same six digits can be looked for
         // in the template data and in the HTML.
         messaging::SendMFACode(v, accounts::MFADetails{.MFAToken = "pending", .EmailMFACode = "482913", .VolunteerID = v.ID});
       },
       [](const accounts::Volunteer&, const nlohmann::ordered_json& d, const std::string& html) {
         EXPECT_EQ(d["emailCode"], "482913");
         EXPECT_NE(html.find("482913"), std::string::npos) << html;
       }},
      {"new food bank", "FoodbankCreated", "Finish setting up North Pantry",
       [](accounts::Volunteer& v) {
         // The food bank is never stored. Only its name is set, and the mail has to be filled from
         // this object as passed.
         foodbanks::FoodBank fb;
         fb.Name = "North Pantry";
         ASSERT_TRUE(messaging::sendFoodbankCreatedEmail(fb, v));
       },
       [](const accounts::Volunteer&, const nlohmann::ordered_json& d, const std::string& html) {
         EXPECT_EQ(d["FoodbankName"], "North Pantry");
         // Joined from the first and last name that volunteer() sets, "Ada" and "Quinn", with one
         // space between.
         EXPECT_EQ(d["AdminName"], "Ada Quinn");
         EXPECT_NE(html.find("North Pantry"), std::string::npos);
       }},
  };
}

// Each kind is sent twice to the same volunteer, first with SES on and then with it off. The SES
// data is kept until the SMTP mail has arrived, because the kind's check needs both.
TEST_F(EmailTest, EachAccountMailGoesOnceBySESAndOnceBySMTP) {
  // All five templates must be listed. A mail whose template SES does not have goes out by SMTP
  // instead, and the SES half of the loop would then find no send of its own.
  ses_.setTemplates({"EmailVerification", "ForgotPasswordEmail", "ForgotUsernameEmail", "MFAEmail_v2", "FoodbankCreated"});
  ::setenv("SES_SENDER_EMAIL", "noreply@foodbank.test", 1);
  for (auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    // A new volunteer for each kind means lastTo() cannot return the mail of an earlier round.
    auto v = volunteer();

    useSES(true, &ses_);
    k.send(v);
    // The fake's log grows over the whole loop, so the send just made is the last entry. The check
    // for an empty list has to come before back() is used.
    auto sends = ses_.calls("SendTemplatedEmail");
    ASSERT_FALSE(sends.empty());
    // A reference into the local list, valid as long as sends is in scope.
    auto& p = sends.back().params;
    EXPECT_TRUE(sends.back().signatureValid);
    EXPECT_EQ(p["Template"], k.sesTemplate);
    EXPECT_EQ(p["Destination.ToAddresses.member.1"], "\"Ada Quinn\" <" + v.Email + ">");
    EXPECT_EQ(p["Source"], "\"Pellimore No Reply\" <noreply@foodbank.test>");
    // TemplateData travels as JSON text inside a form parameter, so it is parsed before single
    // fields can be compared.
    auto data = nlohmann::ordered_json::parse(p["TemplateData"]);

    useSES(false, nullptr);
    // Counts calls of every SES action, not just sends, so even a template listing made while SES
    // is off would show up.
    const size_t sesCallsBefore = ses_.calls().size();
    k.send(v);
    EXPECT_EQ(ses_.calls().size(), sesCallsBefore) << "SES is off: nothing may reach it";
    auto mail = sink_->lastTo(v.Email);
    ASSERT_TRUE(mail) << sink_->log();
    EXPECT_EQ((*mail)["subject"], k.smtpSubject);
    // The sender name has a hyphen here and none in the SES mail above. Both spellings are
    // compared exactly.
    EXPECT_EQ((*mail)["from"], "\"Pellimore No-Reply\" <mailer@foodbank.test>");
    EXPECT_EQ((*mail)["mailFrom"], "mailer@foodbank.test");
    EXPECT_TRUE((*mail)["secure"].get<bool>()) << "STARTTLS was offered and must be used";
    EXPECT_EQ((*mail)["user"], kSMTPUser);
    // Read with a default, so a missing header shows up as a failed comparison with "" and not as
    // an exception.
    EXPECT_EQ((*mail)["headers"].value("mime-version", ""), "1.0");
    EXPECT_TRUE((*mail)["headers"].contains("date"));
    k.check(v, data, (*mail)["html"].get<std::string>());
  }
}

// With a sales address configured, the welcome mail has a second recipient who must appear in the
// SMTP envelope but not in the message the volunteer gets.
TEST_F(EmailTest, NewFoodBankMailBlindCopiesSalesWithoutABccHeader) {
  ::setenv("FB_SALES_EMAIL", "sales@foodbank.test", 1);
  useSES(false, nullptr);
  auto v = volunteer();
  foodbanks::FoodBank fb;
  fb.Name = "South Pantry";
  auto st = messaging::sendFoodbankCreatedEmail(fb, v);
  ASSERT_TRUE(st) << st.error().message;
  auto mail = sink_->lastTo(v.Email);
  ASSERT_TRUE(mail);
  // The envelope recipients are compared in order: the volunteer first, then the blind copy.
  EXPECT_EQ((*mail)["rcptTo"], nlohmann::ordered_json({v.Email, "sales@foodbank.test"}));
  EXPECT_EQ((*mail)["replyTo"], "\"Quorvale Sales\" <sales@foodbank.test>");
  // Searches the message as received, so a Bcc line would be found even if the parsed fields left
  // it out.
  EXPECT_EQ((*mail)["raw"].get<std::string>().find("Bcc:"), std::string::npos);
}

TEST_F(EmailTest, ATemplateMissingFromSESMovesThatMailToSMTP) {
  // The listing succeeds and is not empty, so the move to SMTP is caused by this one template
  // being absent and not by a failed listing.
  ses_.setTemplates({"EmailVerification"});  // no MFAEmail_v2
  useSES(true, &ses_);
  auto v = volunteer();
  messaging::SendMFACode(v, accounts::MFADetails{.MFAToken = "t", .EmailMFACode = "111222", .VolunteerID = v.ID});
  EXPECT_TRUE(ses_.calls("SendTemplatedEmail").empty());
  auto mail = sink_->lastTo(v.Email);
  ASSERT_TRUE(mail);
  EXPECT_EQ((*mail)["subject"], "Multi Factor Authentication Code");
}

// Counts ListTemplates calls to tell a cached answer from a new listing. The count goes 1 after
// the first lookups, 1 at 899 seconds, 2 at 901 seconds, then 4 after one failed and one repeated
// listing.
TEST_F(EmailTest, TemplateListIsCachedForFifteenMinutesAndAFailedListingIsRetried) {
  useSES(true, &ses_);
  ses_.setTemplates({});
  EXPECT_FALSE(messaging::IsTemplateInSES("X"));
  EXPECT_FALSE(messaging::IsTemplateInSES("X"));
  EXPECT_EQ(ses_.calls("ListTemplates").size(), 1u) << "an empty list is a loaded list";

  // Moves the clock the cache reads, so the test covers fifteen minutes without waiting.
  base::SetOffsetForTest(std::chrono::seconds(899));
  EXPECT_FALSE(messaging::IsTemplateInSES("X"));
  EXPECT_EQ(ses_.calls("ListTemplates").size(), 1u) << "up to 900 seconds old is still fresh";
  base::SetOffsetForTest(std::chrono::seconds(901));
  // Changing the fake's list has no effect on a cached copy. X is found below only because the
  // list is by then 901 seconds old.
  ses_.setTemplates({"X"});
  EXPECT_TRUE(messaging::IsTemplateInSES("X"));
  EXPECT_EQ(ses_.calls("ListTemplates").size(), 2u);
  // The offset would otherwise stay in force for later code in this process. The checks before it
  // are EXPECTs, which do not leave the test, so a failure there still reaches this line.
  base::SetOffsetForTest(std::chrono::seconds(0));

  // Switching SES on again drops the list loaded above. Otherwise the next lookup would be
  // answered from the cache and the failing listing never tried.
  useSES(true, &ses_);
  ses_.failListing(true);
  // The fake still has X, so false here comes from the failed listing alone. That failure must not
  // be cached as an empty list, or the next lookup would miss X too.
  EXPECT_FALSE(messaging::IsTemplateInSES("X"));
  ses_.failListing(false);
  EXPECT_TRUE(messaging::IsTemplateInSES("X"));
  EXPECT_EQ(ses_.calls("ListTemplates").size(), 4u);
}

TEST_F(EmailTest, SwitchIsReadOnceAndAcceptsTrueOrOneInAnyCase) {
  struct Case {
    const char* value;
    bool on;
  };
  // Only "TRUE" and "1" of these turn SES on. Another affirmative word such as "yes" counts as
  // off, and so does an empty value.
  for (auto c : {Case{"TRUE", true}, Case{"1", true}, Case{"yes", false}, Case{"", false}}) {
    SCOPED_TRACE(c.value);
    ::setenv("UseAmazonSES", c.value, 1);
    // Forgets the value already read, so that the next call reads the environment again. The
    // second setenv below has no such reset, which is why it must change nothing.
    messaging::internal::ResetTransportForTest();
    EXPECT_EQ(messaging::IsUsingAmazonSES(), c.on);
    ::setenv("UseAmazonSES", c.on ? "false" : "true", 1);
    EXPECT_EQ(messaging::IsUsingAmazonSES(), c.on) << "a later change has no effect";
  }
}

// Settings are read once, so each change to the environment is followed by a reset before the
// dialer is asked for again.
TEST_F(EmailTest, DialerNeedsEverySettingAndANumericPort) {
  useSES(false, nullptr);
  ::setenv("OstrevanSMTPPort", "abc", 1);
  messaging::internal::ResetTransportForTest();
  EXPECT_FALSE(messaging::GetEmailDialer());
  ::setenv("OstrevanSMTPPort", "465", 1);
  messaging::internal::ResetTransportForTest();
  auto d = messaging::GetEmailDialer();
  ASSERT_TRUE(d);
  // Port 465 means TLS from the first byte. Port 587, tried next, starts in plain text and is
  // upgraded with STARTTLS, so implicitTLS must be false there.
  EXPECT_TRUE(d->implicitTLS);
  ::unsetenv("OstrevanSMTPSenderAddress");
  ::setenv("OstrevanSMTPPort", "587", 1);
  messaging::internal::ResetTransportForTest();
  d = messaging::GetEmailDialer();
  // A missing sender address does not prevent a dialer, unlike the missing password below.
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->implicitTLS);
  EXPECT_EQ(messaging::senderAddr(), kSMTPUser) << "without a sender address mail goes out from the user name";
  ::unsetenv("OstrevanSMTPPassword");
  messaging::internal::ResetTransportForTest();
  EXPECT_FALSE(messaging::GetEmailDialer());
  // The send function needs an lvalue, which dereferencing the unique_ptr provides. The volunteer
  // lives until the end of the full expression, long enough for the message to be compared.
  EXPECT_EQ(messaging::sendVerificationEmailForVolunteer(*std::make_unique<accounts::Volunteer>(volunteer())).error().message,
            "failed to get email dialer");
}

TEST_F(EmailTest, MultiAndBulkSendsCountRecipientsAndCarryEveryDestination) {
  useSES(true, &ses_);
  ASSERT_TRUE(messaging::MultiSendEmailTemplateJSON({"a@example.org", "b@example.org"}, "Receipt",
                                                    {{"FirstName", "A"}}, {"c@example.org"}));
  // Taken by value, so it does not depend on the list that calls() returned.
  auto multi = ses_.calls("SendTemplatedEmail").back().params;
  EXPECT_EQ(multi["Destination.ToAddresses.member.2"], "b@example.org");
  EXPECT_EQ(multi["Destination.CcAddresses.member.1"], "c@example.org");

  std::vector<messaging::BulkEmailDestination> dests;
  for (int i = 0; i < 10; ++i) {
    // Doubled braces are literal braces to fmt, so the pattern gives {"n":0} for the first
    // destination.
    dests.push_back({.ToAddresses = {fmt::format("d{}@example.org", i)},
                     .ReplacementTemplateData = fmt::format("{{\"n\":{}}}", i)});
  }
  ASSERT_TRUE(messaging::BulkSendEmailTemplateJSON("ShiftStartingSoon", std::nullopt, dests));
  auto bulk = ses_.calls("SendBulkTemplatedEmail").back().params;
  EXPECT_EQ(bulk["DefaultTemplateData"], "");
  EXPECT_EQ(bulk["Destinations.member.10.Destination.ToAddresses.member.1"], "d9@example.org");
  EXPECT_EQ(bulk["Destinations.member.10.ReplacementTemplateData"], "{\"n\":9}");
}

TEST_F(EmailTest, RefusedSESSendReturnsTheServiceError) {
  useSES(true, &ses_);
  // Makes the fake refuse one send. The caller must get a failed status that carries the SES error
  // code, so that the reason is not lost.
  ses_.refuseSends(1);
  auto st = messaging::SendEmailTemplate("A B", "a@example.org", "Receipt", "{}");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("MessageRejected"), std::string::npos) << st.error().message;
}

// Version 2 sends against the emulator: sender name, reply-to, headers and attachments.
TEST_F(EmailTest, VersionTwoSendsCarrySenderReplyToHeadersAndAttachments) {
  SESv2Emulator emu;
  ASSERT_TRUE(emu.ok());
  // A unique template name avoids a clash with templates the emulator may already hold.
  const std::string tmpl = uniqueName("Receipt");
  ASSERT_TRUE(emu.createTemplate(tmpl, "Receipt for {{name}}", "<p>Hello {{name}}</p>"));
  ::setenv("SES_SENDER_EMAIL", "noreply@foodbank.test", 1);
  // Version 1 calls still go to the fake; the third argument sends version 2 calls to the
  // emulator.
  useSES(true, &ses_, emu.url());

  auto headers = messaging::UnsubscribeHeaders("https://foodbank.test/u/1");
  ASSERT_TRUE(messaging::SendEmailTemplateV2JSONWithAttachments(
      "Bo Dahl", "bo@example.org", tmpl, "desk@foodbank.test", {{"name", "Bo"}},
      {messaging::PDFAttachment("a.pdf", std::string(100, 'a')), messaging::PDFAttachment("b.pdf", std::string(50, 'b'))},
      headers));
  // The contrast to the first send: its own sender name, an empty reply-to and no attachments.
  ASSERT_TRUE(messaging::SendEmailTemplateV2JSONWithSender("Food Bank North", "Cy", "cy@example.org", tmpl, "",
                                                           {{"name", "Cy"}}, {}));
  auto emails = emu.emails();
  // Only the last two mails are looked at, so earlier ones in the emulator do no harm.
  ASSERT_GE(emails.size(), 2u);
  const auto& first = emails[emails.size() - 2];
  const auto& second = emails.back();
  EXPECT_EQ(first["from"], "\"Pellimore No Reply\" <noreply@foodbank.test>");
  EXPECT_EQ(first["destination"]["to"], nlohmann::ordered_json({"\"Bo Dahl\" <bo@example.org>"}));
  EXPECT_EQ(first["replyTo"], nlohmann::ordered_json({"desk@foodbank.test"}));
  EXPECT_EQ(first["subject"], "Receipt for Bo");
  EXPECT_EQ(first["attachments"].size(), 2u);
  EXPECT_EQ(first["attachments"][0]["contentType"], "application/pdf");
  // The size is that of the file's content, 100 bytes, and not of its base64 form, which would be
  // 136.
  EXPECT_EQ(first["attachments"][0]["size"], 100);
  // One URL yields two headers, the link and the one-click marker. The size is asserted because
  // both are indexed below.
  ASSERT_EQ(first["headers"].size(), 2u);
  EXPECT_EQ(first["headers"][0]["name"], "List-Unsubscribe");
  EXPECT_EQ(first["headers"][0]["value"], "<https://foodbank.test/u/1>");
  EXPECT_EQ(first["headers"][1]["value"], "List-Unsubscribe=One-Click");
  // A custom sender name replaces only the display name; the address stays the configured one.
  EXPECT_EQ(second["from"], "\"Food Bank North\" <noreply@foodbank.test>");
  // An empty reply-to must give an empty list, not a list holding an empty address.
  EXPECT_EQ(second["replyTo"], nlohmann::ordered_json::array());
}

TEST_F(EmailTest, ReceiptGoesBySESToTheAddressAloneAndBySMTPWithTheDayInItsSubject) {
  ses_.setTemplates({"Receipt"});
  // A fixed instant, 5 March 2024 at 12:00 UTC. The SES data carries it as a full time stamp, the
  // SMTP subject only as a day.
  messaging::EmailReceipt r{.FirstName = "Ann", .LastName = "Lee", .Date = std::chrono::sys_days{std::chrono::March / 5 / 2024} + std::chrono::hours(12),
                            .PointsBefore = 40, .PointsAfter = 25, .PointsSpent = 15,
                            .Items = nlohmann::ordered_json::array(
                                {{{"itemID", 4}, {"item", {{"id", 4}, {"name", "Rice"}}}, {"qty", 2}, {"point_history_id", 0}}})};
  const std::string to = uniqueName("receipt") + "@example.org";
  useSES(true, &ses_);
  ASSERT_TRUE(messaging::sendEmailReceipt(r, to));
  auto p = ses_.calls("SendTemplatedEmail").back().params;
  // The bare address, although the receipt has a first and last name that could have been a
  // display name.
  EXPECT_EQ(p["Destination.ToAddresses.member.1"], to);
  auto data = nlohmann::ordered_json::parse(p["TemplateData"]);
  EXPECT_EQ(data["Date"], "2024-03-05T12:00:00Z");
  EXPECT_EQ(data["PointsSpent"], 15);
  useSES(false, nullptr);
  // Pins the local zone for the SMTP send, so the day in the subject does not depend on the
  // machine. In a zone 13 hours ahead, noon UTC would already be 6 March.
  testsupport::ScopedTZ utc("UTC");
  ASSERT_TRUE(messaging::sendEmailReceipt(r, to));
  auto mail = sink_->lastTo(to);
  ASSERT_TRUE(mail);
  EXPECT_EQ((*mail)["subject"], "Foodbank Receipt 05/Mar/2024");
  EXPECT_NE((*mail)["html"].get<std::string>().find("Rice x 2"), std::string::npos);
}

TEST_F(EmailTest, ShiftRemindersGoAsOneBulkSendAndAnEmptyBatchSendsNothing) {
  useSES(true, &ses_);
  // An empty batch counts as success and must return before SES is called.
  ASSERT_TRUE(messaging::SendShiftReminderEmailSES({}));
  EXPECT_TRUE(ses_.calls("SendBulkTemplatedEmail").empty());
  ASSERT_TRUE(messaging::SendShiftReminderEmailSES(
      {{.Name = "Ann Lee", .ShiftName = "Sorting", .Date = "05/Mar/2024", .FoodBank = "North", .VolunteerEmail = "ann@example.org"},
       {.Name = "Bo", .ShiftName = "Driving", .Date = "06/Mar/2024", .FoodBank = "North", .VolunteerEmail = "bo@example.org"}}));
  auto p = ses_.calls("SendBulkTemplatedEmail").back().params;
  EXPECT_EQ(p["Template"], "ShiftStartingSoon");
  EXPECT_EQ(p["Destinations.member.1.Destination.ToAddresses.member.1"], "\"Ann Lee\" <ann@example.org>");
  // Each destination has its own JSON text, and the second one must hold Bo's shift, not Ann's.
  EXPECT_EQ(nlohmann::ordered_json::parse(p["Destinations.member.2.ReplacementTemplateData"])["shift_name"], "Driving");
}

// ---- The MIME writer: user text cannot add header lines ------------------------------------
TEST(MIMEWriter, HeaderValuesCannotInjectLinesAndNonASCIIIsEncoded) {
  messaging::SMTPMessage m{.from = messaging::smtpMailbox("Pellimore No-Reply", "a@b.test"),
                           .to = {"x@y.test"},
                           .bcc = {"hidden@y.test"},
                           .subject = "Hello\r\nBcc: victim@evil.test",
                           .html = "<p>hi</p>"};
  auto out = messaging::WriteMIMEMessage(m);
  // Cuts at the first empty line, where the headers end, so that text in the body cannot affect
  // the checks.
  auto head = out.substr(0, out.find("\r\n\r\n"));
  // The line break is part of the search text. The letters "Bcc:" do stay in the subject and are
  // harmless unless they begin a line.
  EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos) << head;
  EXPECT_EQ(head.find("hidden@y.test"), std::string::npos) << "Bcc is envelope only";
  EXPECT_NE(head.find("Subject: HelloBcc: victim@evil.test"), std::string::npos) << head;

  // Non-ASCII letters call for an encoded word, and the 60 trailing letters make the subject too
  // long for one line, so folding is tested as well.
  m.subject = "Café für alle — " + std::string(60, 'x');
  out = messaging::WriteMIMEMessage(m);
  head = out.substr(0, out.find("\r\n\r\n"));
  EXPECT_NE(head.find("Subject: =?UTF-8?q?Caf=C3=A9_f=C3=BCr_alle_=E2=80=94_"), std::string::npos) << head;
  // Walks the header lines. The last one has no line break, since the cut above removed it, so its
  // end is set to the end of the text; p then passes that end and the loop stops.
  for (size_t p = 0, e; (e = head.find("\r\n", p)) != std::string::npos || p < head.size(); p = e + 2) {
    if (e == std::string::npos) e = head.size();
    EXPECT_LE(e - p, 78u) << head.substr(p, e - p);
  }

  // A name with non-ASCII letters becomes a single base64 encoded word, so its line break never
  // appears as such in the header. The subject above uses the q form instead.
  EXPECT_EQ(messaging::mailbox("Zoë \"Z\"\nBcc: x", "z@y.test"), "=?UTF-8?B?Wm/DqyAiWiJCY2M6IHg=?= <z@y.test>");
  EXPECT_EQ(messaging::mailbox("Ann \"A\"", "a@y.test"), "\"Ann \\\"A\\\"\" <a@y.test>");
  // Without a name, mailbox() keeps the angle brackets and smtpMailbox() returns the bare address.
  EXPECT_EQ(messaging::mailbox("", "a@y.test"), "<a@y.test>");
  EXPECT_EQ(messaging::smtpMailbox("", "a@y.test"), "a@y.test");
}

}  // namespace
