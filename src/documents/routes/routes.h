#pragma once
// The policy routes and their handlers.
namespace core {
struct RouteGroups;
}
namespace http {
class Context;
}

namespace documents {

void RegisterRoutes(core::RouteGroups& g);

void HandleCreatePolicy_HTTP(http::Context& c);
void HandleGetPoliciesToReview_HTTP(http::Context& c);
void HandleGetAllPolicies_HTTP(http::Context& c);
void HandlePolicyUpload_HTTP(http::Context& c);
void HandleGetPolicyDetails_HTTP(http::Context& c);
void HandleDownloadPolicy_HTTP(http::Context& c);
void HandlePolicyReview_HTTP(http::Context& c);
void HandleGetDocumentReviewDetailsForUser_HTTP(http::Context& c);
// Stores the document's review list for the volunteer filler after it, without answering.
void HandleViewReviewsForPolicy_HTTP(http::Context& c);
void HandleDeleteDocument_HTTP(http::Context& c);
// Stores the request e-mails for SendPolicyReviewEmails_HTTP and answers 204.
void HandleRequestPolicyReview(http::Context& c);

}  // namespace documents
