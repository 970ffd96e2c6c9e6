// Reading partner requests: the staff list at a donor, a requester's history across donors and
// the detail of one order as its requester sees it.
#include <charconv>

#include <date/tz.h>
#include <fmt/format.h>

#include "database/database.h"
#include "inventory/outbound.h"
#include "partners/links.h"
#include "partners/ops/request_history.h"
#include "partners/sql_util.h"

namespace partners {

namespace {

// Serves two readers of partner requests: donor staff, who filter, sort and page one donor's
// requests, and a requester, who sees its own orders across donors. The staff path normalises the
// parameters first, then builds the same filter for the page and for the count, and finally adds
// names and totals to the loaded requests. The requester's detail loads the order by its owner,
// then gathers holds, pickups and the stored total from the donor that order names. Time-zone
// helpers turn calendar days into Unix bounds for filtering.
constexpr int64_t kDefaultPageSize = 50;
constexpr int64_t kMaxPageSize = 200;
constexpr std::string_view kSortSubmitted = "submitted";
constexpr std::string_view kSortUpdated = "updated";

// Keeps the key in the output with a null value, unlike the fields below that are left out when
// they have no value.
template <class T>
nlohmann::ordered_json orNull(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ---- the staff list --------------------------------------------------------------------------

base::Status RequestListParams::Normalize() {
  // The default is set before the check, so an empty Sort is accepted while any other unknown word
  // fails.
  if (Sort.empty()) Sort = std::string(kSortSubmitted);
  if (Sort != kSortSubmitted && Sort != kSortUpdated) return base::Fail(ErrInvalidRequestListParams);
  // Equal bounds pass and select a single second.
  if (FromUnix && ToUnix && *ToUnix < *FromUnix) return base::Fail(ErrInvalidRequestListParams);
  // A page below 1 becomes 1; a size of 0 becomes 50 and one of 500 becomes 200. Without paging
  // both values stay as given.
  if (Paginate) {
    if (Page < 1) Page = 1;
    if (PageSize < 1) PageSize = kDefaultPageSize;
    if (PageSize > kMaxPageSize) PageSize = kMaxPageSize;
  }
  return {};
}

// Column and direction come from fixed words, so the text of Sort never enters the SQL. The id
// settles equal times, which keeps rows in one order from page to page.
std::string RequestListParams::orderByClause() const {
  const char* dir = Desc ? "DESC" : "ASC";
  const char* column = Sort == kSortUpdated ? "updated_at" : "created_at";
  return fmt::format(" ORDER BY {} {}, id {}", column, dir, dir);
}

// Each condition adds its text and its arguments together, because the placeholders are matched by
// position. The list and the count both use this clause, so they filter alike.
whereClause requestListWhere(int64_t fbID, const RequestListParams& p) {
  whereClause w{.SQL = "WHERE foodbank_id = ?"};
  w.Args.emplace_back(fbID);
  if (p.Status && !p.Status->empty()) {
    // Exact text: "approved" and "APPROVED " are no status and match nothing.
    w.SQL += " AND " + database::exactEquals("status");
    const database::Args status = database::exactArg(*p.Status);
    w.Args.insert(w.Args.end(), status.begin(), status.end());
  }
  // Type and id filter only as a pair; one without the other is ignored.
  if (p.RequesterType && p.RequesterID) {
    w.SQL += " AND requester_type = ? AND requester_id = ?";
    w.Args.emplace_back(*p.RequesterType);
    w.Args.emplace_back(*p.RequesterID);
  }
  if (p.FromUnix) {
    w.SQL += " AND created_at >= ?";
    w.Args.emplace_back(*p.FromUnix);
  }
  if (p.ToUnix) {
    w.SQL += " AND created_at <= ?";
    w.Args.emplace_back(*p.ToUnix);
  }
  return w;
}

constexpr std::string_view kListColumns =
    "SELECT id, foodbank_id, requester_type, requester_id, status, accept_partial, pickup_cost, created_at, "
    "updated_at FROM community_partner_request ";

base::Result<std::vector<CommunityPartnerRequest>> listRequestsFiltered_DB(int64_t fbID, const RequestListParams& p) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  whereClause w = requestListWhere(fbID, p);
  std::string sql = std::string(kListColumns) + w.SQL + p.orderByClause();
  if (p.Paginate) {
    sql += " LIMIT ? OFFSET ?";
    w.Args.emplace_back(p.PageSize);
    // These arguments follow those of the filter, as LIMIT follows WHERE. Page 3 of size 50 skips
    // 100 rows; the page must already be at least 1, which Normalize ensures, or the offset turns
    // negative.
    w.Args.emplace_back(p.PageSize * (p.Page - 1));
  }
  auto requests = readAll<CommunityPartnerRequest>((*db)->Query(sql, w.Args), scanRequest);
  if (!requests) return base::Fail(requests.error());
  // The query reads only the request's own columns, so the children are attached here for
  // enrichRequestList to count and price.
  if (auto st = attachRequestChildren_DB(**db, *requests); !st) return base::Fail(st.error());
  return requests;
}

base::Result<int64_t> countRequestsFiltered_DB(int64_t fbID, const RequestListParams& p) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const whereClause w = requestListWhere(fbID, p);
  int64_t n = 0;
  if (auto st = (*db)->QueryRow("SELECT COUNT(*) FROM community_partner_request " + w.SQL, w.Args).Scan(n); !st) {
    return base::Fail(st.error());
  }
  return n;
}

void to_json(nlohmann::ordered_json& j, const PartnerRequestListItem& i) {
  // This assignment replaces the whole value, so it must come before the added keys.
  j = i.Request;
  j["requester_name"] = i.RequesterName;
  j["line_count"] = i.LineCount;
  j["reimbursement_total"] = orNull(i.ReimbursementTotal);
  j["waves_picked_up"] = i.WavesPickedUp;
}

base::Result<std::vector<PartnerRequestListItem>> enrichRequestList(int64_t fbID,
                                                                    std::vector<CommunityPartnerRequest> requests) {
  partnerNameResolver names(fbID);
  std::vector<PartnerRequestListItem> out;
  out.reserve(requests.size());
  for (auto& r : requests) {
    auto name = names.resolve(r.RequesterType, r.RequesterID);
    if (!name) return base::Fail(name.error());
    // The line count is taken here because the request is moved into the item at the end of the
    // loop.
    PartnerRequestListItem item{.RequesterName = std::move(*name),
                                .LineCount = static_cast<int64_t>(r.LineItems.size())};
    // Requested quantity at the fixed price of each priced line; free lines add nothing.
    for (const auto& l : r.LineItems) {
      // Lines with no fixed price yet are skipped. With 3 at 2.50, a free line and an unresolved
      // one the total is 7.50; with only the free line it is 0, and with only the unresolved one
      // it stays none.
      if (!l.ResolvedAt) continue;
      double add = 0;
      if (!l.ResolvedIsFree && l.ResolvedPrice) add = static_cast<double>(l.Qty) * *l.ResolvedPrice;
      item.ReimbursementTotal = item.ReimbursementTotal.value_or(0) + add;
    }
    for (const auto& f : r.Fulfillments) item.WavesPickedUp += f.PickedUpAt ? 1 : 0;
    // The request is moved only after its lines and fulfilments have been read.
    item.Request = std::move(r);
    out.push_back(std::move(item));
  }
  return out;
}

base::Result<PartnerRequestListResult> ListPartnerRequestHistory_DB(int64_t fbID, RequestListParams& p) {
  // Must run before the queries: the paging arguments and the sort column rely on the values it
  // sets.
  if (auto st = p.Normalize(); !st) return base::Fail(st.error());
  auto requests = listRequestsFiltered_DB(fbID, p);
  if (!requests) return base::Fail(requests.error());
  PartnerRequestListResult out;
  auto items = enrichRequestList(fbID, std::move(*requests));
  if (!items) return base::Fail(items.error());
  out.Items = std::move(*items);
  if (p.Paginate) {
    // The count ignores the page limits and runs only for paged calls; otherwise Total stays 0.
    auto n = countRequestsFiltered_DB(fbID, p);
    if (!n) return base::Fail(n.error());
    out.Total = *n;
  }
  return out;
}

// ---- time zones and whole days ---------------------------------------------------------------

locationName foodbankLocationName(int64_t fbID) {
  locationName out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) {
    out.Err = db.error();
    return out;
  }
  auto rows = (*db)->Query("SELECT timezone FROM foodbank WHERE id = ?", fbID);
  if (!rows) {
    out.Err = rows.error();
    return out;
  }
  // A food bank with no row answers UTC without an error, and so does one whose zone is null or
  // empty.
  if (!rows->Next()) return out;
  std::optional<std::string> tz;
  if (auto st = rows->Scan(tz); !st) {
    out.Err = st.error();
    return out;
  }
  if (tz && !tz->empty()) out.Name = *tz;
  return out;
}

