#include "foodbanks/geocoding.h"

namespace foodbanks {

void calculateAllFBLatLng(bool) {}

}  // namespace foodbanks
