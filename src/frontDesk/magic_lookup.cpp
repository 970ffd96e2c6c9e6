/*
 * Checks the shape of an e-mail address, caps lookups per address with a Redis counter, and mails
 * one link covering the address's open appointments. startAppointmentLookup sets the deadline and
 * hands the work to a background task, which runs the cap check, the count, the search, the status
 * recheck, link creation and sending in that order. The counter key and the link are both tied to
 * the hash of the address. Failures end in the log, since the starter returns nothing to its
 * caller.
 */
#include "frontDesk/magic_lookup.h"

#include <regex>

#include <fmt/format.h>

#include "appointments/appointment_email.h"
#include "appointments/appointment_guest.h"
#include "appointments/appointment_magic_link.h"
#include "base/background.h"
#include "core/redis.h"
#include "foodbanks/foodbank.h"
#include "observability/logging/logging.h"

namespace frontDesk {

using appointments::Appointment;

namespace {

constexpr auto kLookupDeadline = std::chrono::seconds(30);

const logging::Context& lookupCtx() {
  static const logging::Context ctx = logging::Context::Background();
  return ctx;
}

}  // namespace

bool matchesAppointmentLookupEmail(const std::string& normalised) {
  // One at sign; a local part without blanks or at signs; two or more dot-joined labels.
  static const std::regex appointmentLookupEmailPattern(R"(^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$)");
  return std::regex_match(normalised, appointmentLookupEmailPattern);
}

std::string appointmentLookupKey(const std::string& address) {
  return "foodbank:apptmagic:lookup:" + appointments::appointmentGuestEmailHash(address);
}

// The cap is reached when the stored count equals appointmentLookupMax: a count of 4 passes, 5
// stops. A missing client, an absent key or text that is not wholly a number counts as under the
// cap.
bool overAppointmentLookupLimit(const std::string& address) {
  auto client = core::GetRedis();
  if (!client) return false;
  auto text = client->Get(appointmentLookupKey(address));
  if (!text) return false;
  try {
    size_t used = 0;
    const int64_t n = std::stoll(*text, &used);
    return used == text->size() && n >= appointmentLookupMax;
  } catch (const std::exception&) {
    return false;
  }
}

void noteAppointmentLookup(const std::string& address) {
  auto n = core::RedisIncrementAndGetKey(appointmentLookupKey(address), appointmentLookupWindow);
  if (n.err) logging::Warn(lookupCtx(), "Could not record an appointment lookup attempt", "error", *n.err);
}

// Reads the rows again by ID and keeps those still in an open status; a failed read gives an empty
// list, so no link is made.
std::vector<Appointment> stillOpenAppointments(const std::vector<Appointment>& appts) {
  std::vector<int64_t> ids;
  for (const auto& a : appts) ids.push_back(a.ID);
  auto fresh = appointments::getAppointmentsByIDsAcrossFoodbanks_DB(ids);
  if (!fresh) return {};
  std::vector<Appointment> out;
  for (auto& a : *fresh) {
    if (appointments::openAppointmentStatuses().contains(a.Status)) out.push_back(std::move(a));
  }
  return out;
}

void deliverAppointmentLookupLink(std::chrono::steady_clock::time_point deadline, const std::string& address) {
  auto expired = [&] { return std::chrono::steady_clock::now() >= deadline; };
  if (overAppointmentLookupLimit(address)) {
    logging::Info(lookupCtx(), "Appointment lookup suppressed by the per-address cap");
    return;
  }
  // Counted before the search, so addresses without appointments use up attempts too.
  noteAppointmentLookup(address);
  if (expired()) return;
  auto found = appointments::openAppointmentsForRecipient(address);
  if (!found) {
    logging::Error(lookupCtx(), "Failed to look up appointments for a lookup request", "error", found.error());
    return;
  }
  if (found->empty() || expired()) return;
  auto open = stillOpenAppointments(*found);
  if (open.empty() || expired()) return;
  std::vector<int64_t> ids;
  for (const auto& a : open) ids.push_back(a.ID);
  const std::string link = appointments::IssueMagicLinkForAppointments(ids, appointments::appointmentGuestEmailHash(address));
  if (link.empty()) {
    logging::Warn(lookupCtx(), "Appointment lookup could not mint a link; is Redis reachable?");
    return;
  }
  if (expired()) return;
  // The link covers every ID, but the first appointment alone supplies the food bank and the first
  // name.
  const Appointment& first = open.front();
  auto fb = foodbanks::getFoodbankFromDBByID(lookupCtx(), first.FoodbankID);
  if (!fb) {
    logging::Error(lookupCtx(), "Failed to load foodbank for a lookup email", "error", fb.error(), "foodbank_id",
                   first.FoodbankID);
    return;
  }
  appointments::AppointmentEmailData data;
  data.FoodbankName = fb->Name;
  data.FirstName = appointments::appointmentRecipientFirstName(first);
  data.ManageURL = link;
  // Caps only the number shown: 30 open appointments are reported as 25.
  data.AppointmentCount = static_cast<int64_t>(std::min<size_t>(ids.size(), 25));
  if (auto st = appointments::sendAppointmentEmail("AppointmentLookupLink", address, *fb, "Your appointment link", data);
      !st) {
    logging::Error(lookupCtx(), "Failed to send an appointment lookup email", "error", st.error());
  }
}

void startAppointmentLookup(const std::string& normalisedAddress) {
  // Fixed before the task starts, so any wait to run uses up part of the 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + kLookupDeadline;
  base::Go("appointmentLookup", [deadline, address = normalisedAddress] { deliverAppointmentLookupLink(deadline, address); });
}

}  // namespace frontDesk
