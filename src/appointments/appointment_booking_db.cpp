// The booking transaction and the lifecycle operations. Every change locks the appointment row
// first and, when it counts capacity, the type row next; after-commit steps run outside.
#include <fmt/format.h>

#include "appointments/appointment_booking.h"
#include "appointments/appointment_email.h"
#include "appointments/appointment_guest.h"
#include "appointments/appointment_internal.h"
#include "appointments/appointment_magic_link.h"
#include "auditLog/audit_log.h"
#include "base/quote.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "observability/logging/logging.h"
#include "orders/online_orders.h"

namespace appointments {

// Reads a row in the order in which kBookableTypeColumns selects it, so the scanner and the column
// list have to change together.
base::Result<AppointmentType> scanBookableType(database::rowScanner& row);
extern const std::string_view kBookableTypeColumns;

namespace {

using detail::bg;
using detail::TxGuard;

// Takes the row lock that bookings, moves and the undo of a cancellation of one type queue on
// until the holder's transaction ends. It matches on id and food bank alone, so a deleted or
// inactive type still locks. getBookableTypeTx, called after it, is what refuses those.
base::Status lockTypeRow(database::querier& q, int64_t fbID, int64_t typeID) {
  int64_t id = 0;
  auto st = q.QueryRow("SELECT id FROM appointment_types WHERE id = ? AND foodbankID = ? FOR UPDATE", typeID, fbID)
                .Scan(id);
  // An id that does not exist, or that belongs to another food bank, becomes the domain error.
  // Other database errors pass through unchanged.
  if (!st && st.error() == database::ErrNoRows) return base::Fail(ErrTypeUnavailable);
  return st;
}

// Bookings and moves of one food bank run one after the other from here: the day's codes are
// shared by all its types, and a booking that read another type's rows with a locking read before
// it waited for the codes could deadlock with that type's insert.
base::Status lockFoodbankRow(database::querier& q, int64_t fbID) {
  int64_t id = 0;
  return q.QueryRow("SELECT id FROM foodbank WHERE id = ? FOR UPDATE", fbID).Scan(id);
}

// Bookings and moves look up the requested start among the candidate starts by equality, so stray
// seconds have to go first: 10:15:42 becomes 10:15:00.
Time truncateToMinute(Time t) { return std::chrono::floor<std::chrono::minutes>(t); }

// Splits a day code into capital letters and a number and returns the number, so "AB12" gives 12
// and "A007" gives 7. Codes without letters, without digits or with anything after the digits give
// nullopt, and nextDayCodeNumber passes over them.
std::optional<int64_t> parseDayCodeNumber(const std::string& code) {
  size_t i = 0;
  while (i < code.size() && code[i] >= 'A' && code[i] <= 'Z') ++i;
  // i is the length of the letter part. At most 18 digits are accepted because each number of that
  // length fits in int64_t, which keeps the stoll below from throwing out_of_range.
  if (i == 0 || i == code.size() || code.size() - i > 18) return std::nullopt;
  for (size_t k = i; k < code.size(); ++k) {
    if (code[k] < '0' || code[k] > '9') return std::nullopt;
  }
  return std::stoll(code.substr(i));
}

std::string describeAppointmentSubject(const Appointment& a) {
  return a.MemberID ? fmt::format("member {}", *a.MemberID) : std::string("a guest");
}

// Runs one transaction of an operation: begin, work, commit; rolled back on every other path.
template <class F>
base::Result<Appointment> inOwnTx(F&& work) {
  // The lambda can run more than once when a lock error occurs, each time with a new transaction.
  // Work passed in must therefore be repeatable: variables it sets outside itself are to be
  // overwritten on each run, and emails or link revocations belong after inOwnTx has returned.
  return database::retryTxOnLockErr([&]() -> base::Result<Appointment> {
    auto tx = database::GetTx();
    if (!tx) return base::Fail(tx.error());
    TxGuard guard{*tx};
    auto a = work(*tx);
    // A failed result from the work returns before the commit, so writes made earlier in the same
    // run are dropped with the transaction.
    if (!a) return a;
    if (auto st = tx->Commit(); !st) return base::Fail(st.error());
    return a;
  });
}

}  // namespace

// ---- Readers shared with the slots ---------------------------------------------------------------
base::Result<AppointmentType> getBookableTypeTx(database::querier& q, int64_t fbID, int64_t typeID) {
  // Reads through the caller's querier, so inside a transaction it uses that transaction's view.
  // Missing, deleted, foreign and inactive types all end as ErrTypeUnavailable, and a caller that
  // gets a type can rely on it being active.
  auto row = q.QueryRow(fmt::format("SELECT {} FROM appointment_types t WHERE t.foodbankID = ? AND t.id = ? AND "
                                    "t.deleted_at IS NULL",
                                    kBookableTypeColumns),
                        fbID, typeID);
  auto t = scanBookableType(row);
  if (!t) return t.error() == database::ErrNoRows ? base::Fail(ErrTypeUnavailable) : t;
  if (!t->IsActive) return base::Fail(ErrTypeUnavailable);
  return t;
}

namespace {
// Lists the appointments that hold capacity for one type on one local date. Cancelled, completed
// and no-show rows are left out and so free their place. Code that decides whether a booking fits
// must pass locking = true and hold the type lock.
base::Result<std::vector<bookedRange>> bookedRanges(database::querier& q, int64_t fbID, int64_t typeID,
                                                    const std::string& date, bool locking) {
  // LOCK IN SHARE MODE makes InnoDB read the latest committed rows instead of the transaction's
  // snapshot. Without it, a transaction that began reading before it got the type lock could miss
  // a booking committed while it waited.
  auto rows = q.Query(std::string("SELECT id, scheduled_at, end_at FROM appointments WHERE foodbankID = ? AND "
                                  "appointment_type_id = ? AND local_date = ? AND status IN ('scheduled', "
                                  "'checked_in', 'serving')") +
                          (locking ? " LOCK IN SHARE MODE" : ""),
                      fbID, typeID, date);
  if (!rows) return base::Fail(rows.error());
  std::vector<bookedRange> out;
  while (rows->Next()) {
    bookedRange r;
    if (auto st = rows->Scan(r.ID, r.Start, r.End); !st) return base::Fail(st.error());
    out.push_back(r);
  }
  return out;
}
}  // namespace

// Plain read without locks, for showing free slots. Its answer can be stale by the time a client
// books, which is why the booking reads the ranges again under the locks.
base::Result<std::vector<bookedRange>> getBookedRangesForTypeDay(database::querier& q, int64_t fbID, int64_t typeID,
                                                                 const std::string& date) {
  return bookedRanges(q, fbID, typeID, date, false);
}

// ---- Booking -------------------------------------------------------------------------------
int64_t nextDayCodeNumber(const std::vector<std::string>& codes) {
  // Takes the highest number whatever its prefix and adds one, instead of counting rows. "A1",
  // "B7" and "A3" give 8, although there are three codes. Gaps are not refilled, and an empty list
  // or one with no readable code gives 1.
  int64_t best = 0;
  for (const auto& c : codes) {
    if (auto n = parseDayCodeNumber(c); n && *n > best) best = *n;
  }
  return best + 1;
}

// Joins the type's prefix to the next number of the whole food bank's day: with "A1" and "B2"
// taken, a type with prefix B gets "B3". The querier must belong to the transaction that then
// writes the code, since the lock protects the number only until that transaction ends.
base::Result<std::string> GenerateDayCode(database::querier& q, int64_t fbID, const AppointmentType& t,
                                          const std::string& localDate) {
  // Codes of one food bank and date are drawn one after the other under the food bank's row lock,
  // and read with a locking read, so that a transaction whose snapshot is older still sees every
  // committed code.
  if (auto st = lockFoodbankRow(q, fbID); !st) return base::Fail(st.error());
  // There is no filter on status, so the codes of cancelled and finished appointments stay taken
  // for the day.
  auto rows = q.Query("SELECT day_code FROM appointments WHERE foodbankID = ? AND local_date = ? LOCK IN SHARE MODE",
                      fbID, localDate);
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> codes;
  while (rows->Next()) {
    std::string c;
    if (auto st = rows->Scan(c); !st) return base::Fail(st.error());
    codes.push_back(std::move(c));
  }
  return fmt::format("{}{}", t.CodePrefix, nextDayCodeNumber(codes));
}

// Finds the family through a join that also proves the member belongs to this food bank and is not
// deleted. If any of that fails, the caller gets ErrTypeUnavailable and cannot tell which
// condition it was.
base::Result<int64_t> familyIDForMember(database::querier& q, int64_t fbID, int64_t memberID) {
  int64_t fam = 0;
  auto st = q.QueryRow("SELECT m.FamilyID FROM members m JOIN family f ON f.id = m.FamilyID WHERE m.id = ? AND "
                       "f.fbID = ? AND m.deleted_at IS NULL",
                       memberID, fbID)
                .Scan(fam);
  if (!st) return st.error() == database::ErrNoRows ? base::Fail(ErrTypeUnavailable) : base::Fail(st.error());
  return fam;
}

// Applies the same membership conditions as familyIDForMember but over a separate read-only
// connection. It therefore does not see uncommitted changes of a transaction the caller has open.
base::Result<bool> memberIsLiveInFoodbank_DB(int64_t memberID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  // COUNT(*) returns one row even when nothing matches, so an unknown member arrives as 0 and
  // gives false, not ErrNoRows.
  auto st = (*db)->QueryRow("SELECT COUNT(*) FROM members m JOIN family f ON f.id = m.FamilyID WHERE m.id = ? AND "
                            "f.fbID = ? AND m.deleted_at IS NULL",
                            memberID, fbID)
                .Scan(n);
  if (!st) return base::Fail(st.error());
  return n > 0;
}

// Limits the open appointments of one type. A family id takes precedence and counts bookings of
// all its members together; without one, the guest's verified email is the identity. The caller
// must hold the type lock, or two bookings could both count before either inserts.
base::Status checkFamilyCapTx(database::Tx& tx, int64_t fbID, const AppointmentType& t,
                              std::optional<int64_t> familyID, const std::optional<std::string>& guestEmail) {
  int64_t n = 0;
  base::Status st;
  // Locking reads: a caller's transaction may hold a snapshot older than the type lock.
  if (familyID) {
    st = tx.QueryRow("SELECT COUNT(*) FROM appointments WHERE foodbankID = ? AND appointment_type_id = ? AND "
                     "familyID = ? AND status IN ('scheduled', 'checked_in', 'serving') LOCK IN SHARE MODE",
                     fbID, t.ID, *familyID)
             .Scan(n);
  } else if (guestEmail && !guestEmail->empty()) {
    // Guest bookings have no family, so they are counted through their details row. A row whose
    // verified_email differs or is NULL does not count.
    st = tx.QueryRow("SELECT COUNT(*) FROM appointments a JOIN appointment_guest_details g ON g.appointment_id = a.id "
                     "WHERE a.foodbankID = ? AND a.appointment_type_id = ? AND a.status IN ('scheduled', "
                     "'checked_in', 'serving') AND g.verified_email = ? LOCK IN SHARE MODE",
                     fbID, t.ID, *guestEmail)
             .Scan(n);
  } else {
    // With neither a family nor an email there is nothing to count by, and the booking passes
    // without a limit.
    return {};
  }
  if (!st) return st;
  // n is the count before the new booking is inserted. With MaxOpenPerFamily of 1, one open
  // appointment already gives 1 >= 1 and refuses the second.
  if (n >= t.MaxOpenPerFamily) return base::Fail(ErrFamilyCapReached);
  return {};
}

// Writes the audit entry through the caller's transaction, so it is committed or rolled back
// together with the change it describes. It returns nothing: a failed write is logged and the
// operation carries on.
void recordAppointmentAuditTx(database::Tx& tx, int64_t fbID, std::optional<int64_t> staffID,
                              const std::string& message, const std::string& action, const Appointment& appt) {
  // Actor 0 stands for a change without a staff member. In that case the text also goes in without
  // the "Volunteer" prefix and no volunteer reference is attached.
  const int64_t actor = staffID.value_or(0);
  const std::string text = staffID ? fmt::format("Volunteer {} {}", *staffID, message) : message;
  std::vector<auditLog::EntityRef> refs;
  if (appt.MemberID) refs.push_back({"member", *appt.MemberID});
  if (appt.FamilyID) refs.push_back({"family", *appt.FamilyID});
  if (staffID) refs.push_back({"volunteer", *staffID});
  if (auto st = auditLog::RecordActionWithRefs(text, action, actor, fbID, "", &tx, refs); !st) {
    logging::Error(bg(), "Failed to write appointment audit log", "error", st.error(), "action", action);
  }
}

// Checks and inserts a booking inside the caller's transaction. It neither commits nor sends
// email, so a caller that uses it directly must do both, the email after the commit. Walk-ins skip
// the slot check and the family cap but are still held to the type's overlap limit.
base::Result<Appointment> BookAppointmentTx(database::Tx& tx, const BookingRequest& req) {
  auto fb = foodbanks::getFoodbankFromDBByID(bg(), req.FoodbankID);
  if (!fb) return base::Fail(fb.error());
  // The type row is locked before the food bank row, in the same order as in
  // RescheduleAppointment. If one of them took the rows the other way round, a booking and a move
  // could each wait for the row the other holds.
  if (auto st = lockTypeRow(tx, req.FoodbankID, req.TypeID); !st) return base::Fail(st.error());
  if (auto st = lockFoodbankRow(tx, req.FoodbankID); !st) return base::Fail(st.error());
  auto t = getBookableTypeTx(tx, req.FoodbankID, req.TypeID);
  if (!t) return base::Fail(t.error());
  const Time now = utcNow();
  // The end is derived from the type's duration and not taken from the request: a 30 minute type
  // booked at 10:15:42 runs from 10:15 to 10:45. The local date comes from the same start and
  // selects both the capacity rows and the day code.
  const Time start = truncateToMinute(req.ScheduledAtUTC);
  const Time end = start + std::chrono::minutes(t->DurationMinutes);
  const std::string localDate = LocalDate(*fb, start);
  if (!req.WalkIn) {
    auto starts = candidateStartsForBooking(*fb, *t, localDate, now);
    if (!starts) return base::Fail(starts.error());
    // The start must equal one of the offered starts exactly. A time that merely falls between two
    // of them is refused, even if there is capacity.
    if (std::find(starts->begin(), starts->end(), start) == starts->end()) return base::Fail(ErrSlotInvalid);
  }
  // Has to follow the type lock. From here until the commit no other booking of this type can pass
  // the same check, so the count stays true up to the insert.
  auto booked = bookedRanges(tx, req.FoodbankID, t->ID, localDate, /*locking=*/true);
  if (!booked) return base::Fail(booked.error());
  // The 0 means that no existing appointment is left out of the count, unlike in a move. With
  // MaxOverlap of 2, one overlapping appointment lets this booking in and two refuse it.
  if (countOverlapping(*booked, start, end, 0) >= t->MaxOverlap) return base::Fail(ErrSlotFull);
  std::optional<int64_t> familyID;
  // For a guest familyID stays unset, which makes checkFamilyCapTx fall back to the email and
  // stores NULL in the row.
  if (req.MemberID) {
    auto fam = familyIDForMember(tx, req.FoodbankID, *req.MemberID);
    if (!fam) return base::Fail(fam.error());
    familyID = *fam;
  }
  if (!req.WalkIn) {
    if (auto st = checkFamilyCapTx(tx, req.FoodbankID, *t, familyID, req.GuestEmail); !st) return base::Fail(st.error());
  }
  std::optional<database::ExecResult> inserted;
  // Each round draws a fresh code, since a code that has just collided would collide again. Only a
  // duplicate key leads to another round. The fourth failure is returned, and so is any other
  // error at once.
  for (int attempt = 1;; ++attempt) {
    auto code = GenerateDayCode(tx, req.FoodbankID, *t, localDate);
    if (!code) return base::Fail(code.error());
    // A walk-in starts as checked_in with its check-in stamp set to now, while other bookings
    // start as scheduled with that stamp NULL. The creating volunteer is also recorded as the one
    // who last changed the status.
    auto r = tx.Exec("INSERT INTO appointments (foodbankID, appointment_type_id, memberID, familyID, scheduled_at, "
                     "end_at, local_date, status, booking_source, day_code, created_by_volunteer_id, "
                     "status_changed_by_volunteer_id, checked_in_at, created_at, updated_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     req.FoodbankID, t->ID, req.MemberID, familyID, start, end, localDate,
                     req.WalkIn ? "checked_in" : "scheduled", req.Source, *code, req.CreatedByVolID,
                     req.CreatedByVolID, req.WalkIn ? std::optional<Time>(now) : std::nullopt, now, now);
    if (r) {
      inserted = *r;
      break;
    }
    if (!isDuplicateKeyError(r.error()) || attempt >= 4) return base::Fail(r.error());
  }
  // Reads the row back so that the caller and the audit entry see it as stored, with its id and
  // code. No lock is requested because this transaction has just inserted the row.
  auto appt = getAppointmentByIDTx(tx, req.FoodbankID, inserted->lastInsertId, false);
  if (!appt) return appt;
  recordAppointmentAuditTx(tx, req.FoodbankID, req.CreatedByVolID,
                           fmt::format("booked appointment {} ({}) for {} at {}, source {}", appt->ID, appt->DayCode,
                                       describeAppointmentSubject(*appt), formatUTC(appt->ScheduledAt), req.Source),
                           "APPOINTMENT_BOOKED", *appt);
  return appt;
}

// The confirmation goes out after inOwnTx has committed, so a booking that is rolled back or
// retried does not send mail.
base::Result<Appointment> BookAppointment(const BookingRequest& req) {
  auto appt = inOwnTx([&](database::Tx& tx) { return BookAppointmentTx(tx, req); });
  if (appt) SendAppointmentConfirmationForNewBooking(&*appt);
  return appt;
}

void SendAppointmentConfirmationForNewBooking(const Appointment* appt) {
  // Walk-ins and guest bookings get no confirmation from here.
  if (appt == nullptr || appt->BookingSource == "walk_in" || appt->BookingSource == "guest") return;
  // The closure holds its own copy of the appointment and does not depend on the caller's pointer
  // staying valid.
  goSendAppointmentEmail("AppointmentConfirmationV2", *appt,
                         [a = *appt] { return SendAppointmentConfirmation(a); });
}

// Searches by the member's family, so an appointment booked for another member of the household is
// found too. An empty optional is a successful answer meaning none, separate from a database
// error.
base::Result<std::optional<Appointment>> FindOpenAppointmentToday(int64_t fbID, int64_t memberID) {
  auto fb = foodbanks::getFoodbankFromDBByID(bg(), fbID);
  if (!fb) return base::Fail(fb.error());
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // Today is the food bank's local date, matching how local_date was written. At 02:00 UTC a food
  // bank five hours behind UTC is still on the previous day.
  const std::string today = LocalDate(*fb, utcNow());
  // For an unknown member the subquery yields NULL, and comparing familyID with NULL matches no
  // row. When the family has several open appointments, the earliest is returned.
  auto rows = (*db)->Query(fmt::format("SELECT {} FROM appointments WHERE foodbankID = ? AND local_date = ? AND status "
                                       "IN ('scheduled', 'checked_in', 'serving') AND familyID = (SELECT FamilyID FROM "
                                       "members WHERE id = ?) ORDER BY scheduled_at ASC LIMIT 1",
                                       kAppointmentColumns),
                           fbID, today, memberID);
  if (!rows) return base::Fail(rows.error());
  auto list = scanAppointmentRows(*rows);
  if (!list) return base::Fail(list.error());
  if (list->empty()) return std::optional<Appointment>{};
  return std::optional<Appointment>{std::move(list->front())};
}

// ---- Lifecycle -----------------------------------------------------------------------------
std::string formatTimePtr(const std::optional<Time>& t) { return t ? formatUTC(*t) : std::string("none"); }

// Retires the reminders that are still open, for use in the same transaction as the change that
// made them outdated. Rows already superseded keep their first timestamp, and an appointment
// without reminders is not an error.
base::Status SupersedeRemindersForAppointment(database::execQuerier& q, int64_t apptID) {
  auto r = q.Exec("UPDATE appointment_reminders SET superseded_at = ? WHERE appointment_id = ? AND superseded_at IS NULL",
                  utcNow(), apptID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Does the database part of a cancellation inside the caller's transaction. The locking read at
// the start keeps the status from changing between the checks and the update. Email, link
// revocation and the cart are left to CancelAppointment.
base::Result<Appointment> CancelAppointmentTx(database::Tx& tx, int64_t fbID, int64_t apptID, const std::string& by,
                                              std::optional<int64_t> staffID, const CancelOptions& opts) {
  auto a = getAppointmentByIDTx(tx, fbID, apptID, true);
  if (!a) return a;
  // A repeated cancel succeeds without writing, so the first time, author and reason are kept and
  // no second audit entry appears.
  if (a->Status == kStatusCancelled) return a;
  if (a->Status == kStatusCompleted || a->Status == kStatusNoShow) return base::Fail(ErrNotCancellable);
  const Time now = utcNow();
  // An empty reason is stored as NULL, which keeps "no reason given" distinct from a text.
  auto r = tx.Exec("UPDATE appointments SET status = 'cancelled', cancelled_at = ?, cancelled_by = ?, cancel_reason = ?, "
                   "status_changed_by_volunteer_id = ?, updated_at = ? WHERE foodbankID = ? AND id = ?",
                   now, by, opts.Reason.empty() ? std::nullopt : std::optional<std::string>(opts.Reason), staffID, now,
                   fbID, apptID);
  if (!r) return base::Fail(r.error());
  if (auto st = SupersedeRemindersForAppointment(tx, apptID); !st) return base::Fail(st.error());
  recordAppointmentAuditTx(tx, fbID, staffID,
                           fmt::format("cancelled appointment {} ({}) by {} reason={}", a->ID, a->DayCode, by,
                                       base::Quoted(opts.Reason)),
                           "APPOINTMENT_CANCELLED", *a);
  return getAppointmentByIDTx(tx, fbID, apptID, false);
}

void NotifyAppointmentCancelled(const Appointment* appt, const CancelOptions& opts) {
  // A cancellation that carries a reason sends neither of the two emails below.
  if (appt == nullptr || !opts.Reason.empty()) return;
  // An order that the same cancel deletes cannot be rebooked: the client hears of the cancellation.
  if (!opts.DeleteCart) {
    // The client gets one email, not two: when the order can be rebooked, the message with the
    // link replaces the plain cancellation.
    if (auto link = orders::onlineOrderRebookLink(*appt)) {
      goSendAppointmentEmail("AppointmentPickupCancelledRebook", *appt,
                             [a = *appt, l = *link] { return SendAppointmentPickupCancelledRebook(a, l); });
      return;
    }
  }
  goSendAppointmentEmail("AppointmentCancelled", *appt, [a = *appt] { return SendAppointmentCancelled(a); });
}

// The steps after the transaction run only once the cancellation is committed. The notification
// comes first because it looks up the rebook link, and the cart step that follows may delete the
// order behind it.
base::Result<Appointment> CancelAppointment(int64_t fbID, int64_t apptID, const std::string& by,
                                            std::optional<int64_t> staffID, const CancelOptions& opts) {
  auto a = inOwnTx([&](database::Tx& tx) { return CancelAppointmentTx(tx, fbID, apptID, by, staffID, opts); });
  if (!a) return a;
  NotifyAppointmentCancelled(&*a, opts);
  RevokeMagicLinksForAppointment(a->ID);
  orders::DeleteCartForCancelledAppointment(*a, opts.Reason, opts.DeleteCart);
  return a;
}

// Moves a scheduled appointment to another start under the same locks and slot rules as a booking,
// keeping its id. The family cap is not checked, because a move does not change how many
// appointments are open.
base::Result<Appointment> RescheduleAppointment(int64_t fbID, int64_t apptID, Time newStart, const std::string& by,
                                                std::optional<int64_t> staffID) {
  // Declared outside the lambda because the email needs the previous time after the row has been
  // overwritten. A retried run simply sets it again.
  Time oldStart{};
  auto a = inOwnTx([&](database::Tx& tx) -> base::Result<Appointment> {
    auto cur = getAppointmentByIDTx(tx, fbID, apptID, true);
    if (!cur) return cur;
    if (cur->Status != kStatusScheduled) return base::Fail(ErrNotReschedulable);
    if (auto st = lockTypeRow(tx, fbID, cur->AppointmentTypeID); !st) return base::Fail(st.error());
    if (auto st = lockFoodbankRow(tx, fbID); !st) return base::Fail(st.error());
    auto t = getBookableTypeTx(tx, fbID, cur->AppointmentTypeID);
    if (!t) return base::Fail(t.error());
    auto fb = foodbanks::getFoodbankFromDBByID(bg(), fbID);
    if (!fb) return base::Fail(fb.error());
    const Time now = utcNow();
    const Time start = truncateToMinute(newStart);
    const Time end = start + std::chrono::minutes(t->DurationMinutes);
    const std::string localDate = LocalDate(*fb, start);
    auto starts = candidateStartsForBooking(*fb, *t, localDate, now);
    if (!starts) return base::Fail(starts.error());
    if (std::find(starts->begin(), starts->end(), start) == starts->end()) return base::Fail(ErrSlotInvalid);
    auto booked = bookedRanges(tx, fbID, t->ID, localDate, /*locking=*/true);
    if (!booked) return base::Fail(booked.error());
    // Passing apptID leaves the appointment itself out of the count. Otherwise, with MaxOverlap of
    // 1, moving 10:00-10:30 to 10:15 would be refused because it overlaps its own old time.
    if (countOverlapping(*booked, start, end, apptID) >= t->MaxOverlap) return base::Fail(ErrSlotFull);
    std::string code = cur->DayCode;
    // A move within the day keeps the code the client already has. Numbers are unique per date, so
    // another date needs a new one: "A4" moved to a day whose highest code is "B6" becomes "A7".
    if (localDate != cur->LocalDate) {
      auto c = GenerateDayCode(tx, fbID, *t, localDate);
      if (!c) return base::Fail(c.error());
      code = *c;
    }
    auto r = tx.Exec("UPDATE appointments SET scheduled_at = ?, end_at = ?, local_date = ?, day_code = ?, "
                     "status_changed_by_volunteer_id = ?, updated_at = ? WHERE foodbankID = ? AND id = ?",
                     start, end, localDate, code, staffID, now, fbID, apptID);
    if (!r) return base::Fail(r.error());
    // Reminders recorded for the old time no longer fit, so they are retired in the transaction
    // that writes the new one.
    if (auto st = SupersedeRemindersForAppointment(tx, apptID); !st) return base::Fail(st.error());
    recordAppointmentAuditTx(tx, fbID, staffID,
                             fmt::format("rescheduled appointment {} by {} before={} after={} code {} -> {}", apptID,
                                         by, formatUTC(cur->ScheduledAt), formatUTC(start), cur->DayCode, code),
                             "APPOINTMENT_RESCHEDULED", *cur);
    oldStart = cur->ScheduledAt;
    return getAppointmentByIDTx(tx, fbID, apptID, false);
  });
  if (!a) return a;
  goSendAppointmentEmail("AppointmentRescheduledV2", *a,
                         [ap = *a, oldStart] { return SendAppointmentRescheduled(ap, oldStart); });
  return a;
}

// Checks a time that staff entered for a status change. Five minutes of leeway allow for clocks
// that differ: at 10:00 an entry of 10:05 passes and 10:06 does not.
base::Status validateStatusTime(const Appointment& a, const std::string& status, Time at, Time now) {
  if (at > now + std::chrono::minutes(5)) return base::Fail(wrapAppointmentError(ErrInvalidTime, "that time is in the future"));
  // Without a recorded check-in the scheduled start serves as the earliest allowed time.
  const Time floor = a.CheckedInAt.value_or(a.ScheduledAt);
  if (at < floor) return base::Fail(wrapAppointmentError(ErrInvalidTime, "that is before the client arrived"));
  if (status == kStatusCompleted && a.ServingAt && at < *a.ServingAt) {
    return base::Fail(wrapAppointmentError(ErrInvalidTime, "an appointment cannot end before it started"));
  }
  return {};
}

namespace {
// Maps a status to the column that records when it was reached. Since the result is formatted into
// SQL as a column name, it must come from literals like these. A status without a stamp, such as
// scheduled, gives nullopt.
std::optional<std::string> statusStampColumn(std::string_view status) {
  if (status == kStatusCheckedIn) return "checked_in_at";
  if (status == kStatusServing) return "serving_at";
  if (status == kStatusCompleted) return "completed_at";
  if (status == kStatusNoShow) return "no_show_at";
  if (status == kStatusCancelled) return "cancelled_at";
  return std::nullopt;
}
}  // namespace

// Moves an appointment forward and stamps the time of the new status. Cancelling is refused
// because it also has to retire reminders and deal with the cart, and going back is refused
// because UndoToScheduled clears stamps.
base::Result<Appointment> TransitionAppointment(int64_t fbID, int64_t apptID, const std::string& status,
                                                std::optional<int64_t> staffID, const TransitionOptions& opts) {
  if (status == kStatusCancelled) return base::Fail(wrapAppointmentError(ErrInvalidTransition, "use the cancel route"));
  auto a = inOwnTx([&](database::Tx& tx) -> base::Result<Appointment> {
    auto cur = getAppointmentByIDTx(tx, fbID, apptID, true);
    if (!cur) return cur;
    // Tested before the general transition check so that the caller is pointed to the undo route
    // instead of getting the plain ErrInvalidTransition.
    if (IsAppointmentUndo(cur->Status, status)) {
      return base::Fail(wrapAppointmentError(ErrInvalidTransition, "use the undo route"));
    }
    if (!CanTransitionAppointment(cur->Status, status)) return base::Fail(ErrInvalidTransition);
    const Time now = utcNow();
    Time stamp = now;
    // An entered time replaces now only in the status column. updated_at still gets the real time,
    // and the audit text records both.
    if (opts.At) {
      if (status == kStatusCheckedIn) {
        return base::Fail(wrapAppointmentError(ErrInvalidTime, "check-in is always recorded as now"));
      }
      stamp = *opts.At;
      if (auto st = validateStatusTime(*cur, status, stamp, now); !st) return base::Fail(st.error());
    }
    auto column = statusStampColumn(status);
    if (!column) return base::Fail(ErrInvalidTransition);
    // The column comes from the fixed list above, never from input.
    auto r = tx.Exec(fmt::format("UPDATE appointments SET status = ?, {} = ?, status_changed_by_volunteer_id = ?, "
                                 "updated_at = ? WHERE foodbankID = ? AND id = ?",
                                 *column),
                     status, stamp, staffID, now, fbID, apptID);
    if (!r) return base::Fail(r.error());
    std::string message =
        fmt::format("changed appointment {} ({}) from {} to {}", cur->ID, cur->DayCode, cur->Status, status);
    if (opts.At) message += fmt::format(" with an entered time of {} (recorded at {})", formatUTC(stamp), formatUTC(now));
    recordAppointmentAuditTx(tx, fbID, staffID, message, "APPOINTMENT_STATUS", *cur);
    return getAppointmentByIDTx(tx, fbID, apptID, false);
  });
  if (!a) return a;
  // Magic links are revoked once the appointment has ended, and after the commit, so a rolled back
  // change leaves them working.
  if (a->Status == kStatusCompleted || a->Status == kStatusNoShow) RevokeMagicLinksForAppointment(a->ID);
  return a;
}

// Checks the times as they would stand after the edit, not just the ones supplied. With serving at
// 10:20 and completion at 10:40 stored, changing only serving to 10:50 is refused, since
// completion would come first.
base::Status validateEditedTimes(const Appointment& a, std::optional<Time> servingAt, std::optional<Time> completedAt,
                                 Time now) {
  if (!servingAt && !completedAt) return base::Fail(wrapAppointmentError(ErrInvalidTime, "nothing to change"));
  const std::optional<Time> serving = servingAt ? servingAt : a.ServingAt;
  const std::optional<Time> completed = completedAt ? completedAt : a.CompletedAt;
  const Time floor = a.CheckedInAt.value_or(a.ScheduledAt);
  // The merged values are tested, so a stored time that was not edited has to satisfy the limits
  // as well.
  for (const auto& t : {serving, completed}) {
    if (!t) continue;
    if (*t > now + std::chrono::minutes(5)) {
      return base::Fail(wrapAppointmentError(ErrInvalidTime, "that time is in the future"));
    }
    if (*t < floor) return base::Fail(wrapAppointmentError(ErrInvalidTime, "that is before the client arrived"));
  }
  if (serving && completed && *completed < *serving) {
    return base::Fail(wrapAppointmentError(ErrInvalidTime, "an appointment cannot end before it started"));
  }
  return {};
}

// Corrects the serving and completion stamps without changing the status. It takes the row lock
// before it validates, so the stored times that are merged in cannot change before the update.
base::Result<Appointment> SetAppointmentTimes(int64_t fbID, int64_t apptID, std::optional<int64_t> staffID,
                                              std::optional<Time> servingAt, std::optional<Time> completedAt) {
  return inOwnTx([&](database::Tx& tx) -> base::Result<Appointment> {
    auto cur = getAppointmentByIDTx(tx, fbID, apptID, true);
    if (!cur) return cur;
    if (cur->Status != kStatusServing && cur->Status != kStatusCompleted) {
      return base::Fail(
          wrapAppointmentError(ErrInvalidTime, "times can only be edited once an appointment has started"));
    }
    const Time now = utcNow();
    if (auto st = validateEditedTimes(*cur, servingAt, completedAt, now); !st) return base::Fail(st.error());
    // COALESCE keeps the stored value where a parameter is NULL, so an omitted time is left alone
    // and a stamp cannot be cleared this way.
    auto r = tx.Exec("UPDATE appointments SET serving_at = COALESCE(?, serving_at), completed_at = COALESCE(?, "
                     "completed_at), status_changed_by_volunteer_id = ?, updated_at = ? WHERE foodbankID = ? AND id = ?",
                     servingAt, completedAt, staffID, now, fbID, apptID);
    if (!r) return base::Fail(r.error());
    recordAppointmentAuditTx(
        tx, fbID, staffID,
        fmt::format("edited the times of appointment {} ({}) before serving_at={} completed_at={} after serving_at={} "
                    "completed_at={} (recorded at {})",
                    cur->ID, cur->DayCode, formatTimePtr(cur->ServingAt), formatTimePtr(cur->CompletedAt),
                    formatTimePtr(servingAt), formatTimePtr(completedAt), formatUTC(now)),
        "APPOINTMENT_TIMES_EDITED", *cur);
    return getAppointmentByIDTx(tx, fbID, apptID, false);
  });
}

// Returns an appointment to scheduled on its own local day and clears its status stamps. Start
// time and day code stay as they were, so no new code is drawn and the food bank row is not
// locked.
base::Result<Appointment> UndoToScheduled(int64_t fbID, int64_t apptID, std::optional<int64_t> staffID) {
  bool wasCancelled = false;
  auto a = inOwnTx([&](database::Tx& tx) -> base::Result<Appointment> {
    auto cur = getAppointmentByIDTx(tx, fbID, apptID, true);
    if (!cur) return cur;
    if (!appointmentUndoSources().contains(cur->Status)) return base::Fail(ErrInvalidTransition);
    auto fb = foodbanks::getFoodbankFromDBByID(bg(), fbID);
    if (!fb) return base::Fail(fb.error());
    const Time now = utcNow();
    if (cur->LocalDate != LocalDate(*fb, now)) return base::Fail(ErrUndoNotSameDay);
    // bookedRanges does not count a cancelled appointment, so someone else may have taken its
    // place since. Capacity is checked again under the type lock, and a type that is no longer
    // bookable refuses the undo.
    if (cur->Status == kStatusCancelled) {
      if (auto st = lockTypeRow(tx, fbID, cur->AppointmentTypeID); !st) return base::Fail(st.error());
      auto t = getBookableTypeTx(tx, fbID, cur->AppointmentTypeID);
      if (!t) return base::Fail(t.error());
      auto booked = bookedRanges(tx, fbID, t->ID, cur->LocalDate, /*locking=*/true);
      if (!booked) return base::Fail(booked.error());
      if (countOverlapping(*booked, cur->ScheduledAt, cur->EndAt, apptID) >= t->MaxOverlap) {
        return base::Fail(ErrSlotFull);
      }
    }
    // Each column adds "name = NULL, " with the trailing comma, so the text fits directly before
    // the next assignment and the statement stays valid even if the list were empty.
    std::string sets;
    for (const auto& col : AppointmentStatusStampColumns()) sets += col + " = NULL, ";
    auto r = tx.Exec(fmt::format("UPDATE appointments SET status = 'scheduled', {}status_changed_by_volunteer_id = ?, "
                                 "updated_at = ? WHERE foodbankID = ? AND id = ?",
                                 sets),
                     staffID, now, fbID, apptID);
    if (!r) return base::Fail(r.error());
    recordAppointmentAuditTx(tx, fbID, staffID,
                             fmt::format("undid appointment {} ({}) from {} back to scheduled, clearing every status "
                                         "stamp",
                                         cur->ID, cur->DayCode, cur->Status),
                             "APPOINTMENT_UNDO", *cur);
    // cur still holds the status from before the update, whereas the row read back below already
    // says scheduled.
    wasCancelled = cur->Status == kStatusCancelled;
    return getAppointmentByIDTx(tx, fbID, apptID, false);
  });
  if (a && wasCancelled) {
    goSendAppointmentEmail("AppointmentReinstated", *a, [ap = *a] { return SendAppointmentReinstated(ap); });
  }
  return a;
}

// Tells whether a move may be offered, without looking for a free slot. The comparison is strict:
// for a 12:00 appointment with 120 minutes of notice, 09:59 is allowed and 10:00 is not.
bool canRescheduleAppointment(const Appointment* appt, const AppointmentType* t, Time now) {
  if (appt == nullptr || t == nullptr) return false;
  return appt->Status == kStatusScheduled && t->IsActive &&
         now < appt->ScheduledAt - std::chrono::minutes(t->MinNoticeMinutes);
}

// Brings appointments in line after members have changed family. familyIDs are the families the
// appointments currently carry, so pass the ones the members left. Guest bookings have no member
// and drop out of the join.
base::Status ResyncAppointmentFamilyIDs(database::Tx& tx, const std::vector<int64_t>& familyIDs) {
  // Without this return an empty list would produce "IN ()", which MySQL rejects.
  if (familyIDs.empty()) return {};
  // The timestamp goes first because its placeholder in SET precedes those of the IN list.
  database::Args args{utcNow()};
  for (int64_t id : familyIDs) args.emplace_back(id);
  // The last condition skips rows that already match, which keeps their updated_at unchanged.
  auto r = tx.Exec(fmt::format("UPDATE appointments a JOIN members m ON m.id = a.memberID SET a.familyID = m.FamilyID, "
                               "a.updated_at = ? WHERE a.familyID IN ({}) AND a.familyID <> m.FamilyID",
                               sqlPlaceholders(static_cast<int>(familyIDs.size()))),
                   args);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace appointments
