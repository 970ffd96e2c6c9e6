#pragma once
// The durable mirror of online and staff-reorder carts: one row per cart with its status,
// milestones, fulfilment, appointment and points, and the lines it was submitted with. Reads here;
// the writers and the rebuild of a cart sit above carts (orders/lists/online_mirror.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "database/database.h"

namespace orders {

struct OnlineOrder {
  int64_t ID = 0;
  std::string CartGUID;
  int64_t FoodbankID = 0;
  int64_t FamilyID = 0;
  std::optional<int64_t> MemberID;
  int64_t Status = 0;
  std::optional<std::string> Fulfillment;
  std::optional<int64_t> AppointmentID;
  bool IsReorder = false;
  bool IsStaffReorder = false;
  double PointsAtSubmit = 0;
  base::TimePoint SubmittedAt{};
  std::optional<base::TimePoint> PackingStarted;
  std::optional<base::TimePoint> PackedAt;
  std::optional<base::TimePoint> DoneAt;
  std::optional<base::TimePoint> DeletedAt;
  std::optional<int64_t> PointHistoryID;

  int64_t memberIDOrZero() const { return MemberID.value_or(0); }
};

struct OnlineOrderItem {
  int64_t ItemID = 0;
  int64_t Qty = 0;
  double PointValueAtSubmit = 0;
  std::string NameAtSubmit;
};

// Exactly "pickup" or "delivery".
bool IsValidFulfillment(std::string_view f);

// The row of that food bank and cart (read pool); none without a row.
base::Result<std::optional<OnlineOrder>> LoadOnlineOrder(int64_t fbID, const std::string& guid);
// The row's lines in their order (read pool).
base::Result<std::vector<OnlineOrderItem>> LoadOnlineOrderItems(int64_t onlineOrderID);
// The food bank's rows meeting `condition` (over alias o; its arguments follow the food bank's),
// oldest submit first. Callers pass constants of their own, never outside text.
base::Result<std::vector<OnlineOrder>> listOnlineOrders(int64_t fbID, std::string_view condition,
                                                         const database::Args& args);
// The live rows below status 6.
base::Result<std::vector<OnlineOrder>> ListOpenOnlineOrders(int64_t fbID);
// After a packing checkout: the order row the cart became (main pool); a missing row is no error.
base::Status SetOnlineOrderPointHistory(int64_t fbID, const std::string& guid, int64_t pointHistoryID);

}  // namespace orders
