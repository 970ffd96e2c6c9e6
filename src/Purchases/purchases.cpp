/*
 * Converts receipts, their lines and payments, stores and the parser's readings to JSON and back,
 * and moves receipts through the parsing steps outside the database. The from_json functions
 * refuse a wrong shape first, then read field by field; lists go through listField, which runs the
 * element type's own from_json. Queue pushes a receipt's id to Redis, uploadReceiptImage sends its
 * picture to storage, and GetParsedReceipt later fetches the reading and decodes it with the same
 * from_json code. The Redis client and the upload client are shared by the whole process.
 */
#include "Purchases/purchases.h"

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "core/redis.h"
#include "http/bind.h"

namespace Purchases {
namespace {
// Empty until SetRedisClient runs. No mutex guards it, so the hand-over has to be finished before
// other threads reach redis().
std::shared_ptr<core::RedisClient> redisClient;

// The amount under the key, 0 when absent.
Decimal decimalField(const nlohmann::ordered_json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Decimal{};
  return it->get<Decimal>();
}

// An absent key and a JSON null both give an empty list, while any other non-array is refused
// under the field's name. The conversion calls T's from_json for each element in order, so one
// refused element fails the whole list.
template <class T>
std::vector<T> listField(const nlohmann::ordered_json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) http::refuseField(key, "must be a list");
  return it->get<std::vector<T>>();
}
}  // namespace

void SetRedisClient(std::shared_ptr<core::RedisClient> client) { redisClient = std::move(client); }

// Receipt 42 gives "foodbank:parsedReceipt:42". The parser writes under the same key, so a change
// here must be matched there.
std::string parsedReceiptKey(int64_t receiptID) { return fmt::format("foodbank:parsedReceipt:{}", receiptID); }

// ---- JSON ----

void to_json(nlohmann::ordered_json& j, const PurchasedItem& p) {
  j = nlohmann::ordered_json{{"id", p.ID},   {"receiptID", p.ReceiptID},   {"itemID", p.ItemID},
                             {"qty", p.Qty}, {"unitPrice", p.UnitPrice}, {"totalPrice", p.TotalPrice}};
}
void from_json(const nlohmann::ordered_json& j, PurchasedItem& p) {
  if (!j.is_object()) http::refuseBody("each item must be an object");
  p.ID = http::intField<int64_t>(j, "id");
  // Save(Receipt&) overwrites this with the id of the receipt being saved, so the value sent
  // matters only when a line is saved by itself.
  p.ReceiptID = http::intField<int64_t>(j, "receiptID");
  p.ItemID = http::intField<int64_t>(j, "itemID");
  p.Qty = http::intField<int64_t>(j, "qty");
  p.UnitPrice = decimalField(j, "unitPrice");
  p.TotalPrice = decimalField(j, "totalPrice");
}

void to_json(nlohmann::ordered_json& j, const ReceiptPayment& p) {
  // receiptID is written as an explicit null when the payment has none, so the key is present in
  // either case.
  j = nlohmann::ordered_json{{"id", p.ID},
                             {"type", p.Type},
                             {"foodBankID", p.FoodBankID},
                             {"receiptID", p.ReceiptID ? nlohmann::ordered_json(*p.ReceiptID) : nlohmann::ordered_json()},
                             {"payment_details", p.PaymentDetails},
                             {"amount", p.Amount}};
}
void from_json(const nlohmann::ordered_json& j, ReceiptPayment& p) {
  if (!j.is_object()) http::refuseBody("each payment must be an object");
  p.ID = http::intField<int64_t>(j, "id");
  p.Type = http::intField<int>(j, "type");
  p.FoodBankID = http::intField<int64_t>(j, "foodBankID");
  if (auto it = j.find("receiptID"); it != j.end() && !it->is_null()) p.ReceiptID = http::intValue<int64_t>(*it, "receiptID");
  p.PaymentDetails = http::textField(j, "payment_details", http::kTextColumn);
  p.Amount = http::floatField(j, "amount");
}

