#pragma once
// A text as a double-quoted literal with backslash escapes: the form "%q" shows in messages.
#include <string>
#include <string_view>

namespace base {

enum class QuoteEscapes {
  // \a \b \f \n \r \t \v by letter, other control bytes as \xNN, the C1 controls as \u00NN.
  All,
  // Only \n \r \t by letter, every other control byte as \xNN, the C1 controls kept: the form the
  // parse and validation errors have always shown.
  Short,
};

// Quotes and backslashes are escaped; well-formed UTF-8 is kept, a byte that is not part of a
// well-formed sequence is written as \xNN, so the result is always valid UTF-8.
std::string Quoted(std::string_view text, QuoteEscapes escapes = QuoteEscapes::All);

// The shortest decimal text that reads back as the value, in exponent form (1e+06, 1.5e-05) when
// the decimal exponent is below -4 or 6 and above, as %g shows numbers in messages.
std::string FormatG(double v);

}  // namespace base
