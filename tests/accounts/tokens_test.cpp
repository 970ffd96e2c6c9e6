// Token rows on the real database: digests stored, the sliding session expiry under its 12-hour
// cap (on the settable clock), e-mail tokens, remember-me renewal and invalidation.
#include <atomic>

#include "accounts/records/tokens.h"
#include "accounts/records/volunteer.h"
#include "support/fixture.h"
#include "support/sql.h"
#include "support/unique_name.h"
#include "base/clock.h"

namespace {

using namespace std::chrono_literals;
using testsupport::count;
using testsupport::mustExec;

using testsupport::uniqueName;

class Tokens : public fixture::WorldTest<"accounts"> {
 protected:
  void TearDown() override { base::SetOffsetForTest(0s); }

  accounts::Volunteer volunteer() {
    accounts::Volunteer v;
    v.ID = world().volunteer({.userName = uniqueName("tok")}).id;
    EXPECT_TRUE(v.refreshFromDB());
    return v;
  }
  // A session made now; the clock is then moved by the tests.
  std::string session(accounts::Volunteer& v) {
    auto value = v.CreateSessionToken("198.51.100.1");
    EXPECT_TRUE(value) << value.error().message;
    return value.value_or("");
  }
  static base::Result<std::pair<accounts::Volunteer, accounts::Extended>> extend(const std::string& value) {
    return accounts::VerifyTokenAndExtend(value, accounts::tokenKindSession, accounts::kSessionIdleWindow,
                                          accounts::kSessionAbsoluteCap);
  }
};

TEST_F(Tokens, OnlyTheDigestIsStoredAndTheValueFindsItsRow) {
  auto t = accounts::CreateNewToken("", base::Now() + 1h, {});
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_EQ(t->Token->size(), 36u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tokens WHERE token = ?", *t->Token), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tokens WHERE token = ? AND id = ?", accounts::tokenDigest(*t->Token), t->ID),
            1);
  EXPECT_EQ(accounts::tokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto found = accounts::getTokenFromDBViaValue(*t->Token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, t->ID);
  EXPECT_FALSE(found->MaxExpire);
}

TEST_F(Tokens, SessionSlidesInFiveMinuteStepsAndExpiresAfterItsExpiry) {
  auto v = volunteer();
  const std::string value = session(v);
  struct Step {
    std::chrono::minutes at;  // since the last write
    bool written;
  };
  // 4 minutes after a write: nothing written; 6 minutes: written.
  for (Step s : {Step{4min, false}, Step{6min, true}, Step{1min, false}, Step{6min, true}}) {
    base::SetOffsetForTest(base::OffsetForTest() + s.at);
    auto r = extend(value);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->first.ID, v.ID);
    EXPECT_EQ(r->second.written, s.written) << s.at.count();
    EXPECT_FALSE(r->second.err);
    if (!s.written) base::SetOffsetForTest(base::OffsetForTest() - s.at);  // measure from the last write
  }
  auto row = accounts::getTokenFromDBViaValue(value);
  ASSERT_TRUE(row);
  // One millisecond past the stored expiry is refused before the owner is looked up.
  base::SetOffsetForTest(base::OffsetForTest() + (row->ExpireTime() - base::Now()) + 1ms);
  auto late = extend(value);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), accounts::errTokenExpired);
}

TEST_F(Tokens, SteadyUseEndsTwelveHoursAfterLogin) {
  auto v = volunteer();
  const std::string value = session(v);
  for (int i = 1; i < 12 * 3; ++i) {
    base::SetOffsetForTest(i * 20min);
    ASSERT_TRUE(extend(value)) << "refused after " << i * 20 << " minutes";
  }
  base::SetOffsetForTest(12h + 1ms);
  auto r = extend(value);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), accounts::errTokenExpired);
  // A new login gives the same row a new value and a new cap; the old value is unknown.
  accounts::Volunteer again = v;
  again.SessionToken.reset();
  const std::string second = session(again);
  EXPECT_EQ(again.SessionTokenID, v.SessionTokenID);
  EXPECT_TRUE(extend(second));
  auto old = extend(value);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), database::ErrNoRows);
}

