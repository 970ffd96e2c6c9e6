// Send receipts now: up to 100 chosen donors, a chosen range of days, sent inside the request.
#include <algorithm>
#include <chrono>
#include <sstream>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "base/clock.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "database/database.h"
#include "donations/routes/jobs.h"
#include "donations/routes/receipt_pages.h"
#include "donations/routes/routes.h"
#include "foodbanks/foodbank.h"
#include "http/bind.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace donations {

namespace {

constexpr const char* kManualModule = "donationReceipts";
// Checked after duplicates are dropped, so it limits distinct donors, not list entries.
constexpr size_t kMaxManualDonors = 100;
// Compared with last second minus first second: 157766400 / 86400 = 1826, so a period of 1826
// 24-hour days passes and one of 1827 is refused.
constexpr int64_t kMaxManualSpan = 157766400;  // 1825 days

struct sendReceiptsNowRequest {
  std::vector<int64_t> DonarIDs;
  std::string PeriodStart, PeriodEnd;
};
// A missing or null donarIDs leaves the list empty here; validateManualDonorList refuses it later
// with its own message. The dates are taken as plain text and parsed in resolveManualPeriod,
// because their meaning depends on the food bank's zone.
void from_json(const nlohmann::ordered_json& j, sendReceiptsNowRequest& r) {
  if (!j.is_object()) http::refuseBody("the body must be a JSON object");
  if (auto it = j.find("donarIDs"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) http::refuseField("donarIDs", "must be a list");
    for (size_t i = 0; i < it->size(); ++i) r.DonarIDs.push_back(http::intValue<int64_t>((*it)[i], "donarIDs"));
  }
  r.PeriodStart = http::textField(j, "periodStart", http::varchar(32));
  r.PeriodEnd = http::textField(j, "periodEnd", http::varchar(32));
}

// The outcome for one donor. Status is SENT, SKIPPED or FAILED, and the handler counts by these
// exact strings, so a new status needs a counter there too. Reason stays empty for a sent receipt.
struct sendReceiptNowResult {
  int64_t DonarID = 0;
  std::string Status;
  std::string EmailSentTo;
  int64_t DonationCount = 0;
  std::string Reason;
};
// Empty texts and a zero count are left out, so a client must treat a missing donationCount as
// none. A donor skipped for having no donations gets donarID, status and reason.
nlohmann::ordered_json toJSON(const sendReceiptNowResult& r) {
  nlohmann::ordered_json j{{"donarID", r.DonarID}, {"status", r.Status}};
  if (!r.EmailSentTo.empty()) j["emailSentTo"] = r.EmailSentTo;
  if (r.DonationCount != 0) j["donationCount"] = r.DonationCount;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  return j;
}

// Accepts a text that is one date from start to end. An impossible date such as 2024-02-30 fails
// in the parse, and trailing text such as "2024-05-01x" fails at the end check.
std::optional<date::local_days> parseDay(const std::string& s) {
  std::istringstream in(s);
  date::local_days d;
  in >> date::parse("%Y-%m-%d", d);
  if (in.fail()) return std::nullopt;
  // The parse can stop right after the last digit without having touched the end of the text; eof
  // is set once a read is tried there, which is what this peek does.
  in.peek();
  if (!in.eof()) return std::nullopt;
  return d;
}

// Unix seconds at which the local day begins. A null zone counts as UTC. Where a clock change
// repeats or skips midnight, earliest picks the first of the two instants or the moment of the
// change, instead of throwing.
int64_t startOfLocalDay(date::local_days d, const date::time_zone* tz) {
  const date::local_seconds l{d.time_since_epoch()};
  if (tz == nullptr) return l.time_since_epoch().count();
  return tz->to_sys(l, date::choose::earliest).time_since_epoch().count();
}

}  // namespace

// The first day carries its year just when the two years differ: "Jan 1 – Mar 31, 2024", but "Dec
// 1, 2023 – Jan 31, 2024". A single day still prints as both ends. The bounds must be read in the
// zone that made them, or the days can shift by one.
std::string manualReceiptPeriodLabel(int64_t start, int64_t end, const date::time_zone* tz) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto ymd = [&](int64_t t) {
    const date::sys_seconds s{std::chrono::seconds(t)};
    const auto local = tz != nullptr ? tz->to_local(s) : date::local_seconds{s.time_since_epoch()};
    return date::year_month_day{std::chrono::floor<date::days>(local)};
  };
  const auto a = ymd(start), b = ymd(end);
  const auto day = [&](const date::year_month_day& d, bool withYear) {
    std::string out = fmt::format("{} {}", kMonths[static_cast<unsigned>(d.month()) - 1], static_cast<unsigned>(d.day()));
    if (withYear) out += fmt::format(", {}", static_cast<int>(d.year()));
    return out;
  };
  return day(a, a.year() != b.year()) + " \u2013 " + day(b, true);
}

