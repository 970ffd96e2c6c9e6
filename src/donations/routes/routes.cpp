// The routes of donors, donation types and donations.
#include "donations/routes/routes.h"

#include "core/attempt_counters.h"
#include "core/nocache.h"
#include "core/route_groups.h"
#include "donations/routes/route_steps.h"
#include "http/http.h"

namespace donations {

// Steps on a route are listed in the order they run, with the handler last, so a lookup or
// permission check must stay ahead of the handler that relies on it.
void RegisterRoutes(core::RouteGroups& g) {
  auto unsubscribe = g.apiServerBase.Group("/donations/unsubscribe");
  // These routes hang off the base group, outside the foodbank selection and the donations
  // permission, so the token in the path is what identifies the donor. Requests pass the
  // per-address attempt check first.
  unsubscribe.GET("/:token", core::checkForMultipleLoginAttemptsFromIPAddr, core::NoCache(),
                  unsubscribeDonorRedirect_HTTP);
  unsubscribe.POST("/:token", core::checkForMultipleLoginAttemptsFromIPAddr, core::NoCache(), unsubscribeDonor_HTTP);

  // Every tenant route of the subsystem needs "Handle Donations" first.
  auto d = g.requiresFoodbankSelection.Group("/donations", {checkPermissionDonations});
  d.GET("/donars", getDonars_HTTP);
  d.POST("/donar", createDonar_HTTP);
  d.GET("/donar/:donarID", ensureDonarBelongsToFB_HTTP, getDonar_HTTP);
  // The donor lookup comes before the second permission check, so an unknown donor answers 404
  // even to a caller who may not manage settings.
  d.PUT("/donar/:donarID", ensureDonarBelongsToFB_HTTP, checkPermissionManageDonationSettings, updateDonar_HTTP);
  d.POST("/donar/:donarID/archive", ensureDonarBelongsToFB_HTTP, checkPermissionManageDonationSettings,
         archiveDonar_HTTP);
  d.POST("/donar/:donarID/restore", ensureDonarBelongsToFB_HTTP, checkPermissionManageDonationSettings,
         restoreDonar_HTTP);

  d.GET("/donationTypes", getDonationCatagories_HTTP);
  // Adding a type needs just the group's permission, as adding a donor does; changing, archiving
  // or restoring one also needs the settings permission.
  d.POST("/donationType", addDonationCatagory_HTTP);
  d.GET("/donationType/:typeID", ensureDonationTypeBelongsToFB_HTTP, getSingleDonationCatagory_HTTP);
  d.PUT("/donationType/:typeID", ensureDonationTypeBelongsToFB_HTTP, checkPermissionManageDonationSettings,
        updateDonationCatagory_HTTP);
  d.POST("/donationType/:typeID/archive", ensureDonationTypeBelongsToFB_HTTP, checkPermissionManageDonationSettings,
         archiveDonationCatagory_HTTP);
  d.POST("/donationType/:typeID/restore", ensureDonationTypeBelongsToFB_HTTP, checkPermissionManageDonationSettings,
         restoreDonationCatagory_HTTP);

  d.GET("/summery", getDonationsSummery_HTTP);
  // RunOn moves the rendering to the receipt pool, which keeps long PDF work off the request
  // workers.
  d.GET("/receipt/pdf", http::RunOn{&receiptPDFPool}, getDonationReceiptPDF_HTTP);
  d.GET("/receipt/pdf/batch", http::RunOn{&receiptPDFPool}, getDonationReceiptBatchPDF_HTTP);
  // The permission check stands before RunOn, so a refused request never takes a place on the
  // receipt pool. The same order holds for send-now below.
  d.POST("/receipt/pdf/batch/email", checkPermissionManageDonationSettings, http::RunOn{&receiptPDFPool},
         emailDonationReceiptBatch_HTTP);
  d.POST("/receipts/send", checkPermissionManageDonationSettings, http::RunOn{&receiptPDFPool},
         SendDonationReceiptsNow_HTTP);
  // Reading the settings is open to anyone who handles donations; writing them needs the extra
  // permission.
  d.GET("/receiptSettings", getDonationReceiptSettings_HTTP);
  d.PUT("/receiptSettings", checkPermissionManageDonationSettings, updateDonationReceiptSettings_HTTP);
  d.GET("", getDonationsForFoodbank_HTTP);
  d.POST("", addDonation_HTTP);
  // The parameter sits at the same level as fixed paths such as "/summery". A segment that lands
  // here and is not a number gets a 400 from the lookup step.
  d.GET("/:donationID", ensureDonationBelongsToFB_HTTP, getSingleDonation_HTTP);
  d.POST("/:donationID", ensureDonationBelongsToFB_HTTP, updateDonation_HTTP);
  // Updating and deleting a donation need no settings permission, only the ownership check.
  d.DELETE("/:donationID", ensureDonationBelongsToFB_HTTP, deleteDonation_HTTP);
}

}  // namespace donations
