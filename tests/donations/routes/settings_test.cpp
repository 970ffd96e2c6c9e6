// Receipt settings, the public unsubscribe, the donation summary and the weight statistics through
// the binary.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>
#include <utility>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fixture.h"

namespace settings_test {

using fixture::json;
using Json = nlohmann::ordered_json;

// SetUp grants all three to the tenant whose staff makes the calls; the second tenant in the last
// test is created with an empty list.
constexpr int64_t kHandleDonations = 47, kViewWeightStats = 73, kManageDonationSettings = 112;

class DonationSettings : public fixture::WorldTest<"donations_settings", fixture::Server::suite> {
 protected:
  // The base SetUp must run first because world() is used right after it. A skip or fatal failure
  // raised there only leaves that inner function, so it has to be checked here before a tenant is
  // created.
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    t = world().tenant({kHandleDonations, kManageDonationSettings, kViewWeightStats});
  }
  // Sends the request as the tenant's staff and puts the food bank id in front of the path. The
  // path starts with a slash and carries its own query: for food bank 12,
  // "/orders/weight?type=week" becomes "/api/12/orders/weight?type=week".
  testsupport::HttpResponse call(std::string_view method, const std::string& path, const fixture::Body& body = {}) {
    return world().client(t.staff).call(method, fmt::format("/api/{}{}", t.fb, path), body);
  }
  // Filled by SetUp for each test; its fb id keys the rows that the tests insert directly, so it
  // must match the id that call() puts in the path.
  fixture::Tenant t;
};

