#pragma once
// The family column list and its row reader, shared by this subsystem's storage files.
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "families/family.h"

namespace families {

// The 20 columns every read of a whole household selects, in order.
extern const std::string kFamilyColumnList;
// The list with each column prefixed by the table alias.
std::string familyColumns(std::string_view alias);
base::Status scanFamily(database::rowScanner& row, Family& f);
// The 9 member columns (alias m) of every whole-member read, and their row reader: a date of birth
// as YYYY-MM-DD, a deletion time as RFC 3339 UTC.
inline constexpr std::string_view kMemberColumnList =
    "m.id, m.FirstName, m.last_name_override, m.FamilyID, m.emailAlerts, m.email, m.external_id, m.date_of_birth, "
    "m.deleted_at";
base::Status scanMember(database::rowScanner& row, Member& m);
base::Result<std::vector<Family>> readFamilies(database::querier& q, std::string_view sql, const database::Args& args);

}  // namespace families
