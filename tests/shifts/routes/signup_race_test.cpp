// Ten volunteers at once for the last place of a shift, through two server processes on one
// database: exactly one gets it, the others hear that the shift is full.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shifts/routes/shifts_fixture.h"
#include "support/server_process.h"

namespace {

using namespace shiftstest;

class SignupRaceE2E : public fixture::WorldTest<"e2e_shift_race", fixture::Server::suite> {
 protected:
  static void SetUpTestSuite() {
    world().startServer();
    if (!world().schema().empty()) second_ = std::make_unique<testsupport::ServerProcess>(world().serverOptions());
  }
  static void TearDownTestSuite() {
    second_.reset();
    WorldTest::TearDownTestSuite();
  }
  static inline std::unique_ptr<testsupport::ServerProcess> second_;
};

TEST_F(SignupRaceE2E, OnlyOneOfTenGetsTheLastPlace) {
  ASSERT_TRUE(second_ && second_->ready());
  ShiftWorld shifts(world(), world().port());
  const int64_t fb = shifts.foodbank();
  const int64_t start = (std::time(nullptr) / 86400 + 5) * 86400;
  const int64_t s = shifts.shift(fb, start, start + 7200, 3, "Last place");
  shifts.signup(s, shifts.member(fb, {}).id);
  shifts.anonymousSignup(s, shifts.anonymous(fb));
  std::vector<Person> people;
  for (int i = 0; i < 10; ++i) people.push_back(shifts.member(fb, {kSignup}));

  std::vector<std::future<Answer>> answers;
  for (size_t i = 0; i < people.size(); ++i) {
    const uint16_t target = i % 2 == 0 ? world().port() : second_->publicPort();
    answers.push_back(std::async(std::launch::async, [&, i, target] {
      ShiftWorld on(world(), target);
      return on.call("GET", fmt::format("/api/shifts/{}/signup?shiftID={}", fb, s), people[i].session);
    }));
  }
  int accepted = 0, full = 0;
  for (auto& f : answers) {
    const Answer a = f.get();
    if (a.status == 202) ++accepted;
    if (a.status == 409 && a.parsed() == json({{"error", "This shift is already full."}})) ++full;
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(full, 9);
  EXPECT_EQ(shifts.signups(s), 3) << "never more sign-ups than max_vol";
}

}  // namespace
