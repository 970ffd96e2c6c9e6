#pragma once
// Serving and stopping the listeners, for start-up: a listener that says when it is bound, and a
// stop's drain.
#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"

namespace http {

class Engine;
struct ServeOptions;

// ListenAndServe (http.h), calling `listening` once the listener accepts connections, so that the
// caller knows the address was bound before it goes on.
base::Status ListenAndServe(std::shared_ptr<Engine> engine, const ServeOptions& opts, std::function<void()> listening);

// A stop's drain. BeginDrain: every listener stops accepting (its ListenAndServe returns success),
// idle HTTP/1.1 connections close, busy ones close after their current answer (which says
// "Connection: close"), HTTP/2 connections get GOAWAY, refuse the streams opened after it and
// close when their streams end; streams of events (detached answers) end at once.
// WaitDrained: waits for the requests in flight until the deadline; from its return no request
// starts any more. True when none was left. InFlight: what is still in flight.
void BeginDrain();
bool WaitDrained(std::chrono::steady_clock::time_point deadline);
int InFlight();

}  // namespace http
