// The donation type routes: the donor pattern with a name as the only field.
#include <fmt/format.h>

#include "base/clock.h"
#include "base/quote.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "donations/routes/routes.h"
#include "http/bind.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace donations {

namespace {

// Name is optional so that a body without it still binds. Both handlers then turn an absent name
// into "" and refuse it as a field error, the same answer a blank name gets.
struct donationTypeWriteRequest {
  std::optional<std::string> Name;
};
// The JSON library finds this function by argument-dependent lookup, so it must stay in the same
// namespace as the struct. The object check comes first because a field can be looked up by key
// only in an object. The name is held to the limits of a 255-wide varchar column while binding,
// before any handler logic runs.
void from_json(const nlohmann::ordered_json& j, donationTypeWriteRequest& r) {
  if (!j.is_object()) http::refuseBody("the body must be a JSON object");
  r.Name = http::optionalTextField(j, "name", http::varchar(255));
}

// Yields null both when nothing is stored under the key and when the stored value has another
// type. The pointer is borrowed from the context, and callers copy the value before changing it.
const DonationCatagory* donationTypeFromContext(const http::Context& c) {
  const std::any* v = c.Get("donationTypeObject");
  return v == nullptr ? nullptr : std::any_cast<DonationCatagory>(v);
}

// Shared by create, update, archive and restore, so these four wrap the type in an object under
// "donationType". The two read routes send it unwrapped.
void answerType(http::Context& c, int status, const DonationCatagory& t, const std::vector<APIWarning>& warnings) {
  nlohmann::ordered_json body{{"donationType", t}};
  if (!warnings.empty()) body["warnings"] = warnings;
  c.JSON(status, body);
}

// Answers from the stored row because the passed value lacks what the write changed, such as
// DeletedAt, and after an update has no donation count. It needs just the food bank and type IDs
// from that value.
void respondWithRefreshedDonationType(http::Context& c, const DonationCatagory& t,
                                      const std::vector<APIWarning>& warnings) {
  auto fresh = getDonationTypeForFoodbank_DB(t.FoodbankID, t.ID);
  if (!fresh) return core::AbortLogged(c, 500, "Error reloading donation type", "error", fresh.error(), "typeID", t.ID);
  answerType(c, 200, *fresh, warnings);
}

// Called after the row is stored, hence excludeID: without it the type would match its own name.
// If the lookup fails, the warning is dropped and the request still succeeds.
std::vector<APIWarning> donationTypeDuplicateNameWarnings(http::Context& c, int64_t fbID, std::string_view name,
                                                          int64_t excludeID) {
  auto ids = findLiveDonationTypesByName_DB(fbID, name, excludeID);
  if (!ids) {
    logging::Warn(c.Ctx(), "Could not check for duplicate donation type names", "error", ids.error());
    return {};
  }
  if (ids->empty()) return {};
  // The IDs belong in the fourth member here; the empty third one is where the donor warning puts
  // donor IDs.
  return {APIWarning{"DUPLICATE_DONATION_TYPE_NAME",
                     fmt::format("Another donation type is already named \"{}\".", name),
                     {},
                     *ids}};
}

// Fixes the reference type and the failure text, so the handlers supply just the action, the ID
// and the message. A failed write is logged by recordEntityAudit and does not reach the handler.
void recordDonationTypeAudit(http::Context& c, std::string_view action, int64_t id, const std::string& message) {
  recordEntityAudit(c, action, "donation_type", id, message, "Failed to record donation type audit entry");
}

}  // namespace

void getDonationCatagories_HTTP(http::Context& c) {
  auto page = core::parsePagination(c, donationTypeListSortWhitelist());
  // Nothing is sent here, since parsePagination is relied on to have answered a bad paging
  // request.
  if (!page) return;
  auto list = getDonationTypesPageForFoodbank_DB(core::RequestFoodbankID(c), includeArchivedArg(c), *page);
  if (!list) return core::AbortLogged(c, 500, "Error getting catagories", "error", list.error());
  // list->second, the total, is sent only in the paged shape; without paging the client gets a
  // plain array.
  if (page->Paged) {
    return c.JSON(200,
                  PagedResult<DonationCatagory>{std::move(list->first), list->second, page->Page, page->PageSize});
  }
  c.JSON(200, nlohmann::ordered_json(list->first));
}

