#pragma once
// Every e-mail about an appointment: the recipient, one data record with the food bank's details,
// the local start and a manage link, and the one replaceable sender they all pass through.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "appointments/appointment.h"
#include "base/error.h"

namespace foodbanks {
struct FoodBank;
}

namespace appointments {

struct AppointmentEmailData {
  std::string FoodbankName;
  std::string FoodbankPhone;
  std::string FoodbankAddress;
  std::string FirstName;
  std::string AppointmentType;
  std::string DayCode;
  std::string ScheduledLocal;
  std::string TimezoneName;
  int64_t DurationMinutes = 0;
  std::string ManageURL;
  int64_t AppointmentCount = 0;
  std::string OffsetLabel;
  std::string OldScheduledLocal;
  std::string Code;
  std::string RebookURL;
  std::string NewFulfillment;
};
void to_json(nlohmann::ordered_json& j, const AppointmentEmailData& d);

// (template, address, food bank, subject, record): the process-wide sender. Start-up installs the
// delivery of the messaging tier (SES stored templates or SMTP file templates); tests record.
using AppointmentEmailSender = std::function<base::Status(const std::string& templateName, const std::string& address,
                                                          const foodbanks::FoodBank& fb, const std::string& subject,
                                                          const AppointmentEmailData& data)>;
void SetAppointmentEmailSender(AppointmentEmailSender sender);
base::Status sendAppointmentEmail(const std::string& templateName, const std::string& address,
                                  const foodbanks::FoodBank& fb, const std::string& subject,
                                  const AppointmentEmailData& data);

std::pair<std::string, bool> AppointmentRecipientEmail(const Appointment* appt);
std::string appointmentRecipientFirstName(const Appointment& appt);
// Without withManageLink the record's manage_url stays empty and no link is issued.
base::Result<std::pair<AppointmentEmailData, foodbanks::FoodBank>> buildAppointmentEmailData(
    const Appointment& appt, bool withManageLink = true);
std::string issueManageLinkForEmail(const Appointment& appt);

using SubjectFunc = std::function<std::string(const AppointmentEmailData&)>;
using DecorateFunc = std::function<void(AppointmentEmailData&)>;
base::Status sendToAppointmentRecipient(const std::string& templateName, const Appointment& appt, SubjectFunc subject,
                                        DecorateFunc decorate = {});
base::Status sendAppointmentEmailTo(const std::string& templateName, const Appointment& appt,
                                    const std::string& address, SubjectFunc subject, DecorateFunc decorate = {});
// Runs the send in a background task and logs its failure.
void goSendAppointmentEmail(const std::string& templateName, const Appointment& appt,
                            std::function<base::Status()> send);

base::Status SendAppointmentConfirmation(const Appointment& appt);
base::Status SendAppointmentCancelled(const Appointment& appt);
base::Status SendAppointmentPickupCancelledRebook(const Appointment& appt, const std::string& rebookURL);
base::Status SendAppointmentRescheduled(const Appointment& appt, Time previousStart);
base::Status SendAppointmentReinstated(const Appointment& appt);
base::Status sendAppointmentReminder(const Appointment& appt, int64_t offsetHours);
base::Status SendAppointmentFulfillmentChanged(const Appointment& appt, const std::string& newFulfillment);
base::Status SendAppointmentCancelledByFoodbank(const Appointment& appt, const std::string& address);
// withManageLink false for the address the appointment was taken from: the link would let it act
// on an appointment that now belongs to another member.
base::Status SendAppointmentTransferred(const Appointment& appt, const std::string& address, bool withManageLink);
base::Status SendAppointmentGuestCode(const foodbanks::FoodBank& fb, const std::string& address, const std::string& code);

// "Tuesday, March 5 at 9:30 AM" in the food bank's zone.
std::string formatAppointmentLocal(int64_t fbID, Time t);
std::string reminderOffsetLabel(int64_t offsetHours);

}  // namespace appointments
