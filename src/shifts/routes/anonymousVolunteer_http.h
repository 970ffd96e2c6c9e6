#pragma once
// The staff routes of anonymous volunteers under /api/:fbID/anonymous-volunteers: the records,
// their shifts and hours, and the upgrade into a profile.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace http {
class Context;
}

namespace shifts {

struct AnonymousVolunteer;

// The path's anonID when it is a positive decimal integer; otherwise answers 400 with an empty body.
std::optional<int64_t> getAnonIDFromRequest(http::Context& c);

void listAnonymousVolunteers_HTTP(http::Context& c);
void createAnonymousVolunteer_HTTP(http::Context& c);
void getAnonymousVolunteer_HTTP(http::Context& c);
void updateAnonymousVolunteer_HTTP(http::Context& c);
void setAnonymousVolunteerActive_HTTP(http::Context& c);
void resendAnonymousVolunteerConsent_HTTP(http::Context& c);

void assignAnonymousVolunteerToShift_HTTP(http::Context& c);
void removeAnonymousVolunteerFromShift_HTTP(http::Context& c);
void setAnonymousVolunteerShiftHours_HTTP(http::Context& c);

void upgradeAnonymousVolunteer_HTTP(http::Context& c);

}  // namespace shifts
