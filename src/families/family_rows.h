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
base::Result<std::vector<Family>> readFamilies(database::querier& q, std::string_view sql, const database::Args& args);

}  // namespace families
