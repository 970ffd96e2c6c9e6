/*
 * Drives the server from two sides: staff calls go out as a tenant's client under that tenant's
 * /api path, while converter calls go to /internal/slides with a bearer secret. That secret is
 * also put in the server's environment at suite start, so the two match by default. Picture
 * helpers build small images in memory, the multipart helpers wrap such bytes for an upload, and
 * the size check reads back what a route returned. Storage, relay and list helpers go straight to
 * S3 and Redis in the test process, past the routes. They rely on the fixture's set-up, which
 * skips a test when Redis is absent.
 */
#pragma once
// What the slideshow tests share: the world with the server's settings, staff calls, pictures made
// with stb, a subscriber of the display relay channel and the converter's calls.
#include <stb_image.h>
#include <stb_image_write.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "AWSHelpers/s3_client.h"
#include "AWSHelpers/s3_helper.h"
#include "core/redis.h"
#include "core/relay.h"
#include "support/fixture.h"
#include "support/relay_subscriber.h"

namespace slidetest {

using J = nlohmann::ordered_json;
using fixture::json;
using testsupport::HttpResponse;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Permission numbers handed to world().tenant(); a tenant created without the one a route asks for
// gets 403.
inline constexpr int64_t kCreateClient = 5, kDeleteClient = 6, kCreate = 7, kView = 8, kActivate = 9,
                         kViewDisplays = 10, kUpload = 11, kDelete = 12, kUpdate = 13;

inline constexpr const char* kConverterSecret = "converter-secret-for-tests";
inline constexpr const char* kBroker = "https://broker.example.test";

inline fixture::ServerEnv serverEnv() {
  return {{"SLIDE_CONVERTER_INTERNAL_API_SECRET", kConverterSecret}, {"SLIDESHOW_MQTT_SERVER_URL", kBroker}};
}

// The world every slideshow suite shares, so that in-process code (the reaper) runs on the schema
// of the server, which it starts with the settings above.
class SlideshowWorld : public fixture::WorldTest<"slideshows"> {
 protected:
  // GoogleTest runs this once before the first test of the suite, so its tests share one server
  // process.
  static void SetUpTestSuite() { world().startServer(serverEnv()); }
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before Redis is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
  }
};

// The path is appended directly after the tenant's food bank id, so it must start with a slash.
inline HttpResponse staff(const fixture::World& w, const fixture::Tenant& t, std::string_view method,
                          const std::string& path, const fixture::Body& body = {}, fixture::Headers headers = {}) {
  return w.client(t.staff).call(method, fmt::format("/api/{}{}", t.fb, path), body, std::move(headers));
}

// A path segment with everything but unreserved characters percent-encoded.
inline std::string pathSegment(std::string_view raw) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, which bytes above
  // 127 would be as a signed char. A space becomes %20, and a two-byte UTF-8 letter becomes two
  // escapes.
  for (unsigned char ch : raw) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// ---- pictures ----
inline constexpr int kW = 3, kH = 2;
inline const unsigned char kPixels[kW * kH * 3] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0, 0, 255, 255, 10, 20, 30};
// Appends rather than assigns, because stb may deliver one picture over several calls.
inline void appendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<char*>(data), static_cast<size_t>(size));
}
// An unknown type matches no branch and yields an empty string.
inline std::string picture(std::string_view type) {
  std::string out;
  if (type == "png") stbi_write_png_to_func(appendBytes, &out, kW, kH, 3, kPixels, kW * 3);
  if (type == "bmp") stbi_write_bmp_to_func(appendBytes, &out, kW, kH, 3, kPixels);
  if (type == "jpeg") stbi_write_jpg_to_func(appendBytes, &out, kW, kH, 3, kPixels, 95);
  if (type == "gif") {
    // Two frames of 2x1 (red, blue), each behind a graphic control extension: an animation.
    const std::string frame = "!\xF9\x04\x00\x0a\x00\x00\x00,\x00\x00\x00\x00\x02\x00\x01\x00\x00\x02\x02\x44\x0a\x00"s;
    out = "GIF89a\x02\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\xff"s + frame + frame + ";";
  }
  return out;
}
struct Size {
  int w = 0, h = 0;
  bool operator==(const Size&) const = default;
};
// Bytes that stb does not recognise give 0 by 0, so a comparison with an expected size fails
// instead of reading unset values.
inline Size pictureSize(const std::string& bytes) {
  Size s;
  int c = 0;
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &s.w, &s.h,
                            &c) == 0) {
    return {};
  }
  return s;
}

// Nothing is escaped, so names must not hold quotes and the content must not contain the boundary.
// With no parts only the closing delimiter is returned.
inline std::string multipart(const std::string& boundary, const std::vector<std::array<std::string, 4>>& parts) {
  // Each part: field name, file name ("" for none), content type ("" for none), content.
  std::string body;
  for (const auto& [field, file, type, content] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
    if (!file.empty()) body += "; filename=\"" + file + "\"";
    body += "\r\n";
    if (!type.empty()) body += "Content-Type: " + type + "\r\n";
    body += "\r\n" + content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}
inline fixture::Headers formHeaders(const std::string& boundary) {
  return {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
}

// ---- object storage ----
inline std::optional<std::string> object(const std::string& key) {
  auto client = AWSHelpers::GetAWSS3Client();
  if (!client) return std::nullopt;
  auto obj = (*client)->GetObjectWithInfo(AWSHelpers::ApplicationBucket(), key);
  if (!obj) return std::nullopt;
  return obj->body;
}
// ASSERT needs a void function and leaves only this helper; the calling test runs on with a fatal
// failure recorded.
inline void putObject(const std::string& key, const std::string& bytes) {
  ASSERT_TRUE(AWSHelpers::UploadFileToS3(bytes, key));
}

// ---- the display relay channel ----
using testsupport::RelaySubscriber;

inline void publishRelay(const J& envelope) {
  ASSERT_TRUE(core::GetRedis()->Publish(core::kSlideshowRelayChannel, envelope.dump()));
}

// ---- the converter's side ----
inline HttpResponse converter(uint16_t apiPort, std::string_view method, const std::string& path,
                              const fixture::Body& body = {}, std::string secret = kConverterSecret) {
  return fixture::Client(apiPort).call(method, "/internal/slides" + path, body,
                                       {{"Authorization", "Bearer " + secret}});
}

// The range 0 to -1 covers the whole list. A failed command gives an empty vector, just as a
// missing key does.
inline std::vector<std::string> redisList(std::string_view key) {
  std::vector<std::string> out;
  auto r = core::GetRedis()->Do({"LRANGE", std::string(key), "0", "-1"});
  if (r) {
    for (const auto& e : r->elements) out.push_back(e.str);
  }
  return out;
}

}  // namespace slidetest
