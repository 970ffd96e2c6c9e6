// Weekly pickup slots, the booking-required switch, the availability of a donor's slot dates, the
// requester's bookings with the hold deadlines they set, the staff roster and the bookings due for
// a reminder.
#include <date/tz.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "observability/logging/logging.h"
#include "partners/bookings.h"
#include "partners/links.h"
#include "partners/ops/ops.h"
#include "partners/ops/pickups.h"
#include "partners/sql_util.h"

namespace partners {

using namespace std::chrono;

// ---- slots ----------------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const PickupSlot& s) {
  // These keys are in camel case, while slotSummaryJSON writes the same slot in snake case and
  // without the food bank and the timestamps. A new slot field has to be added to each shape that
  // should show it.
  j = nlohmann::ordered_json{{"id", s.ID},
                             {"fbID", s.FbID},
                             {"dayOfWeek", s.DayOfWeek},
                             {"startHour", s.StartHour},
                             {"startMinute", s.StartMinute},
                             {"endHour", s.EndHour},
                             {"endMinute", s.EndMinute},
                             {"maxPickups", s.MaxPickups},
                             {"createdAt", s.CreatedAt},
                             {"updatedAt", s.UpdatedAt}};
}

// The first rule that fails decides the error. createPickupSlot_DB and updatePickupSlot_DB write
// the values as given, so this check has to come before them. Days run from 0 for Sunday to 6 for
// Saturday, the numbering that expandSlotOccurrenceDates and validateBookingDate compare with.
base::Status validatePickupSlotRequest(const PickupSlotRequest& r) {
  if (r.DayOfWeek < 0 || r.DayOfWeek > 6) return base::Fail(ErrPickupSlotInvalidDayOfWeek);
  auto hourOK = [](int64_t h) { return h >= 0 && h <= 23; };
  auto minuteOK = [](int64_t m) { return m >= 0 && m <= 59; };
  if (!hourOK(r.StartHour) || !hourOK(r.EndHour) || !minuteOK(r.StartMinute) || !minuteOK(r.EndMinute)) {
    return base::Fail(ErrPickupSlotInvalidTime);
  }
  // Compared as minutes since midnight: 09:30 to 10:00 is 570 against 600 and passes. Equal times
  // are refused, and so is a slot across midnight, as 22:00 to 02:00 gives 1320 against 120.
  if (r.StartHour * 60 + r.StartMinute >= r.EndHour * 60 + r.EndMinute) return base::Fail(ErrPickupSlotEndBeforeStart);
  // A pickup cost is at least 1, so a slot with a limit of 0 could not take a single booking.
  if (r.MaxPickups <= 0) return base::Fail(ErrPickupSlotInvalidMaxPickups);
  return {};
}

// The scan goes by position, so its order has to match the column list of kSlotColumns. A column
// added to one must be added to the other at the same place.
base::Status scanPickupSlot(database::rowScanner& row, PickupSlot& s) {
  return row.Scan(s.ID, s.FbID, s.DayOfWeek, s.StartHour, s.StartMinute, s.EndHour, s.EndMinute, s.MaxPickups,
                  s.CreatedAt, s.UpdatedAt);
}

namespace {

// Ends in a space because the callers append their WHERE clause directly to it.
constexpr std::string_view kSlotColumns =
    "SELECT id, foodbank_id, day_of_week, start_hour, start_minute, end_hour, end_minute, max_pickups, created_at, "
    "updated_at FROM community_partner_pickup_slot ";

// Keeps a failed query apart from an empty result: the first is an error, the second an empty
// optional. Each caller can then pick its own answer for a missing slot, such as
// ErrPickupSlotNotFound for an edit or ErrBookingSlotNotFound for a booking.
base::Result<std::optional<PickupSlot>> oneSlot(base::Result<database::Rows> rows) {
  auto all = readAll<PickupSlot>(std::move(rows), scanPickupSlot);
  if (!all) return base::Fail(all.error());
  if (all->empty()) return std::optional<PickupSlot>{};
  return std::optional<PickupSlot>{std::move(all->front())};
}

// The sort order is carried through to the availability and the roster, which go over the slots as
// they come: by weekday from Sunday, then by start time.
base::Result<std::vector<PickupSlot>> listSlots(database::querier& q, int64_t fbID) {
  return readAll<PickupSlot>(
      q.Query(std::string(kSlotColumns) + "WHERE foodbank_id = ? ORDER BY day_of_week, start_hour, start_minute", fbID),
      scanPickupSlot);
}

}  // namespace

base::Result<std::vector<PickupSlot>> listPickupSlots_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return listSlots(**db, fbID);
}

