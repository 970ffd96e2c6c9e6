#pragma once
// Address to latitude and longitude through the geocoding service (key: GoogleAPI; endpoint:
// FB_GEOCODING_URL). libcurl stays in the .cpp.
#include <string>
#include <string_view>

#include "base/error.h"

namespace core {

inline const base::Error addressNotFoundError{"address not found", "geocoding.not_found"};

struct LatLng {
  double Lat = 0;
  double Lng = 0;
};

// The geocoding client: the key and the endpoint, fixed when it is made.
class MapsClient {
 public:
  MapsClient(std::string apiKey, std::string endpoint);
  // The location of the first result; addressNotFoundError when there is none. A refusal of the
  // service ("REQUEST_DENIED", "OVER_QUERY_LIMIT", ...) is an error naming its status.
  base::Result<LatLng> GeocodeFirst(std::string_view address) const;

 private:
  std::string apiKey_;  // never logged: it travels in the query string
  std::string endpoint_;
};

// The process's client, made on first use; fails while GoogleAPI is empty.
base::Result<const MapsClient*> getMapsClient();
// Tests only: forget the client so that the next call reads the settings again.
void ResetMapsClientForTest();

base::Result<LatLng> getLatLngFromString(std::string_view address);

// The address lookup behind calculateCords; replaceable so that callers can be tested without the
// service. It is getLatLngFromString.
using LatLngLookupFunc = base::Result<LatLng> (*)(std::string_view address);
extern LatLngLookupFunc latLngLookup;

}  // namespace core
