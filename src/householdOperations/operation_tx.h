#pragma once
// The start every household operation shares: its environment, read before and outside its
// transaction, and the transaction itself.
#include <cstdint>
#include <string>
#include <vector>

#include "database/database.h"
#include "householdOperations/familyOperations.h"

namespace householdOperations {

struct familyOperationTx {
  familyOpEnv env;
  database::Tx tx;
};

// A commit (not a dry run) locks the households' rows first, in ascending id, so that what its
// preview reads and the balances it stores cannot miss a checkout committed meanwhile.
base::Result<familyOperationTx> beginOperation(const logging::Context& ctx, int64_t fbID, bool dryRun,
                                               const std::vector<int64_t>& familyIDs);

// " warnings=[CODE,CODE];" in the order raised, or empty without warnings.
std::string warningsFragment(const OperationSummary& s);

}  // namespace householdOperations
