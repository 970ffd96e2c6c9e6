#pragma once
// Appointment statistics over a range of a food bank's local dates: demand by weekday and hour,
// no-show rates, bookings per period and source, waits from check-in to serving and lead times
// from booking to start. Loads and arithmetic only; the staff routes and the report queries shape
// the answers.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <date/date.h>
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace database {
class querier;
}
namespace date {
class time_zone;
}  // namespace date
namespace logging {
class Context;
}

namespace appointmentstats {

// Whole seconds, UTC. A zone of nullptr means UTC in every operation that takes one.
using Time = std::chrono::sys_seconds;

struct Row {
  int64_t TypeID = 0;
  Time ScheduledAt{};
  Time CreatedAt{};
  std::string Status;
  std::string BookingSource;
  std::optional<Time> CheckedInAt;
  std::optional<Time> ServingAt;
};

struct TypeInfo {
  int64_t ID = 0;
  std::string Name;
  std::string Colour;  // #RRGGBB or empty
};

struct Filter {
  int64_t FoodbankID = 0;
  std::string Start;  // YYYY-MM-DD, inclusive local dates
  std::string End;
  std::optional<int64_t> TypeID;
  std::optional<std::string> Source;
};

// The booking sources, in the order of the booking series.
inline constexpr std::array<std::string_view, 4> Sources = {"client", "guest", "walk_in", "staff"};

inline constexpr int kMaxRangeDays = 366;

// The range refusals, in the order they are checked.
inline const base::Error ErrStartNotDate{"start must be YYYY-MM-DD", "appointmentstats.range"};
inline const base::Error ErrEndNotDate{"end must be YYYY-MM-DD", "appointmentstats.range"};
inline const base::Error ErrEndBeforeStart{"end must not be before start", "appointmentstats.range"};
// "range must be %d days or fewer" with kMaxRangeDays.
inline const base::Error ErrRangeTooLong{"range must be 366 days or fewer", "appointmentstats.range"};

struct HeatmapCell {
  int DayOfWeek = 0;  // 0 = Sunday
  int Hour = 0;
  int64_t Count = 0;
};
struct HeatmapResult {
  std::vector<HeatmapCell> Cells;
  int64_t Max = 0;
};

struct NoShowEntry {
  int64_t TypeID = 0;
  std::string TypeName;
  std::string Colour;
  int64_t Completed = 0;
  int64_t NoShow = 0;
  std::optional<double> RatePercent;  // none when completed and no-shows are both 0
  int64_t Unresolved = 0;
};
struct NoShowResult {
  std::vector<NoShowEntry> Types;
  NoShowEntry Overall;
};

struct BookingPoint {
  std::string Bucket;
  int64_t Count = 0;
};
struct BookingSeries {
  std::string Source;
  std::vector<BookingPoint> Points;
};
struct BookingsResult {
  std::vector<BookingSeries> Series;
};

struct WaitEntry {
  int64_t TypeID = 0;
  std::string TypeName;
  std::string Colour;
  int64_t Samples = 0;
  double AvgMinutes = 0;
  double P90Minutes = 0;
};
struct WaitTimeResult {
  std::vector<WaitEntry> ByType;
  WaitEntry Overall;
};

struct LeadEntry {
  int64_t TypeID = 0;
  std::string TypeName;
  std::string Colour;
  int64_t Samples = 0;
  double AvgHours = 0;
  double MedianHours = 0;
};
struct LeadTimeResult {
  std::vector<LeadEntry> ByType;
  LeadEntry Overall;
};

void to_json(nlohmann::ordered_json& j, const HeatmapCell& c);
void to_json(nlohmann::ordered_json& j, const HeatmapResult& r);
void to_json(nlohmann::ordered_json& j, const NoShowEntry& e);
void to_json(nlohmann::ordered_json& j, const NoShowResult& r);
void to_json(nlohmann::ordered_json& j, const BookingPoint& p);
void to_json(nlohmann::ordered_json& j, const BookingSeries& s);
void to_json(nlohmann::ordered_json& j, const BookingsResult& r);
void to_json(nlohmann::ordered_json& j, const WaitEntry& e);
void to_json(nlohmann::ordered_json& j, const WaitTimeResult& r);
void to_json(nlohmann::ordered_json& j, const LeadEntry& e);
void to_json(nlohmann::ordered_json& j, const LeadTimeResult& r);

// ---- Loads (database errors come back unchanged) ---------------------------------------------
// The food bank's appointments of every status whose local date lies in the filter's range,
// under its type and source.
base::Result<std::vector<Row>> LoadRows(const logging::Context& ctx, database::querier& db, const Filter& f);
// Per type, the open appointments of any day before today under the filter's type and source
// (its dates are not applied).
base::Result<std::map<int64_t, int64_t>> LoadUnresolvedCounts(const logging::Context& ctx, database::querier& db,
                                                              const std::string& today, const Filter& f);
// Every appointment type of the food bank, deleted and inactive ones too.
base::Result<std::map<int64_t, TypeInfo>> LoadTypes(const logging::Context& ctx, database::querier& db, int64_t fbID);

// ---- The range --------------------------------------------------------------------------------
// Both dates as midnight UTC, or the first refusal that applies.
base::Result<std::pair<Time, Time>> ValidateRange(const std::string& start, const std::string& end);
// The 90 days up to today in the zone: (start, end) as YYYY-MM-DD.
std::pair<std::string, std::string> DefaultRange(Time now, const date::time_zone* zone);
std::string Today(Time now, const date::time_zone* zone);

// ---- Aggregations -----------------------------------------------------------------------------
HeatmapResult Heatmap(const std::vector<Row>& rows, const date::time_zone* zone);
NoShowResult NoShow(const std::vector<Row>& rows, const std::map<int64_t, TypeInfo>& types,
                    const std::map<int64_t, int64_t>& unresolved);
BookingsResult Bookings(const std::vector<Row>& rows, const date::time_zone* zone, std::string_view granularity,
                        Time start, Time end);
WaitTimeResult WaitTime(const std::vector<Row>& rows, const std::map<int64_t, TypeInfo>& types);
LeadTimeResult LeadTime(const std::vector<Row>& rows, const std::map<int64_t, TypeInfo>& types);

// The label of a wall-clock time's day: the Monday on or before it ("week"), the first of its
// month ("month"), else the day itself; YYYY-MM-DD.
std::string BucketLabel(date::local_seconds t, std::string_view granularity);
// Each day's label once, in order, walking the UTC days from start to end inclusive; a week or
// month label can lie before the start.
std::vector<std::string> BucketLabels(Time start, Time end, std::string_view granularity);

}  // namespace appointmentstats
