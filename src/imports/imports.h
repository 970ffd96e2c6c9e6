#pragma once
// Import jobs: households with their members, or items, loaded in bulk from one staged file. The
// upload creates a job in "mapping", the run stores its mapping and mode and queues it, and the
// worker of any instance processes it into row outcomes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace imports {

inline constexpr std::string_view kTypeFamilies = "families";
inline constexpr std::string_view kTypeItems = "items";

inline constexpr std::string_view kStatusMapping = "mapping";
inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusComplete = "complete";
inline constexpr std::string_view kStatusFailed = "failed";

// Both lists carry one hash tag, so that the worker's atomic move between them stays in one slot.
inline constexpr std::string_view kPendingQueueKey = "foodbank:import:pendingQueue{importRootKey}";
inline constexpr std::string_view kRunningQueueKey = "foodbank:import:runningQueue{importRootKey}";

// The kind the upload read the file as.
inline constexpr std::string_view kKindCSV = "csv";
inline constexpr std::string_view kKindJSON = "json";

// Row outcomes are written in statements of at most this many rows.
inline constexpr size_t kRowInsertChunk = 100;

struct ImportJob {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  int64_t CreatedBy = 0;
  std::string Type;
  std::string Status;
  std::string Mode;
  std::string DetectedKind;
  std::optional<std::string> S3FileKey;
  std::string Mapping;  // raw JSON text; empty when none is stored
  std::optional<int64_t> TotalRows;
  std::optional<int64_t> ProcessedRows;
  std::optional<int64_t> SkippedRows;
  std::optional<int64_t> ErrorRows;
  std::optional<int64_t> ExecutionTimeMs;
  int64_t CreatedAt = 0;  // Unix seconds
  std::optional<int64_t> CompletedAt;
};

struct ImportJobRow {
  int64_t ID = 0;
  int64_t JobID = 0;
  int64_t RNumber = 0;
  std::string Status;
  std::optional<std::string> Reason;
  std::optional<std::string> RawData;
};

// A row outcome collected in memory before it is written; an empty Reason or RawData means none.
struct pendingJobRow {
  int64_t RowNumber = 0;
  std::string Status;  // "success", "skipped" or "error"
  std::string Reason;
  std::string RawData;
};

// The staged file's key in the application bucket.
std::string stagingKey(int64_t fbID, int64_t jobID);

// ---- Storage ----------------------------------------------------------------------------------
base::Result<int64_t> createImportJob_DB(int64_t fbID, int64_t createdBy, std::string_view type, int64_t totalRows,
                                         std::string_view detectedKind);
base::Status updateImportJobS3Key_DB(int64_t jobID, std::string_view key);
base::Status deleteImportJob_DB(int64_t jobID);
base::Result<ImportJob> getImportJobByID_DB(int64_t jobID);
// Moves the job from "mapping" to "processing" with its mode and mapping; false when it was no
// longer in "mapping" (another run got there first).
base::Result<bool> updateImportJobForRun_DB(int64_t jobID, std::string_view mode, std::string_view mappingJSON);
// Puts a job whose queueing failed back to "mapping", so it can be run again.
base::Status revertImportJobToMapping_DB(int64_t jobID);
base::Result<ImportJob> getImportJobForStatus_DB(int64_t jobID);
base::Result<std::vector<ImportJobRow>> getImportJobRows_DB(int64_t jobID);
base::Result<std::string> getVolunteerNameByID_DB(int64_t volunteerID);
base::Status batchInsertImportJobRows_DB(int64_t jobID, const std::vector<pendingJobRow>& rows);
base::Status finalizeImportJob_DB(int64_t jobID, int64_t processed, int64_t skipped, int64_t errors,
                                  int64_t executionMs);
base::Status markImportJobFailed_DB(int64_t jobID);

// ---- Mapping ----------------------------------------------------------------------------------
using ColumnMapping = std::map<std::string, std::string>;

// The required targets the mapping lacks, in their fixed order (none for an unknown type).
std::vector<std::string> validateImportMapping(std::string_view importType, int64_t fbID, const ColumnMapping& mapping);

// ---- Reading files ----------------------------------------------------------------------------
// The three CSV dialects: the upload reads with lazy quotes and a fixed field count, family files
// leniently, item files strictly.
enum class CSVDialect { upload, lenient, strict };

struct CSVRecord {
  std::vector<std::string> fields;
  bool ok = true;  // false: malformed, or its field count differs from the first record's
  std::string error;
};

// Every non-empty record of data, in order. Field texts are kept exactly as written (no trimming).
// A header that cannot be read is an error; later bad records come back marked.
base::Result<std::vector<CSVRecord>> readCSV(std::string_view data, CSVDialect dialect);

