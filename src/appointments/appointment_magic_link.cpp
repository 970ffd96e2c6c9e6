/*
 * Makes, reads and withdraws the links by which a client manages appointments. Issuing stores a
 * record of the covered ids under the token's digest and adds that digest to a set for each
 * appointment. Resolving goes from token to digest to record, then to the database rows, and drops
 * those of food banks with appointments off. Revoking runs the other way, from an appointment
 * through its set to the records that name it. The state lives in Redis and expires by itself, so
 * an unreachable Redis means no link is issued or accepted.
 */
#include "appointments/appointment_magic_link.h"

#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appointments/appointment_guest.h"
#include "appointments/appointment_internal.h"
#include "base/random.h"
#include "core/redis.h"
#include "database/database.h"
#include "observability/logging/logging.h"

namespace appointments {

namespace {

// The client portal of a deployment that sets no address of its own.
constexpr std::string_view kDefaultManageBaseURL = "https://order.pellimore.org";
// Used for the token records and for the per-appointment sets; a set that expired before its
// tokens would hide them from revocation.
constexpr auto kTokenLife = std::chrono::seconds(3600);

std::string tokenKey(const std::string& digest) { return fmt::format("foodbank:apptmagic:token:{}", digest); }
std::string linksKey(int64_t apptID) { return fmt::format("foodbank:apptmagic:appt:{}:links", apptID); }

// Unpadded base64 with the URL alphabet: three bytes become four characters, and a rest of one or
// two bytes becomes two or three. The single byte 0xFF gives "_w".
std::string base64URL(const uint8_t* data, size_t n) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < n because n - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < n; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

using detail::sha256Hex;
std::string trimmed(std::string_view s) { return detail::trimSpace(s); }

}  // namespace

void to_json(nlohmann::ordered_json& j, const appointmentMagicToken& t) {
  j = nlohmann::ordered_json::object();
  j["email_hash"] = t.EmailHash;
  j["appointment_ids"] = t.AppointmentIDs;
  j["issued_at"] = t.IssuedAt;
}
// Absent keys fall back to empty values. A record without ids therefore parses, and
// loadAppointmentMagicToken then turns it down.
void from_json(const nlohmann::ordered_json& j, appointmentMagicToken& t) {
  t.EmailHash = j.value("email_hash", "");
  t.AppointmentIDs = j.value("appointment_ids", std::vector<int64_t>{});
  t.IssuedAt = j.value("issued_at", int64_t{0});
}

// The environment is read on each call. A value made only of slashes strips down to nothing and so
// also gives the default.
std::string appointmentManageBaseURL() {
  const char* v = std::getenv("APPOINTMENT_MANAGE_BASE_URL");
  std::string base = trimmed(v != nullptr ? v : "");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? std::string(kDefaultManageBaseURL) : base;
}

base::Result<std::string> newAppointmentMagicTokenValue() {
  // 32 bytes encode to 43 characters: ten full groups give 40, the two bytes left over give 3.
  uint8_t bytes[32];
  if (auto st = base::RandomBytes(bytes, sizeof bytes); !st) return base::Fail(st.error());
  return base64URL(bytes, sizeof bytes);
}

std::string IssueMagicLinkForAppointments(const std::vector<int64_t>& appointmentIDs, const std::string& emailHash) {
  if (appointmentIDs.empty()) return "";
  // With 30 ids the last five are left out of the link, so callers should put the most important
  // first.
  std::vector<int64_t> ids(appointmentIDs.begin(), appointmentIDs.begin() + std::min<size_t>(25, appointmentIDs.size()));
  auto client = core::GetRedis();
  if (!client) return "";
  auto token = newAppointmentMagicTokenValue();
  if (!token) return "";
  const std::string digest = sha256Hex(*token);
  const appointmentMagicToken record{emailHash, ids, utcNow().time_since_epoch().count()};
  // The record is written before the sets. If a later step fails, the caller gets an empty string
  // and the stored token, which nobody was given, simply expires.
  if (auto st = core::RedisInsertObject(tokenKey(digest), logging::Context::Background(), client, record, kTokenLife);
      !st) {
    return "";
  }
  // Each new link restarts the set's hour, so the set lasts at least as long as the newest token
  // in it.
  for (int64_t id : ids) {
    auto added = client->Do({"SADD", linksKey(id), digest});
    if (!added || added->IsError()) return "";
    (void)client->Expire(linksKey(id), kTokenLife);
  }
  // The token's alphabet needs no escaping in a query.
  return fmt::format("{}/appointments/manage?token={}", appointmentManageBaseURL(), *token);
}

// A blank token, a Redis failure, an expired record and a record with no ids left all give the
// same error. Loading does not use the token up; it works again until it expires.
base::Result<appointmentMagicToken> loadAppointmentMagicToken(const std::string& token) {
  const std::string t = trimmed(token);
  if (t.empty()) return base::Fail(ErrMagicLinkInvalid);
  auto client = core::GetRedis();
  if (!client) return base::Fail(ErrMagicLinkInvalid);
  auto got = core::RedisGetObject<appointmentMagicToken>(tokenKey(sha256Hex(t)), logging::Context::Background(), client);
  if (got.err || got.value.AppointmentIDs.empty()) return base::Fail(ErrMagicLinkInvalid);
  return got.value;
}

base::Result<std::vector<Appointment>> resolveMagicLinkAppointments(const std::string& token) {
  auto record = loadAppointmentMagicToken(token);
  if (!record) return base::Fail(record.error());
  auto appts = getAppointmentsByIDsAcrossFoodbanks_DB(record->AppointmentIDs);
  if (!appts) return base::Fail(appts.error());
  // Remembers the flag per food bank, so several appointments at one food bank cost a single
  // lookup.
  std::map<int64_t, bool> enabled;
  std::vector<Appointment> kept;
  for (auto& a : *appts) {
    auto it = enabled.find(a.FoodbankID);
    if (it == enabled.end()) {
      auto on = appointmentsEnabledForFB(a.FoodbankID);
      // A flag that cannot be read fails the whole call instead of silently shortening the list.
      if (!on) return base::Fail(on.error());
      it = enabled.emplace(a.FoodbankID, *on).first;
    }
    if (it->second) kept.push_back(std::move(a));
  }
  // Covers both rows that no longer exist and rows whose food banks are all switched off.
  if (kept.empty()) return base::Fail(ErrMagicLinkInvalid);
  return kept;
}

void RevokeMagicLinksForAppointment(int64_t appointmentID) {
  auto client = core::GetRedis();
  if (!client) return;
  auto members = client->Do({"SMEMBERS", linksKey(appointmentID)});
  if (!members || members->IsError()) return;
  const auto ctx = logging::Context::Background();
  for (const auto& m : members->elements) {
    auto digest = m.AsText();
    if (!digest) continue;
    auto got = core::RedisGetObject<appointmentMagicToken>(tokenKey(*digest), ctx, client);
    // The set can outlive its older tokens. With links issued at minute 0 and minute 40, the set
    // lasts until minute 100 but the first record is gone at minute 60.
    if (got.err) continue;
    std::erase(got.value.AppointmentIDs, appointmentID);
    // A link with no appointments left is deleted. Otherwise the shorter record is written back
    // with its remaining life, so revoking one appointment does not extend access to the others.
    if (got.value.AppointmentIDs.empty()) {
      (void)client->Del({tokenKey(*digest)});
    } else {
      (void)core::RedisInsertObjectKeepTTL(tokenKey(*digest), ctx, client, got.value);
    }
  }
  (void)client->Del({linksKey(appointmentID)});
}

base::Result<std::vector<Appointment>> getAppointmentsByIDsAcrossFoodbanks_DB(const std::vector<int64_t>& ids) {
  // An empty list would produce "IN ()", which is not valid SQL.
  if (ids.empty()) return std::vector<Appointment>{};
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  database::Args args;
  for (int64_t id : ids) args.emplace_back(id);
  // Rows come back by start time, not in the order of the ids, and unknown ids are just absent.
  auto rows = (*db)->Query(fmt::format("SELECT {} FROM appointments WHERE id IN ({}) ORDER BY scheduled_at ASC",
                                       kAppointmentColumns, sqlPlaceholders(static_cast<int>(ids.size()))),
                           args);
  if (!rows) return base::Fail(rows.error());
  return scanAppointmentRows(*rows);
}

// Finds upcoming open appointments by e-mail address. A member's appointment matches on the
// member's address, and the guest address counts only when there is no member. The limit of 25
// equals the number of ids one link can cover.
base::Result<std::vector<Appointment>> openAppointmentsForRecipient(const std::string& address) {
  const std::string email = normalizeGuestEmail(address);
  if (email.empty()) return std::vector<Appointment>{};
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // Qualify the shared column list with the appointments table of the join.
  auto rows = (*db)->Query(
      "SELECT a.id, a.foodbankID, a.appointment_type_id, a.memberID, a.familyID, a.scheduled_at, a.end_at, "
      "DATE_FORMAT(a.local_date, '%Y-%m-%d'), a.status, a.booking_source, a.day_code, a.cart_uuid, "
      "a.created_by_volunteer_id, a.status_changed_by_volunteer_id, a.checked_in_at, a.serving_at, a.completed_at, "
      "a.no_show_at, a.cancelled_at, a.cancelled_by, a.cancel_reason, a.created_at, a.updated_at FROM appointments a "
      "LEFT JOIN members m ON m.id = a.memberID LEFT JOIN appointment_guest_details g ON g.appointment_id = a.id "
      "WHERE a.status IN ('scheduled', 'checked_in', 'serving') AND a.scheduled_at >= ? AND "
      "((a.memberID IS NOT NULL AND m.email_normalised = ?) OR (a.memberID IS NULL AND g.verified_email_normalised = ?)) "
      "ORDER BY a.scheduled_at ASC LIMIT 25",
      utcNow(), email, email);
  if (!rows) return base::Fail(rows.error());
  return scanAppointmentRows(*rows);
}

}  // namespace appointments