TEST_F(DonationSettings, ValidateSaveAndAudit) {
  // The 9 stored here is the old value that the audit message must show as "9 -> 0", and the zone
  // reappears in sendTimeExample.
  world().exec("UPDATE `{s}`.foodbank SET timezone = 'America/Toronto', receipt_send_hour = 9 WHERE id = ?", t.fb);
  // The expected receiptsEnabledDonorCount of 1 fits A alone: A has receipts on and an address,
  // even with the cadence OFF, while B has no address and C has receipts switched off.
  world().exec("INSERT INTO `{s}`.donars (foodbankID, name, email, receipts_enabled, receipt_cadence) VALUES "
               "(?, 'A', 'a@example.org', 1, 'OFF'), (?, 'B', '', 1, 'DAILY'), (?, 'C', 'c@example.org', 0, 'DAILY')",
               t.fb, t.fb, t.fb);
  // Each body breaks one rule. The answer is compared as the exact response text, so key order and
  // wording count; a value of the wrong JSON type gets a 400 with an empty body.
  struct Refusal {
    Json body;
    std::string answer;
  } refusals[] = {
      {Json{{"receiptSendHour", 24}}, R"({"error":"receiptSendHour: must be an hour from 0 to 23","field":"receiptSendHour"})"},
      {Json{{"receiptSendHour", -1}}, R"({"error":"receiptSendHour: must be an hour from 0 to 23","field":"receiptSendHour"})"},
      {Json{{"receiptFooterText", std::string(1001, 'x')}},
       R"({"error":"receiptFooterText: must be 1000 characters or fewer","field":"receiptFooterText"})"},
      {Json{{"receiptFooterText", "Thanks <b>you</b>"}},
       R"({"error":"receiptFooterText: must be plain text; HTML is not allowed","field":"receiptFooterText"})"},
      {Json{{"receiptReplyTo", "Me <me@example.org>"}},
       R"({"error":"receiptReplyTo: not a valid email address","field":"receiptReplyTo"})"},
      {Json{{"receiptDefaultWeightUnit", "stone"}},
       R"({"error":"receiptDefaultWeightUnit: must be KG or LBS","field":"receiptDefaultWeightUnit"})"},
      {Json{{"receiptSendHour", "nine"}}, ""},
  };
  // These refusals come before the successful save, and the count by action type further down
  // stays at 1, so a refused request must not leave an audit entry either.
  for (const auto& r : refusals) {
    auto res = call("PUT", "/donations/receiptSettings", r.body);
    EXPECT_EQ(res.status, 400) << r.body.dump();
    EXPECT_EQ(res.body, r.answer) << r.body.dump();
  }
  // Sits on the accepted edges: hour 0 is the lowest allowed and 1000 characters the longest
  // footer, where 1001 was refused above. The unit is sent in small letters and must come back as
  // "LBS".
  auto ok = call("PUT", "/donations/receiptSettings", Json{{"receiptSendHour", 0}, {"receiptFooterText", std::string(1000, 'y') },
                                                           {"receiptDefaultWeightUnit", "lbs"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json a = json(ok);
  EXPECT_EQ(a["receiptSendHour"], 0);
  EXPECT_EQ(a["receiptDefaultWeightUnit"], "LBS");
  // The request never mentioned the reply-to, so it stays null, while effectiveReplyTo below still
  // holds an address that can be used.
  EXPECT_EQ(a["receiptReplyTo"], nullptr);
  EXPECT_EQ(a["timezone"], "America/Toronto");
  // Hour 0 is written on the 12-hour clock as 12:00 AM, not 0:00 AM.
  EXPECT_EQ(a["sendTimeExample"], "12:00 AM America/Toronto");
  EXPECT_EQ(a["receiptsEnabledDonorCount"], 1);
  EXPECT_EQ(a["effectiveReplyTo"], "fb@example.org");
  // Only changed fields are listed. The hour and the unit show old and new values, but the footer
  // is just "updated", which keeps up to 1000 characters of text out of the log.
  EXPECT_EQ(world().auditCount(t.fb, "DONATION_RECEIPT_SETTINGS_UPDATE",
                               "Updated donation receipt settings: receiptSendHour 9 -> 0; receiptFooterText updated; "
                               "receiptDefaultWeightUnit KG -> LBS"),
            1);
  // The same values again: the row is written, no audit entry.
  call("PUT", "/donations/receiptSettings", Json{{"receiptSendHour", 0}});
  // Counts by action type instead of by message, so a second entry would be noticed whatever its
  // wording.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND actionType = "
                          "'DONATION_RECEIPT_SETTINGS_UPDATE'",
                          t.fb),
            1);
  auto back = json(call("GET", "/donations/receiptSettings"));
  EXPECT_EQ(back["receiptSendHour"], 0);
}

TEST_F(DonationSettings, UnsubscribeByToken) {
  // The donor is marked deleted (deletedAt 5) and must still be able to unsubscribe. The token is
  // "0000" plus the food bank id padded to 32 digits, 36 characters in all: id 12 gives 34 zeros
  // and then 12.
  const int64_t d = world().exec(
      "INSERT INTO `{s}`.donars (foodbankID, name, email, deletedAt, unsubscribe_token) VALUES (?, 'Ann', "
      "'a@example.org', 5, ?)",
      t.fb, fmt::format("0000{:032}", t.fb).substr(0, 36));
  // Must be built exactly as in the insert above, or the calls below would ask for a token that no
  // row holds.
  const std::string token = fmt::format("0000{:032}", t.fb).substr(0, 36);
  // No staff is passed and the path holds no food bank id, so the token alone has to find the
  // donor.
  auto client = world().client();
  auto get = client.call("GET", "/api/donations/unsubscribe/" + token);
  EXPECT_EQ(get.status, 302);
  EXPECT_NE(get.header("Location").value_or("").find("/fb/donor-unsubscribe/" + token), std::string::npos);
  // count() returns the first column of the row, here the timestamp itself. It must still be 0:
  // opening the link only redirects, and the change needs the POST.
  EXPECT_EQ(world().count("SELECT unsubscribed_at FROM `{s}`.donars WHERE id = ?", d), 0);
  // A token that is not one path segment is escaped in the redirect.
  auto odd = client.call("GET", "/api/donations/unsubscribe/a%20b%3Fc");
  EXPECT_EQ(odd.status, 302);
  // Were the decoded question mark written back raw, it would start a query string and the page
  // would see only the part of the token before it.
  EXPECT_NE(odd.header("Location").value_or("").find("/fb/donor-unsubscribe/a%20b%3Fc"), std::string::npos)
      << odd.header("Location").value_or("");

  // The second round repeats a finished unsubscribe. It must give the same answer, and the audit
  // count of 1 below shows that the repeat is not logged again.
  for (int i = 0; i < 2; ++i) {
    auto post = client.call("POST", "/api/donations/unsubscribe/" + token);
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.body, R"({"status":"unsubscribed"})");
  }
  EXPECT_GT(world().count("SELECT unsubscribed_at FROM `{s}`.donars WHERE id = ?", d), 0);
  EXPECT_EQ(world().auditCount(t.fb, "DONOR_UNSUBSCRIBE",
                               fmt::format("Donor \"Ann\" unsubscribed from donation receipts (donor {})", d)),
            1);
  // An unknown token gets the same answer as a real one, so the response does not reveal which
  // tokens exist.
  EXPECT_EQ(client.call("POST", "/api/donations/unsubscribe/no-such-token").body, R"({"status":"unsubscribed"})");
}