const date::time_zone* zoneOrUTC(const std::string& name) {
  try {
    // locate_zone throws for a name the time-zone database does not have; the catch turns that
    // into UTC.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}

namespace {

// YYYY-MM-DD with a real calendar day.
std::optional<date::local_days> readDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Each character is checked first because from_chars would accept a minus sign or stop early at
  // a letter, as in "1a". Four digits at most cannot overflow an int.
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    const char* first = text.data() + at;
    const char* last = first + n;
    for (const char* c = first; c != last; ++c) {
      if (*c < '0' || *c > '9') return std::nullopt;
    }
    std::from_chars(first, last, v);
    return v;
  };
  auto y = num(0, 4);
  auto m = num(5, 2);
  auto d = num(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*m)},
                                 date::day{static_cast<unsigned>(*d)}};
  // Rejects days the calendar lacks: 2023-02-29 fails here although its digits are well formed.
  if (!ymd.ok()) return std::nullopt;
  return date::local_days{ymd};
}

int64_t localMidnight(date::local_days day, const date::time_zone* zone) {
  // Where a clock change skips midnight, the day starts at the change.
  const auto sys = zone->to_sys(date::local_seconds{day.time_since_epoch()}, date::choose::earliest);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

}  // namespace

base::Result<dayBounds> dayBoundsInLocation(std::string_view from, std::string_view to, const date::time_zone* zone) {
  if (zone == nullptr) zone = date::locate_zone("UTC");
  dayBounds out;
  if (!from.empty()) {
    auto day = readDay(from);
    if (!day) return base::Fail(ErrInvalidRequestListParams);
    out.From = localMidnight(*day, zone);
  }
  if (!to.empty()) {
    auto day = readDay(to);
    if (!day) return base::Fail(ErrInvalidRequestListParams);
    // Takes the next day's midnight less one second rather than adding a fixed 24 hours, so days
    // with a clock change come out right: a 25-hour day ends 89999 seconds after it starts. The
    // order of the two dates is not checked here.
    out.To = localMidnight(*day + date::days{1}, zone) - 1;
  }
  return out;
}

