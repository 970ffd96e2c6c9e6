/*
 * Declares RegisterRoutes and the handlers it binds to paths; the forward declarations suffice
 * because the types appear only as references, so including this header pulls in no HTTP code.
 */
#pragma once
// The purchase routes and their handlers.
namespace core {
struct RouteGroups;
}
namespace http {
class Context;
}

namespace Purchases {

void RegisterRoutes(core::RouteGroups& g);

void UploadReceipt_HTTP(http::Context& c);
void CreateManualReceipt_HTTP(http::Context& c);
void GetAllReceipts_HTTP(http::Context& c);
void GetReceiptByID_HTTP(http::Context& c);
void GetReceiptImage_HTTP(http::Context& c);
void GetParcedReceipt_HTTP(http::Context& c);
void SaveParsedReceipt_HTTP(http::Context& c);
void GetCurrencies_HTTP(http::Context& c);
void HandleGetItemHistory(http::Context& c);

}  // namespace Purchases
