#pragma once
// The one normal form and hash of guest e-mail addresses.
#include <string>
#include <string_view>

namespace appointments {

// Surrounding white space removed, letters lower-cased.
std::string normalizeGuestEmail(std::string_view address);
// SHA-256 of the normal form, 64 lower-case hex digits; stands in Redis keys for the address.
std::string appointmentGuestEmailHash(std::string_view address);

}  // namespace appointments
