// Handlers of the invitation routes: the partner portal's roster issue (internal API), and the
// public preview, accept-with-a-new-account and link-to-a-signed-in-account routes.
#include <mutex>
#include <thread>

#include "accounts/invitations.h"
#include "accounts/routes/routes.h"
#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "core/abort.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace accounts {
namespace {

// Pairs the hook with the mutex that guards it. The reads and writes of the hook in this code go
// through hookSlot() with mu held, and a new access must do the same, since a setter may run while
// requests are being served.
struct HookSlot {
  std::mutex mu;
  InviteAcceptedHook hook;
};
// A function-local static is built on first use and its construction is thread-safe, so a hook can
// be set even during another file's static initialisation.
HookSlot& hookSlot() {
  static HookSlot slot;
  return slot;
}

// Copies the hook under the lock and calls the copy after releasing it. A slow hook therefore does
// not block other requests, and a hook that itself calls SetInviteAcceptedHook does not deadlock
// on the non-recursive mutex. A hook replaced meanwhile may still run once for a request that
// already took its copy.
void runInviteAcceptedHook(const logging::Context& ctx, const VolunteerInvite& invite, int64_t volunteerID) {
  InviteAcceptedHook hook;
  {
    std::lock_guard lock(hookSlot().mu);
    hook = hookSlot().hook;
  }
  // An empty slot means no hook was set, and the accept goes on without one. The call is
  // synchronous, so the client waits for the hook before its answer is written.
  if (hook) hook(ctx, invite, volunteerID);
}

}  // namespace

// There is one slot, so a later call replaces the earlier hook, and an empty hook switches the
// callback off.
void SetInviteAcceptedHook(InviteAcceptedHook hook) {
  std::lock_guard lock(hookSlot().mu);
  hookSlot().hook = std::move(hook);
}

namespace {

// Turns a failed invite operation into an answer. An error matching a row of the table gets that
// row's status, such as 409 for ErrInviteUsernameTaken, and is not logged here. Anything else
// becomes a logged 500 in which op tells the calling routes apart.
void abortForInviteError(http::Context& c, const base::Error& err, std::string_view op) {
  for (const auto& [known, status] : {std::pair{&ErrInviteNotFound, 404}, std::pair{&ErrInviteEmailMismatch, 403},
                                      std::pair{&ErrInviteAlreadyMember, 409}, std::pair{&ErrInviteAccountExists, 409},
                                      std::pair{&ErrInviteUsernameTaken, 409}}) {
    // The match is on kind alone, and the client gets the table entry's message, so details
    // carried by err stay out of the answer.
    if (err.Is(known->kind)) {
      c.AbortWithStatusJSON(status, {{"error", known->message}});
      return;
    }
  }
  core::AbortLogged(c, 500, "Volunteer invite operation failed", "error", err, "op", op);
}

// The live invitation of the path's token; on failure the answer is written.
std::optional<VolunteerInvite> loadInviteFromPath(http::Context& c) {
  auto invite = getLiveInviteByToken_DB(c.Param("inviteToken"));
  if (!invite) {
    abortForInviteError(c, invite.error(), "read invite");
    return std::nullopt;
  }
  return std::move(*invite);
}

}  // namespace

// Checks the request's form before touching the database, then loads the food bank, which the
// e-mails need as well, and only then issues the invites. Nothing is mailed unless issuing
// succeeded.
void issuePartnerStaffInvitesInternal_HTTP(http::Context& c) {
  auto req = c.BindJSON<internalIssueInvitesRequest>();
  if (!req) {
    c.AbortWithStatusJSON(400, {{"error", req.error().message}});
    return;
  }
  if (auto st = validateIssueInvitesRequest(*req); !st) {
    c.AbortWithStatusJSON(400, {{"error", st.error().message}});
    return;
  }
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), req->FoodbankID);
  if (!fb) {
    logging::Error(c.Ctx(), "Failed to load foodbank for staff invites", "error", fb.error(), "foodbankID",
                   req->FoodbankID);
    c.AbortWithStatusJSON(404, {{"error", foodbanks::ErrAgencyMigrationTargetNotFound.message}});
    return;
  }
  auto issued = issueInvitesForRoster_DB(req->FoodbankID, req->Members, pickAdminUserID(req->Members));
  if (!issued) {
    // The food bank was found above but may be gone by the time the invites are written, so the
    // same 404 is possible here too.
    if (issued.error().Is(foodbanks::ErrAgencyMigrationTargetNotFound.kind)) {
      c.AbortWithStatusJSON(404, {{"error", foodbanks::ErrAgencyMigrationTargetNotFound.message}});
      return;
    }
    return core::AbortLogged(c, 500, "Failed to issue partner staff invites", "error", issued.error(), "foodbankID",
                             req->FoodbankID);
  }
  // The answer does not wait for the e-mails; the task owns copies of what it needs.
  std::thread([roster = req->Members, tokens = issued->tokens, bank = *fb] {
    // Runs on a detached thread, possibly after the request has ended, so neither c nor its
    // context may be used in here.
    sendVolunteerInviteEmails(roster, tokens, bank);
  }).detach();
  logging::Info(c.Ctx(), "Issued partner staff invites", "foodbankID", req->FoodbankID, "invited",
                issued->result.Invited, "reissued", issued->result.Reissued, "skipped", issued->result.Skipped);
  c.JSON(200, issued->result);
}

