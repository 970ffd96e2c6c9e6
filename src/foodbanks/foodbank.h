#pragma once
// The tenant record, its reads, and the food-bank steps of the tenant chain.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/clock.h"
#include "core/geocoding.h"
#include "observability/logging/logging.h"

namespace database {
class Tx;
}
namespace http {
class Context;
}

namespace foodbanks {

struct FoodBank {
  int64_t ID = 0;
  std::string Name;
  std::string Address;
  std::string City;
  std::string PostalCode;
  std::optional<std::string> Phone;
  std::string Email;
  double Lat = 0;
  double Lng = 0;
  int64_t Status = 0;  // membership state where a list fills it; left out of JSON when 0

  // The coordinates of "Address, City PostalCode" through core::latLngLookup.
  base::Result<core::LatLng> calculateCords() const;
};

void to_json(nlohmann::json& j, const FoodBank& fb);
void from_json(const nlohmann::json& j, FoodBank& fb);

// Deletes the membership of volunteerID at fbID and records who did it. Inside tx it neither
// commits nor rolls back; without one it runs in a transaction of its own.
base::Status removeVolunteerFromFoodbank_DB(int64_t fbID, int64_t volunteerID, int64_t actingVolunteerID,
                                            const std::string& clientIP, database::Tx* tx);

// The full record of one food bank from the read pool; database::ErrNoRows when there is none.
base::Result<FoodBank> getFoodbankFromDBByID(const logging::Context& ctx, int64_t fbID);
// Every food bank, or only those in service (active > 0).
base::Result<std::vector<FoodBank>> getAllFoodbanks_DB(bool activeOnly);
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
struct FoodbankError {
  std::string ErrorMessage;
  base::TimePoint Time;
};
void to_json(nlohmann::json& j, const FoodbankError& e);

// ---- Request side ---------------------------------------------------------------------------------
// The request's food bank ("foodbankID"), 0 when absent or of another type.
int64_t getFBIDFromRequest(const http::Context& c);

// Middlewares of the tenant chain and the food-bank routes; every refusal is a bare status.
void VerifyFBIDExists_HTTP(http::Context& c);
void VerifyTargetVolunteerBelongsToFB_HTTP(http::Context& c);
// Handler: the record of the request's food bank.
void handleGetFoodbankByID_HTTP(http::Context& c);

}  // namespace foodbanks
