// Appointments on a report: demand by weekday and hour, no-show rates per type, bookings per
// source over time, waits and lead times, and three indicators. The appointment statistics do the
// loading and counting; this family scopes the request and shapes the answers into rows.
#include <algorithm>
#include <array>
#include <sstream>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "AdvancedReports/v2/queries/queries.h"
#include "appointments/appointmentstats/appointmentstats.h"
#include "base/clock.h"

namespace queries {

namespace {

namespace stats = appointmentstats;

constexpr std::string_view kNotEnabled = "Appointments are not enabled for this food bank.";
constexpr std::array<std::string_view, 7> kAppointmentDayLabels = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

struct appointmentComponentConfig {
  std::optional<int64_t> TypeID;
  std::string Source;
  std::string Granularity;
  std::string Metric;
};

struct appointmentScope {
  stats::Filter filter;
  const date::time_zone* loc = nullptr;
  appointmentComponentConfig config;
  bool enabled = false;
};

// Reads what it can: a configuration that is no JSON object, or a field of another type, leaves
// those fields empty instead of failing.
appointmentComponentConfig decodeAppointmentConfig(std::string_view raw) {
  appointmentComponentConfig c;
  if (raw.empty()) return c;
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return c;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto it = j.find("type_id"); it != j.end() && it->is_number_integer()) {
    if (!it->is_number_unsigned() || it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      c.TypeID = it->get<int64_t>();
    }
  }
  c.Source = text("source");
  c.Granularity = text("granularity");
  c.Metric = text("metric");
  return c;
}

std::string localDate(const helpers::ZonedTime& t, const date::time_zone* zone) {
  const auto s = std::chrono::floor<std::chrono::seconds>(t.instant);
  if (zone == nullptr) return date::format("%F", date::floor<date::days>(s));
  return date::format("%F", date::floor<date::days>(zone->to_local(s)));
}

appointmentScope appointmentScopeFor(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                     const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                     std::string_view config) {
  appointmentScope s;
  s.loc = foodbankLocation(ctx, db, fbID);
  s.config = decodeAppointmentConfig(config);
  s.filter.FoodbankID = fbID;
  s.filter.Start = localDate(start, s.loc);
  s.filter.End = localDate(end, s.loc);
  s.filter.TypeID = s.config.TypeID;
  if (std::ranges::find(stats::Sources, s.config.Source) != stats::Sources.end()) s.filter.Source = s.config.Source;
  s.enabled = AppointmentsEnabled(fbID);
  return s;
}

// Nothing when appointments are off.
base::Result<std::optional<stats::NoShowResult>> appointmentNoShowStats(const logging::Context& ctx, database::DB& db,
                                                                        const appointmentScope& s) {
  if (!s.enabled) return std::optional<stats::NoShowResult>{};
  auto rows = stats::LoadRows(ctx, db, s.filter);
  if (!rows) return base::Fail(rows.error());
  auto types = stats::LoadTypes(ctx, db, s.filter.FoodbankID);
  if (!types) return base::Fail(types.error());
  const std::string today = stats::Today(std::chrono::floor<std::chrono::seconds>(base::Now()), s.loc);
  auto unresolved = stats::LoadUnresolvedCounts(ctx, db, today, s.filter);
  if (!unresolved) return base::Fail(unresolved.error());
  return std::optional<stats::NoShowResult>(stats::NoShow(*rows, *types, *unresolved));
}

ReportRow noShowTableRow(const std::string& name, int64_t completed, int64_t noShows, std::optional<double> rate,
                         int64_t unresolved) {
  return ReportRow{{"type", name},
                   {"completed", completed},
                   {"no_show", noShows},
                   {"rate", rate ? fmt::format("{:.1f}%", *rate) : std::string("N/A")},
                   {"unresolved", unresolved}};
}

std::string appointmentHourLabel(int hour) {
  const int h = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}{}", h, hour < 12 ? "am" : "pm");
}

// "A", "A and B", "A, B and C".
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// A calendar date of the scope read back as midnight UTC; the scope writes them itself, so the
// text always parses.
stats::Time dateOf(const std::string& text) {
  std::istringstream in(text);
  date::sys_days d{};
  in >> date::parse("%F", d);
  return stats::Time{d};
}

