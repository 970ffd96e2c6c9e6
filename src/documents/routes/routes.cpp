// The policy routes: the lists and the creation on the tenant group, every per-document route in
// the document group behind LoadDocumentPermissions_HTTP.
#include "documents/routes/routes.h"

#include "core/route_groups.h"
#include "core/upload_limit.h"
#include "documents/routes/jobs.h"
#include "documents/routes/route_steps.h"
#include "groups/routes/routes.h"
#include "http/http.h"

namespace documents {

void RegisterRoutes(core::RouteGroups& g) {
  auto& t = g.requiresFoodbankSelection;
  // Although the path has a documentID, this route is on the tenant group, so no document or
  // access flags are in the context when the handler runs.
  t.GET("/policies/:documentID/create", CheckPermissionCreatePolicy, HandleCreatePolicy_HTTP);
  t.GET("/policies/reviewRequired", HandleGetPoliciesToReview_HTTP);
  t.GET("/policies/all", HandleGetAllPolicies_HTTP);

  auto& p = g.policyGroup;
  // The size limit stands first so that it is in place before a later step reads the body.
  p.POST("/upload", core::limitUploadSize, VerifyUserCanUploadDocument, HandlePolicyUpload_HTTP);
  p.GET("/info", VerifyUserCanReadDocument, VerifyDocumentIsNotDeleted, HandleGetPolicyDetails_HTTP);
  p.GET("", VerifyUserCanReadDocument, VerifyDocumentIsNotDeleted, HandleDownloadPolicy_HTTP);
  p.PUT("/review", VerifyUserCanReadDocument, VerifyDocumentIsNotDeleted, HandlePolicyReview_HTTP);
  p.GET("/review", VerifyUserCanReadDocument, VerifyDocumentIsNotDeleted, HandleGetDocumentReviewDetailsForUser_HTTP);
  // The order of the two handlers matters: the first leaves the review list without answering, and
  // the second works on that list.
  p.GET("/reviews", CheckPermissionViewOthersReviews, VerifyUserCanReadDocument, VerifyDocumentIsNotDeleted,
        HandleViewReviewsForPolicy_HTTP, groups::HandlePopulateVolunteerForReviews_HTTP);
  p.DELETE("", CheckPermissionDeleteDocument, VerifyUserCanUploadDocument, HandleDeleteDocument_HTTP);
  // The second handler needs the e-mails the first one stores, so the two must stay in this order.
  p.PUT("/requestReview", CheckPermissionRequestDocumentReview, VerifyUserCanReadDocument, HandleRequestPolicyReview,
        SendPolicyReviewEmails_HTTP);
}

}  // namespace documents
