// Storage of the `tokens` table, token verification with the sliding session expiry, and the
// volunteer's token methods.
#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>

#include "accounts/records/tokens.h"
#include "accounts/records/volunteer.h"
#include "base/random.h"
#include "database/database.h"
#include "observability/logging/logging.h"

namespace accounts {
namespace {

using namespace std::chrono_literals;

// Token rows are read on the main pool: a session or link written a moment ago must be found by
// the very next request, which a lagging replica cannot promise.
base::Result<database::DB*> tokenDB() { return database::GetDB(/*readOnly=*/false); }

// Whole milliseconds since the epoch, the unit of the expire and maxExpire columns; any finer part
// of the time is dropped.
int64_t toMillis(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
base::TimePoint fromMillis(int64_t ms) { return base::TimePoint(std::chrono::milliseconds(ms)); }

// Decides the text for the token column, so Upsert, Delete and ClearToken all address the same row
// form: the digest or the plain value, depending on StoreDigest. No value gives nullopt, which is
// bound as SQL NULL.
std::optional<std::string> storedValue(const Token& t) {
  if (!t.Token) return std::nullopt;
  return t.StoreDigest ? tokenDigest(*t.Token) : *t.Token;
}

// The order here must match the argument order in scanToken, because Scan fills its targets by
// position.
constexpr std::string_view kTokenColumns = "id, expire, maxExpire, token, remoteIP";

base::Status scanToken(database::rowScanner& row, Token& t) {
  return row.Scan(t.ID, t.Expire, t.MaxExpire, t.Token, t.RemoteIP);
}

}  // namespace

// Every signed-in request digests its token: the digest is fetched from the provider once (an
// implicit fetch takes the provider's lock each time) and the hex is written by table.
std::string tokenDigest(const std::string& value) {
  // A function-local static is initialised once, even when several threads arrive together. If the
  // fetch gives null, the call below falls back to EVP_sha256().
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(value.data(), value.size(), md.data(), &len, sha256 != nullptr ? sha256 : EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  // Two hex characters per byte: SHA-256 gives 32 bytes, so the result has 64 characters. A byte
  // 0xa7 is written as 'a' from its high four bits, then '7' from its low four.
  std::string out(len * 2, '\0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xf];
  }
  return out;
}

base::TimePoint Token::ExpireTime() const { return fromMillis(Expire); }
void Token::SetExpireTime(base::TimePoint t) { Expire = toMillis(t); }
// An empty result means that no cap has been set yet; VerifyTokenAndExtend sets one on its first
// pass over such a token.
std::optional<base::TimePoint> Token::MaxExpireTime() const {
  if (!MaxExpire) return std::nullopt;
  return fromMillis(*MaxExpire);
}
void Token::SetMaxExpireTime(base::TimePoint t) { MaxExpire = toMillis(t); }

// On a duplicate key, LAST_INSERT_ID(id) makes the statement report the id of the existing row. If
// row 17 is hit, lastInsertId is 17 and Upsert stores that in ID.
constexpr std::string_view kInsertToken =
    "INSERT INTO tokens (expire, maxExpire, token, remoteIP) VALUES (?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE id = LAST_INSERT_ID(id), expire = VALUES(expire), maxExpire = VALUES(maxExpire), "
    "token = VALUES(token), remoteIP = VALUES(remoteIP)";
constexpr std::string_view kUpdateToken =
    "UPDATE tokens SET expire = ?, maxExpire = ?, token = ?, remoteIP = ? WHERE id = ?";

// Writes every column from memory, so the fields must be complete before the call. ID chooses the
// statement: 0 or less inserts and then takes the row's id, anything above updates that row in
// place.
base::Status Token::Upsert() {
  auto db = tokenDB();
  if (!db) return base::Fail(db.error());
  const auto value = storedValue(*this);
  if (ID <= 0) {
    auto res = (*db)->Exec(kInsertToken, Expire, MaxExpire, value, RemoteIP);
    if (!res) return base::Fail(res.error());
    ID = static_cast<int32_t>(res->lastInsertId);
    return {};
  }
  if (auto res = (*db)->Exec(kUpdateToken, Expire, MaxExpire, value, RemoteIP, ID); !res) return base::Fail(res.error());
  return {};
}

constexpr std::string_view kDeleteToken = "DELETE FROM tokens WHERE id = ? OR token = ?";

// Matches by id or by stored value. A token without a value binds NULL, and since "token = NULL"
// is not true for any row in SQL, only the id counts then.
base::Status Token::Delete() {
  auto db = tokenDB();
  if (!db) return base::Fail(db.error());
  if (auto res = (*db)->Exec(kDeleteToken, ID, storedValue(*this)); !res) return base::Fail(res.error());
  return {};
}

// A cleared token has no value and has expired, so nothing can present it again.
constexpr std::string_view kClearToken = "UPDATE tokens SET token = NULL, expire = 0 WHERE token = ?";

// The row is found by its value, so a token that carries none is reset in memory only. Memory
// changes after the statement succeeds; on an error the object keeps its value and expiry.
base::Status Token::ClearToken() {
  if (const auto value = storedValue(*this)) {
    auto db = tokenDB();
    if (!db) return base::Fail(db.error());
    if (auto res = (*db)->Exec(kClearToken, *value); !res) return base::Fail(res.error());
  }
  Token.reset();
  Expire = 0;
  return {};
}

// Keeps ID, so a stored token gets its new value in the same row: the old value stops matching and
// links to the id stay valid. MaxExpire is written as it stands, so a caller wanting a new cap
// sets it first.
base::Status Token::ReGenerate(const std::string& clientIP, base::TimePoint expire) {
  auto value = base::NewRandomUUID();
  if (!value) return base::Fail(value.error());
  RemoteIP = clientIP;
  SetExpireTime(expire);
  Token = std::move(*value);
  return Upsert();
}

base::Result<Token> CreateNewToken(const std::string& clientIP, base::TimePoint expire, base::TimePoint cap,
                                   bool storeDigest) {
  auto value = base::NewRandomUUID();
  if (!value) return base::Fail(value.error());
  Token t;
  t.StoreDigest = storeDigest;
  t.RemoteIP = clientIP;
  t.SetExpireTime(expire);
  // A default time point leaves MaxExpire empty, stored as NULL, instead of setting a cap at the
  // epoch.
  if (cap != base::TimePoint{}) t.SetMaxExpireTime(cap);
  t.Token = std::move(*value);
  if (auto st = t.Upsert(); !st) return base::Fail(st.error());
  return t;
}

std::pair<Token, base::Status> CreateEmailVerificationToken(Volunteer& v, base::TimePoint expire) {
  auto value = base::NewRandomUUID();
  if (!value) return {Token{}, base::Fail(value.error())};
  Token t;
  t.SetExpireTime(expire);
  t.Token = std::move(*value);
  // The token is stored first because the volunteer's link needs the id that Upsert assigns.
  if (auto st = t.Upsert(); !st) return {t, st};
  v.Password.clear();
  v.EmailTokenID = t.ID;
  return {t, v.saveUpdatesToDB()};
}

constexpr std::string_view kConsumeToken =
    "UPDATE tokens SET token = NULL, expire = 0 WHERE token = ? AND expire > ?";

// Check and use are one UPDATE, so when two requests present the same value, one changes the row
// and gets true. The other no longer finds the value, changes no row and gets false.
base::Result<bool> consumeToken_DB(const std::string& value) {
  auto db = tokenDB();
  if (!db) return base::Fail(db.error());
  auto res = (*db)->Exec(kConsumeToken, tokenDigest(value), base::NowUnixMilli());
  if (!res) return base::Fail(res.error());
  return res->rowsAffected == 1;
}

const std::string kSelectTokenByValue = fmt::format("SELECT {} FROM tokens WHERE token = ?", kTokenColumns);
const std::string kSelectTokenByID = fmt::format("SELECT {} FROM tokens WHERE id = ?", kTokenColumns);

// Does not look at the expiry; the caller must compare Expire itself, as verifyShared does.
base::Result<Token> getTokenFromDBViaValue(const std::string& value, bool storeDigest) {
  auto db = tokenDB();
  if (!db) return base::Fail(db.error());
  Token t;
  auto row = (*db)->QueryRow(kSelectTokenByValue, storeDigest ? tokenDigest(value) : value);
  if (auto st = scanToken(row, t); !st) return base::Fail(st.error());
  // StoreDigest has no column, so it is set from the lookup. With the plain value restored below,
  // a later Upsert writes the same column text again.
  t.StoreDigest = storeDigest;
  // The row holds the digest; the caller presented the value itself.
  t.Token = value;
  return t;
}

// Token holds the column text here, which for a digested row is the digest and not the client's
// value. loadLinked sets StoreDigest and drops the digest before it hands such a row on, since
// Upsert would digest it a second time.
base::Result<Token> getTokenFromDBViaID(int32_t id) {
  auto db = tokenDB();
  if (!db) return base::Fail(db.error());
  Token t;
  auto row = (*db)->QueryRow(kSelectTokenByID, id);
  if (auto st = scanToken(row, t); !st) return base::Fail(st.error());
  return t;
}

base::Result<Volunteer> getVolunteerViaTokenID(int32_t id, int kind) {
  switch (kind) {
    case tokenKindSession: return getVolunteerByTokenLink_DB(/*sessionToken=*/true, id);
    case tokenKindEmail: return getVolunteerByTokenLink_DB(/*sessionToken=*/false, id);
    default: return base::Fail(fmt::format("unknown token kind {}", kind), "token.kind");
  }
}

namespace {

struct Verified {
  Token token;
  Volunteer owner;
};

// Errors keep their cause: a lookup without a row passes on its own error, an expired token gives
// errTokenExpired, and a live token without an owner gives the owner lookup's error. An
// unsupported kind skips the joint read and fails in getVolunteerViaTokenID, provided its token is
// found and live.
base::Result<Verified> verifyShared(const std::string& value, int kind, MembershipAhead* ahead = nullptr) {
  // The usual case, a live token with its owner, takes one read; the reads below only tell an
  // expired or orphaned token from an unknown one.
  if (kind == tokenKindSession || kind == tokenKindEmail) {
    auto both = getTokenWithOwner_DB(tokenDigest(value), kind == tokenKindSession,
                                     kind == tokenKindSession ? ahead : nullptr);
    if (both) {
      auto& [t, owner] = *both;
      t.StoreDigest = true;
      t.Token = value;
      if (base::NowUnixMilli() > t.Expire) return base::Fail(errTokenExpired);
      return Verified{std::move(t), std::move(owner)};
    }
    // Only "no rows" goes on to the separate reads; any other database error is returned at once.
    // Those reads do not touch ahead.
    if (!both.error().Is(database::ErrNoRows.kind)) return base::Fail(both.error());
  }
  auto t = getTokenFromDBViaValue(value);
  if (!t) return base::Fail(t.error());
  if (base::NowUnixMilli() > t->Expire) return base::Fail(errTokenExpired);
  auto v = getVolunteerViaTokenID(t->ID, kind);
  if (!v) return base::Fail(v.error());
  return Verified{std::move(*t), std::move(*v)};
}

}  // namespace

base::Result<Volunteer> VerifyToken(const std::string& value, int kind) {
  auto found = verifyShared(value, kind);
  if (!found) return base::Fail(found.error());
  return std::move(found->owner);
}

// The sliding expiry: each use aims for now + idle, but not past MaxExpire. With a 45 minute idle
// window and a cap at 22:00, a request at 21:40 aims for 22:00, not 22:25.
base::Result<std::pair<Volunteer, Extended>> VerifyTokenAndExtend(const std::string& value, int kind,
                                                                  std::chrono::milliseconds idle,
                                                                  std::chrono::milliseconds cap,
                                                                  MembershipAhead* ahead) {
  auto found = verifyShared(value, kind, ahead);
  if (!found) return base::Fail(found.error());
  Token& t = found->token;
  const base::TimePoint now = base::Now();
  const bool hadCap = t.MaxExpire.has_value();
  if (!hadCap) t.SetMaxExpireTime(now + cap);
  const int64_t target = std::min(toMillis(now + idle), *t.MaxExpire);
  Extended ext;
  // A gain under 300,000 ms, five minutes, is not worth a write. With Expire at 10:45 and 45
  // minutes idle, a request at 10:03 aims for 10:48 and writes nothing; one at 10:06 aims for
  // 10:51 and writes. A cap set just now is written regardless, or the next request would start it
  // afresh.
  if (!hadCap || target - t.Expire >= 300'000) {
    t.Expire = target;
    // Set before the attempt, so a failed write shows as written with err filled. The verification
    // itself still succeeds.
    ext.written = true;
    if (auto st = t.Upsert(); !st) ext.err = st.error();
  }
  // The session row just read (and extended) is the owner's loaded session token; like every
  // loaded digested row it carries no value.
  if (kind == tokenKindSession && t.StoreDigest) {
    // This moves from t, so nothing below may read t. The value is dropped only now because the
    // Upsert above needed it.
    found->owner.SessionToken.emplace(std::move(t));
    found->owner.SessionToken->Token = std::nullopt;
  }
  return std::pair{std::move(found->owner), std::move(ext)};
}

// ---- The volunteer's tokens ---------------------------------------------------------------------

namespace {

// A filled slot is kept without a read. An unset id gives errTokenMissing and an id without a row
// gives the read's error; isMissing treats both as a reason to create a new token.
base::Status loadLinked(std::optional<Token>& slot, std::optional<int32_t> id, bool storeDigest) {
  if (slot) return {};
  if (!id) return base::Fail(errTokenMissing);
  auto t = getTokenFromDBViaID(*id);
  if (!t) return base::Fail(t.error());
  t->StoreDigest = storeDigest;
  // A digested row cannot give its value back; the loaded copy then carries none.
  if (storeDigest) t->Token.reset();
  slot = std::move(*t);
  return {};
}

bool isMissing(const base::Error& e) { return e.Is(errTokenMissing.kind) || e.Is(database::ErrNoRows.kind); }

}  // namespace

base::Status Volunteer::loadSessionTokenFromDB() { return loadLinked(SessionToken, SessionTokenID, true); }
base::Status Volunteer::loadRememberMeTokenFromDB() {
  return loadLinked(MFARememberMeToken, MFARememberMeTokenID, false);
}

// A volunteer has one linked session row. When it exists, even if cleared, it gets a new value, so
// the earlier session value stops working; the id is unchanged and the volunteer needs no save.
base::Result<std::string> Volunteer::CreateSessionToken(const std::string& clientIP) {
  const base::TimePoint now = base::Now();
  if (auto st = loadSessionTokenFromDB(); !st) {
    if (!isMissing(st.error())) return base::Fail(st.error());
    auto t = CreateNewToken(clientIP, now + kSessionIdleWindow, now + kSessionAbsoluteCap);
    if (!t) return base::Fail(t.error());
    SessionToken = *t;
    SessionTokenID = t->ID;
    Password.clear();
    if (auto saved = saveUpdatesToDB(); !saved) return base::Fail(saved.error());
    return *t->Token;
  }
  // The cap must be set before ReGenerate, whose Upsert writes it with the new value and expiry.
  SessionToken->SetMaxExpireTime(now + kSessionAbsoluteCap);
  if (auto st = SessionToken->ReGenerate(clientIP, now + kSessionIdleWindow); !st) return base::Fail(st.error());
  return *SessionToken->Token;
}

// Expire holds the time of issue here, not the end. The end is worked out on each call from the
// current rememberDays, so a changed setting also applies to tokens already issued.
base::Result<std::string> Volunteer::CreateMFARememberMeToken() {
  const base::TimePoint now = base::Now();
  if (auto st = loadRememberMeTokenFromDB(); !st) {
    if (!isMissing(st.error())) return base::Fail(st.error());
    auto t = CreateNewToken("", now, base::TimePoint{}, /*storeDigest=*/false);
    if (!t) return base::Fail(t.error());
    MFARememberMeToken = *t;
    MFARememberMeTokenID = t->ID;
    if (auto saved = saveUpdatesToDB(); !saved) return base::Fail(saved.error());
    return *t->Token;
  }
  auto settings = getMostRestrictiveMFASettings_DB();
  if (!settings) return base::Fail(settings.error());
  Token& t = *MFARememberMeToken;
  // With rememberDays at 30, a token issued on 1 March is replaced from the same time on 31 March;
  // before that the same value is returned. A cleared token has no value to return, so it is
  // replaced too.
  if (now >= t.ExpireTime() + std::chrono::days(settings->rememberDays) || !t.Token) {
    logging::Plain().Print("MFA remember me token expired. Regenerating token");
    if (auto st = t.ReGenerate("", now); !st) return base::Fail(st.error());
  }
  return *t.Token;
}

namespace {

// Clears the linked row by id: a digested row's value is not known here, only its id.
constexpr std::string_view kClearTokenByID = "UPDATE tokens SET token = NULL, expire = 0 WHERE id = ?";

// The link id stays set, so the next Create call reuses the cleared row. The loaded copy is reset
// only after the UPDATE succeeds, which keeps it in step with the row.
base::Status clearLinked(std::optional<Token>& slot, std::optional<int32_t> id) {
  if (!id) return {};
  auto db = tokenDB();
  if (!db) return base::Fail(db.error());
  if (auto res = (*db)->Exec(kClearTokenByID, *id); !res) return base::Fail(res.error());
  if (slot) {
    slot->Token.reset();
    slot->Expire = 0;
  }
  return {};
}

}  // namespace

base::Status InvalidateMFARememberMe(Volunteer& v) { return clearLinked(v.MFARememberMeToken, v.MFARememberMeTokenID); }
base::Status InvalidateSession(Volunteer& v) { return clearLinked(v.SessionToken, v.SessionTokenID); }

// If clearing the remember-me token fails, its error is returned and the session token is left as
// it was.
base::Status InvalidateTokens(Volunteer& v) {
  if (auto st = InvalidateMFARememberMe(v); !st) return st;
  return InvalidateSession(v);
}

void to_json(nlohmann::ordered_json& j, const MFADetails& d) {
  j = nlohmann::ordered_json{{"mfaToken", d.MFAToken}, {"emailCode", d.EmailMFACode}, {"volunteerID", d.VolunteerID}};
}

// The keys must match those in to_json. An absent key gives an empty string or 0, while a value of
// the wrong type makes the JSON library throw.
void from_json(const nlohmann::ordered_json& j, MFADetails& d) {
  d.MFAToken = j.value("mfaToken", std::string{});
  d.EmailMFACode = j.value("emailCode", std::string{});
  d.VolunteerID = j.value("volunteerID", int64_t{0});
}

}  // namespace accounts
