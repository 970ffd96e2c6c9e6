#pragma once
#include <string>
#include <string_view>

namespace base {

// The text in double quotes with backslash escapes for quotes, backslashes and control characters,
// as %q shows texts in messages.
std::string Quote(std::string_view s);

}  // namespace base
