// Age-group counts from members' dates of birth, the recalculation of a household's period by
// replaying its rows from the quota, and the special-item history of the current period.
#include <fmt/format.h>

#include "base/clock.h"
#include "database/database.h"
#include "database/rows.h"
#include "families/dates.h"
#include "families/ops/households.h"
#include "foodbanks/foodbank.h"
#include "orders/order.h"
#include "tags/family_tags.h"

namespace families {
namespace {

// Rebuilds a household's balance from its quota and the spending in its pointHistory rows, and
// keeps the Adults, Children and Infants counts in step with the members' dates of birth. In a
// recalculation recalcCounts comes first, because recalcQuota works with the household and the
// per-category counts it has updated. Only then does a transaction open, in which the rows are
// locked, read and replayed and the balance is stored. recalcForCurrentPeriod chooses the monthly
// or the interval variant by the food bank's reset mode.
std::vector<Member> withDateOfBirth(const std::vector<Member>& members) {
  std::vector<Member> out;
  for (const auto& m : members) {
    if (m.DateOfBirth) out.push_back(m);
  }
  return out;
}

int64_t unixOf(std::chrono::sys_seconds t) { return t.time_since_epoch().count(); }

// Replays the rows from the quota inside tx; the balance after the last row.
base::Result<double> replay(database::Tx& tx, std::vector<orders::Order>& rows, double quota) {
  double balance = quota;
  // The spending of each row is kept and its before and after values are chained anew. A quota of
  // 50 with rows spending 20 and 5 gives 50 to 30, then 30 to 25, and returns 25. Without rows the
  // result is the quota itself. Nothing stops at zero: a quota of 10 and a spending of 15 give -5.
  for (auto& o : rows) {
    o.PointsBefore = balance;
    o.PointsAfter = balance - o.PointsSpent;
    // Rows before the failing one are already rewritten in the transaction, so the caller has to
    // roll back on an error.
    if (auto st = o.UpdateInDB(tx); !st) {
      logging::Plain().Print(fmt::format("Error updating order {}\n", o.ID));
      return base::Fail(st.error());
    }
    balance -= o.PointsSpent;
  }
  return balance;
}

// Locks the household row first, so that a checkout or reset falls wholly before or after the
// recalculation, then reads the window's rows inside the transaction.
base::Result<std::vector<orders::Order>> lockAndReadRows(database::Tx& tx, int64_t familyID, int64_t start, int64_t end) {
  int64_t id = 0;
  if (auto st = tx.QueryRow("SELECT id FROM family WHERE id = ? FOR UPDATE", familyID).Scan(id); !st) {
    return base::Fail(st.error());
  }
  // Both ends of the window are included. The order by time is what replay depends on, since each
  // row's starting balance is the previous row's result.
  auto rows = tx.Query(
      "SELECT id, familyID, time, pointsSpent, pointsBefore, pointsAfter, memberID, volunteerID FROM pointHistory "
      "WHERE familyID = ? AND time BETWEEN ? AND ? ORDER BY time",
      familyID, start, end);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<orders::Order> {
    orders::Order o;
    // Both columns can be NULL, which a plain integer could not take; the order then carries 0 for
    // the missing id.
    std::optional<int64_t> member, volunteer;
    if (auto st = row.Scan(o.ID, o.FamilyID, o.UnixTime, o.PointsSpent, o.PointsBefore, o.PointsAfter, member,
                           volunteer);
        !st) {
      return base::Fail(st.error());
    }
    o.MemberID = member.value_or(0);
    o.VolunteerID = volunteer.value_or(0);
    return o;
  });
}

// Categories and per-category counts for a recalculation (Algorithm 10, step 4).
base::Result<std::optional<std::map<int64_t, int64_t>>> recalcCounts(Family& f, const foodbanks::FoodBank& fb,
                                                                     const date::time_zone* zone,
                                                                     std::vector<PointCategory>& categories) {
  // Three outcomes are possible. With required dates of birth both categories and counts are
  // filled; with tier rules alone only the categories are, and the counts stay empty; with
  // neither, nothing is queried and the household is untouched.
  std::optional<std::map<int64_t, int64_t>> counts;
  if (!fb.RequireMemberDOB && !fb.UseTieredPoints) return counts;
  auto cats = getCategoriesForFoodbank_DB(fb.ID);
  if (!cats) return base::Fail(cats.error());
  categories = std::move(*cats);
  if (fb.RequireMemberDOB) {
    if (f.Members.empty()) {
      if (auto st = f.loadMembers(); !st) return base::Fail(st.error());
    }
    auto derived = deriveAndApplyDOBCounts(f, categories, nowSeconds(), zone);
    if (!derived) return base::Fail(derived.error());
    counts = std::move(*derived);
  }
  return counts;
}

// The sources are tried in a fixed order: tier rules, the template handed in, a template looked up
// here, and the stored MonthlyPoints if there is none for the month. Any other lookup error ends
// the recalculation.
base::Result<double> recalcQuota(Family& f, const foodbanks::FoodBank& fb, int month,
                                 const std::vector<PointCategory>& categories,
                                 const std::optional<std::map<int64_t, int64_t>>& counts,
                                 const std::optional<MonthlyPointSetting>* monthTemplate) {
  if (fb.UseTieredPoints) {
    auto rules = getRulesForFoodbankMonth_DB(fb.ID, month);
    if (!rules) return base::Fail(rules.error());
    return CalculateTieredPointsForFamily(logging::Context::Background(), f, *rules, categories, month,
                                          counts ? &*counts : nullptr);
  }
  // A null pointer and a pointer to an empty optional are treated alike: both lead to the lookup
  // below.
  if (monthTemplate != nullptr && *monthTemplate) return (*monthTemplate)->CalculatePointsForFamily(f);
  // Months count from 0 in this call but from 1 in the tier rules above, so March is 2 here and 3
  // there.
  auto t = GetMonthlyPointSettings(fb.ID, month - 1);
  if (t) return t->CalculatePointsForFamily(f);
  if (t.error().Is(database::ErrNoRows.kind)) return f.MonthlyPoints;
  return base::Fail(t.error());
}

}  // namespace

