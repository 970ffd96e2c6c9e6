// Effective limits and cart creation in-process against the real MariaDB and Redis: the limits a
// household gets (static, rule sets, the classic counts and their fallbacks), the finishing of a
// new cart, reuse of the member's open cart, an appointment's link, and the creation lock.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "appointments/appointment.h"
#include "base/random.h"
#include "carts/cartLimits.h"
#include "carts/cart_index.h"
#include "carts/ops/cartCreate.h"
#include "core/redis.h"
#include "families/family.h"
#include "support/fixture.h"
#include "support/log_capture.h"
#include "support/pause_log.h"

namespace {

using namespace std::chrono_literals;

// Exercises limit resolution and cart creation by calling the cart functions directly. The first
// test is a pure table over resolveEffectiveLimit and touches no store. The others use the
// CartCreation fixture, whose helpers insert households, items, rule sets and categories; results
// are then read from returned structs, the stored cart or Redis. SetUp swaps the default log
// handler for a capturing one, because some outcomes, such as a fallback or a skipped lock, show
// only in the log, and TearDown puts the former handler back. Carts and locks are keyed by food
// bank and member, so a test that wants a fresh start for the same member has to clear the earlier
// traces first.
TEST(EffectiveLimit, Resolution) {
  families::LimitRuleSet perChild;
  perChild.ID = 5;
  perChild.Name = "Per child";
  families::LimitRule rule;
  rule.Kind = "per_unit";
  rule.Selector = "category";
  rule.CategoryID = 9;
  rule.PerUnitAmount = 3;
  perChild.Rules = {rule};
  const std::map<int64_t, families::LimitRuleSet> sets = {{5, perChild}};
  // The numbers tell the sources apart: the rule gives 2 units in category 9 times 3 = 6, while
  // the family size would give 4 * 3 = 12 and the static limit is 7.
  families::LimitSelectorCounts counts{.FamilySize = 4, .PerCategory = {{9, 2}}};
  struct Case {
    const char* name;
    bool hasLimit;
    int64_t limit;
    std::optional<int64_t> set;
    carts::resolvedLimit want;
  };
  // Precedence, top to bottom: without hasLimit both the number and the rule set are ignored; a
  // loaded set beats the static number; set 6 is missing from the map, so the static 7 applies and
  // the result is not marked dynamic.
  const Case cases[] = {
      {"not limited", false, 7, 5, {}},
      {"rule set", true, 7, 5, {.Limit = 6, .HasLimit = true, .IsDynamic = true, .RuleSetName = "Per child"}},
      {"set not loaded", true, 7, 6, {.Limit = 7, .HasLimit = true}},
      {"static", true, 7, std::nullopt, {.Limit = 7, .HasLimit = true}},
  };
  for (const auto& c : cases) {
    const auto got = carts::resolveEffectiveLimit(c.hasLimit, c.limit, c.set, sets, counts);
    EXPECT_EQ(got.Limit, c.want.Limit) << c.name;
    EXPECT_EQ(got.HasLimit, c.want.HasLimit) << c.name;
    EXPECT_EQ(got.IsDynamic, c.want.IsDynamic) << c.name;
    EXPECT_EQ(got.RuleSetName, c.want.RuleSetName) << c.name;
  }
}

class CartCreation : public fixture::WorldTest<"carts"> {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(base::OpenRandomSource("/dev/urandom")); }
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before world() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    fb = world().foodbank();
    previous_ = logging::DefaultHandler();
    capture_ = std::make_shared<testutil::CapturingHandler>();
    logging::SetDefaultHandler(capture_);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that returned early; previous_ is then still null and there
    // is nothing to put back.
    if (previous_) logging::SetDefaultHandler(previous_);
  }
  // A household of two adults and a child with one member.
  std::pair<int64_t, int64_t> household() const {
    // Returns the family id first, then the member id. The Children = 1 set here is the factor
    // behind the per-child limits expected below.
    const int64_t fam = world().household(fb);
    world().exec("UPDATE `{s}`.family SET Adults = 2, Children = 1 WHERE id = ?", fam);
    const int64_t member = world().exec("INSERT INTO `{s}`.members (FirstName, FamilyID) VALUES ('Ada', ?)", fam);
    return {fam, member};
  }
  // The test is whether a value was given, not whether it is non-zero: item(0) still writes a
  // SpecialItems row with MaxPerMonth 0, while an item with neither argument gets no row at all.
  int64_t item(std::optional<int64_t> maxPerMonth, std::optional<int64_t> ruleSet = std::nullopt) const {
    const int64_t id = world().exec("INSERT INTO `{s}`.items (fbID, name, pointValue) VALUES (?, 'Rice', 1)", fb);
    if (maxPerMonth || ruleSet) {
      world().exec("INSERT INTO `{s}`.SpecialItems (itemID, MaxPerMonth, rule_set_id) VALUES (?, ?, ?)", id,
                   maxPerMonth, ruleSet);
    }
    return id;
  }
  // A rule set with one rule; category 0: the family size.
  int64_t ruleSet(const char* name, int64_t category, int64_t perUnit) const {
    const int64_t set = world().exec("INSERT INTO `{s}`.limit_rule_sets (fbID, name) VALUES (?, ?)", fb, name);
    // The selector and category_id go together: a family_size rule leaves the category empty, a
    // category rule names one.
    world().exec(
        "INSERT INTO `{s}`.limit_rules (rule_set_id, kind, selector, category_id, per_unit_amount) "
        "VALUES (?, 'per_unit', ?, ?, ?)",
        set, category == 0 ? "family_size" : "category", category == 0 ? std::nullopt : std::optional<int64_t>(category),
        perUnit);
    return set;
  }
  // The field serves as both the category's name and its family_field, the household column that
  // the classic counts read. A minAge makes the category an age band starting at that age.
  int64_t category(const char* field, std::optional<int64_t> minAge = std::nullopt) const {
    return world().exec(
        "INSERT INTO `{s}`.point_categories (fb_id, name, family_field, min_age, active) VALUES (?, ?, ?, ?, 1)", fb,
        field, field, minAge);
  }
  // Counts lines that match both the Error level and the whole message; a message with anything
  // appended would not be counted.
  int errorLines(std::string_view message) const {
    int n = 0;
    for (const auto& l : capture_->Lines()) n += l.level == logging::Level::Error && l.message == message;
    return n;
  }

  int64_t fb = 0;
  std::shared_ptr<logging::Handler> previous_;
  std::shared_ptr<testutil::CapturingHandler> capture_;
};

