// Stock movements through the routes: receive, distribute and on-hand in a unit, break and pack,
// and the inventory mode.
#include "accounts/permission_check.h"
#include "core/abort.h"
#include "accounts/records/volunteer.h"
#include "core/request_params.h"
#include "featureFlags/featureFlags.h"
#include "http/http.h"
#include "inventory/inventory.h"
#include "inventory/routes/answer.h"
#include "inventory/routes/routes.h"
#include "inventory/routes/route_steps.h"
#include "observability/logging/logging.h"
#include "partners/holds.h"

namespace inventory {

namespace {

// Turns the known errors of a unit-based stock change into an answer and returns true once it has
// written one. False means nothing was sent, so the caller must still answer, which the callers do
// with a logged 500.
bool abortForLensError(http::Context& c, const base::Error& err, const NegativeStockConfirmationRequiredError& negative) {
  if (err.Is(ErrInvalidPackUnitForItem.kind) || err.Is(ErrPackUnitMismatch.kind) || err.Is(ErrPackReceiveNeedsLot.kind)) {
    abortWithError(c, 400, err.message);
    return true;
  }
  if (err.Is(ErrInventoryLocationNotFound.kind)) {
    c.AbortWithStatus(404);
    return true;
  }
  // The error only identifies the case; the details for the client come from the separate object
  // that the database call was given to fill.
  if (err.Is(kNegativeStockConfirmationRequired)) {
    abortWithJSON(c, 409, negative.Body());
    return true;
  }
  return false;
}

// Handles the errors particular to break and pack, then falls back to the shared mapping. The
// return value has the same meaning: on false the caller still owes the client an answer.
bool abortForBreakPackError(http::Context& c, const base::Error& err,
                            const InventoryConfirmationRequiredError& confirmation) {
  if (err.Is(kInventoryConfirmationRequired)) {
    abortWithJSON(c, 409, confirmation.Body());
    return true;
  }
  // Being in the wrong inventory mode is a conflict with the food bank's current state, hence 409,
  // whereas an impossible break or pack step is a bad request and gets 400.
  if (err.Is(ErrNotPackagedMode.kind)) {
    abortWithError(c, 409, err.message);
    return true;
  }
  if (err.Is(ErrCannotBreakBaseUnit.kind) || err.Is(ErrIllegalBreakPackEdge.kind)) {
    abortWithError(c, 400, err.message);
    return true;
  }
  // A broken conservation rule is an internal failure, so the client gets a bare 500 and the
  // details go to the log.
  if (err.Is(ErrBaseConservationViolated.kind)) {
    logging::Error(c.Ctx(), "base-unit conservation violated in break/pack", "error", err);
    c.AbortWithStatus(500);
    return true;
  }
  // Pack-unit and location errors can come up here too and get their 400 or 404 from the shared
  // mapping. Break and pack collect no negative-stock details, so an empty object is passed.
  return abortForLensError(c, err, {});
}

// Shared body of receive and distribute. The flag goes to applyLensChange_DB and also selects the
// log text and whether an allocation prompt may be added to the answer.
void handleInventoryLensWrite(http::Context& c, bool receive) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t itemID = itemIDFromRequest(c);
  auto v = accounts::getVolunteerObjectForRequst(c);
  // Without a volunteer the handler stops before reading the body and adds no answer of its own.
  if (!v) return;
  auto req = c.BindJSON<InventoryLensRequest>();
  if (!req) {
    abortWithError(c, 400, req.error().message);
    return;
  }
  // Must outlive the call below: the database layer receives its address, and abortForLensError
  // reads it afterwards to build the 409 body.
  NegativeStockConfirmationRequiredError negative;
  auto result = applyLensChange_DB(fbID, itemID, v->ID, *req, receive, &negative);
  if (!result) {
    if (abortForLensError(c, result.error(), negative)) return;
    return core::AbortLogged(c, 500, "Inventory lens write failed", "error", result.error(), "item_id", itemID, "foodbank_id", fbID, "is_receive", receive);
  }
  // A pack_unit_id of 0 in this log line stands for a request that named no pack unit.
  logging::Info(c.Ctx(), receive ? "Inventory received in unit" : "Inventory distributed in unit", "item_id", itemID,
                "foodbank_id", fbID, "pack_unit_id", req->PackUnitID.value_or(0), "quantity", req->Quantity,
                "base_change", result->BaseChange);
  // Reached only after the change succeeded, since the failure paths above have returned.
  partners::syncAutoListingAsync(fbID, {itemID});
  nlohmann::ordered_json body = *result;
  if (receive) {
    // The prompt needs three things: the permission lookup worked, the permission is held, and the
    // feature flag was found with value 1. A failed permission lookup counts as not held and does
    // not fail the request.
    auto held = accounts::HasPermission(c, accounts::PERMISSION_MANAGE_PARTNER_REQUESTERS);
    const auto flag = featureFlags::GetFeatureFlagValueForRequest(c, "communityPartnerPortalRequesterEnabled");
    if (held && *held && flag.found && flag.value == 1) {
      auto prompt = partners::AllocationPrompt_DB(fbID, itemID, req->PackUnitID);
      // The stock change has already been applied, so a failure here is only logged and the answer
      // stays 200; an error status could lead a client to send the same receipt twice. An empty
      // prompt simply leaves the key out of the body.
      if (!prompt) {
        logging::Error(c.Ctx(), "Failed to build allocation prompt for receive", "error", prompt.error(), "item_id",
                       itemID, "foodbank_id", fbID);
      } else if (*prompt) {
        body["allocationPrompt"] = **prompt;
      }
    }
  }
  answerJSON(c, 200, body);
}

}  // namespace

