#include "shifts/anonymous_volunteers.h"

namespace shifts {

// Anonymous volunteers arrive with the volunteers-and-shifts work; until then there is none to link.
void linkAnonymousVolunteerOnInviteAccept(const logging::Context&, const accounts::VolunteerInvite&, int64_t) {}

}  // namespace shifts
