// The slideshow routes in their groups, one line per route with its own steps.
#include "slideshows/routes/routes.h"

#include "accounts/permission_check.h"
#include "appointments/routes/route_steps.h"
#include "core/attempt_counters.h"
#include "core/nocache.h"
#include "core/route_groups.h"
#include "core/upload_limit.h"
#include "slideshows/slideshow_conversion_job.h"

namespace slideshows {

namespace {
// The deck's cap plus its multipart framing.
constexpr http::BodyLimit limitPPTxUploadSize{static_cast<size_t>(SlideJobMaxPPTxBytes + pptxMultipartOverheadBytes)};
}  // namespace

// Ties one permission to a plain handler function, so that it can stand as a step in the route
// lines below. This one covers both ways to pair a display, by token and by activation code.
void checkPermissionCreateSlideshowClient(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_CREATE_SLIDESHOW_TOKEN);
}
void checkPermissionDeleteSlideshowClient(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_DELETE_SLIDESHOW_TOKEN);
}
void checkPermissionCreateSlideshow(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_CREATE_SLIDESHOW); }
void checkPermissionViewFBSlideshows(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_VIEW_FB_SLIDESHOWS);
}
// The same permission selects the staff streams that receive a display's download progress in
// relay.cpp.
void checkPermissionActivateSlideshow(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_SET_ACTIVE_SLIDESHOW);
}
void checkPermissionViewSlideshowDisplays(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_GET_SLIDESHOW_DISPLAYS);
}
// Covers the upload of a deck and also the two routes that report on its conversion job.
void checkPermissionUploadPPTx(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_UPLOAD_SLIDESHOW_PPTx);
}
void checkPermissionDeleteSlideshow(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_DELETE_SLIDESHOW); }
void checkPermissionUpdateSlideshow(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_UPDATE_SLIDESHOW); }

// The steps of a route run in the order written, so a check must stand before the handler it
// protects. The group decides what a caller needs first: a selected food bank for staff, the
// display's token for paired displays, and the base group for screens not yet paired.
void RegisterRoutes(core::RouteGroups& g) {
  auto& t = g.requiresFoodbankSelection;
  t.POST("/slideshow/create", checkPermissionCreateSlideshow, CreateNewSlideShow);
  t.GET("/slideshows", checkPermissionViewFBSlideshows, GetAllSlideshowsForFB_HTTP);
  t.POST("/slideshow/update", checkPermissionUpdateSlideshow, handleUpdateSlideshow_HTTP);
  t.DELETE("/slideshow/:sID", checkPermissionDeleteSlideshow, handleDeleteSlideshow_HTTP);
  t.POST("/slideshow/:name/slides/live-queue", checkPermissionUpdateSlideshow,
         appointments::VerifyAppointmentsFeatureEnabled_HTTP, handleAddLiveQueueSlide_HTTP);
  // Cloning makes a new slideshow and so asks for the create permission, while copying slides
  // changes an existing one and asks for update.
  t.POST("/slideshow/:name/clone", checkPermissionCreateSlideshow, handleCloneSlideshow_HTTP);
  t.POST("/slideshow/:name/slides/copy", checkPermissionUpdateSlideshow, handleCopySlides_HTTP);

  // Although a GET, this can create a display when the name is new, hence the create permission.
  t.GET("/slideshow/token/:name", checkPermissionCreateSlideshowClient, HandleSlideShowNewToken_HTTP);
  // The limiter stands after the permission check, so callers refused there do not use up the
  // address's attempts.
  t.GET("/slideshow/activate/:name", checkPermissionCreateSlideshowClient, RateLimitSlideshowClientActivations,
        SlideshowClientActivateViaCode_HTTP);
  t.DELETE("/slideshow/token/:name", checkPermissionDeleteSlideshowClient, HandleSlideShowDeleteToken_HTTP);
  t.DELETE("/slideshow/client/:cID", checkPermissionDeleteSlideshowClient, DeleteSlideshowClient_HTTP);
  t.GET("/slideshow/clients", checkPermissionViewSlideshowDisplays, GetSlideShowClientsForFB_HTTP);

  // The size limit comes first so that it is in place before a later step reads the body.
  t.POST("/slideshow/slide/upload/:id", core::limitUploadSize, checkPermissionCreateSlideshow, HandleNewSlideUploaded);
  t.GET("/slide/:id", checkPermissionViewFBSlideshows, HandleDownloadSlideShowSlideByAdmin_HTTP);
  t.PUT("/slideshow/:sID/:cID", checkPermissionActivateSlideshow, SetActiveSlideShowOnClient_HTTP);

  // A deck gets a body limit of its own in place of core::limitUploadSize.
  t.POST("/slideshow/:name", limitPPTxUploadSize, checkPermissionUploadPPTx, HandleSlideshowPPTUpload_HTTP);
  t.GET("/slideshow/jobs", checkPermissionUploadPPTx, listRecentSlideJobs_HTTP);
  t.GET("/slideshow/jobs/:jobID", checkPermissionUploadPPTx, getSlideJobStatus_HTTP);

  // A screen asking for a code has no token yet, so this route and the check route cannot sit in
  // the token group; the attempt counter per address stands in front of both.
  g.apiServerBase.GET("/slideshow/activationCode", core::checkForMultipleLoginAttemptsFromIPAddr,
                      SlideshowClientGetActivationCode_HTTP);
  g.apiServerBase.GET("/slideshow/activationCode/check", core::checkForMultipleLoginAttemptsFromIPAddr,
                      SlideshowClientCheckActivationCode_HTTP);

  // The connect, slide and volunteers handlers read the display that HandleSlideshowTokenAuth puts
  // in the context, so they must stay in a group that runs it; elsewhere they would answer 500.
  auto& d = g.requiresSlideshowToken;
  d.GET("/connect", core::NoCache(), HandleSlideShowConnect_HTTP);
  d.GET("/slide/:id", HandleDownloadSlideShowSlide_HTTP);
  // Shifts change during the day, so this answer is marked not to be cached, like the one for
  // connect; the slide route has no such step.
  d.GET("/volunteers", core::NoCache(), SlideshowClientGetVolunteers_HTTP);
}

}  // namespace slideshows
