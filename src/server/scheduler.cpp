#include "server/scheduler.h"

namespace server {

// The periodic jobs and relay subscriptions arrive with the accounts layer's scheduler work.
void ServerCleaningThread() {}

}  // namespace server
