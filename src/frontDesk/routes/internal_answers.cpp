#include "frontDesk/routes/internal_answers.h"

#include "foodbanks/nav_pages.h"
#include "http/bind.h"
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

std::optional<nlohmann::ordered_json> internalObjectBody(http::Context& c) {
  auto body = c.BindJSON<nlohmann::ordered_json>();
  if (!body || !body->is_object()) return std::nullopt;
  return std::move(*body);
}

std::optional<appointments::Time> internalOptTime(const nlohmann::ordered_json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) http::bindimpl::throwType(key, "a string", it->type_name());
  auto t = foodbanks::parseRFC3339(it->get<std::string>());
  if (!t) throw std::runtime_error(t.error().message);
  return *t;
}

}  // namespace frontDesk
