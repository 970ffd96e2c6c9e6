#pragma once
// Shift change planning: the people a change of shifts touches, the deletion and update plans with
// their fingerprints, and the commits that apply a plan only while it still matches its preview.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "database/database.h"
#include "shifts/shift.h"

namespace date {
class time_zone;
}

namespace shiftPlanning {

// The planners read through a pool (previews, which lock nothing) or the commit's transaction.
using shiftPlanQueryer = database::querier;

inline constexpr std::string_view kLockSuffix = " FOR UPDATE";

// A shift belongs to a weekly series when its series id is above 0.
inline bool isRepeatingShift(const shifts::Shift& s) { return s.RepeatID && *s.RepeatID > 0; }

// ---- people ------------------------------------------------------------------------------------

struct shiftPlanSignup {
  int64_t ID = 0;
  int64_t ShiftID = 0;
  std::optional<int64_t> VolunteerID;
  std::optional<int64_t> AnonID;
  std::optional<double> Minutes;

  // "v<volunteer>", else "a<anonymous>", else "row<signup>".
  std::string personKey() const;
};

struct shiftPlanPerson {
  std::string Key;
  int64_t VolunteerID = 0;
  int64_t AnonymousVolunteerID = 0;
  std::string FirstName;
  std::string LastName;
  std::string Email;
  bool Anonymous = false;
  bool EmailAlerts = false;
  bool IsActive = false;
  int ConsentStatus = 0;
  bool Upgraded = false;

