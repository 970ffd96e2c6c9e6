// The cart record's JSON form and derived state, and the store against the real local Redis on the
// single node and on the 3-master cluster: lives (by PTTL), new GUIDs, listings with one MGET,
// expired and deleted entries, the member lookup, soft delete and restore.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/random.h"
#include "base/rfc3339.h"
#include "carts/cart.h"
#include "carts/cart_index.h"
#include "carts/cart_telemetry.h"
#include "core/redis.h"
#include "families/family.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/process_redis.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// The result is dereferenced unchecked, so only pass literals that parse as RFC 3339.
base::TimePoint at(const char* text) { return *base::ParseRFC3339Nano(text); }

// ordered_json keeps keys in the order they were written, so comparing this list checks field
// order as well as presence.
std::vector<std::string> keysOf(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(CartRecord, FreshCartWritesNullsAndLeavesOutTheUnset) {
  carts::Cart c;
  c.MemberID = 5;
  c.Created = at("2026-03-04T15:22:10.123456789Z");
  c.LastUpdated = at("2026-03-04T15:22:10Z");
  const json j = c;
  // The comparison is exact. Three unset lists are written as null, while unset fields such as
  // cartGUID, member and submitted have no key at all.
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"memberID", "items", "bags", "SpecialItemHistory", "created",
                                                 "onlineOrder", "status", "lastUpdated", "itemGroups"}));
  EXPECT_TRUE(j["items"].is_null());
  EXPECT_TRUE(j["SpecialItemHistory"].is_null());
  EXPECT_TRUE(j["itemGroups"].is_null());
  // All nine fraction digits survive, and a time on a whole second is written without a fraction.
  EXPECT_EQ(j["created"], "2026-03-04T15:22:10.123456789Z");
  EXPECT_EQ(j["lastUpdated"], "2026-03-04T15:22:10Z");
  EXPECT_EQ(j["onlineOrder"], false);
}

