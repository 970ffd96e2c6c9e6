#pragma once
// The steps of the policy routes: the permission wrappers, the guard chain that loads the document
// of the path with the signed-in volunteer's rights, and the typed request values they leave.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "documents/reviews.h"

namespace http {
class Context;
}

namespace documents {

void CheckPermissionCreatePolicy(http::Context& c);
void CheckPermissionViewOthersReviews(http::Context& c);
void CheckPermissionRequestDocumentReview(http::Context& c);
void CheckPermissionDeleteDocument(http::Context& c);

// The "documentID" path parameter as a decimal 64-bit id; a blank text is ErrInvalidDocumentID.
base::Result<int64_t> GetDocumentIDFromRequest(const http::Context& c);
// The document LoadDocumentPermissions_HTTP stored; ErrDocumentNotPresentInContext or
// ErrDocumentOfIncorrectTypePresentInContext otherwise.
base::Result<Document> getDocumentForRequest(const http::Context& c);

// First step of every per-document route: 400 bad id, 403 unknown document or no rights row, 401
// another food bank's document or a rights row granting nothing.
void LoadDocumentPermissions_HTTP(http::Context& c);
void VerifyUserCanUploadDocument(http::Context& c);
void VerifyUserCanReadDocument(http::Context& c);
// 404 for a deleted document unless "showDeleted" is "true" or "1".
void VerifyDocumentIsNotDeleted(http::Context& c);

// The review-request e-mails one request leaves for the handler after it.
void setDocumentReviewEmails(http::Context& c, std::vector<DocumentReviewEmailRequest> emails);
// The errors of getContextObject when none was stored.
base::Result<std::vector<DocumentReviewEmailRequest>> documentReviewEmails(const http::Context& c);

}  // namespace documents
