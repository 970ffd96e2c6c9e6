#pragma once
// How many processors the process may run on in parallel: its CPU affinity (taskset, a container's
// CPU set), not the machine's count, and no more than a CPU quota of its control group allows, so
// that the event loops and the pools sized by it follow the CPU time the process is given.
#include <optional>
#include <string>

namespace base {

// At least 1.
int ProcessorsAvailable();

// The CPUs' worth of time that the control groups of this process allow (the quota over the
// period, rounded up, at least 1), under the file system root `root` ("/" but in tests); the
// lowest along the group's path up to the hierarchy's root. Both the unified hierarchy (cpu.max)
// and the older cpu controller (cpu.cfs_quota_us, cpu.cfs_period_us) are read. nullopt: no quota.
std::optional<int> CPUQuotaLimit(const std::string& root);

}  // namespace base