TEST(CartRecord, EveryFieldInItsOrderAndBackAgain) {
  carts::Cart c;
  c.CartGUID = "0b6c3c1e-2a59-4b8e-9a43-2f3c8e4f7a10";
  c.MemberID = 5;
  c.Member = std::make_shared<families::Member>();
  c.Member->ID = 5;
  c.Member->FirstName = "Ann";
  c.Member->FamilyID = 9;
  c.Member->Family = std::make_shared<families::Family>();
  c.Member->Family->ID = 9;
  c.Member->Family->LastName = "Home";
  inventory::Item rice{.ID = 11, .FbID = 3, .Name = "Rice", .PointValue = 2.5, .Limit = 4, .HasLimit = true};
  rice.IsDynamic = true;
  rice.RuleSetName = "Family size";
  // One line carries its item and the other does not, so both JSON shapes of a line are covered.
  c.Items = std::vector<carts::ItemInCart>{{.ItemID = 11, .Item = rice, .Qty = 2}, {.ItemID = 12, .Qty = 1}};
  c.Bags = 2;
  c.SpecialItemHistory = std::vector<inventory::SpecialItemHistory>{{.ItemID = 11, .FamilyID = 9, .UnixTime = 100, .Qty = 1}};
  c.VolunteerID = 77;
  c.Submitted = true;
  c.Created = at("2026-03-04T15:22:10.5Z");
  c.FirstItemAddedAt = at("2026-03-04T15:23:00Z");
  c.OnlineOrder = true;
  c.FoodbankInitiatedReorder = true;
  c.Status = carts::CartStatusPacking;
  c.LastUpdated = at("2026-03-04T15:24:00.000000001Z");
  inventory::ItemGroup grains{.ID = 4, .FoodBankID = 3, .Name = "Grains", .HasLimit = true, .Limit = 6};
  grains.IsDynamic = true;
  grains.RuleSetName = "Size";
  c.ItemGroups = std::vector<inventory::ItemGroup>{grains};
  c.WeightOverrideKG = 12.5;
  c.DeletedAt = 1700000000;
  c.DeletedByVolunteerID = 78;
  c.RecoveredFromOrderID = 501;
  // The first tag has no Value and its "value" key is left out below. The second has one, next to
  // an empty colour.
  c.FamilyTags = {{.TagID = 1, .Name = "Vegan", .Color = "#0f0"}, {.TagID = 2, .Name = "Size", .Color = "", .Value = "4"}};
  c.RecoveryRemovedItems = {{.ItemID = 13, .Qty = 3}};
  // The map is keyed by item ID, and JSON turns the keys into strings: 11 becomes "11". The second
  // entry leaves out the dynamic flag and rule set name, which then must not be written.
  c.EffectiveLimits = {{11, {.Limit = 4, .HasLimit = true, .IsDynamic = true, .RuleSetName = "Family size"}},
                       {120, {.Limit = 2, .HasLimit = true}}};
  c.AppointmentID = 60;
  c.AppointmentDayCode = "A12";
  c.Fulfillment = "pickup";

  const json j = c;
  EXPECT_EQ(keysOf(j),
            (std::vector<std::string>{"cartGUID", "memberID", "member", "items", "bags", "SpecialItemHistory",
                                      "volunteerID", "submitted", "created", "firstItemAddedAt", "onlineOrder",
                                      "foodbankInitiatedReorder", "status", "lastUpdated", "itemGroups",
                                      "weightOverrideKG", "deletedAt", "deletedByVolunteerID", "recoveredFromOrderID",
                                      "familyTags", "recoveryRemovedItems", "effectiveLimits", "appointmentID",
                                      "appointmentDayCode", "fulfillment"}));
  EXPECT_EQ(keysOf(j["items"][0]), (std::vector<std::string>{"itemID", "item", "qty", "point_history_id"}));
  // An item that is not loaded has no "item" key, but point_history_id is written even when unset.
  EXPECT_EQ(keysOf(j["items"][1]), (std::vector<std::string>{"itemID", "qty", "point_history_id"}));
  EXPECT_EQ(j["SpecialItemHistory"][0], (json{{"itemID", 11}, {"familyID", 9}, {"unixTime", 100}, {"qty", 1}}));
  EXPECT_EQ(j["familyTags"][0], (json{{"tagID", 1}, {"name", "Vegan"}, {"color", "#0f0"}}));
  EXPECT_EQ(j["familyTags"][1]["value"], "4");
  EXPECT_EQ(j["effectiveLimits"].dump(),
            R"({"11":{"limit":4,"has_limit":true,"is_dynamic":true,"rule_set_name":"Family size"},"120":{"limit":2,"has_limit":true}})");
  EXPECT_EQ(j["member"]["Family"]["lastName"], "Home");
  EXPECT_EQ(j["items"][0]["item"]["is_dynamic"], true);
  EXPECT_EQ(j["created"], "2026-03-04T15:22:10.5Z");

  // Back again: the same document.
  const carts::Cart back = j.get<carts::Cart>();
  // Comparing the dumps catches a field that is written but not read back, since it would be
  // missing from the second document.
  EXPECT_EQ(json(back).dump(), j.dump());
  // The time ends in a single nanosecond, so any rounding on the way through JSON would show here.
  EXPECT_EQ(back.LastUpdated, c.LastUpdated);
  ASSERT_TRUE(back.Member && back.Member->Family);
  EXPECT_EQ(back.Member->Family->LastName, "Home");

  // Response copies only.
  carts::Cart listed = c;
  // These two fields are set on a copy, so the key list checked above stays that of the stored
  // record.
  listed.Appointment = carts::AppointmentSummaryForCart{.ID = 60, .DayCode = "A12", .Kind = "order_pickup", .Status = "scheduled"};
  listed.NotYetDue = true;
  const json lj = listed;
  EXPECT_EQ(keysOf(lj["appointment"]),
            (std::vector<std::string>{"id", "day_code", "scheduled_at_local", "kind", "colour", "status", "local_date",
                                      "scheduled_at_utc", "pickup_appointment_cancelled"}));
  // Unlike a tag's unset value, an unset appointment colour is written as null, so readers can
  // count on the key.
  EXPECT_TRUE(lj["appointment"]["colour"].is_null());
  EXPECT_EQ(lj["not_yet_due"], true);
}

TEST(CartRecord, UndecodableDocumentsAreErrors) {
  // Each text is bad in one way: a time that does not parse, a limit key that is not a number, an
  // array in place of the object, and a text item ID.
  for (const char* text : {R"({"created":"yesterday"})", R"({"effectiveLimits":{"x":{"limit":1}}})", R"([1])",
                           R"({"items":[{"itemID":"one"}]})"}) {
    carts::Cart c;
    // The decoder returns an optional error, so holding a value means that decoding failed.
    EXPECT_TRUE(core::redis_detail::DecodeJSONInto(text, c).has_value()) << text;
  }
}