// ---- the requester's history -----------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const PartnerRequestSummary& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.ID;
  j["donor_name"] = s.DonorName;
  j["status"] = s.Status;
  j["accept_partial"] = s.AcceptPartial;
  j["created_at"] = s.CreatedAt;
  j["updated_at"] = s.UpdatedAt;
  if (s.ReimbursementTotal) j["reimbursement_total"] = *s.ReimbursementTotal;
  if (s.ReimbursementCurrencyID) j["reimbursement_currency_id"] = *s.ReimbursementCurrencyID;
}

// The left joins keep a request whose donor row or total is absent: the name then reads as empty
// text and the total and currency as none.
constexpr std::string_view kHistory =
    "SELECT r.id, COALESCE(f.Name, ''), r.status, r.accept_partial, r.created_at, r.updated_at, t.total_amount, "
    "t.currency_id FROM community_partner_request r "
    "LEFT JOIN foodbank f ON f.id = r.foodbank_id "
    "LEFT JOIN community_partner_request_total t ON t.request_id = r.id AND t.foodbank_id = r.foodbank_id "
    "WHERE r.requester_type = ? AND r.requester_id = ? ORDER BY r.created_at DESC, r.id DESC";

base::Result<std::vector<PartnerRequestSummary>> listPartnerRequestHistory_DB(std::string_view requesterType,
                                                                              int64_t requesterID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return readAll<PartnerRequestSummary>(
      (*db)->Query(kHistory, requesterType, requesterID), [](database::rowScanner& row, PartnerRequestSummary& s) {
        // The order must match the SELECT list, since Scan fills by position.
        return row.Scan(s.ID, s.DonorName, s.Status, s.AcceptPartial, s.CreatedAt, s.UpdatedAt, s.ReimbursementTotal,
                        s.ReimbursementCurrencyID);
      });
}

