// Household fulfilment fields, and the open appointments of members that a household operation
// deletes: counted for its preview, cancelled or transferred in its transaction, announced after.
#include "appointments/household_appointments.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "appointments/appointment_booking.h"
#include "appointments/appointment_email.h"
#include "appointments/appointment_internal.h"
#include "database/database.h"
#include "observability/logging/logging.h"

namespace appointments {
namespace {
// Exact, case-sensitive match: "Inherit" does not count as "inherit".
bool oneOf(const std::string& v, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (v == w) return true;
  }
  return false;
}

constexpr std::string_view kHandlingCancel = "cancel";
constexpr std::string_view kHandlingTransfer = "transfer";

// Compares byte by byte, so lengths must agree and an empty address never equals a filled one. The
// unsigned char parameters keep bytes above 127 valid for tolower.
bool sameAddressIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}
}  // namespace

// The first statement of a household edit, which then diffs the members against those stored: a
// plain read would fix the edit's snapshot before a concurrent edit of the household commits.
constexpr std::string_view kSelectFulfillment =
    "SELECT fulfillment_mode, pickup_appointment_mode, delivery_appointment_mode FROM family WHERE id = ? FOR UPDATE";

// Completes the three fields in place: a value the caller supplied wins, an empty one takes the
// stored value, and whatever is still not a known word falls back to a default. A household
// without a row, given three empty fields, ends with pickup_only, inherit and inherit.
base::Status fillMissingFulfillmentFields(database::Tx& tx, int64_t familyID, std::string& fulfillmentMode,
                                          std::string& pickupMode, std::string& deliveryMode) {
  if (!fulfillmentMode.empty() && !pickupMode.empty() && !deliveryMode.empty()) return {};
  std::string f, p, d;
  auto st = tx.QueryRow(kSelectFulfillment, familyID).Scan(f, p, d);
  // Finding no row is not a failure here, it only means there is nothing to copy. Other errors
  // return before any of the caller's strings has been touched.
  if (!st && !st.error().Is(database::ErrNoRows.kind)) return st;
  if (st) {
    if (fulfillmentMode.empty()) fulfillmentMode = f;
    if (pickupMode.empty()) pickupMode = p;
    if (deliveryMode.empty()) deliveryMode = d;
  }
  // These checks run on the merged values, so an unknown word from the table is replaced just like
  // an empty one.
  if (!oneOf(fulfillmentMode, {"pickup_only", "delivery_only", "client_choice"})) fulfillmentMode = "pickup_only";
  if (!oneOf(pickupMode, {"inherit", "never", "optional", "required"})) pickupMode = "inherit";
  if (!oneOf(deliveryMode, {"inherit", "never", "optional", "required"})) deliveryMode = "inherit";
  return {};
}

// Reports only the first bad field, in the order mode, pickup, delivery. Empty values pass because
// fillMissingFulfillmentFields can supply them. The word lists here and there must stay in step: a
// word added only here would be accepted and then replaced by the default during the fill.
std::optional<appointmentFieldError> ValidateFulfillmentFields(const std::string& fulfillmentMode, const std::string& pickupMode,
                                                    const std::string& deliveryMode) {
  if (!fulfillmentMode.empty() && !oneOf(fulfillmentMode, {"pickup_only", "delivery_only", "client_choice"})) {
    return appointmentFieldError{"fulfillment_mode", "must be pickup_only, delivery_only or client_choice"};
  }
  if (!pickupMode.empty() && !oneOf(pickupMode, {"inherit", "required", "optional", "never"})) {
    return appointmentFieldError{"pickup_appointment_mode", "must be inherit, required, optional or never"};
  }
  if (!deliveryMode.empty() && !oneOf(deliveryMode, {"inherit", "required", "optional", "never"})) {
    return appointmentFieldError{"delivery_appointment_mode", "must be inherit, required, optional or never"};
  }
  return std::nullopt;
}

