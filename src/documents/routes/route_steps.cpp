/*
 * Guards the per-document routes and hands typed values from one request step to the next through
 * the request context. LoadDocumentPermissions_HTTP does the database work once and stores the
 * document and two access flags. The Verify steps after it only read those values, so they must
 * come later in the chain. A step either calls Next to let the rest of the chain run, or sets an
 * abort status and returns. The setter and getter for review e-mails pass a list between two
 * handlers in the same way.
 */
#include "documents/routes/route_steps.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "base/clock.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "database/database.h"
#include "documents/documents.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace documents {

namespace {
constexpr std::string_view kCanReadKey = "canReadDocument";
constexpr std::string_view kCanWriteKey = "canWriteDocument";
constexpr std::string_view kDocumentKey = "documentJSON";
constexpr std::string_view kReviewEmailsKey = "document_review_emails";

// A missing key and a value of another type both read as false, so a Verify step that runs without
// LoadDocumentPermissions_HTTP before it refuses the request.
bool flag(const http::Context& c, std::string_view key) {
  auto v = core::getContextObject<bool>(c, key);
  return v && *v;
}
}  // namespace

void CheckPermissionCreatePolicy(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_CREATE_DOCUMENTS); }
void CheckPermissionViewOthersReviews(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_VIEW_OTHERS_REVIEWS);
}
void CheckPermissionRequestDocumentReview(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_REQUEST_DOCUMENT_REVIEW);
}
void CheckPermissionDeleteDocument(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_DELETE_DOCUMENT); }

// Trimming serves the blank test alone: "   " fails with ErrInvalidDocumentID, while other text
// goes to the parser untrimmed.
base::Result<int64_t> GetDocumentIDFromRequest(const http::Context& c) {
  const std::string text = c.Param("documentID");
  if (core::trimSpace(text).empty()) return base::Fail(ErrInvalidDocumentID(text));
  return core::parseDecimalInt64(text);
}

base::Result<Document> getDocumentForRequest(const http::Context& c) {
  auto d = core::getContextObject<Document>(c, kDocumentKey);
  if (d) return d;
  // Only the missing case is told apart; whatever else goes wrong in the lookup is reported as a
  // wrong type.
  if (d.error().Is(core::kContextMissing)) return base::Fail(ErrDocumentNotPresentInContext());
  return base::Fail(ErrDocumentOfIncorrectTypePresentInContext());
}

void LoadDocumentPermissions_HTTP(http::Context& c) {
  auto id = GetDocumentIDFromRequest(c);
  if (!id) {
    logging::Error(c.Ctx(), "Error parsing document ID", "error", id.error());
    c.AbortWithStatus(400);
    return;
  }
  // Both layers need the test, because the lookup can fail or can succeed with a null pointer.
  // Either ends in 500 rather than a client error.
  auto vol = core::RequestVolunteer(c);
  if (!vol || !*vol) {
    logging::Error(c.Ctx(), "Vol is null for document permission check");
    c.AbortWithStatus(500);
    return;
  }
  auto doc = GetDocumentByID(*id);
  if (!doc) {
    logging::Error(c.Ctx(), "Error getting document by ID", "error", doc.error());
    c.AbortWithStatus(403);
    return;
  }
  // The document was fetched by id alone, so this comparison is what ties it to the request's food
  // bank. It has to come before the access lookup and before anything is stored in the context.
  const int64_t fbID = core::RequestFoodbankID(c);
  if (doc->FoodbankID != fbID) {
    logging::Error(c.Ctx(), "Error, document does not belong to foodbank");
    c.AbortWithStatus(401);
    return;
  }
  auto access = CanVolunteerAccessDocument((*vol)->ID, doc->ID);
  if (!access) {
    logging::Error(c.Ctx(), "Error checking if volunteer belongs to foodbank", "volunteer_id", (*vol)->ID,
                   "foodbank_id", fbID, "error", access.error());
    c.AbortWithStatus(403);
    return;
  }
  if (!access->canRead && !access->canWrite) {
    logging::Error(c.Ctx(), "Error, user does not have read or write permission for document");
    c.AbortWithStatus(401);
    return;
  }
  // Nothing is stored until every check has passed, and storing comes before Next because the
  // later steps read these keys. At least one flag is true here; a volunteer with read but not
  // write access passes this step and is stopped by VerifyUserCanUploadDocument.
  c.Set(std::string(kCanReadKey), access->canRead);
  c.Set(std::string(kCanWriteKey), access->canWrite);
  // The document is moved out, so doc must not be used after this line.
  c.Set(std::string(kDocumentKey), std::move(*doc));
  c.Next();
}

void VerifyUserCanUploadDocument(http::Context& c) {
  if (flag(c, kCanWriteKey)) return c.Next();
  logging::Error(c.Ctx(), "Volunteer can not write to doc");
  c.AbortWithStatus(403);
}

void VerifyUserCanReadDocument(http::Context& c) {
  if (flag(c, kCanReadKey)) return c.Next();
  logging::Error(c.Ctx(), "Volunteer can not read doc");
  c.AbortWithStatus(403);
}

void VerifyDocumentIsNotDeleted(http::Context& c) {
  auto doc = getDocumentForRequest(c);
  if (!doc) {
    logging::Error(c.Ctx(), doc.error().Is(kErrDocumentNotPresentInContext) ? "Document object not set in context"
                                                                            : "Document object is not the correct type");
    c.AbortWithStatus(400);
    return;
  }
  // The value is trimmed and lowercased first, so " TRUE " counts as "true". Another value, such
  // as "yes", falls through to the deletion test.
  if (auto show = c.Query("showDeleted")) {
    std::string v(core::trimSpace(*show));
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (v == "true" || v == "1") return c.Next();
  }
  // The comparison is strict: with DeletedAt 100 the document still passes at time 100 and gives
  // 404 from 101 on. A deletion time in the future does not hide it yet.
  if (doc->DeletedAt && *doc->DeletedAt < base::NowUnix()) {
    c.AbortWithStatus(404);
    return;
  }
  c.Next();
}

void setDocumentReviewEmails(http::Context& c, std::vector<DocumentReviewEmailRequest> emails) {
  c.Set(std::string(kReviewEmailsKey), std::move(emails));
}

// The type asked for must stay the same as the one setDocumentReviewEmails stores, since the
// lookup is by key and type.
base::Result<std::vector<DocumentReviewEmailRequest>> documentReviewEmails(const http::Context& c) {
  return core::getContextObject<std::vector<DocumentReviewEmailRequest>>(c, kReviewEmailsKey);
}

}  // namespace documents
