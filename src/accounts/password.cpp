// Password hashing (bcrypt through libxcrypt), password strength, e-mail address syntax and random
// base32 text.
#include <crypt.h>

#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "accounts/volunteer.h"
#include "base/random.h"

namespace accounts {
namespace {

// The exponent of bcrypt's work: 12 means 2^12 = 4096 rounds. Each hash carries its own cost and
// is checked with it, so a change here affects new hashes and leaves stored ones usable.
constexpr int kBcryptCost = 12;
// bcrypt reads at most 72 bytes; a longer password would be silently cut, so it is refused.
constexpr size_t kBcryptMaxPassword = 72;

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much of a hash matched.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Each call draws a new salt, so one password hashed twice gives two different texts. The text
// holds cost, salt and digest together, which is all passwordMatchesHash needs.
base::Result<std::string> hashPassword(const std::string& password) {
  if (password.size() > kBcryptMaxPassword) return base::Fail("bcrypt: password length exceeds 72 bytes", "bcrypt");
  std::array<uint8_t, 16> salt{};
  if (auto st = base::RandomBytes(salt.data(), salt.size()); !st) return base::Fail(st.error());
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2b$", kBcryptCost, reinterpret_cast<const char*>(salt.data()),
                       static_cast<int>(salt.size()), setting.data(), static_cast<int>(setting.size())) == nullptr) {
    return base::Fail(fmt::format("bcrypt: making a salt failed: {}", std::strerror(errno)), "bcrypt");
  }
  // The work area is tens of kilobytes, hence the heap; make_unique also zeroes it, as libxcrypt
  // requires before first use.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting.data(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') {
    return base::Fail(fmt::format("bcrypt: hashing failed: {}", std::strerror(errno)), "bcrypt");
  }
  // Copied because out points into data, which is freed on return.
  return std::string(out);
}

// The stored hash doubles as the setting: crypt_rn takes cost and salt from it, and the right
// password yields the same text again.
bool passwordMatchesHash(const std::string& password, const std::string& hash) {
  // An account without a hash matches no password. Without the length test, a 73-byte password
  // would match on its first 72 bytes.
  if (hash.empty() || password.size() > kBcryptMaxPassword) return false;
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  return constantTimeEqual(out, hash);
}

// Counts the kinds of character present, 0 to 4, whatever the length: "abc1" gives 2. A character
// outside the four sets, such as '-' or a space, adds nothing.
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
namespace {

// High bytes are accepted first, so isalnum sees ASCII only. '.' is left out on purpose: dotAtom
// and phrase place the dots.
bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in names and local parts (RFC 6532)
  if (std::isalnum(c) != 0) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

class AddressParser {
 public:
  explicit AddressParser(std::string_view s) : s_(s) {}

  base::Status parse() {
    skipSpace();
    if (s_.empty()) return fail("no address");
    // Either a bare addr-spec, or a display name followed by <addr-spec>.
    size_t save = pos_;
    // A first try that may fail halfway, so the position is put back after it. "Help Desk <a@b>"
    // stops here after "Help" for want of an '@', then is read again as a phrase.
    if (auto st = addrSpec(); st && atEnd()) return {};
    pos_ = save;
    if (peek() != '<') {
      if (auto st = phrase(); !st) return st;
    }
    skipSpace();
    if (peek() != '<') return fail("no angle-addr");
    ++pos_;
    if (auto st = addrSpec(); !st) return st;
    if (peek() != '>') return fail("unclosed angle-addr");
    ++pos_;
    if (!atEnd()) return fail(fmt::format("expected single address, got {:?}", std::string(s_.substr(pos_))));
    return {};
  }

 private:
  static base::Status fail(std::string msg) { return base::Fail("mail: " + msg, "mail"); }
  // Gives '\0' at the end, so a test for a delimiter simply fails there and needs no bounds check.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }
  bool atEnd() {
    skipSpace();
    return pos_ == s_.size();
  }
  bool atom() {
    size_t start = pos_;
    while (pos_ < s_.size() && isAtext(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return pos_ > start;
  }
  // Each dot must stand between two atoms: "a.b" passes, "a..b", ".a" and "a." do not.
  bool dotAtom() {
    if (!atom()) return false;
    while (peek() == '.') {
      ++pos_;
      if (!atom()) return false;
    }
    return true;
  }
  bool quotedString() {
    if (peek() != '"') return false;
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      if (c == '\\') {
        if (pos_ >= s_.size()) return false;
        ++pos_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  // Reads words until something that is neither an atom nor a quote, normally the '<', which is
  // left for parse to check.
  base::Status phrase() {
    bool any = false;
    for (;;) {
      skipSpace();
      if (peek() == '"') {
        if (!quotedString()) return fail("bad quoted-string");
      } else if (!atom()) {
        break;
      }
      any = true;
      while (peek() == '.') ++pos_;  // obsolete phrase form allows dots
    }
    if (!any) return fail("empty display name");
    return {};
  }
  // The domain needs one atom and no dot, so "a@b" passes. A bracketed domain ends at the first
  // ']'.
  base::Status addrSpec() {
    skipSpace();
    if (peek() == '"') {
      if (!quotedString()) return fail("bad quoted-string in local part");
    } else if (!dotAtom()) {
      return fail("invalid string");
    }
    if (peek() != '@') return fail("missing @ in addr-spec");
    ++pos_;
    if (peek() == '[') {
      size_t close = s_.find(']', pos_);
      if (close == std::string_view::npos) return fail("unclosed domain-literal");
      pos_ = close + 1;
      return {};
    }
    if (!dotAtom()) return fail("invalid domain");
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

base::Status parseEmailAddress(const std::string& text) { return AddressParser(text).parse(); }

// ---- Random text ---------------------------------------------------------------------------------

base::Result<std::string> randomBase32Text(size_t n) {
  // Each character uses one random byte and keeps five bits of it: byte 71 & 31 = 7 gives 'H'. So
  // 16 characters carry 80 random bits.
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string bytes(n, '\0');
  if (auto st = base::RandomBytes(reinterpret_cast<uint8_t*>(bytes.data()), n); !st) return base::Fail(st.error());
  // 32 divides 256, so the low five bits of a random byte are uniform.
  for (char& c : bytes) c = kAlphabet[static_cast<unsigned char>(c) & 31U];
  return bytes;
}

}  // namespace accounts
