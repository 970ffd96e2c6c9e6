/*
 * Checks when a RotatingFile moves its content to a timestamped copy, which copies it deletes, and
 * how it reports a failure. The tests set the clock, write 60-byte lines against a 100-byte limit,
 * and then look at the files left in the log directory.
 */
#include "observability/logging/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/log_test_env.h"

namespace {

namespace fs = std::filesystem;
using logging::internal::RotatingFile;
using logging::internal::RotationLimits;
using namespace std::chrono_literals;

class RotatingFileTest : public logtest::LoggingTest {
 protected:
  // Old copies of all.log, oldest first, with their contents.
  std::vector<std::pair<std::string, std::string>> copies() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::directory_iterator(logDir_)) {
      std::string name = e.path().filename().string();
      if (name != "all.log") out.emplace_back(name, logtest::readFile(e.path()));
    }
    // Directory order is unspecified. The stamps in the names have a fixed width, so sorting by
    // name sorts by time.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string line(char c) const { return std::string(59, c) + "\n"; }  // 60 bytes
};

TEST_F(RotatingFileTest, RotatesToATimestampedNameAndKeepsTheNewestCopies) {
  // Two lines make 120 bytes, over the limit of 100, so each write after the first rotates. Of the
  // four copies, a and b are deleted to keep two. A maximum age of zero deletes nothing by age.
  RotatingFile f((logDir_ / "all.log").string(), RotationLimits{100, std::chrono::hours{0}, 2});
  for (int i = 0; i < 5; ++i) {
    logtest::setNowNear(logtest::kFixedTime + std::chrono::seconds(i));
    ASSERT_TRUE(f.Write(line(static_cast<char>('a' + i))));
  }
  EXPECT_EQ(LogFile("all.log"), line('e'));
  auto kept = copies();
  ASSERT_EQ(kept.size(), 2u);
  // Rotated while writing d (03:24:27) and e (03:24:28); the copies hold c and d.
  EXPECT_THAT(kept[0].first, ::testing::MatchesRegex("all-2026-12-15T03-24-27\\.[0-9]{3}\\.log"));
  EXPECT_THAT(kept[1].first, ::testing::MatchesRegex("all-2026-12-15T03-24-28\\.[0-9]{3}\\.log"));
  EXPECT_EQ(kept[0].second, line('c'));
  EXPECT_EQ(kept[1].second, line('d'));
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileUntilTheLimit) {
  fs::create_directories(logDir_);
  // The 30 bytes already there count: the first line makes 90 and fits, the second would make 150
  // and rotates.
  std::ofstream(logDir_ / "all.log") << std::string(29, 'x') << "\n";
  RotatingFile f((logDir_ / "all.log").string(), RotationLimits{100, std::chrono::hours{0}, 2});
  logtest::setNowNear(logtest::kFixedTime);
  ASSERT_TRUE(f.Write(line('a')));
  EXPECT_EQ(LogFile("all.log").size(), 90u);
  EXPECT_TRUE(copies().empty());
  ASSERT_TRUE(f.Write(line('b')));
  EXPECT_EQ(LogFile("all.log"), line('b'));
  ASSERT_EQ(copies().size(), 1u);
}

TEST_F(RotatingFileTest, DeletesCopiesOlderThanTheMaximumAge) {
  fs::create_directories(logDir_);
  const std::vector<std::string> names = {
      "all-2026-11-01T00-00-00.000.log",  // 44 days old: deleted
      "all-2026-11-20T00-00-00.000.log",  // 25 days old: kept
      "all-notes.log",                    // not a copy
      "error-2020-01-01T00-00-00.000.log",
  };
  // All these files are written just now, so a copy's age can only come from the stamp in its
  // name.
  for (const auto& n : names) std::ofstream(logDir_ / n) << "old\n";
  logtest::setNowNear(logtest::kFixedTime);
  RotatingFile f((logDir_ / "all.log").string(), RotationLimits{100, std::chrono::days{31}, 5});
  // One write to a new file is enough to clean up; no rotation is needed.
  ASSERT_TRUE(f.Write(line('a')));
  EXPECT_FALSE(fs::exists(logDir_ / names[0]));
  for (size_t i = 1; i < names.size(); ++i) EXPECT_TRUE(fs::exists(logDir_ / names[i])) << names[i];
}

// The constructor does not report the unusable path; the caller learns of it from the result of
// Write.
TEST_F(RotatingFileTest, ReportsAnUnwritableDirectory) {
  std::ofstream(tmp_ / "blocked") << "x";
  RotatingFile f((tmp_ / "blocked" / "all.log").string(), logging::internal::kAllLogLimits);
  EXPECT_FALSE(f.Write("line\n"));
}

}  // namespace
