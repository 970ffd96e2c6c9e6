// The board's cards, their batched reads, and the link between an appointment and a member's cart.
#include "frontDesk/queue.h"

#include <set>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "appointments/appointment_config.h"
#include "appointments/appointment_guest.h"
#include "base/clock.h"
#include "carts/cart.h"
#include "carts/cart_events.h"
#include "carts/cart_locks.h"
#include "database/database.h"
#include "families/family.h"
#include "foodbanks/foodbank.h"

namespace frontDesk {

namespace {

// An absent value becomes an explicit JSON null, so the key is still present for the reader of the
// card.
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
nlohmann::ordered_json optTime(const std::optional<Time>& t) {
  return t ? nlohmann::ordered_json(appointments::formatUTC(*t)) : nlohmann::ordered_json(nullptr);
}

// Without a zone the UTC minute is printed in the same format, with no marker. For example, 14:30
// UTC prints as T10:30 in a zone four hours behind, and as T14:30 when the zone is null.
std::string localMinute(const date::time_zone* zone, Time t) {
  if (zone == nullptr) return date::format("%FT%H:%M", t);
  return date::format("%FT%H:%M", zone->to_local(t));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const queueCardTypeSummary& t) {
  j = nlohmann::ordered_json::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["kind"] = t.Kind;
  j["colour"] = opt(t.Colour);
  j["duration_minutes"] = t.DurationMinutes;
  j["uses_cart"] = t.UsesCart;
}

// The guest's e-mail address is not part of the output; only the has_email_match flag tells
// whether it belongs to a member.
void to_json(nlohmann::ordered_json& j, const queueGuestDetails& g) {
  j = nlohmann::ordered_json::object();
  j["first_name"] = opt(g.FirstName);
  j["last_name"] = opt(g.LastName);
  j["is_existing_client_claim"] = g.IsExistingClientClaim;
  j["pending_bind_status"] = opt(g.PendingBindStatus);
  j["has_email_match"] = g.HasEmailMatch;
}

void to_json(nlohmann::ordered_json& j, const queueLinkedCart& l) {
  j = nlohmann::ordered_json::object();
  j["cart_uuid"] = l.CartUUID;
  j["status"] = l.Status;
  j["online"] = l.Online;
}

void to_json(nlohmann::ordered_json& j, const queueCard& c) {
  j = nlohmann::ordered_json::object();
  j["id"] = c.ID;
  j["day_code"] = c.DayCode;
  j["status"] = c.Status;
  j["booking_source"] = c.BookingSource;
  j["scheduled_at_utc"] = appointments::formatUTC(c.ScheduledAtUTC);
  j["end_at_utc"] = appointments::formatUTC(c.EndAtUTC);
  j["scheduled_at_local"] = c.ScheduledAtLoc;
  j["local_date"] = c.LocalDate;
  j["appointment_type"] = opt(c.AppointmentType);
  if (c.Member) {
    j["member"] = {{"id", c.Member->ID}, {"first_name", c.Member->FirstName}};
  } else {
    j["member"] = nullptr;
  }
  // Separate from the member test because a member whose identity could not be loaded has a card
  // with a member but no family.
  if (c.Family) {
    j["family"] = {{"id", c.Family->ID}, {"last_name", c.Family->LastName}};
  } else {
    j["family"] = nullptr;
  }
  j["guest"] = opt(c.Guest);
  j["cart_uuid"] = opt(c.CartUUID);
  j["linked_cart"] = opt(c.LinkedCart);
  j["no_order_attached"] = c.NoOrderAttached;
  j["checked_in_at"] = optTime(c.CheckedInAt);
  j["serving_at"] = optTime(c.ServingAt);
  j["completed_at"] = optTime(c.CompletedAt);
  j["no_show_at"] = optTime(c.NoShowAt);
  j["cancelled_at"] = optTime(c.CancelledAt);
  j["cancel_reason"] = opt(c.CancelReason);
  j["created_by_volunteer_id"] = opt(c.CreatedByVolunteerID);
  j["status_changed_by_volunteer_id"] = opt(c.StatusChangedByVolunteerID);
}

// Puts the warnings beside the card's own keys instead of nesting the card. The card must be
// written first, because its to_json replaces j with a new object and would drop anything set
// earlier. An empty list leaves the key out.
void to_json(nlohmann::ordered_json& j, const queueCardResponse& r) {
  to_json(j, r.Card);
  if (!r.Warnings.empty()) j["warnings"] = r.Warnings;
}

void to_json(nlohmann::ordered_json& j, const appointmentForCartResponse& r) {
  j = nlohmann::ordered_json::object();
  j["appointment_id"] = r.AppointmentID;
  j["day_code"] = r.DayCode;
  j["status"] = r.Status;
  j["member_first_name"] = opt(r.MemberFirstName);
  j["family_last_name"] = opt(r.FamilyLastName);
}

// ---- Cards -----------------------------------------------------------------------------------

std::vector<queueCard> renderQueueCards(const logging::Context& ctx, foodbanks::FoodBank* fb,
                                        const std::vector<Appointment>& appts) {
  // Types, member identities and guest details are loaded once for the whole list and then joined
  // per appointment; linked carts are loaded one by one inside the loop. A failed identity, guest
  // or cart read is logged and leaves those parts of the card blank, so the board still gets one
  // card per appointment, in the order given.
  std::vector<queueCard> cards;
  if (fb == nullptr) return cards;
  const int64_t fbID = fb->ID;
  // Stays null when the food bank's zone cannot be had; localMinute then falls back to UTC.
  const date::time_zone* zone = nullptr;
  if (auto z = fb->GetTimezone()) zone = *z;

  auto types = appointments::loadTypesForAppointments(fbID, appts);
  std::map<int64_t, appointments::queueIdentity> identities;
  if (auto ids = appointments::loadQueueIdentities(fbID, appts)) {
    identities = std::move(*ids);
  } else {
    logging::Error(ctx, "Failed to load appointment member identities", "error", ids.error(), "foodbank_id", fbID);
  }
  // A partial result: whatever was read before an error is still in guests.value and is used
  // below, so the error is logged without ending the render.
  auto guests = loadGuestDetailsForAppointments(fbID, appts);
  if (guests.err) {
    logging::Error(ctx, "Failed to load appointment guest details", "error", *guests.err, "foodbank_id", fbID);
  }

  cards.reserve(appts.size());
  for (const auto& a : appts) {
    queueCard c;
    c.ID = a.ID;
    c.DayCode = a.DayCode;
    c.Status = a.Status;
    c.BookingSource = a.BookingSource;
    c.ScheduledAtUTC = a.ScheduledAt;
    c.EndAtUTC = a.EndAt;
    c.ScheduledAtLoc = localMinute(zone, a.ScheduledAt);
    c.LocalDate = a.LocalDate;
    // Remains null when the type is missing from the map or its entry is empty. The card then has
    // a null appointment_type, and NoOrderAttached below comes out false.
    const appointments::AppointmentType* type = nullptr;
    if (auto it = types.find(a.AppointmentTypeID); it != types.end() && it->second) {
      type = &*it->second;
      c.AppointmentType = queueCardTypeSummary{type->ID,        type->Name, type->Kind, type->Colour,
                                               type->DurationMinutes, type->UsesCart};
    }
    // A booking with a member ID never takes the guest branch, even when its identity is missing.
    // It then shows the ID with an empty first name and no family, so staff can still tell it from
    // a guest booking.
    if (a.MemberID) {
      if (auto it = identities.find(*a.MemberID); it != identities.end()) {
        c.Member = queueCardMember{*a.MemberID, it->second.FirstName};
        c.Family = queueCardFamily{it->second.FamilyID, it->second.LastName};
      } else {
        c.Member = queueCardMember{*a.MemberID, ""};
      }
    } else if (auto it = guests.value.find(a.ID); it != guests.value.end()) {
      c.Guest = it->second;
    }
    c.CartUUID = a.CartUUID;
    c.LinkedCart = resolveLinkedCart(ctx, fbID, a);
    c.CheckedInAt = a.CheckedInAt;
    c.ServingAt = a.ServingAt;
    c.CompletedAt = a.CompletedAt;
    c.NoShowAt = a.NoShowAt;
    c.CancelledAt = a.CancelledAt;
    c.CancelReason = a.CancelReason;
    c.CreatedByVolunteerID = a.CreatedByVolID;
    c.StatusChangedByVolunteerID = a.StatusChangedByID;
    // Looks at the appointment's own cart_uuid, not at the resolved cart. An order_pickup with no
    // cart_uuid is flagged; one whose cart_uuid points to a deleted cart is not, although its
    // linked_cart is null.
    c.NoOrderAttached = type != nullptr && (type->Kind == "order_pickup" || type->Kind == "delivery") && !a.CartUUID;
    cards.push_back(std::move(c));
  }
  return cards;
}

// Gives nothing for a missing or empty cart ID, a cart that is not found, a deleted cart and a
// failed load. Only the failed load is logged, because a nil reply just means that the cart is no
// longer there.
std::optional<queueLinkedCart> resolveLinkedCart(const logging::Context& ctx, int64_t fbID, const Appointment& appt) {
  if (!appt.CartUUID || appt.CartUUID->empty()) return std::nullopt;
  auto cart = carts::LoadOnlineCart(fbID, *appt.CartUUID);
  if (!cart) {
    if (!core::IsNil(cart.error())) {
      logging::Error(ctx, "Failed to load linked cart for appointment", "error", cart.error(), "foodbank_id", fbID,
                     "appointment_id", appt.ID, "cart_uuid", *appt.CartUUID);
    }
    return std::nullopt;
  }
  if (cart->IsDeleted()) return std::nullopt;
  return queueLinkedCart{*appt.CartUUID, cart->Status, cart->OnlineOrder};
}

constexpr std::string_view kSelectGuestDetails =
    "SELECT appointment_id, neighbour_first_name, neighbour_last_name, is_existing_client_claim, pending_bind_status, "
    "verified_email FROM appointment_guest_details WHERE appointment_id IN ({})";

// Reads details for bookings without a member only, keyed by appointment ID. The result can hold
// both rows and an error, so callers should look at err and still use value.
core::Partial<std::map<int64_t, queueGuestDetails>> loadGuestDetailsForAppointments(
    int64_t fbID, const std::vector<Appointment>& appts) {
  core::Partial<std::map<int64_t, queueGuestDetails>> out;
  database::Args ids;
  for (const auto& a : appts) {
    if (!a.MemberID) ids.emplace_back(a.ID);
  }
  // With no guest bookings the IN list would have no placeholders, so the query is skipped and an
  // empty result without an error is returned.
  if (ids.empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) {
    out.err = db.error();
    return out;
  }
  auto rows = (*db)->Query(fmt::format(kSelectGuestDetails, appointments::sqlPlaceholders(static_cast<int>(ids.size()))),
                           ids);
  if (!rows) {
    out.err = rows.error();
    return out;
  }
  // Addresses are kept apart from the details until all rows are read, so that one query can check
  // them together.
  std::map<int64_t, std::string> emails;
  while (rows->Next()) {
    int64_t id = 0;
    queueGuestDetails g;
    std::optional<std::string> email;
    if (auto st = rows->Scan(id, g.FirstName, g.LastName, g.IsExistingClientClaim, g.PendingBindStatus, email); !st) {
      // Rows scanned so far stay in out.value, but the e-mail check is skipped and their
      // HasEmailMatch flags are not set here.
      out.err = st.error();
      return out;
    }
    if (email) {
      std::string normal = appointments::normalizeGuestEmail(*email);
      // An address that normalises to nothing is left out, so it can neither match a member nor
      // take up a placeholder.
      if (!normal.empty()) emails[id] = std::move(normal);
    }
    out.value[id] = std::move(g);
  }
  // The guard keeps the member query from getting an empty IN list. If that query fails, the guest
  // details are still returned, together with the error.
  if (!emails.empty()) {
    if (auto st = markGuestEmailMatches(**db, fbID, emails, out.value); !st) out.err = st.error();
  }
  return out;
}

// Matches only members of this food bank's families, leaving out deleted members and deleted
// families.
constexpr std::string_view kSelectMatchingMemberEmails =
    "SELECT DISTINCT LOWER(m.email) FROM members m JOIN family f ON f.id = m.FamilyID "
    "WHERE f.fbID = ? AND LOWER(m.email) IN ({}) AND m.deleted_at IS NULL AND f.deleted_at IS NULL";

// Expects a non-empty map with lower-case addresses, since the query returns LOWER(m.email) and
// the results are compared exactly. It only ever sets the flag to true and does not clear one.
base::Status markGuestEmailMatches(database::querier& db, int64_t fbID,
                                   const std::map<int64_t, std::string>& emailByAppointment,
                                   std::map<int64_t, queueGuestDetails>& details) {
  std::set<std::string> distinct;
  for (const auto& [id, email] : emailByAppointment) distinct.insert(email);
  // The food bank ID comes first to fit the order of the question marks. Three appointments
  // sharing two addresses give two placeholders in the IN list and three bound values in all.
  database::Args args{fbID};
  for (const auto& e : distinct) args.emplace_back(e);
  auto rows =
      db.Query(fmt::format(kSelectMatchingMemberEmails, appointments::sqlPlaceholders(static_cast<int>(distinct.size()))),
               args);
  if (!rows) return base::Fail(rows.error());
  std::set<std::string> found;
  while (rows->Next()) {
    std::string email;
    if (auto st = rows->Scan(email); !st) return base::Fail(st.error());
    found.insert(std::move(email));
  }
  // Goes through the appointments rather than the found addresses, so each booking that shares a
  // matched address gets the flag.
  for (const auto& [id, email] : emailByAppointment) {
    auto it = details.find(id);
    if (it != details.end() && found.contains(email)) it->second.HasEmailMatch = true;
  }
  return {};
}

// ---- Readers and writers -------------------------------------------------------------------

namespace {

// The clause is pasted into the SQL text and may carry ORDER BY and LIMIT as well. Callers keep it
// to fixed text and pass changing values through args, in the order of the question marks.
base::Result<std::vector<Appointment>> queryAppointments(std::string_view where, const database::Args& args) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(fmt::format("SELECT {} FROM appointments WHERE {}", appointments::kAppointmentColumns, where),
                           args);
  if (!rows) return base::Fail(rows.error());
  return appointments::scanAppointmentRows(*rows);
}

}  // namespace

// The ID breaks ties between appointments at the same time, which keeps the order stable from one
// read to the next.
base::Result<std::vector<Appointment>> getAppointmentsForLocalDate_DB(int64_t fbID, const std::string& localDate) {
  return queryAppointments("foodbankID = ? AND local_date = ? ORDER BY scheduled_at ASC, id ASC", {fbID, localDate});
}

// Finds appointments from days before today that were never closed, oldest first and at most
// kUnresolvedLimit of them. Today's own open appointments are left out by the strict comparison.
base::Result<std::vector<Appointment>> getUnresolvedAppointments_DB(int64_t fbID, const std::string& today) {
  return queryAppointments(
      fmt::format("foodbankID = ? AND local_date < ? AND status IN ('scheduled', 'checked_in', 'serving') "
                  "ORDER BY scheduled_at ASC, id ASC LIMIT {}",
                  kUnresolvedLimit),
      {fbID, today});
}

// If several appointments carry the same cart, the one with the highest ID is returned. No row is
// reported as ErrAppointmentNotFound, so callers can tell it from a failed query.
base::Result<Appointment> getAppointmentByCartUUID_DB(int64_t fbID, const std::string& cartGUID) {
  auto found = queryAppointments("foodbankID = ? AND cart_uuid = ? ORDER BY id DESC LIMIT 1", {fbID, cartGUID});
  if (!found) return base::Fail(found.error());
  if (found->empty()) return base::Fail(appointments::ErrAppointmentNotFound);
  return std::move(found->front());
}

constexpr std::string_view kUpdateAppointmentCart =
    "UPDATE appointments SET cart_uuid = ?, updated_at = ? WHERE id = ? AND foodbankID = ? "
    "AND status IN ('scheduled', 'checked_in', 'serving')";

// The status test sits in the UPDATE itself, so an appointment closed just before this call cannot
// gain a cart. An unknown ID, another food bank's appointment and a closed one all come back as
// the same ErrAppointmentNotFound.
base::Status setAppointmentCartUUID_DB(int64_t fbID, int64_t appointmentID, const std::string& cartGUID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kUpdateAppointmentCart, cartGUID, appointments::utcNow(), appointmentID, fbID);
  if (!r) return base::Fail(r.error());
  if (r->rowsAffected == 0) return base::Fail(appointments::ErrAppointmentNotFound);
  return {};
}

