// Bringing one soft-deleted member or household back, with the household's figures recomputed.
// No dry run: a restore acts at once.
#include <fmt/format.h>

#include "database/database.h"
#include "householdOperations/duplicate_confirmations.h"
#include "householdOperations/familyOperations.h"
#include "tags/family_tags.h"

namespace householdOperations {

// Works through tx, so rows the caller has just undeleted already count as live. The caller holds
// the household's lock and commits, and an error returned from here reaches it before that commit.
// The string is a note for the restore's result; an empty one means nothing was recomputed.
base::Result<std::string> recomputeFamilyAfterRestore(const logging::Context& ctx, database::Tx& tx, int64_t fbID,
                                                      int64_t familyID) {
  auto live = membersForFamilyForOp_DB(&tx, familyID);
  if (!live) return base::Fail(live.error());
  // Without live members the stored figures stay as they are. The empty note is what RestoreFamily
  // tests before appending it, since a household can come back while its members are still deleted
  // or live elsewhere.
  if (live->empty()) return std::string{};
  auto env = loadFamilyOpEnv(ctx, fbID);
  if (!env) return base::Fail(env.error());
  auto family = getFamilyByIDForOp_DB(&tx, familyID);
  if (!family) return base::Fail(family.error());
  auto all = getAllOrdersForFamily_DB(&tx, familyID);
  if (!all) return base::Fail(all.error());
  const auto w = currentPeriodWindow(*family, *env);
  // The projection gets the orders of the current points period and also the size of the whole
  // list. With 40 orders, 3 of them in the window, it receives those 3 and the number 40.
  auto p = projectFamily(*family, *live, ordersInWindow(*all, w.start, w.end), static_cast<int64_t>(all->size()), *env,
                         {});
  if (!p) return base::Fail(p.error());
  if (auto st = applyFamilyProjection_DB(tx, familyID, *p); !st) return base::Fail(st.error());
  // The projection has been applied in both cases; the setting only picks the wording of the note.
  if (env->FB.RequireMemberDOB) {
    return std::string("Household counts, quota and balance were recomputed from the family's dates of birth.");
  }
  return std::string(
      "Quota and balance were recomputed. The adults/children/infants counts were left unchanged — this foodbank does "
      "not record member dates of birth, so the age bucket removed at deletion cannot be inferred. Check the family's "
      "counts and adjust them if needed.");
}

namespace {

// A deleted member keeps its household: one found elsewhere under the lock was restored, moved and
// deleted again meanwhile, and the restore starts over from its household of now.
constexpr int kRestoreMemberAttempts = 3;

// Steps 2 to 8, with the member's household locked and the member read after the lock.
base::Result<RestoreMemberResult> restoreLockedMember(const logging::Context& ctx, database::Tx& tx, int64_t fbID,
                                                      int64_t volunteerID, const std::string& clientIP,
                                                      int64_t memberID, const memberDeletion& member) {
  // Read under the household's lock. A member is not brought back into a deleted household, so the
  // household has to be restored first.
  auto familyDeleted = getFamilyDeletedAt_DB(&tx, member.FamilyID);
  if (!familyDeleted) return base::Fail(familyDeleted.error());
  if (*familyDeleted) return base::Fail(errMemberFamilyDeleted);
  // The undelete must precede the recompute, which lists live members through the same
  // transaction; in the other order this member would be left out of the projection.
  if (auto st = families::restoreMember_DB(tx, memberID); !st) return base::Fail(st.error());
  auto note = recomputeFamilyAfterRestore(ctx, tx, fbID, member.FamilyID);
  if (!note) return base::Fail(note.error());
  const auto message = fmt::format("Restored member {} into family {} in foodbank {} by volunteer {}. prior_deleted_at={};",
                                   memberID, member.FamilyID, fbID, volunteerID, *member.DeletedAt);
  if (auto st = syncNormalizedColumnsForFamily_DB(tx, member.FamilyID); !st) return base::Fail(st.error());
  // Written through tx, so the restore and its audit entry commit together, and a failed entry
  // stops the restore.
  if (auto st = auditLog::RecordActionWithRefs(
          message, "RESTORE_MEMBER", volunteerID, fbID, clientIP, &tx,
          {{"member", memberID}, {"family", member.FamilyID}, {"volunteer", volunteerID}});
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = tx.Commit(); !st) return base::Fail(st.error());
  // Sent only once the commit has succeeded, so that work started by it does not read the
  // household as it was before the restore.
  tags::notifyFamilyChangedAsync(fbID, {member.FamilyID});
  return RestoreMemberResult{memberID, member.FamilyID, true, std::move(*note)};
}

}  // namespace

// Hands over to restoreLockedMember only when the household locked is the one the member has under
// that lock. If the first read gives household 12 and the locked read 15, the transaction is
// rolled back and the next attempt locks 15.
base::Result<RestoreMemberResult> RestoreMember(const logging::Context& ctx, int64_t fbID, int64_t volunteerID,
                                                const std::string& clientIP, int64_t memberID) {
  // The member's household is read before the transaction (on the main pool: it must be current),
  // so that locking the household's row is the transaction's first read. A plain read ahead of
  // the lock would fix the snapshot, and the balance recomputed after it would miss a checkout
  // that committed while the lock was awaited.
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto home = getMemberDeletedAt_DB(**db, memberID);
  if (!home) return base::Fail(home.error());
  int64_t familyID = home->FamilyID;
  for (int attempt = 1;; ++attempt) {
    // Each attempt needs its own transaction to keep the lock as its first read; a reused one
    // would carry the snapshot taken before the next household was locked.
    auto tx = database::GetTx();
    if (!tx) return base::Fail(tx.error());
    if (auto st = lockFamilies_DB(*tx, {familyID}); !st) return base::Fail(st.error());
    auto member = getMemberDeletedAt_DB(*tx, memberID);
    if (!member) return base::Fail(member.error());
    // Judged on the locked read: when two restores of one member queue for the lock, the second
    // finds no deletion date and stops here. It also guarantees the value that restoreLockedMember
    // dereferences for its message.
    if (!member->DeletedAt) return base::Fail(errMemberNotDeleted);
    if (member->FamilyID == familyID) {
      return restoreLockedMember(ctx, *tx, fbID, volunteerID, clientIP, memberID, *member);
    }
    (void)tx->Rollback();
    // Comes after the rollback, so a third mismatch leaves no transaction open.
    if (attempt == kRestoreMemberAttempts) return base::Fail("the member kept changing household during its restore");
    familyID = member->FamilyID;
  }
}

// Needs no retry loop, unlike RestoreMember: the household to lock is given by the caller, not
// looked up from a row that may change meanwhile.
base::Result<RestoreFamilyResult> RestoreFamily(const logging::Context& ctx, int64_t fbID, int64_t volunteerID,
                                                const std::string& clientIP, int64_t familyID) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  if (auto st = lockFamilies_DB(*tx, {familyID}); !st) return base::Fail(st.error());
  auto deletedAt = getFamilyDeletedAt_DB(&*tx, familyID);
  if (!deletedAt) return base::Fail(deletedAt.error());
  // Past this check the deletion date is present, which the double dereference in the audit
  // message relies on.
  if (!*deletedAt) return base::Fail(errFamilyNotDeleted);
  if (auto st = restoreFamily_DB(*tx, familyID); !st) return base::Fail(st.error());
  // Serves the audit message and the choice of note only; zero is a valid result, not an error.
  auto live = countLiveMembersForFamily_DB(&*tx, familyID);
  if (!live) return base::Fail(live.error());
  auto recomputed = recomputeFamilyAfterRestore(ctx, *tx, fbID, familyID);
  if (!recomputed) return base::Fail(recomputed.error());
  const auto message =
      fmt::format("Restored family {} in foodbank {} by volunteer {}. prior_deleted_at={}; live_member_count={};",
                  familyID, fbID, volunteerID, **deletedAt, *live);
  if (auto st = syncNormalizedColumnsForFamily_DB(*tx, familyID); !st) return base::Fail(st.error());
  if (auto st = auditLog::RecordActionWithRefs(message, "RESTORE_FAMILY", volunteerID, fbID, clientIP, &*tx,
                                               {{"family", familyID}, {"volunteer", volunteerID}});
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  tags::notifyFamilyChangedAsync(fbID, {familyID});
  std::string note =
      *live > 0 ? fmt::format("The family was restored with {} live member(s). If it lost a merge, any members "
                              "re-parented onto the main family remain there — restoring does not undo a merge.",
                              *live)
                : std::string("The family was restored with no live members. If it lost a merge, its members remain on "
                              "the main family — restoring does not undo a merge. Move members back individually, or "
                              "restore its soft-deleted members.");
  // An empty recompute note would otherwise leave a trailing space.
  if (!recomputed->empty()) note += " " + *recomputed;
  return RestoreFamilyResult{familyID, true, std::move(note)};
}

}  // namespace householdOperations
