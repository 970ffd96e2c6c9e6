// The household sign-up code route through the real binary: the code and its format, the same code
// on a second request without a longer life, and each refusal of the chain in front of it.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include <fmt/format.h>

#include "clients/clients.h"
#include "core/redis.h"
#include "support/fixture.h"
#include "support/http_client.h"
#include "support/schema.h"
#include "support/server_process.h"

namespace {

using fixture::uniqueName;
using testsupport::ServerOptions;
using testsupport::ServerProcess;

constexpr int64_t kLookupFamily = 23;

class HouseholdTokenE2E : public fixture::WorldTest<"e2e_households", fixture::Server::suite> {
 protected:
  void TearDown() override {
    // Household ids are shared across test schemas on this Redis: leave no codes behind.
    auto redis = core::GetRedis();
    if (!redis) return;
    for (int64_t fam : families_) {
      auto code = clients::GetTokenForFamily(fam);
      if (code) (void)redis->Del({clients::signupTokenKey(*code)});
      (void)redis->Del({clients::familySignupTokenKey(fam)});
    }
  }

  // A household with an id of its own far from other runs' (its codes live in the shared Redis).
  int64_t addFamily(int64_t fb, bool onlineOrders) {
    const int64_t id = world().household(fb, {.onlineOrders = onlineOrders});
    families_.push_back(id);
    return id;
  }
  void setFlag(int64_t fb, int value) {
    world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'onlineOrdersEnabled', ?)", fb,
                 value);
  }
  // A signed-in member of the food banks, holding "Lookup Family" at each when granted.
  std::string staffAt(std::initializer_list<int64_t> fbs, bool granted = true) {
    const std::string user = uniqueName("hhstaff");
    const int64_t id =
        world().volunteer({.userName = user, .first = "Sam", .last = "Staff", .email = user + "@example.org"}).id;
    for (int64_t fb : fbs) {
      world().membership(id, fb);
      if (granted) world().grant(id, fb, {kLookupFamily});
    }
    return fixture::signIn(world().port(), user);
  }
  std::optional<testsupport::HttpResponse> token(int64_t fb, const std::string& famID, const std::string& session) {
    return world().client(session).tryCall("GET", fmt::format("/api/{}/family/{}/client/token", fb, famID));
  }

  std::vector<int64_t> families_;
};

// Four groups of five characters of the code alphabet, joined by "-".
bool hasCodeFormat(const std::string& code) {
  constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUXYZ23456789";
  if (code.size() != 23) return false;
  for (size_t i = 0; i < code.size(); ++i) {
    const bool dash = i % 6 == 5;
    if (dash ? code[i] != '-' : kAlphabet.find(code[i]) == std::string_view::npos) return false;
  }
  return true;
}

int64_t ttlOf(const std::string& key) {
  auto r = core::GetRedis()->Do({"TTL", key});
  return r ? r->integer : -100;
}

TEST_F(HouseholdTokenE2E, AnswersOneCodeUntilItExpires) {
  const int64_t fb = world().foodbank({.name = "Codes"});
  setFlag(fb, 1);
  const int64_t fam = addFamily(fb, true);
  const std::string session = staffAt({fb});
  ASSERT_FALSE(session.empty());

  auto first = token(fb, std::to_string(fam), session);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  EXPECT_TRUE(first->header("Content-Type").value_or("").starts_with("text/plain"));
  EXPECT_TRUE(hasCodeFormat(first->body)) << first->body;
  EXPECT_EQ(*clients::GetTokenForFamily(fam), first->body);

  // A second request within the code's life gives the same code and leaves its expiry alone.
  const std::string householdKey = clients::familySignupTokenKey(fam);
  const std::string codeKey = clients::signupTokenKey(first->body);
  ASSERT_TRUE(core::GetRedis()->Expire(householdKey, std::chrono::seconds(1000)));
  ASSERT_TRUE(core::GetRedis()->Expire(codeKey, std::chrono::seconds(1000)));
  auto second = token(fb, std::to_string(fam), session);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 200);
  EXPECT_EQ(second->body, first->body);
  EXPECT_LE(ttlOf(householdKey), 1000);
  EXPECT_LE(ttlOf(codeKey), 1000);

  // Once the household's code has gone, the next request makes another.
  ASSERT_TRUE(core::GetRedis()->Del({householdKey}));
  auto third = token(fb, std::to_string(fam), session);
  ASSERT_TRUE(third);
  ASSERT_EQ(third->status, 200);
  EXPECT_NE(third->body, first->body);
  EXPECT_TRUE(hasCodeFormat(third->body)) << third->body;
  (void)core::GetRedis()->Del({codeKey});
}

TEST_F(HouseholdTokenE2E, Refusals) {
  const int64_t fb = world().foodbank({.name = "Codes refused"});
  setFlag(fb, 1);
  const int64_t other = world().foodbank({.name = "Codes elsewhere"});
  setFlag(other, 1);
  const int64_t flagOff = world().foodbank({.name = "Codes flag off"});
  setFlag(flagOff, 0);
  const int64_t noFlag = world().foodbank({.name = "Codes no flag"});

  const int64_t fam = addFamily(fb, true);
  const int64_t offline = addFamily(fb, false);
  const int64_t othersFam = addFamily(other, true);
  const int64_t famFlagOff = addFamily(flagOff, true);
  const int64_t famNoFlag = addFamily(noFlag, true);

  const std::string staff = staffAt({fb, other, flagOff, noFlag});
  world().denyByDefault(fb, {kLookupFamily});
  const std::string unpermitted = staffAt({fb}, /*granted=*/false);
  ASSERT_FALSE(staff.empty());
  ASSERT_FALSE(unpermitted.empty());

  struct Case {
    const char* name;
    int64_t fb;
    std::string famID;
    const std::string& session;
    int status;
  };
  const Case cases[] = {
      {"without Lookup Family", fb, std::to_string(fam), unpermitted, 403},
      {"household id not a number", fb, "abc", staff, 400},
      {"another food bank's household", fb, std::to_string(othersFam), staff, 403},
      {"feature flag off", flagOff, std::to_string(famFlagOff), staff, 403},
      {"feature flag absent", noFlag, std::to_string(famNoFlag), staff, 403},
      {"household may not order online", fb, std::to_string(offline), staff, 403},
  };
  for (const auto& c : cases) {
    auto r = token(c.fb, c.famID, c.session);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
  }
  // No refused request left a code behind.
  for (int64_t f : {fam, offline, othersFam, famFlagOff, famNoFlag}) {
    auto code = clients::GetTokenForFamily(f);
    EXPECT_FALSE(code) << f;
  }
}

}  // namespace