constexpr std::string_view kCountWaiting =
    "SELECT COUNT(*) FROM appointments WHERE foodbankID = ? AND local_date = ? AND status = 'checked_in'";

// Waiting means checked in and not yet being served; scheduled and serving appointments do not
// count.
base::Result<int64_t> countWaitingAppointments_DB(int64_t fbID, const std::string& localDate) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountWaiting, fbID, localDate).Scan(n); !st) return base::Fail(st.error());
  return n;
}

constexpr std::string_view kInsertGuestWalkIn =
    "INSERT INTO appointment_guest_details (appointment_id, neighbour_first_name, neighbour_last_name, "
    "email_verified_at, is_existing_client_claim, pending_bind_status) VALUES (?, ?, ?, ?, 0, 'pending')";

// A walk-in starts with no claim to be an existing client and with its bind status pending. The
// appointment row must already exist, as its ID is the link between the two.
base::Status insertGuestWalkInDetails_DB(int64_t appointmentID, const std::string& firstName,
                                         const std::string& lastName) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kInsertGuestWalkIn, appointmentID, firstName, lastName, appointments::utcNow());
  if (!r) return base::Fail(r.error());
  return {};
}

// ---- Cart linking --------------------------------------------------------------------------

bool onlineCartAwaitingPickup(int64_t status) {
  // These are the stages from submitted up to ready for pickup; findOnlineCartForMember passes
  // over a cart in any other status.
  return status == carts::CartStatusSubmitted || status == carts::CartStatusPacking ||
         status == carts::CartStatusPackingComplete || status == carts::CartStatusReadyForPickup;
}

