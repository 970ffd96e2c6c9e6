// Appointment e-mails: recipient, data record, manage link, subjects and the background send.
#include "appointments/appointment_email.h"

#include <mutex>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appointments/appointment_config.h"
#include "appointments/appointment_guest.h"
#include "appointments/appointment_internal.h"
#include "appointments/appointment_magic_link.h"
#include "base/background.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "observability/logging/logging.h"

namespace appointments {

namespace {

using detail::bg;


// Guards the function held in senderSlot(). It covers only replacing and copying that function,
// not running it.
std::mutex senderMu;
// The slot is a function-local static, so it is constructed on first use, whatever the start-up
// order of other globals. It starts with a function that returns an error, so a send before
// installation fails with a status, whereas calling an empty std::function would throw. The
// returned reference is to shared state: hold senderMu while reading or assigning through it.
AppointmentEmailSender& senderSlot() {
  static AppointmentEmailSender s = [](const std::string&, const std::string&, const foodbanks::FoodBank&,
                                       const std::string&, const AppointmentEmailData&) -> base::Status {
    return base::Fail("no email dialer configured");
  };
  return s;
}

// "Tuesday, March 5 at 9:30 AM"; the local time of t in the zone (UTC without one).
std::string formatLocal(const date::time_zone* zone, Time t) {
  const auto local = zone != nullptr ? zone->to_local(t) : date::local_seconds{t.time_since_epoch()};
  // Splitting at local midnight gives the calendar day and the time within it. Both must come from
  // the local time, because the UTC day can differ from the day at the food bank.
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss hms{local - day};
  const int hour24 = static_cast<int>(hms.hours().count());
  // Midnight and noon both show as 12: hour 0 gives "12:05 AM", hour 12 gives "12:05 PM" and hour
  // 13 gives "1:05 PM". The AM or PM choice uses hour24, since hour12 no longer tells them apart.
  const int hour12 = hour24 % 12 == 0 ? 12 : hour24 % 12;
  return fmt::format("{}, {} {} at {}:{:02} {}", date::format("%A", date::weekday{day}),
                     date::format("%B", ymd.month()), static_cast<unsigned>(ymd.day()), hour12,
                     hms.minutes().count(), hour24 < 12 ? "AM" : "PM");
}

}  // namespace

// Writes every key on each call, with fields a mail does not use as empty strings or 0, so a
// consumer never meets a missing key. Some keys differ from the member names, such as
// appointment_type_name for AppointmentType.
void to_json(nlohmann::ordered_json& j, const AppointmentEmailData& d) {
  j = nlohmann::ordered_json::object();
  j["foodbank_name"] = d.FoodbankName;
  j["foodbank_phone"] = d.FoodbankPhone;
  j["foodbank_address"] = d.FoodbankAddress;
  j["first_name"] = d.FirstName;
  j["appointment_type_name"] = d.AppointmentType;
  j["day_code"] = d.DayCode;
  j["scheduled_local"] = d.ScheduledLocal;
  j["timezone_name"] = d.TimezoneName;
  j["duration_minutes"] = d.DurationMinutes;
  j["manage_url"] = d.ManageURL;
  j["appointment_count"] = d.AppointmentCount;
  j["offset_label"] = d.OffsetLabel;
  j["old_scheduled_local"] = d.OldScheduledLocal;
  j["code"] = d.Code;
  j["rebook_url"] = d.RebookURL;
  j["new_fulfillment"] = d.NewFulfillment;
}

// Replaces the sender for later sends. A send that has already taken its copy finishes with the
// earlier function.
void SetAppointmentEmailSender(AppointmentEmailSender sender) {
  std::lock_guard lock(senderMu);
  senderSlot() = std::move(sender);
}

base::Status sendAppointmentEmail(const std::string& templateName, const std::string& address,
                                  const foodbanks::FoodBank& fb, const std::string& subject,
                                  const AppointmentEmailData& data) {
  // The sender is copied under the lock and called after it is released. A slow delivery therefore
  // does not hold up other sends, and a sender may itself call SetAppointmentEmailSender without
  // deadlock. It also means the installed function can run on several threads at once and must
  // cope with that.
  AppointmentEmailSender s;
  {
    std::lock_guard lock(senderMu);
    s = senderSlot();
  }
  return s(templateName, address, fb, subject, data);
}

// Returns the trimmed address and whether there is one. The flag is false for a null appointment,
// a database failure, a missing row or a blank address. Callers cannot tell these apart; only the
// failures are logged as errors, as a missing row is an ordinary outcome.
std::pair<std::string, bool> AppointmentRecipientEmail(const Appointment* appt) {
  if (appt == nullptr) return {"", false};
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) {
    logging::Error(bg(), "Failed to get DB for appointment recipient", "error", db.error());
    return {"", false};
  }
  // A member ID decides the source: the guest details are not consulted for such an appointment,
  // even when the member has no address.
  if (appt->MemberID) {
    std::string email;
    auto st = (*db)->QueryRow("SELECT email FROM members WHERE id = ?", *appt->MemberID).Scan(email);
    if (!st) {
      if (st.error() != database::ErrNoRows) {
        logging::Error(bg(), "Failed to read member email", "error", st.error(), "member_id", *appt->MemberID);
      }
      return {"", false};
    }
    email = detail::trimSpace(email);
    return {email, !email.empty()};
  }
  // The guest column is read into an optional because it can be NULL; NULL then ends up like a
  // blank address, as not found.
  std::optional<std::string> email;
  auto st = (*db)->QueryRow("SELECT verified_email FROM appointment_guest_details WHERE appointment_id = ?", appt->ID)
                .Scan(email);
  if (!st) {
    if (st.error() != database::ErrNoRows) {
      logging::Error(bg(), "Failed to read guest email", "error", st.error(), "appointment_id", appt->ID);
    }
    return {"", false};
  }
  const std::string e = email ? detail::trimSpace(*email) : "";
  return {e, !e.empty()};
}

