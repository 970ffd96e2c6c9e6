// The orders-in-period table: one line per checked-out order with the columns the designer chose,
// at most OrdersTableMaxRows lines and then a note of how many were left out.
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "AdvancedReports/v2/queries/queries.h"
#include "base/quote.h"
#include "core/request_params.h"
#include "helpers/order_duration.h"

namespace queries {

namespace {

// Builds the orders table from one joined query over the orders in the range. The config is
// reduced to a sort and a normalized column list, rows are scanned into orderTableRow, and
// ordersRowCells then formats just the chosen columns in the food bank's time zone. The query asks
// for one row more than the table may show; if that row arrives, it is dropped, a separate count
// runs and a closing note row is added.
constexpr std::string_view kOrdersConfigPrefix = "invalid orders table config: ";
const std::string kDash = "\u2014";

// After parsing, Columns is never empty and follows the order of OrdersTableColumns, and Sort is
// date_asc or date_desc.
struct ordersConfig {
  std::vector<std::string> Columns;
  std::string Sort;
};

base::Result<ordersConfig> parseOrdersConfig(std::string_view raw) {
  auto j = decodeConfig(raw, kOrdersConfigPrefix);
  if (!j) return base::Fail(j.error());
  ordersConfig c;
  auto sort = configText(*j, "sort", "date_desc", kOrdersConfigPrefix);
  if (!sort) return base::Fail(sort.error());
  c.Sort = std::move(*sort);
  if (c.Sort != "date_asc" && c.Sort != "date_desc") {
    return base::Fail(fmt::format("unknown orders sort: {}", base::Quoted(c.Sort)));
  }
  std::vector<std::string> chosen;
  // An absent field, a null and an empty list all leave chosen empty, which NormalizeOrdersColumns
  // answers with the default columns. A value of another type fails instead of being skipped.
  if (auto it = j->find("columns"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(fmt::format("{}field \"columns\" is not a list", kOrdersConfigPrefix), "json");
    for (const auto& v : *it) {
      if (!v.is_string()) {
        return base::Fail(fmt::format("{}field \"columns\" holds a value that is not a string", kOrdersConfigPrefix), "json");
      }
      chosen.push_back(v.get<std::string>());
    }
  }
  auto columns = NormalizeOrdersColumns(chosen);
  if (!columns) return base::Fail(columns.error());
  c.Columns = std::move(*columns);
  return c;
}

// One scanned line before formatting. The optional members take columns that may be NULL, for
// instance when no member or volunteer matches the LEFT JOIN; order type, points and bags are
// plain because the SQL turns their NULLs into 0.
struct orderTableRow {
  int64_t ID = 0;
  int64_t Time = 0;
  int64_t OrderType = 0;
  double PointsSpent = 0;
  int64_t Bags = 0;
  std::optional<int64_t> CartCreatedTime;
  std::optional<int64_t> FirstItemAddedTime;
  std::string FamilyLastName;
  std::optional<std::string> FamilyExternalID;
  std::optional<std::string> MemberFirstName;
  std::optional<std::string> MemberLastOverride;
  std::optional<std::string> VolunteerFirstName;
  std::optional<std::string> VolunteerLastName;
  std::optional<double> WeightKG;
  std::optional<double> ItemCount;

  // The member's own last name wins over the family's unless it is missing or blank: an override
  // of two spaces still gives the family name.
  std::string resolvedMemberLastName() const {
    if (MemberLastOverride && !core::trimSpace(*MemberLastOverride).empty()) {
      return std::string(core::trimSpace(*MemberLastOverride));
    }
    return std::string(core::trimSpace(FamilyLastName));
  }
  std::string memberName() const {
    const std::string first(core::trimSpace(MemberFirstName.value_or("")));
    const std::string joined = first + " " + resolvedMemberLastName();
    // Trimming the joined text removes the lone space left when one part is empty, so no first
    // name and "Smith" give "Smith". With both parts empty nothing remains and the dash is shown.
    const auto name = core::trimSpace(joined);
    return name.empty() ? kDash : std::string(name);
  }
  std::string volunteerName() const {
    if (!VolunteerFirstName && !VolunteerLastName) return kDash;
    const std::string joined = std::string(core::trimSpace(VolunteerFirstName.value_or(""))) + " " +
                               std::string(core::trimSpace(VolunteerLastName.value_or("")));
    const auto name = core::trimSpace(joined);
    return name.empty() ? kDash : std::string(name);
  }
};

// Trims only to test for blank text; otherwise the text is returned with its own spaces.
std::string textOrDash(std::string_view s) {
  return core::trimSpace(s).empty() ? kDash : std::string(s);
}

// Without a zone the time is shown as UTC, so 0 gives "1970-01-01 00:00". Seconds are cut off, not
// rounded.
std::string localDateTime(int64_t unix, const date::time_zone* zone) {
  const date::sys_seconds t{std::chrono::seconds{unix}};
  const auto local = zone == nullptr ? date::local_seconds{t.time_since_epoch()} : zone->to_local(t);
  return date::format("%Y-%m-%d %H:%M", local);
}

// Reads the order type as bit flags. 0 gives "In person", 5 gives "Online (delivery)" and 10 gives
// "In person (repeat, staff reorder)"; bits above 8 are ignored.
std::string orderTypeLabel(int64_t orderType) {
  const char* base = (orderType & 1) != 0 ? "Online" : "In person";
  std::vector<std::string> parts;
  if ((orderType & 2) != 0) parts.emplace_back("repeat");
  if ((orderType & 4) != 0) parts.emplace_back("delivery");
  if ((orderType & 8) != 0) parts.emplace_back("staff reorder");
  if (parts.empty()) return base;
  return fmt::format("{} ({})", base, fmt::join(parts, ", "));
}

// A name without a branch here gets no cell and raises no error, so a column added to
// OrdersTableColumns needs its branch here as well.
ReportRow ordersRowCells(const std::vector<std::string>& columns, const date::time_zone* zone,
                         const orderTableRow& o) {
  ReportRow r;
  for (const auto& col : columns) {
    if (col == "datetime") {
      r.Set(col, localDateTime(o.Time, zone));
    } else if (col == "family_last_name") {
      r.Set(col, textOrDash(o.FamilyLastName));
    } else if (col == "family_external_id") {
      r.Set(col, textOrDash(o.FamilyExternalID.value_or("")));
    } else if (col == "member_name") {
      r.Set(col, o.memberName());
    } else if (col == "volunteer_name") {
      r.Set(col, o.volunteerName());
    } else if (col == "order_type") {
      r.Set(col, orderTypeLabel(o.OrderType));
    } else if (col == "points_spent") {
      r.Set(col, roundTo1(o.PointsSpent));
    } else if (col == "item_count") {
      // A missing count shows as 0, and a fractional one is cut down to the whole number, 2.5 to
      // 2.
      r.Set(col, static_cast<int64_t>(o.ItemCount.value_or(0)));
    } else if (col == "weight_lbs") {
      // An unknown weight shows as a dash, so it can be told apart from a weight of 0.
      r.Set(col, o.WeightKG ? RowValue(roundTo1(*o.WeightKG * 2.20462)) : RowValue(kDash));
    } else if (col == "bags") {
      r.Set(col, o.Bags);
    } else if (col == "wait_time") {
      // Waiting runs from the creation of the cart to the first item added; the shopping time
      // below runs from that item to the time of the order.
      r.Set(col, formatDurationShort(helpers::OrderDurationSeconds(o.CartCreatedTime, o.FirstItemAddedTime)));
    } else if (col == "shopping_time") {
      r.Set(col, formatDurationShort(helpers::OrderDurationSeconds(o.FirstItemAddedTime, o.Time)));
    }
  }
  return r;
}

// Counts the orders of the range without the row cap, for the note under a cut table.
base::Result<int64_t> countOrdersInPeriod(const logging::Context&, database::DB& db, int64_t fbID,
                                          const helpers::ZonedTime& start, const helpers::ZonedTime& end) {
  static const std::string sql =
"SELECT COUNT(*) " + ordersFromSQL();
  auto rows = families::queryPointHistoryWindow(db, sql, ordersWindow(fbID, start, end),
                                                database::makeArgs(fbID, unixSeconds(start), unixSeconds(end)));
  if (!rows) return base::Fail(rows.error());
  int64_t n = 0;
  if (auto st = database::Row(std::move(*rows)).Scan(n); !st) return base::Fail(st.error());
  return n;
}

base::Result<ReportRows> queryOrdersInPeriod(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                             const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                             std::string_view config) {
  auto c = parseOrdersConfig(config);
  if (!c) return base::Fail(c.error());
  // A sort direction cannot be a bound parameter, so it is chosen from two fixed words.
  const char* direction = c->Sort == "date_asc" ? "ASC" : "DESC";
  // The id breaks ties between orders of the same second and keeps their order stable between
  // runs. The limit of one row beyond the maximum is how the code below learns that there is more.
  const std::string sql = fmt::format(
      "SELECT ph.id, ph.time, COALESCE(ph.orderType, 0), COALESCE(ph.pointsSpent, 0), COALESCE(ph.bagsOfFood, 0), "
      "ph.cartCreatedTime, ph.firstItemAddedTime, f.LastName, f.external_id, m.FirstName, m.last_name_override, "
      "v.FirstName, v.LastName, ow.weight_kg, ow.item_count "
      "FROM ({}) ow JOIN pointHistory ph ON ph.id = ow.id JOIN family f ON f.id = ph.familyID "
      "LEFT JOIN members m ON m.id = ph.memberID LEFT JOIN volunteer v ON v.id = ph.volunteerID "
      "ORDER BY ph.time {}, ph.id {} LIMIT {}",
      orderRowsSQL(), direction, direction, OrdersTableMaxRows + 1);
  auto rows =
      queryWindow(db, sql, ordersWindow(fbID, start, end), database::makeArgs(fbID, unixSeconds(start), unixSeconds(end)));
  if (!rows) return base::Fail(rows.error().Wrap("orders-in-period query: "));
  std::vector<orderTableRow> lines;
  while (rows->Next()) {
    orderTableRow o;
    // The targets must stay in the order of the selected columns, as they are matched by position.
    if (auto st = rows->Scan(o.ID, o.Time, o.OrderType, o.PointsSpent, o.Bags, o.CartCreatedTime,
                             o.FirstItemAddedTime, o.FamilyLastName, o.FamilyExternalID, o.MemberFirstName,
                             o.MemberLastOverride, o.VolunteerFirstName, o.VolunteerLastName, o.WeightKG, o.ItemCount);
        !st) {
      return base::Fail(st.error());
    }
    lines.push_back(std::move(o));
  }
  const bool over = lines.size() > static_cast<size_t>(OrdersTableMaxRows);
  // Drops the extra row, which was only fetched to detect the overflow.
  if (over) lines.resize(static_cast<size_t>(OrdersTableMaxRows));
  const auto* zone = foodbankLocation(ctx, db, fbID);
  ReportRows out;
  out.reserve(lines.size() + 1);
  for (const auto& o : lines) out.push_back(ordersRowCells(c->Columns, zone, o));
  // The count costs a second query, so it runs only when the table was cut. With a cap of 100 and
  // 130 orders in the range, the note would speak of 30 more.
  if (over) {
    auto total = countOrdersInPeriod(ctx, db, fbID, start, end);
    if (!total) return base::Fail(total.error().Wrap("orders-in-period count: "));
    ReportRow note;
    // Gives the note row a cell for each chosen column, like the rows above it, with the text
    // placed in the first. The front() call relies on the column list never being empty.
    for (const auto& col : c->Columns) note.Set(col, std::string());
    note.Set(c->Columns.front(),
             fmt::format("\u2026 and {} more orders (narrow the date range)", *total - OrdersTableMaxRows));
    out.push_back(std::move(note));
  }
  return out;
}

}  // namespace

void registerOrdersTable(QueryMap& r) { r.emplace("orders-in-period", QueryFunc(queryOrdersInPeriod)); }

}  // namespace queries