// Turns two local dates into inclusive Unix bounds. In UTC, 2024-01-01 to 2024-01-31 gives Start
// 1704067200 and End 1706745600 - 1 = 1706745599. Equal dates are allowed and cover one day.
base::Result<receiptPeriod> resolveManualPeriod(const std::string& startText, const std::string& endText,
                                                const date::time_zone* tz) {
  auto startDay = parseDay(startText);
  if (!startDay) return base::Fail("periodStart must be YYYY-MM-DD");
  auto endDay = parseDay(endText);
  if (!endDay) return base::Fail("periodEnd must be YYYY-MM-DD");
  if (*endDay < *startDay) return base::Fail("periodEnd must not be before periodStart");
  receiptPeriod p;
  p.Cadence = std::string(kCadenceManual);
  p.Start = startOfLocalDay(*startDay, tz);
  // The end is found from the next day's start rather than by adding 86400 seconds, because a
  // local day with a clock change can have 23 or 25 hours.
  p.End = startOfLocalDay(*endDay + date::days{1}, tz) - 1;
  if (p.End - p.Start > kMaxManualSpan) return base::Fail(fmt::format("period must not be longer than {} years", 5));
  // The key ends with the current second, so the same range requested again in a later second gets
  // a new key. It is built once per request, and the donors of that request share it.
  p.Key = fmt::format("{}-{}@{}", p.Start, p.End, base::NowUnix());
  p.Label = manualReceiptPeriodLabel(p.Start, p.End, tz);
  return p;
}

