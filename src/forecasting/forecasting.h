/*
 * Declares what turns a food bank's data into stored forecasts, and what reads them back. The
 * gather functions produce request structs; mlInferenceClient encodes such a request with its
 * toJSON, posts it and decodes the body into the matching response struct, and the batch functions
 * take the results on to the row structs and the replace calls. Clients, caches and encoders are
 * shared by the whole process through get accessors and carry their own mutexes. Most steps take a
 * Ctx first and report failure through base::Result or base::Status instead of throwing.
 */
#pragma once
// Demand forecasting: the inference-service client with its breaker, the weather and holiday
// inputs, item embeddings and postal-area codes, the daily (2A) and monthly (2B) requests, the
// daily batch that stores both, and the reads behind the forecast and model-quality routes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/deadline.h"
#include "base/error.h"
#include "base/fiber.h"
#include "observability/logging/logging.h"

namespace inventory {
// A declaration is enough because this header names Item only behind references and pointers. A
// source file that looks inside an Item needs the full type.
struct Item;
}
namespace date {
// Used here only as a pointer, where null stands for UTC, so the time-zone library stays out of
// this header.
class time_zone;
}
namespace AWSHelpers {
class S3Client;
}

namespace forecasting {

// What every step of a forecast carries: where it logs and traces, and how long it may still run.
struct Ctx {
  logging::Context log;
  // Code that goes out to a remote service asks Err() first, as mlArchive does ahead of each
  // storage request. The scheduled batch starts with a default-constructed deadline.
  base::Deadline deadline;
};

// ---- Inference service client ------------------------------------------------------------------

// The service is unusable at the moment (kind "ml.unavailable"). An error that wraps it keeps, as
// its code, the status of a wrapped rejection (0 when the cause was no answer at all).
inline constexpr std::string_view kForecastUnavailableText = "forecast temporarily unavailable";
inline constexpr std::string_view kForecastUnavailableKind = "ml.unavailable";
inline constexpr std::string_view kForecastClientKind = "ml.client";
base::Error ErrForecastUnavailable();
bool IsForecastUnavailable(const base::Error& e);

// An answer with a non-success status: kind "ml.client", the status as code.
struct ForecastClientError {
  int StatusCode = 0;
  std::string Message;
  base::Error AsError() const;
};
// The rejection held in err, directly or inside an unavailable error.
std::optional<ForecastClientError> findForecastClientError(const base::Error& err);

// Converts without loss to the milliseconds of mlInferenceClientOptions, as 12000.
inline constexpr std::chrono::seconds mlInferenceRequestTimeout{12};
// Counts the repeats only, so post makes at most 1 + 2 = 3 attempts for one call.
inline constexpr int mlInferenceMaxRetries = 2;
inline constexpr std::chrono::milliseconds mlInferenceRetryBaseDelay{200};
inline constexpr int mlBreakerFailureThreshold = 5;
inline constexpr std::chrono::seconds mlBreakerOpenDuration{30};
// The product is 8388608 and is computed as int before it widens to size_t, so a limit of 2048 MiB
// or more would need a size_t operand.
inline constexpr size_t maxMLResponseBytes = 8 * 1024 * 1024;

// Shared by every call of every endpoint; each operation holds mu for a few instructions.
class circuitBreaker {
 public:
  // A breaker built without arguments uses 5 failures and 30 seconds. The constructor is explicit
  // so that a bare int can't turn into a breaker unnoticed.
  explicit circuitBreaker(int failureThreshold = mlBreakerFailureThreshold,
                          std::chrono::nanoseconds openDuration = mlBreakerOpenDuration)
      : failureThreshold_(failureThreshold), openDuration_(openDuration) {}
  bool allow();
  void recordSuccess();
  void recordFailure();
  bool isOpen();
  int failures();

