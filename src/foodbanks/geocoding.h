#pragma once

namespace foodbanks {

// Geocodes the food banks that have no coordinates yet.
void calculateAllFBLatLng(bool activeOnly);

}  // namespace foodbanks
