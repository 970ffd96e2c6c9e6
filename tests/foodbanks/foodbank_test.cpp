// The food-bank reads and the food-bank steps of the tenant chain against the real MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/redis.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/routes/routes.h"
#include "http/http.h"
#include "support/recording_writer.h"
#include "support/schema.h"
#include "support/sql.h"

namespace {

using testsupport::mainDB;
using testsupport::mustExec;

// Returns the id of the new row. Only the name and the active flag vary; the fixed address and
// coordinates are what the record tests expect to read back.
int64_t addFoodbank(std::string_view name, int active = 1) {
  return mustExec("INSERT INTO foodbank (Name, Address, City, PostalCode, email, lat, lng, active) "
                  "VALUES (?, '1 Main St', 'Town', 'A1A 1A1', 'fb@example.org', 45.5, -75.25, ?)",
                  name, active);
}

int64_t addVolunteer() {
  // Counts up across all tests of the process, giving fbtest1, fbtest2 and so on, so that no two
  // volunteers share a username or email.
  static std::atomic<int> n{0};
  std::string user = fmt::format("fbtest{}", ++n);
  return mustExec("INSERT INTO volunteer (username, email, isActive) VALUES (?, ?, 1)", user, user + "@example.org");
}

// The flags are independent columns, so a test can also build mixed states such as approved and
// still pending.
void addMembership(int64_t volunteerID, int64_t fbID, int aproved, int pending, int isAdmin = 0) {
  mustExec("INSERT INTO volunteer_foodbanks (volunteerID, foodbankID, aproved, pending, isAdmin) VALUES (?, ?, ?, ?, ?)",
           volunteerID, fbID, aproved, pending, isAdmin);
}

int64_t adminFlag(int64_t volunteerID, int64_t fbID) {
  // Starts at a value that is neither flag state, so a membership that was not read does not look
  // like a 0 or a 1.
  int64_t v = -1;
  EXPECT_TRUE(mainDB()
                  ->QueryRow("SELECT isAdmin FROM volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ?",
                             volunteerID, fbID)
                  .Scan(v));
  return v;
}

class FoodbankDB : public testing::Test {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("foodbanks");
    // Without a schema the test is skipped rather than failed, and its body does not run.
    if (!schema) GTEST_SKIP() << schema.error().message;
    ASSERT_NE(mainDB(), nullptr);
    // Cached copies are keyed by id on a Redis that other schemas' tests share.
    static const bool raised = [] {
      // The static initialiser runs this once per process, not once per test. The counter starts
      // between 100000000 and 899999999, which makes it unlikely that a new id meets a copy cached
      // under the same id by another schema's test.
      mustExec(fmt::format("ALTER TABLE foodbank AUTO_INCREMENT = {}", 100000000 + std::random_device{}() % 800000000));
      return true;
    }();
    (void)raised;
  }
};

TEST_F(FoodbankDB, ReadsTheFullRecord) {
  int64_t id = addFoodbank("Central");
  // The unit is stored with blanks and in lower case, and is expected below as "LBS": reading the
  // record trims it and puts it in upper case.
  mustExec("UPDATE foodbank SET receipt_default_weight_unit = ' lbs ', receipt_charity_number = 'CH-1' WHERE id = ?", id);
  (void)core::RedisDeleteKeys({foodbanks::foodbankCacheKey(id)});
  auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), id);
  ASSERT_TRUE(fb) << fb.error().message;
  // An ordered_json object compares its keys in order, so this fixes the sequence of the fields as
  // well as their values. A field added to the record's JSON has to be added here at the same
  // place.
  EXPECT_EQ(nlohmann::ordered_json(*fb), (nlohmann::ordered_json{{"id", id},
                                                  {"name", "Central"},
                                                  {"address", "1 Main St"},
                                                  {"city", "Town"},
                                                  {"postalCode", "A1A 1A1"},
                                                  {"phone", nullptr},
                                                  {"email", "fb@example.org"},
                                                  {"lat", 45.5},
                                                  {"lng", -75.25},
                                                  {"active", true},
                                                  {"reset_mode", 0},
                                                  {"reset_interval_days", 30},
                                                  {"kg_per_meal", 0.544},
                                                  {"use_tiered_points", false},
                                                  {"ml_opt_in", false},
                                                  {"require_member_dob", false},
                                                  {"inventory_mode", "SIMPLE"},
                                                  {"receipt_send_hour", 9},
                                                  {"receipt_reply_to", nullptr},
                                                  {"receipt_footer_text", nullptr},
                                                  {"receipt_signatory_name", nullptr},
                                                  {"receipt_signatory_title", nullptr},
                                                  {"receipt_default_weight_unit", "LBS"},
                                                  {"low_stock_digest_hour", 8}}));
  // The charity number is missing from the JSON above although the row holds one; it can be read
  // only through the member.
  EXPECT_EQ(fb->ReceiptCharityNumber, "CH-1");
  // The cached copy equals the record but for what JSON never carries.
  auto cached = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), id);
  ASSERT_TRUE(cached);
  EXPECT_EQ(nlohmann::ordered_json(*cached), nlohmann::ordered_json(*fb));
  // Being empty here shows that the second read was answered from the cached copy, as the row
  // still holds CH-1. Code that needs this field cannot count on a record that came through the
  // cache.
  EXPECT_FALSE(cached->ReceiptCharityNumber);
  for (int i = 0; i < 2; ++i) {  // misses are not cached
    auto missing = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), id + 1000);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), database::ErrNoRows);
  }
}

