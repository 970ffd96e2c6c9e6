#pragma once
// The volunteer's token rows that other account operations need to clear.
#include "base/error.h"

namespace accounts {

struct Volunteer;

// Clears the remember-me token, then the session token; a token id not set is nothing to do.
base::Status InvalidateMFARememberMe(Volunteer& v);
base::Status InvalidateSession(Volunteer& v);
base::Status InvalidateTokens(Volunteer& v);

}  // namespace accounts
