// The staff routes of pickup waves: preview, confirmation, undo, measured weight and lot options.
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "http/bind.h"
#include "http/http.h"
#include "observability/logging/logging.h"
#include "partners/ops/pickups.h"
#include "partners/routes/answer.h"
#include "partners/routes/pickup_routes.h"

namespace partners {

// Handles the staff side of pickup waves: it reads and checks the request, hands the work to the
// pickup operations and translates their outcome for the client. Handlers that change a wave first
// need the acting volunteer, then the path ids, then a body if there is one; a step that gives
// nothing ends the request. Errors pass through abortForPickupError, and what it doesn't know is
// logged and answered 500. After a successful change an audit entry is attempted, whose failure is
// logged without altering the answer.
void from_json(const nlohmann::ordered_json& j, PickupConfirmInput& in) {
  auto lines = j.find("lines");
  if (lines == j.end() || lines->is_null()) http::refuseField("lines", "is required");
  if (!lines->is_array()) http::refuseField("lines", "must be a list");
  // Emptied first so that lines already in the target are not mixed with those of this body.
  in.Lines.clear();
  for (size_t i = 0; i < lines->size(); ++i) {
    const auto& l = (*lines)[i];
    // Names the element by its zero-based index: a missing picks list in the second line is
    // reported as lines[1].picks.
    const std::string at = fmt::format("lines[{}]", i);
    if (!l.is_object()) http::refuseField(at, "must be an object");
    PickupLineInput line;
    line.ReservationID = http::intField<int64_t>(l, "reservation_id");
    http::ruleRequired(at + ".reservation_id", line.ReservationID);
    auto picks = l.find("picks");
    // The order of these checks matters, since the following line dereferences picks. They rely on
    // refuseField not returning. An empty list passes and yields a line without picks.
    if (picks == l.end() || picks->is_null()) http::refuseField(at + ".picks", "is required");
    if (!picks->is_array()) http::refuseField(at + ".picks", "must be a list");
    for (const auto& p : *picks) {
      // A bad pick is reported under the whole picks list, without its own index.
      if (!p.is_object()) http::refuseField(at + ".picks", "must be a list of objects");
      line.Picks.push_back({.LotID = http::intField<int64_t>(p, "lot_id"),
                            .Quantity = http::intField<int64_t>(p, "quantity")});
    }
    in.Lines.push_back(std::move(line));
  }
  in.Confirm = http::boolField(j, "confirm");
  // A missing or null weight leaves the field as it was. The key is in snake case here, while the
  // route that sets the weight later reads measuredWeightKG.
  if (auto w = j.find("measured_weight_kg"); w != j.end() && !w->is_null()) {
    in.MeasuredWeightKG = http::floatValue<double>(*w, "measured_weight_kg");
  }
}

namespace {

// Weight sent after a pickup. A missing or null value is not refused: the optional stays empty and
// goes to SetMeasuredPickupWeight_DB in that form.
struct weightBody {
  std::optional<double> MeasuredWeightKG;
};
void from_json(const nlohmann::ordered_json& j, weightBody& b) {
  if (auto w = j.find("measuredWeightKG"); w != j.end() && !w->is_null()) {
    b.MeasuredWeightKG = http::floatValue<double>(*w, "measuredWeightKG");
  }
}

// Writes the audit entry for work that has already been done, which is why a failure is logged
// under the caller's text and not returned. The request id serves that log line and is not passed
// to the audit entry as a reference.
void audit(http::Context& c, const std::string& message, std::string_view action, int64_t volunteerID, int64_t fbID,
           std::string_view failure, int64_t requestID) {
  if (auto st = auditLog::RecordActionWithRefs(message, std::string(action), volunteerID, fbID, c.ClientIP(), nullptr,
                                               {});
      !st) {
    logging::Error(c.Ctx(), failure, "error", st.error(), "requestID", requestID, "fbID", fbID);
  }
}

// The :id (and :transferID) of a pickup route; none when it has answered 400.
std::optional<int64_t> pathID(http::Context& c, std::string_view name) {
  auto id = core::getPathParamAsInt64(c, name);
  if (!id) {
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  return *id;
}

}  // namespace

// Maps pickup errors to answers and returns true once it has answered. It compares the kind and
// not the whole error, so an error whose message carries details of the case still matches.
bool abortForPickupError(http::Context& c, const base::Error& err) {
  const std::string_view kind = err.kind;
  if (kind == ErrRequestNotFound.kind || kind == ErrReservationNotFound.kind ||
      kind == ErrPickupFulfillmentNotFound.kind) {
    c.AbortWithStatus(404);
    return true;
  }
  // Sends a fixed text in place of the error's own message, unlike the cases below.
  if (kind == ErrRequestIllegalTransition.kind) {
    abortWithError(c, 409, "request is not approved / awaiting pickup");
    return true;
  }
  if (kind == ErrPickupAlreadyCancelled.kind) {
    abortWithError(c, 409, err.message);
    return true;
  }
  if (kind == ErrInvalidMeasuredWeight.kind) {
    abortWithError(c, 400, err.message);
    return true;
  }
  // These kinds share 422 and pass on their own message. A missing lot belongs here and not with
  // the 404s above, because the lot is named in the body and not in the path. Pointers keep the
  // list from copying the errors; a new pickup error that isn't added ends as a 500.
  for (const auto* e : {&ErrPickupNoEligibleLines, &ErrPickupReservationNotEligible, &ErrPickupNoPicks,
                        &ErrPickupQtyMismatch, &ErrPickupLotNotFound, &ErrPickupLotInsufficientQty,
                        &ErrPickupPackUnitMismatch, &ErrPickupBaseUnitMismatch, &ErrPickupNoDestination}) {
    if (kind == e->kind) {
      abortWithError(c, 422, err.message);
      return true;
    }
  }
  return false;
}

// Needs no volunteer, as a preview is not audited and takes just the food bank and the request.
void previewPartnerRequestPickup_HTTP(http::Context& c) {
  auto id = pathID(c, "id");
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto preview = previewPickup_DB(fbID, *id);
  if (!preview) {
    if (abortForPickupError(c, preview.error())) return;
    logging::Error(c.Ctx(), "Failed to preview community partner pickup", "error", preview.error(), "requestID", *id,
                   "fbID", fbID);
    return c.AbortWithStatus(500);
  }
  c.JSON(200, *preview);
}

void confirmPartnerRequestPickup_HTTP(http::Context& c) {
  auto v = accounts::getVolunteerObjectForRequst(c);
  // Returns without an answer of its own, leaving that to the call above; the same holds for the
  // other handlers that need a volunteer.
  if (!v) return;
  auto id = pathID(c, "id");
  if (!id) return;
  auto body = bindBody<PickupConfirmInput>(c);
  if (!body) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  // Passed by address so that the operation can describe the near-expired stock; it is read in the
  // matching error branch below and nowhere else.
  NearExpiredWarning warning;
  auto r = ConfirmPickup_DB(fbID, *id, v->ID, *body, &warning);
  if (!r) {
    // Handled here because abortForPickupError neither knows this kind nor has the warning.
    // Without this branch the client would get a 500 instead of a 409 with the details to confirm.
    if (r.error().kind == kNearExpiredConfirmationRequired) {
      return c.AbortWithStatusJSON(409, nlohmann::ordered_json{{"error", r.error().message}, {"warning", warning}});
    }
    if (abortForPickupError(c, r.error())) return;
    logging::Error(c.Ctx(), "Failed to confirm community partner pickup", "error", r.error(), "requestID", *id, "fbID",
                   fbID);
    return c.AbortWithStatus(500);
  }
  audit(c,
        fmt::format("Picked up community partner request {} (wave {}, {} reservation(s) fulfilled, outbound transfer {})",
                    *id, r->Fulfillment.Wave, r->ReservationsFulfilled.size(), r->OutboundTransfer.ID),
        "UPDATE", v->ID, fbID, "Failed to record audit log for pickup", *id);
  logging::Info(c.Ctx(), "Community partner pickup confirmed", "requestID", *id, "fbID", fbID, "volunteerID", v->ID,
                "wave", r->Fulfillment.Wave);
  c.JSON(200, *r);
}

void cancelPartnerRequestPickup_HTTP(http::Context& c) {
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  auto id = pathID(c, "id");
  if (!id) return;
  auto transferID = pathID(c, "transferID");
  // Both ids must be readable, though the wave is found by transferID; the request id from the
  // path is used just for the failure log.
  if (!transferID) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto wave = CancelPickup_DB(fbID, *transferID, v->ID);
  if (!wave) {
    if (abortForPickupError(c, wave.error())) return;
    logging::Error(c.Ctx(), "Failed to cancel community partner pickup", "error", wave.error(), "requestID", *id,
                   "transferID", *transferID, "fbID", fbID);
    return c.AbortWithStatus(500);
  }
  // Takes the request id from the cancelled wave, so the entry names the request the wave belongs
  // to and not the one in the path.
  audit(c,
        fmt::format("Cancelled community partner pickup wave {} for request {} (outbound transfer {})", wave->Wave,
                    wave->RequestID, *transferID),
        "UPDATE", v->ID, fbID, "Failed to record audit log for pickup cancellation", wave->RequestID);
  logging::Info(c.Ctx(), "Community partner pickup cancelled", "requestID", wave->RequestID, "fbID", fbID,
                "volunteerID", v->ID, "transferID", *transferID);
  c.JSON(200, *wave);
}

void setMeasuredPickupWeight_HTTP(http::Context& c) {
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  auto id = pathID(c, "id");
  if (!id) return;
  auto transferID = pathID(c, "transferID");
  if (!transferID) return;
  auto body = bindBody<weightBody>(c);
  if (!body) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto r = SetMeasuredPickupWeight_DB(fbID, *transferID, v->ID, body->MeasuredWeightKG);
  if (!r) {
    if (abortForPickupError(c, r.error())) return;
    logging::Error(c.Ctx(), "Failed to set measured pickup weight", "error", r.error(), "requestID", *id,
                   "transferID", *transferID, "fbID", fbID);
    return c.AbortWithStatus(500);
  }
  // Decides about the audit entry alone. The weight has been set by now, and the info log below is
  // written either way, with this flag as "edit".
  if (r->Auditable()) {
    audit(c,
          fmt::format("Updated measured weight for community partner pickup wave {} of request {}: {}",
                      r->Fulfillment.Wave, r->Fulfillment.RequestID,
                      measuredWeightDelta(r->Previous, body->MeasuredWeightKG)),
          "RECORD_MEASURED_WEIGHT", v->ID, fbID, "Failed to record audit log for measured weight",
          r->Fulfillment.RequestID);
  }
  logging::Info(c.Ctx(), "Measured pickup weight set", "requestID", r->Fulfillment.RequestID, "fbID", fbID,
                "volunteerID", v->ID, "transferID", *transferID, "edit", r->Auditable());
  c.JSON(200, r->Fulfillment);
}

void getPartnerRequestPickupLots_HTTP(http::Context& c) {
  auto id = pathID(c, "id");
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto options = PickupLotOptions_DB(fbID, *id);
  if (!options) {
    if (abortForPickupError(c, options.error())) return;
    logging::Error(c.Ctx(), "Failed to list pickup lot options", "error", options.error(), "requestID", *id, "fbID",
                   fbID);
    return c.AbortWithStatus(500);
  }
  // Lists the lots as the operation returns them; like the preview it leaves no audit entry.
  c.JSON(200, *options);
}

}  // namespace partners
