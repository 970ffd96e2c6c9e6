// The volunteer record against the real MariaDB: storage round trips, uniqueness, bcrypt, the
// password and sign-up rules, and the membership lists.
#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "accounts/records/volunteer.h"
#include "support/fixture.h"
#include "support/sql.h"
#include "support/unique_name.h"

namespace {

using testsupport::count;
using testsupport::mustExec;

using testsupport::uniqueName;

// Returns a record that exists only in memory: ID is unset until the caller runs insertIntoDB. The
// user name comes from uniqueName and the e-mail is built on it, so two records from here never
// clash on either unique column unless a test copies a value across. The login tests repeat the
// literal password set here.
accounts::Volunteer newVolunteer(std::string_view base) {
  accounts::Volunteer v;
  v.FirstName = "Ada";
  v.LastName = "Lovelace";
  v.UserName = uniqueName(base);
  v.Password = "Secret1!";
  v.Email = v.UserName + "@example.org";
  v.IsActive = true;
  v.EmailAlerts = true;
  return v;
}

// Gives the tests that need rows access to world(). The password and random-text tests are plain
// TESTs because they touch no database.
class VolunteerDB : public fixture::WorldTest<"accounts"> {};

TEST_F(VolunteerDB, InsertRefreshAndSaveRoundTrip) {
  auto v = newVolunteer("ada");
  ASSERT_TRUE(v.insertIntoDB());
  ASSERT_GT(v.ID, 0);
  EXPECT_EQ(v.Password, "Secret1!");  // stays in memory

  accounts::Volunteer loaded;
  loaded.ID = v.ID;
  ASSERT_TRUE(loaded.refreshFromDB());
  EXPECT_EQ(loaded.FirstName, "Ada");
  EXPECT_EQ(loaded.UserName, v.UserName);
  EXPECT_EQ(loaded.Email, v.Email);
  EXPECT_TRUE(loaded.IsActive);
  EXPECT_TRUE(loaded.EmailAlerts);
  EXPECT_FALSE(loaded.IsQuorvaleEmployee);
  // A load leaves Password empty. That matters for the save further down: an empty password means
  // the stored hash is kept.
  EXPECT_TRUE(loaded.Password.empty());
  // The key itself must be absent from the JSON, not merely present with an empty value.
  EXPECT_FALSE(nlohmann::ordered_json(loaded).contains("password"));

  // Only the stored value 1 counts as set.
  mustExec("UPDATE volunteer SET isQuorvaleEmployee = 2, isActive = 1 WHERE id = ?", v.ID);
  ASSERT_TRUE(loaded.refreshFromDB());
  EXPECT_FALSE(loaded.IsQuorvaleEmployee);

  loaded.LastName = "Byron";
  loaded.EmailAlerts = false;
  // This test makes no token row with this id; only the storing and reloading of the number is
  // checked.
  loaded.SessionTokenID = 77;
  ASSERT_TRUE(loaded.saveUpdatesToDB());
  accounts::Volunteer again;
  again.ID = v.ID;
  ASSERT_TRUE(again.refreshFromDB());
  EXPECT_EQ(again.LastName, "Byron");
  EXPECT_FALSE(again.EmailAlerts);
  EXPECT_EQ(again.SessionTokenID, 77);
  // A token id that was never set has to load as nullopt, not as 0, so that "no token" stays
  // distinct from an id.
  EXPECT_EQ(again.EmailTokenID, std::nullopt);

  // A record that was never inserted has no row to update, so the save must report an error rather
  // than succeed without effect.
  accounts::Volunteer unsaved;
  auto st = unsaved.saveUpdatesToDB();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Volunteer lacks a valid ID");
}

TEST_F(VolunteerDB, UserNameAndEmailAreUnique) {
  auto first = newVolunteer("dup");
  ASSERT_TRUE(first.insertIntoDB());
  // Each duplicate starts with its own unique name and e-mail and then takes over just one value
  // from the first record, so a refusal can only come from that one column.
  auto sameUser = newVolunteer("other");
  sameUser.UserName = first.UserName;
  EXPECT_FALSE(sameUser.insertIntoDB());
  auto sameEmail = newVolunteer("other");
  sameEmail.Email = first.Email;
  EXPECT_FALSE(sameEmail.insertIntoDB());
  // The OR would also find a row left by either refused insert, so a count of 1 shows that only
  // the first record is stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer WHERE username = ? OR email = ?", first.UserName, first.Email), 1);
}

TEST_F(VolunteerDB, LoginChecksTheBcryptHash) {
  auto v = newVolunteer("login");
  ASSERT_TRUE(v.insertIntoDB());
  std::string hash;
  ASSERT_TRUE(testsupport::mainDB()->QueryRow("SELECT passwordHash FROM volunteer WHERE id = ?", v.ID).Scan(hash));
  // In a bcrypt hash the part after the version is the cost: 12 means 2^12 = 4096 rounds of key
  // setup.
  EXPECT_TRUE(hash.starts_with("$2b$12$")) << hash;

  auto ok = accounts::authVolunteerViaUsernameAndPassword_DB(v.UserName, "Secret1!");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->ID, v.ID);

