#pragma once
#include "http/http.h"

namespace slideshows {

// Guard of the /internal/slides group (SLIDE_CONVERTER_INTERNAL_API_SECRET).
http::HandlerFunc requiresSlideConverterInternalSecret();
// Registers the slide converter's routes on the guarded /internal/slides group.
void RegisterSlideConverterInternalRoutes(http::RouterGroup& group);

}  // namespace slideshows
