// The routes of listings, the default listing visibility, keep-floor rules and the auto-list switch.
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "database/database.h"
#include "http/bind.h"
#include "http/http.h"
#include "inventory/routes/route_steps.h"
#include "observability/logging/logging.h"
#include "partners/ops/ops.h"
#include "partners/routes/answer.h"
#include "partners/routes/routes.h"

namespace partners {

namespace {

// Turns requests about listings, default visibility, keep-floor rules and the auto-list switch
// into calls on the _DB functions, and their results into status codes and JSON. A handler takes
// the food bank id first, then item or path ids, then the body through bindBody, whose type
// argument selects the from_json overload; a step that fails ends the request before the write.
// Known domain errors go through abortForListingError or abortForKeepFloorError, a duplicate entry
// becomes 409 in the create handlers, and other errors are logged and answered 500. The handlers
// share no state of their own between requests.
struct ListingBody {
  std::optional<int64_t> PackDefinitionID;
  bool Active = false;
  bool ManualSuppress = false;
  std::optional<double> Price;
  bool IsFree = false;
};

// Reads the fields that create and update have in common. A missing or null price leaves Price
// empty, which is not the same as a price of 0: the free-or-priced check in the handlers asks
// whether a value is there, not how large it is.
void readListingValues(const nlohmann::ordered_json& j, ListingBody& b) {
  b.Active = http::boolField(j, "active");
  b.ManualSuppress = http::boolField(j, "manualSuppress");
  b.IsFree = http::boolField(j, "isFree");
  if (auto it = j.find("price"); it != j.end() && !it->is_null()) {
    b.Price = http::floatValue(*it, "price");
    // A price of 0 passes and -0.01 is refused. The name given is the JSON key, so the error
    // points at what the client sent.
    if (*b.Price < 0) http::refuseField("price", "must be at least 0");
  }
}

// Adds no field but has to be its own type, because from_json is chosen by argument type: this one
// also takes packDefinitionID, the update type does not.
struct ListingCreateRequest : ListingBody {};
void from_json(const nlohmann::ordered_json& j, ListingCreateRequest& b) {
  readListingValues(j, b);
  // The unit is optional. A missing or null key leaves PackDefinitionID empty, and the empty value
  // is handed on to createListing_DB; a number that is sent has a minimum of 1, so 0 can't be used
  // to mean "no unit".
  if (auto it = j.find("packDefinitionID"); it != j.end() && !it->is_null()) {
    b.PackDefinitionID = http::intValue<int64_t>(*it, "packDefinitionID");
    http::ruleMin("packDefinitionID", *b.PackDefinitionID, 1);
  }
}
// A packDefinitionID sent with an update is not read and raises no error: the inherited field
// stays empty and updateListing_HTTP doesn't pass it on.
struct ListingUpdateRequest : ListingBody {};
void from_json(const nlohmann::ordered_json& j, ListingUpdateRequest& b) { readListingValues(j, b); }

// Body of both on/off switches, default listing visibility and auto-list, so a change to its key
// or default affects the two setters together.
struct EnabledBody {
  bool Enabled = false;
};
void from_json(const nlohmann::ordered_json& j, EnabledBody& b) { b.Enabled = http::boolField(j, "enabled"); }

struct NameDefaultCreateRequest {
  std::string PackName;
  int64_t KeepFloor = 0;
};
void from_json(const nlohmann::ordered_json& j, NameDefaultCreateRequest& b) {
  // The name is read against its varchar(64) bound before the required check, so both rules apply
  // before the handler sees the value.
  b.PackName = http::textField(j, "packName", http::varchar(64));
  http::ruleRequired("packName", b.PackName);
  b.KeepFloor = http::intField<int64_t>(j, "keepFloor");
  // The minimum is inclusive: a floor of 0 is accepted, -1 is not.
  http::ruleMin("keepFloor", b.KeepFloor, 0);
}

// Serves the updates of name defaults and of overrides. Nothing but keepFloor is read, so the pack
// name or unit a rule applies to can't be changed through this body.
struct KeepFloorUpdateRequest {
  int64_t KeepFloor = 0;
};
void from_json(const nlohmann::ordered_json& j, KeepFloorUpdateRequest& b) {
  b.KeepFloor = http::intField<int64_t>(j, "keepFloor");
  http::ruleMin("keepFloor", b.KeepFloor, 0);
}

struct OverrideCreateRequest {
  std::optional<int64_t> PackDefinitionID;
  int64_t KeepFloor = 0;
};
void from_json(const nlohmann::ordered_json& j, OverrideCreateRequest& b) {
  // As with listings, a missing or null unit is a legal request and stays an empty optional,
  // distinct from a number below 1, which the rule refuses.
  if (auto it = j.find("packDefinitionID"); it != j.end() && !it->is_null()) {
    b.PackDefinitionID = http::intValue<int64_t>(*it, "packDefinitionID");
    http::ruleMin("packDefinitionID", *b.PackDefinitionID, 1);
  }
  b.KeepFloor = http::intField<int64_t>(j, "keepFloor");
  http::ruleMin("keepFloor", b.KeepFloor, 0);
}

// Converts a list for the response; an element type needs a to_json that nlohmann can find.
template <class T>
nlohmann::ordered_json arrayOf(const std::vector<T>& v) {
  // Starts from an explicit array because a default-constructed json value is null: an empty list
  // must be sent as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& x : v) out.push_back(x);
  return out;
}

// Answers the listing errors it knows and says so.
bool abortForListingError(http::Context& c, const base::Error& err) {
  // Not found is answered with the bare status, while the 400 cases below also send the error's
  // text to the client.
  if (err == ErrListingNotFound) {
    c.AbortWithStatus(404);
    return true;
  }
  if (err == ErrListingInvalidPackUnit || err == ErrListingAmbiguousFreeAndPrice) {
    abortWithError(c, 400, err.message);
    return true;
  }
  // False means that nothing has been answered yet, so the caller must go on to its own checks and
  // finally to the logged 500.
  return false;
}

// The counterpart of abortForListingError for both kinds of keep-floor rule. Duplicates are left
// to the create handlers, since their 409 text differs between name defaults and overrides.
bool abortForKeepFloorError(http::Context& c, const base::Error& err) {
  if (err == ErrKeepFloorNameDefaultNotFound || err == ErrKeepFloorOverrideNotFound) {
    c.AbortWithStatus(404);
    return true;
  }
  if (err == ErrKeepFloorInvalidPackUnit) {
    abortWithError(c, 400, err.message);
    return true;
  }
  return false;
}

}  // namespace

// ---- listings ------------------------------------------------------------------------------------

void getListingsForItem_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t itemID = inventory::itemIDFromRequest(c);
  auto list = getListingsForItem_DB(itemID, fbID);
  if (!list) {
    return core::AbortLogged(c, 500, "Failed to get listings", "error", list.error(), "item_id", itemID, "foodbank_id",
                             fbID);
  }
  c.JSON(200, arrayOf(*list));
}