void to_json(nlohmann::ordered_json& j, const Receipt& r) {
  j = nlohmann::ordered_json{{"id", r.ID},
                             {"storeID", r.StoreID},
                             {"foodBankID", r.FoodBankID},
                             {"purchaseDate", r.PurchaseDate},
                             {"totalCost", r.TotalCost},
                             {"tax", r.Tax},
                             {"preTaxTotalCost", r.PreTaxTotalCost},
                             {"imagePath", r.ImagePath},
                             {"processingState", r.ProcessingState},
                             {"currencyID", r.CurrencyID},
                             {"autoProcessed", r.AutoProcessed}};
  // These three keys are left out when empty, so readers must treat a missing key as "none".
  // ParsedDetails goes out as a JSON string holding text, not as a nested object. Save turns an
  // empty value into "{}", so a receipt that has been saved does carry the key.
  if (!r.ParsedDetails.empty()) j["parsedDetails"] = r.ParsedDetails;
  if (!r.Items.empty()) j["items"] = r.Items;
  if (!r.Payments.empty()) j["payments"] = r.Payments;
  // Added last because ordered_json keeps insertion order: uploaderID follows the optional keys
  // whether or not they were written.
  j["uploaderID"] = r.UserID;
}
// LastUpdateUnix is neither read here nor written by to_json; a caller that goes on to Save has to
// set it itself, since Save stores whatever the struct holds.
void from_json(const nlohmann::ordered_json& j, Receipt& r) {
  if (!j.is_object()) http::refuseBody("a receipt must be an object");
  r.ID = http::intField<int64_t>(j, "id");
  r.StoreID = http::intField<int64_t>(j, "storeID");
  r.FoodBankID = http::intField<int64_t>(j, "foodBankID");
  r.PurchaseDate = http::intField<int64_t>(j, "purchaseDate");
  r.TotalCost = decimalField(j, "totalCost");
  r.Tax = decimalField(j, "tax");
  r.PreTaxTotalCost = decimalField(j, "preTaxTotalCost");
  r.ImagePath = http::textField(j, "imagePath", http::varchar(1024));
  r.ProcessingState = http::intField<int>(j, "processingState");
  r.CurrencyID = http::intField<int64_t>(j, "currencyID");
  r.AutoProcessed = http::boolField(j, "autoProcessed");
  // 1u << 24 is 16,777,216 bytes, far above the varchar limit used for the image path, because
  // this field holds a whole parsed document.
  r.ParsedDetails = http::textField(j, "parsedDetails", http::TextLimit{.maxBytes = 1u << 24});
  r.Items = listField<PurchasedItem>(j, "items");
  r.Payments = listField<ReceiptPayment>(j, "payments");
  r.UserID = http::intField<int64_t>(j, "uploaderID");
}

void to_json(nlohmann::ordered_json& j, const Stores& s) {
  // PriceScraper is not part of the JSON in either direction. A null fbID marks a store for which
  // IsGlobal() is true.
  j = nlohmann::ordered_json{{"id", s.ID},
                             {"name", s.Name},
                             {"fbID", s.FbId ? nlohmann::ordered_json(*s.FbId) : nlohmann::ordered_json()}};
}
void from_json(const nlohmann::ordered_json& j, Stores& s) {
  if (!j.is_object()) http::refuseField("store", "must be an object");
  s.ID = http::intField<int64_t>(j, "id");
  s.Name = http::textField(j, "name", http::varchar(255));
  // Cleared first so that decoding into a reused object cannot keep an earlier owner: without fbID
  // in the input the store ends up global.
  s.FbId.reset();
  if (auto it = j.find("fbID"); it != j.end() && !it->is_null()) s.FbId = http::intValue<int64_t>(*it, "fbID");
}

void to_json(nlohmann::ordered_json& j, const Currency& c) {
  j = nlohmann::ordered_json{{"id", c.ID}, {"shortName", c.ShortName}, {"longName", c.LongName}};
}

