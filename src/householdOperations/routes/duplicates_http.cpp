// The pre-save duplicate check and the duplicate review: lists, counts, dismissals and rescans.
#include <chrono>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "base/fiber.h"
#include "accounts/records/permissions.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "base/quote.h"
#include "base/time_slice.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "householdOperations/duplicate_confirmations.h"
#include "householdOperations/duplicateReview.h"
#include "householdOperations/duplicates.h"
#include "householdOperations/routes/answer.h"
#include "householdOperations/routes/route_steps.h"
#include "http/bind.h"
#include "http/http.h"
#include "http/json_text.h"

namespace householdOperations {
namespace {

constexpr int64_t kDefaultPageSize = 25;
constexpr int64_t kMaxPageSize = 100;

// The household as typed, saved or not. A FamilyID below 1 means it has no row yet, and
// duplicateCheck_HTTP then builds its summary from these texts.
struct duplicateCheckRequest {
  int64_t FamilyID = 0;
  std::string LastName;
  std::string Address;
  int64_t Adults = 0, Children = 0, Infants = 0;
  std::vector<std::string> MemberFirstNames;
  std::vector<std::string> MemberExternalIDs;
};

// An absent or null key gives an empty list, and any other value that is not an array is refused.
// Each element is named by its position, so a bad third name is reported as member_first_names[2].
std::vector<std::string> textList(const nlohmann::ordered_json& j, const char* key, http::TextLimit limit) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) http::refuseField(key, "must be a list");
  for (size_t i = 0; i < it->size(); ++i) out.push_back(http::textValue((*it)[i], fmt::format("{}[{}]", key, i), limit));
  return out;
}

// Found by argument-dependent lookup when JSON is converted to this type, so it has to stay in the
// type's namespace.
void from_json(const nlohmann::ordered_json& j, duplicateCheckRequest& r) {
  if (!j.is_object()) http::refuseBody(fmt::format("the body must be a JSON object, but is {}", j.type_name()));
  r.FamilyID = http::intField<int64_t>(j, "family_id");
  r.LastName = http::textField(j, "last_name", kNameLimit);
  r.Address = http::textField(j, "address", kAddressLimit);
  // The household counts are INT columns; their sum stays well inside 64 bits.
  r.Adults = http::intField<int32_t>(j, "adults");
  r.Children = http::intField<int32_t>(j, "children");
  r.Infants = http::intField<int32_t>(j, "infants");
  r.MemberFirstNames = textList(j, "member_first_names", kNameLimit);
  r.MemberExternalIDs = textList(j, "member_external_ids", kNameLimit);
}

// The two ids may come in either order; dismissDuplicate_HTTP sorts them. The audit message leaves
// the note out when it is missing or empty.
struct dismissDuplicateRequest {
  int64_t FamilyA = 0;
  int64_t FamilyB = 0;
  std::optional<std::string> Note;
};

void from_json(const nlohmann::ordered_json& j, dismissDuplicateRequest& r) {
  if (!j.is_object()) http::refuseBody(fmt::format("the body must be a JSON object, but is {}", j.type_name()));
  r.FamilyA = http::intField<int64_t>(j, "family_a");
  r.FamilyB = http::intField<int64_t>(j, "family_b");
  r.Note = http::optionalTextField(j, "note", http::kTextColumn);
}

// Starts from an explicit array, because a default JSON value is null: a client that iterates over
// the answer gets [] when there is nothing to list.
template <class T>
nlohmann::ordered_json jsonList(const std::vector<T>& items) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

// The whole list of a shelter's look-alikes runs to hundreds of thousands of pairs: it is written
// in parts, each household's summary rendered once and each part sent before the next is built,
// with the loop let go between parts.
constexpr size_t kListPartBytes = 256 * 1024;

