#pragma once
// The staff pack list.
#include "http/http.h"

namespace orders {

// Permission 62 "View Packing Lists".
void CheckPermissionGetPackingList(http::Context& c);
void GetPackList_HTTP(http::Context& c);

}  // namespace orders
