// Links, signup codes and food banks as requesters through the real binary: the partner gate and
// the portal's secret, codes created, listed, revoked and redeemed with their refusals, approval
// and rejection, and races between two instances on one code, one requester and one link.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "support/fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

using fixture::json;
using fixture::uniqueName;
using testsupport::HttpRequest;
using testsupport::HttpResponse;

// Shared by the server's environment and the default Authorization header of internal(); if the
// two differed, the /internal/partner calls would end in 401.
constexpr std::string_view kPartnerSecret = "partner-links-secret";

// Used for the suite's server and again for the second instance in RacesAcrossTwoInstances, so
// that one bearer secret opens the internal port of both.
fixture::ServerEnv partnerEnv() { return {{"CPP_INTERNAL_API_SECRET", std::string(kPartnerSecret)}}; }

// One server is started for the whole suite and its rows stay in place between tests. Each test
// therefore makes its own tenants and takes requester ids from freshID(), and the row counts are
// narrowed to one food bank, requester, code or link. A count over a whole table would depend on
// which tests ran before.
class PartnerLinksE2E : public fixture::WorldTest<"partners", fixture::Server::suite> {
 protected:
  static void SetUpTestSuite() { world().startServer(partnerEnv()); }

  // A negative flag writes no featureFlags row at all, which differs from a row holding 0. Other
  // values are stored as given, and the default of 1 opens the portal. In the calls below, staff
  // with permission 90 work the /partners routes and staff with 91 the /partner-requests routes.
  fixture::Tenant partnerTenant(std::initializer_list<int64_t> perms, int flag = 1) {
    fixture::Tenant t = world().tenant(perms);
    if (flag >= 0) {
      world().exec("INSERT INTO {s}.featureFlags (foodbankID, name, value) VALUES (?, "
                   "'communityPartnerPortalRequesterEnabled', ?)",
                   t.fb, flag);
    }
    return t;
  }
  // The port is a parameter so that the race test can aim at either instance. Passing std::nullopt
  // as the secret leaves the Authorization header out, while a string, even a wrong one, is sent
  // as a bearer token.
  static HttpResponse internal(uint16_t apiPort, const std::string& method, const std::string& path,
                               const nlohmann::ordered_json& body, std::optional<std::string> secret = std::string(kPartnerSecret)) {
    // A null JSON value, which is what the default {} gives, is sent as an empty body; dump()
    // would turn it into the four characters "null".
    HttpRequest req{.method = method, .target = "/internal/partner" + path,
                    .headers = {{"Content-Type", "application/json"}}, .body = body.is_null() ? "" : body.dump()};
    if (secret) req.headers.emplace_back("Authorization", "Bearer " + *secret);
    auto r = testsupport::httpDo(apiPort, req);
    EXPECT_TRUE(r) << method << " " << path;
    // A failed transport is recorded by the EXPECT above, and an empty response is returned, so
    // the caller goes on to its own status checks instead of reading an unset optional.
    return r.value_or(HttpResponse{});
  }
  HttpResponse internal(const std::string& method, const std::string& path, const nlohmann::ordered_json& body = {}) {
    return internal(world().server().internalAPIPort(), method, path, body);
  }
  // The status check is not fatal: if creation fails, the test is marked as failed but goes on
  // with whatever code the answer held, or an empty string. Look at the first failure in the log,
  // since later ones may only follow from it.
  std::string code(const fixture::Tenant& t, const nlohmann::ordered_json& body = {}) {
    auto r = world().client(t.staff).call("POST", fmt::format("/api/{}/partners/signup-tokens", t.fb), body);
    EXPECT_EQ(r.status, 201) << r.body;
    return fixture::json(r).value("code", "");
  }
  // The default name matters: RedemptionRules counts links called 'Agency' to show that a later
  // call under another name did not overwrite the first.
  static nlohmann::ordered_json redeem(const std::string& c, std::string_view type, int64_t id,
                                       std::string name = "Agency") {
    return {{"code", c}, {"requester_type", type}, {"requester_id", id}, {"requester_display_name", name},
            {"requester_email", "agency@example.org"}};
  }
};

