// The bodies of the daily (2A) and monthly (2B) forecast requests, and how their fields are
// gathered; the answers' decoding.
#include <charconv>
#include <cmath>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/local_time.h"
#include "foodbanks/foodbank.h"
#include "forecasting/forecasting.h"
#include "inventory/inventory.h"
#include "observability/tracing/span.h"

namespace forecasting {

namespace {

constexpr std::string_view kGatherTracer = "foodbank-server";

// A JSON object written in the order its keys are added. Numbers go out as the shortest text of
// their own width, so a 32-bit value is never widened (0.1f is written 0.1).
class orderedWriter {
 public:
  // Marks the writer fresh after the colon so that the value that follows gets no comma in front
  // of it. Going through nlohmann::json quotes and escapes the key.
  void key(std::string_view k) {
    sep();
    out_ += nlohmann::json(std::string(k)).dump();
    out_ += ':';
    fresh_ = true;
  }
  void str(std::string_view v) { value(nlohmann::json(std::string(v)).dump()); }
  void i64(int64_t v) { value(std::to_string(v)); }
  void f32(float v) {
    // JSON has no NaN or infinity. The value is still appended, but the flag stays set and makes
    // done() fail, so callers need no check after each number.
    if (!std::isfinite(v)) bad_ = true;
    value(shortestFloat32(v));
  }
  void f64(double v) {
    if (!std::isfinite(v)) bad_ = true;
    value(shortestFloat64(v));
  }
  void openObject() { open('{'); }
  void closeObject() { close('}'); }
  void openArray() { open('['); }
  void closeArray() { close(']'); }
  // Moves the text out, so the writer is finished after this call. Nesting is not checked here;
  // callers must pair each open with its close.
  base::Result<std::string> done() {
    if (bad_) return base::Fail("json: unsupported value: NaN or Inf", "json");
    return std::move(out_);
  }

