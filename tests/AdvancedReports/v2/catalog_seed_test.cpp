/*
 * Checks the list of report entries that AdvancedReportsV2::catalogSeed() returns, and the two
 * functions that adapt an entry's settings schema to one food bank. The list is turned into JSON
 * and compared with a copy in the source tree, so a change of the list fails until the copy is
 * rewritten through the environment variable. The other tests pin the length, the first and last
 * entries and some details of single entries, which they reach by index, so the order of the list
 * matters to them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "AdvancedReports/v2/reports_v2.h"

namespace {

const std::string kSeedCopy = std::string(FB_SOURCE_DIR) + "/tests/AdvancedReports/v2/catalog_seed.json";

// The seed list as the checked-in copy writes it: one object per entry, in seed order.
nlohmann::ordered_json seedAsJSON() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : AdvancedReportsV2::catalogSeed()) {
    // Flows is left out here, so a change of it does not show in the copy; ShapeOfTheList counts
    // it instead.
    out.push_back({{"query_key", e.QueryKey},
                   {"sub_type", e.SubType},
                   {"category", e.Category},
                   {"sort_order", e.SortOrder},
                   {"name", e.Name},
                   {"description", e.Description},
                   {"default_properties", nlohmann::ordered_json::parse(e.DefaultProperties)},
                   {"config_schema", nlohmann::ordered_json::parse(e.ConfigSchema)}});
  }
  return out;
}

TEST(CatalogSeed, MatchesTheCheckedInCopy) {
  const auto seed = seedAsJSON();
  // FB_WRITE_CATALOG_SEED=1 rewrites the copy after a deliberate change of the list.
  if (const char* w = std::getenv("FB_WRITE_CATALOG_SEED"); w != nullptr && std::string(w) == "1") {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back below.
    std::ofstream(kSeedCopy) << seed.dump(2) << "\n";
  }
  std::ifstream in(kSeedCopy);
  ASSERT_TRUE(in) << kSeedCopy;
  std::stringstream text;
  text << in.rdbuf();
  const auto copy = nlohmann::ordered_json::parse(text.str());
  ASSERT_EQ(copy.size(), 50u);
  for (size_t i = 0; i < copy.size(); ++i) {
    // ordered_json compares objects with their key order, so reordered settings in a schema fail
    // too, while spacing in the stored text does not matter.
    EXPECT_EQ(seed[i], copy[i]) << "entry " << i + 1 << " " << copy[i]["query_key"];
  }
}

TEST(CatalogSeed, ShapeOfTheList) {
  const auto& seed = AdvancedReportsV2::catalogSeed();
  ASSERT_EQ(seed.size(), 50u);
  EXPECT_EQ(seed.front().QueryKey, "donations-by-month-bar");
  EXPECT_EQ(seed.back().QueryKey, "appointments-no-show-table");
  int flowing = 0;
  for (const auto& e : seed) {
    flowing += e.Flows ? 1 : 0;
    auto schema = nlohmann::ordered_json::parse(e.ConfigSchema);
    EXPECT_EQ(schema["type"], "object") << e.QueryKey;
    EXPECT_TRUE(schema["properties"].is_object()) << e.QueryKey;
  }
  EXPECT_EQ(flowing, 1);
  // Settings keep their declared order in the stored schema.
  auto orders = nlohmann::ordered_json::parse(seed[41].ConfigSchema)["properties"];
  EXPECT_EQ(orders.begin().key(), "columns");
  EXPECT_EQ(seed[41].DefaultProperties,
            R"({"columns":["datetime","family_last_name","member_name","points_spent","item_count","wait_time","shopping_time"],"sort":"date_desc"})");
}

TEST(CatalogSchemas, AdaptedPerFoodBankWithSortedKeys) {
  const auto& seed = AdvancedReportsV2::catalogSeed();
  // The type IDs stay in the order given, 7 before 3, while the label keys are sorted as text, 3
  // before 7.
  auto appt = AdvancedReportsV2::appointmentSchemaWithTypeIDs(seed[42].ConfigSchema, {{7, "Pantry"}, {3, "Intake"}});
  ASSERT_TRUE(appt);
  EXPECT_EQ(*appt,
            R"({"properties":{"source":{"enum":["client","guest","walk_in","staff"],"title":"Booked by",)"
            R"("type":"string","ui:clearable":true,"ui:labels":{"client":"Client","guest":"Guest","staff":"Staff",)"
            R"("walk_in":"Walk-in"}},"type_id":{"enum":[7,3],"title":"Appointment type","type":"integer",)"
            R"("ui:clearable":true,"ui:labels":{"3":"Intake","7":"Pantry"}}},"type":"object"})");
  // A schema without a type_id setting stays as stored.
  EXPECT_EQ(*AdvancedReportsV2::appointmentSchemaWithTypeIDs(seed[0].ConfigSchema, {{7, "Pantry"}}),
            seed[0].ConfigSchema);
  EXPECT_FALSE(AdvancedReportsV2::appointmentSchemaWithTypeIDs("not json", {{7, "Pantry"}}));

  const auto& compliance = seed[40];
  ASSERT_EQ(compliance.QueryKey, "compliance-metrics-summary-table");
  auto added = AdvancedReportsV2::complianceSchemaWithMetricKeys(
      compliance.ConfigSchema, {{"bags_returned", "Bags returned"}, {"weight_kg", "My weight"}});
  ASSERT_TRUE(added);
  auto mk = nlohmann::json::parse(*added)["properties"]["metric_key"];
  // weight_kg is in the stored schema already: it is not listed twice and keeps its stored label
  // instead of "My weight", while bags_returned is new and goes to the end.
  EXPECT_EQ(mk["enum"], nlohmann::json::parse(R"(["","item_count","weight_kg","bags_returned"])"));
  EXPECT_EQ(mk["ui:labels"]["weight_kg"], "Weight (kg) (see Outbound Transfers)");
  EXPECT_EQ(mk["ui:labels"]["bags_returned"], "Bags returned");
  EXPECT_EQ(*AdvancedReportsV2::complianceSchemaWithMetricKeys(compliance.ConfigSchema, {}), compliance.ConfigSchema);
}

}  // namespace
