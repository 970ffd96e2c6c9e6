// The five aggregations: one pass over the rows each, counters local to the call.
#include <algorithm>
#include <cmath>
#include <set>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "appointments/appointmentstats/appointmentstats.h"

namespace appointmentstats {

namespace {

constexpr std::string_view kUnknownType = "Unknown type";
constexpr std::string_view kOverall = "Overall";

// Halves go away from zero: 12.25 becomes 122.5, then 123, then 12.3.
double roundOneDecimal(double v) { return std::round(v * 10) / 10; }

// Needs at least one value, since an empty list would divide zero by zero. fillWait and fillLead
// return before calling it in that case.
double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// Nearest rank of the 90th percentile, in integers: rank = ceil(9n / 10), within 1..n.
double percentile(std::vector<double> values) {
  // Sorts its own copy, as the parameter is taken by value; the caller's list keeps its order.
  std::ranges::sort(values);
  const size_t n = values.size();
  // Adding 9 before the integer division rounds up. For n = 10 this is 99 / 10 = 9, the ninth
  // value; for n = 11 it is 108 / 10 = 10. The list must not be empty, or the clamp's bounds would
  // cross.
  const size_t rank = std::clamp<size_t>((9 * n + 9) / 10, 1, n);
  return values[rank - 1];
}

// With an even count the two middle values are averaged: 2, 4, 6, 10 gives 5. An empty list is not
// allowed.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  const size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2;
}

// No value when nothing was completed or missed, which keeps "no data" apart from a true 0
// percent. Two completed and one missed give 33.3.
std::optional<double> noShowRate(int64_t completed, int64_t noShow) {
  if (completed + noShow == 0) return std::nullopt;
  return roundOneDecimal(static_cast<double>(noShow) / static_cast<double>(completed + noShow) * 100);
}

// An id absent from the map still gets a name, so its rows stay in the results instead of
// vanishing.
std::pair<std::string, std::string> nameAndColour(const std::map<int64_t, TypeInfo>& types, int64_t id) {
  auto it = types.find(id);
  if (it == types.end()) return {std::string(kUnknownType), ""};
  return {it->second.Name, it->second.Colour};
}

// By name (plain byte order), then by id.
std::vector<int64_t> sortedTypeIDs(const std::set<int64_t>& seen, const std::map<int64_t, TypeInfo>& types) {
  std::vector<std::pair<std::string, int64_t>> keyed;
  for (int64_t id : seen) keyed.emplace_back(nameAndColour(types, id).first, id);
  // Pairs compare by name first and id second. Upper case sorts before lower case, and several
  // unknown types, sharing one name, follow each other by id.
  std::ranges::sort(keyed);
  std::vector<int64_t> out;
  for (const auto& [name, id] : keyed) out.push_back(id);
  return out;
}

template <class Entry>
Entry namedEntry(const std::map<int64_t, TypeInfo>& types, int64_t id) {
  Entry e;
  e.TypeID = id;
  std::tie(e.TypeName, e.Colour) = nameAndColour(types, id);
  return e;
}

// The total over all types; its type id and colour keep the entry's initial values.
template <class Entry>
Entry overallEntry() {
  Entry e;
  e.TypeName = kOverall;
  return e;
}

// Relies on Time counting whole seconds: 90 seconds give 1.5 minutes. The result is negative when
// the times are reversed, which the callers filter out.
double minutesBetween(Time from, Time to) { return static_cast<double>((to - from).count()) / 60.0; }
double hoursBetween(Time from, Time to) { return static_cast<double>((to - from).count()) / 3600.0; }

// Without a zone the UTC time is used as if it were local time.
date::local_seconds inZone(Time t, const date::time_zone* zone) {
  return zone != nullptr ? zone->to_local(t) : date::local_seconds{t.time_since_epoch()};
}

// With no waits only the sample count is set and the figures keep their initial values. Rounding
// comes last, so it does not affect the calculation.
void fillWait(WaitEntry& e, const std::vector<double>& waits) {
  e.Samples = static_cast<int64_t>(waits.size());
  if (waits.empty()) return;
  e.AvgMinutes = roundOneDecimal(mean(waits));
  e.P90Minutes = roundOneDecimal(percentile(waits));
}

void fillLead(LeadEntry& e, const std::vector<double>& leads) {
  e.Samples = static_cast<int64_t>(leads.size());
  if (leads.empty()) return;
  e.AvgHours = roundOneDecimal(mean(leads));
  e.MedianHours = roundOneDecimal(median(leads));
}

}  // namespace

