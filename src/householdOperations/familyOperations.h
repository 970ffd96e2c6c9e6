/*
 * Declares the request and result types of the household operations, the figures they share and
 * the calls that compute and store them. An input struct goes to its summary builder, which
 * returns an OperationSummary with the households before and after; the operation itself takes the
 * same struct and a dryRun flag. Age buckets become a householdDelta, projectFamily turns that
 * into a familyProjection, and snapshots carry it into the summary. projectionFromSnapshot leads
 * back to the form that applyFamilyProjection_DB takes. A commit locks its households before it
 * reads, and its writes share one database::Tx.
 */
#pragma once
// Household operations: move members, delete a member, merge two households, move an order, and the
// restores of deleted members and households. Each of the first four builds a summary of what it
// would do to both households (its preview) and either rolls back (a dry run) or applies exactly
// that, audits and commits in the same transaction.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appointments/household_appointments.h"
#include "auditLog/audit_log.h"
#include "base/error.h"
#include "families/family.h"
#include "householdOperations/family_op_env.h"
#include "householdOperations/familyDuplicates.h"
#include "observability/logging/logging.h"
#include "orders/order.h"

namespace database {
class Tx;
}

namespace householdOperations {

// ---- Refusals (answered 400 with their texts) ----
inline const base::Error errMemberNotInFamily{"member does not belong to the specified family",
                                              "householdOperations.member_not_in_family"};
// Each refusal is an inline constant, one object for the whole program, which lets
// familyOpValidationErrors hand out pointers. A new refusal has to be added to that list as well,
// or familyOpValidationError returns null for it.
inline const base::Error errSameFamily{"source and destination families are the same", "householdOperations.same_family"};
inline const base::Error errUnknownAgeBucket{"age bucket must be adult, child or infant",
                                             "householdOperations.unknown_age_bucket"};
inline const base::Error errReceivingMemberBad{
    "receiving member must be a live member of the source family who is not being moved",
    "householdOperations.receiving_member_bad"};
inline const base::Error errNoMembersSelected{"select at least one member to move",
                                              "householdOperations.no_members_selected"};
inline const base::Error errMemberNotDeleted{"member is not deleted", "householdOperations.member_not_deleted"};
inline const base::Error errFamilyNotDeleted{"family is not deleted", "householdOperations.family_not_deleted"};
inline const base::Error errMemberFamilyDeleted{
    "the member's family is deleted; restore the family first, or move the member to a live family",
    "householdOperations.member_family_deleted"};
inline const base::Error errOrderNotFound{"order not found", "householdOperations.order_not_found"};
inline const base::Error errOrderWrongFoodbank{"order does not belong to this foodbank",
                                               "householdOperations.order_wrong_foodbank"};
inline const base::Error errOrderSameFamily{"the order already belongs to that family",
                                            "householdOperations.order_same_family"};
inline const base::Error errOrderTimeTaken{
    "the destination family already has an order recorded at exactly this time, so this order cannot be moved to it",
    "householdOperations.order_time_taken"};
inline const base::Error errOrderMemberNotInDestination{
    "the chosen member is not a live member of the destination family",
    "householdOperations.order_member_not_in_destination"};
inline const base::Error errOrderAttributionConflict{
    "choose either a member to take ownership of the order or to clear its member link, not both",
    "householdOperations.order_attribution_conflict"};
inline const base::Error errUnknownOrdersMode{"orders mode must be all, moved_members or none",
                                              "householdOperations.unknown_orders_mode"};
inline const base::Error errMemberNotInLoser{"selected member does not belong to the losing family",
                                             "householdOperations.member_not_in_loser"};
inline const base::Error errOrdersAllNeedsFullMerge{
    "orders mode all is only valid when every member moves; use moved_members for a partial merge",
    "householdOperations.orders_all_needs_full_merge"};

// The refusals above and errCrossFoodbank, in the order the route tests them.
const std::vector<const base::Error*>& familyOpValidationErrors();
// The refusal err is (by kind), or null.
const base::Error* familyOpValidationError(const base::Error& err);

// ---- The summary ----
struct FamilySnapshot {
  int64_t FamilyID = 0;
  std::string LastName;
  int64_t Adults = 0, Children = 0, Infants = 0;
  int64_t FamilySize = 0;
  int64_t MemberCount = 0;
  // Holds the balance, which may be negative after a projection; MonthlyPoints holds the quota.
  double PointsAvailable = 0;
  double MonthlyPoints = 0;
  int64_t OrderCount = 0;
  // Neither snapshot function sets these two flags, so the code that builds the summary must. The
  // JSON shows them when true.
  bool IsNew = false;
  bool WillBeDeleted = false;
};
// nlohmann finds this through argument-dependent lookup when a snapshot is assigned to a JSON
// value, so it must stay in the namespace of its type. The same holds for the other to_json
// functions.
void to_json(nlohmann::ordered_json& j, const FamilySnapshot& s);

struct FamilyDiff {
  FamilySnapshot Before;
  FamilySnapshot After;
};

// memberSummaries fills this by position (id, first name, last name). Swapping the two strings
// would still compile and exchange the names.
struct MemberSummary {
  int64_t MemberID = 0;
  std::string FirstName;
  std::string LastName;
};

struct OperationWarning {
  // The part that code works with: HasWarning compares it and the audit fragment lists it, while
  // Message is text for people.
  std::string Code;
  std::string Message;
  int64_t FamilyID = 0;
  std::string Detail;
};

// The state a household would have once an operation is applied. projectFamily computes it;
// snapshotAfter and projectionFromSnapshot convert it to and from the summary form.
struct familyProjection {
  int64_t Adults = 0, Children = 0, Infants = 0;
  int64_t MemberCount = 0;
  int64_t FamilySize = 0;
  double Quota = 0;
  double Balance = 0;
  int64_t OrderCount = 0;
};

// Used in two senses. As a parameter it is a signed change per age bucket, such as {-1, 0, 0} for
// an adult who leaves; as the result of projectHousehold it holds the final counts. Passing such a
// result back in as a delta would count the household twice.
struct householdDelta {
  int64_t Adults = 0, Children = 0, Infants = 0;
};

// One struct serves the four operations, so an operation leaves the fields it has no use for at
// their defaults, and to_json drops many of those. A field added here reaches clients once to_json
// writes it.
struct OperationSummary {
  std::string Operation;
  // No value means there is no such household to show, which differs from a snapshot full of
  // zeros.
  std::optional<FamilyDiff> Source;
  std::optional<FamilyDiff> Destination;
  int64_t MemberID = 0;
  std::vector<int64_t> MemberIDs;
  std::string OrderHandling;
  int64_t ReceivingMemberID = 0;
  std::vector<int64_t> AffectedOrderIDs;
  int64_t OrdersAffected = 0;
  std::string OrderDisposition;
  bool SourceWillBeEmpty = false;
  bool DeleteEmptiedFamily = false;
  std::string ClassicAgeBucket;
  bool RequiresAgeBucket = false;
  std::map<int64_t, std::string> ClassicAgeBuckets;
  bool MergeOrderHistory = false;
  std::string OrdersMode;
  std::vector<MemberSummary> MovingMembers;
  std::vector<MemberSummary> StayingMembers;
  int64_t OrdersStayingWithLoser = 0;
  int64_t FamilyLevelOrdersStaying = 0;
  int64_t OpenAppointmentCount = 0;
  bool SpecialItemHistoryMoves = false;
  bool LosingFamilyDeleted = false;
  std::vector<MemberSummary> MembersSoftDeletedWithFamily;
  // Append through addWarning. The order is kept in the JSON and in the audit text.
  std::vector<OperationWarning> Warnings;

