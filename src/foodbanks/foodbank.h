#pragma once
// The tenant record, its cached read, its calendar in the food bank's zone, its opening hours, the
// storage of memberships, and the food-bank steps of the tenant chain.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "core/geocoding.h"
#include "core/request_state.h"
#include "observability/logging/logging.h"

namespace database {
class Tx;
class querier;
}  // namespace database
namespace date {
class time_zone;
}  // namespace date
namespace http {
class Context;
}
namespace metrics {
class Counter;
}

namespace foodbanks {

inline constexpr int64_t RESET_MODE_MONTHLY = 0;
inline constexpr int64_t RESET_MODE_INTERVAL = 1;
inline constexpr double kDefaultKgPerMeal = 0.544;
// No meal weighs a tonne: a larger kilograms-per-meal is a slip or a probe, and every meal figure
// divided by it would be meaningless. A new food bank's body past it is refused as unreadable.
inline constexpr double kMaxKgPerMeal = 1000;
inline constexpr std::chrono::seconds kFoodbankCacheTTL{600};

// One instant of today's calendar in the food bank's zone.
enum KEY_TIME : int {
  TIME_END_OF_MONTH = 1,
  TIME_BEGINNING_OF_MONTH = 2,
  TIME_END_OF_DAY = 3,
  TIME_BEGINNING_OF_DAY = 4,
  TIME_END_OF_YEAR = 5,
  TIME_BEGINNING_OF_YEAR = 6,
  TIME_BEGINNING_OF_LAST_MONTH = 7,
};
enum TIME_RANGE : int {
  TIME_RANGE_DAY = 1,
  TIME_RANGE_WEEK = 2,
  TIME_RANGE_MONTH = 3,
  TIME_RANGE_YEAR = 4,
};

struct TimeRange {
  base::TimePoint start;
  base::TimePoint end;
};

struct FoodBank {
  int64_t ID = 0;
  std::string Name;
  std::string Address;
  std::string City;
  int64_t CountryID = 0;     // left out of JSON when 0
  std::string Province;      // only while a new food bank is validated; never stored
  int64_t ProvinceID = 0;    // left out of JSON when 0
  std::string PostalCode;
  std::optional<std::string> Phone;
  std::string Email;
  double Lat = 0;
  double Lng = 0;
  std::optional<bool> Active;
  std::string TimeZone;  // IANA name; empty is UTC
  int64_t ResetMode = RESET_MODE_MONTHLY;
  int64_t ResetIntervalDays = 0;
  double KgPerMeal = 0;
  bool UseTieredPoints = false;
  bool MLOptIn = false;
  bool RequireMemberDOB = false;
  std::string InventoryMode;
  int64_t Status = 0;  // membership state where a list fills it; left out of JSON when 0
  int64_t ReceiptSendHour = 0;
  std::optional<std::string> ReceiptReplyTo;
  std::optional<std::string> ReceiptFooterText;
  std::optional<std::string> ReceiptSignatoryName;
  std::optional<std::string> ReceiptSignatoryTitle;
  std::string ReceiptDefaultWeightUnit = "KG";
  int64_t LowStockDigestHour = 0;
  std::optional<std::string> ReceiptCharityNumber;  // never written to JSON, so absent when cached

  int64_t GetID() const { return ID; }

  // The coordinates of "Address, City PostalCode" through core::latLngLookup.
  base::Result<core::LatLng> calculateCords() const;
  // Sets Lat and Lng from the address; on failure they stay.
  base::Status updateLatLngFromAddress();

  // Normalises the receipt settings as read from the database.
  void applyReceiptSettings();

  // Writes the core columns back and drops the cached copy.
  base::Status UpdateInDB();
  // Inserts the row (inside tx when given) and sets ID.
  base::Status saveNewFoodbankToDB(database::Tx* tx);
  base::Status Delete();

  base::Result<const date::time_zone*> GetTimezone();
  base::Result<base::TimePoint> GetKeyTimeInTimezone(int keyTime);
  base::Result<TimeRange> GetTimeRange(int timeRange);

  double EffectiveKgPerMeal() const { return KgPerMeal > 0 ? KgPerMeal : kDefaultKgPerMeal; }
  std::string LogoPath() const;

  // ---- Memberships ----
  // The creator's membership: approved, with the older admin flag.
  base::Status addNewAdmin(int64_t volunteerID, database::Tx* tx) const;
  base::Status approveVolunteer(int64_t volunteerID, bool approved, bool admin) const;
  base::Result<bool> DoesVolunteerBelongToFB(int64_t volunteerID) const;

