// The household routes: list, look up, create, edit and delete households, read a balance, switch
// online ordering; the per-request and manual point resets and the reset mode.
#include <set>

#include <fmt/format.h>

#include <date/tz.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "appointments/household_appointments.h"
#include "appointments/routes/route_steps.h"
#include "auditLog/audit_log.h"
#include "base/background.h"
#include "base/clock.h"
#include "base/free_off_loop.h"
#include "base/local_time.h"
#include "base/quote.h"
#include "carts/cart.h"
#include "base/time_slice.h"
#include "core/abort.h"
#include "core/redis.h"
#include "core/request_params.h"
#include "database/database.h"
#include "families/dates.h"
#include "families/json_keys.h"
#include "families/ops/households.h"
#include "families/routes/route_steps.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "tags/family_tags.h"

namespace families {
namespace {

// Body of both the create and the edit route. The household's fields and the list of confirmed
// duplicate IDs sit side by side in one JSON object, not nested.
struct familySaveRequest {
  Family family;
  std::vector<int64_t> confirmedIDs;
};

// Null when the request carries no volunteer, so callers must test it. Without one, audit writes
// nothing, duplicateConfirmationFor gives no confirmation, and the delete and manual reset routes
// use volunteer ID 0.
std::shared_ptr<accounts::Volunteer> signedInVolunteer(const http::Context& c) {
  auto v = core::RequestVolunteer(c);
  return v ? *v : nullptr;
}

// A request without a family ID gives 0 instead of an error, and the callers go on to the database
// with that 0.
int64_t familyIDFromContext(const http::Context& c) {
  return core::RequestFamilyID(c).value_or(0);
}

// Stands in when a food bank's own timezone cannot be read, and supplies the month for the manual
// reset. A failed zone lookup becomes null here, so the exception does not reach the handlers,
// which pass the null on to the date helpers.
const date::time_zone* serverZone() {
  try {
    return base::LocalZone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Writes the answer but makes no Abort call. A caller that must also stop the handlers after it
// has to add c.Abort(), as validateFamilyMembersDOB does.
void foodbankError(http::Context& c, int status, const std::string& message) {
  nlohmann::ordered_json body = foodbanks::NewFoodbankError(base::Error(message));
  c.JSON(status, body);
}

// The inner from_json call picks the overload for Family by its argument type, so it does not call
// itself. Both reads use the same object j.
void from_json(const nlohmann::ordered_json& j, familySaveRequest& r) {
  from_json(j, r.family);
  jsonkeys::readIntList(j, "confirmed_duplicate_family_ids", r.confirmedIDs);
}

// When this returns nullopt the 400 has already been answered, so the caller must return without
// writing anything more.
std::optional<familySaveRequest> bindFamilySaveRequest(http::Context& c) {
  auto r = c.BindJSON<familySaveRequest>();
  if (!r) {
    core::AbortLogged(c, 400, "Error getting family json from post", "error", r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

// A confirmation needs at least one ID and a volunteer to put it down to. With either missing the
// result is nullopt, and the household is saved without a confirmation.
std::optional<householdOperations::duplicateConfirmation> duplicateConfirmationFor(const http::Context& c,
                                                                                  const std::vector<int64_t>& ids,
                                                                                  std::string note) {
  auto v = signedInVolunteer(c);
  if (ids.empty() || !v) return std::nullopt;
  return householdOperations::duplicateConfirmation{v->ID, ids, std::move(note)};
}


// Fetches the tags of the whole list in one call and then matches them by household ID. A failure
// is reported through out, which is left untouched on success, so the caller must pass in a status
// that starts as success. Households with no entry in the result keep the Tags they had.
void hydrateFamilyTags(std::vector<Family>& list, base::Status& out) {
  if (list.empty()) return;
  std::vector<int64_t> ids;
  for (const auto& f : list) ids.push_back(f.ID);
  auto tags = tags::getTagInstancesForFamilies_DB(ids);
  if (!tags) {
    out = base::Fail(tags.error());
    return;
  }
  for (auto& f : list) {
    auto it = tags->find(f.ID);
    if (it != tags->end()) f.Tags = it->second;
  }
}

// Called after the change has been stored, so a failed audit write is only logged and the request
// still succeeds. failureLog is the text of that log line, while message and action go into the
// audit record.
void audit(http::Context& c, std::string_view failureLog, const std::string& message, const std::string& action,
           int64_t fbID, int64_t familyID) {
  auto v = signedInVolunteer(c);
  if (!v) return;
  auto st = auditLog::RecordActionWithRefs(message, action, v->ID, fbID, c.ClientIP(), nullptr,
                                           {auditLog::EntityRef{"family", familyID}});
  if (!st) logging::Error(c.Ctx(), failureLog, "error", st.error());
}

// A plain save answers 202 with no body. With a duplicate external ID the save has still happened,
// so the answer is 200 with the household and a warning that the client can show.
void answerSaved(http::Context& c, const Family& f, bool duplicate) {
  if (!duplicate) {
    c.Status(202);
    return;
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["family"] = f;
  body["warning"] = "duplicate_external_id";
  c.JSON(200, body);
}

// The result depends on the household's last name as well as on the member's own field, so a
// stored member must be paired with the stored last name and a requested member with the requested
// one.
std::optional<std::string> effectiveOverride(const Member& m, const std::string& lastName) {
  return normalizeLastNameOverride(m.LastNameOverride, lastName);
}

}  // namespace

// On false the error has already been answered, so the caller must simply return. The food bank is
// loaded for its timezone, in which the dates are judged.
bool validateFamilyMembersDOB(http::Context& c, int64_t fbID, const Family& f) {
  auto required = getRequireMemberDOBForFB_DB(fbID);
  if (!required) {
    core::AbortLogged(c, 500, "Error reading require_member_dob setting", "error", required.error());
    return false;
  }
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) {
    core::AbortLogged(c, 500, "Error getting foodbank for DOB validation", "error", fb.error());
    return false;
  }
  auto zone = fb->GetTimezone();
  if (!zone) {
    core::AbortLogged(c, 500, "Error getting foodbank timezone for DOB validation", "error", zone.error());
    return false;
  }
  // The check runs whether or not the rule is on: the setting is one of its inputs, not a
  // condition for calling it.
  const auto check = validateMembersDOB(f.Members, *required, nowSeconds(), *zone);
  if (check.ok) return true;
  logging::Info(c.Ctx(), "Family member DOB validation failed", "foodbank_id", fbID, "reason", check.reason);
  foodbankError(c, 400, check.reason);
  c.Abort();
  return false;
}

// Compares members present on both sides, matched by ID. New members (ID 0) and removed ones are
// not counted; familyChangeSummary reports those as added or removed. With stored members 4 and 5,
// and a request holding 4 with another override plus one new member, the result is at most 1.
int changedLastNameOverrides(const Family& stored, const Family& request) {
  if (stored.Members.empty() || request.Members.empty()) return 0;
  int changed = 0;
  for (const auto& m : request.Members) {
    for (const auto& s : stored.Members) {
      if (s.ID != m.ID || m.ID == 0) continue;
      if (effectiveOverride(s, stored.LastName) != effectiveOverride(m, request.LastName)) ++changed;
    }
  }
  return changed;
}

// Builds the audit text for an edit. The stored household must have its members loaded, or
// removals go unnoticed. Stored members 4, 5, 6 against requested 4, 5 and one with ID 0 give
// "members +1, members -1". Counts and points are shown with numbers, while name, address and
// other info are only said to have changed, without their values.
std::string familyChangeSummary(const Family& stored, const Family& request) {
  std::vector<std::string> parts;
  int added = 0;
  std::set<int64_t> requestIDs;
  for (const auto& m : request.Members) {
    if (m.ID == 0) {
      ++added;
    } else {
      requestIDs.insert(m.ID);
    }
  }
  int removed = 0;
  for (const auto& s : stored.Members) {
    if (!requestIDs.contains(s.ID)) ++removed;
  }
  if (added > 0) parts.push_back(fmt::format("members +{}", added));
  if (removed > 0) parts.push_back(fmt::format("members -{}", removed));
  // The {:+} format prints the sign, so going from 2 adults to 3 reads "adults +1" and from 3 to 1
  // reads "adults -2".
  if (request.Adults != stored.Adults) parts.push_back(fmt::format("adults {:+}", request.Adults - stored.Adults));
  if (request.Children != stored.Children) parts.push_back(fmt::format("children {:+}", request.Children - stored.Children));
  if (request.Infants != stored.Infants) parts.push_back(fmt::format("infants {:+}", request.Infants - stored.Infants));
  // Quota and balance show both values instead of a difference: a quota going from 40 to 55 reads
  // "quota 40->55".
  if (request.MonthlyPoints != stored.MonthlyPoints) {
    parts.push_back(fmt::format("quota {}->{}", base::FormatG(stored.MonthlyPoints), base::FormatG(request.MonthlyPoints)));
  }
  if (request.PointsAvailable != stored.PointsAvailable) {
    parts.push_back(
        fmt::format("balance {}->{}", base::FormatG(stored.PointsAvailable), base::FormatG(request.PointsAvailable)));
  }
  if (request.LastName != stored.LastName) parts.push_back("last name changed");
  if (request.Address != stored.Address) parts.push_back("address changed");
  if (request.OtherInfo != stored.OtherInfo) parts.push_back("other info changed");
  if (request.RefreshDay != stored.RefreshDay) parts.push_back("refresh day changed");
  if (request.SupportsOnlineOrders != stored.SupportsOnlineOrders) parts.push_back("online orders toggled");
  if (request.ExternalID != stored.ExternalID) parts.push_back("external id changed");
  if (const int n = changedLastNameOverrides(stored, request); n > 0) {
    parts.push_back(fmt::format("member last name override changed on {} member(s)", n));
  }
  if (parts.empty()) return "no tracked field changes";
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Answers with one list shape from two ways of loading. A search by external ID loads members and
// groups household by household; the full list reads them for the whole food bank at once and
// joins them in memory. Tags are added after the branches meet, so both ways include them.
void getAllFamiliesForFB_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  std::vector<Family> list;
  if (auto externalID = c.Query("external_id")) {
    auto found = searchFamiliesByExternalID_DB(fbID, *externalID);
    if (!found) return core::AbortLogged(c, 500, "Error searching families by external_id", "error", found.error());
    list = std::move(*found);
    for (auto& f : list) {
      if (auto st = f.loadMembers(); !st) {
        logging::Error(c.Ctx(), "Error loading members for family", "family_id", f.ID, "error", st.error());
        return c.AbortWithStatus(500);
      }
      auto groups = GetFamilyGroups_DB(f.ID);
      // ErrNoRows means that the household is in no group, which is normal: Groups is left as it
      // is. Other errors end the request.
      if (!groups && !groups.error().Is(database::ErrNoRows.kind)) {
        logging::Error(c.Ctx(), "Error loading groups for family", "family_id", f.ID, "error", groups.error());
        return c.AbortWithStatus(500);
      }
      if (groups) f.Groups = std::move(*groups);
    }
  } else {
    // Three reads cover the whole food bank, however many households it has. Members and groups
    // come back keyed by household ID for the join below.
    auto all = getFamiliesForFB_DB(fbID);
    if (!all) return core::AbortLogged(c, 500, "Error getting families for foodbank", "error", all.error());
    auto members = getMembersForFamiliesInFB_DB(fbID);
    if (!members) return core::AbortLogged(c, 500, "Error loading members for foodbank families", "error", members.error());
    auto groups = getGroupsForFamiliesInFB_DB(fbID);
    if (!groups) return core::AbortLogged(c, 500, "Error loading groups for foodbank families", "error", groups.error());
    list = std::move(*all);
    base::fiber::TimeSlice slice;
    for (auto& f : list) {
      // The lists are moved out of the maps, not copied, so an entry must not be read again after
      // its household has taken it. A household without an entry keeps its own Members or Groups.
      if (auto it = members->find(f.ID); it != members->end()) f.Members = std::move(it->second);
      if (auto it = groups->find(f.ID); it != groups->end()) f.Groups = std::move(it->second);
      slice.Step();
    }
    // The maps have given up their lists by now and must not be used after this line.
    base::fiber::FreeOffLoop(*members, *groups);
  }
  base::Status tagged;
  // Must run before the body is written below, since the tags are part of each household.
  hydrateFamilyTags(list, tagged);
  if (!tagged) return core::AbortLogged(c, 500, "Error loading tags for families", "error", tagged.error());
  // A whole food bank's list runs to tens of megabytes: written as text, without a tree of it.
  std::string body;
  writeFamiliesJSON(body, list);
  c.JSONText(200, body);
  base::fiber::FreeOffLoop(body, list);
}

// Validates, looks for conflicts, derives counts if the rule asks for it, then saves, audits and
// answers. An address already in use is only logged, and a duplicate external ID only changes the
// audit text and the answer; neither stops the save.
void addNewFamilyToFB_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto req = bindFamilySaveRequest(c);
  if (!req) return;
  Family& f = req->family;
  // The food bank of the request wins over the one in the body, so a body naming another food bank
  // cannot place the household there.
  if (f.FBID != fbID) {
    logging::Info(c.Ctx(), "Overriding family foodbank id", "from", f.FBID, "to", fbID);
    f.FBID = fbID;
  }
  if (f.Members.empty()) {
    logging::Info(c.Ctx(), "Family requires atleast 1 member");
    foodbankError(c, 400, "A family requires a minimum of 1 member");
    return;
  }
  if (!validateFamilyMembersDOB(c, fbID, f)) return;
  auto addressUsed = CheckIfFamilyAddressExistsInDB(fbID, f.Address);
  if (!addressUsed) return core::AbortLogged(c, 500, "Error checking family address", "error", addressUsed.error());
  if (*addressUsed) logging::Warn(c.Ctx(), "Family address already exists in DB");
  auto duplicate = hasDuplicateExternalID(fbID, f);
  if (!duplicate) return core::AbortLogged(c, 500, "Error checking external_id duplicate", "error", duplicate.error());
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) return core::AbortLogged(c, 500, "Error getting foodbank for family create", "error", fb.error());
  // Has to come before the save and the audit message, as both take the household as it stands
  // after this step.
  if (fb->RequireMemberDOB) {
    if (auto counts = applyDerivedCountsForSave(f, *fb); !counts) {
      return core::AbortLogged(c, 500, "Error deriving age-group counts on family create", "error", counts.error());
    }
  }
  // Counted before the save, so the audit text does not depend on what the save does to the member
  // list.
  const size_t memberCount = f.Members.size();
  if (auto st = saveToDBWithDuplicateConfirmations(f, duplicateConfirmationFor(c, req->confirmedIDs,
                                                                               "Confirmed at family create"));
      !st) {
    // A confirmed ID from another food bank is a mistake in the request, so it is answered with
    // 400 and its own message. Other save failures are answered with 500.
    if (st.error() == householdOperations::errCrossFoodbank) {
      logging::Info(c.Ctx(), "Family create rejected: confirmed duplicate outside foodbank", "foodbank_id", fbID);
      foodbankError(c, 400, st.error().message);
      return;
    }
    return core::AbortLogged(c, 500, "Error saving fam to DB", "error", st.error());
  }
  std::string message = fmt::format(
      "Created family {} in foodbank {}: {} member(s), adults {}, children {}, infants {}, quota {}, balance {}", f.ID,
      fbID, memberCount, f.Adults, f.Children, f.Infants, base::FormatG(f.MonthlyPoints),
      base::FormatG(f.PointsAvailable));
  if (*duplicate) message += " (saved despite duplicate external_id)";
  audit(c, "Error recording audit log for family create", message, "CREATE", fbID, f.ID);
  answerSaved(c, f, *duplicate);
}

// The household as stored is read before the save and serves three purposes: it supplies the reset
// dates, shows which members are being dropped, and is the baseline for the change summary and the
// age groups. Everything that can refuse the edit comes before the save; the steps after it only
// log their failures.
void updateFamily_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto req = bindFamilySaveRequest(c);
  if (!req) return;
  Family& f = req->family;
  // Both IDs come from the request, not from the body, so the body cannot point the edit at
  // another household.
  f.ID = familyIDFromContext(c);
  f.FBID = fbID;
  if (!validateFamilyMembersDOB(c, fbID, f)) return;
  // A returned value here means a bad field; an empty result means that the three modes are
  // acceptable.
  if (auto fe = appointments::ValidateFulfillmentFields(f.FulfillmentMode, f.PickupAppointmentMode,
                                                        f.DeliveryAppointmentMode)) {
    appointments::abortForAppointmentFieldError(c, *fe);
    return;
  }
  auto stored = getFamilyByID_DB(f.ID);
  if (!stored) return core::AbortLogged(c, 500, "Error grabbing family from DB", "error", stored.error());
  // The reset dates are carried over from the stored row, so whatever the body says about them is
  // ignored and an edit cannot shift the reset schedule.
  f.LastPointRefresh = stored->LastPointRefresh;
  f.NextResetDate = stored->NextResetDate;
  // The dropped-member check and the change summary both read these members. With the list left
  // empty no removal would be noticed, and the cart check would be skipped.
  if (auto st = stored->loadMembers(); !st) return core::AbortLogged(c, 500, "Error loading existing family members", "error", st.error());
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) return core::AbortLogged(c, 500, "Error getting foodbank for family update", "error", fb.error());
  bool ageGroupsChanged = false;
  if (fb->RequireMemberDOB) {
    auto counts = applyDerivedCountsForSave(f, *fb);
    if (!counts) return core::AbortLogged(c, 500, "Error deriving age-group counts on family update", "error", counts.error());
    // Compared with the counts before the edit and kept for the points recalculation at the end.
    // Stored 2 adults and 1 child against derived 3 adults and 0 children sets the flag.
    ageGroupsChanged =
        counts->adults != stored->Adults || counts->children != stored->Children || counts->infants != stored->Infants;
  }
  // Stored members whose ID is not in the request are the ones being removed. With 4, 5 and 6
  // stored and a request holding 4, 6 and a new member with ID 0, only 5 is checked for a cart.
  std::set<int64_t> keptIDs;
  for (const auto& m : f.Members) {
    if (m.ID != 0) keptIDs.insert(m.ID);
  }
  for (const auto& m : stored->Members) {
    if (keptIDs.contains(m.ID)) continue;
    auto cart = carts::GetCartForMemeber(fbID, m.ID);
    // A cart means that the member is shopping now. The whole edit is refused with 409, and since
    // nothing has been saved yet there is nothing to undo.
    if (cart) {
      nlohmann::ordered_json body = {
          {"error", fmt::format("Member {} is currently shopping and cannot be deleted", m.FirstName)}};
      c.JSON(409, body);
      return;
    }
    // Nil is the usual reply for a member without a cart. With another error it is unknown whether
    // the member is shopping, so the edit stops.
    if (!core::IsNil(cart.error())) {
      logging::Error(c.Ctx(), "Error checking cart for member", "member_id", m.ID, "error", cart.error());
      return c.AbortWithStatus(500);
    }
  }
  auto duplicate = hasDuplicateExternalID(fbID, f);
  if (!duplicate) return core::AbortLogged(c, 500, "Error checking external_id duplicate", "error", duplicate.error());
  // Built before the save, while new members still carry ID 0. Should the save fill in their IDs,
  // they would no longer count as added.
  const std::string summary = familyChangeSummary(*stored, f);
  if (auto st = updateInDBWithDuplicateConfirmations(f, duplicateConfirmationFor(c, req->confirmedIDs,
                                                                                 "Confirmed at family edit"));
      !st) {
    if (st.error() == householdOperations::errCrossFoodbank) {
      logging::Info(c.Ctx(), "Family update rejected: confirmed duplicate outside foodbank", "foodbank_id", fbID,
                    "family_id", f.ID);
      foodbankError(c, 400, st.error().message);
      return;
    }
    return core::AbortLogged(c, 500, "Error updating family in DB", "error", st.error());
  }
  std::string message = fmt::format("Updated family {} in foodbank {}: {}", f.ID, fbID, summary);
  if (*duplicate) message += " (saved despite duplicate external_id)";
  audit(c, "Error recording audit log for family update", message, "UPDATE", fbID, f.ID);

  // Interval mode does not use the refresh day, so this concerns the other mode only. A new day
  // moves the start of the current period, and the claim is renewed under the key that fits it.
  // The edit is already stored, so a failure is logged.
  if (fb->ResetMode != foodbanks::RESET_MODE_INTERVAL && f.RefreshDay != stored->RefreshDay) {
    const date::time_zone* zone = nullptr;
    if (auto z = fb->GetTimezone(); z) {
      zone = *z;
    } else {
      // The server's zone may put the period start on another date than the food bank's own zone
      // would, hence the warning.
      logging::Warn(c.Ctx(), "Error getting fb timezone for period re-anchor, using default timezone");
      zone = serverZone();
    }
    const int64_t key = periodKeyFor(currentPeriodStart(f, nowSeconds(), zone), zone);
    if (auto st = ClaimResetPeriod(f, key); !st) {
      logging::Error(c.Ctx(), "Error re-anchoring reset period after refresh day change", "family_id", f.ID,
                     "old_refresh_day", stored->RefreshDay, "new_refresh_day", f.RefreshDay, "error", st.error());
    }
  }
  // Points are recalculated only when the derived counts really differ from the stored ones, so an
  // edit of, say, the address alone leaves them as saved.
  if (fb->RequireMemberDOB && ageGroupsChanged) {
    if (auto st = recalcForCurrentPeriod(f, *fb); !st) {
      logging::Error(c.Ctx(), "Error recalculating points after DOB edit", "family_id", f.ID, "error", st.error());
    }
  }
  answerSaved(c, f, *duplicate);
}

// The deletion reports what happened to the household's appointments, and that outcome feeds both
// the notification and the audit text. Both follow a successful delete, so a failed one announces
// nothing.
void deleteFamily_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t familyID = familyIDFromContext(c);
  auto v = signedInVolunteer(c);
  // Without a volunteer the deletion gets 0 and still goes ahead, but audit then writes no record.
  const int64_t volunteerID = v ? v->ID : 0;
  auto outcome = deleteFamily_DB(fbID, volunteerID, familyID);
  if (!outcome) return core::AbortLogged(c, 500, "Error deleting family", "error", outcome.error());
  appointments::NotifyAppointmentDeletionOutcome(fbID, *outcome);
  audit(c, "Error recording audit log for family delete",
        fmt::format("Deleted family {} in foodbank {}{}", familyID, fbID,
                    appointments::describeAppointmentHandlingForAudit(*outcome)),
        "DELETE", fbID, familyID);
  c.Status(204);
}

// A missing household is answered with 404 and other read failures with 500. Members, groups and
// tags are each loaded in their own step, and being in no group is not an error.
void getFamilyByID_HTTP(http::Context& c) {
  const int64_t familyID = familyIDFromContext(c);
  auto f = getFamilyByID_DB(familyID);
  if (!f) {
    if (f.error().Is(database::ErrNoRows.kind)) {
      logging::Info(c.Ctx(), "Family not found", "family_id", familyID);
      return c.AbortWithStatus(404);
    }
    return core::AbortLogged(c, 500, "Error getting family", "error", f.error());
  }
  if (auto st = f->loadMembers(); !st) return core::AbortLogged(c, 500, "Error loading family members", "error", st.error());
  auto groups = GetFamilyGroups_DB(f->ID);
  if (!groups && !groups.error().Is(database::ErrNoRows.kind)) return core::AbortLogged(c, 500, "Error loading family groups", "error", groups.error());
  if (groups) f->Groups = std::move(*groups);
  // hydrateFamilyTags works on a list, so the household is moved into a list of one. f has been
  // emptied by the move and must not be read below.
  std::vector<Family> one{std::move(*f)};
  base::Status tagged;
  hydrateFamilyTags(one, tagged);
  if (!tagged) return core::AbortLogged(c, 500, "Error loading family tags", "error", tagged.error());
  c.JSON(200, nlohmann::ordered_json(one.front()));
}

// Reads the household row alone and returns the balance as stored. No members, groups or tags are
// loaded, and this handler starts no reset.
void getFamilyPoints_HTTP(http::Context& c) {
  const int64_t familyID = familyIDFromContext(c);
  auto f = getFamilyByID_DB(familyID);
  if (!f) {
    if (f.error().Is(database::ErrNoRows.kind)) {
      logging::Info(c.Ctx(), "Family not found", "family_id", familyID);
      return c.AbortWithStatus(404);
    }
    return core::AbortLogged(c, 500, "Error getting family", "error", f.error());
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["id"] = familyID;
  body["points"] = f->PointsAvailable;
  c.JSON(200, body);
}

// With the enabled parameter the value is set outright, so repeating the call changes nothing
// more. Without it the stored value is flipped, so a second call undoes the first.
void SetIsFamilyAbleToOrderOnline_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t familyID = familyIDFromContext(c);
  bool enabled = false;
  if (auto text = c.Query("enabled")) {
    // Matching is exact and case-sensitive: "True" and "T" are accepted, while "tRUE", "yes" or an
    // empty text is answered with 400.
    static const std::set<std::string> kOn = {"1", "t", "T", "TRUE", "true", "True"};
    static const std::set<std::string> kOff = {"0", "f", "F", "FALSE", "false", "False"};
    if (kOn.contains(*text)) {
      enabled = true;
    } else if (kOff.contains(*text)) {
      enabled = false;
    } else {
      return core::AbortLogged(
          c, 400, "Error parsing query arg", "error",
          base::Error(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", base::Quoted(*text))));
    }
  } else {
    auto f = getFamilyByID_DB(familyID);
    if (!f) return core::AbortLogged(c, 500, "Error loading family", "error", f.error());
    enabled = !f->SupportsOnlineOrders;
  }
  if (auto st = ToggleOnlineOrdersForFamily_DB(familyID, enabled, nullptr); !st) {
    return core::AbortLogged(c, 500, "Error setting online orders for fam", "error", st.error());
  }
  // Sent only after the write has succeeded, so listeners are not told of a change that did not
  // happen.
  tags::notifyFamilyChangedAsync(fbID, {familyID});
  c.Status(204);
}

// ---- Resets ----

void resetMonthlyPointsIfNeedForFamily_HTTP(http::Context& c) {
  // On success this handler writes no answer, which leaves the response free for a handler that
  // runs after it. Each failure aborts with a status.
  const int64_t fbID = core::RequestFoodbankID(c);
  auto f = getFamilyByID_DB(familyIDFromContext(c));
  if (!f) return core::AbortLogged(c, 500, "Error getting family by ID", "error", f.error());
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) return core::AbortLogged(c, 500, "Error getting foodbank to update fam points", "error", fb.error());
  // The household is looked up by ID alone, so its food bank is compared here, before any points
  // are touched.
  if (f->FBID != fbID) {
    logging::Info(c.Ctx(), "Family does not match foodbank");
    return c.AbortWithStatus(401);
  }
  if (auto st = ResetMonthlyPointsIfNeededForFamily(c.Ctx(), *f, *fb); !st) {
    logging::Error(c.Ctx(), "Error refreshing points for family", "family_id", f->ID, "error", st.error());
    return c.AbortWithStatus(500);
  }
}

// Resets the points without asking whether a reset is due. Interval mode sets a new next reset
// date; the other mode refreshes the points and then claims the current period.
void HandleResetFamilyPoints_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) return core::AbortLogged(c, 500, "Error getting foodbank from DB", "error", fb.error());
  auto f = getFamilyByID_DB(familyIDFromContext(c));
  if (!f) return core::AbortLogged(c, 500, "Error getting family by ID", "error", f.error());
  if (f->FBID != fbID) {
    logging::Info(c.Ctx(), "Family does not belong to foodbank", "family_id", f->ID, "foodbank_id", fbID);
    return c.AbortWithStatus(401);
  }
  // The server's calendar month; no date-of-birth sync runs first.
  const int month = currentMonthIn(serverZone());
  // The same month is used to load the settings and to work out the quota, so the two cannot refer
  // to different months.
  auto sources = loadQuotaSources(*fb, month);
  if (!sources) return core::AbortLogged(c, 500, "Error getting monthly point settings", "error", sources.error());
  const double quota = quotaFor(c.Ctx(), *f, *fb, month, *sources, nullptr);
  // Read before the reset, because the audit text states both the previous and the new reset time.
  const int64_t previous = f->LastPointRefresh;
  const int64_t now = base::NowUnix();
  // The refresh calls below work on this copy, so f keeps the row as it was read. In interval mode
  // the new next reset date is then copied to f for the answer.
  Family work = *f;
  if (fb->ResetMode == foodbanks::RESET_MODE_INTERVAL) {
    // The manual reset moves the next reset date in its own transaction, whatever is stored.
    const int64_t next = CalculateNextResetDate(fb->ResetIntervalDays);
    if (auto st = RefreshIntervalPoints(work, quota, IntervalClaim{next, true}); !st) {
      return core::AbortLogged(c, 500, "Error resetting family points", "error", st.error());
    }
    f->NextResetDate = next;
  } else {
    // No claim is passed along here; the period is claimed separately below, once the points have
    // been refreshed.
    if (auto st = RefreshMonthlyPoints(work, quota, std::nullopt); !st) {
      return core::AbortLogged(c, 500, "Error resetting family points", "error", st.error());
    }
    const date::time_zone* zone = nullptr;
    if (auto z = fb->GetTimezone(); z) {
      zone = *z;
    } else {
      logging::Warn(c.Ctx(), "Error getting fb timezone for period claim, using default timezone");
      zone = serverZone();
    }
    // The key comes from the food bank's own zone where it can be read, the same way as in the
    // edit route, so both routes name a period alike.
    const int64_t key = periodKeyFor(currentPeriodStart(*f, nowSeconds(), zone), zone);
    if (auto st = ClaimResetPeriod(*f, key); !st) {
      logging::Error(c.Ctx(), "Error claiming reset period after manual reset", "family_id", f->ID, "period", key,
                     "error", st.error());
      return c.AbortWithStatus(500);
    }
  }
  // Recorded directly instead of through audit, which would skip the record when nobody is signed
  // in. Here it is written even then, with volunteer ID 0, and it refers to the volunteer as well
  // as the household.
  auto v = signedInVolunteer(c);
  const int64_t volunteerID = v ? v->ID : 0;
  auto rfc = [](int64_t t) { return rfc3339UTC(database::TimePoint{std::chrono::seconds{t}}); };
  auto st = auditLog::RecordActionWithRefs(
      fmt::format("Family {} points reset by volunteer {}. Previous reset: {}, New reset: {}", f->ID, volunteerID,
                  rfc(previous), rfc(now)),
      "UPDATE", volunteerID, fbID, c.ClientIP(), nullptr,
      {auditLog::EntityRef{"family", f->ID}, auditLog::EntityRef{"volunteer", volunteerID}});
  if (!st) logging::Error(c.Ctx(), "Error recording audit log for family point reset", "error", st.error());
  tags::notifyFamilyChangedAsync(fbID, {f->ID});
  c.JSON(200, nlohmann::ordered_json(*f));
}

