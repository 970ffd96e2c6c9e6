#pragma once
// Orders: rows of `pointHistory` that checkouts (and points resets) write, with their given, packed
// and requested lines, and every read of them the rest of the system uses.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "inventory/inventory.h"
#include "tags/tags.h"

namespace database {
class Tx;
}
namespace families {
struct Family;
struct Member;
}  // namespace families
namespace accounts {
struct Volunteer;
}
namespace foodbanks {
struct FoodBank;
}

namespace orders {

// One line of an order, in the JSON form of a cart line. Given lines carry the order id in
// PointHistoryID, packed and requested lines 0.
struct OrderLine {
  int64_t ItemID = 0;
  std::optional<inventory::Item> Item;  // id, food bank, name, points, stock, tracking, weight
  int64_t Qty = 0;
  int64_t PointHistoryID = 0;

  int64_t GetID() const { return ItemID; }
};
void to_json(nlohmann::ordered_json& j, const OrderLine& l);
void from_json(const nlohmann::ordered_json& j, OrderLine& l);

// One `pointHistory` row: a checkout, or a points reset (no member, nothing spent, no lines).
struct Order {
  int64_t ID = 0;
  int64_t FamilyID = 0;
  std::shared_ptr<families::Family> Family;  // filled on demand
  int64_t MemberID = 0;                      // 0 when the row has none
  std::shared_ptr<families::Member> Member;  // filled on demand
  int64_t VolunteerID = 0;                   // 0 when the row has none
  std::shared_ptr<accounts::Volunteer> Volunteer;
  int64_t UnixTime = 0;
  double PointsBefore = 0;
  double PointsAfter = 0;
  double PointsSpent = 0;
  std::vector<OrderLine> Items;
  std::vector<OrderLine> PackedItems;
  std::vector<OrderLine> RequestedItems;
  std::vector<tags::OrderTagInstance> Tags;
  int64_t OrderType = 0;  // 0 in person, 1 online, 10 staff reorder, 11 online staff reorder
  std::optional<double> WeightOverrideKG;
  std::optional<int64_t> CartCreatedTime;     // never serialised
  std::optional<int64_t> FirstItemAddedTime;  // never serialised

  // Given lines (replacing Items), then packed and requested lines (read pool). The first failure
  // ends the load; lines read before it stay.
  base::Status LoadItems();
  // Writes pointsSpent, pointsBefore, pointsAfter, memberID and volunteerID by id (0 is stored as
  // NULL, so a reset row stays one).
  base::Status UpdateInDB(database::Tx& tx) const;
  // The food bank of the order's household: -1 without a household id, -2 when no pool opens, 0 for
  // a missing household, each with its error.
  std::pair<int64_t, std::optional<base::Error>> FbID() const;
  base::Result<foodbanks::FoodBank> GetFoodbank() const;
  // The calendar month (1-12) of the order time in its food bank's zone; -1 when the food bank, -2
  // when its zone cannot be loaded, with the error.
  std::pair<int, std::optional<base::Error>> GetMonth() const;
  // Fills Volunteer unless the id is 0 or no such volunteer exists.
  base::Status LoadVolunteer();
};
void to_json(nlohmann::ordered_json& j, const Order& o);
// Reads the keys an edit sends: family_id, member_id, volunteerID, unix_time, the three point
// figures and the items' itemID and qty.
void from_json(const nlohmann::ordered_json& j, Order& o);

// The order with that id, its twelve row fields only; database::ErrNoRows when there is none.
base::Result<Order> GetOrderByID(int64_t orderID);

// The household's rows with time between start and end, both included, ordered by time (read pool);
// the rows read so far with an error.
base::Result<std::vector<Order>> GetOrders(int64_t familyID, int64_t start, int64_t end);
// The food bank's rows (its households live or deleted) between start and end, both included,
// oldest first; without includeZero only those with points spent above 0; carrying every tag of
// tagIDs and none of excludedTagIDs.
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

// The lines of many orders, by order id; an order without lines of a kind has no entry.
struct OrderLinesByOrder {
  std::map<int64_t, std::vector<OrderLine>> given, packed, requested;
};
// orderIDs must not be empty.
base::Result<OrderLinesByOrder> loadItemsForOrders_DB(const std::vector<int64_t>& orderIDs);
// Members by id, deleted ones included (id, names, household, alerts, e-mail, deletion); ids must
// not be empty.
base::Result<std::map<int64_t, families::Member>> getMembersForOrders_DB(const std::vector<int64_t>& memberIDs);
// Volunteers by id (id, names, user name, e-mail, active and alert flags); ids must not be empty.
base::Result<std::map<int64_t, accounts::Volunteer>> getVolunteersForOrders_DB(const std::vector<int64_t>& volunteerIDs);

}  // namespace orders
