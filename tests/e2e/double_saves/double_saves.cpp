// The race every double-save case runs: a fresh record each round, its sends from 2 and from 8
// clients at once, every answer the lone save's, and stored children that one send alone leaves.
#include "e2e/double_saves/double_saves.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "database/rows.h"
#include "support/race.h"

namespace doublesaves {

std::string Context::api(std::string_view path) const { return fmt::format("/api/{}{}", tenant.fb, path); }

// Taken by value, so the caller's list keeps its order; {"Mo", "Ana"} gives "Ana,Mo", and an empty
// list gives "".
std::string sortedList(std::vector<std::string> items) {
  std::ranges::sort(items);
  return fmt::format("{}", fmt::join(items, ","));
}

std::string rowsText(const fixture::World& w, std::string_view sql, const database::Args& args) {
  auto db = database::GetDB(false);
  EXPECT_TRUE(db);
  // The failure texts match no case's outcome, so a failed read also fails the comparison in the
  // test instead of passing as an empty record.
  if (!db) return "<no database>";
  const std::string text = fmt::format(fmt::runtime(sql), fmt::arg("s", w.schema()));
  auto rows = (*db)->Query(text, args);
  EXPECT_TRUE(rows) << text << ": " << (rows ? "" : rows.error().message);
  if (!rows) return "<query failed>";
  std::vector<std::string> out;
  // Scans one column per row, so a query with several must join them itself with CONCAT. A NULL
  // becomes the text NULL.
  auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    std::optional<std::string> v;
    if (auto s = row.Scan(v); !s) return s;
    out.push_back(v.value_or("NULL"));
    return {};
  });
  EXPECT_TRUE(st) << text;
  return fmt::format("{}", fmt::join(out, ","));
}

namespace {

// Both shapes cost 40 requests a case: 2 x 20 and 8 x 5.
struct Shape {
  size_t clients;
  int rounds;
};
// Two clients are the double-click; eight find the interleavings two rarely meet.
constexpr Shape kShapes[] = {{2, 20}, {8, 5}};

TEST_P(DoubleSaves, EachRoundLeavesWhatOneSaveAloneLeaves) {
  const Case& c = GetParam();
  const fixture::World& w = world();
  // One tenant serves all rounds of a case, so a round must clear or avoid whatever earlier rounds
  // stored under its food bank.
  fixture::Tenant tenant = w.tenant({});
  // Every right, as the member who double-clicks holds whatever the save needs.
  w.exec("INSERT INTO `{s}`.permissions (permissionType, value, foodbankID, userID) "
         "SELECT id, 4, ?, ? FROM `{s}`.permissionTypes",
         tenant.fb, tenant.staff.id);
  ASSERT_FALSE(tenant.staff.session.empty());
  const Context ctx{w, tenant};
  for (const Shape& shape : kShapes) {
    for (int round = 0; round < shape.rounds; ++round) {
      SCOPED_TRACE(fmt::format("{} clients, round {}", shape.clients, round));
      Round r = c.round(ctx);
      // An empty list would make the modulo below divide by zero.
      ASSERT_FALSE(r.sends.empty());
      ASSERT_EQ(r.outcomes.size(), r.sends.size());
      ASSERT_TRUE(r.statuses.empty() || r.statuses.size() == r.sends.size());
      const auto answers = testsupport::atOnce(shape.clients, [&](size_t i) {
        // With two sends, even clients take the first and odd clients the second; with one, every
        // client sends the same body.
        const Send& s = r.sends[i % r.sends.size()];
        return w.client(tenant.staff).call(s.method, s.target, s.body);
      });
      for (size_t i = 0; i < answers.size(); ++i) {
        if (r.statuses.empty()) {
          EXPECT_EQ(answers[i].status, r.status) << "client " << i << ": " << answers[i].body;
          continue;
        }
        // Same index as the send above, since both lists have equal sizes.
        const std::vector<int>& allowed = r.statuses[i % r.statuses.size()];
        EXPECT_TRUE(std::ranges::find(allowed, answers[i].status) != allowed.end())
            << "client " << i << ": " << answers[i].status << " " << answers[i].body << "\nexpected one of: "
            << fmt::format("{}", fmt::join(allowed, ", "));
      }
      const std::string stored = r.stored();
      // Any send may win, but a mix fails: "Ana,Lu,Mo" is neither "Ana,Lu" nor "Ana,Mo".
      EXPECT_TRUE(std::ranges::find(r.outcomes, stored) != r.outcomes.end())
          << "stored: " << stored << "\none send alone leaves one of: " << fmt::format("{}", fmt::join(r.outcomes, " | "));
      // Ends the remaining rounds and shapes too, so the first failing round is the one reported.
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace doublesaves