// Counts every row it is given, whatever its status, by local weekday and hour.
HeatmapResult Heatmap(const std::vector<Row>& rows, const date::time_zone* zone) {
  std::array<std::array<int64_t, 24>, 7> counts{};
  for (const auto& r : rows) {
    const auto local = inZone(r.ScheduledAt, zone);
    // Flooring to local midnight first leaves a remainder under 24 hours, so the hour index stays
    // within 0 to 23.
    const auto day = date::floor<date::days>(local);
    const auto hour = date::floor<std::chrono::hours>(local - day).count();
    // c_encoding numbers the days from Sunday = 0, so a Tuesday at 14:35 local time is counted in
    // [2][14].
    ++counts[date::weekday{day}.c_encoding()][static_cast<size_t>(hour)];
  }
  HeatmapResult out;
  out.Cells.reserve(7 * 24);
  // Emits all 168 cells, zeros included, hour by hour within each day. Max stays 0 when there are
  // no rows.
  for (int d = 0; d < 7; ++d) {
    for (int h = 0; h < 24; ++h) {
      const int64_t n = counts[static_cast<size_t>(d)][static_cast<size_t>(h)];
      out.Cells.push_back({d, h, n});
      out.Max = std::max(out.Max, n);
    }
  }
  return out;
}

NoShowResult NoShow(const std::vector<Row>& rows, const std::map<int64_t, TypeInfo>& types,
                    const std::map<int64_t, int64_t>& unresolved) {
  std::set<int64_t> seen;
  std::map<int64_t, int64_t> completed, noShow;
  for (const auto& r : rows) {
    // Any status makes the type appear, so one with neither completed nor missed appointments is
    // listed with zeros and no rate.
    seen.insert(r.TypeID);
    if (r.Status == "completed") ++completed[r.TypeID];
    if (r.Status == "no_show") ++noShow[r.TypeID];
  }
  // Types known only from the unresolved counts need an entry too, or the overall figure would
  // leave them out.
  for (const auto& [id, n] : unresolved) seen.insert(id);
  NoShowResult out;
  out.Overall = overallEntry<NoShowEntry>();
  for (int64_t id : sortedTypeIDs(seen, types)) {
    auto e = namedEntry<NoShowEntry>(types, id);
    e.Completed = completed[id];
    e.NoShow = noShow[id];
    if (auto it = unresolved.find(id); it != unresolved.end()) e.Unresolved = it->second;
    // Unresolved appointments are reported beside the rate but do not enter it.
    e.RatePercent = noShowRate(e.Completed, e.NoShow);
    out.Overall.Completed += e.Completed;
    out.Overall.NoShow += e.NoShow;
    out.Overall.Unresolved += e.Unresolved;
    out.Types.push_back(std::move(e));
  }
  // Worked out from the summed counts, not averaged over the types. One missed of 2 and none of 8
  // give 10 percent overall, whereas the mean of 50 and 0 would be 25.
  out.Overall.RatePercent = noShowRate(out.Overall.Completed, out.Overall.NoShow);
  return out;
}

BookingsResult Bookings(const std::vector<Row>& rows, const date::time_zone* zone, std::string_view granularity,
                        Time start, Time end) {
  const auto labels = BucketLabels(start, end, granularity);
  // The transparent comparison std::less<> lets the string_view sources be looked up without
  // building a string.
  std::map<std::string, std::map<std::string, int64_t>, std::less<>> counts;  // source -> label -> count
  for (const auto& r : rows) {
    // Rows with a source outside the fixed list are dropped, as no series would show them.
    if (std::ranges::find(Sources, r.BookingSource) == Sources.end()) continue;
    ++counts[r.BookingSource][BucketLabel(inZone(r.ScheduledAt, zone), granularity)];
  }
  BookingsResult out;
  for (auto source : Sources) {
    BookingSeries s{std::string(source), {}};
    auto bySource = counts.find(source);
    // Walking the labels, not the counted rows, gives each series the same points in the same
    // order with zeros for gaps. A count whose label is not in the list is never read.
    for (const auto& label : labels) {
      int64_t n = 0;
      if (bySource != counts.end()) {
        if (auto it = bySource->second.find(label); it != bySource->second.end()) n = it->second;
      }
      s.Points.push_back({label, n});
    }
    out.Series.push_back(std::move(s));
  }
  return out;
}

WaitTimeResult WaitTime(const std::vector<Row>& rows, const std::map<int64_t, TypeInfo>& types) {
  std::set<int64_t> seen;
  std::map<int64_t, std::vector<double>> byType;
  std::vector<double> all;
  for (const auto& r : rows) {
    // Recorded before the filters, so a type without a usable wait still appears, with 0 samples.
    seen.insert(r.TypeID);
    if (!r.CheckedInAt || !r.ServingAt) continue;
    const double wait = minutesBetween(*r.CheckedInAt, *r.ServingAt);
    // Serving recorded before check-in gives no meaningful wait and would pull the average down.
    if (wait < 0) continue;
    byType[r.TypeID].push_back(wait);
    // Pooled separately because an overall percentile cannot be derived from the percentiles of
    // the types.
    all.push_back(wait);
  }
  WaitTimeResult out;
  for (int64_t id : sortedTypeIDs(seen, types)) {
    auto e = namedEntry<WaitEntry>(types, id);
    fillWait(e, byType[id]);
    out.ByType.push_back(std::move(e));
  }
  out.Overall = overallEntry<WaitEntry>();
  fillWait(out.Overall, all);
  return out;
}

