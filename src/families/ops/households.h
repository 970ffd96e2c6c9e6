#pragma once
// Household writes that reach into neighbouring subsystems: the checkout transaction, point
// periods and resets, recalculation, the food bank's reset runs, and household saves.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appointments/household_appointments.h"
#include "base/error.h"
#include "carts/cart.h"
#include "families/family.h"
#include "families/points.h"
#include "householdOperations/duplicate_confirmations.h"
#include "inventory/inventory.h"
#include "observability/logging/logging.h"

namespace database {
class Tx;
}
namespace date {
class time_zone;
}
namespace foodbanks {
struct FoodBank;
}

namespace families {

// MySQL's duplicate-key error: a household's second pointHistory row in one second.
inline constexpr int kMySQLDuplicateKey = 1062;

// ---- Checkout ----
struct processCartResult {
  double pointsBefore = 0;
  double pointsAfter = 0;
  int64_t historyID = 0;
};
// Turns the cart into an order of the household. With tx: once inside it, no commit, no retry, no
// appointment completion and no partner notice. Without: in transactions of its own, retried on lock
// conflicts, then the linked appointment is completed.
base::Result<processCartResult> ProcessCart(Family& f, carts::Cart& cart,
                                            const std::vector<carts::ItemInCart>* packedLines, database::Tx* tx);
base::Result<processCartResult> processCart(Family& f, carts::Cart& cart,
                                            const std::vector<carts::ItemInCart>* packedLines, database::Tx* tx);
void completeLinkedAppointmentForCheckout(const Family& f, const carts::Cart* cart);
base::Status RecordSpecialItems(const Family& f, const std::vector<carts::ItemInCart>& lines, database::Tx& tx);
base::Result<std::map<int64_t, std::optional<int64_t>>> GetGroupSpecialItemMap(const Family& f, database::Tx& tx);

// ---- Periods and resets ----
inline constexpr int64_t resetHealGraceDays = 7;
inline const base::Error ErrPeriodAlreadyClaimed{"reset period already claimed for this family",
                                                 "families.period_already_claimed"};
bool isPeriodAlreadyClaimed(const base::Error& e);

// Midnight in the zone of the day the household's current period began.
std::chrono::sys_seconds currentPeriodStart(const Family& f, std::chrono::sys_seconds now, const date::time_zone* zone);
// year x 10000 + month x 100 + day of the time in the zone.
int64_t periodKeyFor(std::chrono::sys_seconds t, const date::time_zone* zone);
struct RefreshDecision {
  bool due = false;
  int64_t key = 0;
};
base::Result<RefreshDecision> ShouldRefreshPoints(Family& f);
base::Status ClaimResetPeriod(Family& f, int64_t key);
// One reset in one transaction. With a key the period is claimed first, only where none or an
// older one is stored (ErrPeriodAlreadyClaimed otherwise, nothing written).
base::Status RefreshMonthlyPoints(Family& f, double quota, std::optional<int64_t> key);
struct IntervalClaim {
  int64_t nextResetDate = 0;  // stored by the reset transaction itself
  bool always = false;        // manual reset: move it whatever is stored
};
// Interval reset: the transaction resets the balance and moves nextResetDate to the new date only
// where it is NULL or due (or always); a miss is ErrPeriodAlreadyClaimed and writes nothing.
base::Status RefreshIntervalPoints(Family& f, double quota, const IntervalClaim& claim);
base::Status insertPointResetRow(database::Tx& tx, int64_t familyID, double before, double quota);
bool ShouldRefreshPointsInterval(const Family& f);
int64_t CalculateNextResetDate(int64_t days);
base::Status UpdateNextResetDate(int64_t familyID, int64_t fbID, int64_t next, database::Tx* tx);

// What a quota computation reads once per food bank.
struct QuotaSources {
  std::optional<MonthlyPointSetting> monthTemplate;
  std::vector<TieredPointRule> rules;
  std::vector<PointCategory> categories;
};
// Loads the sources of calendar month m (1-12); the absence of a template is no error.
base::Result<QuotaSources> loadQuotaSources(const foodbanks::FoodBank& fb, int month);
double quotaFor(const logging::Context& ctx, const Family& f, const foodbanks::FoodBank& fb, int month,
                const QuotaSources& src, const std::map<int64_t, int64_t>* countsPerCategory);
// The per-request and manual reset quota (template logs "Calculated Points", stored "Expected Points").
base::Result<double> targetPointsForFamily(const logging::Context& ctx, const Family& f, const foodbanks::FoodBank& fb,
                                           int month);
// The calendar month of now in the zone.
int currentMonthIn(const date::time_zone* zone);

// ---- Recalculation and age groups ----
base::Result<std::map<int64_t, int64_t>> deriveAndApplyDOBCounts(Family& f, const std::vector<PointCategory>& categories,
                                                                 std::chrono::sys_seconds now,
                                                                 const date::time_zone* zone);
struct SavedCounts {
  int64_t adults = 0, children = 0, infants = 0;
};
base::Result<SavedCounts> applyDerivedCountsForSave(Family& f, foodbanks::FoodBank& fb);
struct SyncResult {
  bool changed = false;
  std::map<int64_t, int64_t> perCategory;
};
base::Result<SyncResult> syncAgeGroupCountsWith(Family& f, const std::vector<Member>& members,
                                                const std::vector<PointCategory>& categories,
                                                std::chrono::sys_seconds now, const date::time_zone* zone);
base::Result<bool> SyncAgeGroupCounts(Family& f, foodbanks::FoodBank* fb);
base::Result<bool> SyncAgeGroupCountsAndRecalc(Family& f, foodbanks::FoodBank& fb);
base::Status recalcForCurrentPeriod(Family& f, foodbanks::FoodBank& fb);
base::Status syncAllFamiliesAgeGroupCounts(foodbanks::FoodBank& fb);
base::Result<double> RecalculateFamilyPointsForMonth(Family& f, int month, foodbanks::FoodBank* fb,
                                                     const date::time_zone* zone,
                                                     const std::optional<MonthlyPointSetting>* monthTemplate);
base::Result<double> RecalculateFamilyPointsForInterval(Family& f, int64_t start, foodbanks::FoodBank* fb);
base::Status RecalculateAllFamilyPointsForMonth(foodbanks::FoodBank& fb, int month);
base::Status updateAgeGroupCountsInDB(const Family& f);
base::Status UpdatePointsInDB(Family& f, double balance, database::Tx& tx);
base::Status updatePointsAndQuotaInDB(Family& f, double balance, double quota, database::Tx& tx);
base::Result<std::vector<inventory::SpecialItemHistory>> getSpecialItemHistoryForThisMonth(int64_t familyID);

// ---- Resets ----
// The per-request reset of one household.
base::Status ResetMonthlyPointsIfNeededForFamily(const logging::Context& ctx, Family& f, foodbanks::FoodBank& fb);
// One food bank's run under its own lock.
base::Status ResetMonthlyPointsForAllFamilies(foodbanks::FoodBank& fb);
base::Status resetPointsForInterval(foodbanks::FoodBank& fb, std::vector<Family>& households, int64_t& resetCount,
                                    std::vector<int64_t>& resetIDs);
// Seeds nextResetDate from each household's last checkout, in batches of 50.
void initializeIntervalNextResetDates(foodbanks::FoodBank fb);
struct BatchCounts {
  int64_t initialized = 0, skipped = 0;
};
base::Result<BatchCounts> initializeIntervalBatch(const foodbanks::FoodBank& fb, const std::vector<int64_t>& ids);
// The scheduled pass over every active food bank, once across the cluster.
void resetFoodbankPointsIfNewMonth();

// ---- Saves ----
inline const base::Error errNoMembersOnCreate{"family must be created with at least 1 member", "families.no_members"};
base::Status saveToDBWithDuplicateConfirmations(Family& f,
                                                const std::optional<householdOperations::duplicateConfirmation>& c);
base::Status saveToDBTx(Family& f, database::Tx& tx,
                        const std::optional<householdOperations::duplicateConfirmation>& c);
base::Status updateInDBWithDuplicateConfirmations(Family& f,
                                                  const std::optional<householdOperations::duplicateConfirmation>& c);
base::Result<std::optional<appointments::AppointmentDeletionOutcome>> deleteFamily_DB(int64_t fbID, int64_t volunteerID,
                                                                                     int64_t familyID);

}  // namespace families