// Members without a date of birth are left out of the counts. The result changes only the
// in-memory household; storing it is up to the caller. On an error the old counts remain.
base::Result<std::map<int64_t, int64_t>> deriveAndApplyDOBCounts(Family& f, const std::vector<PointCategory>& categories,
                                                                 std::chrono::sys_seconds now,
                                                                 const date::time_zone* zone) {
  auto d = DeriveFamilyCounts(withDateOfBirth(f.Members), categories, now, zone);
  if (!d) return base::Fail(d.error());
  f.Adults = d->adults;
  f.Children = d->children;
  f.Infants = d->infants;
  return d->perCategory;
}

// Passes the full member list on, including members without a date of birth, where the other
// derivations here filter them out first. It stores nothing: the household carries the new counts
// into the save, and the returned numbers are the same three.
base::Result<SavedCounts> applyDerivedCountsForSave(Family& f, foodbanks::FoodBank& fb) {
  auto zone = fb.GetTimezone();
  if (!zone) return base::Fail(zone.error());
  auto cats = getCategoriesForFoodbank_DB(fb.ID);
  if (!cats) return base::Fail(cats.error());
  auto d = DeriveFamilyCounts(f.Members, *cats, nowSeconds(), *zone);
  if (!d) return base::Fail(d.error());
  f.Adults = d->adults;
  f.Children = d->children;
  f.Infants = d->infants;
  return SavedCounts{d->adults, d->children, d->infants};
}

// Runs on its own connection, outside any recalculation transaction, and leaves the points alone.
base::Status updateAgeGroupCountsInDB(const Family& f) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("UPDATE family SET Adults = ?, Children = ?, Infants = ? WHERE id = ?", f.Adults, f.Children,
                       f.Infants, f.ID);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<SyncResult> syncAgeGroupCountsWith(Family& f, const std::vector<Member>& members,
                                                const std::vector<PointCategory>& categories,
                                                std::chrono::sys_seconds now, const date::time_zone* zone) {
  auto d = DeriveFamilyCounts(withDateOfBirth(members), categories, now, zone);
  if (!d) return base::Fail(d.error());
  SyncResult out;
  // The comparison has to come before the assignments below, which overwrite the old counts.
  // Stored counts of 2, 1 and 0 against derived 2, 2 and 0 count as a change.
  out.changed = d->adults != f.Adults || d->children != f.Children || d->infants != f.Infants;
  f.Adults = d->adults;
  f.Children = d->children;
  f.Infants = d->infants;
  // An unchanged household costs no write and no notification, which matters when the whole food
  // bank is synced. The notification goes out only after the new counts are stored.
  if (out.changed) {
    if (auto st = updateAgeGroupCountsInDB(f); !st) return base::Fail(st.error());
    tags::notifyFamilyChangedAsync(f.FBID, {f.ID});
  }
  out.perCategory = std::move(d->perCategory);
  return out;
}

