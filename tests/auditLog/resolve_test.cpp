// Resolution of references against the real MariaDB: a large export's ids exceed what one prepared
// statement may bind, and still resolve.
#include <gtest/gtest.h>

#include "auditLog/audit_log_read.h"
#include "support/schema.h"
#include "support/sql.h"

namespace {

TEST(AuditRefResolution, MoreIDsThanOneStatementMayBind) {
  auto schema = testsupport::FreshSchema("auditlog");
  if (!schema) GTEST_SKIP() << schema.error().message;
  const int64_t first = testsupport::mustExec("INSERT INTO items (name, fbID) VALUES ('Beans', 7)");
  const int64_t other = testsupport::mustExec("INSERT INTO items (name, fbID) VALUES ('Other bank', 8)");
  std::vector<auditLog::EntityRef> refs{{"item", first}};
  // 70000 unknown ids: more placeholders than a prepared statement holds (65535).
  for (int64_t i = 0; i < 70000; ++i) refs.push_back({"item", 1'000'000 + i});
  refs.push_back({"item", other});
  const int64_t last = testsupport::mustExec("INSERT INTO items (name, fbID) VALUES ('Rice', 7)");
  refs.push_back({"item", last});
  auto resolved = auditLog::resolveAuditRefs(7, refs);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->size(), 2u);
  EXPECT_EQ(resolved->at(auditLog::auditRefKey("item", first)).Name, "Beans");
  EXPECT_EQ(resolved->at(auditLog::auditRefKey("item", last)).Name, "Rice");
  EXPECT_FALSE(resolved->contains(auditLog::auditRefKey("item", other)));
}

}  // namespace
