#include <cstdio>
#include <cstdlib>

#include "server/startup.h"

int main(int argc, char** argv) {
  int status = server::fbMain(argc, argv);
  // Background tasks are never awaited: end the process here, as a whole, instead of running
  // static destructors underneath tasks that may still be logging.
  std::fflush(nullptr);
  std::_Exit(status);
}
