#pragma once
#include <functional>
#include <string_view>

namespace base {

// Starts a background task that nobody waits for. An exception escaping it is an unrecovered
// failure: the process ends with status 2, as for any task other than the scheduler.
void Go(std::string_view name, std::function<void()> work);

}  // namespace base
