// The instance record: the instance id from a fake metadata service, the ".serverID" file, and the
// stored record with its address rows against a fresh schema.
#include "core/server_details.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/production.h"
#include "database/database.h"
#include "support/fake_http_server.h"
#include "support/schema.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::FakeRequest;
using testsupport::FakeResponse;

// Joins two random draws into a name part, so directories and instance ids of repeated or parallel
// runs are unlikely to meet.
std::string RandomSuffix() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

// ---- pure pieces ------------------------------------------------------------------------------

TEST(ServerDetailsParts, PublicListenPort) {
  struct Case {
    std::string addr;
    std::optional<int> port;
  };
  for (const Case& c : std::vector<Case>{{":8080", 8080},
                                         {"8080", 8080},
                                         {"0.0.0.0:8080", std::nullopt},
                                         {"", std::nullopt},
                                         {":", std::nullopt},
                                         {":http", std::nullopt}}) {
    SCOPED_TRACE(c.addr);
    auto port = core::publicListenPort(c.addr);
    if (c.port) {
      ASSERT_TRUE(port) << port.error().message;
      EXPECT_EQ(*port, *c.port);
    } else {
      ASSERT_FALSE(port);
      EXPECT_NE(port.error().message.find("must have the form \":\" followed by the port"), std::string::npos);
    }
  }
}

// Either the exact word "true" or a number above zero turns the setting on. Case matters, so
// "TRUE" is off, and so are zero, negative numbers and an empty value.
TEST(ServerDetailsParts, SkipIPV6Setting) {
  const std::map<std::string, bool> cases = {{"true", true}, {"1", true},   {"3", true},  {"TRUE", false},
                                             {"0", false},   {"-1", false}, {"", false}, {"yes", false}};
  for (const auto& [value, skip] : cases) EXPECT_EQ(core::skipIPV6Enabled(value), skip) << value;
}

TEST(ServerDetailsParts, InterfaceEntriesKeepOnlyUsableAddresses) {
  // Loopback and down interfaces drop out. So does veth3@if7, which is up and not loopback and
  // differs from the kept ones in the "@" of its name. Prefix lengths are cut off, and an address
  // without one is taken as it is.
  const std::vector<core::OSInterface> machine = {
      {.Name = "lo", .Up = true, .Loopback = true, .Addrs = {"127.0.0.1/8", "::1/128"}},
      {.Name = "eth0", .Up = true, .Addrs = {"10.0.0.5/24", "fe80::1/64", "::ffff:10.0.0.6"}},
      {.Name = "eth1", .Up = false, .Addrs = {"10.1.0.5/24"}},
      {.Name = "veth3@if7", .Up = true, .Addrs = {"10.2.0.5/24"}},
      {.Name = "wlan0", .Up = true, .Addrs = {"192.168.1.9"}},
  };
  struct Case {
    bool skipIPv6;
    std::vector<std::string> addrs;
  };
  for (const Case& c : {Case{false, {"10.0.0.5", "fe80::1", "::ffff:10.0.0.6", "192.168.1.9"}},
                        Case{true, {"10.0.0.5", "::ffff:10.0.0.6", "192.168.1.9"}}}) {
    SCOPED_TRACE(c.skipIPv6);
    auto entries = core::interfaceEntries(machine, c.skipIPv6, 8080);
    std::vector<std::string> got;
    for (const auto& e : entries) {
      got.push_back(e.IPAddress);
      // Zero ids mark entries that have no stored row yet; an update inserts such entries.
      EXPECT_EQ(e.ID, 0);
      EXPECT_EQ(e.ServerID, 0);
      EXPECT_EQ(e.Port, 8080);
    }
    EXPECT_EQ(got, c.addrs);
  }
}

// The token must not reach the output, whatever it holds. Of the ids, a zero serverID is left out,
// while a zero id is still written, as the second interface shows.
TEST(ServerDetailsParts, JSONLeavesOutTokenAndUnsetServerID) {
  core::ServerDetails d{.ID = 7, .Name = "n", .EC2Instance = "i-1", .Token = "secret-token"};
  d.Interfaces = {{.ID = 3, .ServerID = 7, .IPAddress = "10.0.0.5", .Port = 80},
                  {.ID = 0, .ServerID = 0, .IPAddress = "10.0.0.6", .Port = 80}};
  // The ordered type keeps fields in the order they were added. The plain json type sorts keys by
  // name, so its dump would not match this text.
  const auto j = nlohmann::ordered_json(d);
  EXPECT_EQ(j.dump(),
            R"({"id":7,"name":"n","ec2Instance":"i-1","interfaces":[{"id":3,"serverID":7,"ipAddress":"10.0.0.5",)"
            R"("port":80},{"id":0,"ipAddress":"10.0.0.6","port":80}]})");
}

