// The receipt settings routes.
#include <date/tz.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auditLog/audit_log.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "donations/routes/routes.h"
#include "donations/send_time.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "messaging/email_transport.h"
#include "observability/logging/logging.h"

namespace donations {

namespace {

// An unset value becomes JSON null, while a stored empty string stays an empty string, so the
// client can tell them apart.
nlohmann::ordered_json optionalText(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// Shared by the read and the update, so both answer in the same shape. A failed zone lookup or
// donor count is only a warning: the settings still go out, with an empty zone name or a count of
// 0.
nlohmann::ordered_json buildReceiptSettingsResponse(http::Context& c, foodbanks::FoodBank& fb) {
  std::string zoneName;
  if (auto zone = fb.GetTimezone(); zone) {
    // The lookup can succeed and still hold a null zone, so the pointer is tested before its name
    // is read.
    zoneName = *zone != nullptr ? std::string((*zone)->name()) : "";
  } else {
    logging::Warn(c.Ctx(), "Could not resolve foodbank timezone for receipt settings", "error", zone.error());
  }
  int64_t donors = 0;
  if (auto n = countReceiptEnabledDonors_DB(fb.ID); n) {
    donors = *n;
  } else {
    logging::Warn(c.Ctx(), "Could not count receipt-enabled donors", "error", n.error());
  }
  // "timezone" is the stored text, while the send-time example is rendered from the zone that
  // actually resolved. Likewise "receiptReplyTo" is the stored value, null when unset, and
  // "effectiveReplyTo" is what ReplyToOrFallback makes of it.
  return nlohmann::ordered_json{
      {"receiptSendHour", fb.ReceiptSendHour},
      {"receiptReplyTo", optionalText(fb.ReceiptReplyTo)},
      {"receiptFooterText", optionalText(fb.ReceiptFooterText)},
      {"receiptSignatoryName", optionalText(fb.ReceiptSignatoryName)},
      {"receiptSignatoryTitle", optionalText(fb.ReceiptSignatoryTitle)},
      {"receiptDefaultWeightUnit", fb.ReceiptDefaultWeightUnit},
      {"timezone", fb.TimeZone},
      {"sendTimeExample", renderSendTimeExample(static_cast<int>(fb.ReceiptSendHour), zoneName)},
      {"receiptsEnabledDonorCount", donors},
      {"sesConfigured", messaging::IsUsingAmazonSES()},
      {"effectiveReplyTo", ReplyToOrFallback(fb)},
  };
}

}  // namespace

void getDonationReceiptSettings_HTTP(http::Context& c) {
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), core::RequestFoodbankID(c));
  if (!fb) return core::AbortLogged(c, 500, "Error loading foodbank for receipt settings", "error", fb.error());
  c.JSON(200, buildReceiptSettingsResponse(c, *fb));
}

// The foodbank is loaded before the body is bound because both the validation and the change list
// work against its current settings.
void updateDonationReceiptSettings_HTTP(http::Context& c) {
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), core::RequestFoodbankID(c));
  if (!fb) return core::AbortLogged(c, 500, "Error loading foodbank for receipt settings", "error", fb.error());
  auto req = c.BindJSON<donationReceiptSettingsRequest>();
  if (!req) return core::AbortLogged(c, 400, "Error binding receipt settings json", "error", req.error());
  auto s = validateReceiptSettings(*req, *fb);
  if (!s) return respondWithFieldError(c, s.error());
  // Compares the new settings with the copy loaded above. Using a copy read after the write would
  // leave no differences to report.
  auto changes = describeReceiptSettingsChanges(*fb, *s);
  if (auto st = updateDonationReceiptSettings_DB(fb->ID, *s); !st) {
    return core::AbortLogged(c, 500, "Error updating receipt settings", "error", st.error());
  }
  // The settings are written either way; only the audit entry depends on a real change. Several
  // changes are joined into one entry as "first; second".
  if (!changes.empty()) {
    // The update is already stored at this point, so an audit failure is logged and doesn't fail
    // the request.
    if (auto st = auditLog::RecordActionWithRefs(
            fmt::format("Updated donation receipt settings: {}", fmt::join(changes, "; ")),
            "DONATION_RECEIPT_SETTINGS_UPDATE", requestVolunteerIDOrZero(c), fb->ID, c.ClientIP(), nullptr, {});
        !st) {
      logging::Error(c.Ctx(), "Failed to record receipt settings audit entry", "error", st.error());
    }
  }
  // fb still holds the old values, so the answer is built from a fresh read. If that read fails
  // the client gets a 500 although the update was stored.
  auto fresh = foodbanks::getFoodbankFromDBByID(c.Ctx(), fb->ID);
  if (!fresh) {
    return core::AbortLogged(c, 500, "Error reloading foodbank after receipt settings update", "error", fresh.error());
  }
  c.JSON(200, buildReceiptSettingsResponse(c, *fresh));
}

}  // namespace donations
