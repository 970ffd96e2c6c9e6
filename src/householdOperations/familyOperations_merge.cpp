// Merging one household into another, and moving one order to another household: previews,
// commits and their audit texts.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "appointments/appointment_booking.h"
#include "base/quote.h"
#include "database/database.h"
#include "householdOperations/duplicate_confirmations.h"
#include "householdOperations/duplicate_db_helpers.h"
#include "householdOperations/familyOperations.h"
#include "householdOperations/operation_tx.h"
#include "tags/family_tags.h"
#include "tags/order_tags.h"

namespace householdOperations {

// ---- Merge families ----

std::string MergeFamiliesInput::EffectiveOrdersMode() const {
  // A named mode wins over the older yes/no choice: OrdersMode "none" with MergeOrderHistory true
  // still gives "none". Without a name, true gives "all", while false and unset both give "none".
  if (!OrdersMode.empty()) return OrdersMode;
  if (MergeOrderHistory.value_or(false)) return "all";
  return "none";
}

// The effective mode is checked, not the raw field, so an empty OrdersMode passes. Once this has
// succeeded, code that tests for "all" and "moved_members" can take whatever is left as "none".
base::Status MergeFamiliesInput::ValidateOrdersMode() const {
  const auto mode = EffectiveOrdersMode();
  if (mode != "all" && mode != "moved_members" && mode != "none") return base::Fail(errUnknownOrdersMode);
  return {};
}

// Moving all orders is allowed only when nobody stays behind. Picking 2 of 4 members together with
// "all" is refused, while "moved_members" and "none" pass.
base::Status MergeFamiliesInput::ValidateOrdersModeForSelection(bool movesEveryone) const {
  if (!movesEveryone && EffectiveOrdersMode() == "all") return base::Fail(errOrdersAllNeedsFullMerge);
  return {};
}

// An empty selection means everyone. Otherwise each live member must be in the list; IDs that
// match nobody have no effect here, and partitionMergeMembers is what rejects them. A household
// with no live members gives true.
bool MergeFamiliesInput::MovesEveryMember(const std::vector<families::Member>& losingLive) const {
  if (MemberIDsToMove.empty()) return true;
  for (const auto& m : losingLive) {
    if (std::find(MemberIDsToMove.begin(), MemberIDsToMove.end(), m.ID) == MemberIDsToMove.end()) return false;
  }
  return true;
}

// Moving keeps the order of the selection and Staying that of the live list. With live members 1,
// 2, 3 and the selection {3, 1, 3}, Moving is 3, 1 and Staying is 2.
base::Result<mergeMembers> partitionMergeMembers(const std::vector<families::Member>& losingLive,
                                                 const std::vector<int64_t>& selected) {
  mergeMembers out;
  if (selected.empty()) {
    out.Moving = losingLive;
    return out;
  }
  std::set<int64_t> seen;
  for (auto id : selected) {
    // A repeated ID is skipped; without this the same person would be moved, and counted, twice.
    if (!seen.insert(id).second) continue;
    const auto* m = findMember(losingLive, id);
    // A non-empty selection therefore either fails or yields at least one mover, so Moving can be
    // empty only when nothing was selected and the household has no live members.
    if (m == nullptr) return base::Fail(errMemberNotInLoser);
    out.Moving.push_back(*m);
  }
  for (const auto& m : losingLive) {
    if (!seen.contains(m.ID)) out.Staying.push_back(m);
  }
  return out;
}

base::Result<mergeDeltas> mergeHouseholdDeltas(const familyOpEnv& env, const MergeFamiliesInput& in,
                                               const families::Family& losing,
                                               const std::vector<families::Member>& moving, bool movesEveryone) {
  mergeDeltas out;
  // Where dates of birth are required, no adjustment by hand is made and the deltas keep their
  // initial value.
  if (env.FB.RequireMemberDOB) return out;
  // A full merge transfers the stored counts as they are, without looking at single members. A
  // household stored as 2 adults, 1 child and 0 infants gives the main one +2, +1, 0 and the
  // losing one -2, -1, 0.
  if (movesEveryone) {
    out.Main = {losing.Adults, losing.Children, losing.Infants};
    out.Losing = {-losing.Adults, -losing.Children, -losing.Infants};
    return out;
  }
  for (const auto& m : moving) {
    std::string bucket;
    if (auto it = in.ClassicAgeBuckets.find(m.ID); it != in.ClassicAgeBuckets.end() && !it->second.empty()) {
      bucket = it->second;
    } else {
      // In a partial merge each mover needs a bucket, from its own entry or else from the date of
      // birth. There is no shared choice to fall back on, unlike in a member move.
      bucket = bucketFromDOB(&m, env).value_or("");
    }
    auto gain = bucketDelta(bucket, +1);
    if (!gain) return base::Fail(gain.error());
    auto loss = bucketDelta(bucket, -1);
    out.Buckets[m.ID] = bucket;
    out.Main = addDelta(out.Main, *gain);
    out.Losing = addDelta(out.Losing, *loss);
  }
  return out;
}

// The set is passed by value because the function adds to it while it runs. Each accepted order
// claims its time, so two candidates can also collide with each other and the first one wins. With
// 100 taken and candidates at 100, 200 and 200, the first 200 can move while the 100 and the
// second 200 stay.
orderPartition partitionOrdersByFreeTimestamp(const std::vector<orders::Order>& candidates, std::set<int64_t> taken) {
  orderPartition out;
  for (const auto& o : candidates) {
    if (!taken.insert(o.UnixTime).second) {
      out.Collided.push_back(o);
    } else {
      out.Movable.push_back(o);
    }
  }
  return out;
}

// All checks and figures for a merge are made here, for previews and commits alike. Destination
// describes the main household and Source the losing one; MergeFamilies later writes those After
// snapshots.
base::Result<OperationSummary> BuildMergeFamiliesSummary(dbQuerier* q, const familyOpEnv& env,
                                                         const MergeFamiliesInput& in) {
  if (in.MainFamilyID == in.LosingFamilyID) return base::Fail(errSameFamily);
  auto main = getFamilyByIDForOp_DB(q, in.MainFamilyID);
  if (!main) return base::Fail(main.error());
  auto losing = getFamilyByIDForOp_DB(q, in.LosingFamilyID);
  if (!losing) return base::Fail(losing.error());
  if (main->FBID != env.FB.ID || losing->FBID != env.FB.ID) return base::Fail(errCrossFoodbank);
  auto mainLive = membersForFamilyForOp_DB(q, main->ID);
  if (!mainLive) return base::Fail(mainLive.error());
  auto losingLive = membersForFamilyForOp_DB(q, losing->ID);
  if (!losingLive) return base::Fail(losingLive.error());
  auto mainAll = getAllOrdersForFamily_DB(q, main->ID);
  if (!mainAll) return base::Fail(mainAll.error());
  auto losingAll = getAllOrdersForFamily_DB(q, losing->ID);
  if (!losingAll) return base::Fail(losingAll.error());
  // Two lists are read for the losing household: all its orders, and the real ones, which alone
  // can move. The difference in size is reported as family-level orders that stay.
  auto losingReal = getRealOrdersForFamily_DB(q, losing->ID);
  if (!losingReal) return base::Fail(losingReal.error());

  if (auto st = in.ValidateOrdersMode(); !st) return base::Fail(st.error());
  auto parts = partitionMergeMembers(*losingLive, in.MemberIDsToMove);
  if (!parts) return base::Fail(parts.error());
  // This is also true when the selection happens to name every live member, or when the losing
  // household has none.
  const bool movesEveryone = parts->Staying.empty();
  if (!movesEveryone) {
    if (auto st = in.ValidateOrdersModeForSelection(false); !st) return base::Fail(st.error());
  }
  const auto mode = in.EffectiveOrdersMode();

  OperationSummary s;
  s.Operation = "MERGE_FAMILIES";
  s.OrdersMode = mode;
  // The yes/no field is derived from the mode, so it is true only for "all", even though
  // "moved_members" may move orders as well.
  s.MergeOrderHistory = mode == "all";
  s.SpecialItemHistoryMoves = mode != "none";
  s.LosingFamilyDeleted = in.DeleteLosingFamily;
  s.MovingMembers = memberSummaries(parts->Moving, *losing);
  s.StayingMembers = memberSummaries(parts->Staying, *losing);
  // Buckets are asked for only in a partial merge, because a full one hands over the stored counts
  // and needs no bucket for each member.
  s.RequiresAgeBucket = !env.FB.RequireMemberDOB && !parts->Staying.empty();

  auto deltas = mergeHouseholdDeltas(env, in, *losing, parts->Moving, movesEveryone);
  if (!deltas) return base::Fail(deltas.error());
  if (parts->Moving.empty()) {
    // A deleted household keeps its stored counts; when a merge already took its members, merging
    // it again must not hand the same people to the main household a second time.
    auto deletedAt = getFamilyDeletedAt_DB(q, losing->ID);
    if (!deletedAt) return base::Fail(deletedAt.error());
    // A household that was not deleted keeps its deltas, so counts stored without any member
    // records still pass to the main household.
    if (*deletedAt) deltas->Main = deltas->Losing = householdDelta{};
  }
  s.ClassicAgeBuckets = deltas->Buckets;

  auto merged = *mainLive;
  merged.insert(merged.end(), parts->Moving.begin(), parts->Moving.end());
  const auto mw = currentPeriodWindow(*main, env);
  auto mainPeriod = ordersInWindow(*mainAll, mw.start, mw.end);

  std::vector<orders::Order> candidates;
  // With "none" the list stays empty. With "moved_members" an order is taken only if its member is
  // among the movers, so one attributed to somebody staying, or to nobody, remains behind.
  if (mode == "all") {
    candidates = *losingReal;
  } else if (mode == "moved_members") {
    for (const auto& o : *losingReal) {
      if (findMember(parts->Moving, o.MemberID) != nullptr) candidates.push_back(o);
    }
  }
  auto mainCount = static_cast<int64_t>(mainAll->size());
  std::vector<orders::Order> movable;
  if (candidates.empty()) {
    s.OrderDisposition = "UNCHANGED";
  } else {
    // An order cannot join the main household at a time where that household already has one, so
    // the times in use are read first and the candidates are split against them.
    auto taken = getOrderTimestampsForFamily_DB(q, main->ID);
    if (!taken) return base::Fail(taken.error());
    auto split = partitionOrdersByFreeTimestamp(candidates, std::move(*taken));
    movable = std::move(split.Movable);
    s.AffectedOrderIDs = orderIDs(movable);
    s.OrderDisposition = "REPARENTED";
    // The total takes every order that moves, but the period list takes only those inside the main
    // household's own window.
    for (const auto& o : ordersInWindow(movable, mw.start, mw.end)) mainPeriod.push_back(o);
    mainCount += static_cast<int64_t>(movable.size());
    if (!split.Collided.empty()) {
      // Orders that collide do not stop the merge. They stay with the losing household, and their
      // IDs go into the warning.
      s.addWarning("ORDER_TIME_COLLISION",
                   fmt::format("{} order(s) will stay with family {} because family {} already has an order recorded "
                               "at the same time. They remain visible in reports.",
                               split.Collided.size(), losing->ID, main->ID),
                   losing->ID, intsToString(orderIDs(split.Collided)));
    }
  }
  s.OrdersAffected = static_cast<int64_t>(s.AffectedOrderIDs.size());
  // What stays is everything that did not move, including collided and family-level orders. With
  // 10 orders of which 8 are real and 1 collides under "all", 7 move, 3 stay, and 2 of those 3 are
  // family-level.
  s.OrdersStayingWithLoser = static_cast<int64_t>(losingAll->size()) - s.OrdersAffected;
  s.FamilyLevelOrdersStaying = static_cast<int64_t>(losingAll->size() - losingReal->size());

  auto mp = projectFamily(*main, merged, mainPeriod, mainCount, env, deltas->Main);
  if (!mp) return base::Fail(mp.error());
  s.Destination = FamilyDiff{snapshotBefore(*main, static_cast<int64_t>(mainLive->size()),
                                            static_cast<int64_t>(mainAll->size())),
                             snapshotAfter(*main, *mp)};

  const auto lw = currentPeriodWindow(*losing, env);
  // Only orders that really move are taken out, so collided ones still count in the losing
  // household's current period, which is measured by its own window.
  const auto losingPeriod = excludeOrders(ordersInWindow(*losingAll, lw.start, lw.end), movable);
  // This projection runs even when the losing household is to be deleted, and an error from it
  // ends the merge. Its figures are used only when the household is kept.
  auto lp = projectFamily(*losing, parts->Staying, losingPeriod, s.OrdersStayingWithLoser, env, deltas->Losing);
  if (!lp) return base::Fail(lp.error());
  FamilySnapshot losingAfter;
  // A deleted household is not recalculated. Its After snapshot is filled by hand with the points
  // it already has and the orders left behind, and MergeFamilies does not write it back.
  if (in.DeleteLosingFamily) {
    losingAfter.FamilyID = losing->ID;
    losingAfter.LastName = losing->LastName;
    losingAfter.PointsAvailable = losing->PointsAvailable;
    losingAfter.MonthlyPoints = losing->MonthlyPoints;
    losingAfter.OrderCount = s.OrdersStayingWithLoser;
    losingAfter.WillBeDeleted = true;
    // Members who were not selected are removed together with the household, so they are named in
    // the warning for the user to see before committing.
    if (!parts->Staying.empty()) {
      s.MembersSoftDeletedWithFamily = s.StayingMembers;
      std::vector<std::string> names;
      for (const auto& m : s.StayingMembers) names.push_back(m.FirstName + " " + m.LastName);
      const auto joined = fmt::format("{}", fmt::join(names, ", "));
      s.addWarning("MEMBERS_SOFT_DELETED_WITH_FAMILY",
                   fmt::format("{} member(s) are not moving and will be removed with family {}: {}. They can be "
                               "restored afterwards.",
                               parts->Staying.size(), losing->ID, joined),
                   losing->ID, joined);
    }
  } else {
    losingAfter = snapshotAfter(*losing, *lp);
    s.applyBalanceWarnings(*losing, *lp, false);
    // Here the household stays active without members, so the warning has its own wording, unlike
    // the one for an emptied household in a member move.
    if (lp->MemberCount == 0) {
      s.SourceWillBeEmpty = true;
      s.addWarning("FAMILY_LEFT_EMPTY",
                   fmt::format("Family {} would be left with no members but is being kept active.", losing->ID),
                   losing->ID, "");
    }
    if (s.OrdersStayingWithLoser > 0) {
      s.addWarning("ORDERS_LEFT_WITH_LOSING_FAMILY",
                   fmt::format("{} order(s) stay with family {}, which remains active. They continue to count against "
                               "that family in reports.",
                               s.OrdersStayingWithLoser, losing->ID),
                   losing->ID, std::to_string(s.OrdersStayingWithLoser));
    }
  }
  s.Source = FamilyDiff{snapshotBefore(*losing, static_cast<int64_t>(losingLive->size()),
                                       static_cast<int64_t>(losingAll->size())),
                        losingAfter};
  s.applyBalanceWarnings(*main, *mp, true);

  // The main household's own members are checked together with the movers, whereas a member move
  // checks only the movers.
  auto clashes = findConflictingMemberExternalIDs_DB(q, env.FB.ID, merged);
  if (!clashes) return base::Fail(clashes.error());
  for (const auto& ext : *clashes) {
    s.addWarning("EXTERNAL_ID_COLLISION",
                 fmt::format("External ID {} is already used by another member in this foodbank.", base::Quoted(ext)),
                 main->ID, ext);
  }
  // Both external IDs must be present, not empty and different before anything is reported as
  // dropped. The presence tests come first because the values are then dereferenced. If the losing
  // household is kept, it keeps its ID and there is nothing to report.
  if (in.DeleteLosingFamily && losing->ExternalID && !losing->ExternalID->empty() && main->ExternalID &&
      !main->ExternalID->empty() && *losing->ExternalID != *main->ExternalID) {
    s.addWarning("EXTERNAL_ID_COLLISION",
                 fmt::format("The losing family's external ID {} will be dropped; the main family keeps {}.",
                             base::Quoted(*losing->ExternalID), base::Quoted(*main->ExternalID)),
                 losing->ID, *losing->ExternalID);
  }
  // Open appointments matter only for people removed with the household; those of the movers are
  // not counted, since these members live on in the main household.
  if (in.DeleteLosingFamily && !parts->Staying.empty()) {
    auto reader = dbhelpers::readerOr(q);
    if (!reader) return base::Fail(reader.error());
    std::vector<int64_t> staying;
    for (const auto& m : parts->Staying) staying.push_back(m.ID);
    auto open = appointments::CountOpenAppointmentsForMembers(**reader, env.FB.ID, staying);
    if (!open) return base::Fail(open.error());
    s.OpenAppointmentCount = *open;
  }
  return s;
}

// The summary supplies the orders and counts, the result supplies the members, the groups and
// whether the losing household was deleted. The result must therefore be complete before this is
// called.
std::string buildMergeFamiliesAuditMessage(int64_t fbID, int64_t volunteerID, const MergeFamiliesInput& in,
                                           const OperationSummary& s, const MergeFamiliesResult& r) {
  std::string msg = fmt::format("Merged family {} into family {} in foodbank {} by volunteer {}.", in.LosingFamilyID,
                                in.MainFamilyID, fbID, volunteerID);
  msg += fmt::format(" moved_member_ids=[{}];", intsToString(r.MovedMemberIDs));
  msg += fmt::format(" staying_member_ids=[{}];", intsToString(r.StayingMemberIDs));
  msg += fmt::format(" added_group_ids=[{}];", intsToString(r.AddedGroupIDs));
  msg += fmt::format(" orders_mode={};", s.OrdersMode);
  // Lists of members and groups are written even when empty, but the list of orders appears only
  // if some moved.
  if (!s.AffectedOrderIDs.empty()) msg += fmt::format(" reparented_order_ids=[{}];", intsToString(s.AffectedOrderIDs));
  if (s.OrdersStayingWithLoser > 0) {
    msg += fmt::format(" orders_left_attached_to_family={} count={};", in.LosingFamilyID, s.OrdersStayingWithLoser);
  }
  if (s.Destination) {
    msg += fmt::format(" main_family {}: {};", in.MainFamilyID,
                       countDeltaString(s.Destination->Before, s.Destination->After));
  }
  // Those who stay are recorded as deleted only if the household was deleted. Otherwise the text
  // says it was kept active and adds its change in counts.
  if (r.LosingFamilyDeleted) {
    msg += fmt::format(" losing_family_soft_deleted={};", in.LosingFamilyID);
    if (!r.StayingMemberIDs.empty()) {
      msg += fmt::format(" members_soft_deleted_with_family=[{}];", intsToString(r.StayingMemberIDs));
    }
  } else {
    msg += fmt::format(" losing_family_kept_active={};", in.LosingFamilyID);
    if (s.Source) {
      msg += fmt::format(" losing_family {}: {};", in.LosingFamilyID, countDeltaString(s.Source->Before, s.Source->After));
    }
  }
  msg += warningsFragment(s);
  return msg;
}

std::vector<auditLog::EntityRef> buildMergeFamiliesAuditRefs(int64_t volunteerID, const MergeFamiliesInput& in,
                                                             const OperationSummary& s, const MergeFamiliesResult& r) {
  std::vector<auditLog::EntityRef> refs{
      {"family", in.LosingFamilyID}, {"family", in.MainFamilyID}, {"volunteer", volunteerID}};
  for (auto id : r.MovedMemberIDs) refs.push_back({"member", id});
  // Staying members were not touched when the household is kept, so they get a reference only when
  // they were deleted with it.
  if (r.LosingFamilyDeleted) {
    for (auto id : r.StayingMemberIDs) refs.push_back({"member", id});
  }
  for (auto& ref : auditLog::RefsForIDs("order", s.AffectedOrderIDs)) refs.push_back(std::move(ref));
  return refs;
}

// The summary and the group comparison come first and serve the preview too; all writes follow, in
// one transaction that ends at Commit. The steps after that only pass on news of a merge that is
// already stored.
base::Result<MergeFamiliesResult> MergeFamilies(const logging::Context& ctx, int64_t fbID, int64_t volunteerID,
                                                const std::string& clientIP, const MergeFamiliesInput& in,
                                                bool dryRun) {
  auto op = beginOperation(ctx, fbID, dryRun, {in.MainFamilyID, in.LosingFamilyID});
  if (!op) return base::Fail(op.error());
  auto& tx = op->tx;
  const auto& env = op->env;
  auto summary = BuildMergeFamiliesSummary(&tx, env, in);
  if (!summary) return base::Fail(summary.error());
  MergeFamiliesResult result;
  result.Summary = std::move(*summary);
  const auto& s = result.Summary;
  for (const auto& m : s.MovingMembers) result.MovedMemberIDs.push_back(m.MemberID);
  for (const auto& m : s.StayingMembers) result.StayingMemberIDs.push_back(m.MemberID);
  auto mainGroups = getGroupIDsForFamily_DB(&tx, in.MainFamilyID);
  if (!mainGroups) return base::Fail(mainGroups.error());
  auto losingGroups = getGroupIDsForFamily_DB(&tx, in.LosingFamilyID);
  if (!losingGroups) return base::Fail(losingGroups.error());
  // Only groups the main household lacks are collected. With groups {1, 2} on the main side and
  // {2, 5} on the losing side, just 5 is added, so the main household is not put into group 2
  // again. This runs before the dry-run exit, so a preview shows it as well.
  for (auto g : *losingGroups) {
    if (std::find(mainGroups->begin(), mainGroups->end(), g) == mainGroups->end()) result.AddedGroupIDs.push_back(g);
  }
  if (dryRun) {
    (void)tx.Rollback();
    return result;
  }

  for (auto id : result.MovedMemberIDs) {
    if (auto st = setMemberFamily_DB(tx, id, in.MainFamilyID); !st) return base::Fail(st.error());
  }
  // The members have already been moved at this point, so the resync of both households works from
  // the new memberships.
  if (auto st = appointments::ResyncAppointmentFamilyIDs(tx, {in.LosingFamilyID, in.MainFamilyID}); !st) {
    return base::Fail(st.error());
  }
  for (auto g : result.AddedGroupIDs) {
    if (auto st = families::addFamilyToGroup_DB(in.MainFamilyID, g, &tx); !st) return base::Fail(st.error());
  }
  if (!s.AffectedOrderIDs.empty()) {
    auto moved = getOrdersByIDs_DB(&tx, s.AffectedOrderIDs);
    if (!moved) return base::Fail(moved.error());
    if (auto st = reparentOrders_DB(tx, *moved, in.MainFamilyID); !st) {
      // The summary has already held back orders whose time is taken. If the write still reports a
      // duplicate time, the caller gets the specific errOrderTimeTaken; other errors are passed on
      // unchanged.
      return base::Fail(isDuplicateOrderTimeErr(st.error()) ? errOrderTimeTaken : st.error());
    }
  }
  // The figures come from the summary, which already includes the movers. Projecting again after
  // the writes above would count them twice.
  if (auto st = applyFamilyProjection_DB(tx, in.MainFamilyID, projectionFromSnapshot(s.Destination->After)); !st) {
    return base::Fail(st.error());
  }
  // This stays empty when the losing household is kept. The audit description and the later notice
  // are both given the empty value in that case.
  std::optional<appointments::AppointmentDeletionOutcome> outcome;
  if (in.DeleteLosingFamily) {
    // Appointments of the staying members are settled before those members are deleted. The main
    // household is passed as the one that lives on.
    auto handled = appointments::HandleAppointmentsForDeletedMembers(tx, fbID, volunteerID, result.StayingMemberIDs,
                                                                     in.AppointmentHandling,
                                                                     in.AppointmentReceivingMemberID, in.MainFamilyID);
    if (!handled) return base::Fail(handled.error());
    outcome = std::move(*handled);
    for (auto id : result.StayingMemberIDs) {
      if (auto st = families::softDeleteMember_DB(tx, id, env.Now); !st) return base::Fail(st.error());
    }
    // The flag has to be set before the audit text and references are built, since both use it to
    // decide how to record the losing household.
    result.LosingFamilyDeleted = true;
    if (auto st = softDeleteFamily_DB(tx, in.LosingFamilyID, env.Now.time_since_epoch().count()); !st) {
      return base::Fail(st.error());
    }
  } else if (auto st = applyFamilyProjection_DB(tx, in.LosingFamilyID, projectionFromSnapshot(s.Source->After)); !st) {
    return base::Fail(st.error());
  }
  if (auto st = syncNormalizedColumnsForFamily_DB(tx, in.MainFamilyID); !st) return base::Fail(st.error());
  const auto message =
      buildMergeFamiliesAuditMessage(fbID, volunteerID, in, s, result) + appointments::describeAppointmentHandlingForAudit(outcome);
  if (auto st = auditLog::RecordActionWithRefs(message, "MERGE_FAMILIES", volunteerID, fbID, clientIP, &tx,
                                               buildMergeFamiliesAuditRefs(volunteerID, in, s, result));
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = tx.Commit(); !st) return base::Fail(st.error());
  result.Committed = true;
  appointments::NotifyAppointmentDeletionOutcome(fbID, outcome);
  tags::notifyFamilyChangedAsync(fbID, {in.MainFamilyID, in.LosingFamilyID});
  // Only orders that changed household are evaluated again, and only after the commit, when their
  // new household is stored.
  for (auto id : s.AffectedOrderIDs) tags::evaluateOrderTags(ctx, fbID, id);
  return result;
}

// ---- Move order ----

base::Result<OperationSummary> BuildMoveOrderSummary(dbQuerier* q, const familyOpEnv& env, const MoveOrderInput& in) {
  // Giving the order to a new member and clearing its member contradict each other, so this is
  // refused before anything is read. MoveOrder tests the same condition to avoid taking locks for
  // a request that will fail.
  if (in.reassignsMember() && in.ClearMemberAttribution) return base::Fail(errOrderAttributionConflict);
  auto order = getOrderForMove_DB(q, in.OrderID);
  if (!order) return base::Fail(order.error());
  auto source = getFamilyByIDForOp_DB(q, order->FamilyID);
  if (!source) return base::Fail(source.error());
  // The order is checked through the household that holds it, so an order from elsewhere gets its
  // own error, different from the one for a foreign destination.
  if (source->FBID != env.FB.ID) return base::Fail(errOrderWrongFoodbank);
  if (in.DestFamilyID == order->FamilyID) return base::Fail(errOrderSameFamily);
  auto dest = getFamilyByIDForOp_DB(q, in.DestFamilyID);
  if (!dest) return base::Fail(dest.error());
  if (dest->FBID != env.FB.ID) return base::Fail(errCrossFoodbank);

  OperationSummary s;
  s.Operation = "MOVE_ORDER";
  // This is the member before the move, even when the order gets a new one. The audit text and
  // references rely on it to name the previous member.
  s.MemberID = order->MemberID;
  s.AffectedOrderIDs = {order->ID};
  s.OrdersAffected = 1;
  s.OrderDisposition = "REPARENTED";
  auto sourceLive = membersForFamilyForOp_DB(q, source->ID);
  if (!sourceLive) return base::Fail(sourceLive.error());
  auto destLive = membersForFamilyForOp_DB(q, dest->ID);
  if (!destLive) return base::Fail(destLive.error());
  if (in.reassignsMember()) {
    // The new member must already be a live member of the destination, because this operation
    // moves an order and no people.
    if (findMember(*destLive, in.ReceivingMemberID) == nullptr) return base::Fail(errOrderMemberNotInDestination);
    s.ReceivingMemberID = in.ReceivingMemberID;
  }
  auto sourceAll = getAllOrdersForFamily_DB(q, source->ID);
  if (!sourceAll) return base::Fail(sourceAll.error());
  auto destAll = getAllOrdersForFamily_DB(q, dest->ID);
  if (!destAll) return base::Fail(destAll.error());

  const auto sw = currentPeriodWindow(*source, env);
  const auto sourcePeriod = excludeOrders(ordersInWindow(*sourceAll, sw.start, sw.end), {*order});
  // One order leaves the total, whether or not it lies in the current period. The empty delta says
  // that no members change on either side.
  auto sp = projectFamily(*source, *sourceLive, sourcePeriod, static_cast<int64_t>(sourceAll->size()) - 1, env, {});
  if (!sp) return base::Fail(sp.error());
  s.Source = FamilyDiff{snapshotBefore(*source, static_cast<int64_t>(sourceLive->size()),
                                       static_cast<int64_t>(sourceAll->size())),
                        snapshotAfter(*source, *sp)};

  const auto dw = currentPeriodWindow(*dest, env);
  auto destPeriod = ordersInWindow(*destAll, dw.start, dw.end);
  // Both ends of the window count as inside. For a window from 1000 to 2000, an order at 2000
  // joins the period list, while one at 2001 adds only to the total below. The window is the
  // destination's, so the order may count in one household's period and not in the other's.
  if (order->UnixTime >= dw.start && order->UnixTime <= dw.end) destPeriod.push_back(*order);
  auto dp = projectFamily(*dest, *destLive, destPeriod, static_cast<int64_t>(destAll->size()) + 1, env, {});
  if (!dp) return base::Fail(dp.error());
  s.Destination = FamilyDiff{snapshotBefore(*dest, static_cast<int64_t>(destLive->size()),
                                            static_cast<int64_t>(destAll->size())),
                             snapshotAfter(*dest, *dp)};

  s.applyBalanceWarnings(*source, *sp, false);
  s.applyBalanceWarnings(*dest, *dp, true);
  // An order whose member already lives in the destination is not attributed outside it.
  if (order->MemberID > 0 && !in.ClearMemberAttribution && !in.reassignsMember() &&
      findMember(*destLive, order->MemberID) == nullptr) {
    // This is a warning and not an error: the order moves and keeps its member, which is how a
    // member comes to have orders in a household they do not live in.
    s.addWarning("ORDER_MEMBER_OUTSIDE_FAMILY",
                 fmt::format("The order stays attributed to member {}, who is not in family {}.", order->MemberID,
                             dest->ID),
                 dest->ID, std::to_string(order->MemberID));
  }
  return s;
}

// The order is read before the update, and this copy keeps the old household and the order's time.
// The special item history needs both, as it is found by household and time and not by order ID.
base::Status applyMoveOrder_DB(database::Tx& tx, const MoveOrderInput& in, const OperationSummary& s) {
  auto order = getOrderForMove_DB(&tx, in.OrderID);
  if (!order) return base::Fail(order.error());
  if (auto st = moveOrderToFamily_DB(tx, order->ID, in.DestFamilyID, in); !st) return st;
  if (auto st = moveSpecialItemHistoryForOrder_DB(tx, order->FamilyID, in.DestFamilyID, order->UnixTime); !st) return st;
  if (auto st = applyFamilyProjection_DB(tx, s.Source->After.FamilyID, projectionFromSnapshot(s.Source->After)); !st) {
    return st;
  }
  // Both projections come from the summary, so the caller must pass one built for this same input
  // in the same transaction.
  return applyFamilyProjection_DB(tx, in.DestFamilyID, projectionFromSnapshot(s.Destination->After));
}

std::string buildMoveOrderAuditMessage(int64_t fbID, int64_t volunteerID, const MoveOrderInput& in,
                                       const OperationSummary& s, int64_t sourceFamilyID) {
  std::string msg = fmt::format("Moved order {} from family {} to family {} in foodbank {} by volunteer {}.", in.OrderID,
                                sourceFamilyID, in.DestFamilyID, fbID, volunteerID);
  // The three cases exclude each other: a new member, a cleared one, or one left as it was. The
  // former member is named only if there was one, so an order without a member adds nothing in the
  // last two cases.
  if (in.reassignsMember()) {
    msg += fmt::format(" reassigned_member_id={};", in.ReceivingMemberID);
    if (s.MemberID > 0) msg += fmt::format(" previous_member_id={};", s.MemberID);
  } else if (in.ClearMemberAttribution) {
    if (s.MemberID > 0) msg += fmt::format(" cleared_member_attribution={};", s.MemberID);
  } else if (s.MemberID > 0) {
    msg += fmt::format(" retained_member_id={};", s.MemberID);
  }
  if (s.Source) msg += fmt::format(" source_family {}: {};", sourceFamilyID, countDeltaString(s.Source->Before, s.Source->After));
  if (s.Destination) {
    msg += fmt::format(" dest_family {}: {};", in.DestFamilyID,
                       countDeltaString(s.Destination->Before, s.Destination->After));
  }
  msg += warningsFragment(s);
  return msg;
}

std::vector<auditLog::EntityRef> buildMoveOrderAuditRefs(int64_t volunteerID, const MoveOrderInput& in,
                                                         const OperationSummary& s, int64_t sourceFamilyID) {
  std::vector<auditLog::EntityRef> refs{
      {"order", in.OrderID}, {"family", sourceFamilyID}, {"family", in.DestFamilyID}, {"volunteer", volunteerID}};
  // When the order was reassigned, both the new and the former member are referenced, so the entry
  // can be found from either of them.
  if (in.reassignsMember()) refs.push_back({"member", in.ReceivingMemberID});
  if (s.MemberID > 0) refs.push_back({"member", s.MemberID});
  return refs;
}

// The source household is not part of the input and is known only from the order itself. That is
// why locking works differently here from the other operations, which can name their households at
// the start.
base::Result<MoveOrderResult> MoveOrder(const logging::Context& ctx, int64_t fbID, int64_t volunteerID,
                                        const std::string& clientIP, const MoveOrderInput& in, bool dryRun) {
  // The operation is opened as a dry run with no households even for a commit, because the locks
  // are taken separately below once the source is known.
  auto op = beginOperation(ctx, fbID, /*dryRun=*/true, {});
  if (!op) return base::Fail(op.error());
  auto& tx = op->tx;
  const auto& env = op->env;
  // A commit locks the order's row, then both households' rows, before the preview reads them.
  if (!dryRun && !(in.reassignsMember() && in.ClearMemberAttribution)) {
    auto sourceID = lockOrder_DB(tx, in.OrderID);
    if (!sourceID) return base::Fail(sourceID.error());
    // If no household comes back for the order, no locks are taken on households and the summary
    // below deals with the order itself.
    if (*sourceID) {
      if (auto st = lockFamilies_DB(tx, {**sourceID, in.DestFamilyID}); !st) return base::Fail(st.error());
    }
  }
  auto summary = BuildMoveOrderSummary(&tx, env, in);
  if (!summary) return base::Fail(summary.error());
  MoveOrderResult result;
  result.Summary = std::move(*summary);
  // The source is taken from the summary, so the preview, the audit entry and the notification all
  // name the same household.
  result.SourceFamilyID = result.Summary.Source->Before.FamilyID;
  result.DestFamilyID = in.DestFamilyID;
  if (dryRun) {
    (void)tx.Rollback();
    return result;
  }
  const auto& s = result.Summary;
  if (auto st = applyMoveOrder_DB(tx, in, s); !st) {
    // Nothing in the summary looks for an order already recorded at the same time in the
    // destination. The clash shows up only at the write, where it is turned into
    // errOrderTimeTaken.
    return base::Fail(isDuplicateOrderTimeErr(st.error()) ? errOrderTimeTaken : st.error());
  }
  const auto message = buildMoveOrderAuditMessage(fbID, volunteerID, in, s, result.SourceFamilyID);
  if (auto st = auditLog::RecordActionWithRefs(message, "MOVE_ORDER", volunteerID, fbID, clientIP, &tx,
                                               buildMoveOrderAuditRefs(volunteerID, in, s, result.SourceFamilyID));
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = tx.Commit(); !st) return base::Fail(st.error());
  result.Committed = true;
  // The tags are evaluated after the commit, when the order's new household has been stored.
  tags::evaluateOrderTags(ctx, fbID, in.OrderID);
  tags::notifyFamilyChangedAsync(fbID, {result.SourceFamilyID, in.DestFamilyID});
  return result;
}

}  // namespace householdOperations