// Shows an invite without consuming it. AccountExists lets the client choose between the two ways
// of accepting, since the new-account route refuses an e-mail that already has an account.
void getVolunteerInvite_HTTP(http::Context& c) {
  auto invite = loadInviteFromPath(c);
  if (!invite) return;
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), invite->FoodbankID);
  // The token has already led to a live invite, so a food bank that fails to load is a server
  // error here and not a 404.
  if (!fb) {
    return core::AbortLogged(c, 500, "Failed to load foodbank for invite preview", "error", fb.error(), "foodbankID",
                             invite->FoodbankID);
  }
  auto existing = findVolunteerIDByEmail_DB(invite->Email);
  if (!existing) {
    return core::AbortLogged(c, 500, "Failed to check for existing account on invite preview", "error",
                             existing.error());
  }
  // A missing full name is sent as an empty string. An ID of 0 from the e-mail lookup means that
  // no account has the address.
  c.JSON(200, InvitePreviewResponse{.FoodbankName = fb->Name,
                                    .Email = invite->Email,
                                    .FullName = invite->FullName.value_or(""),
                                    .ExpiresAt = invite->ExpiresAt,
                                    .AccountExists = *existing != 0});
}

// Creates an account from an invite. The request is validated first, then the invite and its
// e-mail are checked, and the account is written last, so each refusal before that call leaves the
// invite unaccepted.
void acceptVolunteerInvite_HTTP(http::Context& c) {
  auto req = c.BindJSON<acceptInviteRequest>();
  if (!req) {
    c.AbortWithStatusJSON(400, {{"error", req.error().message}});
    return;
  }
  if (auto st = validateAcceptInviteRequest(*req); !st) {
    c.AbortWithStatusJSON(400, {{"error", st.error().message}});
    return;
  }
  const std::string token = c.Param("inviteToken");
  auto invite = getLiveInviteByToken_DB(token);
  if (!invite) {
    abortForInviteError(c, invite.error(), "accept invite");
    return;
  }
  auto existing = findVolunteerIDByEmail_DB(invite->Email);
  if (!existing) {
    return core::AbortLogged(c, 500, "Failed to check for existing account on invite accept", "error",
                             existing.error());
  }
  // An existing account has to take the link route instead, where its owner is signed in.
  if (*existing != 0) {
    c.AbortWithStatusJSON(409, {{"error", ErrInviteAccountExists.message}});
    return;
  }
  // The e-mail comes from the invite and the other fields from the request, so whoever holds the
  // token cannot register a different address through it.
  Volunteer v;
  v.FirstName = req->FirstName;
  v.LastName = req->LastName;
  v.UserName = req->UserName;
  v.Password = req->Password;
  v.Email = invite->Email;
  v.EmailAlerts = req->EmailAlerts;
  if (auto st = v.validateNewVolunteer(); !st) {
    c.AbortWithStatusJSON(400, {{"error", st.error().message}});
    return;
  }
  // The token is passed again instead of the invite read above. Failures at this point go through
  // the same table, so a taken user name still ends as a 409.
  auto accepted = acceptInviteWithNewVolunteer_DB(token, v);
  if (!accepted) {
    abortForInviteError(c, accepted.error(), "accept invite");
    return;
  }
  logging::Info(c.Ctx(), "Volunteer invite accepted with a new account", "foodbankID", accepted->FoodbankID,
                "volunteerID", v.ID, "granted_admin", accepted->GrantAdmin);
  runInviteAcceptedHook(c.Ctx(), *accepted, v.ID);
  // The volunteer object itself is the answer's body, so the password must be emptied before it is
  // serialised.
  v.Password.clear();
  c.JSON(200, v);
}

// Attaches an invite to the signed-in account, so no account fields are read from the request.
// With no volunteer it returns without writing an answer of its own.
void linkVolunteerInvite_HTTP(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  // Two refusals in the error table suit this route: an e-mail mismatch becomes 403 and an
  // existing membership 409.
  auto accepted = acceptInviteForExistingVolunteer_DB(c.Param("inviteToken"), *v);
  if (!accepted) {
    abortForInviteError(c, accepted.error(), "link invite");
    return;
  }
  logging::Info(c.Ctx(), "Volunteer invite linked to an existing account", "foodbankID", accepted->FoodbankID,
                "volunteerID", v->ID, "granted_admin", accepted->GrantAdmin);
  runInviteAcceptedHook(c.Ctx(), *accepted, v->ID);
  c.JSON(200, {{"foodbank_id", accepted->FoodbankID}});
}

}  // namespace accounts
