#include "documents/jobs.h"

namespace documents {

// Policy reviews arrive with the documents subsystem.
void RenewExpiredPolicyReviews() {}

}  // namespace documents
