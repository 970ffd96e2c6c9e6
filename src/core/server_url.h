#pragma once
// The public site address (the setting the listeners read at start), used as the domain of the
// sign-in cookie.
#include <string>

namespace core {

// Set once at start-up, before any listener serves; read-only afterwards.
const std::string& ServerURL();
void SetServerURL(std::string url);

}  // namespace core