  // "will_email", "no_consent", "no_address", "inactive" or "no_email_alerts".
  std::string notifyStatus() const;
  // "Ada L.": the first name and the last name's first character.
  std::string shortName() const;
};

using shiftPlanPeople = std::map<std::string, shiftPlanPerson>;

struct shiftPlanWindow {
  int64_t ShiftID = 0;
  int64_t StartUnix = 0;
  int64_t EndUnix = 0;
};

using shiftPlanRoster = std::map<int64_t, std::set<std::string>>;
using shiftPlanCommitments = std::map<std::string, std::vector<shiftPlanWindow>>;

struct ShiftDeleteUnreachable {
  std::string name;
  std::string reason;
  bool anonymous = false;
};
void to_json(nlohmann::ordered_json& j, const ShiftDeleteUnreachable& u);

// ---- refusals ----------------------------------------------------------------------------------

// A planner's refusal: a fixed code and a sentence for the user.
struct shiftPlanError {
  std::string Code;
  std::string Message;
};
inline constexpr std::string_view kShiftPlanErrorKind = "shift_plan";
// Its error text is "code: message".
base::Error newShiftPlanError(std::string_view code, std::string_view message);
std::optional<shiftPlanError> asShiftPlanError(const base::Error& e);

// The commit found that the plan no longer matches what was previewed.
inline constexpr std::string_view kPlanChangedKind = "shift_plan_changed";
base::Error planChangedError();
bool isPlanChangedError(const base::Error& e);

// A commit that lost a lock conflict (deadlock or lock wait) to another commit has been rolled
// back and left nothing behind. What it would do now is its plan read afresh under the same row
// locks (so after the winner's commit), in a transaction that writes nothing; it answers as a
// changed plan with that plan, as when its expectation no longer matched. A failed read keeps the
// original error.
template <typename Outcome, typename Replan>
void answerLostLockConflict(Outcome& out, Replan replan) {
  if (!out.error || !database::isRetriableLockErr(*out.error)) return;
  auto tx = database::GetTx();
  if (!tx) return;
  auto fresh = replan(*tx);
  (void)tx->Rollback();
  if (!fresh) return;
  out.plan = std::move(*fresh);
  out.error = planChangedError();
}

// Runs one planned commit (run, given the transaction, fills an outcome with a plan, a result or an
// error) in its own transaction: committed when it has no error, rolled back otherwise, and a lost
// lock conflict answered with the plan read afresh (answerLostLockConflict). A result is only kept
// when the commit went through.
template <typename Outcome, typename Run, typename Replan>
Outcome commitShiftPlan(Run run, Replan replan) {
  Outcome out;
  auto tx = database::GetTx();
  if (!tx) {
    out.error = tx.error();
    return out;
  }
  out = run(*tx);
  if (out.error) {
    (void)tx->Rollback();
    out.result.reset();
  } else if (auto st = tx->Commit(); !st) {
    out.error = st.error();
    out.result.reset();
  }
  answerLostLockConflict(out, replan);
  return out;
}

bool isDuplicateKeyError(const base::Error& e);

// ---- loaders -----------------------------------------------------------------------------------

std::string shiftPlanPlaceholders(size_t n);
database::Args shiftPlanArgs(const std::vector<int64_t>& ids);

base::Result<shifts::Shift> queryShiftPlanShift(shiftPlanQueryer& q, std::string_view condition,
                                                const database::Args& args);
base::Result<std::vector<shifts::Shift>> queryShiftPlanShifts(shiftPlanQueryer& q, std::string_view condition,
                                                              const database::Args& args);
base::Result<std::vector<shiftPlanSignup>> queryShiftPlanSignups(shiftPlanQueryer& q,
                                                                 const std::vector<int64_t>& shiftIDs,
                                                                 std::string_view lockSuffix);
base::Result<shiftPlanPeople> queryShiftPlanPeople(shiftPlanQueryer& q, const std::vector<shiftPlanSignup>& signups);
base::Status loadShiftPlanProfilePeople(shiftPlanQueryer& q, const std::vector<int64_t>& ids, shiftPlanPeople& out);
base::Status loadShiftPlanAnonymousPeople(shiftPlanQueryer& q, const std::vector<int64_t>& ids,
                                          shiftPlanPeople& out);
base::Result<shiftPlanRoster> queryShiftPlanRoster(shiftPlanQueryer& q, const std::vector<int64_t>& shiftIDs,
                                                   std::string_view lockSuffix);
base::Result<shiftPlanCommitments> queryShiftPlanCommitments(shiftPlanQueryer& q,
                                                             const std::vector<shiftPlanSignup>& signups,
                                                             const std::vector<shifts::Shift>& affected,
                                                             int64_t now);

// 00:00 of the instant's calendar day in the zone (the server's zone when none).
int64_t shiftPlanDayStart(int64_t instant, const date::time_zone* zone);
// Recorded minutes, or the shift's length for a signup without any, summed to hundredths.
double shiftPlanRecordedMinutes(const shifts::Shift& shift, const std::vector<shiftPlanSignup>& signups);
// The placeholder of a person whose record was not found.
shiftPlanPerson placeholderPerson(const shiftPlanSignup& s);

// ---- deletion plan -----------------------------------------------------------------------------

struct ShiftMoveOverride {
  int64_t SourceShiftID = 0;
  int64_t TargetShiftID = 0;
};

struct ShiftDeleteRequest {
  std::string Scope;
  std::optional<int64_t> EndsUnix;
  std::string VolunteerHandling;
  std::optional<int64_t> MoveToShiftID;
  std::vector<ShiftMoveOverride> MoveOverrides;

  // Normalises scope and handling in place; the first broken rule as a refusal.
  base::Status validate();
};
void from_json(const nlohmann::ordered_json& j, ShiftMoveOverride& o);
void from_json(const nlohmann::ordered_json& j, ShiftDeleteRequest& r);

struct PlannedShiftSignup {
  int64_t SignupID = 0;
  int64_t SourceShiftID = 0;
  std::string PersonKey;
  std::optional<int64_t> VolunteerID;
  std::optional<int64_t> AnonymousVolunteerID;
  std::string Outcome;
  std::optional<int64_t> TargetShiftID;
};

struct ShiftDeleteRow {
  int64_t ShiftID = 0;
  std::string Role;
  int64_t StartUnix = 0;
  int64_t EndUnix = 0;
  int64_t Signups = 0;
  std::string Outcome;
  std::optional<int64_t> TargetShiftID;
  std::optional<int64_t> TargetStartUnix;
  int64_t Moved = 0;
  int64_t Cancelled = 0;
  int64_t CancelledConflict = 0;
  int64_t CancelledCapacity = 0;
  int64_t CancelledNoMatch = 0;
  int64_t CancelledByAdmin = 0;
  std::string Override;
  std::string TargetRole;
  std::optional<int64_t> TargetEndUnix;
};

struct ShiftDeletePlan {
  std::string Scope;
  std::string VolunteerHandling;
  int64_t Shifts = 0;
  int64_t Volunteers = 0;
  int64_t Signups = 0;
  int64_t Moved = 0;
  int64_t Cancelled = 0;
  int64_t WillEmail = 0;
  std::vector<ShiftDeleteUnreachable> Unreachable;
  std::vector<std::string> Warnings;
  double HoursRemovedMinutes = 0;
  int64_t RepeatBits = 0;
  std::optional<int64_t> EndsUnix;
  std::optional<int64_t> LastKeptStartUnix;
  std::vector<ShiftDeleteRow> Rows;
  std::string Fingerprint;

