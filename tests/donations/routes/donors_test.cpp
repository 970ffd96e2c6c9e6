// Donors and donation types through the binary: writes with their field errors and warnings,
// archive and restore audited once, the list with paging, sorting and search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fixture.h"

namespace donors_test {

using fixture::json;
using Json = nlohmann::ordered_json;

// Right ids passed to tenant(). With 47 alone a volunteer can create a donor; updating one takes
// 112 too, as the 403 further down shows.
constexpr int64_t kHandleDonations = 47, kManageDonationSettings = 112;

// SetUp asks for a tenant for each test, and the audit and list checks count rows by that tenant's
// food bank. The exact totals below, such as one donor in the archive list, hold only because no
// other test writes donors to the same food bank.
class Donors : public fixture::WorldTest<"donations_donors", fixture::Server::suite> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure inside WorldTest::SetUp returns from that function only, so it is
    // tested again here before world() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    t = world().tenant({kHandleDonations, kManageDonationSettings});
  }
  // The path is relative to the food bank's donations prefix, so "/donar/7" becomes
  // "/api/{fb}/donations/donar/7". Without who, the request goes out as the tenant's own staff
  // member.
  testsupport::HttpResponse call(std::string_view method, const std::string& path, const fixture::Body& body = {},
                                 const fixture::Volunteer* who = nullptr) {
    return world().client(who != nullptr ? *who : t.staff).call(method, fmt::format("/api/{}/donations{}", t.fb, path), body);
  }
  // The status is checked with EXPECT because ASSERT needs a function that returns void. A wrong
  // status is therefore reported, but the calling test goes on.
  int64_t createDonor(Json body) {
    auto r = call("POST", "/donar", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return json(r)["donar"].value("id", int64_t{0});
  }
  // Counts by action whatever the message says, which is what a check for zero rows needs;
  // auditCount is used where the exact text matters too.
  int64_t audits(std::string_view action) {
    return world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND actionType = ?", t.fb, action);
  }
  fixture::Tenant t;
};

TEST_F(Donors, CreateReadUpdateWithFieldErrors) {
  // The padded name, mixed-case address and lower-case country are sent so that the answer shows
  // the normalised forms: " Ann " comes back as "Ann" and "ca" as "CA".
  auto r = call("POST", "/donar",
                Json{{"name", " Ann "}, {"email", " Ann@Example.ORG "}, {"country", "ca"}, {"weightUnit", "lbs"},
                     {"receiptsEnabled", true}, {"receiptCadence", "monthly"}});
  ASSERT_EQ(r.status, 201) << r.body;
  Json d = json(r)["donar"];
  const int64_t id = d["id"];
  EXPECT_EQ(d["name"], "Ann");
  EXPECT_EQ(d["email"], "ann@example.org");
  EXPECT_EQ(d["country"], "CA");
  EXPECT_EQ(d["weightUnit"], "LBS");
  EXPECT_EQ(d["receiptCadence"], "MONTHLY");
  // The count belongs to the single read and the list; the answer to a create leaves the key out
  // altogether rather than sending 0.
  EXPECT_FALSE(d.contains("donationCount"));
  EXPECT_EQ(world().auditCount(t.fb, "DONOR_CREATE", fmt::format("Created donor \"Ann\" (donor {})", id)), 1);
  // 36 characters is the text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(world().count("SELECT LENGTH(unsubscribe_token) FROM `{s}`.donars WHERE id = ?", id), 36);

  auto one = call("GET", fmt::format("/donar/{}", id));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(json(one)["donationCount"], 0);

  // Refusals write nothing and name the field.
  struct Refusal {
    Json body;
    int status;
    std::string answer;
  } refusals[] = {
      {Json{{"phone", "1"}}, 400, R"({"error":"name: is required","field":"name"})"},
      {Json{{"name", "Ann"}, {"email", "Ann <a@example.org>"}}, 400,
       R"({"error":"email: not a valid email address","field":"email"})"},
      {Json{{"name", "Ann"}, {"country", "CAN"}}, 400,
       R"({"error":"country: must be a 2-letter ISO country code","field":"country"})"},
      {Json{{"name", "Ann"}, {"weightUnit", "stone"}}, 400, ""},
      {Json{{"name", std::string(300, 'x')}}, 400, ""},
  };
  // All cases go to PUT on the donor created above, so the audit count after the loop can show
  // that none of them changed it. The first case also shows that an update must carry the name,
  // even though the row already has one.
  for (const auto& c : refusals) {
    auto res = call("PUT", fmt::format("/donar/{}", id), c.body);
    EXPECT_EQ(res.status, c.status) << c.body.dump();
    EXPECT_EQ(res.body, c.answer) << c.body.dump();
  }
  EXPECT_EQ(audits("DONOR_UPDATE"), 0);

  // An unsubscribed donor given the same address stays unsubscribed; a new one resubscribes.
  world().exec("UPDATE `{s}`.donars SET unsubscribed_at = 99 WHERE id = ?", id);
  auto same = call("PUT", fmt::format("/donar/{}", id), Json{{"name", "Ann"}, {"email", "ANN@example.org"}});
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(json(same)["donar"]["unsubscribedAt"], 99);
  EXPECT_EQ(audits("DONOR_UPDATE"), 0);
  // Here the normalised address really differs, so the mark of 99 falls back to 0, which stands
  // for subscribed. The audit text names both effects.
  auto moved = call("PUT", fmt::format("/donar/{}", id), Json{{"name", "Ann"}, {"email", "new@example.org"}});
  EXPECT_EQ(json(moved)["donar"]["unsubscribedAt"], 0);
  EXPECT_EQ(world().auditCount(t.fb, "DONOR_UPDATE",
                               fmt::format("Updated donor \"Ann\" (donor {}): email changed from ann@example.org to "
                                           "new@example.org; unsubscribe state reset by email change",
                                           id)),
            1);

  // Another food bank's donor is not found.
  const int64_t other = world().exec("INSERT INTO `{s}`.donars (foodbankID, name) VALUES (?, 'Theirs')", t.fb + 1);
  // The row does exist, under the next food bank id, so the 404 comes from looking donors up by
  // food bank as well as by id.
  EXPECT_EQ(call("GET", fmt::format("/donar/{}", other)).status, 404);
  // An id that is not a number is a bad request, not a missing donor.
  EXPECT_EQ(call("GET", "/donar/x").status, 400);
}