void receiveInUnit_HTTP(http::Context& c) { handleInventoryLensWrite(c, true); }
void distributeInUnit_HTTP(http::Context& c) { handleInventoryLensWrite(c, false); }

// Reports the base-unit total, the on-hand amount and the available amount for one item, all
// computed with the same includeActive choice. One failed figure fails the whole request with 500,
// so a partial answer is never sent.
void getItemOnHandInUnit_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t itemID = itemIDFromRequest(c);
  std::optional<int64_t> packUnitID;
  // An absent parameter leaves the unit unset, while one that is present but does not parse is
  // refused, so a typing error is not silently read as "no unit".
  if (auto raw = c.Query("packUnitId")) {
    auto parsed = core::parseDecimalInt64(*raw);
    if (!parsed) {
      abortWithError(c, 400, "invalid packUnitId");
      return;
    }
    packUnitID = *parsed;
    // A unit of no pack of this food bank is refused rather than read with a foreign factor.
    auto ours = packBelongsToFB_DB(*parsed, fbID);
    if (!ours) {
      return core::AbortLogged(c, 500, "Failed to compute on-hand", "error", ours.error(), "item_id", itemID);
    }
    // The wording matches the malformed case, so a caller cannot tell a foreign pack id from a
    // meaningless one.
    if (!*ours) {
      abortWithError(c, 400, "invalid packUnitId");
      return;
    }
  }
  // Only the exact text "false" switches this off. A missing value, "0" or "False" all leave it
  // on.
  const bool includeActive = c.Query("includeActive").value_or("") != "false";
  ItemUnitAvailability out{.ItemID = itemID, .PackUnitID = packUnitID, .IncludeActive = includeActive};
  // This call takes no food bank, so the route's item guard is what ties the total to the caller's
  // own item.
  auto base = BaseUnitTotal(itemID, includeActive);
  if (!base) {
    return core::AbortLogged(c, 500, "Failed to compute base total", "error", base.error(), "item_id", itemID);
  }
  auto onHand = OnHand(fbID, itemID, packUnitID, includeActive);
  if (!onHand) {
    return core::AbortLogged(c, 500, "Failed to compute on-hand", "error", onHand.error(), "item_id", itemID);
  }
  auto available = Available(fbID, itemID, packUnitID, includeActive);
  if (!available) {
    return core::AbortLogged(c, 500, "Failed to compute available", "error", available.error(), "item_id", itemID);
  }
  out.BaseTotal = *base;
  out.OnHand = *onHand;
  out.Available = *available;
  answerJSON(c, 200, nlohmann::ordered_json(out));
}