// Case and surrounding blanks are ignored, so " Transfer " becomes "transfer". Empty or blank
// input means cancel, but an unknown word is an error rather than a silent cancel, since
// cancelling is not what the caller asked for.
base::Result<std::string> normaliseAppointmentHandling(const std::string& handling) {
  std::string mode = handling;
  std::ranges::transform(mode, mode.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  mode = detail::trimSpace(mode);
  if (mode.empty()) return std::string(kHandlingCancel);
  if (mode == kHandlingCancel || mode == kHandlingTransfer) return mode;
  return base::Fail(errAppointmentHandlingUnknown);
}

// Pairs the placeholder text for the IN list with the arguments in statement order: the food bank
// first, then the members. For food bank 7 and members 3 and 5 the arguments are 7, 3, 5. The
// placeholders cover the members only, so the statement needs its own ? for the food bank ahead of
// the list. Callers handle an empty member list before coming here, because SQL does not accept an
// empty IN list.
std::pair<std::string, std::vector<int64_t>> memberIDPlaceholders(int64_t fbID, const std::vector<int64_t>& memberIDs) {
  std::vector<int64_t> args;
  args.reserve(memberIDs.size() + 1);
  args.push_back(fbID);
  args.insert(args.end(), memberIDs.begin(), memberIDs.end());
  return {sqlPlaceholders(static_cast<int>(memberIDs.size())), std::move(args)};
}

// Recognises the database's error by its text, so it depends on the server's wording. Both
// fragments are required: a complaint about some other missing table remains a real error. The
// text is lowercased first, so the fragments here must be lowercase too.
bool isMissingAppointmentTable(const base::Error& err) {
  std::string text = err.message;
  std::ranges::transform(text, text.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text.find("doesn't exist") != std::string::npos && text.find("appointments") != std::string::npos;
}

namespace {

struct appointmentTransferTarget {
  int64_t MemberID = 0;
  int64_t FamilyID = 0;
  std::string Email;
};

database::Args asArgs(const std::vector<int64_t>& ids) {
  database::Args out;
  out.reserve(ids.size());
  for (int64_t id : ids) database::detail::appendArg(out, id);
  return out;
}

// The status list must match the one in kSelectOpenForMembers, or the preview would announce a
// different number from what the deletion then handles.
constexpr std::string_view kCountOpenForMembers =
    "SELECT COUNT(*) FROM appointments WHERE foodbankID = ? AND memberID IN ({}) "
    "AND status IN ('scheduled','checked_in','serving')";

// Rows locked so that a check-in, cancel or reschedule of them waits for the deletion's outcome.
constexpr std::string_view kSelectOpenForMembers =
    "SELECT {} FROM appointments WHERE foodbankID = ? AND memberID IN ({}) "
    "AND status IN ('scheduled','checked_in','serving') ORDER BY scheduled_at ASC FOR UPDATE";

// Returns the open appointments earliest first and keeps them locked until the transaction ends.
// That order carries through to the outcome's lists, and from there to the notifications and the
// audit text.
base::Result<std::vector<Appointment>> openAppointmentsForMembersTx(database::Tx& tx, int64_t fbID,
                                                                     const std::vector<int64_t>& memberIDs) {
  if (memberIDs.empty()) return std::vector<Appointment>{};
  auto [placeholders, ids] = memberIDPlaceholders(fbID, memberIDs);
  // The braces take the column list and then the placeholders; the values themselves are still
  // bound as arguments. The columns come from kAppointmentColumns because scanAppointmentRows
  // reads them by position.
  auto rows = tx.Query(fmt::format(fmt::runtime(kSelectOpenForMembers), kAppointmentColumns, placeholders), asArgs(ids));
  if (!rows) {
    // Without an appointments table there is nothing to cancel or move, so the member deletion can
    // go on.
    if (isMissingAppointmentTable(rows.error())) return std::vector<Appointment>{};
    return base::Fail(rows.error());
  }
  return scanAppointmentRows(*rows);
}

// The receiving member is read without a lock: the caller's operation holds the households.
constexpr std::string_view kSelectTransferTarget =
    "SELECT m.id, m.FamilyID, m.email FROM members m JOIN family f ON f.id = m.FamilyID "
    "WHERE m.id = ? AND m.FamilyID = ? AND f.fbID = ? AND m.deleted_at IS NULL AND f.deleted_at IS NULL";

// Finds the member who takes over the appointments. The query ties that member to the surviving
// household and the household to the food bank, and excludes deleted ones, so an id from elsewhere
// looks the same as one that does not exist. Both come back as an error on the receiving member
// field, while a database failure is passed on as it is.
base::Result<appointmentTransferTarget> loadTransferTargetTx(database::Tx& tx, int64_t fbID, int64_t memberID,
                                                             int64_t survivingFamilyID) {
  constexpr std::string_view field = "appointment_receiving_member_id";
  if (memberID <= 0) {
    return base::Fail(appointmentFieldErrorValue({std::string(field), "choose a member to transfer the appointments to"}));
  }
  appointmentTransferTarget t;
  // The address may be NULL; the transfer still goes ahead, and an empty Email later means that no
  // message goes to the receiving member.
  std::optional<std::string> email;
  auto st = tx.QueryRow(kSelectTransferTarget, memberID, survivingFamilyID, fbID).Scan(t.MemberID, t.FamilyID, email);
  if (!st) {
    if (st.error().Is(database::ErrNoRows.kind)) {
      return base::Fail(
          appointmentFieldErrorValue({std::string(field), "that member is not available to receive appointments"}));
    }
    return base::Fail(st.error());
  }
  t.Email = detail::trimSpace(email.value_or(""));
  return t;
}

// Cancels one by one within the caller's transaction and stops at the first failure. What it has
// already added to the outcome is then dropped by HandleAppointmentsForDeletedMembers, which
// returns the error alone, so the caller must roll back and not commit a partial result.
base::Status cancelAppointmentsForDeletion(database::Tx& tx, int64_t fbID, int64_t volID,
                                           const std::vector<Appointment>& appts, AppointmentDeletionOutcome& outcome) {
  for (const auto& a : appts) {
    auto cancelled = CancelAppointmentTx(tx, fbID, a.ID, "system", volID, {.Reason = "member_deleted", .DeleteCart = false});
    if (!cancelled) return base::Fail(cancelled.error());
    outcome.Cancelled.push_back(std::move(*cancelled));
  }
  return {};
}

constexpr std::string_view kTransferAppointment =
    "UPDATE appointments SET memberID = ?, familyID = ?, updated_at = ? WHERE foodbankID = ? AND id = ?";

// Status, times and day code stay as they are; no capacity or household cap is checked.
base::Status transferAppointmentsForDeletion(database::Tx& tx, int64_t fbID, int64_t volID,
                                             const std::vector<Appointment>& appts, int64_t receivingMemberID,
                                             int64_t survivingFamilyID, AppointmentDeletionOutcome& outcome) {
  // The target is resolved once, ahead of the loop, so an unsuitable receiving member is refused
  // before any appointment has been changed.
  auto target = loadTransferTargetTx(tx, fbID, receivingMemberID, survivingFamilyID);
  if (!target) return base::Fail(target.error());
  outcome.ReceivingEmail = target->Email;
  // One timestamp for the whole batch, so all the moved appointments show the same update time.
  const Time now = utcNow();
  for (const auto& a : appts) {
    // Member and household change together, taken from the same target row, so an appointment
    // cannot end up with a member of one household and the id of another.
    if (auto r = tx.Exec(kTransferAppointment, target->MemberID, target->FamilyID, now, fbID, a.ID); !r) {
      return base::Fail(r.error());
    }
    if (auto st = SupersedeRemindersForAppointment(tx, a.ID); !st) return st;
    // The entry is given the appointment as it was loaded, still with its former member; the text
    // names the new one.
    recordAppointmentAuditTx(tx, fbID, volID,
                             fmt::format("transferred appointment {} ({}) to member {} on member deletion", a.ID,
                                         a.DayCode, target->MemberID),
                             "APPOINTMENT_TRANSFERRED", a);
    // Read again after the update, because the copy in the list still holds the old member and
    // household. The notifications work from this fresh row.
    auto moved = getAppointmentByIDTx(tx, fbID, a.ID, false);
    if (!moved) return base::Fail(moved.error());
    outcome.Transferred.push_back(std::move(*moved));
  }
  return {};
}

}  // namespace

// Takes a plain querier and locks nothing, so a preview can call it outside a transaction. The
// number can therefore be out of date by the time the deletion runs; that step loads the rows
// again under lock.
base::Result<int64_t> CountOpenAppointmentsForMembers(database::querier& q, int64_t fbID,
                                                      const std::vector<int64_t>& memberIDs) {
  if (memberIDs.empty()) return 0;
  auto [placeholders, ids] = memberIDPlaceholders(fbID, memberIDs);
  int64_t n = 0;
  auto st = q.QueryRow(fmt::format(fmt::runtime(kCountOpenForMembers), placeholders), asArgs(ids)).Scan(n);
  if (!st) {
    if (isMissingAppointmentTable(st.error())) return 0;
    return base::Fail(st.error());
  }
  return n;
}

// Runs inside the deletion's transaction and returns what was done, for
// NotifyAppointmentDeletionOutcome and the audit text to use. An empty optional means that there
// were no open appointments, which is a success and not an error. Any error leaves the transaction
// to the caller.
base::Result<std::optional<AppointmentDeletionOutcome>> HandleAppointmentsForDeletedMembers(
    database::Tx& tx, int64_t fbID, int64_t volunteerID, const std::vector<int64_t>& memberIDs,
    const std::string& handling, int64_t receivingMemberID, int64_t survivingFamilyID) {
  auto mode = normaliseAppointmentHandling(handling);
  if (!mode) return base::Fail(mode.error());
  auto appts = openAppointmentsForMembersTx(tx, fbID, memberIDs);
  if (!appts) return base::Fail(appts.error());
  // Comes before the household check on purpose of order: a transfer request without a surviving
  // household is refused only if there is something to transfer.
  if (appts->empty()) return std::optional<AppointmentDeletionOutcome>{};
  if (*mode == kHandlingTransfer && survivingFamilyID <= 0) return base::Fail(ErrNoHouseholdToTransferTo);

  AppointmentDeletionOutcome outcome;
  outcome.Handling = *mode;
  // Taken before anything changes: the member's address is what the client knows the appointment by.
  for (const auto& a : *appts) {
    auto [address, found] = AppointmentRecipientEmail(&a);
    // An appointment without a known address gets no entry, and the notification step reads a
    // missing entry as nobody to write to.
    if (found && !address.empty()) outcome.RecipientBefore[a.ID] = address;
  }
  // The mode can only be one of two words after normalising, so everything that is not cancel is a
  // transfer.
  auto st = *mode == kHandlingCancel
                ? cancelAppointmentsForDeletion(tx, fbID, volunteerID, *appts, outcome)
                : transferAppointmentsForDeletion(tx, fbID, volunteerID, *appts, receivingMemberID, survivingFamilyID,
                                                  outcome);
  if (!st) return base::Fail(st.error());
  return std::optional<AppointmentDeletionOutcome>{std::move(outcome)};
}

// Takes no transaction and returns nothing: messages cannot be rolled back, so call it only once
// the deletion is final. An empty outcome is accepted, which lets callers pass on the handler's
// result without checking it.
void NotifyAppointmentDeletionOutcome(int64_t fbID, const std::optional<AppointmentDeletionOutcome>& outcome) {
  if (!outcome) return;
  for (const auto& a : outcome->Cancelled) {
    notifyAppointmentChanged(fbID, &a, "cancelled");
    auto it = outcome->RecipientBefore.find(a.ID);
    // The change notice above has already gone out; only the email depends on a known address.
    if (it == outcome->RecipientBefore.end()) continue;
    // The callback holds its own copies of the appointment and the address, so it does not rely on
    // the outcome staying alive.
    goSendAppointmentEmail("AppointmentCancelledByFoodbank", a,
                           [a, address = it->second] { return SendAppointmentCancelledByFoodbank(a, address); });
  }
  // Trimmed once here, since it serves both as a recipient and in the comparison with each former
  // address.
  const std::string receiving = detail::trimSpace(outcome->ReceivingEmail);
  for (const auto& a : outcome->Transferred) {
    notifyAppointmentChanged(fbID, &a, "updated");
    // Up to two messages go out per transferred appointment: one to the receiving member with the
    // manage link, and one to the former address without it, as the appointment now belongs to
    // someone else.
    if (!receiving.empty()) {
      goSendAppointmentEmail("AppointmentTransferredV2", a, [a, receiving] {
        return SendAppointmentTransferred(a, receiving, /*withManageLink=*/true);
      });
    }
    auto it = outcome->RecipientBefore.find(a.ID);
    if (it == outcome->RecipientBefore.end()) continue;
    const std::string previous = detail::trimSpace(it->second);
    // If both addresses are the same apart from case, as when members share a mailbox, the message
    // with the link is enough. With no receiving address the comparison fails, so the former
    // address is still told.
    if (previous.empty() || sameAddressIgnoringCase(previous, receiving)) continue;
    goSendAppointmentEmail("AppointmentTransferredV2", a, [a, previous] {
      return SendAppointmentTransferred(a, previous, /*withManageLink=*/false);
    });
  }
  if (!outcome->Cancelled.empty() || !outcome->Transferred.empty()) {
    logging::Info(detail::bg(), "Handled appointments for a member deletion", "foodbank_id", fbID, "handling",
                  outcome->Handling, "cancelled", outcome->Cancelled.size(), "transferred",
                  outcome->Transferred.size());
  }
}

// Builds a suffix for an existing audit line, hence the leading blank: cancelling 12 and 15 gives
// " appointment_handling=cancel appointments=[12,15]". When nothing was handled it is empty, so it
// can be appended without a check.
std::string describeAppointmentHandlingForAudit(const std::optional<AppointmentDeletionOutcome>& outcome) {
  if (!outcome || (outcome->Cancelled.empty() && outcome->Transferred.empty())) return "";
  std::vector<int64_t> ids;
  for (const auto& a : outcome->Cancelled) ids.push_back(a.ID);
  for (const auto& a : outcome->Transferred) ids.push_back(a.ID);
  return fmt::format(" appointment_handling={} appointments=[{}]", outcome->Handling, fmt::join(ids, ","));
}

}  // namespace appointments
