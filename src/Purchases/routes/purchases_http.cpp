// The receipt handlers: upload for parsing, manual entry, lists, the picture, the parser's reading,
// verification and the currency list. They log to the plain-text log, one line per message.
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "AWSHelpers/s3_client.h"
#include "AWSHelpers/s3_helper.h"
#include "Purchases/purchases.h"
#include "Purchases/routes/route_steps.h"
#include "Purchases/routes/routes.h"
#include "base/clock.h"
#include "core/request_state.h"
#include "core/uploaded_file.h"
#include "database/database.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace Purchases {

namespace {

int64_t requestVolunteerID(const http::Context& c) {
  auto id = core::RequestVolunteerID(c);
  return id ? *id : 0;
}

void abortPlain(http::Context& c, int status, std::string line) {
  logging::Plain().Print(line);
  c.AbortWithStatus(status);
}

// The receipt of the guard's id, or false after answering 500.
bool guardedReceipt(http::Context& c, Receipt& out) {
  auto id = requestReceiptID(c);
  if (!id) {
    abortPlain(c, 500, fmt::format("Error loading receipt. Error {}", id.error().message));
    return false;
  }
  auto r = LoadReceiptByID(*id);
  if (!r) {
    abortPlain(c, 500, fmt::format("Error loading receipt. Error {}", r.error().message));
    return false;
  }
  out = std::move(*r);
  return true;
}

// False after answering when a line names an item that is not one of the food bank's own live items:
// a receipt never points into another food bank's catalogue.
bool refuseForeignItems(http::Context& c, const std::vector<PurchasedItem>& lines, int64_t fbID) {
  auto foreign = firstItemNotOfFoodBank(lines, fbID);
  if (!foreign) {
    abortPlain(c, 500, fmt::format("Error checking items belong to foodbank. Error {}", foreign.error().message));
    return false;
  }
  if (*foreign) {
    abortPlain(c, 400, fmt::format("Item {} does not belong to foodbank {}", **foreign, fbID));
    return false;
  }
  return true;
}

}  // namespace

void UploadReceipt_HTTP(http::Context& c) {
  auto file = c.FormFile("receipt");
  if (!file) return abortPlain(c, 400, fmt::format("Error getting file from form. Error {}", file.error().message));
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t volID = requestVolunteerID(c);
  const int64_t now = base::NowUnix();

  Receipt r;
  r.StoreID = 1;
  r.FoodBankID = fbID;
  r.PurchaseDate = now;
  r.ImagePath = fmt::format("receipts/{}/{}/{}{}", fbID, volID, base::NowUnixMilli(), pictureExtension((*file)->fileName));
  r.ProcessingState = kStateQueued;
  r.CurrencyID = 1;
  r.AutoProcessed = false;
  r.LastUpdateUnix = now;
  r.UserID = volID;
  if (auto st = Save(r); !st) return abortPlain(c, 500, fmt::format("Error saving receipt. Error {}", st.error().message));

  // From here on the row exists: a failure marks it failed, so it does not sit queued for nothing.
  const auto failAfterSave = [&](int status, std::string line) {
    if (auto st = setProcessingState(r.ID, kStateFailed); !st) {
      FB_PLAIN("Error saving receipt. Error {}", st.error().message);
    }
    abortPlain(c, status, std::move(line));
  };
  auto reader = (*file)->Open();
  if (!reader) return failAfterSave(400, "Error opening file. Error no readable file part");
  if (auto st = uploadReceiptImage(r, reader, (*file)->headers.Value("Content-Type")); !st) {
    return failAfterSave(500, fmt::format("Error uploading receipt image. Error {}", st.error().message));
  }
  if (auto st = Queue(r); !st) {
    return failAfterSave(500, fmt::format("Error queuing receipt for processing. Error {}", st.error().message));
  }
  c.Status(202);
}

void CreateManualReceipt_HTTP(http::Context& c) {
  auto body = c.BindJSON<Receipt>();
  if (!body) return abortPlain(c, 400, fmt::format("Error binding receipt json. Error {}", body.error().message));
  const int64_t fbID = core::RequestFoodbankID(c);
  auto belongs = VerifyStoreBelongsToFB(body->StoreID, fbID);
  if (!belongs) {
    return abortPlain(c, 500, fmt::format("Error checking store belongs to foodbank. Error {}", belongs.error().message));
  }
  if (!*belongs) return abortPlain(c, 500, fmt::format("Store {} does not belong to foodbank {}", body->StoreID, fbID));
  if (!refuseForeignItems(c, body->Items, fbID)) return;
  Receipt r = std::move(*body);
  r.ID = 0;
  r.FoodBankID = fbID;
  r.UserID = requestVolunteerID(c);
  r.ProcessingState = kStateVerified;
  r.ImagePath = "none";
  r.AutoProcessed = false;
  r.LastUpdateUnix = base::NowUnix();
  // The body's lines and payments become new rows of this receipt.
  for (auto& item : r.Items) item.ID = 0;
  for (auto& pay : r.Payments) {
    pay.ID = 0;
    pay.ReceiptID.reset();
  }
  if (auto st = Save(r); !st) return abortPlain(c, 500, fmt::format("Error saving receipt. Error {}", st.error().message));
  c.Status(201);
}

