#pragma once
// Donors, donation types and donations: the records with their JSON forms, their storage, and the
// validation of donor writes that the routes and the receipt settings share.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auditLog/audit_log.h"
#include "base/error.h"
#include "core/pagination.h"
#include "database/database.h"
#include "donations/weight_unit.h"
#include "inventory/inventory.h"

namespace donations {

// ---- Shared answers -----------------------------------------------------------------------------

// A non-fatal remark on a successful write.
struct APIWarning {
  std::string Code;
  std::string Message;
  std::vector<int64_t> ConflictingDonarIDs;
  std::vector<int64_t> ConflictingTypeIDs;
};
void to_json(nlohmann::ordered_json& j, const APIWarning& w);

// A validation failure naming one request field; answered 400 {"error": "field: message", "field"}.
struct fieldError {
  std::string Field;
  std::string Message;
  std::string Error() const { return Field + ": " + Message; }
};

// One page of a list.
template <class T>
struct PagedResult {
  std::vector<T> Items;
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t PageSize = 0;
};
template <class T>
void to_json(nlohmann::ordered_json& j, const PagedResult<T>& p) {
  j = nlohmann::ordered_json::object();
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& i : p.Items) j["items"].push_back(i);
  j["total"] = p.Total;
  j["page"] = p.Page;
  j["pageSize"] = p.PageSize;
}

// ---- Donors -------------------------------------------------------------------------------------

inline constexpr std::string_view kDonorIndividual = "INDIVIDUAL";
inline constexpr std::string_view kDonorOrganization = "ORGANIZATION";
inline constexpr std::string_view kCadenceDaily = "DAILY";
inline constexpr std::string_view kCadenceMonthly = "MONTHLY";
inline constexpr std::string_view kCadenceOff = "OFF";

struct Donar {
  int64_t ID = 0;
  int64_t FoodBankID = 0;
  std::string Name;
  std::optional<std::string> Email;
  std::optional<std::string> ContactName;
  std::optional<std::string> Phone;
  std::string DonorType = std::string(kDonorIndividual);
  std::optional<std::string> AddressLine1;
  std::optional<std::string> AddressLine2;
  std::optional<std::string> City;
  std::optional<std::string> Region;
  std::optional<std::string> PostalCode;
  std::optional<std::string> Country;
  bool ReceiptsEnabled = false;
  std::string ReceiptCadence = std::string(kCadenceDaily);
  std::optional<donations::WeightUnit> WeightUnit;
  int64_t UnsubscribedAt = 0;
  int64_t DeletedAt = 0;
  std::optional<int64_t> DonationCount;
};
void to_json(nlohmann::ordered_json& j, const Donar& d);

// The body of the donor create and update routes: absent and null leave a field as it is.
struct donarWriteRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Email, ContactName, Phone, DonorType, AddressLine1, AddressLine2, City, Region,
      PostalCode, Country, ReceiptCadence;
  std::optional<bool> ReceiptsEnabled;
  inventory::optionalWeightUnit WeightUnit;
};
void from_json(const nlohmann::ordered_json& j, donarWriteRequest& r);

// A trimmed, lower-cased bare address; none for a blank text; the fieldError "email" otherwise.
std::expected<std::optional<std::string>, fieldError> normaliseDonorEmail(const std::string& text);

struct validatedDonar {
  Donar donar;
  bool unsubscribeReset = false;  // a changed e-mail made the donor subscribed again
};
std::expected<validatedDonar, fieldError> validateDonarWrite(const Donar* existing, bool mayManageSettings,
                                                             const donarWriteRequest& req);
std::vector<std::string> describeDonarChanges(const Donar& before, const Donar& after);
bool addressChanged(const Donar& before, const Donar& after);
// The remarks of a donation that asks for a receipt its donor cannot get.
std::vector<APIWarning> receiptDeliverabilityWarnings(bool sendReceipt, const Donar* donor);

const core::SortWhitelist& donarListSortWhitelist();

struct listSource {
  std::string sql;  // from FROM onwards
  database::Args args;
};
// "SELECT COUNT(*) " + the source.
base::Result<int64_t> countListSource(database::DB& db, const listSource& s);
listSource donarListSource(int64_t fbID, bool includeArchived, const core::PageRequest& page);

base::Result<Donar> scanDonar(database::rowScanner& row, bool withCount);
base::Result<std::pair<std::vector<Donar>, int64_t>> getDonarsPageForFoodbank_DB(int64_t fbID, bool includeArchived,
                                                                                 const core::PageRequest& page);
