#pragma once
// What the receipt downloads, the receipt e-mail, the sweep, send-now and the batch export share:
// request parsing of the period and unit, and the page models of one donor or of a whole batch.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "donations/donations.h"
#include "messaging/email_transport.h"
#include "reports/receipts.h"

namespace date {
class time_zone;
}
namespace foodbanks {
struct FoodBank;
}
namespace http {
class Context;
}
namespace logging {
class Context;
}

namespace donations {

inline constexpr int64_t kReceiptDownloadBudget = 52428800;  // 50 MiB
inline constexpr int64_t kReceiptEmailBudget = 29360128;     // 28 MiB
inline constexpr int64_t kMaxCustomReceiptSpan = 63244800;

inline const base::Error errReceiptBatchEmpty{"no donations found in the selected period", "donations.batch_empty"};

struct resolvedReceiptPeriod {
  int64_t Start = 0;
  int64_t End = 0;
  std::string Label;
};

struct receiptBatchOptions {
  resolvedReceiptPeriod Period;
  std::optional<WeightUnit> UnitOverride;
  bool SummaryOnly = false;
};

// "March 5, 2024", in the zone (UTC when null).
std::string receiptDayLabel(int64_t unix, const date::time_zone* tz);
// "March 2024".
std::string receiptMonthLabel(int64_t unix, const date::time_zone* tz);

std::expected<resolvedReceiptPeriod, fieldError> resolveReceiptPeriod(const http::Context& c, const date::time_zone* tz);
std::expected<std::optional<WeightUnit>, fieldError> resolveReceiptWeightUnitOverride(const http::Context& c);
// On a failure the 400 is written and nullopt returned.
std::optional<receiptBatchOptions> resolveReceiptBatchOptions(http::Context& c, const date::time_zone* tz);
std::expected<int64_t, fieldError> resolveReceiptPart(const http::Context& c);
// On a failure the 500 is written and false returned; a zone that does not load is UTC (null).
bool loadFoodbankAndTimezone(http::Context& c, int64_t fbID, foodbanks::FoodBank& fb, const date::time_zone*& tz);

reports::DonationReceiptPage newReceiptPage(const foodbanks::FoodBank& fb, const date::time_zone* tz,
                                            const std::string& label);
std::vector<std::string> donorAddressLines(const Donar& d);
// Override, the donor's own unit, LBS when it is the food bank's default, else KG.
WeightUnit receiptUnitFor(const std::optional<WeightUnit>& override, const std::optional<WeightUnit>& donorUnit,
                          const foodbanks::FoodBank& fb);
reports::DonationReceiptPage buildReceiptPageFromLines(const foodbanks::FoodBank& fb, const date::time_zone* tz,
                                                       const std::string& label, const Donar& donor,
                                                       std::vector<reports::ReceiptDonationLine> lines,
                                                       bool summaryOnly, const WeightUnit& unit);
struct builtPage {
  reports::DonationReceiptPage page;
  int64_t donationCount = 0;
};
base::Result<builtPage> buildReceiptPageForDonor(const foodbanks::FoodBank& fb, const date::time_zone* tz,
                                                 const resolvedReceiptPeriod& period, const Donar& donor,
                                                 const std::optional<WeightUnit>& unitOverride, bool summaryOnly);
struct builtBatch {
  std::vector<reports::DonationReceiptPage> pages;
  int64_t donations = 0;
};
base::Result<builtBatch> buildBatchReceiptPages(const logging::Context& ctx, const foodbanks::FoodBank& fb,
                                                const date::time_zone* tz, const receiptBatchOptions& opts);

std::string sanitiseReceiptFilename(std::string_view name);
std::string batchReceiptFileName(const foodbanks::FoodBank& fb, const resolvedReceiptPeriod& p, size_t part,
                                 size_t parts);
// The base name with ".pdf", or "_Part<i>of<n>.pdf" when there are several parts.
std::string receiptPartFileName(const std::string& base, size_t part, size_t parts);

// A donor left out of a batch e-mail export: its receipt alone passes the e-mail budget.
struct oversizedReceipt {
  int64_t DonarID = 0;
  std::string Name;
  int64_t Bytes = 0;  // that donor's PDF alone
};
struct receiptPartsToSend {
  std::vector<reports::ReceiptPart> Parts;  // in order, the oversized ones removed
  std::vector<oversizedReceipt> Oversized;
};
receiptPartsToSend splitOversizedReceiptParts(std::vector<reports::ReceiptPart> packed);

}  // namespace donations

namespace donations {

// ---- The receipt e-mail -------------------------------------------------------------------------

inline const base::Error ErrSESNotConfigured{"amazon SES is not configured in this environment", "receipt.skip"};
inline const base::Error ErrDonorNotInFoodbank{"donor belongs to a different foodbank", "receipt.skip"};
inline const base::Error ErrDonorArchived{"donor is archived", "receipt.skip"};
inline const base::Error ErrDonorUnsubscribed{"donor has unsubscribed from receipt emails", "receipt.skip"};
inline const base::Error ErrDonorNoEmail{"donor has no email address on file", "receipt.skip"};
inline const base::Error ErrTemplateMissing{"donation receipt template is not present in SES", "receipt.skip"};
inline const base::Error ErrReceiptPDFBuildFailed{"could not build the receipt PDF attachment", "receipt.pdf"};
inline const base::Error ErrReceiptTooLargeForEmail{"receipt PDF exceeds the email attachment size budget",
                                                    "receipt.too_large"};

// What a caller gathered for one donor and one period.
struct ReceiptData {
  std::string PeriodLabel;
  int64_t PeriodStart = 0;
  int64_t PeriodEnd = 0;
  std::vector<reports::ReceiptDonationLine> Lines;
  const date::time_zone* TZ = nullptr;
  donations::WeightUnit WeightUnit;  // chosen by the sender
};

// The six skips (a wrapped one too); every other error is a failure.
bool IsReceiptSkipReason(const base::Error& err);
// "March 5, 2024" in the zone.
std::string formatReceiptDate(int64_t unix, const date::time_zone* tz);
std::string donorGreeting(const Donar& d);
nlohmann::ordered_json buildDonationReceiptTemplateData(const foodbanks::FoodBank& fb, const Donar& d,
                                                        const ReceiptData& data, const std::string& unsubscribeURL);
// The attachment, with ErrReceiptTooLargeForEmail beside it when it passes the budget.
struct builtAttachment {
  std::optional<messaging::EmailAttachment> attachment;
  std::optional<base::Error> err;
  size_t bytes = 0;
};
builtAttachment buildReceiptAttachment(const foodbanks::FoodBank& fb, const Donar& d, const ReceiptData& data,
                                       int64_t budget);
// Mails one donor the receipt of the gathered donations; the address sent to.
base::Result<std::string> sendDonationReceiptEmail(const foodbanks::FoodBank& fb, int64_t donarID, ReceiptData data);

}  // namespace donations