// Falls back to "there" for an appointment without a member, a failed lookup or a blank name. A
// missing name therefore never stops a mail, and these failures are not logged.
std::string appointmentRecipientFirstName(const Appointment& appt) {
  if (!appt.MemberID) return "there";
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return "there";
  std::string name;
  if (!(*db)->QueryRow("SELECT FirstName FROM members WHERE id = ?", *appt.MemberID).Scan(name)) return "there";
  name = detail::trimSpace(name);
  return name.empty() ? "there" : name;
}

namespace {
// The statuses after which an appointment gets no manage link. issueManageLinkForEmail applies
// this to the caller's copy and again to the stored row, so a new final status belongs here.
bool statusEndsManageLinks(std::string_view status) {
  return status == kStatusNoShow || status == kStatusCancelled || status == kStatusCompleted;
}
}  // namespace

// Issues the link, then rechecks the stored status and withdraws the link if the appointment has
// ended meanwhile. An empty string means no usable link, either because issuing failed or because
// the appointment is over.
std::string issueManageLinkForEmail(const Appointment& appt) {
  if (statusEndsManageLinks(appt.Status)) return "";
  auto [address, found] = AppointmentRecipientEmail(&appt);
  // The link carries the hash of the appointment's own recipient, looked up here, not of the
  // address a caller may be mailing. With no recipient the hash is passed as an empty string.
  std::string link = IssueMagicLinkForAppointments({appt.ID}, found ? appointmentGuestEmailHash(address) : "");
  if (link.empty()) return link;
  // The mail works on a copy taken at booking: a cancel committed since then has already revoked
  // the appointment's links, but not this one. Read the stored status after the link is listed
  // under the appointment (on the main pool, which has the cancel), so that either this read sees
  // the cancel or the cancel's revocation sees the link.
  auto db = database::GetDB(/*readOnly=*/false);
  // If the recheck cannot be made, the link is kept: only a row that is missing or has an ended
  // status leads to revocation. The same holds for the read error below, which also logs a
  // warning.
  if (!db) return link;
  auto stored = getAppointmentByIDTx(**db, appt.FoodbankID, appt.ID, false);
  if (stored && !statusEndsManageLinks(stored->Status)) return link;
  if (!stored && !stored.error().Is(database::ErrNoRows.kind)) {
    logging::Warn(bg(), "Could not recheck appointment before mailing its manage link", "appointment_id", appt.ID,
                  "error", stored.error());
    return link;
  }
  // Revocation takes only the appointment ID, so it is not limited to the link just issued.
  RevokeMagicLinksForAppointment(appt.ID);
  return "";
}

