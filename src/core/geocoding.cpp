/*
 * Looks up coordinates for an address with one GET request and reads them from the JSON answer.
 * getLatLngFromString fetches the shared client from getMapsClient and calls GeocodeFirst on it.
 * The client is made once under a mutex, so later changes to the environment have no effect until
 * it is reset. Failures come back as error values, with "not found" kept apart from a refusal or
 * an unreadable answer.
 */
#include "core/geocoding.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/outbound_http.h"

namespace core {
namespace {

constexpr const char* kAPIKeyVar = "GoogleAPI";
constexpr std::string_view kDefaultGeocodingURL = "https://maps.googleapis.com/maps/api/geocode/json";

std::mutex gClientMu;
std::unique_ptr<MapsClient> gClient;

// Unset and empty variables both give an empty string, so callers need only one test.
std::string geocodingSetting(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string{} : std::string{v};
}

// Percent-encoding of a query value (RFC 3986 unreserved characters stay as they are).
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three times the size is the worst case, since one byte becomes at most "%XX".
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high half of the byte comes first: a space (0x20) becomes "%20". Characters beyond
      // ASCII are encoded byte by byte. The unsigned type keeps the shifted index within 0 to 15.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace

// A plain pointer without a lock: replace it only while no other thread is looking up an address.
LatLngLookupFunc latLngLookup = &getLatLngFromString;

MapsClient::MapsClient(std::string apiKey, std::string endpoint)
    : apiKey_(std::move(apiKey)), endpoint_(std::move(endpoint)) {}

base::Result<LatLng> MapsClient::GeocodeFirst(std::string_view address) const {
  // An endpoint that already has a query is extended with "&" instead of starting a second one.
  const char sep = endpoint_.find('?') == std::string::npos ? '?' : '&';
  OutboundRequest req{.method = "GET",
                      .url = fmt::format("{}{}address={}&key={}", endpoint_, sep, queryEscape(address),
                                         queryEscape(apiKey_))};
  auto res = DoOutboundRequest(req);
  if (!res) return base::Fail(res.error().Wrap("maps: "));
  if (res->status != 200) {
    return base::Fail(fmt::format("maps: the service answered status {}", res->status), "geocoding",
                      static_cast<int>(res->status));
  }
  // parse, value, at and get throw on malformed JSON, missing keys or wrong types; the catch below
  // turns these into an error value.
  try {
    const auto j = nlohmann::ordered_json::parse(res->body);
    const std::string status = j.value("status", std::string());
    // Tested before the general status check so that callers can recognise an unknown address by
    // its error kind.
    if (status == "ZERO_RESULTS") return base::Fail(addressNotFoundError);
    if (status != "OK") {
      const std::string message = j.value("error_message", std::string());
      return base::Fail(message.empty() ? fmt::format("maps: {}", status) : fmt::format("maps: {} - {}", status, message),
                        "geocoding");
    }
    const auto results = j.find("results");
    if (results == j.end() || !results->is_array() || results->empty()) return base::Fail(addressNotFoundError);
    // at throws when a key is missing, so an incomplete result becomes an error instead of the
    // coordinates 0, 0.
    const auto& location = results->front().at("geometry").at("location");
    return LatLng{.Lat = location.at("lat").get<double>(), .Lng = location.at("lng").get<double>()};
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("maps: unreadable answer: {}", e.what()), "geocoding");
  }
}

base::Result<const MapsClient*> getMapsClient() {
  // Held across both the test and the creation, so two first calls cannot each make a client.
  std::lock_guard lock(gClientMu);
  if (!gClient) {
    std::string key = geocodingSetting(kAPIKeyVar);
    // Nothing is stored on this path, so the next call reads the variable again.
    if (key.empty()) return base::Fail(fmt::format("api key env var ({}) not set", kAPIKeyVar), "geocoding");
    std::string endpoint = geocodingSetting("FB_GEOCODING_URL");
    if (endpoint.empty()) endpoint = kDefaultGeocodingURL;
    gClient = std::make_unique<MapsClient>(std::move(key), std::move(endpoint));
  }
  // gClient keeps ownership; the pointer is valid until ResetMapsClientForTest destroys the
  // client.
  return gClient.get();
}

void ResetMapsClientForTest() {
  std::lock_guard lock(gClientMu);
  gClient.reset();
}

base::Result<LatLng> getLatLngFromString(std::string_view address) {
  auto client = getMapsClient();
  if (!client) return base::Fail(client.error());
  // The mutex was released when getMapsClient returned, so a slow request does not hold up other
  // lookups.
  return (*client)->GeocodeFirst(address);
}

}  // namespace core
