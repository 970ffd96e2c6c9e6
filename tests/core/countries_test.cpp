// Countries and provinces against a fresh schema.
#include "core/countries.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "support/recording_writer.h"
#include "support/schema.h"

namespace {

// Ids of this file's rows; other tests of this binary share the schema.
constexpr int64_t kCanada = 14501, kClosed = 14502, kEmpty = 14503;
// Ontario and Quebec belong to kCanada and kClosedProvince to kClosed; kEmpty has no province.
constexpr int64_t kOntario = 14511, kQuebec = 14512, kClosedProvince = 14513;

// Puts a fixed set of countries and provinces into the database once for the suite. The tests read
// these rows and don't change them, so they can run in any order. A failure while preparing
// doesn't fail the tests: its text goes into skipReason_, and SetUp then skips each test with it.
class CountriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto schema = testsupport::FreshSchema("core_ref");
    if (!schema) {
      skipReason_ = schema.error().message;
      return;
    }
    auto db = database::GetDB(false);
    if (!db) {
      skipReason_ = db.error().message;
      return;
    }
    // A failed statement is recorded and the next ones still run. A later failure replaces the
    // recorded text, while a success doesn't clear it.
    auto exec = [&](std::string_view sql, auto... args) {
      auto r = (*db)->Exec(sql, args...);
      if (!r) skipReason_ = r.error().message;
    };
    // Clears rows with these ids before they are inserted again.
    exec("DELETE FROM countries WHERE id IN (?, ?, ?)", kCanada, kClosed, kEmpty);
    exec("DELETE FROM province WHERE id IN (?, ?, ?)", kOntario, kQuebec, kClosedProvince);
    // The last value of each triple is customersAllowed: 1 for Canada and Emptyland, 0 for
    // Closedland.
    exec("INSERT INTO countries (id, name, customersAllowed) VALUES (?, ?, ?), (?, ?, ?), (?, ?, ?)", kCanada,
         "Canada", 1, kClosed, "Closedland", 0, kEmpty, "Emptyland", 1);
    exec("INSERT INTO province (id, name, country_id) VALUES (?, ?, ?), (?, ?, ?), (?, ?, ?)", kOntario, "Ontario",
         kCanada, kQuebec, "Quebec", kCanada, kClosedProvince, "Closed Province", kClosed);
  }
  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  }

  // This file's countries out of a full list.
  static std::vector<core::Country> ours(const std::vector<core::Country>& all) {
    // The input order is kept, so the indexes used by the caller also check the order of the full
    // list.
    std::vector<core::Country> out;
    for (const auto& c : all) {
      if (c.ID == kCanada || c.ID == kClosed || c.ID == kEmpty) out.push_back(c);
    }
    return out;
  }

  // Empty means that the rows are in place.
  static std::string skipReason_;
};
std::string CountriesTest::skipReason_;

TEST_F(CountriesTest, AllCountriesAreTheAllowedOnesWithTheirProvinces) {
  auto all = core::getAllCountries();
  ASSERT_TRUE(all) << all.error().message;
  auto mine = ours(*all);
  // Three countries were inserted, but kClosed doesn't allow customers and is left out, which
  // makes two.
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].ID, kCanada);
  EXPECT_EQ(mine[0].Name, "Canada");
  // The list leaves this flag unset although the stored value is 1; getCountryByID fills it in.
  EXPECT_FALSE(mine[0].CanHaveCustomers.has_value());
  ASSERT_EQ(mine[0].Provinces.size(), 2u);
  EXPECT_EQ(mine[0].Provinces[0].CountryID, kCanada);
  EXPECT_EQ(mine[1].ID, kEmpty);
  EXPECT_TRUE(mine[1].Provinces.empty());
}

TEST_F(CountriesTest, JSONKeepsKeyOrderAndLeavesOutEmptyParts) {
  core::Country c{.Name = "Canada", .ID = 3, .Provinces = {{.Name = "Ontario", .ID = 7, .CountryID = 3}}};
  EXPECT_EQ(nlohmann::ordered_json(c).dump(),
            R"({"name":"Canada","id":3,"provinces":[{"name":"Ontario","id":7,"country_id":3}]})");
  // A flag set to false is still written: being set decides, not being true. The empty province
  // list leaves no key.
  core::Country bare{.Name = "X", .ID = 4, .CanHaveCustomers = false};
  EXPECT_EQ(nlohmann::ordered_json(bare).dump(), R"({"name":"X","id":4,"allow_customers":false})");
  core::Province p{.Name = "P", .ID = 9};
  EXPECT_EQ(nlohmann::ordered_json(p).dump(), R"({"name":"P","id":9})");
}

