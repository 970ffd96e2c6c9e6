/*
 * Declares the steps that RegisterRoutes strings into chains: checks that stand before a handler,
 * and the handlers themselves. All of them share one signature, so a check and a handler can be
 * listed side by side in a route. As they return void, a refusal cannot be told by a return value.
 */
#pragma once
// The routes of tag definitions, of tags on orders and on households, backfill and rescan.
#include "http/http.h"

namespace tags {

void checkPermissionManageOrderTags(http::Context& c);
void checkPermissionApplyOrderTags(http::Context& c);
void checkPermissionReadOrderTags(http::Context& c);
void checkPermissionReadFamilyTags(http::Context& c);
void checkPermissionApplyFamilyTags(http::Context& c);
void checkPermissionManageFamilyTags(http::Context& c);
void ensureTagBelongsToFoodbank(http::Context& c);
void ensureOrderTagBelongsToFoodbank(http::Context& c);

void getTags_HTTP(http::Context& c);
void createTag_HTTP(http::Context& c);
void updateTag_HTTP(http::Context& c);
void deleteTag_HTTP(http::Context& c);
void getOrderTags_HTTP(http::Context& c);
void createOrderTag_HTTP(http::Context& c);
void updateOrderTag_HTTP(http::Context& c);
void deleteOrderTag_HTTP(http::Context& c);

void applyTagToOrder_HTTP(http::Context& c);
void removeTagFromOrder_HTTP(http::Context& c);
void backfillOrderTag_HTTP(http::Context& c);

void getFamilyTags_HTTP(http::Context& c);
void applyTagToFamily_HTTP(http::Context& c);
void removeTagFromFamily_HTTP(http::Context& c);
void getFamilySuppressions_HTTP(http::Context& c);
void unsuppressFamilyTag_HTTP(http::Context& c);
// Registered under /tags/:tagID behind ensureTagBelongsToFoodbank, not in the family group.
void rescanFamilyTag_HTTP(http::Context& c);

}  // namespace tags
