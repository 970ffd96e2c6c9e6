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
#include "partners/holds.h"
#include "partners/links.h"
#include "partners/ops/ops.h"
#include "partners/routes/answer.h"
#include "partners/routes/routes.h"

namespace partners {

// The decisions bind where the records live, so that the JSON reader finds them.
void from_json(const nlohmann::ordered_json& j, ApproveRequestLineDecision& d) {
  // An absent or null adjusted_qty leaves AdjustedQty untouched, which keeps "no adjustment"
  // distinct from a number that was sent. Only the length of resolution is limited here; whether
  // it is needed or applies to the line is decided by the approval, whose errors come back as 422.
  d.LineItemID = http::intField<int64_t>(j, "line_item_id");
  if (auto it = j.find("adjusted_qty"); it != j.end() && !it->is_null()) {
    d.AdjustedQty = http::intValue<int64_t>(*it, "adjusted_qty");
  }
  d.Resolution = http::textField(j, "resolution", http::varchar(32));
}

// Unlike line_items in a submission, lines may be missing, null or empty, and each of these gives
// an empty decision list. A value of another type is refused, as is any entry that is not an
// object.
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

// Sent for ErrRequestIllegalTransition in place of that error's own message.
constexpr std::string_view kNotPendingApproval = "request is not pending approval";

// After the route's commit; a failed audit write only logs.
void audit(http::Context& c, const std::string& message, int64_t volunteerID, int64_t fbID, std::string_view failure) {
  if (auto st = auditLog::RecordActionWithRefs(message, "UPDATE", volunteerID, fbID, c.ClientIP(), nullptr, {}); !st) {
    logging::Error(c.Ctx(), failure, "error", st.error());
  }
}

// Filled only by readStaffCall, so a handler that holds one has a volunteer and a parsed id.
struct staffCall {
  int64_t fbID = 0;
  int64_t id = 0;
  int64_t volunteerID = 0;
};
// The food bank, the signed-in volunteer and the :id; none when it has answered.
std::optional<staffCall> readStaffCall(http::Context& c) {
  // The volunteer is resolved before the id is parsed, so a call failing on both counts ends at
  // the volunteer step. That step's failure returns without writing a status here, whereas a bad
  // id gets its 400 below.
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

// Maps the known errors of approval, rejection and cancellation to answers. True means the
// response is written and the caller must return at once; false means nothing was written, and the
// caller still has to log and send the 500. warning may be null, as it is for rejection and
// cancellation.
bool abortForApprovalError(http::Context& c, const base::Error& err, const BelowFloorWarning* warning) {
  if (err == ErrBelowFloorConfirmationRequired) {
    nlohmann::ordered_json body{{"error", err.message}};
    // The warning key is present even without a warning object: a null pointer yields a default
    // BelowFloorWarning, so the 409 body keeps one shape.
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
  // Errors about the content of the decisions share one answer, 422 with the error's own message.
  // A new error of this kind has to be added to the list, or it ends up as a logged 500.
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

// Same contract as abortForApprovalError: true once answered, false with nothing written. The
// release route calls it twice, after loading the hold and after releasing it, as either step can
// report these errors.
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
  // An out parameter of the approval, read back only when the call fails. With
  // ErrBelowFloorConfirmationRequired it becomes the details of the 409, and the body's confirm
  // flag is the input that goes with that question.
  BelowFloorWarning warning;
  auto r = ApproveRequest_DB(call->fbID, call->id, *in, warning);
  if (!r) {
    if (abortForApprovalError(c, r.error(), &warning)) return;
    return core::AbortLogged(c, 500, "Failed to approve community partner request", "error", r.error(), "requestID",
                             call->id, "fbID", call->fbID);
  }
  // Runs only after a successful approval. Approving request 7 with two reservations records
  // "Approved community partner request 7 (2 line item(s) reserved)".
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
    // Rejection has no floor check to report, hence the null warning; the other error mappings are
    // shared with approval.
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
    // Shares the mapping too, so an illegal transition on cancellation gives the same 409 text as
    // on approval and rejection.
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

// Loads the hold, releases it, tells the requester, then audits and logs. Once the release has
// succeeded no later failure changes the 204.
void releasePartnerReservation_HTTP(http::Context& c) {
  auto call = readStaffCall(c);
  if (!call) return;
  // Read before the release because its RequestID is needed afterwards for the notice and the
  // audit text. The id comes first here but second in ReleaseHold; both are int64_t, so swapped
  // arguments would still compile.
  auto hold = getReservationByID_DB(call->id, call->fbID);
  if (!hold) {
    if (abortForReservationError(c, hold.error())) return;
    return core::AbortLogged(c, 500, "Failed to load community partner reservation", "error", hold.error(),
                             "reservationID", call->id, "fbID", call->fbID);
  }
  auto released = ReleaseHold(call->fbID, call->id);
  if (!released) {
    // The hold can be closed by another call between the load and the release, so the
    // already-closed 409 has to be handled here as well.
    if (abortForReservationError(c, released.error())) return;
    return core::AbortLogged(c, 500, "Failed to release community partner reservation", "error", released.error(),
                             "reservationID", call->id, "fbID", call->fbID);
  }
  const int64_t requestID = hold->RequestID;
  // The request is loaded only to learn whom to notify. If that fails the notice is skipped and
  // the error logged, since the hold is already released and an error answer would misreport that.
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

void listShortedHolds_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto list = listShortedHoldsWithActiveStock_DB(fbID);
  if (!list) return core::AbortLogged(c, 500, "Failed to list shorted partner holds", "error", list.error(), "fbID", fbID);
  // An explicit array, so a food bank with no shorted holds gets [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& i : *list) out.push_back(i);
  c.JSON(200, out);
}

// Checks that the hold is still short before anything is sent, so the message uses the shortfall
// as it stands now and not what the client last saw.
void sendShortedHoldFollowUp_HTTP(http::Context& c) {
  auto call = readStaffCall(c);
  if (!call) return;
  auto hold = shortedHoldForFollowUp_DB(call->fbID, call->id);
  if (!hold) {
    // Answered as a conflict with an explanation instead of a 404: the staff member may be looking
    // at a list that was correct when it was loaded.
    if (hold.error() == ErrShortedHoldNotFound) {
      return abortWithError(c, 409, "this hold is no longer short \u2014 nothing to follow up on");
    }
    return core::AbortLogged(c, 500, "Failed to load shorted hold for follow-up", "error", hold.error(), "fbID",
                             call->fbID, "reservationID", call->id);
  }
  auto who = getRequestRequester_DB(call->fbID, hold->RequestID);
  if (!who) {
    return core::AbortLogged(c, 500, "Failed to resolve requester for follow-up", "error", who.error(), "fbID",
                             call->fbID, "requestID", hold->RequestID);
  }
  // Two levels of result: the outer one failed if the query did, which is the 500 above, while an
  // empty inner one means the query worked but found no requester.
  if (!*who) return c.AbortWithStatus(404);
  demotionUnitNamer namer(call->fbID);
  // Built once and used in both the notice and the audit entry, so the two describe the item in
  // the same words.
  const std::string label = namer.label(hold->ItemID, hold->PackUnitID);
  // Comes before the audit write and returns nothing that is checked; a failed audit entry is
  // logged, but the follow-up is not taken back.
  notifyPartnerOfShortedHoldFollowUp(call->fbID, (*who)->Type, (*who)->ID, hold->RequestID, label, hold->Shortfall);
  // Calls the audit log directly because audit() always records the action as UPDATE, and this one
  // has its own action name. A shortfall of 3 on request 9 ends the text with "for request 9:",
  // the label and "short by 3".
  if (auto st = auditLog::RecordActionWithRefs(
          fmt::format("Sent shortfall follow-up email to the community partner for request {}: {} short by {}",
                      hold->RequestID, label, hold->Shortfall),
          "PARTNER_SHORTFALL_FOLLOWUP", call->volunteerID, call->fbID, c.ClientIP(), nullptr, {});
      !st) {
    logging::Error(c.Ctx(), "Failed to record audit log for shortfall follow-up", "error", st.error(), "fbID",
                   call->fbID, "requestID", hold->RequestID);
  }
  logging::Info(c.Ctx(), "Shortfall follow-up email sent", "fbID", call->fbID, "requestID", hold->RequestID,
                "reservationID", call->id, "volunteerID", call->volunteerID);
  c.Status(204);
}

// Kept outside the unnamed namespaces so that it sits in the namespace of
// AllocationSelectionInput. A quantity below 1 is refused here, so a selection of 0 never reaches
// the allocation.
void from_json(const nlohmann::ordered_json& j, AllocationSelectionInput& in) {
  in.ReservationID = http::intField<int64_t>(j, "reservation_id");
  http::ruleRequired("reservation_id", in.ReservationID);
  in.Qty = http::intField<int64_t>(j, "qty");
  http::ruleMin("qty", in.Qty, 1);
}

namespace {

struct AllocateBackOrdersInput {
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;
  std::vector<AllocationSelectionInput> Selections;
  bool Confirm = false;
};
void from_json(const nlohmann::ordered_json& j, AllocateBackOrdersInput& in) {
  in.ItemID = http::intField<int64_t>(j, "item_id");
  http::ruleRequired("item_id", in.ItemID);
  if (auto it = j.find("pack_definition_id"); it != j.end() && !it->is_null()) {
    in.PackDefinitionID = http::intValue<int64_t>(*it, "pack_definition_id");
  }
  auto sel = j.find("selections");
  // Only a missing or non-array value is refused. An empty array passes, and
  // ErrAllocationNoSelections is the allocation's error for that case, answered as 422.
  if (sel == j.end() || !sel->is_array()) http::refuseField("selections", "is required");
  for (const auto& s : *sel) {
    if (!s.is_object()) http::refuseField("selections", "must be a list of objects");
    AllocationSelectionInput one;
    // Each selection is validated as it is read, so one bad entry refuses the whole body before
    // any stock is allocated.
    from_json(s, one);
    in.Selections.push_back(one);
  }
  in.Confirm = http::boolField(j, "confirm");
}

// A decimal query parameter; none when absent, an error when it is not one.
std::optional<std::optional<int64_t>> optionalDecimalQuery(const http::Context& c, std::string_view name) {
  auto raw = c.Query(name);
  // The inner type is spelled out on purpose: returning nullopt here would empty the outer
  // optional and report an error. Absent gives a set outer with an empty inner, "12" gives 12 in
  // both layers, and "abc" gives an empty outer.
  if (!raw) return std::optional<int64_t>{};
  auto v = core::parseDecimalInt64(*raw);
  if (!v) return std::nullopt;
  return std::optional<int64_t>{*v};
}

}  // namespace

void getPartnerAllocationPrompt_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto item = optionalDecimalQuery(c, "itemId");
  // The item is mandatory, so an absent value and a malformed one end in the same 400.
  if (!item || !*item) return abortWithError(c, 400, "itemId is required");
  auto unit = optionalDecimalQuery(c, "packUnitId");
  // Only a malformed unit is refused; an absent one goes on as an empty optional, meaning no pack
  // unit was named.
  if (!unit) return abortWithError(c, 400, "invalid packUnitId");
  const int64_t itemID = **item;
  // Only the exact text "true" selects the queue; "1", "TRUE" or no value takes the prompt path
  // below. The two paths return different result types, so the flag also changes which builder
  // shapes the answer.
  if (c.Query("includeUnfillable").value_or("") == "true") {
    auto q = AllocationQueue_DB(fbID, itemID, *unit);
    if (!q) {
      return core::AbortLogged(c, 500, "Failed to build community partner allocation prompt", "error", q.error(),
                               "itemID", itemID, "fbID", fbID);
    }
    return c.JSON(200, *q);
  }
  auto p = buildAllocationPromptForReceive_DB(fbID, itemID, *unit);
  if (!p) {
    return core::AbortLogged(c, 500, "Failed to build community partner allocation prompt", "error", p.error(),
                             "itemID", itemID, "fbID", fbID);
  }
  // Success without a prompt is not an error: the client still gets a 200 with the item and unit
  // it asked about, and CandidatesNull marks that there is no candidate list.
  if (!*p) {
    return c.JSON(200, AllocationPrompt{.ItemID = itemID, .PackDefinitionID = *unit, .CandidatesNull = true});
  }
  c.JSON(200, **p);
}

// Does not use readStaffCall, which demands an :id in the path; here the item comes from the body
// and only the volunteer and food bank come from the request.
void applyPartnerAllocation_HTTP(http::Context& c) {
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto in = bindBody<AllocateBackOrdersInput>(c);
  if (!in) return;
  // Filled by the allocation and read only for ErrAllocationConfirmationRequired.
  AllocationFloorWarning warning;
  auto r = AllocateBackOrders_DB(fbID, in->ItemID, in->PackDefinitionID, in->Selections, in->Confirm, warning);
  if (!r) {
    const base::Error& err = r.error();
    if (err == ErrAllocationConfirmationRequired) {
      // The error text is taken from the warning and not from err, so the message and the
      // structured details in the same body describe the same case.
      return c.AbortWithStatusJSON(409, nlohmann::ordered_json{{"error", warning.Error()}, {"warning", warning}});
    }
    if (err == ErrAllocationReservationNotFound) return c.AbortWithStatus(404);
    // Selections that cannot be applied as sent are the client's to correct, so they get a 422
    // with the message. An error outside this list is treated as a server failure and logged.
    for (const base::Error* e : {&ErrAllocationNoSelections, &ErrAllocationDuplicateReservation,
                                 &ErrAllocationExceedsBackOrder, &ErrAllocationPartialNotEligible,
                                 &ErrAllocationExceedsPhysicalStock}) {
      if (err == *e) return abortWithError(c, 422, err.message);
    }
    return core::AbortLogged(c, 500, "Failed to apply community partner allocation", "error", err, "itemID",
                             in->ItemID, "fbID", fbID);
  }
  // Writes the audit entry directly because it attaches a reference to the item, whereas audit()
  // passes an empty reference list. A failure is only logged, as the allocation has already been
  // made.
  if (auto st = auditLog::RecordActionWithRefs(
          fmt::format("Allocated stock to {} community partner back-order reservation(s) for item {}",
                      r->AllocatedHolds.size(), in->ItemID),
          "UPDATE", v->ID, fbID, c.ClientIP(), nullptr, {auditLog::EntityRef{.Type = "item", .ID = in->ItemID}});
      !st) {
    logging::Error(c.Ctx(), "Failed to record audit log for allocation", "error", st.error(), "itemID", in->ItemID,
                   "fbID", fbID);
  }
  logging::Info(c.Ctx(), "Community partner back-order allocation applied", "itemID", in->ItemID, "fbID", fbID,
                "volunteerID", v->ID, "count", r->AllocatedHolds.size());
  c.JSON(200, *r);
}

void getPartnerRequestDetail_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  // The lookup takes the food bank id along with the request id, and the view is built from the
  // row it returns, so the detail step runs only for a request found under this food bank.
  auto req = getRequestByID_DB(*id, fbID);
  if (!req) {
    if (req.error() == ErrRequestNotFound) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Failed to load community partner request", "error", req.error(), "requestID",
                             *id, "fbID", fbID);
  }
  auto view = buildRequestDetailView_DB(fbID, *req);
  // No error is singled out here: the request is known to exist by now, so a failure to build its
  // view is a logged 500.
  if (!view) {
    return core::AbortLogged(c, 500, "Failed to build community partner request detail", "error", view.error(),
                             "requestID", *id, "fbID", fbID);
  }
  c.JSON(200, *view);
}

}  // namespace partners
