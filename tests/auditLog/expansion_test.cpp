// The pure parts of audit reading: the message grammar, the expansion text, LIKE escaping, and the
// CSV file's cells, lines, local times and name.
#include <gtest/gtest.h>

#include <date/tz.h>

#include "auditLog/audit_log_read.h"

namespace {

using auditLog::auditMsgToken;

// Runs the audit reading functions on fixed strings and hand-built rows, with no server or schema
// set up. Messages go through two steps: parseAuditMessageTokens finds the mentions and their
// positions, and expandAuditMessage writes resolved names at those positions. The other tests
// check the order and arguments of the built WHERE clause and the text, columns and name of the
// CSV file. In the token table each expected entry pairs a type and id with the exact characters
// its span must cover.
struct TokenCase {
  std::string message;
  std::vector<std::tuple<std::string, int64_t, std::string>> want;  // type, id, the text at the span
};

TEST(AuditMessageTokens, GrammarTable) {
  // The span covers the digits alone, without a # or a bracket, since those characters stay in the
  // expanded text. Each id of a bracketed list is a mention of its own, and "donation type 3" must
  // not count as a donation too.
  const std::vector<TokenCase> cases = {
      {"Created family 12", {{"family", 12, "12"}}},
      {"FAMILY #7 merged into dest_family 9", {{"family", 7, "7"}, {"family", 9, "9"}}},
      {"deleted_family_id=44 losing_family_soft_deleted=45", {{"family", 44, "44"}, {"family", 45, "45"}}},
      {"for member 812", {{"member", 812, "812"}}},
      {"retained_member_id=3", {{"member", 3, "3"}}},
      {"moved_member_ids=[4, 9,11]", {{"member", 4, "4"}, {"member", 9, "9"}, {"member", 11, "11"}}},
      {"members [5,6]", {{"member", 5, "5"}, {"member", 6, "6"}}},
      {"moved_member_ids=none", {}},
      {"volunteer 3 moved prior order #88", {{"volunteer", 3, "3"}, {"order", 88, "88"}}},
      {"reparented_order_ids=[1,2]", {{"order", 1, "1"}, {"order", 2, "2"}}},
      {"tag 5 on item 6 from donor 7", {{"tag", 5, "5"}, {"item", 6, "6"}, {"donor", 7, "7"}}},
      {"donation type 3 of donation 4", {{"donation_type", 3, "3"}, {"donation", 4, "4"}}},
      // Keyword glued to a word, a plural without brackets, and an id beyond 64 bits are no mentions.
      {"subfamily 3, familymember 4, members 5", {}},
      {"family 12345678901234567890", {}},
      {"member_id=5 order:6", {}},
  };
  for (const auto& c : cases) {
    auto tokens = auditLog::parseAuditMessageTokens(c.message);
    // The lookups below only find what is expected, so the count has to be checked first to catch
    // a surplus mention.
    ASSERT_EQ(tokens.size(), c.want.size()) << c.message;
    // Tokens come grouped by pattern; compare as sets of (type, id).
    for (const auto& [type, id, text] : c.want) {
      auto it = std::find_if(tokens.begin(), tokens.end(),
                             [&](const auditMsgToken& t) { return t.refType == type && t.id == id; });
      ASSERT_NE(it, tokens.end()) << c.message << " missing " << type << ":" << id;
      // Start and end are offsets into the message with the end exclusive, so their difference is
      // the length.
      EXPECT_EQ(c.message.substr(it->start, it->end - it->start), text) << c.message;
    }
  }
}

TEST(AuditMessageExpansion, ReplacesOnlyAllowedAndResolvedMentions) {
  const std::string msg = "for member 3 and member #4, moved_member_ids=[3,5] in family 9";
  const auto tokens = auditLog::parseAuditMessageTokens(msg);
  // Keys are type and id joined by a colon. The flag marks a deleted record, which adds ",
  // deleted" after the id.
  auditLog::ResolvedAuditEntities resolved = {
      {"member:3", {"Ann \"Jo\" Lee", false}},
      {"member:4", {"Bo", true}},
      {"member:5", {"Cy", false}},
  };
  // Every key allowed: family 9 stays digits, being unresolved.
  EXPECT_EQ(auditLog::expandAuditMessage(msg, tokens, nullptr, resolved),
            "for member \"Ann \\\"Jo\\\" Lee\" (#3) and member #\"Bo\" (#4, deleted), moved_member_ids=[\"Ann "
            "\\\"Jo\\\" Lee\" (#3),\"Cy\" (#5)] in family 9");
  // Only member 3 listed by the writer.
  const std::set<std::string> allowed{"member:3"};
  // Members 4 and 5 are resolved but not listed, so they stay digits. Member 3 is replaced at both
  // of its mentions.
  EXPECT_EQ(auditLog::expandAuditMessage(msg, tokens, &allowed, resolved),
            "for member \"Ann \\\"Jo\\\" Lee\" (#3) and member #4, moved_member_ids=[\"Ann \\\"Jo\\\" Lee\" (#3),5] in "
            "family 9");
}

TEST(AuditLogWhere, EscapesLikeWildcardsAndOrdersConditions) {
  // The backslash must be escaped along with the wildcards, or one typed by the user would change
  // the meaning of the character after it.
  EXPECT_EQ(auditLog::escapeLikePattern("50%_off\\now"), "50\\%\\_off\\\\now");
  auditLog::AuditLogFilters f{.StartDate = 10, .EndDate = 20, .Action = "CREATE", .VolunteerID = 7, .Message = "a%"};
  auto w = auditLog::buildAuditLogWhere(3, f);
  const auto pos = [&](std::string_view s) { return w.sql.find(s); };
  EXPECT_LT(pos("a.foodbankID = ?"), pos("a.unixTime >= ?"));
  EXPECT_LT(pos("a.unixTime >= ?"), pos("a.unixTime <= ?"));
  EXPECT_LT(pos("a.unixTime <= ?"), pos("a.actionType = ?"));
  EXPECT_LT(pos("a.actionType = ?"), pos("a.volunteerID = ?"));
  EXPECT_LT(pos("a.volunteerID = ?"), pos("a.message LIKE ?"));
  // The scope binds two values even with an empty filter, as the last check shows, and each of the
  // five filters adds one: 2 + 5 = 7.
  ASSERT_EQ(w.args.size(), 7u);
  // The text is escaped first and wrapped in % afterwards, so only the outer two act as wildcards.
  EXPECT_EQ(std::get<std::string>(w.args.back()), "%a\\%%");
  EXPECT_EQ(auditLog::buildAuditLogWhere(3, {}).args.size(), 2u);
}

TEST(AuditExportCSV, FormulaGuard) {
  // A spreadsheet may take a cell that begins with one of these characters as a formula, so an
  // apostrophe is put in front to keep it text. Only the first character matters, and an empty
  // cell stays empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-1 point", "'-1 point"}, {"=SUM(A1)", "'=SUM(A1)"}, {"+x", "'+x"},      {"@cmd", "'@cmd"},
      {"\tcmd", "'\tcmd"},       {"\rcmd", "'\rcmd"},       {"Created", "Created"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(auditLog::csvSafeCell(in), want) << in;
}

// The food bank defaults to 5; passing nullopt makes a row without one, whose cell must come out
// empty.
auditLog::auditLogExportRow row(int64_t id, int64_t t, std::string msg, std::optional<int64_t> fb = 5) {
  auditLog::auditLogExportRow r;
  r.Entry = auditLog::AuditLogEntry{.ID = id, .Message = std::move(msg), .Action = "UPDATE", .VolunteerID = 0,
                                    .VolunteerName = "Unknown", .UnixTime = t, .FoodbankID = fb};
  return r;
}

TEST(AuditExportCSV, ColumnsQuotingAndLocalTime) {
  const auto* zone = auditLog::lookupAuditTimeZone("America/Toronto");
  ASSERT_NE(zone, nullptr);
  EXPECT_EQ(auditLog::lookupAuditTimeZone("Mars/Olympus"), nullptr);
  EXPECT_NE(auditLog::lookupAuditTimeZone("UTC"), nullptr);
  // 2024-07-01 16:05:09 UTC is 12:05:09 in Toronto (summer time).
  const std::vector<auditLog::auditLogExportRow> rows = {row(2, 1719849909, "said \"hi\", then left", std::nullopt),
                                                         row(1, 1719849900, " leading blank")};
  // Without options only the six basic columns appear. A cell is quoted when it holds a comma or a
  // quote, which is then doubled, and also when it begins with a blank.
  const std::string plain = auditLog::buildAuditLogCSV(rows, {}, {});
  EXPECT_EQ(plain,
            "ID,Unix Time,Action,Volunteer ID,Foodbank ID,Message\n"
            "2,1719849909,UPDATE,0,,\"said \"\"hi\"\", then left\"\n"
            "1,1719849900,UPDATE,0,5,\" leading blank\"\n");
  // The last argument maps a row's id to its expanded message. These texts pass through the
  // formula guard as well, so "=two" gets its apostrophe.
  const std::string full = auditLog::buildAuditLogCSV(
      rows, {.hydrateVolunteers = true, .hydrateMessages = true, .localTime = zone}, {{2, "=two"}, {1, "one"}});
  EXPECT_EQ(full.substr(0, full.find('\n')),
            "ID,Unix Time,Local Time,Action,Volunteer ID,Volunteer Name,Foodbank ID,Message,Expanded Message");
  EXPECT_NE(full.find("2,1719849909,2024-07-01 12:05:09,UPDATE,0,Unknown,,"), std::string::npos) << full;
  EXPECT_NE(full.find(",'=two\n"), std::string::npos) << full;
}

TEST(AuditExportCSV, FileNameAndFilterDescription) {
  const std::vector<auditLog::auditLogExportRow> rows = {row(2, 1719849909, "b"), row(1, 1700000000, "a")};
  // Without date filters the name runs from the oldest row to the newest, although the rows are
  // listed newest first.
  EXPECT_EQ(auditLog::auditLogExportFileName({}, rows, 0), "AuditLog-2023-11-14-2024-07-01.csv");
  // A start of 0 is a real date, January 1st 1970, and not a missing filter, so the rows' own
  // dates are not used.
  EXPECT_EQ(auditLog::auditLogExportFileName({.StartDate = 0, .EndDate = 86400}, rows, 0),
            "AuditLog-1970-01-01-1970-01-02.csv");
  // With neither filters nor rows to take a date from, the time given as the last argument serves
  // for both ends.
  EXPECT_EQ(auditLog::auditLogExportFileName({}, {}, 1719849909), "AuditLog-2024-07-01-2024-07-01.csv");
  EXPECT_EQ(auditLog::describeAuditLogFilters({}), "none");
  EXPECT_EQ(auditLog::describeAuditLogFilters(
                {.StartDate = 1, .EndDate = 2, .Action = "CREATE", .VolunteerID = 3, .Message = "x y"}),
            "startDate=1, endDate=2, action=CREATE, volunteerId=3, message=x y");
}

}  // namespace
