// The time-zone list: the walk of the zone directory and its route.
#include "core/timezones.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/recording_writer.h"

namespace fs = std::filesystem;

namespace {

// Each test starts with an empty scratch directory and builds the name list from it, from a path
// below it or from the system's zone directory, then compares the names. The list is shared by the
// whole process and outlives a test, so every test builds it anew before reading it. serve() calls
// the route handler directly with a recording writer, which gives status and body without a
// socket.
class TimezonesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tz_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The process id and test name keep parallel runs apart; this clears what a run with the same
    // id left if it ended before TearDown.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << bytes;
  }

  // Runs the route handler in-process.
  std::shared_ptr<testsupport::RecordingWriter> serve() {
    auto w = std::make_shared<testsupport::RecordingWriter>();
    http::Context c(*engine_, testsupport::MakeRequest("GET", "/api/timezones"), w);
    core::getAvailbleTimeZones_HTTP(c);
    return w;
  }

  fs::path dir_;
  std::shared_ptr<http::Engine> engine_ = http::Engine::New();
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(TimezonesTest, SystemListHasZonesButNoPosixRightOrPlainDataFiles) {
  if (!fs::exists("/usr/share/zoneinfo/UTC")) GTEST_SKIP() << "no system zone directory";
  ASSERT_TRUE(core::PopulateTimezoneCache());
  auto names = core::timezoneCache();
  EXPECT_TRUE(contains(names, "America/New_York"));
  EXPECT_TRUE(contains(names, "UTC"));
  for (const auto& n : names) {
    EXPECT_EQ(n.find("posix"), std::string::npos) << n;
    EXPECT_EQ(n.find("right"), std::string::npos) << n;
    EXPECT_FALSE(n.starts_with("/")) << n;
  }
  for (const char* data : {"zone.tab", "zone1970.tab", "iso3166.tab", "tzdata.zi", "leapseconds"}) {
    EXPECT_FALSE(contains(names, data)) << data;
  }
}

TEST_F(TimezonesTest, WalkIsLexicalSkipsPosixRightAndDirectoryLinksAndReadsFileLinks) {
  // B is written before A so that creation order cannot pass for sorted order.
  write("B/Zone", "TZif2rest");
  write("A/Zone", "TZif2rest");
  write("zone.tab", "# plain text data file\n");
  write("posix/Other", "TZif2rest");
  write("right/Other", "TZif2rest");
  fs::create_symlink(dir_ / "A" / "Zone", dir_ / "Link");
  fs::create_directory_symlink(dir_ / "A", dir_ / "DirLink");

  ASSERT_TRUE(core::populateTimezoneCacheFrom(dir_));
  // "Link" counts because its target starts with TZif; following DirLink would have added
  // "DirLink/Zone".
  EXPECT_EQ(core::timezoneCache(), (std::vector<std::string>{"A/Zone", "B/Zone", "Link"}));
}

TEST_F(TimezonesTest, ShortFileEndsTheWalkAndKeepsNamesFoundBefore) {
  write("a", "TZif2");
  write("b", "TZ");
  // This file is valid but sorts after the two-byte "b", so its absence from the list shows that
  // the walk stopped there instead of skipping one file.
  write("c", "TZif2");

  auto st = core::populateTimezoneCacheFrom(dir_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("b"), std::string::npos) << st.error().message;
  EXPECT_EQ(core::timezoneCache(), (std::vector<std::string>{"a"}));

  // The route serves what a failed build left behind.
  auto w = serve();
  EXPECT_EQ(w->Status(), 200);
  // One name is enough to keep the route from building the system list.
  EXPECT_EQ(nlohmann::ordered_json::parse(w->Body()), nlohmann::ordered_json::array({"a"}));
}

TEST_F(TimezonesTest, MissingDirectoryIsAnErrorAndLeavesAnEmptyList) {
  // The good build puts "a" in the list first, so the empty list below shows that the failed build
  // dropped the old names.
  write("a", "TZif2");
  ASSERT_TRUE(core::populateTimezoneCacheFrom(dir_));
  EXPECT_FALSE(core::populateTimezoneCacheFrom(dir_ / "absent"));
  EXPECT_TRUE(core::timezoneCache().empty());
}

TEST_F(TimezonesTest, RouteBuildsTheSystemListWhenEmpty) {
  if (!fs::exists("/usr/share/zoneinfo/UTC")) GTEST_SKIP() << "no system zone directory";
  // Names from an earlier test in this process would keep the route from building anything.
  ASSERT_TRUE(core::populateTimezoneCacheFrom(dir_));  // empty directory: empty list
  ASSERT_TRUE(core::timezoneCache().empty());

  auto w = serve();
  EXPECT_EQ(w->Status(), 200);
  auto body = nlohmann::ordered_json::parse(w->Body());
  ASSERT_TRUE(body.is_array());
  auto names = body.get<std::vector<std::string>>();
  EXPECT_TRUE(contains(names, "UTC"));
  EXPECT_TRUE(contains(names, "America/Toronto"));
}

}  // namespace