base::Result<std::vector<Donar>> getAllDonarsForFoodbankIncludingArchived_DB(int64_t fbID);
// The food bank's donors among ids, with their donation counts; ids of no donor of it are skipped.
base::Result<std::vector<Donar>> getDonarsByIDsForFoodbank_DB(int64_t fbID, const std::vector<int64_t>& ids);
// Live or archived; database::ErrNoRows when it is not the food bank's.
base::Result<Donar> getDonarForFoodbank_DB(int64_t fbID, int64_t donarID);
base::Result<Donar> getDonarByID_DB(int64_t donarID);
base::Result<std::vector<int64_t>> findLiveDonarsByName_DB(int64_t fbID, std::string_view name, int64_t excludeID);
base::Result<int64_t> createDonarForFoodbank(const Donar& d);
base::Status updateDonar_DB(const Donar& d, bool unsubscribeReset);
base::Result<bool> archiveDonar_DB(int64_t fbID, int64_t donarID, int64_t at);
base::Result<bool> restoreDonar_DB(int64_t fbID, int64_t donarID);

// ---- Donation types -----------------------------------------------------------------------------

struct DonationCatagory {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  std::string Name;
  int64_t DeletedAt = 0;
  std::optional<int64_t> DonationCount;
};
void to_json(nlohmann::ordered_json& j, const DonationCatagory& t);

const core::SortWhitelist& donationTypeListSortWhitelist();
listSource donationTypeListSource(int64_t fbID, bool includeArchived, const core::PageRequest& page);
base::Result<std::pair<std::vector<DonationCatagory>, int64_t>> getDonationTypesPageForFoodbank_DB(
    int64_t fbID, bool includeArchived, const core::PageRequest& page);
base::Result<std::vector<DonationCatagory>> getAllDonationTypesForFoodbankIncludingArchived_DB(int64_t fbID);
// The food bank's donation types among ids, with their donation counts.
base::Result<std::vector<DonationCatagory>> getDonationTypesByIDsForFoodbank_DB(int64_t fbID,
                                                                                const std::vector<int64_t>& ids);
base::Result<DonationCatagory> getDonationTypeForFoodbank_DB(int64_t fbID, int64_t typeID);
base::Result<DonationCatagory> getDonationTypeByID(int64_t typeID);
base::Result<std::vector<int64_t>> findLiveDonationTypesByName_DB(int64_t fbID, std::string_view name,
                                                                  int64_t excludeID);
base::Result<int64_t> addDonationTypeForFoodbank(const DonationCatagory& t);
base::Status updateDonationType_DB(const DonationCatagory& t);
base::Result<bool> archiveDonationType_DB(int64_t fbID, int64_t typeID, int64_t at);
base::Result<bool> restoreDonationType_DB(int64_t fbID, int64_t typeID);

// ---- Donations ----------------------------------------------------------------------------------

struct DonationItem {
  int64_t DonationID = 0;
  int64_t ItemID = 0;
  std::optional<inventory::Item> Item;
  int64_t Count = 0;
};
void to_json(nlohmann::ordered_json& j, const DonationItem& i);

struct Donation {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  int64_t UnixTime = 0;
  int64_t DonarID = 0;
  std::optional<donations::Donar> Donar;
  int64_t DonationTypeID = 0;
  std::optional<DonationCatagory> DonationType;
  std::string Notes;
  std::optional<double> WeightKG;
  std::optional<double> DollarValue;
  std::vector<DonationItem> Items;
  bool SendReceipt = false;

  // Replaces Items with the stored lines, in storage order.
  base::Status loadItemsFromDB();
};
void to_json(nlohmann::ordered_json& j, const Donation& d);

struct donationWriteRequest {
  int64_t UnixTime = 0;
  int64_t DonarID = 0;
  int64_t DonationTypeID = 0;
  std::string Notes;
  std::optional<double> WeightKG;
  std::optional<double> DollarValue;
  std::vector<DonationItem> Items;  // an item object sent with a line only names it for the audit
  std::optional<bool> SendReceipt;

  Donation toDonation(int64_t fbID, int64_t now) const;
};
void from_json(const nlohmann::ordered_json& j, donationWriteRequest& r);

// An audit row prepared before its write, written inside the storage transaction.
struct preparedAudit {
  std::string action;
  std::string message;
  int64_t volunteerID = 0;
  std::string ip;
  std::vector<auditLog::EntityRef> refs;
};

const core::SortWhitelist& donationListSortWhitelist();
listSource donationListSource(int64_t fbID, int64_t start, int64_t end, const core::PageRequest& page);
// Called with the page's rows as soon as they are read, while the total is still being counted.
using PageRowsHook = std::function<void(std::vector<Donation>&)>;
// The page and the total, read side by side.
base::Result<std::pair<std::vector<Donation>, int64_t>> getDonationsPageForFoodbank_DB(int64_t fbID, int64_t start,
                                                                                       int64_t end,
                                                                                       const core::PageRequest& page,
                                                                                       const PageRowsHook& withRows = {});
