// The receipt ledger: claims, outcomes and retries of receipt e-mails, and the candidate queries.
#include "database/database.h"
#include "database/rows.h"
#include "donations/donations.h"

namespace donations {

namespace {
// MySQL's error number for an insert that hits a unique key. Both claim functions below read it as
// "this receipt already has a row", which is a normal answer and not a failure.
constexpr int kDuplicateEntry = 1062;

// Both claim functions bind these fifteen placeholders by position. The period bounds come before
// period_key here, while the functions take the key first, so a change to the column list has to
// be made in both Exec calls too.
constexpr std::string_view kInsertReceipt =
    "INSERT INTO donation_receipts (foodbankID, donarID, cadence, period_start, period_end, period_key, "
    "donation_count, total_weight_kg, total_dollar_value, status, failure_reason, sent_by_volunteer_id, attempts, "
    "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
}  // namespace

// Claims a receipt by inserting its row, with no read beforehand, so two callers racing for the
// same receipt are settled by the unique key. The row starts as PENDING with attempts at 1, which
// counts the send that follows the claim.
base::Result<ledgerClaim> claimReceipt_DB(int64_t fbID, const receiptCandidate& c, std::string_view cadence,
                                          std::string_view key, int64_t start, int64_t end, int64_t now,
                                          std::optional<int64_t> sentByVolunteer) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kInsertReceipt, fbID, c.DonarID, cadence, start, end, key, c.DonationCount, c.TotalWeightKG,
                       c.TotalDollarValue, "PENDING", std::nullopt, sentByVolunteer, 1, now, now);
  if (!r) {
    // Losing the race gives a default ledgerClaim without an error. Only the winner gets the new
    // row's id together with true.
    if (r.error().code == kDuplicateEntry) return ledgerClaim{};
    return base::Fail(r.error());
  }
  return ledgerClaim{r->lastInsertId, true};
}

// Records a receipt that will not be sent, with its reason. Attempts stay at 0, and SKIPPED is in
// the status list of neither getRetryableReceipts_DB nor claimRetry_DB, so the retry path does not
// pick such a row up.
base::Result<bool> claimSkippedReceipt_DB(int64_t fbID, const receiptCandidate& c, std::string_view cadence,
                                          std::string_view key, int64_t start, int64_t end, int64_t now,
                                          std::string_view reason, std::optional<int64_t> sentByVolunteer) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kInsertReceipt, fbID, c.DonarID, cadence, start, end, key, c.DonationCount, c.TotalWeightKG,
                       c.TotalDollarValue, "SKIPPED", cutFailureReason(reason), sentByVolunteer, 0, now, now);
  if (!r) {
    // False means that a row was already there and nothing was written, so the existing row keeps
    // its status and reason.
    if (r.error().code == kDuplicateEntry) return false;
    return base::Fail(r.error());
  }
  return true;
}

