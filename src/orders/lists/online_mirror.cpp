// The online order mirror: written after every rewrite of an online or reorder cart and at submit,
// and read back to rebuild such a cart once its Redis key has expired.
#include "orders/lists/online_mirror.h"

#include "carts/cart_locks.h"
#include "orders/online_orders.h"

#include <unordered_map>

#include "appointments/appointment.h"
#include "appointments/appointment_magic_link.h"
#include "carts/cart_index.h"
#include "core/redis.h"
#include "families/family.h"
#include "inventory/inventory.h"
#include "observability/logging/logging.h"

namespace orders {
namespace {

// The loaded member's household, else the live member's, else 0.
int64_t resolveCartFamilyID(const carts::Cart& c) {
  // A member already on the cart saves the database read; one without a household falls through to
  // the lookup by MemberID.
  if (c.Member && c.Member->FamilyID > 0) return c.Member->FamilyID;
  if (c.MemberID > 0) {
    // A lookup that yields no member ends in 0, so the mirror row is still written, with familyID
    // 0.
    auto m = families::getMemberByID_DB(c.MemberID, /*includeDeleted=*/false);
    if (m) return m->FamilyID;
  }
  return 0;
}

// The threshold itself counts: a cart first mirrored at exactly CartStatusPacking gets a
// packing_started_at of now, while one below it gets NULL.
std::optional<base::TimePoint> stampAt(int64_t status, int64_t threshold, base::TimePoint now) {
  if (status >= threshold) return now;
  return std::nullopt;
}

std::optional<int64_t> memberOrNull(const carts::Cart& c) { return c.MemberID; }

std::optional<std::string> storedFulfillment(const carts::Cart& c) {
  if (IsValidFulfillment(c.Fulfillment)) return c.Fulfillment;
  return std::nullopt;
}

}  // namespace

bool NeedsDurableOrder(const carts::Cart& c) { return c.OnlineOrder || c.FoodbankInitiatedReorder; }

// The row, the delete and the line inserts stand or fall together only when q is a transaction, as
// it is from PersistSubmittedOrderTx. After an error, undoing the earlier statements is up to the
// owner of q.
base::Status UpsertOnlineOrder(database::execQuerier& q, int64_t fbID, const carts::Cart& cart) {
  const int64_t family = resolveCartFamilyID(cart);
  const base::TimePoint now = base::Now();
  const bool reorder = cart.FoodbankInitiatedReorder;
  // The update list leaves out familyID, memberID, the reorder flags, submitted_at and created_at,
  // so a repeat keeps their first values. An order inserted at 10:00 and submitted again at 11:00
  // keeps submitted_at 10:00 and gets updated_at 11:00.
  auto ins = q.Exec(
      "INSERT INTO online_orders (cart_guid, foodbankID, familyID, memberID, status, fulfillment, appointmentID, "
      "is_reorder, is_staff_reorder, points_at_submit, submitted_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON DUPLICATE KEY UPDATE status = VALUES(status), fulfillment = VALUES(fulfillment), "
      "appointmentID = VALUES(appointmentID), points_at_submit = VALUES(points_at_submit), "
      "updated_at = VALUES(updated_at)",
      cart.CartGUID, fbID, family, memberOrNull(cart), cart.Status, storedFulfillment(cart), cart.AppointmentID,
      reorder, reorder, cart.TotalPoints(), now, now, now);
  if (!ins) return base::Fail(ins.error());
  int64_t rowID = 0;
  // The ID is read back by key because the statement above may have updated a row instead of
  // inserting one; the lines hang on the same row either way.
  auto st = q.QueryRow("SELECT id FROM online_orders WHERE foodbankID = ? AND cart_guid = ?", fbID, cart.CartGUID)
                .Scan(rowID);
  if (!st) {
    if (st.error().Is(database::ErrNoRows.kind)) return {};
    return st;
  }
  // A re-submit after the lines changed stores the lines as submitted now: the old set goes in the
  // same transaction, so a rebuild restores what was last submitted.
  if (auto del = q.Exec("DELETE FROM online_order_items WHERE online_order_id = ?", rowID); !del) {
    return base::Fail(del.error());
  }
  // This check follows the delete, so a cart without Items ends up with no stored lines instead of
  // those of the previous submit.
  if (!cart.Items) return {};
  for (const auto& line : *cart.Items) {
    // Quantities of 2, 0 and 1 leave two stored lines.
    if (line.Qty <= 0) continue;
    // Points and name are kept per line because attachRebuiltItems falls back on them when the
    // item can no longer be found. A line whose Item is not loaded stores 0 points and an empty
    // name.
    const double points = line.Item ? line.Item->PointValue : 0;
    const std::string name = line.Item ? line.Item->Name : std::string();
    auto r = q.Exec(
        "INSERT INTO online_order_items (online_order_id, itemID, qty, point_value_at_submit, name_at_submit) "
        "VALUES (?, ?, ?, ?, ?)",
        rowID, line.ItemID, line.Qty, points, name);
    if (!r) return base::Fail(r.error());
  }
  return {};
}

base::Status PersistSubmittedOrderTx(database::Tx& tx, int64_t fbID, const carts::Cart* cart) {
  if (cart == nullptr || !NeedsDurableOrder(*cart)) return {};
  return UpsertOnlineOrder(tx, fbID, *cart);
}

// Leaves the stored lines, fulfillment and appointmentID alone, and on an existing row
// points_at_submit too, so a status change does not disturb what the submit recorded.
base::Status MirrorOnlineOrderStatus(database::execQuerier& q, int64_t fbID, const carts::Cart& cart) {
  const int64_t family = resolveCartFamilyID(cart);
  const base::TimePoint now = base::Now();
  const bool reorder = cart.FoodbankInitiatedReorder;
  std::optional<base::TimePoint> deleted;
  if (cart.DeletedAt) deleted = base::TimePoint(std::chrono::seconds(*cart.DeletedAt));
  // COALESCE keeps the first time a milestone was reached: a cart packed at 10:00 and mirrored
  // again at 10:20 still has packed_at 10:00, even if its status has dropped since. deleted_at is
  // overwritten instead, so a cart whose DeletedAt is unset again clears it.
  auto r = q.Exec(
      "INSERT INTO online_orders (cart_guid, foodbankID, familyID, memberID, status, is_reorder, is_staff_reorder, "
      "points_at_submit, submitted_at, packing_started_at, packed_at, done_at, deleted_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON DUPLICATE KEY UPDATE status = VALUES(status), "
      "packing_started_at = COALESCE(packing_started_at, VALUES(packing_started_at)), "
      "packed_at = COALESCE(packed_at, VALUES(packed_at)), done_at = COALESCE(done_at, VALUES(done_at)), "
      "deleted_at = VALUES(deleted_at), updated_at = VALUES(updated_at)",
      cart.CartGUID, fbID, family, memberOrNull(cart), cart.Status, reorder, reorder, cart.TotalPoints(), cart.Created,
      stampAt(cart.Status, carts::CartStatusPacking, now), stampAt(cart.Status, carts::CartStatusPackingComplete, now),
      stampAt(cart.Status, carts::CartStatusDone, now), deleted, now, now);
  if (!r) return base::Fail(r.error());
  return {};
}

void mirrorOnlineOrder(int64_t fbID, const std::string& guid, const carts::Cart& cart) {
  if (!NeedsDurableOrder(cart) || guid.empty()) return;
  // The row is keyed by the guid argument, whatever CartGUID the cart carries, so the guid is set
  // on a copy and the caller's cart stays untouched.
  carts::Cart copy = cart;
  copy.CartGUID = guid;
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) {
    logging::Warn(logging::Context::Background(), "No DB for online order mirror", "error", db.error(), "foodbank_id",
                  fbID, "cart_guid", guid);
    return;
  }
  if (auto st = MirrorOnlineOrderStatus(**db, fbID, copy); !st) {
    logging::Warn(logging::Context::Background(), "Failed to mirror online order status", "error", st.error(),
                  "foodbank_id", fbID, "cart_guid", guid, "status", copy.Status);
  }
}