// An import file's JSON, read as the library reads it except that an integer too long for 64 bits
// keeps its digits (compactJSON and jsonValueText write them as the file did); discarded when the
// text is not valid JSON.
nlohmann::json parseImportJSON(std::string_view data);
// A compact JSON text with <, > and & written as \u escapes (an object's keys in ascending order).
std::string compactJSON(const nlohmann::json& value);
// The text of one JSON value read from an import file: strings trimmed, integers with their digits
// exactly, other numbers as the shortest round-trip decimal without exponent, booleans as words.
std::string jsonValueText(const nlohmann::json& value);
// Decimal text of a double with the fewest digits that read back to it, never with an exponent.
std::string plainDecimal(double v);

// RawData of a row: at most this many bytes.
inline constexpr size_t kRawDataMax = 200;

// Text without leading and trailing white space.
std::string trimSpace(std::string_view s);

// Text cut to at most max bytes, at the last UTF-8 character boundary within them.
std::string cutAtCharBoundary(std::string_view text, size_t max);

// ---- Family files -----------------------------------------------------------------------------
struct RawMemberRow {
  int64_t RowNumber = 0;
  std::string FirstName, LastName, FamilyExternalID, MemberExternalID, PointQuota, Address, Children, Infants, Adults,
      OtherInfo, RawData;
};

struct familyUnit {
  std::optional<std::string> ExternalID;
  std::string LastName;
  std::vector<RawMemberRow> Members;
};

struct unitKey {
  bool hasExtID = false;
  std::string key;
  bool operator==(const unitKey&) const = default;
};

// Reads a family file: JSON when its first byte is '[', CSV otherwise.
base::Result<std::vector<RawMemberRow>> parseFamilyImportFile(std::string_view data, const ColumnMapping& mapping);
base::Result<std::vector<RawMemberRow>> parseFamilyImportCSV(std::string_view data, const ColumnMapping& mapping);
base::Result<std::vector<RawMemberRow>> parseFamilyImportJSON(std::string_view data, const ColumnMapping& mapping);
// Households in order of first appearance, keyed by external id, else by the lower-cased last name.
std::vector<familyUnit> groupIntoFamilyUnits(const std::vector<RawMemberRow>& rows);

}  // namespace imports

namespace imports {

// ---- Processing -------------------------------------------------------------------------------
// The body of one family import job: households and members created or updated, the row outcomes,
// the job finished or failed, progress events for permission 81 and one audit entry.
void processFamilyImport(const ColumnMapping& mapping, const ImportJob& job);

// Sends one import event (payload as compact JSON, keys ascending) to the food bank's streams of
// volunteers holding the permission.
void emitImportSSE(int64_t fbID, int permission, std::string_view eventName, const nlohmann::json& payload);

// "ImportProgress" is sent each time this many rows have an outcome.
inline constexpr int64_t kProgressEvery = 25;

// The body of one item import job: items created or updated with their limits and barcodes, the
// row outcomes, the job finished or failed, progress events for permission 82.
void processItemImport(const ColumnMapping& mapping, const ImportJob& job);

struct RawItemRow {
  int64_t RowNumber = 0;
  std::string Name, PointValue, CurrentInventory, Capacity, TrackInventory, WeightKG, HasLimit, Limit, AvailableOnline,
      ReorderThreshold, Barcodes, RawData;
};
base::Result<std::vector<RawItemRow>> parseItemImportFile(std::string_view data, const ColumnMapping& mapping);
base::Result<std::vector<RawItemRow>> parseItemImportCSV(std::string_view data, const ColumnMapping& mapping);
base::Result<std::vector<RawItemRow>> parseItemImportJSON(std::string_view data, const ColumnMapping& mapping);
// Comma-separated barcodes, trimmed, blanks dropped, repeats kept.
std::vector<std::string> parseItemBarcodes(std::string_view text);
// 1/true/yes and 0/false/no, any case, trimmed; none for anything else.
std::optional<bool> parseImportBool(std::string_view text);

// Marks the job failed and announces it to the permission's streams; who names the processor in
// the log.
void failImportJob(const ImportJob& job, int permission, std::string_view who);

// The report of a completed job: the summary and its skipped and error rows, as PDF bytes.
base::Result<std::string> generateImportReportPDF(const ImportJob& job, const std::vector<ImportJobRow>& rows,
                                                  const std::string& foodbankName, const std::string& creatorName);

// The staged file, deleted from storage once downloaded; none after failing the job.
std::optional<std::string> takeStagedFile(const ImportJob& job, int permission, std::string_view who);

// A whole number, or none (std::stoi-like, the whole text).
std::optional<int64_t> parseWholeNumber(std::string_view s);
// A decimal number, or none.
std::optional<double> parseDecimal(std::string_view s);

}  // namespace imports