// The food bank is part of the condition, so a slot of another food bank gives an empty optional,
// just like an id that does not exist.
base::Result<std::optional<PickupSlot>> getPickupSlotByID_DB(int64_t slotID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return oneSlot((*db)->Query(std::string(kSlotColumns) + "WHERE id = ? AND foodbank_id = ?", slotID, fbID));
}

constexpr std::string_view kInsertSlot =
    "INSERT INTO community_partner_pickup_slot (foodbank_id, day_of_week, start_hour, start_minute, end_hour, "
    "end_minute, max_pickups, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The returned slot is put together from the input and the new id, without a read back. One clock
// reading serves both timestamps, so the returned values equal the stored ones and a new slot has
// CreatedAt equal to UpdatedAt.
base::Result<PickupSlot> createPickupSlot_DB(int64_t fbID, const PickupSlotRequest& r) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  const int64_t now = base::NowUnix();
  auto res = (*db)->Exec(kInsertSlot, fbID, r.DayOfWeek, r.StartHour, r.StartMinute, r.EndHour, r.EndMinute,
                         r.MaxPickups, now, now);
  if (!res) return base::Fail(res.error());
  return PickupSlot{.ID = res->lastInsertId,
                    .FbID = fbID,
                    .DayOfWeek = r.DayOfWeek,
                    .StartHour = r.StartHour,
                    .StartMinute = r.StartMinute,
                    .EndHour = r.EndHour,
                    .EndMinute = r.EndMinute,
                    .MaxPickups = r.MaxPickups,
                    .CreatedAt = now,
                    .UpdatedAt = now};
}

constexpr std::string_view kUpdateSlot =
    "UPDATE community_partner_pickup_slot SET day_of_week = ?, start_hour = ?, start_minute = ?, end_hour = ?, "
    "end_minute = ?, max_pickups = ?, updated_at = ? WHERE id = ? AND foodbank_id = ?";

// Locks the row, updates it, commits, then reads the slot again, which is how the result gets the
// stored CreatedAt that the request does not carry.
base::Result<PickupSlot> updatePickupSlot_DB(int64_t fbID, int64_t slotID, const PickupSlotRequest& r) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  // For failures before the commit: ends the transaction and hands on the error that caused it.
  // The outcome of the rollback is dropped so that it cannot hide that error.
  auto fail = [&](base::Error e) -> base::Result<PickupSlot> {
    (void)tx->Rollback();
    return base::Fail(std::move(e));
  };
  // This is the same row lock that lockSlot_TX takes. An edit therefore waits for a booking in
  // progress on the slot, and the limit cannot change between that booking's capacity check and
  // its commit.
  auto locked = oneSlot(tx->Query(std::string(kSlotColumns) + "WHERE id = ? AND foodbank_id = ? FOR UPDATE", slotID,
                                  fbID));
  if (!locked) return fail(locked.error());
  if (!*locked) return fail(ErrPickupSlotNotFound);
  // The number of affected rows is not needed here, since the locked read has already shown that
  // the slot exists and belongs to the food bank.
  if (auto res = tx->Exec(kUpdateSlot, r.DayOfWeek, r.StartHour, r.StartMinute, r.EndHour, r.EndMinute, r.MaxPickups,
                          base::NowUnix(), slotID, fbID);
      !res) {
    return fail(res.error());
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  // Read back on the main pool: the read pool may not have the edit yet.
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto back = oneSlot((*db)->Query(std::string(kSlotColumns) + "WHERE id = ? AND foodbank_id = ?", slotID, fbID));
  if (!back) return base::Fail(back.error());
  // The lock ended with the commit, so another call may delete the slot before this read. The edit
  // was then stored, but there is no slot left to return.
  if (!*back) return base::Fail(ErrPickupSlotNotFound);
  return std::move(**back);
}

constexpr std::string_view kDeleteSlot = "DELETE FROM community_partner_pickup_slot WHERE id = ? AND foodbank_id = ?";

base::Status deletePickupSlot_DB(int64_t fbID, int64_t slotID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kDeleteSlot, slotID, fbID);
  if (!r) return base::Fail(r.error());
  // A delete counts the rows it matched, so 0 means that this food bank has no slot with the id.
  if (r->rowsAffected == 0) return base::Fail(ErrPickupSlotNotFound);
  return {};
}

constexpr std::string_view kGetBookingRequired = "SELECT pickup_booking_required FROM foodbank WHERE id = ?";
constexpr std::string_view kSetBookingRequired = "UPDATE foodbank SET pickup_booking_required = ? WHERE id = ?";

