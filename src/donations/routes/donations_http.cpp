// The donation routes: record, read, edit, delete and list donations.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.h"
#include "base/run_all.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "database/database.h"
#include "donations/routes/routes.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace donations {

namespace {

// Donor and type of another food bank, and lines the food bank cannot take; a database fault is
// answered 500 here too. False when the request was answered.
bool validateDonationTenancy(http::Context& c, const Donation& d, bool checkLines) {
  // Returns false so that a caller can answer 500 and leave in one statement, return fault(...).
  // Each failing path in this function sends exactly one response before it returns false.
  auto fault = [&](const base::Error& e) {
    core::AbortLogged(c, 500, "Error validating donation tenancy", "error", e);
    return false;
  };
  // An ID of 0 means that no donor was given, which is allowed, so there is nothing to look up.
  if (d.DonarID != 0) {
    auto donor = getDonarForFoodbank_DB(d.FoodbankID, d.DonarID);
    if (!donor) {
      // No matching row means the ID is unknown or belongs to another food bank, which is the
      // client's mistake and gets a 400 naming the field. Other errors are database faults and get
      // a 500.
      if (!donor.error().Is(database::ErrNoRows.kind)) return fault(donor.error());
      respondWithFieldError(c, fieldError{"donarID", "is not a donor of this foodbank"});
      return false;
    }
  }
  if (d.DonationTypeID != 0) {
    auto type = getDonationTypeForFoodbank_DB(d.FoodbankID, d.DonationTypeID);
    if (!type) {
      if (!type.error().Is(database::ErrNoRows.kind)) return fault(type.error());
      respondWithFieldError(c, fieldError{"donationTypeID", "is not a donation type of this foodbank"});
      return false;
    }
  }
  // The update handler passes false and so stops here, after the donor and type checks. Recording
  // a donation goes on to its lines.
  if (!checkLines) return true;
  // A count below 1 would lower stock through a donation.
  for (size_t i = 0; i < d.Items.size(); ++i) {
    // The error names the exact line, counted from zero: a bad count in the third item is reported
    // as "items[2].count". The first bad line ends the check, before the ownership query is made.
    if (d.Items[i].Count < 1) {
      respondWithFieldError(c, fieldError{fmt::format("items[{}].count", i), "must be at least 1"});
      return false;
    }
  }
  auto own = donationItemsBelongToFB_DB(d.FoodbankID, d.Items);
  if (!own) return fault(own.error());
  if (!*own) {
    respondWithFieldError(c, fieldError{"items", "every item must be an item of this foodbank"});
    return false;
  }
  return true;
}

// Empty means either that the donation has no donor or that loading it failed. Callers need the
// donor for the receipt default, audit text and warnings, not for the write itself, so a failure
// is logged and the request goes on.
std::optional<Donar> loadDonorForDonation(http::Context& c, int64_t donarID) {
  if (donarID == 0) return std::nullopt;
  auto d = getDonarByID_DB(donarID);
  if (!d) {
    logging::Warn(c.Ctx(), "Could not load donor for donation", "error", d.error(), "donarID", donarID);
    return std::nullopt;
  }
  return *d;
}

// A donation without a donor gets an empty list, not a reference to donor 0.
std::vector<auditLog::EntityRef> donorRefs(int64_t donarID) {
  if (donarID == 0) return {};
  return {auditLog::EntityRef{"donor", donarID}};
}

void answerDonation(http::Context& c, int status, const Donation& d, const std::vector<APIWarning>& warnings) {
  nlohmann::ordered_json body{{"donation", d}};
  if (!warnings.empty()) body["warnings"] = warnings;
  c.JSON(status, body);
}

// Gives 0 when the context holds no donation ID, so callers do not see that case as an error of
// its own.
int64_t donationIDFromContext(const http::Context& c) {
  auto id = core::getContextObject<int64_t>(c, "donationID");
  return id ? *id : 0;
}

}  // namespace

