// Limit rule sets through the real binary: create, list, read, replace, archive, delete and preview,
// their refusals with texts and bodies, nothing written on refusal, the 409 while attached, and the
// audit entries.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fixture.h"

namespace {

using nlohmann::ordered_json;

// Drives the limit rule set routes over HTTP and checks both the answers and the rows they leave
// in the database. Before a test runs, SetUp makes two food banks with staff holding permission
// 113 and two point categories, so a test starts with food banks that own no rule sets, though the
// schema is shared. Requests go through call(), mostly with bodies derived from sample(), and
// direct SQL attaches sets to items or groups and counts what was stored. The second food bank
// serves to show that one tenant neither sees nor changes another's sets.
class LimitRuleSetRoutes : public fixture::WorldTest<"families_routes", fixture::Server::suite> {
 protected:
  static const fixture::World& t() { return world(); }
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the world is used.
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = t().tenant({113});
    other_ = t().tenant({113});
    // One active point category and one switched off.
    teens_ = t().exec("INSERT INTO `{s}`.point_categories (fb_id, name, active) VALUES (?, 'Teens', 1)", tenant_.fb);
    // Sent in a rule to show that a category of the right food bank is still refused when it is
    // inactive.
    retired_ = t().exec("INSERT INTO `{s}`.point_categories (fb_id, name, active) VALUES (?, 'Old', 0)", tenant_.fb);
  }
  // Signs in as the given tenant, or tenant_ by default, and puts that same tenant's food bank in
  // the URL. Passing a tenant therefore switches both; another food bank's set is reached only by
  // its id under the caller's own path.
  testsupport::HttpResponse call(std::string_view method, const std::string& path, const fixture::Body& body = {},
                                 const fixture::Tenant* as = nullptr) const {
    const fixture::Tenant& who = as != nullptr ? *as : tenant_;
    return t().client(who.staff).call(method, fmt::format("/api/{}/limitRuleSets{}", who.fb, path), body);
  }
  int64_t sets(int64_t fb) const { return t().count("SELECT COUNT(*) FROM `{s}`.limit_rule_sets WHERE fbID = ?", fb); }
  // Counts over the whole schema, which other tests also fill, so callers compare it with an
  // earlier reading and not with zero.
  int64_t rules() const { return t().count("SELECT COUNT(*) FROM `{s}`.limit_rules"); }
  // A valid body that carries surplus data on purpose: spaces around the name, a category and
  // tiers on the per-unit family size rule, a per-unit amount on the tier rule, and tiers out of
  // order. The tests check how each is trimmed, dropped or sorted.
  ordered_json sample(std::string name = "Cereal") const {
    return {{"name", "  " + name + " "},
            {"description", "per household"},
            {"min_clamp", 1},
            {"max_clamp", 10},
            {"rules",
             {{{"kind", "per_unit"}, {"selector", "family_size"}, {"category_id", teens_}, {"per_unit_amount", 2},
               {"per_unit_cap", 8}, {"tiers", {{{"threshold", 0}, {"amount", 1}}}}},
              {{"kind", "tier"}, {"selector", "category"}, {"category_id", teens_}, {"per_unit_amount", 4},
               {"tiers", {{{"threshold", 3}, {"amount", 4}}, {{"threshold", 1}, {"amount", 2}}}}}}}};
  }
  // Without an error field it returns a marker holding the body, so a failed comparison shows what
  // the server really answered.
  static std::string error(const testsupport::HttpResponse& r) {
    auto j = fixture::json(r);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<no error: " + r.body + ">";
  }

  fixture::Tenant tenant_, other_;
  int64_t teens_ = 0, retired_ = 0;
};