  std::vector<PlannedShiftSignup> PlannedSignups;
  shiftPlanPeople People;
  std::map<int64_t, shifts::Shift> ShiftsByID;
};
void to_json(nlohmann::ordered_json& j, const ShiftDeletePlan& p);

struct ShiftDeleteExpected {
  int64_t Shifts = 0;
  int64_t Signups = 0;
  int64_t Moved = 0;
  std::string Fingerprint;
};
void from_json(const nlohmann::ordered_json& j, ShiftDeleteExpected& e);
bool matches(const ShiftDeletePlan& p, const ShiftDeleteExpected& e);

// The working record of one deletion plan, read before it is computed.
struct shiftPlanInput {
  int64_t Now = 0;
  const date::time_zone* Loc = nullptr;
  std::string Scope;
  std::string Handling;
  std::vector<shifts::Shift> Affected;
  std::vector<shiftPlanSignup> Signups;
  shiftPlanPeople People;
  std::vector<shifts::Shift> TargetInstances;
  shiftPlanRoster TargetRoster;
  std::map<int64_t, int64_t> Overrides;
  std::map<int64_t, shifts::Shift> OverrideTargets;
  shiftPlanCommitments Commitments;
  bool PastShift = false;
  int64_t RepeatBits = 0;
  std::optional<int64_t> EndsUnix;
  std::optional<int64_t> LastKeptStartUnix;

