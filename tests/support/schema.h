#pragma once
// A fresh database per test binary.
#include <string>
#include <string_view>

#include "base/error.h"

namespace testsupport {

// Creates the database fbtest_<name>_<pid> on the server named by OSTREVAN_DB_URL/_USER/_PASS,
// applies every db/schema/*.sql in name order, and points OSTREVAN_DB_SCHEMA, OSTREVAN_READ_DB_*
// and REPORT_DB_* at it (same server and user). The database is dropped when the process exits.
// Calling it again with the same name returns the same database.
//
// The error, when the server settings are absent or the server cannot be used, is meant as the
// reason for GTEST_SKIP():
//   auto schema = testsupport::FreshSchema("carts");
//   if (!schema) GTEST_SKIP() << schema.error().message;
base::Result<std::string> FreshSchema(std::string_view name);

// Makes an empty database fbtest_<name>_<pid> of the test's own on the same server, dropped when
// the process exits, without pointing any setting at it (for a test that applies the schema to a
// database of its own). The same name gives the same database.
base::Result<std::string> EmptySchema(std::string_view name);

// Applies every db/schema/*.sql in name order to the existing database `schema`, on a connection of
// its own, as an upgrade of a database in place does: each file as one text of statements that the
// server splits. `session`, when given, runs on that connection first (an applier's own settings).
base::Status ApplySchema(std::string_view schema, std::string_view session = {});

// Drops another database of the test's own when the process exits, with the fresh databases (on a
// connection of its own that waits as long as the server takes: a loaded server may take longer to
// drop a database than the pools wait for an answer). False when no fresh database was made.
bool DropAtExit(std::string_view schema);

}  // namespace testsupport