// Builds the array as text by hand instead of as one JSON value. The status and header are set
// before the first part goes out, so everything that can fail with an error answer, such as
// loading the list, has to happen before this call.
void writePairList(http::Context& c, const DuplicatePairList& list) {
  std::map<int64_t, std::string> summaries;
  // Every pair that names a household reuses its rendered text: if household 7 appears in 40
  // pairs, its summary is dumped once and appended 40 times.
  for (const auto& [id, s] : list.Summaries) summaries.emplace(id, http::DumpJSON(nlohmann::ordered_json(s)));
  c.Header("Content-Type", "application/json; charset=utf-8");
  c.Status(200);
  std::string part = "[";
  for (size_t i = 0; i < list.Pairs.size(); ++i) {
    const DuplicatePair& p = list.Pairs[i];
    if (i > 0) part += ',';
    // The pair's own keys, then the summaries after them, as the record orders them.
    std::string pair = http::DumpJSON(nlohmann::ordered_json(p));
    // Drops the closing brace so that the summary keys can be spliced in before a new one: {"x":1}
    // becomes {"x":1 and then {"x":1,"family_a_summary":…}. Each summary begins with a comma, so
    // this relies on the pair having at least one key of its own.
    pair.pop_back();
    part += pair;
    for (auto [key, id] : {std::pair{"family_a_summary", p.FamilyA}, std::pair{"family_b_summary", p.FamilyB}}) {
      auto it = summaries.find(id);
      // A household without a summary has its key left out, not set to null, and the object stays
      // valid because the comma is added only after this test.
      if (it == summaries.end()) continue;
      part += ",\"";
      part += key;
      part += "\":";
      part += it->second;
    }
    part += '}';
    // Tested after a whole pair, so a part can exceed 256 KiB by up to one pair. The separating
    // comma depends on the index and not on the part, so a pair that opens a new part still gets
    // its comma.
    if (part.size() >= kListPartBytes) {
      c.Writer().Write(part);
      part.clear();
      if (!c.Flush()) return;  // the client has gone
      base::fiber::SleepFor(std::chrono::milliseconds(0));
    }
  }
  part += ']';
  // The last part holds what remains below the threshold. For an empty list it is the whole body,
  // [].
  c.Writer().Write(part);
}

}  // namespace

// Lets the request through if the volunteer holds either permission, since the check serves both
// adding and editing a household. The permissions are tried in turn and the first one held ends
// the loop, so Next runs at most once. A failed lookup ends the request without trying the other
// permission, and 403 is reached only when both were looked up and neither is held.
void checkPermissionDuplicateCheck(http::Context& c) {
  for (auto permission : {accounts::PERMISSION_ADD_FAMILY, accounts::PERMISSION_EDIT_FAMILIES}) {
    auto held = accounts::HasPermission(c, permission);
    if (!held) {
      if (c.IsAborted()) return;  // no signed-in volunteer: answered already
      core::AbortLogged(c, 500, "Error checking duplicate-check permission", "error", held.error());
      return;
    }
    if (*held) {
      c.Next();
      return;
    }
  }
  c.AbortWithStatus(403);
}

void checkPermissionManageDuplicateFlags(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_DUPLICATE_FLAGS);
}