  const shifts::Shift* targetFor(const shifts::Shift& deleted) const;
};

base::Result<ShiftDeletePlan> planShiftDeletion(shiftPlanQueryer& q, shifts::Shift& source, ShiftDeleteRequest& req,
                                                int64_t now, bool lock);
ShiftDeletePlan computeShiftDeletionPlan(const shiftPlanInput& in);
std::string shiftPlanFingerprint(const ShiftDeletePlan& p);

// The people a plan reports on become its will_email count and its sorted unreachable list.
void fillShiftPlanReach(const std::vector<const shiftPlanPerson*>& people, int64_t& willEmail,
                        std::vector<ShiftDeleteUnreachable>& unreachable);

// ---- deletion commit ---------------------------------------------------------------------------

struct ShiftDeleteCommitResult {
  int64_t DeletedShifts = 0;
  int64_t Moved = 0;
  int64_t Cancelled = 0;
  int64_t WillEmail = 0;
  std::vector<ShiftDeleteUnreachable> Unreachable;
  std::optional<int64_t> EndsUnix;
  bool SeriesDeleted = false;
  std::string PlanID;
};
void to_json(nlohmann::ordered_json& j, const ShiftDeleteCommitResult& r);

// What a commit got to: the plan when planning got that far, the result only on success.
template <class Plan, class Result>
struct shiftCommitOutcome {
  std::optional<Plan> plan;
  std::optional<Result> result;
  std::optional<base::Error> error;
};
using shiftDeletionOutcome = shiftCommitOutcome<ShiftDeletePlan, ShiftDeleteCommitResult>;

// In a transaction of its own on the main pool; commits on success.
shiftDeletionOutcome executeShiftDeletion(shifts::Shift source, ShiftDeleteRequest req,
                                          const std::optional<ShiftDeleteExpected>& expected, int64_t volunteerID,
                                          const std::string& clientIP, int64_t now);
// In the caller's transaction, which the caller commits.
shiftDeletionOutcome executeShiftDeletion_TX(database::Tx& tx, shifts::Shift& source, ShiftDeleteRequest& req,
                                             const std::optional<ShiftDeleteExpected>& expected, int64_t volunteerID,
                                             const std::string& clientIP, int64_t now);
// Sets a new end when given; marks the series deleted when no live instance is left, or hands the
// template on when the template was deleted. True when the series was marked deleted. Its reads
// are plain: the transaction must have locked the series with lockShiftSeries_TX before its first
// read, or the live instances it counts miss what another writer of the series committed.
base::Result<bool> updateShiftSeriesAfterDelete_TX(database::Tx& tx, int64_t seriesID, int64_t fbID,
                                                   const std::optional<int64_t>& newEnd, int64_t now);
// The series' row, locked as the first read of a transaction that writes instances of the series,
// so that such transactions of one series follow each other and each reads what the one before
// committed. A missing series locks nothing.
base::Status lockShiftSeries_TX(database::Tx& tx, int64_t seriesID);
// The edited shift's own row, locked after its series and before any of its signups: sign-ups and
// roster updates lock the shift row before they write its signups, so a commit that took the
// signups first could deadlock with them. A missing shift locks nothing.
base::Status lockPlannedShift_TX(database::Tx& tx, const shifts::Shift& shift);

// ---- series ends ---------------------------------------------------------------------------------

// A classified change of a series end: "end", "reopen", or empty for none.
struct repeatEndChange {
  std::string Kind;
  std::optional<int64_t> EndsUnix;
  std::optional<int64_t> StoredEndsUnix;
  bool StoredDeleted = false;
};
inline const base::Error errRepeatEndChanged{"repeat_changed", "repeat_changed"};
inline const base::Error errRepeatEndNeedsDeletePermission{"needs_delete_permission", "needs_delete_permission"};
inline const base::Error errRepeatEndPreviewRequired{"preview_required", "preview_required"};

// Reads repeat.ends_unix of the raw body against the source's stored series.
base::Result<repeatEndChange> resolveRepeatEndChange(std::string_view rawBody, shifts::Shift& source);
// The series' end and deleted mark, under a row lock, as the change was decided on.
base::Status checkRepeatEndUnchanged_TX(database::Tx& tx, int64_t seriesID, const repeatEndChange& change);

// A shift that is on again, with the people whose signups came back with it.
struct reinstatedShift {
  shifts::Shift Shift;
  std::vector<int64_t> VolunteerIDs;
  std::vector<int64_t> AnonIDs;
};
// Sets the new end (none: no end), clears the deleted mark and brings back the instances an
// earlier end deleted, up to the new end, in start order.
base::Result<std::vector<reinstatedShift>> reopenShiftSeries_TX(database::Tx& tx, int64_t seriesID, int64_t fbID,
                                                                const std::optional<int64_t>& newEnd,
                                                                int64_t volunteerID, const std::string& clientIP,
                                                                int64_t now);

// ---- deleted shifts --------------------------------------------------------------------------------

inline constexpr int64_t kDeletedShiftRetentionSeconds = 7'776'000;  // 90 days

struct DeletedShiftRow {
  int64_t ShiftID = 0;
  std::string Role;
  int64_t StartUnix = 0;
  int64_t EndUnix = 0;
  std::optional<int64_t> RepeatID;
  std::string DeleteScope;
  int64_t DeletedAt = 0;
  std::string DeletedByName;
  int64_t SignupsKept = 0;
  int64_t SignupsMoved = 0;
  std::optional<int64_t> MovedToShiftID;
  std::optional<int64_t> MovedToStartUnix;
  bool IsPast = false;
  bool SeriesEnded = false;
  int64_t PurgeAt = 0;
  bool Restorable = true;
  std::string BlockedReason;
  std::optional<int64_t> ConflictShiftID;
};
void to_json(nlohmann::ordered_json& j, const DeletedShiftRow& r);

struct RestoreShiftResult {
  int64_t ShiftID = 0;
  bool Committed = false;
  int64_t VolunteersReinstated = 0;
  std::string Note;
};
void to_json(nlohmann::ordered_json& j, const RestoreShiftResult& r);

inline constexpr std::string_view kShiftSlotTakenKind = "shift_slot_taken";
inline const base::Error errShiftNotDeleted{"shift is not deleted", "shift_not_deleted"};

base::Result<std::vector<DeletedShiftRow>> getDeletedShiftsForFoodbank_DB(int64_t fbID, int64_t earliestDeletion,
                                                                         std::optional<int64_t> start,
                                                                         std::optional<int64_t> end, int64_t now);
// errShiftNotDeleted, an error of kShiftSlotTakenKind (with the holder's id), the "no rows" error,
// or another; the result and the shift only without one.
struct restoreOutcome {
  RestoreShiftResult result;
  reinstatedShift shift;
  int64_t conflictShiftID = 0;
  std::optional<base::Error> error;
};
restoreOutcome restoreShift_DB(const shifts::Shift& shift, int64_t volunteerID,
                                             const std::string& clientIP, int64_t now);

struct purgeCounts {
  int64_t shifts = 0;
  int64_t signups = 0;
  int64_t punches = 0;
  int64_t series = 0;
};
base::Result<std::vector<int64_t>> getFoodbanksWithPurgeableShifts_DB(int64_t cutoff);
base::Result<purgeCounts> purgeDeletedShiftsForFoodbank_DB(int64_t fbID, int64_t cutoff, int64_t batchLimit);

// ---- texts of times, in English whatever the locale ------------------------------------------------

// "Sat, Mar 7".
std::string formatShiftDay(int64_t start, const date::time_zone* zone);
// "9:30 AM".
std::string formatShiftTime(int64_t t, const date::time_zone* zone);
// "Sat, Mar 7 · 9:00 AM – 12:30 PM"; the end's day is never written.
std::string formatShiftWindow(int64_t start, int64_t end, const date::time_zone* zone);
// "09:30".
std::string shiftUpdateClock(int64_t t, const date::time_zone* zone);

// ---- update plan -------------------------------------------------------------------------------

struct ShiftUpdateFields {
  std::optional<std::string> Role;
  std::optional<int64_t> MinVolunteers;
  std::optional<int64_t> MaxVolunteers;
  std::optional<int64_t> StartUnix;
  std::optional<int64_t> EndUnix;
};

struct ShiftDropOverride {
  int64_t ShiftID = 0;
  std::vector<int64_t> SignupIDs;
};

struct ShiftUpdateRequest {
  std::string Scope;
  ShiftUpdateFields Fields;
  std::optional<int64_t> RepeatBits;  // repeat.reapeat_bits
  std::vector<ShiftDropOverride> DropOverrides;

