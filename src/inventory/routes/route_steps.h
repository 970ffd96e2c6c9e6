#pragma once
// The steps this subsystem's route groups put before their handlers.
namespace http {
class Context;
}

namespace inventory {

void checkPermissionViewScales(http::Context& c);
void checkPermissionManageItemGroups(http::Context& c);

}  // namespace inventory
