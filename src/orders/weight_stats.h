#pragma once
// Outgoing and donated weight over a period, bucketed by the labels the database forms in the food
// bank's zone.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orders {

struct WeightDataPoint {
  int64_t UnixTime = 0;  // the bucket's start
  double WeightKG = 0;
};
void to_json(nlohmann::ordered_json& j, const WeightDataPoint& p);

struct WeightStatsResponse {
  double TotalWeightKG = 0;
  double AvgPerPersonKG = 0;
  std::vector<WeightDataPoint> DataPoints;
  std::vector<WeightDataPoint> DonationDataPoints;
  double TotalDonationWeightKG = 0;
  double PrevPeriodWeightKG = 0;
  double WeightPerFamilyKG = 0;
  double TotalWeightYTDKG = 0;
  double KgPerMeal = 0;
};
void to_json(nlohmann::ordered_json& j, const WeightStatsResponse& r);

// Two decimals, halves away from zero.
double roundTo2(double v);

// The bucket of a period of that many seconds: the database's date format of its label and the
// layout the label is parsed back with ("%Y-%m-%d %H:%M:%S" or "%Y-%m-%d").
struct WeightBucket {
  std::string dbFormat;
  std::string parseLayout;
};
WeightBucket weightBucketFor(int64_t durationSeconds);
// A label read as local time in the zone (UTC when the name does not load); a repeated hour
// reads as its first occurrence.
base::Result<int64_t> parseBucketLabel(std::string_view label, std::string_view layout, std::string_view zoneName);

struct outgoingBuckets {
  std::vector<WeightDataPoint> buckets;
  int64_t householdSize = 0;
};
base::Result<outgoingBuckets> GetOutgoingWeightStats_DB(int64_t start, int64_t end, int64_t fbID,
                                                       std::string_view zoneName, const WeightBucket& bucket);
struct donationBuckets {
  std::vector<WeightDataPoint> buckets;
  double total = 0;
};
base::Result<donationBuckets> GetDonationWeightBuckets_DB(int64_t start, int64_t end, int64_t fbID,
                                                         std::string_view zoneName, const WeightBucket& bucket);
// The window [start, end] cut into the pieces GetTotalOutgoingWeightForPeriod_DB reads at once:
// consecutive, both ends inclusive, covering it exactly.
std::vector<std::pair<int64_t, int64_t>> totalWeightPieces(int64_t start, int64_t end);
base::Result<double> GetTotalOutgoingWeightForPeriod_DB(int64_t start, int64_t end, int64_t fbID);
base::Result<int64_t> GetDistinctFamiliesWithOrders_DB(int64_t start, int64_t end, int64_t fbID);

}  // namespace orders