TEST(CartRecord, DerivedState) {
  struct Case {
    bool online;
    int64_t status;
    std::chrono::minutes sinceUpdate;
    bool deleted;
    bool volunteerEdit, clientEdit;
  };
  // An online cart in status 0 is closed to volunteers 29 minutes after its last update and open
  // to them at 31. The client can edit in statuses 0 and 1. In statuses 3 to 6 neither can, while
  // the in-person cart in status 5 stays open to volunteers.
  const Case cases[] = {
      {true, 0, 29min, false, false, true},  {true, 0, 31min, false, true, true},  {true, 1, 0min, false, true, true},
      {true, 2, 0min, false, true, false},   {true, 3, 0min, false, false, false}, {true, 4, 0min, false, false, false},
      {true, 5, 0min, false, false, false},  {true, 6, 0min, false, false, false}, {true, 7, 0min, false, true, false},
      {true, -1, 0min, false, true, false},  {false, 5, 0min, false, true, false}, {false, 0, 0min, true, true, false},
  };
  for (const auto& c : cases) {
    carts::Cart cart;
    cart.OnlineOrder = c.online;
    cart.Status = c.status;
    // The age is counted back from the current time. The two ages sit a minute either side of the
    // half hour, so a slow run does not change the result.
    cart.LastUpdated = base::Now() - c.sinceUpdate;
    if (c.deleted) cart.DeletedAt = 1;
    EXPECT_EQ(cart.CanVolunteerEdit(), c.volunteerEdit) << c.online << " " << c.status << " " << c.sinceUpdate.count();
    EXPECT_EQ(cart.CanClientEdit(), c.clientEdit) << c.online << " " << c.status << " " << c.deleted;
  }

  // Status 6 has no text of its own and reads the same as a status outside the range, although the
  // table above shows it blocking volunteer edits.
  const std::pair<int64_t, const char*> texts[] = {{0, "Shopping In Progress"}, {1, "Order Submitted"},
                                                   {2, "Packing In Progress"},  {3, "Order Packed"},
                                                   {4, "Out of Delivery"},      {5, "Ready For Pickup"},
                                                   {6, "Unknown"},              {-1, "Unknown"}};
  for (const auto& [status, text] : texts) {
    carts::Cart cart;
    cart.Status = status;
    EXPECT_EQ(cart.GetStatusString(), text);
  }

  // The type is a sum: an online order adds 1 and a reorder started by the food bank adds 10, so
  // both together give 11.
  const std::tuple<bool, bool, int64_t> types[] = {{false, false, 0}, {true, false, 1}, {false, true, 10}, {true, true, 11}};
  for (const auto& [online, reorder, want] : types) {
    carts::Cart cart;
    cart.OnlineOrder = online;
    cart.FoodbankInitiatedReorder = reorder;
    EXPECT_EQ(cart.GetOrderType(), want);
  }

  carts::Cart cart;
  // With Items unset the total is 0.
  EXPECT_EQ(cart.TotalPoints(), 0);
  cart.Items = std::vector<carts::ItemInCart>{{.ItemID = 1, .Qty = 3},
                                              {.ItemID = 2, .Item = inventory::Item{.ID = 2, .PointValue = 1.5}, .Qty = 2}};
  // The first line has no loaded item, so its quantity of 3 adds nothing. The second gives 2 × 1.5
  // = 3.0. Items must therefore be loaded before the total means anything.
  EXPECT_EQ(cart.TotalPoints(), 3.0);
}

