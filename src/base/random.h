#pragma once
// The process's source of random identifiers. Start-up opens it once; every random identifier
// (random UUID) reads its own 16 bytes from it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Opens the random source (read-only). Fails when the file cannot be opened.
Status OpenRandomSource(std::string_view path = "/dev/random");
void CloseRandomSource();

// Reads n random bytes from the random source.
Status RandomBytes(uint8_t* out, size_t n);

// A version-4 UUID in its 36-character text form.
Result<std::string> NewRandomUUID();

}  // namespace base