// ---- the instance id -------------------------------------------------------------------------

// A metadata service that wants a session token on every instance-id request.
FakeResponse metadataService(const FakeRequest& r, const std::string& instanceID) {
  if (r.method == "PUT" && r.path() == "/latest/api/token") {
    // The lifetime header has to be exactly this text; otherwise no token is given out and the
    // instance id can't be read either.
    if (r.header("X-aws-ec2-metadata-token-ttl-seconds") != "21600") return {.status = 400, .body = "ttl"};
    return {.body = "token-abc"};
  }
  if (r.method == "GET" && r.path() == "/latest/meta-data/instance-id") {
    // Refusals carry a body too, so a client that ignores the status would take the page for an
    // instance id.
    if (r.header("X-aws-ec2-metadata-token") != "token-abc") return {.status = 401, .body = "<html>401</html>"};
    return {.body = instanceID};
  }
  return {.status = 404, .body = "<html>Not Found</html>"};
}

// What these tests touch outlives them: the production flag, the cached token, the clock offset
// and an environment variable. The production flag is on by default here, because without it the
// metadata service is not asked.
class InstanceIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetProductionFlagForTest(true);
    // A token left by an earlier test would suppress the token request that the tests count on.
    core::ResetEc2TokenForTest();
  }
  void TearDown() override {
    core::ResetEc2TokenForTest();
    // Without this, later tests in the process would run on a clock hours ahead.
    base::SetOffsetForTest(0s);
    ::unsetenv("FB_INSTANCE_METADATA_URL");
  }
  // Counts by path from the requests the fake server recorded, which shows caching from the
  // outside, without looking at the cache.
  static size_t tokenRequests(const FakeHttpServer& s) {
    size_t n = 0;
    for (const auto& r : s.requests()) n += r.path() == "/latest/api/token" ? 1 : 0;
    return n;
  }
};

TEST_F(InstanceIDTest, SessionTokenIsSentAndCachedUntilItExpires) {
  FakeHttpServer metadata([](const FakeRequest& r) { return metadataService(r, "i-0123456789abcdef0"); });
  ::setenv("FB_INSTANCE_METADATA_URL", metadata.url().c_str(), 1);

  // Two ids for one token request: the second call uses the cached token again.
  for (int i = 0; i < 2; ++i) {
    auto id = core::getInstanceID(metadata.url());
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, "i-0123456789abcdef0");
  }
  EXPECT_EQ(tokenRequests(metadata), 1u);

  // The token is kept for 21500 s of its 21600.
  base::SetOffsetForTest(21499s);
  ASSERT_TRUE(core::getInstanceID(metadata.url()));
  EXPECT_EQ(tokenRequests(metadata), 1u);
  // One second past the limit the token is fetched anew, 99 s before the service's own 21600 would
  // run out, so a request does not go out with a token about to expire.
  base::SetOffsetForTest(21501s);
  ASSERT_TRUE(core::getInstanceID(metadata.url()));
  EXPECT_EQ(tokenRequests(metadata), 2u);
}

