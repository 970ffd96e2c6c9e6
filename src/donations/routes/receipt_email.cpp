// The receipt e-mail: one donor, one period, the PDF attached, one-click unsubscribe headers.
#include <fmt/format.h>

#include "core/server_url.h"
#include "database/database.h"
#include "donations/routes/receipt_pages.h"
#include "foodbanks/foodbank.h"
#include "messaging/email_transport.h"
#include "observability/logging/logging.h"

namespace donations {

// Turns one donor's receipt data into a templated e-mail with a PDF attached. The send function
// first checks the mail service, donor and template, then settles the weight unit, and only then
// builds the template data and the PDF, so that both print the same unit. Failures come back as
// errors, and the skip test here lets the sweep tell a receipt that should not be sent from one
// that failed. On success the caller gets the address used.
bool IsReceiptSkipReason(const base::Error& err) { return err.Is("receipt.skip"); }

std::string formatReceiptDate(int64_t unix, const date::time_zone* tz) { return receiptDayLabel(unix, tz); }

// Organizations are greeted by their full name. Others are greeted by the first word of the
// contact name, or of the donor name when there is no contact, so "Jane Doe" becomes "Dear Jane,".
std::string donorGreeting(const Donar& d) {
  if (d.DonorType == kDonorOrganization) return "Dear " + d.Name + ",";
  std::string name = d.ContactName && !d.ContactName->empty() ? *d.ContactName : d.Name;
  if (auto sp = name.find(' '); sp != std::string::npos) name.resize(sp);
  return "Dear " + name + ",";
}

namespace {

// Two decimals, then the unit's label; the value must already be in that unit, as nothing is
// converted here.
std::string weightText(double v, std::string_view unit) { return fmt::format("{:.2f} {}", v, Label(unit)); }
std::string moneyText(double v) { return fmt::format("${:.2f}", v); }

// Builds one block per category, in the order of the groups. Values that should not be printed
// become empty strings, so the template finds the same keys in each block.
nlohmann::ordered_json buildReceiptCategoryBlocks(const std::vector<reports::ReceiptCategoryGroup>& groups,
                                                  const reports::ReceiptTotals& totals, std::string_view unit,
                                                  const date::time_zone* tz) {
  auto blocks = nlohmann::ordered_json::array();
  for (const auto& g : groups) {
    auto [weight, money] = g.Totals(unit);
    auto lines = nlohmann::ordered_json::array();
    for (const auto& l : g.Lines) {
      // Each line says whether it has a weight or value to print, which keeps an unknown amount
      // blank instead of showing it as zero.
      auto [hasW, w] = l.PrintedWeight(unit);
      auto [hasM, m] = l.PrintedValue();
      lines.push_back(nlohmann::ordered_json{{"date", formatReceiptDate(l.UnixTime, tz)},
                                             {"weight", hasW ? weightText(w, unit) : ""},
                                             {"dollarValue", hasM ? moneyText(m) : ""}});
    }
    // A category total needs both the receipt-wide column and a value of its own. If only one
    // category has weights, the others show a blank weight while the column flag stays true. The
    // flags are repeated in each block, so a block can be rendered from its own data.
    blocks.push_back(nlohmann::ordered_json{
        {"name", g.Name},
        {"donationCount", g.DonationCount},
        {"weight", totals.ShowWeightColumn && g.HasWeight ? weightText(weight, unit) : ""},
        {"dollarValue", totals.ShowDollarColumn && g.HasDollar ? moneyText(money) : ""},
        {"lines", lines},
        {"showWeightColumn", totals.ShowWeightColumn},
        {"showDollarColumn", totals.ShowDollarColumn},
        {"hasBothColumns", totals.ShowWeightColumn && totals.ShowDollarColumn},
    });
  }
  return blocks;
}

}  // namespace

// Expects data.WeightUnit to be set already, because the groups, totals and printed labels all
// depend on it.
nlohmann::ordered_json buildDonationReceiptTemplateData(const foodbanks::FoodBank& fb, const Donar& d,
                                                        const ReceiptData& data, const std::string& unsubscribeURL) {
  const auto groups = reports::GroupReceiptLinesByCategory(data.Lines);
  // Totals are computed from the same groups that are printed, so the lines and the sums agree.
  const auto totals = reports::ComputeReceiptTotals(groups, data.WeightUnit);
  std::string address;
  // Empty parts are left out along with their comma: with no city, "12 Mill Road" and "AB1 2CD"
  // give "12 Mill Road, AB1 2CD".
  for (const auto* part : {&fb.Address, &fb.City, &fb.PostalCode}) {
    if (part->empty()) continue;
    if (!address.empty()) address += ", ";
    address += *part;
  }
  return nlohmann::ordered_json{
      {"foodbankName", fb.Name},
      {"foodbankAddress", address},
      {"donorGreeting", donorGreeting(d)},
      {"periodLabel", data.PeriodLabel},
      {"categories", buildReceiptCategoryBlocks(groups, totals, data.WeightUnit, data.TZ)},
      {"donationCount", totals.DonationCount},
      {"isSingleDonation", totals.DonationCount == 1},
      {"totalWeight", totals.ShowWeightColumn ? weightText(totals.TotalWeight, data.WeightUnit) : ""},
      {"totalDollarValue", totals.ShowDollarColumn ? moneyText(totals.TotalDollar) : ""},
      {"showWeightColumn", totals.ShowWeightColumn},
      {"showDollarColumn", totals.ShowDollarColumn},
      {"footerText", fb.ReceiptFooterText.value_or("")},
      {"signatoryName", fb.ReceiptSignatoryName.value_or("")},
      {"signatoryTitle", fb.ReceiptSignatoryTitle.value_or("")},
      {"unsubscribeUrl", unsubscribeURL},
  };
}

// Check err before using the result. When rendering fails there is no attachment; when the PDF is
// over budget, the attachment and its size are present together with the error.
builtAttachment buildReceiptAttachment(const foodbanks::FoodBank& fb, const Donar& d, const ReceiptData& data,
                                       int64_t budget) {
  builtAttachment out;
  // The PDF goes through the shared page builder with summaryOnly false, so the individual lines
  // are included.
  auto page = buildReceiptPageFromLines(fb, data.TZ, data.PeriodLabel, d, data.Lines, false, data.WeightUnit);
  auto pdf = reports::GenerateDonationReceiptPDF({page});
  if (!pdf) {
    base::Error e = ErrReceiptPDFBuildFailed;
    e.message += ": " + pdf.error().message;
    out.err = e;
    return out;
  }
  // The size is taken before the PDF is moved into the attachment two statements later; afterwards
  // it could no longer be read from there.
  out.bytes = pdf->size();
  const std::string name =
      fmt::format("DonationRecord_{}_{}-{}.pdf", sanitiseReceiptFilename(d.Name), data.PeriodStart, data.PeriodEnd);
  out.attachment = messaging::PDFAttachment(name, std::move(*pdf));
  // A PDF of exactly the budget is accepted; the first byte over it sets the error, which reports
  // both sizes.
  if (static_cast<int64_t>(out.bytes) > budget) {
    base::Error e = ErrReceiptTooLargeForEmail;
    e.message += fmt::format(": {} bytes rendered, budget is {}", out.bytes, budget);
    out.err = e;
  }
  return out;
}

// The data is taken by value because the unit is written into it here. Checks run before any
// rendering, and each one returns its own error so the caller can record the reason.
base::Result<std::string> sendDonationReceiptEmail(const foodbanks::FoodBank& fb, int64_t donarID, ReceiptData data) {
  if (!messaging::IsUsingAmazonSES()) return base::Fail(ErrSESNotConfigured);
  // The donor is read again at send time, scoped to the food bank, since they may have been
  // archived, unsubscribed or lost their address after being listed.
  auto donor = getDonarForFoodbank_DB(fb.ID, donarID);
  if (!donor) {
    // No row means the donor doesn't belong to this food bank; any other database error is passed
    // on with context.
    if (donor.error().Is(database::ErrNoRows.kind)) return base::Fail(ErrDonorNotInFoodbank);
    return base::Fail(donor.error().Wrap("could not re-read donor before send: "));
  }
  if (donor->DeletedAt != 0) return base::Fail(ErrDonorArchived);
  if (donor->UnsubscribedAt != 0) return base::Fail(ErrDonorUnsubscribed);
  if (!donor->Email || donor->Email->empty()) return base::Fail(ErrDonorNoEmail);
  if (!messaging::IsTemplateInSES("DonationReceiptV2")) return base::Fail(ErrTemplateMissing);
  auto token = getUnsubscribeTokenForDonor_DB(donarID);
  if (!token) return base::Fail(token.error().Wrap("could not load unsubscribe token: "));
  // The donor's own unit wins, then pounds if that is the food bank's default, and otherwise
  // kilograms. This must happen before the template data and the PDF are built.
  data.WeightUnit = donor->WeightUnit ? *donor->WeightUnit
                                      : (fb.ReceiptDefaultWeightUnit == kWeightUnitLBS ? std::string(kWeightUnitLBS)
                                                                                       : std::string(kWeightUnitKG));
  // One token serves two links: a page for the reader in the body, and an API address for the mail
  // client in the unsubscribe headers.
  const std::string pageURL = core::PublicLink("/fb/donor-unsubscribe/" + *token);
  auto templateData = buildDonationReceiptTemplateData(fb, *donor, data, pageURL);
  const auto headers =
      messaging::UnsubscribeHeaders(core::PublicLink("/api/donations/unsubscribe/" + *token));
  auto att = buildReceiptAttachment(fb, *donor, data, kReceiptEmailBudget);
  const auto ctx = logging::Context::Background();
  // Nothing is sent without the PDF. This return also guards the attachment, which is dereferenced
  // below.
  if (att.err) {
    logging::Error(ctx, "Donation receipt: PDF attachment failed; email NOT sent", "module", "donationReceipts",
                   "foodbank_id", fb.ID, "donar_id", donarID, "period", data.PeriodLabel, "attachment_bytes",
                   static_cast<int64_t>(att.bytes), "error", *att.err);
    return base::Fail(*att.err);
  }
  logging::Info(ctx, "Sending donation receipt", "foodbank_id", fb.ID, "donar_id", donarID, "donation_count",
                static_cast<int64_t>(data.Lines.size()), "period", data.PeriodLabel, "attachment",
                att.attachment->FileName, "attachment_bytes", static_cast<int64_t>(att.bytes));
  if (auto st = messaging::SendEmailTemplateV2JSONWithAttachments(donor->Name, *donor->Email, "DonationReceiptV2",
                                                                  ReplyToOrFallback(fb), templateData,
                                                                  {*att.attachment}, headers);
      !st) {
    return base::Fail(st.error());
  }
  // The address comes from the fresh read, so the ledger records where the mail actually went.
  return *donor->Email;
}

}  // namespace donations