void HandleGetResetMode_HTTP(http::Context& c) {
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), core::RequestFoodbankID(c));
  if (!fb) return core::AbortLogged(c, 500, "Error getting foodbank from DB", "error", fb.error());
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["reset_mode"] = fb->ResetMode;
  body["reset_interval_days"] = fb->ResetIntervalDays;
  c.JSON(200, body);
}

// Mode 1 is the interval mode and mode 0 the other one. Both values are checked in full before the
// food bank is changed, so a refused request stores nothing.
void HandleUpdateResetMode_HTTP(http::Context& c) {
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), core::RequestFoodbankID(c));
  if (!fb) return core::AbortLogged(c, 500, "Error getting foodbank from DB", "error", fb.error());
  auto body = c.BindJSON<nlohmann::ordered_json>();
  if (!body || !body->is_object()) {
    return core::AbortLogged(c, 400, "Error parsing reset mode request body", "error", body ? base::Error("body is not an object") : body.error());
  }
  // Both are INT columns of the food bank.
  int mode = 0, days = 0;
  // A value that cannot be read as an int throws, and the catch turns that into a 400.
  try {
    jsonkeys::readKey(*body, "reset_mode", mode);
    jsonkeys::readKey(*body, "reset_interval_days", days);
  } catch (const std::exception& e) {
    return core::AbortLogged(c, 400, "Error parsing reset mode request body", "error", base::Error(e.what()));
  }
  // The interval matters only in mode 1: mode 1 with 0 days is refused, while mode 0 with 0 days
  // passes.
  if (mode == 1 && days < 1) {
    logging::Info(c.Ctx(), "Reset interval days must be >= 1", "reset_interval_days", days);
    return c.AbortWithStatus(400);
  }
  if (mode != 0 && mode != 1) {
    logging::Info(c.Ctx(), "Invalid reset mode", "reset_mode", mode);
    return c.AbortWithStatus(400);
  }
  // The old mode must be kept before it is overwritten, since only a change into interval mode
  // sets up the reset dates. Going from 0 to 1 starts that work; staying at 1 with another number
  // of days does not.
  const int64_t old = fb->ResetMode;
  fb->ResetMode = mode;
  fb->ResetIntervalDays = days;
  if (auto st = fb->UpdateInDB(); !st) return core::AbortLogged(c, 500, "Error updating foodbank in DB", "error", st.error());
  if (old != 1 && mode == 1) {
    // The task may still be running after this handler has returned and fb is gone, so it owns a
    // copy. The 200 does not wait for it, nor does it tell whether the dates were set.
    foodbanks::FoodBank copy = *fb;
    base::Go("initializeIntervalNextResetDates", [copy] { initializeIntervalNextResetDates(copy); });
  }
  c.Status(200);
}

}  // namespace families