// Measures the hours from a booking's creation to its start. As in WaitTime, each type seen is
// listed even if all its rows are filtered out.
LeadTimeResult LeadTime(const std::vector<Row>& rows, const std::map<int64_t, TypeInfo>& types) {
  std::set<int64_t> seen;
  std::map<int64_t, std::vector<double>> byType;
  std::vector<double> all;
  for (const auto& r : rows) {
    seen.insert(r.TypeID);
    // A walk-in is booked as it starts: it has no lead.
    if (r.BookingSource == "walk_in") continue;
    const double lead = hoursBetween(r.CreatedAt, r.ScheduledAt);
    // A booking created after its own start time has no lead to measure.
    if (lead < 0) continue;
    byType[r.TypeID].push_back(lead);
    all.push_back(lead);
  }
  LeadTimeResult out;
  for (int64_t id : sortedTypeIDs(seen, types)) {
    auto e = namedEntry<LeadEntry>(types, id);
    fillLead(e, byType[id]);
    out.ByType.push_back(std::move(e));
  }
  out.Overall = overallEntry<LeadEntry>();
  fillLead(out.Overall, all);
  return out;
}

// ---- JSON -------------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const HeatmapCell& c) {
  // ordered_json keeps insertion order, so the order of assignments here and in the functions
  // below is the order of keys in the output.
  j = nlohmann::ordered_json::object();
  j["day_of_week"] = c.DayOfWeek;
  j["hour"] = c.Hour;
  j["count"] = c.Count;
}

void to_json(nlohmann::ordered_json& j, const HeatmapResult& r) {
  j = nlohmann::ordered_json::object();
  j["cells"] = r.Cells;
  j["max"] = r.Max;
}

void to_json(nlohmann::ordered_json& j, const NoShowEntry& e) {
  j = nlohmann::ordered_json::object();
  j["type_id"] = e.TypeID;
  j["type_name"] = e.TypeName;
  j["colour"] = e.Colour;
  j["completed"] = e.Completed;
  j["no_show"] = e.NoShow;
  // An unknown rate is written as null and the key stays present, so readers can tell it from 0.
  j["rate_percent"] = e.RatePercent ? nlohmann::ordered_json(*e.RatePercent) : nlohmann::ordered_json(nullptr);
  j["unresolved"] = e.Unresolved;
}

void to_json(nlohmann::ordered_json& j, const NoShowResult& r) {
  j = nlohmann::ordered_json::object();
  j["types"] = r.Types;
  j["overall"] = r.Overall;
}

void to_json(nlohmann::ordered_json& j, const BookingPoint& p) {
  j = nlohmann::ordered_json::object();
  j["bucket"] = p.Bucket;
  j["count"] = p.Count;
}

void to_json(nlohmann::ordered_json& j, const BookingSeries& s) {
  j = nlohmann::ordered_json::object();
  j["source"] = s.Source;
  j["points"] = s.Points;
}

void to_json(nlohmann::ordered_json& j, const BookingsResult& r) {
  j = nlohmann::ordered_json::object();
  j["series"] = r.Series;
}

void to_json(nlohmann::ordered_json& j, const WaitEntry& e) {
  j = nlohmann::ordered_json::object();
  j["type_id"] = e.TypeID;
  j["type_name"] = e.TypeName;
  j["colour"] = e.Colour;
  // Zero samples tell the reader that the two figures after it rest on no data.
  j["samples"] = e.Samples;
  j["avg_minutes"] = e.AvgMinutes;
  j["p90_minutes"] = e.P90Minutes;
}

void to_json(nlohmann::ordered_json& j, const WaitTimeResult& r) {
  j = nlohmann::ordered_json::object();
  j["by_type"] = r.ByType;
  j["overall"] = r.Overall;
}

void to_json(nlohmann::ordered_json& j, const LeadEntry& e) {
  j = nlohmann::ordered_json::object();
  j["type_id"] = e.TypeID;
  j["type_name"] = e.TypeName;
  j["colour"] = e.Colour;
  // As with waits, this is the number of leads behind the two figures, not the number of
  // appointments of the type.
  j["samples"] = e.Samples;
  j["avg_hours"] = e.AvgHours;
  j["median_hours"] = e.MedianHours;
}

void to_json(nlohmann::ordered_json& j, const LeadTimeResult& r) {
  j = nlohmann::ordered_json::object();
  j["by_type"] = r.ByType;
  j["overall"] = r.Overall;
}

}  // namespace appointmentstats
