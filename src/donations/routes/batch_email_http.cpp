// The batch receipt export by e-mail: every receipt of a period packed into e-mail-sized parts and
// sent to the requesting volunteer in the background, one export per food bank at a time.
#include <chrono>
#include <memory>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "base/background.h"
#include "base/clock.h"
#include "base/random.h"
#include "core/abort.h"
#include "core/locks.h"
#include "core/redis.h"
#include "core/request_params.h"
#include "donations/routes/receipt_pages.h"
#include "donations/routes/routes.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "messaging/email_transport.h"
#include "observability/logging/logging.h"

namespace donations {

namespace {

constexpr const char* kBatchModule = "donationReceipts";
constexpr const char* kBatchTemplate = "DonationReceiptBatchExport";
// Upper bound on how long an export can block the next one if its lock is never released. The log
// entry in releaseReceiptBatchEmailLock spells this value out as "30m0s" and has to be changed
// with it.
constexpr std::chrono::minutes kBatchLockTTL{30};

// Everything the background task needs, copied out of the request, because sending goes on after
// the handler has returned and its http::Context can no longer be used.
struct receiptBatchEmailJob {
  int64_t FoodbankID = 0;
  std::string FoodbankName;
  resolvedReceiptPeriod Period;
  std::vector<reports::ReceiptPart> Parts;
  int64_t TotalDonors = 0;
  int64_t TotalDonations = 0;
  int64_t VolunteerID = 0;
  std::string RequestedBy;
  std::string SentTo;
  std::string FilenameBase;
  std::string ClientIP;
  // The lock key and value travel with the job so that the task can release the lock the handler
  // took.
  std::string LockKey;
  std::string LockValue;
  // Not owned by the job. Null is allowed, and generatedOnText then shows UTC.
  const date::time_zone* TZ = nullptr;
};

// Writes one audit entry for the export. A failure is only logged, so a problem with the audit
// store does not stop the emails. The job must already carry its volunteer, food bank and client
// IP.
void recordReceiptBatchEmailAudit(const std::string& message, const receiptBatchEmailJob& job) {
  if (auto st = auditLog::RecordActionWithRefs(message, "DONATION_RECEIPT_BATCH_EMAIL", job.VolunteerID, job.FoodbankID,
                                               job.ClientIP, nullptr, {});
      !st) {
    logging::Error(logging::Context::Background(), "Batch receipt email: could not record audit entry", "module",
                   kBatchModule, "foodbank_id", job.FoodbankID, "error", st.error());
  }
}

// Here value must be the random one the lock was taken with. A failure is logged and not returned,
// since the callers could do nothing more about it; the lock then ends with its time limit.
void releaseReceiptBatchEmailLock(int64_t fbID, const std::string& key, const std::string& value) {
  const auto ctx = logging::Context::Background();
  if (auto st = core::ReleaseRedisLockWithValue(key, ctx, core::GetRedis(), value); !st) {
    logging::Error(ctx,
                   "Batch receipt email: could not release the export lock; the next export for this foodbank is "
                   "blocked until it expires",
                   "module", kBatchModule, "foodbank_id", fbID, "lock_ttl", "30m0s", "error", st.error());
  }
}

// "March 5, 2024 3:07 PM" in the zone.
std::string generatedOnText(int64_t unix, const date::time_zone* tz) {
  const date::sys_seconds s{std::chrono::seconds(unix)};
  const auto local = tz != nullptr ? tz->to_local(s) : date::local_seconds{s.time_since_epoch()};
  // Rounding down to local midnight, not towards zero, keeps the minutes from 0 to 1439 even for
  // times before 1970.
  const auto day = std::chrono::floor<date::days>(local);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(local - day).count();
  const int hour = static_cast<int>(minutes / 60);
  // A local time of 15:07 is 907 minutes: hour 15, remainder 7, and 15 % 12 gives 3. Hours 0 and
  // 12 both leave 0 and are shown as 12, with AM and PM telling them apart.
  const int twelve = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{} {}:{:02} {}", receiptDayLabel(unix, tz), twelve, minutes % 60, hour < 12 ? "AM" : "PM");
}

}  // namespace

// Units are steps of 1024. Megabytes keep one decimal, while kilobytes are cut to whole numbers:
// 1572864 gives "1.5 MB", 2047 gives "1 KB" and 1023 gives "1023 bytes".
std::string formatAttachmentSize(int64_t bytes) {
  if (bytes >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  return fmt::format("{} KB", bytes / 1024);
}

namespace {

// Builds the template data for one email. Part numbers start at 1, and the part label is empty
// when the export fits into a single email. The totals describe the whole export, while
// donorsInPart and the size belong to this attachment.
nlohmann::ordered_json buildReceiptBatchExportTemplateData(int64_t part, int64_t donorsInPart, const std::string& file,
                                                           int64_t bytes, const receiptBatchEmailJob& job) {
  const auto n = static_cast<int64_t>(job.Parts.size());
  return nlohmann::ordered_json{
      {"foodbankName", job.FoodbankName},
      {"periodLabel", job.Period.Label},
      {"partLabel", n > 1 ? fmt::format("Part {} of {}", part, n) : ""},
      {"isMultiPart", n > 1},
      {"partNumber", part},
      {"partCount", n},
      {"donorsInPart", donorsInPart},
      {"totalDonors", job.TotalDonors},
      {"totalDonations", job.TotalDonations},
      {"requestedBy", job.RequestedBy},
      {"generatedOn", generatedOnText(base::NowUnix(), job.TZ)},
      {"filename", file},
      {"attachmentSize", formatAttachmentSize(bytes)},
  };
}

// Sends the parts one after another, one email each. It runs after the requester has been
// answered, so results reach only the log and the audit trail. A part that fails is recorded and
// passed over without another try, and the remaining parts are still sent.
void sendReceiptBatchEmailJob(const receiptBatchEmailJob& job) {
  const auto ctx = logging::Context::Background();
  const auto started = std::chrono::steady_clock::now();
  const auto n = static_cast<int64_t>(job.Parts.size());
  int64_t sent = 0, failed = 0;
  // Counting from 1 lets i serve directly in file names, labels and audit texts; only the vector
  // access subtracts 1. If no part is left to send, the loop is skipped and just the closing
  // entries are written.
  for (int64_t i = 1; i <= n; ++i) {
    const auto& part = job.Parts[static_cast<size_t>(i - 1)];
    const std::string file = receiptPartFileName(job.FilenameBase, static_cast<size_t>(i), static_cast<size_t>(n));
    const auto donors = static_cast<int64_t>(part.Pages.size());
    const auto bytes = static_cast<int64_t>(part.PDF.size());
    auto data = buildReceiptBatchExportTemplateData(i, donors, file, bytes, job);
    logging::Info(ctx, "Batch receipt email: sending part", "module", kBatchModule, "foodbank_id", job.FoodbankID,
                  "volunteer_id", job.VolunteerID, "part", i, "parts", n, "donors_in_part", donors, "attachment_bytes",
                  bytes);
    if (auto st = messaging::SendEmailTemplateV2JSONWithAttachments(job.RequestedBy, job.SentTo, kBatchTemplate, "",
                                                                    data, {messaging::PDFAttachment(file, part.PDF)}, {});
        !st) {
      logging::Error(ctx, "Batch receipt email: part failed to send", "module", kBatchModule, "foodbank_id", job.FoodbankID,
                     "part", i, "error", st.error());
      recordReceiptBatchEmailAudit(fmt::format("Batch donation receipt export part {} of {} FAILED to send to {}: {}", i,
                                               n, job.SentTo, st.error().message),
                                   job);
      ++failed;
      continue;
    }
    ++sent;
  }
  // Written however the parts fared, and sent plus failed always equals n. With three parts of
  // which the second fails, it reads "2 of 3 email(s) sent to ..., 1 failed", next to the separate
  // entry for that part.
  recordReceiptBatchEmailAudit(fmt::format("Batch donation receipt export finished, {}: {} of {} email(s) sent to {}, {} failed",
                                           job.Period.Label, sent, n, job.SentTo, failed),
                               job);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logging::Info(ctx, "Batch receipt email: finished", "module", kBatchModule, "foodbank_id", job.FoodbankID, "parts", n,
                "sent", sent, "failed", failed, "elapsed_ms", static_cast<int64_t>(elapsed));
}

}  // namespace

// Checks everything that could refuse the request, takes the food bank's lock, builds and packs
// the receipts, and hands the sending to a background task. Building happens before the answer, so
// an empty period or a packing error can still be reported to the volunteer.
void emailDonationReceiptBatch_HTTP(http::Context& c) {
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  const std::string sentTo(core::trimSpace(volunteer->Email));
  if (sentTo.empty()) {
    return c.AbortWithStatusJSON(
        400, nlohmann::ordered_json{
                 {"error", "your volunteer account has no email address; add one before emailing an export to yourself"}});
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  if (!messaging::IsUsingAmazonSES()) {
    return c.AbortWithStatusJSON(503, nlohmann::ordered_json{{"error", "email is not configured in this environment"},
                                                             {"reason", "SES_NOT_CONFIGURED"}});
  }
  // Checked up front because a missing template would otherwise show only in the background, after
  // the volunteer has been told that the export was accepted.
  if (!messaging::IsTemplateInSES(kBatchTemplate)) {
    logging::Error(c.Ctx(), "Batch receipt email: SES template missing", "module", kBatchModule, "foodbank_id", fbID,
                   "ses_template", kBatchTemplate);
    return c.AbortWithStatusJSON(503, nlohmann::ordered_json{{"error", "the export email template is not available"},
                                                             {"reason", "SES_NOT_CONFIGURED"}});
  }
  foodbanks::FoodBank fb;
  const date::time_zone* tz = nullptr;
  if (!loadFoodbankAndTimezone(c, fbID, fb, tz)) return;
  // Resolved before the lock is taken, so a request with bad options returns without having to
  // release anything.
  auto opts = resolveReceiptBatchOptions(c, tz);
  if (!opts) return;

  const std::string lockKey = fmt::format("foodbank:donationReceiptBatchEmail:{}", fbID);
  // A fresh random value for each request marks whose lock it is; the same value has to be given
  // when releasing it.
  auto lockValue = base::NewRandomUUID();
  if (!lockValue) {
    return core::AbortLogged(c, 500, "Batch receipt email: could not acquire export lock", "module", kBatchModule,
                             "foodbank_id", fbID, "error", lockValue.error());
  }
  // There are three outcomes: err means the lock could not be tried and gives a 500, no value
  // means another export holds it and gives a 409, and otherwise this request owns it.
  auto lock = core::GetRedisLockWithValue(lockKey, kBatchLockTTL, *lockValue);
  if (lock.err) {
    return core::AbortLogged(c, 500, "Batch receipt email: could not acquire export lock", "module", kBatchModule,
                             "foodbank_id", fbID, "error", *lock.err);
  }
  if (!lock.value) {
    return c.AbortWithStatusJSON(409, nlohmann::ordered_json{{"error",
                                                              "an export for this foodbank is already being emailed; "
                                                              "wait for it to finish before starting another"}});
  }
  // Every failure from here on gives the lock back; after the answer the task owns it.
  auto batch = buildBatchReceiptPages(c.Ctx(), fb, tz, *opts);
  if (!batch) {
    releaseReceiptBatchEmailLock(fbID, lockKey, *lockValue);
    // A period without receipts is an expected result and gets a 404 that names the period; any
    // other build error becomes a plain 500.
    if (batch.error().Is(errReceiptBatchEmpty.kind)) {
      return c.AbortWithStatusJSON(404, nlohmann::ordered_json{{"error", errReceiptBatchEmpty.message},
                                                               {"period", opts->Period.Label}});
    }
    return c.AbortWithStatus(500);
  }
  // Groups the donors' receipts into PDFs aimed at the email budget. Whatever still exceeds it is
  // taken out by the split below.
  auto packed = reports::PackReceiptPages(batch->pages, kReceiptEmailBudget);
  if (!packed) {
    releaseReceiptBatchEmailLock(fbID, lockKey, *lockValue);
    return core::AbortLogged(c, 500, "Batch receipt email: could not pack parts", "module", kBatchModule, "foodbank_id", fbID,
                             "error", packed.error());
  }
  auto job = std::make_shared<receiptBatchEmailJob>();
  // Separates the parts that can be emailed from donor receipts that are too large. The latter are
  // logged here and listed in the answer, so the volunteer can see which donors are missing from
  // the emails. After the move, packed must not be read again.
  auto split = splitOversizedReceiptParts(std::move(*packed));
  job->Parts = std::move(split.Parts);
  auto oversized = nlohmann::ordered_json::array();
  for (const auto& o : split.Oversized) {
    oversized.push_back(nlohmann::ordered_json{{"donarID", o.DonarID}, {"name", o.Name}, {"bytes", o.Bytes}});
    logging::Warn(c.Ctx(), "Batch receipt email: donor receipt exceeds the email budget and will not be sent", "module",
                  kBatchModule, "foodbank_id", fbID, "donar_id", o.DonarID, "attachment_bytes", o.Bytes,
                  "budget_bytes", kReceiptEmailBudget);
  }
  // Trimming also removes the joining space when one of the names is empty, so "" and "Lee" give
  // "Lee". With both empty, the user name stands in.
  std::string requestedBy(core::trimSpace(volunteer->FirstName + " " + volunteer->LastName));
  if (requestedBy.empty()) requestedBy = volunteer->UserName;
  job->FoodbankID = fbID;
  job->FoodbankName = fb.Name;
  job->Period = opts->Period;
  // Counted from the pages before the split, so donors whose receipts are too large to email are
  // included in this total.
  job->TotalDonors = static_cast<int64_t>(batch->pages.size());
  job->TotalDonations = batch->donations;
  job->VolunteerID = volunteer->ID;
  job->RequestedBy = requestedBy;
  job->SentTo = sentTo;
  job->FilenameBase = fmt::format("DonationRecords_{}_{}-{}", sanitiseReceiptFilename(fb.Name), opts->Period.Start,
                                  opts->Period.End);
  job->ClientIP = c.ClientIP();
  job->LockKey = lockKey;
  job->LockValue = *lockValue;
  job->TZ = tz;
  // Recorded before the task starts, so the request stands in the audit trail ahead of any
  // outcome. It needs the fields of the job set above.
  recordReceiptBatchEmailAudit(
      fmt::format("Requested batch donation receipt export by email, {}, {} donor(s), {} donation(s), {} email(s) to "
                  "{}, {} donor(s) too large to email",
                  job->Period.Label, job->TotalDonors, job->TotalDonations, job->Parts.size(), sentTo, oversized.size()),
      *job);
  const auto parts = static_cast<int64_t>(job->Parts.size());
  // The task shares ownership of the job, which keeps it alive after the handler returns. The lock
  // is released only after the last part has been tried, so a second export cannot start between
  // two emails. The handler still reads the job below, so neither side may change it from here on.
  base::Go("donation-receipt-batch-email", [job] {
    sendReceiptBatchEmailJob(*job);
    releaseReceiptBatchEmailLock(job->FoodbankID, job->LockKey, job->LockValue);
  });
  // 202 says that the export was accepted, not that it was delivered. The number of parts is the
  // number of emails that will be tried.
  c.JSON(202, nlohmann::ordered_json{{"parts", parts},
                                     {"donors", job->TotalDonors},
                                     {"donations", job->TotalDonations},
                                     {"sentTo", sentTo},
                                     {"period", opts->Period.Label},
                                     {"oversized", oversized}});
}

}  // namespace donations
