#pragma once
// The double opt-in of anonymous volunteers' addresses: tokens, the daily limit on consent e-mails,
// refusing addresses that unsubscribed from the food bank before, confirmation by the link, and the
// one-click unsubscribe.
#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "observability/logging/logging.h"
#include "shifts/anonymousVolunteer.h"

namespace http {
class Context;
}

namespace shifts {

inline constexpr std::chrono::hours anonConsentTokenTTL{24 * 30};
inline constexpr int64_t anonConsentResendLimit = 3;
inline constexpr std::chrono::hours anonConsentResendTTL{24};

inline const base::Error ErrAddressUnsubscribed{"this email address has unsubscribed from this food bank's emails",
                                                "anonvol.unsubscribed"};

struct ConsentConfirmResult {
  std::string Status;  // confirmed, already_confirmed, expired, invalid
  std::string FoodbankName;
};
void to_json(nlohmann::ordered_json& j, const ConsentConfirmResult& r);

std::string newConsentToken();

struct ResendAllowance {
  bool allowed = false;
  int64_t remaining = 0;
};
// Counts one consent e-mail; the error when the counter could not be read.
base::Result<ResendAllowance> checkConsentResendAllowed(int64_t anonID);

// State 1 and a new token with an address, else state 0 and no token. Writes nothing.
std::string startConsentFlowForNewRecord(AnonymousVolunteer& a);
std::string startConsentFlowForEmailChange(AnonymousVolunteer& a);
base::Status sendConsentRequest(const AnonymousVolunteer& a, const std::string& token);
bool consentTokenExpired(const AnonymousVolunteer& a);
base::Result<ConsentConfirmResult> confirmConsentByToken(const logging::Context& ctx, const std::string& token);
base::Result<bool> unsubscribeByToken(const logging::Context& ctx, const std::string& token);
std::string unsubscribeURL(const std::string& token);

void confirmAnonymousVolunteerConsent_HTTP(http::Context& c);
void unsubscribeRedirect_HTTP(http::Context& c);
void unsubscribeAnonymousVolunteer_HTTP(http::Context& c);

}  // namespace shifts
