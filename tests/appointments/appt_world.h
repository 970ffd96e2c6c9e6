#pragma once
// The appointment suites' rows: a food bank with appointments switched on, types, windows,
// households with members, and appointments, written straight into the world's schema. One world
// for the whole binary, so that in-process engine calls and the server read the same tables.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "database/database.h"
#include "support/fixture.h"

namespace appttest {

inline constexpr const char* kWorld = "appointments";

inline fixture::World& world() { return fixture::World::shared(kWorld); }

struct TypeSpec {
  std::string name = "Visit";
  std::string prefix = "A";
  std::string kind = "generic";
  std::string mode = "fluid";
  int duration = 15;
  std::optional<int> interval;
  int maxOverlap = 1;
  int notice = 0;
  std::optional<std::string> cutoff;
  int maxAdvance = 30;
  int maxOpen = 5;
  bool active = true;
};

// A second world whose schema has no appointments table. Making a world points the process's
// store settings at its schema; the pools of this binary stay on the appointments world (opened
// first) and the settings are put back for any store opened later.
inline fixture::World& worldWithoutAppointmentsTable() {
  static fixture::World* bare = [] {
    if (!world().skipReason().empty()) return &world();
    (void)database::GetDB(/*readOnly=*/false);
    (void)database::GetDB(/*readOnly=*/true);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* name : {"OSTREVAN_DB_SCHEMA", "OSTREVAN_READ_DB_SCHEMA", "REPORT_DB_SCHEMA"}) {
      const char* v = std::getenv(name);
      saved.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    }
    fixture::World* w = &fixture::World::shared("appt_bare");
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    if (w->skipReason().empty()) w->exec("DROP TABLE IF EXISTS `{s}`.appointments");
    return w;
  }();
  return *bare;
}

inline int64_t foodbank(const std::string& tz = "UTC", int flag = 1) {
  // Appointment ids name Redis keys (manage links, reminder failures) that outlive a run.
  static const bool freshIDs = [] {
    world().exec(fmt::format("ALTER TABLE `{{s}}`.appointments AUTO_INCREMENT = {}", fixture::freshID()));
    return true;
  }();
  (void)freshIDs;
  const int64_t fb = world().foodbank({.name = fixture::uniqueName("Appt FB "), .timeZone = tz});
  if (flag != 0) {
    world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', ?)", fb,
                 flag);
  }
  return fb;
}

inline int64_t type(int64_t fb, const TypeSpec& t = {}) {
  return world().exec(
      "INSERT INTO `{s}`.appointment_types (foodbankID, name, code_prefix, kind, uses_cart, visible_to_clients, "
      "duration_minutes, max_overlap, scheduling_mode, block_interval_minutes, min_notice_minutes, "
      "same_day_cutoff_time, max_advance_days, max_open_per_family, is_active, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, 1, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
      fb, t.name, t.prefix, t.kind, t.duration, t.maxOverlap, t.mode, t.interval, t.notice, t.cutoff, t.maxAdvance,
      t.maxOpen, t.active ? 1 : 0);
}

// A default window (typeID 0) or a type's own, on one weekday or (day -1) on every weekday.
inline void window(int64_t fb, int64_t typeID, int day, const std::string& start, const std::string& end) {
  for (int d = day < 0 ? 0 : day; d <= (day < 0 ? 6 : day); ++d) {
    world().exec("INSERT INTO `{s}`.appointment_hours (foodbankID, appointment_type_id, day_of_week, start_time, "
                 "end_time) VALUES (?, NULLIF(?, 0), ?, ?, ?)",
                 fb, typeID, d, start, end);
  }
}

inline int64_t member(int64_t household, const std::string& first = "Ann", const std::string& email = "") {
  return world().exec("INSERT INTO `{s}`.members (FirstName, FamilyID, email) VALUES (?, ?, ?)", first, household,
                      email);
}

inline std::string utc(std::chrono::sys_seconds t) { return date::format("%FT%TZ", t); }

// The instant of a wall-clock time in a zone.
inline std::chrono::sys_seconds at(const std::string& tz, int y, unsigned m, unsigned d, int hh, int mm) {
  const auto local = date::local_days{date::year{y} / m / d} + std::chrono::hours(hh) + std::chrono::minutes(mm);
  return date::locate_zone(tz)->to_sys(date::local_seconds{local}, date::choose::earliest);
}

// Tomorrow's date in UTC and an instant on it.
inline date::year_month_day tomorrowUTC() {
  return date::year_month_day{date::floor<date::days>(std::chrono::system_clock::now()) + date::days{1}};
}
inline std::string dateText(const date::year_month_day& d) { return date::format("%F", d); }
inline std::chrono::sys_seconds onDay(const date::year_month_day& d, int hh, int mm) {
  return std::chrono::sys_seconds{date::sys_days{d}} + std::chrono::hours(hh) + std::chrono::minutes(mm);
}

}  // namespace appttest
