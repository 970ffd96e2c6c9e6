/*
 * Guards that run ahead of the purchase handlers, plus the accessor for what the receipt guard
 * leaves behind. A guard refuses by aborting the context and passes by simply returning. The
 * receipt guard parses the path id, loads the receipt, compares its food bank with the request's
 * and only then stores the id, which requestReceiptID reads back under the same key.
 */
#include "Purchases/routes/route_steps.h"

#include <fmt/format.h>

#include "Purchases/purchases.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "database/database.h"
#include "featureFlags/featureFlags.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace Purchases {

namespace {
constexpr std::string_view kPurchasesFlag = "purchases";
constexpr std::string_view kReceiptIDKey = "receiptID";
}  // namespace

void VerifyPurchaseModuleEnabled(http::Context& c) {
  auto flag = featureFlags::GetFeatureFlagValueForRequest(c, kPurchasesFlag);
  if (!flag.found) {
    FB_PLAIN("Feature flag {} not found", kPurchasesFlag);
    c.AbortWithStatus(403);
    return;
  }
  if (flag.value != 1) {
    FB_PLAIN("Feature flag {} is not enabled", kPurchasesFlag);
    c.AbortWithStatus(403);
  }
}

void VerifyReceiptBelongsToFB_HTTP(http::Context& c) {
  const std::string text = c.Param("receiptID");
  if (text.empty()) {
    c.AbortWithStatus(400);
    return;
  }
  auto id = core::parseDecimalInt64(text);
  if (!id) {
    FB_PLAIN("Error parsing receipt id. Error {}", id.error().message);
    c.AbortWithStatus(400);
    return;
  }
  auto r = LoadReceiptByID(*id);
  if (!r) {
    // A missing row is an ordinary 404; other load errors are logged and become 500.
    if (r.error().Is(database::ErrNoRows.kind)) {
      c.AbortWithStatus(404);
      return;
    }
    FB_PLAIN("Error loading receipt. Error {}", r.error().message);
    c.AbortWithStatus(500);
    return;
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  // Answers 404 like an unknown id, so the reply does not reveal that the receipt exists
  // elsewhere.
  if (r->FoodBankID != fbID) {
    FB_PLAIN("Requested receipt {} does not belong to this foodbank ({})!", *id, fbID);
    c.AbortWithStatus(404);
    return;
  }
  c.Set(std::string(kReceiptIDKey), *id);
}

base::Result<int64_t> requestReceiptID(const http::Context& c) {
  return core::getContextObject<int64_t>(c, kReceiptIDKey);
}

}  // namespace Purchases
