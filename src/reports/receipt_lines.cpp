// Receipt lines, their grouping and the printed arithmetic.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "database/database.h"
#include "database/rows.h"
#include "reports/receipts.h"

namespace reports {

// Reads donations and donors from the database and turns the lines into category groups and totals
// for a receipt. Lines from the first query go through GroupReceiptLinesByCategory, and its groups
// go to ComputeReceiptTotals. Each line value is rounded to cents or hundredths before it is
// added, so the printed lines add up to the printed subtotals, and those to the grand total. A
// missing weight or value is carried as a false flag and printed as "-", which keeps it apart from
// a stored zero.
double roundTo2(double v) { return std::round(v * 100) / 100; }

// The conversion to pounds comes before the only rounding; rounding the kilograms first would
// scale up the rounding error. A unit other than pounds leaves the value in kilograms.
std::pair<bool, double> ReceiptDonationLine::PrintedWeight(std::string_view unit) const {
  if (!WeightKG) return {false, 0};
  double w = *WeightKG;
  if (unit == donations::kWeightUnitLBS) w *= donations::kPoundsPerKilogram;
  return {true, roundTo2(w)};
}

std::pair<bool, double> ReceiptDonationLine::PrintedValue() const {
  if (!DollarValue) return {false, 0};
  return {true, roundTo2(*DollarValue)};
}

// Adds the rounded line values, not the stored ones: two lines of 1.004 print as 1.00 each and
// total 2.00, while rounding their raw sum of 2.008 would print 2.01. The last rounding only
// removes the binary residue of the additions.
std::pair<double, double> ReceiptCategoryGroup::Totals(std::string_view unit) const {
  double weight = 0, money = 0;
  for (const auto& l : Lines) {
    if (auto [has, w] = l.PrintedWeight(unit); has) weight += w;
    if (auto [has, m] = l.PrintedValue(); has) money += m;
  }
  return {roundTo2(weight), roundTo2(money)};
}

ReceiptTotals ComputeReceiptTotals(const std::vector<ReceiptCategoryGroup>& groups, std::string_view unit) {
  ReceiptTotals t;
  for (const auto& g : groups) {
    t.DonationCount += g.DonationCount;
    auto [w, m] = g.Totals(unit);
    t.TotalWeight += w;
    t.TotalDollar += m;
    // One group with a weight is enough to show the column for the whole receipt; groups without
    // one print "-" in it.
    t.ShowWeightColumn = t.ShowWeightColumn || g.HasWeight;
    t.ShowDollarColumn = t.ShowDollarColumn || g.HasDollar;
  }
  t.TotalWeight = roundTo2(t.TotalWeight);
  t.TotalDollar = roundTo2(t.TotalDollar);
  return t;
}

std::string formatLineWeight(const ReceiptDonationLine& line, std::string_view unit) {
  auto [has, w] = line.PrintedWeight(unit);
  return has ? fmt::format("{:.2f}", w) : "-";
}

std::string formatLineMoney(const ReceiptDonationLine& line) {
  auto [has, m] = line.PrintedValue();
  return has ? fmt::format("${:.2f}", m) : "-";
}

// Null and empty fields are treated alike. "12 Main St", null, "Guelph", "ON", "", "Canada" gives
// the three lines "12 Main St", "Guelph, ON" and "Canada".
std::vector<std::string> BuildAddressLines(const std::optional<std::string>& line1,
                                           const std::optional<std::string>& line2,
                                           const std::optional<std::string>& city,
                                           const std::optional<std::string>& region,
                                           const std::optional<std::string>& postalCode,
                                           const std::optional<std::string>& country) {
  auto present = [](const std::optional<std::string>& s) { return s && !s->empty(); };
  std::vector<std::string> out;
  if (present(line1)) out.push_back(*line1);
  if (present(line2)) out.push_back(*line2);
  std::string place;
  for (const auto* part : {&city, &region, &postalCode}) {
    if (!present(*part)) continue;
    if (!place.empty()) place += ", ";
    place += **part;
  }
  if (!place.empty()) out.push_back(place);
  if (present(country)) out.push_back(*country);
  return out;
}

namespace {

// Unicode lower case, code point by code point; bytes that are not UTF-8 stay as they are.
std::string lowerUnicode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    const int32_t startAt = i;
    UChar32 c = 0;
    // U8_NEXT moves i past the sequence it read and sets c negative when it is malformed, so
    // startAt is needed to copy those bytes unchanged.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    if (c < 0) {
      out.append(s, static_cast<size_t>(startAt), static_cast<size_t>(i - startAt));
      continue;
    }
    const UChar32 low = u_tolower(c);
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, U8_MAX_LENGTH, low, err);
    (void)err;  // a lower-case code point always fits the buffer
    out.append(buf, static_cast<size_t>(len));
  }
  return out;
}

}  // namespace

