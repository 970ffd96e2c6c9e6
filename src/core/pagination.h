#pragma once
// The pagination, sort and search arguments of list routes, and the SQL clauses built from them.
// Only expressions from a route's whitelist ever reach the SQL text; values travel as bound
// arguments.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {
class Context;
}  // namespace http

namespace core {

struct SortColumn {
  std::string Expr;        // the SQL expression to sort by
  bool NullsLast = false;  // rows whose expression is NULL come last
};

// Sort key a client may send in "sortBy" -> its column. Each list route defines its own.
using SortWhitelist = std::map<std::string, SortColumn, std::less<>>;

inline constexpr int64_t kDefaultPageSize = 25;
inline constexpr int64_t kMaxPageSize = 200;
inline constexpr int64_t kMaxPage = 100000;

struct LimitClause {
  std::string sql;            // " LIMIT ? OFFSET ?" or empty
  std::vector<int64_t> args;  // PageSize, Page * PageSize; empty with an empty clause
};

struct PageRequest {
  bool Paged = false;  // "page" or "pageSize" was named
  int64_t Page = 0;    // from 0
  int64_t PageSize = kDefaultPageSize;
  std::string Search;  // without surrounding white space; empty when absent
  SortColumn sortColumn;
  bool sortDesc = false;
  bool hasSort = false;
  bool hasSortDir = false;

  // " ORDER BY ..." or empty. A named column without a direction sorts ascending; a direction
  // without a column applies to the default expression. The tiebreaker is added unchanged.
  std::string OrderBySQL(std::string_view defaultExpr, bool defaultDesc, std::string_view tiebreaker) const;
  // All rows when not Paged.
  LimitClause LimitSQL() const;
  // "%" + the escaped Search + "%", for `LIKE ? ESCAPE '\\'`.
  std::string SearchPattern() const;
};

// Parses "page", "pageSize", "sortBy", "sortDir" and "search". On a refusal the reason is
// logged, the request has been ended with a bare 400 and nullopt is returned: the caller returns
// at once.
std::optional<PageRequest> parsePagination(http::Context& c, const SortWhitelist& whitelist);

// A backslash before every backslash, "%" and "_", for a LIKE pattern with backslash as escape.
std::string escapeLikeLiteral(std::string_view s);

}  // namespace core