// Loads what the mails share. A food bank or appointment type that cannot be loaded fails the
// build, while a missing name, zone or link only leaves a weaker record. The food bank is returned
// too, because the sender needs it.
base::Result<std::pair<AppointmentEmailData, foodbanks::FoodBank>> buildAppointmentEmailData(const Appointment& appt,
                                                                                             bool withManageLink) {
  auto fb = foodbanks::getFoodbankFromDBByID(bg(), appt.FoodbankID);
  if (!fb) return base::Fail(fb.error());
  auto t = getAppointmentTypeByID_DB(appt.FoodbankID, appt.AppointmentTypeID);
  if (!t) return base::Fail(t.error());
  auto zone = fb->GetTimezone();
  AppointmentEmailData d;
  d.FoodbankName = fb->Name;
  d.FoodbankPhone = fb->Phone.value_or("");
  d.FoodbankAddress = detail::trimSpace(fmt::format("{}, {}, {}", fb->Address, fb->City, fb->PostalCode));
  d.FirstName = appointmentRecipientFirstName(appt);
  d.AppointmentType = t->Name;
  d.DayCode = appt.DayCode;
  d.ScheduledLocal = formatLocal(zone ? *zone : nullptr, appt.ScheduledAt);
  d.TimezoneName = fb->TimeZone;
  d.DurationMinutes = t->DurationMinutes;
  // The link is issued last, so a failed lookup above leaves no unused link behind, and callers
  // that must not create one leave here.
  if (!withManageLink) return std::pair{std::move(d), std::move(*fb)};
  d.ManageURL = issueManageLinkForEmail(appt);
  // Also reached when the appointment is cancelled, completed or a no-show, where an empty link is
  // the expected result. The warning alone does not prove a Redis problem. The mail still goes
  // out.
  if (d.ManageURL.empty()) {
    logging::Warn(bg(), "Appointment email has no manage link; is Redis reachable?", "appointment_id", appt.ID,
                  "foodbank_id", appt.FoodbankID);
  }
  return std::pair{std::move(d), std::move(*fb)};
}

base::Status sendAppointmentEmailTo(const std::string& templateName, const Appointment& appt,
                                    const std::string& address, SubjectFunc subject, DecorateFunc decorate) {
  // A blank address counts as success, and returning before the build avoids issuing a link nobody
  // would receive.
  if (detail::trimSpace(address).empty()) return {};
  auto built = buildAppointmentEmailData(appt);
  if (!built) return base::Fail(built.error());
  auto& [data, fb] = *built;
  // Decorate must run before subject, because some subjects read fields that only decorate fills,
  // such as OffsetLabel and NewFulfillment.
  if (decorate) decorate(data);
  return sendAppointmentEmail(templateName, address, fb, subject(data), data);
}

// Looks up the address and passes it on. Having no recipient returns success, so an ok status does
// not prove that a mail was sent.
base::Status sendToAppointmentRecipient(const std::string& templateName, const Appointment& appt, SubjectFunc subject,
                                        DecorateFunc decorate) {
  auto [address, found] = AppointmentRecipientEmail(&appt);
  if (!found) {
    logging::Info(bg(), "Appointment has no email recipient; skipping", "appointment_id", appt.ID, "template",
                  templateName);
    return {};
  }
  return sendAppointmentEmailTo(templateName, appt, address, std::move(subject), std::move(decorate));
}

void goSendAppointmentEmail(const std::string& templateName, const Appointment& appt,
                            std::function<base::Status()> send) {
  // The task can outlive the caller's appointment, so the IDs for the log are copied now. The send
  // function must likewise own what it uses: a closure holding a reference to a local appointment
  // would dangle.
  base::Go("goSendAppointmentEmail", [templateName, id = appt.ID, fbID = appt.FoodbankID, send = std::move(send)] {
    if (auto st = send(); !st) {
      logging::Error(bg(), "Failed to send appointment email", "error", st.error(), "template", templateName,
                     "appointment_id", id, "foodbank_id", fbID);
    }
  });
}

base::Status SendAppointmentConfirmation(const Appointment& appt) {
  return sendToAppointmentRecipient("AppointmentConfirmationV2", appt, [](const AppointmentEmailData& d) {
    return fmt::format("Your appointment at {} on {}", d.FoodbankName, d.ScheduledLocal);
  });
}

// When appt already has the cancelled status, issueManageLinkForEmail returns early and the
// record's manage link is empty.
base::Status SendAppointmentCancelled(const Appointment& appt) {
  return sendToAppointmentRecipient("AppointmentCancelled", appt,
                                    [](const AppointmentEmailData&) { return std::string("Appointment cancelled"); });
}

base::Status SendAppointmentPickupCancelledRebook(const Appointment& appt, const std::string& rebookURL) {
  return sendToAppointmentRecipient(
      "AppointmentPickupCancelledRebook", appt,
      [](const AppointmentEmailData&) { return std::string("Please choose a new pickup time"); },
      [rebookURL](AppointmentEmailData& d) { d.RebookURL = rebookURL; });
}

base::Status SendAppointmentRescheduled(const Appointment& appt, Time previousStart) {
  return sendToAppointmentRecipient(
      "AppointmentRescheduledV2", appt,
      [](const AppointmentEmailData&) { return std::string("Appointment rescheduled"); },
      [&appt, previousStart](AppointmentEmailData& d) {
        // Capturing appt by reference is fine here because decorate runs before this call returns.
        // The old start goes through the same formatter as the new one, so both read alike in the
        // mail.
        d.OldScheduledLocal = formatAppointmentLocal(appt.FoodbankID, previousStart);
      });
}