 private:
  // The mutex makes the breaker impossible to copy or move, and the same goes for the client that
  // holds one. Both are therefore handed out by reference.
  std::mutex mu_;
  int failures_ = 0;
  bool open_ = false;
  // Holds the clock's epoch until it is set, so by itself it doesn't tell whether the breaker has
  // opened; open_ does.
  base::TimePoint openedAt_{};
  int failureThreshold_;
  std::chrono::nanoseconds openDuration_;
};

// The address and the secret start out empty and have to be filled in by whoever builds the
// client; only the two durations have working defaults.
struct mlInferenceClientOptions {
  std::string baseURL;
  std::string secret;
  std::chrono::milliseconds requestTimeout = mlInferenceRequestTimeout;
  std::chrono::milliseconds retryBaseDelay = mlInferenceRetryBaseDelay;
};

// Names are enough for the declarations in the client class. The call template needs complete
// types only where it is instantiated, so the definitions can follow further down.
struct Forecast2ARequest;
struct Forecast2AResponse;
struct Forecast2BRequest;
struct Forecast2BResponse;
struct EmbedItemsRequest;
struct EmbedItemsResponse;

// Each layer knows less about the types than the one above: call pairs a request's encoder with an
// answer's decoder, post sees only text and runs the attempts, and doOnce makes a single exchange
// and returns its status and body. A new endpoint needs a request with toJSON and a decoder, not
// another retry loop.
class mlInferenceClient {
 public:
  explicit mlInferenceClient(mlInferenceClientOptions opts);
  base::Result<Forecast2AResponse> Forecast2A(const Ctx& ctx, const Forecast2ARequest& req);
  base::Result<Forecast2BResponse> Forecast2B(const Ctx& ctx, const Forecast2BRequest& req);
  base::Result<EmbedItemsResponse> EmbedItems(const Ctx& ctx, const EmbedItemsRequest& req);

  // One call: encode, up to 1 + maxRetries attempts with back-off, classify, decode.
  base::Status post(const Ctx& ctx, std::string_view path, const std::function<base::Result<std::string>()>& encode,
                    const std::function<base::Status(const std::string& body)>& decode);

  // One endpoint's typed call: the request's own encoding, the answer's decoder.
  template <class Answer, class Request>
  base::Result<Answer> call(const Ctx& ctx, std::string_view path, const Request& req,
                            base::Status (*decode)(const std::string& body, Answer& out)) {
    Answer out;
    // Both lambdas refer to req and out in this stack frame, so post must be done with them when
    // it returns. Storing either for later use would leave dangling references.
    auto st = post(ctx, path, [&] { return req.toJSON(); }, [&](const std::string& body) { return decode(body, out); });
    // A decoder that fails halfway may have filled part of out; returning the error here discards
    // it.
    if (!st) return std::unexpected(st.error());
    return out;
  }

  // The reference points into the client's own options and is valid as long as the client lives.
  const std::string& baseURL() const { return opts_.baseURL; }
  // Tells whether a secret is configured without giving out its value.
  bool hasSecret() const { return !opts_.secret.empty(); }
  circuitBreaker& breaker() { return breaker_; }

 private:
  struct attempt {
    // Zero is no HTTP status, so an attempt that was never filled in can't pass for a success.
    long status = 0;
    std::string body;
  };
  base::Result<attempt> doOnce(const Ctx& ctx, std::string_view path, const std::string& payload);

