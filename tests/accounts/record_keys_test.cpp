// Key order of records whose optional keys sit between others: the answer keeps each key in its
// declared place whether the optional ones are present or left out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/permission_templates.h"
#include "accounts/records/permissions.h"
#include "documents/reviews.h"

namespace {

// Relies on ordered_json: items() walks the keys in the order they were inserted, so the result is
// the order in which the record's serializer wrote them. The plain json type would sort them by
// name and hide a misplaced key.
std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

using Keys = std::vector<std::string>;

TEST(RecordKeys, OptionalKeysKeepTheirPlace) {
  const accounts::PermissionCategory flagged{"k", "n", "d", "flag", {{3, accounts::CategoryAccess::Write}}};
  // An empty flag string is what leaves featureFlag out; the empty member list still gives a
  // members key.
  const accounts::PermissionCategory plain{"k", "n", "d", "", {}};
  const accounts::PermissionGroupTemplate tmplFlagged{"t", "n", "d", 2, "flag", {{3, 1}}};
  const accounts::PermissionGroupTemplate tmplPlain{"t", "n", "d", 2, "", {}};
  const accounts::FoodbankPermissionTemplate linked{tmplFlagged, true, 9, 1, true};
  // The two booleans get their keys whatever they hold: the bare record in the table sets nothing
  // and still shows review_required and overdue, while the document, the volunteer and both times
  // drop out.
  documents::DocumentReviewDetails full{.DocumentID = 1,
                                        .Document = nlohmann::ordered_json::object(),
                                        .VolunteerID = 2,
                                        .Volunteer = {{"id", 2}},
                                        .ReviewTime = 3,
                                        .ReviewRequired = true,
                                        .DueDate = 4,
                                        .OverDue = false};
  documents::DocumentReviewEmailRequest mail{.VolunteerID = 2, .Volunteer = nlohmann::ordered_json::object(),
                                             .FoodbankID = 5};

  struct Case {
    const char* name;
    // Holds the record already serialized: the converting constructor runs its to_json while the
    // table is built.
    nlohmann::ordered_json j;
    Keys keys;
  };
  const Case cases[] = {
      {"category with flag", flagged, {"key", "name", "desc", "featureFlag", "members"}},
      {"category", plain, {"key", "name", "desc", "members"}},
      {"template with flag", tmplFlagged, {"templateKey", "name", "description", "version", "featureFlag", "permissions"}},
      {"template", tmplPlain, {"templateKey", "name", "description", "version", "permissions"}},
      {"linked template",
       linked,
       {"templateKey", "name", "description", "version", "featureFlag", "permissions", "instantiated", "groupID",
        "groupTemplateVersion", "updateAvailable"}},
      {"review details",
       full,
       {"document_id", "document", "volunteer_id", "volunteer", "review_time", "review_required", "due_date", "overdue"}},
      {"bare review details", documents::DocumentReviewDetails{}, {"document_id", "volunteer_id", "review_required", "overdue"}},
      {"review e-mail", mail, {"volunteer_id", "volunteer", "foodbank_id", "foodbank", "review_requests"}},
  };
  // Comparing whole vectors catches a missing, an extra and a moved key alike. Only names are
  // judged, not values, and EXPECT lets the remaining cases run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(keysOf(c.j), c.keys) << c.name;
}

}  // namespace