TEST_F(Donors, SettingsNeedTheRightAndDuplicatesWarn) {
  // A second tenant without 112; the fixture's own staff member holds both rights and would not
  // show the difference.
  auto plain = world().tenant({kHandleDonations});
  const int64_t first = world().exec("INSERT INTO `{s}`.donars (foodbankID, name) VALUES (?, 'Food Co')", plain.fb);
  // An archived namesake: any deletedAt other than 0 means archived. It must not turn up among the
  // conflicting ids below.
  world().exec("INSERT INTO `{s}`.donars (foodbankID, name, deletedAt) VALUES (?, 'Food Co', 5)", plain.fb);
  // The receipt settings in this body need a right the caller lacks. They are dropped without an
  // error: the donor is created with receipts off and the DAILY cadence, and "never" is not
  // reported as a bad value.
  auto r = world().client(plain.staff).call(
      "POST", fmt::format("/api/{}/donations/donar", plain.fb),
      Json{{"name", " food co "}, {"receiptsEnabled", true}, {"receiptCadence", "never"}});
  ASSERT_EQ(r.status, 201) << r.body;
  Json a = json(r);
  EXPECT_EQ(a["donar"]["receiptsEnabled"], false);
  EXPECT_EQ(a["donar"]["receiptCadence"], "DAILY");
  ASSERT_EQ(a["warnings"].size(), 1u);
  EXPECT_EQ(a["warnings"][0]["code"], "DUPLICATE_DONOR_NAME");
  // The message quotes the new donor's trimmed spelling, not the stored "Food Co"; the match
  // itself ignores case.
  EXPECT_EQ(a["warnings"][0]["message"], "Another donor is already named \"food co\".");
  // Only the live namesake is listed, neither the archived one nor the donor just created.
  EXPECT_EQ(a["warnings"][0]["conflictingDonarIDs"], Json::array({first}));
  // The update demands 112.
  EXPECT_EQ(world()
                .client(plain.staff)
                .call("PUT", fmt::format("/api/{}/donations/donar/{}", plain.fb, first), Json{{"name", "X"}})
                .status,
            403);
}

TEST_F(Donors, ArchiveAndRestoreAuditOnlyWhenTheRowChanged) {
  const int64_t id = createDonor(Json{{"name", "Gone"}});
  auto a1 = call("POST", fmt::format("/donar/{}/archive", id));
  EXPECT_EQ(a1.status, 200);
  EXPECT_NE(json(a1)["donar"]["deletedAt"], 0);
  // Archiving again still answers 200, but the row no longer changes, so the audit count below
  // stays at one.
  EXPECT_EQ(call("POST", fmt::format("/donar/{}/archive", id)).status, 200);
  EXPECT_EQ(world().auditCount(t.fb, "DONOR_ARCHIVE",
                               fmt::format("Archived donor \"Gone\" (donor {}) (0 donations retained)", id)),
            1);
  // Archived donors leave the list unless asked for.
  EXPECT_EQ(json(call("GET", "/donars")).size(), 0u);
  EXPECT_EQ(json(call("GET", "/donars?includeArchived=true")).size(), 1u);
  EXPECT_EQ(call("POST", fmt::format("/donar/{}/restore", id)).status, 200);
  EXPECT_EQ(call("POST", fmt::format("/donar/{}/restore", id)).status, 200);
  EXPECT_EQ(audits("DONOR_RESTORE"), 1);
}