void getListingByID_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "listingID");
  // A path id that can't be read ends the request here, before the lookup dereferences it.
  if (!id) return c.AbortWithStatus(400);
  auto l = getListingByID_DB(*id, fbID);
  if (!l) {
    return core::AbortLogged(c, 500, "Failed to get listing", "error", l.error(), "listing_id", *id, "foodbank_id",
                             fbID);
  }
  // The result has two layers: the check above catches a failed query, this one a query that ran
  // but found no listing. Only after both may the value be reached with **l.
  if (!*l) return c.AbortWithStatus(404);
  c.JSON(200, **l);
}

void createListing_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t itemID = inventory::itemIDFromRequest(c);
  auto req = bindBody<ListingCreateRequest>(c);
  if (!req) return;
  // Tests whether a price was sent, so isFree true with price 0 is refused as well, while isFree
  // true with price null goes through.
  if (req->IsFree && req->Price) return abortWithError(c, 400, ErrListingAmbiguousFreeAndPrice.message);
  auto l = createListing_DB(fbID, itemID, req->PackDefinitionID, req->Active, req->ManualSuppress, req->Price,
                            req->IsFree);
  if (!l) {
    // Domain errors are tried first, then the duplicate code; what is left is unexpected and gets
    // logged with its ids.
    if (abortForListingError(c, l.error())) return;
    if (l.error().code == kDuplicateEntry) {
      return abortWithError(c, 409, "A listing for this item and unit already exists");
    }
    return core::AbortLogged(c, 500, "Failed to create listing", "error", l.error(), "item_id", itemID, "foodbank_id",
                             fbID);
  }
  // Runs after the listing has been created, as it needs the new id. A failure here is logged and
  // the client still gets 201, because a 500 would report a listing as not created although it
  // exists.
  if (auto st = seedDefaultListingVisibility_DB(fbID, l->ID); !st) {
    logging::Error(c.Ctx(), "Failed to seed default listing visibility", "error", st.error(), "listing_id", l->ID,
                   "item_id", itemID, "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Listing created", "listing_id", l->ID, "item_id", itemID, "foodbank_id", fbID);
  c.JSON(201, *l);
}

