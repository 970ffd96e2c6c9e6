/*
 * Reads a food bank's switches once per request and keeps them in the request context, where later
 * steps look them up without another query. LoadFeatureFlags_HTTP must therefore run earlier in
 * the chain than anything that asks for a flag; otherwise the lookup logs a warning and answers as
 * not found.
 */
#include "featureFlags/featureFlags.h"

#include <any>

#include "core/request_params.h"
#include "database/database.h"
#include "database/rows.h"
#include "observability/logging/logging.h"

namespace featureFlags {
namespace {

constexpr std::string_view kSelectFeatureFlagsForFoodBank =
    "SELECT foodbankID, name, value FROM featureFlags WHERE foodbankID = ?";


}  // namespace

base::Result<std::vector<FeatureFlag>> GetFeatureFlagsForFoodBank(int64_t foodbankID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectFeatureFlagsForFoodBank, foodbankID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<FeatureFlag> {
    FeatureFlag f;
    if (auto st = row.Scan(f.FoodBankID, f.Name, f.Value); !st) return base::Fail(st.error());
    return f;
  });
}

void LoadFeatureFlags_HTTP(http::Context& c) {
  auto flags = GetFeatureFlagsForFoodBank(core::RequestFoodbankID(c));
  // A no-rows error is taken as an empty list. Other errors end the request with 500, and since
  // Next is not called here the rest of the chain does not follow.
  if (!flags && !flags.error().Is(database::ErrNoRows.kind)) {
    FB_PLAIN("Error getting feature flags for foodbank. Error {}", flags.error().message);
    c.AbortWithStatus(500);
    return;
  }
  UseFeatureFlags_HTTP(c, flags ? std::move(*flags) : std::vector<FeatureFlag>{});
}

void UseFeatureFlags_HTTP(http::Context& c, std::vector<FeatureFlag> flags) {
  // The stored type must stay exactly std::vector<FeatureFlag>, because the any_cast in
  // getFeatureFlagsFromRequest matches no other type.
  c.Set(std::string(kFeatureFlagsKey), std::move(flags));
  c.Next();
}

std::optional<std::vector<FeatureFlag>> getFeatureFlagsFromRequest(const http::Context& c) {
  const std::any* v = c.Get(kFeatureFlagsKey);
  if (v == nullptr) {
    FB_PLAIN("WARNING, Feature Flags Not Loaded in Context.");
    return std::nullopt;
  }
  const auto* flags = std::any_cast<std::vector<FeatureFlag>>(v);
  if (flags == nullptr) {
    FB_PLAIN("WARNING, Feature Flags object is incorrect type.");
    return std::nullopt;
  }
  return *flags;
}

FeatureFlagValue GetFeatureFlagValueForRequest(const http::Context& c, std::string_view name) {
  auto flags = getFeatureFlagsFromRequest(c);
  if (!flags) return {};
  for (const auto& f : *flags) {
    // The found mark tells a flag stored with value 0 from one that is absent; both carry the
    // value 0.
    if (f.Name == name) return FeatureFlagValue{.value = f.Value, .found = true};
  }
  return {};
}

void GetAllFeatures_HTTP(http::Context& c) {
  auto flags = getFeatureFlagsFromRequest(c);
  if (!flags || flags->empty()) FB_PLAIN("WARNING, No Feature flags present.");
  // A list that was never loaded answers null, an empty one [].
  c.JSON(200, flags ? nlohmann::ordered_json(*flags) : nlohmann::ordered_json(nullptr));
}

}  // namespace featureFlags
