// The packing list record against the real Redis: its JSON form, the two-key lock against cart
// writers and other saves, what a save carries over from its snapshot, deletion with a reset, and
// checkout preparation refusing a null packed line.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/random.h"
#include "carts/cart.h"
#include "carts/cart_index.h"
#include "carts/cart_locks.h"
#include "core/redis.h"
#include "orders/lists/online_mirror.h"
#include "orders/lists/packing_list.h"
#include "orders/lists/online_world.h"
#include "support/fixture.h"

namespace {

using json = nlohmann::ordered_json;

// Each test starts from a submitted cart with one line of 2 rice, already stored in Redis. It then
// takes a packing list through creation, saving, deletion or checkout preparation and reads the
// cart back to see what reached it.
class PackingListRecord : public onlinetest::OnlineOrdersWorld {
 protected:
  void SetUp() override {
    OnlineOrdersWorld::SetUp();
    // A skip or fatal failure in the base SetUp() leaves just that function, so it is checked here
    // before ids are used that would still be 0.
    if (IsSkipped() || HasFatalFailure()) return;
    carts::Cart c;
    c.MemberID = member_;
    c.OnlineOrder = true;
    c.Status = carts::CartStatusSubmitted;
    c.Created = c.LastUpdated = base::Now();
    c.Items = std::vector<carts::ItemInCart>{{.ItemID = rice_, .Qty = 2}};
    auto guid = c.SaveToRedis(fb_);
    ASSERT_TRUE(guid);
    guid_ = *guid;
  }
  // Tells only whether there is a value, not whose it is; where the owner of a lock matters, the
  // test reads the value itself.
  bool exists(const std::string& key) const { return static_cast<bool>(core::GetRedis()->Get(key)); }

  std::string guid_;
};

TEST_F(PackingListRecord, ANewListIsWrittenWithAnEmptyArrayAndReadsBack) {
  auto [list, st] = orders::CreatePackingList(guid_, fb_);
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_TRUE(list.Cart);
  // An empty list is written as [] rather than null, and a packer that was not set leaves no
  // packerID key.
  json j = list;
  EXPECT_EQ(j["itemsPacked"], json::array());
  EXPECT_FALSE(j.contains("packerID"));
  ASSERT_TRUE(list.Save(fb_));
  auto back = orders::GetPackingListByID(fb_, guid_);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->CartGUID, guid_);
  ASSERT_TRUE(back->ItemsPacked);
  EXPECT_TRUE(back->ItemsPacked->empty());
  auto ttl = core::GetRedis()->Do({"TTL", orders::packingListKey(fb_, guid_)});
  ASSERT_TRUE(ttl);
  // TTL answers in seconds, with -1 for a key without expiry and -2 for no key, so the bound also
  // proves that the list was given an expiry.
  EXPECT_GT(ttl->integer, 86000);
  EXPECT_FALSE(exists(orders::packingListLockKey(guid_)));
  EXPECT_FALSE(exists(carts::cartLockKey(guid_)));
  auto missing = orders::GetPackingListByID(fb_, "no-such-cart");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::IsNil(missing.error()));
}

TEST_F(PackingListRecord, ASaveAgainstACartWriterOrAnotherSaveWritesNothingAndLeavesNoLock) {
  auto [list, st] = orders::CreatePackingList(guid_, fb_);
  ASSERT_TRUE(st);
  // Changed before the refused saves, so that a write slipping past a lock would show as a cart in
  // packing.
  list.Cart->Status = carts::CartStatusPacking;
  // A cart writer (a volunteer) holds the cart.
  ASSERT_TRUE(core::GetRedis()->Do({"SET", carts::cartLockKey(guid_), "77", "PX", "5000"}));
  auto saved = list.Save(fb_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "cart locked");
  // Refused on the cart's lock, the save may not keep the list's. The value 77 must also survive,
  // because that lock belongs to the other writer.
  EXPECT_FALSE(exists(orders::packingListLockKey(guid_)));
  EXPECT_EQ(core::GetRedis()->Get(carts::cartLockKey(guid_)).value_or(""), "77");
  EXPECT_FALSE(exists(orders::packingListKey(fb_, guid_)));
  EXPECT_EQ(carts::GetCartByID(fb_, guid_)->Status, carts::CartStatusSubmitted);
  (void)core::GetRedis()->Del({carts::cartLockKey(guid_)});

  // Another save holds the packing list.
  ASSERT_TRUE(core::GetRedis()->Do({"SET", orders::packingListLockKey(guid_), "1", "PX", "5000"}));
  saved = list.Save(fb_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "packing list locked");
  // The same holds the other way round: refused on the list's lock, the save leaves no lock on the
  // cart.
  EXPECT_FALSE(exists(carts::cartLockKey(guid_)));
  (void)core::GetRedis()->Del({orders::packingListLockKey(guid_)});

  // One after the other both succeed.
  ASSERT_TRUE(list.Save(fb_));
  // This second save would be refused if the first had kept either lock.
  ASSERT_TRUE(list.Save(fb_));
  EXPECT_EQ(carts::GetCartByID(fb_, guid_)->Status, carts::CartStatusPacking);
}

