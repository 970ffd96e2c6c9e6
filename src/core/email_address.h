#pragma once
// One e-mail address in the syntax of RFC 5322: a bare addr-spec, or a display name with the
// address in angle brackets. The one parser of every address the server checks or sends to.
#include <string>
#include <string_view>

#include "base/error.h"

namespace core {

// The addr-spec of the one address in text (surrounding blanks allowed); the parser's error
// ("mail: ...", kind "mail") otherwise.
base::Result<std::string> ParseEmailAddress(std::string_view text);

}  // namespace core