// False means either that the food bank does not require dates of birth or that the counts were
// already right. The points are not recalculated here; SyncAgeGroupCountsAndRecalc adds that step.
base::Result<bool> SyncAgeGroupCounts(Family& f, foodbanks::FoodBank* fb) {
  std::optional<foodbanks::FoodBank> loaded;
  if (fb == nullptr) {
    auto got = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), f.FBID);
    if (!got) return base::Fail(got.error());
    // The local optional owns the loaded food bank, and fb points into it for the rest of the
    // call.
    loaded = std::move(*got);
    fb = &*loaded;
  }
  if (!fb->RequireMemberDOB) return false;
  auto zone = fb->GetTimezone();
  if (!zone) return base::Fail(zone.error());
  auto cats = getCategoriesForFoodbank_DB(fb->ID);
  if (!cats) return base::Fail(cats.error());
  if (f.Members.empty()) {
    if (auto st = f.loadMembers(); !st) return base::Fail(st.error());
  }
  auto r = syncAgeGroupCountsWith(f, f.Members, *cats, nowSeconds(), *zone);
  if (!r) return base::Fail(r.error());
  return r->changed;
}

base::Result<bool> SyncAgeGroupCountsAndRecalc(Family& f, foodbanks::FoodBank& fb) {
  auto changed = SyncAgeGroupCounts(f, &fb);
  // Returns an error as well as an unchanged result, since the balance needs replaying only when
  // the counts moved.
  if (!changed || !*changed) return changed;
  // The new counts are stored by now, so a failure here is reported but does not undo them.
  if (auto st = recalcForCurrentPeriod(f, fb); !st) return base::Fail(st.error());
  return true;
}

base::Status recalcForCurrentPeriod(Family& f, foodbanks::FoodBank& fb) {
  if (fb.ResetMode == foodbanks::RESET_MODE_INTERVAL) {
    // Without a next reset date the start of the interval cannot be worked out, so the balance is
    // left as it is and the call succeeds.
    if (!f.NextResetDate) return {};
    // The interval's start is the next reset date minus its length: for 14 days that is 1209600
    // seconds earlier.
    auto r = RecalculateFamilyPointsForInterval(f, *f.NextResetDate - fb.ResetIntervalDays * 86400, &fb);
    if (!r) return base::Fail(r.error());
    return {};
  }
  auto zone = fb.GetTimezone();
  if (!zone) return base::Fail(zone.error());
  auto r = RecalculateFamilyPointsForMonth(f, currentMonthIn(*zone), &fb, *zone, nullptr);
  if (!r) return base::Fail(r.error());
  return {};
}

// Reads categories, members and households once for the whole food bank instead of once per
// household. It does not check whether dates of birth are required, and it recalculates no points.
// The first error ends the run, and households already synced keep their new counts.
base::Status syncAllFamiliesAgeGroupCounts(foodbanks::FoodBank& fb) {
  auto cats = getCategoriesForFoodbank_DB(fb.ID);
  if (!cats) return base::Fail(cats.error());
  auto members = getMembersForFamiliesInFB_DB(fb.ID);
  if (!members) return base::Fail(members.error());
  auto households = getFamiliesForFB_DB(fb.ID);
  if (!households) return base::Fail(households.error());
  auto zone = fb.GetTimezone();
  if (!zone) return base::Fail(zone.error());
  for (auto& f : *households) {
    auto it = members->find(f.ID);
    // A household missing from the map gets an empty member list, and its counts are derived from
    // that.
    f.Members = it == members->end() ? std::vector<Member>{} : it->second;
    auto r = syncAgeGroupCountsWith(f, f.Members, *cats, nowSeconds(), *zone);
    if (!r) return base::Fail(r.error());
  }
  return {};
}

// Leaves MonthlyPoints alone, in the row and in memory. The in-memory balance changes as soon as
// the statement succeeds, ahead of the caller's commit.
base::Status UpdatePointsInDB(Family& f, double balance, database::Tx& tx) {
  auto r = tx.Exec("UPDATE family SET PointsAvailable = ? WHERE id = ?", balance, f.ID);
  if (!r) return base::Fail(r.error());
  f.PointsAvailable = balance;
  return {};
}