  mlInferenceClientOptions opts_;
  circuitBreaker breaker_;
};

// The built-in base address when ML_INFERENCE_URL is blank.
inline constexpr std::string_view kDefaultMLInferenceURL = "http://ml-inference.internal:8080";
// The process's client, built once from ML_INFERENCE_URL and ML_INTERNAL_SHARED_SECRET.
mlInferenceClient& getMLInferenceClient();
std::string parseMLErrorMessage(std::string_view body);
// Tests only: the next getMLInferenceClient builds afresh from the environment.
void resetMLInferenceClientForTest();

// ---- Weather and holidays ------------------------------------------------------------------------

inline constexpr int mlWeatherForecastDays = 14;
inline constexpr std::chrono::seconds mlWeatherHTTPTimeout{8};
inline constexpr size_t maxWeatherResponseBytes = 1024 * 1024;
inline constexpr std::string_view kDefaultWeatherBaseURL = "https://api.open-meteo.com";

// weatherForDates returns these keyed by date text, which is the form build2ADays takes them in.
struct mlWeatherDay {
  std::string Date;
  float TempHigh = 0;
  float TempLow = 0;
  float PrecipitationMM = 0;
};

class mlWeatherClient {
 public:
  base::Result<std::vector<mlWeatherDay>> getForecast(const Ctx& ctx, double lat, double lng);
  base::Result<std::vector<mlWeatherDay>> fetch(const Ctx& ctx, double lat, double lng);

 private:
  struct weatherCacheEntry {
    std::string day;
    std::vector<mlWeatherDay> days;
  };
  std::mutex mu_;
  std::map<std::string, weatherCacheEntry> cache_;
};
mlWeatherClient& getMLWeatherClient();
void resetMLWeatherClientForTest();
// Returns a plain map with no error beside it. The caller can't tell a failed lookup from days
// without data and must cope with a date that has no entry.
std::map<std::string, mlWeatherDay> weatherForDates(const Ctx& ctx, double lat, double lng);
base::Result<std::vector<mlWeatherDay>> parseOpenMeteoForecast(std::string_view body);

// The date is one of the calendar's holidays, on its actual or its observed date.
bool isCanadianHoliday(int year, unsigned month, unsigned day);
int holidaysInMonth(int year, unsigned month);

// ---- Item embeddings and postal-area codes ---------------------------------------------------------

inline constexpr int mlPCAComponents = 10;
using pcaVector = std::vector<float>;

struct EmbedItem {
  int64_t itemID = 0;
  std::string name;
};
struct EmbedItemsRequest {
  std::vector<EmbedItem> items;
  base::Result<std::string> toJSON() const;
};
struct EmbedItemResult {
  int64_t itemID = 0;
  std::vector<float> pca;
};
struct EmbedItemsResponse {
  int64_t pcaVersion = 0;
  std::vector<EmbedItemResult> items;
};
// This signature is what call expects for its decode pointer. A different parameter type, or one
// more parameter, would stop the function from matching; the other two decoders follow the same
// shape.
base::Status decodeEmbedItemsResponse(const std::string& body, EmbedItemsResponse& out);

// The cache is keyed by item name while the results are keyed by item ID, so two items with the
// same name share one cached vector. Renaming an item means a new cache key.
class pcaResolver {
 public:
  base::Result<std::map<int64_t, pcaVector>> resolve(const Ctx& ctx, const std::vector<inventory::Item>& items);
  // Returns a copy in an optional, so no reference into cache_ gets out from under the mutex.
  std::optional<pcaVector> cachedByName(const std::string& name);
  // The pointers in missing are borrowed: the items they point to must stay in place until the
  // call returns. Vectors are added to result, and with no status returned, an item that got none
  // shows only by its ID being absent.
  void fillFromEndpoint(const Ctx& ctx, const std::vector<const inventory::Item*>& missing,
                        std::map<int64_t, pcaVector>& result);
  void resetForTest();

 private:
  std::mutex mu_;
  std::map<std::string, pcaVector> cache_;
  // One number covers the whole cache. Entries carry no version of their own, so vectors from two
  // versions could not be told apart once mixed.
  int64_t pcaVersion_ = 0;
};
pcaResolver& getPCAResolver();
base::Result<std::map<int64_t, pcaVector>> getItemPCAEmbeddings_DB(const Ctx& ctx, const std::vector<int64_t>& ids);

// Also the default of postalCodeFSAEnc in both request types, so a request whose code was never
// set carries -1 and not 0, which could be taken for a code.
inline constexpr int64_t fsaUnknownCode = -1;
inline constexpr std::chrono::hours fsaReloadInterval{1};

class fsaEncoder {
 public:
  // Returns a bare number, so the caller gets a code to send in each case and no error to handle.
  int64_t encode(const Ctx& ctx, std::string_view postalCode);
  void resetForTest();

