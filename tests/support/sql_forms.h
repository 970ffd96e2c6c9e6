#pragma once
// The forms of SQL that MySQL 8.0.29 and later and MariaDB 10.11 do not both accept (or read
// alike), for the tests that hold db/schema/ and the server's own statements to what both take.
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The text of SQL without its comments, each run of white space one blank, quoted text kept. A
// MariaDB-only comment (/*M! ... */) goes with the comments: MySQL skips it. The body of a versioned
// comment (/*!NNNNN ... */) stays, since both servers run it.
std::string sqlStatementsText(std::string_view sql);

// What in `text` (comments removed, keywords in upper case) one of the two servers refuses or
// reads otherwise, each named; empty when nothing.
std::vector<std::string> unportableSQLForms(std::string_view text);

}  // namespace testsupport
