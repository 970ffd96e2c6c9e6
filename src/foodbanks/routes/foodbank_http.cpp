// Creating a food bank, finding food banks near a point, and changing a food bank's time zone.
#include <algorithm>
#include <cctype>

#include <date/tz.h>
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/permission_setup.h"
#include "accounts/records/volunteer.h"
#include "core/countries.h"
#include "core/request_params.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/routes/routes.h"
#include "http/http.h"
#include "messaging/emails.h"

namespace foodbanks {

namespace {

constexpr double kDefaultClosestDistanceKm = 50;
constexpr double kMaxClosestDistanceKm = 200;

bool isAtext(unsigned char ch) {
  return std::isalnum(ch) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(ch)) != std::string_view::npos ||
         ch >= 0x80;
}

bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!isAtext(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

bool isQuotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\') {
      if (++i + 1 >= s.size()) return false;
    } else if (s[i] == '"') {
      return false;
    }
  }
  return true;
}

base::Status parseAddrSpec(std::string_view s) {
  const auto at = s.rfind('@');
  if (at == std::string_view::npos) return base::Fail("mail: missing '@' or angle-addr");
  const auto local = s.substr(0, at);
  const auto domain = s.substr(at + 1);
  if (!isDotAtom(local) && !isQuotedString(local)) return base::Fail("mail: invalid string");
  const bool literal = domain.size() > 2 && domain.front() == '[' && domain.back() == ']';
  if (!literal && !isDotAtom(domain)) return base::Fail("mail: invalid domain");
  return {};
}

}  // namespace

// One address of the Internet message format: an addr-spec, or a display name with the address in
// angle brackets.
base::Status parseSingleEmailAddress(std::string_view text) {
  auto s = core::trimSpace(text);
  if (s.empty()) return base::Fail("mail: no address");
  if (s.back() == '>') {
    const auto open = s.rfind('<');
    if (open == std::string_view::npos) return base::Fail("mail: unclosed angle-addr");
    const auto name = core::trimSpace(s.substr(0, open));
    if (name.find_first_of("<>@,;:") != std::string_view::npos && !isQuotedString(name)) {
      return base::Fail("mail: invalid display name");
    }
    return parseAddrSpec(s.substr(open + 1, s.size() - open - 2));
  }
  if (s.find_first_of(" \t<>,;") != std::string_view::npos && !isQuotedString(s.substr(0, s.rfind('@')))) {
    return base::Fail("mail: expected single address");
  }
  return parseAddrSpec(s);
}

base::Status verifyNewFoodbankIsValid(FoodBank& fb) {
  if (fb.Address.empty()) return base::Fail("address can not be empty");
  if (fb.City.empty()) return base::Fail("city can not be empty");
  if (fb.Email.empty()) return base::Fail("email can not be empty");
  if (auto st = parseSingleEmailAddress(fb.Email); !st) {
    logging::Plain().Print(fmt::format("Failed to parse foodbanks email. Error {}\n", st.error().message));
    return base::Fail("email must be valid");
  }
  if (fb.Name.empty()) return base::Fail("name can not be empty");
  if (fb.PostalCode.empty()) return base::Fail("postalcode can not be empty");
  if (fb.KgPerMeal < 0) return base::Fail("kg_per_meal must be greater than 0");
  if (fb.KgPerMeal == 0) fb.KgPerMeal = kDefaultKgPerMeal;
  if (auto st = fb.updateLatLngFromAddress(); !st) {
    if (st.error().kind == core::addressNotFoundError.kind) return base::Fail("address not found");
    return base::Fail("failed to very foodbank address");
  }
  auto names = core::verifyFoodbankCountryAndProvince(fb.CountryID, fb.ProvinceID);
  if (!names.status) {
    const auto& err = names.status.error();
    if (err.kind == core::ErrCountryNotSupported.kind || err.kind == core::ErrProvinceDoesNotBelongToCountry.kind) {
      return base::Fail(err.message);
    }
    logging::Plain().Print(fmt::format("Error checking country and province. Error {}\n", err.message));
    return base::Fail("error checking country and province");
  }
  fb.ID = 0;
  fb.Province = names.provinceName;
  if (auto zone = fb.GetTimezone(); !zone) {
    logging::Plain().Print(fmt::format("Timezone is invalid. Error {}\n", zone.error().message));
    return base::Fail("timezone is not valid");
  }
  return {};
}

