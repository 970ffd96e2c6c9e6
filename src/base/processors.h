#pragma once
// How many processors the process may run on in parallel: its CPU affinity (taskset, a container's
// CPU set), not the machine's count, so that the event loops and the pools sized by it follow the
// CPUs the process is given.

namespace base {

// At least 1.
int ProcessorsAvailable();

}  // namespace base
