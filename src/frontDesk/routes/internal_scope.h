#pragma once
// The request side of the internal appointments API: the one error mapping of the booking engine's
// refusals.
#include "base/error.h"

namespace http {
class Context;
}

namespace frontDesk {

// Answers a known booking error ({"error": code, "message": text}, 404 or 409) and returns true;
// false, answering nothing, for none or any other error.
bool abortForInternalAppointmentError(http::Context& c, const base::Error& e);

}  // namespace frontDesk
