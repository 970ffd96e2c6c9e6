#pragma once
// The steps this subsystem's route groups put before their handlers.
namespace http {
class Context;
}

namespace donations {

void checkPermissionDonations(http::Context& c);
void checkPermissionManageDonationSettings(http::Context& c);
// Record lookups of the ":donarID", ":typeID" and ":donationID" routes.
void ensureDonarBelongsToFB_HTTP(http::Context& c);
void ensureDonationTypeBelongsToFB_HTTP(http::Context& c);
void ensureDonationBelongsToFB_HTTP(http::Context& c);

}  // namespace donations