// Error pages and a service that never answers are errors, never an instance id, and do not hold
// start-up until an answer comes (the slow answers would come after an hour).
TEST_F(InstanceIDTest, ErrorAnswersAndSlowServiceFail) {
  // Each case breaks one of the two steps, token or instance id, by a refusal or by silence. In
  // the cases about the second step the token is granted, so the failure can't come from the
  // first.
  struct Case {
    std::string name;
    testsupport::FakeHttpServer::Handler handler;
  };
  const std::vector<Case> cases = {
      {"token refused", [](const FakeRequest&) { return FakeResponse{.status = 403, .body = "<html>no</html>"}; }},
      {"instance id missing",
       [](const FakeRequest& r) {
         if (r.path() == "/latest/api/token") return FakeResponse{.body = "token-abc"};
         return FakeResponse{.status = 404, .body = "<html>Not Found</html>"};
       }},
      {"token never answered", [](const FakeRequest&) { return FakeResponse{.body = "late", .delay = 1h}; }},
      {"instance id never answered",
       [](const FakeRequest& r) {
         if (r.path() == "/latest/api/token") return FakeResponse{.body = "token-abc"};
         return FakeResponse{.body = "i-late", .delay = 1h};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case leaves "token-abc" in the cache. With it still there, the third would skip
    // the token request it is meant to test.
    core::ResetEc2TokenForTest();
    FakeHttpServer metadata(c.handler);
    ::setenv("FB_INSTANCE_METADATA_URL", metadata.url().c_str(), 1);
    auto id = core::getInstanceID(metadata.url());
    EXPECT_FALSE(id) << *id;
  }
}

TEST_F(InstanceIDTest, OutsideProductionEveryCallGivesANewLocalID) {
  core::SetProductionFlagForTest(false);
  // The address is not expected to answer; the ids come from the process itself and are not
  // cached, so two calls differ.
  auto a = core::getInstanceID("http://127.0.0.1:1");
  auto b = core::getInstanceID("http://127.0.0.1:1");
  // Set back before the first ASSERT, since a failed one returns at once and would leave the flag
  // off.
  core::SetProductionFlagForTest(true);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("NON_PRODUCTION_POD_")) << *a;
  EXPECT_EQ(a->size(), std::string("NON_PRODUCTION_POD_").size() + 36);
  EXPECT_NE(*a, *b);
}

// ---- the stored record -----------------------------------------------------------------------

struct StoredRow {
  // Read with plain SQL, so the checks don't rest on the loading code they are meant to test.
  std::string name, token, instanceID;
};
struct StoredInterface {
  int64_t id;
  std::string ip;
  int port;
  // Lets a test compare a whole row, id included, and so tell a row that was kept from one deleted
  // and inserted again with the same address.
  bool operator==(const StoredInterface&) const = default;
};

// Each test runs in an empty directory of its own, because ".serverID" is a relative path. The
// schema is made once for the suite and its rows stay between tests, so tests look up rows by the
// id they were given.
class ServerRecordTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto schema = testsupport::FreshSchema("server_details");
    // A failure here is kept as text, and each test then skips itself with that reason.
    if (!schema) skipReason_ = schema.error().message;
  }
  void SetUp() override {
    // Skipping returns before the directories are set. TearDown still runs, which is why it tests
    // both paths for being empty.
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    core::SetProductionFlagForTest(true);
    core::ResetEc2TokenForTest();
    // Has to be read before the change of directory below, or there would be no way back.
    oldDir_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("server_record_" + RandomSuffix());
    fs::create_directories(dir_);
    fs::current_path(dir_);
    ::setenv("OstrevanListenAddr", ":8080", 1);
    ::setenv("skipIPV6", "", 1);
  }
  void TearDown() override {
    // Leave the directory first, then delete it; otherwise the process would stand in a directory
    // that no longer exists.
    if (!oldDir_.empty()) fs::current_path(oldDir_);
    if (!dir_.empty()) fs::remove_all(dir_);
    ::unsetenv("FB_INSTANCE_METADATA_URL");
    ::unsetenv("OstrevanListenAddr");
    core::ResetEc2TokenForTest();
  }

  // The first star opens the returned result, the second follows the handle inside it.
  static database::DB& db() { return **database::GetDB(false); }
  static StoredRow row(int64_t id) {
    StoredRow r;
    // EXPECT and not ASSERT, because ASSERT's bare return does not compile in a function that
    // returns a value.
    EXPECT_TRUE(db().QueryRow("SELECT name, token, instanceID FROM ServerDetails WHERE id = ?", id)
                    .Scan(r.name, r.token, r.instanceID));
    return r;
  }
  static std::vector<StoredInterface> interfaces(int64_t id) {
    std::vector<StoredInterface> out;
    // Sorted by id, so tests can compare rows by position.
    auto rows = db().Query("SELECT id, ipAddress, port FROM serverInterfaces WHERE serverID = ? ORDER BY id", id);
    EXPECT_TRUE(rows);
    // The check of rows keeps a failed query from being dereferenced; the list then stays empty
    // and the EXPECT above reports the failure.
    while (rows && rows->Next()) {
      StoredInterface i{};
      EXPECT_TRUE(rows->Scan(i.id, i.ip, i.port));
      out.push_back(i);
    }
    return out;
  }
  // Returns the bytes unchanged, so a trailing newline in the file would show up in a comparison.
  static std::string fileText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path oldDir_, dir_;
  // Static because the suite's set-up runs before there is any test object.
  static std::string skipReason_;
};
std::string ServerRecordTest::skipReason_;

