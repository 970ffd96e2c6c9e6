#pragma once
// The steps this subsystem's route groups put before their handlers.
namespace http {
class Context;
}

namespace Purchases {

// Passes only when the food bank has "purchases" at 1; else 403.
void VerifyPurchaseModuleEnabled(http::Context& c);

}  // namespace Purchases
