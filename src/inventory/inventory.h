#pragma once
// The item catalogue and its stock: items, item groups, barcodes and monthly-limit rows; lots in
// pack units; the stock log; pack definitions; the stock figures; lot edits and the dashboard; item
// creation, saving and deletion; receive and distribute; break and pack; the inventory mode.
//
// Units: the active pool (items.currentInventory) counts base units; a lot counts packs of its own
// unit (base units when it has none). Movements never round; on-hand figures truncate toward zero
// and available figures round toward minus infinity.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "donations/weight_unit.h"
#include "inventory/stock_types.h"
#include "partners/holds.h"

namespace database {
class Tx;
class querier;
}  // namespace database
namespace foodbanks {
struct FoodBank;
}  // namespace foodbanks

namespace inventory {

// ---- Fixed errors -----------------------------------------------------------------------------
inline const base::Error ErrNoTransaction{"No transaction provided", "inventory.no_tx"};
inline const base::Error ErrInvalidRuleSet{"rule_set_id does not name a limit rule set of this foodbank",
                                           "inventory.invalid_rule_set"};

inline const base::Error ErrPackNotFound{"pack definition not found", "inventory.pack_not_found"};
inline const base::Error ErrPackInvalidDefinition{
    "a pack must be defined either directly in base units or relative to exactly one child pack, not both",
    "inventory.pack_invalid"};
inline const base::Error ErrPackChildNotFound{"child pack not found for this item", "inventory.pack_child_not_found"};
inline const base::Error ErrPackCrossItemEdge{"a pack edge must connect two definitions of the same item",
                                              "inventory.pack_cross_item"};
inline const base::Error ErrPackSelfReference{"a pack cannot contain itself", "inventory.pack_self"};
inline const base::Error ErrPackCycle{"edge would create a cycle in the pack containment graph",
                                      "inventory.pack_cycle"};
inline const base::Error ErrPackNonWholeBase{"pack does not resolve to a positive whole number of base units",
                                             "inventory.pack_non_whole"};
inline const base::Error ErrPackInUse{"pack is referenced as a child by another pack and cannot be deleted",
                                      "inventory.pack_in_use"};
inline const base::Error ErrInvalidPackUnitForItem{"pack unit is not an active pack definition for this item",
                                                   "inventory.invalid_pack_unit"};
inline constexpr std::string_view kPackReferenced = "inventory.pack_referenced";

inline const base::Error ErrPackUnitMismatch{"received unit does not match the target lot's pack unit",
                                             "inventory.pack_unit_mismatch"};
inline const base::Error ErrPackReceiveNeedsLot{
    "receiving a pack unit into the active pool is not allowed in PACKAGED mode; target a named lot",
    "inventory.receive_needs_lot"};
inline const base::Error ErrInventoryLocationNotFound{"inventory location not found for this item",
                                                      "inventory.location_not_found"};

inline const base::Error ErrNotPackagedMode{"break/pack requires the foodbank to be in PACKAGED inventory mode",
                                            "inventory.not_packaged"};
inline const base::Error ErrCannotBreakBaseUnit{"cannot break a base-unit lot; it is already the finest unit",
                                                "inventory.break_base_unit"};
inline const base::Error ErrIllegalBreakPackEdge{"break/pack is only legal along a defined pack relationship edge",
                                                 "inventory.illegal_edge"};
inline const base::Error ErrBaseConservationViolated{"break/pack would not conserve the base-unit total",
                                                     "inventory.base_not_conserved"};

inline const base::Error ErrInvalidInventoryMode{"inventory mode must be SIMPLE or PACKAGED",
                                                 "inventory.invalid_mode"};
inline const base::Error ErrSeedsOnlyForUpswitch{
    "seeded lots are only accepted when switching SIMPLE \u2192 PACKAGED", "inventory.seeds_only_upswitch"};
inline const base::Error ErrSeedItemNotInFoodbank{
    "a seeded lot references an item that does not belong to this foodbank", "inventory.seed_item"};
inline const base::Error ErrActiveHoldsBlockSwitch{"cannot switch inventory mode while active reservations/holds exist",
                                                   "inventory.holds_block_switch"};

inline constexpr std::string_view kBarcodeConflictRequired = "inventory.barcode_conflict_required";
inline constexpr std::string_view kNegativeStockConfirmationRequired = "inventory.negative_stock_confirmation";
inline constexpr std::string_view kInventoryConfirmationRequired = "inventory.confirmation_required";

inline constexpr std::string_view kModeSimple = "SIMPLE";
inline constexpr std::string_view kModePackaged = "PACKAGED";
inline constexpr int64_t defaultNearExpiredWindowDays = 7;
// Food-bank preference type: include the active pool in redistribution figures.
inline constexpr int64_t kIncludeActivePoolPreference = 8;

// ---- Records ----------------------------------------------------------------------------------
struct Item;

// One lot of an item.
struct Inventory {
  int64_t ID = 0;
  std::string Location;
  int64_t ExpireUnix = 0;  // 0 or below: no expiry date
  int64_t Quantity = 0;    // packs of PackUnitID, or base units
  std::optional<int64_t> Capacity;
  int64_t ItemID = 0;
  int64_t FoodBankID = 0;
  std::optional<int64_t> PackUnitID;  // none: base units
  // Caches of the accessors below, unseen by clients.
  mutable std::shared_ptr<const Item> item_;
  mutable std::shared_ptr<const foodbanks::FoodBank> foodBank_;

