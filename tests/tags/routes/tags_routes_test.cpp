// Tags through the real binary: definitions with their validation and permission order, tags on
// orders by hand and by rule (backfill, edits, a race of both), and tags on households with
// suppressions, convergence after changes, rescans and the points reset.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "carts/routes/checkout_fixture.h"
#include "support/fixture.h"

namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Sends HTTP requests to a running server and checks the answers together with the rows and audit
// entries they leave in the database. SetUp gives each test its own tenant, household and member
// in the shared world, so counts by food bank or household are not disturbed by other tests.
// Requests go through call as the tenant's staff unless another volunteer is passed. Some requests
// answer 202 and finish their work later, so their effects are awaited with eventually, while
// effects that must be there when the answer arrives are read at once.
class TagRoutes : public fixture::WorldTest<"tags_routes", fixture::Server::suite> {
 protected:
  static const fixture::World& t() { return world(); }
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the world is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The tests rely on 85 and 86 for order tags and 109 and 110 for household tags; in each pair
    // the first lets its holder manage tags and the second apply them.
    tenant_ = t().tenant({15, 24, 31, 43, 44, 52, 85, 86, 109, 110});
    fam_ = t().household(tenant_.fb, {.lastName = "Okafor"});
    member_ = t().exec("INSERT INTO `{s}`.members (FirstName, FamilyID, email) VALUES ('Ada', ?, 'ada@example.org')",
                       fam_);
  }
  // The path is relative to the tenant's food bank. A null who means the staff volunteer, who
  // holds the permissions granted in SetUp.
  testsupport::HttpResponse call(const std::string& method, const std::string& path, const fixture::Body& body = {},
                                 const fixture::Volunteer* who = nullptr) const {
    return t().client(who ? *who : tenant_.staff).call(method, fmt::format("/api/{}{}", tenant_.fb, path), body);
  }
  // Selects from the family row so that the order takes its food bank from the household. The
  // balance starts at 50: an order that spends 4 is stored with 46 points after it. Written
  // directly, the order has not been through checkout and no rule has run on it.
  int64_t order(int64_t time, double spent) const {
    return t().exec(
        "INSERT INTO `{s}`.pointHistory (familyID, foodbankID, time, pointsSpent, pointsBefore, pointsAfter, memberID) "
        "SELECT id, fbID, ?, ?, 50, ?, ? FROM `{s}`.family WHERE id = ?",
        time, spent, 50 - spent, member_, fam_);
  }
  // Returns 0 if creation fails, after recording the failure, so the test goes on and later
  // requests with that id fail too.
  int64_t createTag(ordered_json body) const {
    auto r = call("POST", "/tags", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? fixture::json(r)["id"].get<int64_t>() : 0;
  }
  // A member of the tenant's food bank holding these permissions, signed in after they were granted.
  fixture::Volunteer member(const std::vector<int64_t>& permissions) const {
    auto v = t().volunteer();
    t().membership(v.id, tenant_.fb);
    for (int64_t p : permissions) t().grant(v.id, tenant_.fb, {p});
    // Signing in comes last, so that the session starts with the membership and permissions in
    // place.
    t().signIn(v);
    return v;
  }
  // Counts deleted tags as well, since deletion keeps the row and sets a time on it.
  int64_t tagCount() const { return t().count("SELECT COUNT(*) FROM `{s}`.tags WHERE foodbankID = ?", tenant_.fb); }
  // Waits for background work to reach the expected count.
  bool eventually(const std::string& sql, int64_t want, int64_t a, int64_t b = 0) const {
    // The wait ends as soon as the count fits, so 15 seconds are spent only on failure. Waiting
    // for 0 proves something only if the row was seen to exist before.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (t().count(sql, a, b) == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Filled anew for each test by SetUp.
  fixture::Tenant tenant_;
  int64_t fam_ = 0, member_ = 0;
};

TEST_F(TagRoutes, DefinitionsValidateAndAnswerInTheirOrder) {
  // The name has blanks around it and the colour mixed case; the answer must carry the trimmed
  // name.
  const ordered_json good = {{"entityType", "order"}, {"name", "  Big order "}, {"color", "#A0b1C2"}};
  auto created = call("POST", "/tags", good);
  ASSERT_EQ(created.status, 201) << created.body;
  const auto tag = fixture::json(created);
  EXPECT_EQ(tag["name"], "Big order");
  EXPECT_EQ(tag.size(), 18u);
  EXPECT_TRUE(tag["deletedAt"].is_null());
  EXPECT_EQ(tag["createdBy"], tenant_.staff.id);
  const int64_t id = tag["id"];
  // Taken after the one valid creation, so that the comparison after the table shows that none of
  // the refused requests stored a tag.
  const int64_t before = tagCount();

  struct Case {
    std::string method, path;
    ordered_json body;
    int status;
    ordered_json answer;  // null: no body checked
  };
  // Each entry breaks one rule. Names collide without regard to case ("big ORDER" against "Big
  // order"), but the entityType filter is case-sensitive ("Order" is unknown). A tagType given as
  // text is refused and not converted. An unknown numeric id gives 404, an id that isn't a number
  // 400.
  const Case cases[] = {
      {"POST", "/tags", {{"entityType", "order"}, {"name", "big ORDER"}, {"color", "#000000"}}, 409,
       {{"error", "a tag with this name already exists"}}},
      {"POST", "/tags", {{"entityType", "order"}, {"name", "x"}, {"color", "#000"}}, 400,
       {{"error", "color must be a valid #RRGGBB hex value"}}},
      {"POST", "/tags", {{"entityType", "order"}, {"name", "x"}, {"color", "#000000"}, {"showOnCartSelect", true}},
       400, {{"error", "display and reset flags are only valid on family tags"}}},
      {"POST", "/tags", {{"entityType", "order"}, {"name", "x"}, {"color", "#000000"}, {"tagType", "1"}}, 400, nullptr},
      {"POST", "/orderTags", {{"name", "y"}, {"color", "#000000"}, {"autoApply", true}, {"ruleOperator", "contains"},
                              {"ruleField", "order.itemCount"}, {"ruleValue", "3"}},
       400, {{"error", "operator \"contains\" is only valid on string fields"}}},
      {"PUT", fmt::format("/tags/{}", id), ordered_json{{"entityType", "family"}, {"name", "x"}, {"color", "#000000"}}, 400,
       {{"error", "entityType cannot be changed"}}},
      {"PUT", "/tags/999999999", {{"name", "x"}, {"color", "#000000"}}, 404, nullptr},
      {"PUT", "/tags/abc", {{"name", "x"}, {"color", "#000000"}}, 400, nullptr},
      {"GET", "/tags?entityType=Order", nullptr, 400, {{"error", "unknown entityType"}}},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    // Where answer is null, only the status is part of the contract being tested.
    if (!c.answer.is_null()) {
      EXPECT_EQ(fixture::json(r), c.answer) << c.path;
    }
  }
  EXPECT_EQ(tagCount(), before);

  // Without the manage permission: /orderTags refuses before looking the tag up, /tags after.
  auto applier = member({86, 110});
  EXPECT_EQ(call("PUT", "/orderTags/999999999", ordered_json{{"name", "x"}, {"color", "#000000"}}, &applier).status, 403);
  EXPECT_EQ(call("PUT", "/tags/999999999", ordered_json{{"name", "x"}, {"color", "#000000"}}, &applier).status, 404);
  EXPECT_EQ(call("PUT", fmt::format("/tags/{}", id), ordered_json{{"name", "x"}, {"color", "#000000"}}, &applier).status, 403);
  // The same volunteer gets 400 for a bad colour and 403 once the body is valid: on creation,
  // validation comes before the permission check.
  EXPECT_EQ(call("POST", "/tags", ordered_json{{"entityType", "order"}, {"name", "x"}, {"color", "#0"}}, &applier).status, 400);
  EXPECT_EQ(call("POST", "/tags", ordered_json{{"entityType", "order"}, {"name", "x"}, {"color", "#000000"}}, &applier).status,
            403);

  createTag({{"entityType", "family"}, {"name", "Senior"}, {"color", "#00ff00"}});
  auto everything = fixture::json(call("GET", "/tags"));
  // The order tag created first and the family tag just added; the refused ones are absent.
  ASSERT_EQ(everything.size(), 2u);
  EXPECT_EQ(everything[0]["entityType"], "order");

  // Updating with the same values answers 200; the order-only form has no entity type or flags.
  auto same = call("PUT", fmt::format("/orderTags/{}", id), ordered_json{{"name", "Big order"}, {"color", "#A0b1C2"}});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_FALSE(fixture::json(same).contains("entityType"));
  // 13 fields against 18 from /tags: a field added to the shared definition has to be placed in
  // one form or both, and these counts will tell.
  EXPECT_EQ(fixture::json(same).size(), 13u);
  // Both path families work on the same tags, so after this deletion the second attempt and the
  // update through /tags both give 404.
  EXPECT_EQ(call("DELETE", fmt::format("/orderTags/{}", id)).status, 204);
  EXPECT_EQ(call("DELETE", fmt::format("/orderTags/{}", id)).status, 404);
  EXPECT_EQ(call("PUT", fmt::format("/tags/{}", id), ordered_json{{"name", "x"}, {"color", "#000000"}}).status, 404);
  // A deleted tag's name may be used again; includeDeleted only for "true".
  createTag({{"entityType", "order"}, {"name", "Big order"}, {"color", "#000000"}});
  // Written "TRUE" the parameter has no effect and only the new tag is listed. With "true" the
  // deleted one of the same name joins it. The family tag "Senior" appears in neither list.
  EXPECT_EQ(fixture::json(call("GET", "/orderTags?includeDeleted=TRUE")).size(), 1u);
  EXPECT_EQ(fixture::json(call("GET", "/orderTags?includeDeleted=true")).size(), 2u);
}

// The reads of tags admit a member holding either permission of their pair, whichever comes first
// in the check, and refuse one holding neither.
TEST_F(TagRoutes, EitherPermissionOfAPairAdmitsTheReads) {
  // 109 and 110 open the household reads, 85 and 86 the order tag list. The last row shows that a
  // permission from the other pair doesn't help.
  const struct {
    std::vector<int64_t> permissions;
    std::string path;
    int status;
  } cases[] = {
      {{110}, fmt::format("/family/{}/tags", fam_), 200},
      {{110}, fmt::format("/family/{}/suppressions", fam_), 200},
      {{109}, fmt::format("/family/{}/tags", fam_), 200},
      {{86}, "/orderTags", 200},
      {{85}, "/orderTags", 200},
      {{}, "/orderTags", 403},
      {{86}, fmt::format("/family/{}/tags", fam_), 403},
  };
  for (const auto& c : cases) {
    // A new volunteer per case, so permissions from an earlier row can't add up with the current
    // ones.
    const auto who = member(c.permissions);
    EXPECT_EQ(call("GET", c.path, {}, &who).status, c.status)
        << c.path << " holding " << (c.permissions.empty() ? 0 : c.permissions[0]);
  }
}

TEST_F(TagRoutes, ManualOrderTagsAuditAndSuppress) {
  const int64_t o = order(1'800'000'000, 4);
  const int64_t tag = createTag({{"entityType", "order"}, {"name", "Checked"}, {"color", "#112233"}});
  // The same name as the order tag is accepted, because names only have to be unique within one
  // entity type.
  const int64_t familyTag = createTag({{"entityType", "family"}, {"name", "Checked"}, {"color", "#112233"}});
  auto first = call("POST", fmt::format("/orders/{}/tags", o), ordered_json{{"tagID", tag}});
  ASSERT_EQ(first.status, 201) << first.body;
  const auto inst = fixture::json(first);
  EXPECT_EQ(inst.size(), 7u);
  EXPECT_EQ(inst["origin"], 0);
  EXPECT_EQ(inst["appliedBy"], tenant_.staff.id);
  EXPECT_TRUE(inst["value"].is_null());
  // Applying a tag twice is not an error: the second call answers 200 with the existing instance's
  // id, where the first answered 201.
  auto again = call("POST", fmt::format("/orders/{}/tags", o), ordered_json{{"tagID", tag}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(fixture::json(again)["id"], inst["id"]);
  const std::string applied = fmt::format("Volunteer {} applied tag {} to order {}", tenant_.staff.id, tag, o);
  // Still 1 after two requests: only the one that added the instance is logged.
  EXPECT_EQ(t().auditCount(tenant_.fb, "APPLY_TAG", applied), 1);
  // Compares entityRefs as text, so the order volunteer, tag, order and the spacing of the JSON
  // are part of the check.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE message = ? AND entityRefs = ?", applied,
                      fmt::format("[{{\"type\":\"volunteer\",\"id\":{}}},{{\"type\":\"tag\",\"id\":{}}},"
                                  "{{\"type\":\"order\",\"id\":{}}}]",
                                  tenant_.staff.id, tag, o)),
            1);

  struct Case {
    ordered_json body;
    int status;
    ordered_json answer;
  };
  // A tagID of 0 is treated like a missing one. A family tag's id on an order route gives the same
  // answer as an id that doesn't exist.
  const Case refusals[] = {
      {ordered_json::object(), 400, {{"error", "tagID is required"}}},
      {{{"tagID", 0}}, 400, {{"error", "tagID is required"}}},
      {{{"tagID", familyTag}}, 404, {{"error", "tag not found"}}},
      {{{"tagID", 999999999}}, 404, {{"error", "tag not found"}}},
  };
  for (const auto& c : refusals) {
    auto r = call("POST", fmt::format("/orders/{}/tags", o), c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(fixture::json(r), c.answer) << c.body.dump();
  }
  // The id has to be a JSON number; "1" as text is a bad request.
  EXPECT_EQ(call("POST", fmt::format("/orders/{}/tags", o), ordered_json{{"tagID", "1"}}).status, 400);

  // Removing a manual instance leaves no suppression; the family tag's id removes nothing.
  EXPECT_EQ(call("DELETE", fmt::format("/orders/{}/tags/{}", o, familyTag)).status, 404);
  EXPECT_EQ(call("DELETE", fmt::format("/orders/{}/tags/{}", o, tag)).status, 204);
  // The instance is gone, so a second removal finds nothing. Unlike applying, removing can't be
  // repeated with a success answer.
  EXPECT_EQ(call("DELETE", fmt::format("/orders/{}/tags/{}", o, tag)).status, 404);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.tag_suppressions WHERE entityID = ?", o), 0);
  EXPECT_EQ(t().auditCount(tenant_.fb, "REMOVE_TAG",
                           fmt::format("Volunteer {} removed tag {} from order {}", tenant_.staff.id, tag, o)),
            1);

  // An automatic instance removed by hand leaves a permanent suppression, which a backfill respects
  // and a manual application lifts.
  const int64_t rule = createTag({{"entityType", "order"}, {"name", "Every"}, {"color", "#112233"},
                                  {"autoApply", true}, {"ruleOperator", "always"}});
  // Start and end are the order's own second. That it is scanned shows that both ends of the range
  // are included.
  const std::string range = R"({"start": 1800000000, "end": 1800000000})";
  // The order existed before the rule and was not tagged when the rule was created; it takes the
  // backfill to apply it.
  EXPECT_EQ(fixture::json(call("POST", fmt::format("/orderTags/{}/backfill", rule), range)),
            (ordered_json{{"scanned", 1}, {"applied", 1}, {"skippedSuppressed", 0}, {"alreadyTagged", 0}}));
  EXPECT_EQ(call("DELETE", fmt::format("/orders/{}/tags/{}", o, rule)).status, 204);
  // Reads the type itself through count, not a number of rows: 0 is the permanent kind. The next
  // query then shows that there is exactly one such row.
  EXPECT_EQ(t().count("SELECT suppressionType FROM `{s}`.tag_suppressions WHERE tagID = ? AND entityID = ?", rule, o),
            0);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.tag_suppressions WHERE tagID = ? AND entityID = ?", rule, o), 1);
  // The order still matches the rule, but the suppression wins and is counted apart from orders
  // already tagged.
  EXPECT_EQ(fixture::json(call("POST", fmt::format("/orderTags/{}/backfill", rule), range)),
            (ordered_json{{"scanned", 1}, {"applied", 0}, {"skippedSuppressed", 1}, {"alreadyTagged", 0}}));
  // 201 and not 200, since the earlier instance was removed and this one is new.
  EXPECT_EQ(call("POST", fmt::format("/orders/{}/tags", o), ordered_json{{"tagID", rule}}).status, 201);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.tag_suppressions WHERE tagID = ? AND entityID = ?", rule, o), 0);
  // The instance is now a manual one, and the backfill counts it as already tagged and doesn't add
  // its own.
  EXPECT_EQ(fixture::json(call("POST", fmt::format("/orderTags/{}/backfill", rule), range)),
            (ordered_json{{"scanned", 1}, {"applied", 0}, {"skippedSuppressed", 0}, {"alreadyTagged", 1}}));
  // The counters in the message are those of the third backfill, which tells its entry from the
  // two before it.
  EXPECT_EQ(t().auditCount(tenant_.fb, "BACKFILL_TAG",
                           fmt::format("Volunteer {} backfilled tag {} (\"Every\") over [1800000000, 1800000000]: "
                                       "scanned=1 applied=0 suppressed=0 alreadyTagged=1",
                                       tenant_.staff.id, rule)),
            1);

  // Zero is refused as a timestamp, and the end may equal the start but not lie before it.
  const struct {
    std::string body;
    ordered_json answer;
  } ranges[] = {
      {R"({"start": 0, "end": 5})", {{"error", "start and end must be positive unix timestamps"}}},
      {R"({"start": 10, "end": 9})", {{"error", "end must be greater than or equal to start"}}},
  };
  for (const auto& c : ranges) {
    auto r = call("POST", fmt::format("/orderTags/{}/backfill", rule), c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(fixture::json(r), c.answer);
  }
  // This tag has no rule to evaluate.
  EXPECT_EQ(fixture::json(call("POST", fmt::format("/orderTags/{}/backfill", tag), range)),
            (ordered_json{{"error", "only auto-apply tags can be backfilled"}}));
  // On /orderTags a family tag counts as not found, whatever its rule.
  EXPECT_EQ(call("POST", fmt::format("/orderTags/{}/backfill", familyTag), range).status, 404);
}

// Follows a rule on the item count through a backfill and then an order edit, with a manually
// applied tag beside it to show what the edit must leave alone.
TEST_F(TagRoutes, DynamicRulesAndEditsConverge) {
  const int64_t rice = t().exec("INSERT INTO `{s}`.items (fbID, name, pointValue) VALUES (?, 'Rice', 2)", tenant_.fb);
  const int64_t when = 1'800'500'000;
  const int64_t o = order(when, 6);
  // One line with quantity 3. The captured value '3' below shows that the item count adds up
  // quantities and not lines.
  t().exec("INSERT INTO `{s}`.transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, 3)", rice, o);
  // Uses the item count twice: as the rule's field, where 3 just meets >= 3, and as the source of
  // the value to store.
  const int64_t many = createTag({{"entityType", "order"}, {"name", "Many"}, {"color", "#112233"}, {"tagType", 1},
                                  {"sourceField", "order.itemCount"}, {"autoApply", true}, {"ruleOperator", ">="},
                                  {"ruleField", "order.itemCount"}, {"ruleValue", "3"}});
  // Has a source field but no rule, so only a person can apply it.
  const int64_t wait = createTag({{"entityType", "order"}, {"name", "Wait"}, {"color", "#112233"}, {"tagType", 1},
                                  {"sourceField", "order.waitTime"}});
  EXPECT_EQ(fixture::json(call("POST", fmt::format("/orderTags/{}/backfill", many),
                               fmt::format(R"({{"start": {}, "end": {}}})", when, when)))["applied"],
            1);
  // An automatic instance names no volunteer, hence appliedBy IS NULL together with origin 1.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.tag_instances WHERE tagID = ? AND entityID = ? AND value = '3' "
                      "AND origin = 1 AND appliedBy IS NULL",
                      many, o),
            1);
  // A dynamic tag on a field without a value captures empty text, not null.
  auto manual = fixture::json(call("POST", fmt::format("/orders/{}/tags", o), ordered_json{{"tagID", wait}}));
  EXPECT_EQ(manual["value"], "");

  // The edit that drops the item count below 3 removes the automatic instance in the background.
  auto r = call("PUT", fmt::format("/orders/{}", o),
                ordered_json{{"family_id", fam_}, {"member_id", member_}, {"volunteerID", 0}, {"unix_time", when},
                             {"points_spent", 2}, {"points_before", 50}, {"points_after", 48},
                             {"items", ordered_json::array({{{"itemID", rice}, {"qty", 1}}})}});
  // The edit is accepted with 202 and its tags are recomputed afterwards, so the next check has to
  // poll.
  ASSERT_EQ(r.status, 202) << r.body;
  // The backfill above put the instance there, so reaching 0 means the edit removed it: a quantity
  // of 1 no longer meets >= 3.
  EXPECT_TRUE(eventually("SELECT COUNT(*) FROM `{s}`.tag_instances WHERE tagID = ? AND entityID = ?", 0, many, o));
  // The tag applied by hand stays, since converging rules only takes away what rules have set.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.tag_instances WHERE tagID = ? AND entityID = ?", wait, o), 1);
  // Removal by a rule leaves no suppression, unlike removal by a person. Otherwise the tag could
  // not come back if the order met the rule again.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.tag_suppressions WHERE entityID = ?", o), 0);
}

TEST_F(TagRoutes, CheckoutTagsItsOrderBeforeItAnswers) {
  cartstest::CartWorld carts(t());
  const auto shopper = carts.household(tenant_.fb, 100, /*emailAlerts=*/false);
  const int64_t beans = carts.item(tenant_.fb, "Beans", 1, 50, false);
  // Both tags must exist before the checkout, because it is the checkout that applies them: this
  // one always matches, while the next needs more than 10 items and the cart holds 2.
  const int64_t every = createTag({{"entityType", "order"}, {"name", "Every"}, {"color", "#112233"},
                                   {"autoApply", true}, {"ruleOperator", "always"}});
  const int64_t large = createTag({{"entityType", "order"}, {"name", "Large"}, {"color", "#112233"},
                                   {"autoApply", true}, {"ruleOperator", ">"}, {"ruleField", "order.itemCount"},
                                   {"ruleValue", "10"}});
  const std::string guid = carts.put(tenant_.fb, shopper, {.lines = {{beans, 2}}, .shopper = tenant_.staff.id});
  auto r = t().client(tenant_.staff).get(fmt::format("/api/{}/cart/checkout/{}", tenant_.fb, guid));
  ASSERT_EQ(r.status, 202) << r.body;
  // Uses count to read a single number, here the id of the order made from this cart.
  const int64_t orderID = t().count("SELECT id FROM `{s}`.pointHistory WHERE cartUUID = ?", guid);
  // Read once, without polling: the tag has to be in place when the checkout answers, so moving
  // that work to the background would break this test.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.tag_instances WHERE tagID = ? AND entityID = ? AND origin = 1",
                      every, orderID),
            1);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.tag_instances WHERE tagID = ? AND entityID = ?", large, orderID), 0);
}

