// The routes of listing visibility: the global mark, per-requester overrides and the backfill.
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "http/bind.h"
#include "http/http.h"
#include "observability/logging/logging.h"
#include "partners/catalog.h"
#include "partners/partners.h"
#include "partners/routes/answer.h"
#include "partners/routes/routes.h"

namespace partners {

namespace {

// Answers the staff calls that decide which requesters may see a listing. The per-listing handlers
// first load the listing under the request's food bank, and the override handlers then add the
// requester type and id from the path; only after that is a body read or a row changed. The two
// loading helpers answer the request themselves when they return nullopt, so a handler must then
// return without writing a second answer. The backfill works on the whole food bank and loads no
// listing.
struct SetGlobalVisibilityRequest {
  bool Visible = false;
};
void from_json(const nlohmann::ordered_json& j, SetGlobalVisibilityRequest& r) {
  r.Visible = http::boolField(j, "visible");
}

struct SetVisibilityOverrideRequest {
  std::string Effect;
};
// The length limit is applied as the text is read, before the two rules. A broken rule reaches
// setVisibilityOverride_HTTP as a bind error, whose message becomes the text of the 400.
void from_json(const nlohmann::ordered_json& j, SetVisibilityOverrideRequest& r) {
  r.Effect = http::textField(j, "effect", http::varchar(8));
  http::ruleRequired("effect", r.Effect);
  http::ruleOneOf("effect", r.Effect, {"GRANT", "DENY"});
}

// The listing of the path's listingID at the request's food bank, whatever its state; else the
// request has been answered.
std::optional<CommunityPartnerProductListing> loadListingForVisibility_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "listingID");
  if (!id) {
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  // Two layers come back: an outer error means the query failed and gives 500, an empty inner
  // value means this food bank has no such listing and gives 404. An id that belongs to another
  // food bank therefore looks the same as an unknown one.
  auto l = getListingByID_DB(*id, fbID);
  if (!l) {
    core::AbortLogged(c, 500, "Failed to load listing", "error", l.error(), "listing_id", *id, "foodbank_id", fbID);
    return std::nullopt;
  }
  if (!*l) {
    c.AbortWithStatus(404);
    return std::nullopt;
  }
  return std::move(**l);
}

// What both override routes need once their path has been checked. It holds the listing by value,
// so it stays valid after the helper returns.
struct OverrideTarget {
  CommunityPartnerProductListing Listing;
  std::string RequesterType;
  int64_t RequesterID = 0;
};

// Steps 1 to 3 of both override routes: the listing, the requester type, then its id.
std::optional<OverrideTarget> overrideTarget(http::Context& c) {
  auto l = loadListingForVisibility_HTTP(c);
  if (!l) return std::nullopt;
  const std::string type = c.Param("requesterType");
  // The comparison is exact, so a type in other letter case is refused. As the listing is loaded
  // first, a wrong type on an unknown listing gives 404, not 400.
  if (type != kRequesterTypeAgency && type != kRequesterTypeFoodbank) {
    abortWithError(c, 400, ErrVisibilityInvalidRequesterType.message);
    return std::nullopt;
  }
  auto id = core::getPathParamAsInt64(c, "requesterID");
  if (!id) {
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  return OverrideTarget{.Listing = std::move(*l), .RequesterType = type, .RequesterID = *id};
}

}  // namespace

void getListingVisibility_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto l = loadListingForVisibility_HTTP(c);
  if (!l) return;
  auto global = getListingGlobalVisibility_DB(l->ID, fbID);
  if (!global) {
    return core::AbortLogged(c, 500, "Failed to get listing global visibility", "error", global.error(), "listing_id",
                             l->ID, "foodbank_id", fbID);
  }
  auto overrides = listVisibilityOverridesForListing_DB(l->ID, fbID);
  if (!overrides) {
    return core::AbortLogged(c, 500, "Failed to list visibility overrides", "error", overrides.error(), "listing_id",
                             l->ID, "foodbank_id", fbID);
  }
  // Starts as an empty array so that a listing without overrides answers "overrides": [] and not
  // null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& o : *overrides) list.push_back(o);
  c.JSON(200, nlohmann::ordered_json{{"listingID", l->ID}, {"global", *global}, {"overrides", list}});
}

