// The pure parts of invitations: the administrator choice, address normalisation, links, tokens
// and the validity text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "accounts/invitations.h"
#include "core/server_url.h"
#include "base/random.h"
#include "support/scoped_tz.h"

namespace {

using accounts::RosterMember;

// Calls the invitation helpers directly and compares their results with fixed values, with no
// database or HTTP engine. The link test works through process-wide settings, an environment
// variable and the server URL, and so puts the URL back and unsets the variable at its end. The
// validation test changes one part of a request at a time, so that a refusal can be tied to that
// part.
TEST(Invitations, PickAdminUserID) {
  // The first case expects 3, the lower of the two administrators, although staff member 1 is
  // lower still. An id of 0 is passed over, "Admin" with a capital does not match, and 0 is the
  // answer when nobody qualifies.
  const std::vector<std::pair<std::vector<RosterMember>, int64_t>> cases = {
      {{}, 0},
      {{{7, "a@x.org", "", "admin"}, {3, "b@x.org", "", "admin"}, {1, "c@x.org", "", "staff"}}, 3},
      {{{0, "a@x.org", "", "admin"}, {9, "b@x.org", "", "Admin"}}, 0},
      {{{0, "a@x.org", "", "admin"}, {12, "b@x.org", "", "admin"}}, 12},
  };
  for (const auto& [roster, want] : cases) EXPECT_EQ(accounts::pickAdminUserID(roster), want);
}

TEST(Invitations, NormalisedAddressesAndLinks) {
  EXPECT_EQ(accounts::normalizeInviteEmail("  Ann.Lee@Example.ORG \t"), "ann.lee@example.org");
  setenv("VOLUNTEER_INVITE_BASE_URL", "  https://front.example.org/app// ", 1);
  // Both trailing slashes have to go, because the link adds its own slash before "invite".
  EXPECT_EQ(accounts::inviteBaseURL(), "https://front.example.org/app");
  EXPECT_EQ(accounts::buildInviteURL("ab-_C9"), "https://front.example.org/app/invite/ab-_C9");
  // The token is escaped as a single path segment, so a slash inside it cannot start a new one.
  EXPECT_EQ(accounts::buildInviteURL("a/b c"), "https://front.example.org/app/invite/a%2Fb%20c");
  // Blank: the site's own address, with a scheme.
  const std::string site = core::ServerURL();
  setenv("VOLUNTEER_INVITE_BASE_URL", "   ", 1);
  // An address without a scheme gets https, while the explicit http further down is kept.
  core::SetServerURL("food.example.org/");
  EXPECT_EQ(accounts::inviteBaseURL(), "https://food.example.org");
  core::SetServerURL("http://127.0.0.1:8080");
  EXPECT_EQ(accounts::inviteBaseURL(), "http://127.0.0.1:8080");
  core::SetServerURL(site);
  unsetenv("VOLUNTEER_INVITE_BASE_URL");
}

TEST(Invitations, TokenIsUnpaddedURLSafeBase64WithItsDigest) {
  ASSERT_TRUE(base::OpenRandomSource("/dev/urandom"));
  auto a = accounts::generateInviteToken();
  auto b = accounts::generateInviteToken();
  ASSERT_TRUE(a && b);
  // 32 bytes are 256 bits; at six bits a character that takes 43 characters without padding.
  EXPECT_EQ(a->text.size(), 43u);
  EXPECT_EQ(a->text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a->text, b->text);
  EXPECT_EQ(a->digest.size(), 32u);
  // The digest is taken over the text form, so it can be computed again from the token in a link.
  EXPECT_EQ(a->digest, accounts::inviteTokenDigest(a->text));
  // SHA-256("abc")
  EXPECT_EQ(accounts::inviteTokenDigest("abc").substr(0, 4), std::string("\xba\x78\x16\xbf", 4));
}

TEST(Invitations, ValidUntilText) {
  // The day depends on the zone: the second time is exactly midnight UTC, which is still December
  // 14 further west.
  testsupport::ScopedTZ utc("UTC");
  EXPECT_EQ(accounts::inviteValidUntilText(1719849909), "July 1, 2024");
  EXPECT_EQ(accounts::inviteValidUntilText(1734220800), "December 15, 2024");
}

TEST(Invitations, RequestValidation) {
  accounts::internalIssueInvitesRequest r{.FoodbankID = 0, .Members = {{0, "a@x.org", "", ""}}};
  EXPECT_FALSE(accounts::validateIssueInvitesRequest(r));
  r.FoodbankID = 4;
  EXPECT_TRUE(accounts::validateIssueInvitesRequest(r));
  // Each of these replaces the whole member list: no address, a malformed one, an unknown role,
  // and a 256-character third field. An empty role is fine, as the accepted request above shows.
  for (const RosterMember& bad : {RosterMember{0, "", "", ""}, RosterMember{0, "not an address", "", ""},
                                  RosterMember{0, "a@x.org", "", "owner"},
                                  RosterMember{0, "a@x.org", std::string(256, 'n'), ""}}) {
    r.Members = {bad};
    EXPECT_FALSE(accounts::validateIssueInvitesRequest(r)) << bad.Email << "/" << bad.Role;
  }
  r.Members.clear();
  EXPECT_FALSE(accounts::validateIssueInvitesRequest(r));
  EXPECT_FALSE(accounts::validateAcceptInviteRequest({"A", "B", "", "pw", false}));
  EXPECT_TRUE(accounts::validateAcceptInviteRequest({"A", "B", "ab", "pw", false}));
}

}  // namespace
