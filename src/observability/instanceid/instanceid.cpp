#include "observability/instanceid/instanceid.h"

#include <cstdlib>
#include <unistd.h>

namespace instanceid {

std::string Get() {
  if (const char* v = std::getenv("OTEL_SERVICE_INSTANCE_ID"); v != nullptr && *v != '\0') return v;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "unknown";
}

}  // namespace instanceid