void updateListing_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "listingID");
  if (!id) return c.AbortWithStatus(400);
  // The path id is checked before the body is bound, so a request with both wrong gets the bare
  // 400 without a binding message.
  auto req = bindBody<ListingUpdateRequest>(c);
  if (!req) return;
  if (req->IsFree && req->Price) return abortWithError(c, 400, ErrListingAmbiguousFreeAndPrice.message);
  // Passes the whole set of values, not just those the client sent: a body without price hands
  // over an empty price. Clients should therefore send the full state of the listing.
  auto l = updateListing_DB(fbID, *id, req->Active, req->ManualSuppress, req->Price, req->IsFree);
  if (!l) {
    if (abortForListingError(c, l.error())) return;
    return core::AbortLogged(c, 500, "Failed to update listing", "error", l.error(), "listing_id", *id, "foodbank_id",
                             fbID);
  }
  // The item id is not part of this handler's input and is taken from the updated listing.
  logging::Info(c.Ctx(), "Listing updated", "listing_id", l->ID, "item_id", l->ItemID, "foodbank_id", fbID);
  c.JSON(200, *l);
}

void getListingAvailabilityBreakdown_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t itemID = inventory::itemIDFromRequest(c);
  auto rows = getListingAvailabilityBreakdown_DB(fbID, itemID);
  if (!rows) {
    return core::AbortLogged(c, 500, "Failed to get listing availability breakdown", "error", rows.error(), "item_id",
                             itemID, "foodbank_id", fbID);
  }
  // An item without rows is answered with 200 and an empty array.
  c.JSON(200, arrayOf(*rows));
}

// ---- default listing visibility --------------------------------------------------------------------

void getDefaultListingVisibility_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto on = getDefaultListingVisibility_DB(fbID);
  if (!on) {
    return core::AbortLogged(c, 500, "Error getting default listing visibility", "foodbank_id", fbID, "error",
                             on.error());
  }
  // Uses the same "enabled" key that EnabledBody reads, so a client can send back what it was
  // given.
  c.JSON(200, nlohmann::ordered_json{{"enabled", *on}});
}

void setDefaultListingVisibility_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto req = bindBody<EnabledBody>(c);
  if (!req) return;
  // Success is answered with 204, so a client that wants to see the stored value has to ask for it
  // with the getter.
  if (auto st = setDefaultListingVisibility_DB(fbID, req->Enabled); !st) {
    return core::AbortLogged(c, 500, "Error setting default listing visibility", "foodbank_id", fbID, "error",
                             st.error());
  }
  logging::Info(c.Ctx(), "Default listing visibility toggled", "foodbank_id", fbID, "enabled", req->Enabled);
  c.Status(204);
}

// ---- keep floors -----------------------------------------------------------------------------------

void listKeepFloorNameDefaults_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto list = listKeepFloorNameDefaults_DB(fbID);
  if (!list) {
    return core::AbortLogged(c, 500, "Failed to list keep-floor name defaults", "error", list.error(), "foodbank_id",
                             fbID);
  }
  c.JSON(200, arrayOf(*list));
}

void createKeepFloorNameDefault_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto req = bindBody<NameDefaultCreateRequest>(c);
  if (!req) return;
  auto r = createKeepFloorNameDefault_DB(fbID, req->PackName, req->KeepFloor);
  if (!r) {
    // The one domain conflict this handler tells apart: a second default for the same pack name
    // gets 409 with a readable text instead of a logged 500.
    if (r.error().code == kDuplicateEntry) {
      return abortWithError(c, 409, "A keep-floor default for this pack name already exists");
    }
    return core::AbortLogged(c, 500, "Failed to create keep-floor name default", "error", r.error(), "foodbank_id",
                             fbID);
  }
  logging::Info(c.Ctx(), "Keep-floor name default created", "rule_id", r->ID, "foodbank_id", fbID, "pack_name",
                r->PackName);
  c.JSON(201, *r);
}

void updateKeepFloorNameDefault_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  auto req = bindBody<KeepFloorUpdateRequest>(c);
  if (!req) return;
  auto r = updateKeepFloorNameDefault_DB(fbID, *id, req->KeepFloor);
  if (!r) {
    // Covers the rule not being found, which becomes 404 without an error log.
    if (abortForKeepFloorError(c, r.error())) return;
    return core::AbortLogged(c, 500, "Failed to update keep-floor name default", "error", r.error(), "rule_id", *id,
                             "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Keep-floor name default updated", "rule_id", r->ID, "foodbank_id", fbID, "pack_name",
                r->PackName);
  c.JSON(200, *r);
}

