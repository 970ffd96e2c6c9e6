// The staff routes of a request's life: approval, rejection, cancellation and manual release.
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "http/bind.h"
#include "http/http.h"
#include "observability/logging/logging.h"
#include "partners/links.h"
#include "partners/ops/ops.h"
#include "partners/routes/answer.h"
#include "partners/routes/routes.h"

namespace partners {

// The decisions bind where the records live, so that the JSON reader finds them.
void from_json(const nlohmann::ordered_json& j, ApproveRequestLineDecision& d) {
  d.LineItemID = http::intField<int64_t>(j, "line_item_id");
  if (auto it = j.find("adjusted_qty"); it != j.end() && !it->is_null()) {
    d.AdjustedQty = http::intValue<int64_t>(*it, "adjusted_qty");
  }
  d.Resolution = http::textField(j, "resolution", http::varchar(32));
}

void from_json(const nlohmann::ordered_json& j, ApproveRequestInput& in) {
  in.Confirm = http::boolField(j, "confirm");
  in.Lines.clear();
  if (auto it = j.find("lines"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) http::refuseField("lines", "must be a list");
    for (const auto& l : *it) {
      if (!l.is_object()) http::refuseField("lines", "must be a list of objects");
      ApproveRequestLineDecision d;
      from_json(l, d);
      in.Lines.push_back(std::move(d));
    }
  }
}

namespace {

constexpr std::string_view kNotPendingApproval = "request is not pending approval";

// After the route's commit; a failed audit write only logs.
void audit(http::Context& c, const std::string& message, int64_t volunteerID, int64_t fbID, std::string_view failure) {
  if (auto st = auditLog::RecordActionWithRefs(message, "UPDATE", volunteerID, fbID, c.ClientIP(), nullptr, {}); !st) {
    logging::Error(c.Ctx(), failure, "error", st.error());
  }
}

struct staffCall {
  int64_t fbID = 0;
  int64_t id = 0;
  int64_t volunteerID = 0;
};
// The food bank, the signed-in volunteer and the :id; none when it has answered.
std::optional<staffCall> readStaffCall(http::Context& c) {
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return std::nullopt;
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) {
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  return staffCall{.fbID = core::RequestFoodbankID(c), .id = *id, .volunteerID = v->ID};
}

}  // namespace

bool abortForApprovalError(http::Context& c, const base::Error& err, const BelowFloorWarning* warning) {
  if (err == ErrBelowFloorConfirmationRequired) {
    nlohmann::ordered_json body{{"error", err.message}};
    body["warning"] = warning != nullptr ? nlohmann::ordered_json(*warning) : nlohmann::ordered_json(BelowFloorWarning{});
    c.AbortWithStatusJSON(409, body);
    return true;
  }
  if (err == ErrRequestNotFound) {
    c.AbortWithStatus(404);
    return true;
  }
  if (err == ErrRequestIllegalTransition) {
    abortWithError(c, 409, kNotPendingApproval);
    return true;
  }
  for (const base::Error* e :
       {&ErrApprovalLineNotFound, &ErrApprovalDuplicateDecision, &ErrApprovalAdjustmentInvalidQty,
        &ErrApprovalAdjustmentIncreasesQty, &ErrApprovalResolutionRequired, &ErrApprovalResolutionNotApplicable,
        &ErrApprovalPartialNotAccepted, &ErrApprovalBelowFloorNotCovered}) {
    if (err == *e) {
      abortWithError(c, 422, err.message);
      return true;
    }
  }
  return false;
}

bool abortForReservationError(http::Context& c, const base::Error& err) {
  if (err == ErrReservationNotFound) {
    c.AbortWithStatus(404);
    return true;
  }
  if (err == ErrReservationAlreadyClosed) {
    abortWithError(c, 409, err.message);
    return true;
  }
  return false;
}

void approvePartnerRequest_HTTP(http::Context& c) {
  auto call = readStaffCall(c);
  if (!call) return;
  auto in = bindBody<ApproveRequestInput>(c);
  if (!in) return;
  BelowFloorWarning warning;
  auto r = ApproveRequest_DB(call->fbID, call->id, *in, warning);
  if (!r) {
    if (abortForApprovalError(c, r.error(), &warning)) return;
    return core::AbortLogged(c, 500, "Failed to approve community partner request", "error", r.error(), "requestID",
                             call->id, "fbID", call->fbID);
  }
  audit(c,
        fmt::format("Approved community partner request {} ({} line item(s) reserved)", call->id,
                    r->Reservations.size()),
        call->volunteerID, call->fbID, "Failed to record audit log for request approval");
  logging::Info(c.Ctx(), "Community partner request approved", "requestID", call->id, "fbID", call->fbID,
                "volunteerID", call->volunteerID);
  c.JSON(200, *r);
}

void rejectPartnerRequest_HTTP(http::Context& c) {
  auto call = readStaffCall(c);
  if (!call) return;
  auto r = RejectRequest_DB(call->fbID, call->id);
  if (!r) {
    if (abortForApprovalError(c, r.error(), nullptr)) return;
    return core::AbortLogged(c, 500, "Failed to reject community partner request", "error", r.error(), "requestID",
                             call->id, "fbID", call->fbID);
  }
  audit(c, fmt::format("Rejected community partner request {}", call->id), call->volunteerID, call->fbID,
        "Failed to record audit log for request rejection");
  logging::Info(c.Ctx(), "Community partner request rejected", "requestID", call->id, "fbID", call->fbID,
                "volunteerID", call->volunteerID);
  c.JSON(200, *r);
}

void cancelPartnerRequest_HTTP(http::Context& c) {
  auto call = readStaffCall(c);
  if (!call) return;
  auto r = CancelRequest_DB(call->fbID, call->id);
  if (!r) {
    if (abortForApprovalError(c, r.error(), nullptr)) return;
    return core::AbortLogged(c, 500, "Failed to cancel community partner request", "error", r.error(), "requestID",
                             call->id, "fbID", call->fbID);
  }
  audit(c, fmt::format("Cancelled community partner request {}", call->id), call->volunteerID, call->fbID,
        "Failed to record audit log for request cancellation");
  logging::Info(c.Ctx(), "Community partner request cancelled", "requestID", call->id, "fbID", call->fbID,
                "volunteerID", call->volunteerID);
  c.JSON(200, *r);
}

void releasePartnerReservation_HTTP(http::Context& c) {
  auto call = readStaffCall(c);
  if (!call) return;
  auto hold = getReservationByID_DB(call->id, call->fbID);
  if (!hold) {
    if (abortForReservationError(c, hold.error())) return;
    return core::AbortLogged(c, 500, "Failed to load community partner reservation", "error", hold.error(),
                             "reservationID", call->id, "fbID", call->fbID);
  }
  auto released = ReleaseHold(call->fbID, call->id);
  if (!released) {
    if (abortForReservationError(c, released.error())) return;
    return core::AbortLogged(c, 500, "Failed to release community partner reservation", "error", released.error(),
                             "reservationID", call->id, "fbID", call->fbID);
  }
  const int64_t requestID = hold->RequestID;
  if (auto req = getRequestByID_DB(requestID, call->fbID); req) {
    notifyPartnerOfHoldReleased(call->fbID, req->RequesterType, req->RequesterID, requestID);
  } else {
    logging::Error(c.Ctx(), "Failed to load request after reservation release", "error", req.error(), "requestID",
                   requestID, "fbID", call->fbID);
  }
  audit(c, fmt::format("Manually released community partner reservation {} for request {}", call->id, requestID),
        call->volunteerID, call->fbID, "Failed to record audit log for reservation release");
  logging::Info(c.Ctx(), "Community partner reservation released", "reservationID", call->id, "requestID", requestID,
                "fbID", call->fbID, "volunteerID", call->volunteerID);
  c.Status(204);
}

}  // namespace partners
