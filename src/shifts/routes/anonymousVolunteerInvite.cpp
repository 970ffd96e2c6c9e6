/*
 * Offers an anonymous volunteer an account by invitation and, once an invitation is accepted,
 * moves the record's history to the new account. The two halves pass nothing to each other: the
 * first issues an invitation for the record's address at one food bank, and the second finds the
 * record again from the accepted invitation's address and food bank. That only works while the
 * address points to a single record, so the first half checks this before it issues anything.
 */
#include "shifts/routes/anonymousVolunteerInvite.h"

#include <fmt/format.h>

#include "accounts/invitations.h"
#include "accounts/records/volunteer.h"
#include "foodbanks/foodbank.h"
#include "shifts/anonymousVolunteerShift.h"

namespace shifts {
namespace {
constexpr std::string_view kInviteModule = "anonymous_volunteers";
}

base::Result<int64_t> createVolunteerInviteForAnonymous(const logging::Context& ctx, const AnonymousVolunteer& a,
                                                        const accounts::Volunteer& actor, int64_t fbID) {
  const std::string address = normalizeEmail(a.Email);
  if (address.empty()) return base::Fail("anonymous volunteer has no email address");
  auto sharing = countActiveAnonymousVolunteersWithEmail_DB(fbID, address);
  if (!sharing) return base::Fail(sharing.error());
  // A count of 1 leaves room for this record itself. At 2 the accept step could not tell which
  // record to link, and the history would stay where it is.
  if (*sharing > 1) {
    return base::Fail(fmt::format(
        "more than one anonymous volunteer at this foodbank uses {} — link them to a profile directly instead", address));
  }
  // Never an administrator: the admin user id is 0.
  const std::vector<accounts::RosterMember> roster{
      {.UserID = 0, .Email = address, .FullName = a.FullName(), .Role = "staff"}};
  auto issued = accounts::issueInvitesForRoster_DB(fbID, roster, 0);
  if (!issued) return base::Fail(issued.error());
  // The roster has one entry, so a skip can only be this address, and the function stops before
  // the e-mail step.
  if (issued->result.Skipped > 0) return base::Fail("that email address has already accepted an invite to this foodbank");
  auto fb = foodbanks::getFoodbankFromDBByID(ctx, fbID);
  if (!fb) return base::Fail(fb.error());
  accounts::sendVolunteerInviteEmails(roster, issued->tokens, *fb);
  logging::Info(ctx, "volunteer invite issued for anonymous volunteer", "module", kInviteModule, "anonymous_volunteer_id",
                a.ID, "foodbank_id", fbID, "issued_by", actor.ID);
  return issued->result.Invited + issued->result.Reissued;
}

void linkAnonymousVolunteerOnInviteAccept(const logging::Context& ctx, const accounts::VolunteerInvite& invite,
                                          int64_t volunteerID) {
  // Normalized the same way as when the invitation was issued, so both halves compare the same
  // form of the address.
  const std::string address = normalizeEmail(invite.Email);
  if (address.empty()) return;
  auto match = findLinkableAnonymousVolunteerByEmail_DB(invite.FoodbankID, address);
  if (!match) {
    logging::Error(ctx, "invite accept: failed looking up anonymous volunteer to link", "module", kInviteModule,
                   "foodbank_id", invite.FoodbankID, "error", match.error());
    return;
  }
  // None, or several records sharing the address: staff link those by hand.
  if (*match == 0) return;
  auto r = upgradeAnonymousVolunteer(ctx, *match, volunteerID, invite.FoodbankID);
  if (!r) {
    logging::Error(ctx, "invite accept: failed to migrate anonymous volunteer history", "module", kInviteModule,
                   "anonymous_volunteer_id", *match, "volunteer_id", volunteerID, "foodbank_id", invite.FoodbankID,
                   "error", r.error());
    return;
  }
  logging::Info(ctx, "invite accept: migrated anonymous volunteer history to new profile", "module", kInviteModule,
                "anonymous_volunteer_id", *match, "volunteer_id", volunteerID, "foodbank_id", invite.FoodbankID,
                "shifts_migrated", r->ShiftsMigrated, "duplicates_dropped", r->DuplicateShiftsDropped);
}

}  // namespace shifts
