#include "slideshows/routes/internal_api.h"

#include "core/internal_secret.h"

namespace slideshows {

http::HandlerFunc requiresSlideConverterInternalSecret() {
  // A secret still holding the deployment template's placeholder is treated as unset.
  return core::RequireInternalSecret(
      {.envName = "SLIDE_CONVERTER_INTERNAL_API_SECRET",
       .notConfiguredLog =
           "Slide converter internal API secret not configured; rejecting internal slide request",
       .placeholderIsUnset = true});
}

void RegisterSlideConverterInternalRoutes(http::RouterGroup&) {}

}  // namespace slideshows
