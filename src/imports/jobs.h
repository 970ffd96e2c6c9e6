#pragma once

namespace imports {

// Moves queued import jobs to the running queue and starts their processing.
void ImportHeartBeat();

}  // namespace imports