// Stores the quota along with the balance that was replayed from it, so the two stay consistent in
// one statement.
base::Status updatePointsAndQuotaInDB(Family& f, double balance, double quota, database::Tx& tx) {
  auto r = tx.Exec("UPDATE family SET PointsAvailable = ?, MonthlyPoints = ? WHERE id = ?", balance, quota, f.ID);
  if (!r) return base::Fail(r.error());
  f.PointsAvailable = balance;
  f.MonthlyPoints = quota;
  return {};
}

// A null food bank or zone is looked up, and a null template leaves the lookup to recalcQuota. The
// month is taken in the current year of the zone.
base::Result<double> RecalculateFamilyPointsForMonth(Family& f, int month, foodbanks::FoodBank* fb,
                                                     const date::time_zone* zone,
                                                     const std::optional<MonthlyPointSetting>* monthTemplate) {
  std::optional<foodbanks::FoodBank> loaded;
  if (fb == nullptr) {
    auto got = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), f.FBID);
    if (!got) return base::Fail(got.error());
    loaded = std::move(*got);
    fb = &*loaded;
  }
  if (zone == nullptr) {
    auto z = fb->GetTimezone();
    if (!z) return base::Fail(z.error());
    zone = *z;
  }
  const auto today = localDate(nowSeconds(), zone);
  const int year = static_cast<int>(today.year());
  const int todayDay = static_cast<int>(static_cast<unsigned>(today.day()));
  const auto window = monthlyPeriodWindow(f, year, month, todayDay, zone);
  const int64_t startUnix = window.start, endUnix = window.end;

  std::vector<PointCategory> categories;
  auto counts = recalcCounts(f, *fb, zone, categories);
  if (!counts) return base::Fail(counts.error());
  logging::Plain().Print(fmt::format("RecalculateFamilyPointsForMonth: fam={} month={} use_tiered_points={}\n", f.ID,
                                     month, fb->UseTieredPoints));
  auto q = recalcQuota(f, *fb, month, categories, *counts, monthTemplate);
  if (!q) return base::Fail(q.error());

  // Counts and quota are settled before the transaction opens, so the household's row lock is held
  // only for the replay and the final update.
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto rows = lockAndReadRows(*tx, f.ID, startUnix, endUnix);
  if (!rows) {
    (void)tx->Rollback();
    return base::Fail(rows.error());
  }
  auto balance = replay(*tx, *rows, *q);
  if (!balance) {
    (void)tx->Rollback();
    return balance;
  }
  // Rows of another month are corrected too, but PointsAvailable belongs to the current one. A run
  // for March made in May rewrites the March rows, returns their final balance and leaves the
  // household's balance and quota alone.
  if (month == static_cast<int>(static_cast<unsigned>(today.month()))) {
    if (auto st = updatePointsAndQuotaInDB(f, *balance, *q, *tx); !st) {
      logging::Plain().Print(fmt::format("Error updating fam points. Error {}\n", st.error().message));
      (void)tx->Rollback();
      return base::Fail(st.error());
    }
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return *balance;
}

// Replays the rows from the given start up to the present second. The caller works out the start,
// as recalcForCurrentPeriod does from the next reset date.
base::Result<double> RecalculateFamilyPointsForInterval(Family& f, int64_t start, foodbanks::FoodBank* fb) {
  std::optional<foodbanks::FoodBank> loaded;
  if (fb == nullptr) {
    auto got = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), f.FBID);
    if (!got) return base::Fail(got.error());
    loaded = std::move(*got);
    fb = &*loaded;
  }
  auto zone = fb->GetTimezone();
  if (!zone) return base::Fail(zone.error());
  // The quota follows the calendar month of today, not that of the interval's start: an interval
  // begun on 25 April and recalculated on 3 May uses the quota for May.
  const int month = currentMonthIn(*zone);
  std::vector<PointCategory> categories;
  auto counts = recalcCounts(f, *fb, *zone, categories);
  if (!counts) return base::Fail(counts.error());
  auto q = recalcQuota(f, *fb, month, categories, *counts, nullptr);
  if (!q) return base::Fail(q.error());
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto rows = lockAndReadRows(*tx, f.ID, start, base::NowUnix());
  if (!rows) {
    (void)tx->Rollback();
    return base::Fail(rows.error());
  }
  auto balance = replay(*tx, *rows, *q);
  if (!balance) {
    (void)tx->Rollback();
    return balance;
  }
  // Only the balance is stored here; the monthly variant writes the quota as well.
  if (auto st = UpdatePointsInDB(f, *balance, *tx); !st) {
    logging::Plain().Print(fmt::format("Error updating fam points. Error {}\n", st.error().message));
    (void)tx->Rollback();
    return base::Fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return *balance;
}

