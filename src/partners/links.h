/*
 * Declares the life of a link between a requester and a donor food bank, from redeeming a signup
 * code through approval, rejection, suspension and reinstatement, and the notices sent along the
 * way. A requester is identified by type and id together, so the two travel as a pair through the
 * lookups and the notices. Functions that take a Tx work inside the caller's transaction, while
 * the others take plain ids. The notice texts are templates whose placeholders the sending code
 * fills. The last part moves an agency's links and requests to a food bank identity.
 */
#pragma once
// Requester-donor links, the signup codes that create them, and the one path of every partner
// status e-mail.
#include <cstdint>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "partners/partners.h"

namespace database {
// Used only by reference here, so forward declarations spare includers the database headers.
class Tx;
class rowScanner;
}  // namespace database

namespace partners {

// Link states as text. The not-pending, not-approved and not-suspended errors below name the state
// that a refused change needed to start from.
inline constexpr std::string_view kLinkPending = "PENDING";
inline constexpr std::string_view kLinkApproved = "APPROVED";
inline constexpr std::string_view kLinkRejected = "REJECTED";
inline constexpr std::string_view kLinkSuspended = "SUSPENDED";

// Each error pairs a readable message with a stable code. Being inline, it is one shared object
// however many sources include this header.
inline const base::Error ErrRequesterLinkNotFound{"requester donor link not found", "partners.link_not_found"};
inline const base::Error ErrRequesterLinkNotPending{"requester donor link is not pending", "partners.link_not_pending"};
inline const base::Error ErrRequesterLinkNotApproved{"requester donor link is not approved",
                                                     "partners.link_not_approved"};
inline const base::Error ErrRequesterLinkNotSuspended{"requester donor link is not suspended",
                                                      "partners.link_not_suspended"};

// Outbound location names hold 128 characters.
inline constexpr size_t kOutboundLocationNameChars = 128;

// The food bank's full view of a link, with the admin ids and reasons behind its state changes.
// Optional fields are empty when there is no such event or value, so test them before use.
struct RequesterDonorLink {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  std::string RequesterType;
  // Not unique by itself: an agency and a food bank may share a number, so compare it together
  // with RequesterType.
  int64_t RequesterID = 0;
  std::string RequesterDisplayName;
  // May be missing, in which case getRequesterEmail_DB answers none and there is no address to
  // write to.
  std::optional<std::string> RequesterEmail;
  std::string Status;
  std::optional<int64_t> ApprovedAt;
  std::optional<int64_t> ApprovedByAdminID;
  std::optional<int64_t> RejectedAt;
  std::optional<std::string> RejectionReason;
  std::optional<int64_t> OutboundLocationID;
  std::optional<int64_t> SignupTokenID;
  std::optional<int64_t> SuspendedAt;
  std::optional<int64_t> SuspendedByAdminID;
  std::optional<std::string> SuspensionReason;
  std::optional<int64_t> ReinstatedAt;
  std::optional<int64_t> ReinstatedByAdminID;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};
// Found by nlohmann through argument-dependent lookup, so it must stay in this namespace.
// ordered_json keeps insertion order, which makes the order of assignments the order of keys in
// the output.
void to_json(nlohmann::ordered_json& j, const RequesterDonorLink& l);
// Fills one link from the current row; each query read through it has to select the columns it
// expects.
base::Status scanRequesterDonorLink(database::rowScanner& row, RequesterDonorLink& l);

// The requester's narrower view: it names the donor and carries the rejection reason, but no admin
// ids and no suspension details. A suspension shows only through Status.
struct RequesterDonorStatus {
  int64_t ID = 0;
  std::string DonorName;
  std::string Status;
  std::optional<int64_t> ApprovedAt;
  std::optional<int64_t> RejectedAt;
  std::optional<std::string> RejectionReason;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};
void to_json(nlohmann::ordered_json& j, const RequesterDonorStatus& s);

// The first n code points of UTF-8 text.
std::string truncateCodePoints(std::string_view text, size_t n);

base::Result<std::vector<RequesterDonorLink>> listRequesterDonorLinks_DB(int64_t fbID,
                                                                         const std::optional<std::string>& status);
// Takes the food bank beside the link id, where getRequesterDonorLinkByRequester_DB takes the
// requester: the same link addressed from either side.
base::Result<RequesterDonorLink> approveRequesterDonorLink_DB(int64_t linkID, int64_t fbID, int64_t adminID);
// The changed link and the cascade's counts come back together because one transaction produced
// both.
struct SuspensionCascadeResult {
  RequesterDonorLink Link;
  SuspensionCascadeCounts Counts;
};
// The link SUSPENDED with the requester's open requests, holds and bookings cancelled in the same
// transaction; a suspended link answers unchanged with zero counts.
base::Result<SuspensionCascadeResult> suspendRequesterDonorLink_DB(int64_t linkID, int64_t fbID, int64_t adminID,
                                                                   const std::string& reason);
base::Result<RequesterDonorLink> reinstateRequesterDonorLink_DB(int64_t linkID, int64_t fbID, int64_t adminID);
// The reason is a plain string here although the link's field is optional: a link that was never
// rejected has none.
base::Result<RequesterDonorLink> rejectRequesterDonorLink_DB(int64_t linkID, int64_t fbID, int64_t adminID,
                                                             const std::string& reason);
// Takes no food bank id, so the list can span several donors.
base::Result<std::vector<RequesterDonorStatus>> listRequesterDonorStatusesByRequester_DB(std::string_view requesterType,
                                                                                        int64_t requesterID);
// Without an optional in the result, a missing link can only come back as an error, unlike in the
// next lookup.
base::Result<RequesterDonorLink> getRequesterDonorLinkByRequester_DB(int64_t linkID, std::string_view requesterType,
                                                                     int64_t requesterID);
// Absence is a normal answer here. Check the Result for failure first, then the optional for a
// link.
base::Result<std::optional<RequesterDonorLink>> getRequesterDonorLinkByFoodbankRequester_DB(
    int64_t fbID, std::string_view requesterType, int64_t requesterID);
// Reads through the caller's transaction, so it sees changes made there that are not yet
// committed. None is an answer, distinct from a failed read.
base::Result<std::optional<int64_t>> getApprovedOutboundLocationID_TX(database::Tx& tx, int64_t fbID,
                                                                     std::string_view requesterType,
                                                                     int64_t requesterID);
base::Result<std::string> getFoodbankName_DB(int64_t fbID);
base::Result<std::string> getFoodbankEmail_DB(int64_t fbID);
// The link's address; none when there is no link or no address on it.
base::Result<std::optional<std::string>> getRequesterEmail_DB(int64_t fbID, std::string_view requesterType,
                                                              int64_t requesterID);
// Created tells a new link from one that already existed, which Link alone cannot show since it is
// filled either way.
struct UpsertedLink {
  RequesterDonorLink Link;
  bool Created = false;
};
// Runs in the caller's transaction so that the link and other writes made there commit or roll
// back together.
base::Result<UpsertedLink> upsertPendingRequesterDonorLink_TX(database::Tx& tx, int64_t fbID,
                                                              std::string_view requesterType, int64_t requesterID,
                                                              const std::string& displayName, const std::string& email,
                                                              int64_t signupTokenID);

// ---- signup codes -------------------------------------------------------------------------------

inline const base::Error ErrInvalidSignupToken{"invalid signup token", "partners.invalid_signup_token"};
inline const base::Error ErrCannotRequestFromSelf{"cannot request surplus from your own foodbank",
                                                  "partners.request_from_self"};
// Has its own code, so a caller can tell it from partners.invalid_signup_token.
inline const base::Error ErrSignupTokenNotFound{"signup token not found", "partners.signup_token_not_found"};

struct CommunityPartnerSignupToken {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  // As generated, nine characters with the hyphen. Eight of them carry 5 bits each, giving 2^40
  // possible codes. Bytes 0x03 and 0xE3 map to the same character, since the low 5 bits of both
  // are 3.
  std::string Code;
  std::optional<std::string> Label;
  // None is not the same as 0, so test for a value before comparing it with UseCount.
  std::optional<int64_t> MaxUses;
  int64_t UseCount = 0;
  std::optional<int64_t> ExpiresAt;
  // A revoked code keeps its row, which is why listSignupTokens_DB has a switch to include such
  // codes.
  std::optional<int64_t> RevokedAt;
  std::optional<int64_t> CreatedByAdminID;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};
void to_json(nlohmann::ordered_json& j, const CommunityPartnerSignupToken& t);
base::Status scanSignupToken(database::rowScanner& row, CommunityPartnerSignupToken& t);

std::string normalizeSignupCode(std::string_view code);
// Four characters, a hyphen, four characters; each the low 5 bits of a random byte.
base::Result<std::string> generateSignupCode();
// The code for eight given bytes (the generator's mapping).
std::string signupCodeFromBytes(const uint8_t (&bytes)[8]);
base::Result<CommunityPartnerSignupToken> createSignupToken_DB(int64_t fbID, const std::optional<std::string>& label,
                                                               std::optional<int64_t> maxUses,
                                                               std::optional<int64_t> expiresAt, int64_t adminID);
base::Result<std::vector<CommunityPartnerSignupToken>> listSignupTokens_DB(int64_t fbID, bool includeRevoked);
base::Status revokeSignupToken_DB(int64_t tokenID, int64_t fbID);
// Takes no food bank id: the code determines it, and the returned link carries it in FoodbankID.
base::Result<RequesterDonorLink> redeemSignupToken_DB(std::string_view code, std::string_view requesterType,
                                                      int64_t requesterID, const std::string& displayName,
                                                      const std::string& email);

// ---- status e-mails -----------------------------------------------------------------------------

using StatusEmailSender = void (*)(const std::string& to, const std::string& foodbankName, const std::string& heading,
                                   const std::string& message, const std::vector<std::string>& details);
// Every partner notice is sent through this; start-up puts the SMTP sender in place (until then a
// notice is dropped with the dialer's error line).
extern std::atomic<StatusEmailSender> sendCommunityPartnerStatusEmailWithDetails;

// Returns nothing, so a caller cannot learn whether the mail went out and must not let its own
// result depend on it.
void notifyRequesterWithDetails(int64_t fbID, std::string_view requesterType, int64_t requesterID,
                                const std::string& heading, const std::string& message,
                                const std::vector<std::string>& details);
// The item comes as finished text, so the caller has to name the unit first.
void notifyPartnerOfShortedHoldFollowUp(int64_t fbID, std::string_view requesterType, int64_t requesterID,
                                        int64_t requestID, const std::string& itemLabel, int64_t shortfall);
// Called by expireHoldIfDue_DB after its commit. wholeRequest is true when the request itself
// expired with its last active hold, false when only the hold did.
void notifyPartnerOfHoldExpiry(int64_t fbID, std::string_view requesterType, int64_t requesterID, int64_t requestID,
                               bool wholeRequest);
void notifyPartnerOfHoldReleased(int64_t fbID, std::string_view requesterType, int64_t requesterID,
                                 int64_t requestID);
void notifyPartnerOfRequestCancellation(int64_t fbID, std::string_view requesterType, int64_t requesterID,
                                        int64_t requestID);
void notifyPartnerOfHoldAllocated(int64_t fbID, std::string_view requesterType, int64_t requesterID,
                                  int64_t requestID);

// Headings and messages of the notices other areas send with notifyRequesterWithDetails.
namespace notice {
inline constexpr const char* kAdjustedHeading = "Your request was adjusted";
// The placeholder takes the request id: 42 gives "request #42". Callers must pass as many
// arguments as a template has placeholders, in the same order.
inline constexpr const char* kAdjustedMessage =
    "One or more line items on request #{} were adjusted down to match available stock. The adjusted order stands "
    "automatically \u2014 no action is needed from you. Sign in to view the details.";
inline constexpr const char* kApprovedReadyHeading = "Your request was approved and is ready for pickup";
// For a request reserved in full; kApprovedMessage is the one to use when part of it is
// back-ordered.
inline constexpr const char* kApprovedReadyMessage =
    "Request #{} has been approved and fully reserved. It's ready for pickup.";
inline constexpr const char* kApprovedHeading = "Your request was approved";
inline constexpr const char* kApprovedMessage =
    "Request #{} has been approved. Some of it is back-ordered awaiting stock \u2014 you'll be notified separately "
    "when the rest is ready for pickup.";
inline constexpr const char* kRejectedHeading = "Your request was rejected";
inline constexpr const char* kRejectedMessage = "Request #{} was not approved.";
inline constexpr const char* kPickupReminderHeading = "Upcoming pickup reminder";
// Three placeholders: request id, day and time window. Only one follows "between", so the window
// must arrive as one text holding both ends, such as "9:00 and 10:00".
inline constexpr const char* kPickupReminderMessage =
    "This is a reminder that your pickup for request #{} is scheduled for {} between {}.";
inline constexpr const char* kSuspendedHeading = "Your access has been suspended";
// Has no placeholders. It promises the cancellations that suspendRequesterDonorLink_DB makes, so a
// change to that cascade has to be matched here.
inline constexpr const char* kSuspendedMessage =
    "A foodbank has suspended your access to their surplus catalog. Any in-flight requests and reserved stock have "
    "been cancelled and released. Any balance you owe is unaffected and can still be settled while suspended.";
inline constexpr const char* kReinstatedHeading = "Your access has been reinstated";
// Speaks of new requests only and does not promise that those cancelled by the suspension come
// back.
inline constexpr const char* kReinstatedMessage =
    "A foodbank has reinstated your access to their surplus catalog. You may submit new requests again.";
// Has no fixed message beside it, because the text of a demotion mail depends on the holds
// affected; see buildHoldDemotionEmail.
inline constexpr const char* kDemotedHeading = "Stock reserved for you is no longer set aside";
}  // namespace notice

}  // namespace partners

namespace partners {

// ---- agency migration ---------------------------------------------------------------------------

inline const base::Error ErrAgencyMigrationConflict{
    "target foodbank identity already has an independent link with one of the agency's supplying foodbanks",
    "partners.migration_conflict"};

// Both counts come from one transaction, so links and requests move together or not at all.
struct AgencyMigrationResult {
  int64_t LinksMigrated = 0;
  int64_t RequestsMigrated = 0;
  // Separates a repeated migration from one that found nothing to move, which zero counts alone
  // could not do.
  bool AlreadyMigrated = false;
};
// Moves the agency's links and requests to the food bank's requester identity in one transaction;
// foodbanks::ErrAgencyMigrationTargetNotFound when something would move to a missing food bank.
base::Result<AgencyMigrationResult> migrateAgencyToFoodbank_DB(int64_t agencyID, int64_t targetFbID);

}  // namespace partners
