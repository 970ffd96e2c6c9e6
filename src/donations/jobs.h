#pragma once
#include <string_view>

namespace donations {

// Sends the due donation-receipt e-mails of every food bank with opted-in donors.
void sweepDonationReceipts(std::string_view trigger);

}  // namespace donations
