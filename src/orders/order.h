#pragma once
// Orders as subsystem 5 reads and rewrites them: rows of `pointHistory`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace database {
class Tx;
}

namespace orders {

// One given line of an order (`transaction_history`).
struct OrderLine {
  int64_t ItemID = 0;
  int64_t PointHistoryID = 0;
  int64_t Qty = 0;
};

// One `pointHistory` row: a checkout, or a points reset (no member).
struct Order {
  int64_t ID = 0;
  int64_t FamilyID = 0;
  int64_t UnixTime = 0;
  double PointsSpent = 0;
  double PointsBefore = 0;
  double PointsAfter = 0;
  int64_t MemberID = 0;     // 0 when the row has none
  int64_t VolunteerID = 0;  // 0 when the row has none
  std::optional<double> WeightOverrideKG;  // absent when NULL
  std::vector<OrderLine> Items;

  // Fills Items with the order's given lines, in the order they were written (read pool).
  base::Status LoadItems();
  // Writes pointsSpent, pointsBefore, pointsAfter, memberID and volunteerID by id (0 is stored as
  // NULL, so a reset row stays one).
  base::Status UpdateInDB(database::Tx& tx) const;
};

// The household's rows with time between start and end, both included, ordered by time (read pool);
// the rows read so far with an error.
base::Result<std::vector<Order>> GetOrders(int64_t familyID, int64_t start, int64_t end);
// The food bank's rows (its households live or deleted) between start and end, both included,
// ordered by time; without includeZero only those with points spent above 0.
base::Result<std::vector<Order>> GetFilteredOrdersForFB_DB(int64_t start, int64_t end, int64_t fbID, bool includeZero,
                                                           const std::vector<int64_t>& tagIDs,
                                                           const std::vector<int64_t>& excludedTagIDs);
// The rows of GetFilteredOrdersForFB_DB without includeZero that belong to one household of the
// food bank, in the same order.
base::Result<std::vector<Order>> GetSpendingOrdersOfFamilyInFB_DB(int64_t start, int64_t end, int64_t fbID,
                                                                  int64_t familyID);

// The first order of the cart's GUID for that member among the food bank's households; none when
// there is none. With readOnly the read pool, which may not yet see an order just committed.
base::Result<std::optional<int64_t>> GetOrderIDByCartUUID_DB(int64_t fbID, int64_t memberID, const std::string& cartGUID,
                                                             bool readOnly);

// The newest order of the cart's GUID among the food bank's households (read pool).
struct CartOrder {
  int64_t ID = 0;
  int64_t MemberID = 0;  // 0 when the row has none
  int64_t FamilyID = 0;
  std::optional<int64_t> VolunteerID;
  int64_t UnixTime = 0;
};
base::Result<std::optional<CartOrder>> GetOrderByCartUUID_DB(int64_t fbID, const std::string& cartGUID);

}  // namespace orders
