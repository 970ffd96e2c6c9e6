/*
 * Declares the handlers that RegisterRoutes binds to paths, so that the route table and the
 * handler definitions can live in separate sources. Each handler receives the request context and
 * writes its answer there, which is why they return nothing. The permission and feature steps are
 * not part of the handlers; they are added at registration.
 */
#pragma once
// The staff routes of appointment scheduling under /api/:fbID/appointments.
#include "http/http.h"

namespace core {
// A forward declaration is enough for a reference parameter; the source that registers the routes
// includes the full type.
struct RouteGroups;
}

namespace appointments {

void RegisterRoutes(core::RouteGroups& g);

void getAppointmentKinds_HTTP(http::Context& c);
void getAppointmentTypes_HTTP(http::Context& c);
void getAppointmentType_HTTP(http::Context& c);
void createAppointmentType_HTTP(http::Context& c);
void updateAppointmentType_HTTP(http::Context& c);
// Unlike its neighbours this is a factory: it is called once per route at registration, and the
// handler it returns serves the requests.
http::HandlerFunc setAppointmentTypeActive_HTTP(bool active);
void deleteAppointmentType_HTTP(http::Context& c);

void getAppointmentHoursHandler_HTTP(http::Context& c);
void putAppointmentHours_HTTP(http::Context& c);
void getAppointmentHolidays_HTTP(http::Context& c);
void createAppointmentHoliday_HTTP(http::Context& c);
void updateAppointmentHoliday_HTTP(http::Context& c);
void deleteAppointmentHoliday_HTTP(http::Context& c);

void getAppointmentSettings_HTTP(http::Context& c);
void putAppointmentSettings_HTTP(http::Context& c);

void getAppointmentReminderRules_HTTP(http::Context& c);
void getEffectiveReminderRules_HTTP(http::Context& c);
void createAppointmentReminderRule_HTTP(http::Context& c);
void updateAppointmentReminderRule_HTTP(http::Context& c);
void deleteAppointmentReminderRule_HTTP(http::Context& c);

void getAppointmentSlots_HTTP(http::Context& c);
void createBooking_HTTP(http::Context& c);
void getAppointment_HTTP(http::Context& c);
void cancelAppointment_HTTP(http::Context& c);
void rescheduleAppointment_HTTP(http::Context& c);
void transitionAppointment_HTTP(http::Context& c);
void undoAppointment_HTTP(http::Context& c);
void setAppointmentTimes_HTTP(http::Context& c);

// /api/:fbID/stats/appointments
void getAppointmentDemandHeatmap_HTTP(http::Context& c);
void getAppointmentNoShowStats_HTTP(http::Context& c);
void getAppointmentBookingStats_HTTP(http::Context& c);
void getAppointmentWaitTimeStats_HTTP(http::Context& c);
void getAppointmentLeadTimeStats_HTTP(http::Context& c);

}  // namespace appointments