TEST(CartRecord, EffectiveLimitsCopiedOntoLoadedItems) {
  carts::Cart cart;
  cart.Items = std::vector<carts::ItemInCart>{
      {.ItemID = 1, .Item = inventory::Item{.ID = 1, .Limit = 9, .HasLimit = true}},
      {.ItemID = 2, .Item = inventory::Item{.ID = 2, .Limit = 9, .HasLimit = true}},
      {.ItemID = 3}};
  cart.RecoveryRemovedItems = {{.ItemID = 1, .Item = inventory::Item{.ID = 1}}};
  // An empty map changes nothing.
  cart.applyEffectiveLimitsToItems();
  // The item keeps the limit it was loaded with as long as the cart has no effective limits.
  EXPECT_EQ((*cart.Items)[0].Item->Limit, 9);

  // The map covers item 1 only. A limit of 0 with HasLimit set means that none may be taken, which
  // is not the same as having no limit.
  cart.EffectiveLimits = {{1, {.Limit = 0, .HasLimit = true, .IsDynamic = true, .RuleSetName = "Size"}}};
  cart.applyEffectiveLimitsToItems();
  const auto& one = *(*cart.Items)[0].Item;
  EXPECT_EQ(one.Limit, 0);
  EXPECT_TRUE(one.HasLimit);
  EXPECT_TRUE(one.IsDynamic);
  EXPECT_EQ(one.RuleSetName, "Size");
  const auto& two = *(*cart.Items)[1].Item;
  // Item 2 is absent from a map that is not empty, so its own limit of 9 is cleared. Whoever fills
  // the map must list every item that has a limit, or the others become unlimited.
  EXPECT_EQ(two.Limit, 0);
  EXPECT_FALSE(two.HasLimit);
  // A line without a loaded item is passed over, and no item is made up for it.
  EXPECT_FALSE((*cart.Items)[2].Item.has_value());
  // The lines removed in recovery get the same treatment as the cart's own lines.
  EXPECT_TRUE(cart.RecoveryRemovedItems[0].Item->IsDynamic);
}

