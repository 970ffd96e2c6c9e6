/*
 * Reads what is needed to bind a guest appointment to a member and writes the outcome, with JSON
 * forms for the hints shown in between. The appointment and its guest details are read first,
 * members with the same address can then be looked up, and the case ends in a bind or a rejection.
 * The lookups use the read-only database handle, so their result may be out of date by the time of
 * the write. Both writes therefore test again, inside the SQL, that the appointment has no member.
 * The bind runs in the caller's transaction, the rejection as a single statement of its own.
 */
#include "frontDesk/binding.h"

#include <nlohmann/json.hpp>

#include "appointments/appointment_guest.h"
#include "database/database.h"

namespace frontDesk {

namespace {
// Keeps the key in the answer with a null value when there is nothing to show. Both branches name
// the JSON type because ?: needs a common one.
template <class T>
nlohmann::ordered_json bindOrNull(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
nlohmann::ordered_json namesJSON(const bindHintNames& n) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["first_name"] = n.FirstName;
  j["last_name"] = n.LastName;
  return j;
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const appointmentBindMatch& m) {
  j = nlohmann::ordered_json::object();
  j["memberID"] = m.MemberID;
  j["first_name"] = m.FirstName;
  j["external_id"] = bindOrNull(m.ExternalID);
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  f["id"] = m.Family.ID;
  f["last_name"] = m.Family.LastName;
  j["family"] = std::move(f);
  j["family_member_count"] = m.FamilyMemberCount;
  j["last_visit_date"] = bindOrNull(m.LastVisitDate);
}

void to_json(nlohmann::ordered_json& j, const bindHintResponse& r) {
  j = nlohmann::ordered_json::object();
  j["claimed"] = r.Claimed ? namesJSON(*r.Claimed) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json g = namesJSON(r.Guest);
  g["email"] = bindOrNull(r.GuestEmail);
  j["guest"] = std::move(g);
  // The vector is converted element by element through the to_json above; no matches give an empty
  // array, not null.
  j["email_matches"] = r.EmailMatches;
}

// The column order must stay in step with the Scan arguments in getGuestAppointmentForBind_DB,
// which are matched by position.
constexpr std::string_view kSelectGuestRecord =
    "SELECT appointment_id, neighbour_first_name, neighbour_last_name, verified_email, claimed_first_name, "
    "claimed_last_name, is_existing_client_claim, pending_bind_status FROM appointment_guest_details "
    "WHERE appointment_id = ?";

base::Result<std::pair<appointments::Appointment, appointmentGuestRecord>> getGuestAppointmentForBind_DB(int64_t fbID,
                                                                                                          int64_t apptID) {
  // This read carries the food bank id, while the guest details are selected by appointment id
  // alone. It must come first, as it is what ties the details to the food bank.
  auto a = appointments::getAppointmentByID_DB(fbID, apptID);
  if (!a) return base::Fail(a.error());
  if (a->MemberID) return base::Fail(errNotAGuestAppointment);
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  appointmentGuestRecord g;
  auto st = (*db)->QueryRow(kSelectGuestRecord, apptID)
                .Scan(g.AppointmentID, g.NeighbourFirst, g.NeighbourLast, g.VerifiedEmail, g.ClaimedFirst,
                      g.ClaimedLast, g.IsExistingClaim, g.PendingBindStatus);
  if (!st) {
    // An appointment without a details row is an expected outcome and gets the same error as one
    // that already has a member. Other database errors are passed on unchanged.
    if (st.error() == database::ErrNoRows) return base::Fail(errNotAGuestAppointment);
    return base::Fail(st.error());
  }
  return std::pair{std::move(*a), std::move(g)};
}

// The last visit is the household's latest pointHistory row of any kind, as a date of the session's zone.
constexpr std::string_view kSelectMembersByEmail =
    "SELECT m.id, m.FirstName, m.external_id, f.id, f.LastName, "
    "(SELECT COUNT(*) FROM members lm WHERE lm.FamilyID = f.id AND lm.deleted_at IS NULL), "
    "(SELECT DATE_FORMAT(FROM_UNIXTIME(MAX(ph.time)), '%Y-%m-%d') FROM pointHistory ph WHERE ph.familyID = f.id) "
    "FROM members m JOIN family f ON f.id = m.FamilyID WHERE LOWER(m.email) = ? AND m.deleted_at IS NULL AND "
    "f.deleted_at IS NULL AND f.fbID = ? ORDER BY m.id";

base::Result<std::vector<appointmentBindMatch>> findMembersByEmail_DB(int64_t fbID,
                                                                      const std::optional<std::string>& email) {
  std::vector<appointmentBindMatch> out;
  const std::string normal = email ? appointments::normalizeGuestEmail(*email) : std::string();
  // Returns before the query because an empty address would match members whose stored email is an
  // empty text. The caller gets an empty list, not an error.
  if (normal.empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectMembersByEmail, normal, fbID);
  if (!rows) return base::Fail(rows.error());
  while (rows->Next()) {
    // Declared inside the loop so that each row starts with empty optionals and nothing carries
    // over from the row before.
    appointmentBindMatch m;
    if (auto st = rows->Scan(m.MemberID, m.FirstName, m.ExternalID, m.Family.ID, m.Family.LastName,
                             m.FamilyMemberCount, m.LastVisitDate);
        !st) {
      return base::Fail(st.error());
    }
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<int64_t> getFirstMemberIDForFamilyTx(database::Tx& tx, int64_t familyID) {
  int64_t id = 0;
  // LIMIT 1 after the ordering picks the lowest id. A household without any member rows ends in
  // the Scan error, so an id of 0 is not returned for it.
  auto st = tx.QueryRow("SELECT id FROM members WHERE FamilyID = ? ORDER BY id LIMIT 1", familyID).Scan(id);
  if (!st) return base::Fail(st.error());
  return id;
}

// The null memberID is the whole guard: of two binds only one changes the row.
constexpr std::string_view kBindAppointment =
    "UPDATE appointments SET memberID = ?, familyID = ?, updated_at = ? WHERE id = ? AND foodbankID = ? AND "
    "memberID IS NULL";
// Has no food bank or member condition of its own and relies on kBindAppointment having changed a
// row just before.
constexpr std::string_view kConfirmGuestBind =
    "UPDATE appointment_guest_details SET pending_bind_status = 'confirmed', confirmed_member_id = ?, "
    "confirmed_by_volunteer_id = ?, confirmed_at = ? WHERE appointment_id = ?";

// Neither commits nor rolls back. If the second statement fails, the appointment update is already
// pending in the transaction, so the caller must roll back on any error to keep the two tables in
// agreement.
base::Status bindAppointmentToMemberTx(database::Tx& tx, int64_t fbID, int64_t apptID, int64_t memberID,
                                       int64_t familyID, std::optional<int64_t> volunteerID) {
  const auto now = appointments::utcNow();
  auto r = tx.Exec(kBindAppointment, memberID, familyID, now, apptID, fbID);
  if (!r) return base::Fail(r.error());
  // No changed row can mean a wrong id, another food bank or a member already set; all give the
  // same error. Returning here leaves the guest details as the winning bind wrote them.
  if (r->rowsAffected == 0) return base::Fail(errNotAGuestAppointment);
  auto g = tx.Exec(kConfirmGuestBind, memberID, volunteerID, now, apptID);
  if (!g) return base::Fail(g.error());
  return {};
}

// The join lets one UPDATE check the appointment's food bank and member while writing the details
// row, with no gap between check and write. The confirmed_ columns also record who rejected a
// claim and when.
constexpr std::string_view kRejectGuestBind =
    "UPDATE appointment_guest_details g JOIN appointments a ON a.id = g.appointment_id SET "
    "g.pending_bind_status = 'rejected', g.confirmed_by_volunteer_id = ?, g.confirmed_at = ? "
    "WHERE g.appointment_id = ? AND a.foodbankID = ? AND a.memberID IS NULL";

// Success means that the statement ran. The number of changed rows is not reported, so an
// appointment that gained a member in the meantime keeps its details and also gives success.
base::Status rejectGuestBind_DB(int64_t fbID, int64_t apptID, std::optional<int64_t> volunteerID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kRejectGuestBind, volunteerID, appointments::utcNow(), apptID, fbID);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace frontDesk