ReportRow notEnabledRow(std::string_view unitMetric) {
  return ReportRow{{"value", std::monostate{}},
                   {"unit_metric", std::string(unitMetric)},
                   {"coverage_note", std::string(kNotEnabled)}};
}

base::Result<ReportRows> queryAppointmentDemandHeatmap(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                       const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                       std::string_view config) {
  const auto s = appointmentScopeFor(ctx, db, fbID, start, end, config);
  if (!s.enabled) return ReportRows{};
  auto rows = stats::LoadRows(ctx, db, s.filter);
  if (!rows) return base::Fail(rows.error());
  ReportRows out;
  for (const auto& cell : stats::Heatmap(*rows, s.loc).Cells) {
    out.push_back(ReportRow{{"x", int64_t{cell.Hour}},
                            {"y", int64_t{cell.DayOfWeek}},
                            {"x_label", appointmentHourLabel(cell.Hour)},
                            {"y_label", std::string(kAppointmentDayLabels.at(cell.DayOfWeek))},
                            {"value", cell.Count}});
  }
  return out;
}

base::Result<ReportRows> queryAppointmentNoShowRateBar(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                       const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                       std::string_view config) {
  auto st = appointmentNoShowStats(ctx, db, appointmentScopeFor(ctx, db, fbID, start, end, config));
  if (!st) return base::Fail(st.error());
  if (!*st) return ReportRows{};
  ReportRows out;
  std::vector<std::string> withoutRate;
  for (const auto& e : (*st)->Types) {
    if (e.RatePercent) {
      out.push_back(ReportRow{{"label", e.TypeName}, {"value", *e.RatePercent}});
    } else {
      withoutRate.push_back(e.TypeName);
    }
  }
  if (!out.empty() && !withoutRate.empty()) out.front().Set("chart_subtext", "N/A: " + joinNames(withoutRate));
  return out;
}

base::Result<ReportRows> queryAppointmentNoShowTable(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                     const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                     std::string_view config) {
  auto st = appointmentNoShowStats(ctx, db, appointmentScopeFor(ctx, db, fbID, start, end, config));
  if (!st) return base::Fail(st.error());
  if (!*st) return ReportRows{};
  ReportRows out;
  for (const auto& e : (*st)->Types) {
    out.push_back(noShowTableRow(e.TypeName, e.Completed, e.NoShow, e.RatePercent, e.Unresolved));
  }
  const auto& all = (*st)->Overall;
  out.push_back(noShowTableRow("Overall", all.Completed, all.NoShow, all.RatePercent, all.Unresolved));
  return out;
}

base::Result<ReportRows> queryAppointmentBookingsBySource(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                          const helpers::ZonedTime& start,
                                                          const helpers::ZonedTime& end, std::string_view config) {
  const auto s = appointmentScopeFor(ctx, db, fbID, start, end, config);
  if (!s.enabled) return ReportRows{};
  auto rows = stats::LoadRows(ctx, db, s.filter);
  if (!rows) return base::Fail(rows.error());
  std::string granularity = s.config.Granularity.empty() ? "day" : s.config.Granularity;
  if (granularity != "day" && granularity != "week" && granularity != "month") granularity = "week";
  // A range past the statistics' own limit is still drawn whole.
  stats::Time from = dateOf(s.filter.Start), to = dateOf(s.filter.End);
  if (auto range = stats::ValidateRange(s.filter.Start, s.filter.End)) std::tie(from, to) = *range;
  ReportRows out;
  for (const auto& series : stats::Bookings(*rows, s.loc, granularity, from, to).Series) {
    const auto label = appointmentSourceLabels().find(series.Source);
    const std::string name = label == appointmentSourceLabels().end() ? series.Source : label->second;
    for (const auto& p : series.Points) {
      out.push_back(ReportRow{{"label", p.Bucket}, {"value", p.Count}, {"series", name}});
    }
  }
  return out;
}

