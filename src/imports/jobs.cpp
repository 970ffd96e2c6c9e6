#include "imports/jobs.h"

namespace imports {

// The import queue arrives with the imports subsystem.
void ImportHeartBeat() {}

}  // namespace imports
