// Receipt periods, units and page models, shared by every road a receipt takes.
#include "donations/routes/receipt_pages.h"

#include <cctype>
#include <charconv>
#include <chrono>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "donations/routes/routes.h"
#include "foodbanks/foodbank.h"
#include "helpers/calendar.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace donations {

namespace {

// Resolves the period, unit and part that a receipt request asks for, and builds the page models
// that the PDFs are rendered from. Request values are checked first and refused with a field error
// naming the parameter. Single, e-mailed and batch pages start from the same header builder, then
// get a donor, lines and unit, and are prepared last, which yields the groups and totals the
// donation counts are read from. File naming and the sorting out of oversized parts follow once
// PDFs exist. A null zone means UTC in the date labels.
constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};

// The calendar day depends on the zone: an instant shortly after midnight UTC is still the
// previous day further west.
date::year_month_day localDay(int64_t unix, const date::time_zone* tz) {
  const date::sys_seconds t{std::chrono::seconds(unix)};
  const auto local = tz != nullptr ? tz->to_local(t) : date::local_seconds{t.time_since_epoch()};
  return date::year_month_day{std::chrono::floor<date::days>(local)};
}

// Floors to whole seconds, so an end of day with a fraction becomes 23:59:59 and not the next
// midnight.
int64_t periodUnixOf(const helpers::ZonedTime& t) {
  return std::chrono::floor<std::chrono::seconds>(t.instant).time_since_epoch().count();
}

