// The household sign-up code route.
#include <fmt/format.h>

#include "clients/clients.h"
#include "clients/routes/routes.h"
#include "core/request_params.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace clients {

void GetFamilyToken_HTTP(http::Context& c) {
  // A missing household id is carried into the same result as a failed code lookup, so the one
  // branch below logs either error and answers 500; no Redis call is made in that case.
  auto familyID = core::RequestFamilyID(c);
  base::Result<std::string> code =
      familyID ? GetOrCreateTokenForFamily(*familyID) : base::Result<std::string>(std::unexpected(familyID.error()));
  if (!code) {
    logging::Plain().Print(fmt::format("Error getting or creating family id. Error {}\n", code.error().message));
    c.AbortWithStatus(500);
    return;
  }
  c.String(200, *code);
}

}  // namespace clients
