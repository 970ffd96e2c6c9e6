#pragma once

namespace server {

// The process: the start-up sequence, the listeners, then the shutdowns. Returns the exit status.
int fbMain(int argc, char** argv);

}  // namespace server
