// A food bank's coordinates come from its address text, through the replaceable lookup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/geocoding.h"
#include "foodbanks/foodbank.h"
#include "support/fake_http_server.h"

namespace {

using testsupport::FakeHttpServer;
using testsupport::FakeRequest;
using testsupport::FakeResponse;

// The fake service places only the exact text "12 Main St, Springfield 62701". A different
// separator or order of the parts gets ZERO_RESULTS, and the test ends at its first assertion.
TEST(CalculateCords, GeocodesAddressCityAndPostalCode) {
  FakeHttpServer service([](const FakeRequest& r) {
    if (r.query("address") != "12 Main St, Springfield 62701") return FakeResponse{.body = R"({"status":"ZERO_RESULTS"})"};
    return FakeResponse{.body = R"({"status":"OK","results":[{"geometry":{"location":{"lat":39.8,"lng":-89.6}}}]})"};
  });
  ::setenv("GoogleAPI", "fb-key", 1);
  ::setenv("FB_GEOCODING_URL", service.url().c_str(), 1);
  // Both variables are set before the reset, so that the lookup below works with this key and this
  // URL.
  core::ResetMapsClientForTest();

  const foodbanks::FoodBank fb{.ID = 1, .Address = "12 Main St", .City = "Springfield", .PostalCode = "62701"};
  auto ll = fb.calculateCords();
  ASSERT_TRUE(ll) << ll.error().message;
  EXPECT_DOUBLE_EQ(ll->Lat, 39.8);
  EXPECT_DOUBLE_EQ(ll->Lng, -89.6);
  // One calculation costs one request. This must be an ASSERT because the next line indexes the
  // list.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].query("key"), "fb-key");

  core::ResetMapsClientForTest();
  ::unsetenv("GoogleAPI");
  ::unsetenv("FB_GEOCODING_URL");
}

// Callers can put another lookup in place; its errors come back unchanged.
TEST(CalculateCords, UsesTheReplaceableLookup) {
  // Static, so the lambda can write to it without a capture.
  static std::string seen;
  const auto saved = core::latLngLookup;
  core::latLngLookup = [](std::string_view address) -> base::Result<core::LatLng> {
    seen = std::string(address);
    return base::Fail(core::addressNotFoundError);
  };
  const foodbanks::FoodBank fb{.Address = "1 Elm Rd", .City = "Shelbyville", .PostalCode = "K1A 0B1"};
  auto ll = fb.calculateCords();
  // Put back before the first assertion that can leave the test, or a failure would hand the stub
  // to later tests.
  core::latLngLookup = saved;
  ASSERT_FALSE(ll);
  EXPECT_EQ(ll.error(), core::addressNotFoundError);
  EXPECT_EQ(seen, "1 Elm Rd, Shelbyville K1A 0B1");
}

}  // namespace
