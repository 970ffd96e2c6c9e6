#include "appointments/appointment_guest.h"

#include <openssl/sha.h>

#include "appointments/appointment_internal.h"

#include <cctype>

#include <fmt/format.h>

namespace appointments {

std::string normalizeGuestEmail(std::string_view address) {
  std::string out = detail::trimSpace(address);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string detail::sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::string appointmentGuestEmailHash(std::string_view address) { return detail::sha256Hex(normalizeGuestEmail(address)); }

}  // namespace appointments
