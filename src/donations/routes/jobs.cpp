// The receipt sweep: per food bank, in its zone, the daily and monthly passes once per period across
// instances, each donor claimed in the ledger before its e-mail, failed rows retried.
#include "donations/routes/jobs.h"

#include <chrono>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "auditLog/audit_log.h"
#include "base/clock.h"
#include "base/random.h"
#include "core/locks.h"
#include "core/redis.h"
#include "donations/routes/receipt_pages.h"
#include "foodbanks/foodbank.h"
#include "helpers/calendar.h"
#include "observability/logging/logging.h"

namespace donations {

namespace {

// Sends each food bank's due donation receipts on a schedule kept in the food bank's own zone. A
// tick lists the food banks, loads each one, and opens a daily or monthly pass when the local
// clock allows it. A pass takes a Redis lock named after the food bank and period, lists
// candidates, then claims, builds and sends one receipt at a time. The lock keeps instances from
// repeating a pass, while the ledger claim decides whether a donor is mailed. Errors are logged
// rather than thrown to the caller, so one donor or food bank doesn't stop the next.
constexpr const char* kSweepModule = "donationReceipts";
constexpr std::string_view kDailyLockPrefix = "foodbank:donationReceiptSweep:daily:";
constexpr std::string_view kMonthlyLockPrefix = "foodbank:donationReceiptSweep:monthly:";
constexpr int64_t kRetryAfterSeconds = 7200;

const logging::Context& sweepLog() {
  static const logging::Context ctx = logging::Context::Background();
  return ctx;
}

// A null zone means UTC: the Unix seconds are then relabelled as local time with no offset.
date::local_seconds localOf(int64_t unix, const date::time_zone* tz) {
  const date::sys_seconds t{std::chrono::seconds(unix)};
  return tz != nullptr ? tz->to_local(t) : date::local_seconds{t.time_since_epoch()};
}

// Drops any fraction of a second by flooring, so the bounds are whole Unix seconds.
int64_t sweepUnixOf(const helpers::ZonedTime& t) {
  return std::chrono::floor<std::chrono::seconds>(t.instant).time_since_epoch().count();
}

helpers::ZonedTime zoned(int64_t unix, const date::time_zone* tz) {
  return {std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(unix)), tz};
}

// The hour is read from the wall clock, not from seconds elapsed since midnight, so it stays right
// on days when the clocks change. For example 1735689600 is midnight UTC on 1 January 2025, but in
// a zone five hours behind it gives 19, on 31 December.
int64_t localHour(int64_t now, const date::time_zone* tz) {
  const auto local = localOf(now, tz);
  const auto day = std::chrono::floor<date::days>(local);
  return std::chrono::duration_cast<std::chrono::hours>(local - day).count();
}

}  // namespace

// The test is "at or after" rather than "equal", so a late or missed tick can still start the pass
// that day. With sendHour 18, 17:59 gives false and 18:00 to 23:59 gives true. Repeated ticks also
// pass this test; the period lock is what turns them away.
bool shouldRunDaily(int64_t now, const date::time_zone* tz, int64_t sendHour) { return localHour(now, tz) >= sendHour; }

// True only on the first local day of the month, from the send hour on. Both tests use the local
// calendar, so the day can differ from the UTC date.
bool shouldRunMonthly(int64_t now, const date::time_zone* tz, int64_t sendHour) {
  const date::year_month_day ymd{std::chrono::floor<date::days>(localOf(now, tz))};
  return static_cast<unsigned>(ymd.day()) == 1 && localHour(now, tz) >= sendHour;
}

// The period is the local day that contains now, and all its fields come from the same instant and
// zone. The key is zero-padded, as in "2025-03-07", and serves both in the lock name and in the
// ledger claim, so its format must stay stable.
receiptPeriod resolveDailyPeriod(int64_t now, const date::time_zone* tz) {
  receiptPeriod p;
  p.Cadence = std::string(kCadenceDaily);
  p.Start = sweepUnixOf(helpers::GetBeginningOfDay(zoned(now, tz)));
  p.End = sweepUnixOf(helpers::GetEndOfDay(zoned(now, tz)));
  const date::year_month_day ymd{std::chrono::floor<date::days>(localOf(now, tz))};
  p.Key = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()));
  p.Label = receiptDayLabel(p.Start, tz);
  return p;
}

