// The download routes and the newest-version lookup of the public engine, against the real binary.
#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/http_client.h"
#include "support/schema.h"
#include "support/server_process.h"

using testsupport::HttpRequest;
using testsupport::httpDo;
using testsupport::ServerOptions;
using testsupport::ServerProcess;

namespace fs = std::filesystem;

namespace {

// A direct connection to the test schema for arranging rows (prepared statements, string params).
class SchemaConn {
 public:
  explicit SchemaConn(const std::string& schema) {
    std::string url = std::getenv("OSTREVAN_DB_URL");
    if (url.starts_with("tcp(") && url.ends_with(")")) url = url.substr(4, url.size() - 5);
    std::string host = url;
    unsigned port = 3306;
    if (auto colon = url.rfind(':'); colon != std::string::npos) {
      host = url.substr(0, colon);
      port = static_cast<unsigned>(std::stoul(url.substr(colon + 1)));
    }
    const char* pass = std::getenv("OSTREVAN_DB_PASS");
    m_ = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &protocol);
    if (mysql_real_connect(m_, host.c_str(), std::getenv("OSTREVAN_DB_USER"), pass ? pass : "", schema.c_str(),
                           port, nullptr, 0) == nullptr) {
      error_ = mysql_error(m_);
    }
  }
  ~SchemaConn() { mysql_close(m_); }
  const std::string& error() const { return error_; }

  // Runs one statement with the given values bound as text; "" on success, else the error.
  std::string exec(const std::string& sql, std::vector<std::string> params = {}) {
    MYSQL_STMT* st = mysql_stmt_init(m_);
    std::string err;
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
      err = mysql_stmt_error(st);
    } else {
      std::vector<MYSQL_BIND> binds(params.size());
      std::vector<unsigned long> lengths(params.size());
      for (size_t i = 0; i < params.size(); ++i) {
        lengths[i] = params[i].size();
        binds[i] = MYSQL_BIND{};
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        binds[i].buffer = params[i].data();
        binds[i].buffer_length = lengths[i];
        binds[i].length = &lengths[i];
      }
      if ((!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) || mysql_stmt_execute(st) != 0) {
        err = mysql_stmt_error(st);
      }
    }
    mysql_stmt_close(st);
    return err;
  }

 private:
  MYSQL* m_ = nullptr;
  std::string error_;
};

class DownloadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("OSTREVAN_DB_URL") == nullptr || std::getenv("redisAddr") == nullptr) return;
    auto schema = testsupport::FreshSchema("downloads");
    if (!schema) {
      skipReason_ = schema.error().message;
      return;
    }
    files_ = fs::temp_directory_path() / ("downloads_e2e_" + std::to_string(::getpid()));
    fs::create_directories(files_);
    auto put = [](const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; };
    put(files_ / "display-7", "linux display v7");
    put(files_ / "display-12", "linux display v12");
    put(files_ / "app.apk", "android app v3");

    db_ = new SchemaConn(*schema);
    ASSERT_EQ(db_->error(), "");
    const std::string insert =
        "INSERT INTO application_downloads (Software, OS, Arch, VersionNumber, FileLocation) VALUES (?, ?, ?, ?, ?)";
    ASSERT_EQ(db_->exec(insert, {"SlideshowClient", "Linux", "x64", "7", (files_ / "display-7").string()}), "");
    ASSERT_EQ(db_->exec(insert, {"SlideshowClient", "Linux", "x64", "12", (files_ / "display-12").string()}), "");
    ASSERT_EQ(db_->exec(insert, {"MobileApp", "Android", "", "3", (files_ / "app.apk").string()}), "");
    ASSERT_EQ(db_->exec(insert, {"AdminInterface", "Windows", "x64", "5", (files_ / "missing.zip").string()}), "");

    server_ = new ServerProcess(ServerOptions{.env = {{"OSTREVAN_DB_SCHEMA", *schema}}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete db_;
    db_ = nullptr;
    if (!files_.empty()) fs::remove_all(files_);
  }
  void SetUp() override {
    FB_REQUIRE_SERVICES();
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->ready()) << server_->stdoutText() << server_->stderrText();
  }
  std::optional<testsupport::HttpResponse> get(const std::string& target) {
    return httpDo(server_->publicPort(), HttpRequest{.target = target});
  }

  static ServerProcess* server_;
  static SchemaConn* db_;
  static fs::path files_;
  static std::string skipReason_;
};
ServerProcess* DownloadsTest::server_ = nullptr;
SchemaConn* DownloadsTest::db_ = nullptr;
fs::path DownloadsTest::files_;
std::string DownloadsTest::skipReason_;

TEST_F(DownloadsTest, LinuxClientServesTheNewestVersionAsAttachment) {
  auto res = get("/download/client/linux");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "linux display v12");
  EXPECT_EQ(res->header("Content-Disposition"), "attachment; filename=foodbankDisplay");
  EXPECT_NE(server_->stdoutText().find("serving version 12 of linux slideshow client"), std::string::npos);
}

TEST_F(DownloadsTest, AndroidAppMatchesTheEmptyArchitecture) {
  auto res = get("/download/android");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "android app v3");
  EXPECT_EQ(res->header("Content-Disposition"), "attachment; filename=foodbank.apk");
}

TEST_F(DownloadsTest, FileMissingOnDiskAnswers404) {
  auto res = get("/download/windows");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_FALSE(res->hasHeader("Content-Disposition"));
}

TEST_F(DownloadsTest, ProgramWithoutRowAnswers400WithoutBody) {
  auto res = get("/download/client/windows");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "");
}

TEST_F(DownloadsTest, LatestVersionIsThePlainNumber) {
  auto res = get("/latest/SlideshowClient/Linux/x64");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "12");
  EXPECT_TRUE(res->header("Content-Type").value_or("").starts_with("text/plain"));
}

TEST_F(DownloadsTest, LatestVersionOfUnknownTripleAnswers400) {
  auto res = get("/latest/SlideshowClient/Linux/arm64");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(server_->stdoutText().find("Request for latest version of SlideshowClient for Linux(arm64) returned "
                                       "no results."),
            std::string::npos);
}

// The three path values name a row exactly: another letter case or a trailing blank names none.
TEST_F(DownloadsTest, LatestVersionTakesExactlyTheThreeValues) {
  const std::string unknown[] = {"/latest/slideshowclient/linux/x64", "/latest/SlideshowClient/Linux/X64",
                                 "/latest/SlideshowClient/linux/x64", "/latest/SlideshowClient/Linux/x64%20",
                                 "/latest/SlideshowClient%20/Linux/x64", "/latest/SlideshowClient/Linux%20%20/x64"};
  for (const auto& target : unknown) {
    auto res = get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 400) << target;
    EXPECT_EQ(res->body, "") << target;
  }
  auto exact = get("/latest/SlideshowClient/Linux/x64");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body, "12");
}

TEST_F(DownloadsTest, LatestVersionAnswers500WhenTheDatabaseFails) {
  ASSERT_EQ(db_->exec("RENAME TABLE application_downloads TO application_downloads_away"), "");
  auto res = get("/latest/SlideshowClient/Linux/x64");
  ASSERT_EQ(db_->exec("RENAME TABLE application_downloads_away TO application_downloads"), "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
}

}  // namespace
