// What online ordering adds to staff cart lists: the open online orders whose carts left Redis,
// rebuilt from the mirror, and the summary of each linked cart's appointment with whether its day
// lies beyond the packing lead time.
#include "orders/lists/cart_lists.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "appointments/appointment.h"
#include "appointments/appointment_config.h"
#include "database/database.h"
#include "database/id_batches.h"
#include "foodbanks/foodbank.h"
#include "orders/lists/online_mirror.h"

namespace orders {

// Completes and orders the cart lists that staff see. Open online orders missing from the list are
// rebuilt and appended, carts are decorated with a summary of their appointment and a flag for
// days beyond the packing cutoff, and the pack list is split in two by that flag. Decoration must
// therefore come before the split. A failed lookup is logged and leaves the list less complete
// instead of failing the request.
std::vector<carts::Cart> mergeOnlineOrdersIntoCartList(int64_t fbID, std::vector<carts::Cart> carts) {
  auto rows = ListOpenOnlineOrders(fbID);
  if (!rows) {
    logging::Warn(logging::Context::Background(), "Could not list durable online orders for cart list", "error",
                  rows.error(), "foodbank_id", fbID);
    return carts;
  }
  if (rows->empty()) return carts;
  std::unordered_set<std::string> present;
  for (const auto& c : carts) {
    if (!c.CartGUID.empty()) present.insert(c.CartGUID);
  }
  for (const auto& row : *rows) {
    // The cart already in the list wins over the stored row. Carts without a GUID were not entered
    // in the set and so match no row.
    if (present.contains(row.CartGUID)) continue;
    auto rebuilt = rebuildOnlineCart(fbID, row.CartGUID);
    if (!rebuilt) {
      logging::Warn(logging::Context::Background(), "Could not rebuild online order for cart list", "error",
                    rebuilt.error(), "foodbank_id", fbID, "cart_guid", row.CartGUID);
      continue;
    }
    // The rebuild can succeed and still yield no cart; nothing is added then.
    if (*rebuilt) carts.push_back(std::move(**rebuilt));
  }
  return carts;
}

std::optional<carts::AppointmentSummaryForCart> SummariseAppointmentForCart(foodbanks::FoodBank* fb,
                                                                           const appointments::Appointment* appt,
                                                                           const appointments::AppointmentType* type) {
  if (appt == nullptr) return std::nullopt;
  carts::AppointmentSummaryForCart s;
  s.ID = appt->ID;
  s.DayCode = appt->DayCode;
  s.Status = appt->Status;
  s.LocalDate = appt->LocalDate;
  s.ScheduledAtUTC = appt->ScheduledAt;
  if (type != nullptr) {
    s.Kind = type->Kind;
    s.Colour = type->Colour;
  }
  // Set only when no reason was recorded. A cancelled appointment with a reason keeps this false,
  // though Status still says "cancelled".
  s.Cancelled = appt->Status == "cancelled" && (!appt->CancelReason || appt->CancelReason->empty());
  if (fb != nullptr) {
    // Without a usable time zone the local time stays unset and the UTC time still stands. The
    // local text carries no offset.
    if (auto zone = fb->GetTimezone(); zone && *zone) {
      s.ScheduledAtLocal = date::format("%Y-%m-%dT%H:%M:%S", (*zone)->to_local(appt->ScheduledAt));
    }
  }
  return s;
}

// Ids that do not exist or belong to another food bank are simply absent from the result, so
// callers must match by id and not by position.
base::Result<std::vector<appointments::Appointment>> getAppointmentsByIDs_DB(int64_t fbID, const std::vector<int64_t>& ids) {
  if (ids.empty()) return std::vector<appointments::Appointment>();
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  std::vector<appointments::Appointment> out;
  // Held until the function returns, so that the batches run on one connection.
  auto pin = (*db)->PinConnection();
  auto st = database::ForEachIDBatch(ids, [&](std::span<const int64_t> batch) -> base::Status {
    // The food bank's id must come first: the arguments fill the placeholders in order, and the
    // ids follow in the IN list.
    database::Args args{fbID};
    args.insert(args.end(), batch.begin(), batch.end());
    auto rows = (*db)->Query(fmt::format("SELECT {} FROM appointments WHERE foodbankID = ? AND id IN ({})",
                                         appointments::kAppointmentColumns, database::Placeholders(batch.size())),
                             args);
    if (!rows) return base::Fail(rows.error());
    auto got = appointments::scanAppointmentRows(*rows);
    if (!got) return base::Fail(got.error());
    std::move(got->begin(), got->end(), std::back_inserter(out));
    return {};
  });
  // An error in one batch discards the rows of the earlier ones; the caller gets all of the
  // batches or none.
  if (!st) return base::Fail(st.error());
  return out;
}

std::string packListCutoffDate(base::TimePoint now, const date::time_zone* zone, int64_t leadDays) {
  // The day is taken in local time before the lead is added. At 23:30 UTC on the 10th, a zone one
  // hour ahead is already at the 11th, so a lead of 2 days gives the 13th.
  const auto local = zone->to_local(std::chrono::floor<std::chrono::seconds>(now));
  const auto today = std::chrono::floor<date::days>(local);
  return date::format("%F", today + date::days(leadDays));
}

namespace {

std::string packListCutoff(const logging::Context& ctx, int64_t fbID, foodbanks::FoodBank* fb) {
  auto settings = appointments::getAppointmentSettings_DB(fbID);
  if (!settings) {
    logging::Warn(ctx, "Could not load appointment settings for the pack list", "error", settings.error(),
                  "foodbank_id", fbID);
    return {};
  }
  // An empty string means no cutoff, here as after the failed load above, and then no cart is
  // marked as not yet due.
  if (!settings->PackingLeadDays) return {};
  const date::time_zone* zone = nullptr;
  if (fb != nullptr) {
    if (auto z = fb->GetTimezone(); z && *z) zone = *z;
  }
  if (zone == nullptr) zone = date::locate_zone("UTC");
  return packListCutoffDate(base::Now(), zone, *settings->PackingLeadDays);
}

}  // namespace

std::vector<carts::Cart> decorateCartsWithAppointments(const logging::Context& ctx, int64_t fbID,
                                                       std::vector<carts::Cart> carts) {
  std::vector<int64_t> ids;
  std::unordered_set<int64_t> seen;
  for (const auto& c : carts) {
    // Several carts may share an appointment: ids 7, 7, 9 are queried as 7, 9.
    if (c.AppointmentID && seen.insert(*c.AppointmentID).second) ids.push_back(*c.AppointmentID);
  }
  if (ids.empty()) return carts;
  auto appts = getAppointmentsByIDs_DB(fbID, ids);
  if (!appts) {
    logging::Warn(ctx, "Could not load appointments for cart payload", "error", appts.error(), "foodbank_id", fbID);
    return carts;
  }
  // Stays empty when the types cannot be loaded; the summaries then lack kind and colour. Inactive
  // types are included because an appointment may still refer to one.
  std::optional<std::unordered_map<int64_t, appointments::AppointmentType>> types;
  if (auto list = appointments::getAppointmentTypes_DB(fbID, /*includeInactive=*/true)) {
    types.emplace();
    types->reserve(list->size());
    for (auto& t : *list) types->emplace(t.ID, std::move(t));
  } else {
    logging::Warn(ctx, "Could not load appointment types for cart payload", "error", list.error(), "foodbank_id", fbID);
  }
  std::optional<foodbanks::FoodBank> fb;
  if (auto f = foodbanks::getFoodbankFromDBByID(ctx, fbID)) {
    fb = std::move(*f);
  } else {
    logging::Warn(ctx, "Could not load foodbank for cart payload", "error", f.error(), "foodbank_id", fbID);
  }
  const std::string cutoff = packListCutoff(ctx, fbID, fb ? &*fb : nullptr);
  // Points into appts, which must not be changed or moved while the map is in use.
  std::unordered_map<int64_t, const appointments::Appointment*> byID;
  byID.reserve(appts->size());
  for (const auto& a : *appts) byID.emplace(a.ID, &a);
  for (auto& c : carts) {
    if (!c.AppointmentID) continue;
    auto it = byID.find(*c.AppointmentID);
    if (it == byID.end()) continue;
    const appointments::AppointmentType* type = nullptr;
    if (types) {
      if (auto t = types->find(it->second->AppointmentTypeID); t != types->end()) type = &t->second;
    }
    c.Appointment = SummariseAppointmentForCart(fb ? &*fb : nullptr, it->second, type);
    // Compares text, which follows date order because the cutoff is zero-padded year-month-day;
    // LocalDate must have the same form. A cart due on the cutoff day itself is not marked: with a
    // cutoff on the 13th, the 14th is the first day marked.
    c.NotYetDue = !cutoff.empty() && it->second->LocalDate > cutoff;
  }
  return carts;
}

bool onPackList(const carts::Cart& c) {
  // Both ends of the status range are included, and it relies on the numeric order of the status
  // values.
  return NeedsDurableOrder(c) && !c.IsDeleted() && c.Status >= carts::CartStatusSubmitted &&
         c.Status <= carts::CartStatusReadyForPickup;
}

std::pair<std::vector<carts::Cart>, std::vector<carts::Cart>> splitPackList(std::vector<carts::Cart> carts) {
  // Sorted by place, so that each cart is moved once, into its half.
  std::vector<size_t> order(carts.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Indexes are sorted, not carts, and this must finish before the moves below, because the
  // comparison reads the carts.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const carts::Cart& a = carts[x];
    const carts::Cart& b = carts[y];
    // Carts with an appointment come first, by time and then id. The rest follow by creation time
    // and then GUID, so ties have a fixed order.
    if (a.Appointment.has_value() != b.Appointment.has_value()) return a.Appointment.has_value();
    if (a.Appointment) {
      if (a.Appointment->ScheduledAtUTC != b.Appointment->ScheduledAtUTC) {
        return a.Appointment->ScheduledAtUTC < b.Appointment->ScheduledAtUTC;
      }
      return a.Appointment->ID < b.Appointment->ID;
    }
    if (a.Created != b.Created) return a.Created < b.Created;
    return a.CartGUID < b.CartGUID;
  });
  size_t later = 0;
  // Counted ahead only to reserve both halves exactly.
  for (const auto& c : carts) later += c.NotYetDue ? 1 : 0;
  std::pair<std::vector<carts::Cart>, std::vector<carts::Cart>> out;
  out.first.reserve(carts.size() - later);
  out.second.reserve(later);
  // Walking the sorted order gives each half the same ordering without a second sort.
  for (size_t i : order) {
    auto& c = carts[i];
    (c.NotYetDue ? out.second : out.first).push_back(std::move(c));
  }
  return out;
}

}  // namespace orders
