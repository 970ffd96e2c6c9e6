// The `foodbank` table: the record's reads and writes, its short-lived Redis copy, and the calendar
// computed in the food bank's zone.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <unordered_map>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "core/redis.h"
#include "core/request_params.h"
#include "database/database.h"
#include "database/rows.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/read_ahead.h"
#include "observability/metrics/metrics.h"

namespace foodbanks {

// Every query that returns full FoodBank records starts with this, and scanFoodBank reads its columns.
constexpr std::string_view kSelectFoodBank =
    "SELECT id, Name, Address, City, countryID, provinceID, PostalCode, Phone, email, lat, lng, active, timezone, "
    "resetMode, resetIntervalDays, kg_per_meal, use_tiered_points, ml_opt_in, require_member_dob, inventory_mode, "
    "receipt_send_hour, receipt_reply_to, receipt_footer_text, receipt_signatory_name, receipt_signatory_title, "
    "receipt_default_weight_unit, low_stock_digest_hour, receipt_charity_number FROM foodbank";

namespace {

// Reads the columns of kSelectFoodBank, in that order.
base::Status scanFoodBank(database::rowScanner& row, FoodBank& fb) {
  // The column may be NULL, which leaves fb.Active unset; 0 becomes false and 1 becomes true.
  std::optional<int64_t> active;
  // Values are bound by position, so a column added to the select needs its field at the same
  // place here. Province and Status have no column and keep their defaults.
  auto st = row.Scan(fb.ID, fb.Name, fb.Address, fb.City, fb.CountryID, fb.ProvinceID, fb.PostalCode, fb.Phone,
                     fb.Email, fb.Lat, fb.Lng, active, fb.TimeZone, fb.ResetMode, fb.ResetIntervalDays, fb.KgPerMeal,
                     fb.UseTieredPoints, fb.MLOptIn, fb.RequireMemberDOB, fb.InventoryMode, fb.ReceiptSendHour,
                     fb.ReceiptReplyTo, fb.ReceiptFooterText, fb.ReceiptSignatoryName, fb.ReceiptSignatoryTitle,
                     fb.ReceiptDefaultWeightUnit, fb.LowStockDigestHour, fb.ReceiptCharityNumber);
  if (!st) return st;
  if (active) fb.Active = *active > 0;
  // Normalising here, in the one place that reads rows, means the Redis copy is written with the
  // normalised unit as well.
  fb.applyReceiptSettings();
  return {};
}

// Decodes a cached copy's text into out, which is fresh. Every signed-in request reads its food
// bank's copy, and decoding the JSON cost more than the rest of the record's read, so each thread
// keeps the records it decoded last with their texts: a text equal to the one kept, byte for byte,
// decodes to the same record, and any other text is decoded afresh, so a copy that changed is
// never answered from an older one.
std::optional<base::Error> decodeCachedCopy(int64_t fbID, const std::string& text, FoodBank& out) {
  struct Decoded {
    std::string text;
    FoodBank fb;
  };
  constexpr size_t kKept = 16;  // food banks a thread keeps; more start the table again
  // One table per thread needs no lock, at the price of each thread decoding a given text for
  // itself.
  thread_local std::unordered_map<int64_t, Decoded> decoded;
  if (auto it = decoded.find(fbID); it != decoded.end() && it->second.text == text) {
    // The caller gets a copy, so changes it makes to its record do not reach the kept one.
    out = it->second.fb;
    return std::nullopt;
  }
  // A text that fails to decode returns before the table is touched, so nothing half-read is kept.
  if (auto err = core::redis_detail::DecodeJSONInto(text, out)) return err;
  // The table is emptied only when a new food bank would exceed the limit: with 16 kept, a changed
  // text for one of them replaces its entry, while a seventeenth food bank clears the table and
  // becomes its only entry.
  if (decoded.size() >= kKept && !decoded.contains(fbID)) decoded.clear();
  decoded.insert_or_assign(fbID, Decoded{text, out});
  return std::nullopt;
}

}  // namespace

std::string foodbankCacheKey(int64_t fbID) { return fmt::format("foodbank:meta:{}", fbID); }

const metrics::Counter* getFoodbankCacheCounter() {
  // The static is initialised once, even with several threads calling. A failure is remembered
  // too: the message is printed once and later calls keep returning null.
  static const std::optional<metrics::Counter> counter = []() -> std::optional<metrics::Counter> {
    auto made = metrics::GetMeter("foodbank/cache")
                    .Int64Counter("foodbank.cache.lookups", "Number of foodbank cache lookups by result (hit or miss)");
    if (!made) {
      logging::Plain().Print(fmt::format("Failed to create foodbank cache counter: {}\n", made.error().message));
      return std::nullopt;
    }
    return *made;
  }();
  return counter ? &*counter : nullptr;
}

namespace {
void countLookup(std::string_view result) {
  // Without a counter the lookup simply goes uncounted, so a metrics failure does not disturb the
  // read.
  if (const auto* c = getFoodbankCacheCounter()) c->Add(1, {{"result", std::string(result)}});
}
}  // namespace

void FoodBank::applyReceiptSettings() {
  // Surrounding space and letter case are forgiven, so " lbs " becomes "LBS"; an empty or unknown
  // unit falls back to "KG".
  std::string unit = std::string(core::trimSpace(ReceiptDefaultWeightUnit));
  // The unsigned char parameter matters: toupper is undefined for the negative values a plain char
  // can hold.
  std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char ch) { return std::toupper(ch); });
  ReceiptDefaultWeightUnit = (unit == "KG" || unit == "LBS") ? unit : "KG";
}