TEST_F(FoodbankDB, AllFoodbanksOrOnlyActiveOnes) {
  int64_t active = addFoodbank("Open");
  int64_t closed = addFoodbank("Closed", 0);
  // The schema may hold rows of other tests, so the lists are searched for this test's own ids
  // instead of being compared whole.
  auto has = [](const std::vector<foodbanks::FoodBank>& banks, int64_t id) {
    return std::any_of(banks.begin(), banks.end(), [&](const auto& fb) { return fb.ID == id; });
  };
  auto all = foodbanks::getAllFoodbanks_DB(false);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_TRUE(has(*all, active));
  EXPECT_TRUE(has(*all, closed));
  auto open = foodbanks::getAllFoodbanks_DB(true);
  ASSERT_TRUE(open) << open.error().message;
  EXPECT_TRUE(has(*open, active));
  EXPECT_FALSE(has(*open, closed));
}

TEST_F(FoodbankDB, UpdateAdminStatusOwnTransactionOrTheCallers) {
  int64_t fb = addFoodbank("Admins");
  int64_t vol = addVolunteer();
  addMembership(vol, fb, 1, 0, 1);

  // With no transaction given, the change is already in effect when the call returns: the flag
  // goes from 1 to 0.
  ASSERT_TRUE(foodbanks::updateVolunteerAdminStatus(vol, fb, 0, nullptr));
  EXPECT_EQ(adminFlag(vol, fb), 0);

  {
    auto tx = database::GetTx();
    ASSERT_TRUE(tx);
    // The update succeeds inside the transaction but must not commit it. The rollback that follows
    // has to take the 1 away again.
    ASSERT_TRUE(foodbanks::updateVolunteerAdminStatus(vol, fb, 1, &*tx));
    ASSERT_TRUE(tx->Rollback());  // the caller's transaction decides
  }
  // Still the 0 from the first call. Had the update committed by itself or used another
  // connection, this would read 1.
  EXPECT_EQ(adminFlag(vol, fb), 0);
  {
    auto tx = database::GetTx();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(foodbanks::updateVolunteerAdminStatus(vol, fb, 1, &*tx));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(adminFlag(vol, fb), 1);
}

// Serves one GET through the steps; the last step answers 200 "passed" with what the request holds.
testsupport::Answer serveThrough(std::string_view route, std::string_view target, http::HandlersChain steps,
                                 std::optional<int64_t> fbID = std::nullopt) {
  auto engine = http::Engine::New();
  http::HandlersChain chain;
  // Plays the part of an earlier step that has already settled the food bank. Without an id
  // nothing is set, so any id in the answer must come from the steps under test.
  chain.push_back([fbID](http::Context& c) {
    if (fbID) c.Set("foodbankID", *fbID);
  });
  for (auto& s : steps) chain.push_back(std::move(s));
  chain.push_back([](http::Context& c) {
    // The fallback of -1 makes a missing id in the log context visible in the answer.
    c.JSON(200, nlohmann::ordered_json{{"foodbankID", foodbanks::getFBIDFromRequest(c)},
                               {"logFoodbankID", logging::foodbankIDFromContext(c.Ctx()).value_or(-1)}});
  });
  engine->Handle("GET", route, std::move(chain));
  return testsupport::ServeAnswer(*engine, "GET", std::string(target));
}

TEST_F(FoodbankDB, VerifyFBIDExists) {
  int64_t fb = addFoodbank("Exists");
  struct Case {
    std::string id;
    int status;
  };
  // Text that is not wholly a number is refused with 400, and "12x" shows that leading digits are
  // not enough. "-1" does parse, so it gets as far as the look-up and fails there with 404, like
  // the unused id.
  const Case cases[] = {{"abc", 400}, {"12x", 400}, {std::to_string(fb + 1000), 404},
                        {"-1", 404},  {std::to_string(fb), 200}};
  for (const auto& c : cases) {
    auto a = serveThrough("/api/foodbank/:fbID", "/api/foodbank/" + c.id, {foodbanks::VerifyFBIDExists_HTTP});
    EXPECT_EQ(a.status, c.status) << c.id;
    if (c.status != 200) {
      // The last step always writes a JSON body, so an empty one shows that the refusal stopped
      // the chain before it.
      EXPECT_EQ(a.body, "") << c.id;
      continue;
    }
    // The id is in the request values and in the request's log context.
    EXPECT_EQ(nlohmann::ordered_json::parse(a.body), (nlohmann::ordered_json{{"foodbankID", fb}, {"logFoodbankID", fb}}));
  }
}

TEST_F(FoodbankDB, VerifyTargetVolunteerBelongsToFB) {
  int64_t fb = addFoodbank("Targets");
  int64_t other = addFoodbank("Elsewhere");
  int64_t member = addVolunteer(), pending = addVolunteer(), unapproved = addVolunteer(), outsider = addVolunteer();
  // The four volunteers differ in one respect each from the member who passes: still pending, not
  // approved, or approved at another food bank only. The second shows that an approved flag does
  // not outweigh a pending one.
  addMembership(member, fb, 1, 0);
  addMembership(pending, fb, 1, 1);
  addMembership(unapproved, fb, 0, 0);
  addMembership(outsider, other, 1, 0);
  struct Case {
    std::string target;
    int status;
  };
  // Every refusal is a 400, whether the volunteer is unknown, belongs elsewhere or is not a
  // number, so the status does not tell these cases apart.
  const Case cases[] = {{std::to_string(member), 200},     {std::to_string(pending), 400},
                        {std::to_string(unapproved), 400}, {std::to_string(outsider), 400},
                        {std::to_string(member + 1000), 400}, {"x", 400}};
  for (const auto& c : cases) {
    // The path names only the volunteer; the food bank to check against is the one seeded as fb.
    auto a = serveThrough("/t/:volunteerID", "/t/" + c.target, {foodbanks::VerifyTargetVolunteerBelongsToFB_HTTP}, fb);
    EXPECT_EQ(a.status, c.status) << c.target;
    if (c.status != 200) {
      EXPECT_EQ(a.body, "") << c.target;
    }
  }
}

TEST_F(FoodbankDB, GetFoodbankByIDAnswersTheRecordOr500) {
  int64_t fb = addFoodbank("Record");
  auto engine = http::Engine::New();
  // Sets the id without checking that the food bank exists, so the handler itself meets an id with
  // no row. std::stoll throws on text that is not a number, hence only numeric targets are sent
  // here.
  engine->Handle("GET", "/fb/:id", {[](http::Context& c) {
                                      auto id = c.Param("id");
                                      c.Set("foodbankID", static_cast<int64_t>(std::stoll(id)));
                                    },
                                    foodbanks::handleGetFoodbankByID_HTTP});
  auto ok = testsupport::ServeAnswer(*engine, "GET", fmt::format("/fb/{}", fb));
  ASSERT_EQ(ok.status, 200);
  auto body = nlohmann::ordered_json::parse(ok.body);
  EXPECT_EQ(body["id"], fb);
  EXPECT_EQ(body["name"], "Record");
  // The record is itself the body, not wrapped in an object with a status.
  EXPECT_FALSE(body.contains("status"));

  // An id without a row counts as a server error at this point in the chain: 500 with an empty
  // body, where VerifyFBIDExists_HTTP answers 404.
  auto gone = testsupport::ServeAnswer(*engine, "GET", fmt::format("/fb/{}", fb + 1000));
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "");
}

}  // namespace
