#include "donations/jobs.h"

namespace donations {

// The sweep arrives with the donations subsystem.
void sweepDonationReceipts(std::string_view) {}

}  // namespace donations
