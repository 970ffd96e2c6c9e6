#pragma once
// What online ordering adds to the staff list of open carts: the durable online orders whose carts
// left Redis, and the appointments of linked carts.
#include <cstdint>
#include <vector>

#include <date/tz.h>

#include "appointments/appointment.h"
#include "appointments/appointment_config.h"
#include "carts/cart.h"
#include "observability/logging/logging.h"

namespace foodbanks {
struct FoodBank;
}

namespace orders {

// The carts with those of the food bank's live durable online orders (status below 6) that are
// missing among them, rebuilt from the mirror; the carts unchanged when the mirror cannot be read.
std::vector<carts::Cart> mergeOnlineOrdersIntoCartList(int64_t fbID, std::vector<carts::Cart> carts);
// The carts, with linked ones as copies carrying their appointment summary and "not yet due".
std::vector<carts::Cart> decorateCartsWithAppointments(const logging::Context& ctx, int64_t fbID,
                                                       std::vector<carts::Cart> carts);

// The summary staff lists show of a cart's appointment; the local start only with a food bank whose
// zone loads, kind and colour only with a type. None without an appointment.
std::optional<carts::AppointmentSummaryForCart> SummariseAppointmentForCart(foodbanks::FoodBank* fb,
                                                                           const appointments::Appointment* appt,
                                                                           const appointments::AppointmentType* type);
// The food bank's appointments of those ids, any status (read pool; one query).
base::Result<std::vector<appointments::Appointment>> getAppointmentsByIDs_DB(int64_t fbID, const std::vector<int64_t>& ids);

// ---- The pack list ---------------------------------------------------------------------------------
// Online and reorder carts, live, at statuses 1 to 5.
bool onPackList(const carts::Cart& c);
// Today in the zone plus the lead days, YYYY-MM-DD: appointments on or before it are due.
std::string packListCutoffDate(base::TimePoint now, const date::time_zone* zone, int64_t leadDays);
// Stable pack order (appointments first by start then id; the rest by creation then GUID), split
// into due and not yet due.
std::pair<std::vector<carts::Cart>, std::vector<carts::Cart>> splitPackList(std::vector<carts::Cart> carts);

}  // namespace orders
