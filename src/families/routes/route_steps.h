#pragma once
// The steps this subsystem's route groups put before their handlers.
namespace http {
class Context;
}

namespace families {

void checkPermissionManageLimitRules(http::Context& c);
void CheckPermissionManageFamilyGroups(http::Context& c);
void checkPermissionLookupFamily(http::Context& c);

// Reads the path part "famID" and lets the chain go on only for a household of the request's food
// bank (deleted ones included), whose id it stores with core::SetRequestFamilyID.
void VerifyFamilyBelongsToFoodbank_HTTP(http::Context& c);
// Lets the chain go on only when the food bank's flag "onlineOrdersEnabled" is exactly 1.
void VerifyOnlineOrdersFeatureEnabled_HTTP(http::Context& c);
// Lets the chain go on only when the request's household (core::RequestFamilyID) may order online.
void VerifyFamilyCanOrderOnline(http::Context& c);

}  // namespace families
