// The public engine's global chain as a browser sees it.
#include <gtest/gtest.h>

#include <string>

#include "support/fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"

using testsupport::HttpRequest;
using testsupport::httpDo;
using testsupport::ServerOptions;
using testsupport::ServerProcess;

namespace {

class PublicChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("OSTREVAN_DB_URL") == nullptr || std::getenv("redisAddr") == nullptr) return;
    server_ = new ServerProcess(ServerOptions{
        .env = {{"OstrevanNeededItemCORSUrls", "https://pantry.example,http://kiosk.example:8080"}}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    FB_REQUIRE_SERVICES();
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->ready()) << server_->stdoutText() << server_->stderrText();
  }
  std::optional<testsupport::HttpResponse> get(HttpRequest r) { return httpDo(server_->publicPort(), r); }
  static ServerProcess* server_;
};
ServerProcess* PublicChainTest::server_ = nullptr;

TEST_F(PublicChainTest, PreflightFromAllowedOriginAnswers204WithExactHeaders) {
  for (const char* target : {"/healthCheck", "/api/not/registered"}) {
    auto res = get(HttpRequest{.method = "OPTIONS",
                               .target = target,
                               .headers = {{"Origin", "https://pantry.example"},
                                           {"Access-Control-Request-Method", "POST"}}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204) << target;
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->header("Access-Control-Allow-Methods"), "GET,OPTIONS,POST");
    EXPECT_EQ(res->header("Access-Control-Allow-Headers"), "Origin,Content-Length,Content-Type,Authorization");
    EXPECT_EQ(res->header("Access-Control-Max-Age"), "43200");
    EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "https://pantry.example");
    EXPECT_FALSE(res->hasHeader("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(res->hasHeader("X-Frame-Options"));
  }
}

TEST_F(PublicChainTest, ForeignOriginIsRefusedWithBare403) {
  auto res = get(HttpRequest{.target = "/healthCheck", .headers = {{"Origin", "https://evil.example"}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "");
}

TEST_F(PublicChainTest, AllowedOriginGetsExposedHeadersAndSameOriginGetsNone) {
  auto allowed = get(HttpRequest{.target = "/healthCheck", .headers = {{"Origin", "http://kiosk.example:8080"}}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(allowed->header("Access-Control-Allow-Origin"), "http://kiosk.example:8080");
  EXPECT_EQ(allowed->header("Access-Control-Expose-Headers"),
            "Content-Disposition,X-Receipt-Part,X-Receipt-Part-Count,X-Receipt-Donors");

  const std::string host = "127.0.0.1:" + std::to_string(server_->publicPort());
  auto same = get(HttpRequest{.target = "/healthCheck", .headers = {{"Host", host}, {"Origin", "http://" + host}}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);
  EXPECT_FALSE(same->hasHeader("Access-Control-Allow-Origin"));
}

TEST_F(PublicChainTest, PreflightWithoutOriginIsAnUnmatchedRequest) {
  auto res = get(HttpRequest{.method = "OPTIONS", .target = "/healthCheck"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found");
}

TEST_F(PublicChainTest, UnmatchedAndOtherMethodPathsAnswer404Text) {
  for (auto [method, target] : {std::pair{"GET", "/no/such/route"}, std::pair{"DELETE", "/healthCheck"},
                                std::pair{"POST", "/healthCheck"}}) {
    auto res = get(HttpRequest{.method = method, .target = target});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << method << " " << target;
    EXPECT_EQ(res->body, "404 page not found");
  }
}

TEST_F(PublicChainTest, ErrorAnswersAreNeverCompressed) {
  auto res = get(HttpRequest{.target = "/no/such/route", .headers = {{"Accept-Encoding", "gzip, deflate"}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_FALSE(res->hasHeader("Content-Encoding"));
  EXPECT_EQ(res->body, "404 page not found");
}

TEST_F(PublicChainTest, TrailingSlashRedirectsBeforeMiddleware) {
  // A foreign origin would be refused by the cross-origin step; the redirect comes first.
  auto res = get(HttpRequest{.target = "/healthCheck/?x=1", .headers = {{"Origin", "https://evil.example"}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 301);
  EXPECT_EQ(res->header("Location"), "/healthCheck?x=1");
}

TEST_F(PublicChainTest, AccessLogLineCarriesStatusAndQueryNamesOnly) {
  auto res = get(HttpRequest{.target = "/no/such/route?b=2&a=1&token=secret"});
  ASSERT_TRUE(res);
  auto out = server_->stdoutText();
  auto pos = out.find("\"query_params\":\"a,b,token\"");
  ASSERT_NE(pos, std::string::npos) << out;
  auto lineStart = out.rfind('\n', pos) + 1;
  auto line = out.substr(lineStart, out.find('\n', pos) - lineStart);
  EXPECT_NE(line.find("\"level\":\"WARN\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"msg\":\"HTTP request\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"status\":404"), std::string::npos) << line;
  EXPECT_NE(line.find("\"path\":\"/no/such/route\""), std::string::npos) << line;
  EXPECT_EQ(out.find("secret"), std::string::npos);
}

TEST_F(PublicChainTest, MalformedRequestsGetAnAnswerAndNeverHang) {
  for (const std::string& raw : {std::string("GARBAGE\r\n\r\n"), std::string("GET / HTTP/1.1\r\nHost\r\n\r\n"),
                                std::string("GET /healthCheck HTTP/1.1\r\nContent-Length: -5\r\n\r\n")}) {
    auto answer = testsupport::rawExchange(server_->publicPort(), raw, 3000);
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 4")) << answer;
  }
  auto res = get(HttpRequest{.target = "/healthCheck"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
