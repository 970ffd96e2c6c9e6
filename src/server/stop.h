#pragma once
// How the process stops on SIGTERM and SIGINT: once serving, the first signal drains (the listeners
// stop accepting, the requests and background tasks in flight get a grace to finish) and start-up's
// closing steps follow; a second signal ends the process at once. During start-up a signal ends it
// as it always did.
#include <chrono>

namespace server {

// Called first thing in main's thread, before any other thread exists: the two signals are then
// taken by a thread of their own.
void InstallStopSignals();

// The listeners step has begun: from now on a signal drains.
void ServingBegins();

// Whether a stop signal came; the end of its grace.
bool StopRequested();
std::chrono::steady_clock::time_point StopDeadline();

// After the public listener returned for a stop: waits, within the grace, for the requests in flight
// and then for the background tasks.
void FinishDrain();

}  // namespace server
