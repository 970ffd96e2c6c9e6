// Pickup slots and the booking-required switch (staff), availability and bookings (a food bank as
// requester, and the partner portal), the staff's pickup cost and the booking roster.
#include <functional>

#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "database/database.h"
#include "http/bind.h"
#include "http/http.h"
#include "observability/logging/logging.h"
#include "partners/ops/ops.h"
#include "partners/ops/pickups.h"
#include "partners/routes/answer.h"
#include "partners/routes/pickup_routes.h"
#include "partners/routes/route_steps.h"

namespace partners {

// Turns HTTP calls on slots, availability, bookings, pickup cost and the roster into calls on the
// database layer, and its errors into statuses. Known errors are matched by kind and answered with
// a 4xx; others are logged and answered with 500. Each booking operation is written once and takes
// a reader function that says who the requester is, so the portal and internal routes differ only
// in that reader. A helper that returns an empty optional has ended the request, so its caller
// must return at once and write nothing more.
void from_json(const nlohmann::ordered_json& j, PickupSlotRequest& r) {
  // Both bounds are inclusive. Zero is a legal value for every field read this way, so no required
  // rule is applied to them, unlike maxPickups.
  auto ranged = [&](std::string_view key, int64_t max) {
    const int64_t v = http::intField<int64_t>(j, key);
    http::ruleMin(key, v, 0);
    http::ruleMax(key, v, max);
    return v;
  };
  r.DayOfWeek = ranged("dayOfWeek", 6);
  r.StartHour = ranged("startHour", 23);
  r.StartMinute = ranged("startMinute", 59);
  // With hours capped at 23 and minutes at 59, the latest end a slot can have is 23:59; an end of
  // 24:00 cannot be expressed.
  r.EndHour = ranged("endHour", 23);
  r.EndMinute = ranged("endMinute", 59);
  r.MaxPickups = http::intField<int64_t>(j, "maxPickups");
  http::ruleRequired("maxPickups", r.MaxPickups);
  http::ruleMin("maxPickups", r.MaxPickups, 1);
  // The field is read as 64 bits so that a number too large for 32 bits still reaches this rule:
  // 2147483647 passes, 2147483648 goes to ruleMax.
  if (r.MaxPickups > INT32_MAX) http::ruleMax("maxPickups", r.MaxPickups, INT32_MAX);
}

namespace {

// The body of both booking and rescheduling. Its keys are in snake case, while the slot body above
// uses camel case.
struct bookingRequestBody {
  int64_t PickupSlotID = 0;
  std::string PickupDate;
};
void from_json(const nlohmann::ordered_json& j, bookingRequestBody& b) {
  b.PickupSlotID = http::intField<int64_t>(j, "pickup_slot_id");
  http::ruleRequired("pickup_slot_id", b.PickupSlotID);
  // Only length and presence are checked here, and the date stays text. A date the booking code
  // rejects comes back as ErrBookingInvalidDate, which abortForBookingError answers with 400.
  b.PickupDate = http::textField(j, "pickup_date", http::varchar(64));
  http::ruleRequired("pickup_date", b.PickupDate);
}

struct pickupCostBody {
  int64_t PickupCost = 0;
};
void from_json(const nlohmann::ordered_json& j, pickupCostBody& b) {
  // Read as 32 bits although the member holds 64, so together with the minimum below the accepted
  // costs run from 1 to 2147483647. A cost of 0 cannot be set through this body.
  b.PickupCost = http::intField<int32_t>(j, "pickup_cost");
  http::ruleRequired("pickup_cost", b.PickupCost);
  http::ruleMin("pickup_cost", b.PickupCost, 1);
}

struct requiredBody {
  bool Required = false;
};
void from_json(const nlohmann::ordered_json& j, requiredBody& b) { b.Required = http::boolField(j, "required"); }

// Returns true once it has written the answer, and false with the response untouched, which leaves
// logging and the 500 to the caller. The text sent is that of the error received, not of the
// constant it matched, so any detail added to the message reaches the client.
bool abortForPickupSlotError(http::Context& c, const base::Error& err) {
  if (err.kind == ErrPickupSlotNotFound.kind) {
    c.AbortWithStatus(404);
    return true;
  }
  for (const auto* e : {&ErrPickupSlotInvalidDayOfWeek, &ErrPickupSlotInvalidTime, &ErrPickupSlotEndBeforeStart,
                        &ErrPickupSlotInvalidMaxPickups}) {
    if (err.kind == e->kind) {
      abortWithError(c, 400, err.message);
      return true;
    }
  }
  return false;
}

std::optional<PickupSlotRequest> readSlotBody(http::Context& c) {
  auto body = bindBody<PickupSlotRequest>(c);
  if (!body) return std::nullopt;
  // from_json bounds each field alone. A rule between fields, such as the end lying after the
  // start, needs the whole request and is checked here.
  if (auto st = validatePickupSlotRequest(*body); !st) {
    abortForPickupSlotError(c, st.error());
    return std::nullopt;
  }
  return body;
}

// An ID that does not parse is answered with a bare 400, so callers only test for the empty
// optional.
std::optional<int64_t> slotPathID(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) {
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  return *id;
}

}  // namespace

void listPickupSlots_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto slots = listPickupSlots_DB(fbID);
  if (!slots) return core::AbortLogged(c, 500, "Failed to list pickup slots", "error", slots.error(), "fbID", fbID);
  // Starts as an explicit array because a default JSON value is null; a food bank without slots
  // then gets [] instead of null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : *slots) out.push_back(s);
  c.JSON(200, out);
}