  // Normalises the scope and trims the role in place; the first broken rule as a refusal.
  base::Status validate(const shifts::Shift& source);
};
void from_json(const nlohmann::ordered_json& j, ShiftUpdateRequest& r);

struct ShiftUpdateDrop {
  int64_t SignupID = 0;
  std::string PersonKey;
  std::string Name;
  bool Anonymous = false;
  bool Default = false;
  bool Dropping = false;
  bool Reachable = false;
};

struct ShiftUpdateRow {
  int64_t ShiftID = 0;
  int64_t StartUnix = 0;
  int64_t EndUnix = 0;
  int64_t NewStartUnix = 0;
  int64_t NewEndUnix = 0;
  std::string Role;
  std::string NewRole;
  int64_t Signups = 0;
  int64_t Capacity = 0;
  std::string Outcome;
  std::optional<int64_t> OccupantShiftID;
  std::vector<ShiftUpdateDrop> Drops;
};

struct ShiftUpdatePlan {
  std::string Scope;
  int64_t Shifts = 0;
  int64_t Volunteers = 0;
  int64_t Signups = 0;
  int64_t Dropped = 0;
  int64_t Blocked = 0;
  int64_t WillEmail = 0;
  std::vector<std::string> Changed;
  std::vector<std::string> ChangeSummary;
  std::vector<ShiftDeleteUnreachable> Unreachable;
  std::vector<std::string> Warnings;
  int64_t RepeatBits = 0;
  std::optional<int64_t> EndsUnix;
  std::optional<int64_t> LastKeptStartUnix;
  std::vector<ShiftUpdateRow> Rows;
  std::string Fingerprint;

