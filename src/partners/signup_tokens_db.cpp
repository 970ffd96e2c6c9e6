// Partner signup codes: creation with fresh random codes, listing, revocation and redemption into
// a pending requester-donor link.
#include <cctype>

#include "base/clock.h"
#include "base/random.h"
#include "database/database.h"
#include "partners/links.h"

namespace partners {

// Issues signup codes for a food bank and turns a redeemed code into a pending link between
// requester and donor. Creation stores codes in upper case with a dash, and redemption normalizes
// what was typed to that form before looking it up. Revoking sets a timestamp and keeps the row,
// so listing can still show the code on request. The use count changes only in the transaction
// that creates a link, under a lock on the token row.
void to_json(nlohmann::ordered_json& j, const CommunityPartnerSignupToken& t) {
  j = nlohmann::ordered_json::object();
  j["id"] = t.ID;
  j["foodbank_id"] = t.FoodbankID;
  j["code"] = t.Code;
  if (t.Label) j["label"] = *t.Label;
  if (t.MaxUses) j["max_uses"] = *t.MaxUses;
  j["use_count"] = t.UseCount;
  if (t.ExpiresAt) j["expires_at"] = *t.ExpiresAt;
  if (t.RevokedAt) j["revoked_at"] = *t.RevokedAt;
  if (t.CreatedByAdminID) j["created_by_admin_id"] = *t.CreatedByAdminID;
  j["created_at"] = t.CreatedAt;
  j["updated_at"] = t.UpdatedAt;
}

// Scan fills by position, so this order must stay that of kTokenColumns; a column added to one has
// to be added at the same place in the other.
base::Status scanSignupToken(database::rowScanner& row, CommunityPartnerSignupToken& t) {
  return row.Scan(t.ID, t.FoodbankID, t.Code, t.Label, t.MaxUses, t.UseCount, t.ExpiresAt, t.RevokedAt,
                  t.CreatedByAdminID, t.CreatedAt, t.UpdatedAt);
}

// Turns " abcd-efgh " into "ABCD-EFGH". Only the ends are trimmed: a missing dash is not put back,
// so "abcdefgh" will not match. The casts to unsigned char are needed because isspace and toupper
// are undefined for negative char values.
std::string normalizeSignupCode(std::string_view code) {
  size_t b = 0, e = code.size();
  while (b < e && std::isspace(static_cast<unsigned char>(code[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(code[e - 1]))) --e;
  std::string out(code.substr(b, e - b));
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// The array reference fixes the input at 8 bytes, which give 8 characters and a dash after the
// fourth.
std::string signupCodeFromBytes(const uint8_t (&bytes)[8]) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  out.reserve(9);
  for (size_t i = 0; i < 8; ++i) {
    if (i == 4) out += '-';
    // The mask keeps the low five bits, 0 to 31, which fits the 32 characters of the alphabet
    // exactly: 0x00 gives A and 0xFF gives 9. As 256 is a multiple of 32, each character is
    // equally likely for random bytes. Changing the alphabet's length would break both properties.
    out += kAlphabet[bytes[i] & 0x1F];
  }
  return out;
}

base::Result<std::string> generateSignupCode() {
  uint8_t bytes[8];
  if (auto st = base::RandomBytes(bytes, sizeof bytes); !st) return base::Fail(st.error());
  return signupCodeFromBytes(bytes);
}

constexpr std::string_view kInsertToken =
    "INSERT INTO community_partner_signup_token (foodbank_id, code, label, max_uses, use_count, expires_at, "
    "revoked_at, created_by_admin_id, created_at, updated_at) VALUES (?, ?, ?, ?, 0, ?, NULL, ?, ?, ?)";

base::Result<CommunityPartnerSignupToken> createSignupToken_DB(int64_t fbID, const std::optional<std::string>& label,
                                                               std::optional<int64_t> maxUses,
                                                               std::optional<int64_t> expiresAt, int64_t adminID) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  const int64_t now = base::NowUnix();
  // Each attempt draws a new code, so a collision with an existing one costs a retry and not an
  // error for the caller. After five collisions the function gives up with its own error.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto code = generateSignupCode();
    if (!code) return base::Fail(code.error());
    auto r = (*db)->Exec(kInsertToken, fbID, *code, label, maxUses, expiresAt, adminID, now, now);
    if (!r) {
      // 1062 is MySQL's duplicate-key error. Any other failure is returned at once, since a new
      // code would not help.
      if (r.error().code == 1062) continue;
      return base::Fail(r.error());
    }
    // Built from the values just inserted, without reading the row back; RevokedAt stays empty to
    // match the NULL in the statement.
    return CommunityPartnerSignupToken{.ID = r->lastInsertId,
                                       .FoodbankID = fbID,
                                       .Code = *code,
                                       .Label = label,
                                       .MaxUses = maxUses,
                                       .UseCount = 0,
                                       .ExpiresAt = expiresAt,
                                       .CreatedByAdminID = adminID,
                                       .CreatedAt = now,
                                       .UpdatedAt = now};
  }
  return base::Fail("failed to generate a unique signup token code", "partners.signup_code_exhausted");
}

constexpr std::string_view kTokenColumns =
    "SELECT id, foodbank_id, code, label, max_uses, use_count, expires_at, revoked_at, created_by_admin_id, "
    "created_at, updated_at FROM community_partner_signup_token ";

base::Result<std::vector<CommunityPartnerSignupToken>> listSignupTokens_DB(int64_t fbID, bool includeRevoked) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // Only fixed text is joined here, and the food bank id is bound as a parameter. The id in the
  // ordering settles ties between codes with the same creation time.
  const std::string sql = std::string(kTokenColumns) + "WHERE foodbank_id = ?" +
                          (includeRevoked ? "" : " AND revoked_at IS NULL") + " ORDER BY created_at DESC, id DESC";
  auto rows = (*db)->Query(sql, fbID);
  if (!rows) return base::Fail(rows.error());
  std::vector<CommunityPartnerSignupToken> out;
  while (rows->Next()) {
    CommunityPartnerSignupToken t;
    if (auto st = scanSignupToken(*rows, t); !st) return base::Fail(st.error());
    out.push_back(std::move(t));
  }
  return out;
}

