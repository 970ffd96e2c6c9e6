// The model every household operation shares: the summary and its JSON, the household projection
// (counts, quota, balance), the balance warnings, the list helpers and the audit text pieces.
#include "householdOperations/familyOperations.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/quote.h"
#include "families/points.h"
#include "householdOperations/duplicate_confirmations.h"
#include "householdOperations/operation_tx.h"

namespace householdOperations {

// Built once, on the first call, and then shared. When two entries have the same kind,
// familyOpValidationError picks the earlier one, so the order matters.
const std::vector<const base::Error*>& familyOpValidationErrors() {
  static const std::vector<const base::Error*> all{
      &errMemberNotInFamily,       &errSameFamily,          &errCrossFoodbank,
      &errUnknownAgeBucket,        &errReceivingMemberBad,  &errNoMembersSelected,
      &errMemberNotDeleted,        &errFamilyNotDeleted,    &errMemberFamilyDeleted,
      &errOrderNotFound,           &errOrderWrongFoodbank,  &errOrderSameFamily,
      &errOrderTimeTaken,          &errOrderMemberNotInDestination, &errOrderAttributionConflict,
      &errUnknownOrdersMode,       &errMemberNotInLoser,    &errOrdersAllNeedsFullMerge,
  };
  return all;
}

// Compares the kind and ignores the text, so other wording of a listed kind still matches. The
// result points to the listed constant and not to err.
const base::Error* familyOpValidationError(const base::Error& err) {
  for (const auto* e : familyOpValidationErrors()) {
    if (err.kind == e->kind) return e;
  }
  return nullptr;
}

// ---- JSON ----

void to_json(nlohmann::ordered_json& j, const FamilySnapshot& s) {
  j = nlohmann::ordered_json::object();
  j["family_id"] = s.FamilyID;
  j["last_name"] = s.LastName;
  j["adults"] = s.Adults;
  j["children"] = s.Children;
  j["infants"] = s.Infants;
  j["family_size"] = s.FamilySize;
  j["member_count"] = s.MemberCount;
  j["points_available"] = s.PointsAvailable;
  j["monthly_points"] = s.MonthlyPoints;
  j["order_count"] = s.OrderCount;
  if (s.IsNew) j["is_new"] = true;
  if (s.WillBeDeleted) j["will_be_deleted"] = true;
}

namespace {

nlohmann::ordered_json diffJSON(const FamilyDiff& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["before"] = d.Before;
  j["after"] = d.After;
  return j;
}

// Starts from array() because a default JSON value is null: an empty list must come out as [] and
// not as null.
nlohmann::ordered_json membersJSON(const std::vector<MemberSummary>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& m : list) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["member_id"] = m.MemberID;
    j["firstname"] = m.FirstName;
    j["last_name"] = m.LastName;
    out.push_back(std::move(j));
  }
  return out;
}

// JSON object keys are strings, hence to_string. The map is walked in numeric order and
// ordered_json keeps it, so 9 comes before 10, which a text sort would reverse.
nlohmann::ordered_json bucketsJSON(const std::map<int64_t, std::string>& buckets) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [id, b] : buckets) j[std::to_string(id)] = b;
  return j;
}

nlohmann::ordered_json idsJSON(const std::vector<int64_t>& ids) {
  auto out = nlohmann::ordered_json::array();
  for (auto id : ids) out.push_back(id);
  return out;
}

}  // namespace