TEST_F(PartnerLinksE2E, SecretAndGate) {
  const uint16_t api = world().server().internalAPIPort();
  const auto statuses = "/requesters/statuses?requester_type=agency_org&requester_id=5";
  EXPECT_EQ(internal(api, "GET", statuses, {}, std::nullopt).status, 401);
  EXPECT_EQ(internal(api, "GET", statuses, {}, std::string("wrong")).status, 401);
  // The right secret with one more character must fail too, which a comparison of only the first
  // characters would let through. The refusal carries no body.
  auto none = internal(api, "GET", statuses, {}, std::string(kPartnerSecret) + "x");
  EXPECT_EQ(none.status, 401);
  EXPECT_TRUE(none.body.empty());
  EXPECT_EQ(internal("GET", statuses).status, 200);

  // No row, a row with 0 and a row with 2 are all refused, so the gate wants exactly 1; a test for
  // "not zero" would let the 2 through. The staff member holds permission 90 here, so the flag
  // alone decides.
  for (int flag : {-1, 0, 2}) {
    auto t = partnerTenant({90}, flag);
    EXPECT_EQ(world().client(t.staff).get(fmt::format("/api/{}/partners/requesters", t.fb)).status, 403) << flag;
  }
  auto open = partnerTenant({90});
  EXPECT_EQ(world().client(open.staff).get(fmt::format("/api/{}/partners/requesters", open.fb)).status, 200);
  // The opposite half of the gate: the flag is on and the permission is absent.
  auto noPerm = partnerTenant({});
  EXPECT_EQ(world().client(noPerm.staff).get(fmt::format("/api/{}/partners/requesters", noPerm.fb)).status, 403);

  struct Case {
    std::string query;
    std::string error;
  };
  // The expected text shows which parameter was refused. The type must match in letter case and
  // may not be left out. The id must be a positive decimal number: 0, -3, the hexadecimal form
  // 0x10 and plain letters all fail. The last row also shows that foodbank gets past the type
  // check, since its error is about the id.
  const Case cases[] = {
      {"requester_type=Agency_org&requester_id=5", "invalid requester_type"},
      {"requester_id=5", "invalid requester_type"},
      {"requester_type=agency_org&requester_id=0", "invalid requester_id"},
      {"requester_type=agency_org&requester_id=-3", "invalid requester_id"},
      {"requester_type=agency_org&requester_id=0x10", "invalid requester_id"},
      {"requester_type=foodbank&requester_id=abc", "invalid requester_id"},
  };
  for (const auto& c : cases) {
    auto r = internal("GET", "/requesters/statuses?" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(fixture::json(r).value("error", ""), c.error) << c.query;
  }
}

TEST_F(PartnerLinksE2E, CodesCreatedListedRevoked) {
  auto t = partnerTenant({90});
  auto client = world().client(t.staff);
  const std::string base = fmt::format("/api/{}/partners/signup-tokens", t.fb);
  auto plain = client.call("POST", base, "");
  ASSERT_EQ(plain.status, 201) << plain.body;
  auto j = fixture::json(plain);
  // Four characters, a hyphen at index 4 and four more make nine. RedemptionRules relies on this
  // shape when it cuts the hyphen out.
  EXPECT_EQ(j["code"].get<std::string>().size(), 9u);
  EXPECT_EQ(j["code"].get<std::string>()[4], '-');
  // Limits that were not set are left out of the answer altogether, not sent as null.
  EXPECT_FALSE(j.contains("label") || j.contains("max_uses") || j.contains("expires_at"));
  EXPECT_EQ(j["created_by_admin_id"], t.staff.id);

  struct Bad {
    nlohmann::ordered_json body;
    std::string error;  // empty: any binding text
  };
  // Each body breaks one field. The expiry is in Unix seconds, so 1000 lies in January 1970 and is
  // in the past. None of these may leave a row behind, because the list sizes at the end of the
  // test count just the two codes that were accepted.
  const Bad bad[] = {
      {{{"label", std::string(256, 'x')}}, ""},
      {{{"max_uses", 0}}, ""},
      {{{"max_uses", 1.5}}, ""},
      {{{"expires_at", 1000}}, "expires_at must be in the future"},
  };
  for (const auto& b : bad) {
    auto r = client.call("POST", base, b.body);
    EXPECT_EQ(r.status, 400) << b.body.dump();
    if (!b.error.empty()) {
      EXPECT_EQ(fixture::json(r).value("error", ""), b.error);
    }
  }
  const int64_t id = j["id"];
  EXPECT_EQ(client.call("DELETE", fmt::format("{}/{}", base, id)).status, 204);
  // The time of the first revocation is kept so that the second DELETE can be compared with it:
  // revoking again answers 204 as before but must not move the timestamp.
  const int64_t revokedAt = world().count("SELECT revoked_at FROM {s}.community_partner_signup_token WHERE id = ?", id);
  EXPECT_EQ(client.call("DELETE", fmt::format("{}/{}", base, id)).status, 204);
  EXPECT_EQ(world().count("SELECT revoked_at FROM {s}.community_partner_signup_token WHERE id = ?", id), revokedAt);
  // This tenant passes the flag and the permission, so the 404 can only come from the code
  // belonging to another food bank.
  auto other = partnerTenant({90});
  EXPECT_EQ(world().client(other.staff).call("DELETE", fmt::format("/api/{}/partners/signup-tokens/{}", other.fb, id)).status,
            404);
  EXPECT_EQ(client.call("DELETE", base + "/abc").status, 400);

  code(t, {{"label", "Spring"}});
  // Two codes exist now, the revoked one and "Spring". Only the exact text true adds the revoked
  // one; TRUE and 1 behave as if the parameter were absent, giving one entry instead of two.
  for (const char* q : {"", "?include_revoked=TRUE", "?include_revoked=1"}) {
    auto list = fixture::json(client.get(base + q));
    ASSERT_EQ(list.size(), 1u) << q;
    EXPECT_EQ(list[0]["label"], "Spring");
  }
  EXPECT_EQ(fixture::json(client.get(base + "?include_revoked=true")).size(), 2u);
}

TEST_F(PartnerLinksE2E, RedemptionRules) {
  auto donor = partnerTenant({90});
  const std::string once = code(donor, {{"max_uses", 1}});
  const int64_t agency = fixture::freshID();
  std::string spaced = "  " + once + " ";
  // The inner cast is needed because std::tolower is undefined for negative values other than EOF,
  // and a plain char may be negative. With the blanks added above, the code must still redeem, and
  // the count below finds the row under its original spelling.
  for (char& ch : spaced) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto first = internal("POST", "/redeem", redeem(spaced, "agency_org", agency));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(fixture::json(first)["status"], "PENDING");
  EXPECT_FALSE(fixture::json(first)["donor_name"].get<std::string>().empty());
  EXPECT_EQ(world().count("SELECT use_count FROM {s}.community_partner_signup_token WHERE code = ?", once), 1);

  const std::string open = code(donor);
  const std::string unhyphenated = open.substr(0, 4) + open.substr(5);
  // The route refuses an expiry that is not in the future, so the code is created with an hour to
  // run and the row is then set back to the database's current second. A code whose expiry equals
  // the present moment must already be refused, so the limit itself is excluded.
  const std::string expiring = code(donor, {{"expires_at", base::NowUnix() + 3600}});
  world().exec("UPDATE {s}.community_partner_signup_token SET expires_at = UNIX_TIMESTAMP() WHERE code = ?", expiring);
  struct Case {
    const char* name;
    nlohmann::ordered_json body;
    int status;
  };
  // A 400 means that the request is malformed, a 422 that it is well formed but the code cannot be
  // used. The first row shows that a used-up code is refused even for the requester it linked. The
  // row without a hyphen uses an unlimited code, so only the spelling can be the cause. No row may
  // create a link, which the count per donor further down confirms.
  const Case cases[] = {
      {"used up, same requester", redeem(once, "agency_org", agency), 422},
      {"used up, other requester", redeem(once, "agency_org", agency + 1), 422},
      {"no hyphen", redeem(unhyphenated, "agency_org", agency), 422},
      {"expires this second", redeem(expiring, "agency_org", agency + 2), 422},
      {"own food bank", redeem(open, "foodbank", donor.fb), 422},
      {"missing name", {{"code", open}, {"requester_type", "agency_org"}, {"requester_id", 3}}, 400},
      {"bad type", redeem(open, "agency", 3), 400},
      {"bad e-mail", {{"code", open}, {"requester_type", "agency_org"}, {"requester_id", 3},
                      {"requester_display_name", "A"}, {"requester_email", "not-an-address"}}, 400},
  };
  for (const auto& c : cases) {
    auto r = internal("POST", "/redeem", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // All 422 cases share one text, so a caller cannot tell a spent code from an expired,
    // misspelled or self-issued one.
    if (c.status == 422) {
      EXPECT_EQ(fixture::json(r)["error"], "invalid or unusable code") << c.name;
    }
  }
  // An existing link is answered unchanged, with no use counted.
  auto again = internal("POST", "/redeem", redeem(open, "agency_org", agency, "Other name"));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(fixture::json(again)["status"], "PENDING");
  EXPECT_EQ(world().count("SELECT use_count FROM {s}.community_partner_signup_token WHERE code = ?", open), 0);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.requester_donor_link WHERE requester_display_name = 'Agency' AND "
                          "requester_id = ? AND foodbank_id = ?",
                          agency, donor.fb),
            1);
  // Together with the count above, this shows that the single link is the first one, with its
  // first name, and that no refused case left another.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.requester_donor_link WHERE foodbank_id = ?", donor.fb), 1);

  auto statuses = fixture::json(
      internal("GET", fmt::format("/requesters/statuses?requester_type=agency_org&requester_id={}", agency)));
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["status"], "PENDING");
  // A pending link leaves the approval time out.
  EXPECT_FALSE(statuses[0].contains("approved_at"));
}