TEST_F(CartCreation, NoLimitedItemsNoEntries) {
  auto [fam, member] = household();
  auto f = families::getFamilyByID_DB(fam);
  ASSERT_TRUE(f);
  std::vector<inventory::ItemGroup> groups;
  // With no limited item and no group the result is a success holding an empty map, so callers
  // need not treat it as an error.
  auto limits = carts::buildCartEffectiveLimits(logging::Context::Background(), fb, &*f, &groups);
  ASSERT_TRUE(limits) << limits.error().message;
  EXPECT_TRUE(limits->empty());
}

TEST_F(CartCreation, LimitsForTheHousehold) {
  auto [fam, member] = household();
  const int64_t children = category("children");
  const int64_t perChild = ruleSet("Per child", children, 3);
  const int64_t bySize = ruleSet("By size", 0, 2);
  const int64_t zero = ruleSet("Nothing", children, 0);
  // One item for each way a limit can come about: static only, static 0, a rule set over a static
  // 9, a rule set without a static number, a rule yielding 0, and a rule set id that has no row.
  const int64_t fixed = item(4), none = item(0), dynamic = item(9, perChild), sized = item(std::nullopt, bySize),
                nothing = item(1, zero), gone = item(5, 999999);
  auto f = families::getFamilyByID_DB(fam);
  ASSERT_TRUE(f);
  // buildCartEffectiveLimits rewrites these groups in place, whereas item limits come back in the
  // map.
  std::vector<inventory::ItemGroup> groups = {
      {.ID = 1, .HasLimit = true, .Limit = 8, .RuleSetID = perChild},
      {.ID = 2, .HasLimit = false, .Limit = 8, .RuleSetID = perChild},
      {.ID = 3, .HasLimit = true, .Limit = 8}};
  auto limits = carts::buildCartEffectiveLimits(logging::Context::Background(), fb, &*f, &groups);
  ASSERT_TRUE(limits) << limits.error().message;
  using L = carts::EffectiveLimit;
  // With one child, the per-child set gives 1 * 3 = 3 and replaces the static 9. A rule that
  // yields 0 is a real limit of nothing and keeps its entry. The set with no row falls back to the
  // static 5.
  const std::map<int64_t, L> want = {
      {fixed, L{.Limit = 4, .HasLimit = true}},
      {dynamic, L{.Limit = 3, .HasLimit = true, .IsDynamic = true, .RuleSetName = "Per child"}},
      {sized, L{.Limit = f->FamilySize * 2, .HasLimit = true, .IsDynamic = true, .RuleSetName = "By size"}},
      {nothing, L{.Limit = 0, .HasLimit = true, .IsDynamic = true, .RuleSetName = "Nothing"}},
      {gone, L{.Limit = 5, .HasLimit = true}},
  };
  EXPECT_EQ(*limits, want);
  // A static 0 means unlimited and leaves no entry, unlike the 0 that a rule set yields.
  EXPECT_FALSE(limits->contains(none));
  EXPECT_EQ(groups[0].Limit, 3);
  EXPECT_TRUE(groups[0].IsDynamic);
  EXPECT_EQ(groups[0].RuleSetName, "Per child");
  // For a group without a limit the flag wins over its rule set, and its leftover 8 is reset to 0.
  EXPECT_FALSE(groups[1].HasLimit);
  EXPECT_EQ(groups[1].Limit, 0);
  EXPECT_EQ(groups[2].Limit, 8);
  EXPECT_FALSE(groups[2].IsDynamic);
}

