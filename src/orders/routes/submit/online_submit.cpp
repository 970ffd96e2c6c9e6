// POST /internal/order/carts/:cartID/submit: the client ordering site hands a member's online cart
// over for packing. Fulfilment, appointment (linked or booked), ordering gate, the lines' online
// availability and the order's mirror are settled in one transaction, so a refusal leaves nothing
// behind, a fresh booking included.
#include "orders/routes/submit/online_submit.h"

#include <set>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appointments/appointment.h"
#include "appointments/appointment_booking.h"
#include "appointments/appointment_config.h"
#include "appointments/routes/route_steps.h"
#include "carts/cart_events.h"
#include "core/abort.h"
#include "database/database.h"
#include "database/rows.h"
#include "families/family.h"
#include "foodbanks/foodbank.h"
#include "frontDesk/internal_appointments.h"
#include "frontDesk/routes/internal_scope.h"
#include "http/bind.h"
#include "orders/lists/online_mirror.h"
#include "orders/routes/internal_cart.h"

namespace orders {
namespace {

// Takes the JSON body through from_json, locks and loads the member's cart, and marks it submitted
// in memory before the transaction starts. Inside the transaction LinkAppointmentAtSubmit writes
// the fulfilment and the appointment onto the cart, and PersistSubmittedOrderTx then stores that
// same object, so the two must run in this order. Redis, notifications and the booking
// confirmation come after the commit. Refusals travel back as error kinds, with their details in a
// linkRefusal, and abortForSubmitLinkError turns them into answers.
struct newSlotRequest {
  int64_t AppointmentTypeID = 0;
  // While this is empty the whole slot counts as not given: submitOnlineOrderTransaction then
  // passes on neither the type nor the start.
  std::optional<appointments::Time> ScheduledAtUTC;
};
// The ids default to 0, which the handler rejects along with negative values. When both an
// appointment id and a new slot arrive, the appointment id wins and the slot is ignored.
struct internalCartSubmitRequest {
  int64_t FBID = 0;
  int64_t MemberID = 0;
  std::string Fulfillment;
  std::optional<int64_t> PickupAppointmentID;
  std::optional<newSlotRequest> NewSlot;
};

// For the three optional fields a JSON null means the same as a missing field, so a null
// appointment id leaves the optional empty. An explicit 0 does set it and counts as an appointment
// given.
void from_json(const nlohmann::ordered_json& j, internalCartSubmitRequest& r) {
  r.FBID = http::intField<int64_t>(j, "fbID", 0);
  r.MemberID = http::intField<int64_t>(j, "memberID", 0);
  if (auto it = http::bindimpl::findField(j, "fulfillment"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) http::bindimpl::throwType("fulfillment", "a string", it->type_name());
    r.Fulfillment = it->get<std::string>();
  }
  if (auto it = http::bindimpl::findField(j, "pickup_appointment_id"); it != j.end() && !it->is_null()) {
    r.PickupAppointmentID = http::intField<int64_t>(j, "pickup_appointment_id", 0);
  }
  if (auto it = http::bindimpl::findField(j, "new_slot"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) http::bindimpl::throwType("new_slot", "an object", it->type_name());
    newSlotRequest s;
    s.AppointmentTypeID = http::intField<int64_t>(*it, "appointment_type_id", 0);
    s.ScheduledAtUTC = appointments::optionalTimeField(*it, "scheduled_at_utc");
    r.NewSlot = s;
  }
}

// What a refusal of the linking step carries besides its kind.
struct linkRefusal {
  // Set only together with kOrderingGateKind; the lines below are set only with
  // kUnavailableLinesKind.
  std::string opensOn;
  std::vector<UnavailableCartLine> lines;
};

// Anything but "delivery" maps to "order_pickup". The callers pass the result of
// ResolveFulfillment, so only "pickup" and "delivery" get here.
std::string kindForFulfillment(const std::string& f) { return f == "delivery" ? "delivery" : "order_pickup"; }

// Turns a list of unavailable lines into a failure and moves the list to the caller's refusal. A
// cart without an item list is checked as an empty one and passes. The static empty vector gives
// both arms of the conditional a lasting object to refer to, so no lines are copied.
base::Status revalidateOrFail(int64_t fbID, const carts::Cart& cart, linkRefusal& out) {
  static const std::vector<carts::ItemInCart> none;
  auto bad = RevalidateCartItemsOnline(fbID, cart.Items ? *cart.Items : none);
  if (!bad) return base::Fail(bad.error());
  if (bad->empty()) return {};
  out.lines = std::move(*bad);
  return base::Fail(base::Error("cart_revalidation_failed", std::string(kUnavailableLinesKind)));
}

// A zone that fails to load or is null falls back to UTC, so the ordering gate can still work out
// a local day.
const date::time_zone* foodbankLocationOrUTC(foodbanks::FoodBank& fb) {
  auto z = fb.GetTimezone();
  if (z && *z) return *z;
  return date::locate_zone("UTC");
}

// The household's scheduled appointment of the needed kind, locked until the transaction ends.
base::Result<appointments::Appointment> attachExistingAppointment(database::Tx& tx, int64_t fbID,
                                                                  const families::Family* household, int64_t apptID,
                                                                  const std::string& kind) {
  appointments::Appointment a;
  std::optional<int64_t> family;
  std::optional<std::string> cartUUID;
  // The row lock makes a second submit for the same appointment wait until this transaction ends.
  // It then sees the cart_uuid written here, instead of both submits finding the appointment free.
  auto st = tx.QueryRow(
                  "SELECT id, familyID, cart_uuid, status, appointment_type_id, day_code, "
                  "DATE_FORMAT(local_date, '%Y-%m-%d') FROM appointments WHERE foodbankID = ? AND id = ? FOR UPDATE",
                  fbID, apptID)
                .Scan(a.ID, family, cartUUID, a.Status, a.AppointmentTypeID, a.DayCode, a.LocalDate);
  if (!st) {
    // A missing row becomes the domain's own error, which is answered with 404; other database
    // errors pass through unchanged.
    if (st.error().Is(database::ErrNoRows.kind)) return base::Fail(appointments::ErrAppointmentNotFound);
    return base::Fail(st.error());
  }
  // An appointment of another household, or of none, gets the same error as one that does not
  // exist, so the answer does not reveal that the id is in use.
  if (household == nullptr || !family || *family != household->ID) {
    return base::Fail(appointments::ErrAppointmentNotFound);
  }
  // Both NULL and an empty cart_uuid mean that no cart holds the appointment.
  if (a.Status != "scheduled" || (cartUUID && !cartUUID->empty())) return base::Fail(ErrAppointmentAlreadyLinked);
  auto type = appointments::getAppointmentTypeByID_DB(fbID, a.AppointmentTypeID);
  if (!type) return base::Fail(type.error());
  // The kind must fit the resolved fulfilment: an "order_pickup" appointment cannot serve a
  // delivery.
  if (type->Kind != kind) return base::Fail(ErrAppointmentNotAllowed);
  // These two are not scanned into the struct by the query, so they are filled in by hand before
  // it is returned.
  a.FoodbankID = fbID;
  a.FamilyID = family;
  return a;
}

// With no appointment id, slotType and slotStart must both be set, because they are dereferenced
// without a test. LinkAppointmentAtSubmit guarantees this by calling only when an id or a complete
// slot was given.
base::Result<appointments::Appointment> attachOrBookAppointment(database::Tx& tx, int64_t fbID,
                                                                const families::Family* household,
                                                                const carts::Cart& cart, const std::string& fulfillment,
                                                                std::optional<int64_t> apptID,
                                                                std::optional<int64_t> slotType,
                                                                std::optional<appointments::Time> slotStart) {
  const std::string kind = kindForFulfillment(fulfillment);
  if (apptID) return attachExistingAppointment(tx, fbID, household, *apptID, kind);
  auto type = appointments::getBookableTypeTx(tx, fbID, *slotType);
  if (!type) return base::Fail(type.error());
  // Checked before the booking, so a type of the wrong kind never takes up a slot.
  if (type->Kind != kind) return base::Fail(ErrAppointmentNotAllowed);
  return appointments::BookAppointmentTx(tx, {.FoodbankID = fbID,
                                              .TypeID = *slotType,
                                              .MemberID = cart.MemberID,
                                              .ScheduledAtUTC = *slotStart,
                                              .Source = "client"});
}

// Settles the fulfilment first, because it decides which appointment mode applies. The cart is
// changed in place, and on a refusal it may already carry the new fulfilment, so the caller must
// drop it rather than store it. Rolling back is also left to the caller, including for an
// appointment booked here.
base::Status LinkAppointmentAtSubmit(database::Tx& tx, foodbanks::FoodBank& fb, const families::Family* household,
                                     carts::Cart& cart, const std::string& requested, std::optional<int64_t> apptID,
                                     std::optional<int64_t> slotType, std::optional<appointments::Time> slotStart,
                                     linkRefusal& refusal) {
  auto settings = appointments::getAppointmentSettings_DB(fb.ID);
  if (!settings) return base::Fail(settings.error());
  auto [counts, countErr] = appointments::CountActiveFulfillmentTypes(fb.ID);
  if (countErr) return base::Fail(*countErr);
  const auto modes = appointments::ResolveAppointmentModes(&fb, household, &*settings, counts);
  auto fulfillment = ResolveFulfillment(modes.Fulfillment, requested);
  if (!fulfillment) return base::Fail(fulfillment.error());
  cart.Fulfillment = *fulfillment;
  // The mode follows the resolved fulfilment, not the requested one. With an empty request and
  // "pickup_only", for example, the pickup mode is the one that counts.
  const std::string& mode = *fulfillment == "delivery" ? modes.Delivery : modes.Pickup;
  // A slot with only a type or only a start does not count as given.
  const bool given = apptID.has_value() || (slotType && slotStart);
  if (mode == "never") {
    if (given) return base::Fail(ErrAppointmentNotAllowed);
    return revalidateOrFail(fb.ID, cart, refusal);
  }
  // Without an appointment only "required" refuses. The ordering gate is skipped, since it
  // measures from an appointment's date, but the lines are still checked.
  if (!given) {
    if (mode == "required") return base::Fail(ErrAppointmentRequired);
    return revalidateOrFail(fb.ID, cart, refusal);
  }
  auto appt = attachOrBookAppointment(tx, fb.ID, household, cart, *fulfillment, apptID, slotType, slotStart);
  if (!appt) return base::Fail(appt.error());
  // The gate needs the appointment's local date, so it can only run after the attaching or
  // booking. A booking that fails here disappears with the caller's rollback.
  if (appointments::GateEnabled(&*settings)) {
    if (auto opens = CheckOrderingGate(appt->LocalDate, base::Now(), foodbankLocationOrUTC(fb),
                                       appointments::GateDays(&*settings))) {
      refusal.opensOn = *opens;
      return base::Fail(base::Error("ordering_not_open_until", std::string(kOrderingGateKind)));
    }
  }
  if (auto st = revalidateOrFail(fb.ID, cart, refusal); !st) return st;
  // Marks the appointment as taken by this cart, which is the value attachExistingAppointment
  // tests for on a later submit.
  auto upd = tx.Exec("UPDATE appointments SET cart_uuid = ?, updated_at = ? WHERE foodbankID = ? AND id = ?",
                     cart.CartGUID, base::Now(), fb.ID, appt->ID);
  if (!upd) return base::Fail(upd.error());
  // The order's mirror is written from the cart after this, so both fields must be set before
  // returning.
  cart.AppointmentID = appt->ID;
  cart.AppointmentDayCode = appt->DayCode;
  return {};
}

void abortWithCode(http::Context& c, int status, std::string_view code) {
  c.AbortWithStatusJSON(status, nlohmann::ordered_json{{"error", code}});
}

// The two kinds that carry data come first, then the fixed table, then the front desk's own
// booking errors. Whatever none of them recognises is logged and answered with 500.
void abortForSubmitLinkError(http::Context& c, const base::Error& e, const linkRefusal& r) {
  if (e.Is(kOrderingGateKind)) {
    return c.AbortWithStatusJSON(409, nlohmann::ordered_json{{"error", "ordering_not_open_until"}, {"opens_on", r.opensOn}});
  }
  if (e.Is(kUnavailableLinesKind)) {
    auto lines = nlohmann::ordered_json::array();
    for (const auto& l : r.lines) lines.push_back({{"itemID", l.ItemID}, {"name", l.Name}, {"reason", l.Reason}});
    return c.AbortWithStatusJSON(422, nlohmann::ordered_json{{"error", "cart_revalidation_failed"}, {"lines", lines}});
  }
  struct fixed {
    const base::Error& err;
    int status;
    const char* code;
  };
  for (const fixed& f : {fixed{ErrAppointmentRequired, 409, "appointment_required"},
                         fixed{ErrAppointmentAlreadyLinked, 409, "appointment_already_linked"},
                         fixed{appointments::ErrAppointmentNotFound, 404, "appointment_not_found"},
                         fixed{ErrAppointmentNotAllowed, 400, "appointment_not_allowed"},
                         fixed{ErrFulfillmentRequired, 400, "fulfillment_required"},
                         fixed{ErrFulfillmentNotAllowed, 400, "fulfillment_not_allowed"}}) {
    // Both kind and message must match. An error that shares only the kind falls through to the
    // front desk's mapping.
    if (e.Is(f.err.kind) && e.message == f.err.message) return abortWithCode(c, f.status, f.code);
  }
  if (frontDesk::abortForInternalAppointmentError(c, e)) return;
  core::AbortLogged(c, 500, "Failed to link appointment at submit", "error", e);
}

// The transaction; every failure is answered here. The newly booked appointment, when there is one.
bool submitOnlineOrderTransaction(http::Context& c, int64_t fbID, const internalCartSubmitRequest& req,
                                  carts::Cart& cart, std::optional<appointments::Appointment>& booked) {
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) {
    core::AbortLogged(c, 500, "Failed to load foodbank for submit", "error", fb.error(), "foodbank_id", fbID);
    return false;
  }
  if (!cart.Member) {
    if (auto st = cart.LoadMemeber(); !st) {
      core::AbortLogged(c, 500, "Failed to load member for submit", "error", st.error());
      return false;
    }
  }
  // The household is needed for the appointment modes and for the ownership test on an existing
  // appointment.
  if (!cart.Member->Family) {
    auto f = families::getFamilyByID_DB(cart.Member->FamilyID);
    if (!f) {
      core::AbortLogged(c, 500, "Failed to load family for submit", "error", f.error());
      return false;
    }
    cart.Member->Family = std::make_shared<families::Family>(std::move(*f));
  }
  std::optional<int64_t> slotType;
  std::optional<appointments::Time> slotStart;
  // slotType is set only when a new booking is wanted, and the reload after the commit relies on
  // it to tell a new booking from a linked appointment.
  if (req.NewSlot && !req.PickupAppointmentID && req.NewSlot->ScheduledAtUTC) {
    slotType = req.NewSlot->AppointmentTypeID;
    slotStart = req.NewSlot->ScheduledAtUTC;
  }
  auto tx = database::GetTx();
  if (!tx) {
    core::AbortLogged(c, 500, "Failed to open submit transaction", "error", tx.error());
    return false;
  }
  linkRefusal refusal;
  if (auto st = LinkAppointmentAtSubmit(*tx, *fb, cart.Member->Family.get(), cart, req.Fulfillment,
                                        req.PickupAppointmentID, slotType, slotStart, refusal);
      !st) {
    (void)tx->Rollback();
    abortForSubmitLinkError(c, st.error(), refusal);
    return false;
  }
  // Runs after the linking because it takes the fulfilment and appointment from the cart. The
  // rollback's own result is dropped, so the answer reports the error that caused it.
  if (auto st = PersistSubmittedOrderTx(*tx, fbID, &cart); !st) {
    (void)tx->Rollback();
    core::AbortLogged(c, 500, "Error persisting submitted online order", "error", st.error(), "cartID", cart.CartGUID);
    return false;
  }
  if (auto st = tx->Commit(); !st) {
    core::AbortLogged(c, 500, "Error committing submit transaction", "error", st.error(), "cartID", cart.CartGUID);
    return false;
  }
  // Only a fresh booking is read back. By now the order is committed, so a failed reload is just
  // logged, and the answer goes out without the appointment.
  if (slotType && cart.AppointmentID) {
    auto a = appointments::getAppointmentByID_DB(fbID, *cart.AppointmentID);
    if (a) {
      booked = std::move(*a);
    } else {
      logging::Warn(c.Ctx(), "Submitted order committed but the appointment could not be reloaded", "error", a.error(),
                    "appointment_id", *cart.AppointmentID);
    }
  }
  return true;
}

void submitInternalCart_HTTP(http::Context& c) {
  auto body = c.BindJSON<internalCartSubmitRequest>();
  if (!body || body->FBID <= 0 || body->MemberID <= 0) return abortWithCode(c, 400, "fbID and memberID are required");
  const std::string guid = c.Param("cartID");
  if (guid.empty()) return abortWithCode(c, 400, "A cart id is required");
  // Taken before the cart is loaded and held in scope to the end, so the editability test, the
  // transaction and the Redis write all concern the same state of the cart.
  auto lock = lockInternalCart(c, guid, "internal submit");
  if (!lock) return;
  auto cart = loadInternalCartForMember(c, body->FBID, body->MemberID, guid);
  if (!cart) return;
  if (cart->IsDeleted() || !cart->CanClientEdit()) return abortWithCode(c, 423, "This order can no longer be changed");
  // Set before the transaction because the order's mirror is made from this object. Until
  // UpdateInRedis runs the change exists only in memory, so a refusal leaves the stored cart as it
  // was.
  cart->Status = carts::CartStatusSubmitted;
  cart->LastUpdated = base::Now();
  cart->CartGUID = guid;
  std::optional<appointments::Appointment> booked;
  if (!submitOnlineOrderTransaction(c, body->FBID, *body, *cart, booked)) return;
  // Comes after the commit, so a cart never shows as submitted in Redis for a transaction that was
  // refused.
  if (auto st = cart->UpdateInRedis(body->FBID, guid); !st) {
    return core::AbortLogged(c, 500, "Error submitting online order cart", "error", st.error(), "cartID", guid);
  }
  carts::sendCartNotification(body->FBID, carts::kEventCartUpdate, guid);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["cart"] = *cart;
  if (booked) {
    appointments::SendAppointmentConfirmationForNewBooking(&*booked);
    appointments::notifyAppointmentChanged(body->FBID, &*booked, "updated");
    if (auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), body->FBID)) {
      out["appointment"] = frontDesk::renderOneInternalAppointment(*fb, *booked);
    }
  }
  c.JSON(200, out);
}

}  // namespace