std::string lowerTrim(std::string_view s) {
  std::string out(core::trimSpace(s));
  // The cast to unsigned char is required: tolower has undefined behaviour for negative values,
  // which bytes above 127 can be where char is signed.
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

std::string receiptDayLabel(int64_t unix, const date::time_zone* tz) {
  const auto ymd = localDay(unix, tz);
  // Months count from 1 and the name table from 0, hence the subtraction. The result reads like
  // "March 7, 2025".
  return fmt::format("{} {}, {}", kMonthNames[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()),
                     static_cast<int>(ymd.year()));
}

std::string receiptMonthLabel(int64_t unix, const date::time_zone* tz) {
  const auto ymd = localDay(unix, tz);
  return fmt::format("{} {}", kMonthNames[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()));
}

// Day, month and year mean the current ones in the given zone, and a missing or blank period means
// month. This differs from the sweep's monthly period, which is the month before.
std::expected<resolvedReceiptPeriod, fieldError> resolveReceiptPeriod(const http::Context& c, const date::time_zone* tz) {
  std::string period = lowerTrim(c.Query("period").value_or(""));
  if (period.empty()) period = "month";
  // Start and end are both worked out from this single reading, so they can't fall on either side
  // of a period change.
  const helpers::ZonedTime now{std::chrono::floor<std::chrono::nanoseconds>(base::Now()), tz};
  resolvedReceiptPeriod p;
  if (period == "day") {
    p.Start = periodUnixOf(helpers::GetBeginningOfDay(now));
    p.End = periodUnixOf(helpers::GetEndOfDay(now));
    p.Label = receiptDayLabel(p.Start, tz);
  } else if (period == "month") {
    p.Start = periodUnixOf(helpers::GetBeginningOfMonth(now));
    p.End = periodUnixOf(helpers::GetEndOfMonth(now));
    p.Label = receiptMonthLabel(p.Start, tz);
  } else if (period == "year") {
    p.Start = periodUnixOf(helpers::GetBeginningOfYear(now));
    p.End = periodUnixOf(helpers::GetEndOfYear(now));
    p.Label = fmt::format("{}", static_cast<int>(localDay(p.Start, tz).year()));
  } else if (period == "custom") {
    auto s = core::getQueryStrAsInt64(c, "start");
    auto e = core::getQueryStrAsInt64(c, "end");
    // Each bound can fail in two ways, by not parsing or by being absent, and both give the same
    // message.
    if (!s || !e || !s->present || !e->present) {
      return std::unexpected(fieldError{"start/end", "are required when period=custom"});
    }
    // Equal bounds are refused too. The span check below relies on end being the later one.
    if (e->value <= s->value) return std::unexpected(fieldError{"end", "must be after start"});
    // The subtraction is unsigned because the signed one could overflow with extreme input. From
    // -9000000000000000000 to 9000000000000000000 the span is 18000000000000000000, which fits
    // only in the unsigned type and is then refused as too large.
    if (static_cast<uint64_t>(e->value) - static_cast<uint64_t>(s->value) > static_cast<uint64_t>(kMaxCustomReceiptSpan)) {
      return std::unexpected(fieldError{"start/end", "range is too large; keep it under two years"});
    }
    p.Start = s->value;
    p.End = e->value;
    p.Label = fmt::format("{} to {}", receiptDayLabel(p.Start, tz), receiptDayLabel(p.End, tz));
  } else {
    return std::unexpected(fieldError{"period", "must be day, month, year or custom"});
  }
  return p;
}

// Has three results: an empty optional when no unit was asked for, the unit when it is valid, and
// an error otherwise. Callers must keep "no override" apart from an error.
std::expected<std::optional<WeightUnit>, fieldError> resolveReceiptWeightUnitOverride(const http::Context& c) {
  const std::string raw = c.Query("weightUnit").value_or("");
  if (core::trimSpace(raw).empty()) return std::optional<WeightUnit>{};
  auto unit = ParseWeightUnit(raw);
  if (!unit) {
    return std::unexpected(fieldError{"weightUnit", fmt::format("must be {} or {}", kWeightUnitKG, kWeightUnitLBS)});
  }
  return unit;
}

// Writes the error response itself, so on an empty result the caller should just return. The first
// problem found is the one reported.
std::optional<receiptBatchOptions> resolveReceiptBatchOptions(http::Context& c, const date::time_zone* tz) {
  // The mere presence of donarID is refused, so a request meant for one donor doesn't quietly
  // produce receipts for all of them.
  if (c.Query("donarID")) {
    respondWithFieldError(c, fieldError{"donarID", "is not valid on the batch endpoint"});
    return std::nullopt;
  }
  receiptBatchOptions o;
  auto period = resolveReceiptPeriod(c, tz);
  if (!period) {
    respondWithFieldError(c, period.error());
    return std::nullopt;
  }
  o.Period = *period;
  auto unit = resolveReceiptWeightUnitOverride(c);
  if (!unit) {
    respondWithFieldError(c, unit.error());
    return std::nullopt;
  }
  o.UnitOverride = *unit;
  // Only the exact text "true" switches this on; "TRUE" or "1" leave it off.
  o.SummaryOnly = c.Query("summaryOnly").value_or("") == "true";
  return o;
}

// A missing part means the first. Only the lower limit is checked, since the number of parts isn't
// known here.
std::expected<int64_t, fieldError> resolveReceiptPart(const http::Context& c) {
  const std::string raw(core::trimSpace(c.Query("part").value_or("")));
  if (raw.empty()) return 1;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // The end check makes sure the whole text was used: "2" passes, "2x" stops early and is refused.
  // Numbers too large for 64 bits set ec, and "0" fails the last test.
  if (ec != std::errc{} || end != raw.data() + raw.size() || v < 1) {
    return std::unexpected(fieldError{"part", "must be a whole number of 1 or more"});
  }
  return v;
}

// False means the 500 response has been written and the outputs must not be used. An unresolved
// zone isn't a failure: tz becomes null and the receipt is dated in UTC, whereas the sweep skips
// the food bank in that case.
bool loadFoodbankAndTimezone(http::Context& c, int64_t fbID, foodbanks::FoodBank& fb, const date::time_zone*& tz) {
  auto loaded = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!loaded) {
    core::AbortLogged(c, 500, "Error loading foodbank for receipt PDF", "foodbank_id", fbID, "error", loaded.error());
    return false;
  }
  fb = std::move(*loaded);
  fb.timeZone = nullptr;
  auto zone = fb.GetTimezone();
  if (!zone || *zone == nullptr) {
    logging::Warn(c.Ctx(), "Could not resolve foodbank timezone for receipt PDF; falling back to UTC", "foodbank_id",
                  fbID);
    tz = nullptr;
  } else {
    tz = *zone;
  }
  return true;
}

