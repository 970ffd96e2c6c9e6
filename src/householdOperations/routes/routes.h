#pragma once
namespace core {
struct RouteGroups;
}

namespace householdOperations {

// The pre-save duplicate check and the duplicate review routes.
void RegisterRoutes(core::RouteGroups& g);

}  // namespace householdOperations
