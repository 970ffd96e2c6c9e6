// Automatic order tags applied together against the real MariaDB: one order meeting every state a
// pair can be in (suppressed, tagged by a rule with an older value, tagged by hand, new, not
// matching, a rule that fails) ends as one application per tag would leave it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/database.h"
#include "orders/order.h"
#include "support/schema.h"
#include "support/sql.h"
#include "tags/engine/engine.h"
#include "tags/tags.h"

namespace {

using testsupport::count;
using testsupport::mainDB;
using testsupport::mustExec;

// Writes tags, suppressions and existing instances straight into the tables, runs the automatic
// application, and reads back what each tag and order pair became. The first test goes through
// rule evaluation for a whole order, the second hands ready-made instances to the batch step and
// checks its outcomes one by one. Both build their tags with tag and read results with stored,
// under the same food bank id. An origin of 1 marks an instance set by a rule and 0 one set by
// hand.
class OrderAutoTags : public testing::Test {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("order_auto_tags");
    if (!schema) GTEST_SKIP() << schema.error().message;
    ASSERT_NE(mainDB(), nullptr);
  }
  // Inserts an auto-apply order tag without going through the API's validation, which is what
  // allows a rule that can't be evaluated. Giving a source field makes the tag dynamic (tagType
  // 1), so its instances capture that field's value; without one it is static.
  int64_t tag(std::string name, std::string op, std::optional<std::string> field = std::nullopt,
              std::optional<std::string> value = std::nullopt, std::optional<std::string> source = std::nullopt) {
    return mustExec(
        "INSERT INTO tags (foodbankID, entityType, name, color, tagType, sourceField, autoApply, ruleField, "
        "ruleOperator, ruleValue) VALUES (?, 'order', ?, '#112233', ?, ?, 1, ?, ?, ?)",
        fb_, name, source ? 1 : 0, source, field, op, value);
  }
  // Tells three states apart: no row of this origin gives nullopt, a row with a NULL value gives
  // "<null>", and otherwise the stored text comes back. It reads one row only, so duplicates have
  // to be caught by the separate counts.
  std::optional<std::string> stored(int64_t tagID, int64_t orderID, int64_t origin) {
    auto rows = mainDB()->Query("SELECT value FROM tag_instances WHERE tagID = ? AND entityID = ? AND origin = ?",
                                tagID, orderID, origin);
    EXPECT_TRUE(rows);
    std::optional<std::string> v;
    if (rows && rows->Next()) {
      EXPECT_TRUE(rows->Scan(v));
      return v.value_or("<null>");
    }
    return std::nullopt;
  }
  const int64_t fb_ = 9201;
};