// Every line an item of the food bank; false when one is not.
base::Result<bool> donationItemsBelongToFB_DB(int64_t fbID, const std::vector<DonationItem>& items);
base::Result<int64_t> addDonationToFoodbank_DB(int64_t volunteerID, const preparedAudit& audit, Donation& d);
base::Status addDonationItem(int64_t donationID, int64_t itemID, int64_t count, int64_t volunteerID, int64_t fbID,
                             database::Tx& tx);
base::Status updateDonation_DB(const Donation& d);
base::Status deleteDonation_DB(int64_t donationID, int64_t fbID, const preparedAudit* audit);
base::Result<Donation> getDonationByID(int64_t donationID);
base::Result<int64_t> getFoodbankIDForDonation(int64_t donationID);
// The lines of every donation of the list, each donation's in the order loadItemsFromDB gives.
base::Status loadItemsForDonations_DB(std::vector<Donation>& donations);
base::Status BatchLoadItemsForDonations(std::vector<Donation>& donations, int64_t fbID);
struct typeAndDonarMaps {
  std::map<int64_t, DonationCatagory> types;
  std::map<int64_t, Donar> donars;
};
base::Result<typeAndDonarMaps> loadTypeAndDonarMapsForFB(int64_t fbID);
// The same maps holding only the donors and types the given donations name (archived ones included).
base::Result<typeAndDonarMaps> loadTypeAndDonarMapsForDonations(int64_t fbID, const std::vector<Donation>& donations);

// Audit texts of donations.
std::string describeDonation(std::string_view prefix, const Donation& d, const Donar* donor, std::string_view typeName);
std::string donationTypeNameForAudit(int64_t typeID);
std::vector<std::string> describeDonationChanges(const Donation& before, const Donation& after);

}  // namespace donations

namespace foodbanks {
struct FoodBank;
}

namespace donations {

// ---- Summary ------------------------------------------------------------------------------------

inline constexpr int64_t DONATION_SUMMERY_TYPE_DAY = 0;
inline constexpr int64_t DONATION_SUMMERY_TYPE_WEEK = 1;
inline constexpr int64_t DONATION_SUMMERY_TYPE_MONTH = 2;
inline constexpr int64_t DONATION_SUMMERY_TYPE_YEAR = 3;
inline constexpr int64_t DONATION_SUMMERY_TYPE_ALL = 4;
inline constexpr int64_t DONATIUON_SUMMERY_TYPE_CUSTOM = 5;
inline constexpr int64_t MAX_DONATION_TIME_RANGE_SECONDS = 94608000;

struct DonorSummery {
  std::optional<Donar> donor;
  double totalWeightKG = 0;
  double totalValue = 0;
  int64_t totalCount = 0;
  std::map<int64_t, double> categoryWeights;
  std::vector<Donation> donations;
};
struct DonationsSummery {
  int64_t startUnix = 0;
  int64_t endUnix = 0;
  std::map<int64_t, DonorSummery> summery;
};
void to_json(nlohmann::ordered_json& j, const DonationsSummery& s);

// The donations of the period of the type, in the food bank's zone, grouped by donor; times holds
// the start and end of a custom range.
base::Result<DonationsSummery> GetDonationSummery(foodbanks::FoodBank& fb, int64_t summaryType,
                                                  const std::vector<int64_t>& times);

}  // namespace donations

namespace donations {

// ---- Receipt settings ---------------------------------------------------------------------------

struct donationReceiptSettings {
  int64_t ReceiptSendHour = 0;
  std::optional<std::string> ReceiptReplyTo;
  std::optional<std::string> ReceiptFooterText;
  std::optional<std::string> ReceiptSignatoryName;
  std::optional<std::string> ReceiptSignatoryTitle;
  WeightUnit ReceiptDefaultWeightUnit = std::string(kWeightUnitKG);
};

// The body of the settings update: absent and null keep a setting.
struct donationReceiptSettingsRequest {
  std::optional<int64_t> ReceiptSendHour;
  std::optional<std::string> ReceiptReplyTo, ReceiptFooterText, ReceiptSignatoryName, ReceiptSignatoryTitle,
      ReceiptDefaultWeightUnit;
};
void from_json(const nlohmann::ordered_json& j, donationReceiptSettingsRequest& r);

std::expected<donationReceiptSettings, fieldError> validateReceiptSettings(const donationReceiptSettingsRequest& req,
                                                                           const foodbanks::FoodBank& fb);
std::expected<std::optional<std::string>, fieldError> validateSignatoryField(
    std::string_view field, const std::optional<std::string>& requested, const std::optional<std::string>& current);
std::vector<std::string> describeReceiptSettingsChanges(const foodbanks::FoodBank& before,
                                                        const donationReceiptSettings& after);
// Writes all six columns and drops the food bank's cached record.
base::Status updateDonationReceiptSettings_DB(int64_t fbID, const donationReceiptSettings& s);
// Donors a receipt could reach: live, enabled, subscribed, with an address (any cadence).
base::Result<int64_t> countReceiptEnabledDonors_DB(int64_t fbID);
// The reply-to setting when set and not empty, else the food bank's own address.
std::string ReplyToOrFallback(const foodbanks::FoodBank& fb);

}  // namespace donations

