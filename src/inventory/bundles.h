#pragma once
// Bundles: barcoded sets of a food bank's items, and the two lookups a scanned code goes through
// (an item's barcode first, then a bundle's).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "inventory/inventory.h"

namespace database {
class Tx;
}  // namespace database

namespace inventory {

inline const base::Error ErrBundleNotFound{"bundle not found", "inventory.bundle_not_found"};

struct BundleItem {
  int64_t ID = 0;
  int64_t BundleID = 0;
  int64_t ItemID = 0;
  int64_t Quantity = 0;
};
void to_json(nlohmann::ordered_json& j, const BundleItem& i);

struct Bundle {
  int64_t ID = 0;
  int64_t FbID = 0;
  std::string BundleBarcode;
  std::string Name;
  std::optional<std::string> Description;
  int64_t CreatedBy = 0;
  int64_t CreatedAt = 0;
  int64_t DeletedAt = 0;
  std::vector<BundleItem> Items;
};
void to_json(nlohmann::ordered_json& j, const Bundle& b);

struct BundleRequest {
  std::string Name;
  std::string BundleBarcode;
  std::string Description;
  std::vector<BundleItem> Items;  // item and quantity of each line
};
void from_json(const nlohmann::ordered_json& j, BundleRequest& r);

base::Status createBundle_DB(Bundle& b, database::Tx& tx);
base::Result<std::vector<Bundle>> getAllBundlesForFoodbank_DB(int64_t fbID);
base::Result<std::vector<Bundle>> getBundlesByIDs_DB(int64_t fbID, const std::vector<int64_t>& ids);
base::Result<std::optional<Bundle>> getBundleByID_DB(int64_t bundleID, int64_t fbID);
base::Status updateBundle_DB(Bundle& b, database::Tx& tx);
base::Status softDeleteBundle_DB(int64_t bundleID, int64_t fbID);
base::Result<bool> verifyBundleBelongsToFB_DB(int64_t bundleID, int64_t fbID);
// Whether every id names an item of the food bank (deleted ones included).
base::Result<bool> itemsBelongToFB_DB(const std::vector<int64_t>& itemIDs, int64_t fbID);

// The scan lookups (read pool): nothing, not an error, when no live item or bundle has the code.
base::Result<std::optional<Item>> getItemByBarcode_DB(const std::string& barcode, int64_t fbID);
base::Result<std::optional<Bundle>> getBundleByBarcode_DB(const std::string& barcode, int64_t fbID);

}  // namespace inventory
