#pragma once
// The steps this subsystem's route groups put before their handlers.
namespace http {
class Context;
}

namespace donations {

void checkPermissionDonations(http::Context& c);

}  // namespace donations
