// Checkout: a volunteer-shopped cart becomes an order, once, and leaves the staff's open carts.
#include "carts/routes/checkout_http.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "base/background.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/fiber.h"
#include "carts/cart_locks.h"
#include "carts/cart_active_shopping_guard.h"
#include "carts/cart_checked_out.h"
#include "carts/cart_events.h"
#include "carts/cart_index.h"
#include "carts/cart_telemetry.h"
#include "carts/checkout_reservation_guard.h"
#include "core/redis.h"
#include "core/request_state.h"
#include "core/server_sent_events.h"
#include "families/family.h"
#include "families/ops/households.h"
#include "featureFlags/featureFlags.h"
#include "http/http.h"
#include "messaging/emails.h"
#include "observability/logging/logging.h"
#include "tags/family_tags.h"
#include "tags/engine/engine.h"

namespace carts {
namespace {

// Checks a cart out under its edit lock. checkoutCart_HTTP takes the lock and starts a
// LockRenewal, whose entry in the shared LockRenewer keeps the lock alive from a background
// thread. checkoutLocked then validates the cart, screens it for duplicates, has
// families::ProcessCart make the order and starts the receipt mail. Once the cart has passed
// validation, a WriteBack object stores it on each way out, and only a cart marked for removal
// leaves the open carts. That write must finish before the renewal stops and the lock is released.
constexpr std::chrono::seconds kCheckoutLockTTL{10};
// Renewed well inside its life, so that a checkout waiting on database locks keeps it.
constexpr std::chrono::seconds kCheckoutLockRenewEvery{3};

// Renews the cart locks of the checkouts in progress, each every kCheckoutLockRenewEvery, so that
// a checkout held up past its lock's life (by database locks) never lets a second checkout of the
// same cart in. One thread serves every checkout of the process.
class LockRenewer {
 public:
  using Clock = std::chrono::steady_clock;

  // Never destroyed: its thread waits for work for as long as the process runs.
  static LockRenewer& shared() {
    // Initialisation of a local static is thread-safe, so checkouts that arrive together share one
    // renewer. The detached thread keeps using this object, which is why it must not be destroyed
    // at exit.
    static auto* renewer = new LockRenewer();
    return *renewer;
  }

  // Returns the id that remove needs. Ids start at 1 and are not reused, which leaves 0 free to
  // mean that no renewal is running.
  uint64_t add(std::string guid, int64_t holder) {
    std::lock_guard lock(mu_);
    const uint64_t id = ++lastID_;
    // Read before the insert, since the map is never empty after it.
    const bool wasIdle = locks_.empty();
    locks_.emplace(id, Held{std::move(guid), holder, Clock::now() + kCheckoutLockRenewEvery});
    if (!started_) {
      // Set under the mutex, so only one thread is ever started. The new thread waits for the same
      // mutex and finds the entry just added.
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    // A new lock is never due before those already held: the thread's wait only needs cutting
    // short when it was waiting for none.
    if (wasIdle) cv_.notify_one();
    return id;
  }

  // No renewal of the lock runs once this returns.
  void remove(uint64_t id) {
    std::unique_lock lock(mu_);
    // Erased first, so the thread cannot pick this lock again. If its renewal is not running at
    // this moment, nothing is left to wait for.
    locks_.erase(id);
    if (renewing_ != id) return;
    // The mutex is not recursive and the callback below locks it again; the renewal thread also
    // needs it to report that it has finished.
    lock.unlock();
    // The renewal is in the middle of its Redis call: waited for off the loop.
    base::fiber::Blocking([this, id] {
      std::unique_lock wait(mu_);
      // Tests for a different id, not for 0, because the thread may already be renewing another
      // lock by the time this waiter wakes.
      renewed_.wait(wait, [this, id] { return renewing_ != id; });
    });
  }

 private:
  struct Held {
    std::string guid;
    int64_t holder = 0;
    Clock::time_point next;
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (locks_.empty()) {
        // Waking proves nothing by itself, so the loop goes back and checks the map again.
        cv_.wait(lock);
        continue;
      }
      auto due = std::ranges::min_element(locks_, {}, [](const auto& kv) { return kv.second.next; });
      // A copy: the entry may go while the thread waits.
      const Clock::time_point next = due->second.next;
      if (Clock::now() < next) {
        // The entry may have been removed during the wait, so the earliest due lock is looked up
        // afresh instead of being renewed at once.
        cv_.wait_until(lock, next);
        continue;
      }
      const uint64_t id = due->first;
      // Copied because remove can erase the entry while the mutex is released for the Redis call.
      const Held held = due->second;
      // Must be set before the unlock: otherwise remove could see no renewal running and return
      // while one is about to start.
      renewing_ = id;
      lock.unlock();
      // A failure is logged and the entry stays, so it is tried again 3 seconds later. With quick
      // calls the attempts fall at about 3, 6 and 9 seconds, which lets two fail in a row within
      // the 10-second life.
      if (auto r = renewCartLock(held.guid, held.holder, kCheckoutLockTTL); !r) {
        logging::Warn(logging::Context::Background(), "Could not renew the checkout's cart lock", "error", r.error(),
                      "cartID", held.guid);
      }
      lock.lock();
      renewing_ = 0;
      // Looked up again because the entry may be gone by now. The next time counts from the end of
      // this renewal, so a slow call delays the following one.
      if (auto it = locks_.find(id); it != locks_.end()) it->second.next = Clock::now() + kCheckoutLockRenewEvery;
      renewed_.notify_all();
    }
  }

