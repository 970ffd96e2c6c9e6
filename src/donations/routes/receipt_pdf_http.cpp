// Receipt PDF downloads: one donor's receipt, or the batch of a period in numbered parts.
#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "auditLog/audit_log.h"
#include "base/processors.h"
#include "base/quote.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "database/database.h"
#include "donations/routes/receipt_pages.h"
#include "donations/routes/routes.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace donations {

// The function-local static is built once, on the first call, and later calls share it. It is
// allocated with new and never deleted, so no destructor runs for it at exit. The size is half the
// processors but at least two: 12 processors give 6, while 3 give 1 by integer division and so 2.
http::TaskPool& receiptPDFPool() {
  // Rendering is CPU-bound and lays a document out several times; it never runs on the request
  // workers.
  static auto* pool = new http::TaskPool("receipt-pdf", std::max(2, base::ProcessorsAvailable() / 2));
  return *pool;
}

namespace {

// The file name goes into the header without quotes, so it has to arrive free of spaces and
// separators. The single receipt passes the donor's name through sanitiseReceiptFilename for that.
void serveReceiptPDF(http::Context& c, const std::string& fileName, const std::string& bytes) {
  c.Header("Content-Disposition", "attachment; filename=" + fileName);
  c.Data(200, "application/pdf", bytes);
}

// A donarID of 0 stands for a batch: the entry then carries no donor reference. A failed audit
// write is logged and the download still goes ahead.
void recordReceiptPDFAudit(http::Context& c, int64_t fbID, int64_t donarID, const std::string& message) {
  std::vector<auditLog::EntityRef> refs;
  if (donarID != 0) refs.push_back({"donor", donarID});
  if (auto st = auditLog::RecordActionWithRefs(message, "DONATION_RECEIPT_PDF_DOWNLOAD", requestVolunteerIDOrZero(c),
                                               fbID, c.ClientIP(), nullptr, refs);
      !st) {
    logging::Error(c.Ctx(), "Failed to record receipt PDF audit entry", "foodbank_id", fbID, "error", st.error());
  }
}

}  // namespace

// The foodbank and its zone come first because the period is resolved in that zone. All request
// arguments are checked before the donor is loaded, so a bad one costs no donor query.
void getDonationReceiptPDF_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  foodbanks::FoodBank fb;
  const date::time_zone* tz = nullptr;
  if (!loadFoodbankAndTimezone(c, fbID, fb, tz)) return;
  // An unparsable, absent, zero or negative id gets the same field error.
  auto donarID = core::getQueryStrAsInt64(c, "donarID");
  if (!donarID || !donarID->present || donarID->value <= 0) {
    return respondWithFieldError(c, fieldError{"donarID", "is required"});
  }
  auto period = resolveReceiptPeriod(c, tz);
  if (!period) return respondWithFieldError(c, period.error());
  auto unit = resolveReceiptWeightUnitOverride(c);
  if (!unit) return respondWithFieldError(c, unit.error());
  // Only the exact text "true" turns this on; "True" or "1" gives the full receipt.
  const bool summaryOnly = c.Query("summaryOnly").value_or("") == "true";
  auto donor = getDonarForFoodbank_DB(fbID, donarID->value);
  if (!donor) {
    // No row means the id is unknown within this foodbank and becomes a 404; any other error is a
    // 500.
    if (donor.error().Is(database::ErrNoRows.kind)) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error loading donor for receipt PDF", "donar_id", donarID->value, "error",
                             donor.error());
  }
  auto built = buildReceiptPageForDonor(fb, tz, *period, *donor, *unit, summaryOnly);
  if (!built) {
    return core::AbortLogged(c, 500, "Error building receipt page", "donar_id", donor->ID, "error", built.error());
  }
  // Checked before rendering, so a period without donations gives a 404 with its label instead of
  // an empty PDF.
  if (built->donationCount == 0) {
    return c.AbortWithStatusJSON(404, nlohmann::ordered_json{
                                          {"error", "no donations found for this donor in the selected period"},
                                          {"period", period->Label}});
  }
  auto pdf = reports::GenerateDonationReceiptPDF({built->page});
  if (!pdf) return core::AbortLogged(c, 500, "Error generating receipt PDF", "donar_id", donor->ID, "error", pdf.error());
  // Both period bounds are part of the name, so receipts of one donor for different periods don't
  // overwrite each other when saved.
  const std::string name = fmt::format("DonationRecord_{}_{}-{}.pdf", sanitiseReceiptFilename(donor->Name),
                                       period->Start, period->End);
  recordReceiptPDFAudit(c, fbID, donor->ID,
                        fmt::format("Downloaded donation receipt PDF for donor {} (donor {}), {}, {} donation(s)",
                                    base::Quoted(donor->Name), donor->ID, period->Label, built->donationCount));
  serveReceiptPDF(c, name, *pdf);
}