// Names are matched exactly, so "Bread" and "bread" form two groups. Lines keep their input order
// inside a group, which is oldest first when they come from the query below.
std::vector<ReceiptCategoryGroup> GroupReceiptLinesByCategory(const std::vector<ReceiptDonationLine>& lines) {
  std::vector<ReceiptCategoryGroup> groups;
  for (const auto& l : lines) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.Name == l.TypeName; });
    if (it == groups.end()) {
      groups.push_back(ReceiptCategoryGroup{.Name = l.TypeName});
      // push_back may reallocate and invalidate the iterator, so it is taken again.
      it = std::prev(groups.end());
    }
    it->Lines.push_back(l);
    it->HasWeight = it->HasWeight || l.WeightKG.has_value();
    it->HasDollar = it->HasDollar || l.DollarValue.has_value();
  }
  // Donations with neither weight nor value never appear on a receipt.
  std::erase_if(groups, [](const auto& g) { return !g.HasWeight && !g.HasDollar; });
  for (auto& g : groups) g.DonationCount = static_cast<int64_t>(g.Lines.size());
  // Sorting pairs of lowered name and index lowers each name once and leaves the groups in place
  // while the comparison reads them.
  std::vector<std::pair<std::string, size_t>> keys;
  for (size_t i = 0; i < groups.size(); ++i) keys.emplace_back(lowerUnicode(groups[i].Name), i);
  // Equal lowered names fall back to the exact name, so "Bread" comes before "bread" whatever the
  // input order was.
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return groups[a.second].Name < groups[b.second].Name;
  });
  std::vector<ReceiptCategoryGroup> sorted;
  sorted.reserve(groups.size());
  // Each index occurs once, so each group is moved out once. This must follow the sort, whose
  // comparison still needs the names in groups.
  for (const auto& k : keys) sorted.push_back(std::move(groups[k.second]));
  return sorted;
}

// The LEFT JOIN keeps donations without a matching type. They get the name "Donation" and so share
// a group with a type that really has that name. The id settles the order of donations with the
// same time.
constexpr std::string_view kReceiptLines =
    "SELECT d.unixTime, COALESCE(dc.name, 'Donation'), d.weightKG, d.dollarValue FROM donations d LEFT JOIN "
    "donationCatagory dc ON dc.id = d.donationType WHERE d.foodbankID = ? AND d.donarID = ? AND d.unixTime BETWEEN ? "
    "AND ? ORDER BY d.unixTime ASC, d.id ASC";

base::Result<std::vector<ReceiptDonationLine>> GetDonationReceiptLines_DB(int64_t fbID, int64_t donarID,
                                                                          int64_t start, int64_t end) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kReceiptLines, fbID, donarID, start, end);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<ReceiptDonationLine> {
    ReceiptDonationLine l;
    // The arguments follow the column order of the SELECT; change both together.
    if (auto st = r.Scan(l.UnixTime, l.TypeName, l.WeightKG, l.DollarValue); !st) return base::Fail(st.error());
    return l;
  });
}

// The join yields one row per donation, so DISTINCT is what lists a donor with five donations in
// the window once.
constexpr std::string_view kDonorsInRange =
    "SELECT DISTINCT dn.id, dn.name, dn.address_line1, dn.address_line2, dn.city, dn.region, dn.postal_code, "
    "dn.country, dn.weight_unit FROM donars dn JOIN donations d ON d.donarID = dn.id AND d.foodbankID = dn.foodbankID "
    "WHERE dn.foodbankID = ? AND dn.deletedAt = 0 AND d.unixTime BETWEEN ? AND ? ORDER BY dn.name ASC, dn.id ASC";

base::Result<std::vector<ReceiptBatchDonor>> GetDonorsWithDonationsInRange_DB(int64_t fbID, int64_t start,
                                                                             int64_t end) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kDonorsInRange, fbID, start, end);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<ReceiptBatchDonor> {
    ReceiptBatchDonor d;
    std::optional<std::string> l1, l2, city, region, postal, country, unit;
    if (auto st = r.Scan(d.ID, d.Name, l1, l2, city, region, postal, country, unit); !st) return base::Fail(st.error());
    d.Address = BuildAddressLines(l1, l2, city, region, postal, country);
    // A null column leaves the unit unset, so the caller can tell that the donor has none stored.
    if (unit) d.WeightUnit = donations::ParseWeightUnit(*unit);
    return d;
  });
}

}  // namespace reports