// Closes a claimed row as sent. The reason left by an earlier failed attempt is cleared, and SENT
// takes the row out of the retry query. Only a database error is reported: an id that matches no
// row also returns success.
base::Status markReceiptSent_DB(int64_t receiptID, std::string_view address, int64_t now) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(
      "UPDATE donation_receipts SET status = 'SENT', email_sent_to = ?, failure_reason = NULL, updated_at = ? WHERE id = ?",
      address, now, receiptID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Limits a reason to kMaxFailureReasonBytes, counted in bytes, without leaving half a UTF-8
// character at the end. Bytes of the form 10xxxxxx continue a character, so the cut moves left
// until it stands on a byte that starts one. Reading reason[n] stays in bounds because a text that
// fits has already been returned.
std::string cutFailureReason(std::string_view reason) {
  if (reason.size() <= kMaxFailureReasonBytes) return std::string(reason);
  // Back off to the start of the character the cut would split.
  size_t n = kMaxFailureReasonBytes;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  // If a two-byte "é" (C3 A9) lies across the limit, reason[n] is A9, n steps back once to C3, and
  // the whole letter is dropped.
  return std::string(reason.substr(0, n));
}

// Stores the status as given, along with the shortened reason. A row set to FAILED stays open to
// retries, and the new updated_at restarts its wait, since getRetryableReceipts_DB compares that
// column with its cutoff.
base::Status markReceiptOutcome_DB(int64_t receiptID, std::string_view status, std::string_view reason, int64_t now) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("UPDATE donation_receipts SET status = ?, failure_reason = ?, updated_at = ? WHERE id = ?", status,
                       cutFailureReason(reason), now, receiptID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Lists receipts to try again. PENDING rows are included because a sender that stopped before
// recording an outcome leaves its row in that state; the cutoff keeps out rows touched too
// recently, whose send may still be running. The list is only a reading: claimRetry_DB has to win
// each row before it is sent.
base::Result<std::vector<retryableReceipt>> getRetryableReceipts_DB(int64_t fbID, int64_t cutoff) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // The oldest rows come first, with the id settling ties, so when more than 200 qualify it is the
  // most recently touched that wait for a later call.
  auto rows = (*db)->Query(
      "SELECT id, foodbankID, donarID, cadence, period_key, period_start, period_end, attempts FROM donation_receipts "
      "WHERE foodbankID = ? AND status IN ('PENDING', 'FAILED') AND cadence IN ('DAILY', 'MONTHLY') AND updated_at < ? "
      "AND attempts < ? ORDER BY updated_at ASC, id ASC LIMIT 200",
      fbID, cutoff, kMaxReceiptAttempts);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<retryableReceipt> {
    retryableReceipt x;
    // Scan fills its arguments by position, so their order must follow the SELECT list.
    if (auto st = r.Scan(x.ID, x.FoodbankID, x.DonarID, x.Cadence, x.PeriodKey, x.PeriodStart, x.PeriodEnd, x.Attempts);
        !st) {
      return base::Fail(st.error());
    }
    return x;
  });
}

// Takes one retry with a compare-and-set on attempts, where attemptsRead is the count from the
// earlier listing. If two workers both read 2, the first update raises it to 3; the second then
// looks for attempts = 2, matches nothing and gets false.
base::Result<bool> claimRetry_DB(int64_t receiptID, int64_t attemptsRead, int64_t now) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(
      "UPDATE donation_receipts SET status = 'PENDING', attempts = attempts + 1, updated_at = ? WHERE id = ? AND "
      "attempts = ? AND status IN ('PENDING', 'FAILED')",
      now, receiptID, attemptsRead);
  if (!r) return base::Fail(r.error());
  return r->rowsAffected == 1;
}

namespace {

// The text ends in "AND " and is incomplete until scanReceiptCandidates adds an email condition.
// Both ends of the period count, since BETWEEN is inclusive, and COALESCE turns the sum of
// donations without a weight or value into 0.
constexpr std::string_view kCandidates =
    "SELECT d.donarID, COUNT(*), COALESCE(SUM(d.weightKG), 0), COALESCE(SUM(d.dollarValue), 0) FROM donations d "
    "JOIN donars dn ON dn.id = d.donarID AND dn.foodbankID = d.foodbankID WHERE d.foodbankID = ? AND "
    "d.send_receipt = 1 AND d.unixTime BETWEEN ? AND ? AND dn.receipts_enabled = 1 AND dn.receipt_cadence = ? AND "
    "dn.unsubscribed_at = 0 AND dn.deletedAt = 0 AND ";

// Runs the shared candidate query. emailCondition becomes part of the SQL text and is not a bound
// value, so it must stay a fixed literal, as it is in both callers.
base::Result<std::vector<receiptCandidate>> scanReceiptCandidates(std::string_view emailCondition, int64_t fbID,
                                                                  int64_t start, int64_t end, std::string_view cadence) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // Grouping gives one row per donor. A donor with no matching donation has no row at all, so
  // DonationCount is at least 1.
  const std::string sql = std::string(kCandidates) + std::string(emailCondition) + " GROUP BY d.donarID";
  auto rows = (*db)->Query(sql, fbID, start, end, cadence);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<receiptCandidate> {
    receiptCandidate c;
    if (auto st = r.Scan(c.DonarID, c.DonationCount, c.TotalWeightKG, c.TotalDollarValue); !st) {
      return base::Fail(st.error());
    }
    return c;
  });
}

}  // namespace

base::Result<std::vector<receiptCandidate>> getReceiptCandidates_DB(int64_t fbID, std::string_view cadence,
                                                                    int64_t start, int64_t end) {
  return scanReceiptCandidates("dn.email IS NOT NULL AND dn.email <> ''", fbID, start, end, cadence);
}