TEST_F(Tokens, RowWithoutCapGetsOneAtItsFirstVerification) {
  auto v = volunteer();
  auto t = accounts::CreateNewToken("", base::Now() + 45min, {});
  ASSERT_TRUE(t);
  v.SessionTokenID = t->ID;
  ASSERT_TRUE(v.saveUpdatesToDB());
  // Twelve hours after the verification, read off the clock while it runs.
  const int64_t from = base::NowUnixMilli();
  auto r = extend(*t->Token);
  const int64_t to = base::NowUnixMilli();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->second.written);
  auto row = accounts::getTokenFromDBViaID(t->ID);
  ASSERT_TRUE(row && row->MaxExpire);
  EXPECT_GE(*row->MaxExpire, from + 12 * 3600 * 1000 - 1000);
  EXPECT_LE(*row->MaxExpire, to + 12 * 3600 * 1000 + 1000);
}

TEST_F(Tokens, EmailTokensAndKinds) {
  auto v = volunteer();
  auto [t, st] = accounts::CreateEmailVerificationToken(v, base::Now() + 15min);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(v.EmailTokenID, t.ID);
  auto owner = accounts::VerifyToken(*t.Token, accounts::tokenKindEmail);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->ID, v.ID);
  // Presented as a session, no volunteer holds it as one.
  auto asSession = accounts::VerifyToken(*t.Token, accounts::tokenKindSession);
  ASSERT_FALSE(asSession);
  EXPECT_EQ(asSession.error(), database::ErrNoRows);
  auto kind3 = accounts::VerifyToken(*t.Token, 3);
  ASSERT_FALSE(kind3);
  EXPECT_EQ(kind3.error().message, "unknown token kind 3");
  // A newer e-mail token replaces it.
  auto [newer, st2] = accounts::CreateEmailVerificationToken(v, base::Now() + 10min);
  ASSERT_TRUE(st2);
  EXPECT_FALSE(accounts::VerifyToken(*t.Token, accounts::tokenKindEmail));
  // Consumed once; a second time or past its expiry it is refused.
  EXPECT_EQ(accounts::consumeToken_DB(*newer.Token), base::Result<bool>(true));
  EXPECT_EQ(accounts::consumeToken_DB(*newer.Token), base::Result<bool>(false));
  auto [third, st3] = accounts::CreateEmailVerificationToken(v, base::Now() + 10min);
  ASSERT_TRUE(st3);
  base::SetOffsetForTest(11min);
  EXPECT_EQ(accounts::consumeToken_DB(*third.Token), base::Result<bool>(false));
}

TEST_F(Tokens, RememberMeIsRenewedOnceTheShortestPeriodHasPassed) {
  auto v = volunteer();
  const int64_t fb = world().foodbank({.name = uniqueName("Remember")});
  const int64_t group = mustExec(
      "INSERT INTO permissionGroups (foodbankID, name, description, mfaSettings, mfaRememberDays) "
      "VALUES (?, 'MFA', '', 1, 30)",
      fb);
  world().membership(v.ID, fb, {.group = group});
  auto first = v.CreateMFARememberMeToken();
  ASSERT_TRUE(first) << first.error().message;
  // The value is handed out again while it is valid.
  base::SetOffsetForTest(24h * 10);
  EXPECT_EQ(v.CreateMFARememberMeToken(), first);
  // Lowered to 7 days, a 10-day-old value is renewed.
  mustExec("UPDATE permissionGroups SET mfaRememberDays = 7 WHERE id = ?", group);
  auto renewed = v.CreateMFARememberMeToken();
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
  // Cleared, it is renewed at once.
  ASSERT_TRUE(accounts::InvalidateMFARememberMe(v));
  auto after = v.CreateMFARememberMeToken();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *renewed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tokens WHERE id = ?", *v.MFARememberMeTokenID), 1);
}

TEST_F(Tokens, LogoutAndDeactivationEndTheSession) {
  auto v = volunteer();
  std::string value = session(v);
  ASSERT_TRUE(accounts::InvalidateSession(v));
  auto r = extend(value);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), database::ErrNoRows);

  accounts::Volunteer fresh = v;
  fresh.SessionToken.reset();
  value = session(fresh);
  ASSERT_TRUE(fresh.CreateMFARememberMeToken());
  ASSERT_TRUE(extend(value));
  ASSERT_TRUE(fresh.deactivate("198.51.100.1"));
  EXPECT_FALSE(extend(value));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tokens WHERE id IN (?, ?) AND token IS NULL AND expire = 0",
                  *fresh.SessionTokenID, *fresh.MFARememberMeTokenID),
            2);
}

}  // namespace
