#pragma once
// Rule evaluation of order and family tags, and the work that keeps tags current: automatic order
// tagging after checkouts and edits, backfills, the convergence of household tags after changes,
// the family-change fan-out's task and the daily sweep. It reads orders, households and carts, so
// it sits above them; InstallTagEngine wires the fan-out's task into the tags library at start.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "householdOperations/family_op_env.h"
#include "observability/logging/logging.h"
#include "orders/order.h"
#include "tags/tags.h"

namespace tags {

// ---- order rules ----
// Loads onto the order what the key needs (household, member with its user name, given lines).
base::Status hydrateOrderForTagField(orders::Order& o, std::string_view key);
base::Result<std::string> resolveOrderTagFieldValue(std::string_view key, const orders::Order& o);
base::Result<bool> orderMatchesAutoTagRule(orders::Order& o, const Tag& t);
base::Result<std::optional<std::string>> captureTagValue(const Tag& t, orders::Order& o);

// ---- automatic order tags ----
base::Result<AutoApplyOutcome> evaluateAutoTagForOrderWithOutcome_DB(orders::Order& o, const Tag& t);
base::Status evaluateAutoTagForOrder_DB(orders::Order& o, const Tag& t);
base::Result<std::vector<Tag>> getActiveAutoApplyTags_DB(int64_t fbID);
// Every automatic order tag of the food bank, apply only; the failures joined in tag order.
base::Status evaluateAutoTagsForOrder_DB(orders::Order& o, int64_t fbID);
// Checkouts and household operations, after their commit, in their own task; logs its failures.
void runAutoTagEvaluation(const logging::Context& ctx, int64_t fbID, int64_t orderID);
// Every automatic order tag: applies the matching ones, removes the automatic instances of others.
base::Status evaluateAutoTagsForOrderWithRemoval_DB(orders::Order& o, int64_t fbID);
// After an order edit: the same in a background task; returns at once.
void runAutoTagEvaluationWithRemoval(int64_t fbID, int64_t orderID);
base::Status validateBackfillRange(int64_t start, int64_t end);
struct BackfillCounts {
  int64_t scanned = 0, applied = 0, suppressed = 0, alreadyTagged = 0;
};
base::Result<BackfillCounts> backfillAutoTag_DB(const logging::Context& ctx, const Tag& t, int64_t fbID, int64_t start,
                                               int64_t end);

// ---- family rules ----
struct familyMemberTagCounts {
  int64_t Total = 0, WithExternalID = 0, WithEmail = 0, WithDOB = 0;
};
struct familyOrderLifetimeStats {
  int64_t TotalOrders = 0;
  double AvgPointsPerOrder = 0;
  std::optional<int64_t> LastOrderTime;
};
struct familyOrderPeriodStats {
  int64_t Orders = 0;
  double PointsSpent = 0;
};
base::Result<familyMemberTagCounts> getFamilyMemberTagCounts_DB(int64_t familyID);
base::Result<familyOrderLifetimeStats> getFamilyOrderLifetimeStats_DB(int64_t familyID);
base::Result<familyOrderPeriodStats> getFamilyOrderPeriodStats_DB(int64_t familyID, int64_t start, int64_t end);

// One household's evaluation: the record and the food bank's context, with statistics loaded on
// first need and kept (a failed load keeps nothing, so a later field tries again).
struct familyTagEval {
  families::Family fam;
  const householdOperations::familyOpEnv* env = nullptr;
  std::optional<familyMemberTagCounts> members;
  std::optional<familyOrderLifetimeStats> lifetime;
  std::optional<familyOrderPeriodStats> period;
  std::optional<bool> canOrderOnline;

  base::Result<familyMemberTagCounts> memberCounts();
  base::Result<familyOrderLifetimeStats> lifetimeStats();
  base::Result<familyOrderPeriodStats> periodStats();
  base::Result<bool> effectiveCanOrderOnline();
};
// balance / quota * 100 rounded half away from zero; 100 when the quota is 0.
int64_t pointsRemainingPercent(double balance, double quota);
base::Result<std::string> resolveFamilyTagFieldValue(familyTagEval& e, std::string_view key);
base::Result<bool> familyMatchesAutoTagRule(familyTagEval& e, const Tag& t);
base::Result<std::optional<std::string>> captureFamilyTagValue(familyTagEval& e, const Tag& t);

// ---- convergence, fan-out, sweep ----
// Converges one household's automatic instances on the tags; changed when one was added or removed.
struct ConvergeResult {
  bool changed = false;
  std::optional<base::Error> error;
};
ConvergeResult recomputeFamilyTagsForFamily(const logging::Context& ctx, int64_t fbID, int64_t familyID,
                                            const std::vector<Tag>& tagList, const householdOperations::familyOpEnv& env);
void recomputeFamilyTagsForFamilies(const logging::Context& ctx, int64_t fbID, const std::vector<int64_t>& familyIDs);
// The refresh of the open carts of the households, nothing for no id.
void refreshFamilyTagsOnOpenCarts(const logging::Context& ctx, int64_t fbID, const std::vector<int64_t>& familyIDs);
inline constexpr std::chrono::seconds familyTagSweepLockTTL{72000};
void sweepFamilyTags(std::string_view trigger);

// Wires the family-change fan-out's task into the tags library (once, at start).
void InstallTagEngine();

}  // namespace tags