// Fills only what belongs to the food bank and the period. The caller must still add donor, lines,
// summary flag and unit, and then call Prepare.
reports::DonationReceiptPage newReceiptPage(const foodbanks::FoodBank& fb, const date::time_zone*,
                                            const std::string& label) {
  reports::DonationReceiptPage p;
  p.FoodbankName = fb.Name;
  if (!fb.Address.empty()) p.FoodbankAddress.push_back(fb.Address);
  std::string place;
  // The address has at most two lines: the street, then the city, province and postal code joined
  // by commas without the empty ones.
  for (const auto* part : {&fb.City, &fb.Province, &fb.PostalCode}) {
    if (part->empty()) continue;
    if (!place.empty()) place += ", ";
    place += *part;
  }
  if (!place.empty()) p.FoodbankAddress.push_back(place);
  p.PeriodLabel = label;
  p.GeneratedOn = base::NowUnix();
  p.FooterText = fb.ReceiptFooterText.value_or("");
  p.SignatoryName = fb.ReceiptSignatoryName.value_or("");
  p.SignatoryTitle = fb.ReceiptSignatoryTitle.value_or("");
  return p;
}

std::vector<std::string> donorAddressLines(const Donar& d) {
  return reports::BuildAddressLines(d.AddressLine1, d.AddressLine2, d.City, d.Region, d.PostalCode, d.Country);
}

// The request's override comes first, then the donor's preference, then the food bank's default,
// where anything other than pounds gives kilograms.
WeightUnit receiptUnitFor(const std::optional<WeightUnit>& override, const std::optional<WeightUnit>& donorUnit,
                          const foodbanks::FoodBank& fb) {
  if (override) return *override;
  if (donorUnit) return *donorUnit;
  if (fb.ReceiptDefaultWeightUnit == kWeightUnitLBS) return std::string(kWeightUnitLBS);
  return std::string(kWeightUnitKG);
}

reports::DonationReceiptPage buildReceiptPageFromLines(const foodbanks::FoodBank& fb, const date::time_zone* tz,
                                                       const std::string& label, const Donar& donor,
                                                       std::vector<reports::ReceiptDonationLine> lines,
                                                       bool summaryOnly, const WeightUnit& unit) {
  auto p = newReceiptPage(fb, tz, label);
  p.Donor = {donor.ID, donor.Name, donorAddressLines(donor)};
  p.Lines = std::move(lines);
  p.SummaryOnly = summaryOnly;
  p.WeightUnit = unit;
  // Prepare comes after the lines, flag and unit are set, since it works from the page's contents.
  // A later change to them would not be reflected in what it derived.
  p.Prepare(tz);
  return p;
}

namespace {
// Meaningful only after Prepare. A page with no groups counts as 0 without looking at the totals.
int64_t countOf(const reports::DonationReceiptPage& p) { return p.groups.empty() ? 0 : p.totals.DonationCount; }
}  // namespace

// A donor with no donations in the period still gets a page, with donationCount 0; it is up to the
// caller to decide what to do with it.
base::Result<builtPage> buildReceiptPageForDonor(const foodbanks::FoodBank& fb, const date::time_zone* tz,
                                                 const resolvedReceiptPeriod& period, const Donar& donor,
                                                 const std::optional<WeightUnit>& unitOverride, bool summaryOnly) {
  auto lines = reports::GetDonationReceiptLines_DB(fb.ID, donor.ID, period.Start, period.End);
  if (!lines) return base::Fail(lines.error());
  builtPage b;
  b.page = buildReceiptPageFromLines(fb, tz, period.Label, donor, std::move(*lines), summaryOnly,
                                     receiptUnitFor(unitOverride, donor.WeightUnit, fb));
  b.donationCount = countOf(b.page);
  return b;
}

