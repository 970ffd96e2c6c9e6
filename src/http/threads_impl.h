#pragma once
// The process-wide thread settings and the worker pool, shared by every transport.
#include <chrono>
#include <functional>

#include <string>

namespace boost::asio {
class io_context;
}

namespace http {
struct RouteTraits;
}

namespace http::internal {

// Socket I/O threads to start (fixed once the first listener started).
int ioThreadCount();
// Queues a task on the worker pool (started on first use).
void submitToWorkers(std::move_only_function<void()> task);
// Starts a request's task where its route runs: its own pool, else a coroutine on the calling
// loop (the workers in the thread model). label names the request for the blocked-loop check;
// queued defers the coroutine's start to the loop's next turn.
void submitFor(const RouteTraits& traits, std::move_only_function<void()> task, std::string label = {},
               bool queued = false);
// Whether handlers run as coroutines on the loops (the default; FB_SERVING_MODEL=threads runs them
// on the worker threads instead).
bool handlersOnCoroutines();
// Called by each loop's thread as it starts: binds the loop for coroutines.
void loopStarted(boost::asio::io_context& loop);
// Starts the blocked-loop check when FB_LOOP_WATCHDOG_MS asks for it (the test configuration).
void startLoopWatchdogFromEnv();
// Runs f once on each I/O loop's thread (posted; returns at once) and gives how many loops there are.
size_t postToEveryLoop(const std::function<void()>& f);
// Runs f on an I/O thread once the time has come (a timer on the event loop, no thread waits).
void runAt(std::chrono::steady_clock::time_point when, std::move_only_function<void()> f);
// After a request with a large body: gives the memory it freed back to the system.
void releaseMemoryAfter(size_t bodyBytes);
// Large blocks (request bodies) get mappings of their own, returned to the system when freed;
// smaller free memory stays in the arenas for the next answers, until a trim on a timer of its
// own gives back what they gathered. Called once the first listener starts.
void mapLargeBlocksApart();

}  // namespace http::internal