  // Call it once per household, with isDestination telling the side; a second call for the same
  // side adds the warnings again.
  void applyBalanceWarnings(const families::Family& f, const familyProjection& p, bool isDestination);
  void addWarning(std::string code, std::string message, int64_t familyID, std::string detail);
  std::vector<int64_t> MovingMemberIDs() const;
  bool HasWarning(std::string_view code) const;
};
void to_json(nlohmann::ordered_json& j, const OperationSummary& s);

// ---- Projection ----
base::Result<householdDelta> projectHousehold(const families::Family& f, const std::vector<families::Member>& after,
                                              const familyOpEnv& env, const householdDelta& delta);
// periodOrders must already be cut to the quota period, for instance with ordersInWindow; no date
// is checked here.
double projectBalance(double quota, const std::vector<orders::Order>& periodOrders);
// Pass the state after the operation: after without those who leave and with those who join, and
// periodOrders likewise. f is still the stored household, and delta is what changes its counts
// when dates of birth are not required.
base::Result<familyProjection> projectFamily(const families::Family& f, const std::vector<families::Member>& after,
                                             const std::vector<orders::Order>& periodOrders, int64_t orderCount,
                                             const familyOpEnv& env, const householdDelta& delta);
// The age bucket the member's date of birth gives, or none.
std::optional<std::string> bucketFromDOB(const families::Member* m, const familyOpEnv& env);
base::Result<householdDelta> bucketDelta(const std::string& bucket, int sign);
householdDelta addDelta(const householdDelta& a, const householdDelta& b);
std::vector<MemberSummary> memberSummaries(const std::vector<families::Member>& members, const families::Family& f);
FamilySnapshot snapshotBefore(const families::Family& f, int64_t memberCount, int64_t orderCount);
FamilySnapshot snapshotAfter(const families::Family& f, const familyProjection& p);
// Lets a commit store the very numbers its summary shows, instead of computing them a second time.
familyProjection projectionFromSnapshot(const FamilySnapshot& s);

// ---- List helpers (each keeps the order of its input) ----
std::vector<orders::Order> ordersInWindow(const std::vector<orders::Order>& orders, int64_t start, int64_t end);
std::vector<families::Member> excludeMembers(const std::vector<families::Member>& members,
                                             const std::vector<int64_t>& ids);
std::vector<orders::Order> excludeOrders(const std::vector<orders::Order>& orders,
                                         const std::vector<orders::Order>& remove);
// Points into members, so that vector must outlive the result and stay unchanged; null when no
// member has the id.
const families::Member* findMember(const std::vector<families::Member>& members, int64_t id);
std::vector<int64_t> orderIDs(const std::vector<orders::Order>& orders);
std::vector<families::Member> membersWithDOB(const std::vector<families::Member>& members);

// ---- Audit text helpers ----
// Ascending ids joined by ","; "none" for no ids.
std::string intsToString(std::vector<int64_t> ids);
// "adults 2->1, children 0->0, infants 0->0, quota 120->95.5, balance 40->-10"
std::string countDeltaString(const FamilySnapshot& before, const FamilySnapshot& after);

// ---- Reads: through the given handle (the operation's transaction), else the read pool ----
base::Result<std::vector<orders::Order>> getOrdersForMember_DB(dbQuerier* q, int64_t memberID);
base::Result<std::vector<orders::Order>> getOrdersByIDs_DB(dbQuerier* q, const std::vector<int64_t>& ids);
base::Result<std::vector<orders::Order>> getAllOrdersForFamily_DB(dbQuerier* q, int64_t familyID);
base::Result<std::vector<orders::Order>> getRealOrdersForFamily_DB(dbQuerier* q, int64_t familyID);
base::Result<std::set<int64_t>> getOrderTimestampsForFamily_DB(dbQuerier* q, int64_t familyID);
base::Result<families::Family> getFamilyByIDForOp_DB(dbQuerier* q, int64_t familyID);
base::Result<int64_t> countLiveMembersForFamily_DB(dbQuerier* q, int64_t familyID);
base::Result<std::vector<families::Member>> membersForFamilyForOp_DB(dbQuerier* q, int64_t familyID);
base::Result<std::vector<std::string>> findConflictingMemberExternalIDs_DB(
    dbQuerier* q, int64_t fbID, const std::vector<families::Member>& moving);
base::Result<orders::Order> getOrderForMove_DB(dbQuerier* q, int64_t orderID);
base::Result<std::vector<int64_t>> getGroupIDsForFamily_DB(dbQuerier* q, int64_t familyID);

// ---- Shared household writes (inside the operation's transaction) ----
base::Status setMemberFamily_DB(database::Tx& tx, int64_t memberID, int64_t familyID);
base::Status reparentOrders_DB(database::Tx& tx, const std::vector<orders::Order>& orders, int64_t destFamilyID);
base::Status moveSpecialItemHistoryForOrder_DB(database::Tx& tx, int64_t sourceFamilyID, int64_t destFamilyID,
                                               int64_t orderTime);
base::Status reattributeOrders_DB(database::Tx& tx, const std::vector<int64_t>& orderIDs, int64_t receivingMemberID);
base::Status applyFamilyProjection_DB(database::Tx& tx, int64_t familyID, const familyProjection& p);
base::Status softDeleteFamily_DB(database::Tx& tx, int64_t familyID, int64_t unixSeconds);
// Locks the household rows (FOR UPDATE) in ascending id, so that a checkout cannot commit between
// what a commit reads and the balance it stores.
base::Status lockFamilies_DB(database::Tx& tx, std::vector<int64_t> familyIDs);
// Locks the order's row; its household, or none when there is no such order.
base::Result<std::optional<int64_t>> lockOrder_DB(database::Tx& tx, int64_t orderID);
// The database refused a second row of one household at the same second.
bool isDuplicateOrderTimeErr(const base::Error& err);

// ---- Move member ----
struct MoveMemberInput {
  int64_t MemberID = 0;
  std::vector<int64_t> MemberIDs;
  int64_t SourceFamilyID = 0;
  // 0 asks for a new household, as CreatesNewFamily() tests; the two NewFamily fields describe it.
  int64_t DestFamilyID = 0;
  std::string NewFamilyLastName;
  std::string NewFamilyAddress;
  std::string OrderHandling;
  int64_t ReceivingMemberID = 0;
  std::string ClassicAgeBucket;
  std::map<int64_t, std::string> ClassicAgeBuckets;
  bool DeleteEmptiedFamily = false;

