#pragma once
// The process-wide thread settings and the worker pool, shared by every transport.
#include <functional>

namespace http::internal {

// Socket I/O threads to start (fixed once the first listener started).
int ioThreadCount();
// Queues a task on the worker pool (started on first use).
void submitToWorkers(std::move_only_function<void()> task);

}  // namespace http::internal
