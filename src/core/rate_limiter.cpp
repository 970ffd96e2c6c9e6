#include "core/rate_limiter.h"

#include <cstdlib>
#include <string>

namespace core {
namespace {

bool isBlank(const char* v) {
  if (v == nullptr) return true;
  for (const char* p = v; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\v' && *p != '\f') return false;
  }
  return true;
}

// A decimal float over the whole (untrimmed) text, as the settings are documented.
std::optional<double> parseFloat(const char* v) {
  std::string s(v);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return d;
}

}  // namespace

GlobalRateLimiterEnv GetGlobalRateLimiterEnvDetails() {
  GlobalRateLimiterEnv env;
  const char* rpm = std::getenv("OstrevanGlobalRPM");
  if (!isBlank(rpm)) {
    if (auto d = parseFloat(rpm)) {
      env.rpm = *d;
    } else {
      logging::Error(logging::Context::Background(), "Error converting rpm string", "error",
                     fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", rpm));
    }
  }
  const char* buffer = std::getenv("OstrevanGlobalBuffer");
  if (!isBlank(buffer)) {
    if (auto d = parseFloat(buffer)) {
      env.buffer = *d;
    } else {
      logging::Error(logging::Context::Background(), "Error converting buffer string", "error",
                     fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", buffer));
    }
  }
  return env;
}

void RateLimiter::Configure(const GlobalRateLimiterEnv& env) {
  std::lock_guard lock(mu_);
  secondsPerLeak_ = 60.0 / env.rpm;
  callLimit_ = env.buffer > 0 ? env.buffer : env.rpm;
}

void RateLimiter::VerifyWithRedis() {}

double RateLimiter::SecondsPerLeak() const {
  std::lock_guard lock(mu_);
  return secondsPerLeak_;
}

double RateLimiter::CallLimit() const {
  std::lock_guard lock(mu_);
  return callLimit_;
}

// Buckets are kept per address once requests are limited; until then there is nothing to drop.
void RateLimiter::Prune(int) {}

RateLimiter& GlobalRateLimiter() {
  static RateLimiter limiter;
  return limiter;
}

// Buckets shared through Redis arrive with the cross-instance work; until then every request passes.
http::HandlerFunc GlobalRateLimiterMiddleware() {
  return [](http::Context& c) { c.Next(); };
}

}  // namespace core
