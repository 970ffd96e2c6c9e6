#pragma once
// The advanced-report suites' shared set-up: a server with the report bucket, the generator's
// secret and the SES fake, a Redis database of their own (the run queues are cluster-wide keys),
// tenants with the feature flag, and the fake report generator's moves and calls.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "AWSHelpers/s3_client.h"
#include "AWSHelpers/s3_helper.h"
#include "core/redis.h"
#include "support/fixture.h"
#include "support/http_client.h"
#include "support/mail_services.h"

namespace advreports_test {

using Json = nlohmann::ordered_json;
using testsupport::HttpRequest;
using testsupport::HttpResponse;

inline constexpr const char* kSecret = "report-generator-secret";
inline constexpr const char* kRedisDB = "9";
inline constexpr const char* kMainQueue = "foodbank:reports:v2:mainQueue{reportRootKey}";
inline constexpr const char* kRunningQueue = "foodbank:reports:v2:runningQueue{reportRootKey}";

inline std::string reportBucket() {
  const char* b = std::getenv("REPORT_S3_BUCKET");
  return b == nullptr ? std::string("foodbank-reports") : std::string(b);
}

// Before the first Redis call of the process.
inline void useReportRedisDB() { ::setenv("redisDB", kRedisDB, 1); }

inline std::vector<std::string> sesTemplateNames() {
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(std::string(FB_SOURCE_DIR) + "/templates/AmazonSES")) {
    names.push_back(f.path().stem().string());
  }
  return names;
}

// The server signs for the local S3 server and the SES fake with the same credentials: those of
// the services' environment.
inline std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string(fallback) : std::string(v);
}
inline fixture::fakes::FakeSESv1* newSESFake() {
  auto* ses = new fixture::fakes::FakeSESv1(envOr("AWS_ACCESS_KEY_ID", "S3RVER"), envOr("AWS_SECRET_ACCESS_KEY", "S3RVER"));
  ses->setTemplates(sesTemplateNames());
  return ses;
}

inline fixture::ServerEnv reportServerEnv(const fixture::fakes::FakeSESv1& ses) {
  return {{"REPORT_S3_BUCKET", reportBucket()},
          {"REPORT_INTERNAL_API_SECRET", kSecret},
          {"redisDB", kRedisDB},
          {"OstrevanURL", "https://app.example.test"},
          {"UseAmazonSES", "true"},
          {"FB_SES_ENDPOINT", ses.url()},
          {"SES_SENDER_EMAIL", "noreply@foodbank.test"},
          {"AWS_SESSION_TOKEN", std::nullopt},
          {"AWS_REGION", "us-east-1"},
          {"AWS_EC2_METADATA_DISABLED", "true"}};
}


inline std::vector<std::string> listEntries(const char* key) {
  auto r = core::GetRedis()->Do({"LRANGE", key, "0", "-1"});
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& e : r->elements) out.push_back(e.str);
  return out;
}

inline size_t occurrences(const char* key, int64_t runID) {
  size_t n = 0;
  for (const auto& e : listEntries(key)) n += e == std::to_string(runID) ? 1 : 0;
  return n;
}

inline void clearQueues() { (void)core::GetRedis()->Del({kMainQueue, kRunningQueue}); }

inline HttpResponse internalCall(uint16_t port, const std::string& method, const std::string& path,
                                 const std::string& body = {},
                                 std::optional<std::string> authorization = "Bearer " + std::string(kSecret)) {
  HttpRequest req{.method = method, .target = "/internal/reports" + path,
                  .headers = {{"Content-Type", "application/json"}}, .body = body};
  if (authorization) req.headers.emplace_back("Authorization", *authorization);
  auto r = testsupport::httpDo(port, req);
  EXPECT_TRUE(r) << method << " " << path;
  return r.value_or(HttpResponse{});
}

// A one-page PDF, its cross-reference table at the offsets its objects really have.
inline std::string smallPDF() {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (size_t o : offsets) pdf += fmt::format("{:010} 00000 n \n", o);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

// pdfinfo's report on the bytes, or "" when it cannot run.
inline std::string pdfinfo(const std::string& bytes) {
  const auto path = std::filesystem::temp_directory_path() / fmt::format("fb-report-{}.pdf", ::getpid());
  {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  std::string text;
  if (FILE* p = ::popen(fmt::format("pdfinfo '{}' 2>&1", path.string()).c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(path);
  return text;
}

// Waits up to `seconds` for the condition (the report heartbeat runs every 15 seconds).
template <class F>
bool eventually(F&& done, int seconds = 40) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return done();
}

}  // namespace advreports_test
