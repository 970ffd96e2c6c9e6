/*
 * Writes audit entries as rows of the auditLog table and lists the known action types.
 * RecordAction is the short form of RecordActionWithRefs, which does the insert inside a
 * transaction given by the caller or opened for the entry. Values that mean "none", such as id 0,
 * an empty address or an empty list of references, are stored as NULL. References are saved as
 * JSON text in the row itself.
 */
#include "auditLog/audit_log.h"

#include <optional>

#include <fmt/format.h>

#include "base/clock.h"
#include "database/database.h"
#include "observability/logging/logging.h"

namespace auditLog {

void to_json(nlohmann::ordered_json& j, const EntityRef& r) { j = nlohmann::ordered_json{{"type", r.Type}, {"id", r.ID}}; }

// A missing key gives an empty type or id 0 instead of an error. A key that is present with the
// wrong kind of value still throws.
void from_json(const nlohmann::ordered_json& j, EntityRef& r) {
  r.Type = j.value("type", std::string{});
  r.ID = j.value("id", int64_t{0});
}

namespace {

// The order of the columns must match the order of the arguments in the Exec call below, since the
// placeholders are bound by position.
constexpr std::string_view kInsertAuditRow =
    "INSERT INTO auditLog (message, volunteerID, foodbankID, unixTime, actionType, ipAddress, entityRefs) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

// Callers pass 0 for an absent volunteer or food bank; storing NULL keeps that apart from a real
// id.
std::optional<int64_t> nullIfZero(int64_t v) { return v == 0 ? std::nullopt : std::optional<int64_t>(v); }

std::optional<std::string> encodeRefs(const std::vector<EntityRef>& refs) {
  // No references gives NULL and not the text "[]", so a row without them looks the same whichever
  // function wrote it.
  if (refs.empty()) return std::nullopt;
  try {
    return nlohmann::ordered_json(refs).dump();
  } catch (const std::exception& e) {
    logging::Plain().Print(
        fmt::format("Error marshaling audit entityRefs, row will be written with NULL refs. Error {}\n", e.what()));
    // Encoding can fail, for instance on a type that is not valid UTF-8. The entry matters more
    // than its references, so the row is written without them and the loss is logged.
    return std::nullopt;
  }
}

}  // namespace

base::Status RecordActionWithRefs(const std::string& message, const std::string& actionType, int64_t volunteerID,
                                  int64_t foodbankID, const std::string& clientIP, database::Tx* tx,
                                  const std::vector<EntityRef>& refs) {
  // In the caller's transaction, or in one of its own that rolls back on any failure.
  return database::InTx(tx, [&](database::Tx& txn) -> base::Status {
    // Stays empty for an unknown address, which binds NULL in place of an empty string.
    std::optional<std::string> ip;
    if (!clientIP.empty()) ip = clientIP;
    auto encoded = encodeRefs(refs);
    // The time is taken when the row is written, in Unix seconds, and not from the caller.
    int64_t now = base::NowUnix();
    auto res = txn.Exec(kInsertAuditRow, message, nullIfZero(volunteerID), nullIfZero(foodbankID), now, actionType, ip,
                        encoded);
    // Returning the failure from the callback is what tells InTx that the insert did not succeed.
    // The status then reaches the caller, who decides whether the failed entry matters.
    if (!res) return base::Fail(res.error());
    return {};
  });
}

// Passes an empty list, so the entityRefs column is NULL for entries recorded this way.
base::Status RecordAction(const std::string& message, const std::string& actionType, int64_t volunteerID,
                          int64_t foodbankID, const std::string& clientIP, database::Tx* tx) {
  return RecordActionWithRefs(message, actionType, volunteerID, foodbankID, clientIP, tx, {});
}

// Builds one reference per id, in the given order and with duplicates kept: type "family" with ids
// 7, 9, 7 gives three references. An empty list gives an empty result, which is later stored as
// NULL.
std::vector<EntityRef> RefsForIDs(const std::string& refType, const std::vector<int64_t>& ids) {
  std::vector<EntityRef> out;
  out.reserve(ids.size());
  for (int64_t id : ids) out.push_back(EntityRef{refType, id});
  return out;
}

// The names are in alphabetical order; put a new one in its place. Recording does not check an
// action against this list, so an entry with an unlisted type is still stored, and a new type has
// to be added here by hand to be listed.
std::vector<std::string> AllActionTypes() {
  return {"ANONYMOUS_VOLUNTEER_CREATE",
          "ANONYMOUS_VOLUNTEER_INVITE",
          "ANONYMOUS_VOLUNTEER_RESEND_CONSENT",
          "ANONYMOUS_VOLUNTEER_SET_ACTIVE",
          "ANONYMOUS_VOLUNTEER_SHIFT_ASSIGN",
          "ANONYMOUS_VOLUNTEER_SHIFT_UNASSIGN",
          "ANONYMOUS_VOLUNTEER_UPDATE",
          "ANONYMOUS_VOLUNTEER_UPGRADE",
          "APPLY_TAG",
          "APPOINTMENT_BIND_REJECTED",
          "APPOINTMENT_BOOKED",
          "APPOINTMENT_BOUND",
          "APPOINTMENT_CANCELLED",
          "APPOINTMENT_GUEST_PURGED",
          "APPOINTMENT_GUEST_UNLOCKED",
          "APPOINTMENT_HOLIDAY_CREATE",
          "APPOINTMENT_HOLIDAY_DELETE",
          "APPOINTMENT_HOLIDAY_UPDATE",
          "APPOINTMENT_HOURS_UPDATE",
          "APPOINTMENT_REMINDER_RULE_CREATE",
          "APPOINTMENT_REMINDER_RULE_DELETE",
          "APPOINTMENT_REMINDER_RULE_UPDATE",
          "APPOINTMENT_RESCHEDULED",
          "APPOINTMENT_SETTINGS_UPDATE",
          "APPOINTMENT_STATUS",
          "APPOINTMENT_TIMES_EDITED",
          "APPOINTMENT_TRANSFERRED",
          "APPOINTMENT_TYPE_CREATE",
          "APPOINTMENT_TYPE_DELETE",
          "APPOINTMENT_TYPE_SET_ACTIVE",
          "APPOINTMENT_TYPE_UPDATE",
          "APPOINTMENT_UNDO",
          "BACKFILL_TAG",
          "CART_CLEANUP",
          "CART_DELETE",
          "CART_FORCE_OVERRIDE",
          "CART_RECOVERY",
          "CREATE",
          "DELETE",
          "DELETE_MEMBER",
          "DISMISS_DUPLICATE",
          "DONATION_CREATE",
          "DONATION_DELETE",
          "DONATION_RECEIPT_BATCH_EMAIL",
          "DONATION_RECEIPT_PDF_DOWNLOAD",
          "DONATION_RECEIPT_SENT",
          "DONATION_RECEIPT_SETTINGS_UPDATE",
          "DONATION_TYPE_ARCHIVE",
          "DONATION_TYPE_CREATE",
          "DONATION_TYPE_RESTORE",
          "DONATION_TYPE_UPDATE",
          "DONATION_UPDATE",
          "DONOR_ARCHIVE",
          "DONOR_CREATE",
          "DONOR_RESTORE",
          "DONOR_UNSUBSCRIBE",
          "DONOR_UPDATE",
          "DUPLICATE_CART",
          "EXPORT_AUDIT_LOG",
          "LIMIT_RULE_SET_ARCHIVE",
          "LIMIT_RULE_SET_CREATE",
          "LIMIT_RULE_SET_DELETE",
          "LIMIT_RULE_SET_UNARCHIVE",
          "LIMIT_RULE_SET_UPDATE",
          "MERGE_FAMILIES",
          "MOVE_MEMBER",
          "MOVE_ORDER",
          "PARTNER_SHORTFALL_FOLLOWUP",
          "PASSWORD_RESET",
          "PERMISSION",
          "RECORD_MEASURED_WEIGHT",
          "REFERRAL_CODE_CREATE",
          "REFERRAL_CODE_SET_ACTIVE",
          "REINSTATE_REQUESTER",
          "REMOVE_TAG",
          "RESTORE_DUPLICATE",
          "RESTORE_FAMILY",
          "RESTORE_MEMBER",
          "SHIFT_DELETE",
          "SHIFT_REPEAT_END",
          "SHIFT_REPEAT_REOPEN",
          "SHIFT_RESTORE",
          "SHIFT_UPDATE",
          "SUSPEND_REQUESTER",
          "THIRD_PARTY_CHECKOUT",
          "UNSUPPRESS_TAG",
          "UPDATE",
          "VOLUNTEER_SHIFT_ASSIGN",
          "VOLUNTEER_SHIFT_UNASSIGN"};
}

}  // namespace auditLog
