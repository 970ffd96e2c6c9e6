#include "core/health.h"

#include "core/abort.h"
#include "core/redis.h"
#include "database/database.h"

namespace core {

void checkHealth(http::Context& c) {
  if (auto st = database::CheckDatabaseConnection(); !st) {
    return core::AbortLogged(c, 500, "Error verifying DB connection", "error", st.error());
  }
  if (auto st = CheckRedisConnection(); !st) {
    return core::AbortLogged(c, 500, "Error verifying Redis connection", "error", st.error());
  }
  c.Status(200);
}

}  // namespace core