TEST_F(OrderAutoTags, EachPairEndsAsItsOwnApplicationWouldLeaveIt) {
  const int64_t fam = mustExec("INSERT INTO family (fbID, LastName, Adults) VALUES (?, 'Okafor', 2)", fb_);
  const int64_t who = mustExec("INSERT INTO members (FirstName, FamilyID) VALUES ('Ada', ?)", fam);
  // The order spends 10 points, which the rules below compare with: above 5 for "Spent", not above
  // 100 for "Big".
  const int64_t order = mustExec(
      "INSERT INTO pointHistory (familyID, time, pointsSpent, pointsBefore, pointsAfter, memberID) "
      "VALUES (?, 1800000000, 10, 50, 40, ?)",
      fam, who);

  const int64_t suppressed = tag("Suppressed", "always");
  const int64_t refreshed = tag("Refreshed", "always", std::nullopt, std::nullopt, "order.pointsSpent");
  const int64_t byHand = tag("By hand", "always", std::nullopt, std::nullopt, "order.pointsSpent");
  const int64_t fresh = tag("Fresh", "always");
  const int64_t spent = tag("Spent", ">", "order.pointsSpent", "5", "order.pointsSpent");
  const int64_t big = tag("Big", ">", "order.pointsSpent", "100");
  // "contains" works on text fields only and order.pointsSpent is a number, so evaluating this
  // rule gives an error, not a plain mismatch.
  const int64_t broken = tag("Broken", "contains", "order.pointsSpent", "1");
  mustExec("INSERT INTO tag_suppressions (tagID, entityID, suppressionType) VALUES (?, ?, 1)", suppressed, order);
  // An older automatic value: the run must replace 'old' with the 10 points now captured.
  mustExec("INSERT INTO tag_instances (tagID, entityID, value, origin) VALUES (?, ?, 'old', 1)", refreshed, order);
  // The same rule and source as the tag above, but applied by hand, so 'kept' must survive.
  mustExec("INSERT INTO tag_instances (tagID, entityID, value, origin, appliedBy) VALUES (?, ?, 'kept', 0, 7)", byHand,
           order);

  auto o = orders::GetOrderByID(order);
  ASSERT_TRUE(o);
  auto st = tags::evaluateAutoTagsForOrder_DB(*o, fb_);
  // The broken rule makes the whole call report an error, yet the other tags must still have been
  // applied, as the table below checks.
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix: the message starts with the id of the failing tag.
  // Having no line break shows that just one tag was reported.
  EXPECT_EQ(st.error().message.rfind(fmt::format("tag {}: ", broken), 0), 0u) << st.error().message;
  EXPECT_EQ(st.error().message.find('\n'), std::string::npos) << st.error().message;

  const struct {
    const char* what;
    int64_t tagID, origin;
    std::optional<std::string> value;  // none: no instance of that origin
  } cases[] = {
      {"suppressed pair", suppressed, 1, std::nullopt},
      {"automatic instance gets the new value", refreshed, 1, "10"},
      {"manual instance left as it was", byHand, 0, "kept"},
      {"new, static", fresh, 1, "<null>"},
      {"new, capturing", spent, 1, "10"},
      {"no match", big, 1, std::nullopt},
      {"failing rule", broken, 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stored(c.tagID, order, c.origin), c.value) << c.what;
  // The four are the refreshed, by-hand, fresh and spent tags. The total also catches a second
  // instance of another origin, which stored would not see.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag_instances WHERE entityID = ?", order), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag_suppressions WHERE entityID = ?", order), 1);

  // Again: nothing new, nothing doubled.
  ASSERT_FALSE(tags::evaluateAutoTagsForOrder_DB(*o, fb_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag_instances WHERE entityID = ?", order), 4);
}

// The pairs of one order applied together, from each mix of states a pair can start in: the
// outcomes in the given order, the ids of the rows inserted and the rows left.
TEST_F(OrderAutoTags, TogetherEachPairGetsItsOwnOutcome) {
  // A manual instance beside a suppression: left by an edit that removed the rule's instance.
  enum Start { none, suppressedPair, manualInstance, automaticInstance, manualBesideSuppression };
  // want[k] is the outcome for pairs[k], so the two lists must have the same length and order.
  struct Case {
    const char* what;
    std::vector<Start> pairs;
    std::vector<tags::AutoApplyOutcome> want;
  };
  const Case cases[] = {
      {"one new pair", {none}, {tags::autoApplyApplied}},
      {"every pair new", {none, none, none}, {tags::autoApplyApplied, tags::autoApplyApplied, tags::autoApplyApplied}},
      {"new pairs around a suppressed one",
       {none, suppressedPair, none},
       {tags::autoApplyApplied, tags::autoApplySuppressed, tags::autoApplyApplied}},
      {"only suppressed pairs", {suppressedPair, suppressedPair}, {tags::autoApplySuppressed, tags::autoApplySuppressed}},
      {"a new pair beside one tagged by hand",
       {none, manualInstance},
       {tags::autoApplyApplied, tags::autoApplyAlreadyTagged}},
      {"every state at once",
       {automaticInstance, suppressedPair, none, manualInstance},
       {tags::autoApplyAlreadyTagged, tags::autoApplySuppressed, tags::autoApplyApplied, tags::autoApplyAlreadyTagged}},
      {"new pairs beside a suppressed pair tagged by hand",
       {none, manualBesideSuppression, none},
       {tags::autoApplyApplied, tags::autoApplySuppressed, tags::autoApplyApplied}},
  };
  const int64_t fam = mustExec("INSERT INTO family (fbID, LastName) VALUES (?, 'Mensah')", fb_);
  // Runs on across the cases and is not reset, so each tag gets its own name within the shared
  // food bank. It also shifts the order times: the first three cases start at 0, 1 and 4.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t order = mustExec(
        "INSERT INTO pointHistory (familyID, time, pointsSpent, pointsBefore, pointsAfter) "
        "VALUES (?, ?, 1, 5, 4)",
        fam, 1800000000 + n);
    std::vector<tags::OrderTagInstance> insts;
    for (Start start : c.pairs) {
      const int64_t t = tag(fmt::format("Together {}", n++), "always");
      // Both suppressed states get this row; the one that also has a manual instance gets that
      // from the next block.
      if (start == suppressedPair || start == manualBesideSuppression) {
        mustExec("INSERT INTO tag_suppressions (tagID, entityID, suppressionType) VALUES (?, ?, 1)", t, order);
      }
      if (start == manualInstance || start == manualBesideSuppression) {
        mustExec("INSERT INTO tag_instances (tagID, entityID, value, origin, appliedBy) VALUES (?, ?, 'kept', 0, 7)",
                 t, order);
      } else if (start == automaticInstance) {
        mustExec("INSERT INTO tag_instances (tagID, entityID, value, origin) VALUES (?, ?, 'old', 1)", t, order);
      }
      // Pushed in the order of c.pairs, so that one index k addresses the starting state, the
      // instance and the outcome.
      insts.push_back({.TagID = t, .OrderID = order, .Value = "new", .Origin = tags::OrderTagOriginAuto,
                       .AppliedAt = 1800000000});
    }
    // insts is more than input: the call writes the ids of inserted rows back into it, which the
    // checks below read.
    const auto got = tags::autoApplyTagsToOrder_DB(insts);
    // Has to stop the test on a mismatch, because the loop indexes want and insts by the position
    // in got.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_TRUE(got[k]) << "pair " << k << ": " << got[k].error().message;
      EXPECT_EQ(*got[k], c.want[k]) << "pair " << k;
      const int64_t tagID = insts[k].TagID;
      switch (c.pairs[k]) {
        case none:
          EXPECT_EQ(stored(tagID, order, tags::OrderTagOriginAuto), "new") << "pair " << k;
          // Looks the row up by the returned id together with its tag and order. In a batch of
          // several new pairs this catches ids handed to the wrong pair.
          EXPECT_EQ(count("SELECT COUNT(*) FROM tag_instances WHERE id = ? AND tagID = ? AND entityID = ?", insts[k].ID,
                          tagID, order),
                    1)
              << "pair " << k << " carries its row's id";
          break;
        case suppressedPair:
          EXPECT_EQ(count("SELECT COUNT(*) FROM tag_instances WHERE tagID = ? AND entityID = ?", tagID, order), 0);
          break;
        case manualInstance:
        case manualBesideSuppression:
          EXPECT_EQ(stored(tagID, order, 0), "kept") << "pair " << k;
          // The id keeps its starting 0, since the pair already had a row and no insert took
          // place.
          EXPECT_EQ(insts[k].ID, 0) << "pair " << k << " was not inserted";
          break;
        case automaticInstance:
          // The outcome is "already tagged", but the stored value still moves from 'old' to 'new':
          // that outcome doesn't mean the row was left alone.
          EXPECT_EQ(stored(tagID, order, tags::OrderTagOriginAuto), "new") << "pair " << k;
          break;
      }
      // Counts rows of either origin, so an automatic instance added next to a manual one would
      // show up as 2.
      EXPECT_EQ(count("SELECT COUNT(*) FROM tag_instances WHERE tagID = ?", tagID),
                c.pairs[k] == suppressedPair ? 0 : 1);
    }
  }
}

}  // namespace
