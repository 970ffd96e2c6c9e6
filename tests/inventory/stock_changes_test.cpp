// Several lines' stock changes written together: the same items' counts and the same log rows, in
// line order with each line's own new total, as changing and logging each line in turn.
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include <unistd.h>

#include "database/database.h"
#include "inventory/inventory.h"
#include "support/fixture.h"

namespace stock_changes_test {
namespace {

fixture::World& world() { return fixture::World::shared("inventory_stock_changes"); }

// One log row as compared: the item's position in its set, change, new total, volunteer, type and
// reference.
using LogRow = std::tuple<size_t, int64_t, int64_t, int64_t, std::string, std::optional<int64_t>>;

struct Written {
  std::vector<LogRow> log;
  std::vector<int64_t> counts;
  bool failed = false;
  bool noRows = false;
  std::string error;
};

constexpr int64_t kStart[] = {50, 7, 0, 1000};

// Everything here goes through the process's pool, on whichever world's schema it serves: the
// code under test names no schema.
std::vector<int64_t> freshItems(int64_t fb) {
  std::vector<int64_t> ids;
  auto db = database::GetDB(false);
  EXPECT_TRUE(db);
  if (!db) return ids;
  for (int64_t count : kStart) {
    auto r = (*db)->Exec("INSERT INTO items (fbID, name, currentInventory, autoTrackInventory) VALUES (?, 'Stock', ?, 1)",
                         fb, count);
    EXPECT_TRUE(r) << r.error().message;
    ids.push_back(r ? r->lastInsertId : 0);
  }
  return ids;
}

int64_t countOf(int64_t itemID) {
  auto db = database::GetDB(false);
  int64_t n = -1;
  if (db) {
    EXPECT_TRUE((*db)->QueryRow("SELECT currentInventory FROM items WHERE id = ?", itemID).Scan(n));
  }
  return n;
}

// Lines name items by position; a position past the set is an item that does not exist.
int64_t itemAt(const std::vector<int64_t>& ids, size_t at) { return at < ids.size() ? ids[at] : ids.back() + 100000; }

Written readBack(int64_t fb, const std::vector<int64_t>& ids, int64_t ref) {
  Written w;
  auto db = database::GetDB(false);
  EXPECT_TRUE(db);
  if (!db) return w;
  std::map<int64_t, size_t> pos;
  for (size_t i = 0; i < ids.size(); ++i) pos[ids[i]] = i;
  auto rows = (*db)->Query(
      "SELECT item_id, change_amount, new_total, volunteer_id, transaction_type, reference_id "
      "FROM inventory_transactions WHERE foodbank_id = ? AND reference_id = ? ORDER BY id",
      fb, ref);
  EXPECT_TRUE(rows);
  while (rows && rows->Next()) {
    int64_t item = 0, change = 0, total = 0, vol = 0;
    std::string type;
    std::optional<int64_t> reference;
    EXPECT_TRUE(rows->Scan(item, change, total, vol, type, reference));
    w.log.emplace_back(pos.at(item), change, total, vol, type, reference);
  }
  for (int64_t id : ids) {
    w.counts.push_back(countOf(id));
  }
  return w;
}

// The lines written on fresh items in one committed transaction (rolled back on failure), line by
// line or together.
Written write(const std::vector<std::pair<size_t, int64_t>>& lines, bool together, int64_t ref) {
  // A food bank id of this test's own: the log rows are told apart by it and the reference.
  static int64_t nextFB = 880000000 + (static_cast<int64_t>(::getpid()) % 100000) * 100;
  const int64_t fb = nextFB++;
  const auto ids = freshItems(fb);
  const int64_t volunteer = 31;
  auto tx = database::GetTx();
  EXPECT_TRUE(tx);
  base::Status st;
  if (together) {
    std::vector<inventory::StockChange> changes;
    for (const auto& [at, delta] : lines) changes.push_back({.itemID = itemAt(ids, at), .delta = delta});
    st = inventory::changeItemsInventoryLogged_DB(*tx, fb, changes, volunteer, "Checkout", {.referenceID = ref});
  } else {
    for (const auto& [at, delta] : lines) {
      st = inventory::changeItemInventory_DB(itemAt(ids, at), delta, *tx);
      if (!st) break;
      st = inventory::logInventoryTransactionAtCount_DB(*tx, fb, itemAt(ids, at), delta, volunteer, "Checkout",
                                                        {.referenceID = ref});
      if (!st) break;
    }
  }
  Written w;
  if (st) {
    EXPECT_TRUE(tx->Commit());
  } else {
    (void)tx->Rollback();
  }
  w = readBack(fb, ids, ref);
  w.failed = !st;
  w.noRows = !st && st.error().Is(database::ErrNoRows.kind);
  if (!st) w.error = st.error().message;
  return w;
}

std::vector<std::pair<size_t, int64_t>> manyLines(size_t n) {
  std::vector<std::pair<size_t, int64_t>> out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(i % 4, -static_cast<int64_t>(i % 3));
  return out;
}

TEST(StockChanges, TogetherWritesWhatLineByLineWrites) {
  auto& w = world();
  if (!w.skipReason().empty()) GTEST_SKIP() << w.skipReason();
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, int64_t>> lines;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"one line", {{0, -3}}},
      {"lines out of id order", {{3, -1}, {0, -2}, {1, -4}}},
      {"an item on several lines", {{1, -2}, {0, -1}, {1, -3}, {2, -1}, {1, -1}}},
      {"a count taken below zero", {{2, -5}, {2, -1}}},
      {"zero and positive quantities", {{0, 0}, {3, 4}, {0, -6}}},
      {"a missing item after others", {{0, -1}, {9, -1}, {1, -1}}},
      {"more lines than one statement holds", manyLines(450)},
  };
  int64_t ref = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Written byLine = write(c.lines, /*together=*/false, ref++);
    const Written together = write(c.lines, /*together=*/true, ref++);
    EXPECT_EQ(together.failed, byLine.failed) << together.error << " / " << byLine.error;
    EXPECT_EQ(together.noRows, byLine.noRows);
    EXPECT_EQ(together.counts, byLine.counts);
    ASSERT_EQ(together.log.size(), byLine.log.size());
    for (size_t i = 0; i < byLine.log.size(); ++i) {
      // The reference differs between the two writes by construction.
      auto a = byLine.log[i], b = together.log[i];
      std::get<5>(a).reset();
      std::get<5>(b).reset();
      EXPECT_EQ(b, a) << "row " << i;
    }
  }
}

TEST(StockChanges, EachRowCarriesItsLinesTotalAndTheReference) {
  auto& w = world();
  if (!w.skipReason().empty()) GTEST_SKIP() << w.skipReason();
  const Written got = write({{1, -2}, {0, -1}, {1, -3}}, /*together=*/true, 777);
  ASSERT_FALSE(got.failed) << got.error;
  const std::vector<LogRow> want{{1, -2, 5, 31, "Checkout", 777}, {0, -1, 49, 31, "Checkout", 777},
                                 {1, -3, 2, 31, "Checkout", 777}};
  EXPECT_EQ(got.log, want);
  EXPECT_EQ(got.counts, (std::vector<int64_t>{49, 2, 0, 1000}));
}

}  // namespace
}  // namespace stock_changes_test
