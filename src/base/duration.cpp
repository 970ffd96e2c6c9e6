#include "base/duration.h"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace base {
namespace {

// whole.fraction with the fraction's trailing zeros dropped (and the point with them).
std::string decimal(uint64_t whole, uint64_t frac, int digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // The magnitude of the most negative value still fits an unsigned 64-bit integer.
  const uint64_t u = negative ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000) {
    out = fmt::format("{}ns", u);
  } else if (u < 1'000'000) {
    out = decimal(u / 1'000, u % 1'000, 3) + "µs";
  } else if (u < 1'000'000'000) {
    out = decimal(u / 1'000'000, u % 1'000'000, 6) + "ms";
  } else {
    const uint64_t secs = u / 1'000'000'000;
    const std::string s = decimal(secs % 60, u % 1'000'000'000, 9) + "s";
    const uint64_t mins = secs / 60;
    if (mins == 0) {
      out = s;
    } else if (mins < 60) {
      out = fmt::format("{}m{}", mins, s);
    } else {
      out = fmt::format("{}h{}m{}", mins / 60, mins % 60, s);
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace base
