// Time-bucket labels, the same in SQL and in process: "day" 2025-03-07, "week" 2025-W10 (ISO
// week-numbering year and week), "month" 2025-03.
#include <date/date.h>
#include <date/iso_week.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>

#include "AdvancedReports/v2/queries/queries.h"
#include "base/quote.h"

namespace queries {

namespace {

using namespace std::chrono;
using LocalNs = date::local_time<nanoseconds>;

base::Error unknownGranularity(std::string_view g) {
  return base::Error(fmt::format("unknown granularity: {}", base::Quoted(g)));
}

const std::map<std::string, std::string, std::less<>>& sqlBucketFormats() {
  static const std::map<std::string, std::string, std::less<>> formats{
      {"day", "%Y-%m-%d"}, {"week", "%x-W%v"}, {"month", "%Y-%m"}};
  return formats;
}

LocalNs localOf(sys_time<nanoseconds> t, const date::time_zone* zone) {
  return zone == nullptr ? LocalNs{t.time_since_epoch()} : zone->to_local(t);
}

sys_time<nanoseconds> sysOf(date::local_days d, const date::time_zone* zone) {
  if (zone == nullptr) return sys_time<nanoseconds>{d.time_since_epoch()};
  auto info = zone->get_info(date::local_seconds{d.time_since_epoch()});
  return sys_time<nanoseconds>{d.time_since_epoch() - info.first.offset};
}

std::string labelOfLocalDay(date::local_days day, std::string_view g) {
  const date::year_month_day ymd{day};
  if (g == "day") {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
  }
  if (g == "week") {
    const iso_week::year_weeknum_weekday iso{date::sys_days{day.time_since_epoch()}};
    return fmt::format("{:04}-W{:02}", static_cast<int>(iso.year()), static_cast<unsigned>(iso.weeknum()));
  }
  return fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
}

}  // namespace

base::Result<std::string> parseGranularity(std::string_view g) {
  if (g.empty()) return std::string("month");
  if (g == "day" || g == "week" || g == "month") return std::string(g);
  return base::Fail(unknownGranularity(g));
}

base::Result<std::string> sqlBucketFormat(std::string_view g) {
  if (g.empty()) g = "month";
  auto it = sqlBucketFormats().find(g);
  if (it == sqlBucketFormats().end()) return base::Fail(unknownGranularity(g));
  return it->second;
}

base::Result<std::string> sqlBucketExpr(std::string_view expr, std::string_view g) {
  auto f = sqlBucketFormat(g);
  if (!f) return f;
  // The session runs in UTC; the label is read in the food bank's zone, bound by the caller.
  return fmt::format("DATE_FORMAT(CONVERT_TZ(FROM_UNIXTIME({}), '+00:00', ?), '{}')", expr, *f);
}

base::Result<std::string> sqlBucketExprDatetime(std::string_view expr, std::string_view g) {
  auto f = sqlBucketFormat(g);
  if (!f) return f;
  return fmt::format("DATE_FORMAT(CONVERT_TZ({}, '+00:00', ?), '{}')", expr, *f);
}

std::string zoneName(const date::time_zone* zone) {
  return zone == nullptr ? std::string("+00:00") : std::string(zone->name());
}

base::Result<std::string> goBucketLabel(const helpers::ZonedTime& t, std::string_view g) {
  if (!g.empty() && g != "day" && g != "week" && g != "month") return base::Fail(unknownGranularity(g));
  return labelOfLocalDay(date::floor<date::days>(localOf(t.instant, t.zone)), g);
}

base::Result<std::string> bucketKey(int64_t unix, const date::time_zone* zone, std::string_view g) {
  return goBucketLabel(helpers::ZonedTime{sys_time<nanoseconds>{seconds{unix}}, zone}, g);
}

std::vector<std::string> enumerateBuckets(const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                          const date::time_zone* zone, std::string_view g) {
  std::vector<std::string> out;
  if (end.instant < start.instant) return out;
  auto day = date::floor<date::days>(localOf(start.instant, zone));
  if (g == "week") {
    day -= (date::weekday{day} - date::Monday);
  } else if (g != "day") {
    const date::year_month_day ymd{day};
    day = date::local_days{ymd.year() / ymd.month() / 1};
  }
  // The cursor walks calendar days in the zone, so a 23- or 25-hour day counts once.
  while (sysOf(day, zone) <= end.instant) {
    auto label = bucketKey(floor<seconds>(sysOf(day, zone)).time_since_epoch().count(), zone, g);
    if (!label) break;
    if (std::find(out.begin(), out.end(), *label) == out.end()) out.push_back(std::move(*label));
    if (g == "day") {
      day += date::days{1};
    } else if (g == "week") {
      day += date::days{7};
    } else {
      const date::year_month_day ymd{day};
      day = date::local_days{(ymd.year() / ymd.month() / 1) + date::months{1}};
    }
  }
  return out;
}

base::Result<std::vector<std::string>> bucketLabelsInRange(const helpers::ZonedTime& start,
                                                           const helpers::ZonedTime& end, std::string_view g) {
  auto pg = parseGranularity(g);
  if (!pg) return base::Fail(pg.error());
  return enumerateBuckets(start, end, start.zone, *pg);
}

base::Result<std::vector<std::string>> seriesBuckets(const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                     std::string_view g, const std::vector<std::string>& present) {
  auto labels = bucketLabelsInRange(start, end, g);
  if (!labels) return labels;
  bool added = false;
  for (const auto& p : present) {
    if (std::find(labels->begin(), labels->end(), p) == labels->end()) {
      labels->push_back(p);
      added = true;
    }
  }
  if (added) std::sort(labels->begin(), labels->end());
  return labels;
}

const date::time_zone* foodbankLocation(const logging::Context&, database::DB& db, int64_t fbID) {
  std::string name;
  if (auto st = db.QueryRow("SELECT COALESCE(timezone, 'UTC') FROM foodbank WHERE id = ?", fbID).Scan(name); !st) {
    return nullptr;
  }
  if (name.empty() || name == "UTC") return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

base::Error withZoneTablesCause(database::DB& db, const std::string& zone, base::Error err) {
  if (!err.Is(database::kScanErrorKind) || zone == zoneName(nullptr)) return err;
  auto check = database::CheckZoneConversion(db, zone);
  if (check || !check.error().Is(database::kZoneTablesErrorKind)) return err;
  return check.error();
}

bool configHasKey(std::string_view config, std::string_view key) {
  if (config.empty()) return false;
  auto j = nlohmann::json::parse(config, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

}  // namespace queries
