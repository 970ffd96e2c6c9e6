// Online orders on two instances of the server over one database and one Redis: two packing
// checkouts of one cart (also after a checkout whose cart write failed) make one order; a packing
// save meeting a cart writer fails and leaves no lock; the site's line writes racing a staff write
// never fail; two submits for a slot's last place and two carts for one appointment take it once;
// the site's cart events reach the other instance's streams; an expired cart is rebuilt alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "carts/cart.h"
#include "core/redis.h"
#include "orders/routes/internal_site.h"
#include "support/event_stream.h"
#include "support/fixture.h"
#include "support/server_process.h"

namespace {

using nlohmann::ordered_json;

class OnlineTwoInstances : public Packing {
 protected:
  static void SetUpTestSuite() {
    Packing::SetUpTestSuite();
    second_ = std::make_unique<testsupport::ServerProcess>(
        world().serverOptions({{"CLIENT_ORDER_INTERNAL_API_SECRET", kSiteSecret}}));
  }
  static void TearDownTestSuite() {
    second_.reset();
    Packing::TearDownTestSuite();
  }
  void SetUp() override {
    Packing::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(second_ && second_->ready()) << (second_ ? second_->stderrText() : "");
  }
  static uint16_t publicPort(int instance) { return instance == 0 ? world().port() : second_->publicPort(); }
  static uint16_t sitePort(int instance) {
    return instance == 0 ? world().server().internalAPIPort() : second_->internalAPIPort();
  }
  // f(instance) on both instances at once; the answers' statuses, sorted.
  template <class F>
  static std::vector<int> race(F f) {
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    auto one = std::async(std::launch::async, [&] {
      ready.wait();
      return f(0);
    });
    auto two = std::async(std::launch::async, [&] {
      ready.wait();
      return f(1);
    });
    go.set_value();
    std::vector<int> out{one.get(), two.get()};
    std::sort(out.begin(), out.end());
    return out;
  }
  // The cart's lines as "itemID:qty" in their order.
  std::string cartLines(const std::string& guid) const {
    std::string out;
    const ordered_json cart = stored(guid);
    for (const auto& l : cart["items"]) {
      out += fmt::format("{}{}:{}", out.empty() ? "" : " ", l["itemID"].get<int64_t>(), l["qty"].get<int64_t>());
    }
    return out;
  }

  // Two members' filled carts submitted at once, one on each instance, with the same extra keys;
  // the answers' statuses sorted, and their bodies by cart.
  struct Submits {
    std::vector<std::string> guids, bodies{2};
    std::vector<int> statuses;
  };
  Submits submitTwoAtOnce(const ordered_json& extra) {
    Submits s;
    std::vector<int64_t> members;
    for (int i = 0; i < 2; ++i) {
      members.push_back(member_ = member(family_));
      s.guids.push_back(filledCart());
    }
    s.statuses = race([&](int i) {
      ordered_json b = scope(members[i]);
      for (const auto& [k, v] : extra.items()) b[k] = v;
      auto res = call("POST", "/carts/" + s.guids[i] + "/submit", b, std::string("Bearer ") + kSiteSecret, sitePort(i));
      s.bodies[i] = res.body;
      return res.status;
    });
    return s;
  }

