#pragma once
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

// The end-to-end tests need the local MariaDB and Redis settings (scripts/services env).
#define FB_REQUIRE_SERVICES()                                                            \
  do {                                                                                   \
    for (const char* name : {"OSTREVAN_DB_URL", "OSTREVAN_DB_USER", "redisAddr"}) {      \
      if (std::getenv(name) == nullptr) GTEST_SKIP() << name << " is not set";           \
    }                                                                                    \
  } while (0)
