#pragma once

namespace metrics {
class Counter;
}

namespace shiftPlanning {

// The purge's counter "shifts_purged", created once; none when it could not be made.
const metrics::Counter* getShiftsPurgedCounter();

// Purges old deleted shifts of every food bank, once across the cluster. Runs inline in the
// scheduler, so it must return.
void PurgeDeletedShifts();

}  // namespace shiftPlanning
