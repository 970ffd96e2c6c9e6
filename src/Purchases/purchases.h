#pragma once
// Purchase receipts: the records, their tables, the parsing queue in Redis (the outside parser takes
// ids from the to-process list into the in-flight list and leaves its reading under
// "foodbank:parsedReceipt:<id>"), the pictures in the application bucket, the heartbeat and the
// price history. Reads go to the read pool, writes to the main pool.
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "AWSHelpers/s3_helper.h"
#include "Purchases/decimal.h"
#include "base/error.h"
#include "core/redis.h"

namespace database {
class Tx;
}

namespace Purchases {

// The purchases package's Redis client, set by start-up before the listeners open.
void SetRedisClient(std::shared_ptr<core::RedisClient> client);

inline constexpr std::string_view kReceiptsToProcessKey = "foodbank:receiptsToProcess{receiptRootKey}";
inline constexpr std::string_view kReceiptsInFlightKey = "foodbank:receiptsInFlight{receiptRootKey}";
std::string parsedReceiptKey(int64_t receiptID);

// Processing states.
inline constexpr int kStateVerified = 0;
inline constexpr int kStateQueued = 1;
inline constexpr int kStateFailed = -1;
inline constexpr int kStateAbandoned = -3;
// A receipt in flight longer than this in state 1 has failed.
inline constexpr int64_t kProcessingTimeoutSeconds = 1200;

// An optional text or 64-bit integer: the value, or null (NULL in the database) when absent.
using JSONNullString = std::optional<std::string>;
using JSONNullInt64 = std::optional<int64_t>;

struct PurchasedItem {
  int64_t ID = 0;
  int64_t ReceiptID = 0;
  int64_t ItemID = 0;
  int64_t Qty = 0;
  Decimal UnitPrice;
  Decimal TotalPrice;
};
void to_json(nlohmann::ordered_json& j, const PurchasedItem& p);
void from_json(const nlohmann::ordered_json& j, PurchasedItem& p);

struct ReceiptPayment {
  int64_t ID = 0;
  int64_t Type = 0;
  int64_t FoodBankID = 0;
  std::optional<int64_t> ReceiptID;
  std::string PaymentDetails;
  double Amount = 0;
};
void to_json(nlohmann::ordered_json& j, const ReceiptPayment& p);
void from_json(const nlohmann::ordered_json& j, ReceiptPayment& p);

struct Receipt {
  int64_t ID = 0;
  int64_t StoreID = 0;
  int64_t FoodBankID = 0;
  int64_t PurchaseDate = 0;
  Decimal TotalCost;
  Decimal Tax;
  Decimal PreTaxTotalCost;
  std::string ImagePath;
  int ProcessingState = 0;
  int64_t CurrencyID = 0;
  bool AutoProcessed = false;
  std::string ParsedDetails;
  int64_t LastUpdateUnix = 0;
  std::vector<PurchasedItem> Items;
  std::vector<ReceiptPayment> Payments;
  int64_t UserID = 0;
};
void to_json(nlohmann::ordered_json& j, const Receipt& r);
void from_json(const nlohmann::ordered_json& j, Receipt& r);

struct Stores {
  int64_t ID = 0;
  std::string Name;
  JSONNullString PriceScraper;
  JSONNullInt64 FbId;
  bool IsGlobal() const { return !FbId; }
};
void to_json(nlohmann::ordered_json& j, const Stores& s);
void from_json(const nlohmann::ordered_json& j, Stores& s);

struct Currency {
  int64_t ID = 0;
  std::string ShortName;
  std::string LongName;
};
void to_json(nlohmann::ordered_json& j, const Currency& c);

struct ParsedReceiptItem {
  std::string RawText;
  int64_t EstimatedQty = 0;
  int64_t EstimatedItem = 0;
  Decimal EstimatedCost;
  Decimal EstimatedTotal;
};
struct GiftCardPayment {
  std::string CardNumber;
  double Amount = 0;
  std::string Name;
};
struct ParsedReceipt {
  int64_t ReceiptID = 0;
  std::string RawStore;
  int64_t EstimatedStore = 0;
  std::optional<Stores> Store;
  float StoreConfidence = 0;
  int64_t EstimatedPurchaseDate = 0;
  float DateConfidence = 0;
  std::vector<ParsedReceiptItem> Items;
  Decimal EstimatedTotalCost;
  float TotalConfidence = 0;
  Decimal EstimatedTax;
  float TaxConfidence = 0;
  Decimal EstimatedPreTaxTotal;
  float PreTaxConfidence = 0;
  int64_t EstimatedCurrency = 0;
  float CurrencyConfidence = 0;
  std::vector<GiftCardPayment> GiftCardPayments;
};
void to_json(nlohmann::ordered_json& j, const ParsedReceiptItem& p);
void from_json(const nlohmann::ordered_json& j, ParsedReceiptItem& p);
void to_json(nlohmann::ordered_json& j, const GiftCardPayment& p);
void from_json(const nlohmann::ordered_json& j, GiftCardPayment& p);
void to_json(nlohmann::ordered_json& j, const ParsedReceipt& p);
void from_json(const nlohmann::ordered_json& j, ParsedReceipt& p);

// ---- Storage ----
// One transaction (the caller's, or an own one): the receipt row, then its lines and payments.
base::Status Save(Receipt& r, database::Tx* tx = nullptr);
base::Status Save(PurchasedItem& p, database::Tx* tx = nullptr);
base::Status Save(ReceiptPayment& p, database::Tx* tx = nullptr);
// Takes the receipt row's lock in tx, so that writers of its lines follow one another.
base::Status lockReceipt(int64_t receiptID, database::Tx& tx);
// Removes the receipt's stored lines (a repeated verification replaces them); in tx after
// lockReceipt, which keeps other writers of the lines out meanwhile.
base::Status deleteItemsOfReceipt(int64_t receiptID, database::Tx& tx);
base::Status LoadItems(Receipt& r, database::Tx* tx = nullptr);
base::Status LoadPayments(Receipt& r, database::Tx* tx = nullptr);
// The row with its lines and payments; database::ErrNoRows when missing.
base::Result<Receipt> LoadReceiptByID(int64_t id);
base::Result<std::vector<Receipt>> GetAllReceiptsForFoodBank(int64_t foodbankID);
base::Result<std::vector<Currency>> GetAllCurrencies();
// True when the store is the food bank's own or shared (fbID NULL or 0).
base::Result<bool> VerifyStoreBelongsToFB(int64_t storeID, int64_t foodbankID);
// True when the store is another food bank's own (a store that does not exist is no one's).
base::Result<bool> storeOfAnotherFoodBank(int64_t storeID, int64_t foodbankID);
// The first line whose item is not a live item of the food bank (another food bank's, deleted or
// missing), or none. Read on the main pool, as is storeOfAnotherFoodBank.
base::Result<std::optional<int64_t>> firstItemNotOfFoodBank(const std::vector<PurchasedItem>& lines, int64_t foodbankID);
// Only the processing state and the last update (a failed upload marks its row).
base::Status setProcessingState(int64_t receiptID, int state);

// ---- Queue and pictures ----
// The Redis client of the queue: the one start-up handed over, else the process's (null without one).
std::shared_ptr<core::RedisClient> queueClient();
// LPUSH of the id onto the to-process list.
base::Status Queue(const Receipt& r);
// Streams the reader to the receipt's picture key with the content type.
base::Status uploadReceiptImage(const Receipt& r, const AWSHelpers::Reader& reader, std::string_view contentType);
// The extension kept in a picture key: a dot and 1-10 letters or digits, else nothing.
std::string pictureExtension(std::string_view fileName);
// The parser's reading; the nil error when it has written none. A decoding error comes with the
// reading as far as it was read.
core::Partial<ParsedReceipt> GetParsedReceipt(int64_t receiptID);

// Requeues receipts the parser abandoned and fails those processing for too long.
void HeartBeat();

// ---- Price history ----
struct PurchaseEvent {
  std::string Date;  // RFC 3339 in the server's zone
  int64_t ItemID = 0;
  std::string ItemName;
  std::string StoreName;
  double Price = 0;
  double PriceMin = 0;
  double PriceMax = 0;
};
void to_json(nlohmann::ordered_json& j, const PurchaseEvent& e);
// The unit price of every line of the item on the food bank's receipts between start and end.
base::Result<std::vector<PurchaseEvent>> GetPurchaseHistory(int64_t foodbankID, int64_t itemID, int64_t start,
                                                            int64_t end);
// Average, minimum and maximum per day, month or year; empty for any other grouping.
std::vector<PurchaseEvent> groupPurchaseHistory(const std::vector<PurchaseEvent>& events, std::string_view grouping,
                                                std::string_view itemName);
// Unix seconds as RFC 3339 in the server's local zone ("Z" for a zero offset).
std::string localRFC3339(int64_t unix);
// One calendar month before the instant in the server's zone, overflowing into the next month
// (31 March gives 2 or 3 March).
int64_t oneMonthBefore(int64_t unix);

}  // namespace Purchases