  // Guards the map, the id counter, the running id and the started flag; it is not held during the
  // Redis call, so adding a checkout does not wait for the network.
  std::mutex mu_;
  std::condition_variable cv_;        // a lock added while none were held
  std::condition_variable renewed_;   // a renewal finished
  std::map<uint64_t, Held> locks_;
  uint64_t lastID_ = 0;
  uint64_t renewing_ = 0;  // the lock whose renewal runs now, 0 for none
  bool started_ = false;
};

// Keeps the checkout's cart lock renewed for as long as it lives.
class LockRenewal {
 public:
  LockRenewal(std::string guid, int64_t holder) : id_(LockRenewer::shared().add(std::move(guid), holder)) {}
  // A copy would carry the same id, and the first of the two to be destroyed would end the renewal
  // for both.
  LockRenewal(const LockRenewal&) = delete;
  LockRenewal& operator=(const LockRenewal&) = delete;
  // Blocks until a running renewal has finished, so none can extend the lock after the caller
  // releases it.
  ~LockRenewal() { LockRenewer::shared().remove(id_); }

 private:
  uint64_t id_;
};

// The cart as the confirmed-duplicate log line shows it: no personal data of the member.
nlohmann::ordered_json reducedCart(const Cart& cart) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!cart.CartGUID.empty()) j["cartGUID"] = cart.CartGUID;
  j["memberID"] = cart.MemberID;
  if (cart.Member && cart.Member->FamilyID != 0) j["familyID"] = cart.Member->FamilyID;
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  if (cart.Items) {
    for (const auto& l : *cart.Items) items.push_back({{"itemID", l.ItemID}, {"qty", l.Qty}});
  }
  j["items"] = std::move(items);
  j["bags"] = cart.Bags;
  if (cart.VolunteerID) j["volunteerID"] = *cart.VolunteerID;
  // The whole cart is serialised only to take the two time fields from it; the rest, with the
  // member's details, is dropped.
  nlohmann::ordered_json full = cart;  // the stored time forms
  j["created"] = full["created"];
  if (full.contains("firstItemAddedAt")) j["firstItemAddedAt"] = full["firstItemAddedAt"];
  j["onlineOrder"] = cart.OnlineOrder;
  j["status"] = cart.Status;
  if (cart.WeightOverrideKG) j["weightOverrideKG"] = *cart.WeightOverrideKG;
  return j;
}

bool hasNegativeLine(const Cart& cart) {
  if (!cart.Items) return false;
  for (const auto& l : *cart.Items) {
    // Only quantities below 0 count; a line of 0 passes.
    if (l.Qty < 0) return true;
  }
  return false;
}

// What the checkout does after its order was decided: write the cart back, and when it produced an
// order (now or earlier) retire it from the open carts. Runs before the lock release and before the
// answer leaves.
struct WriteBack {
  http::Context& c;
  int64_t fbID;
  const std::string& guid;
  Cart& cart;
  int64_t volunteerID;
  // The volunteer on the cart before checkoutLocked overwrites it with the one checking out; the
  // removal record and the third-party audit need the earlier value.
  std::optional<int64_t> shopper;
  // Stays false on a failure, so the cart is written back but remains open for another attempt.
  bool remove = false;

