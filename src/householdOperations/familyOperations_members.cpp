// Moving members to another or a new household, and deleting one member: previews, commits and
// their audit texts.
#include <fmt/format.h>

#include "appointments/appointment_booking.h"
#include "base/quote.h"
#include "core/request_params.h"
#include "database/database.h"
#include "householdOperations/duplicate_confirmations.h"
#include "householdOperations/duplicate_db_helpers.h"
#include "householdOperations/familyOperations.h"
#include "householdOperations/operation_tx.h"
#include "tags/family_tags.h"
#include "tags/order_tags.h"

namespace householdOperations {

// ---- Move member ----

std::vector<int64_t> MoveMemberInput::MovingMemberIDs() const {
  // A std::set drops repeats and sorts ascending, and IDs of 0 or below are ignored. With MemberID
  // 7 and MemberIDs {3, 7, 0} the result is [3, 7]. Input that names nobody gives an empty list,
  // which BuildMoveMemberSummary rejects.
  std::set<int64_t> ids;
  if (MemberID > 0) ids.insert(MemberID);
  for (auto id : MemberIDs) {
    if (id > 0) ids.insert(id);
  }
  return {ids.begin(), ids.end()};
}

// An entry for this member wins over the shared ClassicAgeBucket. An entry that exists but is
// empty counts as no choice and falls back to the shared value, which may itself be empty.
std::string MoveMemberInput::BucketFor(int64_t memberID) const {
  if (auto it = ClassicAgeBuckets.find(memberID); it != ClassicAgeBuckets.end() && !it->second.empty()) {
    return it->second;
  }
  return ClassicAgeBucket;
}

// MoveMember runs this for a preview and for a commit alike, and on commit stores the After
// snapshots built here instead of working them out again. A change to the arithmetic below
// therefore changes what is written to both households.
base::Result<OperationSummary> BuildMoveMemberSummary(dbQuerier* q, const familyOpEnv& env, const MoveMemberInput& in) {
  auto source = getFamilyByIDForOp_DB(q, in.SourceFamilyID);
  if (!source) return base::Fail(source.error());
  if (source->FBID != env.FB.ID) return base::Fail(errCrossFoodbank);
  auto live = membersForFamilyForOp_DB(q, source->ID);
  if (!live) return base::Fail(live.error());
  const auto ids = in.MovingMemberIDs();
  // This check has to come before the summary is filled, because ids.front() below needs at least
  // one element.
  if (ids.empty()) return base::Fail(errNoMembersSelected);
  std::vector<families::Member> moving;
  for (auto id : ids) {
    const auto* m = findMember(*live, id);
    // One ID that is not a live member of the source household fails the whole move; nobody is
    // skipped silently.
    if (m == nullptr) return base::Fail(errMemberNotInFamily);
    moving.push_back(*m);
  }
  // A destination of 0 stands for a household still to be created, so only a real ID is compared
  // with the source.
  if (in.DestFamilyID != 0 && in.DestFamilyID == in.SourceFamilyID) return base::Fail(errSameFamily);

  OperationSummary s;
  s.Operation = "MOVE_MEMBER";
  s.MemberID = ids.front();
  s.MemberIDs = ids;
  s.OrderHandling = in.OrderHandling;
  s.ReceivingMemberID = in.ReceivingMemberID;
  s.DeleteEmptiedFamily = in.DeleteEmptiedFamily;
  s.ClassicAgeBucket = in.ClassicAgeBucket;
  s.RequiresAgeBucket = !env.FB.RequireMemberDOB;

  householdDelta sourceDelta, destDelta;
  // Adult, child and infant counts are adjusted by hand only when the foodbank does not require
  // dates of birth. Otherwise both deltas keep their initial value and the projections get no
  // adjustment from here.
  if (!env.FB.RequireMemberDOB) {
    for (const auto& m : moving) {
      std::string bucket = in.BucketFor(m.ID);
      // The bucket is looked for in order: the member's own entry, the shared choice, then the one
      // derived from the date of birth. If none is found the empty string goes to bucketDelta, and
      // an error from it ends the move.
      if (bucket.empty()) bucket = bucketFromDOB(&m, env).value_or("");
      auto leave = bucketDelta(bucket, -1);
      if (!leave) return base::Fail(leave.error());
      auto join = bucketDelta(bucket, +1);
      s.ClassicAgeBuckets[m.ID] = bucket;
      // Each mover is taken off one side and added to the other with the same bucket, so the two
      // deltas mirror each other and the combined count of both households stays the same.
      sourceDelta = addDelta(sourceDelta, *leave);
      destDelta = addDelta(destDelta, *join);
    }
    // With a single mover the plain field is overwritten with the bucket really used, so one
    // derived from a date of birth shows up there too.
    if (moving.size() == 1) s.ClassicAgeBucket = s.ClassicAgeBuckets[moving.front().ID];
  }

  // The moving members' orders for this household, member by member, oldest first.
  std::vector<orders::Order> movable;
  for (const auto& m : moving) {
    auto own = getOrdersForMember_DB(q, m.ID);
    if (!own) return base::Fail(own.error());
    for (auto& o : *own) {
      // A member can have orders in another household, since MoveOrder may move an order and leave
      // its member attribution alone. Only orders that belong to the source household take part in
      // this move.
      if (o.FamilyID == source->ID) movable.push_back(std::move(o));
    }
  }

  const auto window = currentPeriodWindow(*source, env);
  auto sourceOrders = getAllOrdersForFamily_DB(q, source->ID);
  if (!sourceOrders) return base::Fail(sourceOrders.error());
  // Two views of the orders are kept from here on: those inside the current period and the count
  // of all of them. Whatever moves must be taken out of both, or the projection gets figures that
  // disagree.
  auto sourcePeriod = ordersInWindow(*sourceOrders, window.start, window.end);
  const auto remaining = excludeMembers(*live, ids);
  auto sourceCount = static_cast<int64_t>(sourceOrders->size());

  const bool moveWith = in.OrderHandling == "MOVE_WITH_MEMBER";
  if (in.OrderHandling == "APPLY_TO_MEMBER") {
    // The receiver is looked up among the members who remain, so someone who is moving cannot take
    // over the orders. The orders stay in the household, which is why neither the period list nor
    // the count changes in this branch.
    if (findMember(remaining, in.ReceivingMemberID) == nullptr) return base::Fail(errReceivingMemberBad);
    s.AffectedOrderIDs = orderIDs(movable);
    s.OrderDisposition = "REATTRIBUTED";
  } else if (moveWith) {
    s.AffectedOrderIDs = orderIDs(movable);
    s.OrderDisposition = "REPARENTED";
    // Orders that travel leave the source's period list and its total. With 10 orders in the
    // source, 4 in the destination and 3 moving, the totals become 7 and 7.
    sourcePeriod = excludeOrders(sourcePeriod, movable);
    sourceCount -= static_cast<int64_t>(movable.size());
  } else {
    // Rejecting other values here lets MoveMember treat everything that is not APPLY_TO_MEMBER as
    // a move of the orders.
    return base::Fail(fmt::format("unsupported order handling {} for move member", base::Quoted(in.OrderHandling)));
  }
  s.OrdersAffected = static_cast<int64_t>(s.AffectedOrderIDs.size());

  auto sp = projectFamily(*source, remaining, sourcePeriod, sourceCount, env, sourceDelta);
  if (!sp) return base::Fail(sp.error());
  // The Before side uses the untouched member and order lists; the After side comes from the
  // projection of those who remain.
  s.Source = FamilyDiff{snapshotBefore(*source, static_cast<int64_t>(live->size()),
                                       static_cast<int64_t>(sourceOrders->size())),
                        snapshotAfter(*source, *sp)};
  // The warning is raised whether or not the emptied household is to be deleted;
  // DeleteEmptiedFamily decides only the WillBeDeleted mark.
  if (sp->MemberCount == 0) {
    s.SourceWillBeEmpty = true;
    s.Source->After.WillBeDeleted = in.DeleteEmptiedFamily;
    s.addWarning("FAMILY_LEFT_EMPTY", fmt::format("Family {} would be left with no members.", source->ID), source->ID,
                 "");
  }
  // In these operations the last argument is false for the household that gives something up and
  // true for the one that receives.
  s.applyBalanceWarnings(*source, *sp, false);

  if (in.DestFamilyID != 0) {
    auto dest = getFamilyByIDForOp_DB(q, in.DestFamilyID);
    if (!dest) return base::Fail(dest.error());
    if (dest->FBID != env.FB.ID) return base::Fail(errCrossFoodbank);
    auto destLive = membersForFamilyForOp_DB(q, dest->ID);
    if (!destLive) return base::Fail(destLive.error());
    auto destOrders = getAllOrdersForFamily_DB(q, dest->ID);
    if (!destOrders) return base::Fail(destOrders.error());
    // The destination has its own period window, which may differ from the source's. A moved order
    // that falls outside it still adds to destCount but not to destPeriod.
    const auto dw = currentPeriodWindow(*dest, env);
    auto destPeriod = ordersInWindow(*destOrders, dw.start, dw.end);
    auto destCount = static_cast<int64_t>(destOrders->size());
    if (moveWith) {
      for (const auto& o : ordersInWindow(movable, dw.start, dw.end)) destPeriod.push_back(o);
      destCount += static_cast<int64_t>(movable.size());
    }
    // The projection works on a copy with the movers appended, because destLive must keep its
    // original size for the Before snapshot.
    auto after = *destLive;
    after.insert(after.end(), moving.begin(), moving.end());
    auto dp = projectFamily(*dest, after, destPeriod, destCount, env, destDelta);
    if (!dp) return base::Fail(dp.error());
    s.Destination = FamilyDiff{snapshotBefore(*dest, static_cast<int64_t>(destLive->size()),
                                              static_cast<int64_t>(destOrders->size())),
                               snapshotAfter(*dest, *dp)};
    s.applyBalanceWarnings(*dest, *dp, true);
    // Only the movers are checked here. A clash adds a warning and does not stop the move.
    auto clashes = findConflictingMemberExternalIDs_DB(q, env.FB.ID, moving);
    if (!clashes) return base::Fail(clashes.error());
    for (const auto& ext : *clashes) {
      s.addWarning("EXTERNAL_ID_COLLISION",
                   fmt::format("External ID {} is already used by another member in this foodbank.", base::Quoted(ext)),
                   dest->ID, ext);
    }
  } else {
    families::Family placeholder;
    placeholder.FBID = env.FB.ID;
    placeholder.LastName = in.NewFamilyLastName;
    placeholder.Address = in.NewFamilyAddress;
    placeholder.RefreshDay = source->RefreshDay;
    std::vector<orders::Order> newPeriod;
    int64_t newCount = 0;
    // The new household starts with no orders, so only orders that move with their members can
    // count. Its window is worked out from env alone, as there is no stored household to read it
    // from.
    if (moveWith) {
      const auto nw = currentPeriodWindowForNew(env);
      newPeriod = ordersInWindow(movable, nw.start, nw.end);
      newCount = static_cast<int64_t>(movable.size());
    }
    auto dp = projectFamily(placeholder, moving, newPeriod, newCount, env, destDelta);
    if (!dp) return base::Fail(dp.error());
    s.Destination = FamilyDiff{snapshotBefore(placeholder, 0, 0), snapshotAfter(placeholder, *dp)};
    // Both sides are marked as new, and the Before side has zero members and zero orders.
    // MoveMember fills in the real household ID after creating the row.
    s.Destination->Before.IsNew = true;
    s.Destination->After.IsNew = true;
    s.applyBalanceWarnings(placeholder, *dp, true);
  }
  return s;
}

// The destination is a separate parameter because in.DestFamilyID is 0 when the household was
// created during the move. The text begins, for example, with "Moved member 7 from family 12 to
// family 30"; several movers are given as a count and a list.
std::string buildMoveMemberAuditMessage(int64_t fbID, int64_t volunteerID, const MoveMemberInput& in,
                                        const OperationSummary& s, int64_t destFamilyID, bool sourceDeleted) {
  const auto ids = s.MovingMemberIDs();
  std::string msg =
      ids.size() == 1
          ? fmt::format("Moved member {} from family {} to family {}", ids.front(), in.SourceFamilyID, destFamilyID)
          : fmt::format("Moved {} members [{}] from family {} to family {}", ids.size(), intsToString(ids),
                        in.SourceFamilyID, destFamilyID);
  if (in.CreatesNewFamily()) msg += " (family created by this operation)";
  msg += fmt::format(" in foodbank {} by volunteer {}.", fbID, volunteerID);
  msg += fmt::format(" order_handling={};", in.OrderHandling);
  if (in.OrderHandling == "APPLY_TO_MEMBER") {
    msg += fmt::format(" receiving_member_id={}; reattributed_order_ids=[{}];", in.ReceivingMemberID,
                       intsToString(s.AffectedOrderIDs));
  } else if (in.OrderHandling == "MOVE_WITH_MEMBER") {
    msg += fmt::format(" moved_order_ids=[{}];", intsToString(s.AffectedOrderIDs));
  }
  // The map holds the bucket used for each mover, written as pairs such as "7:" followed by the
  // bucket. The single field is written only when the map is empty, so the same choice is not
  // recorded twice.
  if (!s.ClassicAgeBuckets.empty()) {
    std::vector<std::string> parts;
    for (const auto& [id, bucket] : s.ClassicAgeBuckets) parts.push_back(fmt::format("{}:{}", id, bucket));
    msg += fmt::format(" classic_buckets=[{}];", fmt::join(parts, ","));
  } else if (!s.ClassicAgeBucket.empty()) {
    msg += fmt::format(" classic_bucket={};", s.ClassicAgeBucket);
  }
  if (s.Source) msg += fmt::format(" source_family {}: {};", in.SourceFamilyID, countDeltaString(s.Source->Before, s.Source->After));
  if (s.Destination) {
    msg += fmt::format(" dest_family {}: {};", destFamilyID,
                       countDeltaString(s.Destination->Before, s.Destination->After));
  }
  if (sourceDeleted) msg += fmt::format(" source_family_soft_deleted={};", in.SourceFamilyID);
  msg += warningsFragment(s);
  return msg;
}

// References follow the same rules as the message: the receiving member is included only when
// orders were handed over, while affected orders are referenced under both kinds of handling. The
// destination must be the real ID, not the 0 of a new household.
std::vector<auditLog::EntityRef> buildMoveMemberAuditRefs(int64_t volunteerID, const MoveMemberInput& in,
                                                          const OperationSummary& s, int64_t destFamilyID) {
  std::vector<auditLog::EntityRef> refs{{"family", in.SourceFamilyID}, {"family", destFamilyID}, {"volunteer", volunteerID}};
  for (auto id : s.MovingMemberIDs()) refs.push_back({"member", id});
  if (in.OrderHandling == "APPLY_TO_MEMBER") refs.push_back({"member", in.ReceivingMemberID});
  for (auto& r : auditLog::RefsForIDs("order", s.AffectedOrderIDs)) refs.push_back(std::move(r));
  return refs;
}

// Everything up to Commit runs in one transaction, and a failing step returns before reaching it.
// Notifications and tag work come after the commit, so they are not started for a move that
// failed.
base::Result<MoveMemberResult> MoveMember(const logging::Context& ctx, int64_t fbID, int64_t volunteerID,
                                          const std::string& clientIP, const MoveMemberInput& in, bool dryRun) {
  auto op = beginOperation(ctx, fbID, dryRun, {in.SourceFamilyID, in.DestFamilyID});
  if (!op) return base::Fail(op.error());
  auto& tx = op->tx;
  const auto& env = op->env;
  auto summary = BuildMoveMemberSummary(&tx, env, in);
  if (!summary) return base::Fail(summary.error());
  MoveMemberResult result;
  result.Summary = std::move(*summary);
  result.DestFamilyID = in.DestFamilyID;
  // The preview ends here, with the same checks and figures a commit would use. DestFamilyID is
  // still 0 in the result when a new household was asked for.
  if (dryRun) {
    (void)tx.Rollback();
    return result;
  }
  auto& s = result.Summary;
  const int64_t now = env.Now.time_since_epoch().count();
  int64_t destID = in.DestFamilyID;
  if (in.CreatesNewFamily()) {
    auto source = getFamilyByIDForOp_DB(&tx, in.SourceFamilyID);
    if (!source) return base::Fail(source.error());
    std::string name(core::trimSpace(in.NewFamilyLastName));
    // Without a usable name, the new household takes the last name resolved for the first moving
    // member. This has to be read now: once the members have been moved below, they would no
    // longer be found in the source household.
    if (name.empty()) {
      auto live = membersForFamilyForOp_DB(&tx, in.SourceFamilyID);
      if (!live) return base::Fail(live.error());
      if (const auto* m = findMember(*live, s.MovingMemberIDs().front()); m != nullptr) {
        name = families::ResolvedLastName(*m, &*source);
      }
    }
    auto created = createFamilyForMove_DB(tx, fbID, name, in.NewFamilyAddress, source->RefreshDay, now);
    if (!created) return base::Fail(created.error());
    destID = *created;
    result.DestFamilyID = destID;
    s.Destination->Before.FamilyID = destID;
    s.Destination->After.FamilyID = destID;
  }
  if (in.OrderHandling == "APPLY_TO_MEMBER") {
    if (auto st = reattributeOrders_DB(tx, s.AffectedOrderIDs, in.ReceivingMemberID); !st) return base::Fail(st.error());
  } else {
    // The order rows are read again by ID because reparentOrders_DB takes whole orders, while the
    // summary holds only their IDs.
    auto moved = getOrdersByIDs_DB(&tx, s.AffectedOrderIDs);
    if (!moved) return base::Fail(moved.error());
    if (auto st = reparentOrders_DB(tx, *moved, destID); !st) return base::Fail(st.error());
  }
  for (auto id : s.MovingMemberIDs()) {
    if (auto st = setMemberFamily_DB(tx, id, destID); !st) return base::Fail(st.error());
  }
  // This runs once the members have their new household, in the same transaction, so the resync
  // can see the new memberships. Both households are passed in.
  if (auto st = appointments::ResyncAppointmentFamilyIDs(tx, {in.SourceFamilyID, destID}); !st) {
    return base::Fail(st.error());
  }
  // The stored figures come from the After snapshots made before any write. Projecting again at
  // this point would count the movers twice, since they already live in the destination.
  if (auto st = applyFamilyProjection_DB(tx, in.SourceFamilyID, projectionFromSnapshot(s.Source->After)); !st) {
    return base::Fail(st.error());
  }
  if (auto st = applyFamilyProjection_DB(tx, destID, projectionFromSnapshot(s.Destination->After)); !st) {
    return base::Fail(st.error());
  }
  // Both conditions are needed: a household that still has members is kept even when the flag is
  // set, and an emptied one is kept when it is not.
  if (s.SourceWillBeEmpty && in.DeleteEmptiedFamily) {
    if (auto st = softDeleteFamily_DB(tx, in.SourceFamilyID, now); !st) return base::Fail(st.error());
    result.SourceFamilyDeleted = true;
  }
  for (auto id : {in.SourceFamilyID, destID}) {
    if (auto st = syncNormalizedColumnsForFamily_DB(tx, id); !st) return base::Fail(st.error());
  }
  // The text is built only now, when the destination ID and the deletion of the source are
  // settled. It is recorded through the same transaction, so the audit entry and the move are
  // committed together.
  const auto message = buildMoveMemberAuditMessage(fbID, volunteerID, in, s, destID, result.SourceFamilyDeleted);
  if (auto st = auditLog::RecordActionWithRefs(message, "MOVE_MEMBER", volunteerID, fbID, clientIP, &tx,
                                               buildMoveMemberAuditRefs(volunteerID, in, s, destID));
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = tx.Commit(); !st) return base::Fail(st.error());
  result.Committed = true;
  tags::notifyFamilyChangedAsync(fbID, {in.SourceFamilyID, destID});
  // Orders that were only handed to another member stay in their household and are not evaluated
  // again here.
  if (in.OrderHandling == "MOVE_WITH_MEMBER") {
    for (auto id : s.AffectedOrderIDs) tags::evaluateOrderTags(ctx, fbID, id);
  }
  return result;
}

// ---- Delete member ----

namespace {

// The members whose open appointments a deletion covers: the member alone, or every live member of
// a household deleted with it, so that the count shown and the appointments handled agree.
std::vector<int64_t> coveredMembers(const DeleteMemberInput& in, const std::vector<families::Member>& live) {
  if (in.OrderHandling != "DELETE_FAMILY") return {in.MemberID};
  std::vector<int64_t> ids;
  for (const auto& m : live) ids.push_back(m.ID);
  return ids;
}

}  // namespace

// This works like the move summary but with one household, reported as Source. DeleteMember uses
// the result for previews and commits, so the checks here guard both.
base::Result<OperationSummary> BuildDeleteMemberSummary(dbQuerier* q, const familyOpEnv& env,
                                                        const DeleteMemberInput& in) {
  auto family = getFamilyByIDForOp_DB(q, in.FamilyID);
  if (!family) return base::Fail(family.error());
  if (family->FBID != env.FB.ID) return base::Fail(errCrossFoodbank);
  auto live = membersForFamilyForOp_DB(q, family->ID);
  if (!live) return base::Fail(live.error());
  const auto* member = findMember(*live, in.MemberID);
  if (member == nullptr) return base::Fail(errMemberNotInFamily);

  OperationSummary s;
  s.Operation = "DELETE_MEMBER";
  s.MemberID = in.MemberID;
  s.OrderHandling = in.OrderHandling;
  s.ReceivingMemberID = in.ReceivingMemberID;
  s.DeleteEmptiedFamily = in.DeleteEmptiedFamily;
  s.ClassicAgeBucket = in.ClassicAgeBucket;
  s.RequiresAgeBucket = !env.FB.RequireMemberDOB;

  householdDelta delta;
  if (!env.FB.RequireMemberDOB) {
    std::string bucket = in.ClassicAgeBucket;
    // A bucket chosen by the user wins. One derived from the date of birth is copied into the
    // summary, so the preview and the audit text show what was really subtracted.
    if (bucket.empty()) {
      if (auto derived = bucketFromDOB(member, env)) {
        bucket = *derived;
        s.ClassicAgeBucket = bucket;
      }
    }
    auto d = bucketDelta(bucket, -1);
    if (!d) return base::Fail(d.error());
    delta = *d;
  }

  auto memberOrders = getOrdersForMember_DB(q, member->ID);
  if (!memberOrders) return base::Fail(memberOrders.error());
  const auto remaining = excludeMembers(*live, {member->ID});
  auto all = getAllOrdersForFamily_DB(q, family->ID);
  if (!all) return base::Fail(all.error());
  const auto window = currentPeriodWindow(*family, env);
  // Under both kinds of handling the orders stay in this household, so the period list and the
  // total are used unchanged for the state after the deletion.
  const auto period = ordersInWindow(*all, window.start, window.end);

  const bool deleteFamily = in.OrderHandling == "DELETE_FAMILY";
  if (deleteFamily) {
    // No order IDs are collected when the whole household goes, so OrdersAffected is 0.
    s.OrderDisposition = "UNCHANGED";
  } else if (in.OrderHandling == "APPLY_TO_MEMBER") {
    // Searching the remaining members rules out the member being deleted as the receiver.
    if (findMember(remaining, in.ReceivingMemberID) == nullptr) return base::Fail(errReceivingMemberBad);
    s.AffectedOrderIDs = orderIDs(*memberOrders);
    s.OrderDisposition = "REATTRIBUTED";
  } else {
    return base::Fail(fmt::format("unsupported order handling {} for delete member", base::Quoted(in.OrderHandling)));
  }
  s.OrdersAffected = static_cast<int64_t>(s.AffectedOrderIDs.size());

  const auto orderCount = static_cast<int64_t>(all->size());
  // The projection removes only the chosen member, even when the household is to be deleted.
  // DeleteMember stores it only if the household stays.
  auto p = projectFamily(*family, remaining, period, orderCount, env, delta);
  if (!p) return base::Fail(p.error());
  s.Source = FamilyDiff{snapshotBefore(*family, static_cast<int64_t>(live->size()), orderCount),
                        snapshotAfter(*family, *p)};
  s.Source->After.WillBeDeleted = deleteFamily;
  s.SourceWillBeEmpty = p->MemberCount == 0;
  // Balance warnings are left out for a household that is about to be deleted.
  if (!deleteFamily) s.applyBalanceWarnings(*family, *p, false);

  auto reader = dbhelpers::readerOr(q);
  if (!reader) return base::Fail(reader.error());
  auto open = appointments::CountOpenAppointmentsForMembers(**reader, env.FB.ID, coveredMembers(in, *live));
  if (!open) return base::Fail(open.error());
  s.OpenAppointmentCount = *open;
  return s;
}

std::string buildDeleteMemberAuditMessage(int64_t fbID, int64_t volunteerID, const DeleteMemberInput& in,
                                          const OperationSummary& s, bool familyDeleted) {
  std::string msg = fmt::format("Soft-deleted member {} from family {} in foodbank {} by volunteer {}.", in.MemberID,
                                in.FamilyID, fbID, volunteerID);
  msg += fmt::format(" order_handling={};", in.OrderHandling);
  // With DELETE_FAMILY the text says that the orders stayed attached to the household and does not
  // list them, as the summary holds no affected orders in that case.
  if (in.OrderHandling == "DELETE_FAMILY") {
    msg += fmt::format(" deleted_family_id={}; orders_left_attached_to_family={};", in.FamilyID, in.FamilyID);
  } else if (in.OrderHandling == "APPLY_TO_MEMBER") {
    msg += fmt::format(" receiving_member_id={}; reattributed_order_ids=[{}];", in.ReceivingMemberID,
                       intsToString(s.AffectedOrderIDs));
  }
  if (!s.ClassicAgeBucket.empty()) msg += fmt::format(" classic_bucket={};", s.ClassicAgeBucket);
  if (s.Source) msg += fmt::format(" family {}: {};", in.FamilyID, countDeltaString(s.Source->Before, s.Source->After));
  if (familyDeleted) msg += fmt::format(" family_soft_deleted={};", in.FamilyID);
  msg += warningsFragment(s);
  return msg;
}

std::vector<auditLog::EntityRef> buildDeleteMemberAuditRefs(int64_t volunteerID, const DeleteMemberInput& in,
                                                            const OperationSummary& s) {
  // Orders and a receiving member are referenced only when orders were handed over; a household
  // deletion refers to the member, the household and the volunteer.
  std::vector<auditLog::EntityRef> refs{{"member", in.MemberID}, {"family", in.FamilyID}, {"volunteer", volunteerID}};
  if (in.OrderHandling == "APPLY_TO_MEMBER") {
    refs.push_back({"member", in.ReceivingMemberID});
    for (auto& r : auditLog::RefsForIDs("order", s.AffectedOrderIDs)) refs.push_back(std::move(r));
  }
  return refs;
}

base::Result<DeleteMemberResult> DeleteMember(const logging::Context& ctx, int64_t fbID, int64_t volunteerID,
                                              const std::string& clientIP, const DeleteMemberInput& in, bool dryRun) {
  auto op = beginOperation(ctx, fbID, dryRun, {in.FamilyID});
  if (!op) return base::Fail(op.error());
  auto& tx = op->tx;
  const auto& env = op->env;
  auto summary = BuildDeleteMemberSummary(&tx, env, in);
  if (!summary) return base::Fail(summary.error());
  DeleteMemberResult result;
  result.Summary = std::move(*summary);
  if (dryRun) {
    (void)tx.Rollback();
    return result;
  }
  const auto& s = result.Summary;
  const bool deleteFamily = in.OrderHandling == "DELETE_FAMILY";
  // The live members are read before anything is deleted, so coveredMembers still sees the whole
  // household when DELETE_FAMILY was chosen.
  auto live = membersForFamilyForOp_DB(&tx, in.FamilyID);
  if (!live) return base::Fail(live.error());
  // Appointments are settled while the members are still live. The last argument is 0 when the
  // household goes too, as it cannot be named as the one that remains.
  auto outcome = appointments::HandleAppointmentsForDeletedMembers(
      tx, fbID, volunteerID, coveredMembers(in, *live), in.AppointmentHandling,
      in.EffectiveAppointmentReceivingMemberID(), deleteFamily ? 0 : in.FamilyID);
  if (!outcome) return base::Fail(outcome.error());
  // No projection is stored in this branch, so the deleted household keeps the counts it had.
  // Merging relies on knowing this when it meets a deleted household.
  if (deleteFamily) {
    if (auto st = families::softDeleteMember_DB(tx, in.MemberID, env.Now); !st) return base::Fail(st.error());
    if (auto st = softDeleteFamily_DB(tx, in.FamilyID, env.Now.time_since_epoch().count()); !st) {
      return base::Fail(st.error());
    }
    result.FamilyDeleted = true;
  } else {
    // The orders are handed over, the member is deleted and the new figures are stored within one
    // transaction, so no partial result is committed.
    if (auto st = reattributeOrders_DB(tx, s.AffectedOrderIDs, in.ReceivingMemberID); !st) return base::Fail(st.error());
    if (auto st = families::softDeleteMember_DB(tx, in.MemberID, env.Now); !st) return base::Fail(st.error());
    if (auto st = applyFamilyProjection_DB(tx, in.FamilyID, projectionFromSnapshot(s.Source->After)); !st) {
      return base::Fail(st.error());
    }
  }
  // What happened to the appointments is known only from the outcome, so its description is added
  // to the end of the deletion text.
  const auto message = buildDeleteMemberAuditMessage(fbID, volunteerID, in, s, result.FamilyDeleted) +
                       appointments::describeAppointmentHandlingForAudit(*outcome);
  if (auto st = auditLog::RecordActionWithRefs(message, "DELETE_MEMBER", volunteerID, fbID, clientIP, &tx,
                                               buildDeleteMemberAuditRefs(volunteerID, in, s));
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = tx.Commit(); !st) return base::Fail(st.error());
  result.Committed = true;
  // Notices about appointments go out only after the commit has succeeded.
  appointments::NotifyAppointmentDeletionOutcome(fbID, *outcome);
  tags::notifyFamilyChangedAsync(fbID, {in.FamilyID});
  return result;
}

}  // namespace householdOperations