// Pass an appointment whose status is already the restored one. A copy still marked cancelled
// would get an empty manage link.
base::Status SendAppointmentReinstated(const Appointment& appt) {
  return sendToAppointmentRecipient("AppointmentReinstated", appt, [](const AppointmentEmailData&) {
    return std::string("Your appointment is back on");
  });
}

base::Status sendAppointmentReminder(const Appointment& appt, int64_t offsetHours) {
  // With an offset of 48 hours the label becomes "in 2 days" and the subject "Reminder:
  // appointment in 2 days".
  return sendToAppointmentRecipient(
      "AppointmentReminderV2", appt,
      [](const AppointmentEmailData& d) { return fmt::format("Reminder: appointment {}", d.OffsetLabel); },
      [offsetHours](AppointmentEmailData& d) { d.OffsetLabel = reminderOffsetLabel(offsetHours); });
}

base::Status SendAppointmentFulfillmentChanged(const Appointment& appt, const std::string& newFulfillment) {
  return sendToAppointmentRecipient(
      "AppointmentFulfillmentChanged", appt,
      [](const AppointmentEmailData& d) { return fmt::format("Your order is now for {}", d.NewFulfillment); },
      [newFulfillment](AppointmentEmailData& d) { d.NewFulfillment = newFulfillment; });
}

// Takes the address from the caller instead of looking it up, so the mail goes there even if the
// appointment's current recipient differs.
base::Status SendAppointmentCancelledByFoodbank(const Appointment& appt, const std::string& address) {
  return sendAppointmentEmailTo("AppointmentCancelledByFoodbank", appt, address,
                                [](const AppointmentEmailData&) { return std::string("Appointment cancelled"); });
}

base::Status SendAppointmentTransferred(const Appointment& appt, const std::string& address, bool withManageLink) {
  const std::string subject = "Your appointment has moved to another household member";
  if (withManageLink) {
    return sendAppointmentEmailTo("AppointmentTransferredV2", appt, address,
                                  [subject](const AppointmentEmailData&) { return subject; });
  }
  // This path bypasses sendAppointmentEmailTo, which always asks for a link, and so has to repeat
  // its blank-address check.
  if (detail::trimSpace(address).empty()) return {};
  auto built = buildAppointmentEmailData(appt, /*withManageLink=*/false);
  if (!built) return base::Fail(built.error());
  return sendAppointmentEmail("AppointmentTransferredV2", address, built->second, subject, built->first);
}

base::Status SendAppointmentGuestCode(const foodbanks::FoodBank& fb, const std::string& address,
                                      const std::string& code) {
  // No appointment is involved, so the record is filled by hand from the food bank. The schedule,
  // type and link fields stay empty.
  AppointmentEmailData d;
  d.FoodbankName = fb.Name;
  d.FoodbankPhone = fb.Phone.value_or("");
  d.FoodbankAddress = detail::trimSpace(fmt::format("{}, {}, {}", fb.Address, fb.City, fb.PostalCode));
  d.TimezoneName = fb.TimeZone;
  d.Code = code;
  d.FirstName = "there";
  return sendAppointmentEmail("AppointmentGuestCode", address, fb, fmt::format("Your verification code: {}", code), d);
}

// A food bank that cannot be loaded or has no usable zone gives the time in UTC instead of an
// error.
std::string formatAppointmentLocal(int64_t fbID, Time t) {
  auto fb = foodbanks::getFoodbankFromDBByID(bg(), fbID);
  if (!fb) return formatLocal(nullptr, t);
  auto zone = fb->GetTimezone();
  return formatLocal(zone ? *zone : nullptr, t);
}

// Anything below one hour, negatives included, is "shortly". The tests go from special to general:
// 24 gives "tomorrow", 72 gives "in 3 days" and 5 gives "in 5 hours". What remains is above 24 and
// not a whole number of days, so 30 gives "in 1 day 6 hours".
std::string reminderOffsetLabel(int64_t h) {
  if (h < 1) return "shortly";
  if (h == 24) return "tomorrow";
  if (h > 24 && h % 24 == 0) return fmt::format("in {} days", h / 24);
  if (h == 1) return "in 1 hour";
  if (h < 24) return fmt::format("in {} hours", h);
  const int64_t days = h / 24;
  return fmt::format("in {} day{} {} hours", days, days == 1 ? "" : "s", h % 24);
}

}  // namespace appointments