  ~WriteBack() {
    const auto& ctx = c.Ctx();
    // A destructor has no way to report failure and the answer is already chosen, so errors here
    // are logged and the next step still runs.
    if (auto st = cart.UpdateInRedis(fbID, guid); !st) logging::Error(ctx, "Error updating redis cart!", "error", st.error());
    if (!remove) {
      logging::Info(ctx, "Cart not removed from redis", "cart_id", guid, "status", cart.Status);
      return;
    }
    // Has to follow the write, which sets the key's expiry anew and would undo the shorter one.
    if (auto st = cart.AdjustExpireTime(fbID, guid, cartCheckedOutTTL); !st) {
      logging::Error(ctx, "Error adjusting redis cart expire", "error", st.error());
    }
    if (auto st = RemoveCartIDFromFoodbank(fbID, guid); !st) {
      logging::Error(ctx, "Error removing cart id from foodbank", "error", st.error());
    }
    clearActiveCartForMember(fbID, cart.MemberID);
    recordCartRemovalWithShopper(ctx, kRemovalCheckout, fbID, &cart, guid, volunteerID, shopper);
  }
};

// Steps 4 to 20, under the cart lock.
void checkoutLocked(http::Context& c, int64_t fbID, const std::string& guid, int64_t volID) {
  // Read under the lock, so a checkout that comes after a finished one sees the cart as that one
  // stored it.
  auto got = GetCartByID(fbID, guid);
  if (!got) {
    if (core::IsNil(got.error())) return respondCartGone(c, fbID, guid);
    logging::Error(c.Ctx(), "Error getting cart by id", "error", got.error());
    return c.AbortWithStatus(400);
  }
  Cart& cart = *got;
  if (ensureCartRestoredForAction(c, fbID, guid, cart)) return;

  auto belongs = families::verifyMemberBelongsToFB_DB(cart.MemberID, fbID, /*includeDeleted=*/false);
  if (!belongs) {
    logging::Error(c.Ctx(), "Error checking to see if member belongs to foodbank", "error", belongs.error());
    return c.AbortWithStatus(500);
  }
  if (!*belongs) {
    logging::Warn(c.Ctx(), "Member does not belong to foodbank", "member_id", cart.MemberID, "foodbank_id", fbID);
    return c.AbortWithStatus(403);
  }
  if (cart.FoodbankInitiatedReorder) {
    logging::Warn(c.Ctx(), "Attempted direct checkout of a reorder cart — must use packing list flow", "cart_guid",
                  guid);
    return c.AbortWithStatus(400);
  }
  // A repeated checkout ends here with 208 and never reaches ProcessCart, so it makes no second
  // order.
  if (cart.Submitted) return respondCartCheckedOut(c, 208, fbID, guid, cart);
  if (!cart.CanVolunteerEdit()) {
    logging::Warn(c.Ctx(), "Cart cannot be checked out by volunteer due to status", "status", cart.Status);
    return c.AbortWithStatus(409);
  }
  if (guardActivelyShoppedCart(c, "check out", fbID, guid, cart, volID)) return;

  if (auto st = cart.LoadItems(fbID); !st) {
    if (st.error().Is(ErrItemFoodbankRelation.kind)) {
      logging::Warn(c.Ctx(), "Item does not belong to foodbank", "foodbank_id", fbID);
      return c.AbortWithStatus(403);
    }
    logging::Error(c.Ctx(), "Error loading items", "error", st.error());
    return c.AbortWithStatus(500);
  }
  // A negative quantity would credit the household points and put stock back: refused before
  // anything is written.
  if (hasNegativeLine(cart)) {
    logging::Warn(c.Ctx(), "Cart has a line with a negative quantity; refusing checkout", "cartID", guid);
    return c.AbortWithStatus(400);
  }

  // Placed after the refusals, so none of those returns writes the cart. From here on each return
  // does, including the error returns.
  WriteBack back{c, fbID, guid, cart, volID, cart.VolunteerID};

  if (auto st = cart.LoadMemeber(); !st) {
    logging::Error(c.Ctx(), "Error loading member from cart", "error", st.error());
    return c.AbortWithStatus(500);
  }
  const int64_t familyID = cart.Member->FamilyID;
  auto dup = checkForDuplicateCart(fbID, familyID, cart);
  if (!dup) {
    logging::Error(c.Ctx(), "Error checking for duplicate cart", "error", dup.error());
    return c.AbortWithStatus(500);
  }
  if (dup->confidence != NotDuplicate) {
    // The check may report a duplicate without a prior order. The id is then 0, the audit message
    // shows 0 and no order reference is added.
    const int64_t priorID = dup->prior ? dup->prior->ID : 0;
    std::vector<auditLog::EntityRef> refs{{"member", cart.MemberID}, {"family", familyID}};
    if (priorID != 0) refs.push_back({"order", priorID});
    const std::string message = fmt::format("Second checkout for member {} (family {}): {} of prior order {}",
                                            cart.MemberID, familyID, String(dup->confidence), priorID);
    if (auto st = auditLog::RecordActionWithRefs(message, "DUPLICATE_CART", volID, fbID, c.ClientIP(), nullptr, refs);
        !st) {
      logging::Error(c.Ctx(), "Error writing duplicate-cart audit log", "error", st.error());
    }
    // Only a confirmed duplicate stops here: the cart is marked submitted and retired, but no
    // order is made. A possible duplicate leaves its audit entry and goes on as a normal checkout.
    if (dup->confidence == ConfirmedDuplicate) {
      cart.Submitted = true;
      cart.Status = CartStatusPackingComplete;
      back.remove = true;
      std::string reduced;
      try {
        // dump throws on a string that is not valid UTF-8. The exception is caught so that a log
        // line cannot break the checkout; the warning then carries an empty cart.
        reduced = reducedCart(cart).dump();
      } catch (const std::exception& e) {
        logging::Error(c.Ctx(), "Error marshaling confirmed-duplicate cart for logging", "error",
                       logging::ErrorValue{e.what()});
      }
      logging::Warn(c.Ctx(), "Confirmed duplicate cart skipped", "cart", reduced, "prior_order_id", priorID);
      return c.AbortWithStatus(208);
    }
    logging::Warn(c.Ctx(), "Possible duplicate cart proceeding as new checkout", "prior_order_id", priorID);
  }

  auto family = families::getFamilyByID_DB(familyID);
  if (!family) {
    logging::Error(c.Ctx(), "Error getting family from DB", "error", family.error());
    return c.AbortWithStatus(500);
  }
  // Set only after the write-back object took its copy of the earlier volunteer.
  cart.VolunteerID = volID;
  clearWeightOverrideIfFeatureDisabled(c, cart);
  // Only the exact text "true" confirms; a missing parameter or "1" does not.
  cart.ConfirmPartnerDemotion = c.Query("confirm_partner_demotion") == "true";

  auto done = families::ProcessCart(*family, cart, nullptr, nullptr);
  if (!done) {
    // The helper has answered when it returns true. The cart was not marked for removal, so the
    // client can repeat the checkout with the confirmation parameter.
    if (abortIfPartnerDemotionConfirmationRequired(c, done.error(), cart.PendingDemotionWarnings)) return;
    logging::Error(c.Ctx(), "Error processing cart", "error", done.error());
    return c.AbortWithStatus(500);
  }

  tags::runAutoTagEvaluation(c.Ctx(), fbID, done->historyID);
  tags::notifyFamilyChangedAsync(fbID, {family->ID});
  {
    // The receipt reads its own copy: the request goes on changing the cart.
    auto copy = std::make_shared<Cart>(cart);
    auto household = std::make_shared<families::Family>(*family);
    const double before = done->pointsBefore, after = done->pointsAfter;
    base::Go("cart-receipt", [copy, household, before, after] { SendEmailReceipt(*copy, *household, before, after); });
  }
  // These fields are set only after ProcessCart succeeded, and before the return, because the
  // write-back stores whatever the cart holds at that point.
  back.remove = true;
  cart.Submitted = true;
  cart.Status = CartStatusPackingComplete;
  // Takes the shopper from the write-back object, since the cart now names the volunteer who
  // checks out.
  auditThirdPartyCheckout(c, fbID, cart, back.shopper, volID);
  sendCartNotification(fbID, kEventCartDeleted, guid);
  c.Status(202);
}

}  // namespace