// The test on revoked_at keeps a second revocation from overwriting the time of the first.
constexpr std::string_view kRevokeToken =
    "UPDATE community_partner_signup_token SET revoked_at = ?, updated_at = ? "
    "WHERE id = ? AND foodbank_id = ? AND revoked_at IS NULL";
constexpr std::string_view kCountToken =
    "SELECT COUNT(*) FROM community_partner_signup_token WHERE id = ? AND foodbank_id = ?";

base::Status revokeSignupToken_DB(int64_t tokenID, int64_t fbID) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  const int64_t now = base::NowUnix();
  auto r = (*db)->Exec(kRevokeToken, now, now, tokenID, fbID);
  if (!r) return base::Fail(r.error());
  if (r->rowsAffected > 0) return {};
  // No changed row can mean an unknown token or one already revoked. The count, which ignores
  // revoked_at, tells them apart, so revoking twice succeeds and only a token this food bank does
  // not have is an error.
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountToken, tokenID, fbID).Scan(n); !st) return base::Fail(st.error());
  if (n == 0) return base::Fail(ErrSignupTokenNotFound);
  return {};  // already revoked: the first revocation stands
}

constexpr std::string_view kCountUse =
    "UPDATE community_partner_signup_token SET use_count = use_count + 1, updated_at = ? WHERE id = ?";

namespace {

base::Result<RequesterDonorLink> redeemSignupToken_once(const std::string& normalized, std::string_view requesterType,
                                                        int64_t requesterID, const std::string& displayName,
                                                        const std::string& email) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  // FOR UPDATE holds the token row until the transaction ends, so two redemptions of one code run
  // one after the other. Without it both could read a use count of 4 against a limit of 5, pass
  // the check and bring the count to 6.
  auto rows = tx->Query(std::string(kTokenColumns) + "WHERE code = ? FOR UPDATE", normalized);
  if (!rows) return base::Fail(rows.error());
  if (!rows->Next()) return base::Fail(ErrInvalidSignupToken);
  CommunityPartnerSignupToken t;
  if (auto st = scanSignupToken(*rows, t); !st) return base::Fail(st.error());
  // Read after the lock was obtained, so time spent waiting counts towards expiry. A code that
  // expires at 1000 is already refused at 1000.
  const int64_t now = base::NowUnix();
  if (t.RevokedAt) return base::Fail(ErrInvalidSignupToken);
  if (t.ExpiresAt && now >= *t.ExpiresAt) return base::Fail(ErrInvalidSignupToken);
  // Unknown, revoked, expired and used-up codes share one error, so the caller cannot tell which
  // applied. With a limit of 5, a count of 4 passes and 5 is refused.
  if (t.MaxUses && t.UseCount >= *t.MaxUses) return base::Fail(ErrInvalidSignupToken);
  if (requesterType == "foodbank" && requesterID == t.FoodbankID) return base::Fail(ErrCannotRequestFromSelf);
  auto link = upsertPendingRequesterDonorLink_TX(*tx, t.FoodbankID, requesterType, requesterID, displayName, email,
                                                 t.ID);
  if (!link) return base::Fail(link.error());
  // A requester who already has a link gets it back without spending a use. When a link is
  // created, it and the raised count are committed together.
  if (link->Created) {
    if (auto r = tx->Exec(kCountUse, now, t.ID); !r) return base::Fail(r.error());
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return std::move(link->Link);
}

}  // namespace

base::Result<RequesterDonorLink> redeemSignupToken_DB(std::string_view code, std::string_view requesterType,
                                                      int64_t requesterID, const std::string& displayName,
                                                      const std::string& email) {
  const std::string normalized = normalizeSignupCode(code);
  // Blank input ends here, before a transaction is opened. Normalizing stays outside the retried
  // part because its result is the same on each run.
  if (normalized.empty()) return base::Fail(ErrInvalidSignupToken);
  // Two codes of one donor redeemed for one requester at once each lock their own code, find no
  // link, and insert it into the gap both of their link reads locked: one of them deadlocks. Run
  // again, it finds the other's link and returns it.
  return database::retryTxOnLockErr(
      [&] { return redeemSignupToken_once(normalized, requesterType, requesterID, displayName, email); });
}

}  // namespace partners
