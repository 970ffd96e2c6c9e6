#pragma once
// Turning an anonymous volunteer into an account by invitation: the invitation through the
// accounts layer's operations, and the step run after any invitation was accepted, which moves the
// matching record's history to the new account.
#include <cstdint>

#include "base/error.h"
#include "observability/logging/logging.h"

namespace accounts {
struct VolunteerInvite;
struct Volunteer;
}  // namespace accounts

namespace shifts {

struct AnonymousVolunteer;

// The number of invitations written or renewed (1 for the one address).
base::Result<int64_t> createVolunteerInviteForAnonymous(const logging::Context& ctx, const AnonymousVolunteer& a,
                                                        const accounts::Volunteer& actor, int64_t fbID);

// Folds the one linkable anonymous volunteer of the invitation's food bank with the invited address
// into the account. Never fails the caller; failures are logged.
void linkAnonymousVolunteerOnInviteAccept(const logging::Context& ctx, const accounts::VolunteerInvite& invite,
                                          int64_t volunteerID);

}  // namespace shifts
