#pragma once

namespace documents {

// Renews expired policy reviews and notifies each volunteer once per food bank.
void RenewExpiredPolicyReviews();

}  // namespace documents
