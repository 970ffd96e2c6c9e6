#pragma once
// A direct reader of the cart values this server writes to Redis: one pass over the text into the
// record, with no JSON tree in between. It takes only the plain form the writer produces (known
// fields of the expected types, no repeated keys, no \u escapes, nothing past the limits the
// records' own readers check) and declines everything else, which the tree decoder then reads or
// refuses, so a value it accepts gives the record the tree decoder gives.
#include <string_view>

#include "carts/cart.h"

namespace carts {

// Fills out (a default cart) and returns true, or returns false with out in an unspecified state.
bool readStoredCartText(std::string_view text, Cart& out);

}  // namespace carts
