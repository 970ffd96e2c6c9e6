#include "messaging/emails.h"

#include <mutex>

#include <fmt/format.h>

#include "accounts/login.h"
#include "accounts/volunteer.h"
#include "core/production.h"
#include "core/redis.h"
#include "core/server_url.h"
#include "foodbanks/foodbank.h"
#include "observability/logging/logging.h"

namespace messaging {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kOutboxLimit = 200;

struct Outbox {
  std::mutex mu;
  std::vector<OutboxEmail> sent;  // newest first
  EmailTokenIssuer issuer;
};

Outbox& outbox() {
  static Outbox o;
  return o;
}

// The one send function: records what would be delivered.
base::Status sendEmail(const std::string& recipient, std::string kind, nlohmann::json data) {
  OutboxEmail e{recipient, std::move(kind), std::move(data)};
  {
    std::lock_guard lock(outbox().mu);
    outbox().sent.insert(outbox().sent.begin(), e);
    if (outbox().sent.size() > static_cast<size_t>(kOutboxLimit)) outbox().sent.resize(kOutboxLimit);
  }
  // The record holds codes and link tokens in the clear: a production instance keeps it out of
  // Redis, where it would outlive the process and be readable by every instance.
  if (core::ec2RunningInProd()) return {};
  return core::RedisAddElementToList(kEmailOutboxKey, e, /*front=*/true, kOutboxLimit);
}

base::Result<std::string> issueToken(accounts::Volunteer& v, base::TimePoint expire) {
  EmailTokenIssuer issuer;
  {
    std::lock_guard lock(outbox().mu);
    issuer = outbox().issuer;
  }
  if (!issuer) return base::Fail("no e-mail token issuer installed");
  return issuer(v, expire);
}

std::string linkWithToken(std::string_view path, const std::string& token) {
  return fmt::format("{}/{}?emailToken={}", core::ServerURL(), path, token);
}

}  // namespace

void to_json(nlohmann::json& j, const OutboxEmail& e) {
  j = nlohmann::json{{"recipient", e.recipient}, {"kind", e.kind}, {"data", e.data}};
}
void from_json(const nlohmann::json& j, OutboxEmail& e) {
  e.recipient = j.value("recipient", std::string{});
  e.kind = j.value("kind", std::string{});
  e.data = j.value("data", nlohmann::json::object());
}

void SetEmailTokenIssuer(EmailTokenIssuer issuer) {
  std::lock_guard lock(outbox().mu);
  outbox().issuer = std::move(issuer);
}

base::Status sendVerificationEmailForVolunteer(accounts::Volunteer& v) {
  auto token = issueToken(v, base::Now() + 15min);
  if (!token) return base::Fail(token.error());
  return sendEmail(v.Email, "activation", {{"activationURL", linkWithToken("api/activate", *token)}});
}

void sendForgotPasswordEmail(accounts::Volunteer& v) {
  auto token = issueToken(v, base::Now() + 10min);
  if (!token) {
    FB_PLAIN("Error creating password reset token. Error {}", token.error().message);
    return;
  }
  if (auto st = sendEmail(v.Email, "forgotPassword", {{"resetURL", linkWithToken("fb/new_password", *token)}}); !st) {
    FB_PLAIN("Error sending password reset email. Error {}", st.error().message);
  }
}

void sendForgetUsernameEmail(const accounts::Volunteer& v) {
  if (auto st = sendEmail(v.Email, "forgotUsername", {{"username", v.UserName}}); !st) {
    FB_PLAIN("Error sending forgotten username email. Error {}", st.error().message);
  }
}

void SendMFACode(const accounts::Volunteer& v, const accounts::MFADetails& details) {
  if (auto st = sendEmail(v.Email, "mfaCode", {{"emailCode", details.EmailMFACode}}); !st) {
    FB_PLAIN("Error sending MFA code email. Error {}", st.error().message);
  }
}

std::vector<OutboxEmail> RecordedEmailsForTest() {
  std::lock_guard lock(outbox().mu);
  return outbox().sent;
}

void ClearRecordedEmailsForTest() {
  std::lock_guard lock(outbox().mu);
  outbox().sent.clear();
}

base::Status sendFoodbankCreatedEmail(const foodbanks::FoodBank& fb, const accounts::Volunteer& admin) {
  return sendEmail(admin.Email, "foodbankCreated",
                   {{"FoodbankName", fb.Name}, {"AdminName", fmt::format("{} {}", admin.FirstName, admin.LastName)}});
}

}  // namespace messaging