void GetAllReceipts_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  FB_PLAIN("Getting receipts for foodbank {}", fbID);
  auto list = GetAllReceiptsForFoodBank(fbID);
  if (!list) return abortPlain(c, 500, fmt::format("Error getting receipts. Error {}", list.error().message));
  for (auto& r : *list) {
    if (auto st = LoadItems(r); !st) {
      return abortPlain(c, 500, fmt::format("Error loading receipt items. Error {}", st.error().message));
    }
    if (auto st = LoadPayments(r); !st) {
      return abortPlain(c, 500, fmt::format("Error loading receipt payments. Error {}", st.error().message));
    }
  }
  c.JSON(200, nlohmann::ordered_json(*list));
}

void GetReceiptByID_HTTP(http::Context& c) {
  Receipt r;
  if (!guardedReceipt(c, r)) return;
  c.JSON(200, r);
}

void GetReceiptImage_HTTP(http::Context& c) {
  Receipt r;
  if (!guardedReceipt(c, r)) return;
  auto client = AWSHelpers::GetAWSS3Client();
  if (!client) return abortPlain(c, 500, fmt::format("Error getting s3 client. Error {}", client.error().message));
  auto obj = (*client)->GetObjectWithInfo(AWSHelpers::ApplicationBucket(), r.ImagePath);
  if (!obj) {
    return abortPlain(c, 500, fmt::format("Error getting receipt image from s3. Error {}", obj.error().message));
  }
  // An uploaded picture may be any file: keep the browser from running it on our origin.
  core::setUploadedFileHeaders(c);
  if (obj->contentLength) c.Header("Content-Length", std::to_string(*obj->contentLength));
  c.Data(200, obj->contentType.empty() ? "application/octet-stream" : obj->contentType, obj->body);
}

void GetParcedReceipt_HTTP(http::Context& c) {
  auto id = requestReceiptID(c);
  if (!id) return abortPlain(c, 500, fmt::format("Error getting receipt. Error {}", id.error().message));
  auto parsed = GetParsedReceipt(*id);
  if (parsed.err) return abortPlain(c, 500, fmt::format("Error getting receipt. Error {}", parsed.err->message));
  c.JSON(200, parsed.value);
}

void SaveParsedReceipt_HTTP(http::Context& c) {
  auto body = c.BindJSON<ParsedReceipt>();
  if (!body) return abortPlain(c, 400, fmt::format("Error binding parsed receipt. Error {}", body.error().message));
  Receipt r;
  if (!guardedReceipt(c, r)) return;
  const ParsedReceipt& p = *body;
  r.LastUpdateUnix = base::NowUnix();
  r.ProcessingState = kStateVerified;
  r.CurrencyID = p.EstimatedCurrency;
  r.PurchaseDate = p.EstimatedPurchaseDate;
  r.TotalCost = p.EstimatedTotalCost;
  r.AutoProcessed = false;
  r.StoreID = p.EstimatedStore;
  r.PreTaxTotalCost = p.EstimatedPreTaxTotal;
  r.Tax = p.EstimatedTax;
  try {
    r.ParsedDetails = nlohmann::ordered_json(p).dump();
  } catch (const std::exception& e) {
    FB_PLAIN("Error marshalling parsed receipt details for receipt {}. Error {}", r.ID, e.what());
  }
  r.Items.clear();
  for (const auto& item : p.Items) {
    PurchasedItem line;
    line.ItemID = item.EstimatedItem;
    line.Qty = item.EstimatedQty;
    line.UnitPrice = item.EstimatedCost;
    line.TotalPrice = item.EstimatedTotal;
    auto product = line.UnitPrice.Times(line.Qty);
    if (!product || *product != line.TotalPrice) {
      FB_PLAIN("WARNING: Calculated cost ({}) does not equal total cost ({}) for item {}",
               product ? product->String() : std::string("out of range"), line.TotalPrice.String(), line.ItemID);
    }
    r.Items.push_back(std::move(line));
  }
  // The reading comes from the client: it may not point at another food bank's store or items (the
  // price history would show that store's name).
  auto foreignStore = storeOfAnotherFoodBank(r.StoreID, r.FoodBankID);
  if (!foreignStore) {
    return abortPlain(c, 500,
                      fmt::format("Error checking store belongs to foodbank. Error {}", foreignStore.error().message));
  }
  if (*foreignStore) {
    return abortPlain(c, 400, fmt::format("Store {} does not belong to foodbank {}", r.StoreID, r.FoodBankID));
  }
  // A line the parser matched to no item (0) names no record and is kept as read; staff may leave it.
  std::vector<PurchasedItem> named;
  std::copy_if(r.Items.begin(), r.Items.end(), std::back_inserter(named), [](const PurchasedItem& l) { return l.ItemID != 0; });
  if (!refuseForeignItems(c, named, r.FoodBankID)) return;
  // The submitted lines replace those of an earlier verification, in the same transaction. The
  // receipt's row is locked first, so that a second verification sent at once waits for this one
  // and then replaces its lines, rather than both deleting and inserting at once and deadlocking.
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    if (auto l = lockReceipt(r.ID, tx); !l) return l;
    if (auto d = deleteItemsOfReceipt(r.ID, tx); !d) return d;
    return Save(r, &tx);
  });
  if (!st) return abortPlain(c, 500, fmt::format("Error saving receipt. Error {}", st.error().message));
  c.Status(202);
}

void GetCurrencies_HTTP(http::Context& c) {
  auto list = GetAllCurrencies();
  if (!list) return abortPlain(c, 500, fmt::format("Error getting currencies. Error {}", list.error().message));
  c.JSON(200, nlohmann::ordered_json(*list));
}

}  // namespace Purchases
