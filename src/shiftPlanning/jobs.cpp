#include "shiftPlanning/jobs.h"

namespace shiftPlanning {

// The purge arrives with the shift-planning subsystem.
void PurgeDeletedShifts() {}

}  // namespace shiftPlanning