void checkoutCart_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string guid = c.Param("cartID");
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  const int64_t volID = volunteer->ID;

  auto lock = tryAcquireCartLock(guid, volID, kCheckoutLockTTL);
  if (!lock) {
    logging::Error(c.Ctx(), "Error locking cart for checkout", "error", lock.error());
    return c.AbortWithStatus(500);
  }
  // A lock held by someone else is a normal outcome and gives 409; only a failed lock call gives
  // 500.
  if (!lock->acquired) {
    logging::Warn(c.Ctx(), "Failed to lock cart for checkout, lock held by another user", "locked_by_user_id",
                  lock->holder, "cartID", guid);
    return c.AbortWithStatus(409);
  }
  // Destroyed in reverse: the renewal stops, then the lock goes (after the write-back inside).
  CartLockRelease release(guid, volID);
  LockRenewal renewal(guid, volID);
  checkoutLocked(c, fbID, guid, volID);
}

void SendEmailReceipt(Cart& cart, const families::Family& family, double pointsBefore, double pointsAfter) {
  // The cart is taken by non-const reference because the member may have to be loaded into it
  // here.
  if (!cart.Member) {
    if (auto st = cart.LoadMemeber(); !st) {
      FB_PLAIN("Error sending email receipt. Failed to load member. Error {}", st.error().message);
      return;
    }
  }
  const families::Member& m = *cart.Member;
  if (!m.EmailAlerts) {
    FB_PLAIN("Skipping email receipt for {}, email alerts disabled", m.FirstName);
    return;
  }
  // An address made only of whitespace counts as not set, as does an empty one.
  const auto blank = m.Email.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
  if (blank) {
    FB_PLAIN("Skipping email receipt for {}, email not set", m.FirstName);
    return;
  }
  messaging::EmailReceipt r;
  r.FirstName = m.FirstName;
  r.LastName = families::ResolvedLastName(m, &family);
  r.Date = base::Now();
  r.PointsBefore = pointsBefore;
  r.PointsAfter = pointsAfter;
  // A balance that goes from 50 to 38.5 is shown as 11.5 points spent.
  r.PointsSpent = pointsBefore - pointsAfter;
  r.Items = cart.Items ? nlohmann::ordered_json(*cart.Items) : nlohmann::ordered_json::array();
  if (auto st = messaging::sendEmailReceipt(r, m.Email); !st) {
    FB_PLAIN("Error sending email receipt. Error {}", st.error().message);
  }
}