  bool CreatesNewFamily() const { return DestFamilyID == 0; }
  std::vector<int64_t> MovingMemberIDs() const;
  std::string BucketFor(int64_t memberID) const;
};

struct MoveMemberResult {
  OperationSummary Summary;
  bool Committed = false;
  // Given apart from the input, whose DestFamilyID is 0 when a household is to be created. While
  // this is 0 the JSON leaves the key out.
  int64_t DestFamilyID = 0;
  bool SourceFamilyDeleted = false;
};
void to_json(nlohmann::ordered_json& j, const MoveMemberResult& r);

// Takes a querier and no dryRun flag, so it can run on the operation's transaction, and a preview
// and a commit get their figures in the same way.
base::Result<OperationSummary> BuildMoveMemberSummary(dbQuerier* q, const familyOpEnv& env, const MoveMemberInput& in);
base::Result<MoveMemberResult> MoveMember(const logging::Context& ctx, int64_t fbID, int64_t volunteerID,
                                          const std::string& clientIP, const MoveMemberInput& in, bool dryRun);
base::Result<int64_t> createFamilyForMove_DB(database::Tx& tx, int64_t fbID, const std::string& lastName,
                                             const std::string& address, int64_t refreshDay, int64_t now);
// destFamilyID is passed beside in because in is const and may still say 0 for a household that
// has just been created.
std::string buildMoveMemberAuditMessage(int64_t fbID, int64_t volunteerID, const MoveMemberInput& in,
                                        const OperationSummary& s, int64_t destFamilyID, bool sourceDeleted);
std::vector<auditLog::EntityRef> buildMoveMemberAuditRefs(int64_t volunteerID, const MoveMemberInput& in,
                                                          const OperationSummary& s, int64_t destFamilyID);

// ---- Delete member ----
struct DeleteMemberInput {
  int64_t MemberID = 0;
  int64_t FamilyID = 0;
  std::string OrderHandling;
  int64_t ReceivingMemberID = 0;
  std::string ClassicAgeBucket;
  bool DeleteEmptiedFamily = false;
  std::string AppointmentHandling;
  // 0 means none was chosen; read it through EffectiveAppointmentReceivingMemberID(), which then
  // falls back to ReceivingMemberID.
  int64_t AppointmentReceivingMemberID = 0;