TEST_F(PartnerLinksE2E, FoodbankAppliesAndDonorDecides) {
  auto donor = partnerTenant({90});
  auto applicant = partnerTenant({91});
  auto app = world().client(applicant.staff);
  const std::string apply = fmt::format("/api/{}/partner-requests/apply", applicant.fb);
  EXPECT_EQ(fixture::json(app.get(fmt::format("/api/{}/partner-requests", applicant.fb))).size(), 0u);
  EXPECT_EQ(app.call("POST", apply, "").status, 400);
  EXPECT_EQ(app.call("POST", apply, nlohmann::ordered_json{{"code", ""}}).status, 400);

  // Both permissions are needed: 90 to issue the code and 91 to apply with it. The same situation
  // through the internal /redeem answers 422 with the general text, whereas this route answers 400
  // and names the reason.
  auto ownCode = partnerTenant({90, 91});
  auto own = world().client(ownCode.staff).call("POST", fmt::format("/api/{}/partner-requests/apply", ownCode.fb),
                                                 nlohmann::ordered_json{{"code", code(ownCode)}});
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(fixture::json(own)["error"], "cannot request surplus from your own foodbank");

  // The first code creates the link. The second, from the same donor, finds that link and answers
  // it, so its use count stays 0 and the applicant's list still holds one entry.
  const std::string c1 = code(donor), c2 = code(donor);
  auto r1 = app.call("POST", apply, nlohmann::ordered_json{{"code", c1}});
  ASSERT_EQ(r1.status, 200) << r1.body;
  EXPECT_EQ(fixture::json(r1)["status"], "PENDING");
  EXPECT_EQ(app.call("POST", apply, nlohmann::ordered_json{{"code", c2}}).status, 200);
  EXPECT_EQ(world().count("SELECT use_count FROM {s}.community_partner_signup_token WHERE code = ?", c2), 0);
  EXPECT_EQ(fixture::json(app.get(fmt::format("/api/{}/partner-requests", applicant.fb))).size(), 1u);

  // Approval opens a location named with the first 128 characters of the display name.
  auto staff = world().client(donor.staff);
  const std::string longName = std::string(130, 'a');
  std::string multi;
  for (int i = 0; i < 150; ++i) multi += "\xC3\xA9";  // é
  // Three uses for the three names below. Each round redeems with a fresh requester and spends
  // one, so a fourth name would need a higher limit.
  const std::string nameCode = code(donor, {{"max_uses", 3}});
  struct NameCase {
    std::string name;
    std::string want;
  };
  // The limit is counted in characters, not bytes. 130 letters are cut to 128, and exactly 128
  // stay whole. The 150 accented letters take two bytes each, 300 in all, and the first 128 of
  // them fill 256 bytes; a cut at 128 bytes would keep only 64.
  const NameCase names[] = {{longName, std::string(128, 'a')},
                            {std::string(128, 'b'), std::string(128, 'b')},
                            {multi, multi.substr(0, 256)}};
  // The loop variable must stay a reference, since the location count below gets the round's index
  // from its address within the array.
  for (const auto& n : names) {
    // A new id in each round is essential: a requester already linked to this donor would be
    // answered with the old link, and no new name would be stored.
    const int64_t agency = fixture::freshID();
    ASSERT_EQ(internal("POST", "/redeem", redeem(nameCode, "agency_org", agency, n.name)).status, 200);
    const int64_t link = world().count("SELECT id FROM {s}.requester_donor_link WHERE requester_id = ?", agency);
    auto a = staff.call("POST", fmt::format("/api/{}/partners/requesters/{}/approve", donor.fb, link));
    ASSERT_EQ(a.status, 200) << a.body;
    const int64_t loc = fixture::json(a)["outbound_location_id"];
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.outbound_locations WHERE id = ? AND name = ? AND "
                            "type = 'REDISTRIBUTION' AND active = 1",
                            loc, n.want),
              1);
    // A second approval answers the link and opens nothing.
    EXPECT_EQ(staff.call("POST", fmt::format("/api/{}/partners/requesters/{}/approve", donor.fb, link)).status, 200);
    // The expected total is the index plus one, so 1, 2 and 3 over the rounds. It holds because
    // the donor is new to this test and only approvals open locations for it.
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.outbound_locations WHERE foodbank_id = ?", donor.fb),
              &n - names + 1);
    auto rej = staff.call("POST", fmt::format("/api/{}/partners/requesters/{}/reject", donor.fb, link));
    EXPECT_EQ(rej.status, 409);
    EXPECT_EQ(fixture::json(rej)["error"], "requester is not pending approval");
  }

  const int64_t fbLink = world().count(
      "SELECT id FROM {s}.requester_donor_link WHERE requester_type = 'foodbank' AND requester_id = ?", applicant.fb);
  // A reason of 513 characters is refused before anything changes; otherwise the rejection just
  // below would find the link already decided and answer 409.
  EXPECT_EQ(staff.call("POST", fmt::format("/api/{}/partners/requesters/{}/reject", donor.fb, fbLink),
                       nlohmann::ordered_json{{"reason", std::string(513, 'r')}})
                .status,
            400);
  auto rej = staff.call("POST", fmt::format("/api/{}/partners/requesters/{}/reject", donor.fb, fbLink));
  ASSERT_EQ(rej.status, 200) << rej.body;
  auto rj = fixture::json(rej);
  EXPECT_EQ(rj["status"], "REJECTED");
  EXPECT_FALSE(rj.contains("rejection_reason"));
  // The field records whoever decided the link, so it is filled on a rejection as well.
  EXPECT_EQ(rj["approved_by_admin_id"], donor.staff.id);
  // Applying again, even with an unused code, answers the rejected link and does not reopen it.
  EXPECT_EQ(fixture::json(app.call("POST", apply, nlohmann::ordered_json{{"code", c2}}))["status"], "REJECTED");
  // Rejecting twice is a conflict, unlike approving twice, which answered 200 above.
  EXPECT_EQ(staff.call("POST", fmt::format("/api/{}/partners/requesters/{}/reject", donor.fb, fbLink)).status, 409);
  EXPECT_EQ(staff.call("POST", fmt::format("/api/{}/partners/requesters/{}/approve", donor.fb, fbLink + 1000000)).status,
            404);
  EXPECT_EQ(fixture::json(staff.get(fmt::format("/api/{}/partners/requesters?status=SUSPENDED", donor.fb))).size(), 0u);
  EXPECT_EQ(fixture::json(staff.get(fmt::format("/api/{}/partners/requesters?status=REJECTED", donor.fb))).size(), 1u);
}

