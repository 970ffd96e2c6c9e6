// The donor routes, and the helpers every donation route shares.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "accounts/permission_check.h"
#include "auditLog/audit_log.h"
#include "base/clock.h"
#include "base/quote.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "donations/routes/routes.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace donations {

// ---- Shared -------------------------------------------------------------------------------------

void respondWithFieldError(http::Context& c, const fieldError& err) {
  // The field is sent beside the message so that a client can mark the input at fault. This
  // answers the request but cannot end the calling handler, so callers return at once or pass the
  // refusal on.
  c.AbortWithStatusJSON(400, nlohmann::ordered_json{{"error", err.Error()}, {"field", err.Field}});
}

// Fails closed: an error while resolving the permission is logged and gives the same result as a
// volunteer without it. The request goes on either way, because the result is an input to
// validateDonarWrite and not a gate on the route.
bool canManageDonationSettings(http::Context& c) {
  auto held = accounts::HasPermission(c, accounts::PERMISSION_MANAGE_DONATION_SETTINGS);
  if (!held) {
    logging::Warn(c.Ctx(), "Could not resolve donation settings permission, treating as denied", "error", held.error());
    return false;
  }
  return *held;
}

// Zero stands for a request with no resolvable volunteer. Audit entries are then still written,
// with 0 as the volunteer.
int64_t requestVolunteerIDOrZero(const http::Context& c) {
  auto id = core::RequestVolunteerID(c);
  return id ? *id : 0;
}

// The match is exact: "true" includes archived rows, while "True", "1" or a missing parameter
// leaves them out.
bool includeArchivedArg(const http::Context& c) { return c.Query("includeArchived").value_or("") == "true"; }

// Runs after the change has been stored, so a failed audit write is logged as an error and not
// returned. The caller still answers success, because the change itself stands.
void recordEntityAudit(http::Context& c, std::string_view action, std::string_view refType, int64_t id,
                       const std::string& message, std::string_view failureLog) {
  if (auto st = auditLog::RecordActionWithRefs(message, std::string(action), requestVolunteerIDOrZero(c),
                                               core::RequestFoodbankID(c), c.ClientIP(), nullptr,
                                               {auditLog::EntityRef{std::string(refType), id}});
      !st) {
    logging::Error(c.Ctx(), failureLog, "action", action, "id", id, "error", st.error());
  }
}

// Duplicates are reported, never refused. excludeID keeps the donor being saved out of its own
// result: if donors 4 and 9 share a name and 9 is saved, the warning lists 4. A failed lookup
// gives no warnings, so it cannot turn a stored change into an error.
std::vector<APIWarning> donarDuplicateNameWarnings(http::Context& c, int64_t fbID, std::string_view name,
                                                   int64_t excludeID) {
  auto ids = findLiveDonarsByName_DB(fbID, name, excludeID);
  if (!ids) {
    logging::Warn(c.Ctx(), "Could not check for duplicate donor names", "error", ids.error());
    return {};
  }
  if (ids->empty()) return {};
  // Donor IDs go in the third member and the fourth stays empty. The donation type warning fills
  // them the other way round, so the positions matter in this brace list.
  return {APIWarning{"DUPLICATE_DONOR_NAME",
                     fmt::format("Another donor is already named \"{}\".", name),
                     *ids,
                     {}}};
}

namespace {

// The pointer form of any_cast returns null on a type mismatch instead of throwing, so a missing
// object and one of the wrong type look alike to callers, which answer 500. The result points into
// the value held by the context; do not keep it beyond the request.
const Donar* donarFromContext(const http::Context& c) {
  const std::any* v = c.Get("donarObject");
  return v == nullptr ? nullptr : std::any_cast<Donar>(v);
}

// The warnings key is left out when there are none, so clients must treat it as optional.
void answerDonar(http::Context& c, int status, const Donar& d, const std::vector<APIWarning>& warnings) {
  nlohmann::ordered_json body{{"donar", d}};
  if (!warnings.empty()) body["warnings"] = warnings;
  c.JSON(status, body);
}

// Archive and restore change the row but not the copy in the context, whose DeletedAt is now out
// of date. Reading the row again makes the answer show the stored state. A failed read answers 500
// even though the change and its audit entry are already made.
void respondWithRefreshedDonar(http::Context& c, const Donar& d, const std::vector<APIWarning>& warnings) {
  auto fresh = getDonarForFoodbank_DB(d.FoodBankID, d.ID);
  if (!fresh) return core::AbortLogged(c, 500, "Error reloading donar", "error", fresh.error(), "donarID", d.ID);
  answerDonar(c, 200, *fresh, warnings);
}

// The reference type is "donor", the same string that donorRefs puts on donation entries. Keep the
// two equal, or one donor's history splits over two types.
void recordDonarAudit(http::Context& c, std::string_view action, int64_t id, const std::string& message) {
  recordEntityAudit(c, action, "donor", id, message, "Failed to record donor audit entry");
}

}  // namespace

// ---- Routes -------------------------------------------------------------------------------------

void getDonars_HTTP(http::Context& c) {
  auto page = core::parsePagination(c, donarListSortWhitelist());
  // The bare return relies on parsePagination having already answered the request when it yields
  // nothing.
  if (!page) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto list = getDonarsPageForFoodbank_DB(fbID, includeArchivedArg(c), *page);
  if (!list) return core::AbortLogged(c, 500, "Error getting donars for foodbank", "error", list.error());
  // The response has two shapes: an object with rows, total, page and page size when paging was
  // asked for, otherwise a bare array of rows.
  if (page->Paged) {
    return c.JSON(200, PagedResult<Donar>{std::move(list->first), list->second, page->Page, page->PageSize});
  }
  c.JSON(200, nlohmann::ordered_json(list->first));
}

