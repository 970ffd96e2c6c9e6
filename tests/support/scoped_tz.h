#pragma once
// Sets TZ for the process (or unsets it, with std::nullopt) until destroyed, and has the server's
// zone read again both times.
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "base/local_time.h"

namespace testsupport {

class ScopedTZ {
 public:
  explicit ScopedTZ(const std::optional<std::string>& tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    apply(tz);
  }
  ~ScopedTZ() { apply(old_); }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  static void apply(const std::optional<std::string>& tz) {
    if (tz) {
      ::setenv("TZ", tz->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    base::ResetLocalZoneForTest();
  }
  std::optional<std::string> old_;
};

}  // namespace testsupport
