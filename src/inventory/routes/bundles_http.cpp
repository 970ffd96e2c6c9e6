// Bundles through the routes.
#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "base/clock.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "database/database.h"
#include "http/http.h"
#include "inventory/bundles.h"
#include "inventory/routes/answer.h"
#include "inventory/routes/route_steps.h"
#include "inventory/routes/routes.h"
#include "observability/logging/logging.h"

namespace inventory {

namespace {

// The request's lines must name items of the food bank; false when the answer was given.
bool checkBundleItems(http::Context& c, const BundleRequest& req, int64_t fbID, std::string_view failure) {
  // The ids are gathered in request order with repeats kept, so two lines for item 7 send 7 twice
  // to the ownership check.
  std::vector<int64_t> ids;
  for (const auto& l : req.Items) ids.push_back(l.ItemID);
  auto ours = itemsBelongToFB_DB(ids, fbID);
  // The result has two layers: the outer one says whether the lookup ran, the inner one holds the
  // verdict. A failed lookup is answered 500 under the caller's failure text, a foreign item 400.
  // Since the answer is already given on false, a caller must simply return.
  if (!ours) {
    core::AbortLogged(c, 500, failure, "error", ours.error(), "fbID", fbID);
    return false;
  }
  if (!*ours) {
    abortWithError(c, 400, "every itemID must name an item of this foodbank");
    return false;
  }
  return true;
}

// The foodbank comes from the argument and not from the body, so a request cannot pick another
// foodbank. ID, CreatedBy and CreatedAt are left at their defaults; createBundle_HTTP adds the
// last two and updateBundle_HTTP the ID.
Bundle bundleFromRequest(const BundleRequest& req, int64_t fbID) {
  Bundle b{.FbID = fbID, .BundleBarcode = req.BundleBarcode, .Name = req.Name};
  // An empty description leaves the member at its default instead of storing an empty text.
  if (!req.Description.empty()) b.Description = req.Description;
  b.Items = req.Items;
  return b;
}

}  // namespace

// Works as a step ahead of a handler: it aborts with 400, 500 or 403, and on success writes
// nothing, so the request can go on to the bundle's own route.
void verifyBundleBelongsToFB_HTTP(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "bundleID");
  if (!id) return core::AbortLogged(c, 400, "Bundle ID missing or invalid", "error", id.error());
  const int64_t fbID = core::RequestFoodbankID(c);
  auto ours = verifyBundleBelongsToFB_DB(*id, fbID);
  if (!ours) {
    return core::AbortLogged(c, 500, "Error verifying bundle belongs to foodbank", "error", ours.error(), "bundleID", *id,
                             "fbID", fbID);
  }
  // A bundle that fails the check is logged as a warning, apart from the lookup failure above.
  if (!*ours) {
    return core::AbortLogged(c, 403, logging::Level::Warn, "Bundle does not belong to foodbank", "bundleID", *id, "fbID",
                             fbID);
  }
}

// Volunteer, body and item checks all come before the connection is asked for, so a refused
// request never opens a transaction. From Begin on, a failed insert must roll back before it
// answers.
void createBundle_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto v = accounts::getVolunteerObjectForRequst(c);
  // Without a volunteer the handler stops and adds no answer of its own.
  if (!v) return;
  auto req = c.BindJSON<BundleRequest>();
  if (!req) return abortWithError(c, 400, req.error().message);
  if (!checkBundleItems(c, *req, fbID, "Failed to create bundle")) return;
  Bundle b = bundleFromRequest(*req, fbID);
  // Creator and time are set here on the server, since bundleFromRequest leaves them out and
  // nothing in the body feeds them.
  b.CreatedBy = v->ID;
  b.CreatedAt = base::NowUnix();
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return core::AbortLogged(c, 500, "Failed to get DB for bundle create", "error", db.error());
  auto tx = (*db)->Begin();
  if (!tx) return core::AbortLogged(c, 500, "Failed to begin tx for bundle create", "error", tx.error());
  // The rollback's own result is dropped so that the answer reports the insert's error. Code 1062,
  // a second row under a unique key, becomes a 409 the client can act on; another code is logged
  // and answered 500.
  if (auto st = createBundle_DB(b, *tx); !st) {
    (void)tx->Rollback();
    if (st.error().code == kDuplicateEntry) return abortWithError(c, 409, "A bundle with this barcode already exists");
    return core::AbortLogged(c, 500, "Failed to create bundle", "error", st.error(), "fbID", fbID);
  }
  if (auto st = tx->Commit(); !st) return core::AbortLogged(c, 500, "Failed to commit bundle create", "error", st.error());
  // Logged only after the commit, so the log does not announce a bundle that was rolled back.
  logging::Info(c.Ctx(), "Bundle created", "bundleID", b.ID, "fbID", fbID);
  answerJSON(c, 201, nlohmann::ordered_json(b));
}