void getPickupSlotByID_HTTP(http::Context& c) {
  auto id = slotPathID(c);
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  // The slot ID comes first here, while update and delete take the food bank first. Both are
  // int64_t, so swapped arguments would still compile.
  auto slot = getPickupSlotByID_DB(*id, fbID);
  if (!slot) {
    return core::AbortLogged(c, 500, "Failed to get pickup slot", "error", slot.error(), "slotID", *id, "fbID", fbID);
  }
  // The outer result says whether the read worked, the inner optional whether a slot was found;
  // only a failed read is a 500.
  if (!*slot) return c.AbortWithStatus(404);
  c.JSON(200, **slot);
}

void createPickupSlot_HTTP(http::Context& c) {
  auto body = readSlotBody(c);
  if (!body) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  // The body has passed validation and there is no existing slot to miss, so a failure here is
  // treated as a server error without trying the slot mapping.
  auto slot = createPickupSlot_DB(fbID, *body);
  if (!slot) return core::AbortLogged(c, 500, "Failed to create pickup slot", "error", slot.error(), "fbID", fbID);
  logging::Info(c.Ctx(), "Pickup slot created", "slotID", slot->ID, "fbID", fbID);
  c.JSON(201, *slot);
}

// The path ID is read before the body, so a bad ID ends the request without binding anything.
void updatePickupSlot_HTTP(http::Context& c) {
  auto id = slotPathID(c);
  if (!id) return;
  auto body = readSlotBody(c);
  if (!body) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto slot = updatePickupSlot_DB(fbID, *id, *body);
  if (!slot) {
    // Must come before the log call: a missing slot is an ordinary 404 and should not be recorded
    // as a server failure.
    if (abortForPickupSlotError(c, slot.error())) return;
    return core::AbortLogged(c, 500, "Failed to update pickup slot", "error", slot.error(), "slotID", *id, "fbID",
                             fbID);
  }
  logging::Info(c.Ctx(), "Pickup slot updated", "slotID", *id, "fbID", fbID);
  c.JSON(200, *slot);
}

void deletePickupSlot_HTTP(http::Context& c) {
  auto id = slotPathID(c);
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  // A slot that is not found answers 404 through the mapping below, so repeating a delete need not
  // answer 204 again.
  if (auto st = deletePickupSlot_DB(fbID, *id); !st) {
    if (abortForPickupSlotError(c, st.error())) return;
    return core::AbortLogged(c, 500, "Failed to delete pickup slot", "error", st.error(), "slotID", *id, "fbID",
                             fbID);
  }
  logging::Info(c.Ctx(), "Pickup slot deleted", "slotID", *id, "fbID", fbID);
  c.Status(204);
}

