#pragma once
// How a local send hour reads to staff: "7:00 AM America/Toronto".
#include <string>
#include <string_view>

namespace donations {

// The hour with zero minutes on a 12-hour clock, a blank and the zone's name ("UTC" when empty).
std::string renderSendTimeExample(int hour, std::string_view zoneName);

}  // namespace donations