  // A wrong password and an unknown user name give different errors, errPasswordMismatch and
  // ErrNoRows, so callers can tell them apart.
  auto wrong = accounts::authVolunteerViaUsernameAndPassword_DB(v.UserName, "Secret1?");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), accounts::errPasswordMismatch);
  auto nobody = accounts::authVolunteerViaUsernameAndPassword_DB(uniqueName("nobody"), "Secret1!");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), database::ErrNoRows);

  auto byEmail = accounts::getVolunteerObjByEmail(v.Email);
  ASSERT_TRUE(byEmail);
  EXPECT_EQ(byEmail->UserName, v.UserName);
  EXPECT_EQ(accounts::getVolunteerIDByEmail_DB("missing@example.org").error(), database::ErrNoRows);
}

TEST_F(VolunteerDB, NewPasswordClearsTokensAndEmptyPasswordKeepsHash) {
  auto v = newVolunteer("reset");
  ASSERT_TRUE(v.insertIntoDB());
  int64_t session = mustExec("INSERT INTO tokens (expire, token) VALUES (?, ?)", 9999999999999, uniqueName("session"));
  int64_t remember = mustExec("INSERT INTO tokens (expire, token) VALUES (?, ?)", 9999999999999, uniqueName("mfa"));
  v.SessionTokenID = static_cast<int32_t>(session);
  v.MFARememberMeTokenID = static_cast<int32_t>(remember);
  // insertIntoDB leaves the password in memory. Without this clear, the save would count as a
  // password change and wipe both tokens.
  v.Password.clear();
  ASSERT_TRUE(v.saveUpdatesToDB());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tokens WHERE id IN (?, ?) AND token IS NOT NULL", session, remember), 2);
  EXPECT_TRUE(accounts::authVolunteerViaUsernameAndPassword_DB(v.UserName, "Secret1!"));

  v.Password = "Changed2@";
  ASSERT_TRUE(v.saveUpdatesToDB());
  // Changing the password keeps both token rows but empties them: token becomes NULL and expire 0.
  // The ids held by the volunteer therefore still point at existing rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tokens WHERE id IN (?, ?) AND token IS NULL AND expire = 0", session, remember),
            2);
  EXPECT_FALSE(accounts::authVolunteerViaUsernameAndPassword_DB(v.UserName, "Secret1!"));
  EXPECT_TRUE(accounts::authVolunteerViaUsernameAndPassword_DB(v.UserName, "Changed2@"));
}

TEST(PasswordRules, StrengthCountsFourClasses) {
  struct Case {
    std::string password;
    int score;
  };
  // One point for each class present, however often it occurs: lowercase, uppercase, digit,
  // symbol. "abc8" has lowercase and a digit, so 2; "(aB)" has a symbol and both cases, so 3. In
  // "ab-_" the hyphen and underscore earn nothing, which leaves 1, and umlauts and spaces score 0.
  const Case cases[] = {
      {"abcdefgh", 1},   {"Abcdefgh", 2},  {"abc8", 2},        {"ab-_", 1},      {"Ab1!", 4},
      {"ÄÖÜ äöü", 0},    {"(aB)", 3},      {"", 0},            {"12345678", 1},
  };
  for (const auto& c : cases) {
    accounts::Volunteer v;
    v.Password = c.password;
    EXPECT_EQ(v.checkPasswordStrength(), c.score) << c.password;
  }
}