base::Result<std::string> ResolveFulfillment(const std::string& mode, const std::string& requested) {
  if (mode == "pickup_only") {
    if (requested.empty() || requested == "pickup") return std::string("pickup");
    return base::Fail(ErrFulfillmentNotAllowed);
  }
  // Here the household has to choose, so an empty or unknown request yields
  // ErrFulfillmentRequired, not ErrFulfillmentNotAllowed.
  if (mode == "client_choice") {
    if (requested == "pickup" || requested == "delivery") return requested;
    return base::Fail(ErrFulfillmentRequired);
  }
  if (mode == "delivery_only") {
    if (requested.empty() || requested == "delivery") return std::string("delivery");
    return base::Fail(ErrFulfillmentNotAllowed);
  }
  // An unrecognised mode means pickup whatever was requested, even "delivery".
  return std::string("pickup");
}

std::optional<std::string> CheckOrderingGate(const std::string& localDate, base::TimePoint now,
                                             const date::time_zone* zone, int64_t gateDays) {
  date::year_month_day ymd{};
  std::istringstream in(localDate);
  in >> date::parse("%F", ymd);
  // An unreadable date leaves the gate open instead of blocking the order.
  if (in.fail() || !ymd.ok()) return std::nullopt;
  const date::sys_days appt{ymd};
  // Today is the calendar day in the given zone. At 23:00 UTC a zone two hours ahead is already on
  // the next day, which shortens the distance by one.
  const auto local = zone->to_local(std::chrono::floor<std::chrono::seconds>(now));
  const date::sys_days today{std::chrono::floor<date::days>(local).time_since_epoch()};
  const int64_t distance = (appt - today).count();
  // With gateDays 3 and an appointment on the 10th, the 7th gives distance 3 and is open, while
  // the 6th gives 4 and returns the 7th. A day after the appointment gives a negative distance and
  // is refused too.
  if (distance >= 0 && distance <= gateDays) return std::nullopt;
  return date::format("%F", appt - date::days(gateDays));
}

