#pragma once
// Per-food-bank integer switches that turn optional modules on or off. The program only reads them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "featureFlags/feature_flag.h"
#include "http/http.h"

namespace featureFlags {

// Request-context key of the food bank's flags.
inline constexpr std::string_view kFeatureFlagsKey = "foodBankFeatureFlags";

// The food bank's flags in the order the database returns them; no rows give an empty list.
base::Result<std::vector<FeatureFlag>> GetFeatureFlagsForFoodBank(int64_t foodbankID);

// Middleware of the tenant chain: loads the request's food bank's flags into the context.
void LoadFeatureFlags_HTTP(http::Context& c);
// What LoadFeatureFlags_HTTP does after a successful read, with flags read by another statement.
void UseFeatureFlags_HTTP(http::Context& c, std::vector<FeatureFlag> flags);

struct FeatureFlagValue {
  int value = 0;
  bool found = false;
};
// The value of the first flag of that exact name; a flag not found counts as off.
FeatureFlagValue GetFeatureFlagValueForRequest(const http::Context& c, std::string_view name);

// The flags loaded for the request; nullopt (after a warning line) when they were not loaded.
std::optional<std::vector<FeatureFlag>> getFeatureFlagsFromRequest(const http::Context& c);

// GET /api/:fbID/features
void GetAllFeatures_HTTP(http::Context& c);

}  // namespace featureFlags
