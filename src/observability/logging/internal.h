#pragma once
// Pieces shared by the files of this directory, and the hooks tests use.
#include <memory>

#include "observability/logging/logging.h"
#include "observability/logging/rotating_file.h"

namespace logging::internal {

// The shared writers of LogDir() + "all.log" and "error.log".
std::shared_ptr<RotatingFile> AllLogFile();
std::shared_ptr<RotatingFile> ErrorLogFile();

// From Init on, each plain-logger line becomes an INFO record of the default handler.
void RedirectPlainToStructured();

// Back to the state before Init: the default handler writes JSON to stderr, the plain logger
// writes to stderr with the local date and time, no OTLP factory. Tests only.
void ResetForTest();
void ResetPlainLoggersForTest();

}  // namespace logging::internal