void setListingGlobalVisibility_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto l = loadListingForVisibility_HTTP(c);
  if (!l) return;
  // The body is bound only after the listing was found, so a malformed body for an unknown listing
  // gives 404 and not 400.
  auto req = c.BindJSON<SetGlobalVisibilityRequest>();
  if (!req) return abortWithError(c, 400, req.error().message);
  if (auto st = setListingGlobalVisibility_DB(fbID, l->ID, req->Visible); !st) {
    return core::AbortLogged(c, 500, "Failed to set listing global visibility", "error", st.error(), "listing_id",
                             l->ID, "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Listing global visibility updated", "listing_id", l->ID, "foodbank_id", fbID, "visible",
                req->Visible);
  c.Status(204);
}

void setVisibilityOverride_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto t = overrideTarget(c);
  if (!t) return;
  auto req = c.BindJSON<SetVisibilityOverrideRequest>();
  if (!req) return abortWithError(c, 400, req.error().message);
  // The database call takes the effect as a number: GRANT becomes 1 and DENY stays at the initial
  // 0. The log line below keeps the word.
  int64_t effect = 0;
  if (req->Effect == "GRANT") {
    effect = 1;
  } else if (req->Effect != "DENY") {
    return abortWithError(c, 400, ErrVisibilityInvalidEffect.message);
  }
  auto o = upsertVisibilityOverride_DB(fbID, t->Listing.ID, t->RequesterType, t->RequesterID, effect);
  if (!o) {
    return core::AbortLogged(c, 500, "Failed to set visibility override", "error", o.error(), "listing_id",
                             t->Listing.ID, "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Visibility override set", "listing_id", t->Listing.ID, "foodbank_id", fbID, "requester_type",
                t->RequesterType, "requester_id", t->RequesterID, "effect", req->Effect);
  // Answers with the override as the upsert returned it, where the global mark and the removal
  // answer 204 without a body.
  c.JSON(200, *o);
}

void removeVisibilityOverride_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto t = overrideTarget(c);
  if (!t) return;
  if (auto st = deleteVisibilityOverride_DB(fbID, t->Listing.ID, t->RequesterType, t->RequesterID); !st) {
    // This test has to come before the general branch, or removing an override that does not exist
    // would be logged and answered as a 500. A second DELETE of the same override thus gets 404.
    if (st.error() == ErrVisibilityOverrideNotFound) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Failed to remove visibility override", "error", st.error(), "listing_id",
                             t->Listing.ID, "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Visibility override removed", "listing_id", t->Listing.ID, "foodbank_id", fbID,
                "requester_type", t->RequesterType, "requester_id", t->RequesterID);
  c.Status(204);
}

void backfillGlobalVisibility_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  // Only the exact text "true" is a dry run; anything else backfills.
  if (c.Query("dryRun").value_or("") == "true") {
    // Only counts the candidates and returns before the write below. The answer has the same shape
    // as that of a real run, so a client tells them apart by the query it sent.
    auto n = countBackfillEligibleGlobalVisibility_DB(fbID);
    if (!n) {
      return core::AbortLogged(c, 500, "Failed to count global visibility backfill candidates", "error", n.error(),
                               "foodbank_id", fbID);
    }
    return c.JSON(200, nlohmann::ordered_json{{"count", *n}});
  }
  auto n = backfillGlobalVisibility_DB(fbID);
  if (!n) {
    return core::AbortLogged(c, 500, "Failed to backfill global visibility", "error", n.error(), "foodbank_id", fbID);
  }
  // Logged for real runs only; the count is the one the backfill call reports.
  logging::Info(c.Ctx(), "Global visibility backfilled", "foodbank_id", fbID, "count", *n);
  c.JSON(200, nlohmann::ordered_json{{"count", *n}});
}

}  // namespace partners
