// Creating a food bank, finding food banks near a point, and changing a food bank's time zone.
#include <algorithm>
#include <cctype>

#include <date/tz.h>
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/permission_setup.h"
#include "accounts/records/volunteer.h"
#include "core/abort.h"
#include "core/countries.h"
#include "core/email_address.h"
#include "core/request_params.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/routes/routes.h"
#include "http/http.h"
#include "messaging/emails.h"

namespace foodbanks {

namespace {

// Used when the request gives no maxDistance, or one that can't be parsed. A given value is cut to
// the limit below, so 30 stays 30 and 500 becomes 200.
constexpr double kDefaultClosestDistanceKm = 50;
constexpr double kMaxClosestDistanceKm = 200;

}  // namespace

// Checks run in order and the first failure is returned, with the plain field checks ahead of the
// address lookup. The object is also completed on the way: the default meal weight, the
// coordinates, a cleared ID and the province name are all written into fb, so the caller must save
// this same object. The returned messages go into the 400 reply, which is why lookup details are
// logged or replaced here.
base::Status verifyNewFoodbankIsValid(FoodBank& fb) {
  if (fb.Address.empty()) return base::Fail("address can not be empty");
  if (fb.City.empty()) return base::Fail("city can not be empty");
  if (fb.Email.empty()) return base::Fail("email can not be empty");
  if (auto st = core::ParseEmailAddress(fb.Email); !st) {
    logging::Plain().Print(fmt::format("Failed to parse foodbanks email. Error {}\n", st.error().message));
    return base::Fail("email must be valid");
  }
  if (fb.Name.empty()) return base::Fail("name can not be empty");
  if (fb.PostalCode.empty()) return base::Fail("postalcode can not be empty");
  if (fb.KgPerMeal < 0) return base::Fail("kg_per_meal must be greater than 0");
  // Zero counts as "not chosen": -1 is refused above, 0 becomes kDefaultKgPerMeal, and 0.5 is
  // kept.
  if (fb.KgPerMeal == 0) fb.KgPerMeal = kDefaultKgPerMeal;
  if (auto st = fb.updateLatLngFromAddress(); !st) {
    // An unknown address is something the sender can correct, so it gets its own message; other
    // lookup failures share a general one.
    if (st.error().Is(core::addressNotFoundError.kind)) return base::Fail("address not found");
    return base::Fail("failed to very foodbank address");
  }
  auto names = core::verifyFoodbankCountryAndProvince(fb.CountryID, fb.ProvinceID);
  if (!names.status) {
    const auto& err = names.status.error();
    // These two kinds describe a wrong choice of country or province, so their text is passed on
    // as it is. Other kinds are logged and answered with a general message.
    if (err.Is(core::ErrCountryNotSupported.kind) || err.Is(core::ErrProvinceDoesNotBelongToCountry.kind)) {
      return base::Fail(err.message);
    }
    logging::Plain().Print(fmt::format("Error checking country and province. Error {}\n", err.message));
    return base::Fail("error checking country and province");
  }
  // Any ID already on the object is dropped, so the save that follows starts from 0.
  fb.ID = 0;
  // The name comes from the lookup by ProvinceID and replaces whatever was there, which keeps the
  // name and the ID in agreement.
  fb.Province = names.provinceName;
  // Only success matters here; the zone itself is thrown away and TimeZone stays as text.
  if (auto zone = fb.GetTimezone(); !zone) {
    logging::Plain().Print(fmt::format("Timezone is invalid. Error {}\n", zone.error().message));
    return base::Fail("timezone is not valid");
  }
  return {};
}

// Validation and the lookup of the creator come before the transaction, so it isn't held open
// during the address lookup. The saved row, first admin, permissions and groups then share one
// transaction, and the email waits for the commit.
void handleCreateFoodbank_HTTP(http::Context& c) {
  auto fb = c.BindJSON<FoodBank>();
  // A value over the limit is turned into a binding failure, so it leaves through the same 400
  // path below. Exactly kMaxKgPerMeal is accepted.
  if (fb && fb->KgPerMeal > kMaxKgPerMeal) {
    fb = base::Fail(fmt::format("kg_per_meal: must be at most {}", kMaxKgPerMeal), "json");
  }
  if (!fb) {
    return core::AbortLogged(c, 400, "Error binding foodbank json", "error", fb.error());
  }
  if (auto st = verifyNewFoodbankIsValid(*fb); !st) {
    logging::Error(c.Ctx(), "Foodbank is invalid", "error", st.error());
    c.AbortWithStatusJSON(400, NewFoodbankError(st.error()));
    return;
  }
  auto creator = accounts::getVolunteerObjectForRequst(c);
  if (!creator) return;

  auto tx = database::GetTx();
  if (!tx) {
    return core::AbortLogged(c, 503, "Error starting transaction", "error", tx.error());
  }
  // Every failure below returns with the transaction still open, and dropping it rolls back: no
  // part of the new food bank remains.
  auto fail = [&c](std::string_view message, const base::Error& err, int status = 500) {
    core::AbortLogged(c, status, message, "error", err);
  };
  // This has to be the first write: validation set the ID to 0, and the later steps need the ID of
  // the saved row.
  if (auto st = fb->saveNewFoodbankToDB(&*tx); !st) return fail("Failed to save FB to DB", st.error());
  if (auto st = fb->addNewAdmin(creator->ID, &*tx); !st) {
    return fail("Error signing up volunteer to foodbank", st.error());
  }
  if (auto st = accounts::CreateFoodbankPermissions(*fb, &*tx); !st) {
    return fail("Error creating fb permissions", st.error());
  }
  if (auto st = accounts::InstantiateAllTemplatesForNewFoodbank(fb->ID, *tx); !st) {
    return fail("Error creating template permission groups for new foodbank", st.error());
  }
  // Comes after the two steps that create the permissions and the template groups, and passes the
  // same transaction so that it can see their uncommitted rows.
  if (auto st = accounts::UpgradeVolunteerToAdminPermission(*fb, creator->ID, &*tx); !st) {
    return fail("Error getting admin group", st.error());
  }
  // A failed commit answers 503, like a transaction that can't be started; the writes in between
  // use the default 500.
  if (auto st = tx->Commit(); !st) return fail("Error committing transaction to create foodbank", st.error(), 503);

  // Sent only after the commit, so no mail announces a food bank that was rolled back. By now the
  // food bank exists, so a mail failure is logged and the reply stays 204.
  if (auto st = messaging::sendFoodbankCreatedEmail(*fb, *creator); !st) {
    logging::Error(c.Ctx(), "Error sending foodbank created email, still returning ok", "error", st.error());
  }
  c.Status(204);
}

void getClosestFoodbanks_HTTP(http::Context& c) {
  auto lat = core::getQueryStrAsFloat(c, "lat");
  if (!lat) {
    return core::AbortLogged(c, 400, "Error parsing lat query arg", "error", lat.error());
  }
  auto lng = core::getQueryStrAsFloat(c, "lng");
  if (!lng) {
    return core::AbortLogged(c, 400, "Error parsing lng query arg", "error", lng.error());
  }
  // Presence is tested rather than the value, because 0 is a real latitude and longitude.
  if (!lat->present || !lng->present) {
    return core::AbortLogged(c, 400, logging::Level::Info, "lat or lng query arg missing", "lat_present", lat->present,
                             "lng_present", lng->present);
  }
  double maxDistance = kDefaultClosestDistanceKm;
  // Unlike lat and lng, a malformed maxDistance doesn't refuse the request: it is logged and the
  // default radius stays in place.
  if (auto d = core::getQueryStrAsFloat(c, "maxDistance"); !d) {
    logging::Warn(c.Ctx(), "Error getting distance query arg", "error", d.error());
  } else if (d->present) {
    maxDistance = std::min(d->value, kMaxClosestDistanceKm);
  }
  // The active food banks are all loaded and the distance filter then runs in memory, so the cost
  // grows with their number and not with the radius.
  auto banks = getAllFoodbanks_DB(/*activeOnly=*/true);
  if (!banks) {
    return core::AbortLogged(c, 500, "Error getting all foodbanks", "error", banks.error());
  }
  c.JSON(200, nlohmann::ordered_json(getFoodbanksWithinDistance(*banks, lat->value, lng->value, maxDistance)));
}

void handleUpdateFoodbankTimezone_HTTP(http::Context& c) {
  auto fb = getRequestFoodbank(c, core::RequestFoodbankID(c));
  if (!fb) {
    return core::AbortLogged(c, 500, "Error getting foodbank to update timezone", "error", fb.error());
  }
  // A request without the parameter sets the zone to UTC rather than being refused.
  const std::string zone = c.Query("timezone").value_or("UTC");
  // A scratch object that carries just the zone name, so the name goes through the same
  // GetTimezone check as at creation while the real food bank is still unchanged.
  FoodBank probe;
  probe.TimeZone = zone;
  if (!probe.GetTimezone()) {
    return core::AbortLogged(c, 400, logging::Level::Info, "Timezone is not valid", "timezone", zone);
  }
  fb->TimeZone = zone;
  if (auto st = fb->UpdateInDB(); !st) {
    return core::AbortLogged(c, 500, "Error updating timezone in DB", "error", st.error());
  }
  c.Status(204);
}

void handleGetFoodbankByID_HTTP(http::Context& c) {
  auto fb = getRequestFoodbank(c, core::RequestFoodbankID(c));
  if (!fb) {
    return core::AbortLogged(c, 500, "Error getting fb by id", "error", fb.error());
  }
  c.JSON(200, *fb);
}

}  // namespace foodbanks
