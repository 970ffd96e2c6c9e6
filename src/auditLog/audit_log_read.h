#pragma once
// Reading the audit log: the listing with its filters, the expansion of record ids in messages into
// names, and the CSV export. The list, the expansion and the export share one scope and one set of
// filter conditions, so that they see exactly the same rows of a food bank; the list and the export
// read the scope's two sides (the food bank's rows, the rows without a food bank) apart, each from
// an index of its own.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auditLog/audit_log.h"
#include "base/error.h"
#include "database/database.h"
#include "observability/logging/logging.h"

namespace date {
class time_zone;
}

namespace auditLog {

// ---- Listing -------------------------------------------------------------------------------------

struct AuditLogFilters {
  std::optional<int64_t> StartDate;
  std::optional<int64_t> EndDate;
  std::optional<std::string> Action;
  std::optional<int64_t> VolunteerID;
  std::optional<std::string> Message;
};

struct AuditLogEntry {
  int64_t ID = 0;
  std::string Message;
  std::string Action;
  int64_t VolunteerID = 0;
  std::string VolunteerName;
  int64_t UnixTime = 0;
  std::optional<int64_t> FoodbankID;
  bool HasRefs = false;
};
void to_json(nlohmann::ordered_json& j, const AuditLogEntry& e);

struct AuditLogPage {
  std::vector<AuditLogEntry> Entries;
  int64_t Total = 0;
  int64_t Page = 1;
  int64_t PageSize = 50;
};
void to_json(nlohmann::ordered_json& j, const AuditLogPage& p);

inline constexpr int64_t kDefaultAuditPageSize = 50;
inline constexpr int64_t kMaxAuditPageSize = 200;

struct WhereClause {
  std::string sql;  // "WHERE ..." over `auditLog a`
  database::Args args;
};
// The food-bank scope, then the filters that are set, in a fixed order.
WhereClause buildAuditLogWhere(int64_t fbID, const AuditLogFilters& f);
// Backslash, percent and underscore escaped so that the text matches literally inside LIKE.
std::string escapeLikePattern(std::string_view text);

base::Result<int64_t> countAuditLogRows_DB(int64_t fbID, const AuditLogFilters& f);
base::Result<AuditLogPage> getAuditLog_DB(int64_t fbID, const AuditLogFilters& f, int64_t page, int64_t pageSize);
base::Result<std::vector<AuditLogEntry>> scanAuditLogRows(database::Rows& rows);

// One row inside the food bank's scope; found is false when there is none.
struct AuditRowForExpansion {
  std::string Message;
  std::optional<std::string> RefsJSON;
  bool Found = false;
};
base::Result<AuditRowForExpansion> getAuditLogRowByID_DB(int64_t fbID, int64_t id);

// ---- Expansion -----------------------------------------------------------------------------------

// A record id found in a message: the byte span of its digits.
struct auditMsgToken {
  size_t start = 0;
  size_t end = 0;  // exclusive
  std::string refType;
  int64_t id = 0;
};
std::vector<auditMsgToken> parseAuditMessageTokens(std::string_view message);

struct resolvedAuditEntity {
  std::string Name;
  bool Deleted = false;
};
using ResolvedAuditEntities = std::map<std::string, resolvedAuditEntity>;
// "type:id"
std::string auditRefKey(std::string_view type, int64_t id);

// Names of the referenced records that belong to the food bank, one statement per type.
base::Result<ResolvedAuditEntities> resolveAuditRefs(int64_t fbID, const std::vector<EntityRef>& refs);

// Replaces each token whose key is allowed (every key when allowed is null) and resolved with the
// quoted name and the id.
std::string expandAuditMessage(std::string_view message, const std::vector<auditMsgToken>& tokens,
                               const std::set<std::string>* allowed, const ResolvedAuditEntities& resolved);

struct ExpandedAuditRef {
  std::string Type;
  int64_t ID = 0;
  std::string Name;
  bool Deleted = false;
};
struct ExpandedAuditMessage {
  int64_t ID = 0;
  std::string RawMessage;
  std::string ExpandedMessage;
  std::string Source;  // "refs", "parsed" or "none"
  std::vector<ExpandedAuditRef> Refs;
};
void to_json(nlohmann::ordered_json& j, const ExpandedAuditRef& r);
void to_json(nlohmann::ordered_json& j, const ExpandedAuditMessage& m);

// The stored references of a row, or none when the text is absent; an error for text that is not
// a JSON array of references.
base::Result<std::vector<EntityRef>> decodeEntityRefs(const std::string& text);

// ---- Export --------------------------------------------------------------------------------------

inline constexpr int64_t auditLogExportRowCap = 50000;

struct auditLogExportRow {
  AuditLogEntry Entry;
  std::optional<std::string> RefsJSON;
};
base::Result<std::vector<auditLogExportRow>> getAuditLogExport_DB(int64_t fbID, const AuditLogFilters& f);

// The expanded message of every row, by row id; one resolution for all rows.
base::Result<std::map<int64_t, std::string>> expandExportMessages(const logging::Context& ctx, int64_t fbID,
                                                                  const std::vector<auditLogExportRow>& rows);

std::string describeAuditLogFilters(const AuditLogFilters& f);
// "YYYY-MM-DD HH:MM:SS" in the zone.
// The zone of that IANA name ("UTC" included), or null when there is none.
const date::time_zone* lookupAuditTimeZone(const std::string& name);
std::string formatAuditLocalTime(int64_t unixSeconds, const date::time_zone& zone);
// A leading apostrophe for text a spreadsheet would read as a formula.
std::string csvSafeCell(std::string_view text);

struct AuditExportOptions {
  bool hydrateVolunteers = false;
  bool hydrateMessages = false;
  const date::time_zone* localTime = nullptr;  // no "Local Time" column when null
};
// The whole file: the header line, then one line per row.
std::string buildAuditLogCSV(const std::vector<auditLogExportRow>& rows, const AuditExportOptions& opts,
                             const std::map<int64_t, std::string>& expanded);
// "AuditLog-<start>-<end>.csv", dates in UTC.
std::string auditLogExportFileName(const AuditLogFilters& f, const std::vector<auditLogExportRow>& rows,
                                   int64_t nowUnix);

}  // namespace auditLog