TEST(PasswordRules, ValidationOfANewVolunteer) {
  struct Case {
    std::string first, last, user, password, email;
    std::string error;  // empty: valid
  };
  // Each failing row has a single bad field, so the expected message belongs to that field. A
  // single space passes as a first name, since only the empty string is refused. "abcdefgh" scores
  // 1 and fails, while "Abcdefgh" scores 2 and passes. An address may carry a display name, but
  // not trailing text.
  const Case cases[] = {
      {" ", "L", "u", "Abcdefgh", "a@b.org", ""},
      {"", "L", "u", "Abcdefgh", "a@b.org", "first name can not be empty"},
      {"F", "", "u", "Abcdefgh", "a@b.org", "last name can not be empty"},
      {"F", "L", "", "Abcdefgh", "a@b.org", "username can not be empty"},
      {"F", "L", "u", "", "a@b.org", "password can not be empty"},
      {"F", "L", "u", "abcdefgh", "a@b.org",
       "password must contain at least 1 uppercase letter, 1 lowercase letter, 1 symbol and 1 number"},
      {"F", "L", "u", "Abcdefgh", "", "email can not be empty"},
      {"F", "L", "u", "Abcdefgh", "not an address", "email must be valid"},
      {"F", "L", "u", "Abcdefgh", "a@b.org trailing", "email must be valid"},
      {"F", "L", "u", "Abcdefgh", "Ada Lovelace <ada@example.org>", ""},
      {"F", "L", "u", "Abcdefgh", "\"Ada L.\" <ada@example.org>", ""},
  };
  for (const auto& c : cases) {
    accounts::Volunteer v;
    // ID and IsActive are set beforehand to show that validation resets them, so a sign-up can
    // neither pick its own id nor activate itself. The checks below hold for the refused rows too.
    v.ID = 5;
    v.IsActive = true;
    v.FirstName = c.first;
    v.LastName = c.last;
    v.UserName = c.user;
    v.Password = c.password;
    v.Email = c.email;
    auto st = v.validateNewVolunteer();
    // Success is mapped to an empty string, so valid and invalid rows go through the same
    // comparison.
    EXPECT_EQ(st ? std::string{} : st.error().message, c.error) << c.email << " / " << c.password;
    EXPECT_EQ(v.ID, 0);
    EXPECT_FALSE(v.IsActive);
    EXPECT_EQ(v.Email, c.email);  // stored unchanged
  }
}

TEST(RandomText, Base32AlphabetOnly) {
  auto t = accounts::randomBase32Text(26);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 26u);
  EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << *t;
  // There are 32^26 = 2^130 texts of this length, so two equal results would point to a repeating
  // source, not to chance.
  EXPECT_NE(*t, *accounts::randomBase32Text(26));
}

// Sorting makes the comparisons independent of the order a query returns. Expected lists must
// therefore be written in ascending id order, which here is the order of creation.
std::vector<int64_t> ids(const std::vector<foodbanks::FoodBank>& banks) {
  std::vector<int64_t> out;
  for (const auto& fb : banks) out.push_back(fb.ID);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(VolunteerDB, MembershipListsFollowApprovalAndActivity) {
  int64_t approved = world().foodbank({.name = "Approved"});
  int64_t pending = world().foodbank({.name = "Pending"});
  int64_t refused = world().foodbank({.name = "Refused"});
  int64_t closed = world().foodbank({.name = "Closed", .active = false});
  int64_t other = world().foodbank({.name = "Other"});
  int64_t closedOther = world().foodbank({.name = "ClosedOther", .active = false});
  accounts::Volunteer v;
  v.ID = world().volunteer({.userName = uniqueName("member")}).id;
  world().membership(v.ID, approved);
  world().membership(v.ID, pending, {.approved = false, .pending = true});
  world().membership(v.ID, refused, {.approved = false});
  // An approved admin membership in an inactive food bank: the ordinary lists leave it out, but
  // the admin list below still returns it.
  world().membership(v.ID, closed, {.isAdmin = true});

  auto mine = v.getFoodbanks();
  ASSERT_TRUE(mine);
  ASSERT_EQ(ids(*mine), (std::vector<int64_t>{approved}));
  EXPECT_EQ(mine->front().Status, 1);
  EXPECT_EQ(mine->front().Name, "Approved");

  auto all = v.getAllFoodBanks();
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all), (std::vector<int64_t>{approved, pending}));
  // Status separates the two kinds in this list: 2 is waiting for approval, 1 is approved. Food
  // banks the volunteer could still join carry 0.
  for (const auto& fb : *all) EXPECT_EQ(fb.Status, fb.ID == pending ? 2 : 1);

  auto available = v.GetAvailableFoodbanks();
  ASSERT_TRUE(available);
  auto availableIDs = ids(*available);
  EXPECT_TRUE(std::find(availableIDs.begin(), availableIDs.end(), other) != availableIDs.end());
  // Any existing membership rules a food bank out, even a refused one, and so does being inactive.
  // The ids are looked up one by one instead of comparing the whole list, so other food banks in
  // the schema do no harm.
  for (int64_t id : {approved, pending, refused, closed, closedOther}) {
    EXPECT_TRUE(std::find(availableIDs.begin(), availableIDs.end(), id) == availableIDs.end()) << id;
  }
  for (const auto& fb : *available) EXPECT_EQ(fb.Status, 0);

  EXPECT_EQ(*v.getFoodbanksWhereIAmAdmin(), (std::vector<int64_t>{closed}));
  EXPECT_TRUE(*v.BelongsToFB(approved));
  EXPECT_FALSE(*v.BelongsToFB(pending));
  EXPECT_FALSE(*v.BelongsToFB(other));

  // The outer result reports a failed query, the inner optional whether there is a default. The
  // closed food bank does not count, so exactly one approved membership is left and becomes the
  // default.
  auto def = v.getDefaultFoodbankFromDB();
  ASSERT_TRUE(def);
  ASSERT_TRUE(def->has_value());
  EXPECT_EQ((*def)->ID, approved);

  ASSERT_TRUE(v.signupToFoodbankByID(other));
  EXPECT_FALSE(*v.BelongsToFB(other));  // a sign-up waits for approval
  world().membership(v.ID, other);
  def = v.getDefaultFoodbankFromDB();
  ASSERT_TRUE(def);
  EXPECT_FALSE(def->has_value());  // two approved food banks: no default
}