// Covers the month before the one containing now, since it runs on the first of the month.
receiptPeriod resolveMonthlyPeriod(int64_t now, const date::time_zone* tz) {
  receiptPeriod p;
  p.Cadence = std::string(kCadenceMonthly);
  // One second before this month began is the last second of the previous month, and the start is
  // then found from that end, which also handles the turn of the year. Run on 1 March 2025, End is
  // 28 February 23:59:59, Start is 1 February 00:00:00 and Key is "2025-02".
  p.End = sweepUnixOf(helpers::GetBeginningOfMonth(zoned(now, tz))) - 1;
  p.Start = sweepUnixOf(helpers::GetBeginningOfMonth(zoned(p.End, tz)));
  const date::year_month_day ymd{std::chrono::floor<date::days>(localOf(p.Start, tz))};
  p.Key = fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
  p.Label = receiptMonthLabel(p.Start, tz);
  return p;
}

// Rebuilds the label for a stored row, which holds the cadence and start but is read here without
// a label. Any cadence other than monthly gets a day label.
std::string receiptPeriodLabel(std::string_view cadence, int64_t start, const date::time_zone* tz) {
  return cadence == kCadenceMonthly ? receiptMonthLabel(start, tz) : receiptDayLabel(start, tz);
}

namespace {

// A failed write is logged and swallowed, because the caller has already settled the outcome it
// will return.
void markReceiptOutcomeLogged(int64_t receiptID, std::string_view status, std::string_view reason, int64_t now) {
  if (auto st = markReceiptOutcome_DB(receiptID, status, reason, now); !st) {
    logging::Error(sweepLog(), "Donation receipt sweep: could not record receipt outcome", "module", kSweepModule, "receipt_id",
                   receiptID, "status", status, "error", st.error());
  }
}

base::Result<ReceiptData> buildReceiptDataForDonor(int64_t fbID, const date::time_zone* tz, const receiptPeriod& period,
                                                   int64_t donarID) {
  // Lines are read at send time from the period bounds, so a retry reflects the donations as they
  // stand then, not as they stood when the row was first claimed.
  auto donations = getReceiptLinesForDonor_DB(fbID, donarID, period.Start, period.End);
  if (!donations) return base::Fail(donations.error());
  // WeightUnit is left unset here; sendDonationReceiptEmail fills it in once it has read the
  // donor.
  ReceiptData data{.PeriodLabel = period.Label, .PeriodStart = period.Start, .PeriodEnd = period.End, .TZ = tz};
  for (const auto& d : *donations) {
    std::string type = d.DonationType ? d.DonationType->Name : "";
    // Lines with no type, or with a blank type name, share the name "Donation".
    if (type.empty()) type = "Donation";
    data.Lines.push_back(reports::ReceiptDonationLine{d.UnixTime, type, d.WeightKG, d.DollarValue});
  }
  return data;
}

// Called only after the e-mail has gone out, so a failed audit entry is logged and leaves the
// outcome as SENT.
void recordReceiptSentAudit(int64_t fbID, int64_t donarID, const receiptPeriod& period) {
  if (auto st = auditLog::RecordActionWithRefs(
          fmt::format("Donation receipt emailed to donor {} for {}", donarID, period.Label), "DONATION_RECEIPT_SENT", 0,
          fbID, "", nullptr, {auditLog::EntityRef{"donor", donarID}});
      !st) {
    logging::Error(sweepLog(), "Donation receipt sweep: failed to record audit entry", "module", kSweepModule, "foodbank_id", fbID,
                   "donar_id", donarID, "error", st.error());
  }
}

}  // namespace

