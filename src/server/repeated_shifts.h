#pragma once

namespace server {

// Runs the weekly-series shift generation under a cluster-wide lock, so that one instance does it.
void GenerateRepeatedShifts();

}  // namespace server