// A missing pack is written as null, while the reserved and allocated quantities are left out when
// the line has no hold, so zero allocated and no hold look different.
void to_json(nlohmann::ordered_json& j, const PartnerRequestHistoryLine& l) {
  j = nlohmann::ordered_json::object();
  j["line_item_id"] = l.LineItemID;
  j["item_id"] = l.ItemID;
  j["pack_definition_id"] = orNull(l.PackDefinitionID);
  j["requested_qty"] = l.RequestedQty;
  if (l.ReservedQty) j["reserved_qty"] = *l.ReservedQty;
  if (l.AllocatedQty) j["allocated_qty"] = *l.AllocatedQty;
  j["back_ordered"] = l.BackOrdered;
  j["reservations"] = nlohmann::ordered_json::array();
  for (const auto& r : l.Reservations) j["reservations"].push_back(r);
  if (l.ResolvedPrice) j["resolved_price"] = *l.ResolvedPrice;
  j["resolved_is_free"] = l.ResolvedIsFree;
}

void to_json(nlohmann::ordered_json& j, const PartnerRequestHistoryPickup& p) {
  j = nlohmann::ordered_json::object();
  j["wave"] = p.Wave;
  if (p.PickedUpAt) j["picked_up_at"] = *p.PickedUpAt;
  j["cancelled"] = p.Cancelled;
  // Null means the pickup has no transfer; an empty array means a transfer without items.
  if (!p.Items) {
    j["items"] = nullptr;
    return;
  }
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& i : *p.Items) j["items"].push_back({{"item_id", i.ItemID}, {"quantity", i.Quantity}});
}

void to_json(nlohmann::ordered_json& j, const PartnerRequestHistoryDetail& d) {
  j = nlohmann::ordered_json::object();
  j["id"] = d.ID;
  j["link_id"] = d.LinkID;
  j["donor_name"] = d.DonorName;
  j["status"] = d.Status;
  j["accept_partial"] = d.AcceptPartial;
  j["created_at"] = d.CreatedAt;
  j["updated_at"] = d.UpdatedAt;
  j["lines"] = d.Lines;
  j["pickups"] = d.Pickups;
  j["split_consumed"] = d.SplitConsumed;
  j["unmatched_reservations"] = nlohmann::ordered_json::array();
  for (const auto& r : d.UnmatchedReservations) j["unmatched_reservations"].push_back(r);
  if (d.ReimbursementTotal) j["reimbursement_total"] = *d.ReimbursementTotal;
  if (d.ReimbursementCurrencyID) j["reimbursement_currency_id"] = *d.ReimbursementCurrencyID;
}