TEST_F(CartCreation, AgeGroupsWithoutAZeroBandFallBackToClassicCounts) {
  auto [fam, member] = household();
  world().exec("UPDATE `{s}`.foodbank SET require_member_dob = 1 WHERE id = ?", fb);
  // The only age band starts at 13, so no band begins at 0 and the age-group counts cannot be
  // derived even though the member has a date of birth.
  const int64_t teens = category("children", 13);
  world().exec("UPDATE `{s}`.members SET date_of_birth = '2015-01-01' WHERE id = ?", member);
  item(std::nullopt, ruleSet("Per teen", teens, 3));
  auto f = families::getFamilyByID_DB(fam);
  ASSERT_TRUE(f);
  // The groups pointer may be null when only item limits are wanted.
  auto limits = carts::buildCartEffectiveLimits(logging::Context::Background(), fb, &*f, nullptr);
  ASSERT_TRUE(limits) << limits.error().message;
  ASSERT_EQ(limits->size(), 1u);
  // The classic count of the category's family field: one child.
  EXPECT_EQ(limits->begin()->second.Limit, 3);
  // The fallback still returns a success, so the log line is its only outward sign; it must appear
  // once.
  EXPECT_EQ(errorLines("Failed to derive age-group counts for limit resolution; falling back to classic counts"), 1);
}

