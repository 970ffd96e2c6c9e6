// Handlers of the audit routes: bind the query, call the readers of auditLog, answer.
#include <set>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "auditLog/audit_log_read.h"
#include "auditLog/routes/routes.h"
#include "base/clock.h"
#include "base/quote.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace auditLog {

// Serves the audit log over HTTP: a page of rows, one row with its references resolved, a CSV
// export and the action names. The list and the export share parseAuditLogFilters, and both take
// the foodbank from the request and pass it to each query. Helpers that return nullopt have
// already answered, so a handler must return at once without writing a second response. Database
// failures are logged and answered with 500. The permission check is a separate function that the
// handlers do not call themselves, so it has to run before them on each route.
void checkPermissionViewAuditLog(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_VIEW_AUDIT_LOG); }

namespace {

// The five filters shared by the list and the export; on a bad number it has answered 400.
std::optional<AuditLogFilters> parseAuditLogFilters(http::Context& c) {
  AuditLogFilters f;
  struct dateParam {
    std::string_view name;
    const char* logLine;
    std::optional<int64_t>* into;
  };
  // Each entry points at the member of f it fills, so both dates share one parse and error path
  // and differ only in name and log text.
  for (const dateParam& p : {dateParam{"startDate", "Invalid startDate param", &f.StartDate},
                             dateParam{"endDate", "Invalid endDate param", &f.EndDate}}) {
    auto v = core::getQueryStrAsInt64(c, p.name);
    if (!v) {
      core::AbortLogged(c, 400, p.logLine, "error", v.error());
      return std::nullopt;
    }
    // Presence is tested rather than the value, so startDate=0 is a real filter and not the same
    // as leaving it out.
    if (v->present) *p.into = v->value;
  }
  auto vol = core::getQueryStrAsInt(c, "volunteerId");
  if (!vol) {
    core::AbortLogged(c, 400, "Invalid volunteerId param", "error", vol.error());
    return std::nullopt;
  }
  if (vol->present) f.VolunteerID = vol->value;
  // An empty action= counts as no filter, instead of asking for rows whose action is empty.
  if (auto a = c.Query("action"); a && !a->empty()) f.Action = *a;
  if (auto m = c.Query("message"); m && !m->empty()) f.Message = *m;
  return f;
}

// "page" and "pageSize": absent or not positive gives the default; a bad number answers 400.
std::optional<int64_t> pagingParam(http::Context& c, std::string_view name, const char* logLine, int64_t fallback) {
  auto v = core::getQueryStrAsInt(c, name);
  if (!v) {
    core::AbortLogged(c, 400, logLine, "error", v.error());
    return std::nullopt;
  }
  if (!v->present || v->value <= 0) return fallback;
  return v->value;
}

}  // namespace

void getAuditLog_HTTP(http::Context& c) {
  const int64_t fbID = core::foodbankIDForRequest(c);
  auto filters = parseAuditLogFilters(c);
  if (!filters) return;
  auto page = pagingParam(c, "page", "Invalid page param", 1);
  if (!page) return;
  auto pageSize = pagingParam(c, "pageSize", "Invalid pageSize param", kDefaultAuditPageSize);
  if (!pageSize) return;
  // Too large a page size is lowered to the maximum without an error, so a client may get fewer
  // rows than it asked for.
  if (*pageSize > kMaxAuditPageSize) *pageSize = kMaxAuditPageSize;
  auto result = getAuditLog_DB(fbID, *filters, *page, *pageSize);
  if (!result) {
    return core::AbortLogged(c, 500, "Error querying audit log", "foodbank_id", fbID, "error", result.error());
  }
  c.JSON(200, *result);
}

void getAuditLogActions_HTTP(http::Context& c) { c.JSON(200, AllActionTypes()); }

