#pragma once
// The process-wide thread settings and the worker pool, shared by every transport.
#include <chrono>
#include <functional>

namespace http {
struct RouteTraits;
}

namespace http::internal {

// Socket I/O threads to start (fixed once the first listener started).
int ioThreadCount();
// Queues a task on the worker pool (started on first use).
void submitToWorkers(std::move_only_function<void()> task);
// Queues a request's task where its route runs: its own pool, or the workers.
void submitFor(const RouteTraits& traits, std::move_only_function<void()> task);
// Runs f on an I/O thread once the time has come (a timer on the event loop, no thread waits).
void runAt(std::chrono::steady_clock::time_point when, std::move_only_function<void()> f);
// After a request with a large body: gives the memory it freed back to the system.
void releaseMemoryAfter(size_t bodyBytes);
// Large blocks (request bodies) get mappings of their own, returned to the system when freed;
// smaller free memory stays in the arenas for the next answers. Called once the first listener
// starts.
void mapLargeBlocksApart();

}  // namespace http::internal