// Compares the household in the form with the stored ones and answers the matches; it opens no
// transaction of its own. The same candidate serves for matching and, for an unsaved household,
// for the summary shown beside each match.
void duplicateCheck_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto req = c.BindJSON<duplicateCheckRequest>();
  if (!req) return core::AbortLogged(c, 400, "Error binding duplicate check request", "error", req.error());
  auto fail = [&](const base::Error& e) {
    core::AbortLogged(c, 500, "Error running duplicate check", "foodbank_id", fbID, "error", e);
  };
  // A positive id claims to be a saved household, so it must belong to the request's food bank
  // before it is used in the comparison. Zero and negative ids skip the lookup because there is no
  // row to check.
  if (req->FamilyID > 0) {
    auto belongs = familyBelongsToFoodbank_DB(nullptr, fbID, req->FamilyID);
    if (!belongs) return fail(belongs.error());
    if (!*belongs) return c.AbortWithStatus(403);
  }
  const int64_t size = req->Adults + req->Children + req->Infants;
  auto candidate = buildCandidateFamily(req->FamilyID, fbID, req->LastName, req->Address, size, req->MemberFirstNames,
                                        req->MemberExternalIDs);
  auto pairs = findDuplicateMatchesForCandidate(fbID, req->FamilyID, candidate);
  if (!pairs) return fail(pairs.error());
  if (req->FamilyID < 1) {
    // A household not yet saved shows what was typed.
    DuplicateFamilySummary typed;
    typed.FamilyID = req->FamilyID;
    typed.LastName = candidate.LastName;
    typed.Address = candidate.Address;
    typed.FamilySize = size;
    for (const auto& name : candidate.MemberFirstNames) {
      // Member id 0 marks a person who is not stored yet. The form sends first names only, so each
      // person is shown with the household's last name.
      typed.Members.push_back(DuplicateMemberSummary{0, name, candidate.LastName, std::nullopt});
    }
    // The unsaved household appears in the pairs under the id the request sent, and that id may
    // stand on either side, so both sides are tested.
    for (auto& p : *pairs) {
      if (p.FamilyA == req->FamilyID) p.FamilyASummary = typed;
      if (p.FamilyB == req->FamilyID) p.FamilyBSummary = typed;
    }
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["matches"] = jsonList(*pairs);
  c.JSON(200, body);
}

// Answers in two shapes. Without page and pageSize it sends every pair as a bare array, written in
// parts; with either of them it sends one page as a JSON object. A client that adds a paging
// parameter must therefore expect the other shape.
void getFoodbankDuplicates_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto page = core::getQueryStrAsInt(c, "page");
  if (!page) return core::AbortLogged(c, 400, "Invalid page param", "error", page.error());
  auto pageSize = core::getQueryStrAsInt(c, "pageSize");
  if (!pageSize) return core::AbortLogged(c, 400, "Invalid pageSize param", "error", pageSize.error());
  auto fail = [&](const base::Error& e) {
    core::AbortLogged(c, 500, "Error listing duplicate candidates", "foodbank_id", fbID, "error", e);
  };
  if (!page->present && !pageSize->present) {
    auto all = getDuplicateCandidateListForFoodbank_DB(fbID);
    if (!all) return fail(all.error());
    return writePairList(c, *all);
  }
  // Values below 1 fall back to the defaults and large sizes are cut: page=0 reads page 1,
  // pageSize=0 gives 25 rows and pageSize=500 gives 100. A request with page=3 alone reads the
  // third page of 25.
  const int64_t p = page->present && page->value >= 1 ? page->value : 1;
  int64_t size = pageSize->present && pageSize->value >= 1 ? pageSize->value : kDefaultPageSize;
  size = std::min(size, kMaxPageSize);
  auto result = getDuplicateCandidatesPageForFoodbank_DB(fbID, p, size, c.Query("search").value_or(""));
  if (!result) return fail(result.error());
  nlohmann::ordered_json body = *result;
  c.JSON(200, body);
}

// Answers one object that maps household ids to counts, such as {"12":3,"40":1}. The ids become
// strings because JSON allows no other keys.
void getFoodbankDuplicateCounts_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto counts = getDuplicateCandidateCountsForFoodbank_DB(fbID);
  if (!counts) {
    return core::AbortLogged(c, 500, "Error counting duplicate candidates", "foodbank_id", fbID, "error",
                             counts.error());
  }
  // Written straight to text: a large food bank has a count for most of its households, and keyed
  // insertion into an ordered object looks each key up from the start.
  std::string body;
  // Two bytes for the braces and 16 for each entry: "123456":2, takes 11. It is only an estimate,
  // and longer entries cost a reallocation, not correctness.
  body.reserve(2 + counts->size() * 16);
  http::JSONWriter w(body);
  base::fiber::TimeSlice slice;
  w.BeginObject();
  for (const auto& [id, n] : *counts) {
    slice.Step();
    w.Key(std::to_string(id)).Int(n);
  }
  w.EndObject();
  c.JSONText(200, body);
}

