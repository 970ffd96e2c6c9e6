#pragma once
// Report periods as staff give them (fixed dates, or offsets from a reference time with snapping)
// and their resolution into an inclusive pair of instants.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "helpers/calendar.h"

namespace date {
class time_zone;
}

namespace AdvancedReportsV2 {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct TimeRangeOffset {
  int64_t value = 0;
  std::string unit;
  std::string snap;
};

struct TimeRange {
  std::string mode;
  std::string start;
  std::string end;
  std::optional<TimeRangeOffset> startOffset;
  std::optional<TimeRangeOffset> endOffset;
};

// The JSON form, keys in their written order; empty texts and absent offsets are left out.
nlohmann::ordered_json timeRangeJSON(const TimeRange& r);
// Reads a range from JSON: null reads as a range without a mode; other shapes are refused with a
// text naming the field.
base::Result<TimeRange> decodeTimeRange(const nlohmann::ordered_json& j);
// The same from JSON text.
base::Result<TimeRange> decodeTimeRangeText(std::string_view text);

struct ResolvedRange {
  Instant start{};
  Instant end{};
};

// Resolves the range against `now`, whose zone (nullptr: UTC) holds every calendar field.
base::Result<ResolvedRange> ResolveTimeRange(const TimeRange& r, const helpers::ZonedTime& now);

// Inner steps, exposed for their tests.
base::Result<Instant> applyOffset(const helpers::ZonedTime& t, const TimeRangeOffset& off);
Instant lastDayOfMonth(const helpers::ZonedTime& t);

// The named IANA zone, or nullptr (UTC) when the name is empty or unknown.
const date::time_zone* zoneOrUTC(std::string_view name);

}  // namespace AdvancedReportsV2