TEST_F(LimitRuleSetRoutes, CreateReadListAndReplace) {
  auto created = call("POST", "", sample());
  ASSERT_EQ(created.status, 200) << created.body;
  auto j = fixture::json(created);
  ASSERT_TRUE(j.is_object());
  // Messages number rules from 1, so this is rules[1], whose lowest threshold is 1. The first rule
  // gives no warning.
  EXPECT_EQ(j["warnings"], ordered_json::array({"Rule 2 has no tier starting at 0, so families below 1 contribute "
                                                "nothing from this rule."}));
  const auto& s = j["rule_set"];
  // ordered_json keeps the keys as they were received, so this comparison pins the order of the
  // fields as well as their names.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "fbID", "name", "description", "min_clamp", "max_clamp", "archived",
                                            "created_at", "updated_at", "rules", "attached_item_count",
                                            "attached_group_count"}));
  const int64_t id = s["id"].get<int64_t>();
  // Sent as "  Cereal ", so the surrounding spaces were trimmed; the audit text below uses the
  // trimmed name too.
  EXPECT_EQ(s["name"], "Cereal");
  EXPECT_EQ(s["archived"], false);
  EXPECT_FALSE(s["created_at"].get<std::string>().empty());
  // The rules as validation left them.
  EXPECT_TRUE(s["rules"][0]["category_id"].is_null());
  // Null in the answer to the create, but an empty array when the set is read back below.
  EXPECT_TRUE(s["rules"][0]["tiers"].is_null());
  // The sample sends no sort_order; it follows the position in the array, counted from 0.
  EXPECT_EQ(s["rules"][0]["sort_order"], 0);
  // The 4 that was sent is dropped, because a tier rule has no use for a per-unit amount.
  EXPECT_TRUE(s["rules"][1]["per_unit_amount"].is_null());
  EXPECT_EQ(s["rules"][1]["sort_order"], 1);
  EXPECT_EQ(t().auditCount(tenant_.fb, "LIMIT_RULE_SET_CREATE",
                           fmt::format("Volunteer {} created limit rule set \"Cereal\" ({})", tenant_.staff.id, id)),
            1);

  // Read back: tiers ordered by threshold, a per-unit rule's tiers [].
  auto got = call("GET", fmt::format("/{}", id));
  ASSERT_EQ(got.status, 200) << got.body;
  auto g = fixture::json(got);
  EXPECT_EQ(g["rules"][0]["tiers"], ordered_json::array());
  // Sent as 3 then 1, read back as 1 then 3.
  EXPECT_EQ(g["rules"][1]["tiers"][0]["threshold"], 1);
  EXPECT_EQ(g["rules"][1]["tiers"][1]["threshold"], 3);
  EXPECT_EQ(g["rules"][1]["category_id"], teens_);

  // The list: by name, archived sets included, with attachment counts.
  auto second = call("POST", "", sample("Apples"));
  ASSERT_EQ(second.status, 200);
  const int64_t apples = fixture::json(second)["rule_set"]["id"].get<int64_t>();
  ASSERT_EQ(call("PUT", fmt::format("/{}/archive", apples), ordered_json{{"archived", true}}).status, 200);
  // The item is soft-deleted, yet the list below still counts it as an attachment.
  const int64_t gone = t().exec("INSERT INTO `{s}`.items (fbID, name, deletedAt) VALUES (?, 'Gone', 1)", tenant_.fb);
  t().exec("INSERT INTO `{s}`.SpecialItems (itemID, MaxPerMonth, rule_set_id) VALUES (?, 2, ?)", gone, id);
  t().exec("INSERT INTO `{s}`.itemGroups (fbID, Name, rule_set_id) VALUES (?, 'G', ?)", tenant_.fb, id);
  auto list = call("GET", "");
  ASSERT_EQ(list.status, 200);
  auto l = fixture::json(list);
  ASSERT_EQ(l.size(), 2u);
  // Apples was created second, so coming first shows sorting by name and not by id.
  EXPECT_EQ(l[0]["name"], "Apples");
  EXPECT_EQ(l[0]["archived"], true);
  EXPECT_EQ(l[0]["attached_item_count"], 0);
  EXPECT_EQ(l[1]["attached_item_count"], 1);
  EXPECT_EQ(l[1]["attached_group_count"], 1);
  // A food bank without sets gets an empty array, not null, and none of this tenant's sets.
  EXPECT_EQ(fixture::json(call("GET", "", {}, &other_)), ordered_json::array());

  // Replace: new rule ids, the stored archived flag and creation time kept, the answer's blank.
  const std::string createdAt = g["created_at"];
  // Kept from before the replace, to show afterwards that the old rule row is gone and not updated
  // in place.
  const int64_t oldRule = g["rules"][0]["id"].get<int64_t>();
  ordered_json update = sample("Cereal v2");
  update["rules"] = {{{"kind", "tier"}, {"selector", "family_size"}, {"tiers", {{{"threshold", 0}, {"amount", 3}}}}}};
  // Archived before the replace, whose body says nothing of the flag; otherwise a reset to false
  // could not be told from a kept value.
  ASSERT_EQ(call("PUT", fmt::format("/{}/archive", id), ordered_json{{"archived", true}}).status, 200);
  auto put = call("PUT", fmt::format("/{}", id), update);
  ASSERT_EQ(put.status, 200) << put.body;
  auto p = fixture::json(put);
  // The new tier starts at 0, so there is nothing to warn of, and the field is null rather than an
  // empty array.
  EXPECT_TRUE(p["warnings"].is_null());
  EXPECT_EQ(p["rule_set"]["created_at"], "");
  EXPECT_EQ(p["rule_set"]["archived"], false);
  EXPECT_EQ(p["rule_set"]["attached_item_count"], 0);
  auto after = fixture::json(call("GET", fmt::format("/{}", id)));
  EXPECT_EQ(after["name"], "Cereal v2");
  EXPECT_EQ(after["archived"], true);
  EXPECT_EQ(after["created_at"], createdAt);
  ASSERT_EQ(after["rules"].size(), 1u);
  EXPECT_NE(after["rules"][0]["id"].get<int64_t>(), oldRule);
  // The attachment made earlier survives the replace, although the answer to the PUT reported 0.
  EXPECT_EQ(after["attached_item_count"], 1);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.limit_rules WHERE id = ?", oldRule), 0);
  EXPECT_EQ(t().auditCount(tenant_.fb, "LIMIT_RULE_SET_UPDATE",
                           fmt::format("Volunteer {} updated limit rule set \"Cereal v2\" ({})", tenant_.staff.id, id)),
            1);
}

