#pragma once
// Background tasks for libraries below the server directory (the alert workers start theirs
// here). Same contract as the server's own runner: nobody waits for the task, and an exception
// escaping it ends the process with status 2.
#include <functional>
#include <string_view>

namespace core {

void GoBackground(std::string_view name, std::function<void()> work);

}  // namespace core
