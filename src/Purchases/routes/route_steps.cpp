#include "Purchases/routes/route_steps.h"

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "featureFlags/featureFlags.h"
#include "http/http.h"

namespace Purchases {

void VerifyPurchaseModuleEnabled(http::Context& c) {
  auto flag = featureFlags::GetFeatureFlagValueForRequest(c, "purchases");
  if (flag.found && flag.value == 1) return;
  logging::Plain().Print(fmt::format("Purchases module is not enabled for foodbank {}\n", core::RequestFoodbankID(c)));
  c.AbortWithStatus(403);
}

}  // namespace Purchases