 private:
  // Puts a comma before an element unless it is the first in its container or directly follows a
  // key. For {"a":1,"b":2}, the writer is fresh at "a" and at both values, so the one comma lands
  // before "b".
  void sep() {
    if (!fresh_) out_ += ',';
    fresh_ = false;
  }
  void value(const std::string& text) {
    sep();
    out_ += text;
  }
  void open(char c) {
    sep();
    out_ += c;
    fresh_ = true;
  }
  // A closed container counts as a written element, so whatever comes next at the outer level is
  // preceded by a comma.
  void close(char c) {
    out_ += c;
    fresh_ = false;
  }
  std::string out_;
  bool fresh_ = true;
  bool bad_ = false;
};

void writeFloats(orderedWriter& w, const std::vector<float>& v) {
  w.openArray();
  for (float f : v) w.f32(f);
  w.closeArray();
}

// Lenient reads by key: a missing key or null leaves the zero value; a wrong type is an error.
template <class T>
void readKey(const nlohmann::json& j, const char* k, T& out) {
  // A value that is not an object is treated like one without the key, so the output keeps what it
  // held. A wrong type makes get_to throw, which the decoders below turn into a "json" error.
  if (!j.is_object()) return;
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

template <class F>
void readList(const nlohmann::json& j, const char* k, F&& each) {
  if (!j.is_object()) return;
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return;
  // Thrown as nlohmann's own type error so that it takes the same path through the decoders' catch
  // as a bad scalar. A missing or null list just means no calls to each.
  if (!it->is_array()) throw nlohmann::json::type_error::create(302, fmt::format("{} is not an array", k), nullptr);
  for (const auto& e : *it) each(e);
}

std::string localDateText(date::local_days d) { return date::format("%Y-%m-%d", d); }

const date::time_zone* zoneOrUTC(const date::time_zone* z) { return z != nullptr ? z : date::locate_zone("UTC"); }

// A clock change can make local midnight occur twice or not at all. Choosing the earliest avoids
// the exception that to_sys would otherwise throw: a repeated midnight gives its first occurrence,
// a skipped one the moment of the change.
base::TimePoint localMidnight(const date::time_zone* zone, date::local_days d) {
  return date::floor<std::chrono::seconds>(zoneOrUTC(zone)->to_sys(d, date::choose::earliest));
}

// Converts to local time before flooring, so the calendar day is the zone's and not UTC's: 02:00
// UTC at an offset of -5 hours is 21:00 on the previous day.
date::local_days localDay(const date::time_zone* zone, base::TimePoint t) {
  return date::floor<date::days>(zoneOrUTC(zone)->to_local(t));
}

}  // namespace

// to_chars without a precision writes the fewest digits that read back as the same float,
// regardless of locale. The 64-byte buffer is ample for that form, which is why the returned error
// code is not examined.
std::string shortestFloat32(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Kept apart from the float version because the shortest text depends on the width: 0.1f widened
// to double would print as 0.10000000149011612.
std::string shortestFloat64(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Floor rather than truncation, so times before 1970 also fall on the day that contains them.
std::string ymdUTC(base::TimePoint t) { return date::format("%Y-%m-%d", date::floor<date::days>(t)); }

// ---- 2A ----

base::Result<std::string> Forecast2ARequest::toJSON() const {
  // Keys go out in the order of these calls. The writer method fixes each number's width: f32 for
  // fields kept as float, f64 for doubles. Switching one changes the digits sent. A non-finite
  // number anywhere in the request surfaces as an error from done().
  orderedWriter w;
  w.openObject();
  w.key("foodbank_id"), w.i64(foodbankID);
  w.key("postal_code_fsa_enc"), w.i64(postalCodeFSAEnc);
  w.key("foodbank_size_tier"), w.i64(foodbankSizeTier);
  w.key("total_weekly_hours"), w.f32(totalWeeklyHours);
  w.key("avg_volunteers"), w.f64(avgVolunteers);
  w.key("avg_families"), w.f64(avgFamilies);
  w.key("days");
  w.openArray();
  for (const auto& d : days) {
    w.openObject();
    w.key("date"), w.str(d.date);
    w.key("day_of_week"), w.i64(d.dayOfWeek);
    w.key("is_holiday"), w.i64(d.isHoliday);
    w.key("temp_high"), w.f32(d.tempHigh);
    w.key("temp_low"), w.f32(d.tempLow);
    w.key("precipitation_mm"), w.f32(d.precipitationMM);
    w.key("demand_weight_index"), w.f32(d.demandWeightIndex);
    w.key("supply_weight_index"), w.f32(d.supplyWeightIndex);
    w.key("hours_open_today"), w.f32(d.hoursOpenToday);
    w.key("days_since_last_open"), w.i64(d.daysSinceLastOpen);
    w.key("volunteer_demand_index"), w.f64(d.volunteerDemandIndex);
    w.key("families_served_index"), w.f64(d.familiesServedIndex);
    w.closeObject();
  }
  w.closeArray();
  w.key("items");
  w.openArray();
  for (const auto& it : items) {
    w.openObject();
    w.key("item_id"), w.i64(it.itemID);
    w.key("pca"), writeFloats(w, it.pca);
    w.key("current_inventory"), w.f64(it.currentInventory);
    w.key("item_volume_yesterday"), w.f32(it.itemVolumeYesterday);
    w.closeObject();
  }
  w.closeArray();
  w.closeObject();
  return w.done();
}

// Fills out as it reads and appends to its lists, so pass a fresh response. On an error it may
// already hold part of the answer and should be discarded. Missing keys are tolerated; malformed
// JSON or a wrong type is not.
base::Status decodeForecast2AResponse(const std::string& body, Forecast2AResponse& out) {
  try {
    auto j = nlohmann::json::parse(body);
    readKey(j, "foodbank_id", out.foodbankID);
    readKey(j, "model_version_2a", out.modelVersion2A);
    readList(j, "items", [&](const nlohmann::json& e) {
      Forecast2AItemResult r;
      readKey(e, "item_id", r.itemID);
      readList(e, "days", [&](const nlohmann::json& d) {
        Forecast2ADayResult day;
        readKey(d, "date", day.date);
        readKey(d, "unconstrained_demand", day.unconstrainedDemand);
        readKey(d, "projected_supply", day.projectedSupply);
        readKey(d, "available_supply", day.availableSupply);
        readKey(d, "hunger_gap", day.hungerGap);
        readKey(d, "shortfall_alert", day.shortfallAlert);
        r.days.push_back(std::move(day));
      });
      out.items.push_back(std::move(r));
    });
    readList(j, "scale_factors", [&](const nlohmann::json& e) {
      Forecast2AScaleFactor f;
      readKey(e, "date", f.date);
      readKey(e, "volunteers_needed", f.volunteersNeeded);
      readKey(e, "families_expected", f.familiesExpected);
      out.scaleFactors.push_back(std::move(f));
    });
    return {};
  } catch (const std::exception& e) {
    return base::Fail(e.what(), "json");
  }
}

base::Result<Forecast2AResponse> mlInferenceClient::Forecast2A(const Ctx& ctx, const Forecast2ARequest& req) {
  return call(ctx, "/v1/forecast/2a", req, &decodeForecast2AResponse);
}

// Sums opening spans per weekday, so two sessions on one day add up. The keys must use the
// numbering of weekdayMonday0 (Monday is 0), because build2ADays looks hours up by that number.
// Weekdays without an entry are simply missing from the map.
weekdayHours hoursOpenByDayOfWeek(const std::vector<FoodbankAvailabilityHours>& entries) {
  weekdayHours out;
  for (const auto& e : entries) {
    // Minutes become fractions of an hour: 9:30 to 17:00 is 17.0 - 9.5 = 7.5.
    float h = (static_cast<float>(e.CloseHour) + static_cast<float>(e.CloseMinute) / 60.0F) -
              (static_cast<float>(e.OpenHour) + static_cast<float>(e.OpenMinute) / 60.0F);
    // A closing time earlier than the opening time counts as zero hours, so it cannot reduce the
    // day's other sessions.
    if (h < 0) h = 0;
    out[static_cast<int>(e.DayOfWeek)] += h;
  }
  return out;
}

// The library's c_encoding has Sunday as 0. Adding 6 modulo 7 moves Monday to 0: Monday (1 + 6) %
// 7 = 0, Sunday (0 + 6) % 7 = 6.
int weekdayMonday0(base::TimePoint t, const date::time_zone* zone) {
  const date::weekday wd{localDay(zone, t)};
  return static_cast<int>((wd.c_encoding() + 6) % 7);
}

// A date without a stored row gets 1 for all four indexes, so a gap in the macro data still yields
// a usable day.
MLForecastPoint macroForDate(const macroIndexMap& m, const std::string& d) {
  auto it = m.find(d);
  if (it != m.end()) return it->second;
  return MLForecastPoint{d, 1, 1, 1, 1};
}

// Builds mlForecast2ADays consecutive local days from the day containing start. The macro and
// weather maps are looked up by YYYY-MM-DD text, so their keys must have that form.
std::vector<Forecast2ADay> build2ADays(base::TimePoint start, const date::time_zone* zone, const weekdayHours& hours,
                                       const macroIndexMap& macro,
                                       const std::map<std::string, mlWeatherDay>& weather) {
  auto hoursAt = [&](int wd) -> float {
    auto it = hours.find(wd);
    return it == hours.end() ? 0.0F : it->second;
  };
  const date::local_days first = localDay(zone, start);
  std::optional<base::TimePoint> lastOpen;
  // Seeds lastOpen from the week before the first day, using the same weekly hours. Seven days
  // cover each weekday once, so lastOpen stays empty only when no weekday has hours. Walking from
  // the oldest day to the newest leaves the most recent open day in place.
  for (int k = 7; k >= 1; --k) {
    const auto t = localMidnight(zone, first - date::days(k));
    if (hoursAt(weekdayMonday0(t, zone)) > 0) lastOpen = t;
  }
  std::vector<Forecast2ADay> out;
  out.reserve(mlForecast2ADays);
  for (int i = 0; i < mlForecast2ADays; ++i) {
    // Steps by calendar day and then finds that day's midnight. Adding 24 hours to an instant
    // would drift off midnight when the clocks change.
    const date::local_days ld = first + date::days(i);
    const base::TimePoint t = localMidnight(zone, ld);
    Forecast2ADay d;
    d.date = localDateText(ld);
    d.dayOfWeek = weekdayMonday0(t, zone);
    d.hoursOpenToday = hoursAt(static_cast<int>(d.dayOfWeek));
    // Must come before the elapsed time is computed, so that an open day counts 0 days since the
    // last opening.
    if (d.hoursOpenToday > 0) lastOpen = t;
    // Open on Mondays only and starting on a Wednesday, lastOpen is that Monday, 48 hours back,
    // giving 48 / 24 = 2. With no open weekday at all the field keeps its default.
    if (lastOpen) {
      const double elapsedHours = std::chrono::duration<double, std::ratio<3600>>(t - *lastOpen).count();
      d.daysSinceLastOpen = static_cast<int64_t>(elapsedHours / 24);
    }
    const auto m = macroForDate(macro, d.date);
    d.demandWeightIndex = static_cast<float>(m.DemandWeightIndex);
    d.supplyWeightIndex = static_cast<float>(m.SupplyWeightIndex);
    d.volunteerDemandIndex = m.VolunteerDemandIndex;
    d.familiesServedIndex = m.FamiliesServedIndex;
    // A date missing from the weather map leaves the three weather fields at their defaults.
    if (auto w = weather.find(d.date); w != weather.end()) {
      d.tempHigh = w->second.TempHigh;
      d.tempLow = w->second.TempLow;
      d.precipitationMM = w->second.PrecipitationMM;
    }
    const date::year_month_day ymd{ld};
    d.isHoliday = isCanadianHoliday(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                    static_cast<unsigned>(ymd.day()))
                      ? 1
                      : 0;
    out.push_back(std::move(d));
  }
  return out;
}

// Both limits belong to the outer tiers: 500 gives 1, 500.1 gives 2 and 2000 gives 3. A missing
// average falls in the middle tier.
int classifySizeTier(std::optional<double> avgMonthlyKG) {
  if (!avgMonthlyKG) return 2;
  if (*avgMonthlyKG <= 500) return 1;
  if (*avgMonthlyKG >= 2000) return 3;
  return 2;
}

// Collects the inputs one after another and fills the request near the end, so a failure returns
// an error and never a half-built request.
base::Result<Forecast2ARequest> gather2ARequest(const Ctx& parent, int64_t fbID) {
  auto started = tracing::Start(parent.log, kGatherTracer, "ml.gather2ARequest",
                                {.attributes = {{"foodbank.id", fbID}}});
  // Passes the new span's context on to the calls below while keeping the caller's deadline.
  Ctx ctx{started.ctx, parent.deadline};
  // Checks a finished load: its own error comes first, wrapped with what was being done and for
  // which foodbank, then an expired deadline. This stops the sequence between loads instead of
  // starting another one that is already too late.
  auto step = [&](auto&& res, std::string_view what) -> std::optional<base::Error> {
    if (!res) return res.error().Wrap(fmt::format("{} for foodbank {}: ", what, fbID));
    if (auto e = ctx.deadline.Err()) return *e;
    return std::nullopt;
  };
  if (auto e = ctx.deadline.Err()) return base::Fail(*e);
  auto fb = foodbanks::getFoodbankFromDBByID(ctx.log, fbID);
  if (!fb) return base::Fail(fb.error().Wrap(fmt::format("loading foodbank {}: ", fbID)));
  auto items = inventory::loadAllItemsForFoodbank_DB(fbID, false);
  if (auto e = step(items, "loading items")) return base::Fail(*e);
  auto tier = getFoodbankSizeTier_DB(ctx, fbID);
  if (auto e = step(tier, "computing size tier")) return base::Fail(*e);
  auto avail = foodbanks::getFoodbankAvailibility_DB(fbID, nullptr);
  if (auto e = step(avail, "loading availability")) return base::Fail(*e);
  std::vector<FoodbankAvailabilityHours> entries;
  for (const auto& a : *avail) entries.push_back({a.DayOfWeek, a.OpenHour, a.OpenMinute, a.CloseHour, a.CloseMinute});
  const weekdayHours hours = hoursOpenByDayOfWeek(entries);
  float weekly = 0;
  for (const auto& [wd, h] : hours) weekly += h;
  auto scale = getScaleAverages_DB(ctx, fbID);
  if (auto e = step(scale, "computing scale averages")) return base::Fail(*e);
  auto start = fb->GetKeyTimeInTimezone(foodbanks::TIME_BEGINNING_OF_DAY);
  if (auto e = step(start, "resolving local day")) return base::Fail(*e);
  auto zone = fb->GetTimezone();
  if (auto e = step(zone, "resolving local day")) return base::Fail(*e);
  // The day range is taken in the foodbank's own zone, matching the dates that build2ADays
  // generates from the same start. The last date asked for is the first plus mlForecast2ADays - 1,
  // because the first day counts as one of them.
  const date::local_days firstDay = localDay(*zone, *start);
  auto macro = getMacroIndexesByDate_DB(ctx, localDateText(firstDay),
                                        localDateText(firstDay + date::days(mlForecast2ADays - 1)));
  if (!macro) return base::Fail(macro.error().Wrap("loading macro indexes: "));
  // Returns a plain map rather than a result, so there is no error to check here. Days it lacks
  // are handled in build2ADays.
  const auto weather = weatherForDates(ctx, fb->Lat, fb->Lng);
  Forecast2ARequest req;
  req.days = build2ADays(*start, *zone, hours, *macro, weather);
  auto vectors = getPCAResolver().resolve(ctx, *items);
  if (auto e = step(vectors, "resolving PCA vectors")) return base::Fail(*e);
  auto lags = getItemVolumeYesterday_DB(ctx, fbID);
  if (auto e = step(lags, "loading item lags")) return base::Fail(*e);
  req.items.reserve(items->size());
  for (const auto& it : *items) {
    Forecast2AItem fi;
    fi.itemID = it.ID;
    fi.pca = (*vectors)[it.ID];
    // Sent as a weight, not a count: 12 units of 0.5 kg go out as 6.
    fi.currentInventory = static_cast<double>(it.CurrentInventory) * it.WeightKG;
    // An item with no entry for yesterday keeps the field's default.
    if (auto l = lags->find(it.ID); l != lags->end()) fi.itemVolumeYesterday = l->second;
    req.items.push_back(std::move(fi));
  }
  started.span.SetAttribute("ml.items", static_cast<int64_t>(req.items.size()));
  started.span.SetAttribute("ml.days", static_cast<int64_t>(req.days.size()));
  req.foodbankID = fbID;
  req.postalCodeFSAEnc = getFSAEncoder().encode(ctx, fb->PostalCode);
  req.foodbankSizeTier = *tier;
  req.totalWeeklyHours = weekly;
  req.avgVolunteers = scale->volunteers;
  req.avgFamilies = scale->families;
  return req;
}

// ---- 2B ----

base::Result<std::string> Forecast2BRequest::toJSON() const {
  // Three parts are optional, and their keys are left out rather than written as null: foodbank_id
  // when unset, items when the list is empty, and aggregate_baseline when unset.
  orderedWriter w;
  w.openObject();
  if (foodbankID) w.key("foodbank_id"), w.i64(*foodbankID);
  w.key("postal_code_fsa_enc"), w.i64(postalCodeFSAEnc);
  w.key("foodbank_size_tier"), w.i64(foodbankSizeTier);
  w.key("months");
  w.openArray();
  for (const auto& m : months) {
    w.openObject();
    w.key("month"), w.str(m.month);
    w.key("month_of_year"), w.i64(m.monthOfYear);
    w.key("holidays_in_month"), w.i64(m.holidaysInMonth);
    w.key("demand_weight_index"), w.f32(m.demandWeightIndex);
    w.key("supply_weight_index"), w.f32(m.supplyWeightIndex);
    w.closeObject();
  }
  w.closeArray();
  if (!items.empty()) {
    w.key("items");
    w.openArray();
    for (const auto& it : items) {
      w.openObject();
      w.key("item_id"), w.i64(it.itemID);
      w.key("pca"), writeFloats(w, it.pca);
      w.closeObject();
    }
    w.closeArray();
  }
  if (aggregateBaseline) {
    w.key("aggregate_baseline");
    w.openObject();
    w.key("avg_monthly_qty"), w.f64(aggregateBaseline->avgMonthlyQty);
    w.key("avg_monthly_weight"), w.f64(aggregateBaseline->avgMonthlyWeight);
    w.closeObject();
  }
  w.closeObject();
  return w.done();
}

namespace {

// Item months and aggregate months share one shape, so both lists in decodeForecast2BResponse are
// read through here.
Forecast2BMonthResult readMonthResult(const nlohmann::json& m) {
  Forecast2BMonthResult r;
  readKey(m, "month", r.month);
  readKey(m, "unconstrained_demand", r.unconstrainedDemand);
  readKey(m, "projected_supply", r.projectedSupply);
  readKey(m, "hunger_gap", r.hungerGap);
  readKey(m, "shortfall_alert", r.shortfallAlert);
  return r;
}

}  // namespace

// Same contract as the 2A decoder: it appends to out and may leave it partly filled on error.
// Neither items nor aggregate has to be present, and mode is passed on without being checked
// against them.
base::Status decodeForecast2BResponse(const std::string& body, Forecast2BResponse& out) {
  try {
    auto j = nlohmann::json::parse(body);
    readKey(j, "model_version_2b", out.modelVersion2B);
    readKey(j, "mode", out.mode);
    readList(j, "items", [&](const nlohmann::json& e) {
      Forecast2BItemResult r;
      readKey(e, "item_id", r.itemID);
      readList(e, "months", [&](const nlohmann::json& m) { r.months.push_back(readMonthResult(m)); });
      out.items.push_back(std::move(r));
    });
    readList(j, "aggregate", [&](const nlohmann::json& m) { out.aggregate.push_back(readMonthResult(m)); });
    return {};
  } catch (const std::exception& e) {
    return base::Fail(e.what(), "json");
  }
}

base::Result<Forecast2BResponse> mlInferenceClient::Forecast2B(const Ctx& ctx, const Forecast2BRequest& req) {
  return call(ctx, "/v1/forecast/2b", req, &decodeForecast2BResponse);
}

// Brings an out-of-range horizon to the nearest limit instead of rejecting it: 0 or a negative
// number becomes 1.
int clampHorizonMonths(int n) { return std::clamp(n, 1, mlForecast2BMaxMonths); }

// Averages over the days that have a row, not over the length of the month: if two days are
// present with demand 1.2 and 1.4, the mean is 2.6 / 2 = 1.3. A month without rows returns the
// default monthMeans, which also avoids dividing by zero.
monthMeans monthlyMacroMean(const macroIndexMap& m, int year, unsigned month) {
  double sd = 0, ss = 0;
  int count = 0;
  // Walks real dates until the month changes, so month lengths and leap years need no table.
  for (date::sys_days d = date::sys_days(date::year(year) / month / 1);
       date::year_month_day(d).month() == date::month(month); d += date::days(1)) {
    auto it = m.find(date::format("%Y-%m-%d", d));
    if (it == m.end()) continue;
    sd += it->second.DemandWeightIndex;
    ss += it->second.SupplyWeightIndex;
    ++count;
  }
  if (count == 0) return {};
  return {sd / count, ss / count};
}

// Expects a horizon of at least 1; gather2BItemLevelRequest clamps it first. The current month is
// the first of the series.
base::Result<std::vector<Forecast2BMonth>> build2BMonths(const Ctx& ctx, int horizon) {
  // The server's own local month; UTC when the machine's zone cannot be read.
  date::year_month ym;
  try {
    const auto local = base::LocalZone()->to_local(date::floor<std::chrono::seconds>(base::Now()));
    const date::year_month_day today{date::floor<date::days>(local)};
    ym = today.year() / today.month();
  } catch (const std::exception&) {
    const date::year_month_day today{date::floor<date::days>(base::Now())};
    ym = today.year() / today.month();
  }
  const date::sys_days m0 = ym / 1;
  // The last day of the final month is found as the day before the first of the month after it.
  // From November with a horizon of 3, that is 1 February minus one day, so the range runs from 1
  // November to 31 January. One query then serves every month in the loop.
  const date::sys_days last = date::sys_days((ym + date::months(horizon)) / 1) - date::days(1);
  auto macro = getMacroIndexesByDate_DB(ctx, date::format("%Y-%m-%d", m0), date::format("%Y-%m-%d", last));
  if (!macro) return base::Fail(macro.error().Wrap("loading macro indexes: "));
  std::vector<Forecast2BMonth> out;
  for (int i = 0; i < horizon; ++i) {
    // Month arithmetic on year_month carries into the next year, so November plus 2 is January of
    // the following year.
    const date::year_month m = ym + date::months(i);
    const int y = static_cast<int>(m.year());
    const unsigned mo = static_cast<unsigned>(m.month());
    const auto means = monthlyMacroMean(*macro, y, mo);
    out.push_back(Forecast2BMonth{.month = fmt::format("{:04d}-{:02d}", y, mo),
                                  .monthOfYear = mo,
                                  .holidaysInMonth = holidaysInMonth(y, mo),
                                  .demandWeightIndex = static_cast<float>(means.demand),
                                  .supplyWeightIndex = static_cast<float>(means.supply)});
  }
  return out;
}

// Leaves aggregateBaseline untouched, so an item-level request carries no baseline unless the
// caller adds one. Months and items are taken by value and moved in.
Forecast2BRequest NewForecast2BItemLevelRequest(int64_t fbID, int64_t fsa, int64_t tier,
                                                std::vector<Forecast2BMonth> months,
                                                std::vector<Forecast2BItem> items) {
  Forecast2BRequest r;
  r.foodbankID = fbID;
  r.postalCodeFSAEnc = fsa;
  r.foodbankSizeTier = tier;
  r.months = std::move(months);
  r.items = std::move(items);
  return r;
}

// Unlike gather2ARequest, this checks the deadline at two points rather than after each load. The
// span records the horizon as asked for, while the months are built from the clamped one.
base::Result<Forecast2BRequest> gather2BItemLevelRequest(const Ctx& parent, int64_t fbID, int horizonMonths) {
  auto started = tracing::Start(parent.log, kGatherTracer, "ml.gather2BItemLevelRequest",
                                {.attributes = {{"foodbank.id", fbID},
                                                {"ml.horizon_months", static_cast<int64_t>(horizonMonths)}}});
  Ctx ctx{started.ctx, parent.deadline};
  const int horizon = clampHorizonMonths(horizonMonths);
  if (auto e = ctx.deadline.Err()) return base::Fail(*e);
  auto fb = foodbanks::getFoodbankFromDBByID(ctx.log, fbID);
  if (!fb) return base::Fail(fb.error().Wrap(fmt::format("loading foodbank {}: ", fbID)));
  auto tier = getFoodbankSizeTier_DB(ctx, fbID);
  if (!tier) return base::Fail(tier.error().Wrap(fmt::format("computing size tier for foodbank {}: ", fbID)));
  auto months = build2BMonths(ctx, horizon);
  if (!months) return std::unexpected(months.error());
  if (auto e = ctx.deadline.Err()) return base::Fail(*e);
  auto items = inventory::loadAllItemsForFoodbank_DB(fbID, false);
  if (!items) return base::Fail(items.error().Wrap(fmt::format("loading items for foodbank {}: ", fbID)));
  auto vectors = getPCAResolver().resolve(ctx, *items);
  if (!vectors) return base::Fail(vectors.error().Wrap(fmt::format("resolving PCA vectors for foodbank {}: ", fbID)));
  std::vector<Forecast2BItem> list;
  list.reserve(items->size());
  // Vectors are looked up by item ID, so the list keeps the order of the loaded items whatever
  // order the resolver worked in.
  for (const auto& it : *items) list.push_back({it.ID, (*vectors)[it.ID]});
  const int64_t fsa = getFSAEncoder().encode(ctx, fb->PostalCode);
  return NewForecast2BItemLevelRequest(fbID, fsa, *tier, std::move(*months), std::move(list));
}

}  // namespace forecasting
