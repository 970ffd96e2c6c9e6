#pragma once
// Anonymous volunteers on shifts and their upgrade into a full account: the statements on their
// sign-up rows, the assignment that takes a place under the shift-row lock the profile sign-up
// holds, and the upgrade transaction that moves their history to a profile.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "database/database.h"
#include "observability/logging/logging.h"
#include "shifts/shift.h"

namespace shifts {

// ---- sign-ups ----
// INSERT IGNORE: an existing sign-up is no error; true when a row was inserted.
base::Result<bool> addAnonymousVolunteerToShift_DB(int64_t anonID, int64_t shiftID,
                                                   database::execQuerier* q = nullptr);
// True when a row went.
base::Result<bool> removeAnonymousVolunteerFromShift_DB(int64_t anonID, int64_t shiftID);
// The id of one live shift other than shiftID that the volunteer is on and that overlaps
// [start, end); 0 when none.
base::Result<int64_t> checkAnonymousVolunteerShiftOverlap_DB(int64_t anonID, int64_t shiftID, int64_t start,
                                                             int64_t end, database::querier* q = nullptr);
// No sign-up row: nothing changes, no error.
base::Status setAnonymousVolunteerTimeForShift_DB(int64_t anonID, int64_t shiftID, double minutes);

// Staff putting an anonymous volunteer on a shift: the capacity and overlap checks and the insert run
// in one main-pool transaction holding the shift's row, as the profile sign-up does, so the two kinds
// of sign-up share the last place.
inline constexpr std::string_view kAnonAssignLoadShiftFailed = "Error loading shift for anonymous assignment";
inline constexpr std::string_view kAnonAssignCountFailed = "Error counting shift signups";
inline constexpr std::string_view kAnonAssignOverlapFailed = "Error checking anonymous volunteer shift overlap";
inline constexpr std::string_view kAnonAssignInsertFailed = "Error assigning anonymous volunteer to shift";
struct AnonAssignResult {
  enum class Outcome { Added, AlreadyAssigned, NotFound, Full, Overlap, Failed };
  Outcome outcome = Outcome::Failed;
  std::string failedStep;  // the log line of the step that failed
  base::Error error;
  Shift shift;
  int64_t conflictingShiftID = 0;
};
AnonAssignResult assignAnonymousVolunteerToShift(int64_t anonID, int64_t shiftID, int64_t fbID);

// ---- upgrade ----
struct UpgradeResult {
  int64_t AnonymousVolunteerID = 0;
  int64_t VolunteerID = 0;
  int64_t ShiftsMigrated = 0;
  int64_t DuplicateShiftsDropped = 0;
  int64_t PositionsMigrated = 0;
};
void to_json(nlohmann::ordered_json& j, const UpgradeResult& r);

inline constexpr std::string_view kAlreadyUpgradedMessage = "this volunteer has already been upgraded to a profile";

// Moves the record's sign-ups (and permanent positions, where that table exists) to the profile and
// retires the record, in one transaction that holds the record's row.
base::Result<UpgradeResult> upgradeAnonymousVolunteer(const logging::Context& ctx, int64_t anonID, int64_t volunteerID,
                                                      int64_t fbID);
base::Result<int64_t> migratePermanentPositionsIfPresent(const logging::Context& ctx, database::Tx& tx, int64_t anonID,
                                                         int64_t volunteerID);
bool isMissingTableError(const base::Error* err);
base::Result<bool> volunteerBelongsToFoodbank_DB(int64_t volunteerID, int64_t fbID);
// The one active, unlinked record of the food bank with the (normalised) address; 0 when none or
// several.
base::Result<int64_t> findLinkableAnonymousVolunteerByEmail_DB(int64_t fbID, const std::string& email);
base::Result<int64_t> countActiveAnonymousVolunteersWithEmail_DB(int64_t fbID, const std::string& email);

}  // namespace shifts
