// Referral codes, preferences, guided tours, the navigation catalogue and pins through the real binary.

#include <thread>

#include <random>

#include "support/fixture.h"
#include "support/sql.h"

namespace {

using fixture::json;
using fixture::uniqueName;
using testsupport::count;
using testsupport::mustExec;

// The food-bank route tests share one world and its server.
class NavE2E : public fixture::WorldTest<"fbe2e", fixture::Server::shared> {};
// Preference types and nav pages are looked up without a food bank id, so tests in the shared
// world would see each other's rows. They therefore pick random ids or unique keys and search
// lists for their own entries instead of checking list sizes.
class PrefrencesE2E : public fixture::WorldTest<"fbe2e", fixture::Server::shared> {};
class ReferralCodesE2E : public fixture::WorldTest<"fbe2e", fixture::Server::shared> {};
class ToursE2E : public fixture::WorldTest<"fbe2e", fixture::Server::shared> {};

// Follows two codes of one food bank, a capped one that is later deactivated and an unlimited one
// that stays active until the end. The limit arithmetic in the last block depends on exactly that
// state.
TEST_F(ReferralCodesE2E, CreateListToggleAndLimit) {
  auto t = world().tenant({115});
  // Has the same right as t, so its later 404 on t's code comes from the code belonging to another
  // food bank and not from a missing permission.
  auto other = world().tenant({115});
  auto plain = world().tenant({});
  const std::string base = fmt::format("/api/{}/referralCodes", t.fb);
  // ordered_json compares objects member by member in sequence, so this also fixes the order of
  // the two keys.
  EXPECT_EQ(json(world().client(t.staff).call("GET", base)),
            (nlohmann::ordered_json{{"codes", nlohmann::ordered_json::array()}, {"max_active_codes", 20}}));
  EXPECT_EQ(world().client(plain.staff).call("GET", fmt::format("/api/{}/referralCodes", plain.fb)).status, 403);

  struct Bad {
    std::string body;
    std::string error;
  };
  // Bodies that cannot be read as the expected object share one generic message, while a readable
  // number below 1 gets the specific one. Zero is refused and does not stand for unlimited.
  const Bad bad[] = {{"", "Invalid request"},
                     {"[]", "Invalid request"},
                     {R"({"max_uses":"x"})", "Invalid request"},
                     {R"({"max_uses":0})", "max_uses must be at least 1, or omitted for an unlimited code"},
                     {R"({"max_uses":-3})", "max_uses must be at least 1, or omitted for an unlimited code"}};
  for (const auto& b : bad) {
    auto r = world().client(t.staff).call("POST", base, b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(json(r), (nlohmann::ordered_json{{"error", b.error}})) << b.body;
  }

  auto capped = world().client(t.staff).call("POST", base, R"({"max_uses":5})");
  ASSERT_EQ(capped.status, 200) << capped.body;
  auto code = json(capped);
  const std::string text = code["code"];
  // Nine characters are the prefix "FB-" plus six drawn ones. This has to be an assertion that
  // stops, since for a text of three characters or fewer the search below finds nothing and would
  // pass.
  ASSERT_EQ(text.size(), 9u) << text;
  EXPECT_EQ(text.substr(0, 3), "FB-");
  // The search starts at index 3, after the prefix. The permitted set has no I, L, O, 0 or 1, so
  // none of these may turn up in a code.
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHJKMNPQRSTUVWXYZ23456789", 3), std::string::npos) << text;
  EXPECT_EQ(code["max_uses"], 5);
  EXPECT_EQ(code["use_count"], 0);
  EXPECT_EQ(code["active"], true);
  // The creator's id is sent as a string here, although ids elsewhere in these answers are
  // numbers.
  EXPECT_EQ(code["created_by"], std::to_string(t.staff.id));
  EXPECT_EQ(code["pending_count"], 0);
  EXPECT_EQ(code["granted_credit_cents"], 0);
  EXPECT_EQ(world().auditCount(
                t.fb, "REFERRAL_CODE_CREATE",
                fmt::format("Volunteer {} created referral code {}", t.staff.id, code["code"].get<std::string>())),
            1);
  const int64_t id = code["id"];
  // Inserts the redemptions directly to feed the totals checked further down: granted gives a
  // count of 2 and 300 + 200 = 500 cents, pending gives 1 and 50 cents. The refused 999 must
  // appear in neither sum.
  mustExec("INSERT INTO referral_redemptions (code_id, status, referrer_credit_cents) VALUES (?, 'granted', 300), "
           "(?, 'granted', 200), (?, 'pending', 50), (?, 'refused', 999)",
           id, id, id, id);

  auto unlimited = json(world().client(t.staff).call("POST", base, "{}"));
  // An omitted max_uses comes back as an explicit null, which is how a client recognises an
  // unlimited code.
  EXPECT_TRUE(unlimited["max_uses"].is_null());

  // Zero and negative ids are treated like text: 400 with a message, not the 404 of a well-formed
  // id that matches no code.
  for (const char* badID : {"0", "-1", "abc"}) {
    auto r = world().client(t.staff).call("PUT", base + "/" + badID + "/active", R"({"active":false})");
    EXPECT_EQ(r.status, 400) << badID;
    EXPECT_EQ(json(r), (nlohmann::ordered_json{{"error", "Invalid referral code id"}}));
  }
  // The path names the caller's own food bank, so the tenant check passes and the lookup of the
  // code itself has to be limited to that food bank.
  EXPECT_EQ(world()
                .client(other.staff)
                .call("PUT", fmt::format("/api/{}/referralCodes/{}/active", other.fb, id), R"({"active":false})")
                .status,
            404);
  EXPECT_EQ(
      world().client(t.staff).call("PUT", fmt::format("{}/{}/active", base, id + 99999), R"({"active":false})").status,
      404);

  for (int round = 0; round < 2; ++round) {  // deactivating an inactive code still answers and audits
    // The body has no "active" key, and a missing key counts as false, so "{}" deactivates.
    auto off = world().client(t.staff).call("PUT", fmt::format("{}/{}/active", base, id), "{}");
    ASSERT_EQ(off.status, 200) << off.body;
    EXPECT_EQ(json(off)["active"], false);
  }
  // Two rounds, two entries: the audit records the request even when the state did not change.
  EXPECT_EQ(world().auditCount(t.fb, "REFERRAL_CODE_SET_ACTIVE",
                               fmt::format("Volunteer {} deactivated referral code {}", t.staff.id, id)),
            2);

  auto list = json(world().client(t.staff).call("GET", base))["codes"];
  ASSERT_EQ(list.size(), 2u);
  // The unlimited code is first because the capped one was deactivated above, which leaves the
  // capped one with its redemptions at index 1.
  EXPECT_EQ(list[0]["id"], unlimited["id"]);  // active first
  EXPECT_EQ(list[1]["granted_count"], 2);
  EXPECT_EQ(list[1]["granted_credit_cents"], 500);
  EXPECT_EQ(list[1]["pending_count"], 1);
  EXPECT_EQ(list[1]["pending_credit_cents"], 50);

  // 20 active codes at most, counted on creation.
  for (int i = 1; i < 20; ++i) ASSERT_EQ(world().client(t.staff).call("POST", base, "{}").status, 200) << i;
  auto full = world().client(t.staff).call("POST", base, "{}");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(json(full), (nlohmann::ordered_json{{"error", "this foodbank has reached its limit of active referral codes"}}));
  // Deactivating one code drops the count to 19 and frees a place, so the creation after it
  // succeeds again.
  ASSERT_EQ(world()
                .client(t.staff)
                .call("PUT", fmt::format("{}/{}/active", base, unlimited["id"].get<int64_t>()), "{}")
                .status,
            200);
  EXPECT_EQ(world().client(t.staff).call("POST", base, "{}").status, 200);
}

// Checks that counting the active codes and inserting a new one act as a single step. If two
// requests could both count 19 and then insert, more than 20 would succeed.
TEST_F(ReferralCodesE2E, ConcurrentCreationsStopAtTheLimit) {
  auto t = world().tenant({115});
  const std::string base = fmt::format("/api/{}/referralCodes", t.fb);
  constexpr int kCreations = 32;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them. No lock is needed.
  std::vector<int> statuses(kCreations);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreations; ++i) {
    // i is captured by value because the loop variable changes while the threads run; the rest is
    // captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, i] { statuses[i] = world().client(t.staff).call("POST", base, "{}").status; });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 20);
  // With 32 attempts the other 12 must all be clean 409 refusals; a server error or a lost request
  // would break this sum.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kCreations - 20);
  // Reads the table as well, so the answers and the stored rows have to agree on 20.
  EXPECT_EQ(count("SELECT COUNT(*) FROM referral_codes WHERE fbID = ? AND type = 'foodbank' AND active = 1", t.fb),
            20);
}

// Covers how a preference value is resolved: the volunteer's own value wins over the food bank's,
// which wins over the type's default. The numbers 8, 5 and 3 are all different, so each result
// shows which level it came from.
TEST_F(PrefrencesE2E, LevelsScopesAndRefusals) {
  auto t = world().tenant({46});
  auto plain = world().tenant({});
  // Modulo and multiplication run left to right, so the draw is cut below one million and then
  // spread in steps of ten. A draw of 1234567 gives 234567 * 10 + 9000 = 2354670. Ids base to base
  // + 9 then belong to this run, and base + 9 stays unused as the unknown type.
  const int64_t base = 9000 + std::random_device{}() % 1000000 * 10;
  const int64_t both = base, fbOnly = base + 1, volOnly = base + 2;
  mustExec("INSERT INTO prefrence_types (id, name, description, defaultValue, scope) VALUES (?, 'Both', 'b', 3, ''), "
           "(?, 'FB', 'f', 0, 'FOODBANK'), (?, 'Vol', 'v', 1, 'VOLUNTEER')",
           both, fbOnly, volOnly);
  // Returns the value together with the level it came from. Negative values are refused by the
  // routes, so -1 with "missing" cannot be mistaken for a stored preference.
  auto valueOf = [](const nlohmann::ordered_json& list, int64_t id) -> std::pair<int64_t, std::string> {
    for (const auto& p : list) {
      if (p["type_id"] == id) return {p["value"], p["source"]};
    }
    return {-1, "missing"};
  };
  const std::string fbPrefs = fmt::format("/api/{}/prefrences/foodbank", t.fb);
  const std::string fbMine = fmt::format("/api/{}/prefrences/mine", t.fb);

  // An empty list is a valid request that sets nothing, whereas a truncated body is a 400.
  EXPECT_EQ(world().client(t.staff).call("PUT", "/api/prefrences/mine", "[]").status, 204);
  EXPECT_EQ(world().client(t.staff).call("PUT", "/api/prefrences/mine", "{").status, 400);
  struct Refusal {
    std::string target;
    nlohmann::ordered_json body;
    std::string error;
  };
  // The first entry puts a valid setting ahead of an unknown type, to show that the whole list is
  // checked before anything is stored. The last two send a type to the level its scope excludes,
  // once in each direction.
  const Refusal refusals[] = {
      {"/api/prefrences/mine", {{{"type_id", both}, {"value", 7}}, {{"type_id", base + 9}, {"value", 1}}},
       fmt::format("unknown preference type: {}", base + 9)},
      {"/api/prefrences/mine", {{{"type_id", both}, {"value", -1}}}, "invalid preference value: -1 is negative"},
      {"/api/prefrences/mine", {{{"type_id", fbOnly}, {"value", 1}}},
       fmt::format("preference type cannot be set at this level: preference {} is foodbank-scoped and cannot be set "
                   "per volunteer",
                   fbOnly)},
      {fbPrefs, {{{"type_id", volOnly}, {"value", 1}}},
       fmt::format("preference type cannot be set at this level: preference {} is volunteer-scoped and cannot be set "
                   "per foodbank",
                   volOnly)},
  };
  for (const auto& r : refusals) {
    auto a = world().client(t.staff).call("PUT", r.target, r.body.dump());
    EXPECT_EQ(a.status, 400) << r.error;
    EXPECT_EQ(json(a), (nlohmann::ordered_json{{"error", r.error}}));
  }
  // The refused list left the known type as it was.
  EXPECT_EQ(valueOf(json(world().client(t.staff).call("GET", "/api/prefrences/mine")), both),
            (std::pair<int64_t, std::string>{3, "default"}));

  // The 0 for fbOnly equals that type's default on purpose: further down, the source "foodbank" is
  // what proves that a value equal to the default is still stored as an override.
  ASSERT_EQ(
      world()
          .client(t.staff)
          .call("PUT", fbPrefs,
                nlohmann::ordered_json{{{"type_id", both}, {"value", 5}}, {{"type_id", fbOnly}, {"value", 0}}}.dump())
          .status,
      204);
  ASSERT_EQ(world()
                .client(t.staff)
                .call("PUT", "/api/prefrences/mine", nlohmann::ordered_json{{{"type_id", both}, {"value", 8}}}.dump())
                .status,
            204);
  EXPECT_EQ(valueOf(json(world().client(t.staff).call("GET", fbMine)), both),
            (std::pair<int64_t, std::string>{8, "volunteer"}));
  // The food bank's view ignores the caller's own 8 and reports the 5 set for everybody there.
  EXPECT_EQ(valueOf(json(world().client(t.staff).call("GET", fbPrefs)), both),
            (std::pair<int64_t, std::string>{5, "foodbank"}));
  EXPECT_EQ(valueOf(json(world().client(t.staff).call("GET", fbPrefs)), fbOnly),
            (std::pair<int64_t, std::string>{0, "foodbank"}));
  EXPECT_EQ(valueOf(json(world().client(t.staff).call("GET", "/api/prefrences/mine")), both),
            (std::pair<int64_t, std::string>{8, "volunteer"}));
  // This route reports the type's default even though both overrides exist by now.
  EXPECT_EQ(valueOf(json(world().client(t.staff).call("GET", "/api/prefrences")), both),
            (std::pair<int64_t, std::string>{3, "default"}));

  // A food-bank override of a type that became volunteer-scoped no longer applies.
  mustExec("UPDATE prefrence_types SET scope = 'VOLUNTEER' WHERE id = ?", fbOnly);
  // The value is 0 either way, so the change of source from "foodbank" to "default" is what shows
  // that the override is being ignored.
  EXPECT_EQ(valueOf(json(world().client(t.staff).call("GET", fbPrefs)), fbOnly),
            (std::pair<int64_t, std::string>{0, "default"}));

  // Removing the personal 8 uncovers the food bank's 5 rather than going straight to the default.
  EXPECT_EQ(world().client(t.staff).call("DELETE", fmt::format("/api/prefrences/mine/{}", both)).status, 204);
  EXPECT_EQ(valueOf(json(world().client(t.staff).call("GET", fbMine)), both),
            (std::pair<int64_t, std::string>{5, "foodbank"}));
  // Deleting again still answers 204, because the type exists even though no value is left. An
  // unknown type is a 400 instead.
  EXPECT_EQ(world().client(t.staff).call("DELETE", fmt::format("/api/prefrences/mine/{}", both)).status, 204);
  auto unknown = world().client(t.staff).call("DELETE", fmt::format("/api/prefrences/mine/{}", base + 9));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(json(unknown), (nlohmann::ordered_json{{"error", fmt::format("unknown preference type: {}", base + 9)}}));
  auto abc = world().client(t.staff).call("DELETE", "/api/prefrences/mine/abc");
  EXPECT_EQ(abc.status, 400);
  // An id that is not a number is refused with an empty body, unlike the unknown but numeric id
  // above, which gets a JSON error.
  EXPECT_EQ(abc.body, "");
  // Even an empty list that would change nothing is refused without the right; reading the same
  // preferences needs membership alone, as the next check shows.
  EXPECT_EQ(world().client(plain.staff).call("PUT", fmt::format("/api/{}/prefrences/foodbank", plain.fb), "[]").status,
            403);
  EXPECT_EQ(world().client(plain.staff).call("GET", fmt::format("/api/{}/prefrences/foodbank", plain.fb)).status, 200);
}

// Uses two volunteers on one tour key, so that the tour's highest version, which is shared, can be
// told apart from each volunteer's own progress.
TEST_F(ToursE2E, ResultsPerVolunteer) {
  fixture::Volunteer a = world().signedIn(), b = world().signedIn();
  const std::string key = uniqueName("tour-");
  const std::string result = "/api/tours/" + key + "/result";
  EXPECT_EQ(world().client(a).call("GET", "/api/tours/progress").body, "[]");
  struct Bad {
    std::string target;
    std::string body;
    std::string error;
  };
  // A key of 65 characters is one past the limit. The last two entries separate a version that is
  // present but too low from one that is missing.
  const Bad bad[] = {{"/api/tours/" + std::string(65, 'k') + "/result", R"({"status":"completed","version":1})",
                      "tour key must be 1-64 characters"},
                     {result, R"({"status":"done","version":1})", "tour status must be 'completed' or 'skipped'"},
                     {result, R"({"status":"completed","version":0})", "version must be at least 1"},
                     {result, R"({"status":"completed"})", "version is required"}};
  for (const auto& c : bad) {
    auto r = world().client(a).call("POST", c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(json(r), (nlohmann::ordered_json{{"error", c.error}})) << c.body;
  }
  auto progress = [&](const fixture::Volunteer& s) {
    return json(world().client(s).call("GET", "/api/tours/progress"));
  };
  // The newer version is reported first, so that the following post for version 1 would expose any
  // code that overwrites the tour's version with a lower one.
  ASSERT_EQ(world().client(b).call("POST", result, R"({"status":"completed","version":3})").status, 204);
  ASSERT_EQ(world().client(a).call("POST", result, R"({"status":"completed","version":1})").status, 204);
  // The tour row is created by the first result, with the key doubling as its name, and stays at
  // version 3 after the report for version 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tours WHERE tour_key = ? AND version = 3 AND name = ?", key, key), 1);
  auto done = progress(a);
  ASSERT_EQ(done.size(), 1u);
  // Progress keeps the version this volunteer finished, not the 3 known for the tour.
  EXPECT_EQ(done[0]["tourVersion"], 1);
  EXPECT_TRUE(done[0]["completedAt"].is_number());
  ASSERT_EQ(world().client(a).call("POST", result, R"({"status":"skipped","version":1})").status, 204);
  EXPECT_EQ(progress(a)[0]["status"], "completed");  // a skip never undoes a completion of that version
  ASSERT_EQ(world().client(a).call("POST", result, R"({"status":"skipped","version":2})").status, 204);
  // A skip of a newer version does replace the earlier completion, and completedAt goes back to
  // null with it.
  EXPECT_EQ(progress(a)[0], (nlohmann::ordered_json{{"tourKey", key}, {"tourVersion", 2}, {"status", "skipped"}, {"completedAt", nullptr}}));
}

// One catalogue runs through seeding, refused syncs, staff edits and pins. The pin checks need k1
// and k2 to have been synced at the start.
TEST_F(NavE2E, CatalogueSyncStaffEditsAndPins) {
  fixture::Volunteer user = world().signedIn(),
                     staff = world().signedIn({.first = "Fae", .last = "Tester", .employee = true});
  const std::string k1 = uniqueName("page:a-"), k2 = uniqueName("page:b-"), k3 = uniqueName("page:c-");
  // Returns null JSON when the key is absent. Indexing that temporary yields null again, so a
  // missing page shows up as a failed comparison, not a crash.
  auto find = [](const nlohmann::ordered_json& list, const std::string& key) {
    for (const auto& p : list) {
      if (p["nav_key"] == key) return p;
    }
    return nlohmann::ordered_json();
  };
  // Each seed holds something to be normalised: spaces around a label, a blank description, tags
  // in another order than they come back, and a time with an offset.
  const nlohmann::ordered_json seeds = {
      {{"nav_key", k2}, {"label", " Second "}, {"tags", {"soon", "new"}}, {"description", " "}},
      {{"nav_key", k1}, {"label", "First"}, {"description", "Shown first"}, {"tag_expires_at", "2030-01-02T03:04:05+01:00"}}};
  auto synced = world().client(user).call("POST", "/api/nav/pages/sync", seeds.dump());
  ASSERT_EQ(synced.status, 200) << synced.body;
  auto p2 = find(json(synced), k2);
  EXPECT_EQ(p2["label"], "Second");
  EXPECT_EQ(p2["tags"], (nlohmann::ordered_json{"new", "soon"}));
  // A description made of blanks is stored as no description, the same as the help text that was
  // not sent at all.
  EXPECT_TRUE(p2["description"].is_null());
  EXPECT_TRUE(p2["help_text"].is_null());
  // The time is converted to UTC: 03:04:05 at +01:00 is 02:04:05Z.
  EXPECT_EQ(find(json(synced), k1)["tag_expires_at"], "2030-01-02T02:04:05Z");
  EXPECT_EQ(find(json(synced), k1)["tags"], nlohmann::ordered_json::array());

  struct Bad {
    nlohmann::ordered_json body;
    std::string error;
  };
  // The two tag cases fix the order of checks. Three known tags fail on the number, but four tags
  // with one unknown among them are answered with the unknown one, so names are checked before the
  // count.
  const Bad bad[] = {
      {nlohmann::ordered_json::array(), "a sync carries 1-200 pages"},
      {{{{"nav_key", "Bad Key"}, {"label", "x"}}},
       R"(nav_key "Bad Key" must be 1-64 characters of a-z, 0-9, ':', '_' or '-')"},
      {{{{"nav_key", k3}, {"label", "  "}}}, k3 + ": label is required"},
      {{{{"nav_key", k3}, {"label", std::string(81, 'l')}}}, k3 + ": label is longer than 80 characters"},
      {{{{"nav_key", k3}, {"label", "x"}, {"tags", {"new", "beta", "soon"}}}}, k3 + ": at most 2 tags per page"},
      {{{{"nav_key", k3}, {"label", "x"}, {"tags", {"new", "shiny", "beta", "soon"}}}},
       k3 + R"(: unknown tag "shiny" (allowed: new, beta, updated, soon, legacy, leaving, internal))"},
      {{{{"nav_key", k3}, {"label", "x"}}, {{"nav_key", k3}, {"label", "y"}}}, "nav_key \"" + k3 + "\" is listed twice"},
  };
  for (const auto& b : bad) {
    auto r = world().client(user).call("POST", "/api/nav/pages/sync", b.body.dump());
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(json(r), (nlohmann::ordered_json{{"error", b.error}})) << b.body;
  }
  // 80 accented letters are 80 characters.
  std::string accented;
  // Each letter is two bytes in UTF-8, so the label is 160 bytes long. It would be refused if the
  // limit of 80 counted bytes.
  for (int i = 0; i < 80; ++i) accented += "\xc3\xa9";
  auto ok = world().client(user).call("POST", "/api/nav/pages/sync",
                                      nlohmann::ordered_json{{{"nav_key", k3}, {"label", accented}}}.dump());
  EXPECT_EQ(ok.status, 200) << ok.body;

  // A sync only refreshes labels of existing pages.
  ASSERT_EQ(world()
                .client(user)
                .call("POST", "/api/nav/pages/sync",
                      nlohmann::ordered_json{{{"nav_key", k1}, {"label", "First"}, {"description", "changed"}}}.dump())
                .status,
            200);
  // The sync sent "changed", yet the description from the first sync is still there.
  EXPECT_EQ(find(json(world().client(user).call("GET", "/api/nav/pages")), k1)["description"], "Shown first");

  // Staff edits.
  EXPECT_EQ(world().client(user).call("GET", "/api/employee/nav-pages").status, 403);
  // The body is not JSON either, but the answer is 404: the page is looked up before the body is
  // read. The key's invalid form makes no difference to the message.
  auto notFound = world().client(staff).call("PUT", "/api/employee/nav-pages/Bad%20Key", "not json");
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(json(notFound), (nlohmann::ordered_json{{"error", "That page is not in the catalog."}}));
  EXPECT_EQ(world().client(staff).call("PUT", "/api/employee/nav-pages/" + uniqueName("absent-"), "{}").status, 404);
  // With an existing page the body does get read, and a number where text belongs is a 400.
  EXPECT_EQ(world().client(staff).call("PUT", "/api/employee/nav-pages/" + k1, R"({"help_text": 5})").status, 400);
  // The edit replaces all editable fields at once, so a client has to send back whatever it wants
  // to keep.
  auto edited = world().client(staff).call("PUT", "/api/employee/nav-pages/" + k1, R"({"tags":["beta"]})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_TRUE(json(edited)["description"].is_null());  // an absent key clears the field
  EXPECT_TRUE(json(edited)["tag_expires_at"].is_null());
  EXPECT_EQ(json(edited)["updated_by"], staff.id);
  EXPECT_EQ(json(edited)["updated_by_name"], "Fae Tester");
  // Filed under food bank 0, since the catalogue belongs to no single food bank.
  EXPECT_EQ(world().auditCount(0, "UPDATE",
                               fmt::format("Quorvale employee {} edited nav page \"{}\" (tags: beta, tag expiry: none)",
                                           staff.id, k1)),
            1);
  // The cached catalogue was dropped, so every instance reads the edit.
  EXPECT_EQ(find(json(world().client(user).call("GET", "/api/nav/pages")), k1)["tags"],
            (nlohmann::ordered_json{"beta"}));
  EXPECT_EQ(find(json(world().client(staff).call("GET", "/api/employee/nav-pages")), k1)["updated_by"], staff.id);
  // An empty object is a full edit too: it removes the tags "new" and "soon" that the sync had
  // set, hence "tags: none" in the audit.
  ASSERT_EQ(world().client(staff).call("PUT", "/api/employee/nav-pages/" + k2, "{}").status, 200);
  EXPECT_EQ(world().auditCount(0, "UPDATE",
                               fmt::format("Quorvale employee {} edited nav page \"{}\" (tags: none, tag expiry: none)",
                                           staff.id, k2)),
            1);

  // Pins.
  EXPECT_EQ(json(world().client(user).call("GET", "/api/nav/pins")),
            (nlohmann::ordered_json{{"pins", nlohmann::ordered_json::array()}}));
  // The order k2, k1 differs from the order the keys were made in, so the answer shows that the
  // volunteer's own order is kept.
  ASSERT_EQ(json(world().client(user).call("PUT", "/api/nav/pins", nlohmann::ordered_json{{"pins", {k2, k1}}}.dump())),
            (nlohmann::ordered_json{{"pins", {k2, k1}}}));
  EXPECT_EQ(json(world().client(user).call("GET", "/api/nav/pins")), (nlohmann::ordered_json{{"pins", {k2, k1}}}));
  const std::string u1 = uniqueName("nope-"), u2 = uniqueName("nope-");
  // The known k1 sits between two unknown keys. The message must name both unknown ones in the
  // order sent and leave k1 out.
  auto unknownPins =
      world().client(user).call("PUT", "/api/nav/pins", nlohmann::ordered_json{{"pins", {u1, k1, u2}}}.dump());
  EXPECT_EQ(unknownPins.status, 400);
  EXPECT_EQ(json(unknownPins), (nlohmann::ordered_json{{"error", "not in the nav catalog: " + u1 + ", " + u2}}));
  // The refused list contained a valid key as well, but the earlier pins are unchanged: a pin list
  // is stored whole or not at all.
  EXPECT_EQ(json(world().client(user).call("GET", "/api/nav/pins")), (nlohmann::ordered_json{{"pins", {k2, k1}}}));
  EXPECT_EQ(json(world().client(user).call("PUT", "/api/nav/pins", nlohmann::ordered_json{{"pins", {"Bad"}}}.dump())),
            (nlohmann::ordered_json{{"error", R"(nav_key "Bad" is not valid)"}}));
  EXPECT_EQ(json(world().client(user).call("PUT", "/api/nav/pins", nlohmann::ordered_json{{"pins", {k1, k1}}}.dump())),
            (nlohmann::ordered_json{{"error", "nav_key \"" + k1 + "\" is pinned twice"}}));
  // The 201 entries are also duplicates, so getting the message about the limit shows that the
  // size is checked before repeated keys.
  std::vector<std::string> many(201, k1);
  EXPECT_EQ(json(world().client(user).call("PUT", "/api/nav/pins", nlohmann::ordered_json{{"pins", many}}.dump())),
            (nlohmann::ordered_json{{"error", "at most 200 pins"}}));
  // A missing "pins" key counts as an empty list and clears the pins.
  EXPECT_EQ(json(world().client(user).call("PUT", "/api/nav/pins", "{}")),
            (nlohmann::ordered_json{{"pins", nlohmann::ordered_json::array()}}));
  EXPECT_EQ(json(world().client(user).call("GET", "/api/nav/pins")),
            (nlohmann::ordered_json{{"pins", nlohmann::ordered_json::array()}}));
}

// The catalogue is every food bank's: a volunteer's sync adds the pages that are new and leaves
// existing ones as they are; the maker's staff refresh labels. Both are answered the catalogue.
TEST_F(NavE2E, OnlyStaffRelabelPagesOfTheSharedCatalogue) {
  fixture::Volunteer user = world().signedIn(), staff = world().signedIn({.employee = true});
  const std::string k1 = uniqueName("page:own-"), k2 = uniqueName("page:new-");
  // Gives a text in place of a missing page, so a failed comparison prints "(absent)" instead of
  // throwing on a null label.
  auto label = [](const nlohmann::ordered_json& list, const std::string& key) {
    for (const auto& p : list) {
      if (p["nav_key"] == key) return p["label"].get<std::string>();
    }
    return std::string("(absent)");
  };
  // Uses EXPECT because the lambda returns a value, and GoogleTest's ASSERT macros need a function
  // returning void.
  auto sync = [&](const fixture::Volunteer& who, const nlohmann::ordered_json& seeds) {
    auto r = world().client(who).call("POST", "/api/nav/pages/sync", seeds.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  };
  sync(user, {{{"nav_key", k1}, {"label", "Original"}, {"description", "Kept"}}});

  // Mixes a known and a new page in one request: the known one is skipped without turning the
  // request into an error, and the new one is still added.
  auto byUser = sync(user, {{{"nav_key", k1}, {"label", "Renamed"}}, {{"nav_key", k2}, {"label", "Second"}}});
  EXPECT_EQ(label(byUser, k1), "Original");
  EXPECT_EQ(label(byUser, k2), "Second");
  EXPECT_EQ(count("SELECT COUNT(*) FROM nav_pages WHERE nav_key = ? AND label = 'Original'", k1), 1);
  // Nothing new: nothing written, the catalogue answered as it is.
  EXPECT_EQ(label(sync(user, {{{"nav_key", k1}, {"label", "Again"}}}), k1), "Original");

  auto byStaff = sync(staff, {{{"nav_key", k1}, {"label", " Renamed "}}});
  EXPECT_EQ(label(byStaff, k1), "Renamed");
  // The staff sync sent no description and the stored one survives. That differs from the staff
  // edit route, where an absent key clears the field.
  EXPECT_EQ(count("SELECT COUNT(*) FROM nav_pages WHERE nav_key = ? AND label = 'Renamed' AND description = 'Kept'", k1),
            1);
  EXPECT_EQ(label(json(world().client(user).call("GET", "/api/nav/pages")), k1), "Renamed");
}

// Bodies the catalogue and pin routes cannot read are answered with what is wrong, in the server's
// own words.
TEST_F(NavE2E, UnreadableBodiesNameTheFault) {
  fixture::Volunteer user = world().signedIn(), staff = world().signedIn({.employee = true});
  const std::string key = uniqueName("page:edit-");
  // The page has to exist before the edit cases run, because that route answers 404 for an unknown
  // page before it looks at the body.
  ASSERT_EQ(world()
                .client(user)
                .call("POST", "/api/nav/pages/sync", nlohmann::ordered_json{{{"nav_key", key}, {"label", "L"}}}.dump())
                .status,
            200);
  // The flag picks the caller: the edit route refuses ordinary volunteers with 403, which would
  // hide the message about the body.
  struct Case {
    bool staff;
    std::string method, target, body, error;
  };
  const std::string edit = "/api/employee/nav-pages/" + key;
  // The faults go from the whole body down to single elements, and the message names the place,
  // such as pins[0]. 1e400 is valid JSON syntax but too large for a double, so it is reported as
  // out of range and not as a wrong type.
  const Case cases[] = {
      {false, "PUT", "/api/nav/pins", "", "the body is empty"},
      {false, "PUT", "/api/nav/pins", "{", "the body is not valid JSON (it ends too soon)"},
      {false, "PUT", "/api/nav/pins", R"({"pins": [1]})", "pins[0] must be a string, but is number"},
      {false, "PUT", "/api/nav/pins", R"({"pins": [null]})", "pins[0] must be a string, but is null"},
      {false, "PUT", "/api/nav/pins", R"({"pins": {"a": "b"}})", "pins must be a list, but is object"},
      {false, "PUT", "/api/nav/pins", R"({"pins": "a"})", "pins must be a list, but is string"},
      {false, "PUT", "/api/nav/pins", R"({"pins": [1e400]})", "pins[0]: 1e400 is out of range"},
      {false, "PUT", "/api/nav/pins", "[]", "body must be a JSON object"},
      {false, "POST", "/api/nav/pages/sync", R"({"nav_key": "a"})", "the body must be a list, but is object"},
      {false, "POST", "/api/nav/pages/sync", "[5]", "a page seed must be a JSON object"},
      {false, "POST", "/api/nav/pages/sync", R"([{"nav_key": 5, "label": "x"}])", "nav_key must be a string, but is number"},
      {false, "POST", "/api/nav/pages/sync", R"([{"nav_key": "k", "label": null}])",
       "label must be a string, but is null"},
      {false, "POST", "/api/nav/pages/sync", R"([{"nav_key": "k", "label": "x", "tags": "new"}])",
       "tags: must be a list, but is string"},
      {false, "POST", "/api/nav/pages/sync", R"([{"nav_key": "k", "label": "x", "tags": [1]}])",
       "tags[0] must be a string, but is number"},
      {false, "POST", "/api/nav/pages/sync", R"([{"nav_key": "k", "label": "x", "tag_expires_at": "soon"}])",
       R"(tag_expires_at: parsing time "soon" as RFC 3339 failed)"},
      {true, "PUT", edit, R"({"help_text": 5})", "help_text must be a string, but is number"},
      {true, "PUT", edit, R"({"tag_expires_at": true})", "tag_expires_at must be a string, but is boolean"},
  };
  for (const auto& tc : cases) {
    auto r = world().client(tc.staff ? staff : user).call(tc.method, tc.target, tc.body);
    EXPECT_EQ(r.status, 400) << tc.target << " " << tc.body;
    // Compares the raw text with a compact dump, so the answer may hold nothing besides the error
    // key, not even extra spaces.
    EXPECT_EQ(r.body, nlohmann::ordered_json({{"error", tc.error}}).dump()) << tc.target << " " << tc.body;
  }
}

}  // namespace
