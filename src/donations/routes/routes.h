#pragma once
// The donation routes: registration, and the handlers with the helpers they share.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "donations/donations.h"

namespace date {
class time_zone;
}
namespace core {
struct RouteGroups;
}
namespace http {
class Context;
class TaskPool;
}

namespace donations {

void RegisterRoutes(core::RouteGroups& g);

// Donors.
void getDonars_HTTP(http::Context& c);
void createDonar_HTTP(http::Context& c);
void getDonar_HTTP(http::Context& c);
void updateDonar_HTTP(http::Context& c);
void archiveDonar_HTTP(http::Context& c);
void restoreDonar_HTTP(http::Context& c);

// Donation types.
void getDonationCatagories_HTTP(http::Context& c);
void addDonationCatagory_HTTP(http::Context& c);
void getSingleDonationCatagory_HTTP(http::Context& c);
void updateDonationCatagory_HTTP(http::Context& c);
void archiveDonationCatagory_HTTP(http::Context& c);
void restoreDonationCatagory_HTTP(http::Context& c);

// Donations.
void getDonationsForFoodbank_HTTP(http::Context& c);
void addDonation_HTTP(http::Context& c);
void getSingleDonation_HTTP(http::Context& c);
void updateDonation_HTTP(http::Context& c);
void deleteDonation_HTTP(http::Context& c);
void getDonationsSummery_HTTP(http::Context& c);

// Unsubscribe, public.
void unsubscribeDonor_HTTP(http::Context& c);
void unsubscribeDonorRedirect_HTTP(http::Context& c);

// Receipt downloads, rendered on a pool of their own.
http::TaskPool& receiptPDFPool();
void getDonationReceiptPDF_HTTP(http::Context& c);
void getDonationReceiptBatchPDF_HTTP(http::Context& c);

// Send-now and the batch export by e-mail.
void SendDonationReceiptsNow_HTTP(http::Context& c);
void emailDonationReceiptBatch_HTTP(http::Context& c);
std::string formatAttachmentSize(int64_t bytes);
std::string manualReceiptPeriodLabel(int64_t start, int64_t end, const date::time_zone* tz);

// Receipt settings.
void getDonationReceiptSettings_HTTP(http::Context& c);
void updateDonationReceiptSettings_HTTP(http::Context& c);

// ---- Shared by the handlers ---------------------------------------------------------------------

// 400 {"error": "field: message", "field": field}, and the chain stops.
void respondWithFieldError(http::Context& c, const fieldError& err);
// Whether the caller holds 112; a failed lookup counts as no.
bool canManageDonationSettings(http::Context& c);
// The signed-in volunteer's id, 0 without one.
int64_t requestVolunteerIDOrZero(const http::Context& c);
// "includeArchived" is exactly "true".
bool includeArchivedArg(const http::Context& c);
// Audit entries of one record, written on their own; a failure is only logged.
void recordEntityAudit(http::Context& c, std::string_view action, std::string_view refType, int64_t id,
                       const std::string& message, std::string_view failureLog);
std::vector<APIWarning> donarDuplicateNameWarnings(http::Context& c, int64_t fbID, std::string_view name,
                                                   int64_t excludeID);

}  // namespace donations
