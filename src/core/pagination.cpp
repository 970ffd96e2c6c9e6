/*
 * Turns a list route's query arguments into a PageRequest and that into SQL text with bound
 * arguments. parsePagination runs first; the first bad argument ends the request. Each clause
 * starts with a space, so a caller can append ORDER BY and then LIMIT to its query.
 */
#include "core/pagination.h"

#include "core/request_params.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace core {

std::optional<PageRequest> parsePagination(http::Context& c, const SortWhitelist& whitelist) {
  auto refuse = [&c]() -> std::optional<PageRequest> {
    c.AbortWithStatus(400);
    return std::nullopt;
  };
  PageRequest pr;

  std::optional<std::string> page = c.Query("page");
  if (page) {
    base::Result<int64_t> n = parseDecimalInt(*page);
    if (!n || *n < 0) {
      logging::Warn(c.Ctx(), "invalid page argument", "page", *page);
      return refuse();
    }
    // With the page size capped at 200, this bound keeps the offset at or below 100000 * 200 =
    // 20,000,000, so the product in LimitSQL cannot overflow.
    if (*n > kMaxPage) {
      logging::Warn(c.Ctx(), "page argument out of range", "page", *n, "max", kMaxPage);
      return refuse();
    }
    pr.Page = *n;
  }

  std::optional<std::string> pageSize = c.Query("pageSize");
  if (pageSize) {
    base::Result<int64_t> n = parseDecimalInt(*pageSize);
    if (!n || *n <= 0) {
      logging::Warn(c.Ctx(), "invalid pageSize argument", "pageSize", *pageSize);
      return refuse();
    }
    // An oversized value is lowered, not refused: 500 becomes 200, while 0 was turned away above.
    pr.PageSize = std::min(*n, kMaxPageSize);
  }
  pr.Paged = page.has_value() || pageSize.has_value();

  std::optional<std::string> sortBy = c.Query("sortBy");
  if (sortBy && !sortBy->empty()) {
    auto it = whitelist.find(*sortBy);
    if (it == whitelist.end()) {
      logging::Warn(c.Ctx(), "unknown sortBy argument", "sortBy", *sortBy);
      return refuse();
    }
    pr.sortColumn = it->second;
    pr.hasSort = true;
  }

  std::optional<std::string> sortDir = c.Query("sortDir");
  if (sortDir && !sortDir->empty()) {
    std::string dir = *sortDir;
    for (char& ch : dir) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    if (dir != "asc" && dir != "desc") {
      logging::Warn(c.Ctx(), "invalid sortDir argument", "sortDir", *sortDir);
      return refuse();
    }
    pr.sortDesc = dir == "desc";
    pr.hasSortDir = true;
  }

  pr.Search = std::string(trimSpace(c.Query("search").value_or("")));
  return pr;
}

// With sortBy naming a NullsLast column "name", no direction and the tiebreaker "id", the result
// is " ORDER BY (name IS NULL), name ASC, id".
std::string PageRequest::OrderBySQL(std::string_view defaultExpr, bool defaultDesc,
                                    std::string_view tiebreaker) const {
  std::vector<std::string> terms;
  std::string_view expr = hasSort ? std::string_view(sortColumn.Expr) : defaultExpr;
  if (!expr.empty()) {
    // Ascending whatever the direction, so rows with a value come first.
    if (hasSort && sortColumn.NullsLast) terms.push_back(fmt::format("({} IS NULL)", expr));
    // defaultDesc counts only when the client named neither a column nor a direction.
    bool desc = (hasSort || hasSortDir) ? sortDesc : defaultDesc;
    terms.push_back(fmt::format("{}{}", expr, desc ? " DESC" : " ASC"));
  }
  if (!tiebreaker.empty()) terms.emplace_back(tiebreaker);
  if (terms.empty()) return {};
  std::string out = " ORDER BY ";
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += ", ";
    out += terms[i];
  }
  return out;
}

LimitClause PageRequest::LimitSQL() const {
  if (!Paged) return {};
  // Pages count from 0, so page 3 of 25 rows gives the arguments {25, 75}, in the order of the
  // placeholders.
  return LimitClause{" LIMIT ? OFFSET ?", {PageSize, Page * PageSize}};
}

std::string PageRequest::SearchPattern() const { return "%" + escapeLikeLiteral(Search) + "%"; }

std::string escapeLikeLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // The backslash is escaped too, or one typed by the client would change the meaning of the
    // character after it. "50%" becomes "50\%".
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace core