TEST_F(PackingListRecord, ASaveTakesOnlyStatusAndFirstItemTimeFromItsSnapshot) {
  auto [list, st] = orders::CreatePackingList(guid_, fb_);
  ASSERT_TRUE(st);
  const auto first = base::Now() - std::chrono::hours(1);
  list.Cart->Status = carts::CartStatusPacking;
  list.Cart->FirstItemAddedAt = first;
  // The snapshot now differs from the stored cart in four ways: status, first-item time, no lines
  // and 9 bags. Just the first two may reach Redis.
  list.Cart->Items->clear();
  list.Cart->Bags = 9;
  // Meanwhile the cart's lines changed.
  carts::Cart live = *carts::GetCartByID(fb_, guid_);
  // The live cart now has two lines while the snapshot has none, so writing the whole snapshot
  // back would lose both.
  live.Items->push_back({.ItemID = rice_, .Qty = 1});
  ASSERT_TRUE(live.UpdateInRedis(fb_, guid_));

  ASSERT_TRUE(list.Save(fb_));
  carts::Cart after = *carts::GetCartByID(fb_, guid_);
  EXPECT_EQ(after.Status, carts::CartStatusPacking);
  EXPECT_EQ(after.FirstItemAddedAt, first);
  EXPECT_EQ(after.Items->size(), 2u);
  EXPECT_EQ(after.Bags, 0);
  // A live cart with its own first-item time keeps it.
  list.Cart->FirstItemAddedAt = first - std::chrono::hours(1);
  // The snapshot now says two hours ago and the live cart one hour ago. The live time wins, since
  // a save fills in this field only where the cart has none.
  ASSERT_TRUE(list.Save(fb_));
  EXPECT_EQ(carts::GetCartByID(fb_, guid_)->FirstItemAddedAt, first);
}

TEST_F(PackingListRecord, DeletingWithAResetSubmitsTheCartAgainAndTheListExpires) {
  auto [list, st] = orders::CreatePackingList(guid_, fb_);
  ASSERT_TRUE(st);
  list.Cart->Status = carts::CartStatusPacking;
  ASSERT_TRUE(list.Save(fb_));
  ASSERT_TRUE(list.Delete(fb_, /*resetStatus=*/true));
  EXPECT_EQ(carts::GetCartByID(fb_, guid_)->Status, carts::CartStatusSubmitted);
  // Deletion lets the list run out instead of removing it at once, so the test waits before it
  // looks for the key.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(exists(orders::packingListKey(fb_, guid_)));
}

TEST_F(PackingListRecord, CheckoutPreparationLoadsThePackerAndRefusesEmptyOrForeignLines) {
  auto [list, st] = orders::CreatePackingList(guid_, fb_);
  ASSERT_TRUE(st);
  list.ItemsPacked->push_back(carts::ItemInCart{.ItemID = rice_, .Qty = 2});
  ASSERT_TRUE(list.PrepCartForCheckout(fb_));
  // No packer is set yet, so the cart's volunteer stays 0.
  EXPECT_EQ(list.Cart->VolunteerID, 0);
  ASSERT_TRUE((*list.ItemsPacked)[0]->Item);
  EXPECT_EQ((*list.ItemsPacked)[0]->Item->Name, "Rice");
  ASSERT_TRUE(list.Cart->Member && list.Cart->Member->Family);

  // A null entry, as a client may send, is refused rather than dereferenced.
  auto parsed = json::parse(R"({"cartGUID":")" + guid_ + R"(","itemsPacked":[null],"lastUpdate":"2027-01-01T00:00:00Z"})")
                    .get<orders::PackingList>();
  ASSERT_TRUE(parsed.ItemsPacked);
  // Parsing keeps the null as an entry, and writing gives it back as null; the refusal therefore
  // has to come from the preparation.
  ASSERT_EQ(parsed.ItemsPacked->size(), 1u);
  EXPECT_EQ(json(parsed)["itemsPacked"], json::array({nullptr}));
  auto refused = parsed.PrepCartForCheckout(fb_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, orders::ErrPackedLineMissing.message);

  const int64_t otherFB = world().foodbank();
  const int64_t foreign = world().exec("INSERT INTO `{s}`.items (fbID, name, pointValue) VALUES (?, 'Far', 1)", otherFB);
  list.ItemsPacked->push_back(carts::ItemInCart{.ItemID = foreign, .Qty = 1});
  list.PackerID = 12;
  auto foreignRefused = list.PrepCartForCheckout(fb_);
  ASSERT_FALSE(foreignRefused);
  EXPECT_EQ(foreignRefused.error().message, "item does not belong to fb");
  // The packer is copied to the cart before the foreign line is refused, so a failed preparation
  // can leave the cart object changed.
  EXPECT_EQ(list.Cart->VolunteerID, 12);
}

}  // namespace
