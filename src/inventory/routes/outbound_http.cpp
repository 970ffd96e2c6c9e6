// Outbound locations and transfers through the routes.
#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "base/background.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "core/server_sent_events.h"
#include "http/http.h"
#include "inventory/outbound.h"
#include "inventory/routes/answer.h"
#include "inventory/routes/route_steps.h"
#include "inventory/routes/routes.h"
#include "observability/logging/logging.h"

namespace inventory {

namespace {

// Serves the outbound locations and transfers of one food bank. Routes that act on a single record
// work in two steps: a load handler reads it by path ID and food bank and puts a copy in the
// request context under one of these keys, then the next handler takes it from there. The load
// step must therefore run first, or the second answers 500. Creating or deleting a transfer first
// changes the database, then starts the partner listing sync where it applies, sends an event to
// open streams and answers.
constexpr std::string_view kOutboundLocationKey = "outboundLocation";
constexpr std::string_view kOutboundTransferKey = "outboundTransfer";

// Lends a pointer into the request context, so it must not outlive the request. Null means that
// nothing was stored under the key or that the value has another type.
const OutboundLocation* loadedLocation(const http::Context& c) {
  const std::any* v = c.Get(kOutboundLocationKey);
  return v == nullptr ? nullptr : std::any_cast<OutboundLocation>(v);
}
const OutboundTransfer* loadedTransfer(const http::Context& c) {
  const std::any* v = c.Get(kOutboundTransferKey);
  return v == nullptr ? nullptr : std::any_cast<OutboundTransfer>(v);
}

// The event to the food bank's open streams on every instance, from a task of its own.
void sendTransferEvent(int64_t fbID, std::string_view name, int64_t transferID) {
  // The task can outlive the caller, so the name is copied into a string; a captured view could be
  // left dangling.
  base::Go("outbound-transfer-event", [fbID, name = std::string(name), transferID] {
    core::ServerSentEventsServer().SendMessage(fbID, static_cast<int>(accounts::PERMISSION_MANAGE_OUTBOUND_TRANSFERS),
                                               core::FBNotification{.EventName = name, .Message = std::to_string(transferID)},
                                               false);
  });
}

// One ID per line in line order, so an item on two lines appears twice.
std::vector<int64_t> lineItemIDs(const std::vector<OutboundTransferItem>& lines) {
  std::vector<int64_t> ids;
  for (const auto& l : lines) ids.push_back(l.ItemID);
  return ids;
}

}  // namespace

// ---- Locations ----------------------------------------------------------------------------------

void getOutboundLocations_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const bool includeInactive = c.Query("include_inactive").value_or("") == "true";
  auto list = getOutboundLocations_DB(fbID, includeInactive);
  if (!list) return core::AbortLogged(c, 500, "Failed to get outbound locations", "error", list.error(), "fbID", fbID);
  answerJSON(c, 200, nlohmann::ordered_json(*list));
}

void createOutboundLocation_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto req = c.BindJSON<OutboundLocationRequest>();
  if (!req) return abortWithError(c, 400, req.error().message);
  // A body without the active field creates an active location.
  OutboundLocation l{.FoodbankID = fbID, .Name = req->Name, .Type = req->Type, .Active = req->Active.value_or(true)};
  if (auto st = createOutboundLocation_DB(l); !st) {
    return core::AbortLogged(c, 500, "Failed to create outbound location", "error", st.error(), "fbID", fbID);
  }
  logging::Info(c.Ctx(), "Outbound location created", "locationID", l.ID, "fbID", fbID);
  answerJSON(c, 201, nlohmann::ordered_json(l));
}

void loadOutboundLocation_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt(c, "id");
  if (!id) return c.AbortWithStatus(400);
  auto l = getOutboundLocationByID_DB(*id, fbID);
  if (!l) {
    // Only the not-found kind becomes 404; other failures are logged and answered with 500.
    if (l.error().Is(ErrOutboundLocationNotFound.kind)) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Failed to load outbound location", "error", l.error(), "locationID", *id, "fbID",
                             fbID);
  }
  // Stored as a plain OutboundLocation, the exact type that loadedLocation casts to; storing a
  // pointer or a wrapper would make that cast give null.
  c.Set(std::string(kOutboundLocationKey), *l);
}

void updateOutboundLocation_HTTP(http::Context& c) {
  const OutboundLocation* loaded = loadedLocation(c);
  // The load step did not leave a location, which is a wiring fault on the server and not the
  // client's error.
  if (loaded == nullptr) return c.AbortWithStatus(500);
  auto req = c.BindJSON<OutboundLocationRequest>();
  if (!req) return abortWithError(c, 400, req.error().message);
  // Starts from the stored record, so that ID, food bank and other fields missing from the request
  // keep their values.
  OutboundLocation l = *loaded;
  l.Name = req->Name;
  l.Type = req->Type;
  // The request replaces the flag too: leaving it out sets the location active, whatever it was
  // before.
  l.Active = req->Active.value_or(true);
  if (auto st = updateOutboundLocation_DB(l); !st) {
    return core::AbortLogged(c, 500, "Failed to update outbound location", "error", st.error(), "locationID", l.ID,
                             "fbID", l.FoodbankID);
  }
  logging::Info(c.Ctx(), "Outbound location updated", "locationID", l.ID, "fbID", l.FoodbankID);
  answerJSON(c, 200, nlohmann::ordered_json(l));
}

