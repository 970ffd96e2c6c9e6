/*
 * Reduces SQL to comment-free, single-spaced text, and searches such text for constructs that
 * MySQL or MariaDB does not take. The search relies on the reduction having run first, since its
 * patterns expect one blank between words and would match inside ordinary comments. IF EXISTS is
 * judged by the two words before it; the other forms come from a table of patterns, each tried
 * only after a cheap substring test. The tables are constant and built on first use.
 */
#include "support/sql_forms.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace testsupport {

// One pass that copies characters to out and moves i past whatever is dropped. Letter case is
// kept, leading white space vanishes, and trailing white space leaves one blank.
std::string sqlStatementsText(std::string_view sql) {
  std::string out;
  char quote = 0;
  bool versioned = false;  // inside /*!NNNNN ... */, whose body both servers run
  auto blank = [&] {
    if (!out.empty() && out.back() != ' ') out += ' ';
  };
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    // Inside quotes nothing is interpreted, so comment marks and runs of blanks there survive. A
    // doubled quote closes and reopens at once, which copies it unchanged.
    if (quote != 0) {
      out += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-' &&
               (i + 2 == sql.size() || std::isspace(static_cast<unsigned char>(sql[i + 2])) != 0)) {
      // Stops just before the newline, so the loop's own step lands on it and it becomes the
      // separating blank. Without a newline i ends on the last character and the loop finishes.
      // Text such as 5--3 never gets here, as white space or the end must follow the dashes.
      i = std::min(sql.find('\n', i), sql.size()) - 1;
    } else if (versioned && sql.substr(i, 2) == "*/") {
      versioned = false;
      blank();
      ++i;
    } else if (sql.substr(i, 3) == "/*!") {
      versioned = true;
      i += 2;
      while (i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1])) != 0) ++i;
      blank();
    } else if (sql.substr(i, 2) == "/*") {
      i = std::min(sql.find("*/", i + 2), sql.size() - 2) + 1;
      blank();
    } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      blank();
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The statements that take IF [NOT] EXISTS on MySQL 8.0.29 too (CREATE TRIGGER, PROCEDURE and
// FUNCTION from that release).
const std::set<std::string>& ifExistsTakers() {
  // Keys are the two words right before IF, hence TEMPORARY TABLE for CREATE TEMPORARY TABLE.
  static const std::set<std::string> s{
      "CREATE TABLE",   "TEMPORARY TABLE", "DROP TABLE",       "CREATE TRIGGER", "DROP TRIGGER",  "DROP VIEW",
      "CREATE DATABASE", "DROP DATABASE",  "CREATE SCHEMA",    "DROP SCHEMA",    "CREATE EVENT",  "DROP EVENT",
      "CREATE PROCEDURE", "DROP PROCEDURE", "CREATE FUNCTION", "DROP FUNCTION",  "CREATE USER",   "DROP USER",
      "CREATE ROLE",    "DROP ROLE"};
  return s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

struct form {
  std::vector<std::string> words;  // one of them is in any text the pattern matches (std::regex is slow)
  std::regex pattern;
  std::string what;
};

// On upper-case text. max_execution_time, MySQL's statement limit, is not here: the pools set it
// only on a server that names itself MySQL.
const std::vector<form>& forms() {
  using R = std::regex;
  // Patterns and words are written in upper case with single blanks. A pattern whose words miss
  // some text it matches would go unreported there. The -> pattern needs the quote that follows
  // the arrow, so quoted text must still be present.
  static const std::vector<form> f{
      // What MySQL 8.0.29 refuses.
      {{"OR REPLACE"}, R(R"(\bCREATE OR REPLACE (?!VIEW\b)\w+)"), "CREATE OR REPLACE other than a view's"},
      {{"ONLINE", "IGNORE"}, R(R"(\bALTER (ONLINE|IGNORE) TABLE\b)"), "ALTER ONLINE/IGNORE TABLE"},
      {{"PERSISTENT"}, R(R"(\) PERSISTENT\b)"), "PERSISTENT (STORED on MySQL)"},
      {{"SEQUENCE", "VAL", "VALUE FOR"},
       R(R"(\b(CREATE|ALTER|DROP) SEQUENCE\b|\b(NEXTVAL|LASTVAL|SETVAL) ?\(|\b(NEXT|PREVIOUS) VALUE FOR\b)"),
       "a sequence"},
      {{"RETURNING"}, R(R"(\bRETURNING\b)"), "RETURNING"},
      {{"SET STATEMENT"}, R(R"(\bSET STATEMENT\b)"), "SET STATEMENT ... FOR"},
      {{"MAX_STATEMENT_TIME"}, R(R"(\bMAX_STATEMENT_TIME\b)"), "max_statement_time outside a MariaDB-only comment"},
      {{"VALUES"}, R(R"(\b(FROM|JOIN|IN|AS|UNION|UNION ALL|UNION DISTINCT) ?\(? ?VALUES\b(?! ROW\b))"),
       "a VALUES list used as a table"},
      {{"EXCEPT", "INTERSECT"}, R(R"(\b(EXCEPT|INTERSECT)\b)"), "EXCEPT or INTERSECT (MySQL from 8.0.31)"},
      {{"FETCH"}, R(R"(\bFETCH (FIRST|NEXT)\b)"), "OFFSET ... FETCH"},
      {{"EXAMINED"}, R(R"(\bROWS EXAMINED\b)"), "LIMIT ROWS EXAMINED"},
      {{"WAIT "}, R(R"(\bWAIT (\d|\?))"), "a lock wait of n seconds (WAIT n)"},
      {{"GROUP_CONCAT"}, R(R"(\bGROUP_CONCAT\((?:[^()]|\([^()]*\))*\bLIMIT\b)"), "GROUP_CONCAT(... LIMIT n)"},
      {{"INT)", "INTEGER)"}, R(R"(\b(CAST|CONVERT) ?\((?:[^()]|\([^()]*\))*?( AS |, ?)(INT|INTEGER)\))"),
       "a cast to INT (SIGNED on MySQL)"},
      {{"SYSTEM VERSIONING", "SYSTEM_TIME", "PERIOD FOR"}, R(R"(\b(SYSTEM VERSIONING|FOR SYSTEM_TIME|PERIOD FOR)\b)"),
       "a system-versioned table"},
      {{"_UCA1400_"}, R("_UCA1400_"), "a UCA 14.0.0 collation"},
      {{"JSON_", "SFORMAT", "NATURAL_SORT_KEY", "COLUMN_", "ADD_MONTHS", "TO_CHAR", "DECODE_ORACLE", "MEDIAN",
        "PERCENTILE_"},
       R(R"(\b(JSON_DETAILED|JSON_COMPACT|JSON_LOOSE|JSON_EXISTS|JSON_EQUALS|JSON_NORMALIZE|SFORMAT|NATURAL_SORT_KEY|)"
         R"(COLUMN_CREATE|COLUMN_GET|ADD_MONTHS|TO_CHAR|DECODE_ORACLE|MEDIAN|PERCENTILE_CONT|PERCENTILE_DISC) ?\()"),
       "a function only MariaDB has"},
      // What MariaDB 10.11 refuses.
      {{"FOR SHARE"}, R(R"(\bFOR SHARE\b)"), "FOR SHARE (LOCK IN SHARE MODE on both)"},
      {{"ROW", "TABLE"}, R(R"(\bVALUES ROW ?\(|(^|; ?)TABLE \w+ ?(ORDER BY\b|LIMIT\b|;|$))"),
       "VALUES ROW(...) or TABLE t"},
      {{"ON DUPLICATE KEY"},
       R(R"(\bVALUES ?\((?:(?!\bSELECT\b)[^;])*\) AS \w+( ?\([^)]*\))? ON DUPLICATE KEY UPDATE\b)"),
       "INSERT ... VALUES ... AS alias"},
      {{"->"}, R(R"(\w ?->>? ?')"), "a JSON path operator (-> or ->>)"},
      {{"LATERAL"}, R(R"(\bLATERAL\b)"), "a LATERAL derived table"},
      {{"MEMBER OF"}, R(R"(\bMEMBER OF ?\()"), "MEMBER OF"},
      {{"AS JSON"}, R(R"(\bAS JSON\b)"), "a cast to JSON"},
      {{"_0900_"}, R("_0900_"), "a UCA 9.0.0 collation"},
      {{"ANY_VALUE", "REGEXP_LIKE", "UUID", "JSON_", "STATEMENT_DIGEST", "GROUPING"},
       R(R"(\b(ANY_VALUE|REGEXP_LIKE|BIN_TO_UUID|UUID_TO_BIN|IS_UUID|JSON_SCHEMA_VALID|JSON_SCHEMA_VALIDATION_REPORT|)"
         R"(JSON_PRETTY|STATEMENT_DIGEST|GROUPING) ?\()"),
       "a function only MySQL has"},
  };
  return f;
}

}  // namespace

// Every misplaced IF EXISTS adds an entry of its own, ahead of the table's forms, which are named
// at most once each.
std::vector<std::string> unportableSQLForms(std::string_view text) {
  std::vector<std::string> found;
  const std::string up = upper(text);
  static const std::regex ifExists(R"(\bIF (NOT )?EXISTS\b)");
  for (std::sregex_iterator it(up.begin(), up.end(), ifExists), end; it != end; ++it) {
    static const std::regex lastTwoWords(R"((\w+) (\w+) $)");
    const size_t at = static_cast<size_t>(it->position());
    // At most 60 characters, fewer near the start of the text. In ALTER TABLE T ADD COLUMN IF NOT
    // EXISTS C, IF is at 25, so all 25 characters are taken and ADD COLUMN is looked up and
    // reported. It is a named string because w refers into it.
    const std::string before = up.substr(at - std::min<size_t>(at, 60), std::min<size_t>(at, 60));
    std::smatch w;
    const bool taker =
        std::regex_search(before, w, lastTwoWords) && ifExistsTakers().contains(w[1].str() + " " + w[2].str());
    if (!taker) found.push_back(fmt::format("'{}' after '{}'", it->str(), before));
  }
  for (const auto& f : forms()) {
    // A hit only lets the regex run: JSON_EXTRACT( contains JSON_, yet no function pattern matches
    // it.
    const bool near =
        std::ranges::any_of(f.words, [&](const std::string& w) { return up.find(w) != std::string::npos; });
    if (near && std::regex_search(up, f.pattern)) found.push_back(f.what);
  }
  return found;
}

}  // namespace testsupport