void getFamilyDuplicates_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  // Without a family id in the request the lookup runs with 0, a value the duplicate check treats
  // as a household not yet saved.
  const int64_t familyID = core::RequestFamilyID(c).value_or(0);
  auto pairs = getDuplicateCandidatesForFamily_DB(fbID, familyID);
  if (!pairs) {
    return core::AbortLogged(c, 500, "Error listing duplicate candidates for family", "foodbank_id", fbID, "family_id",
                             familyID, "error", pairs.error());
  }
  c.JSON(200, jsonList(*pairs));
}

// Records that two households are not duplicates. The request is validated before a transaction is
// opened, and the dismissal and its audit entry are then written in that one transaction, so
// neither is stored without the other. Each return before Commit leaves both uncommitted.
void dismissDuplicate_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto req = c.BindJSON<dismissDuplicateRequest>();
  if (!req) return core::AbortLogged(c, 400, "Error binding dismiss duplicate request", "error", req.error());
  // Refuses ids that cannot name a stored household, and a household paired with itself, before
  // anything is looked up.
  if (req->FamilyA <= 0 || req->FamilyB <= 0 || req->FamilyA == req->FamilyB) {
    return answerFoodbankError(c, 400, "Two different families are required to record a duplicate decision");
  }
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  // Ends without an answer of its own, so the volunteer lookup has to have answered the request
  // already.
  if (!volunteer) return;
  auto both = bothFamiliesBelongToFoodbank(nullptr, fbID, req->FamilyA, req->FamilyB);
  if (!both) {
    return core::AbortLogged(c, 500, "Error validating families for duplicate dismissal", "foodbank_id", fbID, "error",
                             both.error());
  }
  if (!*both) {
    logging::Info(c.Ctx(), "Duplicate dismissal rejected: family outside foodbank", "foodbank_id", fbID, "family_a",
                  req->FamilyA, "family_b", req->FamilyB);
    return answerFoodbankError(c, 400, errCrossFoodbank.message);
  }
  // Puts the smaller id first, so a request for 9 and 4 writes the same pair as one for 4 and 9.
  // The audit entry and the reply use this order too, so family_a in the reply can be the
  // request's family_b.
  const int64_t a = std::min(req->FamilyA, req->FamilyB), b = std::max(req->FamilyA, req->FamilyB);
  auto tx = database::GetTx();
  if (!tx) return core::AbortLogged(c, 500, "Error opening transaction for duplicate dismissal", "error", tx.error());
  if (auto st = writeDuplicateDismissalTx(*tx, fbID, volunteer->ID, a, b, req->Note); !st) {
    return core::AbortLogged(c, 500, "Error writing duplicate dismissal", "error", st.error());
  }
  std::string message = fmt::format(
      "Dismissed potential duplicate: families {} and {} in foodbank {} marked as not duplicates by volunteer {}.", a,
      b, fbID, volunteer->ID);
  if (req->Note && !req->Note->empty()) message += fmt::format(" note={};", base::Quoted(*req->Note));
  // Given the open transaction, so a failure to record the action also keeps the dismissal from
  // being committed.
  if (auto st = auditLog::RecordActionWithRefs(message, "DISMISS_DUPLICATE", volunteer->ID, fbID, c.ClientIP(), &*tx,
                                               {{"family", a}, {"family", b}, {"volunteer", volunteer->ID}});
      !st) {
    return core::AbortLogged(c, 500, "Error recording audit log for duplicate dismissal", "error", st.error());
  }
  if (auto st = tx->Commit(); !st) {
    return core::AbortLogged(c, 500, "Error committing duplicate dismissal", "error", st.error());
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["family_a"] = a;
  body["family_b"] = b;
  body["dismissed"] = true;
  c.JSON(200, body);
}