void deleteOutboundLocation_HTTP(http::Context& c) {
  const OutboundLocation* loaded = loadedLocation(c);
  if (loaded == nullptr) return c.AbortWithStatus(500);
  if (auto st = softDeleteOutboundLocation_DB(loaded->ID, loaded->FoodbankID); !st) {
    return core::AbortLogged(c, 500, "Failed to delete outbound location", "error", st.error(), "locationID",
                             loaded->ID, "fbID", loaded->FoodbankID);
  }
  logging::Info(c.Ctx(), "Outbound location deleted", "locationID", loaded->ID, "fbID", loaded->FoodbankID);
  c.Status(204);
}

// ---- Transfers ----------------------------------------------------------------------------------

namespace {

// The answer of a refused creation; false for a fault the caller answers with 500.
bool abortForTransferError(http::Context& c, const base::Error& err, const TransferRefusal& refusal) {
  if (err.Is(kStrictInventory)) {
    // The shortfalls collected during the attempt go back with the refusal, so the client can show
    // what is lacking.
    abortWithJSON(c, 409, nlohmann::ordered_json{{"error", "insufficient inventory"},
                                                 {"shortfalls", refusal.strict.Shortfalls()}});
    return true;
  }
  if (err.Is(partners::kOutflowConfirmationRequired)) {
    // Also a 409, but with warnings in place of shortfalls. The request's Confirm flag is what the
    // creation call receives as the client's consent.
    abortWithJSON(c, 409, nlohmann::ordered_json{{"error", refusal.holds.Error()}, {"warnings", refusal.holds.Warnings}});
    return true;
  }
  // Errors about what the request refers to, each with the text sent to the client. The table
  // holds pointers to the named errors and is built once, on first use; the first matching kind
  // wins.
  static const std::vector<std::pair<const base::Error*, std::string_view>> k422 = {
      {&ErrOutboundLocationNotFound, "destination_id does not exist or is inactive for this foodbank"},
      {&ErrItemFoodbankRelation, "one or more items do not belong to this foodbank"},
      {&ErrLocationFoodbankRelation, "one or more inventory locations do not belong to this foodbank"},
      {&ErrPackUnitMismatch, "pack_unit_id does not match the target lot's tracked unit"},
      {&ErrPackUnitRequiresLot, "pack_unit_id requires location_id; the active pool is always base units"},
      {&ErrInventoryLocationNotFound, "one or more inventory locations do not belong to this item"},
  };
  for (const auto& [named, text] : k422) {
    if (err.Is(named->kind)) {
      abortWithError(c, 422, text);
      return true;
    }
  }
  if (err.Is(ErrNegativeTotalWeight.kind)) {
    abortWithError(c, 400, ErrNegativeTotalWeight.message);
    return true;
  }
  return false;
}

}  // namespace

void createOutboundTransfer_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto v = accounts::getVolunteerObjectForRequst(c);
  // The bare return sends nothing from here: a failed volunteer lookup is expected to have
  // answered already.
  if (!v) return;
  auto req = c.BindJSON<CreateOutboundTransferRequest>();
  if (!req) return abortWithError(c, 400, req.error().message);
  // A transfer may be weight only. No items with 2.5 kg passes; no items with 0 kg or no weight is
  // refused; items need no extra weight.
  if (req->Items.empty() && !(req->ExtraWeightKG && *req->ExtraWeightKG > 0)) {
    return abortWithError(c, 400, "transfer must include at least one item or an extra_weight_kg > 0");
  }
  // The limit itself is accepted. A negative weight beside items passes both checks here; if the
  // total turns out negative, the creation call reports it and the client gets a 400.
  if (req->ExtraWeightKG && *req->ExtraWeightKG > 999999.9999) {
    return abortWithError(c, 400, "extra_weight_kg exceeds maximum of 999999.9999 kg");
  }
  const bool strict = c.Query("strict_inventory").value_or("") == "true";
  // Filled in by the creation call and read only on failure, as the error alone does not carry the
  // shortfalls or warnings.
  TransferRefusal refusal;
  auto t = createOutboundTransfer_DB(fbID, v->ID, strict, req->DestinationID, req->Notes, req->ExtraWeightKG,
                                     req->Items, req->Confirm, &refusal);
  if (!t) {
    if (abortForTransferError(c, t.error(), refusal)) return;
    return core::AbortLogged(c, 500, "Failed to create outbound transfer", "error", t.error(), "fbID", fbID);
  }
  logging::Info(c.Ctx(), "Outbound transfer created", "transferID", t->ID, "fbID", fbID, "destinationID",
                t->DestinationID);
  // A transfer of extra weight alone has no items whose listings could need a sync.
  if (!t->Items.empty()) partners::syncAutoListingAsync(fbID, lineItemIDs(t->Items));
  sendTransferEvent(fbID, "OutboundTransferCreated", t->ID);
  answerJSON(c, 201, nlohmann::ordered_json(*t));
}

