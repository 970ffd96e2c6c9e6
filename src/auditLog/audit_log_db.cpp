// Reads of the `auditLog` table: the listing, one row for expansion and the export rows. Every read
// goes to the read pool; all of them share buildAuditLogWhere.
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auditLog/audit_log_read.h"
#include "base/run_all.h"
#include "database/rows.h"

namespace auditLog {

void to_json(nlohmann::ordered_json& j, const AuditLogEntry& e) {
  j = nlohmann::ordered_json{{"id", e.ID},
                     {"message", e.Message},
                     {"action", e.Action},
                     {"volunteer_id", e.VolunteerID},
                     {"volunteer_name", e.VolunteerName},
                     {"unix_time", e.UnixTime},
                     {"foodbank_id", e.FoodbankID ? nlohmann::ordered_json(*e.FoodbankID) : nlohmann::ordered_json(nullptr)},
                     {"has_refs", e.HasRefs}};
}

void to_json(nlohmann::ordered_json& j, const AuditLogPage& p) {
  j = nlohmann::ordered_json{{"entries", p.Entries.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json(p.Entries)},
                     {"total", p.Total},
                     {"page", p.Page},
                     {"page_size", p.PageSize}};
}

std::string escapeLikePattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out;
}

// Rows without a food bank (a password reset, say) belong to every food bank where their volunteer
// is an approved member.
constexpr std::string_view kScopeCondition =
    "(a.foodbankID = ? OR (a.foodbankID IS NULL AND EXISTS (SELECT 1 FROM volunteer_foodbanks vf "
    "WHERE vf.volunteerID = a.volunteerID AND vf.foodbankID = ? AND vf.aproved = 1 AND vf.pending = 0)))";

namespace {

// The filters that are set, in a fixed order, each with its bound value appended to args.
void appendFilterConditions(const AuditLogFilters& f, std::vector<std::string_view>& conds, database::Args& args) {
  if (f.StartDate) {
    conds.push_back("a.unixTime >= ?");
    args.emplace_back(*f.StartDate);
  }
  if (f.EndDate) {
    conds.push_back("a.unixTime <= ?");
    args.emplace_back(*f.EndDate);
  }
  if (f.Action) {
    conds.push_back("a.actionType = ?");
    args.emplace_back(*f.Action);
  }
  if (f.VolunteerID) {
    conds.push_back("a.volunteerID = ?");
    args.emplace_back(*f.VolunteerID);
  }
  if (f.Message) {
    conds.push_back("a.message LIKE ?");
    args.emplace_back("%" + escapeLikePattern(*f.Message) + "%");
  }
}

// The scope's two sides, each read through an index of its own: the food bank's rows by
// (foodbankID, unixTime), and the rows without a food bank by (NULL, volunteer, unixTime) for each
// approved member. The sides never share a row.
constexpr std::string_view kFoodbankSide = "a.foodbankID = ?";
constexpr std::string_view kGlobalSide =
    "a.foodbankID IS NULL AND a.volunteerID IN (SELECT vf.volunteerID FROM volunteer_foodbanks vf "
    "WHERE vf.foodbankID = ? AND vf.aproved = 1 AND vf.pending = 0)";

WhereClause sideWhere(std::string_view side, int64_t fbID, const AuditLogFilters& f) {
  std::vector<std::string_view> conds{side};
  database::Args args = database::makeArgs(fbID);
  appendFilterConditions(f, conds, args);
  return WhereClause{fmt::format("WHERE {}", fmt::join(conds, " AND ")), std::move(args)};
}

}  // namespace

WhereClause buildAuditLogWhere(int64_t fbID, const AuditLogFilters& f) {
  std::vector<std::string_view> conds{kScopeCondition};
  database::Args args = database::makeArgs(fbID, fbID);
  appendFilterConditions(f, conds, args);
  return WhereClause{fmt::format("WHERE {}", fmt::join(conds, " AND ")), std::move(args)};
}