base::Result<ReportRows> queryAppointmentWaitLeadTimeBar(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                         const helpers::ZonedTime& start,
                                                         const helpers::ZonedTime& end, std::string_view config) {
  const auto s = appointmentScopeFor(ctx, db, fbID, start, end, config);
  if (!s.enabled) return ReportRows{};
  auto rows = stats::LoadRows(ctx, db, s.filter);
  if (!rows) return base::Fail(rows.error());
  auto types = stats::LoadTypes(ctx, db, fbID);
  if (!types) return base::Fail(types.error());
  ReportRows out;
  auto add = [&](const std::string& type, const char* series, double v) {
    out.push_back(ReportRow{{"label", type}, {"series", std::string(series)}, {"value", v}});
  };
  if (s.config.Metric == "lead") {
    for (const auto& e : stats::LeadTime(*rows, *types).ByType) {
      if (e.Samples == 0) continue;
      add(e.TypeName, "Average", e.AvgHours);
      add(e.TypeName, "Median", e.MedianHours);
    }
    return out;
  }
  for (const auto& e : stats::WaitTime(*rows, *types).ByType) {
    if (e.Samples == 0) continue;
    add(e.TypeName, "Average", e.AvgMinutes);
    add(e.TypeName, "90th percentile", e.P90Minutes);
  }
  return out;
}

base::Result<ReportRows> queryAppointmentTotalKPI(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                  const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                  std::string_view config) {
  const auto s = appointmentScopeFor(ctx, db, fbID, start, end, config);
  if (!s.enabled) return ReportRows{notEnabledRow("appointment_count")};
  auto rows = stats::LoadRows(ctx, db, s.filter);
  if (!rows) return base::Fail(rows.error());
  return ReportRows{ReportRow{{"value", static_cast<int64_t>(rows->size())},
                              {"unit_metric", std::string("appointment_count")}}};
}

base::Result<ReportRows> queryAppointmentNoShowRateKPI(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                       const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                       std::string_view config) {
  auto st = appointmentNoShowStats(ctx, db, appointmentScopeFor(ctx, db, fbID, start, end, config));
  if (!st) return base::Fail(st.error());
  if (!*st) return ReportRows{notEnabledRow("appointment_no_show_rate")};
  const auto& all = (*st)->Overall;
  ReportRow row{{"unit_metric", std::string("appointment_no_show_rate")},
                {"lower_is_better", true},
                {"value", all.RatePercent ? RowValue(*all.RatePercent) : RowValue(std::monostate{})}};
  if (all.Unresolved > 0) {
    row.Set("coverage_note",
            fmt::format("{} past appointment(s) were never resolved, so this rate is understated.", all.Unresolved));
  }
  return ReportRows{std::move(row)};
}

base::Result<ReportRows> queryAppointmentAvgWaitKPI(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                    const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                    std::string_view config) {
  const auto s = appointmentScopeFor(ctx, db, fbID, start, end, config);
  if (!s.enabled) return ReportRows{notEnabledRow("appointment_wait")};
  auto rows = stats::LoadRows(ctx, db, s.filter);
  if (!rows) return base::Fail(rows.error());
  auto types = stats::LoadTypes(ctx, db, fbID);
  if (!types) return base::Fail(types.error());
  const auto all = stats::WaitTime(*rows, *types).Overall;
  ReportRow row{{"unit_metric", std::string("appointment_wait")}, {"lower_is_better", true}};
  if (all.Samples == 0) {
    row.Set("value", std::monostate{});
    row.Set("coverage_note", std::string("No visit in this period recorded both a check-in and a start time."));
  } else {
    row.Set("value", all.AvgMinutes);
    row.Set("coverage_note", fmt::format("From {} timed visit(s).", all.Samples));
  }
  return ReportRows{std::move(row)};
}

}  // namespace

void registerAppointmentQueries(QueryMap& r) {
  r.emplace("appointments-demand-heatmap", QueryFunc(queryAppointmentDemandHeatmap));
  r.emplace("appointments-no-show-rate-bar", QueryFunc(queryAppointmentNoShowRateBar));
  r.emplace("appointments-no-show-table", QueryFunc(queryAppointmentNoShowTable));
  r.emplace("appointments-bookings-by-source-line", QueryFunc(queryAppointmentBookingsBySource));
  r.emplace("appointments-wait-lead-time-bar", QueryFunc(queryAppointmentWaitLeadTimeBar));
  r.emplace("appointments-total-kpi", QueryFunc(queryAppointmentTotalKPI));
  r.emplace("appointments-no-show-rate-kpi", QueryFunc(queryAppointmentNoShowRateKPI));
  r.emplace("appointments-avg-wait-kpi", QueryFunc(queryAppointmentAvgWaitKPI));
}

}  // namespace queries