// Picks the oldest waiting online order of the member's household, whichever family member placed
// it. A guest booking or a household without such an order gives an empty result, not an error;
// errors come from reading the member or the cart list.
base::Result<foundOnlineCart> findOnlineCartForMember(const logging::Context& ctx, int64_t fbID,
                                                      const Appointment& appt) {
  if (!appt.MemberID) return foundOnlineCart{};
  auto member = families::getMemberByID_DB(*appt.MemberID, /*includeDeleted=*/false);
  if (!member) return base::Fail(member.error());
  auto open = carts::GetCartsForFoodbankNew(fbID);
  if (!open) return base::Fail(open.error());
  const carts::Cart* best = nullptr;
  for (const auto& c : *open) {
    if (!c.OnlineOrder || c.IsDeleted() || !onlineCartAwaitingPickup(c.Status)) continue;
    // A cart already tied to this appointment stays eligible, so a repeated call can find it
    // again. With appointment 15, a cart tied to 12 is skipped, while one tied to 15 or to none
    // goes on.
    if (c.AppointmentID && *c.AppointmentID != appt.ID) continue;
    bool sameHousehold = c.Member && c.Member->FamilyID == member->FamilyID;
    if (!sameHousehold) {
      // The stored snapshot may be of another household (or missing): ask the member's own row.
      auto shopper = families::getMemberByID_DB(c.MemberID, /*includeDeleted=*/false);
      // If the shopper cannot be read, the cart counts as another household's and the search
      // carries on with the rest.
      sameHousehold = shopper && shopper->FamilyID == member->FamilyID;
    }
    if (!sameHousehold) continue;
    // best points into the list held by open, so that list must stay alive and unchanged until the
    // cart is copied on return. Of two carts created at the same moment, the one listed first
    // wins.
    if (best == nullptr || c.Created < best->Created) best = &c;
  }
  if (best == nullptr) return foundOnlineCart{};
  logging::Info(ctx, "Attaching an existing online order to an appointment at check-in", "foodbank_id", fbID,
                "appointment_id", appt.ID, "cart_uuid", best->CartGUID);
  return foundOnlineCart{*best, best->CartGUID};
}

