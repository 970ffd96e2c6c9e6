#include "base/local_time.h"

#include <time.h>

namespace base {

std::string FormatServerLocalTime(int64_t unix, const char* strftimeFormat) {
  const time_t t = static_cast<time_t>(unix);
  struct tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  const size_t n = strftime(buf, sizeof buf, strftimeFormat, &tm);
  return std::string(buf, n);
}

}  // namespace base
