#pragma once
// Packing an online order or staff reorder: start, read, record what was packed, abandon, and the
// packing checkout that turns the cart into an order with the packed lines as given.
#include "http/http.h"

namespace orders {

// The cart gate of every route on one cart, before its permission: the cart (rebuilt from the
// mirror when its key expired) must be an online order or a staff reorder.
void EnsureCartExistsAndRequiresPackingList_HTTP(http::Context& c);

// Permissions 61, 63, 64 and 65 (62 is the pack list's, pack_list.h).
void CheckPermissionCreatePackingList(http::Context& c);
void CheckPermissionUpdatePackingList(http::Context& c);
void CheckPermissionDeletePackingList(http::Context& c);
void CheckPermissionCheckoutPackingList(http::Context& c);

void CreateNewPackingList_HTTP(http::Context& c);
void GetPackingList_HTTP(http::Context& c);
void UpdatePackingList_HTTP(http::Context& c);
void DeletePackingList_HTTP(http::Context& c);
void CheckoutPackingList_HTTP(http::Context& c);

}  // namespace orders