TEST_F(CartCreation, NewCartIsFinishedSavedAndReused) {
  auto [fam, member] = household();
  const int64_t fixed = item(4);
  world().exec("INSERT INTO `{s}`.itemGroups (fbID, Name, hasLimit, groupLimit) VALUES (?, 'Grains', 1, 6)", fb);
  appointments::Appointment appt;
  // No appointment row is inserted: the link on the cart is taken from this struct alone.
  appt.ID = 812;
  appt.DayCode = "T-14";
  auto made = carts::createCartForMemberLinked(logging::Context::Background(), fb, member, &appt);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->Created);
  auto cart = carts::GetCartByID(fb, made->GUID);
  ASSERT_TRUE(cart) << cart.error().message;
  EXPECT_EQ(cart->MemberID, member);
  EXPECT_EQ(cart->Status, carts::CartStatusShopping);
  EXPECT_FALSE(cart->OnlineOrder);
  EXPECT_FALSE(cart->VolunteerID);
  // A new cart's Items are unset, while its SpecialItemHistory further down is set but empty; the
  // two states are distinct.
  EXPECT_FALSE(cart->Items);
  EXPECT_EQ(cart->Bags, 0);
  EXPECT_EQ(cart->AppointmentID, 812);
  EXPECT_EQ(cart->AppointmentDayCode, "T-14");
  ASSERT_TRUE(cart->SpecialItemHistory);
  EXPECT_TRUE(cart->SpecialItemHistory->empty());
  ASSERT_TRUE(cart->ItemGroups);
  ASSERT_EQ(cart->ItemGroups->size(), 1u);
  EXPECT_EQ((*cart->ItemGroups)[0].Limit, 6);
  EXPECT_EQ(cart->EffectiveLimits.at(fixed).Limit, 4);
  ASSERT_TRUE(cart->Member && cart->Member->Family);
  EXPECT_EQ(cart->Member->Family->ID, fam);
  EXPECT_EQ(cart->Created, cart->LastUpdated);
  EXPECT_EQ(carts::getActiveCartHintForMember(fb, member), made->GUID);

  // The second call finds the member's open cart and reports Created as false. The open set is
  // checked as well, since a stray second entry would not show in the returned GUID.
  auto again = carts::createCartForMemberLinked(logging::Context::Background(), fb, member, nullptr);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(again->GUID, made->GUID);
  auto open = carts::GetCartIDsForFoodbank(fb);
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, std::vector<std::string>{made->GUID});

  // A deleted member gets no cart.
  world().exec("UPDATE `{s}`.members SET deleted_at = UTC_TIMESTAMP() WHERE id = ?", member);
  // The hint and the open-set entry go first; otherwise the call could hand back the existing cart
  // and never reach the check on the member.
  carts::clearActiveCartForMember(fb, member);
  (void)carts::RemoveCartIDFromFoodbank(fb, made->GUID);
  EXPECT_FALSE(carts::createCartForMemberLinked(logging::Context::Background(), fb, member, nullptr));
}

TEST_F(CartCreation, FinishingNeedsTheMember) {
  carts::Cart cart;
  // A default cart has no Member, and the precondition is reported as an error value.
  auto r = carts::finalizeNewCart(logging::Context::Background(), fb, cart);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cart member must be loaded before finalizing");
}

TEST_F(CartCreation, HeldCreationLockIsWaitedForAboutASecondThenSkipped) {
  auto [fam, member] = household();
  auto client = core::GetRedis();
  ASSERT_NE(client, nullptr);
  const std::string key = carts::cartCreationLockKey(fb, member);
  // The 15 s life outlasts the roughly one second of tries, so the lock cannot run out during the
  // wait and be won after all.
  ASSERT_TRUE(client->Set(key, "someone-else", {.ttl = 15s}));
  testsupport::PauseLog pauses;
  const auto started = std::chrono::steady_clock::now();
  auto made = carts::createCartForMemberLinked(logging::Context::Background(), fb, member, nullptr);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lock is best effort: failing to get it delays the creation but does not prevent it.
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->Created);
  // Ten tries 100 ms apart: a second of pauses asked for, and waited at least.
  EXPECT_EQ(pauses.taken(), testsupport::PauseLog::Pauses(10, 100ms));
  EXPECT_GE(waited, 1s);
  bool warned = false;
  for (const auto& l : capture_->Lines()) warned |= l.message == "Proceeding with cart creation without the per-member lock";
  EXPECT_TRUE(warned);
  // The other holder's lock is left as it was.
  EXPECT_EQ(client->Get(key).value_or(""), "someone-else");
  (void)client->Del({key});

  // A lock this process took is gone afterwards.
  carts::clearActiveCartForMember(fb, member);
  (void)carts::RemoveCartIDFromFoodbank(fb, made->GUID);
  // Checks with EXPECT inside the callback, because a fatal ASSERT returns void and this lambda
  // returns a Status.
  ASSERT_TRUE(carts::withCartCreationLock(logging::Context::Background(), fb, member, [&]() -> base::Status {
    EXPECT_TRUE(client->Get(key).has_value());
    return {};
  }));
  EXPECT_FALSE(client->Get(key).has_value());
}

