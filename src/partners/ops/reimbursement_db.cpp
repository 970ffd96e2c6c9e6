// The reimbursement export: one line per request line of the requests approved in a range, with
// the request total beside each, written as CSV.
#include <fmt/format.h>

#include "base/rfc3339.h"
#include "database/database.h"
#include "inventory/inventory.h"
#include "partners/ops/pickups.h"
#include "partners/sql_util.h"

namespace partners {

namespace {

// Produces the export in two stages: a query picks the request totals stored within a time window,
// then each request is loaded and spread into one row per line item. Item and unit names are
// looked up on first use and kept in maps that live for one call, so repeated items cost no
// further reads. The first failed read ends the export with its error, and no partial list is
// returned. Turning rows into CSV text is a separate step that touches no database.
struct requestTotalInRange {
  int64_t RequestID = 0;
  int64_t ApprovedAt = 0;
  double TotalAmount = 0;
  int64_t CurrencyID = 0;
  std::string RequesterType;
  int64_t RequesterID = 0;
};

// The window tests when the total row was created and includes both ends: with 100 to 200, a total
// created at 200 is in and one at 201 is out. The inner join drops requests that have no total
// row.
constexpr std::string_view kTotalsInRange =
    "SELECT t.request_id, t.created_at, t.total_amount, t.currency_id, r.requester_type, r.requester_id "
    "FROM community_partner_request_total t JOIN community_partner_request r ON r.id = t.request_id "
    "WHERE t.foodbank_id = ? AND t.created_at >= ? AND t.created_at <= ? AND r.status NOT IN ('CANCELLED', 'EXPIRED')";

base::Result<std::vector<requestTotalInRange>> listRequestTotalsInRange_DB(
    int64_t fbID, int64_t start, int64_t end, const std::optional<RequesterIdentity>& requester) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  std::string sql(kTotalsInRange);
  database::Args args = database::makeArgs(fbID, start, end);
  // The extra condition goes after the fixed three, so its two arguments are appended after
  // theirs; text and arguments must keep the same order.
  if (requester) {
    sql += " AND r.requester_type = ? AND r.requester_id = ?";
    args.emplace_back(requester->Type);
    args.emplace_back(requester->ID);
  }
  // The request id settles ties between totals created in the same second, which keeps the row
  // order repeatable.
  sql += " ORDER BY t.created_at ASC, t.request_id ASC";
  return readAll<requestTotalInRange>((*db)->Query(sql, args), [](database::rowScanner& r, requestTotalInRange& t) {
    // Scan fills by position, so this order must match the SELECT list; the total's created_at
    // lands in ApprovedAt.
    return r.Scan(t.RequestID, t.ApprovedAt, t.TotalAmount, t.CurrencyID, t.RequesterType, t.RequesterID);
  });
}

}  // namespace