void getAuditLogExpanded_HTTP(http::Context& c) {
  const int64_t fbID = core::foodbankIDForRequest(c);
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) {
    c.AbortWithStatus(400);
    return;
  }
  auto row = getAuditLogRowByID_DB(fbID, *id);
  if (!row) {
    return core::AbortLogged(c, 500, "Error loading audit row for expansion", "audit_id", *id, "error", row.error());
  }
  // The query succeeding and the row existing are separate outcomes: the first failing is a 500,
  // the second a 404.
  if (!row->Found) {
    c.AbortWithStatus(404);
    return;
  }
  std::vector<EntityRef> stored;
  if (row->RefsJSON) {
    auto decoded = decodeEntityRefs(*row->RefsJSON);
    if (decoded) {
      stored = std::move(*decoded);
    } else {
      // Broken stored references do not fail the request: stored stays empty, and the choice below
      // moves on to the tokens parsed from the message.
      logging::Error(c.Ctx(), "Invalid entityRefs JSON on audit row, falling back to parser", "audit_id", *id, "error",
                     decoded.error());
    }
  }
  const auto tokens = parseAuditMessageTokens(row->Message);
  ExpandedAuditMessage out{.ID = *id, .RawMessage = row->Message};
  std::vector<EntityRef> chosen;
  // Stored references win over parsed ones, and the two are never mixed. An empty stored list
  // counts as none, so the tokens still get their turn.
  if (!stored.empty()) {
    chosen = std::move(stored);
    out.Source = "refs";
  } else if (!tokens.empty()) {
    for (const auto& t : tokens) chosen.push_back(EntityRef{t.refType, t.id});
    out.Source = "parsed";
  } else {
    out.Source = "none";
  }
  auto resolved = resolveAuditRefs(fbID, chosen);
  if (!resolved) {
    return core::AbortLogged(c, 500, "Error resolving audit refs", "audit_id", *id, "error", resolved.error());
  }
  // The tokens come from the text even when stored references were chosen, so the expansion is
  // also given the keys of the chosen ones.
  std::set<std::string> allowed;
  for (const auto& r : chosen) allowed.insert(auditRefKey(r.Type, r.ID));
  out.ExpandedMessage = expandAuditMessage(row->Message, tokens, &allowed, *resolved);
  std::set<std::string> listed;
  for (const auto& r : chosen) {
    std::string key = auditRefKey(r.Type, r.ID);
    auto it = resolved->find(key);
    // References that did not resolve are left out, and a repeated one is listed once at its first
    // place: A, B, A gives A, B.
    if (it == resolved->end() || !listed.insert(key).second) continue;
    out.Refs.push_back(ExpandedAuditRef{r.Type, r.ID, it->second.Name, it->second.Deleted});
  }
  c.JSON(200, out);
}

void exportAuditLog_HTTP(http::Context& c) {
  const int64_t fbID = core::foodbankIDForRequest(c);
  auto filters = parseAuditLogFilters(c);
  if (!filters) return;
  AuditExportOptions opts;
  // Only the exact text true switches an option on; 1 or TRUE leaves it off.
  opts.hydrateVolunteers = c.Query("hydrateVolunteers").value_or("") == "true";
  opts.hydrateMessages = c.Query("hydrateMessages").value_or("") == "true";
  if (const std::string zone = c.Query("localTime").value_or(""); !zone.empty()) {
    // The zone is checked before the first query, so a mistyped name costs no database work.
    opts.localTime = lookupAuditTimeZone(zone);
    if (opts.localTime == nullptr) {
      c.AbortWithStatusJSON(400,
                            {{"error", fmt::format("localTime {} is not a valid IANA timezone", base::Quoted(zone))}});
      return;
    }
  }
  // Counting first lets an oversized export be refused before its rows are loaded into memory. A
  // count equal to the cap still passes.
  auto count = countAuditLogRows_DB(fbID, *filters);
  if (!count) {
    return core::AbortLogged(c, 500, "Error counting audit rows for export", "foodbank_id", fbID, "error",
                             count.error());
  }
  if (*count > auditLogExportRowCap) {
    c.AbortWithStatusJSON(
        400, {{"error", fmt::format("export matches {} rows, above the {}-row cap \u2014 narrow the date range", *count,
                                    auditLogExportRowCap)},
              {"count", *count}});
    return;
  }
  auto rows = getAuditLogExport_DB(fbID, *filters);
  if (!rows) {
    return core::AbortLogged(c, 500, "Error querying audit rows for export", "foodbank_id", fbID, "error",
                             rows.error());
  }
  // Stays empty unless messages are hydrated; buildAuditLogCSV looks into it only under the same
  // option.
  std::map<int64_t, std::string> expanded;
  if (opts.hydrateMessages) {
    auto ex = expandExportMessages(c.Ctx(), fbID, *rows);
    if (!ex) {
      return core::AbortLogged(c, 500, "Error hydrating audit export messages", "foodbank_id", fbID, "error",
                               ex.error());
    }
    expanded = std::move(*ex);
  }
  const std::string csv = buildAuditLogCSV(*rows, opts, expanded);
  const std::string fileName = auditLogExportFileName(*filters, *rows, base::NowUnix());

  auto v = accounts::getVolunteerObjectForRequst(c);
  // The audit row needs a volunteer to name, so without one the export ends here and no file is
  // sent.
  if (!v) return;
  // Recorded after the rows were read, so an export does not contain its own audit row. The row
  // count is that of the rows written to the file, not the earlier count. If recording fails, the
  // error is logged and the file is still sent.
  if (auto st = RecordAction(fmt::format("Exported audit log ({} rows, filters: {})", rows->size(),
                                         describeAuditLogFilters(*filters)),
                             "EXPORT_AUDIT_LOG", v->ID, fbID, c.ClientIP(), nullptr);
      !st) {
    logging::Error(c.Ctx(), "Error recording audit log for export", "error", st.error());
  }
  c.Header("Content-Disposition", "attachment; filename=" + fileName);
  c.Data(200, "text/csv", csv);
}

}  // namespace auditLog
