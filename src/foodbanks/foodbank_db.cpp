// Reads of the `foodbank` table and the membership flags the accounts layer sets.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "database/database.h"
#include "foodbanks/foodbank.h"

namespace foodbanks {

// Every query that returns FoodBank records starts with this, and scanFoodBank reads its columns.
constexpr std::string_view kSelectFoodBank =
    "SELECT id, Name, Address, City, PostalCode, Phone, email, lat, lng FROM foodbank";

namespace {

// Reads the columns of kSelectFoodBank, in that order.
base::Status scanFoodBank(database::rowScanner& row, FoodBank& fb) {
  return row.Scan(fb.ID, fb.Name, fb.Address, fb.City, fb.PostalCode, fb.Phone, fb.Email, fb.Lat, fb.Lng);
}


base::Result<std::vector<FoodBank>> readFoodBanks(std::string_view sql) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql);
  if (!rows) return base::Fail(rows.error());
  std::vector<FoodBank> out;
  while (rows->Next()) {
    FoodBank fb;
    if (auto st = scanFoodBank(*rows, fb); !st) return base::Fail(st.error());
    out.push_back(std::move(fb));
  }
  return out;
}

}  // namespace

const std::string kSelectFoodbankByID = std::string(kSelectFoodBank) + " WHERE id = ?";

base::Result<FoodBank> getFoodbankFromDBByID([[maybe_unused]] const logging::Context& ctx, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  FoodBank fb;
  auto row = (*db)->QueryRow(kSelectFoodbankByID, fbID);
  if (auto st = scanFoodBank(row, fb); !st) return base::Fail(st.error());
  return fb;
}

const std::string kSelectAllFoodbanks = std::string(kSelectFoodBank) + " ORDER BY id";
const std::string kSelectActiveFoodbanks = std::string(kSelectFoodBank) + " WHERE active > 0 ORDER BY id";

base::Result<std::vector<FoodBank>> getAllFoodbanks_DB(bool activeOnly) {
  return readFoodBanks(activeOnly ? kSelectActiveFoodbanks : kSelectAllFoodbanks);
}

constexpr std::string_view kCountApprovedMembership =
    "SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ? AND aproved = 1 AND pending = 0";

base::Result<bool> isApprovedMember_DB(int64_t volunteerID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountApprovedMembership, volunteerID, fbID).Scan(n); !st) {
    return base::Fail(st.error());
  }
  return n > 0;
}

constexpr std::string_view kUpdateAdminStatus =
    "UPDATE volunteer_foodbanks SET isAdmin = ? WHERE volunteerID = ? AND foodbankID = ?";

base::Status updateVolunteerAdminStatus(int64_t volunteerID, int64_t fbID, int64_t isAdmin, database::Tx* tx) {
  std::optional<database::Tx> own;
  if (tx == nullptr) {
    auto begun = database::GetTx();
    if (!begun) return base::Fail(begun.error());
    own.emplace(std::move(*begun));
    tx = &*own;
  }
  // The own transaction rolls back as it goes out of scope.
  if (auto res = tx->Exec(kUpdateAdminStatus, isAdmin, volunteerID, fbID); !res) return base::Fail(res.error());
  if (own) return own->Commit();
  return {};
}

double greatCircleDistanceKm(double lat1, double lng1, double lat2, double lng2) {
  constexpr double kEarthRadiusKm = 6371.0;
  constexpr double kRad = std::numbers::pi / 180.0;
  const double dLat = (lat2 - lat1) * kRad;
  const double dLng = (lng2 - lng1) * kRad;
  // Haversine: well conditioned for the short distances the searches use.
  const double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dLng / 2) * std::sin(dLng / 2);
  return 2 * kEarthRadiusKm * std::asin(std::sqrt(std::min(1.0, a)));
}

std::vector<FoodBank> getFoodbanksWithinDistance(const std::vector<FoodBank>& banks, double lat, double lng,
                                                 double distanceKm) {
  std::vector<FoodBank> out;
  for (const auto& fb : banks) {
    if (greatCircleDistanceKm(lat, lng, fb.Lat, fb.Lng) <= distanceKm) out.push_back(fb);
  }
  return out;
}

}  // namespace foodbanks
