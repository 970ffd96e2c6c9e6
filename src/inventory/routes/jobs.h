#pragma once
// The daily low-stock digest: the sweep the scheduler starts, and its pure parts.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "inventory/inventory.h"

namespace date {
class time_zone;
}  // namespace date

namespace foodbanks {
struct FoodBank;
}  // namespace foodbanks

namespace inventory {

inline constexpr size_t lowStockDigestMaxRows = 20;
inline constexpr int64_t lowStockDigestLockTTL = 72000;  // seconds; the claim outlives it to the day's end

struct lowStockDigestRow {
  std::string Name;
  int64_t Current = 0;
  int64_t Threshold = 0;
  int64_t Needed = 0;
};
void to_json(nlohmann::json& j, const lowStockDigestRow& r);

struct lowStockDigestContent {
  std::vector<lowStockDigestRow> Deficit;
  int64_t DeficitCount = 0;
  std::vector<lowStockDigestRow> Low;
  int64_t LowCount = 0;
  int64_t TotalCount = 0;
  int64_t MoreCount = 0;
};

lowStockDigestContent buildLowStockDigestContent(const std::vector<LowStockItem>& rows);
// No zone: UTC.
bool shouldRunLowStockDigest(std::chrono::system_clock::time_point now, const date::time_zone* zone, int64_t hour);
std::string lowStockDigestPeriodKey(std::chrono::system_clock::time_point now, const date::time_zone* zone);
// "March 5, 2025".
std::string lowStockDigestDate(std::chrono::system_clock::time_point now, const date::time_zone* zone);
// How long the day's claim lives: to the end of the local date, plus a margin.
std::chrono::seconds lowStockDigestClaimTTL(std::chrono::system_clock::time_point now, const date::time_zone* zone);
nlohmann::json buildLowStockDigestContext(const foodbanks::FoodBank& fb, std::chrono::system_clock::time_point now,
                                          const date::time_zone* zone, const lowStockDigestContent& content);

// One pass over all active food banks; the trigger only goes into log lines.
void sweepLowStockDigests(std::string_view trigger);

}  // namespace inventory