// Precondition: the caller has already claimed the ledger row receiptID, since nothing here guards
// against a second send. Each path tries to record its outcome on that row and returns the same
// word. Both first sends and retries come through here.
std::string sendClaimedReceipt(const foodbanks::FoodBank& fb, const date::time_zone* tz, const receiptPeriod& period,
                               int64_t donarID, int64_t receiptID) {
  const int64_t now = base::NowUnix();
  auto data = buildReceiptDataForDonor(fb.ID, tz, period, donarID);
  if (!data) {
    logging::Error(sweepLog(), "Donation receipt sweep: error building receipt", "module", kSweepModule, "foodbank_id", fb.ID,
                   "donar_id", donarID, "receipt_id", receiptID, "error", data.error());
    markReceiptOutcomeLogged(receiptID, "FAILED", data.error().message, now);
    return "FAILED";
  }
  // Donations may have been changed or removed between listing and sending, so an empty receipt is
  // recorded as skipped instead of mailed.
  if (data->Lines.empty()) {
    markReceiptOutcomeLogged(receiptID, "SKIPPED", "no qualifying donations at send time", now);
    return "SKIPPED";
  }
  // The data is moved into the call and must not be read after this line.
  auto sent = sendDonationReceiptEmail(fb, donarID, std::move(*data));
  if (sent) {
    // The e-mail has left by now, so a failure to record it is only logged and the result stays
    // SENT. The value stored with the row is the address the mail was sent to.
    if (auto st = markReceiptSent_DB(receiptID, *sent, now); !st) {
      logging::Error(sweepLog(), "Donation receipt sweep: sent but could not mark SENT", "module", kSweepModule, "receipt_id",
                     receiptID, "error", st.error());
    }
    recordReceiptSentAudit(fb.ID, donarID, period);
    return "SENT";
  }
  // Errors of the skip kind describe a receipt that should not go out, and are kept apart from
  // failures such as a PDF or transport error.
  if (IsReceiptSkipReason(sent.error())) {
    markReceiptOutcomeLogged(receiptID, "SKIPPED", sent.error().message, now);
    return "SKIPPED";
  }
  logging::Error(sweepLog(), "Donation receipt sweep: send failed", "module", kSweepModule, "foodbank_id", fb.ID, "donar_id",
                 donarID, "receipt_id", receiptID, "error", sent.error());
  markReceiptOutcomeLogged(receiptID, "FAILED", sent.error().message, now);
  return "FAILED";
}

