// The purchase routes: the receipts in the purchases group behind the feature guard, the currency
// list for any signed-in volunteer.
#include "Purchases/routes/routes.h"

#include "Purchases/routes/route_steps.h"
#include "core/route_groups.h"
#include "http/http.h"
#include "inventory/routes/route_steps.h"

namespace Purchases {

void RegisterRoutes(core::RouteGroups& g) {
  auto& p = g.purchasingGroup;
  p.POST("/upload", UploadReceipt_HTTP);
  p.POST("/create", CreateManualReceipt_HTTP);
  p.GET("/receipts", GetAllReceipts_HTTP);
  p.GET("/receipt/:receiptID", VerifyReceiptBelongsToFB_HTTP, GetReceiptByID_HTTP);
  p.GET("/receipt/:receiptID/image", VerifyReceiptBelongsToFB_HTTP, GetReceiptImage_HTTP);
  p.GET("/parsed_receipt/:receiptID", VerifyReceiptBelongsToFB_HTTP, GetParcedReceipt_HTTP);
  p.PUT("/verify/:receiptID", VerifyReceiptBelongsToFB_HTTP, SaveParsedReceipt_HTTP);
  p.GET("/item/:itmID/history", inventory::verifyItemBelongsToFB_HTTP, HandleGetItemHistory);

  g.requiresVolunteerLogin.GET("/currencies", GetCurrencies_HTTP);
}

}  // namespace Purchases