const std::string kSelectFoodbankByID = std::string(kSelectFoodBank) + " WHERE id = ?";

// With no reply read ahead, the overload below sends the GET itself.
base::Result<FoodBank> getFoodbankFromDBByID(const logging::Context& ctx, int64_t fbID) {
  return getFoodbankFromDBByID(ctx, fbID, nullptr);
}

// Builds the command from foodbankCacheKey, so that a reply fetched with it answers for the same
// key that getFoodbankFromDBByID uses.
std::vector<std::string> foodbankCacheGet(int64_t fbID) { return {"GET", foodbankCacheKey(fbID)}; }

// Gives nothing when the path holds no readable fbID, as there is then no key to ask for.
std::optional<std::vector<std::string>> foodbankReadAhead(const http::Context& c) {
  auto fbID = core::getPathParamAsInt(c, "fbID");
  if (!fbID) return std::nullopt;
  return foodbankCacheGet(*fbID);
}

// Tries the Redis copy first, from the reply passed in or by its own GET, and falls back to the
// read pool. The reply in readAhead must be the answer to foodbankCacheGet for this same fbID,
// since its text is decoded and kept under that id without a further comparison.
base::Result<FoodBank> getFoodbankFromDBByID(const logging::Context& ctx, int64_t fbID, const core::Reply* readAhead) {
  const std::string key = foodbankCacheKey(fbID);
  auto redis = core::GetRedis();
  // Without Redis the cache is skipped on both sides: the lookup counts as a miss, even if a reply
  // was passed in, and nothing is written back.
  if (redis) {
    core::Partial<FoodBank> cached;
    if (readAhead != nullptr) {
      // The GET's reply, judged as RedisGetObject judges it.
      auto text = readAhead->AsText();
      cached.err = text ? decodeCachedCopy(fbID, *text, cached.value) : std::optional(text.error());
    } else {
      // As RedisGetObject reads it.
      auto text = core::redis_detail::GetText(key, redis);
      cached.err = text ? decodeCachedCopy(fbID, *text, cached.value) : std::optional(text.error());
    }
    // An absent key, a failed GET and a text that does not decode all end up the same way, as a
    // miss. The database read that follows then writes a new copy.
    if (cached.ok()) {
      logging::Debug(ctx, "foodbank cache hit", "foodbank_id", fbID);
      countLookup("hit");
      return std::move(cached.value);
    }
  }
  logging::Debug(ctx, "foodbank cache miss", "foodbank_id", fbID);
  countLookup("miss");

  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  FoodBank fb;
  auto row = (*db)->QueryRow(kSelectFoodbankByID, fbID);
  // A missing food bank leaves here with the scan's error, before the cache write, so absence is
  // not cached and a food bank created later is found at once.
  if (auto st = scanFoodBank(row, fb); !st) return base::Fail(st.error());
  if (redis) {
    // A failed write only costs the next request a database read.
    (void)core::RedisInsertObject(key, ctx, redis, fb, std::chrono::milliseconds::zero());
    (void)redis->Expire(key, kFoodbankCacheTTL);
  }
  return fb;
}

const std::string kSelectAllFoodbanks = std::string(kSelectFoodBank);
// Rows whose active is NULL are left out along with those at 0, because NULL > 0 is not true in
// SQL.
const std::string kSelectActiveFoodbanks = std::string(kSelectFoodBank) + " WHERE active > 0";

