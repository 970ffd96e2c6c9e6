#include "database/id_batches.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace database {
namespace {

// Tests of a whole server set FB_TEST_IDS_PER_STATEMENT (a whole number from 1 to the default), so
// that a few dozen rows already span several statements.
size_t fromEnv() {
  const char* v = std::getenv("FB_TEST_IDS_PER_STATEMENT");
  if (v == nullptr) return 0;
  const std::string_view text(v);
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n > kDefaultIDsPerStatement) return 0;
  return n;
}

std::atomic<size_t>& perStatement() {
  static std::atomic<size_t> n{fromEnv()};
  return n;
}

}  // namespace

size_t IDsPerStatement() {
  const size_t n = perStatement().load(std::memory_order_relaxed);
  return n == 0 ? kDefaultIDsPerStatement : n;
}

void SetIDsPerStatementForTest(size_t n) { perStatement().store(n, std::memory_order_relaxed); }

std::string Placeholders(size_t n) {
  std::string out;
  if (n == 0) return out;
  out.reserve(n * 2 - 1);
  out += '?';
  for (size_t i = 1; i < n; ++i) out += ",?";
  return out;
}

}  // namespace database
