// The public holidays of the forecast features, with their observed dates.
#include <set>

#include <date/date.h>

#include "forecasting/forecasting.h"

namespace forecasting {

namespace {

using date::days;
using date::sys_days;
using date::year_month_day;

// Easter Sunday by the anonymous Gregorian computus.
sys_days easterSunday(int y) {
  const int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4;
  const int f = (b + 8) / 25, g = (b - f + 1) / 3, h = (19 * a + b - d - g + 15) % 30;
  const int i = c / 4, k = c % 4, l = (32 + 2 * e + 2 * i - h - k) % 7;
  const int m = (a + 11 * h + 22 * l) / 451;
  const int month = (h + l - 7 * m + 114) / 31, day = ((h + l - 7 * m + 114) % 31) + 1;
  return sys_days(date::year(y) / month / day);
}

sys_days nthMonday(int y, unsigned month, unsigned n) {
  return sys_days(date::year(y) / month / date::weekday_indexed(date::Monday, n));
}

// Sunday 0 … Saturday 6.
unsigned weekdayOf(sys_days d) { return date::weekday(d).c_encoding(); }

// A fixed date with its observed weekday shifts: Saturday +2, Sunday +1.
void addFixed(std::set<sys_days>& out, sys_days d) {
  out.insert(d);
  const unsigned wd = weekdayOf(d);
  if (wd == 6) out.insert(d + days(2));
  if (wd == 0) out.insert(d + days(1));
}

std::set<sys_days> holidaysOfYear(int y) {
  std::set<sys_days> out;
  addFixed(out, sys_days(date::year(y) / 1 / 1));
  const sys_days easter = easterSunday(y);
  out.insert(easter - days(2));
  out.insert(easter + days(1));
  // Victoria Day: the Monday of May 18-24.
  {
    sys_days d = sys_days(date::year(y) / 5 / 24);
    while (weekdayOf(d) != 1) d -= days(1);
    out.insert(d);
  }
  addFixed(out, sys_days(date::year(y) / 7 / 1));
  out.insert(nthMonday(y, 8, 1));
  out.insert(nthMonday(y, 9, 1));
  out.insert(nthMonday(y, 10, 2));
  if (y >= 2021) addFixed(out, sys_days(date::year(y) / 9 / 30));
  addFixed(out, sys_days(date::year(y) / 11 / 11));
  addFixed(out, sys_days(date::year(y) / 12 / 25));
  // Boxing Day: Saturday +2, Sunday +2, Monday +1.
  {
    const sys_days d = sys_days(date::year(y) / 12 / 26);
    out.insert(d);
    const unsigned wd = weekdayOf(d);
    if (wd == 6 || wd == 0) out.insert(d + days(2));
    if (wd == 1) out.insert(d + days(1));
  }
  return out;
}

}  // namespace

bool isCanadianHoliday(int year, unsigned month, unsigned day) {
  const year_month_day ymd{date::year(year), date::month(month), date::day(day)};
  if (!ymd.ok()) return false;
  const sys_days d(ymd);
  // An observed date can fall into the next year (a December 31 shift never does, but stay general).
  return holidaysOfYear(year).contains(d) || holidaysOfYear(year - 1).contains(d);
}

int holidaysInMonth(int year, unsigned month) {
  int n = 0;
  const std::set<sys_days> hol = [&] {
    auto a = holidaysOfYear(year);
    auto b = holidaysOfYear(year - 1);
    a.insert(b.begin(), b.end());
    return a;
  }();
  for (sys_days d = sys_days(date::year(year) / month / 1);
       year_month_day(d).month() == date::month(month) && year_month_day(d).year() == date::year(year); d += days(1)) {
    if (hol.contains(d)) ++n;
  }
  return n;
}

}  // namespace forecasting
