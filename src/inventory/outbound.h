/*
 * Declares how stock leaves a food bank: the destinations it can go to, and transfers whose lines
 * draw on a lot or on an item's active pool. A creation enters through createOutboundTransfer_DB,
 * which repeats whole attempts on lock errors; one attempt runs the hold guard, then validates,
 * deducts and logs in a single transaction, and sends partner notices after the commit. A refusal
 * can hand its details back through TransferRefusal beside the error. Deletion marks the transfer
 * and, with the reverse flag, returns the stock of its lines. The _TX functions work in the
 * caller's transaction and leave the commit to it.
 */
#pragma once
// Stock leaving the food bank: outbound locations (destinations outside the own stock) and the
// outbound transfers that deduct stock towards them and can put it back when deleted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "inventory/inventory.h"
#include "partners/holds.h"

namespace database {
// A declaration is enough here, since the functions below take the transaction by reference only.
class Tx;
}  // namespace database

namespace inventory {

// Also the answer for a location of another food bank and, when a transfer is created, for an
// inactive destination.
inline const base::Error ErrOutboundLocationNotFound{"outbound location not found", "inventory.outbound_location_not_found"};
inline const base::Error ErrItemFoodbankRelation{"item does not belong to fb", "inventory.item_foodbank_relation"};
// A lot that is missing or retired gets this answer too, because the check counts only live lots
// of the food bank.
inline const base::Error ErrLocationFoodbankRelation{"inventory location does not belong to this foodbank",
                                                     "inventory.location_foodbank_relation"};
// Raised after the transfer row and the line row are inserted, so the transaction has to roll back
// on it.
inline const base::Error ErrPackUnitRequiresLot{"pack_unit_id requires location_id; the active pool is always base units",
                                                "inventory.pack_unit_requires_lot"};
inline const base::Error ErrNegativeTotalWeight{"extra_weight_kg cannot reduce total transfer weight to zero or below",
                                                "inventory.negative_total_weight"};
// The strict check takes only the message from here; the code it reports is kStrictInventory.
inline const base::Error ErrInsufficientInventory{"insufficient inventory for one or more items",
                                                  "inventory.insufficient_inventory"};
inline const base::Error ErrOutboundTransferNotFound{"outbound transfer not found", "inventory.outbound_transfer_not_found"};
// Stops a second deletion, which would otherwise return the same stock twice.
inline const base::Error ErrOutboundTransferAlreadyDeleted{"outbound transfer already deleted",
                                                           "inventory.outbound_transfer_already_deleted"};

// ---- Locations ----------------------------------------------------------------------------------
inline constexpr std::string_view kOutboundRedistribution = "REDISTRIBUTION";

// Deleting a location only clears Active; the row stays, so older transfers can still show its
// name. CreatedAt is in Unix seconds.
struct OutboundLocation {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  std::string Name;
  std::string Type;
  bool Active = true;
  int64_t CreatedAt = 0;
};
void to_json(nlohmann::ordered_json& j, const OutboundLocation& l);

struct OutboundLocationRequest {
  std::string Name;
  std::string Type;
  std::optional<bool> Active;  // absent: true
};
void from_json(const nlohmann::ordered_json& j, OutboundLocationRequest& r);

base::Result<OutboundLocation> getOutboundLocationByID_DB(int64_t id, int64_t fbID);
base::Result<std::vector<OutboundLocation>> getOutboundLocations_DB(int64_t fbID, bool includeInactive);
// Fills ID and CreatedAt in the passed record once the insert has succeeded.
base::Status createOutboundLocation_DB(OutboundLocation& l);
// Writes name, type and active together, so pass the complete record and not just the changed
// field.
base::Status updateOutboundLocation_DB(const OutboundLocation& l);
base::Status softDeleteOutboundLocation_DB(int64_t id, int64_t fbID);

// ---- Transfers ----------------------------------------------------------------------------------
struct OutboundTransferItem {
  int64_t ID = 0;
  int64_t TransferID = 0;
  int64_t ItemID = 0;
  std::optional<int64_t> LocationID;  // none: the active pool
  // Counted in the line's own unit, which is packs when PackUnitID is set.
  int64_t Quantity = 0;
  std::optional<int64_t> PackUnitID;  // none: base units
  int64_t BaseFactor = 1;
  // Quantity times BaseFactor: 3 packs of 12 make 36 base units.
  int64_t BaseQuantity = 0;
};
void to_json(nlohmann::ordered_json& j, const OutboundTransferItem& i);

struct OutboundTransfer {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  int64_t DestinationID = 0;
  std::string Notes;
  int64_t VolunteerID = 0;
  int64_t CreatedAt = 0;
  // Empty while the transfer is live; set in Unix seconds by the soft delete.
  std::optional<int64_t> DeletedAt;
  std::optional<double> ExtraWeightKG;
  std::optional<OutboundLocation> Destination;  // filled by reads only
  std::vector<OutboundTransferItem> Items;
};
void to_json(nlohmann::ordered_json& j, const OutboundTransfer& t);

struct OutboundTransferPage {
  std::vector<OutboundTransfer> Transfers;
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t PageSize = 0;
};
void to_json(nlohmann::ordered_json& j, const OutboundTransferPage& p);

// One requested line. A pack unit is accepted only together with a lot, and it must be the unit
// that lot is counted in.
struct CreateTransferItemRequest {
  int64_t ItemID = 0;
  std::optional<int64_t> LocationID;
  int64_t Quantity = 0;
  std::optional<int64_t> PackUnitID;
};

struct CreateOutboundTransferRequest {
  int64_t DestinationID = 0;
  std::string Notes;
  std::optional<double> ExtraWeightKG;
  std::vector<CreateTransferItemRequest> Items;
  // Agrees in advance to demoting partner holds. Without it, a transfer that would demote any is
  // refused with the warnings.
  bool Confirm = false;
};
void from_json(const nlohmann::ordered_json& j, CreateOutboundTransferRequest& r);

// The strict check's refusal: every (item, lot) whose raw stock is short.
inline constexpr std::string_view kStrictInventory = "inventory.strict_inventory";
struct strictInventoryError {
  std::vector<InsufficientInventoryError> shortfalls;
  const std::vector<InsufficientInventoryError>& Shortfalls() const { return shortfalls; }
};

// What a refused creation carries beside its error: the strict shortfalls or the hold warnings.
struct TransferRefusal {
  // Filled by the strict stock check, while holds is filled by the missing confirmation. The hold
  // guard comes first, so an attempt stopped there does not reach the strict check.
  strictInventoryError strict;
  partners::OutflowConfirmationRequiredError holds;
};

// The hold guard of a transfer's lines, inside its transaction.
base::Result<std::vector<partners::OutflowDemotionWarning>> checkOutflowReservationGuard_TX(
    database::Tx& tx, int64_t fbID, const std::vector<CreateTransferItemRequest>& lines, bool confirm);
// Validates, deducts and logs in the caller's transaction (no hold guard); the caller commits.
base::Result<OutboundTransfer> createOutboundTransfer_TX(database::Tx& tx, int64_t fbID, int64_t volunteerID,
                                                         bool strict, int64_t destinationID, const std::string& notes,
                                                         std::optional<double> extraWeightKG,
                                                         const std::vector<CreateTransferItemRequest>& lines,
                                                         bool confirm, strictInventoryError* strictOut = nullptr);
// One attempt: guard, confirmation, the transfer, commit, partner notices.
base::Result<OutboundTransfer> createOutboundTransfer_once(int64_t fbID, int64_t volunteerID, bool strict,
                                                           int64_t destinationID, const std::string& notes,
                                                           std::optional<double> extraWeightKG,
                                                           const std::vector<CreateTransferItemRequest>& lines,
                                                           bool confirm, TransferRefusal* refusal = nullptr);
// The attempt under the lock-retry wrapper.
base::Result<OutboundTransfer> createOutboundTransfer_DB(int64_t fbID, int64_t volunteerID, bool strict,
                                                         int64_t destinationID, const std::string& notes,
                                                         std::optional<double> extraWeightKG,
                                                         const std::vector<CreateTransferItemRequest>& lines,
                                                         bool confirm, TransferRefusal* refusal = nullptr);

// Both time bounds are optional, inclusive and in Unix seconds. Pages count from 1.
base::Result<OutboundTransferPage> listOutboundTransfers_DB(int64_t fbID, bool includeDeleted,
                                                            std::optional<int64_t> start, std::optional<int64_t> end,
                                                            int64_t page, int64_t pageSize);
base::Result<OutboundTransfer> getOutboundTransfer_DB(int64_t transferID, int64_t fbID);
// With reverse false the transfer is only marked deleted and the stock stays deducted.
base::Status softDeleteOutboundTransfer_TX(database::Tx& tx, int64_t transferID, int64_t fbID, int64_t volunteerID,
                                           bool reverse);
base::Status softDeleteOutboundTransfer_DB(int64_t transferID, int64_t fbID, int64_t volunteerID, bool reverse);

}  // namespace inventory
