/*
 * Formats an hour from 0 to 23 for a 12-hour clock: 0 gives 12:00 AM, 12 gives 12:00 PM and 13
 * gives 1:00 PM.
 */
#include "donations/send_time.h"

#include <fmt/format.h>

namespace donations {

std::string renderSendTimeExample(int hour, std::string_view zoneName) {
  const int twelve = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}:00 {} {}", twelve, hour < 12 ? "AM" : "PM", zoneName.empty() ? "UTC" : zoneName);
}

}  // namespace donations
