#pragma once
// Anonymous volunteers kept by staff, as far as the accounts layer reaches them.
#include <cstdint>

#include "observability/logging/logging.h"

namespace accounts {
struct VolunteerInvite;
}

namespace shifts {

// After an invitation was accepted: folds the one linkable anonymous volunteer of the invitation's
// food bank with the invited address into the account. Never fails the caller; failures are logged.
void linkAnonymousVolunteerOnInviteAccept(const logging::Context& ctx, const accounts::VolunteerInvite& invite,
                                          int64_t volunteerID);

}  // namespace shifts
