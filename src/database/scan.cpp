// Reading fetched rows into C++ values.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/rfc3339.h"
#include "database/internal.h"

namespace database {
namespace {

constexpr std::string_view kScanKind = kScanErrorKind;

std::string_view sourceName(const Cell& c) {
  switch (c.kind()) {
    case Cell::Kind::Null: return "NULL";
    case Cell::Kind::Int: return "integer";
    case Cell::Kind::Uint: return "unsigned integer";
    case Cell::Kind::Double: return "double";
    case Cell::Kind::Text: return "text";
    case Cell::Kind::Time: break;
  }
  return "date/time";
}

base::Status unsupported(const Cell& c, std::string_view dest) {
  if (c.kind() == Cell::Kind::Null) return base::Fail(fmt::format("converting NULL to {} is unsupported", dest), std::string(kScanKind));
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

bool cellIsNull(const Cell& c) { return c.kind() == Cell::Kind::Null; }

base::Status outOfRange(std::string_view destination) {
  return base::Fail(fmt::format("value out of range for {}", destination), std::string(kScanKind));
}

base::Status scanValue(const Cell& c, int64_t& out) {
  constexpr std::string_view dest = "int64_t";
  switch (c.kind()) {
    case Cell::Kind::Int:
      out = c.asInt();
      return {};
    case Cell::Kind::Uint:
      if (!std::in_range<int64_t>(c.asUint())) return outOfRange(dest);
      out = static_cast<int64_t>(c.asUint());
      return {};
    case Cell::Kind::Double: {
      // Whole values only; 2^63 itself is already out of range.
      const double d = c.asDouble();
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) {
        return outOfRange(dest);
      }
      out = static_cast<int64_t>(d);
      return {};
    }
    case Cell::Kind::Text:
      if (!parseNumber(c.asText(), out)) return invalidText(c.asText(), dest);
      return {};
    default:
      return unsupported(c, dest);
  }
}

base::Status scanValue(const Cell& c, uint64_t& out) {
  constexpr std::string_view dest = "uint64_t";
  switch (c.kind()) {
    case Cell::Kind::Int:
      if (c.asInt() < 0) return outOfRange(dest);
      out = static_cast<uint64_t>(c.asInt());
      return {};
    case Cell::Kind::Uint:
      out = c.asUint();
      return {};
    case Cell::Kind::Text:
      if (!parseNumber(c.asText(), out)) return invalidText(c.asText(), dest);
      return {};
    default:
      return unsupported(c, dest);
  }
}

base::Status scanValue(const Cell& c, double& out) {
  constexpr std::string_view dest = "double";
  switch (c.kind()) {
    case Cell::Kind::Int:
      out = static_cast<double>(c.asInt());
      return {};
    case Cell::Kind::Uint:
      out = static_cast<double>(c.asUint());
      return {};
    case Cell::Kind::Double:
      out = c.asDouble();
      return {};
    case Cell::Kind::Text:
      if (!parseNumber(c.asText(), out)) return invalidText(c.asText(), dest);
      return {};
    default:
      return unsupported(c, dest);
  }
}

base::Status scanValue(const Cell& c, bool& out) {
  constexpr std::string_view dest = "bool";
  auto fromInt = [&](auto v) -> base::Status {
    if (v != 0 && v != 1) return outOfRange(dest);
    out = v == 1;
    return {};
  };
  switch (c.kind()) {
    case Cell::Kind::Int:
      return fromInt(c.asInt());
    case Cell::Kind::Uint:
      return fromInt(c.asUint());
    case Cell::Kind::Text: {
      const std::string_view s = c.asText();
      for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (s == t) return out = true, base::Status{};
      }
      for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (s == f) return out = false, base::Status{};
      }
      return invalidText(s, dest);
    }
    default:
      return unsupported(c, dest);
  }
}

base::Status scanValue(const Cell& c, std::string& out) {
  constexpr std::string_view dest = "std::string";
  switch (c.kind()) {
    case Cell::Kind::Text:
      out.assign(c.asText());
      return {};
    case Cell::Kind::Int:
      out = std::to_string(c.asInt());
      return {};
    case Cell::Kind::Uint:
      out = std::to_string(c.asUint());
      return {};
    case Cell::Kind::Double:
      out = fmt::format("{}", c.asDouble());
      return {};
    case Cell::Kind::Time:
      out = formatDateTime(c.asTime());
      return {};
    case Cell::Kind::Null:
      break;
  }
  return unsupported(c, dest);
}

base::Status scanValue(const Cell& c, TimePoint& out) {
  constexpr std::string_view dest = "time point";
  if (c.kind() != Cell::Kind::Time) return unsupported(c, dest);
  const DateTime t = c.asTime();
  using namespace std::chrono;
  year_month_day ymd{year{t.year}, month{t.month}, day{t.day}};
  if (!ymd.ok()) {
    return base::Fail(fmt::format("converting date \"{}\" to a time point: not a calendar date", formatDateTime(t)),
                      std::string(kScanKind));
  }
  out = TimePoint(sys_days(ymd)) + hours(t.hour) + minutes(t.minute) + seconds(t.second) +
        microseconds(t.microsecond);
  return {};
}

}  // namespace detail

// ---- Text storage -------------------------------------------------------------------------------
void TextArena::reserve(size_t n) {
  if (n <= left_) return;
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(n));
  next_ = blocks_.back().get();
  left_ = n;
}

const char* TextArena::copy(const char* p, size_t n) {
  if (n == 0) return "";
  if (n > left_) {
    // Texts copied one by one (the library's fetch): blocks that double up to 1 MiB.
    constexpr size_t kFirst = 4096, kMost = size_t{1} << 20;
    const size_t grown = blocks_.empty() ? kFirst : std::min(kMost, 2 * blockSizeHint_);
    blockSizeHint_ = std::max(n, grown);
    reserve(blockSizeHint_);
  }
  char* out = next_;
  std::memcpy(out, p, n);
  next_ += n;
  left_ -= n;
  return out;
}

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
  return set_ && set_->columns ? *set_->columns : none;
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
      return base::Fail(fmt::format("sql: Scan error on column index {}, name \"{}\": {}", i, (*set_->columns)[i],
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