// Runs each test once per Redis layout, with the parameter choosing the cluster. Tests share the
// server, so each works under its own random food bank ID, and TearDown deletes only the keys it
// can name: the two sets, the hints of members 1 to 3 and the carts in guids_.
class CartStoreTest : public ::testing::TestWithParam<bool> {
 protected:
  // Opened once for the suite, before any test saves a cart.
  static void SetUpTestSuite() { ASSERT_TRUE(base::OpenRandomSource("/dev/urandom")); }
  void SetUp() override {
    if (!redis_.Use(GetParam())) GTEST_SKIP() << "test Redis not configured";
    client_ = core::GetRedis();
    // Gives an ID from 900'000'000 to 989'999'999, so that runs are unlikely to meet in the same
    // keys.
    fb_ = 900'000'000 + static_cast<int64_t>(std::random_device{}() % 90'000'000);
    // The handler is global to the process, so the old one is kept for TearDown to put back.
    previous_ = logging::DefaultHandler();
    capture_ = std::make_shared<testutil::CapturingHandler>();
    logging::SetDefaultHandler(capture_);
  }
  void TearDown() override {
    // Both checks matter after a skip, when neither the handler nor the client was set.
    if (previous_) logging::SetDefaultHandler(previous_);
    if (!client_) return;
    std::vector<std::string> keys = {carts::activeCartIndexKey(fb_), carts::deletedCartIndexKey(fb_)};
    // A test that saves for a member other than 1, 2 or 3 must add that member here, or its hint
    // key stays behind.
    for (int64_t m : {1, 2, 3}) keys.push_back(carts::memberCartIndexKey(fb_, m));
    for (const auto& g : guids_) keys.push_back(carts::cartKey(fb_, g));
    // Keys are deleted one by one, because a Redis cluster refuses a single DEL over keys in
    // different slots.
    for (const auto& k : keys) (void)client_->Del({k});
  }
  // A new open cart of the member; its member is attached so that saving reads no database.
  std::string save(int64_t member, std::function<void(carts::Cart&)> edit = {}) {
    carts::Cart c;
    c.MemberID = member;
    c.Member = std::make_shared<families::Member>();
    c.Member->ID = member;
    // Gives each member a separate family: member 2 is in family 42.
    c.Member->FamilyID = 40 + member;
    c.Created = c.LastUpdated = base::Now();
    // The edit runs last before the write, so it can override any of the defaults above.
    if (edit) edit(c);
    auto guid = c.SaveToRedis(fb_);
    EXPECT_TRUE(guid) << guid.error().message;
    if (!guid) return "";
    // A cart that is not recorded here is not deleted by TearDown. Tests that call SaveToRedis
    // themselves have to add the GUID.
    guids_.push_back(*guid);
    return *guid;
  }
  int64_t pttl(const std::string& key) {
    // Passing the key through KEYS lets a cluster client find the node that holds it. Redis
    // answers in milliseconds, with -1 for a key without expiry and -2 for a missing key; -100
    // stands for a failed call.
    auto r = client_->Eval("return redis.call('PTTL', KEYS[1])", {key}, {});
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->integer : -100;
  }
  std::set<std::string> openIDs() {
    // Reads the open-cart set itself, without looking at the records, so expired and deleted carts
    // show up until they are taken out.
    auto ids = carts::GetCartIDsForFoodbank(fb_);
    EXPECT_TRUE(ids);
    return ids ? std::set<std::string>(ids->begin(), ids->end()) : std::set<std::string>{};
  }
  // Background pruning is detached: wait until the set holds `want`.
  bool eventually(std::function<bool()> done) { return testsupport::eventually(done, 10ms); }
  std::vector<std::string> listed() {
    auto carts = carts::GetCartsForFoodbankNew(fb_);
    EXPECT_TRUE(carts) << carts.error().message;
    std::vector<std::string> out;
    if (carts) {
      for (const auto& c : *carts) out.push_back(c.CartGUID);
    }
    // Sorted, so tests compare which carts are listed and not their order.
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::ProcessRedis redis_;
  std::shared_ptr<core::RedisClient> client_;
  int64_t fb_ = 0;
  std::vector<std::string> guids_;
  std::shared_ptr<logging::Handler> previous_;
  std::shared_ptr<testutil::CapturingHandler> capture_;
};

TEST_P(CartStoreTest, SaveDrawsANewGUIDEveryTimeAndLivesADay) {
  carts::Cart c;
  c.MemberID = 1;
  c.Member = std::make_shared<families::Member>();
  c.Member->ID = 1;
  // A GUID already on the cart is not reused: both saves below replace it.
  c.CartGUID = "given";
  auto first = c.SaveToRedis(fb_);
  ASSERT_TRUE(first) << first.error().message;
  guids_.push_back(*first);
  auto second = c.SaveToRedis(fb_);
  ASSERT_TRUE(second);
  guids_.push_back(*second);
  EXPECT_NE(*first, "given");
  EXPECT_NE(*first, *second);
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(first->size(), 36u);
  // The cart object carries the GUID of its latest save. The first record stays in Redis, and both
  // are in the open set.
  EXPECT_EQ(c.CartGUID, *second);
  EXPECT_EQ(openIDs(), (std::set<std::string>{*first, *second}));
  for (const auto& g : {*first, *second}) {
    const int64_t left = pttl(carts::cartKey(fb_, g));
    // A day is 86'400'000 ms. The 5 s of slack covers the time between the save and this read.
    EXPECT_GT(left, 86'400'000 - 5'000);
    EXPECT_LE(left, 86'400'000);
  }
  auto read = carts::GetCartByID(fb_, *second);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->CartGUID, *second);
  EXPECT_EQ(read->MemberID, 1);

  // A full write renews the day; an expiry change sets it.
  ASSERT_TRUE(client_->Expire(carts::cartKey(fb_, *second), 10s));
  // The life was cut to 10 s just before, so nearly a day left can only come from this write.
  ASSERT_TRUE(read->UpdateInRedis(fb_, *second));
  EXPECT_GT(pttl(carts::cartKey(fb_, *second)), 86'400'000 - 5'000);
  ASSERT_TRUE(read->AdjustExpireTime(fb_, *second, carts::cartCheckedOutTTL));
  EXPECT_LE(pttl(carts::cartKey(fb_, *second)), 120'000);

  auto missing = carts::GetCartByID(fb_, "no-such-cart");
  ASSERT_FALSE(missing);
  // A missing cart is reported as the nil error, which callers can tell from a failing Redis.
  EXPECT_TRUE(core::IsNil(missing.error()));
}

TEST_P(CartStoreTest, ListingReadsAllCartsInOneMGETAndPrunesExpiredOnes) {
  // An empty open-cart set sends no MGET.
  std::atomic<int> mgets{0};
  // The observer may be called from other threads, hence the atomic counter.
  core::SetRedisCommandObserver([&](const core::RedisCommandEvent& e) {
    if (e.name == "mget") ++mgets;
  });
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(mgets.load(), 0);

  const std::string a = save(1), b = save(2), gone = save(3);
  // Saving puts the cart in the open set even though it is marked deleted, so the listing has to
  // filter it by its record.
  const std::string deleted = save(3, [](carts::Cart& c) { c.DeletedAt = base::NowUnix(); });
  // Deleting the record while its GUID stays in the set imitates a cart whose life ran out.
  ASSERT_TRUE(client_->Del({carts::cartKey(fb_, gone)}));
  std::vector<std::string> want = {a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed(), want);
  // Four GUIDs are in the set, one of them without a record, and still a single MGET is sent.
  EXPECT_EQ(mgets.load(), 1);
  // The observer refers to the local counter, so it must be removed before the test returns.
  core::SetRedisCommandObserver(nullptr);

  // The expired one was recorded as a natural removal and leaves the set; the deleted one stays.
  int removals = 0;
  for (const auto& l : capture_->Lines()) {
    if (l.message != "cart removed from active view") continue;
    ++removals;
    EXPECT_EQ(l.Text("removal_reason"), "natural_ttl");
    EXPECT_EQ(l.Text("cart_guid"), gone);
    // The record is gone, so only the GUID from the set is known, and the other values are logged
    // as 0.
    EXPECT_EQ(l.Int("member_id"), 0);
    EXPECT_EQ(l.Int("item_count"), 0);
    EXPECT_EQ(l.Int("volunteer_id"), 0);
  }
  EXPECT_EQ(removals, 1);
  // The listing returns before the pruning is done, so the set has to be polled.
  EXPECT_TRUE(eventually([&] { return !openIDs().contains(gone); }));
  EXPECT_EQ(openIDs(), (std::set<std::string>{a, b, deleted}));
}

TEST_P(CartStoreTest, OneUndecodableCartFailsTheListings) {
  // A good cart sits beside the bad one, which shows that the listing fails as a whole and does
  // not return the part it could read.
  save(1);
  const std::string bad = save(2);
  ASSERT_TRUE(client_->Set(carts::cartKey(fb_, bad), R"({"created":"soon"})"));
  EXPECT_FALSE(carts::GetCartsForFoodbankNew(fb_));
  // The same record is put in the deleted set, so the other listing meets it too.
  ASSERT_TRUE(carts::addDeletedCartIDForFoodbank(fb_, bad));
  EXPECT_FALSE(carts::GetDeletedCartsForFoodbank(fb_));
}

TEST_P(CartStoreTest, MemberLookupTrustsOnlyAGoodHint) {
  auto none = carts::GetCartForMemeber(fb_, 1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::IsNil(none.error()));

  const std::string submitted = save(1, [](carts::Cart& c) { c.Submitted = true; });
  const std::string open = save(1);
  // The hint names a cart of the right member that is already submitted, so the lookup has to turn
  // it down and search.
  carts::setActiveCartForMember(fb_, 1, submitted);
  auto found = carts::GetCartForMemeber(fb_, 1);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, open);
  // The lookup also repairs the hint, so the next one can go straight to the open cart.
  EXPECT_EQ(carts::getActiveCartHintForMember(fb_, 1), open);

  // A hint naming another member's cart, or a gone cart, is cleared and the listing decides.
  const std::string other = save(2);
  carts::setActiveCartForMember(fb_, 1, other);
  EXPECT_EQ(carts::GetCartForMemeber(fb_, 1).value_or(""), open);
  carts::setActiveCartForMember(fb_, 1, "gone");
  EXPECT_EQ(carts::GetCartForMemeber(fb_, 1).value_or(""), open);

  // Only submitted or deleted carts: none.
  carts::setActiveCartForMember(fb_, 3, "");
  save(3, [](carts::Cart& c) { c.Submitted = true; });
  // The member does have a cart in the open set, but a submitted one does not count, and the
  // answer is the same nil error as for no cart at all.
  auto nothing = carts::GetCartForMemeber(fb_, 3);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(core::IsNil(nothing.error()));
}

TEST_P(CartStoreTest, SoftDeleteAndRestoreKeepTheRemainingLife) {
  const std::string guid = save(1);
  carts::setActiveCartForMember(fb_, 1, guid);
  // As if written 23 hours ago: an hour left, less only the time the steps below take.
  const auto expired = std::chrono::steady_clock::now();
  // Taken before the expiry is set, so it can serve as the earliest start of the hour in the check
  // on the expiries below.
  const int64_t expiredUnix = base::NowUnix();
  ASSERT_TRUE(client_->Expire(carts::cartKey(fb_, guid), 1h));
  ASSERT_TRUE(carts::SoftDeleteCart(fb_, guid, 77));
  const int64_t left = pttl(carts::cartKey(fb_, guid));
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - expired);
  // The clock was started before the expiry, so the measured time is at least what Redis has
  // counted off. If 40 ms passed, at least 3'599'959 ms must be left, with 1 ms allowed for
  // rounding.
  EXPECT_GE(left, 3'600'000 - since.count() - 1);
  // Had the delete written the record with a fresh life, close to a day would be left here.
  EXPECT_LE(left, 3'600'000);
  auto c = carts::GetCartByID(fb_, guid);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->IsDeleted());
  EXPECT_EQ(c->DeletedByVolunteerID, 77);
  // A soft delete touches more than the record: the GUID moves from the open set to the deleted
  // set, and the member's hint is cleared so that lookups do not land on it.
  EXPECT_FALSE(openIDs().contains(guid));
  EXPECT_EQ(carts::getActiveCartHintForMember(fb_, 1), "");
  auto deleted = carts::GetDeletedCartsForFoodbank(fb_);
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_EQ((*deleted)[0].CartGUID, guid);

