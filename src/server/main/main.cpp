#include "server/startup.h"

int main(int argc, char** argv) { return server::fbMain(argc, argv); }