// Only asks for the scan to start and does not report its result. The answer is 202 in both cases:
// started is true when this request began a scan, and already_running is its exact opposite.
void rescanFoodbankDuplicates_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto started = RescanFoodbankDuplicates(c.Ctx(), fbID);
  if (!started) {
    return core::AbortLogged(c, 500, "Error starting duplicate rescan", "foodbank_id", fbID, "error", started.error());
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["started"] = *started;
  body["already_running"] = !*started;
  c.JSON(202, body);
}

void listDuplicateDismissals_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto list = getDuplicateDismissalsForFoodbank_DB(fbID);
  if (!list) {
    return core::AbortLogged(c, 500, "Error listing duplicate dismissals", "foodbank_id", fbID, "error", list.error());
  }
  c.JSON(200, jsonList(*list));
}

// Deletes a dismissal so that the pair can be offered for review again. The dismissal is read
// first because its two household ids are needed for the audit entry, the later candidate check
// and the reply, after the row itself is gone. Read, delete and audit entry share one transaction.
void undoDuplicateDismissal_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto dismissalID = core::getPathParamAsInt(c, "dismissalID");
  if (!dismissalID) {
    return core::AbortLogged(c, 400, "Error getting dismissal id path arg", "error", dismissalID.error());
  }
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto tx = database::GetTx();
  if (!tx) return core::AbortLogged(c, 500, "Error opening transaction for dismissal undo", "error", tx.error());
  auto pair = getDuplicateDismissalByID_DB(&*tx, fbID, *dismissalID);
  if (!pair) {
    // An id with no row under this food bank is an ordinary refusal and answers 404; any other
    // failure to read it is a server error.
    if (pair.error() == database::ErrNoRows) return answerFoodbankError(c, 404, "Dismissal not found");
    return core::AbortLogged(c, 500, "Error loading dismissal for undo", "dismissal_id", *dismissalID, "error",
                             pair.error());
  }
  if (auto st = deleteDuplicateDismissal_DB(*tx, fbID, *dismissalID); !st) {
    return core::AbortLogged(c, 500, "Error deleting dismissal", "dismissal_id", *dismissalID, "error", st.error());
  }
  const std::string message = fmt::format(
      "Restored potential duplicate: dismissal {} for families {} and {} in foodbank {} undone by volunteer {}.",
      *dismissalID, pair->FamilyA, pair->FamilyB, fbID, volunteer->ID);
  if (auto st = auditLog::RecordActionWithRefs(
          message, "RESTORE_DUPLICATE", volunteer->ID, fbID, c.ClientIP(), &*tx,
          {{"family", pair->FamilyA}, {"family", pair->FamilyB}, {"volunteer", volunteer->ID}});
      !st) {
    return core::AbortLogged(c, 500, "Error recording audit log for dismissal undo", "error", st.error());
  }
  if (auto st = tx->Commit(); !st) {
    return core::AbortLogged(c, 500, "Error committing dismissal undo", "error", st.error());
  }
  // Read after the commit; a failure here does not undo the undo.
  bool resurfaced = false;
  // The flag stays false both when the pair is no longer a candidate and when this check fails, so
  // only true tells the client something definite.
  if (auto still = isDuplicateCandidatePair_DB(nullptr, pair->FamilyA, pair->FamilyB); !still) {
    logging::Warn(c.Ctx(), "Could not determine whether restored pair is still a candidate", "dismissal_id",
                  *dismissalID, "error", still.error());
  } else {
    resurfaced = *still;
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["family_a"] = pair->FamilyA;
  body["family_b"] = pair->FamilyB;
  body["restored"] = true;
  body["resurfaced"] = resurfaced;
  body["dismissal_id"] = *dismissalID;
  c.JSON(200, body);
}

}  // namespace householdOperations
