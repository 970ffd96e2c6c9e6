// The CSV file of the audit export: cells made safe for spreadsheets, local times, the filter
// description of the export's own audit row, and the file name.
#include <date/tz.h>

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auditLog/audit_log_read.h"

namespace auditLog {

// Turns audit rows into the text of a CSV file and names that file. buildAuditLogCSV collects each
// row's cells in the order of the header, passing the free-text ones through csvSafeCell, and
// appendLine then quotes and joins them. The two steps answer different readers: the apostrophe
// stops a spreadsheet from evaluating =1+1, which becomes '=1+1, while the quoting keeps commas
// and line breaks inside one field. The file name and the filter description are built separately
// from the same filters.
std::string csvSafeCell(std::string_view text) {
  if (text.empty()) return std::string(text);
  switch (text.front()) {
    // A tab or carriage return in front still lets several spreadsheets read the rest as a formula.
    case '=': case '+': case '-': case '@': case '\t': case '\r':
      return "'" + std::string(text);
    default:
      return std::string(text);
  }
}

// locate_zone throws for a name it does not know; that becomes nullptr here, so callers must test
// the result. The zone belongs to the library's database and is not freed by the caller.
const date::time_zone* lookupAuditTimeZone(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The zone supplies the offset in force at that instant, so two rows of one export can differ in
// offset across a daylight saving change.
std::string formatAuditLocalTime(int64_t unixSeconds, const date::time_zone& zone) {
  const date::zoned_seconds z(&zone, date::sys_seconds(std::chrono::seconds(unixSeconds)));
  return date::format("%Y-%m-%d %H:%M:%S", z.get_local_time());
}

std::string describeAuditLogFilters(const AuditLogFilters& f) {
  std::vector<std::string> parts;
  if (f.StartDate) parts.push_back(fmt::format("startDate={}", *f.StartDate));
  if (f.EndDate) parts.push_back(fmt::format("endDate={}", *f.EndDate));
  if (f.Action) parts.push_back("action=" + *f.Action);
  if (f.VolunteerID) parts.push_back(fmt::format("volunteerId={}", *f.VolunteerID));
  if (f.Message) parts.push_back("message=" + *f.Message);
  if (parts.empty()) return "none";
  return fmt::format("{}", fmt::join(parts, ", "));
}

namespace {

// The bytes are compared as unsigned because plain char may be signed, and 0xC2 would then be
// negative and never match.
bool startsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  switch (s.front()) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return true;
    default:
      break;
  }
  // U+0085 and U+00A0 in UTF-8.
  return s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xC2 &&
         (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0);
}

// RFC 4180 quoting: only where the field needs it.
void appendField(std::string& out, std::string_view field) {
  const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos || startsWithSpace(field);
  if (!quote) {
    out.append(field);
    return;
  }
  out += '"';
  for (char ch : field) {
    // A quote inside a quoted field is doubled: say "hi" is written as "say ""hi""".
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

void appendLine(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    appendField(out, fields[i]);
  }
  out += '\n';
}

std::string utcDate(int64_t unixSeconds) {
  // floor rounds towards the past, so -1 falls on 1969-12-31; a plain cast would truncate it to
  // 1970-01-01.
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(unixSeconds)));
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::string buildAuditLogCSV(const std::vector<auditLogExportRow>& rows, const AuditExportOptions& opts,
                             const std::map<int64_t, std::string>& expanded) {
  std::string out;
  std::vector<std::string> header{"ID", "Unix Time"};
  // Each optional column has the same condition here and in the row loop below; change both
  // together or the cells slide under the wrong headings.
  if (opts.localTime != nullptr) header.emplace_back("Local Time");
  header.emplace_back("Action");
  header.emplace_back("Volunteer ID");
  if (opts.hydrateVolunteers) header.emplace_back("Volunteer Name");
  header.emplace_back("Foodbank ID");
  header.emplace_back("Message");
  if (opts.hydrateMessages) header.emplace_back("Expanded Message");
  appendLine(out, header);
  std::vector<std::string> fields;
  for (const auto& r : rows) {
    const AuditLogEntry& e = r.Entry;
    fields.clear();
    fields.push_back(fmt::format("{}", e.ID));
    fields.push_back(fmt::format("{}", e.UnixTime));
    if (opts.localTime != nullptr) fields.push_back(formatAuditLocalTime(e.UnixTime, *opts.localTime));
    fields.push_back(csvSafeCell(e.Action));
    fields.push_back(fmt::format("{}", e.VolunteerID));
    if (opts.hydrateVolunteers) fields.push_back(csvSafeCell(e.VolunteerName));
    fields.push_back(e.FoodbankID ? fmt::format("{}", *e.FoodbankID) : std::string());
    fields.push_back(csvSafeCell(e.Message));
    if (opts.hydrateMessages) {
      auto it = expanded.find(e.ID);
      // A row without an expansion repeats its raw message, so the column is not left blank for
      // it.
      fields.push_back(csvSafeCell(it == expanded.end() ? e.Message : it->second));
    }
    appendLine(out, fields);
  }
  return out;
}

// Each end of the range is chosen on its own: the filter's date, else the oldest or newest row,
// else now. With no filters and no rows both dates are today's in UTC.
std::string auditLogExportFileName(const AuditLogFilters& f, const std::vector<auditLogExportRow>& rows,
                                   int64_t nowUnix) {
  // Rows come newest first.
  const int64_t start = f.StartDate ? *f.StartDate : rows.empty() ? nowUnix : rows.back().Entry.UnixTime;
  const int64_t end = f.EndDate ? *f.EndDate : rows.empty() ? nowUnix : rows.front().Entry.UnixTime;
  return fmt::format("AuditLog-{}-{}.csv", utcDate(start), utcDate(end));
}

}  // namespace auditLog