  // With an appointment receiver of 15 and an order receiver of 12 the result is 15; with 0 and 12
  // it is 12. If both are 0 the result is 0, so the caller still has to handle having no receiver.
  int64_t EffectiveAppointmentReceivingMemberID() const {
    return AppointmentReceivingMemberID > 0 ? AppointmentReceivingMemberID : ReceivingMemberID;
  }
};

struct DeleteMemberResult {
  OperationSummary Summary;
  bool Committed = false;
  bool FamilyDeleted = false;
};
void to_json(nlohmann::ordered_json& j, const DeleteMemberResult& r);

base::Result<OperationSummary> BuildDeleteMemberSummary(dbQuerier* q, const familyOpEnv& env,
                                                        const DeleteMemberInput& in);
base::Result<DeleteMemberResult> DeleteMember(const logging::Context& ctx, int64_t fbID, int64_t volunteerID,
                                              const std::string& clientIP, const DeleteMemberInput& in, bool dryRun);
std::string buildDeleteMemberAuditMessage(int64_t fbID, int64_t volunteerID, const DeleteMemberInput& in,
                                          const OperationSummary& s, bool familyDeleted);
std::vector<auditLog::EntityRef> buildDeleteMemberAuditRefs(int64_t volunteerID, const DeleteMemberInput& in,
                                                            const OperationSummary& s);

// ---- Merge families ----
struct MergeFamiliesInput {
  int64_t MainFamilyID = 0;
  int64_t LosingFamilyID = 0;
  std::vector<int64_t> MemberIDsToMove;
  std::string OrdersMode;
  // Three states: unset differs from false, so test for a value before reading it.
  std::optional<bool> MergeOrderHistory;
  bool DeleteLosingFamily = false;
  std::map<int64_t, std::string> ClassicAgeBuckets;
  std::string AppointmentHandling;
  int64_t AppointmentReceivingMemberID = 0;