// A household edit that makes a cart-shown rule hold puts the tag on the household's open cart in
// the background, and the edit that breaks it takes the tag off again.
TEST_F(TagRoutes, AHouseholdEditConvergesItsOpenCart) {
  cartstest::CartWorld carts(t());
  const auto shopper = carts.household(tenant_.fb, 100, /*emailAlerts=*/false);
  // Two things are needed for the tag to reach the cart: the rule must hold and showOnCartSelect
  // must be set. The rule value is in lower case while the edit sends "Okafor", so "=" ignores
  // case.
  const int64_t tag = createTag({{"entityType", "family"}, {"name", "Okafors"}, {"color", "#445566"},
                                 {"autoApply", true}, {"ruleOperator", "="}, {"ruleField", "family.lastName"},
                                 {"ruleValue", "okafor"}, {"showOnCartSelect", true}});
  // The cart is open before the first edit and has no lines; the tags depend on the household and
  // not on the contents.
  const std::string guid = carts.put(tenant_.fb, shopper, {.lines = {}, .shopper = tenant_.staff.id});
  // A stored cart without the familyTags key counts as one with no tags, so callers can compare
  // sizes either way.
  auto cartTags = [&] {
    const auto stored = carts.stored(tenant_.fb, guid);
    return stored.contains("familyTags") ? stored["familyTags"] : ordered_json::array();
  };
  // Reads the stored cart again on each pass, because the update arrives some time after the edit
  // has been answered.
  auto awaitCartTags = [&](size_t want) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cartTags().size() == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  // Sends the member's id along with the last name, so the request refers to the existing member.
  // The doubled braces are literal ones for fmt.
  auto edit = [&](const std::string& lastName) {
    return call("POST", fmt::format("/family/{}", shopper.family),
                fmt::format(R"({{"lastName":"{}","members":[{{"id":{},"firstname":"Mia"}}]}})", lastName,
                            shopper.member))
        .status;
  };
  // Makes sure that the tag seen after the edit was put there by the edit.
  ASSERT_TRUE(cartTags().empty());

  ASSERT_EQ(edit("Okafor"), 202);
  ASSERT_TRUE(awaitCartTags(1)) << carts.stored(tenant_.fb, guid).dump();
  const auto shown = cartTags()[0];
  // The cart holds its own copy of the tag's id, name and colour.
  EXPECT_EQ(shown["tagID"], tag) << shown.dump();
  EXPECT_EQ(shown["name"], "Okafors") << shown.dump();
  EXPECT_EQ(shown["color"], "#445566") << shown.dump();

  // Any name other than "Okafor" would do: the rule stops holding and the tag has to leave the
  // cart.
  ASSERT_EQ(edit("Shopper"), 202);
  EXPECT_TRUE(awaitCartTags(0)) << carts.stored(tenant_.fb, guid).dump();
  // The instance on the household must be gone as well, not only its copy in the cart.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.tag_instances WHERE tagID = ? AND entityID = ?", tag, shopper.family),
            0);
}