// Keys under an if disappear when unset (no value, 0, false or empty); the others are written for
// every operation, with 0, false, "" or [] as their neutral value. Clients have to treat a missing
// key as unset.
void to_json(nlohmann::ordered_json& j, const OperationSummary& s) {
  j = nlohmann::ordered_json::object();
  j["operation"] = s.Operation;
  if (s.Source) j["source"] = diffJSON(*s.Source);
  if (s.Destination) j["destination"] = diffJSON(*s.Destination);
  if (s.MemberID != 0) j["member_id"] = s.MemberID;
  if (!s.MemberIDs.empty()) j["member_ids"] = idsJSON(s.MemberIDs);
  if (!s.OrderHandling.empty()) j["order_handling"] = s.OrderHandling;
  if (s.ReceivingMemberID != 0) j["receiving_member_id"] = s.ReceivingMemberID;
  j["affected_order_ids"] = idsJSON(s.AffectedOrderIDs);
  j["orders_affected"] = s.OrdersAffected;
  j["order_disposition"] = s.OrderDisposition;
  j["source_will_be_empty"] = s.SourceWillBeEmpty;
  j["delete_emptied_family"] = s.DeleteEmptiedFamily;
  if (!s.ClassicAgeBucket.empty()) j["classic_age_bucket"] = s.ClassicAgeBucket;
  j["requires_age_bucket"] = s.RequiresAgeBucket;
  if (!s.ClassicAgeBuckets.empty()) j["classic_age_buckets"] = bucketsJSON(s.ClassicAgeBuckets);
  if (s.MergeOrderHistory) j["merge_order_history"] = true;
  if (!s.OrdersMode.empty()) j["orders_mode"] = s.OrdersMode;
  if (!s.MovingMembers.empty()) j["moving_members"] = membersJSON(s.MovingMembers);
  if (!s.StayingMembers.empty()) j["staying_members"] = membersJSON(s.StayingMembers);
  j["orders_staying_with_loser"] = s.OrdersStayingWithLoser;
  j["family_level_orders_staying"] = s.FamilyLevelOrdersStaying;
  j["open_appointment_count"] = s.OpenAppointmentCount;
  j["special_item_history_moves"] = s.SpecialItemHistoryMoves;
  j["losing_family_deleted"] = s.LosingFamilyDeleted;
  if (!s.MembersSoftDeletedWithFamily.empty()) {
    j["members_soft_deleted_with_family"] = membersJSON(s.MembersSoftDeletedWithFamily);
  }
  auto warnings = nlohmann::ordered_json::array();
  for (const auto& w : s.Warnings) {
    nlohmann::ordered_json wj = nlohmann::ordered_json::object();
    wj["code"] = w.Code;
    wj["message"] = w.Message;
    if (w.FamilyID != 0) wj["family_id"] = w.FamilyID;
    if (!w.Detail.empty()) wj["detail"] = w.Detail;
    warnings.push_back(std::move(wj));
  }
  j["warnings"] = std::move(warnings);
}

void to_json(nlohmann::ordered_json& j, const MoveMemberResult& r) {
  j = nlohmann::ordered_json::object();
  j["summary"] = r.Summary;
  j["committed"] = r.Committed;
  if (r.DestFamilyID != 0) j["dest_family_id"] = r.DestFamilyID;
  j["source_family_deleted"] = r.SourceFamilyDeleted;
}

void to_json(nlohmann::ordered_json& j, const DeleteMemberResult& r) {
  j = nlohmann::ordered_json::object();
  j["summary"] = r.Summary;
  j["committed"] = r.Committed;
  j["family_deleted"] = r.FamilyDeleted;
}

void to_json(nlohmann::ordered_json& j, const MergeFamiliesResult& r) {
  j = nlohmann::ordered_json::object();
  j["summary"] = r.Summary;
  j["committed"] = r.Committed;
  j["moved_member_ids"] = idsJSON(r.MovedMemberIDs);
  j["added_group_ids"] = idsJSON(r.AddedGroupIDs);
  j["staying_member_ids"] = idsJSON(r.StayingMemberIDs);
  j["losing_family_deleted"] = r.LosingFamilyDeleted;
}

void to_json(nlohmann::ordered_json& j, const MoveOrderResult& r) {
  j = nlohmann::ordered_json::object();
  j["summary"] = r.Summary;
  j["committed"] = r.Committed;
  j["source_family_id"] = r.SourceFamilyID;
  j["dest_family_id"] = r.DestFamilyID;
}

void to_json(nlohmann::ordered_json& j, const RestoreMemberResult& r) {
  j = nlohmann::ordered_json::object();
  j["member_id"] = r.MemberID;
  j["family_id"] = r.FamilyID;
  j["committed"] = r.Committed;
  if (!r.Note.empty()) j["note"] = r.Note;
}

void to_json(nlohmann::ordered_json& j, const RestoreFamilyResult& r) {
  j = nlohmann::ordered_json::object();
  j["family_id"] = r.FamilyID;
  j["committed"] = r.Committed;
  if (!r.Note.empty()) j["note"] = r.Note;
}

void to_json(nlohmann::ordered_json& j, const DeletedFamilySummary& s) {
  j = nlohmann::ordered_json::object();
  j["family_id"] = s.FamilyID;
  j["last_name"] = s.LastName;
  j["address"] = s.Address;
  j["deleted_at"] = s.DeletedAt;
  j["live_member_count"] = s.LiveMemberCount;
  j["order_count"] = s.OrderCount;
}