void handleCreateFoodbank_HTTP(http::Context& c) {
  auto fb = c.BindJSON<FoodBank>();
  if (!fb) {
    logging::Error(c.Ctx(), "Error binding foodbank json", "error", fb.error());
    c.AbortWithStatus(400);
    return;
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
    logging::Error(c.Ctx(), "Error starting transaction", "error", tx.error());
    c.AbortWithStatus(503);
    return;
  }
  // Every failure below returns with the transaction still open, and dropping it rolls back: no
  // part of the new food bank remains.
  auto fail = [&c](std::string_view message, const base::Error& err, int status = 500) {
    logging::Error(c.Ctx(), message, "error", err);
    c.AbortWithStatus(status);
  };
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
  if (auto st = accounts::UpgradeVolunteerToAdminPermission(*fb, creator->ID, &*tx); !st) {
    return fail("Error getting admin group", st.error());
  }
  if (auto st = tx->Commit(); !st) return fail("Error committing transaction to create foodbank", st.error(), 503);

  if (auto st = messaging::sendFoodbankCreatedEmail(*fb, *creator); !st) {
    logging::Error(c.Ctx(), "Error sending foodbank created email, still returning ok", "error", st.error());
  }
  c.Status(204);
}

void getClosestFoodbanks_HTTP(http::Context& c) {
  auto lat = core::getQueryStrAsFloat(c, "lat");
  if (!lat) {
    logging::Error(c.Ctx(), "Error parsing lat query arg", "error", lat.error());
    c.AbortWithStatus(400);
    return;
  }
  auto lng = core::getQueryStrAsFloat(c, "lng");
  if (!lng) {
    logging::Error(c.Ctx(), "Error parsing lng query arg", "error", lng.error());
    c.AbortWithStatus(400);
    return;
  }
  if (!lat->present || !lng->present) {
    logging::Info(c.Ctx(), "lat or lng query arg missing", "lat_present", lat->present, "lng_present", lng->present);
    c.AbortWithStatus(400);
    return;
  }
  double maxDistance = kDefaultClosestDistanceKm;
  if (auto d = core::getQueryStrAsFloat(c, "maxDistance"); !d) {
    logging::Warn(c.Ctx(), "Error getting distance query arg", "error", d.error());
  } else if (d->present) {
    maxDistance = std::min(d->value, kMaxClosestDistanceKm);
  }
  auto banks = getAllFoodbanks_DB(/*activeOnly=*/true);
  if (!banks) {
    logging::Error(c.Ctx(), "Error getting all foodbanks", "error", banks.error());
    c.AbortWithStatus(500);
    return;
  }
  c.JSON(200, nlohmann::ordered_json(getFoodbanksWithinDistance(*banks, lat->value, lng->value, maxDistance)));
}

void handleUpdateFoodbankTimezone_HTTP(http::Context& c) {
  auto fb = getRequestFoodbank(c, getFBIDFromRequest(c));
  if (!fb) {
    logging::Error(c.Ctx(), "Error getting foodbank to update timezone", "error", fb.error());
    c.AbortWithStatus(500);
    return;
  }
  const std::string zone = c.Query("timezone").value_or("UTC");
  FoodBank probe;
  probe.TimeZone = zone;
  if (!probe.GetTimezone()) {
    logging::Info(c.Ctx(), "Timezone is not valid", "timezone", zone);
    c.AbortWithStatus(400);
    return;
  }
  fb->TimeZone = zone;
  if (auto st = fb->UpdateInDB(); !st) {
    logging::Error(c.Ctx(), "Error updating timezone in DB", "error", st.error());
    c.AbortWithStatus(500);
    return;
  }
  c.Status(204);
}

void handleGetFoodbankByID_HTTP(http::Context& c) {
  auto fb = getRequestFoodbank(c, getFBIDFromRequest(c));
  if (!fb) {
    logging::Error(c.Ctx(), "Error getting fb by id", "error", fb.error());
    c.AbortWithStatus(500);
    return;
  }
  c.JSON(200, *fb);
}

}  // namespace foodbanks
