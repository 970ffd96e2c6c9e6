// Family rules: what a household field key means, with the statistics loaded once per household.
#include <cmath>

#include <fmt/format.h>

#include "base/quote.h"
#include "database/database.h"
#include "householdOperations/family_op_env.h"
#include "tags/engine/engine.h"
#include "tags/rules.h"

namespace tags {
namespace {

// Turns a household field key into text and tests a tag's rule against that text. Rule matching
// and value capture both go through resolveFamilyTagFieldValue, which reads plain columns straight
// from e.fam and asks the familyTagEval methods for counts and statistics. Those methods compute a
// figure on first use and keep it in the familyTagEval, so tags evaluated with the same object
// share one read. A failed load travels up as an error and is not reported as a rule that didn't
// match.
constexpr std::string_view kMemberCounts =
    "SELECT COUNT(*), COALESCE(SUM(external_id IS NOT NULL AND TRIM(external_id) <> ''), 0), "
    "COALESCE(SUM(TRIM(COALESCE(email, '')) <> ''), 0), COALESCE(SUM(date_of_birth IS NOT NULL), 0) "
    "FROM members WHERE FamilyID = ? AND deleted_at IS NULL";
// Orders are rows with a member: the rows of points resets never count.
constexpr std::string_view kLifetimeStats =
    "SELECT COUNT(*), AVG(pointsSpent), MAX(time) FROM pointHistory WHERE familyID = ? AND memberID IS NOT NULL";
// BETWEEN includes both ends, so an order at exactly the start or the end of the window counts.
// SUM over no rows is NULL, which the plain double PointsSpent could not hold, hence the COALESCE.
constexpr std::string_view kPeriodStats =
    "SELECT COUNT(*), COALESCE(SUM(pointsSpent), 0) FROM pointHistory WHERE familyID = ? AND memberID IS NOT NULL "
    "AND time BETWEEN ? AND ?";

}  // namespace

// The aggregate yields one row even for a household without members, so that case gives four
// zeros. External IDs and emails made only of spaces count as absent.
base::Result<familyMemberTagCounts> getFamilyMemberTagCounts_DB(int64_t familyID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  familyMemberTagCounts c;
  if (auto st = (*db)->QueryRow(kMemberCounts, familyID).Scan(c.Total, c.WithExternalID, c.WithEmail, c.WithDOB); !st) {
    return base::Fail(st.error());
  }
  return c;
}

base::Result<familyOrderLifetimeStats> getFamilyOrderLifetimeStats_DB(int64_t familyID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  familyOrderLifetimeStats s;
  // AVG is NULL when there are no orders, so it is read into an optional and then becomes 0.
  // TotalOrders is what tells "no orders" from a true average of 0.
  std::optional<double> avg;
  auto st = (*db)->QueryRow(kLifetimeStats, familyID).Scan(s.TotalOrders, avg, s.LastOrderTime);
  if (!st && !st.error().Is(database::ErrNoRows.kind)) return base::Fail(st.error());
  s.AvgPointsPerOrder = avg.value_or(0);
  return s;
}

base::Result<familyOrderPeriodStats> getFamilyOrderPeriodStats_DB(int64_t familyID, int64_t start, int64_t end) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  familyOrderPeriodStats s;
  if (auto st = (*db)->QueryRow(kPeriodStats, familyID, start, end).Scan(s.Orders, s.PointsSpent); !st) {
    return base::Fail(st.error());
  }
  return s;
}

base::Result<familyMemberTagCounts> familyTagEval::memberCounts() {
  if (members) return *members;
  auto c = getFamilyMemberTagCounts_DB(fam.ID);
  if (!c) return base::Fail(c.error());
  members = *c;
  return *c;
}

base::Result<familyOrderLifetimeStats> familyTagEval::lifetimeStats() {
  if (lifetime) return *lifetime;
  auto s = getFamilyOrderLifetimeStats_DB(fam.ID);
  if (!s) return base::Fail(s.error());
  lifetime = *s;
  return *s;
}

base::Result<familyOrderPeriodStats> familyTagEval::periodStats() {
  if (period) return *period;
  // Needs env to be set. The figures stay tied to the window of the first call, because later
  // calls return the kept result without working out the window again.
  const auto window = householdOperations::currentPeriodWindow(fam, *env);
  auto s = getFamilyOrderPeriodStats_DB(fam.ID, window.start, window.end);
  if (!s) return base::Fail(s.error());
  period = *s;
  return *s;
}

base::Result<bool> familyTagEval::effectiveCanOrderOnline() {
  if (canOrderOnline) return *canOrderOnline;
  auto ok = fam.CanOrderOnline();
  if (!ok) return base::Fail(ok.error());
  canOrderOnline = *ok;
  return *ok;
}

// For example, 50 of 80 is 62.5 and gives 63, and -50 of 80 gives -63. Nothing is clamped: 120 of
// 80 gives 150. The zero check also keeps an infinity or NaN away from the integer cast, where the
// result would be undefined.
int64_t pointsRemainingPercent(double balance, double quota) {
  if (quota == 0) return 100;
  return static_cast<int64_t>(std::round(balance / quota * 100));
}