namespace {

base::Result<database::DB*> readDB() { return database::GetDB(/*readOnly=*/true); }

// The listed fields, in the order scanAuditLogRows reads them.
constexpr std::string_view kEntryColumns =
    "a.id, a.message, a.actionType, COALESCE(a.volunteerID, 0), "
    "CASE WHEN v.FirstName IS NULL OR v.LastName IS NULL THEN 'Unknown' ELSE CONCAT(v.FirstName, ' ', v.LastName) END, "
    "a.unixTime, a.foodbankID, a.entityRefs IS NOT NULL";
constexpr std::string_view kListingOrder = "ORDER BY a.unixTime DESC, a.id DESC";

base::Status scanEntry(database::rowScanner& row, AuditLogEntry& e) {
  int64_t hasRefs = 0;
  if (auto st = row.Scan(e.ID, e.Message, e.Action, e.VolunteerID, e.VolunteerName, e.UnixTime, e.FoodbankID, hasRefs);
      !st) {
    return st;
  }
  e.HasRefs = hasRefs != 0;
  return {};
}

}  // namespace

base::Result<std::vector<AuditLogEntry>> scanAuditLogRows(database::Rows& rows) {
  std::vector<AuditLogEntry> out;
  auto scanned = database::EachRow(rows, [&](database::rowScanner& row) -> base::Status {
    AuditLogEntry e;
    if (auto st = scanEntry(row, e); !st) return st;
    out.push_back(std::move(e));
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

namespace {

base::Status countInto(database::DB& db, const std::string& sql, const database::Args& args, int64_t& n) {
  if (auto st = db.QueryRow(sql, args).Scan(n); !st) return base::Fail(st.error());
  return {};
}

}  // namespace

base::Result<int64_t> countAuditLogRows_DB(int64_t fbID, const AuditLogFilters& f) {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  const WhereClause own = sideWhere(kFoodbankSide, fbID, f);
  const WhereClause global = sideWhere(kGlobalSide, fbID, f);
  // A large food bank's rows run to hundreds of thousands, which one statement counts in tens of
  // milliseconds: its side is counted in four spans of time side by side, each on a connection of
  // its own. The first span is open below and the last above, so every row falls in exactly one
  // whatever was written since the bounds were read.
  constexpr int kSpans = 4;
  std::optional<int64_t> lo, hi;
  if (auto st = (*db)->QueryRow("SELECT MIN(unixTime), MAX(unixTime) FROM auditLog WHERE foodbankID = ?", fbID)
                    .Scan(lo, hi);
      !st) {
    return base::Fail(st.error());
  }
  std::vector<std::pair<std::string, database::Args>> pieces;
  if (lo && hi && *hi - *lo >= kSpans) {
    const int64_t width = (*hi - *lo) / kSpans;
    for (int i = 0; i < kSpans; ++i) {
      std::string sql = fmt::format("SELECT COUNT(*) FROM auditLog a {}", own.sql);
      database::Args args = own.args;
      if (i > 0) {
        sql += " AND a.unixTime >= ?";
        args.emplace_back(*lo + width * i);
      }
      if (i + 1 < kSpans) {
        sql += " AND a.unixTime < ?";
        args.emplace_back(*lo + width * (i + 1));
      }
      pieces.emplace_back(std::move(sql), std::move(args));
    }
  } else {
    pieces.emplace_back(fmt::format("SELECT COUNT(*) FROM auditLog a {}", own.sql), own.args);
  }
  pieces.emplace_back(fmt::format("SELECT COUNT(*) FROM auditLog a {}", global.sql), global.args);
  std::vector<int64_t> counts(pieces.size(), 0);
  std::vector<base::Status> done(pieces.size());
  base::fiber::RunTogetherEach(pieces.size(), [&](size_t i) {
    done[i] = countInto(**db, pieces[i].first, pieces[i].second, counts[i]);
  });
  int64_t n = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!done[i]) return base::Fail(done[i].error());
    n += counts[i];
  }
  return n;
}

base::Result<AuditLogPage> getAuditLog_DB(int64_t fbID, const AuditLogFilters& f, int64_t page, int64_t pageSize) {
  AuditLogPage out{.Page = page, .PageSize = pageSize};
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  // "page" has no upper bound: an offset beyond 64 bits is held at the largest one (an empty page).
  int64_t offset = 0;
  if (__builtin_mul_overflow(pageSize, page - 1, &offset)) offset = std::numeric_limits<int64_t>::max();
  int64_t through = 0;
  if (__builtin_add_overflow(offset, pageSize, &through)) through = std::numeric_limits<int64_t>::max();
  // Each side cuts its newest rows through the page's end from its index; the page is cut from
  // those, and only its rows are read whole.
  const WhereClause own = sideWhere(kFoodbankSide, fbID, f);
  const WhereClause global = sideWhere(kGlobalSide, fbID, f);
  database::Args args = own.args;
  args.emplace_back(through);
  args.insert(args.end(), global.args.begin(), global.args.end());
  args.emplace_back(through);
  args.emplace_back(pageSize);
  args.emplace_back(offset);
  const std::string sql =
      fmt::format("SELECT {0} FROM ((SELECT a.id FROM auditLog a {1} {2} LIMIT ?) UNION ALL "
                  "(SELECT a.id FROM auditLog a {3} {2} LIMIT ?)) p "
                  "JOIN auditLog a ON a.id = p.id LEFT JOIN volunteer v ON v.id = a.volunteerID {2} LIMIT ? OFFSET ?",
                  kEntryColumns, own.sql, kListingOrder, global.sql);
  // The total and the page side by side.
  base::Result<int64_t> total = base::Fail("not read");
  base::Result<std::vector<AuditLogEntry>> entries = base::Fail("not read");
  base::fiber::RunTogether([&] { total = countAuditLogRows_DB(fbID, f); },
                           [&] {
                             auto rows = (*db)->Query(sql, args);
                             if (!rows) {
                               entries = base::Fail(rows.error());
                               return;
                             }
                             entries = scanAuditLogRows(*rows);
                           });
  if (!total) return base::Fail(total.error());
  out.Total = *total;
  if (!entries) return base::Fail(entries.error());
  out.Entries = std::move(*entries);
  return out;
}

base::Result<AuditRowForExpansion> getAuditLogRowByID_DB(int64_t fbID, int64_t id) {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  WhereClause where = buildAuditLogWhere(fbID, {});
  where.args.emplace_back(id);
  AuditRowForExpansion out;
  auto st = (*db)->QueryRow(fmt::format("SELECT a.message, a.entityRefs FROM auditLog a {} AND a.id = ?", where.sql),
                            where.args)
                .Scan(out.Message, out.RefsJSON);
  if (!st) {
    if (st.error().Is(database::ErrNoRows.kind)) return out;
    return base::Fail(st.error());
  }
  out.Found = true;
  return out;
}

base::Result<std::vector<auditLogExportRow>> getAuditLogExport_DB(int64_t fbID, const AuditLogFilters& f) {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  // The listing's two sides, each from its own index (see getAuditLog_DB).
  const WhereClause own = sideWhere(kFoodbankSide, fbID, f);
  const WhereClause global = sideWhere(kGlobalSide, fbID, f);
  database::Args args = own.args;
  args.insert(args.end(), global.args.begin(), global.args.end());
  auto rows = (*db)->Query(fmt::format("SELECT {0}, a.entityRefs FROM ((SELECT a.id FROM auditLog a {1}) UNION ALL "
                                       "(SELECT a.id FROM auditLog a {2})) p JOIN auditLog a ON a.id = p.id "
                                       "LEFT JOIN volunteer v ON v.id = a.volunteerID {3}",
                                       kEntryColumns, own.sql, global.sql, kListingOrder),
                           args);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<auditLogExportRow> {
    auditLogExportRow r;
    int64_t hasRefs = 0;
    if (auto st = row.Scan(r.Entry.ID, r.Entry.Message, r.Entry.Action, r.Entry.VolunteerID, r.Entry.VolunteerName,
                           r.Entry.UnixTime, r.Entry.FoodbankID, hasRefs, r.RefsJSON);
        !st) {
      return base::Fail(st.error());
    }
    r.Entry.HasRefs = hasRefs != 0;
    return r;
  });
}

}  // namespace auditLog
