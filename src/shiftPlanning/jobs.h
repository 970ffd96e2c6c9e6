#pragma once

namespace shiftPlanning {

// Purges old deleted shifts of every food bank, once across the cluster. Runs inline in the
// scheduler, so it must return.
void PurgeDeletedShifts();

}  // namespace shiftPlanning