void listOutboundTransfers_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  int64_t page = 1, pageSize = 25;
  if (auto raw = c.Query("page")) {
    // An absent parameter keeps the default of page 1 or 25 rows, while one that is present but
    // malformed is refused. page_size=100 passes and 101 does not.
    auto p = core::parseDecimalInt64(*raw);
    if (!p || *p < 1) return abortWithError(c, 400, "invalid page");
    page = *p;
  }
  if (auto raw = c.Query("page_size")) {
    auto p = core::parseDecimalInt64(*raw);
    if (!p || *p < 1 || *p > 100) return abortWithError(c, 400, "invalid page_size (1-100)");
    pageSize = *p;
  }
  auto start = core::getQueryStrAsInt64(c, "start");
  if (!start) return abortWithError(c, 400, "invalid start");
  auto end = core::getQueryStrAsInt64(c, "end");
  if (!end) return abortWithError(c, 400, "invalid end");
  // Absent or 0: no bound.
  auto bound = [](const core::QueryArg<int64_t>& a) {
    // Thus start=0 means the same as no start at all, not the epoch.
    return a.present && a.value != 0 ? std::optional<int64_t>(a.value) : std::nullopt;
  };
  // A page past what 64-bit offsets can count is empty anyway.
  if (page > (INT64_MAX / pageSize)) page = INT64_MAX / pageSize;
  const bool includeDeleted = c.Query("include_deleted").value_or("") == "true";
  auto out = listOutboundTransfers_DB(fbID, includeDeleted, bound(*start), bound(*end), page, pageSize);
  if (!out) return core::AbortLogged(c, 500, "Failed to list outbound transfers", "error", out.error(), "fbID", fbID);
  answerJSON(c, 200, nlohmann::ordered_json(*out));
}

void loadOutboundTransfer_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt(c, "id");
  if (!id) return c.AbortWithStatus(400);
  auto t = getOutboundTransfer_DB(*id, fbID);
  if (!t) {
    if (t.error().Is(ErrOutboundTransferNotFound.kind)) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Failed to load outbound transfer", "error", t.error(), "transferID", *id, "fbID",
                             fbID);
  }
  // The copy is taken now, so the handler that follows sees the transfer as it was at this moment.
  c.Set(std::string(kOutboundTransferKey), *t);
}

void getOutboundTransfer_HTTP(http::Context& c) {
  const OutboundTransfer* t = loadedTransfer(c);
  if (t == nullptr) return c.AbortWithStatus(500);
  answerJSON(c, 200, nlohmann::ordered_json(*t));
}

void softDeleteOutboundTransfer_HTTP(http::Context& c) {
  const OutboundTransfer* t = loadedTransfer(c);
  if (t == nullptr) return c.AbortWithStatus(500);
  // Answers from the loaded copy, before the volunteer lookup or any write. A deletion that lands
  // after the load is caught by the error check further down.
  if (t->DeletedAt) return c.AbortWithStatus(410);
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  // Off unless asked for, and passed on to the deletion, which then also puts the inventory back.
  const bool reverse = c.Query("reverse_inventory").value_or("") == "true";
  if (auto st = softDeleteOutboundTransfer_DB(t->ID, t->FoodbankID, v->ID, reverse); !st) {
    // A concurrent deletion that won the row lock: the transfer is gone, as for a deleted one.
    if (st.error().Is(ErrOutboundTransferAlreadyDeleted.kind)) return c.AbortWithStatus(410);
    return core::AbortLogged(c, 500, "Failed to soft-delete outbound transfer", "error", st.error(), "transferID",
                             t->ID, "fbID", t->FoodbankID, "reverseInventory", reverse);
  }
  logging::Info(c.Ctx(), "Outbound transfer deleted", "transferID", t->ID, "fbID", t->FoodbankID, "reverseInventory",
                reverse);
  // Without a reversal the item stock is left as it was, so the listings need no sync.
  if (reverse && !t->Items.empty()) partners::syncAutoListingAsync(t->FoodbankID, lineItemIDs(t->Items));
  // Reached only after the deletion succeeded, so a refused or failed one sends no event.
  sendTransferEvent(t->FoodbankID, "OutboundTransferDeleted", t->ID);
  c.Status(204);
}

}  // namespace inventory