void addDonationCatagory_HTTP(http::Context& c) {
  auto req = c.BindJSON<donationTypeWriteRequest>();
  if (!req) return core::AbortLogged(c, 400, "Error binding donation catagory json", "error", req.error());
  DonationCatagory t;
  t.FoodbankID = core::RequestFoodbankID(c);
  // Trimming comes before the empty check, so "   " is refused just like a missing name, and "
  // Tinned food " is stored as "Tinned food".
  t.Name = std::string(core::trimSpace(req->Name.value_or("")));
  if (t.Name.empty()) return respondWithFieldError(c, fieldError{"name", "is required"});
  auto id = addDonationTypeForFoodbank(t);
  if (!id) return core::AbortLogged(c, 500, "Error adding donation catagory for foodbank", "error", id.error());
  // The ID has to be set before the audit and the answer, which both use it. The duplicate lookup
  // also needs it, to leave out the row just added.
  t.ID = *id;
  recordDonationTypeAudit(c, "DONATION_TYPE_CREATE", t.ID,
                          fmt::format("Created donation type {} (donation type {})", base::Quoted(t.Name), t.ID));
  // A duplicate name does not stop the type from being created. The 201 answer carries a warning
  // with the IDs of the others.
  answerType(c, 201, t, donationTypeDuplicateNameWarnings(c, t.FoodbankID, t.Name, t.ID));
}

void getSingleDonationCatagory_HTTP(http::Context& c) {
  const DonationCatagory* t = donationTypeFromContext(c);
  if (t == nullptr) return c.AbortWithStatus(500);
  c.JSON(200, *t);
}

void updateDonationCatagory_HTTP(http::Context& c) {
  const DonationCatagory* before = donationTypeFromContext(c);
  if (before == nullptr) return c.AbortWithStatus(500);
  auto req = c.BindJSON<donationTypeWriteRequest>();
  if (!req) return core::AbortLogged(c, 400, "Error binding donation catagory json", "error", req.error());
  // Starting from a copy keeps the ID, the food bank and the other stored fields, so the body can
  // change the name and nothing else. The context's object keeps the old name for the comparison
  // and the audit message below.
  DonationCatagory t = *before;
  // The count was read along with the old row and is not part of the edit. The answer takes its
  // count from the reload.
  t.DonationCount.reset();
  t.Name = std::string(core::trimSpace(req->Name.value_or("")));
  if (t.Name.empty()) return respondWithFieldError(c, fieldError{"name", "is required"});
  if (auto st = updateDonationType_DB(t); !st) {
    return core::AbortLogged(c, 500, "Error updating donation type", "error", st.error(), "typeID", t.ID);
  }
  // Compared after trimming: sending " Tinned food" for a type named "Tinned food" writes the row
  // but records no rename.
  if (t.Name != before->Name) {
    recordDonationTypeAudit(c, "DONATION_TYPE_UPDATE", t.ID,
                            fmt::format("Renamed donation type {} from {} to {}", t.ID, base::Quoted(before->Name),
                                        base::Quoted(t.Name)));
  }
  // The duplicate lookup is an argument and so runs before the reload. If the reload fails, the
  // answer is 500 without the warnings, although the new name is stored.
  respondWithRefreshedDonationType(c, t, donationTypeDuplicateNameWarnings(c, t.FoodbankID, t.Name, t.ID));
}

void archiveDonationCatagory_HTTP(http::Context& c) {
  const DonationCatagory* t = donationTypeFromContext(c);
  if (t == nullptr) return c.AbortWithStatus(500);
  // Makes a repeated archive harmless: a type that already has an archive time keeps it, gets no
  // second audit entry and is answered 200.
  if (t->DeletedAt == 0) {
    auto changed = archiveDonationType_DB(t->FoodbankID, t->ID, base::NowUnix());
    if (!changed) {
      return core::AbortLogged(c, 500, "Error archiving donation type", "error", changed.error(), "typeID", t->ID);
    }
    // The result holds two answers: whether the call worked, checked above, and whether it changed
    // the row, checked here. Only a real change is audited. The donation count in the message is
    // the one loaded with the context object, or 0 if none was loaded.
    if (*changed) {
      recordDonationTypeAudit(c, "DONATION_TYPE_ARCHIVE", t->ID,
                              fmt::format("Archived donation type {} (donation type {}) ({} donations retained)",
                                          base::Quoted(t->Name), t->ID, t->DonationCount.value_or(0)));
    }
  }
  respondWithRefreshedDonationType(c, *t, {});
}

void restoreDonationCatagory_HTTP(http::Context& c) {
  const DonationCatagory* t = donationTypeFromContext(c);
  if (t == nullptr) return c.AbortWithStatus(500);
  // The mirror of archiving: a type that is already live skips the write and the audit and goes
  // straight to the answer.
  if (t->DeletedAt != 0) {
    auto changed = restoreDonationType_DB(t->FoodbankID, t->ID);
    if (!changed) {
      return core::AbortLogged(c, 500, "Error restoring donation type", "error", changed.error(), "typeID", t->ID);
    }
    if (*changed) {
      recordDonationTypeAudit(c, "DONATION_TYPE_RESTORE", t->ID,
                              fmt::format("Restored donation type {} (donation type {})", base::Quoted(t->Name), t->ID));
    }
  }
  // Names are compared among live types, so a clash can appear when this one returns. The check
  // also runs when the type was live all along.
  respondWithRefreshedDonationType(c, *t, donationTypeDuplicateNameWarnings(c, t->FoodbankID, t->Name, t->ID));
}

}  // namespace donations