 private:
  // Held for the whole of encode, a load from object storage included, so it must let a waiting
  // request's coroutine suspend.
  base::fiber::Mutex mu_;
  std::map<std::string, int64_t> mapping_;
  // Kept apart from mapping_, because an empty mapping alone would not say whether a load has
  // taken place.
  bool loaded_ = false;
  // Starts at the epoch, far longer ago than fsaReloadInterval, so a comparison with that interval
  // does not hold back the first load.
  base::TimePoint lastAttempt_{};
};
fsaEncoder& getFSAEncoder();
std::string normalizeFSA(std::string_view postalCode);
base::Result<std::map<std::string, int64_t>> loadFSAEncoderFromS3(const Ctx& ctx);

// The object-storage operations forecasting needs; the application's S3 client serves both.
class mlS3API {
 public:
  // One page of a listing. With a delimiter, the folder-like groups arrive in commonPrefixes
  // instead of keys. An empty nextContinuationToken marks the last page, which is what ends the
  // loop in listRunFolders.
  struct ListPage {
    std::vector<std::string> keys;
    std::vector<std::string> commonPrefixes;
    std::string nextContinuationToken;
  };
  // Virtual because implementations are held and may be destroyed through a pointer to this
  // interface.
  virtual ~mlS3API() = default;
  virtual base::Result<std::string> GetObject(std::string_view bucket, std::string_view key) = 0;
  virtual base::Result<ListPage> ListObjectsV2(std::string_view bucket, std::string_view prefix,
                                               std::string_view delimiter, std::string_view continuationToken) = 0;
};
// The application's client behind mlS3API; its error when it cannot be built.
base::Result<std::shared_ptr<mlS3API>> applicationS3API();
base::Result<std::string> newestS3Subfolder(const Ctx& ctx, mlS3API& client, std::string_view bucket,
                                            std::string_view prefix);
// The rule on prefix lets a caller append a key directly: "out/" plus "r1/a.csv" gives
// "out/r1/a.csv", and an empty prefix gives a key at the top of the bucket.
struct s3Location {
  std::string bucket;
  std::string prefix;  // empty or ending in "/"
};
base::Result<s3Location> parseS3URI(std::string_view uri);

// ---- Macro indexes ---------------------------------------------------------------------------------

struct MLForecastPoint {
  std::string TargetDate;
  // These indexes start at 0, while those of Forecast2ADay and Forecast2BMonth start at 1. Copying
  // a default-built point into a day would therefore replace its ones with zeros.
  double DemandWeightIndex = 0;
  double SupplyWeightIndex = 0;
  double FamiliesServedIndex = 0;
  double VolunteerDemandIndex = 0;
};
using macroIndexMap = std::map<std::string, MLForecastPoint>;
base::Result<macroIndexMap> getMacroIndexesByDate_DB(const Ctx& ctx, const std::string& first, const std::string& last);
// Returns a point by value and not an optional, so a caller can't see from the return type whether
// the date was in the map.
MLForecastPoint macroForDate(const macroIndexMap& m, const std::string& date);

// ---- Daily (2A) request ----------------------------------------------------------------------------

inline constexpr int mlForecast2ADays = 14;

struct Forecast2ADay {
  std::string date;
  int64_t dayOfWeek = 0;
  int64_t isHoliday = 0;
  float tempHigh = 0;
  float tempLow = 0;
  float precipitationMM = 0;
  float demandWeightIndex = 1;
  float supplyWeightIndex = 1;
  float hoursOpenToday = 0;
  int64_t daysSinceLastOpen = 0;
  double volunteerDemandIndex = 1;
  double familiesServedIndex = 1;
};
struct Forecast2AItem {
  int64_t itemID = 0;
  std::vector<float> pca;
  double currentInventory = 0;
  float itemVolumeYesterday = 0;
};
// Unset fields hold ordinary-looking values, such as tier 2 or a food bank ID of 0, and not a mark
// for missing. Forgetting to fill one gives a different request, not a compile error.
struct Forecast2ARequest {
  int64_t foodbankID = 0;
  int64_t postalCodeFSAEnc = fsaUnknownCode;
  int64_t foodbankSizeTier = 2;
  float totalWeeklyHours = 0;
  double avgVolunteers = 0;
  double avgFamilies = 0;
  std::vector<Forecast2ADay> days;
  std::vector<Forecast2AItem> items;
  base::Result<std::string> toJSON() const;
};
struct Forecast2ADayResult {
  std::string date;
  double unconstrainedDemand = 0;
  double projectedSupply = 0;
  double availableSupply = 0;
  double hungerGap = 0;
  bool shortfallAlert = false;
};
struct Forecast2AItemResult {
  int64_t itemID = 0;
  std::vector<Forecast2ADayResult> days;
};
// Volunteers and families belong to a date and not to an item, so these stand beside the item
// results instead of under them.
struct Forecast2AScaleFactor {
  std::string date;
  double volunteersNeeded = 0;
  double familiesExpected = 0;
};
struct Forecast2AResponse {
  int64_t foodbankID = 0;
  std::string modelVersion2A;
  std::vector<Forecast2AItemResult> items;
  std::vector<Forecast2AScaleFactor> scaleFactors;
};
base::Status decodeForecast2AResponse(const std::string& body, Forecast2AResponse& out);

// Weekday (Monday 0) to opening hours.
using weekdayHours = std::map<int, float>;
struct FoodbankAvailabilityHours {
  int64_t DayOfWeek = 0;  // Sunday 0, as stored
  int64_t OpenHour = 0, OpenMinute = 0, CloseHour = 0, CloseMinute = 0;
};
// Takes the stored numbering and returns the other one: Sunday is 0 in an entry but 6 in the map,
// and Monday is 1 in an entry but 0 in the map. Looking up a stored day number directly would give
// the hours of the following day.
weekdayHours hoursOpenByDayOfWeek(const std::vector<FoodbankAvailabilityHours>& entries);
// The weekday of t in zone (null: UTC), Monday 0.
int weekdayMonday0(base::TimePoint t, const date::time_zone* zone);
// The 14 days from the local midnight start in zone (null: UTC).
std::vector<Forecast2ADay> build2ADays(base::TimePoint start, const date::time_zone* zone, const weekdayHours& hours,
                                       const macroIndexMap& macro, const std::map<std::string, mlWeatherDay>& weather);
// An empty optional means no average is known, which is different from an average of 0 kg.
int classifySizeTier(std::optional<double> avgMonthlyKG);
base::Result<int> getFoodbankSizeTier_DB(const Ctx& ctx, int64_t fbID);
struct scaleAverages {
  double volunteers = 0;
  double families = 0;
};
base::Result<scaleAverages> getScaleAverages_DB(const Ctx& ctx, int64_t fbID);
base::Result<std::map<int64_t, float>> getItemVolumeYesterday_DB(const Ctx& ctx, int64_t fbID);
base::Result<Forecast2ARequest> gather2ARequest(const Ctx& ctx, int64_t fbID);

// ---- Monthly (2B) request --------------------------------------------------------------------------

inline constexpr int mlForecast2BMaxMonths = 24;

struct Forecast2BMonth {
  std::string month;
  int64_t monthOfYear = 0;
  int64_t holidaysInMonth = 0;
  float demandWeightIndex = 1;
  float supplyWeightIndex = 1;
};
struct Forecast2BItem {
  int64_t itemID = 0;
  std::vector<float> pca;
};
struct Forecast2BAggregateBaseline {
  double avgMonthlyQty = 0;
  double avgMonthlyWeight = 0;
};
struct Forecast2BRequest {
  // Optional here, where the daily request has a plain number, so a monthly request can go without
  // a food bank. The item-level builder below takes an ID and items but no aggregateBaseline.
  std::optional<int64_t> foodbankID;
  int64_t postalCodeFSAEnc = fsaUnknownCode;
  int64_t foodbankSizeTier = 2;
  std::vector<Forecast2BMonth> months;
  std::vector<Forecast2BItem> items;
  std::optional<Forecast2BAggregateBaseline> aggregateBaseline;
  base::Result<std::string> toJSON() const;
};
struct Forecast2BMonthResult {
  std::string month;
  double unconstrainedDemand = 0;
  double projectedSupply = 0;
  double hungerGap = 0;
  bool shortfallAlert = false;
};
struct Forecast2BItemResult {
  int64_t itemID = 0;
  std::vector<Forecast2BMonthResult> months;
};
struct Forecast2BResponse {
  std::string modelVersion2B;
  std::string mode;
  std::vector<Forecast2BItemResult> items;
  // Months in the same shape as under an item, but without an item ID. A part the answer lacks is
  // an empty vector, not an error.
  std::vector<Forecast2BMonthResult> aggregate;
};
base::Status decodeForecast2BResponse(const std::string& body, Forecast2BResponse& out);

int clampHorizonMonths(int n);
struct monthMeans {
  double demand = 1;
  double supply = 1;
};
monthMeans monthlyMacroMean(const macroIndexMap& m, int year, unsigned month);
// Months from the first of the server's current local month.
base::Result<std::vector<Forecast2BMonth>> build2BMonths(const Ctx& ctx, int horizon);
// The ID, the postal code and the tier are neighbouring int64_t parameters, so swapping two of
// them compiles without a warning. The vectors are taken by value so that a caller can move them
// in.
Forecast2BRequest NewForecast2BItemLevelRequest(int64_t fbID, int64_t fsa, int64_t tier,
                                                std::vector<Forecast2BMonth> months,
                                                std::vector<Forecast2BItem> items);
base::Result<Forecast2BRequest> gather2BItemLevelRequest(const Ctx& ctx, int64_t fbID, int horizonMonths);

// ---- Daily batch -----------------------------------------------------------------------------------

inline constexpr int mlBatchDefaultRunHourUTC = 9;
// The job renews the lock only between food banks, so this has to be longer than the slowest
// single one; compare mlBatchPerFoodbankTimeout, which is 2 minutes.
inline constexpr std::chrono::minutes mlBatchLockTTL{30};
// Must outlast the UTC day it stands for. With 12 hours, a date written at 09:10 would be gone at
// 21:10, and a check at 22:00 would start a second batch.
inline constexpr std::chrono::hours mlBatchLastRunDateTTL{48};
inline constexpr std::chrono::minutes mlBatchPerFoodbankTimeout{2};
// Equal to mlForecast2BMaxMonths, so look at both when changing either.
inline constexpr int mlForecast2BBatchHorizonMonths = 24;
inline constexpr size_t mlForecastInsertChunkRows = 500;
// A single key for all food banks. Its value is a UTC date such as 2024-05-01, which the job
// compares as text, so the format must stay the same between writer and reader.
inline constexpr std::string_view kBatchLastRunDateKey = "foodbank:global:ml-forecast-batch-last-run-date";
inline constexpr std::string_view kBatchLockKey = "foodbank:global:ml-forecast-batch-lock";

struct mlPromotedModel {
  int64_t registryID = 0;
  int64_t regenerationNumber = 0;
};
struct forecastDailyRow {
  int64_t itemID = 0;
  std::string targetDate;
  double demand = 0, supply = 0, hungerGap = 0;
  bool shortfallAlert = false;
};
// There is no field for the shortfallAlert of Forecast2BMonthResult, so that flag can't be read
// back from a monthly row; the daily row does have one.
struct forecastMonthlyRow {
  int64_t refID = 0;
  std::string targetMonth;
  double demand = 0, supply = 0, hungerGap = 0;
};

int mlBatchRunHourUTC();
// The returned status decides about the rest of the day: on failure the job does not record the
// date and a later check tries again, while success closes the day for the other instances too.
base::Status runDailyForecastBatch(const Ctx& ctx);
// The same, calling betweenFoodbanks after each food bank (the job extends its lock there).
base::Status runDailyForecastBatch(const Ctx& ctx, const std::function<void()>& betweenFoodbanks);
base::Status processOptedInForecast(const Ctx& ctx, int64_t fbID, const std::optional<mlPromotedModel>& m2A,
                                    const std::optional<mlPromotedModel>& m2B);
base::Status computeAndStore2A(const Ctx& ctx, int64_t fbID, int64_t registryID, int64_t regenerationNumber);
base::Status computeAndStore2B(const Ctx& ctx, int64_t fbID, int64_t registryID, int64_t regenerationNumber);
std::string monthToFirstOfMonth(const std::string& month);
base::Result<std::vector<int64_t>> getOptedInFoodbankIDs_DB(const Ctx& ctx);
// Two layers to check: an error means the lookup failed, while a success holding an empty optional
// means no promoted model was found. The meta reads below have the same form.
base::Result<std::optional<mlPromotedModel>> getPromotedModelRegistry_DB(const Ctx& ctx, std::string_view tier);
base::Status replaceForecastDaily_DB(const Ctx& ctx, int64_t fbID, int64_t registryID, int64_t regenerationNumber,
                                     const std::vector<forecastDailyRow>& rows);
base::Status replaceForecastMonthly_DB(const Ctx& ctx, int64_t fbID, int64_t registryID, int64_t regenerationNumber,
                                       const std::vector<forecastMonthlyRow>& rows);

// ---- Stored forecasts ------------------------------------------------------------------------------

struct forecastMeta {
  base::TimePoint generatedAt;
  std::string modelTier;
  int64_t regenerationNumber = 0;
  base::TimePoint trainingDate;
  // Empty means no score, which must not be shown as 0, since 0 would be a perfect one.
  std::optional<double> holdoutMAPEScore;
};
struct forecastDailyReadRow {
  int64_t itemID = 0;
  std::string itemName;
  std::string targetDate;
  double demand = 0, supply = 0, hungerGap = 0;
  bool shortfallAlert = false;
};
struct forecastMonthlyReadRow {
  int64_t itemID = 0;
  std::string itemName;
  std::string targetMonth;
  double demand = 0, supply = 0, hungerGap = 0;
};
base::Result<std::optional<forecastMeta>> getForecastDailyMeta_DB(const Ctx& ctx, int64_t fbID);
base::Result<std::optional<forecastMeta>> getForecastMonthlyMeta_DB(const Ctx& ctx, int64_t fbID);
base::Result<std::vector<forecastDailyReadRow>> getForecastDaily_DB(const Ctx& ctx, int64_t fbID);
base::Result<std::vector<forecastMonthlyReadRow>> getForecastMonthlyItems_DB(const Ctx& ctx, int64_t fbID);
// Takes no Ctx, so the caller's deadline and log context don't reach this read.
base::Result<std::map<int64_t, std::string>> getItemCategoryMap_DB(int64_t fbID);

// ---- Model-quality dashboard -----------------------------------------------------------------------

struct MLPredictedVsActualPoint {
  std::string TargetDate;
  double ActualDemand = 0;
  // The predictions are optional and the actual values are not, so a date without a prediction can
  // show a gap instead of a predicted 0.
  std::optional<double> PredictedDemand;
  double ActualSupply = 0;
  std::optional<double> PredictedSupply;
  double ActualFamilies = 0;
  std::optional<double> PredictedFamilies;
  double ActualVolunteer = 0;
  std::optional<double> PredictedVolunteer;
};
struct MLRegistryEntry {
  int64_t ID = 0;
  std::string ModelTier;
  base::TimePoint TrainingDate;
  std::optional<double> HoldoutMAPEScore;
  bool PromotedToProduction = false;
  int64_t RegenerationNumber = 0;
  std::optional<double> CompositeScore, WAPEDemand, WAPEFamilies, WAPESupply, WAPEVolunteer;
  std::optional<std::map<std::string, double>> EvaluationWeights;
};
base::Result<std::vector<MLForecastPoint>> getServedForecast_DB(const Ctx& ctx);
base::Result<std::vector<MLPredictedVsActualPoint>> getPredictedVsActual_DB(const Ctx& ctx, const std::string& from,
                                                                            const std::string& to);
base::Result<macroIndexMap> getMacroHistoryActuals_DB(const Ctx& ctx);
base::Result<std::vector<MLRegistryEntry>> getModelRegistry_DB(const Ctx& ctx);
// Has no error to return, so a caller sees an empty optional without learning the reason.
std::optional<std::map<std::string, double>> parseEvaluationWeights(const std::optional<std::string>& text);

// ---- Training-run archive --------------------------------------------------------------------------

struct mlEvalRow {
  std::string Model;
  double MAE = 0;
  double MAPE = 0;
  // Empty when the file has no such column or the cell is blank; MAE and MAPE are required in each
  // row.
  std::optional<double> WAPE;
};
// Holds the date as a time point, midnight UTC, where MLForecastPoint holds it as text.
struct mlForecastRow {
  base::TimePoint TargetDate;
  double DemandWeightIndex = 0, SupplyWeightIndex = 0, FamiliesServedIndex = 0, VolunteerDemandIndex = 0;
};
base::Result<s3Location> parseMLOutputURI(std::string_view raw);

// Parsed runs stay in the two caches without expiry, which assumes that a run's files don't change
// once they have been read. A file replaced later is not seen until the process restarts.
class mlArchive {
 public:
  mlArchive(std::shared_ptr<mlS3API> client, s3Location where)
      : client_(std::move(client)), bucket_(std::move(where.bucket)), prefix_(std::move(where.prefix)) {}
  base::Result<std::vector<std::string>> listRunFolders(const Ctx& ctx);
  base::Result<std::vector<mlEvalRow>> getEvalMetrics(const Ctx& ctx, const std::string& run);
  base::Result<std::vector<mlForecastRow>> getForecasts(const Ctx& ctx, const std::string& run);
  base::Result<std::string> getObject(const Ctx& ctx, const std::string& key);

