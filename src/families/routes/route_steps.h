#pragma once
// The steps this subsystem's route groups put before their handlers.
namespace http {
class Context;
}

namespace families {

void checkPermissionManageLimitRules(http::Context& c);
void CheckPermissionManageFamilyGroups(http::Context& c);

}  // namespace families
