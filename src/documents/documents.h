#pragma once
// Policy documents: the record and its stored file, per-volunteer rights, review requests, reviews
// and the rules that decide whether a volunteer's review is due. Reads go to the read pool, writes
// to the main pool; times are Unix seconds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "documents/reviews.h"

namespace database {
class Tx;
}

namespace documents {

// Rights values of DocumentPermissions.
inline constexpr int kRightsNone = 0;
inline constexpr int kRightsRead = 1;
inline constexpr int kRightsWrite = 2;

// The object key of a document's file: fixed when the document is created. It carries the id, so
// two documents of one name never share a file.
std::string documentObjectKey(int64_t foodbankID, int64_t documentID);

// ---- Records and rights ----
// All eight columns; a missing row is database::ErrNoRows.
base::Result<Document> GetDocumentByID(int64_t id);
// create when ID <= 0, else update.
base::Status Save(Document& d);
// One transaction: the row (its object key made from the new id), then the uploader's rights 2.
base::Status create(Document& d);
base::Status update(const Document& d);

struct DocumentAccess {
  bool canRead = false;
  bool canWrite = false;
};
// The pair's rights; no rights row is database::ErrNoRows.
base::Result<DocumentAccess> CanVolunteerAccessDocument(int64_t volunteerID, int64_t documentID);
// uploadTime (now when 0) and uploader; the record in memory is left as it is.
base::Status UpdateTimestamp(const Document& d, int64_t time, int64_t volunteerID);
base::Status UpdateType(const Document& d, std::string_view type);
// Soft deletion at the time; in tx when given (the caller commits), else in a transaction of its own.
base::Status Delete(const Document& d, int64_t time, database::Tx* tx = nullptr);
// Live documents of the food bank the volunteer may read (no object key, no deletion time).
base::Result<std::vector<Document>> GetAllDocumentsVisableToUser_DB(int64_t volunteerID, int64_t foodbankID);

// ---- Review requests ----
// Upserts the pair's request, then read rights unless a rights row exists.
base::Status CreateReviewRequestForUser_DB(const Document& d, int64_t reviewBy, int64_t expireFreq, int64_t volunteerID,
                                           database::Tx* tx = nullptr);
// One transaction over the list, in order; the document is d (the entries' own ids are not used).
base::Status CreateReviewRequestsForUsers(const Document& d, const std::vector<DocumentReviewRequest>& requests);
base::Result<DocumentReviewRequest> GetReviewRequestForVolunteer(const Document& d, int64_t volunteerID);
base::Result<std::vector<DocumentReviewRequest>> GetAllReviewRequests(const Document& d);
// The requests of the volunteer in the food bank whose review is due now.
base::Result<std::vector<DocumentReviewRequest>> GetPendingReviewsForVolunteer(int64_t volunteerID,
                                                                               int64_t foodbankID);
// How many of the volunteers are approved members of the food bank (each counted once).
base::Result<int64_t> countApprovedMembers_DB(int64_t foodbankID, const std::vector<int64_t>& volunteerIDs);

// ---- Reviews ----
base::Status Review(const Document& d, int64_t volunteerID, std::string_view clientAddress, std::string_view userAgent);
base::Result<bool> isReviewRequired(const Document& d, int64_t volunteerID);
base::Result<DocumentReviewEvent> GetMostRecentReviewForVolunteer_DB(const Document& d, int64_t volunteerID);
base::Result<std::vector<DocumentReviewEvent>> GetMostRecentReviewsForAllUsers(const Document& d);
// Nothing when the volunteer has no request for the document.
base::Result<std::optional<DocumentReviewDetails>> GetReviewStatusForVolunteer(const Document& d,
                                                                               int64_t volunteerID);
base::Result<std::vector<DocumentReviewDetails>> ListAllReviews(const Document& d);

// The status rule of one request at now, given the volunteer's latest review of the document.
DocumentReviewDetails reviewStatusFor(const Document& d, const DocumentReviewRequest& r,
                                      const std::optional<int64_t>& latestReview, int64_t now);

// ---- Types ----
std::string GetDocumentTypeFromMimeTypeOrName(std::string_view contentType, std::string_view name);
// The content type a download of the document type is offered as.
std::string_view contentTypeForDocumentType(std::string_view type);

// ---- Renewal ----
// Gives lapsed repeating requests the due date now + extension, in one transaction that moves
// exactly the requests it returns. Each carries document, volunteer, interval, the new due date and
// a document with id, name and food bank; its own id is 0.
base::Result<std::vector<DocumentReviewRequest>> RenewExpiredDocumentReviews_DB(int64_t extensionSeconds);

}  // namespace documents
