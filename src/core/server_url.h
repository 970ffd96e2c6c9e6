#pragma once
// The public site address (the setting the listeners read at start), whose host is the domain of
// the sign-in cookie.
#include <string>
#include <string_view>

namespace core {

// Set once at start-up, before any listener serves; read-only afterwards.
const std::string& ServerURL();
void SetServerURL(std::string url);

// The host of ServerURL, the Domain of the session cookies: a browser takes no scheme, port or path
// there ("http://localhost:8080" gives "localhost"); empty when the setting is empty.
const std::string& ServerCookieDomain();

// A link to the public site for e-mails and redirects: https, the setting's host and port without
// any scheme the setting holds, then the path ("/fb/..."), whose doubled slashes are collapsed.
std::string PublicLink(std::string_view path);

}  // namespace core
