/*
 * Creates, lists and switches a food bank's referral codes, with totals computed from their
 * redemptions at read time. The list and the single lookup share one select and one row scanner,
 * so the column order must stay the same in both. Creation locks the food bank's row, checks the
 * limit, inserts a random code and reads the result back after the commit. Queries are confined to
 * the given food bank and to codes of type 'foodbank'.
 */
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/random.h"
#include "base/rfc3339.h"
#include "database/database.h"
#include "database/rows.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/referralCodes.h"

namespace foodbanks {

// A cap of 5 with 3 uses leaves 2. With 6 uses the difference is -1 and is raised to 0, so callers
// never see a negative remainder.
ReferralCode::Remaining ReferralCode::RemainingUses() const {
  if (!MaxUses) return {0, false};
  return {std::max<int64_t>(0, *MaxUses - UseCount), true};
}

bool ReferralCode::Exhausted() const {
  auto r = RemainingUses();
  // The capped test is needed because an unlimited code reports 0 uses as well.
  return r.capped && r.uses == 0;
}

void to_json(nlohmann::ordered_json& j, const ReferralCode& c) {
  j = nlohmann::ordered_json{{"id", c.ID},
                     {"code", c.Code},
                     {"type", c.Type},
                     {"fbID", c.FbID},
                     {"max_uses", c.MaxUses ? nlohmann::ordered_json(*c.MaxUses) : nlohmann::ordered_json(nullptr)},
                     {"use_count", c.UseCount},
                     {"active", c.Active},
                     {"created_by", c.CreatedBy},
                     {"created_at", c.CreatedAt},
                     {"pending_count", c.PendingCount},
                     {"granted_count", c.GrantedCount},
                     {"granted_credit_cents", c.GrantedCreditCents},
                     {"pending_credit_cents", c.PendingCreditCents}};
}

// The thirteen columns of scanReferralCodeRow, each code grouped with its redemptions.
constexpr std::string_view kSelectReferralCodes =
    "SELECT rc.id, rc.code, rc.type, rc.fbID, rc.max_uses, rc.use_count, rc.active, rc.created_by, rc.created_at, "
    "CAST(COALESCE(SUM(rr.status = 'pending'), 0) AS SIGNED), CAST(COALESCE(SUM(rr.status = 'granted'), 0) AS SIGNED), "
    "CAST(COALESCE(SUM(CASE WHEN rr.status = 'granted' THEN rr.referrer_credit_cents ELSE 0 END), 0) AS SIGNED), "
    "CAST(COALESCE(SUM(CASE WHEN rr.status = 'pending' THEN rr.referrer_credit_cents ELSE 0 END), 0) AS SIGNED) "
    "FROM referral_codes rc LEFT JOIN referral_redemptions rr ON rr.code_id = rc.id "
    "WHERE rc.fbID = ? AND rc.type = 'foodbank'";
// Kept apart from the select so that GetReferralCodeForFB can add its "AND rc.id = ?" to the WHERE
// clause before the grouping.
constexpr std::string_view kGroupReferralCodes =
    " GROUP BY rc.id, rc.code, rc.type, rc.fbID, rc.max_uses, rc.use_count, rc.active, rc.created_by, rc.created_at";

// The totals are plain integers: the query turns the NULL sums of a code without redemptions into
// 0, and casts because MySQL's SUM yields a DECIMAL. A NULL created_by becomes an empty string.
base::Result<ReferralCode> scanReferralCodeRow(referralRowScanner& row) {
  ReferralCode c;
  std::optional<std::string> createdBy;
  database::TimePoint createdAt;
  if (auto st = row.Scan(c.ID, c.Code, c.Type, c.FbID, c.MaxUses, c.UseCount, c.Active, createdBy, createdAt,
                         c.PendingCount, c.GrantedCount, c.GrantedCreditCents, c.PendingCreditCents);
      !st) {
    return base::Fail(st.error());
  }
  c.CreatedBy = createdBy.value_or("");
  c.CreatedAt = base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(createdAt));
  return c;
}

// Active codes come first, then the newest. The id settles ties, which can occur because creation
// times are stored in whole seconds.
const std::string kSelectCodesForFB =
    std::string(kSelectReferralCodes) + std::string(kGroupReferralCodes) +
    " ORDER BY rc.active DESC, rc.created_at DESC, rc.id DESC";

base::Result<std::vector<ReferralCode>> GetReferralCodesForFB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectCodesForFB, fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, scanReferralCodeRow);
}

const std::string kSelectCodeForFB =
    std::string(kSelectReferralCodes) + " AND rc.id = ?" + std::string(kGroupReferralCodes);

// The food bank's id is bound before the code's id, following the order in the assembled SQL.
base::Result<ReferralCode> GetReferralCodeForFB(int64_t codeID, int64_t fbID, bool mainPool) {
  auto db = database::GetDB(/*readOnly=*/!mainPool);
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(kSelectCodeForFB, fbID, codeID);
  auto c = scanReferralCodeRow(row);
  if (!c) {
    // A code that belongs to another food bank matches no row either, so it gives the same error
    // as one that does not exist.
    if (c.error().Is(database::ErrNoRows.kind)) return base::Fail(errReferralCodeNotFound);
    return base::Fail(c.error());
  }
  return c;
}

