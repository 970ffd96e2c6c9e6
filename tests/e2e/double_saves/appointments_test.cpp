// Appointments: a replacement of one scope's weekly windows sent twice at once.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/double_saves/double_saves.h"

namespace doublesaves {
namespace {

struct AppointmentsWindow {
  int day;
  std::string start, end;
};

// A food bank of its own for each round, so that the scope is as fresh as a first save of its
// hours finds it, with the tenant's member holding every right there too.
int64_t appointmentsFreshFoodbank(const Context& c) {
  const fixture::World& w = c.world;
  const int64_t fb = w.foodbank();
  w.membership(c.tenant.staff.id, fb);
  w.exec("INSERT INTO `{s}`.permissions (permissionType, value, foodbankID, userID) "
         "SELECT id, 4, ?, ? FROM `{s}`.permissionTypes",
         fb, c.tenant.staff.id);
  w.exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', 1)", fb);
  return fb;
}

// Each body replaces the windows of one scope, empty before the round: the food bank's defaults,
// or (typed) those of a type of its own.
Round appointmentsHoursReplace(const Context& c, bool typed, std::vector<std::vector<AppointmentsWindow>> bodies) {
  const fixture::World& w = c.world;
  const int64_t fb = appointmentsFreshFoodbank(c);
  std::optional<int64_t> type;
  if (typed) {
    type = w.exec("INSERT INTO `{s}`.appointment_types (foodbankID, name, code_prefix, duration_minutes, created_at, "
                  "updated_at) VALUES (?, 'Pickup', 'PU', 15, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
                  fb);
  }
  Round r;
  for (const auto& windows : bodies) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (type) body["appointment_type_id"] = *type;
    body["windows"] = nlohmann::ordered_json::array();
    std::vector<std::string> texts;
    for (const auto& win : windows) {
      body["windows"].push_back({{"day_of_week", win.day}, {"start_time", win.start}, {"end_time", win.end}});
      texts.push_back(fmt::format("{} {}-{}", win.day, win.start, win.end));
    }
    r.sends.push_back({"PUT", fmt::format("/api/{}/appointments/hours", fb), body});
    r.outcomes.push_back(sortedList(texts));
  }
  r.stored = [&w, fb, type] {
    return rowsText(w,
                    "SELECT CONCAT(day_of_week, ' ', TIME_FORMAT(start_time, '%H:%i'), '-', "
                    "TIME_FORMAT(end_time, '%H:%i')) AS t FROM `{s}`.appointment_hours WHERE foodbankID = ? AND "
                    "appointment_type_id <=> ? ORDER BY t",
                    database::makeArgs(fb, type));
  };
  r.status = 200;
  return r;
}

const std::vector<AppointmentsWindow> kAppointmentsMornings = {{1, "09:00", "12:00"}, {2, "09:00", "12:00"}};
const std::vector<AppointmentsWindow> kAppointmentsAfternoons = {
    {3, "13:00", "16:00"}, {4, "13:00", "16:00"}, {5, "13:00", "14:30"}};
const std::vector<std::vector<AppointmentsWindow>> kAppointmentsTwoBodies = {kAppointmentsMornings,
                                                                             kAppointmentsAfternoons};

const Case kAppointmentsCases[] = {
    {"HoursReplacingTheSameDefaultWindows",
     [](const Context& c) { return appointmentsHoursReplace(c, false, {kAppointmentsMornings}); }},
    {"HoursReplacingDefaultWindowsWithOthers",
     [](const Context& c) { return appointmentsHoursReplace(c, false, kAppointmentsTwoBodies); }},
    {"HoursReplacingATypesWindowsWithOthers",
     [](const Context& c) { return appointmentsHoursReplace(c, true, kAppointmentsTwoBodies); }},
};

INSTANTIATE_TEST_SUITE_P(Appointments, DoubleSaves, testing::ValuesIn(kAppointmentsCases), caseName);

}  // namespace
}  // namespace doublesaves
