#pragma once
// Donor receipts: the lines read from the donations, their grouping by donation type, the printed
// (rounded) values and the totals that the document and the e-mail both show.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "donations/weight_labels.h"

namespace reports {

using donations::WeightUnit;

// Two decimals on the stored double, halves away from zero (so 1.005 rounds down).
double roundTo2(double v);

struct ReceiptDonationLine {
  int64_t UnixTime = 0;
  std::string TypeName;  // "Donation" without a type
  std::optional<double> WeightKG;
  std::optional<double> DollarValue;

  std::pair<bool, double> PrintedWeight(std::string_view unit) const;
  std::pair<bool, double> PrintedValue() const;
};

struct ReceiptCategoryGroup {
  std::string Name;
  std::vector<ReceiptDonationLine> Lines;
  int64_t DonationCount = 0;
  bool HasWeight = false;
  bool HasDollar = false;

  // (weight total in the unit, money total), each a sum of the rounded line values.
  std::pair<double, double> Totals(std::string_view unit) const;
};

struct ReceiptTotals {
  int64_t DonationCount = 0;
  double TotalWeight = 0;
  double TotalDollar = 0;
  bool ShowWeightColumn = false;
  bool ShowDollarColumn = false;
};

struct ReceiptBatchDonor {
  int64_t ID = 0;
  std::string Name;
  std::vector<std::string> Address;
  std::optional<donations::WeightUnit> WeightUnit;
};

// The donor's donations of the window (both ends included), oldest first.
base::Result<std::vector<ReceiptDonationLine>> GetDonationReceiptLines_DB(int64_t fbID, int64_t donarID,
                                                                          int64_t start, int64_t end);
// Live donors of the food bank with a donation in the window, by name then id.
base::Result<std::vector<ReceiptBatchDonor>> GetDonorsWithDonationsInRange_DB(int64_t fbID, int64_t start,
                                                                             int64_t end);

std::vector<std::string> BuildAddressLines(const std::optional<std::string>& line1,
                                           const std::optional<std::string>& line2,
                                           const std::optional<std::string>& city,
                                           const std::optional<std::string>& region,
                                           const std::optional<std::string>& postalCode,
                                           const std::optional<std::string>& country);
std::vector<ReceiptCategoryGroup> GroupReceiptLinesByCategory(const std::vector<ReceiptDonationLine>& lines);
ReceiptTotals ComputeReceiptTotals(const std::vector<ReceiptCategoryGroup>& groups, std::string_view unit);
std::string formatLineWeight(const ReceiptDonationLine& line, std::string_view unit);
std::string formatLineMoney(const ReceiptDonationLine& line);

}  // namespace reports

namespace date {
class time_zone;
}

namespace reports {

class Document;

inline const base::Error ErrReportInvalidTimeRange{"invalid time range", "reports.invalid_time_range"};
inline const base::Error ErrReceiptBudgetTooSmall{"receipt byte budget must be positive", "reports.budget"};

struct DonorReceiptInfo {
  int64_t ID = 0;
  std::string Name;
  std::vector<std::string> Address;
};

// One donor's section of a receipt document.
struct DonationReceiptPage {
  std::string FoodbankName;
  std::vector<std::string> FoodbankAddress;
  DonorReceiptInfo Donor;
  std::string PeriodLabel;
  std::vector<ReceiptDonationLine> Lines;
  bool SummaryOnly = false;
  donations::WeightUnit WeightUnit = std::string(donations::kWeightUnitKG);
  std::string FooterText;
  std::string SignatoryName;
  std::string SignatoryTitle;
  int64_t GeneratedOn = 0;  // Unix seconds, printed in tz

  std::vector<ReceiptCategoryGroup> groups;
  ReceiptTotals totals;
  double left = 10;
  const date::time_zone* tz = nullptr;  // UTC when null

  void Prepare(const date::time_zone* zone);
  void GeneratePage(Document& doc) const;
};

// One packed PDF: a contiguous run of the pages, in order.
struct ReceiptPart {
  std::vector<DonationReceiptPage> Pages;
  std::string PDF;
  bool Oversized = false;  // one donor whose PDF alone passes the budget
};

// "Mar 5 2024" in the zone (UTC when null).
std::string formatReceiptShortDate(int64_t unix, const date::time_zone* zone);

base::Result<std::string> GenerateDonationReceiptPDF(const std::vector<DonationReceiptPage>& pages);
base::Result<std::vector<ReceiptPart>> PackReceiptPages(const std::vector<DonationReceiptPage>& pages, int64_t budget);

}  // namespace reports