// The token matches exactly: the same token in another case or with trailing blanks is another
// token and changes nothing, while the answer stays the same.
TEST_F(DonationSettings, UnsubscribeTokenMatchesExactly) {
  // The fixed part holds letters, which the case variants below need; the padded food bank id
  // keeps the token different for each tenant and brings it to 36 characters.
  const std::string token = "3f2b8c1e-9a4d-4e7b-b6c5-" + fmt::format("{:012}", t.fb);
  const int64_t d = world().exec(
      "INSERT INTO `{s}`.donars (foodbankID, name, email, unsubscribe_token) VALUES (?, 'Bea', 'b@example.org', ?)",
      t.fb, token);
  std::string upper = token, oneLetter = token;
  // toupper is undefined for negative values, so the character goes through unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Index 1 is the f of "3f2b", so this variant differs from the stored token in a single letter.
  oneLetter[1] = 'F';
  auto client = world().client();
  // The %20 endings reach the server as trailing blanks. A column collation that ignores case and
  // pads blanks would match all four variants, so each one checks that the row is still untouched.
  for (const std::string& other : {upper, oneLetter, token + "%20", token + "%20%20"}) {
    auto post = client.call("POST", "/api/donations/unsubscribe/" + other);
    EXPECT_EQ(post.status, 200) << other;
    EXPECT_EQ(post.body, R"({"status":"unsubscribed"})") << other;
    EXPECT_EQ(world().count("SELECT unsubscribed_at FROM `{s}`.donars WHERE id = ?", d), 0) << other;
  }
  EXPECT_EQ(world().auditCount(t.fb, "DONOR_UNSUBSCRIBE",
                               fmt::format("Donor \"Bea\" unsubscribed from donation receipts (donor {})", d)),
            0);
  // The exact token must work at the end; otherwise the zeros above could simply come from a route
  // that never changes anything.
  EXPECT_EQ(client.call("POST", "/api/donations/unsubscribe/" + token).status, 200);
  EXPECT_GT(world().count("SELECT unsubscribed_at FROM `{s}`.donars WHERE id = ?", d), 0);
}

TEST_F(DonationSettings, SummaryGroupsByDonor) {
  const int64_t now = std::time(nullptr);
  const int64_t ann = world().exec("INSERT INTO `{s}`.donars (foodbankID, name, deletedAt) VALUES (?, 'Ann', 9)", t.fb);
  const int64_t type = world().exec("INSERT INTO `{s}`.donationCatagory (foodbankID, name) VALUES (?, 'Food')", t.fb);
  // A missing weight or value is stored as NULL, not 0. Donor 0 stands for a donation without a
  // donor, and dt stays 0 when no category is given.
  auto add = [&](int64_t donor, std::optional<double> kg, std::optional<double> value, int64_t at, int64_t dt = 0) {
    world().exec("INSERT INTO `{s}`.donations (foodbankID, unixTime, donarID, donationType, notes, weightKG, dollarValue) "
                 "VALUES (?, ?, ?, ?, '', ?, ?)",
                 t.fb, at, donor, dt, kg, value);
  };
  // Ann's two rows give 2.5 kg, a value of 10 + 5 = 15 and a count of 2; the row without a weight
  // still counts as a donation. The third row belongs to no donor and must stay out of her totals.
  add(ann, 2.5, 10, now - 100, type);
  add(ann, std::nullopt, 5, now - 50);
  add(0, 1, std::nullopt, now - 200);
  auto r = call("GET", fmt::format("/donations/summery?type=5&start={}&end={}", now - 1000, now));
  ASSERT_EQ(r.status, 200) << r.body;
  Json s = json(r)["summery"];
  // The summary is an object keyed by donor id as text, so the id has to be turned into a string
  // for the lookup.
  Json a = s[std::to_string(ann)];
  EXPECT_EQ(a["donor"]["name"], "Ann");
  EXPECT_EQ(a["total_weight_kg"], 2.5);
  EXPECT_EQ(a["total_value"], 15.0);
  EXPECT_EQ(a["total_count"], 2);
  // The second donation has neither category nor weight and must not add an entry of its own.
  EXPECT_EQ(a["category_weights"], Json({{std::to_string(type), 2.5}}));
  EXPECT_EQ(a["donations"][0]["unixTime"], now - 50);  // newest first
  EXPECT_EQ(s["0"]["donor"], nullptr);
  // 94608000 seconds are 1095 days, or three years of 365 days. A range of exactly that length is
  // accepted and one second more is refused.
  EXPECT_EQ(call("GET", "/donations/summery?type=5&start=0&end=94608000").status, 200);
  EXPECT_EQ(call("GET", "/donations/summery?type=5&start=0&end=94608001").status, 500);
  EXPECT_EQ(call("GET", "/donations/summery?type=4").status, 500);
  EXPECT_EQ(call("GET", "/donations/summery?type=x").status, 400);
  EXPECT_EQ(json(call("GET", "/donations/summery?type=5"))["summery"], Json::object());
}

