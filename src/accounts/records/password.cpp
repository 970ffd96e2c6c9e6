// Password hashing (bcrypt through libxcrypt), password strength, e-mail address syntax and random
// base32 text.
#include <crypt.h>

#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "accounts/records/volunteer.h"
#include "base/fiber.h"
#include "base/random.h"
#include "core/email_address.h"
#include "core/internal_secret.h"

namespace accounts {
namespace {

constexpr int kBcryptCost = 12;
// bcrypt reads at most 72 bytes; a longer password would be silently cut, so it is refused.
constexpr size_t kBcryptMaxPassword = 72;

}  // namespace

base::Result<std::string> hashPassword(const std::string& password) {
  if (password.size() > kBcryptMaxPassword) return base::Fail("bcrypt: password length exceeds 72 bytes", "bcrypt");
  std::array<uint8_t, 16> salt{};
  if (auto st = base::RandomBytes(salt.data(), salt.size()); !st) return base::Fail(st.error());
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2b$", kBcryptCost, reinterpret_cast<const char*>(salt.data()),
                       static_cast<int>(salt.size()), setting.data(), static_cast<int>(setting.size())) == nullptr) {
    return base::Fail(fmt::format("bcrypt: making a salt failed: {}", std::strerror(errno)), "bcrypt");
  }
  auto data = std::make_unique<crypt_data>();
  // bcrypt takes tens of milliseconds: off the loop when called on a coroutine.
  const char* out = base::fiber::Blocking(
      [&] { return crypt_rn(password.c_str(), setting.data(), data.get(), sizeof(crypt_data)); });
  if (out == nullptr || out[0] == '*') {
    return base::Fail(fmt::format("bcrypt: hashing failed: {}", std::strerror(errno)), "bcrypt");
  }
  return std::string(out);
}

bool passwordMatchesHash(const std::string& password, const std::string& hash) {
  if (hash.empty() || password.size() > kBcryptMaxPassword) return false;
  auto data = std::make_unique<crypt_data>();
  const char* out =
      base::fiber::Blocking([&] { return crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data)); });
  if (out == nullptr || out[0] == '*') return false;
  return core::ConstantTimeEquals(out, hash);
}

int Volunteer::checkPasswordStrength() const {
  bool upper = false, lower = false, symbol = false, digit = false;
  constexpr std::string_view kSymbols = "!@#$%^&*()";
  for (char c : Password) {
    if (c >= 'A' && c <= 'Z') upper = true;
    else if (c >= 'a' && c <= 'z') lower = true;
    else if (c >= '0' && c <= '9') digit = true;
    else if (kSymbols.find(c) != std::string_view::npos) symbol = true;
  }
  return int(upper) + int(lower) + int(symbol) + int(digit);
}

// ---- RFC 5322 address syntax ---------------------------------------------------------------------
// Invitations and sign-up only ask whether the text parses.
base::Status parseEmailAddress(const std::string& text) {
  auto addr = core::ParseEmailAddress(text);
  if (!addr) return base::Fail(addr.error());
  return {};
}

// ---- Random text ---------------------------------------------------------------------------------

base::Result<std::string> randomBase32Text(size_t n) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string bytes(n, '\0');
  if (auto st = base::RandomBytes(reinterpret_cast<uint8_t*>(bytes.data()), n); !st) return base::Fail(st.error());
  // 32 divides 256, so the low five bits of a random byte are uniform.
  for (char& c : bytes) c = kAlphabet[static_cast<unsigned char>(c) & 31U];
  return bytes;
}

}  // namespace accounts
