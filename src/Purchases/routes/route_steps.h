#pragma once
// The steps of the purchase routes: the feature guard of the group and the receipt guard.
#include <cstdint>

#include "base/error.h"

namespace http {
class Context;
}

namespace Purchases {

// Passes only when the food bank has "purchases" at 1; else 403.
void VerifyPurchaseModuleEnabled(http::Context& c);
// The path's "receiptID" must name a receipt of the request's food bank: 400 bad id, 404 unknown
// or another food bank's. Stores the id for the handler.
void VerifyReceiptBelongsToFB_HTTP(http::Context& c);
// The id the receipt guard stored; the errors of getContextObject otherwise.
base::Result<int64_t> requestReceiptID(const http::Context& c);

}  // namespace Purchases
