/*
 * Finds the instant at which a household's current allowance period began and returns the
 * special-item history from then on. The household is read first because it names its food bank,
 * whose reset mode decides how the start is computed; a failure of either read ends the call with
 * that error.
 */
#include "families/special_items.h"

#include <algorithm>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "families/family.h"
#include "foodbanks/foodbank.h"
#include "observability/logging/logging.h"

namespace families {

namespace {

// Midnight in the zone of the refresh day of the month, the day capped at the month's last day.
int64_t refreshMidnight(date::year_month ym, int64_t refreshDay, const date::time_zone* zone) {
  const unsigned last = static_cast<unsigned>((ym / date::last).day());
  const unsigned day = static_cast<unsigned>(std::clamp<int64_t>(refreshDay, 1, last));
  const date::local_days local{ym / date::day{day}};
  // At a clock change local midnight may occur twice or not at all; choose::earliest settles on
  // one instant instead of throwing.
  return std::chrono::duration_cast<std::chrono::seconds>(zone->to_sys(local, date::choose::earliest).time_since_epoch())
      .count();
}

}  // namespace

base::Result<std::vector<inventory::SpecialItemHistory>> getSpecialItemHistoryForThisMonth(int64_t familyID) {
  auto f = getFamilyByID_DB(familyID);
  if (!f) return base::Fail(f.error());
  auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), f->FBID);
  if (!fb) return base::Fail(fb.error());
  int64_t start = 0;
  if (fb->ResetMode == foodbanks::RESET_MODE_INTERVAL) {
    if (!f->NextResetDate) {
      FB_PLAIN("Special Item History: interval mode without a next reset date for family {}", f->ID);
      return std::vector<inventory::SpecialItemHistory>{};
    }
    // An interval is counted in days of 86400 seconds: a next reset at 10000000 with 14 days gives
    // 8790400.
    start = *f->NextResetDate - fb->ResetIntervalDays * 86400;
  } else {
    auto zone = fb->GetTimezone();
    if (!zone) return base::Fail(zone.error());
    const date::year_month_day today{date::floor<date::days>((*zone)->to_local(base::Now()))};
    const date::year_month ym{today.year(), today.month()};
    const unsigned last = static_cast<unsigned>((ym / date::last).day());
    const int64_t refresh = std::min<int64_t>(f->RefreshDay, last);
    // Refresh days of 1, 0 or less all start the period on the 1st.
    if (refresh < 2) {
      start = refreshMidnight(ym, 1, *zone);
    } else if (static_cast<unsigned>(today.day()) < refresh) {
      // The uncapped day is passed on so that the previous month applies its own cap: with day 31
      // on 10 April the period began on 31 March, not 30 March.
      start = refreshMidnight(ym - date::months{1}, f->RefreshDay, *zone);
    } else {
      start = refreshMidnight(ym, refresh, *zone);
    }
  }
  FB_PLAIN("Special Item History: family {} period start {}", f->ID, start);
  return inventory::getSpecialItemHistoryForFamily_DB(f->ID, start);
}

}  // namespace families
