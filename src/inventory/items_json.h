#pragma once
// The item list's answer written straight to text: each item as its to_json renders it, without
// building a tree of every item, lot and group first.
#include <map>
#include <string>
#include <vector>

#include "http/json_text.h"
#include "inventory/inventory.h"

namespace inventory {

// One item as its to_json renders it, written into a larger answer.
void writeItemJSON(http::JSONWriter& w, const Item& item);

// The texts of the items written so far into one answer that holds the same items many times (a
// food bank's carts): an item equal in every written field to one written before gets that one's
// text again instead of being written anew.
class ItemJSONTexts {
 public:
  // As writeItemJSON.
  void write(http::JSONWriter& w, const Item& item);

 private:
  static constexpr size_t kKept = 32;
  struct Entry {
    Item item;
    std::string text;
  };
  std::vector<Entry> entries_;
  size_t replace_ = 0;  // the entry a new one replaces once kKept are kept
};

// The JSON text of the array of the items.
std::string itemsJSONText(const std::vector<Item>& items);
// The JSON text of the object from each barcode to its item, in the map's order.
std::string barcodeMapJSONText(const std::map<std::string, Item>& byCode);

}  // namespace inventory