  int64_t GetID() const { return ID; }
  base::TimePoint GetExpireTime() const;
  // The lot's item and food bank, loaded by id on first use and kept on the record.
  base::Result<const Item*> GetItem() const;
  base::Result<const foodbanks::FoodBank*> GetFoodBank() const;

  // Row operations; each refuses to run outside a caller's transaction.
  base::Status CreateNewInventory(database::Tx* tx);
  base::Status UpdateInventoryInDB(database::Tx* tx) const;
  base::Status SoftDeleteInventoryFromDB(database::Tx* tx) const;
};
void to_json(nlohmann::ordered_json& j, const Inventory& l);
void from_json(const nlohmann::ordered_json& j, Inventory& l);

struct ItemGroup {
  int64_t ID = 0;
  int64_t FoodBankID = 0;
  std::string Name;
  std::string Description;
  bool HasLimit = false;
  int64_t Limit = 0;
  std::optional<std::vector<Item>> Items;  // null when not loaded
  int64_t Settings = 0;                    // bit 1: every item of the group can be ordered online
  std::optional<int64_t> RuleSetID;
  bool IsDynamic = false;
  std::string RuleSetName;

  bool OnlineOrders() const { return (Settings & 1) != 0; }
  bool AreItemsAvailableOnline() const { return OnlineOrders(); }
  base::Status LoadItems();
};
void to_json(nlohmann::ordered_json& j, const ItemGroup& g);
void from_json(const nlohmann::ordered_json& j, ItemGroup& g);

struct Item {
  int64_t ID = 0;
  int64_t FbID = 0;
  std::string Name;
  double PointValue = 0;
  int64_t CurrentInventory = 0;  // the active pool, base units
  int64_t Capacity = 0;
  bool TrackInventory = false;
  std::optional<std::vector<std::string>> Barcodes;  // null when not loaded
  int64_t Limit = 0;
  bool HasLimit = false;
  double WeightKG = 0;
  std::vector<Inventory> InventoryLocations;
  std::vector<ItemGroup> Groups;
  bool AvailableOnline = false;
  std::optional<int64_t> ReorderThreshold;
  std::optional<int64_t> DefaultPackUnitID;
  std::optional<int64_t> RuleSetID;
  bool IsDynamic = false;
  std::string RuleSetName;

