#pragma once
// The steps this subsystem's route groups put before their handlers.
namespace http {
class Context;
}

namespace shifts {

void checkPermissionManageAnonymousVolunteers(http::Context& c);

}  // namespace shifts