  std::string EffectiveOrdersMode() const;
  base::Status ValidateOrdersMode() const;
  // movesEveryone is the answer MovesEveryMember gives, which needs the live members of the losing
  // household. This check therefore has to wait until they are read, while ValidateOrdersMode
  // needs the input alone.
  base::Status ValidateOrdersModeForSelection(bool movesEveryone) const;
  bool MovesEveryMember(const std::vector<families::Member>& losingLive) const;
};

struct MergeFamiliesResult {
  OperationSummary Summary;
  bool Committed = false;
  // The three id lists are written as arrays even when empty, so clients see [] and not a missing
  // key.
  std::vector<int64_t> MovedMemberIDs;
  std::vector<int64_t> AddedGroupIDs;
  std::vector<int64_t> StayingMemberIDs;
  bool LosingFamilyDeleted = false;
};
void to_json(nlohmann::ordered_json& j, const MergeFamiliesResult& r);

// Holds copies of the members, so it stays valid after the list it was split from is gone.
struct mergeMembers {
  std::vector<families::Member> Moving;
  std::vector<families::Member> Staying;
};
base::Result<mergeMembers> partitionMergeMembers(const std::vector<families::Member>& losingLive,
                                                 const std::vector<int64_t>& selected);
struct mergeDeltas {
  householdDelta Main;
  householdDelta Losing;
  std::map<int64_t, std::string> Buckets;
};
base::Result<mergeDeltas> mergeHouseholdDeltas(const familyOpEnv& env, const MergeFamiliesInput& in,
                                               const families::Family& losing,
                                               const std::vector<families::Member>& moving, bool movesEveryone);
// Candidates in their order; a time already taken (or taken by an earlier candidate) collides.
struct orderPartition {
  std::vector<orders::Order> Movable;
  std::vector<orders::Order> Collided;
};
// taken is passed by value, so accepted times can be added to it without touching the caller's
// set. With 200 taken and candidates at 100, 100 and 200, the first is movable and the other two
// collide. The order of the candidates therefore decides which of two equal times moves.
orderPartition partitionOrdersByFreeTimestamp(const std::vector<orders::Order>& candidates, std::set<int64_t> taken);

base::Result<OperationSummary> BuildMergeFamiliesSummary(dbQuerier* q, const familyOpEnv& env,
                                                         const MergeFamiliesInput& in);
base::Result<MergeFamiliesResult> MergeFamilies(const logging::Context& ctx, int64_t fbID, int64_t volunteerID,
                                                const std::string& clientIP, const MergeFamiliesInput& in,
                                                bool dryRun);
std::string buildMergeFamiliesAuditMessage(int64_t fbID, int64_t volunteerID, const MergeFamiliesInput& in,
                                           const OperationSummary& s, const MergeFamiliesResult& r);
std::vector<auditLog::EntityRef> buildMergeFamiliesAuditRefs(int64_t volunteerID, const MergeFamiliesInput& in,
                                                             const OperationSummary& s, const MergeFamiliesResult& r);

// ---- Move order ----
struct MoveOrderInput {
  int64_t OrderID = 0;
  int64_t DestFamilyID = 0;
  // Counts as set when above 0. Setting this together with ClearMemberAttribution is contradictory
  // and is what errOrderAttributionConflict describes.
  int64_t ReceivingMemberID = 0;
  bool ClearMemberAttribution = false;

