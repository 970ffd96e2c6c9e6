/*
 * Runs the checks that stand between the router and the donation handlers: permission gates and
 * record lookups. A lookup parses its path parameter, queries the database for the request's
 * foodbank, and then either aborts or stores what it found in the request context for later steps.
 * The foodbank must therefore be selected before these steps run.
 */
#include "donations/routes/route_steps.h"

#include "accounts/permission_check.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "database/database.h"
#include "donations/donations.h"
#include "donations/routes/routes.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace donations {

void checkPermissionDonations(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_HANDLE_DONATIONS); }

void checkPermissionManageDonationSettings(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_DONATION_SETTINGS);
}

// The query takes the foodbank as well as the id, so a donor outside it is reported as a plain
// 404, logged as a warning. Other database errors are a 500.
void ensureDonarBelongsToFB_HTTP(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "donarID");
  if (!id) return core::AbortLogged(c, 400, "Donar ID is not valid", "error", id.error());
  auto d = getDonarForFoodbank_DB(core::RequestFoodbankID(c), *id);
  if (!d) {
    if (d.error().Is(database::ErrNoRows.kind)) {
      return core::AbortLogged(c, 404, logging::Level::Warn, "Donar not found for foodbank", "donarID", *id);
    }
    return core::AbortLogged(c, 500, "Error loading donar", "error", d.error(), "donarID", *id);
  }
  // Set only on success. Later steps can take the loaded donor from the context without a second
  // query.
  c.Set("donarID", *id);
  c.Set("donarObject", *d);
}

// Works like the donor lookup, with its own context keys.
void ensureDonationTypeBelongsToFB_HTTP(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "typeID");
  if (!id) return core::AbortLogged(c, 400, "Donation type ID is not valid", "error", id.error());
  auto t = getDonationTypeForFoodbank_DB(core::RequestFoodbankID(c), *id);
  if (!t) {
    if (t.error().Is(database::ErrNoRows.kind)) {
      return core::AbortLogged(c, 404, logging::Level::Warn, "Donation type not found for foodbank", "typeID", *id);
    }
    return core::AbortLogged(c, 500, "Error loading donation type", "error", t.error(), "typeID", *id);
  }
  c.Set("donationTypeID", *id);
  c.Set("donationTypeObject", *t);
}

// Unlike the other two lookups, this one fetches the owning foodbank by donation id and compares
// it here. An unknown donation and one of another foodbank both answer 401.
void ensureDonationBelongsToFB_HTTP(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "donationID");
  if (!id) return core::AbortLogged(c, 400, "Donation ID is not valid", "error", id.error());
  auto fbID = getFoodbankIDForDonation(*id);
  if (!fbID) {
    if (fbID.error().Is(database::ErrNoRows.kind)) {
      return core::AbortLogged(c, 401, "Error getting donation ID", "error", fbID.error(), "donationID", *id);
    }
    return core::AbortLogged(c, 500, "Error getting donation ID", "error", fbID.error(), "donationID", *id);
  }
  const int64_t requestFB = core::RequestFoodbankID(c);
  if (*fbID != requestFB) {
    return core::AbortLogged(c, 401, "Donation's fbID does not match requesters fbID", "donationFBID", *fbID,
                             "requestFBID", requestFB);
  }
  // Only the id is stored; the donation itself has not been loaded, so a handler has to read it.
  c.Set("donationID", *id);
}

}  // namespace donations