inline const base::Error errCartLockHeld{"the cart is being changed by someone else", "frontdesk.cart_locked"};
inline constexpr std::chrono::seconds kAttachLockTTL{10};

// Links both sides: the appointment row gets the cart's ID and the stored cart gets the
// appointment's ID and day code. The row goes first, so a closed or unknown appointment ends the
// call before the cart is locked or changed. Errors after that point are returned with the row and
// appt.CartUUID already set.
base::Status attachCartToAppointment(const logging::Context& ctx, int64_t fbID, Appointment& appt, carts::Cart& cart,
                                     const std::string& cartGUID) {
  if (auto st = setAppointmentCartUUID_DB(fbID, appt.ID, cartGUID); !st) return st;
  appt.CartUUID = cartGUID;
  // The rewrite is whole, so it runs under the cart's edit lock on a fresh read: a scan or status
  // change written meanwhile by another holder is kept, not overwritten.
  auto lock = carts::tryAcquireCartLock(cartGUID, carts::CART_LOCK_SYSTEM_HOLDER, kAttachLockTTL);
  if (!lock) return base::Fail(lock.error());
  if (!lock->acquired) {
    logging::Warn(ctx, "Cart is locked; the appointment is not written onto it", "foodbank_id", fbID, "cart_uuid",
                  cartGUID, "locked_by_user_id", lock->holder);
    return base::Fail(errCartLockHeld);
  }
  // Made only after the lock was won, with the same holder value used to take it, so a refused
  // attempt does not reach the release of someone else's lock.
  carts::CartLockRelease release(cartGUID, carts::CART_LOCK_SYSTEM_HOLDER);
  // Replaces the caller's cart object with the stored one, so the caller also sees the newer
  // contents afterwards. When nothing is stored under the ID, the cart passed in is written
  // instead; any other read error stops before the write.
  if (auto fresh = carts::GetCartByID(fbID, cartGUID)) {
    cart = std::move(*fresh);
  } else if (!core::IsNil(fresh.error())) {
    return base::Fail(fresh.error());
  }
  // This ID is what findOnlineCartForMember checks, so once it is saved the cart is no longer
  // picked for a different appointment.
  cart.AppointmentID = appt.ID;
  cart.AppointmentDayCode = appt.DayCode;
  return cart.UpdateInRedis(fbID, cartGUID);
}

void notifyCartChanged(int64_t fbID, std::string_view eventName, const std::string& cartGUID) {
  carts::sendCartNotification(fbID, eventName, cartGUID);
}

}  // namespace frontDesk