// The status filter is the exact status text: another letter case or a trailing blank names no
// status. (Codes still redeem in any case: RedemptionRules.)
TEST_F(PartnerLinksE2E, TheStatusFilterMatchesExactly) {
  auto donor = partnerTenant({90});
  auto staff = world().client(donor.staff);
  // No use limit is set, so the one code serves both requesters; the test then approves one link
  // and leaves the other pending.
  const std::string c = code(donor);
  const int64_t approved = fixture::freshID(), pending = fixture::freshID();
  ASSERT_EQ(internal("POST", "/redeem", redeem(c, "agency_org", approved)).status, 200);
  ASSERT_EQ(internal("POST", "/redeem", redeem(c, "agency_org", pending)).status, 200);
  const int64_t link = world().count("SELECT id FROM {s}.requester_donor_link WHERE requester_id = ?", approved);
  ASSERT_EQ(staff.call("POST", fmt::format("/api/{}/partners/requesters/{}/approve", donor.fb, link)).status, 200);
  // The sizes follow from one approved and one pending link. %20 is an encoded blank. A database
  // comparison that ignores letter case or trailing blanks would report 1 where 0 is expected
  // here. The last row gives no status and gets both links.
  struct Case {
    const char* status;
    size_t links;
  } cases[] = {{"APPROVED", 1},    {"approved", 0},    {"Approved", 0}, {"APPROVEd", 0},
               {"APPROVED%20", 0}, {"APPROVED%20%20", 0}, {"PENDING", 1},  {"", 2}};
  for (const auto& k : cases) {
    auto r = staff.get(fmt::format("/api/{}/partners/requesters?status={}", donor.fb, k.status));
    ASSERT_EQ(r.status, 200) << k.status;
    auto list = fixture::json(r);
    EXPECT_EQ(list.size(), k.links) << k.status;
    // A size of 1 alone would not show that the right link came back, so the requester id is
    // checked too.
    if (k.links == 1 && list.size() == 1) {
      EXPECT_EQ(list[0]["requester_id"], std::string_view(k.status) == "APPROVED" ? approved : pending);
    }
  }
}