TEST_F(LimitRuleSetRoutes, RefusalsWriteNothing) {
  // Taken before any request, and compared before the other food bank's set is created further
  // down, since that set adds a rule of its own.
  const int64_t rulesBefore = rules();
  ordered_json many = sample();
  many["rules"] = ordered_json::array();
  // 51 entries, one above the limit, each a valid rule by itself, so that only their number can be
  // refused.
  for (int i = 0; i < 51; ++i) many["rules"].push_back({{"kind", "per_unit"}, {"selector", "family_size"}, {"per_unit_amount", 1}});
  ordered_json retired = sample();
  // The category goes on the second rule because the first counts family size, where validation
  // discards the category.
  retired["rules"][1]["category_id"] = retired_;
  ordered_json unnamed = sample();
  unnamed.erase("name");
  // The body is either a JSON value or raw text; the raw form allows input that does not parse.
  struct Case {
    const char* name;
    fixture::Body body;
    std::string want;
  } cases[] = {
      {"51 rules", many, "a rule set may have at most 50 rules"},
      {"a switched-off category", retired,
       fmt::format("rule 2: category {} is not an active point category of this foodbank", retired_)},
      {"no name", unnamed, "name is required"},
      {"not JSON", "{", "Invalid rule set payload"},
      {"a text clamp", R"({"name":"x","min_clamp":"3"})", "Invalid rule set payload"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(error(r), c.want) << c.name;
  }
  EXPECT_EQ(sets(tenant_.fb), 0);
  EXPECT_EQ(rules(), rulesBefore);

  // Bad path ids, and another food bank's set, for every route naming one.
  // (This food bank's category is none of the other's, so that set counts family size only.)
  ordered_json theirs = sample();
  theirs["rules"].erase(1);
  auto created = call("POST", "", theirs, &other_);
  ASSERT_EQ(created.status, 200);
  const int64_t foreign = fixture::json(created)["rule_set"]["id"].get<int64_t>();
  for (const std::string bad : {"0", "-3", "x"}) {
    auto r = call("GET", "/" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(error(r), "Invalid rule set id") << bad;
  }
  const std::string path = fmt::format("/{}", foreign);
  EXPECT_EQ(call("GET", path).status, 404);
  // The body is valid for this food bank, including its category, so the 404 can only come from
  // the set's owner.
  EXPECT_EQ(call("PUT", path, sample("Taken")).status, 404);
  EXPECT_EQ(call("PUT", path + "/archive", ordered_json{{"archived", true}}).status, 404);
  EXPECT_EQ(call("DELETE", path).status, 404);
  // The same path gave 404 with a proper body, so the payload is judged before the set is looked
  // up.
  EXPECT_EQ(call("PUT", path + "/archive", "[]").status, 400);
  // Read as the owner, to show that the refused replace, archive and delete left the set as it
  // was.
  auto still = fixture::json(call("GET", path, {}, &other_));
  EXPECT_EQ(still["name"], "Cereal");
  EXPECT_EQ(still["archived"], false);

  // Without permission 113.
  auto outsider = t().tenant({});
  EXPECT_EQ(call("GET", "", {}, &outsider).status, 403);
}

TEST_F(LimitRuleSetRoutes, ArchiveAndDeleteWhileAttached) {
  const int64_t id = fixture::json(call("POST", "", sample()))["rule_set"]["id"].get<int64_t>();
  // A soft-deleted item is enough to block the delete.
  const int64_t gone = t().exec("INSERT INTO `{s}`.items (fbID, name, deletedAt) VALUES (?, 'Gone', 1)", tenant_.fb);
  t().exec("INSERT INTO `{s}`.SpecialItems (itemID, MaxPerMonth, rule_set_id) VALUES (?, 2, ?)", gone, id);
  // Archiving an attached set works, twice; deleting it still answers 409.
  const std::string path = fmt::format("/{}", id);
  ASSERT_EQ(call("PUT", path + "/archive", ordered_json{{"archived", true}}).status, 200);
  ASSERT_EQ(call("PUT", path + "/archive", ordered_json{{"archived", true}}).status, 200);
  // The second call changes nothing in the flag but is still audited, hence two entries.
  EXPECT_EQ(t().auditCount(tenant_.fb, "LIMIT_RULE_SET_ARCHIVE",
                           fmt::format("Volunteer {} archived limit rule set {}", tenant_.staff.id, id)),
            2);
  auto refused = call("DELETE", path);
  ASSERT_EQ(refused.status, 409);
  // Equality of ordered_json objects depends on key order, so the order of the three fields is
  // checked too.
  EXPECT_EQ(fixture::json(refused),
            (ordered_json{{"error", "This rule set is still attached and cannot be deleted. Archive it instead, or "
                                    "detach it first."},
                          {"attached_item_count", 1},
                          {"attached_group_count", 0}}));
  EXPECT_EQ(sets(tenant_.fb), 1);

  // {} unarchives; detached, the set goes with its rules and tiers.
  ASSERT_EQ(call("PUT", path + "/archive", ordered_json::object()).status, 200);
  // A body without the archived field reads as false.
  EXPECT_EQ(fixture::json(call("GET", path))["archived"], false);
  EXPECT_EQ(t().auditCount(tenant_.fb, "LIMIT_RULE_SET_UNARCHIVE",
                           fmt::format("Volunteer {} unarchived limit rule set {}", tenant_.staff.id, id)),
            1);
  t().exec("UPDATE `{s}`.SpecialItems SET rule_set_id = NULL WHERE rule_set_id = ?", id);
  auto deleted = call("DELETE", path);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_EQ(sets(tenant_.fb), 0);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.limit_rules WHERE rule_set_id = ?", id), 0);
  // Tiers refer only to their rule, so leftovers are found as tiers whose rule no longer exists,
  // across the whole schema.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.limit_rule_tiers t LEFT JOIN `{s}`.limit_rules r ON r.id = t.rule_id "
                      "WHERE r.id IS NULL"),
            0);
  EXPECT_EQ(t().auditCount(tenant_.fb, "LIMIT_RULE_SET_DELETE",
                           fmt::format("Volunteer {} deleted limit rule set {}", tenant_.staff.id, id)),
            1);
  EXPECT_EQ(call("DELETE", path).status, 404);
}