namespace {

// Each stored line onto the cart: the live item, or a placeholder with what the line had at submit.
base::Status attachRebuiltItems(int64_t fbID, carts::Cart& cart, const std::vector<OnlineOrderItem>& lines) {
  if (lines.empty()) return {};
  std::vector<int64_t> ids;
  ids.reserve(lines.size());
  for (const auto& l : lines) ids.push_back(l.ItemID);
  auto items = inventory::getItemsByIDs_DB(fbID, ids);
  if (!items) return base::Fail(items.error());
  std::unordered_map<int64_t, const inventory::Item*> byID;
  // The map points into items, which must stay alive and unchanged until the loop below has copied
  // what it needs.
  for (const auto& i : *items) byID.emplace(i.ID, &i);
  std::vector<carts::ItemInCart> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    carts::ItemInCart line{.ItemID = l.ItemID, .Qty = l.Qty};
    // A found item brings its present name and points, not those at submit. A line stored with 3
    // points whose item is gone gets a placeholder worth 3.
    if (auto it = byID.find(l.ItemID); it != byID.end()) {
      line.Item = *it->second;
    } else {
      line.Item = inventory::Item{.ID = l.ItemID, .FbID = fbID, .Name = l.NameAtSubmit, .PointValue = l.PointValueAtSubmit};
    }
    out.push_back(std::move(line));
  }
  cart.Items = std::move(out);
  return {};
}