// Serves one numbered part of the batch, or, when "parts" is "true" or "email", only a JSON count
// of the parts. Both run the same build and packing, and no packing is kept here between requests.
// A part number therefore matches an earlier count only while the donations and the options stay
// the same.
void getDonationReceiptBatchPDF_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  foodbanks::FoodBank fb;
  const date::time_zone* tz = nullptr;
  if (!loadFoodbankAndTimezone(c, fbID, fb, tz)) return;
  auto opts = resolveReceiptBatchOptions(c, tz);
  if (!opts) return;
  std::string parts(core::trimSpace(c.Query("parts").value_or("")));
  // Trimmed and lowercased, so " Email " counts as "email". The cast to unsigned char is needed
  // because tolower is undefined for negative char values.
  for (auto& ch : parts) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Parsed before the build, so a bad part number is refused early, even when only a count was
  // asked for.
  auto part = resolveReceiptPart(c);
  if (!part) return respondWithFieldError(c, part.error());
  auto batch = buildBatchReceiptPages(c.Ctx(), fb, tz, *opts);
  if (!batch) {
    // Compared by kind, so an empty period becomes a 404 that names the period; other failures
    // answer 500.
    if (batch.error().Is(errReceiptBatchEmpty.kind)) {
      return c.AbortWithStatusJSON(404, nlohmann::ordered_json{{"error", errReceiptBatchEmpty.message},
                                                               {"period", opts->Period.Label}});
    }
    return c.AbortWithStatus(500);
  }
  // The budget decides where parts split: the e-mail count uses the smaller one, so it can be
  // higher than the number of download parts.
  auto packed = reports::PackReceiptPages(batch->pages, parts == "email" ? kReceiptEmailBudget : kReceiptDownloadBudget);
  if (!packed) {
    return core::AbortLogged(c, 500, "Error packing batch receipt PDF", "foodbank_id", fbID, "error", packed.error());
  }
  const auto count = static_cast<int64_t>(packed->size());
  const auto donors = static_cast<int64_t>(batch->pages.size());
  if (parts == "true" || parts == "email") {
    int64_t n = count;
    if (parts == "email") {
      n = 0;
      // Oversized parts are not mailed and are left out here: 5 parts with 2 oversized give 3. The
      // "donors" figure below still covers the whole batch.
      for (const auto& p : *packed) n += p.Oversized ? 0 : 1;
    }
    return c.JSON(200, nlohmann::ordered_json{
                           {"parts", n}, {"donors", donors}, {"donations", batch->donations}, {"period", opts->Period.Label}});
  }
  // Parts are numbered from 1. With 3 parts, part 3 reads index 2 below and part 4 ends here; the
  // index also relies on resolveReceiptPart never returning less than 1.
  if (*part > count) {
    return c.AbortWithStatusJSON(404, nlohmann::ordered_json{
                                          {"error", fmt::format("this batch has {} part(s); part {} does not exist", count, *part)},
                                          {"parts", count},
                                          {"donors", donors}});
  }
  const auto& chosen = (*packed)[static_cast<size_t>(*part - 1)];
  const auto inPart = static_cast<int64_t>(chosen.Pages.size());
  // The donation total belongs to the whole batch, so it is recorded only when one part holds
  // everything. With several parts the entry gives this part's donors out of all donors.
  if (count == 1) {
    recordReceiptPDFAudit(c, fbID, 0,
                          fmt::format("Downloaded batch donation receipt PDF, {}, {} donor(s), {} donation(s)",
                                      opts->Period.Label, donors, batch->donations));
  } else {
    recordReceiptPDFAudit(c, fbID, 0,
                          fmt::format("Downloaded batch donation receipt PDF part {} of {}, {}, {} of {} donor(s)", *part,
                                      count, opts->Period.Label, inPart, donors));
  }
  // These headers must be set before serveReceiptPDF, which writes the body.
  c.Header("X-Receipt-Part", std::to_string(*part));
  c.Header("X-Receipt-Part-Count", std::to_string(count));
  c.Header("X-Receipt-Donors", std::to_string(inPart));
  serveReceiptPDF(c, batchReceiptFileName(fb, opts->Period, static_cast<size_t>(*part), static_cast<size_t>(count)),
                  chosen.PDF);
}

}  // namespace donations