base::Result<std::vector<FoodBank>> getAllFoodbanks_DB(bool activeOnly) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(activeOnly ? kSelectActiveFoodbanks : kSelectAllFoodbanks);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<FoodBank> {
    FoodBank fb;
    if (auto st = scanFoodBank(row, fb); !st) return base::Fail(st.error());
    return fb;
  });
}

// A KgPerMeal of 0 or less keeps the stored weight, so a record that never filled it cannot wipe
// it. Columns outside this list, such as ml_opt_in, require_member_dob and the receipt settings,
// are not saved by this statement even when the record's fields were changed.
constexpr std::string_view kUpdateFoodbank =
    "UPDATE foodbank SET Name = ?, Address = ?, City = ?, PostalCode = ?, Phone = ?, email = ?, lat = ?, lng = ?, "
    "active = ?, countryID = ?, provinceID = ?, timezone = ?, resetMode = ?, resetIntervalDays = ?, "
    "kg_per_meal = IF(? > 0, ?, kg_per_meal), use_tiered_points = ? WHERE id = ?";

base::Status FoodBank::UpdateInDB() {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  std::optional<int64_t> active;
  // An unset Active is written back as NULL, so a row read with NULL keeps it through a read and
  // an update.
  if (Active) active = *Active ? 1 : 0;
  // The arguments follow the question marks one for one. KgPerMeal appears twice because the IF
  // uses it both as the test and as the value.
  auto res = (*db)->Exec(kUpdateFoodbank, Name, Address, City, PostalCode, Phone, Email, Lat, Lng, active, CountryID,
                         ProvinceID, TimeZone, ResetMode, ResetIntervalDays, KgPerMeal, KgPerMeal, UseTieredPoints, ID);
  // The cached copy is dropped only after the write has succeeded; dropping it earlier would let a
  // reader cache the old row again before the update.
  if (!res) return base::Fail(res.error());
  (void)core::RedisDeleteKeys({foodbankCacheKey(ID)});
  return {};
}

constexpr std::string_view kUpdateFoodbankLatLng = "UPDATE foodbank SET lat = ?, lng = ? WHERE id = ?";

// Touching two columns avoids the side effect of UpdateInDB, which writes back its whole list from
// the record in hand and could undo another request's change to the name or address.
base::Status updateFoodbankLatLng_DB(int64_t fbID, double lat, double lng) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  if (auto res = (*db)->Exec(kUpdateFoodbankLatLng, lat, lng, fbID); !res) return base::Fail(res.error());
  (void)core::RedisDeleteKeys({foodbankCacheKey(fbID)});
  return {};
}

// FOR UPDATE holds the row until the transaction ends, which is why this takes a Tx and has no
// variant without one.
constexpr std::string_view kLockFoodbankRow = "SELECT id FROM foodbank WHERE id = ? FOR UPDATE";

base::Status lockFoodbankRow_TX(database::Tx& tx, int64_t fbID) {
  int64_t locked = 0;
  auto st = tx.QueryRow(kLockFoodbankRow, fbID).Scan(locked);
  // Finding no row counts as success; other errors go back to the caller, whose write must not go
  // ahead without the lock.
  if (!st && !st.error().Is(database::ErrNoRows.kind)) return st;
  return {};
}

// The columns active and use_tiered_points are not listed, so a new row takes the table's defaults
// whatever the record holds. A KgPerMeal of 0 is stored as 0, which EffectiveKgPerMeal reads as
// 0.544.
constexpr std::string_view kInsertFoodbank =
    "INSERT INTO foodbank (Name, Address, City, PostalCode, Phone, email, lat, lng, countryID, provinceID, timezone, "
    "resetMode, resetIntervalDays, kg_per_meal) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

base::Status FoodBank::saveNewFoodbankToDB(database::Tx* tx) {
  base::Result<database::ExecResult> res;
  if (tx != nullptr) {
    res = tx->Exec(kInsertFoodbank, Name, Address, City, PostalCode, Phone, Email, Lat, Lng, CountryID, ProvinceID,
                   TimeZone, ResetMode, ResetIntervalDays, KgPerMeal);
  } else {
    auto db = database::GetDB(/*readOnly=*/false);
    if (!db) return base::Fail(db.error());
    res = (*db)->Exec(kInsertFoodbank, Name, Address, City, PostalCode, Phone, Email, Lat, Lng, CountryID, ProvinceID,
                      TimeZone, ResetMode, ResetIntervalDays, KgPerMeal);
  }
  if (!res) return base::Fail(res.error());
  // ID is set only once the insert has succeeded. Inside a caller's transaction it is set before
  // the commit, so after a rollback it names a row that does not exist.
  ID = res->lastInsertId;
  return {};
}