TEST_F(DonationSettings, WeightStatsInTheZone) {
  // kg_per_meal is set to 0, yet the answer below must report 0.544, so a stored zero does not
  // reach the caller as the divisor.
  world().exec("UPDATE `{s}`.foodbank SET timezone = 'America/New_York', kg_per_meal = 0 WHERE id = ?", t.fb);
  const int64_t fam = world().household(t.fb);
  const int64_t rice =
      world().exec("INSERT INTO `{s}`.items (fbID, name, weightKG) VALUES (?, 'Rice', 2)", t.fb);
  // 2024-11-03 is the fall-back day in New York: 01:30 EDT (05:30 UTC) and 01:30 EST (06:30 UTC)
  // carry one label; 2024-03-10 skips 02:00.
  const int64_t fallA = 1730611800, fallB = 1730615400, spring = 1710054000;
  auto order = [&](int64_t at, std::optional<double> override, int64_t qty) {
    const int64_t ph = world().exec(
        "INSERT INTO `{s}`.pointHistory (familyID, foodbankID, time, pointsSpent, pointsBefore, pointsAfter, "
        "bagsOfFood, weightOverrideKG) VALUES (?, ?, ?, 0, 0, 0, 0, ?)",
        fam, t.fb, at, override);
    if (qty > 0) world().exec("INSERT INTO `{s}`.transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, ?)", rice, ph, qty);
  };
  // The first two orders are an hour apart but share the local label 01:00. They add up to 3 x 2 +
  // 5 = 11 kg; the second order's six bags of rice would weigh 12 kg, but its override replaces
  // them.
  order(fallA, std::nullopt, 3);
  order(fallB, 5, 6);
  order(spring, std::nullopt, 1);
  world().exec("INSERT INTO `{s}`.donations (foodbankID, unixTime, notes, weightKG) VALUES (?, ?, '', 1.25)", t.fb, fallA);

  // 1730606400 is midnight in New York on the fall-back day. That day lasts 25 hours, so this
  // window of 86400 seconds ends at 23:00 local time, well after both orders.
  auto r = call("GET", fmt::format("/orders/weight?type=custom&start={}&end={}", 1730606400, 1730606400 + 86400));
  ASSERT_EQ(r.status, 200) << r.body;
  Json w = json(r);
  ASSERT_EQ(w["data_points"].size(), 1u) << r.body;
  EXPECT_EQ(w["data_points"][0]["unix_time"], fallA - 1800);  // 01:00 EDT, the first of the two
  EXPECT_EQ(w["data_points"][0]["weight_kg"], 11.0);          // 3 x 2 kg, and the override of 5
  EXPECT_EQ(w["total_weight_kg"], 11.0);
  EXPECT_EQ(w["donation_data_points"][0]["weight_kg"], 1.25);
  EXPECT_EQ(w["kg_per_meal"], 0.544);
  // Both orders belong to one household, so the weight per family equals the total.
  EXPECT_EQ(w["weight_per_family_kg"], 11.0);

  // The window opens four hours before the order, which falls on the first instant after the
  // skipped hour and must not be labelled 02:00.
  auto s = json(call("GET", fmt::format("/orders/weight?type=custom&start={}&end={}", 1710039600, 1710039600 + 86400)));
  ASSERT_EQ(s["data_points"].size(), 1u);
  EXPECT_EQ(s["data_points"][0]["unix_time"], 1710054000);  // 03:00 EDT
  EXPECT_EQ(call("GET", "/orders/weight?type=week").status, 400);
  // A custom period needs both ends.
  EXPECT_EQ(call("GET", "/orders/weight?type=custom&start=1").status, 400);
  // An end before the start is not an error: the answer carries an empty array, not null.
  auto empty = json(call("GET", "/orders/weight?type=custom&start=100&end=50"));
  EXPECT_EQ(empty["data_points"], Json::array());
}