// Outside the cloud (the metadata service refuses), the id comes from ".serverID": made on the first
// start with owner-only access, and the same record found again on the next.
TEST_F(ServerRecordTest, LocalFileTiesTheMachineToItsRecord) {
  FakeHttpServer metadata([](const FakeRequest&) { return FakeResponse{.status = 500, .body = "down"}; });
  ::setenv("FB_INSTANCE_METADATA_URL", metadata.url().c_str(), 1);

  auto first = core::CreateMyServerDetails();
  ASSERT_TRUE(first) << first.error().message;
  // The new-server mark stands in for an id until Upsert stores the record and puts the database's
  // id in its place.
  EXPECT_EQ(first->ID, core::kNewServerID);
  EXPECT_EQ(first->EC2Instance, "");
  ASSERT_TRUE(first->Upsert());
  // Has to hold before going on: the id is the key for the lookups below and the text expected in
  // the file.
  ASSERT_GT(first->ID, 0);

  struct stat st{};
  ASSERT_EQ(::stat(".serverID", &st), 0);
  // The mask leaves the permission bits; 0600 is read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fileText(".serverID"), std::to_string(first->ID));

  const StoredRow stored = row(first->ID);
  EXPECT_TRUE(stored.name.starts_with("New Server: ")) << stored.name;
  EXPECT_TRUE(stored.name.ends_with("\n")) << stored.name;
  EXPECT_EQ(stored.token.size(), 36u);
  EXPECT_EQ(stored.instanceID, "");
  // Just the count is compared, since the addresses are those of the machine running the test.
  EXPECT_EQ(interfaces(first->ID).size(), first->Interfaces.size());

  // Plays the next start in the same directory. The id now comes from the file, and name and token
  // come from the stored row.
  auto second = core::CreateMyServerDetails();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Name, stored.name);
  EXPECT_EQ(second->Token, stored.token);
  // Must update the row and not insert another: id, token and file text all have to stay as they
  // were.
  ASSERT_TRUE(second->Upsert());
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(row(first->ID).token, stored.token);
  EXPECT_EQ(fileText(".serverID"), std::to_string(first->ID));
}

TEST_F(ServerRecordTest, UnreadableServerIDFileStopsTheRecord) {
  FakeHttpServer metadata([](const FakeRequest&) { return FakeResponse{.status = 500}; });
  ::setenv("FB_INSTANCE_METADATA_URL", metadata.url().c_str(), 1);
  // The file must hold the number and nothing else, so even the newline in "12\n" spoils it. An
  // empty file is an error too and does not count as a first start, which would create a second
  // record for the same machine.
  for (const std::string text : {"12\n", "twelve", ""}) {
    SCOPED_TRACE(text);
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // next line reads it; opening for writing has already cut the old content.
    std::ofstream(".serverID") << text;
    EXPECT_FALSE(core::CreateMyServerDetails());
  }
  // Base prefixes are read as such.
  std::ofstream(".serverID", std::ios::trunc) << "0x1f";
  auto id = core::LoadServerID();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 31);
}

TEST_F(ServerRecordTest, BadListenAddressStopsTheRecord) {
  ::setenv("OstrevanListenAddr", "0.0.0.0:8080", 1);
  auto d = core::CreateMyServerDetails();
  ASSERT_FALSE(d);
  // The message names the variable, so whoever starts the server can see which setting to correct.
  EXPECT_NE(d.error().message.find("OstrevanListenAddr"), std::string::npos);
}