// Breaks part of a source lot into a target lot. The database call may refuse until the request
// confirms; the client then gets 409 with the details gathered in the confirmation object and can
// send the request again with Confirm set.
void breakLot_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  auto req = c.BindJSON<BreakLotRequest>();
  if (!req) {
    abortWithError(c, 400, req.error().message);
    return;
  }
  InventoryConfirmationRequiredError confirmation;
  auto result = breakLot_DB(fbID, v->ID, req->SourceLotID, req->Quantity, req->DestinationLocation, req->Confirm,
                            &confirmation);
  if (!result) {
    if (abortForBreakPackError(c, result.error(), confirmation)) return;
    return core::AbortLogged(c, 500, "Break lot failed", "error", result.error(), "source_lot_id", req->SourceLotID, "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Lot broken", "source_lot_id", result->SourceLotID, "target_lot_id", result->TargetLotID,
                "base_units_moved", result->BaseUnitsMoved, "foodbank_id", fbID);
  // The request names only a lot, so the item to sync is taken from the result.
  partners::syncAutoListingAsync(fbID, {result->ItemID});
  answerJSON(c, 200, nlohmann::ordered_json(*result));
}

// Follows the same path as breakLot_HTTP in the other direction, with one more input: the parent
// pack unit to build. Changes to the confirmation or error handling usually belong in both.
void packLot_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  auto req = c.BindJSON<PackLotRequest>();
  if (!req) {
    abortWithError(c, 400, req.error().message);
    return;
  }
  InventoryConfirmationRequiredError confirmation;
  auto result = packLot_DB(fbID, v->ID, req->SourceLotID, req->TargetParentPackUnitID, req->Quantity,
                           req->DestinationLocation, req->Confirm, &confirmation);
  if (!result) {
    if (abortForBreakPackError(c, result.error(), confirmation)) return;
    return core::AbortLogged(c, 500, "Pack lot failed", "error", result.error(), "source_lot_id", req->SourceLotID, "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Lot packed", "source_lot_id", result->SourceLotID, "target_lot_id", result->TargetLotID,
                "base_units_moved", result->BaseUnitsMoved, "foodbank_id", fbID);
  partners::syncAutoListingAsync(fbID, {result->ItemID});
  answerJSON(c, 200, nlohmann::ordered_json(*result));
}

void getInventoryMode_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto mode = getInventoryModeForFB_DB(fbID);
  if (!mode) {
    return core::AbortLogged(c, 500, "Failed to read inventory mode", "error", mode.error(), "foodbank_id", fbID);
  }
  answerJSON(c, 200, nlohmann::ordered_json{{"mode", *mode}});
}

// Switches the food bank's mode, optionally with seed lots for the new one. Active holds block the
// switch with 409, because the same request can succeed once they are gone; a bad mode or bad
// seeds give 400.
void setInventoryMode_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  auto req = c.BindJSON<SetInventoryModeRequest>();
  if (!req) {
    abortWithError(c, 400, req.error().message);
    return;
  }
  // Leaving out the seeds is the same as sending an empty list.
  auto result = setInventoryMode_DB(fbID, v->ID, req->Mode, req->Seeds.value_or(std::vector<SeedLot>{}));
  if (!result) {
    const auto& err = result.error();
    if (err.Is(ErrActiveHoldsBlockSwitch.kind)) {
      abortWithError(c, 409, err.message);
      return;
    }
    if (err.Is(ErrInvalidInventoryMode.kind) || err.Is(ErrSeedsOnlyForUpswitch.kind) || err.Is(ErrSeedItemNotInFoodbank.kind) ||
        err.Is(ErrInvalidPackUnitForItem.kind)) {
      abortWithError(c, 400, err.message);
      return;
    }
    return core::AbortLogged(c, 500, "Failed to switch inventory mode", "error", err, "foodbank_id", fbID, "target_mode", req->Mode);
  }
  // The counts show what the switch did to the stock, so they are logged along with both modes.
  logging::Info(c.Ctx(), "Inventory mode switched", "foodbank_id", fbID, "from", result->FromMode, "to",
                result->ToMode, "lots_collapsed", result->LotsCollapsed, "lots_seeded", result->LotsSeeded,
                "count_corrections", result->CountCorrections);
  answerJSON(c, 200, nlohmann::ordered_json(*result));
}

}  // namespace inventory