 private:
  std::shared_ptr<mlS3API> client_;
  std::string bucket_;
  std::string prefix_;
  std::mutex mu_;
  std::map<std::string, std::vector<mlEvalRow>> evalCache_;
  std::map<std::string, std::vector<mlForecastRow>> forecastCache_;
};
// The process's reader; whatever its first build met stays for the life of the process.
base::Result<mlArchive*> getMLArchive();

// Rows keep the length they had in the text and may be shorter or longer than the header, so check
// a position against the row before using it.
struct csvTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};
base::Result<csvTable> readCSV(std::string_view text);
std::map<std::string, size_t> headerIndex(const std::vector<std::string>& header);
base::Result<double> parseFloatField(const std::vector<std::string>& record, size_t pos);
base::Result<std::vector<mlEvalRow>> parseEvalMetricsCSV(std::string_view text);
base::Result<std::vector<mlForecastRow>> parseForecastsCSV(std::string_view text);

// ---- Shared text helpers ---------------------------------------------------------------------------

// A Unix day as YYYY-MM-DD (UTC).
std::string ymdUTC(base::TimePoint t);
// The shortest text that reads back as the same float; the same for doubles.
std::string shortestFloat32(float v);
// Floats need the other helper: 0.1f widened to double would come out here as 0.10000000149011612,
// while shortestFloat32 gives 0.1.
std::string shortestFloat64(double v);

}  // namespace forecasting
