// Instance records of real server processes: two instances on one database and Redis get their own
// server ids and tell their own relayed notifications from the other's; a bad listen address stops
// the start.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "database/database.h"
#include "support/fixture.h"
#include "support/schema.h"
#include "support/server_process.h"

using testsupport::ServerOptions;
using testsupport::ServerProcess;

namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when the line holds the part, not followed by a further digit (so 12 does not match 123).
bool holds(const std::string& line, const std::string& part) {
  for (size_t at = line.find(part); at != std::string::npos; at = line.find(part, at + 1)) {
    const size_t end = at + part.size();
    if (end == line.size() || !std::isdigit(static_cast<unsigned char>(line[end]))) return true;
  }
  return false;
}

// True when some line of the text holds every one of the parts.
bool hasLineWith(const std::string& text, std::initializer_list<std::string> parts) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && holds(line, p);
    if (all) return true;
  }
  return false;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class ServerRecordE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    FB_REQUIRE_SERVICES();
    auto schema = testsupport::FreshSchema("server_record");
    if (!schema) GTEST_SKIP() << schema.error().message;
    schema_ = *schema;
  }
  std::string schema_;
};

TEST_F(ServerRecordE2E, TwoInstancesHaveTheirOwnIDsAndSkipTheirOwnNotifications) {
  std::random_device rd;
  const int fbA = static_cast<int>(rd() % 100000000u) + 1000, fbB = fbA + 1;
  auto start = [&](int fb) {
    return std::make_unique<ServerProcess>(ServerOptions{.env = {{"OSTREVAN_DB_SCHEMA", schema_},
                                                                 {"LOG_LEVEL", "DEBUG"},
                                                                 {"FB_TEST_RELAY_PROBE_FB", std::to_string(fb)}}});
  };
  auto a = start(fbA);
  auto b = start(fbB);
  ASSERT_TRUE(a->ready()) << a->stdoutText() << a->stderrText();
  ASSERT_TRUE(b->ready()) << b->stdoutText() << b->stderrText();
  ASSERT_NE(a->workDir(), b->workDir());

  // Outside production each start inserts a record and writes its id to the instance's own file.
  const std::string idA = readFile(a->workDir() + "/.serverID"), idB = readFile(b->workDir() + "/.serverID");
  ASSERT_FALSE(idA.empty());
  ASSERT_FALSE(idB.empty());
  EXPECT_NE(idA, idB);

  auto db = database::GetDB(false);
  ASSERT_TRUE(db) << db.error().message;
  for (const auto& [id, server] : {std::pair{idA, a.get()}, std::pair{idB, b.get()}}) {
    SCOPED_TRACE(id);
    std::string instanceID;
    ASSERT_TRUE((*db)->QueryRow(fmt::format("SELECT instanceID FROM `{}`.ServerDetails WHERE id = ?", schema_),
                                std::stoll(id)).Scan(instanceID));
    EXPECT_TRUE(instanceID.starts_with("NON_PRODUCTION_POD_")) << instanceID;
    // Every address row carries the public listener's port.
    auto rows = (*db)->Query(fmt::format("SELECT port FROM `{}`.serverInterfaces WHERE serverID = ?", schema_),
                             std::stoll(id));
    ASSERT_TRUE(rows);
    while (rows->Next()) {
      int64_t port = 0;
      ASSERT_TRUE(rows->Scan(port));
      EXPECT_EQ(port, server->publicPort());
    }
  }

  // Each instance receives the other's notifications and skips its own.
  const std::string received = "\"msg\":\"Received notification from redis\"";
  const std::string skipped = "\"msg\":\"Skipping notification from self\"";
  EXPECT_TRUE(waitFor([&] { return hasLineWith(b->stdoutText(), {received, fmt::format("\"target_fb\":{}", fbA)}); },
                      10s))
      << b->stdoutText();
  EXPECT_TRUE(waitFor([&] { return hasLineWith(a->stdoutText(), {received, fmt::format("\"target_fb\":{}", fbB)}); },
                      10s))
      << a->stdoutText();
  // An instance's own messages may reach its scheduler later than the other's.
  EXPECT_TRUE(waitFor([&] { return hasLineWith(a->stdoutText(), {skipped, "\"server_id\":" + idA}); }, 60s))
      << a->stdoutText();
  EXPECT_TRUE(waitFor([&] { return hasLineWith(b->stdoutText(), {skipped, "\"server_id\":" + idB}); }, 60s))
      << b->stdoutText();
  EXPECT_FALSE(hasLineWith(a->stdoutText(), {received, fmt::format("\"target_fb\":{}", fbA)}));
  EXPECT_FALSE(hasLineWith(b->stdoutText(), {received, fmt::format("\"target_fb\":{}", fbB)}));
}

// The port of the record comes from the listen address, which must be ":" and the port.
TEST_F(ServerRecordE2E, ListenAddressWithAHostStopsTheStart) {
  ServerProcess server(ServerOptions{
      .env = {{"OSTREVAN_DB_SCHEMA", schema_}, {"OstrevanListenAddr", "127.0.0.1:8080"}}, .waitUntilReady = false});
  auto status = server.waitExit(60000);
  ASSERT_TRUE(status) << server.stdoutText();
  EXPECT_EQ(*status, 2);
  EXPECT_NE(server.stdoutText().find("Failed to create server details! Error "), std::string::npos)
      << server.stdoutText();
  EXPECT_EQ(server.stdoutText().find("Server starting"), std::string::npos);
}

}  // namespace
