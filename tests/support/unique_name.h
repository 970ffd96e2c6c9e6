#pragma once
// Names that no other call in the test process gives, for rows whose names are unique keys.
#include <atomic>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace testsupport {

inline std::string uniqueName(std::string_view base) {
  static std::atomic<int> n{0};
  return fmt::format("{}{}", base, ++n);
}

}  // namespace testsupport