// Set only where the key is absent: a cart another writer put back meanwhile stays as it is.
base::Status writeRebuiltCartToRedis(int64_t fbID, const carts::Cart& cart) {
  auto client = carts::cartRedis();
  if (!client) return base::Fail(client.error());
  auto text = core::redis_detail::EncodeJSON(cart);
  if (!text) return base::Fail(text.error());
  const auto ttl = std::chrono::duration_cast<std::chrono::milliseconds>(carts::cartTTL).count();
  // With NX, Redis answers nil when the key exists. That is not an error here, so the food bank's
  // index and the member's active cart are still updated below.
  auto reply = (*client)->Do({"SET", carts::cartKey(fbID, cart.CartGUID), *text, "NX", "PX", std::to_string(ttl)});
  if (!reply) return base::Fail(reply.error());
  if (auto st = carts::AddCartIDToFoodbank(fbID, cart.CartGUID); !st) return st;
  carts::setActiveCartForMember(fbID, cart.MemberID, cart.CartGUID);
  return {};
}

}  // namespace

base::Result<std::optional<carts::Cart>> rebuildOnlineCart(int64_t fbID, const std::string& guid) {
  auto row = LoadOnlineOrder(fbID, guid);
  if (!row) return base::Fail(row.error());
  if (!*row) return std::optional<carts::Cart>();
  const OnlineOrder& o = **row;
  // A deleted or finished order gives an empty result, not an error, which loadOnlineCart turns
  // back into the Redis nil error.
  if (o.DeletedAt || o.Status > carts::CartStatusReadyForPickup) return std::optional<carts::Cart>();
  auto lines = LoadOnlineOrderItems(o.ID);
  if (!lines) return base::Fail(lines.error());

  carts::Cart c;
  c.CartGUID = o.CartGUID;
  c.MemberID = o.memberIDOrZero();
  // Not checked out yet: packing and the member's open-cart lookup treat it as the live cart was.
  c.Submitted = false;
  // Created comes from submitted_at: the submit time if UpsertOnlineOrder inserted the row, or the
  // cart's own creation time if MirrorOnlineOrderStatus did.
  c.Created = o.SubmittedAt;
  c.OnlineOrder = !o.IsStaffReorder;
  c.FoodbankInitiatedReorder = o.IsStaffReorder;
  c.Status = o.Status;
  c.LastUpdated = base::Now();
  c.AppointmentID = o.AppointmentID;
  // Needs MemberID from above, and must succeed before the household is read through c.Member.
  if (auto st = c.LoadMemeber(); !st) return base::Fail(st.error());
  auto family = families::getFamilyByID_DB(c.Member->FamilyID);
  if (!family) return base::Fail(family.error());
  c.Member->Family = std::make_shared<families::Family>(std::move(*family));
  if (auto st = attachRebuiltItems(fbID, c, *lines); !st) return base::Fail(st.error());
  if (c.AppointmentID) {
    // A failed appointment read does not stop the rebuild; the cart just goes without its day
    // code.
    if (auto appt = appointments::getAppointmentByID_DB(fbID, *c.AppointmentID)) c.AppointmentDayCode = appt->DayCode;
  }
  c.FamilyTags = carts::buildCartFamilyTagSnapshot(c);
  // Written last, so a failure in any earlier required step leaves no partly built cart in Redis.
  if (auto st = writeRebuiltCartToRedis(fbID, c); !st) return base::Fail(st.error());
  return std::optional<carts::Cart>(std::move(c));
}

base::Result<carts::Cart> loadOnlineCart(int64_t fbID, const std::string& guid) {
  auto c = carts::GetCartByID(fbID, guid);
  // Only a nil reply means the key has expired. Any other Redis error is returned as it is, since
  // the cart may still exist there.
  if (c || !core::IsNil(c.error())) return c;
  auto rebuilt = rebuildOnlineCart(fbID, guid);
  if (!rebuilt) {
    logging::Warn(logging::Context::Background(), "Could not rebuild expired online cart", "error", rebuilt.error(),
                  "foodbank_id", fbID, "cart_guid", guid);
    // The caller gets the original nil error, so a failed rebuild looks like a missing cart and
    // the cause is found only in the log.
    return c;
  }
  if (!*rebuilt) return c;
  return std::move(**rebuilt);
}

void InstallOnlineOrderHooks() {
  carts::SetOnlineOrderHooks({.loadOnlineCart = loadOnlineCart, .mirrorOnlineOrder = mirrorOnlineOrder});
  SetOnlineOrderAppointmentSteps({.manageBaseURL = appointments::appointmentManageBaseURL,
                                  .softDeleteCart = [](int64_t fbID, const std::string& guid) {
                                    // Cancellation runs without a staff user, so the delete names
                                    // the system holder for the cart lock.
                                    return carts::SoftDeleteCart(fbID, guid, carts::CART_LOCK_SYSTEM_HOLDER);
                                  }});
}

}  // namespace orders