void auditThirdPartyCheckout(http::Context& c, int64_t fbID, const Cart& cart, std::optional<int64_t> shopper,
                             int64_t checkoutVolunteerID) {
  // Nothing is recorded when the cart names no shopper or when the shopper checks out their own
  // cart.
  if (!shopper || *shopper == checkoutVolunteerID) return;
  // Rounded to the nearest second, so 89.6 seconds is reported as 90. It relies on running before
  // the cart's time of change is touched.
  const auto since = std::chrono::round<std::chrono::seconds>(base::Now() - cart.LastUpdated);
  logging::Warn(c.Ctx(), "Cart checked out by someone other than the shopper", "cartID", cart.CartGUID, "foodbank_id",
                fbID, "shopper_volunteer_id", *shopper, "checkout_volunteer_id", checkoutVolunteerID, "member_id",
                cart.MemberID, "seconds_since_update", static_cast<int64_t>(since.count()));
  const size_t lines = cart.Items ? cart.Items->size() : 0;
  const std::string message =
      fmt::format("Checked out cart {} for member {}, shopped by volunteer {}: {} item(s), last scanned {} ago",
                  cart.CartGUID, cart.MemberID, *shopper, lines, base::FormatDuration(since));
  if (auto st = auditLog::RecordActionWithRefs(message, "THIRD_PARTY_CHECKOUT", checkoutVolunteerID, fbID,
                                               c.ClientIP(), nullptr, {{"member", cart.MemberID}, {"volunteer", *shopper}});
      !st) {
    logging::Error(c.Ctx(), "Error writing third-party-checkout audit log", "error", st.error(), "cartID",
                   cart.CartGUID);
  }
}

void clearWeightOverrideIfFeatureDisabled(const http::Context& c, Cart& cart) {
  if (!cart.WeightOverrideKG) return;
  // Only a flag value of 1 keeps the override. It has to be cleared before ProcessCart, which
  // receives this same cart, and the write-back then stores it without the override.
  if (featureFlags::GetFeatureFlagValueForRequest(c, "weightOverrideEnabled").value == 1) return;
  logging::Warn(c.Ctx(), "Weight override set on cart but feature flag is disabled at checkout; clearing override",
                "cart_guid", cart.CartGUID);
  cart.WeightOverrideKG.reset();
}

}  // namespace carts