void addDonation_HTTP(http::Context& c) {
  auto req = c.BindJSON<donationWriteRequest>();
  if (!req) return core::AbortLogged(c, 400, "Error binding donation json", "error", req.error());
  Donation d = req->toDonation(core::RequestFoodbankID(c), base::NowUnix());
  // Must come before the donor is loaded: loadDonorForDonation looks up by ID alone, and this
  // check ties that ID to the food bank.
  if (!validateDonationTenancy(c, d, /*checkLines=*/true)) return;
  auto donor = loadDonorForDonation(c, d.DonarID);
  // The request's own choice wins, even when it is false. If it is left out, the donor's
  // ReceiptsEnabled decides, and without a loaded donor no receipt is sent. So an omitted flag
  // with a donor who has receipts enabled gives true.
  d.SendReceipt = req->SendReceipt ? *req->SendReceipt : (donor ? donor->ReceiptsEnabled : false);
  // Built before the insert because it is handed to the same call as the donation. SendReceipt
  // must be settled by now, since the description is made from d, while d.ID is not yet known.
  preparedAudit audit{.action = "DONATION_CREATE",
                      .message = describeDonation("Recorded donation", d, donor ? &*donor : nullptr,
                                                  donationTypeNameForAudit(d.DonationTypeID)),
                      .volunteerID = requestVolunteerIDOrZero(c),
                      .ip = c.ClientIP(),
                      .refs = donorRefs(d.DonarID)};
  auto id = addDonationToFoodbank_DB(audit.volunteerID, audit, d);
  if (!id) {
    return core::AbortLogged(c, 500, "Error adding donation", "error", id.error(), "donarID", d.DonarID,
                             "donationTypeID", d.DonationTypeID, "weightKG", d.WeightKG.value_or(0));
  }
  d.ID = *id;
  answerDonation(c, 202, d, receiptDeliverabilityWarnings(d.SendReceipt, donor ? &*donor : nullptr));
}

void getSingleDonation_HTTP(http::Context& c) {
  auto d = getDonationByID(donationIDFromContext(c));
  if (!d) {
    // A missing donation is expected now and then, so it is logged at Info level and kept apart
    // from real database errors, which answer 500.
    if (d.error().Is(database::ErrNoRows.kind)) {
      return core::AbortLogged(c, 401, logging::Level::Info, "Donation not found");
    }
    return core::AbortLogged(c, 500, "Failed to get donation by ID", "error", d.error());
  }
  c.JSON(200, *d);
}

void updateDonation_HTTP(http::Context& c) {
  auto req = c.BindJSON<donationWriteRequest>();
  if (!req) return core::AbortLogged(c, 400, "Failed to bind request to json", "error", req.error());
  const int64_t id = donationIDFromContext(c);
  // Holds the donation as it was before the write. It supplies the receipt default and the old
  // side of the audit comparison, so it has to be read before updateDonation_DB. When no row is
  // found it stays empty and the handler carries on.
  std::optional<Donation> before;
  if (auto b = getDonationByID(id); b) {
    before = std::move(*b);
  } else if (!b.error().Is(database::ErrNoRows.kind)) {
    return core::AbortLogged(c, 500, "Failed to load donation before update", "error", b.error());
  }
  Donation d = req->toDonation(core::RequestFoodbankID(c), base::NowUnix());
  // The donation to change is named by the request's context, so its ID is set here after the body
  // has been converted.
  d.ID = id;
  if (!validateDonationTenancy(c, d, /*checkLines=*/false)) return;
  // An omitted flag keeps the stored choice, where recording a donation would fall back to the
  // donor's setting. An edit that does not mention receipts therefore leaves them as they were.
  d.SendReceipt = req->SendReceipt ? *req->SendReceipt : (before ? before->SendReceipt : false);
  if (auto st = updateDonation_DB(d); !st) {
    return core::AbortLogged(c, 500, "Failed to update donation", "error", st.error(), "donationID", id);
  }
  // Loaded after the write because here the donor serves only the receipt warnings in the answer.
  auto donor = loadDonorForDonation(c, d.DonarID);
  // Without the earlier state there is nothing to compare, so no entry is written; the same holds
  // when the comparison finds no change.
  if (before) {
    auto changes = describeDonationChanges(*before, d);
    if (!changes.empty()) {
      auto refs = donorRefs(d.DonarID);
      // The entry refers to the donation as well as its donor, so it can be found from either. A
      // donation without a donor has just this one reference.
      refs.push_back({"donation", id});
      if (auto st = auditLog::RecordActionWithRefs(fmt::format("Updated donation {}: {}", id, fmt::join(changes, "; ")),
                                                   "DONATION_UPDATE", requestVolunteerIDOrZero(c), d.FoodbankID,
                                                   c.ClientIP(), nullptr, refs);
          !st) {
        logging::Error(c.Ctx(), "Failed to record donation audit entry", "error", st.error(), "donationID", id);
      }
    }
  }
  answerDonation(c, 200, d, receiptDeliverabilityWarnings(d.SendReceipt, donor ? &*donor : nullptr));
}

