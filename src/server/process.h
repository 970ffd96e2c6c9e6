#pragma once
// Process-wide values that start-up sets and others read.
#include <atomic>
#include <string>
#include <string_view>

#include "base/error.h"

namespace server {

// Fixed when the program is built.
std::string_view buildVersion();
std::string_view runningInDev();

// The production flag: off only when the build's runningInDev is exactly "false".
bool ec2RunningInProd();
void setProductionFlag(std::string_view runningInDevValue);

// True while the public listener runs; the scheduler loops while it is set.
extern std::atomic<bool> serverRunning;

// Start timer: a key under which the current time is recorded, and the elapsed-time line.
base::Result<std::string> startTimer();
void calcExecutionTime(const std::string& id, std::string_view marker);

}  // namespace server
