#pragma once
#include <functional>
#include <string_view>

namespace base {

// Starts a background task that nobody waits for. An exception escaping it is an unrecovered
// failure: the process ends with status 2, as for any task other than the scheduler.
void Go(std::string_view name, std::function<void()> work);

// How many background tasks of this name have started and not yet finished. Lets a caller (a
// test, a shutdown) know that fire-and-forget work it set off is over.
int RunningTasks(std::string_view name);
// How many background tasks of any name run (a stop waits for them).
int AllRunningTasks();

}  // namespace base