base::Result<PartnerRequestHistoryDetail> getPartnerRequestHistoryDetail_DB(int64_t requestID,
                                                                            std::string_view requesterType,
                                                                            int64_t requesterID) {
  // The lookup takes the requester as well as the id, so another requester's order is not
  // returned. The donor id for all later reads comes from the row found.
  auto req = getRequestByIDForRequester_DB(requestID, requesterType, requesterID);
  if (!req) return base::Fail(req.error());
  const int64_t fbID = req->FoodbankID;
  PartnerRequestHistoryDetail d{.ID = req->ID,
                                .Status = req->Status,
                                .AcceptPartial = req->AcceptPartial,
                                .CreatedAt = req->CreatedAt,
                                .UpdatedAt = req->UpdatedAt};
  auto donor = getFoodbankName_DB(fbID);
  if (!donor) return base::Fail(donor.error());
  d.DonorName = std::move(*donor);
  auto link = getRequesterDonorLinkByFoodbankRequester_DB(fbID, requesterType, requesterID);
  if (!link) return base::Fail(link.error());
  // Having no link to the donor is no error; LinkID then stays 0.
  if (*link) d.LinkID = (*link)->ID;

  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto holds = getReservationsByRequest_Q(**db, fbID, req->ID);
  if (!holds) return base::Fail(holds.error());
  // Not const, so that the reservation lists can be moved out of it below.
  requestBacking backing = buildRequestBacking(*holds);
  d.SplitConsumed = backing.SplitConsumed;
  d.UnmatchedReservations = std::move(backing.Unmatched);

  for (const auto& l : req->LineItems) {
    PartnerRequestHistoryLine line{.LineItemID = l.ID,
                                   .ItemID = l.ItemID,
                                   .PackDefinitionID = l.PackDefinitionID,
                                   .RequestedQty = l.Qty,
                                   .ResolvedPrice = l.ResolvedPrice,
                                   .ResolvedIsFree = l.ResolvedIsFree};
    if (auto b = backing.Lines.find(l.ID); b != backing.Lines.end()) {
      // Sums over the line's holds of every status, released, expired and fulfilled ones included.
      int64_t reserved = 0;
      for (const auto& r : b->second.Reservations) reserved += r.Qty;
      line.ReservedQty = reserved;
      line.AllocatedQty = b->second.AllocatedQty;
      // Worked out from the two sums, not from the flag in the backing: holds of 6 with 6
      // allocated and 4 with 1 allocated give 7 against 10, so the line is back-ordered.
      line.BackOrdered = b->second.AllocatedQty < reserved;
      // The move empties the stored list, so it has to follow the loop that sums it.
      line.Reservations = std::move(b->second.Reservations);
    }
    d.Lines.push_back(std::move(line));
  }

  for (const auto& f : req->Fulfillments) {
    PartnerRequestHistoryPickup p{.Wave = f.Wave, .PickedUpAt = f.PickedUpAt};
    if (f.OutboundTransferID) {
      auto t = inventory::getOutboundTransfer_DB(*f.OutboundTransferID, fbID);
      if (!t) return base::Fail(t.error());
      // A deleted transfer marks the pickup as cancelled, and its items are still listed. A pickup
      // without a transfer stays not cancelled.
      p.Cancelled = t->DeletedAt.has_value();
      // Creates the list before filling it, so a transfer without items gives an empty list
      // instead of none.
      p.Items.emplace();
      for (const auto& i : t->Items) p.Items->push_back({.ItemID = i.ItemID, .Quantity = i.Quantity});
    }
    d.Pickups.push_back(std::move(p));
  }

  auto total = getRequestTotal_DB(req->ID, fbID);
  if (!total) return base::Fail(total.error());
  // The total is the stored one, not recomputed from the lines; when none is stored, amount and
  // currency both stay none.
  if (*total) {
    d.ReimbursementTotal = (*total)->TotalAmount;
    d.ReimbursementCurrencyID = (*total)->CurrencyID;
  }
  return d;
}

}  // namespace partners
