// Ten volunteers at once for the last place of a shift, through two server processes on one
// database: exactly one gets it, the others hear that the shift is full. Sixteen volunteers joining
// and leaving the same two shifts for a while: every answer is one the route gives on purpose, and
// each ends on the shifts its last answers said.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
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

// A leave's single DELETE and the sign-ups' inserts into the same shift's rows meet in deadlocks; the
// statement that loses one is run again rather than answered with a 500.
TEST_F(SignupRaceE2E, SixteenVolunteersJoiningAndLeavingTwoShiftsGetNoServerError) {
  ASSERT_TRUE(second_ && second_->ready());
  ShiftWorld shifts(world(), world().port());
  const int64_t fb = shifts.foodbank();
  const int64_t start = (std::time(nullptr) / 86400 + 6) * 86400;
  const int64_t shiftIDs[2] = {shifts.shift(fb, start, start + 7200, 100, "Morning"),
                               shifts.shift(fb, start + 10800, start + 18000, 100, "Evening")};
  std::vector<Person> people;
  for (int i = 0; i < 16; ++i) people.push_back(shifts.member(fb, {kSignup, kViewShifts}));

  struct Outcome {
    std::map<int, int> statuses;  // status -> answers
    bool on[2] = {false, false};  // what the last answer for each shift said
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::vector<std::future<Outcome>> running;
  for (size_t i = 0; i < people.size(); ++i) {
    const uint16_t target = i % 2 == 0 ? world().port() : second_->publicPort();
    running.push_back(std::async(std::launch::async, [&, i, target] {
      ShiftWorld on(world(), target);
      Outcome out;
      for (size_t turn = i; std::chrono::steady_clock::now() < until; ++turn) {
        const size_t k = turn % 2;
        const int64_t s = shiftIDs[k];
        if (!out.on[k]) {
          const Answer a = on.call("GET", fmt::format("/api/shifts/{}/signup?shiftID={}", fb, s), people[i].session);
          ++out.statuses[a.status];
          if (a.status == 202 || a.status == 208) out.on[k] = true;
        } else {
          const Answer a = on.call("DELETE", fmt::format("/api/{}/shifts/{}", fb, s), people[i].session);
          ++out.statuses[a.status];
          if (a.status == 202 || a.status == 200) out.on[k] = false;
        }
      }
      return out;
    }));
  }
  std::map<int, int> statuses;
  std::vector<Outcome> outcomes;
  for (auto& f : running) {
    outcomes.push_back(f.get());
    for (const auto& [status, n] : outcomes.back().statuses) statuses[status] += n;
  }
  std::string tally;
  for (const auto& [status, n] : statuses) tally += fmt::format(" {}x{}", status, n);
  for (const auto& [status, n] : statuses) {
    EXPECT_TRUE(status == 200 || status == 202 || status == 208) << "answers:" << tally;
  }
  for (size_t i = 0; i < people.size(); ++i) {
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(shifts.onShift(shiftIDs[k], people[i].id), outcomes[i].on[k]) << "volunteer " << i << ", shift " << k;
    }
  }
}

}  // namespace
