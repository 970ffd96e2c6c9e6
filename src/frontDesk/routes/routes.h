#pragma once
// The front desk's routes: staff routes under /api/:fbID/appointments and the client ordering
// site's routes in the internal group /internal/appointments.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"

namespace core {
struct RouteGroups;
struct InternalRouteGroups;
}  // namespace core

namespace frontDesk {

void RegisterRoutes(core::RouteGroups& g);
void RegisterInternalRoutes(core::InternalRouteGroups& g);

// ---- Guests ----------------------------------------------------------------------------------
struct guestScope {
  int64_t FBID = 0;
  foodbanks::FoodBank FB;
};
base::Result<int64_t> parsePositiveInt(std::string_view text);
std::optional<int64_t> guestFBIDFromQuery(http::Context& c);
bool looksLikeEmail(std::string_view address);
std::optional<guestScope> resolveGuestScope(http::Context& c, int64_t fbID);

void unlockGuestVerification_HTTP(http::Context& c);
void getGuestAppointmentConfig_HTTP(http::Context& c);
void sendGuestCode_HTTP(http::Context& c);
void verifyGuestCode_HTTP(http::Context& c);
void getGuestSlots_HTTP(http::Context& c);
void createGuestBooking_HTTP(http::Context& c);

// ---- Manage links and the e-mail lookup --------------------------------------------------------
void validateInternalMagicLink_HTTP(http::Context& c);
void cancelInternalMagicLink_HTTP(http::Context& c);
void rescheduleInternalMagicLink_HTTP(http::Context& c);
void slotsInternalMagicLink_HTTP(http::Context& c);
void lookupInternalMagicLink_HTTP(http::Context& c);

}  // namespace frontDesk