  int64_t GetID() const { return ID; }
  base::Status LoadGroups();
  base::Status LoadInventory();
  base::Result<std::vector<Inventory>> GetInventory() const;

  base::Result<std::vector<std::string>> getBarcodes() const;
  base::Status loadBarcodes();
  void cleanNewBarcodes();
  base::Status updateBarcodes(database::Tx& tx);
  base::Status addBarcode(const std::string& barcode, database::Tx& tx) const;
  base::Status removeBarcode(const std::string& barcode, database::Tx& tx) const;

  // The item's complete edited lot list applied; the lot changes reported in the order added,
  // removed, kept. Without tx in a transaction of its own.
  base::Result<std::vector<LocationLogEntry>> UpdateInventoryLocations(database::Tx* tx);

  base::Status SaveAsNew();
  base::Status ModifyInventory(int64_t delta, int64_t fbID, int64_t volunteerID) const;
  // A refused save (kInventoryConfirmationRequired) fills *confirmation when given.
  base::Status UpdateWithConfirm(int64_t volunteerID, int64_t fbID, int64_t oldActivePool, bool confirm,
                                 struct InventoryConfirmationRequiredError* confirmation = nullptr);
  base::Status Update(int64_t volunteerID, int64_t fbID, int64_t oldActivePool);
};
void to_json(nlohmann::ordered_json& j, const Item& i);
void from_json(const nlohmann::ordered_json& j, Item& i);

// A JSON field that tells absent, null and a unit apart.
struct optionalWeightUnit {
  bool Present = false;
  std::optional<donations::WeightUnit> Value;
};
void to_json(nlohmann::ordered_json& j, const optionalWeightUnit& u);
void to_json(nlohmann::json& j, const optionalWeightUnit& u);
// Reads the value of a present key; refuses a non-string and any word other than KG or LBS.
void from_json(const nlohmann::ordered_json& j, optionalWeightUnit& u);

// ---- Monthly-limited takes -----------------------------------------------------------------------
// One take of a monthly-limited item by a household, which checkout writes.
struct SpecialItemHistory {
  int64_t ItemID = 0;
  int64_t FamilyID = 0;
  int64_t UnixTime = 0;
  int64_t Qty = 0;
};
void to_json(nlohmann::ordered_json& j, const SpecialItemHistory& h);
// The household's takes at or after the start (Unix seconds), read pool.
base::Result<std::vector<SpecialItemHistory>> getSpecialItemHistoryForFamily_DB(int64_t familyID, int64_t start);

// ---- Catalogue storage (read pool unless said) -------------------------------------------------
base::Result<std::vector<Item>> loadAllItemsForFoodbank_DB(int64_t fbID, bool includeDissabledSpecialItems);
base::Result<std::map<int64_t, Item>> loadItemMapForFB(int64_t fbID);
base::Result<std::vector<Item>> getItemsByIDs_DB(int64_t fbID, const std::vector<int64_t>& itemIDs);
base::Result<std::vector<Item>> getItemsForGroups_DB(int64_t fbID, const std::vector<int64_t>& groupIDs);
// Any food bank, deleted or not, with its barcodes; ErrNoRows for an unknown id.
base::Result<Item> getItemByID(int64_t itemID, bool includeDisabledLimit);
// The same records for many ids in two statements (one per chunk of ids); an unknown id is absent.
base::Result<std::map<int64_t, Item>> getItemsByIDWithBarcodes(const std::vector<int64_t>& itemIDs,
                                                               bool includeDisabledLimit);
base::Result<std::vector<Item>> getItemsForGroup_DB(int64_t groupID);
base::Result<bool> verifyItemBelongsToFB_DB(int64_t itemID, int64_t fbID);
base::Status changeItemInventory_DB(int64_t itemID, int64_t delta, database::Tx& tx);
base::Status deleteItemByID_DB(int64_t itemID);

base::Status batchLoadItemBarcodes(std::vector<Item>& items);
// Each item's barcodes by its own read (loadBarcodes), all on one read connection.
base::Status loadBarcodesItemByItem(std::vector<Item>& items);
base::Result<std::map<std::string, Item>> getBarcodeMapForFB(const std::vector<Item>& items);

base::Result<std::vector<ItemGroup>> getItemGroupsForFB_DB(int64_t fbID);
base::Result<ItemGroup> getItemGroup_DB(int64_t groupID);
base::Result<std::vector<ItemGroup>> getGroupsForItem_DB(int64_t itemID);
base::Result<std::map<int64_t, std::vector<ItemGroup>>> getGroupsForItemsInFB_DB(int64_t fbID);
base::Status createItemGroup_DB(ItemGroup& g, database::Tx* tx);
base::Status updateItemGroup_DB(const ItemGroup& g, database::Tx* tx);
base::Status addItemToGroup_DB(int64_t itemID, int64_t groupID, database::Tx* tx);
base::Status removeItemFromGroup_DB(int64_t itemID, int64_t groupID, database::Tx* tx);
// ErrInvalidRuleSet unless the set is absent or a limit rule set of the food bank.
base::Status checkRuleSetBelongsToFB_DB(std::optional<int64_t> ruleSetID, int64_t fbID);

// ---- Lots ---------------------------------------------------------------------------------------
base::Result<std::vector<Inventory>> GetInventoryForItem_DB(int64_t itemID);
base::Result<std::map<int64_t, std::vector<Inventory>>> GetInventoryMapForFoodBank_DB(int64_t fbID);

// ---- Stock log ---------------------------------------------------------------------------------
struct InventoryTransactionRecord {
  int64_t ID = 0;
  int64_t ItemID = 0;
  std::string LocationName;
  int64_t ChangeAmount = 0;
  int64_t NewTotal = 0;
  std::string VolunteerName;
  int64_t CreatedAt = 0;
  std::string TransactionType;
  std::optional<int64_t> ReferenceID;
  std::optional<int64_t> PackUnitID;
  std::optional<int64_t> PackQty;
  std::optional<std::string> Notes;
};
void to_json(nlohmann::ordered_json& j, const InventoryTransactionRecord& r);

struct InventoryTransactionPage {
  std::vector<InventoryTransactionRecord> Transactions;
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t PageSize = 0;
};
void to_json(nlohmann::ordered_json& j, const InventoryTransactionPage& p);

struct LogOptions {
  std::optional<int64_t> locationID;
  std::optional<int64_t> referenceID;
  std::optional<int64_t> packUnitID;
  std::optional<int64_t> packQty;
  std::optional<std::string> notes;
};
// One row, in the caller's transaction (never one of its own).
base::Status logInventoryTransactionWithPack_DB(database::Tx& tx, int64_t fbID, int64_t itemID, int64_t change,
                                                int64_t newTotal, int64_t volunteerID, std::string_view type,
                                                const LogOptions& opts = {});
// The same row with the item's count as tx sees it (after its own changes) for the new total,
// read by the insert itself; ErrNoRows, and no row, when there is no such item.
base::Status logInventoryTransactionAtCount_DB(database::Tx& tx, int64_t fbID, int64_t itemID, int64_t change,
                                               int64_t volunteerID, std::string_view type, const LogOptions& opts = {});
// One line's stock change for changeItemsInventoryLogged_DB.
struct StockChange {
  int64_t itemID = 0;
  int64_t delta = 0;
};
// The changes applied in order, each with its log row (the new total being the count that change
// left), in the caller's transaction: the rows and totals changeItemInventory_DB followed by
// logInventoryTransactionAtCount_DB would write line by line, in two statements for up to a few
// hundred lines. An item on several lines is changed once by their sum. ErrNoRows when an item
// does not exist (the caller rolls back what was changed).
base::Status changeItemsInventoryLogged_DB(database::Tx& tx, int64_t fbID, const std::vector<StockChange>& changes,
                                           int64_t volunteerID, std::string_view type, const LogOptions& opts = {});
base::Result<InventoryTransactionPage> getInventoryTransactions_DB(int64_t fbID, int64_t itemID,
                                                                   std::optional<int64_t> start,
                                                                   std::optional<int64_t> end,
                                                                   std::optional<std::string> type, int64_t page,
                                                                   int64_t pageSize);

// ---- Pack definitions ---------------------------------------------------------------------------
struct PackDefinition {
  int64_t ID = 0;
  int64_t FbID = 0;
  int64_t ItemID = 0;
  std::string Name;
  int64_t BaseFactor = 0;
  std::optional<int64_t> Capacity;
  std::optional<int64_t> ChildPackID;
  std::optional<int64_t> ChildCount;
  int64_t CreatedBy = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t DeletedAt = 0;
};
void to_json(nlohmann::ordered_json& j, const PackDefinition& p);

struct PackDefinitionRequest {
  std::string Name;
  std::optional<int64_t> Capacity;
  std::optional<int64_t> BaseFactor;
  std::optional<int64_t> ChildPackID;
  std::optional<int64_t> ChildCount;
  // baseFactor alone, or childPackID with childCount and no baseFactor.
  bool WellFormed() const;
};
void from_json(const nlohmann::ordered_json& j, PackDefinitionRequest& r);

struct PackReferenceSource {
  std::string Type;
  int64_t Count = 0;
};
struct PackReference {
  int64_t PackID = 0;
  std::string PackName;
  std::vector<PackReferenceSource> Sources;
};
void to_json(nlohmann::ordered_json& j, const PackReference& r);
struct PackReferencedError {
  std::vector<PackReference> References;
  static constexpr std::string_view Text = "pack definition is referenced and cannot be edited or deleted while in use";
};

base::Result<std::vector<PackDefinition>> getPackDefinitionsForItem_DB(int64_t itemID, int64_t fbID);
// The live pack definitions of each of these items of the food bank, in the order of the one-item read;
// an item without any is absent.
base::Result<std::map<int64_t, std::vector<PackDefinition>>> getPackDefinitionsForItems_DB(
    int64_t fbID, const std::vector<int64_t>& itemIDs);
base::Result<std::optional<PackDefinition>> getPackDefinitionByID_DB(int64_t packID, int64_t fbID);
base::Result<std::vector<int64_t>> getActivePackDefIDSet_DB(int64_t itemID, int64_t fbID);
// A refusal of kPackReferenced fills *refs when given.
base::Result<PackDefinition> createPackDefinition_DB(int64_t fbID, int64_t itemID, int64_t volunteerID,
                                                     const PackDefinitionRequest& req);
base::Result<PackDefinition> updatePackDefinition_DB(int64_t fbID, int64_t packID, int64_t volunteerID,
                                                     const PackDefinitionRequest& req,
                                                     PackReferencedError* refs = nullptr);
base::Status softDeletePackDefinition_DB(int64_t packID, int64_t fbID, PackReferencedError* refs = nullptr);
base::Status validateItemPackRefs_DB(const Item& item);
// Whether a pack definition, live or deleted, of that id belongs to the food bank (read pool).
base::Result<bool> packBelongsToFB_DB(int64_t packID, int64_t fbID);

// ---- Stock figures -----------------------------------------------------------------------------
base::Result<std::string> getInventoryMode_DB(database::querier& q, int64_t fbID);
base::Result<int64_t> getNearExpiredWindowDays_DB(database::querier& q, int64_t fbID);
base::Status setNearExpiredWindowDays_DB(int64_t fbID, int64_t days);
// The low-stock digest's local send hour (main pool); the caller drops the food bank's cache entry.
base::Status updateLowStockDigestHour_DB(int64_t fbID, int64_t hour);
base::Result<int64_t> nearExpiredCutoff_DB(database::querier& q, int64_t fbID);
base::Result<bool> includeActivePoolInRedistribution_DB(database::querier& q, int64_t fbID);

base::Result<int64_t> packFactor_DB(database::querier& q, std::optional<int64_t> packUnitID);
base::Result<int64_t> activePool_DB(database::querier& q, int64_t itemID, bool forUpdate);
base::Result<int64_t> baseUnitTotal_DB(database::querier& q, int64_t itemID, bool includeActive, bool forUpdate);
base::Result<int64_t> lotQtyForUnit_DB(database::querier& q, int64_t itemID, std::optional<int64_t> packUnitID,
                                       bool forUpdate);
base::Result<int64_t> baseUnitTotalExcludingNearExpired_DB(database::querier& q, int64_t fbID, int64_t itemID,
                                                           int64_t cutoff, bool forUpdate);
base::Result<int64_t> lotQtyForUnitExcludingNearExpired_DB(database::querier& q, int64_t itemID,
                                                           std::optional<int64_t> packUnitID, int64_t cutoff,
                                                           bool forUpdate);
base::Result<int64_t> baseForRedistribution_DB(database::querier& q, int64_t fbID, int64_t itemID, int64_t cutoff,
                                               bool includeActive, bool forUpdate);

base::Result<int64_t> onHand_DB(database::querier& q, int64_t fbID, int64_t itemID, std::optional<int64_t> packUnitID,
                                bool includeActive, bool forUpdate);
base::Result<int64_t> available_DB(database::querier& q, int64_t fbID, int64_t itemID,
                                   std::optional<int64_t> packUnitID, bool includeActive);
base::Result<int64_t> onHandForRedistribution_DB(database::querier& q, int64_t fbID, int64_t itemID,
                                                 std::optional<int64_t> packUnitID, bool forUpdate);
base::Result<int64_t> availableForRedistribution_DB(database::querier& q, int64_t fbID, int64_t itemID,
                                                    std::optional<int64_t> packUnitID);
// Both redistribution figures of many units of one food bank's items, as the two above give them
// unit by unit (without row locks), in a fixed number of statements however many units there are.
// knownFactors: stored base factors of pack units the caller has read already (by pack id), which
// are then not read again.
struct RedistributionFigures {
  int64_t OnHand = 0;
  int64_t Available = 0;
};
base::Result<std::map<StockUnit, RedistributionFigures>> redistributionFigures_DB(
    database::querier& q, int64_t fbID, const std::vector<StockUnit>& units,
    const std::map<int64_t, int64_t>& knownFactors = {});
// Read-pool shorthands for display.
base::Result<int64_t> BaseUnitTotal(int64_t itemID, bool includeActive);
base::Result<int64_t> OnHand(int64_t fbID, int64_t itemID, std::optional<int64_t> packUnitID, bool includeActive);
base::Result<int64_t> Available(int64_t fbID, int64_t itemID, std::optional<int64_t> packUnitID, bool includeActive);

// Integer division rounded toward minus infinity.
int64_t floorDivInt(int64_t a, int64_t b);

// ---- Dashboard ---------------------------------------------------------------------------------
struct InventoryStats {
  int64_t TotalItemsTracked = 0;
  int64_t ItemsAtZeroStock = 0;
  int64_t ItemsExpiring7Days = 0;
  int64_t ItemsExpiring30Days = 0;
  double TotalActiveWeightKG = 0;
  int64_t ItemsBelowReorderThreshold = 0;
};
void to_json(nlohmann::ordered_json& j, const InventoryStats& s);
struct LowStockItem {
  int64_t ID = 0;
  std::string Name;
  int64_t CurrentTotal = 0;
  int64_t ReorderThreshold = 0;
  int64_t Shortage = 0;
};
void to_json(nlohmann::ordered_json& j, const LowStockItem& s);
base::Result<InventoryStats> getInventoryStats_DB(int64_t fbID);
base::Result<std::vector<LowStockItem>> getLowStockItems_DB(int64_t fbID);

// ---- Confirmations ------------------------------------------------------------------------------
struct ConflictingItem {
  int64_t ItemID = 0;
  std::string Name;
  bool TrackInventory = false;
};
struct BarcodeConflictWarning {
  std::string Barcode;
  std::vector<ConflictingItem> ConflictingItems;
};
void to_json(nlohmann::ordered_json& j, const BarcodeConflictWarning& w);
struct BarcodeConflictRequiredError {
  std::vector<BarcodeConflictWarning> Warnings;
  std::string Error() const;
  nlohmann::ordered_json Body() const;
};

struct NegativeStockWarning {
  int64_t ItemID = 0;
  std::optional<int64_t> LocationID;
  std::optional<int64_t> PackUnitID;
  int64_t Available = 0;
  int64_t Requested = 0;
  int64_t Resulting = 0;
};
void to_json(nlohmann::ordered_json& j, const NegativeStockWarning& w);
struct NegativeStockConfirmationRequiredError {
  std::vector<NegativeStockWarning> Warnings;
  std::string Error() const;
  nlohmann::ordered_json Body() const;
};

struct InventoryConfirmationRequiredError {
  std::vector<partners::OutflowDemotionWarning> Demotions;
  std::vector<NegativeStockWarning> NegativeStock;
  std::string Error() const;
  nlohmann::ordered_json Body() const;
  // The outflow confirmation a caller that only knows holds recognises; none without demotions.
  std::optional<partners::OutflowConfirmationRequiredError> Unwrap() const;
};

// A conflict found fills *conflict when given (kBarcodeConflictRequired).
base::Status checkBarcodeConflicts(int64_t fbID, int64_t itemID, const std::vector<std::string>& barcodes,
                                   bool confirmed, BarcodeConflictRequiredError* conflict = nullptr);
base::Result<std::vector<BarcodeConflictWarning>> findBarcodeConflicts_DB(int64_t fbID, int64_t itemID,
                                                                          const std::vector<std::string>& barcodes);
std::vector<NegativeStockWarning> negativeStockWarningsForItemSave(const Item& item, int64_t oldActivePool,
                                                                   const std::vector<LocationLogEntry>& entries);

// ---- Receive and distribute in a unit ------------------------------------------------------------
struct lotRow {
  int64_t ID = 0;
  int64_t ItemID = 0;
  int64_t FoodBankID = 0;
  std::string Location;
  int64_t ExpireUnix = 0;
  int64_t Qty = 0;
  std::optional<int64_t> PackUnitID;
};

struct InventoryLensRequest {
  std::optional<int64_t> PackUnitID;
  int64_t Quantity = 0;
  std::optional<int64_t> LocationID;
  std::string Notes;
  bool Confirm = false;
};
void from_json(const nlohmann::ordered_json& j, InventoryLensRequest& r);

struct InventoryLensResult {
  int64_t ItemID = 0;
  std::optional<int64_t> PackUnitID;
  int64_t Quantity = 0;
  int64_t Factor = 0;
  int64_t BaseChange = 0;
  int64_t NewTotal = 0;
  std::optional<int64_t> LocationID;
};
void to_json(nlohmann::ordered_json& j, const InventoryLensResult& r);

struct ItemUnitAvailability {
  int64_t ItemID = 0;
  std::optional<int64_t> PackUnitID;
  bool IncludeActive = true;
  int64_t BaseTotal = 0;
  int64_t OnHand = 0;
  int64_t Available = 0;
};
void to_json(nlohmann::ordered_json& j, const ItemUnitAvailability& a);

struct InsufficientInventoryError {
  int64_t ItemID = 0;
  std::optional<int64_t> LocationID;
  int64_t Available = 0;
  int64_t Requested = 0;
  std::string Error() const;
};
void to_json(nlohmann::ordered_json& j, const InsufficientInventoryError& e);

base::Result<int64_t> lensFactor_DB(database::querier& q, int64_t fbID, int64_t itemID,
                                    std::optional<int64_t> packUnitID);
// A refusal of kNegativeStockConfirmationRequired fills *negative when given.
base::Result<InventoryLensResult> applyLensChange_DB(int64_t fbID, int64_t itemID, int64_t volunteerID,
                                                     const InventoryLensRequest& req, bool receive,
                                                     NegativeStockConfirmationRequiredError* negative = nullptr);
struct LotWrite {
  int64_t lotID = 0;
  int64_t newQty = 0;
};
base::Result<LotWrite> findOrCreateLot_Tx(database::Tx& tx, const lotRow& tmpl, const std::string& place,
                                          std::optional<int64_t> packUnitID, int64_t add);

// ---- Break and pack ----------------------------------------------------------------------------
struct BreakLotRequest {
  int64_t SourceLotID = 0;
  int64_t Quantity = 0;
  std::string DestinationLocation;
  bool Confirm = false;
};
void from_json(const nlohmann::ordered_json& j, BreakLotRequest& r);
struct PackLotRequest {
  int64_t SourceLotID = 0;
  int64_t TargetParentPackUnitID = 0;
  int64_t Quantity = 0;
  std::string DestinationLocation;
  bool Confirm = false;
};
void from_json(const nlohmann::ordered_json& j, PackLotRequest& r);

struct BreakPackResult {
  std::string Operation;
  int64_t ItemID = 0;
  std::string Location;
  std::string TargetLocation;
  int64_t ExpireUnix = 0;
  int64_t SourceLotID = 0;
  std::optional<int64_t> SourcePackUnitID;
  int64_t SourceNewQty = 0;
  int64_t TargetLotID = 0;
  std::optional<int64_t> TargetPackUnitID;
  int64_t TargetNewQty = 0;
  int64_t BaseUnitsMoved = 0;
};
void to_json(nlohmann::ordered_json& j, const BreakPackResult& r);

// Each under the lock-retry wrapper; a refusal of kInventoryConfirmationRequired fills *confirmation.
base::Result<BreakPackResult> breakLot_DB(int64_t fbID, int64_t volunteerID, int64_t sourceLotID, int64_t quantity,
                                          const std::string& destination, bool confirm,
                                          InventoryConfirmationRequiredError* confirmation = nullptr);
base::Result<BreakPackResult> packLot_DB(int64_t fbID, int64_t volunteerID, int64_t sourceLotID,
                                         int64_t targetParentPackUnitID, int64_t quantity,
                                         const std::string& destination, bool confirm,
                                         InventoryConfirmationRequiredError* confirmation = nullptr);

// ---- Inventory mode -----------------------------------------------------------------------------
struct SeedLot {
  int64_t ItemID = 0;
  std::string Location;
  int64_t ExpireUnix = 0;
  std::optional<int64_t> PackUnitID;
  int64_t Quantity = 0;
  std::optional<int64_t> Capacity;
};
struct SetInventoryModeRequest {
  std::string Mode;
  std::optional<std::vector<SeedLot>> Seeds;
};
void from_json(const nlohmann::ordered_json& j, SetInventoryModeRequest& r);

struct InventoryModeSwitchResult {
  int64_t FoodBankID = 0;
  std::string FromMode;
  std::string ToMode;
  int64_t LotsCollapsed = 0;
  int64_t LotsSeeded = 0;
  int64_t CountCorrections = 0;
};
void to_json(nlohmann::ordered_json& j, const InventoryModeSwitchResult& r);

base::Result<std::string> getInventoryModeForFB_DB(int64_t fbID);
base::Result<InventoryModeSwitchResult> setInventoryMode_DB(int64_t fbID, int64_t volunteerID, const std::string& mode,
                                                            const std::vector<SeedLot>& seeds);

}  // namespace inventory