namespace donations {

// ---- Unsubscribe --------------------------------------------------------------------------------

struct unsubscribedDonorRef {
  int64_t ID = 0;
  std::string Name;
  int64_t FoodbankID = 0;
};
// The donor's token, any food bank; "donor %d has no unsubscribe token" for a NULL or empty one.
base::Result<std::string> getUnsubscribeTokenForDonor_DB(int64_t donarID);
struct unsubscribeResult {
  std::optional<unsubscribedDonorRef> ref;
  bool changed = false;
  std::optional<base::Error> err;
};
// Sets the unsubscribe time of a subscribed donor with that token; changes nothing otherwise.
unsubscribeResult unsubscribeDonorByToken_DB(const std::string& token, int64_t at);
base::Result<unsubscribedDonorRef> getDonorRefByUnsubscribeToken_DB(const std::string& token);

}  // namespace donations

namespace donations {

// ---- The receipt ledger -------------------------------------------------------------------------

inline constexpr std::string_view kCadenceManual = "MANUAL";
inline constexpr int kMaxReceiptAttempts = 3;
inline constexpr size_t kMaxFailureReasonBytes = 512;

struct receiptCandidate {
  int64_t DonarID = 0;
  int64_t DonationCount = 0;
  double TotalWeightKG = 0;
  double TotalDollarValue = 0;
};

struct retryableReceipt {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  int64_t DonarID = 0;
  std::string Cadence;
  std::string PeriodKey;
  int64_t PeriodStart = 0;
  int64_t PeriodEnd = 0;
  int64_t Attempts = 0;
};

struct ledgerClaim {
  int64_t receiptID = 0;
  bool claimed = false;
};
// A duplicate row (1062) is "taken": not claimed, no error.
base::Result<ledgerClaim> claimReceipt_DB(int64_t fbID, const receiptCandidate& c, std::string_view cadence,
                                          std::string_view key, int64_t start, int64_t end, int64_t now,
                                          std::optional<int64_t> sentByVolunteer = std::nullopt);
base::Result<bool> claimSkippedReceipt_DB(int64_t fbID, const receiptCandidate& c, std::string_view cadence,
                                          std::string_view key, int64_t start, int64_t end, int64_t now,
                                          std::string_view reason,
                                          std::optional<int64_t> sentByVolunteer = std::nullopt);
base::Status markReceiptSent_DB(int64_t receiptID, std::string_view address, int64_t now);
// The reason is cut to 512 bytes, never inside a character.
base::Status markReceiptOutcome_DB(int64_t receiptID, std::string_view status, std::string_view reason, int64_t now);
std::string cutFailureReason(std::string_view reason);
// Rows of the scheduled cadences only: a send-now row is never taken up again by the sweep.
base::Result<std::vector<retryableReceipt>> getRetryableReceipts_DB(int64_t fbID, int64_t cutoff);
base::Result<bool> claimRetry_DB(int64_t receiptID, int64_t attemptsRead, int64_t now);
base::Result<std::vector<receiptCandidate>> getReceiptCandidates_DB(int64_t fbID, std::string_view cadence,
                                                                    int64_t start, int64_t end);
base::Result<std::vector<receiptCandidate>> getReceiptCandidatesWithoutEmail_DB(int64_t fbID, std::string_view cadence,
                                                                                int64_t start, int64_t end);
base::Result<std::vector<int64_t>> getFoodbankIDsWithReceiptCandidates_DB();
// The donor's receipt-flagged donations of the window, oldest first, each with its type's name.
base::Result<std::vector<Donation>> getReceiptLinesForDonor_DB(int64_t fbID, int64_t donarID, int64_t start,
                                                               int64_t end);

}  // namespace donations

namespace donations {

// ---- Send-now -----------------------------------------------------------------------------------

// All of the donor's donations of the window, flagged for a receipt or not.
base::Result<receiptCandidate> getManualReceiptTotalsForDonor_DB(int64_t fbID, int64_t donarID, int64_t start,
                                                                 int64_t end);
base::Result<std::vector<Donation>> getManualReceiptLinesForDonor_DB(int64_t fbID, int64_t donarID, int64_t start,
                                                                     int64_t end);

}  // namespace donations