void getPickupBookingRequired_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  // The read takes its database handle as an argument, so the handler opens a read-only one; the
  // double dereference unwraps the result and then the handle. The setter below needs only the
  // food bank ID.
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return core::AbortLogged(c, 500, "Error getting DB", "error", db.error(), "fbID", fbID);
  auto required = getPickupBookingRequired_DB(**db, fbID);
  if (!required) {
    return core::AbortLogged(c, 500, "Error getting pickup booking required", "error", required.error(), "fbID", fbID);
  }
  c.JSON(200, nlohmann::ordered_json{{"required", *required}});
}

void setPickupBookingRequired_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  // Binds directly instead of through bindBody, so this handler must answer a bad body itself,
  // with a logged 400.
  auto body = c.BindJSON<requiredBody>();
  if (!body) {
    return core::AbortLogged(c, 400, "Error binding pickup booking required input", "error", body.error(), "fbID",
                             fbID);
  }
  if (auto st = setPickupBookingRequired_DB(fbID, body->Required); !st) {
    return core::AbortLogged(c, 500, "Error setting pickup booking required", "error", st.error(), "fbID", fbID);
  }
  c.Status(204);
}

// ---- availability ---------------------------------------------------------------------------------

namespace {

// The shared ending of both availability handlers. They log different identity fields, so each
// passes its own callback, which runs only for errors not mapped here. It is called before this
// function returns, which is why the callers' lambdas can capture their locals by reference.
void writeAvailability(http::Context& c, const base::Result<PickupAvailability>& a,
                       const std::function<void(const base::Error&)>& logFailure) {
  if (a) return c.JSON(200, *a);
  const auto& err = a.error();
  // Denied access is answered as 404, so the reply does not confirm to the requester that there is
  // something it may not see.
  if (err.kind == ErrCatalogAccessDenied.kind) return c.AbortWithStatus(404);
  if (err.kind == ErrBookingInvalidDate.kind || err.kind == ErrPickupAvailabilityInvalidRange.kind) {
    return abortWithError(c, 400, err.message);
  }
  logFailure(err);
  c.AbortWithStatus(500);
}

}  // namespace

void getPartnerPickupAvailability_HTTP(http::Context& c) {
  auto linkID = core::getPathParamAsInt64(c, "id");
  if (!linkID) return c.AbortWithStatus(400);
  const int64_t fbID = core::RequestFoodbankID(c);
  // The requester is always the food bank of the request state; only the link and the date range
  // come from the URL.
  auto a = getPickupAvailability_DB(kRequesterTypeFoodbank, fbID, *linkID, c.Query("from").value_or(""),
                                    c.Query("to").value_or(""));
  writeAvailability(c, a, [&](const base::Error& e) {
    logging::Error(c.Ctx(), "Failed to get pickup availability", "error", e, "linkID", *linkID, "fbID", fbID);
  });
}

void getPickupAvailabilityInternal_HTTP(http::Context& c) {
  // The identity is settled first, so a request with both a bad identity and a bad link_id is
  // answered for the identity.
  auto who = parseRequesterIdentityQuery(c);
  if (!who) return;
  auto linkID = positiveDecimalQuery(c, "link_id");
  if (!linkID) return abortWithError(c, 400, "invalid link_id");
  auto a = getPickupAvailability_DB(who->Type, who->ID, *linkID, c.Query("from").value_or(""),
                                    c.Query("to").value_or(""));
  writeAvailability(c, a, [&](const base::Error& e) {
    logging::Error(c.Ctx(), "Failed to get pickup availability", "error", e, "linkID", *linkID, "requesterType",
                   who->Type, "requesterID", who->ID);
  });
}

// ---- bookings -------------------------------------------------------------------------------------