void to_json(nlohmann::ordered_json& j, const ParsedReceiptItem& p) {
  j = nlohmann::ordered_json{{"rawText", p.RawText},
                             {"estimatedQty", p.EstimatedQty},
                             {"estimatedItem", p.EstimatedItem},
                             {"estimatedCost", p.EstimatedCost},
                             {"estimatedTotal", p.EstimatedTotal}};
}
void from_json(const nlohmann::ordered_json& j, ParsedReceiptItem& p) {
  if (!j.is_object()) http::refuseBody("each parsed item must be an object");
  p.RawText = http::textField(j, "rawText", http::kTextColumn);
  p.EstimatedQty = http::intField<int64_t>(j, "estimatedQty");
  p.EstimatedItem = http::intField<int64_t>(j, "estimatedItem");
  p.EstimatedCost = decimalField(j, "estimatedCost");
  p.EstimatedTotal = decimalField(j, "estimatedTotal");
}

void to_json(nlohmann::ordered_json& j, const GiftCardPayment& p) {
  // These keys start with a capital, unlike those of the other records. JSON lookup is
  // case-sensitive, so from_json finds them only in this spelling.
  j = nlohmann::ordered_json{{"CardNumber", p.CardNumber}, {"Amount", p.Amount}, {"Name", p.Name}};
}
void from_json(const nlohmann::ordered_json& j, GiftCardPayment& p) {
  if (!j.is_object()) http::refuseBody("each gift card payment must be an object");
  p.CardNumber = http::textField(j, "CardNumber", http::kTextColumn);
  p.Amount = http::floatField(j, "Amount");
  p.Name = http::textField(j, "Name", http::kTextColumn);
}

void to_json(nlohmann::ordered_json& j, const ParsedReceipt& p) {
  j = nlohmann::ordered_json{{"receiptID", p.ReceiptID}, {"rawStore", p.RawStore}, {"estimatedStore", p.EstimatedStore}};
  // An absent store is left out rather than written as null. The keys are assigned one by one from
  // here so that "store", when present, lands between estimatedStore and storeConfidence.
  if (p.Store) j["store"] = *p.Store;
  j["storeConfidence"] = p.StoreConfidence;
  j["estimatedPurchaseDate"] = p.EstimatedPurchaseDate;
  j["dateConfidence"] = p.DateConfidence;
  j["items"] = p.Items;
  j["estimatedTotalCost"] = p.EstimatedTotalCost;
  j["totalConfidence"] = p.TotalConfidence;
  j["estimatedTax"] = p.EstimatedTax;
  j["taxConfidence"] = p.TaxConfidence;
  j["estimatedPreTaxTotal"] = p.EstimatedPreTaxTotal;
  j["preTaxConfidence"] = p.PreTaxConfidence;
  j["estimatedCurrency"] = p.EstimatedCurrency;
  j["currencyConfidence"] = p.CurrencyConfidence;
  j["giftCardPayments"] = p.GiftCardPayments;
}
void from_json(const nlohmann::ordered_json& j, ParsedReceipt& p) {
  if (!j.is_object()) http::refuseBody("a parsed receipt must be an object");
  p.ReceiptID = http::intField<int64_t>(j, "receiptID");
  p.RawStore = http::textField(j, "rawStore", http::kTextColumn);
  p.EstimatedStore = http::intField<int64_t>(j, "estimatedStore");
  p.Store.reset();
  // Leaves Store empty for a missing or null key; otherwise the Stores from_json above decodes it
  // and refuses anything but an object.
  if (auto it = j.find("store"); it != j.end() && !it->is_null()) p.Store = it->get<Stores>();
  p.StoreConfidence = http::floatField<float>(j, "storeConfidence");
  p.EstimatedPurchaseDate = http::intField<int64_t>(j, "estimatedPurchaseDate");
  p.DateConfidence = http::floatField<float>(j, "dateConfidence");
  p.Items = listField<ParsedReceiptItem>(j, "items");
  p.EstimatedTotalCost = decimalField(j, "estimatedTotalCost");
  p.TotalConfidence = http::floatField<float>(j, "totalConfidence");
  p.EstimatedTax = decimalField(j, "estimatedTax");
  p.TaxConfidence = http::floatField<float>(j, "taxConfidence");
  p.EstimatedPreTaxTotal = decimalField(j, "estimatedPreTaxTotal");
  p.PreTaxConfidence = http::floatField<float>(j, "preTaxConfidence");
  p.EstimatedCurrency = http::intField<int64_t>(j, "estimatedCurrency");
  p.CurrencyConfidence = http::floatField<float>(j, "currencyConfidence");
  p.GiftCardPayments = listField<GiftCardPayment>(j, "giftCardPayments");
}

