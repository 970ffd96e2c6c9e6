// The in-process rules of anonymous volunteers' e-mail: the consent link's 30-day life on the
// injectable clock, the template data's keys, and the reading of a missing-table failure.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/server_url.h"
#include "shifts/anonymousVolunteerShift.h"
#include "shifts/routes/anonymousVolunteerConsent.h"
#include "shifts/routes/anonymousVolunteerEmail.h"

namespace {

using namespace shifts;

TEST(AnonymousConsentRules, LinkLivesThirtyDaysInclusive) {
  // Shifts the injectable clock 400 days ahead. A check that read the system clock instead would
  // see these request times in the future and call the link of 30 days and a minute still valid.
  base::SetOffsetForTest(std::chrono::hours(24 * 400));
  const auto now = std::chrono::floor<std::chrono::seconds>(base::Now());
  struct Case {
    std::optional<std::chrono::seconds> age;
    bool expired;
  };
  // A record without a request time counts as expired. The minute on either side of 30 days leaves
  // room for the time the test itself takes.
  for (const Case& c : {Case{std::nullopt, true}, Case{std::chrono::hours(24 * 30) - std::chrono::seconds(60), false},
                        Case{std::chrono::hours(24 * 30) + std::chrono::seconds(60), true},
                        Case{std::chrono::seconds(0), false}}) {
    AnonymousVolunteer a;
    if (c.age) a.ConsentRequestedAt = now - *c.age;
    EXPECT_EQ(consentTokenExpired(a), c.expired) << (c.age ? c.age->count() : -1);
  }
  // The offset outlives the test body, so it goes back to zero for whatever runs next in this
  // process.
  base::SetOffsetForTest(std::chrono::nanoseconds(0));
}

TEST(AnonymousConsentRules, TokensAndLinks) {
  const std::string t = newConsentToken();
  EXPECT_EQ(t.size(), 36u);
  EXPECT_NE(t, newConsentToken());
  EXPECT_EQ(consentTokenDigest(t).size(), 64u);
  EXPECT_NE(consentTokenDigest(t), t);
  // In the link built from this setting the trailing slash is gone and http has become https.
  core::SetServerURL("http://pantry.example.org/");
  EXPECT_EQ(unsubscribeURL("abc"), "https://pantry.example.org/fb/unsubscribe/abc");
  EXPECT_EQ(nlohmann::ordered_json(ConsentConfirmResult{"invalid", ""}).dump(), R"({"status":"invalid"})");
}

TEST(AnonymousEmailRules, ShiftDetailsKeys) {
  AnonShiftEmailDetails d{.Name = "A", .ShiftName = "Sort", .Date = "d", .FoodBank = "F", .UnsubscribeURL = "u"};
  EXPECT_EQ(nlohmann::ordered_json(d).dump(),
            R"({"name":"A","shift_name":"Sort","date":"d","foodbank":"F","unsubscribe_url":"u"})");
  d.OldDate = "o";
  EXPECT_EQ(nlohmann::ordered_json(d)["old_date"], "o");
}

TEST(AnonymousUpgradeRules, MissingTable) {
  // Either the code 1146 or a matching text marks a missing table; another MySQL error, 1205, and
  // a null pointer do not.
  const base::Error byCode("Table 'x.permanent_shift_positions' doesn't exist", "mysql", 1146);
  const base::Error byText("Error 1146: no such table");
  const base::Error other("Lock wait timeout exceeded", "mysql", 1205);
  EXPECT_TRUE(isMissingTableError(&byCode));
  EXPECT_TRUE(isMissingTableError(&byText));
  EXPECT_FALSE(isMissingTableError(&other));
  EXPECT_FALSE(isMissingTableError(nullptr));
}

}  // namespace