// ---- Summary methods ----

void OperationSummary::applyBalanceWarnings(const families::Family& f, const familyProjection& p,
                                            bool isDestination) {
  // A projected balance of exactly 0 raises nothing. The code depends on the side, so a move that
  // overdraws both households yields two distinct codes.
  if (p.Balance < 0) {
    addWarning(isDestination ? "DESTINATION_NEGATIVE_BALANCE" : "SOURCE_NEGATIVE_BALANCE",
               fmt::format("Family {} would be left with a negative balance of {:.2f} points.", f.ID, p.Balance), f.ID,
               fmt::format("{:.2f}", p.Balance));
  }
  if (!isDestination) return;
  // Balance is quota minus spending, so this recovers the spending. With a quota of 100 and a
  // balance of -20, spent is 120 and the detail reads "20.00". Such a destination has already been
  // given the negative balance warning, so both codes appear.
  const double spent = p.Quota - p.Balance;
  if (spent > p.Quota) {
    addWarning("DESTINATION_OVER_QUOTA",
               fmt::format("Family {} would have spent {:.2f} points against a quota of {:.2f}.", f.ID, spent, p.Quota),
               f.ID, fmt::format("{:.2f}", spent - p.Quota));
  }
}

// The braces fill OperationWarning by position, so the arguments must follow its field order.
// Nothing is deduplicated: adding a code twice keeps two entries.
void OperationSummary::addWarning(std::string code, std::string message, int64_t familyID, std::string detail) {
  Warnings.push_back({std::move(code), std::move(message), familyID, std::move(detail)});
}

// The list wins over the single id: MemberIDs {4, 7} with MemberID 4 gives {4, 7}. With neither a
// list nor a positive MemberID the result is empty.
std::vector<int64_t> OperationSummary::MovingMemberIDs() const {
  if (!MemberIDs.empty()) return MemberIDs;
  if (MemberID > 0) return {MemberID};
  return {};
}

bool OperationSummary::HasWarning(std::string_view code) const {
  return std::any_of(Warnings.begin(), Warnings.end(), [&](const OperationWarning& w) { return w.Code == code; });
}

// ---- Projection ----

base::Result<householdDelta> projectHousehold(const families::Family& f, const std::vector<families::Member>& after,
                                              const familyOpEnv& env, const householdDelta& delta) {
  // When the foodbank requires dates of birth, the counts are derived afresh from the members in
  // after, and delta is ignored. Otherwise the counts stored in f are shifted by delta, and after
  // is not looked at.
  if (env.FB.RequireMemberDOB) {
    auto d = families::DeriveFamilyCounts(membersWithDOB(after), env.Categories, env.Now, env.TZ);
    if (!d) return base::Fail(d.error());
    return householdDelta{d->adults, d->children, d->infants};
  }
  // Each count is clamped at 0 by itself: 1 adult with a delta of -2 gives 0, and the missing
  // person is not taken from the children.
  return householdDelta{std::max<int64_t>(0, f.Adults + delta.Adults), std::max<int64_t>(0, f.Children + delta.Children),
                        std::max<int64_t>(0, f.Infants + delta.Infants)};
}

// There is no lower limit: a quota of 100 with orders of 30 and 45.5 leaves 24.5, and one order of
// 130 leaves -30, which applyBalanceWarnings needs in order to see an overdraft.
double projectBalance(double quota, const std::vector<orders::Order>& periodOrders) {
  double spent = 0;
  for (const auto& o : periodOrders) spent += o.PointsSpent;
  return quota - spent;
}

base::Result<familyProjection> projectFamily(const families::Family& f, const std::vector<families::Member>& after,
                                             const std::vector<orders::Order>& periodOrders, int64_t orderCount,
                                             const familyOpEnv& env, const householdDelta& delta) {
  auto counts = projectHousehold(f, after, env, delta);
  if (!counts) return base::Fail(counts.error());
  auto quota = projectQuota(f, counts->Adults, counts->Children, counts->Infants, after, env);
  if (!quota) return base::Fail(quota.error());
  familyProjection p;
  p.Adults = counts->Adults;
  p.Children = counts->Children;
  p.Infants = counts->Infants;
  // MemberCount is the length of the member list, while FamilySize is the sum of the three age
  // counts. They can differ: derived counts skip members without a date of birth, so three members
  // of whom one has none may give 3 and 2.
  p.MemberCount = static_cast<int64_t>(after.size());
  p.FamilySize = p.Adults + p.Children + p.Infants;
  p.Quota = *quota;
  p.Balance = projectBalance(*quota, periodOrders);
  p.OrderCount = orderCount;
  return p;
}

