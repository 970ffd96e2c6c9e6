// Templated e-mails. Until the e-mail transport arrives the send is recorded in the outbox, like
// the account e-mails, under the template's name.
#include "core/production.h"
#include "core/redis.h"
#include "messaging/emails.h"

namespace messaging {

base::Status SendEmailTemplateJSON(const std::string& /*recipientName: the outbox keeps the address only*/,
                                   const std::string& recipientAddress,
                                   const std::string& templateName, const nlohmann::json& data) {
  OutboxEmail e{recipientAddress, templateName, data};
  try {
    // The template data travels as JSON text; text that cannot be encoded fails the send here.
    (void)data.dump();
  } catch (const std::exception& ex) {
    return base::Fail(ex.what(), "json");
  }
  // The record holds link tokens in the clear: a production instance keeps it out of Redis.
  if (core::ec2RunningInProd()) return {};
  return core::RedisAddElementToList(kEmailOutboxKey, e, /*front=*/true, 200);
}

}  // namespace messaging
