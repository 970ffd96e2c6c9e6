#pragma once
namespace http {
class Context;
}

namespace clients {

// Handler: the code of the request's household ("familyID") as plain text.
void GetFamilyToken_HTTP(http::Context& c);

}  // namespace clients
