#include "core/health.h"

#include "core/redis.h"
#include "database/database.h"

namespace core {

void checkHealth(http::Context& c) {
  if (auto st = database::CheckDatabaseConnection(); !st) {
    logging::Error(c.Ctx(), "Error verifying DB connection", "error", st.error());
    c.AbortWithStatus(500);
    return;
  }
  if (auto st = CheckRedisConnection(); !st) {
    logging::Error(c.Ctx(), "Error verifying Redis connection", "error", st.error());
    c.AbortWithStatus(500);
    return;
  }
  c.Status(200);
}

}  // namespace core