void createDonar_HTTP(http::Context& c) {
  auto req = c.BindJSON<donarWriteRequest>();
  if (!req) return core::AbortLogged(c, 400, "Error binding donar json", "error", req.error());
  // The null first argument tells the validator that there is no stored donor to start from, where
  // the update passes one.
  auto v = validateDonarWrite(nullptr, canManageDonationSettings(c), *req);
  if (!v) return respondWithFieldError(c, v.error());
  Donar d = std::move(v->donar);
  // The food bank comes from the request's context and is set after validation, so nothing in the
  // body decides which food bank owns the donor.
  d.FoodBankID = core::RequestFoodbankID(c);
  auto id = createDonarForFoodbank(d);
  if (!id) return core::AbortLogged(c, 500, "Error creating donar", "error", id.error());
  d.ID = *id;
  recordDonarAudit(c, "DONOR_CREATE", d.ID, fmt::format("Created donor {} (donor {})", base::Quoted(d.Name), d.ID));
  // The new row is already stored when names are compared, so its own ID has to be excluded or
  // every new donor would be reported as its own duplicate.
  answerDonar(c, 201, d, donarDuplicateNameWarnings(c, d.FoodBankID, d.Name, d.ID));
}

void getDonar_HTTP(http::Context& c) {
  const Donar* d = donarFromContext(c);
  if (d == nullptr) return c.AbortWithStatus(500);
  c.JSON(200, *d);
}

void updateDonar_HTTP(http::Context& c) {
  const Donar* before = donarFromContext(c);
  if (before == nullptr) return c.AbortWithStatus(500);
  auto req = c.BindJSON<donarWriteRequest>();
  if (!req) return core::AbortLogged(c, 400, "Error binding donar json", "error", req.error());
  // The route demands 112, so the receipt settings may change.
  auto v = validateDonarWrite(before, /*mayManageSettings=*/true, *req);
  if (!v) return respondWithFieldError(c, v.error());
  // A reference into v, so v must outlive every use of after. The context's donor is left
  // untouched, which is what lets the two be compared below.
  const Donar& after = v->donar;
  if (auto st = updateDonar_DB(after, v->unsubscribeReset); !st) {
    return core::AbortLogged(c, 500, "Error updating donar", "error", st.error(), "donarID", after.ID);
  }
  // An update that alters nothing is still written and answered 200, but leaves no audit entry.
  // Several changes are joined with "; " into one message.
  auto changes = describeDonarChanges(*before, after);
  if (!changes.empty()) {
    recordDonarAudit(c, "DONOR_UPDATE", after.ID,
                     fmt::format("Updated donor {} (donor {}): {}", base::Quoted(after.Name), after.ID,
                                 fmt::join(changes, "; ")));
  }
  auto warnings = donarDuplicateNameWarnings(c, after.FoodBankID, after.Name, after.ID);
  auto fresh = getDonarForFoodbank_DB(after.FoodBankID, after.ID);
  // The update is already stored, so a failed reload falls back to the validated values instead of
  // answering 500, unlike archive and restore.
  answerDonar(c, 200, fresh ? *fresh : after, warnings);
}

void archiveDonar_HTTP(http::Context& c) {
  const Donar* d = donarFromContext(c);
  if (d == nullptr) return c.AbortWithStatus(500);
  // DeletedAt is 0 for a live donor and otherwise the Unix time of archiving. Archiving an
  // archived donor skips the write and the audit, and still answers 200 with the current row.
  if (d->DeletedAt == 0) {
    auto changed = archiveDonar_DB(d->FoodBankID, d->ID, base::NowUnix());
    if (!changed) return core::AbortLogged(c, 500, "Error archiving donar", "error", changed.error(), "donarID", d->ID);
    // The context copy may be older than the row, so the entry depends on what the database call
    // reports as changed, not on the check above.
    if (*changed) {
      recordDonarAudit(c, "DONOR_ARCHIVE", d->ID,
                       fmt::format("Archived donor {} (donor {}) ({} donations retained)", base::Quoted(d->Name), d->ID,
                                   d->DonationCount.value_or(0)));
    }
  }
  respondWithRefreshedDonar(c, *d, {});
}

void restoreDonar_HTTP(http::Context& c) {
  const Donar* d = donarFromContext(c);
  if (d == nullptr) return c.AbortWithStatus(500);
  if (d->DeletedAt != 0) {
    auto changed = restoreDonar_DB(d->FoodBankID, d->ID);
    if (!changed) return core::AbortLogged(c, 500, "Error restoring donar", "error", changed.error(), "donarID", d->ID);
    if (*changed) {
      recordDonarAudit(c, "DONOR_RESTORE", d->ID,
                       fmt::format("Restored donor {} (donor {})", base::Quoted(d->Name), d->ID));
    }
  }
  // A restored name is live again and may clash with one taken in the meantime, so duplicates are
  // looked up here but not on archive. The lookup is an argument, so it finishes before the donor
  // is reloaded.
  respondWithRefreshedDonar(c, *d, donarDuplicateNameWarnings(c, d->FoodBankID, d->Name, d->ID));
}

}  // namespace donations