// Takes the querier from its caller, so the read can share a connection with other reads, as it
// does in getPickupAvailability_DB.
base::Result<bool> getPickupBookingRequired_DB(database::querier& q, int64_t fbID) {
  bool required = false;
  if (auto st = q.QueryRow(kGetBookingRequired, fbID).Scan(required); !st) return base::Fail(st.error());
  return required;
}

// The count of affected rows is not looked at, so setting the switch to the value it already has
// succeeds.
base::Status setPickupBookingRequired_DB(int64_t fbID, bool required) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  if (auto r = (*db)->Exec(kSetBookingRequired, required, fbID); !r) return base::Fail(r.error());
  return {};
}

// ---- availability ---------------------------------------------------------------------------------

namespace {

// A slot as the availability and the roster show it, in snake case.
nlohmann::ordered_json slotSummaryJSON(const PickupSlot& s) {
  return nlohmann::ordered_json{{"id", s.ID},
                                {"day_of_week", s.DayOfWeek},
                                {"start_hour", s.StartHour},
                                {"start_minute", s.StartMinute},
                                {"end_hour", s.EndHour},
                                {"end_minute", s.EndMinute},
                                {"max_pickups", s.MaxPickups}};
}

}  // namespace

// Starts from empty arrays, so a donor without slots gives "slots": [] and a slot without dates in
// the window gives "occurrences": [], never null or a missing key.
void to_json(nlohmann::ordered_json& j, const PickupAvailability& a) {
  j = nlohmann::ordered_json::object();
  j["booking_required"] = a.BookingRequired;
  j["slots"] = nlohmann::ordered_json::array();
  for (const auto& s : a.Slots) {
    nlohmann::ordered_json e = slotSummaryJSON(s.Slot);
    e["occurrences"] = nlohmann::ordered_json::array();
    for (const auto& o : s.Occurrences) e["occurrences"].push_back({{"date", o.Date}, {"remaining", o.Remaining}});
    j["slots"].push_back(std::move(e));
  }
}

// Returns the zone together with the day, so that a caller which later turns a date into a
// deadline uses the zone that today was read in. At 03:00 UTC on 5 March, today is still 4 March
// in a zone five hours behind.
base::Result<localToday> requestFoodbankLocalToday_DB(int64_t fbID) {
  auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), fbID);
  if (!fb) return base::Fail(fb.error());
  auto zone = fb->GetTimezone();
  if (!zone) return base::Fail(zone.error());
  const sys_seconds now{seconds{base::NowUnix()}};
  return localToday{.Today = dateOnlyUTC(now, *zone), .Zone = *zone};
}

namespace {

// SUM over no rows is null, so COALESCE supplies the 0 that a date without bookings needs.
constexpr std::string_view kBookedPickups =
    "SELECT COALESCE(SUM(pickups), 0) FROM community_partner_pickup_booking WHERE pickup_slot_id = ? AND pickup_date = ? "
    "AND status = 'BOOKED'";

// A plain read without locks, for display: the figure may be out of date by the time someone
// books, and the booking counts again under the slot's lock. It can be negative, since a slot's
// limit can be lowered after bookings were made: 10 booked against a new limit of 8 gives -2.
base::Result<int64_t> remainingSlotCapacityRead_DB(database::querier& q, int64_t slotID, int64_t capacity,
                                                   const std::string& date) {
  int64_t booked = 0;
  if (auto st = q.QueryRow(kBookedPickups, slotID, date).Scan(booked); !st) return base::Fail(st.error());
  return capacity - booked;
}

}  // namespace

// The donor comes from the requester's approved link and not from the caller, so the slots shown
// are those of a food bank that the requester is linked to. Dates left out are filled in from the
// donor's local today.
base::Result<PickupAvailability> getPickupAvailability_DB(std::string_view requesterType, int64_t requesterID,
                                                          int64_t linkID, std::string_view from, std::string_view to) {
  auto link = approvedLinkForRequester_DB(requesterType, requesterID, linkID);
  if (!link) return base::Fail(link.error());
  const int64_t donor = link->FoodbankID;
  auto today = requestFoodbankLocalToday_DB(donor);
  if (!today) return base::Fail(today.error());
  auto window = resolvePickupAvailabilityWindow(from, to, today->Today);
  if (!window) return base::Fail(window.error());
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  PickupAvailability out;
  auto required = getPickupBookingRequired_DB(**db, donor);
  if (!required) return base::Fail(required.error());
  out.BookingRequired = *required;
  auto slots = listSlots(**db, donor);
  if (!slots) return base::Fail(slots.error());
  for (const auto& s : *slots) {
    PickupSlotAvailability a{.Slot = s, .Occurrences = {}};
    // One query runs per slot and date. The default window has 15 dates, first day and 14 more, so
    // a slot has two dates in it, or three if it falls on the first day's weekday. The cap of 60
    // days after the first keeps this to at most nine per slot.
    for (const auto& d : expandSlotOccurrenceDates(s.DayOfWeek, window->First, window->Last)) {
      auto left = remainingSlotCapacityRead_DB(**db, s.ID, s.MaxPickups, d);
      if (!left) return base::Fail(left.error());
      a.Occurrences.push_back({.Date = d, .Remaining = *left});
    }
    out.Slots.push_back(std::move(a));
  }
  return out;
}

