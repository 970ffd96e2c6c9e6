/*
 * Caps one request's body at the shared upload limit.
 */
#include "core/upload_limit.h"

namespace core {

void limitUploadSize(http::Context& c) { c.LimitBody(kMaxUploadBytes); }

}  // namespace core