void getAllBundles_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto all = getAllBundlesForFoodbank_DB(fbID);
  if (!all) return core::AbortLogged(c, 500, "Failed to get bundles", "error", all.error(), "fbID", fbID);
  // Starting from an explicit array makes a foodbank without bundles answer [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& b : *all) out.push_back(b);
  answerJSON(c, 200, out);
}

void getBundleByID_HTTP(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "bundleID");
  if (!id) return c.AbortWithStatus(400);
  // The foodbank id goes into the lookup along with the bundle id. A failed read is 500, while a
  // read that worked but found nothing is an empty inner value and becomes 404.
  auto b = getBundleByID_DB(*id, core::RequestFoodbankID(c));
  if (!b) return core::AbortLogged(c, 500, "Failed to get bundle by ID", "error", b.error(), "bundleID", *id);
  if (!*b) return c.AbortWithStatus(404);
  answerJSON(c, 200, nlohmann::ordered_json(**b));
}

void updateBundle_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "bundleID");
  if (!id) return c.AbortWithStatus(400);
  auto req = c.BindJSON<BundleRequest>();
  if (!req) return abortWithError(c, 400, req.error().message);
  if (!checkBundleItems(c, *req, fbID, "Failed to update bundle")) return;
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return core::AbortLogged(c, 500, "Failed to get DB for bundle update", "error", db.error());
  auto tx = (*db)->Begin();
  if (!tx) return core::AbortLogged(c, 500, "Failed to begin tx for bundle update", "error", tx.error());
  // The bundle is looked up before the write, so an unknown id ends in 404 with nothing changed.
  // Both early exits roll back the transaction opened above.
  auto existing = getBundleByID_DB(*id, fbID);
  if (!existing) {
    (void)tx->Rollback();
    return core::AbortLogged(c, 500, "Failed to verify bundle exists for update", "error", existing.error(), "bundleID", *id);
  }
  if (!*existing) {
    (void)tx->Rollback();
    return c.AbortWithStatus(404);
  }
  // This copy carries only the request's fields, the foodbank and the ID; CreatedBy and CreatedAt
  // hold defaults here, so updateBundle_DB must not be made to write them from it.
  Bundle b = bundleFromRequest(*req, fbID);
  b.ID = *id;
  if (auto st = updateBundle_DB(b, *tx); !st) {
    (void)tx->Rollback();
    if (st.error().code == kDuplicateEntry) return abortWithError(c, 409, "A bundle with this barcode already exists");
    return core::AbortLogged(c, 500, "Failed to update bundle", "error", st.error(), "bundleID", *id);
  }
  if (auto st = tx->Commit(); !st) return core::AbortLogged(c, 500, "Failed to commit bundle update", "error", st.error());
  // Read again after the commit, so the answer shows the stored bundle and not the partial copy
  // built from the request.
  auto after = getBundleByID_DB(*id, fbID);
  // The test for a failed read must come first, because the inner value may only be looked at when
  // the read worked. A 500 from here does not undo the update, which is already committed.
  if (!after || !*after) {
    return core::AbortLogged(c, 500, "Failed to re-fetch bundle after update", "error",
                             after ? base::Error("bundle not found") : after.error(), "bundleID", *id);
  }
  logging::Info(c.Ctx(), "Bundle updated", "bundleID", *id, "fbID", fbID);
  answerJSON(c, 200, nlohmann::ordered_json(**after));
}

void deleteBundle_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "bundleID");
  if (!id) return c.AbortWithStatus(400);
  // There is no lookup beforehand: the delete itself reports a missing bundle through
  // ErrBundleNotFound, which turns into 404, and other errors into 500.
  if (auto st = softDeleteBundle_DB(*id, fbID); !st) {
    if (st.error().Is(ErrBundleNotFound.kind)) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Failed to delete bundle", "error", st.error(), "bundleID", *id);
  }
  logging::Info(c.Ctx(), "Bundle deleted", "bundleID", *id, "fbID", fbID);
  c.Status(204);
}

}  // namespace inventory