TEST_F(TagRoutes, ManualAndAutomaticApplicationRaceToOneInstance) {
  const int64_t when = 1'800'600'000;
  const int64_t o = order(when, 6);
  const int64_t rule = createTag({{"entityType", "order"}, {"name", "Race"}, {"color", "#112233"},
                                  {"autoApply", true}, {"ruleOperator", "always"}});
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<int> statuses(8);
  // Even threads apply the tag by hand and odd ones run the backfill, four of each, all aiming at
  // the same tag and order.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = i % 2 == 0 ? call("POST", fmt::format("/orders/{}/tags", o), ordered_json{{"tagID", rule}}).status
                               : call("POST", fmt::format("/orderTags/{}/backfill", rule),
                                      fmt::format(R"({{"start": {}, "end": {}}})", when, when))
                                     .status;
    });
  }
  // Joining comes before any status is read, and it also ensures that no request is still running
  // when the rows are counted.
  for (auto& th : threads) th.join();
  // Losing the race must not show as an error: a person gets 200 for an instance already there,
  // and a backfill simply reports what it found.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(statuses[i] == 200 || statuses[i] == 201) << i << ": " << statuses[i];
  // Without a condition on origin, so a manual and an automatic instance side by side would fail
  // here too.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.tag_instances WHERE tagID = ? AND entityID = ?", rule, o), 1);
}