TEST_F(CountriesTest, RouteAnswersTheJSONList) {
  auto engine = http::Engine::New();
  auto w = std::make_shared<testsupport::RecordingWriter>();
  {
    // The block ends the context's life before the recorded answer is read.
    http::Context c(*engine, testsupport::MakeRequest("GET", "/api/countries"), w);
    core::getAllCountries_HTTP(c);
  }
  EXPECT_EQ(w->Status(), 200);
  auto body = nlohmann::ordered_json::parse(w->Body());
  ASSERT_TRUE(body.is_array());
  // The list may hold countries of other tests, so the rows are looked for by id and the length
  // isn't checked.
  bool sawCanada = false, sawEmpty = false;
  for (const auto& c : body) {
    EXPECT_NE(c["id"], kClosed);
    if (c["id"] == kCanada) {
      sawCanada = true;
      EXPECT_EQ(c["provinces"].size(), 2u);
      EXPECT_FALSE(c.contains("allow_customers"));
    }
    if (c["id"] == kEmpty) {
      sawEmpty = true;
      // A country without provinces has no such key, rather than an empty array.
      EXPECT_FALSE(c.contains("provinces"));
    }
  }
  EXPECT_TRUE(sawCanada);
  EXPECT_TRUE(sawEmpty);
  // Lookups by key can't show the order of the keys, so the raw text is searched.
  EXPECT_TRUE(w->Body().find(R"({"name":"Canada","id":14501,"provinces":[)") != std::string::npos) << w->Body();
}

TEST_F(CountriesTest, CountryByIDSetsCanHaveCustomersAndLoadsNoProvinces) {
  // A lookup by id also finds a country that the full list leaves out.
  auto c = core::getCountryByID(kClosed);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Name, "Closedland");
  // An unset optional doesn't equal false, so this also proves that the flag was set.
  EXPECT_EQ(c->CanHaveCustomers, false);
  EXPECT_TRUE(c->Provinces.empty());
  auto open = core::getCountryByID(kCanada);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->CanHaveCustomers, true);
  // 14599 is not among the inserted ids. The error is matched by kind, not by its text.
  auto none = core::getCountryByID(14599);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(database::ErrNoRows.kind));
}

TEST_F(CountriesTest, VerifyAcceptsAProvinceOfTheCountry) {
  auto r = core::verifyFoodbankCountryAndProvince(kCanada, kQuebec);
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(r.countryName, "Canada");
  EXPECT_EQ(r.provinceName, "Quebec");
}

TEST_F(CountriesTest, VerifyRefusesAProvinceOfAnotherCountry) {
  auto r = core::verifyFoodbankCountryAndProvince(kCanada, kClosedProvince);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error(), core::ErrProvinceDoesNotBelongToCountry);
  EXPECT_EQ(r.status.error().message, "the selected province does not belong to the selected country");
  // The country exists and is allowed here, yet its name isn't handed out: a refusal leaves both
  // names empty.
  EXPECT_EQ(r.countryName, "");
  EXPECT_EQ(r.provinceName, "");
}

// The province does belong to this country, so the refusal can come only from the country being
// closed.
TEST_F(CountriesTest, VerifyRefusesAClosedCountryEvenWithItsOwnProvince) {
  auto r = core::verifyFoodbankCountryAndProvince(kClosed, kClosedProvince);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error(), core::ErrCountryNotSupported);
  EXPECT_EQ(r.status.error().message, "this country is not supported");
  EXPECT_EQ(r.countryName, "");
}

TEST_F(CountriesTest, VerifyUnknownCountryGivesNoRows) {
  // The province exists, so the missing country alone causes the error, which keeps the database's
  // kind.
  auto r = core::verifyFoodbankCountryAndProvince(14599, kOntario);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(database::ErrNoRows.kind));
  EXPECT_EQ(r.countryName, "");
  EXPECT_EQ(r.provinceName, "");
}

}  // namespace
