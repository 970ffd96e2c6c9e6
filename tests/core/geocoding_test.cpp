// Geocoding through a fake geocoding service on loopback.
#include "core/geocoding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace {

using testsupport::FakeHttpServer;
using testsupport::FakeRequest;
using testsupport::FakeResponse;

// The maps client is kept between calls, and its settings come from environment variables. The
// fixture therefore drops the client before and after each test and clears both variables at the
// end, so neither a key nor the address of a stopped fake service reaches the next test.
class GeocodingTest : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetMapsClientForTest(); }
  void TearDown() override {
    ::unsetenv("GoogleAPI");
    ::unsetenv("FB_GEOCODING_URL");
    core::ResetMapsClientForTest();
  }
  // Must run before the client is first made, because a client that exists keeps its settings. The
  // service has to stay alive while requests are sent.
  void useService(const FakeHttpServer& s) {
    ::setenv("GoogleAPI", "test-key-1", 1);
    ::setenv("FB_GEOCODING_URL", (s.url() + "/maps/api/geocode/json").c_str(), 1);
  }
};

TEST_F(GeocodingTest, MissingKeyNamesTheVariable) {
  ::unsetenv("GoogleAPI");
  auto client = core::getMapsClient();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message, "api key env var (GoogleAPI) not set");
  // The lookup passes on the client's error unchanged.
  auto ll = core::getLatLngFromString("12 Main St, Springfield 62701");
  ASSERT_FALSE(ll);
  EXPECT_EQ(ll.error().message, "api key env var (GoogleAPI) not set");
}

TEST_F(GeocodingTest, AnswersOfTheService) {
  struct Case {
    std::string name;
    FakeResponse answer;
    // Without a location the row expects a failure whose message contains the error text.
    std::optional<core::LatLng> location;
    std::string error;  // text the error contains
  };
  // The first row has two results with different places; 39.78, -89.65 must come back, not 1, 2.
  // Failures come as a status inside the JSON and, in the last row, as HTTP 500.
  const std::vector<Case> cases = {
      {"first result",
       {.body = R"({"status":"OK","results":[{"geometry":{"location":{"lat":39.78,"lng":-89.65}}},)"
                R"({"geometry":{"location":{"lat":1,"lng":2}}}]})",
        .contentType = "application/json"},
       core::LatLng{39.78, -89.65},
       ""},
      {"no result", {.body = R"({"status":"ZERO_RESULTS","results":[]})"}, std::nullopt, "address not found"},
      {"key refused",
       {.body = R"({"status":"REQUEST_DENIED","error_message":"The provided API key is invalid.","results":[]})"},
       std::nullopt,
       "REQUEST_DENIED - The provided API key is invalid."},
      {"service failure", {.status = 500, .body = "oops"}, std::nullopt, "500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts its own service, and a client left from the row before would still call the
    // old one.
    core::ResetMapsClientForTest();
    FakeHttpServer service([&](const FakeRequest&) { return c.answer; });
    useService(service);
    auto ll = core::getLatLngFromString("12 Main St, Springfield 62701");

    const auto requests = service.requests();
    // One lookup sends exactly one request, also when the service fails. Fatal, because the first
    // request is read next.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path(), "/maps/api/geocode/json");
    EXPECT_EQ(requests[0].query("address"), "12 Main St, Springfield 62701");
    EXPECT_EQ(requests[0].query("key"), "test-key-1");
    if (c.location) {
      ASSERT_TRUE(ll) << ll.error().message;
      EXPECT_DOUBLE_EQ(ll->Lat, c.location->Lat);
      EXPECT_DOUBLE_EQ(ll->Lng, c.location->Lng);
    } else {
      ASSERT_FALSE(ll);
      EXPECT_NE(ll.error().message.find(c.error), std::string::npos) << ll.error().message;
      EXPECT_EQ(ll.error().message.find("test-key-1"), std::string::npos) << "the key stays out of errors";
    }
  }
  // No result at all is the named error callers compare with.
  core::ResetMapsClientForTest();
  // Here the results key is absent altogether, unlike the empty array in the table.
  FakeHttpServer empty([](const FakeRequest&) { return FakeResponse{.body = R"({"status":"ZERO_RESULTS"})"}; });
  useService(empty);
  auto ll = core::getLatLngFromString("nowhere");
  ASSERT_FALSE(ll);
  // Compares the error itself, where the table searches its text.
  EXPECT_EQ(ll.error(), core::addressNotFoundError);
}

TEST_F(GeocodingTest, ClientIsMadeOnceWithTheFirstSettings) {
  FakeHttpServer service([](const FakeRequest&) {
    return FakeResponse{.body = R"({"status":"OK","results":[{"geometry":{"location":{"lat":1,"lng":2}}}]})"};
  });
  useService(service);
  auto first = core::getMapsClient();
  ASSERT_TRUE(first);
  ::setenv("GoogleAPI", "other-key", 1);
  // GoogleAPI has changed by now, but the client made earlier comes back.
  auto second = core::getMapsClient();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  ASSERT_TRUE(core::getLatLngFromString("x"));
  // The key that reached the service shows which settings were used: the first ones.
  EXPECT_EQ(service.requests().at(0).query("key"), "test-key-1");
}

}  // namespace
