#pragma once
// The one e-mail address parser: sign-up, invitations and the e-mail senders all test addresses here.
#include <string>
#include <string_view>

#include "base/error.h"

namespace core {

// The address of the one RFC 5322 address in text (a bare address, or a display name with the
// address in angle brackets); the parser's error ("mail: ...") otherwise.
base::Result<std::string> ParseAddress(std::string_view text);

}  // namespace core