TEST_F(PartnerLinksE2E, ItemNamesAndAgencyMigration) {
  auto donor = partnerTenant({90});
  const int64_t agency = fixture::freshID();
  ASSERT_EQ(internal("POST", "/redeem", redeem(code(donor), "agency_org", agency)).status, 200);
  const int64_t link = world().count("SELECT id FROM {s}.requester_donor_link WHERE requester_id = ?", agency);
  // The status is set directly, without the reject route. The lookup below still answers 200, so
  // it does not depend on an approved link.
  world().exec("UPDATE {s}.requester_donor_link SET status = 'REJECTED' WHERE id = ?", link);
  const int64_t five = world().exec("INSERT INTO {s}.items (fbID, name) VALUES (?, 'Beans')", donor.fb);
  const int64_t seven = world().exec("INSERT INTO {s}.items (fbID, name, deletedAt) VALUES (?, 'Gone', 1)", donor.fb);
  const int64_t cs = world().exec(
      "INSERT INTO {s}.pack_definitions (fbID, item_id, name, base_factor) VALUES (?, ?, 'Case', 6)", donor.fb, five);
  // This pack belongs to the deleted item, so pairing it with "Beans" in the lookup is a mismatch.
  const int64_t foreignPack = world().exec(
      "INSERT INTO {s}.pack_definitions (fbID, item_id, name, base_factor) VALUES (?, ?, 'Tray', 6)", donor.fb, seven);
  // The requester is fixed to this test's agency; only the items and the link id vary between
  // calls.
  auto body = [&](nlohmann::ordered_json items, int64_t linkID) {
    return nlohmann::ordered_json{
        {"requester_type", "agency_org"}, {"requester_id", agency}, {"link_id", linkID}, {"items", items}};
  };
  // Six entries go in and three come out. The plain "Beans" entry stands first and also last, so a
  // repeat is not answered twice. The first two answers keep the order of the request: the item
  // without a pack, then the same item with its "Case".
  auto r = internal("POST", "/items/lookup",
                    body({{{"item_id", five}}, {{"item_id", five}, {"pack_definition_id", cs}}, {{"item_id", seven}},
                          {{"item_id", five}, {"pack_definition_id", foreignPack}},
                          {{"item_id", five}, {"pack_definition_id", 0}}, {{"item_id", five}}},
                         link));
  ASSERT_EQ(r.status, 200) << r.body;
  auto items = fixture::json(r)["items"];
  ASSERT_EQ(items.size(), 3u) << r.body;
  EXPECT_EQ(items[0]["item_name"], "Beans");
  EXPECT_FALSE(items[0].contains("pack_definition_id"));
  EXPECT_EQ(items[1]["unit_name"], "Case");
  EXPECT_EQ(fixture::json(internal("POST", "/items/lookup", body({{{"item_id", 0}}}, link)))["items"].size(), 0u);
  EXPECT_EQ(internal("POST", "/items/lookup", body({{{"item_id", five}}}, link + 1000000)).status, 404);
  // array() is spelled out because it sends an empty list; a bare {} would become null. An empty
  // list is refused with 400, while a list holding only item id 0, above, is accepted and yields
  // no items.
  EXPECT_EQ(internal("POST", "/items/lookup", body(nlohmann::ordered_json::array(), link)).status, 400);

  // Migration: links and requests move together; a second call has nothing left.
  world().exec("INSERT INTO {s}.community_partner_request (foodbank_id, requester_type, requester_id, status) "
               "VALUES (?, 'agency_org', ?, 'CANCELLED')",
               donor.fb, agency);
  // The food bank that will take over the agency's links and requests.
  auto target = partnerTenant({91});
  world().exec("UPDATE {s}.foodbank SET email = '' WHERE id = ?", target.fb);
  auto migrate = [&](int64_t who, int64_t fb) {
    return internal("POST", "/migrate",
                    nlohmann::ordered_json{{"requester_type", "agency_org"}, {"requester_id", who}, {"foodbank_id", fb}});
  };
  // This agency has nothing to move, so the answer is already_migrated even though the food bank
  // id does not exist. The same bad id further down gives 404 for an agency that does have links,
  // so the check for remaining work comes first.
  EXPECT_EQ(fixture::json(migrate(fixture::freshID(), target.fb + 1000000))["already_migrated"], true);
  auto conflictAgency = fixture::freshID();
  auto other = partnerTenant({90});
  // The second donor is linked to the agency and also to the target food bank. Moving the agency's
  // link would leave the target with two links to one donor, hence the 409.
  ASSERT_EQ(internal("POST", "/redeem", redeem(code(other), "agency_org", conflictAgency)).status, 200);
  ASSERT_EQ(internal("POST", "/redeem", redeem(code(other), "foodbank", target.fb)).status, 200);
  auto refused = migrate(conflictAgency, target.fb);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(fixture::json(refused)["error"],
            "target foodbank identity already has an independent link with one of the agency's supplying foodbanks");
  // The refused move must leave everything in place: the next call still reports one link and one
  // request moved.
  EXPECT_EQ(migrate(agency, target.fb + 1000000).status, 404);
  auto moved = migrate(agency, target.fb);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(fixture::json(moved)["links_migrated"], 1);
  EXPECT_EQ(fixture::json(moved)["requests_migrated"], 1);
  EXPECT_EQ(fixture::json(moved)["already_migrated"], false);
  // The link keeps its row id and changes identity in place, from agency_org to the target food
  // bank. The contact address given at redemption is no longer on it.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.requester_donor_link WHERE id = ? AND requester_type = 'foodbank' "
                          "AND requester_id = ? AND requester_email IS NULL",
                          link, target.fb),
            1);
  EXPECT_EQ(fixture::json(migrate(agency, target.fb))["already_migrated"], true);
  // Only an agency can be moved; a food bank as the source is a bad request.
  EXPECT_EQ(internal("POST", "/migrate", nlohmann::ordered_json{{"requester_type", "foodbank"}, {"requester_id", 1},
                                                                {"foodbank_id", 1}})
                .status,
            400);
}