// The exact complement of getReceiptCandidates_DB: for the same arguments, an otherwise eligible
// donor appears in one list or the other, never in both.
base::Result<std::vector<receiptCandidate>> getReceiptCandidatesWithoutEmail_DB(int64_t fbID, std::string_view cadence,
                                                                                int64_t start, int64_t end) {
  return scanReceiptCandidates("(dn.email IS NULL OR dn.email = '')", fbID, start, end, cadence);
}

// Looks only at the donors' own settings and not at donations, cadence or email. A food bank
// listed here can therefore still yield no candidates for a given period.
base::Result<std::vector<int64_t>> getFoodbankIDsWithReceiptCandidates_DB() {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(
      "SELECT DISTINCT foodbankID FROM donars WHERE receipts_enabled = 1 AND deletedAt = 0 AND unsubscribed_at = 0");
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<int64_t> {
    int64_t id = 0;
    if (auto st = r.Scan(id); !st) return base::Fail(st.error());
    return id;
  });
}

namespace {

// Reads the single donations behind a receipt. The LEFT JOIN keeps a donation whose category row
// is missing and shows it as "Donation"; an inner join would drop it from the receipt.
base::Result<std::vector<Donation>> receiptLines(bool flaggedOnly, int64_t fbID, int64_t donarID, int64_t start,
                                                 int64_t end) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const std::string sql = std::string(
                              "SELECT d.id, d.unixTime, d.weightKG, d.dollarValue, COALESCE(dc.name, 'Donation'), "
                              "d.send_receipt FROM donations d LEFT JOIN donationCatagory dc ON dc.id = d.donationType "
                              "WHERE d.foodbankID = ? AND d.donarID = ? AND d.unixTime BETWEEN ? AND ?") +
                          (flaggedOnly ? " AND d.send_receipt = 1" : "") + " ORDER BY d.unixTime ASC, d.id ASC";
  auto rows = (*db)->Query(sql, fbID, donarID, start, end);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& r) -> base::Result<Donation> {
    Donation d;
    DonationCatagory t;
    if (auto st = r.Scan(d.ID, d.UnixTime, d.WeightKG, d.DollarValue, t.Name, d.SendReceipt); !st) {
      return base::Fail(st.error());
    }
    // Both ids are fixed by the WHERE clause, so they are filled from the arguments and not
    // selected. Of the category, only the name is loaded.
    d.FoodbankID = fbID;
    d.DonarID = donarID;
    d.DonationType = t;
    return d;
  });
}

}  // namespace

// Applies the same flag and the same inclusive period as kCandidates, so the lines match the
// totals of a candidate when called with the same bounds.
base::Result<std::vector<Donation>> getReceiptLinesForDonor_DB(int64_t fbID, int64_t donarID, int64_t start,
                                                               int64_t end) {
  return receiptLines(true, fbID, donarID, start, end);
}

// Includes donations that are not flagged for a receipt, to go with
// getManualReceiptTotalsForDonor_DB, which does not check the flag either.
base::Result<std::vector<Donation>> getManualReceiptLinesForDonor_DB(int64_t fbID, int64_t donarID, int64_t start,
                                                                     int64_t end) {
  return receiptLines(false, fbID, donarID, start, end);
}

// Unlike the candidate query, this checks neither opt-in, cadence, unsubscription nor email.
// Without GROUP BY the aggregate always returns one row, so a period without donations gives zeros
// and no error.
base::Result<receiptCandidate> getManualReceiptTotalsForDonor_DB(int64_t fbID, int64_t donarID, int64_t start,
                                                                 int64_t end) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  receiptCandidate c{.DonarID = donarID};
  if (auto st = (*db)
                    ->QueryRow("SELECT COUNT(*), COALESCE(SUM(d.weightKG), 0), COALESCE(SUM(d.dollarValue), 0) FROM "
                               "donations d JOIN donars dn ON dn.id = d.donarID AND dn.foodbankID = d.foodbankID WHERE "
                               "d.foodbankID = ? AND d.donarID = ? AND d.unixTime BETWEEN ? AND ?",
                               fbID, donarID, start, end)
                    .Scan(c.DonationCount, c.TotalWeightKG, c.TotalDollarValue);
      !st) {
    return base::Fail(st.error());
  }
  return c;
}

}  // namespace donations