void deleteKeepFloorNameDefault_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  // The call returns a status without a value, so the later log line has to use the path's id; no
  // pack name is at hand after a delete.
  if (auto st = deleteKeepFloorNameDefault_DB(fbID, *id); !st) {
    if (abortForKeepFloorError(c, st.error())) return;
    return core::AbortLogged(c, 500, "Failed to delete keep-floor name default", "error", st.error(), "rule_id", *id,
                             "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Keep-floor name default deleted", "rule_id", *id, "foodbank_id", fbID);
  c.Status(204);
}

void listKeepFloorOverridesForItem_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t itemID = inventory::itemIDFromRequest(c);
  // This call takes the item id before the food bank id, the reverse of
  // createKeepFloorOverride_DB. Both are int64_t, so the compiler won't notice if they are
  // swapped.
  auto list = listKeepFloorOverridesForItem_DB(itemID, fbID);
  if (!list) {
    return core::AbortLogged(c, 500, "Failed to list keep-floor overrides", "error", list.error(), "item_id", itemID,
                             "foodbank_id", fbID);
  }
  c.JSON(200, arrayOf(*list));
}

void createKeepFloorOverride_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t itemID = inventory::itemIDFromRequest(c);
  auto req = bindBody<OverrideCreateRequest>(c);
  if (!req) return;
  auto r = createKeepFloorOverride_DB(fbID, itemID, req->PackDefinitionID, req->KeepFloor);
  if (!r) {
    // An invalid unit is answered 400 here, before the duplicate check turns a second rule for the
    // same item and unit into 409.
    if (abortForKeepFloorError(c, r.error())) return;
    if (r.error().code == kDuplicateEntry) {
      return abortWithError(c, 409, "A keep-floor override for this item and unit already exists");
    }
    return core::AbortLogged(c, 500, "Failed to create keep-floor override", "error", r.error(), "item_id", itemID,
                             "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Keep-floor override created", "rule_id", r->ID, "item_id", itemID, "foodbank_id", fbID);
  c.JSON(201, *r);
}

void updateKeepFloorOverride_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t itemID = inventory::itemIDFromRequest(c);
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  auto req = bindBody<KeepFloorUpdateRequest>(c);
  if (!req) return;
  // The rule is addressed by food bank and rule id; the item id is there for the log line below.
  auto r = updateKeepFloorOverride_DB(fbID, *id, req->KeepFloor);
  if (!r) {
    if (abortForKeepFloorError(c, r.error())) return;
    return core::AbortLogged(c, 500, "Failed to update keep-floor override", "error", r.error(), "rule_id", *id,
                             "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Keep-floor override updated", "rule_id", r->ID, "item_id", itemID, "foodbank_id", fbID);
  c.JSON(200, *r);
}

void deleteKeepFloorOverride_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t itemID = inventory::itemIDFromRequest(c);
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  // A missing rule comes back as an error and becomes 404, so deleting the same rule again need
  // not look like a success.
  if (auto st = deleteKeepFloorOverride_DB(fbID, *id); !st) {
    if (abortForKeepFloorError(c, st.error())) return;
    return core::AbortLogged(c, 500, "Failed to delete keep-floor override", "error", st.error(), "rule_id", *id,
                             "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Keep-floor override deleted", "rule_id", *id, "item_id", itemID, "foodbank_id", fbID);
  c.Status(204);
}

void getAutoListEnabled_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  // The getter takes a connection as its first argument, unlike the setter below, so the handler
  // fetches one from the read-only side. The call can fail by itself and is checked before **db.
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return core::AbortLogged(c, 500, "Error getting DB", "error", db.error(), "foodbank_id", fbID);
  auto on = getAutoListEnabled_DB(**db, fbID);
  if (!on) return core::AbortLogged(c, 500, "Error getting auto-list enabled", "error", on.error(), "foodbank_id", fbID);
  c.JSON(200, nlohmann::ordered_json{{"enabled", *on}});
}

void setAutoListEnabled_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto req = bindBody<EnabledBody>(c);
  if (!req) return;
  if (auto st = setAutoListEnabled_DB(fbID, req->Enabled); !st) {
    return core::AbortLogged(c, 500, "Error setting auto-list enabled", "error", st.error(), "foodbank_id", fbID);
  }
  // Logs the value as well as the food bank, so both directions of the switch can be told apart
  // later.
  logging::Info(c.Ctx(), "Auto-list enabled toggled", "foodbank_id", fbID, "enabled", req->Enabled);
  c.Status(204);
}

}  // namespace partners