// ---- bookings -------------------------------------------------------------------------------------

namespace {

// The row stays locked until the transaction ends, which makes bookings of one slot wait for each
// other. It has to be called before remainingSlotCapacity_TX, and the slot it returns carries the
// limit as it stands under the lock.
base::Result<PickupSlot> lockSlot_TX(database::Tx& tx, int64_t slotID, int64_t fbID) {
  auto s = oneSlot(tx.Query(std::string(kSlotColumns) + "WHERE id = ? AND foodbank_id = ? FOR UPDATE", slotID, fbID));
  if (!s) return base::Fail(s.error());
  if (!*s) return base::Fail(ErrBookingSlotNotFound);
  return std::move(**s);
}

// The summed rows are read FOR UPDATE: with the slot row held, two bookings of one date follow each other.
constexpr std::string_view kBookedRowsLocked =
    "SELECT pickups FROM community_partner_pickup_booking WHERE pickup_slot_id = ? AND pickup_date = ? "
    "AND status = 'BOOKED' AND id <> ? FOR UPDATE";

// excludeBookingID leaves a booking that is being moved out of the sum, so it does not compete
// with itself; a new booking passes 0. With a limit of 4, 2 pickups of its own and 2 of others, a
// move within the same date finds 2 left and not 0.
base::Result<int64_t> remainingSlotCapacity_TX(database::Tx& tx, const PickupSlot& slot, const std::string& date,
                                               int64_t excludeBookingID) {
  auto booked = sumInts(tx.Query(kBookedRowsLocked, slot.ID, date, excludeBookingID));
  if (!booked) return base::Fail(booked.error());
  return slot.MaxPickups - *booked;
}

constexpr std::string_view kLockRequestForBooking =
    "SELECT foodbank_id, status, pickup_cost FROM community_partner_request WHERE id = ? FOR UPDATE";
// Counts holds that are fully allocated. A hold with a quantity of 0 would also satisfy
// allocated_qty = qty, which is why the quantity must be above 0 as well.
constexpr std::string_view kBookableHolds =
    "SELECT COUNT(*) FROM community_partner_reservation WHERE request_id = ? AND status = 'ACTIVE' "
    "AND allocated_qty = qty AND allocated_qty > 0";

struct bookableRequest {
  int64_t FoodbankID = 0;
  int64_t PickupCost = 1;
};

// Locks the request row before anything else is read, and the lock lasts for the whole
// transaction. Two bookings of one request therefore run one after the other, and the second one
// sees the first when it looks for an active booking. A change of the pickup cost also waits, so
// the cost checked is the cost stored.
base::Result<bookableRequest> verifyRequestBookable_TX(database::Tx& tx, int64_t requestID) {
  auto rows = tx.Query(kLockRequestForBooking, requestID);
  if (!rows) return base::Fail(rows.error());
  if (!rows->Next()) return base::Fail(ErrRequestNotFound);
  bookableRequest out;
  std::string status;
  if (auto st = rows->Scan(out.FoodbankID, status, out.PickupCost); !st) return base::Fail(st.error());
  if (status != kRequestApproved) return base::Fail(ErrBookingRequestNotApproved);
  int64_t n = 0;
  if (auto st = tx.QueryRow(kBookableHolds, requestID).Scan(n); !st) return base::Fail(st.error());
  // No fully allocated hold means that there is nothing ready to collect.
  if (n == 0) return base::Fail(ErrBookingRequestBackordered);
  return out;
}

constexpr std::string_view kInsertBooking =
    "INSERT INTO community_partner_pickup_booking (foodbank_id, request_id, pickup_slot_id, pickup_date, pickups, "
    "status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'BOOKED', ?, ?)";

// The pickups are a copy of the request's cost at this moment. A later setRequestPickupCost_DB
// leaves the booking as it is, until a move writes the cost of that time.
base::Result<PickupBooking> insertBooking_TX(database::Tx& tx, int64_t fbID, int64_t requestID, int64_t slotID,
                                             const std::string& date, int64_t pickups, int64_t now) {
  auto r = tx.Exec(kInsertBooking, fbID, requestID, slotID, date, pickups, now, now);
  if (!r) return base::Fail(r.error());
  return PickupBooking{.ID = r->lastInsertId,
                       .FoodbankID = fbID,
                       .RequestID = requestID,
                       .PickupSlotID = slotID,
                       .PickupDate = date,
                       .Pickups = pickups,
                       .Status = std::string(kBookingBooked),
                       .CreatedAt = now,
                       .UpdatedAt = now};
}

// Steps shared by booking and moving: the requester's request, the donor's today, the slot and
// the date, all read before the transaction.
struct bookingPlan {
  int64_t Donor = 0;
  // Kept for endOfPickupDateDeadline, so the end of the pickup day is taken in the same zone as
  // the today that the date was checked against.
  const date::time_zone* Zone = nullptr;
  std::string Date;
};

// Settles what needs no lock: that the request is the requester's, that the donor has the slot,
// and that the date falls on the slot's weekday and not before the donor's today. The request's
// status and the capacity can change before the transaction starts, so they are checked inside it.
base::Result<bookingPlan> planBooking(std::string_view requesterType, int64_t requesterID, int64_t requestID,
                                      int64_t slotID, std::string_view dateText) {
  auto req = getRequestByIDForRequester_DB(requestID, requesterType, requesterID);
  if (!req) return base::Fail(req.error());
  auto today = requestFoodbankLocalToday_DB(req->FoodbankID);
  if (!today) return base::Fail(today.error());
  auto slot = getPickupSlotByID_DB(slotID, req->FoodbankID);
  if (!slot) return base::Fail(slot.error());
  if (!*slot) return base::Fail(ErrBookingSlotNotFound);
  auto d = validateBookingDate(dateText, **slot, today->Today);
  if (!d) return base::Fail(d.error());
  return bookingPlan{.Donor = req->FoodbankID, .Zone = today->Zone, .Date = formatDateYMD(*d)};
}

// Bookings are not retried on a lock conflict: a deadlock answers 500 and changes nothing.
template <class Work>
base::Result<PickupBooking> inBookingTx(Work work) {
  return inTx<PickupBooking>(work);
}

}  // namespace