namespace {

// Returns the outcome word, or an empty string when the ledger did not grant the claim. The empty
// string matches none of the pass's counters, so such a donor isn't counted.
std::string processReceiptCandidate(const foodbanks::FoodBank& fb, const date::time_zone* tz,
                                    const receiptPeriod& period, const receiptCandidate& c) {
  const int64_t now = base::NowUnix();
  // The claim must come before the send. Sending first would let two passes over the same period
  // both mail the donor.
  auto claim = claimReceipt_DB(fb.ID, c, period.Cadence, period.Key, period.Start, period.End, now);
  if (!claim) {
    logging::Error(sweepLog(), "Donation receipt sweep: error claiming receipt", "module", kSweepModule, "foodbank_id", fb.ID,
                   "donar_id", c.DonarID, "error", claim.error());
    return "FAILED";
  }
  if (!claim->claimed) return "";
  return sendClaimedReceipt(fb, tz, period, c.DonarID, claim->receiptID);
}

// Writes ledger rows for candidates with no address without trying to send, giving the same reason
// text as the send path uses. Returns how many rows were newly recorded; one failed row is logged
// and passed over.
int64_t recordEmaillessCandidates(int64_t fbID, const receiptPeriod& period) {
  auto list = getReceiptCandidatesWithoutEmail_DB(fbID, period.Cadence, period.Start, period.End);
  if (!list) {
    logging::Error(sweepLog(), "Donation receipt sweep: error listing email-less candidates", "module", kSweepModule,
                   "foodbank_id", fbID, "error", list.error());
    return 0;
  }
  const int64_t now = base::NowUnix();
  int64_t n = 0;
  for (const auto& c : *list) {
    auto recorded = claimSkippedReceipt_DB(fbID, c, period.Cadence, period.Key, period.Start, period.End, now,
                                           ErrDonorNoEmail.message);
    if (!recorded) {
      logging::Error(sweepLog(), "Donation receipt sweep: error recording skipped receipt", "module", kSweepModule, "foodbank_id",
                     fbID, "donar_id", c.DonarID, "error", recorded.error());
      continue;
    }
    if (*recorded) ++n;
  }
  return n;
}

// Returns the number of claimed retries that did not end as SENT, not the number tried. A listing
// failure gives 0.
int64_t retryPendingReceipts(const foodbanks::FoodBank& fb, const date::time_zone* tz) {
  // The cutoff lies 7200 seconds back, so at 10:00 the query is given 08:00.
  auto rows = getRetryableReceipts_DB(fb.ID, base::NowUnix() - kRetryAfterSeconds);
  if (!rows) {
    logging::Error(sweepLog(), "Donation receipt sweep: error listing retryable receipts", "module", kSweepModule, "foodbank_id",
                   fb.ID, "error", rows.error());
    return 0;
  }
  int64_t notSent = 0;
  for (const auto& r : *rows) {
    // The attempt count read in the listing goes along with the claim. A false result means this
    // instance did not win the row, so it must not send.
    auto claimed = claimRetry_DB(r.ID, r.Attempts, base::NowUnix());
    if (!claimed) {
      logging::Error(sweepLog(), "Donation receipt sweep: error claiming retry", "module", kSweepModule, "receipt_id", r.ID,
                     "error", claimed.error());
      continue;
    }
    if (!*claimed) continue;
    // Fields are filled by position and must follow the order in receiptPeriod. The bounds and key
    // are the row's own, so an old receipt still covers its original period.
    const receiptPeriod period{r.Cadence, r.PeriodKey, r.PeriodStart, r.PeriodEnd,
                               receiptPeriodLabel(r.Cadence, r.PeriodStart, tz)};
    if (sendClaimedReceipt(fb, tz, period, r.DonarID, r.ID) != "SENT") ++notSent;
  }
  return notSent;
}

// Used only when the candidate listing failed, before any donor was handled. Without the release,
// later ticks would find the period taken until the lock's lifetime ran out.
void releaseReceiptPassLock(int64_t fbID, const std::string& key, const receiptPeriod& period) {
  if (auto st = core::RedisDeleteKeys({key}); st) {
    logging::Warn(sweepLog(), "Donation receipt sweep: released the period lock after a failed listing so a later tick can retry",
                  "module", kSweepModule, "foodbank_id", fbID, "cadence", period.Cadence, "period", period.Key);
  } else {
    logging::Error(sweepLog(),
                   "Donation receipt sweep: could not release the period lock after a failed listing; this period will "
                   "be skipped until its lock expires",
                   "module", kSweepModule, "foodbank_id", fbID, "cadence", period.Cadence, "period", period.Key, "error",
                   st.error());
  }
}

void runReceiptPass(const foodbanks::FoodBank& fb, const date::time_zone* tz, const receiptPeriod& period,
                    std::string_view prefix, std::chrono::seconds ttl, std::string_view trigger) {
  // Gives for example "foodbank:donationReceiptSweep:daily:12:2025-03-07". With the period in the
  // name, a lock left from yesterday can't block today.
  const std::string key = fmt::format("{}{}:{}", prefix, fb.ID, period.Key);
  auto holder = base::NewRandomUUID();
  if (!holder) {
    logging::Error(sweepLog(), "Donation receipt sweep: error acquiring lock, skipping foodbank", "module", kSweepModule,
                   "foodbank_id", fb.ID, "error", holder.error());
    return;
  }
  auto lock = core::GetRedisLockWithValue(key, ttl, *holder);
  // An error and a missing value differ: an error means the lock state is unknown, a missing value
  // that someone else holds it. Neither goes on to send.
  if (lock.err) {
    logging::Error(sweepLog(), "Donation receipt sweep: error acquiring lock, skipping foodbank", "module", kSweepModule,
                   "foodbank_id", fb.ID, "error", *lock.err);
    return;
  }
  if (!lock.value) {
    logging::Debug(sweepLog(), "Donation receipt sweep: period already claimed by another instance", "module", kSweepModule,
                   "foodbank_id", fb.ID, "cadence", period.Cadence, "period", period.Key);
    return;
  }
  // A steady clock keeps the elapsed time right even if the system time is adjusted during the
  // pass.
  const auto started = std::chrono::steady_clock::now();
  auto candidates = getReceiptCandidates_DB(fb.ID, period.Cadence, period.Start, period.End);
  if (!candidates) {
    logging::Error(sweepLog(), "Donation receipt sweep: error listing candidates", "module", kSweepModule, "foodbank_id", fb.ID,
                   "error", candidates.error());
    releaseReceiptPassLock(fb.ID, key, period);
    return;
  }
  int64_t sent = 0, skipped = 0, failed = 0;
  for (const auto& c : *candidates) {
    const std::string outcome = processReceiptCandidate(fb, tz, period, c);
    if (outcome == "SENT") ++sent;
    if (outcome == "SKIPPED") ++skipped;
    if (outcome == "FAILED") ++failed;
  }
  skipped += recordEmaillessCandidates(fb.ID, period);
  // Retries are picked per food bank and not per period, so a daily pass may resend a monthly
  // receipt. They run only from a pass that got its lock and its candidate list.
  skipped += retryPendingReceipts(fb, tz);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logging::Attrs attrs{{"module", logging::ToValue(kSweepModule)},
                       {"trigger", logging::ToValue(trigger)},
                       {"foodbank_id", logging::ToValue(fb.ID)},
                       {"cadence", logging::ToValue(period.Cadence)},
                       {"period", logging::ToValue(period.Key)}};
  // A pass with anything to report logs at Info with its counts; an idle one logs at Debug, which
  // keeps routine ticks quiet.
  if (!candidates->empty() || sent != 0 || skipped != 0 || failed != 0) {
    attrs.push_back({"candidates", logging::ToValue(static_cast<int64_t>(candidates->size()))});
    attrs.push_back({"sent", logging::ToValue(sent)});
    attrs.push_back({"skipped", logging::ToValue(skipped)});
    attrs.push_back({"failed", logging::ToValue(failed)});
    attrs.push_back({"elapsed_ms", logging::ToValue(static_cast<int64_t>(elapsed))});
    logging::LogAttrs(sweepLog(), logging::Level::Info, "Donation receipt sweep finished", std::move(attrs));
  } else {
    attrs.push_back({"elapsed_ms", logging::ToValue(static_cast<int64_t>(elapsed))});
    logging::LogAttrs(sweepLog(), logging::Level::Debug, "Donation receipt sweep: pass found no work", std::move(attrs));
  }
}

}  // namespace

