// The volunteer-group routes of a food bank and the membership step of the per-user permission routes.
#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "documents/reviews.h"
#include "groups/groups.h"
#include "groups/routes/routes.h"
#include "http/http.h"

namespace groups {
namespace {

// Handlers take the food bank from the request through this, in place of any id in a body.
int64_t fbOf(const http::Context& c) { return core::foodbankIDForRequest(c); }

// A decimal path id, or nullopt after logging msg and answering 400.
std::optional<int64_t> pathID(http::Context& c, std::string_view name, std::string_view msg) {
  auto id = core::getPathParamAsInt64(c, name);
  if (!id) {
    // The response is already written when nullopt goes back, so callers only have to return.
    core::AbortLogged(c, 400, msg, "error", id.error());
    return std::nullopt;
  }
  return *id;
}

}  // namespace

// Makes one storage call for the groups and one more per group for its members, so 10 groups take
// 11 calls. Nothing is sent before all have succeeded; a single failure turns the whole answer
// into a 500.
void GetVolunteerGroupsForFoodBank_HTTP(http::Context& c) {
  auto list = GetVolunteerGroupsForFoodBank(fbOf(c));
  if (!list) {
    return core::AbortLogged(c, 500, "Error getting volunteer groups for foodbank", "error", list.error());
  }
  for (auto& g : *list) {
    auto members = accounts::getVolunteersInGroup(g.ID, fbOf(c));
    if (!members) {
      return core::AbortLogged(c, 500, "Error getting volunteers in group", "error", members.error(), "group_id", g.ID);
    }
    // Starting from an array makes a group without members come out as [] and not as null.
    g.Volunteers = nlohmann::ordered_json::array();
    for (const auto& v : *members) g.Volunteers.push_back(v);
  }
  // Likewise, a food bank without groups answers [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& g : *list) out.push_back(g);
  c.JSON(200, out);
}

// Answers with the stored group, whose id is the one the database assigned, whatever id the body
// held.
void CreateVolunteerGroup_HTTP(http::Context& c) {
  auto g = c.BindJSON<VolunteerGroup>();
  if (!g) {
    return core::AbortLogged(c, 400, "Error binding JSON to volunteer group", "error", g.error());
  }
  g->FoodBankID = fbOf(c);  // whatever the body says
  auto stored = InsertVolunteerGroup(*g);
  if (!stored) {
    return core::AbortLogged(c, 500, "Error inserting volunteer group", "error", stored.error());
  }
  c.JSON(200, *stored);
}

// Replaces name, description and alert flag together, so the body has to carry the full group and
// not just the changed fields.
void UpdateVolunteerGroup_HTTP(http::Context& c) {
  auto id = pathID(c, "id", "Error getting group id");
  if (!id) return;
  auto g = c.BindJSON<VolunteerGroup>();
  if (!g) {
    return core::AbortLogged(c, 400, "Error binding JSON to volunteer group", "error", g.error());
  }
  // The path id and the request's food bank override the body, which therefore can neither point
  // the update at a different group nor move the group to another food bank.
  g->ID = *id;
  g->FoodBankID = fbOf(c);
  if (auto st = UpdateVolunteerGroup(*g); !st) {
    return core::AbortLogged(c, 500, "Error updating volunteer group", "error", st.error());
  }
  c.Status(204);
}

void AddVolunteerToGroup_HTTP(http::Context& c) {
  auto id = pathID(c, "id", "Error getting group id");
  if (!id) return;
  auto vol = pathID(c, "volunteerID", "Error getting volunteer id");
  if (!vol) return;
  // The volunteer goes first here although the path has the group first. Both are int64_t, so
  // swapped arguments would still compile.
  if (auto st = InsertVolunteerToGroup(*vol, *id); !st) {
    return core::AbortLogged(c, 500, "Error adding volunteer to group", "error", st.error());
  }
  c.Status(204);
}

// Also answers 204 when the volunteer was not in the group, since the delete reports no row count.
void RemoveVolunteerFromGroup_HTTP(http::Context& c) {
  auto id = pathID(c, "id", "Error getting group id");
  if (!id) return;
  auto vol = pathID(c, "volunteerID", "Error getting volunteer id");
  if (!vol) return;
  if (auto st = DeleteVolunteerFromGroup(*vol, *id); !st) {
    return core::AbortLogged(c, 500, "Error removing volunteer from group", "error", st.error());
  }
  c.Status(204);
}

// Middleware: on success it writes nothing and leaves the answer to the handler registered after
// it.
void VerifyVolunteerGroupBelongsToFB_HTTP(http::Context& c) {
  auto id = pathID(c, "id", "Error getting group id");
  if (!id) return;
  auto belongs = VolunteerGroupBelongsToFoodBank(*id, fbOf(c));
  if (!belongs) {
    return core::AbortLogged(c, 500, "Error verifying volunteer group belongs to FB", "error", belongs.error());
  }
  // An id that does not exist and one of another food bank both count zero rows, so both get 403
  // and neither gets 404.
  if (!*belongs) {
    core::AbortLogged(c, 403, logging::Level::Info, "Volunteer group does not belong to FB", "group_id", *id,
                      "foodbank_id", fbOf(c));
  }
}

void VerifyUserBelongsToFB_HTTP(http::Context& c) {
  auto userID = core::getPathParamAsInt64(c, "userID");
  if (!userID) {
    return core::AbortLogged(c, 400, "Unable to convert userID to int", "error", userID.error());
  }
  // Only the ID is set before the membership question; the record is not loaded first.
  accounts::Volunteer v;
  v.ID = *userID;
  auto member = v.BelongsToFB(fbOf(c));
  if (!member) {
    return core::AbortLogged(c, 500, "Error verifying user belongs to FB", "error", member.error());
  }
  if (!*member) {
    core::AbortLogged(c, 403, logging::Level::Info, "User does not belong to FB", "user_id", *userID, "foodbank_id",
                      fbOf(c));
  }
}

namespace {

// Loads the reviewer of r into it; false after answering 500.
bool populateReviewer(http::Context& c, documents::DocumentReviewDetails& r) {
  // Loads the account by id into a fresh record and attaches it only after the load succeeded. On
  // false the 500 is already written, so the caller must not answer again.
  accounts::Volunteer v;
  v.ID = r.VolunteerID;
  if (auto st = v.refreshFromDB(); !st) {
    core::AbortLogged(c, 500, "Failed to get volunteer for review details", "error", st.error());
    return false;
  }
  r.Volunteer = v;
  return true;
}

}  // namespace

void HandlePopulateVolunteerForReviews_HTTP(http::Context& c) {
  // The value may hold a list or a single review. any_cast matches the exact stored type, and its
  // pointer form returns null on a mismatch instead of throwing, so the two shapes can be tried in
  // turn.
  const std::any* value = c.Get("docReviews");
  if (value != nullptr) {
    if (const auto* list = std::any_cast<std::vector<documents::DocumentReviewDetails>>(value)) {
      // The stored value is const, so the reviewers are filled into a copy, which is sent only
      // once each of them has loaded.
      std::vector<documents::DocumentReviewDetails> out = *list;
      for (auto& r : out) {
        if (!populateReviewer(c, r)) return;
      }
      c.JSON(200, out);
      return;
    }
    if (const auto* one = std::any_cast<documents::DocumentReviewDetails>(value)) {
      documents::DocumentReviewDetails out = *one;
      if (!populateReviewer(c, out)) return;
      c.JSON(200, out);
      return;
    }
  }
  // Reached when the key is unset or holds neither of the two types.
  core::AbortLogged(c, 500, "Failed to find review objects");
}

}  // namespace groups
