#pragma once
#include <string>
#include <string_view>

namespace base {

// The text in double quotes with backslash escapes for quotes, backslashes and control characters,
// as %q shows texts in messages.
std::string Quote(std::string_view s);

}  // namespace base

namespace base {

// The shortest decimal text that reads back as the value, in exponent form (1e+06, 1.5e-05) when
// the decimal exponent is below -4 or 6 and above, as %g shows numbers in messages.
std::string FormatG(double v);

}  // namespace base