// Returns the distinct ids in the order of their first appearance: 7, 3, 7 becomes 7, 3. One zero
// or negative id refuses the whole list. A donor named twice therefore gets one receipt per
// request.
base::Result<std::vector<int64_t>> validateManualDonorList(const std::vector<int64_t>& ids) {
  if (ids.empty()) return base::Fail("donarIDs must not be empty");
  std::vector<int64_t> out;
  for (int64_t id : ids) {
    if (id <= 0) return base::Fail("donarIDs must all be positive");
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  if (out.size() > kMaxManualDonors) return base::Fail(fmt::format("at most {} donors may be sent at once", kMaxManualDonors));
  return out;
}

namespace {

// The per-donor helpers are not handed the request, so they log through this shared background
// context.
const logging::Context& manualLog() {
  static const logging::Context ctx = logging::Context::Background();
  return ctx;
}

// Maps an error to the short code shown to the client and written to the audit log. It searches
// for the known message inside the text, so an error wrapped with more words still matches, as
// long as the wrapper keeps the original message. The first match wins, and anything unknown
// becomes SEND_FAILED.
std::string manualReceiptReasonForError(const base::Error& e) {
  if ((e.message.find(ErrDonorUnsubscribed.message) != std::string::npos)) return "UNSUBSCRIBED";
  if ((e.message.find(ErrDonorNoEmail.message) != std::string::npos)) return "NO_EMAIL";
  if ((e.message.find(ErrDonorArchived.message) != std::string::npos)) return "ARCHIVED";
  if ((e.message.find(ErrDonorNotInFoodbank.message) != std::string::npos)) return "NOT_IN_FOODBANK";
  if ((e.message.find(ErrSESNotConfigured.message) != std::string::npos) || (e.message.find(ErrTemplateMissing.message) != std::string::npos)) {
    return "SES_NOT_CONFIGURED";
  }
  return "SEND_FAILED";
}

// Writes one audit entry tied to the donor. A failure is logged and goes no further, so it can't
// change the result of a receipt that was already sent or skipped.
void recordManualReceiptAudit(int64_t fbID, int64_t donarID, int64_t volunteerID, const std::string& outcome,
                              const receiptPeriod& period) {
  if (auto st = auditLog::RecordActionWithRefs(fmt::format("Manual receipt ({}) {}", period.Label, outcome),
                                               "DONATION_RECEIPT_SENT", volunteerID, fbID, "", nullptr,
                                               {auditLog::EntityRef{"donor", donarID}});
      !st) {
    logging::Error(manualLog(), "Manual receipts: could not record audit entry", "module", kManualModule, "foodbank_id", fbID,
                   "donar_id", donarID, "error", st.error());
  }
}

// Common exit for donors ruled out before a claim: it stores the skip with its reason, writes the
// audit entry and builds the result. The donor is reported as SKIPPED even when storing fails,
// since no mail was sent either way.
sendReceiptNowResult skippedManualResult(int64_t fbID, const receiptPeriod& period, const receiptCandidate& totals,
                                         int64_t volunteerID, int64_t now, const std::string& reason) {
  if (auto st = claimSkippedReceipt_DB(fbID, totals, period.Cadence, period.Key, period.Start, period.End, now, reason,
                                       volunteerID);
      !st) {
    logging::Error(manualLog(), "Manual receipts: could not record skip", "module", kManualModule, "foodbank_id", fbID, "donar_id",
                   totals.DonarID, "error", st.error());
  }
  recordManualReceiptAudit(fbID, totals.DonarID, volunteerID, "SKIPPED: " + reason, period);
  return {totals.DonarID, "SKIPPED", "", totals.DonationCount, reason};
}

// Handles one donor from lookup to recorded outcome. Failures come back as a result rather than an
// error, so the handler's loop goes on to the next donor.
sendReceiptNowResult sendOneManualReceipt(const foodbanks::FoodBank& fb, const date::time_zone* tz,
                                          const receiptPeriod& period, int64_t donarID, int64_t volunteerID) {
  const int64_t now = base::NowUnix();
  auto donor = getDonarForFoodbank_DB(fb.ID, donarID);
  if (!donor) {
    if (!donor.error().Is(database::ErrNoRows.kind)) {
      logging::Warn(manualLog(), "Manual receipts: could not load donor", "module", kManualModule, "foodbank_id", fb.ID, "donar_id",
                    donarID, "error", donor.error());
    }
    // The totals are not loaded yet, so the skip is recorded with a candidate that holds just the
    // donor id.
    return skippedManualResult(fb.ID, period, receiptCandidate{.DonarID = donarID}, volunteerID, now, "NOT_IN_FOODBANK");
  }
  // Totals are read before the skip checks so that a skipped donor's record and result can still
  // show how many donations the period held.
  auto totals = getManualReceiptTotalsForDonor_DB(fb.ID, donarID, period.Start, period.End);
  if (!totals) {
    logging::Error(manualLog(), "Manual receipts: could not total donations", "module", kManualModule, "foodbank_id", fb.ID,
                   "donar_id", donarID, "error", totals.error());
    return {donarID, "FAILED", "", 0, "SEND_FAILED"};
  }
  // The order of these checks decides which reason is reported: an archived donor who is also
  // unsubscribed and has no address is reported as ARCHIVED.
  if (donor->DeletedAt != 0) return skippedManualResult(fb.ID, period, *totals, volunteerID, now, "ARCHIVED");
  if (donor->UnsubscribedAt != 0) return skippedManualResult(fb.ID, period, *totals, volunteerID, now, "UNSUBSCRIBED");
  if (!donor->Email || donor->Email->empty()) {
    return skippedManualResult(fb.ID, period, *totals, volunteerID, now, "NO_EMAIL");
  }
  if (totals->DonationCount == 0) {
    return skippedManualResult(fb.ID, period, *totals, volunteerID, now, "NO_DONATIONS_IN_PERIOD");
  }
  // The claim comes before the lines are read and the mail is sent, and an unclaimed receipt is
  // not sent. Its receiptID is what the later steps use to record the outcome, so it has to exist
  // first.
  auto claim = claimReceipt_DB(fb.ID, *totals, period.Cadence, period.Key, period.Start, period.End, now, volunteerID);
  if (!claim) {
    logging::Error(manualLog(), "Manual receipts: could not claim receipt", "module", kManualModule, "foodbank_id", fb.ID,
                   "donar_id", donarID, "error", claim.error());
    return {donarID, "FAILED", "", 0, "SEND_FAILED"};
  }
  if (!claim->claimed) return {donarID, "SKIPPED", "", 0, "SEND_FAILED"};
  auto lines = getManualReceiptLinesForDonor_DB(fb.ID, donarID, period.Start, period.End);
  if (!lines) {
    logging::Error(manualLog(), "Manual receipts: could not build receipt", "module", kManualModule, "foodbank_id", fb.ID,
                   "donar_id", donarID, "error", lines.error());
    (void)markReceiptOutcome_DB(claim->receiptID, "FAILED", lines.error().message, base::NowUnix());
    return {donarID, "FAILED", "", 0, "SEND_FAILED"};
  }
  ReceiptData data{.PeriodLabel = period.Label, .PeriodStart = period.Start, .PeriodEnd = period.End, .TZ = tz};
  for (const auto& d : *lines) {
    std::string type = d.DonationType ? d.DonationType->Name : "";
    // A donation without a type, or with an unnamed one, still needs a label on its receipt line.
    if (type.empty()) type = "Donation";
    data.Lines.push_back(reports::ReceiptDonationLine{d.UnixTime, type, d.WeightKG, d.DollarValue});
  }
  auto sent = sendDonationReceiptEmail(fb, donarID, std::move(data));
  if (!sent) {
    // The send can still turn a donor down for a skip reason after the checks above, so the error
    // is sorted into SKIPPED or FAILED here. The receipt row keeps the full message, while the
    // client and the audit entry get the short code.
    const std::string status = IsReceiptSkipReason(sent.error()) ? "SKIPPED" : "FAILED";
    if (auto st = markReceiptOutcome_DB(claim->receiptID, status, sent.error().message, base::NowUnix()); !st) {
      logging::Error(manualLog(), "Donation receipt sweep: could not record receipt outcome", "module", kManualModule, "receipt_id",
                     claim->receiptID, "error", st.error());
    }
    const std::string reason = manualReceiptReasonForError(sent.error());
    recordManualReceiptAudit(fb.ID, donarID, volunteerID, status + ": " + reason, period);
    if (status == "FAILED") {
      logging::Error(manualLog(), "Manual receipts: send failed", "module", kManualModule, "foodbank_id", fb.ID, "donar_id", donarID,
                     "error", sent.error());
    }
    return {donarID, status, "", 0, reason};
  }
  // The mail has already gone out, so a failure to record it is logged and the donor is still
  // reported as SENT. Returning FAILED here would invite a second mail.
  if (auto st = markReceiptSent_DB(claim->receiptID, *sent, base::NowUnix()); !st) {
    logging::Error(manualLog(), "Manual receipts: sent but could not record it", "module", kManualModule, "receipt_id",
                   claim->receiptID, "error", st.error());
  }
  recordManualReceiptAudit(fb.ID, donarID, volunteerID, "SENT to " + *sent, period);
  return {donarID, "SENT", *sent, totals->DonationCount, ""};
}

}  // namespace

// Checks the volunteer, body, zone, period and donor list in turn, then sends to the donors one
// after another and answers with a result for each. The period and the list are validated before
// the first send, so a request refused with 400 has mailed nobody.
void SendDonationReceiptsNow_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  const int64_t volunteerID = volunteer->ID;
  auto req = c.BindJSON<sendReceiptsNowRequest>();
  if (!req) {
    logging::Warn(c.Ctx(), "Manual receipts: could not parse request", "module", kManualModule, "error", req.error());
    return c.AbortWithStatusJSON(400, nlohmann::ordered_json{{"error", "malformed request body"}});
  }
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) return core::AbortLogged(c, 500, "Manual receipts: could not load foodbank", "module", kManualModule, "error", fb.error());
  fb->timeZone = nullptr;
  auto zone = fb->GetTimezone();
  if (!zone) {
    return core::AbortLogged(c, 500, "Manual receipts: could not resolve foodbank timezone", "module", kManualModule, "error",
                             zone.error());
  }
  auto period = resolveManualPeriod(req->PeriodStart, req->PeriodEnd, *zone);
  if (!period) return c.AbortWithStatusJSON(400, nlohmann::ordered_json{{"error", period.error().message}});
  auto ids = validateManualDonorList(req->DonarIDs);
  if (!ids) return c.AbortWithStatusJSON(400, nlohmann::ordered_json{{"error", ids.error().message}});
  std::vector<sendReceiptNowResult> results;
  for (int64_t id : *ids) results.push_back(sendOneManualReceipt(*fb, *zone, *period, id, volunteerID));
  int64_t sent = 0, skipped = 0, failed = 0;
  auto list = nlohmann::ordered_json::array();
  for (const auto& r : results) {
    // Each comparison adds 1 or 0, so the three counters sort the results by status.
    sent += r.Status == "SENT";
    skipped += r.Status == "SKIPPED";
    failed += r.Status == "FAILED";
    list.push_back(toJSON(r));
  }
  // One entry sums up the batch, in addition to the per-donor ones. It carries the client's
  // address and names no donor, hence the empty reference list.
  if (auto st = auditLog::RecordActionWithRefs(
          fmt::format("Manual receipts for {}: {} sent, {} skipped, {} failed across {} donors", period->Label, sent,
                      skipped, failed, results.size()),
          "DONATION_RECEIPT_SENT", volunteerID, fbID, c.ClientIP(), nullptr, {});
      !st) {
    logging::Error(c.Ctx(), "Manual receipts: could not record batch audit entry", "module", kManualModule, "error", st.error());
  }
  logging::Info(c.Ctx(), "Manual receipts sent", "module", kManualModule, "foodbank_id", fbID, "volunteer_id", volunteerID,
                "period", period->Label, "donors", static_cast<int64_t>(results.size()), "sent", sent, "skipped",
                skipped, "failed", failed);
  // The answer is 200 even when receipts failed; the caller has to read each result's status.
  c.JSON(200, nlohmann::ordered_json{{"results", list}});
}

}  // namespace donations
