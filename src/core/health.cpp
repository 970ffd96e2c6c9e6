#include "core/health.h"

#include "core/abort.h"
#include "core/rate_limiter.h"
#include "core/redis.h"
#include "database/database.h"

namespace core {
namespace {

const std::vector<std::string>& pingCommand() {
  static const std::vector<std::string> ping{"PING"};
  return ping;
}

// Whether Redis answered this request's PING: the one the rate limiter's round trip carried, or
// one of its own when that round trip did not bring it (no limiter on this listener, or it failed).
base::Status redisAnswered(const http::Context& c) {
  if (const Reply* pong = RequestReadAhead(c, pingCommand())) {
    if (auto err = pong->Err()) return base::Fail(*err);
    return {};
  }
  return CheckRedisConnection();
}

}  // namespace

void checkHealth(http::Context& c) {
  if (auto st = database::CheckDatabaseConnection(); !st) {
    return core::AbortLogged(c, 500, "Error verifying DB connection", "error", st.error());
  }
  if (auto st = redisAnswered(c); !st) {
    return core::AbortLogged(c, 500, "Error verifying Redis connection", "error", st.error());
  }
  c.Status(200);
}

std::optional<std::vector<std::string>> healthCheckReadAhead(const http::Context& c) {
  if (c.FullPath() != "/healthCheck" || c.Method() != "GET") return std::nullopt;
  return pingCommand();
}

}  // namespace core