  bool reassignsMember() const { return ReceivingMemberID > 0; }
};

struct MoveOrderResult {
  OperationSummary Summary;
  bool Committed = false;
  // The input names no source household, so the result reports it. Unlike with MoveMemberResult,
  // the JSON writes the destination id even when it is 0.
  int64_t SourceFamilyID = 0;
  int64_t DestFamilyID = 0;
};
void to_json(nlohmann::ordered_json& j, const MoveOrderResult& r);

base::Result<OperationSummary> BuildMoveOrderSummary(dbQuerier* q, const familyOpEnv& env, const MoveOrderInput& in);
base::Result<MoveOrderResult> MoveOrder(const logging::Context& ctx, int64_t fbID, int64_t volunteerID,
                                        const std::string& clientIP, const MoveOrderInput& in, bool dryRun);
base::Status moveOrderToFamily_DB(database::Tx& tx, int64_t orderID, int64_t destFamilyID, const MoveOrderInput& in);
base::Status applyMoveOrder_DB(database::Tx& tx, const MoveOrderInput& in, const OperationSummary& s);
std::string buildMoveOrderAuditMessage(int64_t fbID, int64_t volunteerID, const MoveOrderInput& in,
                                       const OperationSummary& s, int64_t sourceFamilyID);
std::vector<auditLog::EntityRef> buildMoveOrderAuditRefs(int64_t volunteerID, const MoveOrderInput& in,
                                                         const OperationSummary& s, int64_t sourceFamilyID);

// ---- Restores ----
struct RestoreMemberResult {
  // A restore carries no summary; Note is its free text, which the JSON omits when empty.
  int64_t MemberID = 0;
  int64_t FamilyID = 0;
  bool Committed = false;
  std::string Note;
};
void to_json(nlohmann::ordered_json& j, const RestoreMemberResult& r);
struct RestoreFamilyResult {
  int64_t FamilyID = 0;
  bool Committed = false;
  std::string Note;
};
void to_json(nlohmann::ordered_json& j, const RestoreFamilyResult& r);
struct DeletedFamilySummary {
  int64_t FamilyID = 0;
  std::string LastName;
  std::string Address;
  int64_t DeletedAt = 0;
  int64_t LiveMemberCount = 0;
  int64_t OrderCount = 0;
};
void to_json(nlohmann::ordered_json& j, const DeletedFamilySummary& s);

// There is no dryRun parameter, as a restore has no preview. errMemberFamilyDeleted sets the order
// of work: the household comes back before its member.
base::Result<RestoreMemberResult> RestoreMember(const logging::Context& ctx, int64_t fbID, int64_t volunteerID,
                                                const std::string& clientIP, int64_t memberID);
base::Result<RestoreFamilyResult> RestoreFamily(const logging::Context& ctx, int64_t fbID, int64_t volunteerID,
                                                const std::string& clientIP, int64_t familyID);
// Takes the restore's transaction, so the recomputed figures and the restore can take effect
// together. The string it yields fits the Note of the result.
base::Result<std::string> recomputeFamilyAfterRestore(const logging::Context& ctx, database::Tx& tx, int64_t fbID,
                                                      int64_t familyID);
base::Result<std::vector<DeletedFamilySummary>> getDeletedFamiliesForFoodbank_DB(int64_t fbID);
struct memberDeletion {
  int64_t FamilyID = 0;
  // No value means the member is live, the case errMemberNotDeleted is for.
  std::optional<int64_t> DeletedAt;  // Unix seconds
};
// Takes a reference where getFamilyDeletedAt_DB takes a pointer, so there is no null handle and no
// fallback to the read pool.
base::Result<memberDeletion> getMemberDeletedAt_DB(dbQuerier& q, int64_t memberID);
// Three outcomes: an error, no value for a household that is not deleted, or the time of its
// deletion.
base::Result<std::optional<int64_t>> getFamilyDeletedAt_DB(dbQuerier* q, int64_t familyID);
base::Status restoreFamily_DB(database::Tx& tx, int64_t familyID);

}  // namespace householdOperations
