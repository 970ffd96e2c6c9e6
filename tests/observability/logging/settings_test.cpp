/*
 * Checks how the logging settings follow the environment and how levels are named. The tests that
 * use a variable change it, call the getter straight away and compare, so a getter that kept its
 * first answer would fail them. The environment is shared by the whole process, which is why these
 * tests unset their variable before they end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "observability/logging/logging.h"

namespace {

// An empty optional removes the variable, while an empty string leaves it set but empty; the
// tables below try both.
void setOrUnset(const char* name, const std::optional<std::string>& v) {
  if (v) {
    ::setenv(name, v->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(GetLogLevel, ReadsLogLevelCaseInsensitively) {
  struct Case {
    std::optional<std::string> env;
    logging::Level want;
  };
  // Case is ignored but spaces are not: "Warn" gives Warn, while " warn" falls back to Info just
  // as the unknown "trace" does.
  const Case cases[] = {
      {"debug", logging::Level::Debug},  {"DEBUG", logging::Level::Debug},
      {"info", logging::Level::Info},    {"Warn", logging::Level::Warn},
      {"warning", logging::Level::Warn}, {"error", logging::Level::Error},
      {"trace", logging::Level::Info},   {"", logging::Level::Info},
      {" warn", logging::Level::Info},   {std::nullopt, logging::Level::Info},
  };
  for (const auto& c : cases) {
    setOrUnset("LOG_LEVEL", c.env);
    EXPECT_EQ(logging::getLogLevel(), c.want) << "LOG_LEVEL=" << c.env.value_or("<unset>");
  }
  ::unsetenv("LOG_LEVEL");
}

TEST(GetLogToConsoleOnly, OnlyExactlyTrueOrOne) {
  struct Case {
    std::optional<std::string> env;
    bool want;
  };
  const Case cases[] = {
      {"true", true}, {"1", true},  {"TRUE", false}, {"True", false},
      {"yes", false}, {"0", false}, {"", false},     {std::nullopt, false},
  };
  for (const auto& c : cases) {
    setOrUnset("LOG_TO_CONSOLE_ONLY", c.env);
    EXPECT_EQ(logging::getLogToConsoleOnly(), c.want)
        << "LOG_TO_CONSOLE_ONLY=" << c.env.value_or("<unset>");
  }
  ::unsetenv("LOG_TO_CONSOLE_ONLY");
}

TEST(LevelName, NamesTheFourLevels) {
  EXPECT_EQ(logging::LevelName(logging::Level::Debug), "DEBUG");
  EXPECT_EQ(logging::LevelName(logging::Level::Info), "INFO");
  EXPECT_EQ(logging::LevelName(logging::Level::Warn), "WARN");
  EXPECT_EQ(logging::LevelName(logging::Level::Error), "ERROR");
}

TEST(LogDir, DefaultsToVarLogAndFollowsFBLogDir) {
  ::unsetenv("FB_LOG_DIR");
  EXPECT_EQ(logging::LogDir(), "/var/log/pellimore/");
  ::setenv("FB_LOG_DIR", "/tmp/somewhere", 1);
  // The directory comes back with a slash added, so a file name can be appended directly.
  EXPECT_EQ(logging::LogDir(), "/tmp/somewhere/");
  ::unsetenv("FB_LOG_DIR");
}

}  // namespace