// The lookup of the active booking goes by request id alone. Reading the request for this
// requester first is what keeps one requester from seeing the booking of another.
base::Result<PickupBooking> GetRequestPickupBooking_DB(std::string_view requesterType, int64_t requesterID,
                                                       int64_t requestID) {
  auto req = getRequestByIDForRequester_DB(requestID, requesterType, requesterID);
  if (!req) return base::Fail(req.error());
  auto b = getActiveBookingForRequest_DB(requestID);
  if (!b) return base::Fail(b.error());
  if (!*b) return base::Fail(ErrBookingNotFound);
  return std::move(**b);
}

// Inside the transaction the order is request, active booking, slot, then the slot's bookings for
// the date. RescheduleRequestPickup_DB takes its locks in the same order; a different order in one
// of them could make the two wait for each other.
base::Result<PickupBooking> BookRequestPickup_DB(std::string_view requesterType, int64_t requesterID,
                                                 int64_t requestID, int64_t slotID, std::string_view dateText) {
  auto plan = planBooking(requesterType, requesterID, requestID, slotID, dateText);
  if (!plan) return base::Fail(plan.error());
  return inBookingTx([&](database::Tx& tx) -> base::Result<PickupBooking> {
    auto req = verifyRequestBookable_TX(tx, requestID);
    if (!req) return base::Fail(req.error());
    auto active = getActiveBookingForRequest_TX(tx, requestID);
    if (!active) return base::Fail(active.error());
    if (*active) return base::Fail(ErrBookingAlreadyActive);
    // Read again although planBooking has found it: the slot may have been edited or deleted
    // since, and the limit must be the one under the lock.
    auto slot = lockSlot_TX(tx, slotID, req->FoodbankID);
    if (!slot) return base::Fail(slot.error());
    auto left = remainingSlotCapacity_TX(tx, *slot, plan->Date, 0);
    if (!left) return base::Fail(left.error());
    // The booking has to fit as a whole. With a limit of 5 and 4 pickups booked, 1 is left: a
    // request with cost 1 is accepted, one with cost 2 is refused.
    if (*left < req->PickupCost) return base::Fail(ErrBookingCapacityExceeded);
    auto booking = insertBooking_TX(tx, req->FoodbankID, requestID, slotID, plan->Date, req->PickupCost,
                                    base::NowUnix());
    if (!booking) return base::Fail(booking.error());
    // The holds now last until 23:59:59 of the pickup day in the donor's zone. This is done in the
    // transaction of the insert, so that the booking and the deadlines are stored together.
    auto deadline = endOfPickupDateDeadline(plan->Date, plan->Zone);
    if (!deadline) return base::Fail(deadline.error());
    if (auto st = syncReservationDeadlinesForRequest_TX(tx, requestID, *deadline); !st) return base::Fail(st.error());
    return booking;
  });
}