std::optional<std::string> bucketFromDOB(const families::Member* m, const familyOpEnv& env) {
  // A null member is accepted, so the result of findMember can be passed in unchecked. No value
  // means that the date of birth settles nothing, and the bucket has to come from elsewhere.
  if (m == nullptr || !m->DateOfBirth || env.Categories.empty()) return std::nullopt;
  const auto age = families::AgeAsOf(*m, env.Now, env.TZ);
  if (!age.ok) return std::nullopt;
  // The same group DeriveFamilyCounts picks: the last in ascending minimum age (ties in sort order).
  const families::PointCategory* group = nullptr;
  // Kept in a named variable because group still points into it after the loop ends.
  const auto groups = families::activeAgeGroupCategories(env.Categories);
  for (const auto& g : groups) {
    // There is no break: with minimum ages 0, 2 and 18 and an age of 5, the groups at 0 and 2 both
    // match and the later one stays. This depends on the ascending order and on MinAge being set
    // in the entries.
    if (*g.MinAge <= age.years) group = &g;
  }
  if (group == nullptr) return std::nullopt;
  if (group->FamilyField == "adults") return "adult";
  if (group->FamilyField == "children") return "child";
  if (group->FamilyField == "infants") return "infant";
  return std::nullopt;
}

// sign is 1 for a member who joins and -1 for one who leaves: "child" with -1 gives {0, -1, 0}.
// The match is exact, so "Adult" or an empty string is refused.
base::Result<householdDelta> bucketDelta(const std::string& bucket, int sign) {
  if (bucket == "adult") return householdDelta{sign, 0, 0};
  if (bucket == "child") return householdDelta{0, sign, 0};
  if (bucket == "infant") return householdDelta{0, 0, sign};
  return base::Fail(errUnknownAgeBucket);
}

// Sums may go below zero here. The clamp comes later, in projectHousehold, so a loss and a gain in
// one bucket can cancel out first.
householdDelta addDelta(const householdDelta& a, const householdDelta& b) {
  return {a.Adults + b.Adults, a.Children + b.Children, a.Infants + b.Infants};
}

std::vector<MemberSummary> memberSummaries(const std::vector<families::Member>& members, const families::Family& f) {
  std::vector<MemberSummary> out;
  for (const auto& m : members) out.push_back({m.ID, m.FirstName, families::ResolvedLastName(m, &f)});
  return out;
}

// Copies the figures stored on the household, FamilySize included, without recomputing them, so
// the before side shows what is on record even where the member list disagrees.
FamilySnapshot snapshotBefore(const families::Family& f, int64_t memberCount, int64_t orderCount) {
  FamilySnapshot s;
  s.FamilyID = f.ID;
  s.LastName = f.LastName;
  s.Adults = f.Adults;
  s.Children = f.Children;
  s.Infants = f.Infants;
  s.FamilySize = f.FamilySize;
  s.MemberCount = memberCount;
  s.PointsAvailable = f.PointsAvailable;
  s.MonthlyPoints = f.MonthlyPoints;
  s.OrderCount = orderCount;
  return s;
}

// Identity comes from f and the numbers from the projection: Balance goes to PointsAvailable and
// Quota to MonthlyPoints. IsNew and WillBeDeleted stay false for the caller to set.
FamilySnapshot snapshotAfter(const families::Family& f, const familyProjection& p) {
  FamilySnapshot s;
  s.FamilyID = f.ID;
  s.LastName = f.LastName;
  s.Adults = p.Adults;
  s.Children = p.Children;
  s.Infants = p.Infants;
  s.FamilySize = p.FamilySize;
  s.MemberCount = p.MemberCount;
  s.PointsAvailable = p.Balance;
  s.MonthlyPoints = p.Quota;
  s.OrderCount = p.OrderCount;
  return s;
}