void deleteDonation_HTTP(http::Context& c) {
  const int64_t id = donationIDFromContext(c);
  const int64_t fbID = core::RequestFoodbankID(c);
  // Stays empty if the donation cannot be read. The delete then receives a null audit and still
  // runs, so a failed snapshot does not block it.
  std::optional<preparedAudit> audit;
  if (auto d = getDonationByID(id); !d) {
    logging::Error(c.Ctx(), "Could not snapshot donation before delete; it will be deleted without a full audit record",
                   "error", d.error(), "donationID", id);
  } else {
    // The description must be put together before the delete, while the donation and its lines can
    // still be read. Each loading step may fail without stopping the next: the entry is then made
    // from whatever was loaded.
    if (auto st = d->loadItemsFromDB(); !st) {
      logging::Warn(c.Ctx(), "Could not load donation items for delete audit", "error", st.error());
    } else {
      // The batch loader works on a list, so the donation is copied into a list of one. The result
      // replaces *d only on success; after a failure *d keeps its lines as first loaded.
      std::vector<Donation> one{*d};
      if (auto st2 = BatchLoadItemsForDonations(one, fbID); !st2) {
        logging::Warn(c.Ctx(), "Could not resolve item names for delete audit", "error", st2.error());
      } else {
        *d = std::move(one.front());
      }
    }
    auto donor = loadDonorForDonation(c, d->DonarID);
    audit = preparedAudit{.action = "DONATION_DELETE",
                          .message = describeDonation("Deleted donation", *d, donor ? &*donor : nullptr,
                                                      donationTypeNameForAudit(d->DonationTypeID)),
                          .volunteerID = requestVolunteerIDOrZero(c),
                          .ip = c.ClientIP(),
                          .refs = donorRefs(d->DonarID)};
  }
  // The audit goes into the delete call itself. The pointer refers to a local, which lives until
  // the handler ends.
  if (auto st = deleteDonation_DB(id, fbID, audit ? &*audit : nullptr); !st) {
    return core::AbortLogged(c, 400, "Error deleting donation", "error", st.error(), "donationID", id);
  }
  c.Status(200);
}

void getDonationsForFoodbank_HTTP(http::Context& c) {
  const int64_t now = base::NowUnix();
  auto start = core::getQueryStrAsInt64(c, "start");
  if (!start) return core::AbortLogged(c, 400, "Error parsing start time", "error", start.error());
  auto end = core::getQueryStrAsInt64(c, "end");
  if (!end) return core::AbortLogged(c, 400, "Error parsing end time", "error", end.error());
  // Without bounds the window runs from seven days ago to one hour ahead. With now at
  // 1,700,000,000 that is 1,699,395,200 to 1,700,003,600. Each bound defaults on its own, and a
  // start of 0 that is present in the query is kept.
  const int64_t from = start->present ? start->value : now - 7 * 86400;
  const int64_t to = end->present ? end->value : now + 3600;
  auto page = core::parsePagination(c, donationListSortWhitelist());
  if (!page) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  // The page's types, donors and lines are read while its total is still being counted.
  base::Result<typeAndDonarMaps> maps = base::Fail("not read");
  base::Status lines;
  auto list = getDonationsPageForFoodbank_DB(fbID, from, to, *page, [&](std::vector<Donation>& rows) {
    // The two loads run together and write to separate variables declared outside the callback.
    // Their errors cannot be returned from here, so they wait there until the page query has been
    // checked.
    base::fiber::RunTogether([&] { maps = loadTypeAndDonarMapsForDonations(fbID, rows); },
                             [&] { lines = loadItemsForDonations_DB(rows); });
  });
  if (!list) return core::AbortLogged(c, 500, "Error getting donations", "error", list.error());
  auto& donations = list->first;
  if (!maps) return core::AbortLogged(c, 500, "Error getting donation types and donars", "error", maps.error());
  for (auto& d : donations) {
    // An ID with no entry in the map, such as 0 for a donation without a type or donor, leaves the
    // field unset and the donation still listed.
    if (auto t = maps->types.find(d.DonationTypeID); t != maps->types.end()) d.DonationType = t->second;
    if (auto dn = maps->donars.find(d.DonarID); dn != maps->donars.end()) d.Donar = dn->second;
  }
  if (!lines) return core::AbortLogged(c, 500, "Error getting items for donation", "error", lines.error());
  // Comes after the check on lines because it works on the lines already loaded into the
  // donations.
  if (auto st = BatchLoadItemsForDonations(donations, fbID); !st) {
    return core::AbortLogged(c, 500, "Error batch loading items for donations", "error", st.error());
  }
  if (page->Paged) {
    // donations refers to list->first, so moving it leaves the total in list->second intact.
    return c.JSON(200, PagedResult<Donation>{std::move(donations), list->second, page->Page, page->PageSize});
  }
  c.JSON(200, nlohmann::ordered_json(donations));
}

}  // namespace donations
