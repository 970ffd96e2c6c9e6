#pragma once
// Compression of answers (gzip, fastest level) for clients that accept it.
#include "http/http.h"

namespace core {

// Compresses the answer when the request's Accept-Encoding contains "gzip", its Connection does
// not contain "Upgrade" and its path does not end in .png, .gif, .jpeg or .jpg. Error answers
// (status 400 or above) and bodies that are already gzip go out unchanged.
http::HandlerFunc Gzip();

}  // namespace core
