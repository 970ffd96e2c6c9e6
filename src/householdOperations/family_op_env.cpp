/*
 * Gathers a food bank's settings, clock reading and points rules into one familyOpEnv, then
 * derives a household's points period and monthly quota from it. loadFamilyOpEnv comes first, and
 * its result is passed to the other functions. Because they share its single Now, the month of the
 * rules and the bounds of the period belong to the same instant.
 */
#include "householdOperations/family_op_env.h"

#include <date/date.h>
#include <date/tz.h>

#include "base/clock.h"
#include "database/database.h"
#include "families/dates.h"

namespace householdOperations {

base::Result<familyOpEnv> loadFamilyOpEnv(const logging::Context& ctx, int64_t fbID) {
  auto fb = foodbanks::getFoodbankFromDBByID(ctx, fbID);
  if (!fb) return base::Fail(fb.error());
  familyOpEnv env;
  env.FB = std::move(*fb);
  auto zone = env.FB.GetTimezone();
  if (!zone) return base::Fail(zone.error());
  env.TZ = *zone;
  env.Now = std::chrono::floor<std::chrono::seconds>(base::Now());
  // The month is taken in the food bank's zone, not in UTC: at 03:00 UTC on 1 March, a zone five
  // hours behind is still in February, so Month is 2.
  const date::year_month_day local{date::floor<date::days>(env.TZ->to_local(env.Now))};
  env.Month = static_cast<int>(static_cast<unsigned>(local.month()));
  if (env.FB.RequireMemberDOB || env.FB.UseTieredPoints) {
    auto cats = families::getCategoriesForFoodbank_DB(fbID);
    if (!cats) return base::Fail(cats.error());
    env.Categories = std::move(*cats);
  }
  if (env.FB.UseTieredPoints) {
    auto rules = families::getRulesForFoodbankMonth_DB(fbID, env.Month);
    if (!rules) return base::Fail(rules.error());
    env.TieredRules = std::move(*rules);
  } else {
    // This lookup takes a zero-based month, unlike the tiered rules above: January is 0 here and 1
    // there.
    auto t = families::GetMonthlyPointSettings(fbID, env.Month - 1);
    if (t) {
      env.PointSettings = std::move(*t);
    } else if (!t.error().Is(database::ErrNoRows.kind)) {
      return base::Fail(t.error());
    }
  }
  return env;
}

periodBounds currentPeriodWindow(const families::Family& household, const familyOpEnv& env) {
  const int64_t now = env.Now.time_since_epoch().count();
  if (env.FB.ResetMode == foodbanks::RESET_MODE_INTERVAL) {
    if (!household.NextResetDate) return {0, now};
    // With a next reset at 1,000,000 and a 7-day interval, the period starts at 1,000,000 -
    // 604,800 = 395,200.
    return {*household.NextResetDate - env.FB.ResetIntervalDays * 86400, now};
  }
  const auto today = families::localDate(env.Now, env.TZ);
  const auto w = families::monthlyPeriodWindow(household, static_cast<int>(today.year()),
                                               static_cast<int>(static_cast<unsigned>(today.month())),
                                               static_cast<int>(static_cast<unsigned>(today.day())), env.TZ);
  return {w.start, w.end};
}

periodBounds currentPeriodWindowForNew(const familyOpEnv& env) {
  families::Family placeholder;
  placeholder.RefreshDay = 1;
  placeholder.FBID = env.FB.ID;
  return currentPeriodWindow(placeholder, env);
}

base::Result<double> projectQuota(const families::Family& household, int64_t adults, int64_t children, int64_t infants,
                                  const std::vector<families::Member>& members, const familyOpEnv& env) {
  // The counts are set on a copy, so a quota can be tried for counts the household does not have
  // yet.
  families::Family f = household;
  f.Adults = adults;
  f.Children = children;
  f.Infants = infants;
  if (env.FB.UseTieredPoints) {
    std::optional<std::map<int64_t, int64_t>> perCategory;
    if (env.FB.RequireMemberDOB) {
      std::vector<families::Member> dated;
      for (const auto& m : members) {
        // Members without a date of birth are left out of the per-category counts.
        if (m.DateOfBirth && !m.DateOfBirth->empty()) dated.push_back(m);
      }
      auto d = families::DeriveFamilyCounts(dated, env.Categories, env.Now, env.TZ);
      if (!d) return base::Fail(d.error());
      perCategory = std::move(d->perCategory);
    }
    static const logging::Context bg = logging::Context::Background();
    // A null pointer tells the calculation that no counts per category were derived from dates of
    // birth.
    return families::CalculateTieredPointsForFamily(bg, f, env.TieredRules, env.Categories, env.Month,
                                                    perCategory ? &*perCategory : nullptr);
  }
  if (env.PointSettings) return env.PointSettings->CalculatePointsForFamily(f);
  return household.MonthlyPoints;
}

}  // namespace householdOperations