// ---- Queue and pictures ----

namespace {
// The client the queue uses: the one start-up handed over, else the process's.
std::shared_ptr<core::RedisClient> redis() { return redisClient ? redisClient : core::GetRedis(); }
}  // namespace

// Gives other source files the choice made by redis(). It is made anew on each call, so callers
// must be ready for null each time.
std::shared_ptr<core::RedisClient> queueClient() { return redis(); }

// Only the id is used, so a new receipt must go through Save first, which fills in its id. A Redis
// list keeps duplicates: queueing the same receipt twice leaves two entries.
base::Status Queue(const Receipt& r) {
  auto client = redis();
  if (!client) return base::Fail("redis client not configured", "redis");
  auto reply = client->Do({"LPUSH", std::string(kReceiptsToProcessKey), std::to_string(r.ID)});
  // Two failures are told apart: the command got no usable reply, or Redis answered and the reply
  // itself is an error. Without the second check a rejected push would pass as success.
  if (!reply) return base::Fail(reply.error());
  if (auto err = reply->Err()) return base::Fail(*err);
  return {};
}

namespace {
std::mutex uploaderMu;
std::shared_ptr<AWSHelpers::S3Client> uploader;

// The object-storage client behind picture uploads, built once per process.
base::Result<std::shared_ptr<AWSHelpers::S3Client>> getUploader() {
  std::lock_guard lock(uploaderMu);
  // Only a successful client is kept. After a failure uploader stays empty, so the next call tries
  // again. Holding the lock throughout stops two first callers from building one each.
  if (uploader) return uploader;
  auto client = AWSHelpers::GetAWSS3Client();
  if (!client) return base::Fail(client.error());
  uploader = *client;
  return uploader;
}
}  // namespace

base::Status uploadReceiptImage(const Receipt& r, const AWSHelpers::Reader& reader, std::string_view contentType) {
  // Used purely as a precondition: the upload stops here with the client's error when none can be
  // built, and the client itself is not passed on. ImagePath is the object key, so it must be set
  // before the call.
  if (auto up = getUploader(); !up) return base::Fail(up.error());
  return AWSHelpers::StreamUploadToS3(logging::Context::Background(), r.ImagePath, reader, contentType);
}

std::string pictureExtension(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = fileName.substr(dot);
  // The size includes the dot, so 2 to 11 means one to ten characters after it. "scan.jpeg" gives
  // ".jpeg", "a.tar.gz" gives ".gz", and "photo." gives nothing because only the dot is left.
  if (ext.size() < 2 || ext.size() > 11) return {};
  for (size_t i = 1; i < ext.size(); ++i) {
    // The cast is needed because isalnum is undefined for negative char values, which bytes above
    // 127 can be. A slash or space after the last dot also drops the extension.
    if (!std::isalnum(static_cast<unsigned char>(ext[i]))) return {};
  }
  return std::string(ext);
}

core::Partial<ParsedReceipt> GetParsedReceipt(int64_t receiptID) {
  core::Partial<ParsedReceipt> out;
  auto client = redis();
  if (!client) {
    out.err = base::Error("redis client not configured", "redis");
    return out;
  }
  auto text = client->Get(parsedReceiptKey(receiptID));
  if (!text) {
    // Passed on unchanged, so that callers can tell a reading not yet written from the "json"
    // error set below.
    out.err = text.error();
    return out;
  }
  try {
    auto j = nlohmann::ordered_json::parse(*text);
    // Called directly on out.value, not through get<ParsedReceipt>(), so that fields read before
    // an exception survive. If an entry of "items" is refused, everything up to dateConfidence is
    // kept, while Items and the fields after it keep their defaults.
    from_json(j, out.value);
  } catch (const std::exception& e) {
    out.err = base::Error(fmt::format("decoding parsed receipt {}: {}", receiptID, e.what()), "json");
  }
  return out;
}

}  // namespace Purchases
