/*
 * Supplies random bytes from an opened source, or from the kernel's getrandom while none is open,
 * and builds UUIDs from them. The descriptor is shared by the whole process, and gMu is held
 * through each read, so opening or closing a source cannot pull it away midway.
 */
#include "base/random.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

namespace base {
namespace {

std::mutex gMu;
int gFd = -1;

}  // namespace

Status OpenRandomSource(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", p, std::strerror(errno)));
  // Reached only once the new source is open, so a failed open leaves the previous one in use.
  std::lock_guard lock(gMu);
  if (gFd >= 0) ::close(gFd);
  gFd = fd;
  return {};
}

void CloseRandomSource() {
  std::lock_guard lock(gMu);
  if (gFd >= 0) ::close(gFd);
  gFd = -1;
}

Status RandomBytes(uint8_t* out, size_t n) {
  std::lock_guard lock(gMu);
  size_t got = 0;
  if (gFd < 0) {
    // Before start-up opens the random source (the start timer's key is made first of all),
    // identifiers come from the kernel's generator directly.
    while (got < n) {
      ssize_t r = ::getrandom(out + got, n - got, 0);
      if (r < 0) {
        // A signal may interrupt the call before it delivers anything; the loop then asks again,
        // and it also completes short counts.
        if (errno == EINTR) continue;
        return Fail(fmt::format("getrandom: {}", std::strerror(errno)));
      }
      got += static_cast<size_t>(r);
    }
    return {};
  }
  while (got < n) {
    ssize_t r = ::read(gFd, out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("read random source: {}", std::strerror(errno)));
    }
    // End of file is an error, as retrying would loop forever; out may be partly filled by then.
    if (r == 0) return Fail("read random source: unexpected end of file");
    got += static_cast<size_t>(r);
  }
  return {};
}

Result<std::string> NewRandomUUID() {
  std::array<uint8_t, 16> b{};
  if (auto st = RandomBytes(b.data(), b.size()); !st) return std::unexpected(st.error());
  // The high four bits are replaced and the low four stay random: 0xff becomes 0x4f.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0f]);
  }
  return s;
}

}  // namespace base
