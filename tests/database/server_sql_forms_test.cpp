// The server's own statements (the string literals of src/ that hold SQL) keep to the forms that
// MySQL 8.0.29+ and MariaDB 10.11 both accept, by the form table that db/schema/ is held to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/sql_forms.h"

namespace {

struct literal {
  int line = 0;
  std::string text;
};

bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The string literals of a C++ source in their order, each with the line it starts on; literals
// that follow each other with only blanks and comments between are one, as the compiler joins them.
// Escapes are kept as written; raw strings are read to their delimiter.
std::vector<literal> cppStringLiterals(std::string_view src) {
  std::vector<literal> out;
  int line = 1;
  bool joining = false;  // the last token was a string literal
  auto text = [&](std::string piece) {
    if (joining) {
      out.back().text += piece;
    } else {
      out.push_back({line, std::move(piece)});
    }
    joining = true;
  };
  auto advance = [&](size_t from, size_t to) {
    line += static_cast<int>(std::count(src.substr(from, to - from).begin(), src.substr(from, to - from).end(), '\n'));
    return to;
  };
  // The end of a quoted literal opened at `open` (escapes skipped).
  auto quotedEnd = [&](size_t open) {
    const char q = src[open];
    size_t i = open + 1;
    while (i < src.size() && src[i] != q && src[i] != '\n') i += src[i] == '\\' ? 2 : 1;
    return std::min(i, src.size() - 1);
  };
  size_t i = 0;
  while (i < src.size()) {
    const char c = src[i];
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      i = advance(i, i + 1);
    } else if (src.substr(i, 2) == "//") {
      i = std::min(src.find('\n', i), src.size());
    } else if (src.substr(i, 2) == "/*") {
      const size_t end = src.find("*/", i + 2);
      i = advance(i, end == std::string_view::npos ? src.size() : end + 2);
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      // A number, digit separators (1'000) and exponents with their sign included.
      ++i;
      while (i < src.size() && (identChar(src[i]) || src[i] == '.' || src[i] == '\'' ||
                                ((src[i] == '+' || src[i] == '-') && std::strchr("eEpP", src[i - 1]) != nullptr))) {
        ++i;
      }
      joining = false;
    } else if (identChar(c)) {
      size_t end = i;
      while (end < src.size() && identChar(src[end])) ++end;
      const std::string_view word = src.substr(i, end - i);
      const bool raw = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
      const bool prefix = word == "u8" || word == "u" || word == "U" || word == "L";
      if (raw && end < src.size() && src[end] == '"') {
        const size_t paren = src.find('(', end);
        const std::string close = ")" + std::string(src.substr(end + 1, paren - end - 1)) + "\"";
        const size_t stop = src.find(close, paren);
        const size_t last = stop == std::string_view::npos ? src.size() : stop;
        text(std::string(src.substr(paren + 1, last - paren - 1)));
        i = advance(i, std::min(src.size(), last + close.size()));
      } else if (prefix && end < src.size() && (src[end] == '"' || src[end] == '\'')) {
        i = end;  // the literal itself comes next
      } else {
        i = end;
        joining = false;
      }
    } else if (c == '"') {
      const size_t end = quotedEnd(i);
      text(std::string(src.substr(i + 1, end - i - 1)));
      i = end + 1;
    } else if (c == '\'') {
      i = quotedEnd(i) + 1;
      joining = false;
    } else {
      ++i;
      joining = false;
    }
  }
  return out;
}

