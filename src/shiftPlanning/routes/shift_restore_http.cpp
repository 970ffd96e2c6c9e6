// The deleted-shift list and the restore of one deleted shift.
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "base/background.h"
#include "base/clock.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "shiftPlanning/routes/routes.h"
#include "shiftPlanning/routes/shift_change_email.h"
#include "shiftPlanning/routes/shift_routes_impl.h"
#include "shiftPlanning/shiftPlanning.h"
#include "shifts/routes/route_steps.h"

namespace shiftPlanning {

namespace {

// An integer query value; none when absent or empty, an error when it is not a number.
std::expected<std::optional<int64_t>, base::Error> queryInt(const http::Context& c, std::string_view name) {
  auto raw = c.Query(name);
  if (!raw || raw->empty()) return std::nullopt;
  auto v = core::getQueryStrAsInt(c, name);
  if (!v) return std::unexpected(v.error());
  return v->value;
}

// The same moment the given number of calendar months back in the zone; a day past the month's
// end runs on into the next month.
int64_t monthsBack(int64_t now, int months, const date::time_zone* zone) {
  // Works on the local calendar, not on seconds, so that the clock time survives a change of
  // offset between the two dates.
  const auto local = zone->to_local(std::chrono::sys_seconds{std::chrono::seconds{now}});
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  // Month arithmetic on a year_month carries into the year: January 2024 less 3 months is October
  // 2023.
  const auto ym = date::year_month{ymd.year(), ymd.month()} - date::months{months};
  const date::local_days first{ym / 1};
  // Counting days from the first of the month avoids an invalid date. May 31 less 3 months is
  // February 1 plus 30 days, which is March 3, or March 2 in a leap year. The last term adds the
  // time of day back.
  const auto target = first + date::days{static_cast<unsigned>(ymd.day()) - 1} + (local - day);
  return shifts::localToUnix(std::chrono::duration_cast<std::chrono::seconds>(target.time_since_epoch()), zone);
}

}  // namespace

void listDeletedShifts_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto months = queryInt(c, "months");
  // An absent value passes and becomes 3 in the query below; 0, 13 and text that is not a number
  // are refused.
  if (!months || (*months && (**months < 1 || **months > 12))) {
    return c.AbortWithStatusJSON(400, errorMessageBody("invalid_months", "months must be between 1 and 12."));
  }
  // Presence is tested on the raw parameters, so sending only one of them, or an empty "start=",
  // is refused instead of being taken as no window. Equal start and end are accepted.
  const bool hasStart = c.Query("start").has_value(), hasEnd = c.Query("end").has_value();
  std::optional<int64_t> start, end;
  if (hasStart || hasEnd) {
    auto s = queryInt(c, "start");
    auto e = queryInt(c, "end");
    if (!s || !e || !*s || !*e || **e < **s) {
      return c.AbortWithStatusJSON(
          400, errorMessageBody("invalid_window", "start and end must both be unix times, start first."));
    }
    start = *s;
    end = *e;
  }
  const int64_t now = base::NowUnix();
  // UTC stands in when the food bank cannot be loaded or has no usable zone. The list is then
  // still answered, with its cutoff reckoned in UTC.
  const date::time_zone* zone = date::locate_zone("UTC");
  if (auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID)) {
    if (auto z = fb->GetTimezone(); z && *z != nullptr) zone = *z;
  }
  auto rows = getDeletedShiftsForFoodbank_DB(fbID, monthsBack(now, static_cast<int>(months->value_or(3)), zone),
                                             start, end, now);
  if (!rows) return core::AbortLogged(c, 500, "Error listing deleted shifts", "error", rows.error());
  // Created explicitly as an array, because a default JSON value would be written as null when
  // there are no rows.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : *rows) out.push_back(r);
  c.JSON(200, out);
}

void restoreShift_HTTP(http::Context& c) {
  auto shift = shifts::getShiftFromRequest(c);
  if (!shift) return c.AbortWithStatus(500);
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  const int64_t now = base::NowUnix();
  // The outcome carries its error inside it, and its result and shift may be read only when there
  // is none. Each expected refusal gets its own status below, and whatever is left is logged as a
  // 500.
  auto out = restoreShift_DB(*shift, volunteer->ID, c.ClientIP(), now);
  if (out.error) {
    if (out.error->Is(errShiftNotDeleted.kind)) {
      return c.AbortWithStatusJSON(400, errorMessageBody("not_deleted", "This shift is not deleted."));
    }
    if (out.error->Is(kShiftSlotTakenKind)) {
      nlohmann::ordered_json body =
          errorMessageBody("slot_taken", fmt::format("Another {} shift now occupies this time.", shift->Role));
      // Gives the client the id of the shift that holds the slot, so it can point the user to it.
      body["conflict_shift_id"] = out.conflictShiftID;
      return c.AbortWithStatusJSON(409, body);
    }
    if (shifts::isNoRows(*out.error)) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error restoring shift", "error", *out.error, "shift_id", shift->ShiftID);
  }
  c.JSON(200, nlohmann::ordered_json(out.result));
  // Without reinstated signups there is nobody to tell, so no digest starts. The task works on
  // copies and uses the same instant as the restore.
  if (out.result.VolunteersReinstated > 0) {
    base::Go("shift reinstated digests", [s = *shift, restored = out.shift, now] {
      notifyShiftsReinstated(s, {restored}, now);
    });
  }
}

}  // namespace shiftPlanning
