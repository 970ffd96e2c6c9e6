// Storage of `volunteer_invite`: issuing rosters, reading live invitations by token digest, and the
// acceptance steps; also the invitation e-mails.
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "accounts/invitations.h"
#include "accounts/permission_setup.h"
#include "accounts/records/permissions.h"
#include "accounts/records/volunteer.h"
#include "base/clock.h"
#include "base/local_time.h"
#include "base/quote.h"
#include "core/server_url.h"
#include "base/random.h"
#include "core/server_url.h"
#include "core/request_params.h"
#include "database/database.h"
#include "http/bind.h"
#include "foodbanks/foodbank.h"
#include "messaging/email_transport.h"
#include "messaging/emails.h"
#include "observability/logging/logging.h"

namespace accounts {

// ---- Records -------------------------------------------------------------------------------------

namespace {

// Reads one JSON field. A missing key and an explicit null both give the fallback, so the callers
// can't tell the two apart and treat 0 or an empty string as "not given".
template <class T>
T fieldOr(const nlohmann::ordered_json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  // bool counts as an integral type in C++, so it is excluded here by hand and takes the plain
  // get<T>() path with strings and vectors. get<T>() throws when the JSON value has another type.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return http::intValue<T>(*it, key);
  } else {
    return it->get<T>();
  }
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, RosterMember& m) {
  m.UserID = fieldOr<int64_t>(j, "user_id", 0);
  m.Email = fieldOr<std::string>(j, "email", "");
  m.FullName = fieldOr<std::string>(j, "full_name", "");
  m.Role = fieldOr<std::string>(j, "role", "");
}

void from_json(const nlohmann::ordered_json& j, internalIssueInvitesRequest& r) {
  r.FoodbankID = fieldOr<int64_t>(j, "foodbank_id", 0);
  // Reading the vector calls from_json for RosterMember on each element through nlohmann's lookup,
  // so that overload has to stay in this namespace.
  r.Members = fieldOr<std::vector<RosterMember>>(j, "members", {});
}

// Stops at the first rule broken, so a caller learns of one problem at a time. The index in the
// message counts from zero: a bad address on the second member is reported as members[1].email.
base::Status validateIssueInvitesRequest(const internalIssueInvitesRequest& r) {
  if (r.FoodbankID == 0) return base::Fail("foodbank_id is required", "binding");
  if (r.Members.empty()) return base::Fail("members must hold at least one member", "binding");
  for (size_t i = 0; i < r.Members.size(); ++i) {
    const RosterMember& m = r.Members[i];
    if (m.Email.empty()) return base::Fail(fmt::format("members[{}].email is required", i), "binding");
    // size() counts bytes, not characters, so a name or address with accented letters reaches 255
    // sooner than its visible length suggests.
    if (m.Email.size() > 255) return base::Fail(fmt::format("members[{}].email is longer than 255", i), "binding");
    if (!parseEmailAddress(m.Email)) {
      return base::Fail(fmt::format("members[{}].email must be a valid email address", i), "binding");
    }
    if (m.FullName.size() > 255) {
      return base::Fail(fmt::format("members[{}].full_name is longer than 255", i), "binding");
    }
    // An empty role is accepted. Issuing turns it into nullopt, and pickAdminUserID passes over
    // such a member.
    if (!m.Role.empty() && m.Role != "admin" && m.Role != "staff") {
      return base::Fail(fmt::format("members[{}].role must be admin or staff", i), "binding");
    }
  }
  return {};
}

void to_json(nlohmann::ordered_json& j, const InviteIssueResult& r) {
  j = nlohmann::ordered_json{{"invited", r.Invited}, {"reissued", r.Reissued}, {"skipped", r.Skipped}};
}

void to_json(nlohmann::ordered_json& j, const InvitePreviewResponse& r) {
  j = nlohmann::ordered_json{{"foodbank_name", r.FoodbankName}, {"email", r.Email}};
  // full_name is left out when empty, so a client has to treat the key as optional. ordered_json
  // keeps insertion order, which puts it between email and expires_at.
  if (!r.FullName.empty()) j["full_name"] = r.FullName;
  j["expires_at"] = r.ExpiresAt;
  j["account_exists"] = r.AccountExists;
}

void from_json(const nlohmann::ordered_json& j, acceptInviteRequest& r) {
  r.FirstName = fieldOr<std::string>(j, "first_name", "");
  r.LastName = fieldOr<std::string>(j, "last_name", "");
  r.UserName = fieldOr<std::string>(j, "user_name", "");
  r.Password = fieldOr<std::string>(j, "password", "");
  r.EmailAlerts = fieldOr<bool>(j, "email_alerts", false);
}

base::Status validateAcceptInviteRequest(const acceptInviteRequest& r) {
  // Pointers to the request's own strings let one loop apply the same two checks to three fields
  // without copying them. The array order decides which field is reported first.
  const std::pair<const char*, const std::string*> limited[] = {
      {"first_name", &r.FirstName}, {"last_name", &r.LastName}, {"user_name", &r.UserName}};
  for (const auto& [name, value] : limited) {
    if (value->empty()) return base::Fail(fmt::format("{} is required", name), "binding");
    if (value->size() > 255) return base::Fail(fmt::format("{} is longer than 255", name), "binding");
  }
  if (r.Password.empty()) return base::Fail("password is required", "binding");
  return {};
}

void to_json(nlohmann::ordered_json& j, const VolunteerInviteTemplateDetails& d) {
  j = nlohmann::ordered_json{{"foodBankName", d.FoodBankName},
                     {"inviteeName", d.InviteeName},
                     {"inviteURL", d.InviteURL},
                     {"validUntil", d.ValidUntil}};
}

// ---- Tokens and links ----------------------------------------------------------------------------

namespace {

// Packs three bytes into 24 bits and emits them as four 6-bit characters. The bytes 4D 61 6E give
// the indexes 19, 22, 5 and 46, which is "TWFu".
std::string base64URLUnpadded(const uint8_t* data, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Exact output length without padding: 32 bytes give (128 + 2) / 3 = 43 characters, that is ten
  // full groups of four plus three for the two bytes left over.
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte has 8 bits and needs two characters, the second filled up with four zero
  // bits: 4D alone gives "TQ". Two leftover bytes need three characters. With none left, neither
  // branch runs.
  if (n - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Percent-encodes everything but the unreserved characters, so the token is one path segment.
std::string escapePathSegment(std::string_view s) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // can hold for bytes above 7F.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      // Two upper-case hex digits per byte, so a slash becomes %2F and can't start another path
      // segment.
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

}  // namespace

// Returns the raw digest bytes, not hex: 32 for SHA-256, possibly with zero bytes among them,
// which is why the string is built with an explicit length. Issuing and lookup both go through
// here. Changing it would make the links already sent unfindable.
std::string inviteTokenDigest(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md.data(), &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

base::Result<InviteToken> generateInviteToken() {
  std::array<uint8_t, inviteTokenBytes> raw{};
  if (auto st = base::RandomBytes(raw.data(), raw.size()); !st) return base::Fail(st.error());
  InviteToken t;
  t.text = base64URLUnpadded(raw.data(), raw.size());
  // The digest is taken over the encoded text, not the random bytes, because the text is what
  // comes back in the link and is hashed again by readLiveInvite.
  t.digest = inviteTokenDigest(t.text);
  return t;
}

// Trims and lower-cases. The result is the form stored in volunteer_invite.email, the key of the
// token map and the side compared on acceptance, so these places have to keep using the same
// function.
std::string normalizeInviteEmail(std::string_view email) {
  std::string out(core::trimSpace(email));
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string inviteBaseURL() {
  const char* raw = std::getenv("VOLUNTEER_INVITE_BASE_URL");
  // getenv returns null for an unset variable, and building a string_view from a null pointer is
  // undefined, hence the explicit empty view. A variable holding just blanks is trimmed to empty
  // and counts as unset.
  std::string v(core::trimSpace(raw == nullptr ? std::string_view{} : std::string_view(raw)));
  while (!v.empty() && v.back() == '/') v.pop_back();
  // Unset: the site's own public address, which also serves the front end.
  if (v.empty()) {
    v = core::ServerURL();
    // A link in an e-mail has no page to be relative to, so a server address without a scheme gets
    // https.
    if (!v.empty() && v.find("://") == std::string::npos) v = "https://" + v;
    while (!v.empty() && v.back() == '/') v.pop_back();
  }
  return v;
}

std::string buildInviteURL(const std::string& token) {
  return fmt::format("{}/invite/{}", inviteBaseURL(), escapePathSegment(token));
}

// Chooses the lowest non-zero user id among the members with role admin, whatever the roster's
// order: admin 7, staff 3 and admin 5 give 5. Returns 0 when no admin has an id, and issuing then
// grants admin to nobody.
int64_t pickAdminUserID(const std::vector<RosterMember>& roster) {
  int64_t best = 0;
  for (const auto& m : roster) {
    if (m.Role != "admin" || m.UserID == 0) continue;
    if (best == 0 || m.UserID < best) best = m.UserID;
  }
  return best;
}

// ---- Issuing --------------------------------------------------------------------------------------

namespace {

// Locks the food bank's row too: two rosters naming one new address then take turns, and the second
// reissues the first's invitation instead of deadlocking with it on the empty range both looked at.
constexpr std::string_view kFoodbankExists = "SELECT COUNT(*) FROM foodbank WHERE id = ? FOR UPDATE";
// The highest id is the newest invitation for this food bank and address, and it alone decides
// whether the member is skipped, reissued or newly invited. The lock keeps that decision valid
// until the commit.
constexpr std::string_view kNewestInviteForUpdate =
    "SELECT id, accepted_at FROM volunteer_invite WHERE foodbank_id = ? AND email = ? ORDER BY id DESC LIMIT 1 "
    "FOR UPDATE";
// Overwriting token_hash is what ends the earlier link: its digest no longer matches a row. The
// id, the address and created_at stay as they were.
constexpr std::string_view kReissueInvite =
    "UPDATE volunteer_invite SET token_hash = ?, full_name = ?, source_role = ?, grant_admin = ?, expires_at = ?, "
    "updated_at = ? WHERE id = ?";
constexpr std::string_view kInsertInvite =
    "INSERT INTO volunteer_invite (token_hash, foodbank_id, email, full_name, source_role, grant_admin, expires_at, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

// Works through the roster in one transaction, so either the whole roster is issued or nothing is.
// The returned map pairs each normalised address with its plain token, which
// sendVolunteerInviteEmails needs, as the table holds just the digest.
base::Result<IssuedInvites> issueInvitesForRoster_DB(int64_t fbID, const std::vector<RosterMember>& roster,
                                                     int64_t adminUserID) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  // Every early return rolls the transaction back as it goes out of scope.
  int64_t exists = 0;
  if (auto st = tx->QueryRow(kFoodbankExists, fbID).Scan(exists); !st) return base::Fail(st.error());
  // COUNT(*) yields a row even when nothing matches, so an unknown food bank shows up as a count
  // of 0 and not as a no-rows error.
  if (exists == 0) return base::Fail(foodbanks::ErrAgencyMigrationTargetNotFound);
  const int64_t now = base::NowUnix();
  IssuedInvites out;
  for (const auto& m : roster) {
    const std::string email = normalizeInviteEmail(m.Email);
    if (email.empty()) continue;
    int64_t existingID = 0;
    std::optional<int64_t> acceptedAt;
    bool found = true;
    if (auto st = tx->QueryRow(kNewestInviteForUpdate, fbID, email).Scan(existingID, acceptedAt); !st) {
      // No rows simply means a first invitation for this address. Any other error ends the whole
      // issue.
      if (!st.error().Is(database::ErrNoRows.kind)) return base::Fail(st.error());
      found = false;
    }
    // An accepted invitation is left alone and gets no entry in the token map, which is also what
    // keeps the member from being mailed again.
    if (found && acceptedAt) {
      ++out.result.Skipped;
      continue;
    }
    auto token = generateInviteToken();
    if (!token) return base::Fail(token.error());
    // The test against 0 is needed because members without a user_id also carry 0. Without it, a
    // roster with no admin would grant admin to each of them.
    const int grant = adminUserID != 0 && m.UserID == adminUserID ? 1 : 0;
    const std::string fullName(core::trimSpace(m.FullName));
    if (found) {
      if (auto res = tx->Exec(kReissueInvite, token->digest, nullIfEmpty(fullName), nullIfEmpty(m.Role), grant,
                              now + InviteTTL, now, existingID);
          !res) {
        return base::Fail(res.error());
      }
      ++out.result.Reissued;
    } else {
      if (auto res = tx->Exec(kInsertInvite, token->digest, fbID, email, nullIfEmpty(fullName), nullIfEmpty(m.Role),
                              grant, now + InviteTTL, now, now);
          !res) {
        return base::Fail(res.error());
      }
      ++out.result.Invited;
    }
    // The text is moved out last, after the digest has been stored. For an address listed twice,
    // the second pass reissues the row the first one wrote and replaces this entry, so the map
    // holds the token that matches the row. On a first issue that counts as one invited and one
    // reissued.
    out.tokens[email] = std::move(token->text);
  }
  // The tokens reach the caller after a successful commit, so no link goes out for a row that was
  // rolled back.
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return out;
}

// ---- E-mails ------------------------------------------------------------------------------------

std::string inviteValidUntilText(int64_t unixSeconds) {
  // tm_mon counts from 0 and tm_year from 1900: month 2, day 5, year 126 reads "March 5, 2026".
  // The date is in the zone that base::LocalTm applies, so it can differ from the UTC date near
  // midnight.
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  const std::tm local = base::LocalTm(unixSeconds);
  return fmt::format("{} {}, {:04}", kMonths[local.tm_mon], local.tm_mday, local.tm_year + 1900);
}

base::Status sendVolunteerInviteEmail(const std::string& address, const std::string& foodbankName,
                                      const std::string& inviteeName, const std::string& link,
                                      const std::string& validUntil) {
  const VolunteerInviteTemplateDetails details{foodbankName, inviteeName, link, validUntil};
  constexpr std::string_view kTemplate = "VolunteerInvite";
  // Recorded before the SES checks, so an invitation that is then refused for lack of SES or of
  // the template has still been passed to RecordEmail.
  messaging::RecordEmail(address, std::string(kTemplate), details);
  // Invitations have no SMTP form: only the stored SES template sends them.
  if (!messaging::IsUsingAmazonSES()) return base::Fail("cannot send volunteer invite: SES is not configured");
  if (!messaging::IsTemplateInSES(std::string(kTemplate))) {
    return base::Fail(
        fmt::format("cannot send volunteer invite: SES template {} is not uploaded", base::Quoted(kTemplate)));
  }
  return messaging::SendEmailTemplateJSON(inviteeName, address, std::string(kTemplate), details);
}

// Sends one e-mail at a time and returns no error: a failed send is logged and the loop goes on,
// so one bad address doesn't hold up the rest. The invitations stay valid in the table either way.
void sendVolunteerInviteEmails(const std::vector<RosterMember>& roster, const std::map<std::string, std::string>& tokens,
                               const foodbanks::FoodBank& fb) {
  const std::string validUntil = inviteValidUntilText(base::NowUnix() + InviteTTL);
  for (const auto& m : roster) {
    const std::string email = normalizeInviteEmail(m.Email);
    // The roster holds addresses as typed while the map is keyed by the normalised form, so the
    // lookup has to normalise first. Members skipped as already accepted are not found here.
    auto it = tokens.find(email);
    if (email.empty() || it == tokens.end()) continue;
    std::string name(core::trimSpace(m.FullName));
    if (name.empty()) name = "there";
    if (auto st = sendVolunteerInviteEmail(email, fb.Name, name, buildInviteURL(it->second), validUntil); !st) {
      logging::Error(logging::Context::Background(), "Failed to send volunteer invite email", "error", st.error(), "foodbankID",
                     fb.ID);
    }
  }
}

// ---- Reading -------------------------------------------------------------------------------------

namespace {

// The order has to match the arguments of row.Scan in scanVolunteerInvite, which fills the fields
// by position. A new column needs a change in both places.
constexpr std::string_view kInviteColumns =
    "id, foodbank_id, email, full_name, source_role, grant_admin, expires_at, accepted_at, accepted_volunteer_id, "
    "created_at, updated_at";

base::Status scanVolunteerInvite(database::rowScanner& row, VolunteerInvite& inv) {
  int64_t grant = 0;
  if (auto st = row.Scan(inv.ID, inv.FoodbankID, inv.Email, inv.FullName, inv.SourceRole, grant, inv.ExpiresAt,
                         inv.AcceptedAt, inv.AcceptedVolunteerID, inv.CreatedAt, inv.UpdatedAt);
      !st) {
    return st;
  }
  inv.GrantAdmin = grant != 0;
  return {};
}

// An invitation is live while it is unaccepted and its expiry second has not passed: with
// expires_at 1000 it is still found at 1000 and gone at 1001.
const std::string kSelectLiveInvite = fmt::format(
    "SELECT {} FROM volunteer_invite WHERE token_hash = ? AND accepted_at IS NULL AND expires_at >= ?", kInviteColumns);
// Built from the string above during static initialisation, which runs in order of definition
// within a source file, so it has to stay below kSelectLiveInvite.
const std::string kLockLiveInvite = kSelectLiveInvite + " FOR UPDATE";

// Takes any querier, so the same code serves a plain connection and a transaction. Unknown,
// expired and already accepted tokens all end as ErrInviteNotFound, and the caller can't tell
// which it was.
base::Result<VolunteerInvite> readLiveInvite(database::querier& q, const std::string& sql, const std::string& token) {
  VolunteerInvite inv;
  auto row = q.QueryRow(sql, inviteTokenDigest(token), base::NowUnix());
  if (auto st = scanVolunteerInvite(row, inv); !st) {
    if (st.error().Is(database::ErrNoRows.kind)) return base::Fail(ErrInviteNotFound);
    return base::Fail(st.error());
  }
  return inv;
}

}  // namespace

// Takes no lock, so the invitation may be accepted or reissued right after this returns. The
// acceptance functions therefore read it again through lockLiveInvite_TX and don't rely on this
// result.
base::Result<VolunteerInvite> getLiveInviteByToken_DB(const std::string& token) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  return readLiveInvite(**db, kSelectLiveInvite, token);
}

// The row stays locked until the transaction ends. A second acceptance of the same token waits
// here, then finds accepted_at set and gets ErrInviteNotFound, so one invitation can't be used
// twice.
base::Result<VolunteerInvite> lockLiveInvite_TX(database::Tx& tx, const std::string& token) {
  return readLiveInvite(tx, kLockLiveInvite, token);
}

constexpr std::string_view kSelectVolunteerIDByLowerEmail =
    "SELECT id FROM volunteer WHERE LOWER(email) = ? ORDER BY id LIMIT 1";

// Returns 0, not an error, when no volunteer has the address. The argument must already be
// lower-cased, since the query lowers the column's side alone. If several accounts match, the
// lowest id wins.
base::Result<int64_t> findVolunteerIDByEmail_DB(const std::string& normalisedEmail) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t id = 0;
  if (auto st = (*db)->QueryRow(kSelectVolunteerIDByLowerEmail, normalisedEmail).Scan(id); !st) {
    if (st.error().Is(database::ErrNoRows.kind)) return int64_t{0};
    return base::Fail(st.error());
  }
  return id;
}

// ---- Accepting -------------------------------------------------------------------------------------

constexpr std::string_view kInsertInviteMembership =
    "INSERT INTO volunteer_foodbanks (volunteerID, foodbankID, pending, aproved, isAdmin) VALUES (?, ?, 0, 1, ?)";

// Adds an approved membership and, when the invitation grants it, the admin permissions. It
// neither commits nor rolls back: on an error the caller has to abandon the transaction, or the
// membership row would remain without its permissions.
base::Status joinFoodbankFromInvite_TX(database::Tx& tx, const VolunteerInvite& invite, int64_t volunteerID) {
  if (auto res = tx.Exec(kInsertInviteMembership, volunteerID, invite.FoodbankID, invite.GrantAdmin ? 1 : 0); !res) {
    return base::Fail(res.error());
  }
  if (!invite.GrantAdmin) return {};
  // A food bank without an Admin group keeps the member without a group.
  auto admin = GetAdminPermissionGroup(invite.FoodbankID, &tx);
  // No rows means the group is missing and counts as success: the member still has isAdmin set by
  // the insert above. Other errors are passed on.
  if (!admin) {
    if (admin.error().Is(database::ErrNoRows.kind)) return {};
    return base::Fail(admin.error());
  }
  foodbanks::FoodBank fb;
  fb.ID = invite.FoodbankID;
  // Passing the transaction keeps the upgrade in the same unit of work as the membership row,
  // which is not yet committed and so not visible to other connections by default.
  return UpgradeVolunteerToAdminPermission(fb, volunteerID, &tx);
}

constexpr std::string_view kMarkInviteAccepted =
    "UPDATE volunteer_invite SET accepted_at = ?, updated_at = ?, accepted_volunteer_id = ? "
    "WHERE id = ? AND accepted_at IS NULL";

base::Status markInviteAccepted_TX(database::Tx& tx, const VolunteerInvite& invite, int64_t volunteerID) {
  const int64_t now = base::NowUnix();
  // The accepted_at condition matches because both acceptance functions hold the row's lock from
  // their own read, which had already required it to be null.
  if (auto res = tx.Exec(kMarkInviteAccepted, now, now, volunteerID, invite.ID); !res) return base::Fail(res.error());
  return {};
}

namespace {
// MySQL's error number for a duplicate entry in a unique key.
constexpr int kMySQLDuplicateKey = 1062;
}

// Creates the account, joins the food bank and closes the invitation in one transaction, so a
// failure at any step leaves the invitation open for another try. The caller's v is changed even
// when the call fails.
base::Result<VolunteerInvite> acceptInviteWithNewVolunteer_DB(const std::string& token, Volunteer& v) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto invite = lockLiveInvite_TX(*tx, token);
  if (!invite) return base::Fail(invite.error());
  // Overwrites whatever address the caller had put in v: the account gets the one the invitation
  // was sent to.
  v.Email = invite->Email;
  v.IsActive = true;  // the invitation proved the address: no activation e-mail
  // Has to come before the next two steps, which store v.ID as the member and as the accepting
  // volunteer.
  if (auto st = v.insertIntoDB(*tx); !st) {
    if (st.error().code == kMySQLDuplicateKey) return base::Fail(ErrInviteUsernameTaken);
    return base::Fail(st.error());
  }
  if (auto st = joinFoodbankFromInvite_TX(*tx, *invite, v.ID); !st) return base::Fail(st.error());
  if (auto st = markInviteAccepted_TX(*tx, *invite, v.ID); !st) return base::Fail(st.error());
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  // This is the invitation as read under the lock, before it was marked, so its AcceptedAt is
  // still empty.
  return invite;
}

constexpr std::string_view kCountAnyMembership =
    "SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ?";

base::Result<VolunteerInvite> acceptInviteForExistingVolunteer_DB(const std::string& token, const Volunteer& v) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto invite = lockLiveInvite_TX(*tx, token);
  if (!invite) return base::Fail(invite.error());
  // Holding the link is not enough: the signed-in account must have the invited address. The
  // account's address is normalised first, as the stored one was at issuing, so a difference in
  // case doesn't matter.
  if (normalizeInviteEmail(v.Email) != invite->Email) return base::Fail(ErrInviteEmailMismatch);
  int64_t memberships = 0;
  if (auto st = tx->QueryRow(kCountAnyMembership, v.ID, invite->FoodbankID).Scan(memberships); !st) {
    return base::Fail(st.error());
  }
  // Pending or approved alike: the invitation stays open.
  if (memberships > 0) return base::Fail(ErrInviteAlreadyMember);
  if (auto st = joinFoodbankFromInvite_TX(*tx, *invite, v.ID); !st) return base::Fail(st.error());
  if (auto st = markInviteAccepted_TX(*tx, *invite, v.ID); !st) return base::Fail(st.error());
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return invite;
}

}  // namespace accounts
