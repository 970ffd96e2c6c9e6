// The receipt settings of a food bank: validation with its limits, the change texts and storage.
#include <fmt/format.h>

#include "core/redis.h"
#include "core/request_params.h"
#include "database/database.h"
#include "donations/donations.h"
#include "foodbanks/foodbank.h"
#include "http/bind.h"

namespace donations {

// Reads a partial update. A send hour that is missing or null stays unset, which
// validateReceiptSettings takes as "keep the stored value".
void from_json(const nlohmann::ordered_json& j, donationReceiptSettingsRequest& r) {
  if (!j.is_object()) http::refuseBody("the body must be a JSON object");
  if (auto it = j.find("receiptSendHour"); it != j.end() && !it->is_null()) {
    r.ReceiptSendHour = http::intValue<int64_t>(*it, "receiptSendHour");
  }
  // Lengths are judged by the validation, which names the field; this only bounds the request.
  r.ReceiptReplyTo = http::optionalTextField(j, "receiptReplyTo", http::kTextColumn);
  r.ReceiptFooterText = http::optionalTextField(j, "receiptFooterText", http::kTextColumn);
  r.ReceiptSignatoryName = http::optionalTextField(j, "receiptSignatoryName", http::kTextColumn);
  r.ReceiptSignatoryTitle = http::optionalTextField(j, "receiptSignatoryTitle", http::kTextColumn);
  r.ReceiptDefaultWeightUnit = http::optionalTextField(j, "receiptDefaultWeightUnit", http::kTextColumn);
}

namespace {
// Turns a blank setting into nullopt, so clearing a field and leaving it empty end up the same: "
// Ann " becomes "Ann", and "   " becomes no value.
std::optional<std::string> trimmedSetting(const std::string& s) {
  auto t = core::trimSpace(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}
std::string settingOrNone(const std::optional<std::string>& s) { return s ? *s : "(none)"; }
}  // namespace

// The result has two layers: the outer one tells an error from success, and the inner one tells a
// text from a cleared field. A field that was not requested returns current unchanged, while one
// sent as blank comes back as nullopt and clears the setting.
std::expected<std::optional<std::string>, fieldError> validateSignatoryField(
    std::string_view field, const std::optional<std::string>& requested, const std::optional<std::string>& current) {
  if (!requested) return current;
  auto v = trimmedSetting(*requested);
  // The length is taken after trimming and in characters, so 255 letters "é" pass although they
  // fill 510 bytes.
  if (v && http::utf8Length(*v) > 255) {
    return std::unexpected(fieldError{std::string(field), fmt::format("must be {} characters or fewer", 255)});
  }
  return v;
}

// Lays the requested changes over the stored settings and returns the complete set, or the first
// field that fails. Nothing is written here. The completeness matters, because
// updateDonationReceiptSettings_DB overwrites all six columns.
std::expected<donationReceiptSettings, fieldError> validateReceiptSettings(const donationReceiptSettingsRequest& req,
                                                                           const foodbanks::FoodBank& fb) {
  // These initialisers are matched by position, so they must follow the member order of
  // donationReceiptSettings; swapping two text fields would still compile.
  donationReceiptSettings s{fb.ReceiptSendHour,       fb.ReceiptReplyTo,        fb.ReceiptFooterText,
                            fb.ReceiptSignatoryName,  fb.ReceiptSignatoryTitle, fb.ReceiptDefaultWeightUnit};
  if (req.ReceiptSendHour) {
    if (*req.ReceiptSendHour < 0 || *req.ReceiptSendHour > 23) {
      return std::unexpected(fieldError{"receiptSendHour", "must be an hour from 0 to 23"});
    }
    s.ReceiptSendHour = *req.ReceiptSendHour;
  }
  if (req.ReceiptReplyTo) {
    // The normalised address is what gets stored, not the text as it was typed.
    auto email = normaliseDonorEmail(*req.ReceiptReplyTo);
    if (!email) return std::unexpected(fieldError{"receiptReplyTo", "not a valid email address"});
    s.ReceiptReplyTo = *email;
  }
  if (req.ReceiptFooterText) {
    auto footer = trimmedSetting(*req.ReceiptFooterText);
    if (footer) {
      if (http::utf8Length(*footer) > 1000) {
        return std::unexpected(fieldError{"receiptFooterText", fmt::format("must be {} characters or fewer", 1000)});
      }
      // "<", any run without ">", then ">": a "<" with some ">" after it.
      const auto open = footer->find('<');
      // Checking from the first "<" is enough, since a ">" after any later one also follows the
      // first. "a < b" and "5 > 3" pass; "<b>" is refused, and so is "1 < 2 > 0".
      if (open != std::string::npos && footer->find('>', open) != std::string::npos) {
        return std::unexpected(fieldError{"receiptFooterText", "must be plain text; HTML is not allowed"});
      }
    }
    // A blank footer skips both checks and arrives here as nullopt, which removes the stored text.
    s.ReceiptFooterText = footer;
  }
  // At this point s still holds the stored name, so it can serve as the current value to fall back
  // on.
  auto name = validateSignatoryField("receiptSignatoryName", req.ReceiptSignatoryName, s.ReceiptSignatoryName);
  if (!name) return std::unexpected(name.error());
  s.ReceiptSignatoryName = *name;
  auto title = validateSignatoryField("receiptSignatoryTitle", req.ReceiptSignatoryTitle, s.ReceiptSignatoryTitle);
  if (!title) return std::unexpected(title.error());
  s.ReceiptSignatoryTitle = *title;
  if (req.ReceiptDefaultWeightUnit) {
    auto unit = ParseWeightUnit(*req.ReceiptDefaultWeightUnit);
    if (!unit) {
      return std::unexpected(fieldError{"receiptDefaultWeightUnit",
                                        fmt::format("must be {} or {}", kWeightUnitKG, kWeightUnitLBS)});
    }
    s.ReceiptDefaultWeightUnit = *unit;
  }
  return s;
}

// Compares the food bank as stored, b, with the new settings, a, and returns one text for each
// changed field, or an empty list if nothing changed. The food bank must have been read before the
// update, or no difference is left to find. Changing the hour from 8 to 9 gives "receiptSendHour 8
// -> 9".
std::vector<std::string> describeReceiptSettingsChanges(const foodbanks::FoodBank& b,
                                                        const donationReceiptSettings& a) {
  std::vector<std::string> out;
  if (b.ReceiptSendHour != a.ReceiptSendHour) {
    out.push_back(fmt::format("receiptSendHour {} -> {}", b.ReceiptSendHour, a.ReceiptSendHour));
  }
  if (b.ReceiptReplyTo != a.ReceiptReplyTo) {
    out.push_back(fmt::format("receiptReplyTo {} -> {}", settingOrNone(b.ReceiptReplyTo), settingOrNone(a.ReceiptReplyTo)));
  }
  // The footer can run to 1000 characters, so only the fact of the change is noted, without the
  // old and new text.
  if (b.ReceiptFooterText != a.ReceiptFooterText) out.emplace_back("receiptFooterText updated");
  if (b.ReceiptSignatoryName != a.ReceiptSignatoryName) {
    out.push_back(fmt::format("receiptSignatoryName {} -> {}", settingOrNone(b.ReceiptSignatoryName),
                              settingOrNone(a.ReceiptSignatoryName)));
  }
  if (b.ReceiptSignatoryTitle != a.ReceiptSignatoryTitle) {
    out.push_back(fmt::format("receiptSignatoryTitle {} -> {}", settingOrNone(b.ReceiptSignatoryTitle),
                              settingOrNone(a.ReceiptSignatoryTitle)));
  }
  if (b.ReceiptDefaultWeightUnit != a.ReceiptDefaultWeightUnit) {
    out.push_back(
        fmt::format("receiptDefaultWeightUnit {} -> {}", b.ReceiptDefaultWeightUnit, a.ReceiptDefaultWeightUnit));
  }
  return out;
}

// Writes every receipt setting at once, so the caller must pass a full set, such as the one
// validateReceiptSettings returns; a field left at its default would overwrite the stored value.
base::Status updateDonationReceiptSettings_DB(int64_t fbID, const donationReceiptSettings& s) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(
      "UPDATE foodbank SET receipt_send_hour = ?, receipt_reply_to = ?, receipt_footer_text = ?, "
      "receipt_signatory_name = ?, receipt_signatory_title = ?, receipt_default_weight_unit = ? WHERE id = ?",
      s.ReceiptSendHour, s.ReceiptReplyTo, s.ReceiptFooterText, s.ReceiptSignatoryName, s.ReceiptSignatoryTitle,
      s.ReceiptDefaultWeightUnit, fbID);
  // The cached food bank is dropped only after the update has succeeded. Deleting it earlier would
  // let a reader put the old row back into the cache before the new values are stored.
  if (!r) return base::Fail(r.error());
  // A stale copy would only live out its ten minutes, so a failed deletion is not reported.
  (void)core::RedisDeleteKeys({foodbanks::foodbankCacheKey(fbID)});
  return {};
}

// Counts donors who could be sent a receipt at all: opted in, not unsubscribed, not deleted and
// with an email address. Cadence and donations play no part, so the number can be larger than the
// candidates of any one period.
base::Result<int64_t> countReceiptEnabledDonors_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)
                    ->QueryRow("SELECT COUNT(*) FROM donars WHERE foodbankID = ? AND deletedAt = 0 AND "
                               "receipts_enabled = 1 AND unsubscribed_at = 0 AND email IS NOT NULL AND email <> ''",
                               fbID)
                    .Scan(n);
      !st) {
    return base::Fail(st.error());
  }
  return n;
}

// An empty stored address counts as unset, so both cases fall back to the food bank's own email.
std::string ReplyToOrFallback(const foodbanks::FoodBank& fb) {
  if (fb.ReceiptReplyTo && !fb.ReceiptReplyTo->empty()) return *fb.ReceiptReplyTo;
  return fb.Email;
}

}  // namespace donations