  auto expiries = carts::GetDeletedCartExpiries(fb_, {guid, "gone"});
  ASSERT_TRUE(expiries) << expiries.error().message;
  // The GUID without a record is left out of the map, so callers must not expect an entry for each
  // one they ask about.
  ASSERT_EQ(expiries->size(), 1u);
  // The key's end, an hour after the expiry was set, to the second (the clock and the time to
  // live are each cut to whole seconds before they are added).
  EXPECT_GE(expiries->at(guid), expiredUnix + 3600 - 2);
  EXPECT_LE(expiries->at(guid), base::NowUnix() + 3600);
  auto empty = carts::GetDeletedCartExpiries(fb_, {});
  // Asking about no carts succeeds with an empty map.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(carts::RestoreCart(fb_, guid));
  // Restoring does not grant a new day either: what is left of the hour still applies.
  EXPECT_LE(pttl(carts::cartKey(fb_, guid)), 3'600'000);
  EXPECT_TRUE(openIDs().contains(guid));
  // The restore undoes each step of the delete, and the member's hint points at the cart again.
  EXPECT_EQ(carts::getActiveCartHintForMember(fb_, 1), guid);
  auto restored = carts::GetCartByID(fb_, guid);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->IsDeleted());
  EXPECT_FALSE(restored->DeletedByVolunteerID);
  // The GUID has to leave the deleted set as well, or the cart would be named in both sets.
  auto none = carts::getDeletedCartIDsForFoodbank(fb_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(CartStoreTest, RestoreStepsAsideForTheMembersOtherCart) {
  const std::string old = save(1);
  ASSERT_TRUE(carts::SoftDeleteCart(fb_, old, 77));
  // Saved after the delete, so this is the member's one open cart when the restore is tried.
  const std::string current = save(1);
  auto copy = carts::GetCartByID(fb_, old);
  ASSERT_TRUE(copy);
  auto conflict = carts::restoreDeletedCart(fb_, old, *copy);
  // A conflict is not an error: the call succeeds and hands back the GUID of the member's other
  // cart. Callers must look at the value, not just at success.
  ASSERT_TRUE(conflict) << conflict.error().message;
  EXPECT_EQ(*conflict, current);
  // Nothing changes on a conflict: the caller's copy, the stored record and the open set are all
  // as before.
  EXPECT_TRUE(copy->IsDeleted());
  EXPECT_TRUE(carts::GetCartByID(fb_, old)->IsDeleted());
  EXPECT_FALSE(openIDs().contains(old));

  // Once the other cart is gone, the restore goes through and clears the caller's copy too.
  ASSERT_TRUE(carts::RemoveCartIDFromFoodbank(fb_, current));
  // The other cart is known in two places, the open set and the member's hint, so both are cleared
  // before the second try.
  carts::clearActiveCartForMember(fb_, 1);
  auto ok = carts::restoreDeletedCart(fb_, old, *copy);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "");
  EXPECT_FALSE(copy->IsDeleted());
  EXPECT_TRUE(openIDs().contains(old));
}