TEST_F(LimitRuleSetRoutes, Preview) {
  // JSON object keys are strings, so the counts are keyed by the category id as text.
  const std::string teens = std::to_string(teens_);
  auto preview = [&](ordered_json body) { return call("POST", "/preview", body); };
  ordered_json ok = {{"rule_set", sample()}, {"family_size", 3}, {"counts", {{teens, 2}}}};
  auto r = preview(ok);
  ASSERT_EQ(r.status, 200) << r.body;
  // 2 per member capped at 8 -> 6, tier 1 -> 2 on two teens: 8, within 1-10.
  EXPECT_EQ(fixture::json(r)["limit"], 8);
  EXPECT_EQ(fixture::json(r)["warnings"].size(), 1u);
  // A category missing from the counts reads 0.
  ok["counts"] = ordered_json::object();
  // With no teens the tier rule, starting at 1, adds nothing: 3 members times 2 leaves 6.
  EXPECT_EQ(fixture::json(preview(ok))["limit"], 6);

  ordered_json tooMany = ok;
  // The counts were emptied above, so these make exactly 51; the ids need not exist, as the number
  // of entries is refused first.
  for (int i = 0; i < 51; ++i) tooMany["counts"][std::to_string(1000 + i)] = 1;
  ordered_json unnamed = ok;
  unnamed["rule_set"].erase("name");
  // The family sizes lie one outside each end of 0 to 10000. The two cases with bad counts leave
  // out family_size, and the error is still about the counts.
  struct Case {
    const char* name;
    ordered_json body;
    std::string want;
  } cases[] = {
      {"family size -1", {{"rule_set", sample()}, {"family_size", -1}}, "family_size must be between 0 and 10000"},
      {"family size 10001", {{"rule_set", sample()}, {"family_size", 10001}}, "family_size must be between 0 and 10000"},
      {"51 counts", tooMany, "Too many category counts supplied"},
      {"no name", unnamed, "name is required"},
      {"a key that is no id", {{"rule_set", sample()}, {"counts", {{"abc", 1}}}}, "counts key \"abc\" is not a category id"},
      {"a count of -1", {{"rule_set", sample()}, {"counts", {{teens, -1}}}},
       fmt::format("count for category {} must be between 0 and 10000", teens_)},
      {"not an object", ordered_json::array(), "Invalid preview payload"},
  };
  for (const auto& c : cases) {
    auto refused = preview(c.body);
    EXPECT_EQ(refused.status, 400) << c.name;
    EXPECT_EQ(error(refused), c.want) << c.name;
  }
  // Neither the successful previews nor the refused ones store the set they were given.
  EXPECT_EQ(sets(tenant_.fb), 0);
}

}  // namespace