// Rows follow the order of the totals, then of each request's line items. A request without line
// items adds no row, even though it has a total.
base::Result<std::vector<ReimbursementExportLine>> listReimbursementExportLines_DB(
    int64_t fbID, int64_t start, int64_t end, const std::optional<RequesterIdentity>& requester) {
  auto totals = listRequestTotalsInRange_DB(fbID, start, end, requester);
  if (!totals) return base::Fail(totals.error());
  std::vector<ReimbursementExportLine> out;
  partnerNameResolver partnerNames(fbID);
  std::map<int64_t, std::string> itemNames;
  std::map<int64_t, std::map<int64_t, std::string>> unitNames;
  for (const auto& t : *totals) {
    auto req = getRequestByID_DB(t.RequestID, fbID);
    if (!req) return base::Fail(req.error());
    auto partner = partnerNames.resolve(t.RequesterType, t.RequesterID);
    if (!partner) return base::Fail(partner.error());
    for (const auto& line : req->LineItems) {
      auto item = itemNames.find(line.ItemID);
      if (item == itemNames.end()) {
        auto items = inventory::getItemsByIDs_DB(fbID, {line.ItemID});
        if (!items) return base::Fail(items.error());
        // An item that is not found is stored with an empty name, so its later lines do not query
        // again.
        item = itemNames.emplace(line.ItemID, items->empty() ? std::string() : items->front().Name).first;
      }
      std::optional<std::string> unit;
      if (line.PackDefinitionID) {
        auto units = unitNames.find(line.ItemID);
        if (units == unitNames.end()) {
          auto packs = inventory::getPackDefinitionsForItem_DB(line.ItemID, fbID);
          if (!packs) return base::Fail(packs.error());
          std::map<int64_t, std::string> names;
          // All pack names of the item are kept at once, because other lines may use the same item
          // in another pack.
          for (const auto& p : *packs) names[p.ID] = p.Name;
          units = unitNames.emplace(line.ItemID, std::move(names)).first;
        }
        // A pack id that is not among the item's definitions leaves the unit none, just as a line
        // without a pack does; both become an empty cell.
        if (auto n = units->second.find(*line.PackDefinitionID); n != units->second.end()) unit = n->second;
      }
      // OrderTotal repeats on every row of a request: three lines of a 30.00 order give three rows
      // that each show 30.00, so adding up the column counts the order three times.
      out.push_back(ReimbursementExportLine{.RequestID = t.RequestID,
                                            .ApprovedAt = t.ApprovedAt,
                                            .RequesterType = t.RequesterType,
                                            .RequesterID = t.RequesterID,
                                            .PartnerName = *partner,
                                            .ItemID = line.ItemID,
                                            .ItemName = item->second,
                                            .PackDefinitionID = line.PackDefinitionID,
                                            .UnitName = unit,
                                            .Qty = line.Qty,
                                            .LinePrice = line.ResolvedPrice,
                                            .LineIsFree = line.ResolvedIsFree,
                                            .OrderTotal = t.TotalAmount,
                                            .CurrencyID = t.CurrencyID});
    }
  }
  return out;
}

namespace {

// Names typed by people reach spreadsheets: a leading =, +, -, @, tab or CR would make one a formula.
std::string neutralised(const std::string& text) {
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) return "'" + text;
  return text;
}

std::string csvField(const std::string& v) {
  // A leading space forces quotes too, as do commas, quotes and line breaks. A quote inside is
  // doubled: 5" pan becomes "5"" pan".
  const bool quote = v.find_first_of(",\"\r\n") != std::string::npos || (!v.empty() && v.front() == ' ');
  if (!quote) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string twoDecimals(double v) { return fmt::format("{:.2f}", v); }

}  // namespace

std::string buildReimbursementExportCSV(const std::vector<ReimbursementExportLine>& lines) {
  std::string out =
      "request_id,approved_at,partner_type,partner_name,item_id,item_name,unit_name,qty,line_price,line_is_free,"
      "order_total,currency_id\n";
  for (const auto& l : lines) {
    // The cells must stay in the order of the header above. Missing prices, totals and currencies
    // become empty cells, which keeps them distinct from 0.00.
    const std::string cells[] = {std::to_string(l.RequestID),
                                 base::FormatRFC3339Unix(l.ApprovedAt),
                                 l.RequesterType,
                                 neutralised(l.PartnerName),
                                 std::to_string(l.ItemID),
                                 neutralised(l.ItemName),
                                 neutralised(l.UnitName.value_or("")),
                                 std::to_string(l.Qty),
                                 l.LinePrice ? twoDecimals(*l.LinePrice) : std::string(),
                                 l.LineIsFree ? "true" : "false",
                                 l.OrderTotal ? twoDecimals(*l.OrderTotal) : std::string(),
                                 l.CurrencyID ? std::to_string(*l.CurrencyID) : std::string()};
    bool first = true;
    for (const auto& c : cells) {
      if (!first) out += ',';
      first = false;
      // Quoting comes after the apostrophe has been added, so that mark ends up inside the quotes.
      out += csvField(c);
    }
    out += '\n';
  }
  return out;
}

}  // namespace partners