  // Memo of GetTimezone; never written to JSON, so a record decoded from the cache starts without it.
  const date::time_zone* timeZone = nullptr;
};

void to_json(nlohmann::ordered_json& j, const FoodBank& fb);
void from_json(const nlohmann::ordered_json& j, FoodBank& fb);

// The Redis copy of one food bank.
std::string foodbankCacheKey(int64_t fbID);
// The lookup counter "foodbank.cache.lookups", made on first use; null when making it failed.
const metrics::Counter* getFoodbankCacheCounter();

// The record through its Redis copy (600 s), else the read pool; database::ErrNoRows when there is
// no such food bank. Every call gives a record of its own.
base::Result<FoodBank> getFoodbankFromDBByID(const logging::Context& ctx, int64_t fbID);
// Every food bank, or only those in service (active > 0), straight from the database.
base::Result<std::vector<FoodBank>> getAllFoodbanks_DB(bool activeOnly);
// Writes only the coordinates of one food bank and drops its cached copy.
base::Status updateFoodbankLatLng_DB(int64_t fbID, double lat, double lng);
// Locks the food bank's row in tx, as the first statement of a write that replaces or diffs rows
// the food bank owns, so that two such writes of one food bank follow each other and the later one
// reads what the earlier one committed. A missing food bank locks nothing.
base::Status lockFoodbankRow_TX(database::Tx& tx, int64_t fbID);

// ---- Opening hours and homepage values ----
struct FoodbankAvailability {
  int64_t DayOfWeek = 0;
  int64_t OpenHour = 0;
  int64_t OpenMinute = 0;
  int64_t CloseHour = 0;
  int64_t CloseMinute = 0;
  std::string GetId() const;
  std::string String() const { return GetId(); }
};
void to_json(nlohmann::ordered_json& j, const FoodbankAvailability& a);
void from_json(const nlohmann::ordered_json& j, FoodbankAvailability& a);

struct FoodbankHomepageStaticValues {
  std::string MissionStatement;
  std::vector<FoodbankAvailability> Availability;
  std::string ImagePath;  // never written to JSON
};
void to_json(nlohmann::ordered_json& j, const FoodbankHomepageStaticValues& v);
void from_json(const nlohmann::ordered_json& j, FoodbankHomepageStaticValues& v);

base::Result<std::vector<FoodbankAvailability>> getFoodbankAvailibility_DB(int64_t fbID, database::Tx* tx);
// database::ErrNoRows when the food bank has no homepage row.
base::Result<FoodbankHomepageStaticValues> GetFoodbankHomepageStaticValues_DB(int64_t fbID);
base::Status UpdateFoodbankHomepageStaticValues_DB(int64_t fbID, const FoodbankHomepageStaticValues& values,
                                                   database::Tx* tx);

// ---- Memberships ----
// A sign-up: a waiting membership. A repeated sign-up adds no second row; a refused one waits again.
base::Status signupVolunteerToFoodbank_DB(int64_t volunteerID, int64_t fbID);
// Deletes the membership of volunteerID at fbID and records who did it. Inside tx it neither
// commits nor rolls back; without one it runs in a transaction of its own.
base::Status removeVolunteerFromFoodbank_DB(int64_t fbID, int64_t volunteerID, int64_t actingVolunteerID,
                                            const std::string& clientIP, database::Tx* tx);
// Whether the volunteer is an approved, non-pending member of the food bank.
base::Result<bool> isApprovedMember_DB(int64_t volunteerID, int64_t fbID);
// Sets isAdmin of the membership. Inside tx it neither commits nor rolls back; without one it runs
// in a transaction of its own on the main pool.
base::Status updateVolunteerAdminStatus(int64_t volunteerID, int64_t fbID, int64_t isAdmin, database::Tx* tx);

// Great-circle distance in kilometres between two points given in decimal degrees.
double greatCircleDistanceKm(double lat1, double lng1, double lat2, double lng2);
// The food banks of the list within distanceKm of the point, in the order of the list.
std::vector<FoodBank> getFoodbanksWithinDistance(const std::vector<FoodBank>& banks, double lat, double lng,
                                                 double distanceKm);

// The JSON error body of the food-bank screens.
// The food bank a roster invitation or a partner migration names does not exist. Named by the
// partner subsystem; declared with the food-bank record so that both it and the invitations reach it.
inline const base::Error ErrAgencyMigrationTargetNotFound{"target foodbank not found", "partners.target_not_found"};

struct FoodbankError {
  std::string ErrorMessage;
  base::TimePoint Time;
};
void to_json(nlohmann::ordered_json& j, const FoodbankError& e);
FoodbankError NewFoodbankError(const base::Error& err);

// ---- Request side ---------------------------------------------------------------------------------
// Middlewares of the tenant chain and the food-bank routes; every refusal is a bare status.
void VerifyFBIDExists_HTTP(http::Context& c);
// The request's food bank as VerifyFBIDExists_HTTP read it at the start of the request, or, on a
// route without that step or for another food bank, read now.
base::Result<FoodBank> getRequestFoodbank(const http::Context& c, int64_t fbID);
void VerifyTargetVolunteerBelongsToFB_HTTP(http::Context& c);

}  // namespace foodbanks