TEST_F(CartCreation, ItemsLoadWithTheirFoodbankCheck) {
  const int64_t mine = item(3);
  const int64_t otherFB = world().foodbank();
  const int64_t theirs =
      world().exec("INSERT INTO `{s}`.items (fbID, name, pointValue) VALUES (?, 'Beans', 2)", otherFB);
  carts::Cart cart;
  cart.Items = std::vector<carts::ItemInCart>{{.ItemID = mine, .Qty = 2}};
  cart.RecoveryRemovedItems = {{.ItemID = mine, .Qty = 1}};
  ASSERT_TRUE(cart.LoadItems(fb));
  ASSERT_TRUE((*cart.Items)[0].Item);
  EXPECT_EQ((*cart.Items)[0].Item->Name, "Rice");
  EXPECT_EQ((*cart.Items)[0].Item->Limit, 3);
  EXPECT_TRUE(cart.RecoveryRemovedItems[0].Item.has_value());
  // Two of the 1-point item make 2.0; the recovery-removed line is loaded too but adds no points,
  // or the sum would be 3.
  EXPECT_EQ(cart.TotalPoints(), 2.0);

  cart.Items->push_back({.ItemID = theirs, .Qty = 1});
  auto refused = cart.LoadItems(fb);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), carts::ErrItemFoodbankRelation);
  EXPECT_EQ(refused.error().message, "item does not belong to fb");
  // A refusal is not rolled back: the line of the own food bank keeps its item, and only the
  // foreign one stays empty.
  EXPECT_TRUE((*cart.Items)[0].Item.has_value());
  EXPECT_FALSE((*cart.Items)[1].Item.has_value());
  // Without a food bank the item is read wherever it belongs.
  ASSERT_TRUE(cart.LoadItems());
  EXPECT_EQ((*cart.Items)[1].Item->Name, "Beans");
}

// A creation lock that vanishes between its set and its read-back is a lost try, not a Redis
// failure that would give up the lock altogether.
TEST_F(CartCreation, CreationLockVanishingIsALostTry) {
  auto client = core::GetRedis();
  ASSERT_NE(client, nullptr);
  // No such member row is needed, since the lock works on the key alone.
  const int64_t member = 424242;
  const std::string key = carts::cartCreationLockKey(fb, member);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // The thread uses its own client, so its sets and deletes reach Redis independently of the
    // calls under test.
    auto other = core::NewRedisClient(client->Options());
    while (!stop) {
      (void)other->Set(key, "someone-else", {.ttl = 15s});
      (void)other->Del({key});
    }
  });
  int ran = 0;
  // Repeated because hitting the gap between set and read-back is a matter of timing. The callback
  // must run once per call, whether or not the lock was won.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(carts::withCartCreationLock(logging::Context::Background(), fb, member, [&]() -> base::Status {
      ++ran;
      return {};
    }));
  }
  // The thread loops until it sees this flag, so it has to be set before the join.
  stop = true;
  churn.join();
  EXPECT_EQ(ran, 6);
  // A round may still lose its tries and go on without the lock; only the message for a Redis
  // failure must be absent.
  EXPECT_EQ(errorLines("Error acquiring cart creation lock; proceeding without it"), 0);
  (void)client->Del({key});
}

}  // namespace