  static inline std::unique_ptr<testsupport::ServerProcess> second_;
};

TEST_F(OnlineTwoInstances, TwoPackingCheckoutsOfOneCartMakeOneOrder) {
  ASSERT_EQ(start(guid_).status, 200);
  ASSERT_EQ(record(guid_, {{"itemsPacked", {{{"itemID", rice_}, {"qty", 3}}}}}).status, 200);
  auto statuses = race([&](int i) { return checkout(guid_, publicPort(i)).status; });
  // The loser met the locks (500) or the packed cart (409).
  EXPECT_EQ(statuses[0], 204);
  EXPECT_TRUE(statuses[1] == 409 || statuses[1] == 500) << statuses[1];
  EXPECT_EQ(orders(guid_), 1);
  EXPECT_EQ(points(), 94);
  EXPECT_EQ(stock(), 47);

  // The cart write after the commit failed: the cart still reads "Packing In Progress". Checking it
  // out again, on both instances at once, finishes the cart without a second order.
  auto cart = stored(guid_);
  cart["status"] = 2;
  ASSERT_TRUE(core::GetRedis()->Do({"SET", fmt::format("foodbank:{{carts:{}}}:{}", fb_, guid_), cart.dump(), "KEEPTTL"}));
  world().exec("UPDATE `{s}`.online_orders SET pointHistoryID = NULL WHERE cart_guid = ?", guid_);
  statuses = race([&](int i) { return checkout(guid_, publicPort(i)).status; });
  EXPECT_EQ(statuses[0], 204);
  EXPECT_TRUE(statuses[1] == 409 || statuses[1] == 500) << statuses[1];
  EXPECT_EQ(orders(guid_), 1);
  EXPECT_EQ(given(guid_), "rice:3");
  EXPECT_EQ(packedRows(guid_), "rice:3");
  EXPECT_EQ(points(), 94);
  EXPECT_EQ(stock(), 47);
  EXPECT_EQ(stored(guid_)["status"], 3);
  EXPECT_EQ(mirrorRows(guid_, "pointHistoryID IS NOT NULL"), 1);
}

TEST_F(OnlineTwoInstances, ASaveMeetingACartWriterFailsAndLeavesNoLock) {
  ASSERT_EQ(start(guid_).status, 200);
  // A volunteer's cart write on the first instance holds the cart.
  const std::string cartLock = "foodbank:cartLocks:" + guid_;
  ASSERT_TRUE(core::GetRedis()->Do({"SET", cartLock, "77", "PX", "5000"}));
  const ordered_json body = {{"itemsPacked", {{{"itemID", rice_}, {"qty", 1}}}}};
  auto res = fixture::Client(publicPort(1), packer_.session).call("PUT", fmt::format("/api/{}/packing/{}", fb_, guid_), body);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_NE(second_->stdoutText().find("cart locked"), std::string::npos);
  EXPECT_FALSE(core::GetRedis()->Get("foodbank:packingListLocks:" + guid_));
  EXPECT_EQ(core::GetRedis()->Get(cartLock).value_or(""), "77");
  EXPECT_EQ(ordered_json::parse(packing("GET", guid_).body)["itemsPacked"], ordered_json::array());

  // Once the writer is done the save goes through.
  (void)core::GetRedis()->Del({cartLock});
  res = fixture::Client(publicPort(1), packer_.session).call("PUT", fmt::format("/api/{}/packing/{}", fb_, guid_), body);
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST_F(OnlineTwoInstances, SiteLineWritesRacingAStaffWriteNeverFail) {
  const fixture::Volunteer desk = staff({43, 45});
  const std::string guid = create();
  std::map<int, int> seen;
  for (int round = 1; round <= 12; ++round) {
    // Left alone for an hour, so that staff may write it too.
    auto idle = carts::GetCartByID(fb_, guid);
    ASSERT_TRUE(idle);
    idle->LastUpdated = base::Now() - std::chrono::hours(1);
    ASSERT_TRUE(idle->UpdateInRedis(fb_, guid));
    const std::string site = fmt::format("{}:{}", rice_, round), desks = fmt::format("{}:{}", beans_, round);
    int siteStatus = 0, deskStatus = 0;
    (void)race([&](int i) {
      if (i == 0) {
        ordered_json b = scope();
        b["items"] = {{{"itemID", rice_}, {"qty", round}}};
        siteStatus = call("PUT", "/carts/" + guid + "/items", b, std::string("Bearer ") + kSiteSecret, sitePort(0)).status;
        return siteStatus;
      }
      deskStatus = fixture::Client(publicPort(1), desk.session)
                       .call("PUT", fmt::format("/api/{}/cart/{}", fb_, guid),
                             ordered_json{{"items", {{{"itemID", beans_}, {"qty", round}}}}})
                       .status;
      return deskStatus;
    });
    ++seen[siteStatus];
    ++seen[deskStatus];
    EXPECT_TRUE(siteStatus == 200 || siteStatus == 409) << "round " << round << ": site " << siteStatus;
    EXPECT_TRUE(deskStatus == 204 || deskStatus == 409) << "round " << round << ": desk " << deskStatus;
    // The cart holds one writer's lines whole, and only a writer that was answered success.
    const std::string now = cartLines(guid);
    std::set<std::string> allowed;
    if (siteStatus == 200) allowed.insert(site);
    if (deskStatus == 204) allowed.insert(desks);
    if (allowed.empty()) continue;
    EXPECT_TRUE(allowed.contains(now)) << "round " << round << ": " << now;
  }
  for (const auto& [status, n] : seen) RecordProperty(fmt::format("status_{}", status), n);
}

TEST_F(OnlineTwoInstances, TwoSubmitsForASlotsLastPlaceBookItOnce) {
  settings("required", "never", std::nullopt);
  const auto day = std::chrono::floor<date::days>(std::chrono::system_clock::now()) + date::days(2);
  const auto start = std::chrono::sys_seconds(day) + std::chrono::hours(10);
  const ordered_json slot = {{"appointment_type_id", pickupType_}, {"scheduled_at_utc", date::format("%FT%TZ", start)}};
  auto [guids, bodies, statuses] = submitTwoAtOnce({{"new_slot", slot}});
  EXPECT_EQ(statuses, (std::vector<int>{200, 409})) << bodies[0] << " / " << bodies[1];
  int full = 0;
  for (const auto& b : bodies) {
    auto j = ordered_json::parse(b, nullptr, false);
    if (j.is_object() && j.value("error", "") == "slot_full") ++full;
  }
  EXPECT_EQ(full, 1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE foodbankID = ? AND scheduled_at = ?", fb_,
                          start),
            1);
  EXPECT_EQ(mirrorRows(guids[0], "status = 1") + mirrorRows(guids[1], "status = 1"), 1);
}

TEST_F(OnlineTwoInstances, TwoCartsTakingOneAppointmentLinkItOnce) {
  settings("optional", "never", std::nullopt);
  const int64_t appt = appointment(pickupType_, 1);
  auto [guids, bodies, statuses] = submitTwoAtOnce({{"fulfillment", "pickup"}, {"pickup_appointment_id", appt}});
  EXPECT_EQ(statuses, (std::vector<int>{200, 409})) << bodies[0] << " / " << bodies[1];
  const std::string linked = linkedCart(appt);
  EXPECT_TRUE(linked == guids[0] || linked == guids[1]) << linked;
  const std::string& loser = linked == guids[0] ? bodies[1] : bodies[0];
  EXPECT_EQ(loser, R"({"error":"appointment_already_linked"})");
  EXPECT_EQ(mirrorRows(linked, fmt::format("status = 1 AND appointmentID = {}", appt).c_str()), 1);
  EXPECT_EQ(mirrorRows(linked == guids[0] ? guids[1] : guids[0], "status = 1"), 0);
}

TEST_F(OnlineTwoInstances, SiteCartEventsReachTheOtherInstanceForHoldersOfGetCarts) {
  const fixture::Volunteer stranger = staff({63});
  testsupport::EventStream holder(publicPort(1), fb_, packer_.session);
  testsupport::EventStream other(publicPort(1), fb_, stranger.session);
  ASSERT_TRUE(holder.registered());
  ASSERT_TRUE(other.registered());
  const std::string guid = create();
  ordered_json b = scope();
  b["items"] = {{{"itemID", rice_}, {"qty", 1}}};
  ASSERT_EQ(call("PUT", "/carts/" + guid + "/items", b, std::string("Bearer ") + kSiteSecret, sitePort(0)).status, 200);
  EXPECT_TRUE(holder.waitFor("CartUpdate")) << holder.text();
  EXPECT_GE(holder.count(guid), 1u) << holder.text();
  EXPECT_EQ(other.count(guid), 0u) << other.text();
}

TEST_F(OnlineTwoInstances, BothInstancesRebuildAnExpiredOrderAlike) {
  const std::string key = fmt::format("foodbank:{{carts:{}}}:{}", fb_, guid_);
  const std::string before = cartLines(guid_);
  (void)core::GetRedis()->Del({key});
  std::vector<std::string> bodies(2);
  auto statuses = race([&](int i) {
    auto res = call("GET", "/carts/" + guid_ + query(), {}, std::string("Bearer ") + kSiteSecret, sitePort(i));
    bodies[i] = res.body;
    return res.status;
  });
  EXPECT_EQ(statuses, (std::vector<int>{200, 200})) << bodies[0] << " / " << bodies[1];
  for (const auto& body : bodies) {
    auto j = ordered_json::parse(body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << body;
    EXPECT_EQ(j["cartGUID"], guid_);
    EXPECT_EQ(j["status"], 1);
    EXPECT_EQ(j["items"].size(), 2u) << body;
  }
  EXPECT_EQ(cartLines(guid_), before);
  EXPECT_EQ(mirrorRows(guid_), 1);
  // The packing gate reads it on either instance too.
  EXPECT_EQ(packing("GET", guid_ + "/new", {}, nullptr, publicPort(1)).status, 200);
}

}  // namespace