// Every value is returned as text, with "1" and "0" for a flag and an empty string for a value
// that doesn't exist. The period keys and family.daysSinceLastOrder read e.env, so it must be set
// for them.
base::Result<std::string> resolveFamilyTagFieldValue(familyTagEval& e, std::string_view key) {
  const families::Family& f = e.fam;
  if (key == "family.externalID") return trimUnicodeSpace(f.ExternalID.value_or(""));
  if (key == "family.lastName") return f.LastName;
  if (key == "family.address") return f.Address;
  if (key == "family.otherInfo") return f.OtherInfo;
  if (key == "family.familySize") return std::to_string(f.FamilySize);
  if (key == "family.adults") return std::to_string(f.Adults);
  if (key == "family.children") return std::to_string(f.Children);
  if (key == "family.infants") return std::to_string(f.Infants);
  if (key == "family.monthlyPoints") return orderTagFormatFloat(f.MonthlyPoints);
  if (key == "family.pointsAvailable") return orderTagFormatFloat(f.PointsAvailable);
  if (key == "family.pointsRemainingPercent") return std::to_string(pointsRemainingPercent(f.PointsAvailable, f.MonthlyPoints));
  if (key == "family.canOrderOnline") {
    auto ok = e.effectiveCanOrderOnline();
    if (!ok) return base::Fail(ok.error());
    return std::string(*ok ? "1" : "0");
  }
  // The prefix lets the member keys share one load. The "missing" figures are differences: 5
  // members of whom 3 have an email give 2. A key with this prefix that isn't listed still costs
  // the load, then reaches the error at the end.
  if (key.starts_with("family.member")) {
    auto c = e.memberCounts();
    if (!c) return base::Fail(c.error());
    if (key == "family.memberCount") return std::to_string(c->Total);
    if (key == "family.membersWithExternalID") return std::to_string(c->WithExternalID);
    if (key == "family.membersMissingExternalID") return std::to_string(c->Total - c->WithExternalID);
    if (key == "family.membersWithEmail") return std::to_string(c->WithEmail);
    if (key == "family.membersMissingEmail") return std::to_string(c->Total - c->WithEmail);
    if (key == "family.membersMissingDOB") return std::to_string(c->Total - c->WithDOB);
  }
  if (key == "family.pointsSpentThisPeriod" || key == "family.ordersThisPeriod") {
    auto s = e.periodStats();
    if (!s) return base::Fail(s.error());
    return key == "family.ordersThisPeriod" ? std::to_string(s->Orders) : orderTagFormatFloat(s->PointsSpent);
  }
  if (key == "family.totalOrders" || key == "family.daysSinceLastOrder" || key == "family.avgPointsPerOrder") {
    auto s = e.lifetimeStats();
    if (!s) return base::Fail(s.error());
    if (key == "family.totalOrders") return std::to_string(s->TotalOrders);
    if (key == "family.avgPointsPerOrder") {
      // No orders means no average, so the text is empty rather than "0" and an isNull rule
      // matches the household.
      return s->TotalOrders == 0 ? std::string() : orderTagFormatFloat(s->AvgPointsPerOrder);
    }
    if (!s->LastOrderTime) return std::string();
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(e.env->Now.time_since_epoch()).count();
    // Counts whole days: 200000 seconds since the last order give 2. The max keeps an order dated
    // after Now from producing a negative number.
    return std::to_string(std::max<int64_t>(0, (now - *s->LastOrderTime) / 86400));
  }
  return base::Fail(fmt::format("unknown family tag field key {}", base::Quoted(key)));
}

// The order of the checks matters: "always" needs no field, and isNull and isNotNull need no
// RuleValue, so each is settled before the part it can do without is required. An incomplete rule
// matches nothing, while a field outside the whitelist is an error.
base::Result<bool> familyMatchesAutoTagRule(familyTagEval& e, const Tag& t) {
  if (!t.RuleOperator) return false;
  if (*t.RuleOperator == "always") return true;
  if (!t.RuleField) return false;
  auto type = FamilyTagFieldWhitelist().find(*t.RuleField);
  if (type == FamilyTagFieldWhitelist().end()) {
    return base::Fail(fmt::format("rule field {} is not in the family whitelist", base::Quoted(*t.RuleField)));
  }
  auto value = resolveFamilyTagFieldValue(e, *t.RuleField);
  if (!value) return base::Fail(value.error());
  if (*t.RuleOperator == "isNull") return trimUnicodeSpace(*value).empty();
  if (*t.RuleOperator == "isNotNull") return !trimUnicodeSpace(*value).empty();
  if (!t.RuleValue) return false;
  return compareAutoTagRule(type->second, *t.RuleOperator, *value, *t.RuleValue);
}

// No value means the tag doesn't capture one. A dynamic tag whose field is blank still returns a
// value, the empty string.
base::Result<std::optional<std::string>> captureFamilyTagValue(familyTagEval& e, const Tag& t) {
  if (t.TagType != OrderTagTypeDynamic || !t.SourceField) return std::optional<std::string>{};
  auto value = resolveFamilyTagFieldValue(e, *t.SourceField);
  if (!value) return base::Fail(value.error());
  return std::optional<std::string>{std::move(*value)};
}

}  // namespace tags
