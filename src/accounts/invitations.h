#pragma once
// Invitations to join a food bank through an e-mailed link, by a new account or an existing one.
// Rosters are issued by the partner portal (internal API) and by the anonymous-volunteer screens.
// Only the SHA-256 digest of a link token is stored; a link works once and for 14 days.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace logging {
class Context;
}
namespace database {
class Tx;
}
namespace foodbanks {
struct FoodBank;
}
namespace http {
class Context;
}

namespace accounts {

struct Volunteer;

inline constexpr int64_t InviteTTL = 1209600;  // 14 days
inline constexpr size_t inviteTokenBytes = 32;

struct VolunteerInvite {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  std::string Email;
  std::optional<std::string> FullName;
  std::optional<std::string> SourceRole;
  bool GrantAdmin = false;
  int64_t ExpiresAt = 0;
  std::optional<int64_t> AcceptedAt;
  std::optional<int64_t> AcceptedVolunteerID;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

struct RosterMember {
  int64_t UserID = 0;  // the caller's own id for the person; chooses the administrator only
  std::string Email;
  std::string FullName;
  std::string Role;  // "", "admin" or "staff"
};
void from_json(const nlohmann::ordered_json& j, RosterMember& m);

struct internalIssueInvitesRequest {
  int64_t FoodbankID = 0;
  std::vector<RosterMember> Members;
};
void from_json(const nlohmann::ordered_json& j, internalIssueInvitesRequest& r);
// The binding rules: the message of the first rule broken.
base::Status validateIssueInvitesRequest(const internalIssueInvitesRequest& r);

struct InviteIssueResult {
  int64_t Invited = 0;
  int64_t Reissued = 0;
  int64_t Skipped = 0;
};
void to_json(nlohmann::ordered_json& j, const InviteIssueResult& r);

struct InvitePreviewResponse {
  std::string FoodbankName;
  std::string Email;
  std::string FullName;
  int64_t ExpiresAt = 0;
  bool AccountExists = false;
};
void to_json(nlohmann::ordered_json& j, const InvitePreviewResponse& r);

struct acceptInviteRequest {
  std::string FirstName;
  std::string LastName;
  std::string UserName;
  std::string Password;
  bool EmailAlerts = false;
};
void from_json(const nlohmann::ordered_json& j, acceptInviteRequest& r);
base::Status validateAcceptInviteRequest(const acceptInviteRequest& r);

struct VolunteerInviteTemplateDetails {
  std::string FoodBankName;
  std::string InviteeName;
  std::string InviteURL;
  std::string ValidUntil;
};
void to_json(nlohmann::ordered_json& j, const VolunteerInviteTemplateDetails& d);

inline const base::Error ErrInviteNotFound{"invite not found or no longer valid", "invite.not_found"};
inline const base::Error ErrInviteEmailMismatch{"this invite was issued to a different email address",
                                                "invite.email_mismatch"};
inline const base::Error ErrInviteAlreadyMember{"this account already belongs to that foodbank",
                                                "invite.already_member"};
inline const base::Error ErrInviteAccountExists{"an account already exists for this email address",
                                                "invite.account_exists"};
inline const base::Error ErrInviteUsernameTaken{"that username is already taken", "invite.username_taken"};

// ---- Tokens and links ----------------------------------------------------------------------------
struct InviteToken {
  std::string text;    // 43 characters of unpadded URL-safe Base64
  std::string digest;  // SHA-256 of the text, 32 bytes
};
base::Result<InviteToken> generateInviteToken();
std::string inviteTokenDigest(std::string_view token);
std::string normalizeInviteEmail(std::string_view email);
// VOLUNTEER_INVITE_BASE_URL without surrounding blanks and trailing "/", or the built-in default.
std::string inviteBaseURL();
std::string buildInviteURL(const std::string& token);

// ---- Issuing ------------------------------------------------------------------------------------
// The smallest non-zero "user_id" among members with role exactly "admin"; 0 when none.
int64_t pickAdminUserID(const std::vector<RosterMember>& roster);

struct IssuedInvites {
  std::map<std::string, std::string> tokens;  // normalised address -> token text
  InviteIssueResult result;
};
// One transaction: a new invitation per address, a fresh token for an open or expired one, and
// accepted addresses skipped. Fails with foodbanks::ErrAgencyMigrationTargetNotFound when the food
// bank does not exist.
base::Result<IssuedInvites> issueInvitesForRoster_DB(int64_t fbID, const std::vector<RosterMember>& roster,
                                                     int64_t adminUserID);
// One e-mail per member with a token; failures are logged per address.
void sendVolunteerInviteEmails(const std::vector<RosterMember>& roster, const std::map<std::string, std::string>& tokens,
                               const foodbanks::FoodBank& fb);
base::Status sendVolunteerInviteEmail(const std::string& address, const std::string& foodbankName,
                                      const std::string& inviteeName, const std::string& link,
                                      const std::string& validUntil);
// "<Month> <day>, <year>" of the time, in the server's local zone.
std::string inviteValidUntilText(int64_t unixSeconds);

// ---- Reading and accepting ------------------------------------------------------------------------
// The open, unexpired invitation of the token, or ErrInviteNotFound. Main pool: an invitation issued
// a moment ago must be found.
base::Result<VolunteerInvite> getLiveInviteByToken_DB(const std::string& token);
base::Result<VolunteerInvite> lockLiveInvite_TX(database::Tx& tx, const std::string& token);
// The first account whose e-mail in lower case is the address; 0 when none. Read pool.
base::Result<int64_t> findVolunteerIDByEmail_DB(const std::string& normalisedEmail);

// Creates the active account v (validated, with the plain password) and joins the food bank; v gets
// its id. The accepted invitation is returned.
base::Result<VolunteerInvite> acceptInviteWithNewVolunteer_DB(const std::string& token, Volunteer& v);
base::Result<VolunteerInvite> acceptInviteForExistingVolunteer_DB(const std::string& token, const Volunteer& v);
base::Status joinFoodbankFromInvite_TX(database::Tx& tx, const VolunteerInvite& invite, int64_t volunteerID);
base::Status markInviteAccepted_TX(database::Tx& tx, const VolunteerInvite& invite, int64_t volunteerID);

// Runs after an invitation was accepted or linked, outside its transaction. The shifts subsystem,
// which sits above this layer, installs its step at start (folding the food bank's anonymous
// volunteer with the invited address into the account); it must never fail the caller.
using InviteAcceptedHook =
    std::function<void(const logging::Context& ctx, const VolunteerInvite& invite, int64_t volunteerID)>;
void SetInviteAcceptedHook(InviteAcceptedHook hook);

}  // namespace accounts