TEST_F(Donors, ListPagesSortsAndSearches) {
  // The three names carry the two LIKE wildcards and a plain space, and one donor has no address,
  // so the same rows serve the search and the sort by email.
  createDonor(Json{{"name", "b_one"}, {"email", "z@example.org"}});
  createDonor(Json{{"name", "a%two"}});
  createDonor(Json{{"name", "c three"}, {"email", "a@example.org"}});
  auto names = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d["name"]);
    return out;
  };
  // Without page or pageSize the answer is a bare array; with either of them it is an object with
  // items, pageSize and total.
  auto bare = json(call("GET", "/donars"));
  ASSERT_TRUE(bare.is_array());
  EXPECT_EQ(names(bare), (std::vector<std::string>{"a%two", "b_one", "c three"}));
  EXPECT_EQ(bare[0]["donationCount"], 0);
  // NULL addresses last in either direction.
  EXPECT_EQ(names(json(call("GET", "/donars?sortBy=email&sortDir=desc"))),
            (std::vector<std::string>{"b_one", "c three", "a%two"}));
  // An oversized page is cut to 200 instead of being refused, and total counts all matches, not
  // the rows on the page.
  auto page = json(call("GET", "/donars?pageSize=500&page=0"));
  EXPECT_EQ(page["pageSize"], 200);
  EXPECT_EQ(page["total"], 3);
  // %25 is the URL form of a percent sign. Left as a wildcard it would match all three names, so a
  // single hit proves that the search text is escaped; the underscore below does the same for the
  // one-character wildcard.
  EXPECT_EQ(names(json(call("GET", "/donars?search=%25")) ), (std::vector<std::string>{"a%two"}));
  EXPECT_EQ(names(json(call("GET", "/donars?search=_")) ), (std::vector<std::string>{"b_one"}));
  EXPECT_EQ(call("GET", "/donars?sortBy=phone").status, 400);
  // A page past the end is an empty array with no error.
  auto empty = json(call("GET", "/donars?page=3"));
  EXPECT_EQ(empty["items"], Json::array());
}

TEST_F(Donors, DonationTypes) {
  auto r = call("POST", "/donationType", Json{{"name", " Produce "}});
  ASSERT_EQ(r.status, 201) << r.body;
  const int64_t id = json(r)["donationType"]["id"];
  // The whole body is compared, which fixes the order of the keys as well; the doubled braces are
  // fmt's escape for single ones.
  EXPECT_EQ(r.body, fmt::format(R"({{"donationType":{{"id":{},"foodbankID":{},"name":"Produce","deletedAt":0}}}})", id, t.fb));
  EXPECT_EQ(call("POST", "/donationType", Json{{"name", "  "}}).body, R"({"error":"name: is required","field":"name"})");
  // Same bytes: no audit; other case: audited, and no warning about itself.
  EXPECT_EQ(call("PUT", fmt::format("/donationType/{}", id), Json{{"name", "Produce"}}).status, 200);
  EXPECT_EQ(audits("DONATION_TYPE_UPDATE"), 0);
  // Whether the name changed is decided byte by byte, while duplicates are looked for without
  // regard to case.
  auto renamed = call("PUT", fmt::format("/donationType/{}", id), Json{{"name", "produce"}});
  EXPECT_FALSE(json(renamed).contains("warnings"));
  EXPECT_EQ(world().auditCount(t.fb, "DONATION_TYPE_UPDATE",
                               fmt::format("Renamed donation type {} from \"Produce\" to \"produce\"", id)),
            1);
  // A duplicate name only warns: the second type is still created, and it is the one left in the
  // list once the first is archived.
  auto dup = call("POST", "/donationType", Json{{"name", "PRODUCE"}});
  EXPECT_EQ(json(dup)["warnings"][0]["conflictingTypeIDs"], Json::array({id}));
  EXPECT_EQ(call("POST", fmt::format("/donationType/{}/archive", id)).status, 200);
  EXPECT_EQ(call("POST", fmt::format("/donationType/{}/archive", id)).status, 200);
  EXPECT_EQ(audits("DONATION_TYPE_ARCHIVE"), 1);
  EXPECT_EQ(json(call("GET", "/donationTypes")).size(), 1u);
  // An archived type is gone from the list but can still be read by its id.
  EXPECT_EQ(json(call("GET", fmt::format("/donationType/{}", id)))["donationCount"], 0);
}

}  // namespace
