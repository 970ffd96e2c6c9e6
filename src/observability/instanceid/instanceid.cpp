#include "observability/instanceid/instanceid.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/random.h"

namespace instanceid {
namespace {

std::string compute() {
  if (const char* v = std::getenv("OTEL_SERVICE_INSTANCE_ID"); v != nullptr && *v != '\0') return v;
  auto id = base::NewRandomUUID();
  // Without random bytes the name still has to be unique enough to tell processes apart.
  std::string name = id ? *id : std::to_string(::getpid());
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') name = std::string(host) + "-" + name;
  return name;
}

}  // namespace

std::string Get() {
  static std::once_flag once;
  static std::string value;
  std::call_once(once, [] { value = compute(); });
  return value;
}

}  // namespace instanceid