  std::vector<PlannedShiftSignup> PlannedSignups;
  std::vector<PlannedShiftSignup> PlannedDrops;
  shiftPlanPeople People;
  std::map<int64_t, shifts::Shift> ShiftsByID;
  std::optional<int64_t> newMinVolunteers;
  bool repeatBitsChanged = false;
};
void to_json(nlohmann::ordered_json& j, const ShiftUpdatePlan& p);

struct ShiftUpdateExpected {
  int64_t Shifts = 0;
  int64_t Signups = 0;
  int64_t Dropped = 0;
  std::string Fingerprint;
};
void from_json(const nlohmann::ordered_json& j, ShiftUpdateExpected& e);
bool matches(const ShiftUpdatePlan& p, const ShiftUpdateExpected& e);

struct shiftUpdateInput {
  int64_t Now = 0;
  const date::time_zone* Loc = nullptr;
  std::string Scope;
  shifts::Shift Source;
  std::vector<shifts::Shift> Affected;
  std::vector<shiftPlanSignup> Signups;
  shiftPlanPeople People;
  ShiftUpdateFields Fields;
  std::map<int64_t, shifts::Shift> Occupants;
  std::map<int64_t, std::vector<int64_t>> Overrides;
  std::vector<std::string> Changed;
  int64_t RepeatBits = 0;
  std::optional<int64_t> StoredRepeatBits;  // set when the source's series was loaded
  std::optional<int64_t> EndsUnix;
  std::optional<int64_t> LastKeptStartUnix;

  std::pair<int64_t, int64_t> shiftUpdateNewTimes(const shifts::Shift& instance) const;
};

base::Result<ShiftUpdatePlan> planShiftUpdate(shiftPlanQueryer& q, shifts::Shift& source, ShiftUpdateRequest& req,
                                              int64_t now, bool lock);
ShiftUpdatePlan computeShiftUpdatePlan(const shiftUpdateInput& in);
std::string shiftUpdateFingerprint(const ShiftUpdatePlan& p);

// ---- update commit -----------------------------------------------------------------------------

struct ShiftUpdateCommitResult {
  int64_t UpdatedShifts = 0;
  int64_t Dropped = 0;
  int64_t Blocked = 0;
  int64_t WillEmail = 0;
  std::vector<ShiftDeleteUnreachable> Unreachable;
  std::optional<int64_t> EndsUnix;
  bool SeriesReopened = false;
  std::string PlanID;
};
void to_json(nlohmann::ordered_json& j, const ShiftUpdateCommitResult& r);

// An instance cannot move onto its new slot; its error text is "slot_taken".
struct shiftSlotTakenUpdateError {
  int64_t OccupantShiftID = 0;  // 0 when the database refused the write
  int64_t ShiftID = 0;
  std::string Role;
  int64_t StartUnix = 0;
};
inline constexpr std::string_view kSlotTakenUpdateKind = "shift_slot_taken_update";

struct shiftUpdateOutcome : shiftCommitOutcome<ShiftUpdatePlan, ShiftUpdateCommitResult> {
  std::optional<shiftSlotTakenUpdateError> slotTaken;  // set with an error of kSlotTakenUpdateKind
};

shiftUpdateOutcome executeShiftUpdate(shifts::Shift source, ShiftUpdateRequest req,
                                      const std::optional<ShiftUpdateExpected>& expected, int64_t volunteerID,
                                      const std::string& clientIP, int64_t now);
shiftUpdateOutcome executeShiftUpdate_TX(database::Tx& tx, shifts::Shift& source, ShiftUpdateRequest& req,
                                         const std::optional<ShiftUpdateExpected>& expected, int64_t volunteerID,
                                         const std::string& clientIP, int64_t now);
// The older edit route's body as a single-shift update of all five fields (and a mask when given).
ShiftUpdateRequest shiftUpdateRequestFromShift(const shifts::Shift& s);

// The lower-case hexadecimal SHA-256 of the text.
std::string sha256Hex(std::string_view text);

}  // namespace shiftPlanning
