// Great-circle distances and the distance filter of the food-bank search.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foodbanks/foodbank.h"

namespace {

// Every pair is measured in both directions, since swapping the two points must not change the
// distance.
TEST(GreatCircleDistance, KnownDistances) {
  struct Case {
    const char* name;
    double lat1, lng1, lat2, lng2, km, tolerance;
  };
  // The expected figures fit a sphere of radius 6371 km: half its circumference is about 20015.09
  // km, and a degree is 20015.09 / 180, or 111.195 km. Across the date line the longitudes differ
  // by 359 as plain numbers, yet the points are one degree apart.
  const Case cases[] = {
      {"same point", 45.4215, -75.6972, 45.4215, -75.6972, 0, 1e-9},
      {"one degree of latitude", 10, 20, 11, 20, 111.195, 0.01},
      {"Paris to London", 48.8566, 2.3522, 51.5074, -0.1278, 343.56, 0.5},
      {"across the date line", 0, 179.5, 0, -179.5, 111.195, 0.01},
      {"antipodes", 0, 0, 0, 180, 20015.09, 0.1},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(foodbanks::greatCircleDistanceKm(c.lat1, c.lng1, c.lat2, c.lng2), c.km, c.tolerance) << c.name;
    EXPECT_NEAR(foodbanks::greatCircleDistanceKm(c.lat2, c.lng2, c.lat1, c.lng1), c.km, c.tolerance) << c.name;
  }
}

TEST(FoodbanksWithinDistance, KeepsTheCloseOnesInListOrder) {
  // Kilometres north of (45, -75), one degree of latitude being 111.195 km.
  auto at = [](int64_t id, double kmNorth) {
    return foodbanks::FoodBank{.ID = id, .Lat = 45 + kmNorth / 111.195, .Lng = -75};
  };
  // The list is deliberately not sorted by distance, and 9.99 and 10.02 lie just either side of
  // the 10 km limit.
  const std::vector<foodbanks::FoodBank> banks = {at(1, 30), at(2, 5), at(3, 9.99), at(4, 10.02), at(5, 0)};
  auto ids = [](const std::vector<foodbanks::FoodBank>& kept) {
    std::vector<int64_t> out;
    for (const auto& fb : kept) out.push_back(fb.ID);
    return out;
  };
  EXPECT_EQ(ids(foodbanks::getFoodbanksWithinDistance(banks, 45, -75, 10)), (std::vector<int64_t>{2, 3, 5}));
  EXPECT_EQ(ids(foodbanks::getFoodbanksWithinDistance(banks, 45, -75, 50)), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // A limit of 0 still keeps the food bank at the very point, while a negative limit keeps none.
  EXPECT_EQ(ids(foodbanks::getFoodbanksWithinDistance(banks, 45, -75, 0)), (std::vector<int64_t>{5}));
  EXPECT_TRUE(foodbanks::getFoodbanksWithinDistance(banks, 45, -75, -1).empty());
  EXPECT_TRUE(foodbanks::getFoodbanksWithinDistance({}, 45, -75, 10).empty());
}

TEST(FoodbankError, JSONBody) {
  using namespace std::chrono;
  // The quarter second prints as ".25", without a trailing zero; a whole second prints no
  // fraction.
  const base::TimePoint t = base::TimePoint{seconds{1700000000}} + milliseconds{250};
  EXPECT_EQ(nlohmann::ordered_json(foodbanks::FoodbankError{"Lat or Lng is not a number", t}),
            (nlohmann::ordered_json{{"error_message", "Lat or Lng is not a number"}, {"time", "2023-11-14T22:13:20.25Z"}}));
  EXPECT_EQ(nlohmann::ordered_json(foodbanks::FoodbankError{"x", base::TimePoint{seconds{0}}})["time"], "1970-01-01T00:00:00Z");
}

}  // namespace