// A file naming a record the database lacks: the update finds nothing, and start-up inserts anew.
TEST_F(ServerRecordTest, FileNamingAMissingRecordEndsInAFreshInsert) {
  FakeHttpServer metadata([](const FakeRequest&) { return FakeResponse{.status = 500}; });
  ::setenv("FB_INSTANCE_METADATA_URL", metadata.url().c_str(), 1);
  std::ofstream(".serverID") << "987654321";
  auto d = core::CreateMyServerDetails();
  ASSERT_TRUE(d) << d.error().message;
  // The id from the file is accepted although no row has it. The empty name is the one sign at
  // this point; the error comes with Upsert.
  EXPECT_EQ(d->ID, 987654321);
  EXPECT_EQ(d->Name, "");
  auto st = d->Upsert();
  ASSERT_FALSE(st);
  // The kind matters: it separates a row that is gone from other database failures.
  EXPECT_TRUE(st.error().Is(database::ErrNoRows.kind)) << st.error().message;

  // Starts again from the same file, which still says 987654321, and ends with a stored record
  // under a new id and the file rewritten to match.
  ASSERT_TRUE(core::RefreshServerDetails());
  const int64_t id = core::MyServerDetails().ID;
  EXPECT_GT(id, 0);
  EXPECT_NE(id, 987654321);
  EXPECT_EQ(fileText(".serverID"), std::to_string(id));
  EXPECT_TRUE(row(id).name.starts_with("New Server: "));
}

// On a cloud instance: the first start creates the record under the instance id; a later start
// with other addresses keeps id, name and token and lists only the current addresses.
TEST_F(ServerRecordTest, CloudInstanceKeepsItsRecordAcrossStarts) {
  // Declared before the server, whose handler refers to it, so it is destroyed after the server.
  const std::string instanceID = "i-" + RandomSuffix();
  FakeHttpServer metadata([&](const FakeRequest& r) { return metadataService(r, instanceID); });
  ::setenv("FB_INSTANCE_METADATA_URL", metadata.url().c_str(), 1);

  auto first = core::CreateMyServerDetails();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->ID, core::kNewServerID);
  EXPECT_EQ(first->EC2Instance, instanceID);
  // Replaces the machine's real addresses with fixed ones, so that the number of rows is known.
  first->Interfaces = {{.IPAddress = "10.0.0.5", .Port = 8080}, {.IPAddress = "10.0.0.6", .Port = 8080}};
  ASSERT_TRUE(first->Upsert());
  const StoredRow stored = row(first->ID);
  EXPECT_EQ(stored.instanceID, instanceID);
  EXPECT_EQ(fileText(".serverID"), std::to_string(first->ID));
  ASSERT_EQ(interfaces(first->ID).size(), 2u);

  auto second = core::CreateMyServerDetails();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Name, stored.name);
  EXPECT_EQ(second->Token, stored.token);
  // Neither old address is named and the new one has no id, so two rows go and one is inserted.
  second->Interfaces = {{.IPAddress = "10.0.0.7", .Port = 9090}};
  ASSERT_TRUE(second->Upsert());
  const auto now = interfaces(first->ID);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].ip, "10.0.0.7");
  EXPECT_EQ(now[0].port, 9090);
  EXPECT_EQ(row(first->ID).name, stored.name);
  EXPECT_EQ(row(first->ID).token, stored.token);
}

// Stored rows named by the list are kept (unchanged) or rewritten (changed); rows the list does not
// name go; entries without an id are inserted.
TEST_F(ServerRecordTest, UpdateReconcilesTheAddressRows) {
  core::ServerDetails d{.Name = "reconcile"};
  d.Interfaces = {{.IPAddress = "10.1.1.1", .Port = 80},
                  {.IPAddress = "10.2.2.2", .Port = 80},
                  {.IPAddress = "10.3.3.3", .Port = 80}};
  ASSERT_TRUE(d.Upsert());
  const auto before = interfaces(d.ID);
  ASSERT_EQ(before.size(), 3u);

  // Saved before it is cleared; otherwise nothing would show that the new token differs from the
  // old.
  const std::string oldToken = d.Token;
  d.Token.clear();  // a record without a token gets a new one
  d.Interfaces = {{.ID = before[0].id, .IPAddress = "10.1.1.1", .Port = 80},
                  {.ID = before[1].id, .IPAddress = "10.2.2.9", .Port = 81},
                  {.ID = 0, .IPAddress = "10.4.4.4", .Port = 80}};
  ASSERT_TRUE(d.UpdateServerDetails());
  const auto after = interfaces(d.ID);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], (StoredInterface{before[1].id, "10.2.2.9", 81}));
  // A higher id than the dropped row's shows a real insert, not the old row reused for the new
  // address.
  EXPECT_GT(after[2].id, before[2].id);
  EXPECT_EQ(after[2].ip, "10.4.4.4");
  EXPECT_EQ(row(d.ID).name, "reconcile");
  EXPECT_EQ(row(d.ID).token.size(), 36u);
  EXPECT_NE(row(d.ID).token, oldToken);
}

}  // namespace
