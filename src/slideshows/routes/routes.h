#pragma once
// The slideshow routes: staff routes in the tenant chain, the display pairing routes under /api,
// and the display routes under /slideshow behind the display token.
#include <cstdint>
#include <string>
#include <vector>

#include "http/http.h"

namespace core {
struct RouteGroups;
}

namespace slideshows {

void RegisterRoutes(core::RouteGroups& g);

// Permission steps, each one fixed permission.
void checkPermissionCreateSlideshowClient(http::Context& c);
void checkPermissionDeleteSlideshowClient(http::Context& c);
void checkPermissionCreateSlideshow(http::Context& c);
void checkPermissionViewFBSlideshows(http::Context& c);
void checkPermissionActivateSlideshow(http::Context& c);
void checkPermissionViewSlideshowDisplays(http::Context& c);
void checkPermissionUploadPPTx(http::Context& c);
void checkPermissionDeleteSlideshow(http::Context& c);
void checkPermissionUpdateSlideshow(http::Context& c);

// Staff slideshows.
void CreateNewSlideShow(http::Context& c);
void GetAllSlideshowsForFB_HTTP(http::Context& c);
void handleUpdateSlideshow_HTTP(http::Context& c);
void handleDeleteSlideshow_HTTP(http::Context& c);
void handleAddLiveQueueSlide_HTTP(http::Context& c);
void handleCloneSlideshow_HTTP(http::Context& c);
void handleCopySlides_HTTP(http::Context& c);
// Deletes the pictures of slide rows a committed change removed; a failure is only logged.
void deleteOrphanSlideObjects(http::Context& c, const std::vector<std::string>& paths);

// Slide pictures and the active slideshow.
void HandleNewSlideUploaded(http::Context& c);
void HandleDownloadSlideShowSlideByAdmin_HTTP(http::Context& c);
void SetActiveSlideShowOnClient_HTTP(http::Context& c);
// Whether the request's volunteer may change the slide (placed in a slideshow of the food bank,
// permission 7 or 13).
base::Result<bool> VerifyVolunteerHasPermissionToModifySlide(http::Context& c, int64_t slideID, int64_t fbID);

// Displays and pairing.
void SlideshowClientGetActivationCode_HTTP(http::Context& c);
void SlideshowClientCheckActivationCode_HTTP(http::Context& c);
void HandleSlideShowNewToken_HTTP(http::Context& c);
void RateLimitSlideshowClientActivations(http::Context& c);
void SlideshowClientActivateViaCode_HTTP(http::Context& c);
void HandleSlideShowDeleteToken_HTTP(http::Context& c);
void DeleteSlideshowClient_HTTP(http::Context& c);
void GetSlideShowClientsForFB_HTTP(http::Context& c);

// The display routes.
void HandleSlideshowTokenAuth(http::Context& c);
void HandleSlideShowConnect_HTTP(http::Context& c);
void HandleDownloadSlideShowSlide_HTTP(http::Context& c);
void SlideshowClientGetVolunteers_HTTP(http::Context& c);

// Presentation upload and conversion jobs.
void HandleSlideshowPPTUpload_HTTP(http::Context& c);
void listRecentSlideJobs_HTTP(http::Context& c);
void getSlideJobStatus_HTTP(http::Context& c);

}  // namespace slideshows