// The previous period and the year to date, summed by item and, for long windows, in pieces read
// at once: an override replaces its order's lines, an order without lines adds nothing, an order at
// the period's first instant counts in both periods, and another food bank's orders never count.
TEST_F(DonationSettings, WeightTotalsOfThePreviousPeriodAndTheYear) {
  const int64_t fam = world().household(t.fb);
  // Only owns rows that must not be counted; no request is made in its name.
  const auto other = world().tenant({});
  const int64_t otherFam = world().household(other.fb);
  const int64_t rice = world().exec("INSERT INTO `{s}`.items (fbID, name, weightKG) VALUES (?, 'Rice', 2)", t.fb);
  const int64_t beans = world().exec("INSERT INTO `{s}`.items (fbID, name, weightKG) VALUES (?, 'Beans', 0.5)", t.fb);
  // Household and food bank are parameters so that orders of the other tenant can be written too.
  // An empty list of lines stores the order without any item rows.
  auto order = [&](int64_t household, int64_t fb, int64_t at, std::optional<double> override,
                   std::vector<std::pair<int64_t, int64_t>> lines) {
    const int64_t ph = world().exec(
        "INSERT INTO `{s}`.pointHistory (familyID, foodbankID, time, pointsSpent, pointsBefore, pointsAfter, "
        "bagsOfFood, weightOverrideKG) VALUES (?, ?, ?, 0, 0, 0, 0, ?)",
        household, fb, at, override);
    for (auto [item, qty] : lines) {
      world().exec("INSERT INTO `{s}`.transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, ?)", item, ph, qty);
    }
  };
  // Both periods last 200 days and meet at start, so an order at that instant lies on the edge of
  // each.
  constexpr int64_t day = 86400, start = 1700000000, end = start + 200 * day, prevStart = start - 200 * day;
  // Expected for the previous period: 7 + 4 + 0 + 2 = 13 kg; for the requested one: 2 + 1 = 3 kg.
  order(fam, t.fb, prevStart, std::nullopt, {{rice, 3}, {beans, 2}});  // 7 kg, the first instant
  order(fam, t.fb, prevStart + 50 * day, 4, {{rice, 10}});             // the override: 4 kg
  order(fam, t.fb, prevStart + 120 * day, std::nullopt, {});           // nothing
  order(fam, t.fb, start, std::nullopt, {{rice, 1}});                  // 2 kg, in both periods
  order(fam, t.fb, start + 10 * day, std::nullopt, {{beans, 2}});      // 1 kg
  // Would add 200 kg to the previous period if the food bank were not part of the filter. It uses
  // this tenant's rice item, so filtering by item alone would not keep it out.
  order(otherFam, other.fb, prevStart + 60 * day, std::nullopt, {{rice, 100}});

  auto r = call("GET", fmt::format("/orders/weight?type=custom&start={}&end={}", start, end));
  ASSERT_EQ(r.status, 200) << r.body;
  Json w = json(r);
  EXPECT_EQ(w["total_weight_kg"], 3.0);
  EXPECT_EQ(w["prev_period_weight_kg"], 13.0);
  // The year to date follows the present clock and not the requested window, whose orders all lie
  // in 2023.
  EXPECT_EQ(w["total_weight_ytd_kg"], 0.0);

  const int64_t now = std::time(nullptr);
  order(fam, t.fb, now - 30, std::nullopt, {{rice, 1}, {beans, 1}});  // 2.5 kg
  // The override of 1.25 replaces four beans worth 2 kg, so the year comes to 2.5 + 1.25 = 3.75
  // kg. The other food bank's 14 kg below must not show.
  order(fam, t.fb, now - 20, 1.25, {{beans, 4}});
  order(otherFam, other.fb, now - 10, std::nullopt, {{rice, 7}});
  // (Within the first minute of a year these orders would fall into the year before.)
  auto y = json(call("GET", "/orders/weight?type=year"));
  EXPECT_EQ(y["total_weight_ytd_kg"], 3.75);
  EXPECT_EQ(y["total_weight_kg"], 3.75);
  // The year total stays the same when a shorter period type is asked for.
  EXPECT_EQ(json(call("GET", "/orders/weight?type=month"))["total_weight_ytd_kg"], 3.75);
}

}  // namespace