constexpr std::string_view kMoveBooking =
    "UPDATE community_partner_pickup_booking SET pickup_slot_id = ?, pickup_date = ?, pickups = ?, updated_at = ? "
    "WHERE id = ?";

// Moves the active booking in place, so its id and CreatedAt stay the same. The request must still
// be approved and have a full hold, as for a first booking, and the cost is taken afresh from the
// request.
base::Result<PickupBooking> RescheduleRequestPickup_DB(std::string_view requesterType, int64_t requesterID,
                                                       int64_t requestID, int64_t slotID, std::string_view dateText) {
  auto plan = planBooking(requesterType, requesterID, requestID, slotID, dateText);
  if (!plan) return base::Fail(plan.error());
  return inBookingTx([&](database::Tx& tx) -> base::Result<PickupBooking> {
    auto req = verifyRequestBookable_TX(tx, requestID);
    if (!req) return base::Fail(req.error());
    auto active = getActiveBookingForRequest_TX(tx, requestID);
    if (!active) return base::Fail(active.error());
    if (!*active) return base::Fail(ErrBookingNotFound);
    PickupBooking b = std::move(**active);
    // Both slot rows in ascending id order, so two moves between the same slots cannot deadlock.
    std::optional<PickupSlot> target;
    // When the slot stays the same and just the date changes, the list has one entry and the row
    // is locked once. For a move from slot 7 to slot 3 it is 3, 7, the same as for a move from 3
    // to 7.
    std::vector<int64_t> order{std::min(b.PickupSlotID, slotID)};
    if (b.PickupSlotID != slotID) order.push_back(std::max(b.PickupSlotID, slotID));
    for (int64_t id : order) {
      auto s = lockSlot_TX(tx, id, req->FoodbankID);
      if (!s) return base::Fail(s.error());
      // slotID is in the list in both cases, so target is set once the loop ends without an error.
      // The other slot is locked but its data is not used.
      if (id == slotID) target = std::move(*s);
    }
    // The count is for the new slot and date. The booking's own id matters when these are the ones
    // it already has.
    auto left = remainingSlotCapacity_TX(tx, *target, plan->Date, b.ID);
    if (!left) return base::Fail(left.error());
    if (*left < req->PickupCost) return base::Fail(ErrBookingCapacityExceeded);
    const int64_t now = base::NowUnix();
    if (auto r = tx.Exec(kMoveBooking, slotID, plan->Date, req->PickupCost, now, b.ID); !r) {
      return base::Fail(r.error());
    }
    // Brings the copy read before the update in line with the row, so the booking can be returned
    // without another read. It uses the same clock value as the statement.
    b.PickupSlotID = slotID;
    b.PickupDate = plan->Date;
    b.Pickups = req->PickupCost;
    b.UpdatedAt = now;
    // The deadline follows the new date, later or earlier than before.
    auto deadline = endOfPickupDateDeadline(plan->Date, plan->Zone);
    if (!deadline) return base::Fail(deadline.error());
    if (auto st = syncReservationDeadlinesForRequest_TX(tx, requestID, *deadline); !st) return base::Fail(st.error());
    return b;
  });
}

constexpr std::string_view kLockRequestFoodbank = "SELECT foodbank_id FROM community_partner_request WHERE id = ? FOR UPDATE";

// Does not go through verifyRequestBookable_TX, so a booking can be cancelled whatever the
// request's status and holds are by then.
base::Status CancelRequestPickupBooking_DB(std::string_view requesterType, int64_t requesterID, int64_t requestID) {
  auto req = getRequestByIDForRequester_DB(requestID, requesterType, requesterID);
  if (!req) return base::Fail(req.error());
  auto done = inBookingTx([&](database::Tx& tx) -> base::Result<PickupBooking> {
    // Run for its lock and to see that the row exists; the selected column is not read. It is the
    // first lock here as in booking and moving, so the three cannot overlap on one request.
    auto rows = tx.Query(kLockRequestFoodbank, requestID);
    if (!rows) return base::Fail(rows.error());
    if (!rows->Next()) return base::Fail(ErrRequestNotFound);
    auto active = getActiveBookingForRequest_TX(tx, requestID);
    if (!active) return base::Fail(active.error());
    // Read before the cancellation, because afterwards there would be no active booking to find,
    // and its food bank is needed for the deadline days below.
    if (!*active) return base::Fail(ErrBookingNotFound);
    const int64_t now = base::NowUnix();
    auto c = cancelActiveBookingForRequest_TX(tx, requestID, kBookingCancelPartner, now);
    if (!c) return base::Fail(c.error());
    auto days = getPickupDeadlineDays_DB(tx, (*active)->FoodbankID);
    if (!days) return base::Fail(days.error());
    // Without a pickup day the holds go back to a term counted from now, in periods of 24 hours
    // and not in calendar days: 3 days is now + 259200 seconds.
    if (auto st = syncReservationDeadlinesForRequest_TX(tx, requestID, now + *days * 86400); !st) {
      return base::Fail(st.error());
    }
    // This copy shows the booking as it was before the cancellation. It merely satisfies the
    // return type of inBookingTx; the outer function reports just success or failure.
    return std::move(**active);
  });
  if (!done) return base::Fail(done.error());
  return {};
}

