// HTTP/2 without TLS on the three listeners of the real binary, through the curl and h2load
// command-line clients: the same answers as over HTTP/1.1.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"

using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::httpDo;
using testsupport::ServerOptions;
using testsupport::ServerProcess;

namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command (every argument is the test's own text) and returns its standard output.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct CurlAnswer {
  std::string version;  // "2" or "1.1"
  HttpResponse res;
};

// One request through the curl command line; mode is --http2-prior-knowledge or --http2.
std::optional<CurlAnswer> curlDo(const std::string& mode, uint16_t port, const HttpRequest& req,
                                 const std::filesystem::path& dir) {
  auto headFile = dir / "head.txt";
  auto bodyFile = dir / "body.bin";
  std::string cmd = "curl -s -S " + mode + " -X " + req.method + " -D '" + headFile.string() +
                    "' -o '" + bodyFile.string() + "' -w '%{http_version}'";
  for (const auto& [k, v] : req.headers) cmd += " -H '" + k + ": " + v + "'";
  if (!req.body.empty()) cmd += " --data-binary '" + req.body + "'";
  cmd += " 'http://127.0.0.1:" + std::to_string(port) + req.target + "' 2>&1";
  int status = 0;
  CurlAnswer a;
  a.version = run(cmd, &status);
  if (status != 0) {
    ADD_FAILURE() << cmd << ": " << a.version;
    return std::nullopt;
  }
  // The last header block is the answer (an upgrade has the 101 block before it).
  std::istringstream head(readAll(headFile));
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      a.res = HttpResponse{};
      a.res.status = std::stoi(line.substr(line.find(' ') + 1, 3));
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      a.res.headers.emplace_back(lower(line.substr(0, colon)), line.substr(colon + 2));
    }
  }
  a.res.body = readAll(bodyFile);
  return a;
}

// Header fields that belong to one connection or one moment, not to the answer.
bool comparable(const std::string& lname) {
  return lname != "date" && lname != "connection" && lname != "keep-alive" &&
         lname != "transfer-encoding";
}

// Every field of the answer, by lower-case name, values in order.
std::map<std::string, std::vector<std::string>> answerFields(const HttpResponse& r) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, v] : r.headers) {
    if (comparable(lower(k))) out[lower(k)].push_back(v);
  }
  return out;
}

class H2CListenersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("OSTREVAN_DB_URL") == nullptr || std::getenv("redisAddr") == nullptr) return;
    // Loads of requests from one address: the global limit must not be what is measured.
    server_ = new ServerProcess(ServerOptions{
        .env = {{"OstrevanGlobalRPM", "1000000"}, {"OstrevanGlobalBuffer", "1000000"}}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    FB_REQUIRE_SERVICES();
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->ready()) << server_->stdoutText() << server_->stderrText();
    dir_ = std::filesystem::path(server_->workDir()) / "curl";
    std::filesystem::create_directories(dir_);
  }
  static ServerProcess* server_;
  std::filesystem::path dir_;
};
ServerProcess* H2CListenersTest::server_ = nullptr;

TEST_F(H2CListenersTest, StartUpSaysThePublicEngineSpeaksH2C) {
  EXPECT_NE(server_->stdoutText().find("\"http2\":true"), std::string::npos) << server_->stdoutText();
}

TEST_F(H2CListenersTest, SameAnswersAsHTTP11OnEveryListener) {
  struct Case {
    std::string name;
    uint16_t port;
    HttpRequest req;
  };
  const Case cases[] = {
      {"public health check", server_->publicPort(), {.target = "/healthCheck"}},
      {"public unmatched", server_->publicPort(), {.target = "/nope", .headers = {{"Accept-Encoding", "gzip"}}}},
      {"public preflight", server_->publicPort(),
       {.method = "OPTIONS", .target = "/healthCheck", .headers = {{"Origin", "http://localhost"}}}},
      {"public foreign origin", server_->publicPort(),
       {.target = "/healthCheck", .headers = {{"Origin", "https://elsewhere.example"}}}},
      {"internal health check", server_->internalPort(), {.target = "/healthCheck"}},
      {"internal retired upload", server_->internalPort(),
       {.method = "POST", .target = "/upload/MobileApp/Android/x64/7", .body = "x"}},
      {"internal service API", server_->internalAPIPort(), {.target = "/internal/partner/unknown?secret=1"}},
  };
  for (const auto& tc : cases) {
    auto h1 = httpDo(tc.port, tc.req);
    ASSERT_TRUE(h1) << tc.name;
    for (const std::string mode : {"--http2-prior-knowledge", "--http2"}) {
      SCOPED_TRACE(tc.name + " " + mode);
      auto h2 = curlDo(mode, tc.port, tc.req, dir_);
      ASSERT_TRUE(h2);
      EXPECT_EQ(h2->version, "2");
      EXPECT_EQ(h2->res.status, h1->status);
      EXPECT_EQ(h2->res.body, h1->body);
      EXPECT_EQ(answerFields(h2->res), answerFields(*h1));
    }
  }
}

TEST_F(H2CListenersTest, ConcurrentStreamsWithH2load) {
  struct Case {
    uint16_t port;
    std::string path;
    std::string statusLine;
  } cases[] = {
      {server_->publicPort(), "/healthCheck", "status codes: 200 2xx, 0 3xx, 0 4xx, 0 5xx"},
      {server_->internalPort(), "/healthCheck", "status codes: 200 2xx, 0 3xx, 0 4xx, 0 5xx"},
      {server_->internalAPIPort(), "/internal/partner/unknown", "status codes: 0 2xx, 0 3xx, 200 4xx, 0 5xx"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " on " + std::to_string(tc.port));
    int status = 0;
    std::string out = run("h2load -n 200 -c 2 -m 20 'http://127.0.0.1:" + std::to_string(tc.port) +
                              tc.path + "' 2>&1",
                          &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Application protocol: h2c"), std::string::npos) << out;
    // h2load counts a 4xx answer as failed; every request must still be answered.
    EXPECT_NE(out.find("200 total, 200 started, 200 done"), std::string::npos) << out;
    EXPECT_NE(out.find("0 errored, 0 timeout"), std::string::npos) << out;
    EXPECT_NE(out.find(tc.statusLine), std::string::npos) << out;
  }
}

}  // namespace