namespace {

// Maps booking errors by kind and returns true once it has answered; false leaves the response to
// the caller. The pickup cost handler uses it too, which is why ErrBookingInvalidPickupCost is in
// the table.
bool abortForBookingError(http::Context& c, const base::Error& err) {
  if (err.kind == ErrRequestNotFound.kind || err.kind == ErrBookingNotFound.kind) {
    c.AbortWithStatus(404);
    return true;
  }
  struct mapped {
    const base::Error* err;
    int status;
  };
  // 400 is for values that are malformed, 422 for well-formed requests that the slot, date or
  // order state rules out, and 409 for clashes with existing bookings. A date in the past gives
  // 422, while a full slot gives 409. A new booking error missing from this table ends as a logged
  // 500.
  for (const auto& m : {mapped{&ErrBookingInvalidDate, 400}, mapped{&ErrBookingInvalidPickupCost, 400},
                        mapped{&ErrBookingSlotNotFound, 422}, mapped{&ErrBookingRequestNotApproved, 422},
                        mapped{&ErrBookingRequestBackordered, 422}, mapped{&ErrBookingDateSlotMismatch, 422},
                        mapped{&ErrBookingDateInPast, 422}, mapped{&ErrBookingAlreadyActive, 409},
                        mapped{&ErrBookingCapacityExceeded, 409}}) {
    if (err.kind == m.err->kind) {
      abortWithError(c, m.status, err.message);
      return true;
    }
  }
  return false;
}

// Who books, and the fields its failure lines carry; none when it has answered 400.
struct bookingCall {
  RequesterIdentity who;
  int64_t orderID = 0;
  // Holds a reference to the request's context, so a bookingCall must not outlive the request it
  // was read from.
  std::function<void(std::string_view, const base::Error&)> logFailure;
};

// The requester is taken from the request state, so nothing in the path, query or body can name a
// different one.
std::optional<bookingCall> tenantBookingCall(http::Context& c) {
  auto orderID = core::getPathParamAsInt64(c, "orderID");
  if (!orderID) {
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  // A plain copy for the lambda to capture by value; a reference to the local optional would
  // dangle once this function returns.
  const int64_t id = *orderID;
  return bookingCall{.who = {.Type = std::string(kRequesterTypeFoodbank), .ID = fbID},
                     .orderID = id,
                     .logFailure = [&c, id, fbID](std::string_view msg, const base::Error& e) {
                       logging::Error(c.Ctx(), logging::Msg(msg), "error", e, "orderID", id, "fbID", fbID);
                     }};
}

// Here the caller names the requester in the query, and the identity is checked before the order
// ID.
std::optional<bookingCall> internalBookingCall(http::Context& c) {
  auto who = parseRequesterIdentityQuery(c);
  if (!who) return std::nullopt;
  auto orderID = core::getPathParamAsInt64(c, "orderID");
  if (!orderID) {
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  const int64_t id = *orderID;
  // Copied into the lambda as well as into the result, so the log fields stay valid after this
  // function's locals are gone.
  const RequesterIdentity w = *who;
  return bookingCall{.who = w, .orderID = id, .logFailure = [&c, id, w](std::string_view msg, const base::Error& e) {
                       logging::Error(c.Ctx(), logging::Msg(msg), "error", e, "orderID", id, "requesterType", w.Type,
                                      "requesterID", w.ID);
                     }};
}

// The success status is a parameter because a new booking answers 201 while rescheduling and
// reading answer 200. On failure the mapping is tried first, and only what it leaves is logged and
// answered with 500.
void writeBookingResult(http::Context& c, const base::Result<PickupBooking>& b, int status, std::string_view logMessage,
                        const bookingCall& call) {
  if (b) return c.JSON(status, *b);
  if (abortForBookingError(c, b.error())) return;
  call.logFailure(logMessage, b.error());
  c.AbortWithStatus(500);
}

using callReader = std::optional<bookingCall> (*)(http::Context&);

// The reader runs before the body is bound, so a bad order ID or identity is answered first. For a
// portal POST, tenantBookingCall supplies the food bank and order, the body supplies slot and
// date, and the stored booking is returned with 201.
void bookWith(http::Context& c, callReader read) {
  auto call = read(c);
  if (!call) return;
  auto body = bindBody<bookingRequestBody>(c);
  if (!body) return;
  writeBookingResult(c,
                     BookRequestPickup_DB(call->who.Type, call->who.ID, call->orderID, body->PickupSlotID,
                                          body->PickupDate),
                     201, "Failed to book community partner pickup", *call);
}

// Uses the same body as booking, with both fields required, so moving only the date still means
// sending the slot ID again.
void rescheduleWith(http::Context& c, callReader read) {
  auto call = read(c);
  if (!call) return;
  auto body = bindBody<bookingRequestBody>(c);
  if (!body) return;
  writeBookingResult(c,
                     RescheduleRequestPickup_DB(call->who.Type, call->who.ID, call->orderID, body->PickupSlotID,
                                                body->PickupDate),
                     200, "Failed to reschedule community partner pickup", *call);
}

// Cancelling yields a status and no booking to return, so it repeats the failure steps of
// writeBookingResult and answers 204 on success.
void cancelWith(http::Context& c, callReader read) {
  auto call = read(c);
  if (!call) return;
  auto st = CancelRequestPickupBooking_DB(call->who.Type, call->who.ID, call->orderID);
  if (st) return c.Status(204);
  if (abortForBookingError(c, st.error())) return;
  call->logFailure("Failed to cancel community partner pickup booking", st.error());
  c.AbortWithStatus(500);
}

void getWith(http::Context& c, callReader read) {
  auto call = read(c);
  if (!call) return;
  writeBookingResult(c, GetRequestPickupBooking_DB(call->who.Type, call->who.ID, call->orderID), 200,
                     "Failed to read community partner pickup booking", *call);
}

}  // namespace

// Each route needs a plain function of the context, so these lines only pair an operation with a
// reader. Behaviour meant for both kinds of caller belongs in the shared functions above.
void bookOrderPickup_HTTP(http::Context& c) { bookWith(c, tenantBookingCall); }
void rescheduleOrderPickup_HTTP(http::Context& c) { rescheduleWith(c, tenantBookingCall); }
void cancelOrderPickup_HTTP(http::Context& c) { cancelWith(c, tenantBookingCall); }
void getOrderPickupBooking_HTTP(http::Context& c) { getWith(c, tenantBookingCall); }
void bookOrderPickupInternal_HTTP(http::Context& c) { bookWith(c, internalBookingCall); }
void rescheduleOrderPickupInternal_HTTP(http::Context& c) { rescheduleWith(c, internalBookingCall); }
void cancelOrderPickupInternal_HTTP(http::Context& c) { cancelWith(c, internalBookingCall); }
void getOrderPickupBookingInternal_HTTP(http::Context& c) { getWith(c, internalBookingCall); }

void setPartnerRequestPickupCost_HTTP(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  auto body = bindBody<pickupCostBody>(c);
  if (!body) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  if (auto st = setRequestPickupCost_DB(fbID, *id, body->PickupCost); !st) {
    if (abortForBookingError(c, st.error())) return;
    return core::AbortLogged(c, 500, "Failed to set community partner request pickup cost", "error", st.error(),
                             "requestID", *id, "fbID", fbID);
  }
  // The update returns only a status, so the request is read again for the answer. If this read
  // fails the client gets a 500 although the cost is already stored; sending the same body again
  // sets the same value.
  auto req = getRequestByID_DB(*id, fbID);
  if (!req) {
    return core::AbortLogged(c, 500, "Failed to reload community partner request after pickup cost update", "error",
                             req.error(), "requestID", *id, "fbID", fbID);
  }
  logging::Info(c.Ctx(), "Community partner request pickup cost updated", "requestID", *id, "fbID", fbID,
                "pickupCost", body->PickupCost);
  c.JSON(200, *req);
}

void getPickupBookingRoster_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto roster = getPickupBookingRoster_DB(fbID, c.Query("from").value_or(""), c.Query("to").value_or(""));
  if (!roster) {
    const auto& err = roster.error();
    // Only faults in the from and to values are the caller's; every other error is logged and
    // answered with 500.
    if (err.kind == ErrBookingInvalidDate.kind || err.kind == ErrPickupAvailabilityInvalidRange.kind) {
      return abortWithError(c, 400, err.message);
    }
    return core::AbortLogged(c, 500, "Failed to get pickup booking roster", "error", err, "foodbank_id", fbID);
  }
  c.JSON(200, *roster);
}

}  // namespace partners
