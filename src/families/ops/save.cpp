// Household create, edit and delete: one transaction each, the family-change fan-out after commit.
#include <map>

#include <fmt/format.h>

#include "appointments/household_appointments.h"
#include "base/clock.h"
#include "database/database.h"
#include "database/rows.h"
#include "families/ops/households.h"
#include "householdOperations/duplicate_confirmations.h"
#include "tags/family_tags.h"

namespace families {
namespace {

// The 14 columns are bound by position, so their order must match the arguments in saveToDBTx. The
// fulfillment columns are not set on creation.
constexpr std::string_view kInsertFamily =
    "INSERT INTO family (PointsAvailable, MonthlyPoints, Address, Children, Infants, Adults, fbID, OtherInfo, "
    "LastName, lastPointRefresh, refreshDay, onlineOrdersEnabled, nextResetDate, external_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertMember =
    "INSERT INTO members (FirstName, last_name_override, FamilyID, emailAlerts, email, external_id, date_of_birth) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
// Matches on the member ID alone, so the caller must already know that the member belongs to the
// household being edited.
constexpr std::string_view kUpdateMember =
    "UPDATE members SET FirstName = ?, last_name_override = ?, emailAlerts = ?, email = ?, external_id = ?, "
    "date_of_birth = ? WHERE id = ?";
// Leaves out nextResetDate, so an edit doesn't move a household's interval reset.
constexpr std::string_view kUpdateFamily =
    "UPDATE family SET PointsAvailable = ?, MonthlyPoints = ?, Address = ?, Children = ?, Infants = ?, Adults = ?, "
    "fbID = ?, OtherInfo = ?, LastName = ?, lastPointRefresh = ?, refreshDay = ?, onlineOrdersEnabled = ?, "
    "external_id = ?, fulfillment_mode = ?, pickup_appointment_mode = ?, delivery_appointment_mode = ? WHERE id = ?";

// Takes the household ID and last name from f, so f.ID must already be the stored ID. The
// normalized override is written back into m, but the new row's ID is not.
base::Status insertMember(database::Tx& tx, Member& m, const Family& f) {
  m.LastNameOverride = normalizeLastNameOverride(m.LastNameOverride, f.LastName);
  auto r = tx.Exec(kInsertMember, m.FirstName, m.LastNameOverride, f.ID, m.EmailAlerts ? 1 : 0, m.Email, m.ExternalID,
                   m.DateOfBirth);
  if (!r) return base::Fail(r.error());
  return {};
}

// Logs the edit's failure where it has a message, then hands the error back for the rollback.
base::Status editFailed(std::string_view message, const base::Error& e) {
  if (!message.empty()) logging::errorLog().Print(fmt::format("{}. Error {}", message, e.message));
  return base::Fail(e);
}

}  // namespace

// Runs inside the caller's transaction and relies on it to roll back when an error is returned.
// f.ID is assigned only once all the steps here have succeeded.
base::Status saveToDBTx(Family& f, database::Tx& tx, const std::optional<householdOperations::duplicateConfirmation>& c) {
  // The last refresh time is the current time, not the value in f, so a new household counts as
  // refreshed at creation.
  auto r = tx.Exec(kInsertFamily, f.PointsAvailable, f.MonthlyPoints, f.Address, f.Children, f.Infants, f.Adults, f.FBID,
                   f.OtherInfo, f.LastName, base::NowUnix(), f.RefreshDay, f.SupportsOnlineOrders, f.NextResetDate,
                   f.ExternalID);
  if (!r) return base::Fail(r.error());
  const int64_t id = r->lastInsertId;
  // The household row is already inserted at this point, so this error has to reach the
  // transaction wrapper for the row to be undone.
  if (f.Members.empty()) return base::Fail(errNoMembersOnCreate);
  // insertMember needs the new ID, so it gets a copy that carries it while f stays unchanged until
  // the end.
  Family saved = f;
  saved.ID = id;
  for (auto& m : f.Members) {
    if (auto st = insertMember(tx, m, saved); !st) return st;
  }
  // Comes after the member inserts, so that the sync sees the complete household within this
  // transaction.
  if (auto st = householdOperations::syncNormalizedColumnsForFamily_DB(tx, id); !st) return st;
  if (auto st = householdOperations::applyDuplicateConfirmations(tx, f.FBID, id, c); !st) return st;
  f.ID = id;
  return {};
}

base::Status saveToDBWithDuplicateConfirmations(Family& f,
                                                const std::optional<householdOperations::duplicateConfirmation>& c) {
  if (auto st = database::InTx(nullptr, [&](database::Tx& tx) { return saveToDBTx(f, tx, c); }); !st) return st;
  // Sent only after the transaction has succeeded; f.ID was filled in by saveToDBTx.
  tags::notifyFamilyChangedAsync(f.FBID, {f.ID});
  return {};
}

// Makes the stored members match f.Members in one transaction. With members 4, 5 and 6 stored and
// a list of one new member plus 5 and 6, it inserts one, updates 5 and 6, and deletes 4. An empty
// list therefore removes all live members.
base::Status updateInDBWithDuplicateConfirmations(Family& f,
                                                  const std::optional<householdOperations::duplicateConfirmation>& c) {
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // The update below writes all three fulfillment columns, so fields the edit left out are first
    // filled from the stored row. Without this step they would be overwritten.
    if (auto s = appointments::fillMissingFulfillmentFields(tx, f.ID, f.FulfillmentMode, f.PickupAppointmentMode,
                                                            f.DeliveryAppointmentMode);
        !s) {
      return editFailed("Error updating family, could not read stored fulfillment fields", s.error());
    }
    if (auto r = tx.Exec(kUpdateFamily, f.PointsAvailable, f.MonthlyPoints, f.Address, f.Children, f.Infants, f.Adults,
                         f.FBID, f.OtherInfo, f.LastName, f.LastPointRefresh, f.RefreshDay, f.SupportsOnlineOrders,
                         f.ExternalID, f.FulfillmentMode, f.PickupAppointmentMode, f.DeliveryAppointmentMode, f.ID);
        !r) {
      return editFailed("Error updating family, Failed to update family DB Object", r.error());
    }
    std::vector<Member*> added;
    // If the same ID appears twice in the list, the later entry wins.
    std::map<int64_t, Member*> byID;
    for (auto& m : f.Members) {
      if (m.ID == 0) {
        added.push_back(&m);
      } else {
        byID[m.ID] = &m;
      }
    }
    // Only live members of this household can match. A submitted ID that is not among these rows
    // is neither updated nor inserted, which keeps an edit from changing another household's
    // members.
    auto rows = tx.Query("SELECT id FROM members WHERE FamilyID = ? AND deleted_at IS NULL", f.ID);
    if (!rows) return editFailed("Error updating family, Failed to get existing family members", rows.error());
    // The loop only sorts rows into groups; the writes start after it. The pointers refer to
    // elements of f.Members, so that vector must not grow or shrink before the writes are done.
    std::vector<Member*> kept;
    std::vector<int64_t> removed;
    if (auto s = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
          int64_t id = 0;
          if (auto st = row.Scan(id); !st) return st;
          auto it = byID.find(id);
          if (it != byID.end()) {
            kept.push_back(it->second);
          } else {
            removed.push_back(id);
          }
          return {};
        });
        !s) {
      return s;
    }
    for (Member* m : added) {
      if (auto s = insertMember(tx, *m, f); !s) {
        return editFailed("Error updating family, Failed to add family member", s.error());
      }
    }
    for (Member* m : kept) {
      // Normalized again for members that stay, because the household's last name may have changed
      // in this same edit.
      m->LastNameOverride = normalizeLastNameOverride(m->LastNameOverride, f.LastName);
      auto r = tx.Exec(kUpdateMember, m->FirstName, m->LastNameOverride, m->EmailAlerts ? 1 : 0, m->Email, m->ExternalID,
                       m->DateOfBirth, m->ID);
      if (!r) return editFailed("Error updating family, Failed to update family member", r.error());
    }
    for (int64_t id : removed) {
      // The member row is really removed, whereas deleting a household only sets its deleted_at.
      if (auto r = tx.Exec("DELETE FROM members WHERE id = ?", id); !r) {
        return editFailed("Error updating family, Failed to delete family member", r.error());
      }
    }
    // Has to follow all the member changes, so the matching columns reflect the final set.
    if (auto s = householdOperations::syncNormalizedColumnsForFamily_DB(tx, f.ID); !s) {
      return editFailed("Error updating family, Failed to sync duplicate-matching columns", s.error());
    }
    return householdOperations::applyDuplicateConfirmations(tx, f.FBID, f.ID, c);
  });
  if (!st) return st;
  tags::notifyFamilyChangedAsync(f.FBID, {f.ID});
  return {};
}

