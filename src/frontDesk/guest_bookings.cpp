/*
 * Books an appointment for a guest and later blanks the personal details stored with it.
 * BookGuestAppointment passes one transaction to the booking call and then to
 * insertGuestBookingDetails_DB, which needs the new appointment's id. Retention is a separate
 * path: getFoodbankIDsWithGuestRetention_DB gives the day counts, and purgeGuestDetailsForFoodbank
 * applies one of them to one food bank. A purge keeps the row and stamps purged_at, which also
 * stops later runs from touching it again.
 */
#include "frontDesk/guest_bookings.h"

#include "database/database.h"

namespace frontDesk {

using appointments::Appointment;

namespace {

// Without a representative the column becomes NULL; a representative whose field is empty gives an
// empty string instead, so the two cases stay distinct in the table.
std::optional<std::string> optText(const std::optional<appointments::appointmentGuestPerson>& p,
                                   std::string appointments::appointmentGuestPerson::*field) {
  if (!p) return std::nullopt;
  return (*p).*field;
}

}  // namespace

base::Status insertGuestBookingDetails_DB(database::execQuerier& q, int64_t appointmentID,
                                          const appointments::appointmentGuestSession& s, const guestClaim& claim,
                                          appointments::Time now) {
  using P = appointments::appointmentGuestPerson;
  const auto& rep = s.Representative;
  // The thirteen values bind by position, so a new column needs its placeholder and argument at
  // the same place. Without a claim the flag is 0 and the claimed names and bind status are NULL,
  // even if the claim struct holds names.
  auto r = q.Exec(
      "INSERT INTO appointment_guest_details (appointment_id, neighbour_first_name, neighbour_last_name, "
      "neighbour_email, representative_first_name, representative_last_name, representative_email, verified_email, "
      "email_verified_at, is_existing_client_claim, claimed_first_name, claimed_last_name, pending_bind_status) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      appointmentID, s.Neighbour.FirstName, s.Neighbour.LastName, s.Neighbour.Email, optText(rep, &P::FirstName),
      optText(rep, &P::LastName), optText(rep, &P::Email), s.VerifiedEmail, now, claim.Claimed ? 1 : 0,
      claim.Claimed ? std::optional<std::string>(claim.FirstName) : std::nullopt,
      claim.Claimed ? std::optional<std::string>(claim.LastName) : std::nullopt,
      claim.Claimed ? std::optional<std::string>("pending") : std::nullopt);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<Appointment> BookGuestAppointment(const appointments::BookingRequest& req,
                                               const appointments::appointmentGuestSession& session,
                                               const guestClaim& claim) {
  return database::retryTxOnLockErr([&]() -> base::Result<Appointment> {
    auto tx = database::GetTx();
    if (!tx) return base::Fail(tx.error());
    // Declared after tx, so it is destroyed first and every early return rolls back while the
    // transaction object still exists. It also runs after a commit, which is why the rollback
    // result is ignored.
    struct Guard {
      database::Tx& tx;
      ~Guard() { (void)tx.Rollback(); }
    } guard{*tx};
    auto a = appointments::BookAppointmentTx(*tx, req);
    // The booking error goes back unchanged, so the retry wrapper still sees any lock error code
    // in it.
    if (!a) return a;
    if (auto st = insertGuestBookingDetails_DB(*tx, a->ID, session, claim, appointments::utcNow()); !st) {
      // A lock conflict keeps its code, so that the wrapper runs the whole booking again.
      base::Error e = st.error();
      if (e.code == 1213 || e.code == 1205) return base::Fail(e);
      return base::Fail(base::Error(ErrGuestDetailsNotWritten.message + ": " + e.message,
                                    ErrGuestDetailsNotWritten.kind));
    }
    if (auto st = tx->Commit(); !st) return base::Fail(st.error());
    return a;
  });
}

base::Result<std::map<int64_t, int64_t>> getFoodbankIDsWithGuestRetention_DB() {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query("SELECT foodbankID, guest_retention_days FROM foodbank_appointment_settings "
                           "WHERE guest_retention_days IS NOT NULL AND guest_retention_days > 0");
  if (!rows) return base::Fail(rows.error());
  std::map<int64_t, int64_t> out;
  while (rows->Next()) {
    int64_t fb = 0, days = 0;
    if (auto st = rows->Scan(fb, days); !st) return base::Fail(st.error());
    out[fb] = days;
  }
  return out;
}

base::Result<int64_t> purgeGuestDetailsForFoodbank(int64_t fbID, int64_t days) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  // The date test is strict: with 30 days on 31 May the cutoff is 1 May, so 30 April is purged and
  // 1 May is kept. Appointments with a member are left alone.
  auto r = (*db)->Exec(
      "UPDATE appointment_guest_details g JOIN appointments a ON a.id = g.appointment_id SET "
      "g.neighbour_first_name = NULL, g.neighbour_last_name = NULL, g.neighbour_email = NULL, "
      "g.representative_first_name = NULL, g.representative_last_name = NULL, g.representative_email = NULL, "
      "g.verified_email = NULL, g.claimed_first_name = NULL, g.claimed_last_name = NULL, g.purged_at = ? "
      "WHERE a.foodbankID = ? AND a.memberID IS NULL AND g.purged_at IS NULL AND "
      "a.local_date < DATE_SUB(CURRENT_DATE(), INTERVAL ? DAY)",
      appointments::utcNow(), fbID, days);
  if (!r) return base::Fail(r.error());
  return r->rowsAffected;
}

}  // namespace frontDesk