constexpr std::string_view kCountActiveCodes =
    "SELECT COUNT(*) FROM referral_codes WHERE fbID = ? AND type = 'foodbank' AND active = 1";

// Takes no lock, so the number may be outdated by the time it is used. CreateReferralCodeForFB
// counts again under its lock.
base::Result<int64_t> CountActiveReferralCodesForFB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountActiveCodes, fbID).Scan(n); !st) return base::Fail(st.error());
  return n;
}

// The alphabet has 31 characters, so the limit is 256 - 8 = 248. Byte 250 is skipped, and byte 100
// gives 100 % 31 = 7, which is H. Whether the code is already taken is not checked here; the
// insert finds that out.
base::Result<std::string> generateReferralCodeString() {
  constexpr size_t kLength = 6;
  // Bytes at or above the largest multiple of the alphabet's size are drawn again, so every
  // character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kReferralCodeAlphabet.size();
  std::string out = "FB-";
  // The 3 is the length of "FB-", so a finished code has 9 characters. Another 16 bytes are drawn
  // if too many of the first were skipped.
  while (out.size() < 3 + kLength) {
    uint8_t buf[16];
    if (auto st = base::RandomBytes(buf, sizeof buf); !st) return base::Fail(st.error());
    for (uint8_t b : buf) {
      if (b >= kLimit || out.size() == 3 + kLength) continue;
      out.push_back(kReferralCodeAlphabet[b % kReferralCodeAlphabet.size()]);
    }
  }
  return out;
}

constexpr std::string_view kInsertReferralCode =
    "INSERT INTO referral_codes (code, type, fbID, max_uses, use_count, active, created_by, created_at) "
    "VALUES (?, 'foodbank', ?, ?, 0, 1, ?, ?)";
constexpr int kDuplicateEntry = 1062;

// The food bank's row is locked while its active codes are counted and the new one is inserted, so
// that concurrent creations take turns and the limit holds.
base::Result<ReferralCode> CreateReferralCodeForFB(int64_t fbID, std::optional<int64_t> maxUses, int64_t volunteerID) {
  // Lives outside the lambdas because a lock error can run the whole transaction again; only a
  // successful insert sets it.
  int64_t insertedID = 0;
  auto st = database::retryTxOnLockErr([&]() -> base::Status {
    return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
      // Must precede the count: two creations that both counted 19 before locking could otherwise
      // end with 21 active codes.
      if (auto lk = lockFoodbankRow_TX(tx, fbID); !lk) return lk;
      int64_t active = 0;
      if (auto c = tx.QueryRow(kCountActiveCodes, fbID).Scan(active); !c) return c;
      // With 19 active codes the new one becomes the twentieth; with 20 the creation is refused.
      if (active >= kMaxActiveReferralCodes) return base::Fail(errReferralCodeLimitHit);
      for (int attempt = 0; attempt < kReferralCodeAttempts; ++attempt) {
        auto code = generateReferralCodeString();
        if (!code) return base::Fail(code.error());
        // A duplicate code undoes only this statement; the transaction and its lock go on.
        auto res = tx.Exec(kInsertReferralCode, *code, fbID, maxUses, std::to_string(volunteerID),
                           std::chrono::floor<std::chrono::seconds>(base::Now()));
        if (res) {
          insertedID = res->lastInsertId;
          return {};
        }
        // A duplicate entry leads to another attempt with a fresh code. Any other error ends the
        // transaction at once.
        if (res.error().code != kDuplicateEntry) return base::Fail(res.error());
      }
      return base::Fail(errReferralCodeGeneration);
    });
  });
  if (!st) return base::Fail(st.error());
  // Read back on the main pool: a replica may not have the row yet.
  return GetReferralCodeForFB(insertedID, fbID, /*mainPool=*/true);
}

constexpr std::string_view kSetCodeActive =
    "UPDATE referral_codes SET active = ? WHERE id = ? AND fbID = ? AND type = 'foodbank'";
constexpr std::string_view kCountCode =
    "SELECT COUNT(*) FROM referral_codes WHERE id = ? AND fbID = ? AND type = 'foodbank'";

// Switching a code to the state it already has succeeds.
base::Status SetReferralCodeActiveForFB(int64_t codeID, int64_t fbID, bool active) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto res = (*db)->Exec(kSetCodeActive, active ? 1 : 0, codeID, fbID);
  if (!res) return base::Fail(res.error());
  // MySQL by default counts only rows whose values changed, so 0 can mean an unchanged code as
  // well as a missing one. The count below tells the two apart.
  if (res->rowsAffected > 0) return {};
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountCode, codeID, fbID).Scan(n); !st) return base::Fail(st.error());
  if (n == 0) return base::Fail(errReferralCodeNotFound);
  return {};
}

}  // namespace foodbanks