// Marks the household deleted and keeps its row. Appointment handling, the mark and the removal of
// duplicate candidates share one transaction, so they take effect together or not at all.
base::Result<std::optional<appointments::AppointmentDeletionOutcome>> deleteFamily_DB(int64_t fbID, int64_t volunteerID,
                                                                                     int64_t familyID) {
  std::optional<appointments::AppointmentDeletionOutcome> outcome;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // Read before the household is marked deleted; these IDs decide whose appointments are
    // handled.
    auto members = liveMemberIDsForFamily(tx, familyID);
    if (!members) return base::Fail(members.error());
    auto handled = appointments::HandleAppointmentsForDeletedMembers(tx, fbID, volunteerID, *members, "cancel", 0, 0);
    if (!handled) return base::Fail(handled.error());
    // Stored outside the lambda so it survives the transaction, but returned only if the
    // transaction succeeds.
    outcome = std::move(*handled);
    if (auto r = tx.Exec("UPDATE family SET deleted_at = ? WHERE id = ?", base::NowUnix(), familyID); !r) {
      return base::Fail(r.error());
    }
    return householdOperations::deleteDuplicateCandidatesForFamily_DB(tx, familyID);
  });
  if (!st) return base::Fail(st.error());
  return outcome;
}

}  // namespace families