base::Result<std::vector<UnavailableCartLine>> RevalidateCartItemsOnline(int64_t fbID,
                                                                         const std::vector<carts::ItemInCart>& lines) {
  std::vector<UnavailableCartLine> out;
  // Returns early because the query's IN list needs at least one id.
  if (lines.empty()) return out;
  std::vector<int64_t> ids;
  for (const auto& l : lines) {
    if (std::find(ids.begin(), ids.end(), l.ItemID) == ids.end()) ids.push_back(l.ItemID);
  }
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const int64_t now = base::NowUnix();
  // One placeholder per distinct id: three ids give "?,?,?". The arguments must keep the query's
  // order of food bank, time, then ids.
  std::string in = "?";
  for (size_t i = 1; i < ids.size(); ++i) in += ",?";
  database::Args args{fbID, now};
  args.insert(args.end(), ids.begin(), ids.end());
  // An item passes when its own online flag is set or when at least one of its groups has the
  // lowest settings bit set. A deletedAt in the future still counts as live.
  auto rows = (*db)->Query(
      "SELECT DISTINCT i.id FROM items i WHERE i.fbID = ? AND (i.deletedAt = 0 OR i.deletedAt > ?) AND i.id IN (" +
          in +
          ") AND (i.availableOnline = 1 OR EXISTS (SELECT 1 FROM item_itemGroups_JoinTable j JOIN itemGroups g ON "
          "g.id = j.itemGroupID WHERE j.itemID = i.id AND (g.settings & 1) <> 0))",
      args);
  if (!rows) return base::Fail(rows.error());
  std::set<int64_t> ok;
  auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    int64_t id = 0;
    if (auto s = row.Scan(id); !s) return s;
    ok.insert(id);
    return {};
  });
  if (!st) return base::Fail(st.error());
  std::set<int64_t> seen;
  for (const auto& l : lines) {
    // The insert into seen happens only for items that failed, and its result keeps an item on
    // several lines from being reported twice.
    if (ok.contains(l.ItemID) || !seen.insert(l.ItemID).second) continue;
    // A second look without the online conditions separates the reasons: a live item is
    // "unavailable", a missing or deleted one "removed". A count that fails also reads as
    // "removed".
    int64_t live = 0;
    auto counted = (*db)->QueryRow("SELECT COUNT(*) FROM items WHERE fbID = ? AND id = ? AND (deletedAt = 0 OR deletedAt > ?)",
                                   fbID, l.ItemID, now)
                       .Scan(live);
    out.push_back({.ItemID = l.ItemID,
                   .Name = l.Item ? l.Item->Name : std::string(),
                   .Reason = (!counted || live == 0) ? "removed" : "unavailable"});
  }
  return out;
}

void RegisterInternalSubmitRoute(http::RouterGroup& g) { g.POST("/carts/:cartID/submit", submitInternalCart_HTTP); }

}  // namespace orders