// All or nothing: an error on one donor fails the whole batch, so a set with a donor missing isn't
// returned as complete. Pages keep the order of the donor listing.
base::Result<builtBatch> buildBatchReceiptPages(const logging::Context& ctx, const foodbanks::FoodBank& fb,
                                                const date::time_zone* tz, const receiptBatchOptions& opts) {
  auto donors = reports::GetDonorsWithDonationsInRange_DB(fb.ID, opts.Period.Start, opts.Period.End);
  if (!donors) {
    logging::Error(ctx, "Error listing donors for batch receipts", "foodbank_id", fb.ID, "error", donors.error());
    return base::Fail(donors.error());
  }
  builtBatch out;
  for (const auto& d : *donors) {
    auto lines = reports::GetDonationReceiptLines_DB(fb.ID, d.ID, opts.Period.Start, opts.Period.End);
    if (!lines) {
      logging::Error(ctx, "Error building batch receipt page", "donar_id", d.ID, "error", lines.error());
      return base::Fail(lines.error());
    }
    auto p = newReceiptPage(fb, tz, opts.Period.Label);
    p.Donor = {d.ID, d.Name, d.Address};
    p.Lines = std::move(*lines);
    p.SummaryOnly = opts.SummaryOnly;
    // The unit is chosen per donor, so without an override one batch can hold both kilogram and
    // pound receipts.
    p.WeightUnit = receiptUnitFor(opts.UnitOverride, d.WeightUnit, fb);
    p.Prepare(tz);
    // The count is taken before the page is moved into the batch. Donors whose page counts no
    // donations are dropped.
    const int64_t n = countOf(p);
    if (n <= 0) continue;
    out.donations += n;
    out.pages.push_back(std::move(p));
  }
  // No pages at all is an error of its own, not an empty success.
  if (out.pages.empty()) return base::Fail(errReceiptBatchEmpty);
  return out;
}

// Reduces a name to ASCII letters, digits, dots, dashes and underscores, with spaces turned into
// underscores and everything else removed. "St. Mary's Café!" becomes "St._Marys_Caf".
std::string sanitiseReceiptFilename(std::string_view name) {
  std::string out;
  for (unsigned char ch : name) {
    // Bytes from 0x80 up are dropped one by one, which removes each non-ASCII UTF-8 character
    // whole and leaves no broken sequence behind.
    if (ch >= 0x80 || ch < 0x20 || ch == 0x7f) continue;
    if (ch == ' ') {
      out.push_back('_');
    } else if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      out.push_back(static_cast<char>(ch));
    }
  }
  // Trimming the ends keeps a name from starting with a dot, and reduces one made only of
  // punctuation to nothing, which then becomes "donations".
  const auto trimmed = [](char ch) { return ch == '.' || ch == '_' || ch == '-'; };
  while (!out.empty() && trimmed(out.front())) out.erase(out.begin());
  while (!out.empty() && trimmed(out.back())) out.pop_back();
  if (out.empty()) out = "donations";
  // The text is pure ASCII by now, so cutting at 60 bytes can't split a character.
  if (out.size() > 60) out.resize(60);
  return out;
}

std::string batchReceiptFileName(const foodbanks::FoodBank& fb, const resolvedReceiptPeriod& p, size_t part,
                                 size_t parts) {
  return receiptPartFileName(fmt::format("DonationRecords_{}_{}-{}", sanitiseReceiptFilename(fb.Name), p.Start, p.End),
                             part, parts);
}

// Part numbers start at 1. A single part gets a plain name, while the second of three ends in
// "_Part2of3.pdf".
std::string receiptPartFileName(const std::string& base, size_t part, size_t parts) {
  if (parts == 1) return base + ".pdf";
  return fmt::format("{}_Part{}of{}.pdf", base, part, parts);
}

// Takes ownership of the packed parts and keeps their order. Those that fit are moved out for
// sending; the oversized ones are reported instead, one entry per donor page.
receiptPartsToSend splitOversizedReceiptParts(std::vector<reports::ReceiptPart> packed) {
  receiptPartsToSend out;
  for (auto& part : packed) {
    if (!part.Oversized) {
      out.Parts.push_back(std::move(part));
      continue;
    }
    for (const auto& p : part.Pages) {
      // The size is that of the whole part, so if a part held several pages, each donor would be
      // listed with the same figure.
      out.Oversized.push_back({p.Donor.ID, p.Donor.Name, static_cast<int64_t>(part.PDF.size())});
    }
  }
  return out;
}

}  // namespace donations