void sweepDonationReceiptsForFoodbank(int64_t fbID, std::string_view trigger) {
  auto fb = foodbanks::getFoodbankFromDBByID(sweepLog(), fbID);
  if (!fb) {
    logging::Error(sweepLog(), "Donation receipt sweep: error loading foodbank", "module", kSweepModule, "foodbank_id", fbID,
                   "error", fb.error());
    return;
  }
  // The zone pointer is cleared before GetTimezone is asked, so the pointer that came with the
  // loaded record isn't used.
  fb->timeZone = nullptr;
  auto zone = fb->GetTimezone();
  // An unresolved zone skips the food bank, since the send hour and period bounds would otherwise
  // follow the wrong clock.
  if (!zone) {
    logging::Error(sweepLog(), "Donation receipt sweep: could not resolve timezone; skipping foodbank", "module", kSweepModule,
                   "foodbank_id", fbID, "timezone", fb->TimeZone, "error", zone.error());
    return;
  }
  // One reading of the clock serves both gates and both periods, so a tick close to midnight can't
  // pass the gate for one day and resolve another.
  const int64_t now = base::NowUnix();
  if (shouldRunDaily(now, *zone, fb->ReceiptSendHour)) {
    runReceiptPass(*fb, *zone, resolveDailyPeriod(now, *zone), kDailyLockPrefix, std::chrono::hours(20), trigger);
  }
  // Independent of the daily check: at 18:00 on 1 March with send hour 18, the daily pass for 1
  // March runs first and then the monthly pass for February.
  if (shouldRunMonthly(now, *zone, fb->ReceiptSendHour)) {
    runReceiptPass(*fb, *zone, resolveMonthlyPeriod(now, *zone), kMonthlyLockPrefix, std::chrono::hours(24), trigger);
  }
}

void sweepDonationReceipts(std::string_view trigger) {
  auto ids = getFoodbankIDsWithReceiptCandidates_DB();
  if (!ids) {
    logging::Error(sweepLog(), "Donation receipt sweep: error listing foodbanks", "module", kSweepModule, "error", ids.error());
    return;
  }
  if (ids->empty()) {
    logging::Debug(sweepLog(), "Donation receipt sweep: no foodbanks with opted-in donors", "module", kSweepModule);
    return;
  }
  // Food banks are handled one after another, and each call logs its own errors and returns, so
  // the loop reaches them all.
  for (int64_t id : *ids) sweepDonationReceiptsForFoodbank(id, trigger);
}

}  // namespace donations
