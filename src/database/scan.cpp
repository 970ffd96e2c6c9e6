// Reading fetched rows into C++ values.
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/rfc3339.h"
#include "database/internal.h"

namespace database {
namespace {

constexpr std::string_view kScanKind = "sql.scan";

std::string_view sourceName(const Cell& c) {
  switch (c.v.index()) {
    case 0: return "NULL";
    case 1: return "integer";
    case 2: return "unsigned integer";
    case 3: return "double";
    case 4: return "text";
    default: return "date/time";
  }
}

base::Status unsupported(const Cell& c, std::string_view dest) {
  if (c.v.index() == 0) return base::Fail(fmt::format("converting NULL to {} is unsupported", dest), std::string(kScanKind));
  return base::Fail(fmt::format("unsupported Scan, storing {} into type {}", sourceName(c), dest), std::string(kScanKind));
}

base::Status invalidText(std::string_view text, std::string_view dest) {
  return base::Fail(fmt::format("converting text \"{}\" to {}: invalid syntax", text, dest), std::string(kScanKind));
}

template <class N>
bool parseNumber(std::string_view s, N& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

std::string formatDateTime(const DateTime& t) {
  // RFC 3339 in UTC, fraction without trailing zeros; a zero date is written as it stands.
  std::string s;
  base::AppendRFC3339(s,
                      base::CivilTime{.year = t.year,
                                      .month = t.month,
                                      .day = t.day,
                                      .hour = t.hour,
                                      .minute = t.minute,
                                      .second = t.second},
                      static_cast<int64_t>(t.microsecond) * 1000);
  return s;
}

}  // namespace

namespace detail {

bool cellIsNull(const Cell& c) { return c.v.index() == 0; }

base::Status outOfRange(std::string_view destination) {
  return base::Fail(fmt::format("value out of range for {}", destination), std::string(kScanKind));
}

base::Status scanValue(const Cell& c, int64_t& out) {
  constexpr std::string_view dest = "int64_t";
  if (auto* i = std::get_if<int64_t>(&c.v)) {
    out = *i;
  } else if (auto* u = std::get_if<uint64_t>(&c.v)) {
    if (!std::in_range<int64_t>(*u)) return outOfRange(dest);
    out = static_cast<int64_t>(*u);
  } else if (auto* d = std::get_if<double>(&c.v)) {
    // Whole values only; 2^63 itself is already out of range.
    if (!(*d >= -9223372036854775808.0 && *d < 9223372036854775808.0) || std::trunc(*d) != *d) {
      return outOfRange(dest);
    }
    out = static_cast<int64_t>(*d);
  } else if (auto* s = std::get_if<std::string>(&c.v)) {
    if (!parseNumber(*s, out)) return invalidText(*s, dest);
  } else {
    return unsupported(c, dest);
  }
  return {};
}

base::Status scanValue(const Cell& c, uint64_t& out) {
  constexpr std::string_view dest = "uint64_t";
  if (auto* i = std::get_if<int64_t>(&c.v)) {
    if (*i < 0) return outOfRange(dest);
    out = static_cast<uint64_t>(*i);
  } else if (auto* u = std::get_if<uint64_t>(&c.v)) {
    out = *u;
  } else if (auto* s = std::get_if<std::string>(&c.v)) {
    if (!parseNumber(*s, out)) return invalidText(*s, dest);
  } else {
    return unsupported(c, dest);
  }
  return {};
}

base::Status scanValue(const Cell& c, double& out) {
  constexpr std::string_view dest = "double";
  if (auto* i = std::get_if<int64_t>(&c.v)) {
    out = static_cast<double>(*i);
  } else if (auto* u = std::get_if<uint64_t>(&c.v)) {
    out = static_cast<double>(*u);
  } else if (auto* d = std::get_if<double>(&c.v)) {
    out = *d;
  } else if (auto* s = std::get_if<std::string>(&c.v)) {
    if (!parseNumber(*s, out)) return invalidText(*s, dest);
  } else {
    return unsupported(c, dest);
  }
  return {};
}

base::Status scanValue(const Cell& c, bool& out) {
  constexpr std::string_view dest = "bool";
  auto fromInt = [&](auto v) -> base::Status {
    if (v != 0 && v != 1) return outOfRange(dest);
    out = v == 1;
    return {};
  };
  if (auto* i = std::get_if<int64_t>(&c.v)) return fromInt(*i);
  if (auto* u = std::get_if<uint64_t>(&c.v)) return fromInt(*u);
  if (auto* s = std::get_if<std::string>(&c.v)) {
    for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
      if (*s == t) return out = true, base::Status{};
    }
    for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
      if (*s == f) return out = false, base::Status{};
    }
    return invalidText(*s, dest);
  }
  return unsupported(c, dest);
}

base::Status scanValue(const Cell& c, std::string& out) {
  constexpr std::string_view dest = "std::string";
  if (auto* s = std::get_if<std::string>(&c.v)) {
    out = *s;
  } else if (auto* i = std::get_if<int64_t>(&c.v)) {
    out = std::to_string(*i);
  } else if (auto* u = std::get_if<uint64_t>(&c.v)) {
    out = std::to_string(*u);
  } else if (auto* d = std::get_if<double>(&c.v)) {
    out = fmt::format("{}", *d);
  } else if (auto* t = std::get_if<DateTime>(&c.v)) {
    out = formatDateTime(*t);
  } else {
    return unsupported(c, dest);
  }
  return {};
}

base::Status scanValue(const Cell& c, TimePoint& out) {
  constexpr std::string_view dest = "time point";
  auto* t = std::get_if<DateTime>(&c.v);
  if (t == nullptr) return unsupported(c, dest);
  using namespace std::chrono;
  year_month_day ymd{year{t->year}, month{t->month}, day{t->day}};
  if (!ymd.ok()) {
    return base::Fail(fmt::format("converting date \"{}\" to a time point: not a calendar date", formatDateTime(*t)),
                      std::string(kScanKind));
  }
  out = TimePoint(sys_days(ymd)) + hours(t->hour) + minutes(t->minute) + seconds(t->second) +
        microseconds(t->microsecond);
  return {};
}

}  // namespace detail

// ---- Rows and Row -----------------------------------------------------------------------------
bool Rows::Next() {
  if (!set_ || next_ >= set_->rowCount()) {
    next_ = set_ ? set_->rowCount() + 1 : 1;
    return false;
  }
  ++next_;
  return true;
}

const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> none;
  return set_ ? set_->columns : none;
}

base::Status Rows::scanDests(std::span<const detail::ScanDest> dest) {
  if (!set_ || next_ == 0 || next_ > set_->rowCount()) {
    return base::Fail("sql: Scan called without calling Next", std::string(kScanKind));
  }
  const std::span<const Cell> row(set_->cells.data() + (next_ - 1) * set_->width(), set_->width());
  if (dest.size() != row.size()) {
    return base::Fail(fmt::format("sql: expected {} destination arguments in Scan, not {}", row.size(), dest.size()),
                      std::string(kScanKind));
  }
  for (size_t i = 0; i < row.size(); ++i) {
    if (auto s = dest[i].scan(row[i], dest[i].target); !s) {
      return base::Fail(fmt::format("sql: Scan error on column index {}, name \"{}\": {}", i, set_->columns[i],
                                    s.error().message),
                        std::string(kScanKind));
    }
  }
  return {};
}

base::Status Row::scanDests(std::span<const detail::ScanDest> dest) {
  if (err_) return std::unexpected(*err_);
  if (!hasRow_) return std::unexpected(ErrNoRows);
  return rows_.scanDests(dest);
}

}  // namespace database