TEST_F(VolunteerDB, VolunteersInALiveGroupOfTheFoodbank) {
  int64_t fb = world().foodbank({.name = "Groups"});
  int64_t otherFb = world().foodbank({.name = "OtherGroups"});
  int64_t live = mustExec("INSERT INTO volunteerGroup (fbID, Name) VALUES (?, 'Drivers')", fb);
  int64_t gone = mustExec("INSERT INTO volunteerGroup (fbID, Name, deleted_at) VALUES (?, 'Old', NOW())", fb);
  int64_t active = world().volunteer({.userName = uniqueName("driver")}).id;
  int64_t inactive = world().volunteer({.userName = uniqueName("retired")}).id;
  mustExec("UPDATE volunteer SET isActive = 0 WHERE id = ?", inactive);
  // Both volunteers join both groups, so a missing volunteer can only be explained by isActive,
  // deleted_at or the food bank id.
  for (int64_t g : {live, gone}) {
    // The INSERT names no columns, so the values must follow the table's column order: volunteer
    // first, then group.
    for (int64_t v : {active, inactive}) mustExec("INSERT INTO volunteer_volunteerGroup VALUES (?, ?)", v, g);
  }
  auto in = accounts::getVolunteersInGroup(live, fb);
  ASSERT_TRUE(in);
  ASSERT_EQ(in->size(), 1u);
  EXPECT_EQ(in->front().ID, active);
  EXPECT_EQ(in->front().FirstName, "First");
  EXPECT_TRUE(accounts::getVolunteersInGroup(gone, fb)->empty());
  // The group must belong to the given food bank; a mismatch gives an empty list, not an error.
  EXPECT_TRUE(accounts::getVolunteersInGroup(live, otherFb)->empty());
}

TEST_F(VolunteerDB, DeactivateLeavesEveryFoodbankAndAuditsIt) {
  int64_t a = world().foodbank({.name = "A"});
  int64_t b = world().foodbank({.name = "B"});
  auto v = newVolunteer("leaver");
  ASSERT_TRUE(v.insertIntoDB());
  world().membership(v.ID, a);
  world().membership(v.ID, b);
  ASSERT_TRUE(v.deactivate("10.0.0.9"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ?", v.ID), 0);
  EXPECT_EQ(count("SELECT isActive FROM volunteer WHERE id = ?", v.ID), 0);
  // The volunteer's id appears twice in the message because the volunteer is both the one acting
  // and the one removed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE actionType = 'DELETE' AND volunteerID = ? AND ipAddress = "
                  "'10.0.0.9' AND message = CONCAT('Volunteer ', ?, ' deleted volunteer ', ?, ' from food bank ', ?)",
                  v.ID, v.ID, v.ID, a),
            1);

  // A removal that fails makes the deactivation fail, and nothing of it stays. (A membership is one
  // row per volunteer and food bank, so the database is made to refuse the delete.)
  auto w = newVolunteer("twice");
  ASSERT_TRUE(w.insertIntoDB());
  world().membership(w.ID, a);
  world().membership(w.ID, b);
  // Only the removal from b is refused, so the one from a may already have run when the failure
  // comes. Two remaining rows then show that it was rolled back, along with the active flag and
  // the audit entries.
  world().refuseMembershipRemoval(w.ID, b);
  auto st = w.deactivate("");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("membership removal refused"), std::string::npos) << st.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ?", w.ID), 2);
  EXPECT_EQ(count("SELECT isActive FROM volunteer WHERE id = ?", w.ID), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE volunteerID = ?", w.ID), 0);
}

}  // namespace
