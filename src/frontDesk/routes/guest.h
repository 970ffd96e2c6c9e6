#pragma once
// The internal appointments API for guests (codes, sessions, slots, one booking per session) and
// for manage-link holders (their appointments, cancel, reschedule, slots, the e-mail lookup), and
// the desk's unlock of a guest address.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"

namespace frontDesk {

// /api/:fbID/appointments, behind the feature gate.
void registerGuestUnlockRoutes(http::RouterGroup& appointments);
// /internal/appointments, behind requiresClientOrderInternalSecret; after the member routes.
void registerMagicRoutes(http::RouterGroup& internalAppointments);
void registerGuestRoutes(http::RouterGroup& internalAppointments);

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
