// The audit writer against the real MariaDB.
#include "support/fixture.h"
#include "support/sql.h"
#include "auditLog/audit_log.h"
#include "base/clock.h"

namespace {

using testsupport::count;

// Writes rows through the audit writer and reads them back with plain SQL from the auditLog table.
// The cases cover which arguments end up as NULL, how entity references are stored, and whether a
// row shares the fate of a transaction that is passed in. The read-back queries find their row by
// its message, so each message text has to stay distinct. The last test touches no table and looks
// only at the list of action type names.
class AuditLog : public fixture::WorldTest<"accounts"> {};

TEST_F(AuditLog, RowColumnsAndNulls) {
  using namespace std::chrono_literals;
  // With the clock an hour ahead, a row stamped from the unshifted time would lie 3600 seconds
  // below want and fail the check.
  base::SetOffsetForTest(3600s);
  int64_t want = base::NowUnix();
  ASSERT_TRUE(auditLog::RecordAction("system pass", "CART_CLEANUP", 0, 0, "", nullptr));
  base::SetOffsetForTest(0s);
  std::optional<int64_t> vol, fb;
  std::optional<std::string> ip, refs;
  int64_t at = 0;
  std::string action;
  ASSERT_TRUE(testsupport::mainDB()
                  ->QueryRow("SELECT volunteerID, foodbankID, ipAddress, entityRefs, unixTime, actionType FROM "
                             "auditLog WHERE message = 'system pass'")
                  .Scan(vol, fb, ip, refs, at, action));
  // The zero ids, the empty address and the absent references are stored as NULL, not as 0 or
  // empty text.
  EXPECT_EQ(vol, std::nullopt);
  EXPECT_EQ(fb, std::nullopt);
  EXPECT_EQ(ip, std::nullopt);
  EXPECT_EQ(refs, std::nullopt);
  EXPECT_GE(at, want);
  EXPECT_LE(at, want + 5);
  EXPECT_EQ(action, "CART_CLEANUP");

  // The list comes back as given, neither sorted nor freed of duplicates: 9, 3, 9, then the shift.
  auto ordered = auditLog::RefsForIDs("member", {9, 3, 9});
  ordered.push_back({"shift", 1});
  ASSERT_TRUE(auditLog::RecordActionWithRefs("with refs", "MOVE_MEMBER", 4, 5, "192.0.2.1", nullptr, ordered));
  ASSERT_TRUE(testsupport::mainDB()
                  ->QueryRow("SELECT volunteerID, foodbankID, ipAddress, entityRefs FROM auditLog WHERE message = ?",
                             "with refs")
                  .Scan(vol, fb, ip, refs));
  EXPECT_EQ(vol, 4);
  EXPECT_EQ(fb, 5);
  EXPECT_EQ(ip, "192.0.2.1");
  EXPECT_EQ(refs, R"([{"type":"member","id":9},{"type":"member","id":3},{"type":"member","id":9},)"
                  R"({"type":"shift","id":1}])");
  EXPECT_TRUE(auditLog::RefsForIDs("family", {}).empty());
}

TEST_F(AuditLog, InsideTheCallersTransaction) {
  for (bool commit : {false, true}) {
    auto tx = database::GetTx();
    ASSERT_TRUE(tx);
    std::string msg = commit ? "kept with the change" : "gone with the change";
    ASSERT_TRUE(auditLog::RecordAction(msg, "UPDATE", 1, 2, "", &*tx));
    EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE message = ?", msg), 0);  // not committed yet
    ASSERT_TRUE(commit ? tx->Commit() : tx->Rollback());
    EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE message = ?", msg), commit ? 1 : 0);
  }
}

TEST(AuditActions, AllActionTypesIsAFreshCopy) {
  auto names = auditLog::AllActionTypes();
  // A new action type changes this count here and below, and the first or last name too if it
  // sorts to an end.
  ASSERT_EQ(names.size(), 89u);
  EXPECT_EQ(names.front(), "ANONYMOUS_VOLUNTEER_CREATE");
  EXPECT_EQ(names.back(), "VOLUNTEER_SHIFT_UNASSIGN");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  names.clear();
  EXPECT_EQ(auditLog::AllActionTypes().size(), 89u);
}

}  // namespace