// Whether a literal holds SQL: a keyword in upper case, as the server writes its statements (so
// that English in log texts, "returning volunteers", is not read as SQL), or a whole statement
// written in lower case.
bool holdsSQL(const std::string& text) {
  static const std::regex upperKeyword(
      R"(\b(SELECT|INSERT|UPDATE|DELETE|REPLACE|FROM|WHERE|VALUES|JOIN|RETURNING|UNION|EXCEPT|INTERSECT|CREATE|)"
      R"(ALTER|DROP|LOCK|SET|WITH|LIMIT|FETCH|GROUP BY|ORDER BY|ON DUPLICATE KEY)\b)");
  static const std::regex lowerStatement(
      R"(^\s*(select\b.*\bfrom\b|insert\s+(ignore\s+)?into\b|update\s+\w+\s+(\w+\s+)?set\b|delete\s+(\w+\s+)?from\b|)"
      R"(replace\s+into\b|with\s+(recursive\s+)?\w+\s*(\([^)]*\)\s*)?as\s*\())",
      std::regex::icase);
  return std::regex_search(text, upperKeyword) || std::regex_search(text, lowerStatement);
}

TEST(ServerSQL, TheLiteralReaderJoinsAdjacentLiteralsAndSkipsCommentsAndCharacters) {
  struct readCase {
    const char* what;
    std::string source;
    std::vector<std::string> want;
  };
  const std::vector<readCase> cases{
      {"adjacent literals, across lines and comments",
       "auto s = \"SELECT a \"  // the column\n  \"FROM t \" /* \"not this\" */ \"WHERE b = ?\";",
       {"SELECT a FROM t WHERE b = ?"}},
      {"two statements apart", "f(\"SELECT 1\", \"SELECT 2\");", {"SELECT 1", "SELECT 2"}},
      {"escapes kept, a quote inside", R"(x = "a \"q\" b\\";)", {R"(a \"q\" b\\)"}},
      {"a raw string with a delimiter", "x = R\"sql(SELECT \")\" )sql\";", {"SELECT \")\" "}},
      {"characters and digit separators are no literals", "c = '\"'; n = 1'830'000; s = \"RETURNING\";",
       {"RETURNING"}},
      {"a prefixed literal", "w = u8\"INSERT\" \" INTO t\";", {"INSERT INTO t"}},
      {"text in comments is no literal", "// \"SELECT 1\"\n/* \"SELECT 2\" */", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got;
    for (const auto& l : cppStringLiterals(c.source)) got.push_back(l.text);
    EXPECT_EQ(got, c.want);
  }
  // The line a literal starts on.
  const auto lines = cppStringLiterals("a;\n/* x\n y */\nb = \"SELECT\"\n  \" 1\";\n");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].line, 4);
}

TEST(ServerSQL, StatementsAreToldFromTheTextsAroundThem) {
  struct textCase {
    const char* text;
    bool sql;
  };
  const textCase cases[] = {
      {" RETURNING tagID, id", true},
      {"SELECT id FROM family WHERE fbID = ?", true},
      {"insert into t (a) values (?) returning id", true},
      {"update family f set f.x = 1", true},
      {"with w as (select 1) select * from w", true},
      {"Error getting monthly new/returning volunteers", false},
      {"select at least one member to move", false},
      {"Table summarising donation activity for the period.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(holdsSQL(c.text), c.sql) << c.text;
}

TEST(ServerSQL, EveryStatementOfTheServerUsesFormsBothServersTake) {
  namespace fs = std::filesystem;
  size_t statements = 0;
  bool sawCheckoutLock = false;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(FB_SOURCE_DIR) / "src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream source;
    source << in.rdbuf();
    const std::string name = fs::relative(entry.path(), FB_SOURCE_DIR).string();
    for (const auto& l : cppStringLiterals(source.str())) {
      if (!holdsSQL(l.text)) continue;
      ++statements;
      sawCheckoutLock = sawCheckoutLock || l.text == "SELECT PointsAvailable, fbID FROM family WHERE id = ? FOR UPDATE";
      for (const auto& form : testsupport::unportableSQLForms(testsupport::sqlStatementsText(l.text))) {
        ADD_FAILURE() << name << ":" << l.line << ": " << form << " in \"" << l.text << "\"";
      }
    }
  }
  // The reader found the statements (not a handful of words).
  EXPECT_GT(statements, 1000U);
  EXPECT_TRUE(sawCheckoutLock);
}

}  // namespace
