#pragma once
// Guest bookings: the booking and its guest-details row in one transaction, and the purge of the
// personal details of old unbound guest bookings.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "appointments/appointment.h"
#include "appointments/appointment_booking.h"
#include "appointments/appointment_guest.h"
#include "base/error.h"
#include "observability/logging/logging.h"

namespace database {
class execQuerier;
}

namespace frontDesk {

struct guestClaim {
  bool Claimed = false;
  std::string FirstName;
  std::string LastName;
};

inline const base::Error ErrGuestDetailsNotWritten{"guest details could not be written", "frontdesk.guest_details"};

base::Status insertGuestBookingDetails_DB(database::execQuerier& q, int64_t appointmentID,
                                          const appointments::appointmentGuestSession& session,
                                          const guestClaim& claim, appointments::Time now);
// Books and writes the guest row in one lock-retrying transaction, so that the per-address cap
// counts every committed guest booking and no booking stands without its guest. A failed row
// write comes back wrapping ErrGuestDetailsNotWritten.
base::Result<appointments::Appointment> BookGuestAppointment(const appointments::BookingRequest& req,
                                                             const appointments::appointmentGuestSession& session,
                                                             const guestClaim& claim);

// Food bank id to retention days, for every positive setting.
base::Result<std::map<int64_t, int64_t>> getFoodbankIDsWithGuestRetention_DB();
base::Result<int64_t> purgeGuestDetailsForFoodbank(int64_t fbID, int64_t days);
// One food bank of the sweep, under its retention lock.
void sweepGuestRetentionForFoodbank(const logging::Context& ctx, int64_t fbID, int64_t days);

}  // namespace frontDesk
