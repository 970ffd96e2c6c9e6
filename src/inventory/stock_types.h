#pragma once
// The small stock types the partner subsystem shares with this one: a lot change reported by an
// item save, and the interface through which stock figures see partner holds.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"

namespace database {
class querier;
}

namespace inventory {

// One lot change of an item save: a quantity change (Delta in the lot's unit PackUnitID), or a
// pack-unit change (PackUnitChanged, Delta 0, the new unit in NewPackUnitID).
struct LocationLogEntry {
  int64_t LocationID = 0;
  int64_t Delta = 0;
  int64_t NewTotal = 0;
  bool PackUnitChanged = false;
  std::optional<int64_t> NewPackUnitID;
  std::optional<int64_t> PackUnitID;
};

// One unit of an item: the item and its pack unit (none: the base unit).
using StockUnit = std::pair<int64_t, std::optional<int64_t>>;

// Partner holds as the stock figures subtract them. Each reads through the caller's querier, so
// inside the caller's transaction when it has one.
class ReservationSource {
 public:
  virtual ~ReservationSource() = default;
  // Held in exactly that unit (none: base-unit holds), counted in that unit.
  virtual base::Result<int64_t> ActiveReservations(database::querier& q, int64_t fbID, int64_t itemID,
                                                   std::optional<int64_t> packUnitID) = 0;
  // Held in any unit, in base units.
  virtual base::Result<int64_t> ActiveReservedBase(database::querier& q, int64_t fbID, int64_t itemID) = 0;
  // The same two sums for many items as the text of one SELECT, which the stock reads run together
  // with their own lot sums in one statement (the caller keeps the list within one statement's
  // placeholders). Its placeholders are the food bank, then `items` item ids. Its rows: per unit
  // held, (item id, pack unit or NULL for the base unit, sum in that unit); per item, (item id, sum
  // in base units); a unit or item with nothing held is absent. Empty text: nothing is ever held.
  virtual std::string ActiveReservationsByUnitSQL(size_t items) const = 0;
  virtual std::string ActiveReservedBaseByItemSQL(size_t items) const = 0;
  virtual base::Result<bool> HasActiveHolds(database::querier& q, int64_t fbID) = 0;
};

// Installed once during start-up, before requests are served; the no-op source until then.
void SetReservationSource(std::shared_ptr<ReservationSource> source);
ReservationSource& reservationSource();

}  // namespace inventory