// The parameter becomes a word in the test name, so a failure shows which layout it came from.
INSTANTIATE_TEST_SUITE_P(Nodes, CartStoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "cluster" : "single"; });

}  // namespace

namespace {

// Removal and line-write telemetry: one log line each with the keys in order, whatever is given.
class CartTelemetry : public testutil::LogCaptureTest {};

TEST_F(CartTelemetry, RemovalsWithAndWithoutCartOrShopper) {
  carts::Cart cart;
  cart.CartGUID = "cart-guid";
  cart.MemberID = 8;
  cart.Items = std::vector<carts::ItemInCart>{{.ItemID = 1}, {.ItemID = 2}};
  struct Case {
    const char* name;
    const carts::Cart* cart;
    std::string guid;
    int64_t volunteer;
    std::optional<int64_t> shopper;
    std::string wantGUID;
    int64_t member, items, shopperID;
    bool thirdParty;
  };
  // An empty GUID falls back to the cart's own. The third-party flag needs a shopper who differs
  // from the volunteer: volunteer 6 with shopper 5 sets it, 5 with 5 does not, and without a
  // shopper the ID is logged as 0 and the flag is false.
  const Case cases[] = {
      {"cart's own GUID", &cart, "", 5, std::nullopt, "cart-guid", 8, 2, 0, false},
      {"neither", nullptr, "", 0, std::nullopt, "", 0, 0, 0, false},
      {"expired listing entry", nullptr, "gone", 0, std::nullopt, "gone", 0, 0, 0, false},
      {"checkout by the shopper", &cart, "", 5, 5, "cart-guid", 8, 2, 5, false},
      {"checkout by another", &cart, "", 6, 5, "cart-guid", 8, 2, 5, true},
  };
  for (const auto& c : cases) {
    const size_t before = capture_->Lines().size();
    carts::recordCartRemovalWithShopper(logging::Context::Background(), carts::kRemovalCheckout, 3, c.cart, c.guid,
                                        c.volunteer, c.shopper);
    const auto lines = capture_->Lines();
    // Exactly one line per call, checked before its content so that an older line is not mistaken
    // for the new one.
    ASSERT_EQ(lines.size(), before + 1) << c.name;
    const auto& l = lines.back();
    EXPECT_EQ(l.message, "cart removed from active view");
    // The full key list is expected in every case, so a missing cart or shopper shows as 0, an
    // empty text or false and not as an absent key.
    EXPECT_EQ(l.Keys(), (std::vector<std::string>{"removal_reason", "foodbank_id", "cart_guid", "member_id",
                                                   "item_count", "volunteer_id", "shopper_volunteer_id", "third_party"}));
    EXPECT_EQ(l.Text("cart_guid"), c.wantGUID) << c.name;
    EXPECT_EQ(l.Int("member_id"), c.member) << c.name;
    EXPECT_EQ(l.Int("item_count"), c.items) << c.name;
    EXPECT_EQ(l.Int("shopper_volunteer_id"), c.shopperID) << c.name;
    ASSERT_NE(l.Find("third_party"), nullptr);
    EXPECT_EQ(std::get<bool>(*l.Find("third_party")), c.thirdParty) << c.name;
  }
}

TEST_F(CartTelemetry, LineWritesWarnOnlyWhenACartIsEmptied) {
  carts::Cart recovered;
  recovered.MemberID = 4;
  recovered.RecoveredFromOrderID = 90;
  struct Case {
    int64_t before, after;
    logging::Level level;
    const char* message;
  };
  // Only the step from some lines to none warns. A write that leaves an empty cart empty stays at
  // Info.
  const Case cases[] = {{3, 0, logging::Level::Warn, "cart emptied by item write"},
                        {0, 0, logging::Level::Info, "cart items written"},
                        {3, 2, logging::Level::Info, "cart items written"},
                        {0, 2, logging::Level::Info, "cart items written"}};
  for (const auto& c : cases) {
    carts::recordCartItemWrite(logging::Context::Background(), 3, "g", &recovered, c.before, c.after, 7);
    const auto l = capture_->Lines().back();
    EXPECT_EQ(l.level, c.level) << c.before << "->" << c.after;
    EXPECT_EQ(l.message, c.message);
    EXPECT_EQ(l.Keys(), (std::vector<std::string>{"foodbank_id", "cart_guid", "member_id", "prior_item_count",
                                                   "new_item_count", "item_count_delta", "volunteer_id",
                                                   "is_recovery_cart"}));
    // The change is signed: going from 3 lines to 0 is logged as -3.
    EXPECT_EQ(l.Int("item_count_delta"), c.after - c.before);
    // The cart counts as recovered because RecoveredFromOrderID is set.
    EXPECT_EQ(std::get<bool>(*l.Find("is_recovery_cart")), true);
  }
  // Without a cart the line is still written, with member 0 and the recovery flag false.
  carts::recordCartItemWrite(logging::Context::Background(), 3, "g", nullptr, 1, 1, 7);
  EXPECT_EQ(capture_->Lines().back().Int("member_id"), 0);
  EXPECT_EQ(std::get<bool>(*capture_->Lines().back().Find("is_recovery_cart")), false);
}

}  // namespace