// Takes one household through the life of its tags, in steps that build on each other: the rows
// left by one block are the starting point of the next, so the blocks can't be reordered freely.
TEST_F(TagRoutes, FamilyTagsSuppressConvergeAndReset) {
  const int64_t manualTag = createTag({{"entityType", "family"}, {"name", "Helper"}, {"color", "#445566"}});
  const std::string tags = fmt::format("/family/{}/tags", fam_);
  auto applied = call("POST", tags, ordered_json{{"tagID", manualTag}});
  ASSERT_EQ(applied.status, 201) << applied.body;
  EXPECT_EQ(fixture::json(applied).size(), 7u);
  // As with orders, a repeated application answers 200 and adds nothing, so the list below has one
  // entry.
  EXPECT_EQ(call("POST", tags, ordered_json{{"tagID", manualTag}}).status, 200);
  auto listed = fixture::json(call("GET", tags));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["tagName"], "Helper");
  // The instance was applied by hand, and the suppress choice exists only for what a rule has set;
  // even "none" is refused.
  EXPECT_EQ(fixture::json(call("DELETE", tags + fmt::format("/{}?suppress=none", manualTag))),
            (ordered_json{{"error", "suppress is only valid when removing an auto-applied tag"}}));
  EXPECT_EQ(fixture::json(call("DELETE", tags + fmt::format("/{}?suppress=forever", manualTag))),
            (ordered_json{{"error", "suppress must be permanent, until_reset, or none"}}));
  // Still 204, so neither refused request above removed the instance.
  EXPECT_EQ(call("DELETE", tags + fmt::format("/{}", manualTag)).status, 204);
  EXPECT_EQ(t().auditCount(tenant_.fb, "REMOVE_TAG",
                           fmt::format("Volunteer {} removed tag {} from family {}", tenant_.staff.id, manualTag, fam_)),
            1);

  // An automatic tag on the household's last name: a rescan applies it to the households it fits.
  const int64_t rule = createTag({{"entityType", "family"}, {"name", "Okafors"}, {"color", "#445566"},
                                  {"autoApply", true}, {"ruleOperator", "="}, {"ruleField", "family.lastName"},
                                  {"ruleValue", "okafor"}, {"resetsOnPointReset", true}});
  // A household the rule doesn't fit, to show that the rescan tags by rule and not the whole food
  // bank.
  const int64_t other = t().household(tenant_.fb, {.lastName = "Tran"});
  // A rescan is answered before it has run, so its result is awaited and not read at once.
  EXPECT_EQ(call("POST", fmt::format("/tags/{}/rescan", rule)).status, 202);
  const std::string pair = "SELECT COUNT(*) FROM `{s}`.tag_instances WHERE tagID = ? AND entityID = ? AND origin = 1";
  EXPECT_TRUE(eventually(pair, 1, rule, fam_));
  EXPECT_EQ(t().count(pair, rule, other), 0);
  EXPECT_EQ(fixture::json(call("POST", fmt::format("/tags/{}/rescan", manualTag))),
            (ordered_json{{"error", "only auto-apply tags can be rescanned"}}));

  // Removed until the next reset: suppressed, and the reset lifts it; the fan-out then re-applies.
  EXPECT_EQ(call("DELETE", tags + fmt::format("/{}?suppress=until_reset", rule)).status, 204);
  EXPECT_EQ(t().auditCount(tenant_.fb, "REMOVE_TAG",
                           fmt::format("Volunteer {} removed tag {} from family {} (suppressed until next points reset)",
                                       tenant_.staff.id, rule, fam_)),
            1);
  auto sup = fixture::json(call("GET", fmt::format("/family/{}/suppressions", fam_)));
  ASSERT_EQ(sup.size(), 1u);
  // 1 stands for a suppression until the next reset, where an order tag removed by hand got 0, the
  // permanent kind.
  EXPECT_EQ(sup[0]["suppressionType"], 1);
  EXPECT_EQ(sup[0]["tagName"], "Okafors");

  // Lifting it converges the household at once; a missing suppression is 404.
  EXPECT_EQ(call("DELETE", fmt::format("/family/{}/suppressions/{}", fam_, rule)).status, 204);
  EXPECT_EQ(call("DELETE", fmt::format("/family/{}/suppressions/{}", fam_, rule)).status, 404);
  // The household still fits the rule, so the automatic instance returns without another rescan.
  EXPECT_TRUE(eventually(pair, 1, rule, fam_));
  EXPECT_EQ(t().auditCount(tenant_.fb, "UNSUPPRESS_TAG",
                           fmt::format("Volunteer {} un-suppressed tag {} for family {}", tenant_.staff.id, rule, fam_)),
            1);

  // A household edit that breaks the rule removes the automatic instance; the manual one stays.
  call("POST", tags, ordered_json{{"tagID", manualTag}});
  auto edit = call("POST", fmt::format("/family/{}", fam_),
                   fmt::format(R"({{"lastName":"Mensah","members":[{{"id":{},"firstname":"Ada"}}]}})", member_));
  ASSERT_EQ(edit.status, 202) << edit.body;
  // The instance was seen to be there just before, so reaching 0 is the effect of the new last
  // name.
  EXPECT_TRUE(eventually(pair, 0, rule, fam_));
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.tag_instances WHERE tagID = ? AND entityID = ?", manualTag, fam_), 1);

  // The points reset ends the reset-flagged tag, a manual instance of it too.
  EXPECT_EQ(call("POST", tags, ordered_json{{"tagID", rule}}).status, 201);
  ASSERT_EQ(call("POST", fmt::format("/family/{}/resetPoints", fam_)).status, 200);
  // Read without waiting: the reset removes flagged tags before it answers.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.tag_instances WHERE tagID = ? AND entityID = ?", rule, fam_), 0);
  // "Helper" was created without resetsOnPointReset, so the reset leaves it.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.tag_instances WHERE tagID = ? AND entityID = ?", manualTag, fam_), 1);

  // Permissions: 110 alone cannot lift or rescan; 109 alone cannot apply.
  auto applier = member({110});
  // The suppression was lifted earlier, yet the answer is 403 and not 404: the permission is
  // checked before the suppression is looked up.
  EXPECT_EQ(call("DELETE", fmt::format("/family/{}/suppressions/{}", fam_, rule), {}, &applier).status, 403);
  EXPECT_EQ(call("POST", fmt::format("/tags/{}/rescan", rule), {}, &applier).status, 403);
  auto manager = member({109});
  // Managing tags doesn't include applying them; each needs its own permission.
  EXPECT_EQ(call("POST", tags, ordered_json{{"tagID", manualTag}}, &manager).status, 403);
  const int64_t orderTag = createTag({{"entityType", "order"}, {"name", "O"}, {"color", "#445566"}});
  // The same volunteer was refused with 403 for a family tag. For an order tag the entity type is
  // checked first, so the answer explains the mistake instead.
  EXPECT_EQ(fixture::json(call("POST", fmt::format("/tags/{}/rescan", orderTag), {}, &applier)),
            (ordered_json{{"error", "rescan is only valid for family tags; order tags use backfill"}}));
  // Mirrors the order route: a tag of the other entity type is treated as not found.
  EXPECT_EQ(fixture::json(call("POST", tags, ordered_json{{"tagID", orderTag}})), (ordered_json{{"error", "tag not found"}}));
  // Another food bank's household is refused by the household guard.
  auto theirs = t().tenant({});
  // The path names the tenant's own food bank but a household of another one, so it is the
  // household, not the food bank, that causes the refusal.
  EXPECT_EQ(call("GET", fmt::format("/family/{}/tags", t().household(theirs.fb))).status, 403);
}

}  // namespace
