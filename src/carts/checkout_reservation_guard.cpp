// The partner-hold guard inside the checkout transaction, its 409 answer and the notice to the
// partners whose holds a confirmed checkout cut.
#include "carts/checkout_reservation_guard.h"

#include <algorithm>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "carts/cart.h"
#include "database/database.h"
#include "http/http.h"
#include "inventory/inventory.h"

namespace carts {

namespace {
std::mutex guardMu;
CheckoutReservationGuard& guardOverride() {
  static CheckoutReservationGuard g;
  return g;
}

constexpr std::string_view kInventoryModePackaged = "PACKAGED";

// One placeholder per id. A locking read: the caller's transaction may have fixed its snapshot
// before it waited for the items' rows, and a plain read would then miss a hold placed meanwhile.
constexpr std::string_view kUnitsWithActiveHolds =
    "SELECT item_id, pack_definition_id FROM community_partner_reservation "
    "WHERE foodbank_id = ? AND item_id IN ({}) AND status = 'ACTIVE' FOR UPDATE";

base::Result<std::vector<partners::OutflowDemotionWarning>> guardSteps(database::Tx& tx, int64_t fbID,
                                                                       const std::vector<int64_t>& itemIDs,
                                                                       bool confirm) {
  std::vector<partners::OutflowDemotionWarning> out;
  if (itemIDs.empty()) return out;
  auto includeActive = inventory::includeActivePoolInRedistribution_DB(tx, fbID);
  if (!includeActive) return base::Fail(includeActive.error());
  // Without the preference holds never stand in the way of a checkout.
  if (!*includeActive) return out;
  auto mode = inventory::getInventoryMode_DB(tx, fbID);
  if (!mode) return base::Fail(mode.error());
  auto units = unitsWithActiveHolds_TX(tx, fbID, itemIDs);
  if (!units) return base::Fail(units.error());
  if (units->empty()) return out;
  const bool packaged = *mode == kInventoryModePackaged;
  // An item on two lines is examined (and warned about) twice.
  for (int64_t itemID : itemIDs) {
    auto it = units->find(itemID);
    if (it == units->end()) continue;
    for (const auto& unit : it->second) {
      if (packaged && unit) continue;  // packaged stock: only base-unit holds meet a checkout
      auto onHand = inventory::onHandForRedistribution_DB(tx, fbID, itemID, unit, /*forUpdate=*/true);
      if (!onHand) return base::Fail(onHand.error());
      auto w = partners::checkAndDemoteForOutflow_TX(tx, fbID, itemID, unit, *onHand, 0, confirm);
      if (!w) return base::Fail(w.error());
      if (*w) out.push_back(std::move(**w));
    }
  }
  return out;
}
}  // namespace

void SetCheckoutReservationGuardForTest(CheckoutReservationGuard guard) {
  std::lock_guard lock(guardMu);
  guardOverride() = std::move(guard);
}

base::Result<std::map<int64_t, std::vector<std::optional<int64_t>>>> unitsWithActiveHolds_TX(
    database::Tx& tx, int64_t fbID, const std::vector<int64_t>& itemIDs) {
  std::map<int64_t, std::vector<std::optional<int64_t>>> out;
  if (itemIDs.empty()) return out;
  std::string placeholders;
  database::Args args = database::makeArgs(fbID);
  for (size_t i = 0; i < itemIDs.size(); ++i) {
    placeholders += i == 0 ? "?" : ", ?";
    args.emplace_back(itemIDs[i]);
  }
  auto rows = tx.Query(fmt::format(fmt::runtime(kUnitsWithActiveHolds), placeholders), args);
  if (!rows) return base::Fail(rows.error());
  while (rows->Next()) {
    int64_t item = 0, pack = 0;
    if (auto st = rows->Scan(item, pack); !st) return base::Fail(st.error());
    const std::optional<int64_t> unit = pack == 0 ? std::nullopt : std::optional<int64_t>(pack);
    auto& units = out[item];
    if (std::find(units.begin(), units.end(), unit) == units.end()) units.push_back(unit);
  }
  return out;
}

base::Result<std::vector<partners::OutflowDemotionWarning>> checkCheckoutReservationGuard_TX(
    database::Tx& tx, int64_t fbID, const std::vector<int64_t>& itemIDs, bool confirm) {
  CheckoutReservationGuard g;
  {
    std::lock_guard lock(guardMu);
    g = guardOverride();
  }
  if (g) return g(tx, fbID, itemIDs, confirm);
  return guardSteps(tx, fbID, itemIDs, confirm);
}

bool abortIfPartnerDemotionConfirmationRequired(http::Context& c, const base::Error& err,
                                                const std::vector<partners::OutflowDemotionWarning>& warnings) {
  if (!err.Is(partners::kOutflowConfirmationRequired)) return false;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& w : warnings) list.push_back(w);
  c.AbortWithStatusJSON(409, nlohmann::ordered_json{{"error", err.message}, {"warnings", list}});
  return true;
}

void Cart::NotifyPartnersOfCheckoutDemotions(int64_t fbID) {
  auto warnings = std::move(PendingDemotionWarnings);
  PendingDemotionWarnings.clear();
  partners::notifyPartnersOfHoldDemotions(fbID, warnings);
}

}  // namespace carts