// Reverses the number mapping of snapshotAfter, so figures from a summary become a projection
// again without a new computation. The id, last name and flags are dropped.
familyProjection projectionFromSnapshot(const FamilySnapshot& s) {
  familyProjection p;
  p.Adults = s.Adults;
  p.Children = s.Children;
  p.Infants = s.Infants;
  p.MemberCount = s.MemberCount;
  p.FamilySize = s.FamilySize;
  p.Quota = s.MonthlyPoints;
  p.Balance = s.PointsAvailable;
  p.OrderCount = s.OrderCount;
  return p;
}

// ---- List helpers ----

std::vector<orders::Order> ordersInWindow(const std::vector<orders::Order>& orders, int64_t start, int64_t end) {
  std::vector<orders::Order> out;
  for (const auto& o : orders) {
    // Both ends are included: a window of 100 to 200 keeps orders at 100 and at 200. Two windows
    // that share a bound would both hold an order at that second.
    if (o.UnixTime >= start && o.UnixTime <= end) out.push_back(o);
  }
  return out;
}

std::vector<families::Member> excludeMembers(const std::vector<families::Member>& members,
                                             const std::vector<int64_t>& ids) {
  std::vector<families::Member> out;
  for (const auto& m : members) {
    if (std::find(ids.begin(), ids.end(), m.ID) == ids.end()) out.push_back(m);
  }
  return out;
}

std::vector<orders::Order> excludeOrders(const std::vector<orders::Order>& orders,
                                         const std::vector<orders::Order>& remove) {
  // Orders are matched by ID alone, so the two lists may come from separate reads.
  std::set<int64_t> ids;
  for (const auto& o : remove) ids.insert(o.ID);
  std::vector<orders::Order> out;
  for (const auto& o : orders) {
    if (!ids.contains(o.ID)) out.push_back(o);
  }
  return out;
}

const families::Member* findMember(const std::vector<families::Member>& members, int64_t id) {
  for (const auto& m : members) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

std::vector<int64_t> orderIDs(const std::vector<orders::Order>& orders) {
  std::vector<int64_t> out;
  for (const auto& o : orders) out.push_back(o.ID);
  return out;
}

std::vector<families::Member> membersWithDOB(const std::vector<families::Member>& members) {
  std::vector<families::Member> out;
  for (const auto& m : members) {
    if (m.DateOfBirth) out.push_back(m);
  }
  return out;
}

// ---- Audit text ----

std::string intsToString(std::vector<int64_t> ids) {
  if (ids.empty()) return "none";
  // ids is a copy, so sorting leaves the caller's order alone. The sort is numeric: 12, 3, 7
  // becomes "3,7,12". Duplicates stay.
  std::sort(ids.begin(), ids.end());
  return fmt::format("{}", fmt::join(ids, ","));
}

std::string countDeltaString(const FamilySnapshot& b, const FamilySnapshot& a) {
  return fmt::format("adults {}->{}, children {}->{}, infants {}->{}, quota {}->{}, balance {}->{}", b.Adults, a.Adults,
                     b.Children, a.Children, b.Infants, a.Infants, base::FormatG(b.MonthlyPoints),
                     base::FormatG(a.MonthlyPoints), base::FormatG(b.PointsAvailable), base::FormatG(a.PointsAvailable));
}

std::string warningsFragment(const OperationSummary& s) {
  // The fragment brings its own leading space and closing semicolon, as in " warnings=[A,B];", so
  // it can be appended to a message directly; an empty string then adds nothing.
  if (s.Warnings.empty()) return "";
  std::vector<std::string> codes;
  for (const auto& w : s.Warnings) codes.push_back(w.Code);
  return fmt::format(" warnings=[{}];", fmt::join(codes, ","));
}

base::Result<familyOperationTx> beginOperation(const logging::Context& ctx, int64_t fbID, bool dryRun,
                                               const std::vector<int64_t>& familyIDs) {
  auto env = loadFamilyOpEnv(ctx, fbID);
  if (!env) return base::Fail(env.error());
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  // A dry run takes no row locks, so a preview does not hold up a checkout. For a commit the locks
  // come before the caller receives the transaction, and so before its reads through it; otherwise
  // orders could change between computing a balance and storing it.
  if (!dryRun) {
    if (auto st = lockFamilies_DB(*tx, familyIDs); !st) return base::Fail(st.error());
  }
  return familyOperationTx{std::move(*env), std::move(*tx)};
}

}  // namespace householdOperations
