#pragma once
#include <string>
#include <vector>

namespace partners {

// Sends one partner status e-mail by SMTP; every failure is logged and dropped. Start-up installs
// it as sendCommunityPartnerStatusEmailWithDetails.
void deliverCommunityPartnerStatusEmail(const std::string& to, const std::string& foodbankName,
                                        const std::string& heading, const std::string& message,
                                        const std::vector<std::string>& details);

}  // namespace partners