constexpr std::string_view kDeleteFoodbank = "DELETE FROM foodbank WHERE id = ?";

base::Status FoodBank::Delete() {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  if (auto res = tx->Exec(kDeleteFoodbank, ID); !res) return base::Fail(res.error());
  return tx->Commit();
}

// The path depends on the id alone: food bank 12 gives landingPages/logos/12.png. It is therefore
// meaningful only after the record has been saved or read.
std::string FoodBank::LogoPath() const { return fmt::format("landingPages/logos/{}.png", ID); }

// ---- Calendar ----------------------------------------------------------------------------------

base::Result<const date::time_zone*> FoodBank::GetTimezone() {
  // The memo is not tied to TimeZone: a record whose TimeZone is changed after the first call
  // keeps answering with the zone found before.
  if (timeZone != nullptr) return timeZone;
  try {
    // locate_zone throws for a name it does not know, and the catch turns that into an error
    // result. The memo then stays null, so the next call tries again.
    timeZone = date::locate_zone(TimeZone.empty() ? "UTC" : TimeZone);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("unknown time zone {}", TimeZone), "timezone");
  }
  return timeZone;
}

namespace {

using namespace std::chrono_literals;

// The end instants sit at 23:59:59 and 99 nanoseconds, which stored ranges compare against.
constexpr auto kEndOfDayOffset = 23h + 59min + 59s + 99ns;

// Converts a local time to an instant. choose::earliest picks the first of two readings when
// clocks go back, and avoids an exception when the local time is skipped. The cast cuts the result
// to the tick of base::Clock.
base::TimePoint atLocal(const date::time_zone* z, date::local_time<std::chrono::nanoseconds> lt) {
  return std::chrono::time_point_cast<base::Clock::duration>(z->to_sys(lt, date::choose::earliest));
}

// Days are widened to nanoseconds so that kEndOfDayOffset can be added without losing its last
// part.
date::local_time<std::chrono::nanoseconds> localDay(date::year_month_day ymd) {
  return date::local_time<std::chrono::nanoseconds>(date::local_days(ymd).time_since_epoch());
}

}  // namespace

// Takes today's date in the food bank's zone, builds the wanted local time from it and converts
// that back to an instant. The zone decides the date: at 02:00 UTC on 1 March, a zone five hours
// behind is still on the last day of February, so its month began on 1 February.
base::Result<base::TimePoint> FoodBank::GetKeyTimeInTimezone(int keyTime) {
  auto zone = GetTimezone();
  if (!zone) return base::Fail(zone.error());
  const date::time_zone* z = *zone;
  const auto local = z->to_local(base::Now());
  const date::year_month_day today{date::floor<date::days>(local)};
  const date::year_month firstOfMonth{today.year(), today.month()};
  switch (keyTime) {
    case TIME_END_OF_MONTH: {
      // The last day is the day before the first of the next month.
      const auto lastDay = date::local_days((firstOfMonth + date::months{1}) / 1) - date::days{1};
      // The offset is added in local time, before the conversion, so a day of 23 or 25 hours still
      // ends at 23:59:59 on the local clock. In February 2024 the step back from 1 March gives the
      // 29th.
      return atLocal(z, date::local_time<std::chrono::nanoseconds>(lastDay.time_since_epoch()) + kEndOfDayOffset);
    }
    case TIME_BEGINNING_OF_MONTH:
      return atLocal(z, localDay(firstOfMonth / 1));
    case TIME_END_OF_DAY:
      return atLocal(z, localDay(today) + kEndOfDayOffset);
    case TIME_BEGINNING_OF_DAY:
      return atLocal(z, localDay(today));
    case TIME_END_OF_YEAR:
      return atLocal(z, localDay(today.year() / 12 / 31) + kEndOfDayOffset);
    case TIME_BEGINNING_OF_YEAR:
      return atLocal(z, localDay(today.year() / 1 / 1));
    case TIME_BEGINNING_OF_LAST_MONTH:
      // Month arithmetic carries over the year: in January 2025 this is 1 December 2024.
      return atLocal(z, localDay((firstOfMonth - date::months{1}) / 1));
    default:
      return base::Fail(fmt::format("requested key time not recognized. key time: {}", keyTime));
  }
}