TEST_F(PartnerLinksE2E, RacesAcrossTwoInstances) {
  // A second process works on the same data as the suite's server. A lock held in the memory of
  // one process cannot cover both, so the single-link and single-location rules below must hold in
  // the database itself.
  testsupport::ServerProcess second(world().serverOptions(partnerEnv()));
  ASSERT_TRUE(second.ready()) << second.stderrText();
  const uint16_t ports[2] = {world().server().internalAPIPort(), second.internalAPIPort()};
  auto donor = partnerTenant({90});

  // Each thread writes only its own slot, and both are joined before the slots are read, so no
  // lock is needed. Nothing forces the calls to overlap, so the checks after each race must hold
  // in either order of arrival.
  auto race = [&](const std::function<HttpResponse(int)>& call) {
    HttpResponse out[2];
    std::thread a([&] { out[0] = call(0); });
    std::thread b([&] { out[1] = call(1); });
    a.join();
    b.join();
    return std::vector<HttpResponse>{out[0], out[1]};
  };

  // One use, two requesters: one link.
  const std::string once = code(donor, {{"max_uses", 1}});
  const int64_t base = fixture::freshID();
  auto r = race([&](int i) { return internal(ports[i], "POST", "/redeem", redeem(once, "agency_org", base + i)); });
  // The comparisons add up as 0 or 1 each, so the sum demands exactly one winner. Two would mean
  // the single use was spent twice, none that the racers blocked each other.
  EXPECT_EQ((r[0].status == 200) + (r[1].status == 200), 1) << r[0].body << r[1].body;
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.requester_donor_link WHERE signup_token_id = "
                          "(SELECT id FROM {s}.community_partner_signup_token WHERE code = ?)",
                          once),
            1);

  // Two codes, one requester: one link.
  const std::string c[2] = {code(donor), code(donor)};
  const int64_t agency = fixture::freshID();
  r = race([&](int i) { return internal(ports[i], "POST", "/redeem", redeem(c[i], "agency_org", agency)); });
  EXPECT_TRUE(r[0].status == 200 || r[1].status == 200);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.requester_donor_link WHERE requester_id = ?", agency), 1);

  // Two approvals of one link: one location.
  const int64_t link = world().count("SELECT id FROM {s}.requester_donor_link WHERE requester_id = ?", agency);
  // Approval is a staff route, so this race uses the public ports, with one session presented to
  // both instances.
  const uint16_t pub[2] = {world().port(), second.publicPort()};
  r = race([&](int i) {
    return fixture::Client(pub[i], donor.staff.session)
        .call("POST", fmt::format("/api/{}/partners/requesters/{}/approve", donor.fb, link));
  });
  // Both callers get 200, as with a repeated approval in sequence. The count shows that only one
  // of them opened a location; this is the donor's only approved link, so the total must be 1.
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[1].status, 200);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.outbound_locations WHERE foodbank_id = ?", donor.fb), 1);
}

}  // namespace