constexpr std::string_view kSetPickupCost =
    "UPDATE community_partner_request SET pickup_cost = ?, updated_at = ? WHERE id = ? AND foodbank_id = ?";
constexpr std::string_view kRequestExists =
    "SELECT COUNT(*) FROM community_partner_request WHERE id = ? AND foodbank_id = ?";

// Changes the request alone. An active booking keeps the pickups it was made with.
base::Status setRequestPickupCost_DB(int64_t fbID, int64_t requestID, int64_t cost) {
  if (cost <= 0) return base::Fail(ErrBookingInvalidPickupCost);
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kSetPickupCost, cost, base::NowUnix(), requestID, fbID);
  if (!r) return base::Fail(r.error());
  // No affected row does not prove that the request is missing: MySQL by default counts rows that
  // changed, and the same cost saved twice within one second changes nothing. The count by id then
  // tells that case, a success, from an unknown request.
  if (r->rowsAffected > 0) return {};
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kRequestExists, requestID, fbID).Scan(n); !st) return base::Fail(st.error());
  if (n == 0) return base::Fail(ErrRequestNotFound);
  return {};
}

// ---- roster ---------------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const PickupBookingRoster& r) {
  j = nlohmann::ordered_json::object();
  j["slots"] = nlohmann::ordered_json::array();
  for (const auto& s : r.Slots) {
    nlohmann::ordered_json e = slotSummaryJSON(s.Slot);
    e["occurrences"] = nlohmann::ordered_json::array();
    for (const auto& o : s.Occurrences) {
      nlohmann::ordered_json occ{{"date", o.Date}, {"remaining", o.Remaining}};
      occ["bookings"] = nlohmann::ordered_json::array();
      for (const auto& b : o.Bookings) {
        occ["bookings"].push_back({{"booking_id", b.BookingID},
                                   {"request_id", b.RequestID},
                                   {"partner_name", b.PartnerName},
                                   {"pickups", b.Pickups},
                                   {"status", b.Status}});
      }
      e["occurrences"].push_back(std::move(occ));
    }
    j["slots"].push_back(std::move(e));
  }
}

// Works on the data it is given and runs no query itself; names come through lookup. A booking is
// found by slot id and date text, so its date has to be in the form that formatDateYMD writes. The
// groups hold pointers into bookings, which must stay unchanged while this runs.
base::Result<PickupBookingRoster> buildPickupBookingRoster(const std::vector<PickupSlot>& slots,
                                                           const std::vector<bookingWithRequester>& bookings,
                                                           CivilDays first, CivilDays last,
                                                           const partnerNameLookup& lookup) {
  std::map<std::pair<int64_t, std::string>, std::vector<const bookingWithRequester*>> groups;
  for (const auto& b : bookings) groups[{b.PickupSlotID, b.PickupDate}].push_back(&b);
  PickupBookingRoster out;
  for (const auto& s : slots) {
    PickupBookingRosterSlot rs{.Slot = s, .Occurrences = {}};
    for (const auto& d : expandSlotOccurrenceDates(s.DayOfWeek, first, last)) {
      PickupRosterOccurrence occ{.Date = d, .Remaining = s.MaxPickups, .Bookings = {}};
      // A date without bookings keeps its full limit as remaining and an empty list, so free dates
      // show in the roster too.
      if (auto it = groups.find({s.ID, d}); it != groups.end()) {
        for (const auto* b : it->second) {
          auto name = lookup(b->RequesterType, b->RequesterID);
          // A name that cannot be looked up fails the whole roster instead of leaving a row
          // without a name.
          if (!name) return base::Fail(name.error());
          occ.Bookings.push_back({.BookingID = b->ID,
                                  .RequestID = b->RequestID,
                                  .PartnerName = *name,
                                  .Pickups = b->Pickups,
                                  .Status = b->Status});
          // The status is not tested here, so bookings must contain just those that take up
          // capacity. kBookedInRange sees to that. A limit of 6 with bookings of 2 and 3 pickups
          // leaves 1.
          occ.Remaining -= b->Pickups;
        }
      }
      rs.Occurrences.push_back(std::move(occ));
    }
    out.Slots.push_back(std::move(rs));
  }
  return out;
}