// Translates the range into a pair of key times and asks GetKeyTimeInTimezone for each; an unknown
// range fails before any time is computed.
base::Result<TimeRange> FoodBank::GetTimeRange(int timeRange) {
  int startKey = 0;
  int endKey = 0;
  switch (timeRange) {
    case TIME_RANGE_DAY:
    // A week begins with the keys of a single day; its start is moved back further down, once both
    // instants are known.
    case TIME_RANGE_WEEK:
      startKey = TIME_BEGINNING_OF_DAY;
      endKey = TIME_END_OF_DAY;
      break;
    case TIME_RANGE_MONTH:
      startKey = TIME_BEGINNING_OF_MONTH;
      endKey = TIME_END_OF_MONTH;
      break;
    case TIME_RANGE_YEAR:
      startKey = TIME_BEGINNING_OF_YEAR;
      endKey = TIME_END_OF_YEAR;
      break;
    default:
      return base::Fail(fmt::format("unknown time range {}", timeRange));
  }
  auto start = GetKeyTimeInTimezone(startKey);
  if (!start) return base::Fail(start.error());
  auto end = GetKeyTimeInTimezone(endKey);
  if (!end) return base::Fail(end.error());
  TimeRange out{*start, *end};
  if (timeRange == TIME_RANGE_WEEK) {
    // Seven calendar days back in the zone, not 168 hours: a daylight-saving change in between
    // still starts the range at midnight.
    const date::time_zone* z = *GetTimezone();
    const date::year_month_day day{date::floor<date::days>(z->to_local(*start))};
    // The end stays at the close of today, so on the 15th the range runs from midnight on the 8th
    // to the end of the 15th and touches eight calendar dates.
    out.start = atLocal(z, localDay(date::year_month_day{date::local_days(day) - date::days{7}}));
  }
  return out;
}

// ---- Memberships -------------------------------------------------------------------------------

constexpr std::string_view kCountApprovedMembership =
    "SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ? AND aproved = 1 AND pending = 0";

base::Result<bool> isApprovedMember_DB(int64_t volunteerID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // COUNT returns a row even when nothing matches, so someone who is not a member gives 0 and
  // false rather than a no-rows error.
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountApprovedMembership, volunteerID, fbID).Scan(n); !st) {
    return base::Fail(st.error());
  }
  return n > 0;
}

base::Result<bool> FoodBank::DoesVolunteerBelongToFB(int64_t volunteerID) const {
  return isApprovedMember_DB(volunteerID, ID);
}

constexpr std::string_view kUpdateAdminStatus =
    "UPDATE volunteer_foodbanks SET isAdmin = ? WHERE volunteerID = ? AND foodbankID = ?";

base::Status updateVolunteerAdminStatus(int64_t volunteerID, int64_t fbID, int64_t isAdmin, database::Tx* tx) {
  // In the caller's transaction, or in one of its own that rolls back on any failure.
  return database::InTx(tx, [&](database::Tx& txn) -> base::Status {
    // The number of rows changed is not examined, so a pair without a membership also ends in
    // success.
    if (auto res = txn.Exec(kUpdateAdminStatus, isAdmin, volunteerID, fbID); !res) return base::Fail(res.error());
    return {};
  });
}

// Works in radians on a sphere of 6371 km. Two points one degree of latitude apart on the same
// meridian give 6371 times 0.01745, about 111.2 km.
double greatCircleDistanceKm(double lat1, double lng1, double lat2, double lng2) {
  constexpr double kEarthRadiusKm = 6371.0;
  constexpr double kRad = std::numbers::pi / 180.0;
  const double dLat = (lat2 - lat1) * kRad;
  const double dLng = (lng2 - lng1) * kRad;
  // Haversine: well conditioned for the short distances the searches use.
  const double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dLng / 2) * std::sin(dLng / 2);
  // Rounding can lift a slightly above 1 for points on opposite sides of the globe, and asin of
  // that would be NaN; the cap prevents it.
  return 2 * kEarthRadiusKm * std::asin(std::sqrt(std::min(1.0, a)));
}

std::vector<FoodBank> getFoodbanksWithinDistance(const std::vector<FoodBank>& banks, double lat, double lng,
                                                 double distanceKm) {
  std::vector<FoodBank> out;
  for (const auto& fb : banks) {
    // The limit is inclusive. A food bank whose coordinates were left at their defaults is
    // measured from latitude 0, longitude 0.
    if (greatCircleDistanceKm(lat, lng, fb.Lat, fb.Lng) <= distanceKm) out.push_back(fb);
  }
  return out;
}

}  // namespace foodbanks
