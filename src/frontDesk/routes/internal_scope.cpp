#include "frontDesk/routes/internal_scope.h"

#include <nlohmann/json.hpp>

#include "appointments/appointment.h"
#include "http/http.h"

namespace frontDesk {

bool abortForInternalAppointmentError(http::Context& c, const base::Error& e) {
  using namespace appointments;
  struct Row {
    const base::Error* value;
    int status;
    const char* code;
  };
  // Every refusal is a 404 or a 409 on this API.
  static const Row table[] = {
      {&ErrAppointmentNotFound, 404, "not_found"},   {&ErrTypeUnavailable, 404, "not_found"},
      {&ErrSlotFull, 409, "slot_full"},              {&ErrFamilyCapReached, 409, "family_cap_reached"},
      {&ErrSlotInvalid, 409, "slot_invalid"},        {&ErrBeyondBookingWindow, 409, "beyond_booking_window"},
      {&ErrPastDate, 409, "past_date"},              {&ErrNotCancellable, 409, "not_cancellable"},
      {&ErrNotReschedulable, 409, "not_reschedulable"},
  };
  for (const auto& r : table) {
    if (!isAppointmentError(e, *r.value)) continue;
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = r.code;
    body["message"] = e.message;
    c.AbortWithStatusJSON(r.status, body);
    return true;
  }
  return false;
}

}  // namespace frontDesk