constexpr std::string_view kBookedInRange =
    "SELECT b.id, b.pickup_slot_id, b.pickup_date, b.request_id, b.pickups, b.status, r.requester_type, "
    "r.requester_id FROM community_partner_pickup_booking b JOIN community_partner_request r ON r.id = b.request_id "
    "WHERE b.foodbank_id = ? AND b.status = 'BOOKED' AND b.pickup_date >= ? AND b.pickup_date <= ? "
    "ORDER BY b.pickup_slot_id, b.pickup_date, b.id";

// Uses the window rules of the availability, with the food bank's own today as the default start,
// so staff and requesters get the same dates for the same input. The bookings for the range come
// from one query and are matched to the slots in memory.
base::Result<PickupBookingRoster> getPickupBookingRoster_DB(int64_t fbID, std::string_view from, std::string_view to) {
  auto today = requestFoodbankLocalToday_DB(fbID);
  if (!today) return base::Fail(today.error());
  auto window = resolvePickupAvailabilityWindow(from, to, today->Today);
  if (!window) return base::Fail(window.error());
  auto slots = listPickupSlots_DB(fbID);
  if (!slots) return base::Fail(slots.error());
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto bookings = readAll<bookingWithRequester>(
      (*db)->Query(kBookedInRange, fbID, formatDateYMD(window->First), formatDateYMD(window->Last)),
      [](database::rowScanner& r, bookingWithRequester& b) {
        return r.Scan(b.ID, b.PickupSlotID, b.PickupDate, b.RequestID, b.Pickups, b.Status, b.RequesterType,
                      b.RequesterID);
      });
  if (!bookings) return base::Fail(bookings.error());
  partnerNameResolver names(fbID);
  return buildPickupBookingRoster(*slots, *bookings, window->First, window->Last,
                                  [&](std::string_view type, int64_t id) { return names.resolve(type, id); });
}

// ---- reminders ------------------------------------------------------------------------------------

constexpr std::string_view kDueBookings =
    "SELECT b.id, b.request_id, b.pickup_date, s.start_hour, s.start_minute, s.end_hour, s.end_minute, "
    "r.requester_type, r.requester_id FROM community_partner_pickup_booking b "
    "JOIN community_partner_pickup_slot s ON s.id = b.pickup_slot_id "
    "JOIN community_partner_request r ON r.id = b.request_id "
    "WHERE b.foodbank_id = ? AND b.status = 'BOOKED' AND b.pickup_date >= ? AND b.pickup_date <= ?";

// Works in two steps: the query narrows by date, then pickupReminderDue tests the actual start. At
// 10:00 on a Monday, without a clock change, the query covers Monday and Tuesday; a Monday 09:00
// slot has begun and a Tuesday 11:00 slot is too far off, while Tuesday 09:00 is due. One clock
// reading serves both steps, so they agree on the range.
base::Result<std::vector<duePickupBooking>> getDuePickupBookings_DB(int64_t fbID, const date::time_zone* zone) {
  const sys_seconds now{seconds{base::NowUnix()}};
  const std::string first = formatDateYMD(dateOnlyUTC(now, zone));
  const std::string last = formatDateYMD(dateOnlyUTC(now + hours{24}, zone));
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = readAll<duePickupBooking>((*db)->Query(kDueBookings, fbID, first, last),
                                        [](database::rowScanner& r, duePickupBooking& d) {
                                          // The hours come from the slot as it is now, so a slot
                                          // whose time was edited after the booking is reminded at
                                          // its new time.
                                          return r.Scan(d.BookingID, d.RequestID, d.PickupDate, d.StartHour,
                                                        d.StartMinute, d.EndHour, d.EndMinute, d.RequesterType,
                                                        d.RequesterID);
                                        });
  if (!rows) return base::Fail(rows.error());
  std::vector<duePickupBooking> out;
  for (auto& d : *rows) {
    // pickupReminderDue would answer false for such a date without a trace. Testing it here puts
    // the booking in the log, and going on lets the other reminders through.
    if (!parseDateYMD(d.PickupDate)) {
      logging::Error(logging::ContextWithFoodbankID(logging::Context::Background(), fbID),
                     "Skipping pickup booking with unparsable pickup_date", "booking_id", d.BookingID, "pickup_date",
                     d.PickupDate);
      continue;
    }
    if (pickupReminderDue(d.PickupDate, d.StartHour, d.StartMinute, zone, now)) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace partners