// Each household is recalculated in its own transaction. An error stops the loop, the households
// before it stay committed, and the notification at the end is not sent.
base::Status RecalculateAllFamilyPointsForMonth(foodbanks::FoodBank& fb, int month) {
  auto households = getFamiliesForFB_DB(fb.ID);
  if (!households) return base::Fail(households.error());
  auto zone = fb.GetTimezone();
  if (!zone) return base::Fail(zone.error());
  std::optional<MonthlyPointSetting> monthTemplate;
  // The template is read once and shared by the loop. Its absence is an error here, whereas a
  // single household's recalculation falls back to the stored quota. With tier rules the optional
  // stays empty, and recalcQuota never gets as far as reading it.
  if (!fb.UseTieredPoints) {
    auto t = GetMonthlyPointSettings(fb.ID, month - 1);
    if (!t) return base::Fail(t.error());
    monthTemplate = *t;
  }
  logging::Info(logging::Context::Background(), "recalculating all family points", "foodbank_id", fb.ID, "month",
                month, "use_tiered_points", fb.UseTieredPoints);
  std::vector<int64_t> ids;
  for (auto& f : *households) {
    auto balance = RecalculateFamilyPointsForMonth(f, month, &fb, *zone, &monthTemplate);
    if (!balance) return base::Fail(balance.error());
    logging::Plain().Print(fmt::format("Updated fam {} to {} points (use_tiered_points={})\n", f.ID, *balance,
                                       fb.UseTieredPoints));
    ids.push_back(f.ID);
  }
  // One notification covers the whole list, after the last household has been committed.
  tags::notifyFamilyChangedAsync(fb.ID, ids);
  return {};
}

// Finds where the household's current period began and asks for its special items from that moment
// on, so the history follows the point period and not the calendar month.
base::Result<std::vector<inventory::SpecialItemHistory>> getSpecialItemHistoryForThisMonth(int64_t familyID) {
  auto f = getFamilyByID_DB(familyID);
  if (!f) {
    logging::Plain().Print(fmt::format("Error getting family for special item history. Error {}\n", f.error().message));
    return base::Fail(f.error());
  }
  auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), f->FBID);
  if (!fb) {
    logging::Plain().Print(fmt::format("Error getting foodbank for special item history. Error {}\n", fb.error().message));
    return base::Fail(fb.error());
  }
  int64_t start = 0;
  if (fb->ResetMode == foodbanks::RESET_MODE_INTERVAL) {
    // With no next reset date there is no interval to look at, which counts as an empty history
    // and not as an error.
    if (!f->NextResetDate) {
      logging::Plain().Print(fmt::format(
          "Special Item History: Interval mode but NextResetDate is nil for family {}, returning empty history\n", f->ID));
      return std::vector<inventory::SpecialItemHistory>{};
    }
    // Uses the same arithmetic as recalcForCurrentPeriod, so the history and the recalculated
    // balance cover the same interval.
    start = *f->NextResetDate - fb->ResetIntervalDays * 86400;
    logging::Plain().Print(
        fmt::format("Special Item History: Interval mode for family {}, interval start: {}\n", f->ID, start));
  } else {
    auto zone = fb->GetTimezone();
    if (!zone) {
      logging::Plain().Print(fmt::format("Error getting timezone for special item history. Error {}\n", zone.error().message));
      return base::Fail(zone.error());
    }
    // This is the start from which ShouldRefreshPoints builds its key, so the monthly history
    // begins anew on the day the points fall due.
    start = unixOf(currentPeriodStart(*f, nowSeconds(), *zone));
    logging::Plain().Print(fmt::format("Special Item History: refresh day {} for family {}, period start: {}\n",
                                       f->RefreshDay, f->ID, start));
  }
  return inventory::getSpecialItemHistoryForFamily_DB(f->ID, start);
}

}  // namespace families
