#pragma once
// A direct reader of the cart values this server writes to Redis: one pass over the text into the
// record, with no JSON tree in between. It takes only the plain form the writer produces (known
// fields of the expected types, no repeated keys, no \u escapes, nothing past the limits the
// records' own readers check) and declines everything else, which the tree decoder then reads or
// refuses, so a value it accepts gives the record the tree decoder gives.
#include <string>
#include <string_view>
#include <vector>

#include "carts/cart.h"

namespace carts {

// The catalogue items read so far in one listing of carts, each with its stored text. A food
// bank's carts hold the same items again and again, and an item whose text is byte for byte one
// read before reads as that item, so it is copied instead of read again.
class StoredItemTexts {
 public:
  // The item read before from the text that starts rest, and that text's length; nullptr when
  // none is kept.
  const inventory::Item* find(std::string_view rest, size_t& length) const;
  void add(std::string_view text, const inventory::Item& item);

 private:
  static constexpr size_t kKept = 32;
  struct Entry {
    std::string text;
    inventory::Item item;
  };
  std::vector<Entry> entries_;
  size_t replace_ = 0;  // the entry a new one replaces once kKept are kept
};

// Fills out (a default cart) and returns true, or returns false with out in an unspecified state.
bool readStoredCartText(std::string_view text, Cart& out);
// The same, for one of several carts read together: items keeps their items from cart to cart.
bool readStoredCartText(std::string_view text, Cart& out, StoredItemTexts& items);

}  // namespace carts
