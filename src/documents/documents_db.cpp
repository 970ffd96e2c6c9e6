/*
 * Runs the SQL behind documents, rights, review requests and reviews, and turns rows into records
 * by scans whose argument order must match the column order of their SELECTs. Failures travel back
 * as results, and a missing row is told from a real failure by the kind of database::ErrNoRows.
 * Statements that must hold together share one transaction, which some callers may supply
 * themselves. Whether a review is due is worked out in SQL for lists across documents and in C++
 * for a given document, from upload time, latest review and repeat interval, so those rules have
 * to change together.
 */
#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/quote.h"
#include "database/database.h"
#include "database/id_batches.h"
#include "database/rows.h"
#include "documents/documents.h"
#include "http/bind.h"
#include "observability/logging/logging.h"

namespace documents {

// ---- Errors ----

base::Error ErrDocumentNotDeleted(int64_t documentID) {
  // This and the next four functions pair a readable message with a fixed constant, so the wording
  // can change without touching the constant.
  return base::Error(fmt::format("document {} not marked as deleted", documentID),
                     std::string(kErrDocumentNotDeleted));
}
base::Error ErrDocumentNotReadyForPurge(int64_t documentID, int64_t secondsLeft) {
  return base::Error(fmt::format("document {} not ready to be purged for another {} sec", documentID, secondsLeft),
                     std::string(kErrDocumentNotReadyForPurge));
}
base::Error ErrDocumentNotPresentInContext() {
  return base::Error("no document is present in this http context", std::string(kErrDocumentNotPresentInContext));
}
base::Error ErrDocumentOfIncorrectTypePresentInContext() {
  return base::Error("document object found in this http context is not of type Document",
                     std::string(kErrDocumentOfIncorrectTypePresentInContext));
}
base::Error ErrInvalidDocumentID(std::string_view text) {
  // The rejected text comes from outside, so it passes through base::Quoted before it joins the
  // message.
  return base::Error(base::Quoted(text) + " is not a valid document id", std::string(kErrInvalidDocumentID));
}

// Fills a request from one entry of a JSON body. The record is reset first, so nothing from an
// earlier use of r survives for keys the entry lacks.
void from_json(const nlohmann::ordered_json& j, DocumentReviewRequest& r) {
  if (!j.is_object()) http::refuseBody("each review request must be an object");
  r = DocumentReviewRequest{};
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key = it.key();
    // Only the id is matched here by lowering the key, so "ID", "Id" and "id" all count. If
    // several spellings occur, the last one in body order wins: {"ID": 3, "id": 7} gives 7.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (key == "id") r.ID = http::intValue<int64_t>(it.value(), "ID");
  }
  r.DocumentID = http::intField<int64_t>(j, "document_id");
  r.VolunteerID = http::intField<int64_t>(j, "volunteer_id");
  r.ReviewBy = http::intField<int64_t>(j, "review_by");
  r.ExpireFrequency = http::intField<int64_t>(j, "expire_sec");
}

// Food bank 3 and document 12 give "documents/3/12". The name is left out, so renaming a document
// does not move its file.
std::string documentObjectKey(int64_t foodbankID, int64_t documentID) {
  return fmt::format("documents/{}/{}", foodbankID, documentID);
}

// ---- Records and rights ----

namespace {

// Reads the eight columns in the order of kSelectDocumentByID; a column added or moved there must
// be added or moved here. A failed scan, including the one for a missing row, is handed on as it
// is.
base::Result<Document> scanDocument(database::rowScanner& row) {
  Document d;
  if (auto st = row.Scan(d.ID, d.UploadedByVolunteer, d.UploadTime, d.DocumentPath, d.DocumentName, d.FoodbankID,
                         d.DocumentType, d.DeletedAt);
      !st) {
    return base::Fail(st.error());
  }
  return d;
}

// Commits an own transaction, or leaves a caller's to the caller.
template <class F>
base::Status inTx(database::Tx* tx, F&& work) {
  return database::InTx(tx, std::forward<F>(work));
}

}  // namespace

constexpr std::string_view kSelectDocumentByID =
    "SELECT id, uploader, uploadTime, s3Path, name, foodbankID, fileType, deletedAt FROM Documents WHERE id = ?";

base::Result<Document> GetDocumentByID(int64_t id) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(kSelectDocumentByID, id);
  return scanDocument(row);
}

// An ID of 0 or less marks a record that has no row yet. After a successful create the ID is set,
// so saving the same record again takes the update path.
base::Status Save(Document& d) { return d.ID <= 0 ? create(d) : update(d); }

// The key contains the row's id, which exists only after the insert. The row therefore starts with
// an empty s3Path, and kSetDocumentKey fills it within the same transaction.
constexpr std::string_view kInsertDocument =
    "INSERT INTO Documents (uploader, uploadTime, s3Path, name, foodbankID, fileType) VALUES (?, ?, '', ?, ?, ?)";
constexpr std::string_view kSetDocumentKey = "UPDATE Documents SET s3Path = ? WHERE id = ?";
constexpr std::string_view kInsertOwnerRights =
    "INSERT INTO DocumentPermissions (documentID, volunteerID, permissions) VALUES (?, ?, ?)";

base::Status create(Document& d) {
  // The work is done on a copy, and d receives it only after the transaction has succeeded. On
  // failure the caller's record keeps its old ID and path, so a later Save still creates instead
  // of updating a row that was never committed.
  Document out = d;
  auto st = inTx(nullptr, [&](database::Tx& tx) -> base::Status {
    auto ins = tx.Exec(kInsertDocument, out.UploadedByVolunteer, out.UploadTime, out.DocumentName, out.FoodbankID,
                       out.DocumentType);
    if (!ins) return base::Fail(ins.error());
    out.ID = ins->lastInsertId;
    out.DocumentPath = documentObjectKey(out.FoodbankID, out.ID);
    if (auto k = tx.Exec(kSetDocumentKey, out.DocumentPath, out.ID); !k) return base::Fail(k.error());
    // The uploader's rights belong to the same transaction: without them a document could exist
    // that nobody may open, since reading requires a rights row.
    if (auto r = tx.Exec(kInsertOwnerRights, out.ID, out.UploadedByVolunteer, kRightsWrite); !r) {
      return base::Fail(r.error());
    }
    return {};
  });
  if (!st) return st;
  d = std::move(out);
  return {};
}

// Writes every column of the record except id and deletedAt, including s3Path. The record passed
// in must therefore carry its stored path; one from GetAllDocumentsVisableToUser_DB has none, and
// saving it would blank the key. The deletion time is changed only by Delete.
constexpr std::string_view kUpdateDocument =
    "UPDATE Documents SET uploader = ?, uploadTime = ?, s3Path = ?, name = ?, foodbankID = ?, fileType = ? "
    "WHERE id = ?";

base::Status update(const Document& d) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kUpdateDocument, d.UploadedByVolunteer, d.UploadTime, d.DocumentPath, d.DocumentName,
                       d.FoodbankID, d.DocumentType, d.ID);
  if (!r) return base::Fail(r.error());
  return {};
}

constexpr std::string_view kSelectRights =
    "SELECT permissions FROM DocumentPermissions WHERE volunteerID = ? AND documentID = ?";

// The values are ordered, so each level includes the one below: 0 gives neither right, 1 gives
// reading, 2 gives reading and writing. A missing rights row comes back as an error and not as an
// access record with both flags false, so callers must handle the two cases.
base::Result<DocumentAccess> CanVolunteerAccessDocument(int64_t volunteerID, int64_t documentID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t rights = 0;
  if (auto st = (*db)->QueryRow(kSelectRights, volunteerID, documentID).Scan(rights); !st) {
    return base::Fail(st.error());
  }
  return DocumentAccess{.canRead = rights > kRightsNone, .canWrite = rights > kRightsRead};
}

constexpr std::string_view kUpdateTimestamp = "UPDATE Documents SET uploadTime = ?, uploader = ? WHERE id = ?";

// Moving the upload time forward also makes earlier reviews count as outdated, because a review is
// valid only if it is later than uploadTime. As d stays unchanged, a status computed from the same
// d afterwards still uses the old time.
base::Status UpdateTimestamp(const Document& d, int64_t time, int64_t volunteerID) {
  if (time == 0) time = base::NowUnix();
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  if (auto r = (*db)->Exec(kUpdateTimestamp, time, volunteerID, d.ID); !r) return base::Fail(r.error());
  return {};
}

constexpr std::string_view kUpdateType = "UPDATE Documents SET fileType = ? WHERE id = ?";

// Only a failing statement is an error here; the number of rows changed is not looked at, so the
// caller doesn't learn from the result whether the id matched a row.
base::Status UpdateType(const Document& d, std::string_view type) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  if (auto r = (*db)->Exec(kUpdateType, type, d.ID); !r) return base::Fail(r.error());
  return {};
}

constexpr std::string_view kDeleteDocument = "UPDATE Documents SET deletedAt = ? WHERE id = ?";

// Sets a timestamp and leaves the row, its rights, requests and reviews in place. With a caller's
// tx the change takes effect only when that caller commits.
base::Status Delete(const Document& d, int64_t time, database::Tx* tx) {
  return inTx(tx, [&](database::Tx& t) -> base::Status {
    if (auto r = t.Exec(kDeleteDocument, time, d.ID); !r) return base::Fail(r.error());
    return {};
  });
}

// The join on the volunteer's own rights row drops documents without one, and the permissions test
// drops those whose row says 0.
constexpr std::string_view kSelectVisibleDocuments =
    "SELECT d.id, d.uploader, d.uploadTime, d.name, d.foodbankID, d.fileType FROM Documents d "
    "JOIN DocumentPermissions p ON p.documentID = d.id AND p.volunteerID = ? "
    "WHERE d.foodbankID = ? AND d.deletedAt IS NULL AND p.permissions > 0";

// The scan follows the shorter column list of this query, so DocumentPath and DeletedAt keep their
// initial values in the returned records.
base::Result<std::vector<Document>> GetAllDocumentsVisableToUser_DB(int64_t volunteerID, int64_t foodbankID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectVisibleDocuments, volunteerID, foodbankID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<Document> {
    Document d;
    if (auto st = row.Scan(d.ID, d.UploadedByVolunteer, d.UploadTime, d.DocumentName, d.FoodbankID, d.DocumentType);
        !st) {
      return base::Fail(st.error());
    }
    return d;
  });
}

// ---- Review requests ----

constexpr std::string_view kUpsertReviewRequest =
    "INSERT INTO documentReviewRequests (documentID, volunteerID, reviewBy, expireFreq) VALUES (?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE reviewBy = VALUES(reviewBy), expireFreq = VALUES(expireFreq)";
// An existing rights row, whatever its value, stays as it is.
constexpr std::string_view kInsertReaderRights =
    "INSERT IGNORE INTO DocumentPermissions (documentID, volunteerID, permissions) VALUES (?, ?, ?)";

// Both statements run in one transaction, so a volunteer is never asked to review a document
// without having a rights row for it. Repeating the call replaces the due date and the interval of
// the pair's request and leaves its rights alone: a volunteer with write rights keeps them.
base::Status CreateReviewRequestForUser_DB(const Document& d, int64_t reviewBy, int64_t expireFreq, int64_t volunteerID,
                                           database::Tx* tx) {
  return inTx(tx, [&](database::Tx& t) -> base::Status {
    if (auto r = t.Exec(kUpsertReviewRequest, d.ID, volunteerID, reviewBy, expireFreq); !r) {
      return base::Fail(r.error());
    }
    if (auto r = t.Exec(kInsertReaderRights, d.ID, volunteerID, kRightsRead); !r) return base::Fail(r.error());
    return {};
  });
}

// The document's row is locked first, so that two batches for one document follow each other: upserted
// in their own orders, two lists naming the same volunteers would otherwise each hold a pair the
// other waits for, and one would fail as a deadlock.
constexpr std::string_view kLockDocument = "SELECT id FROM Documents WHERE id = ? FOR UPDATE";

base::Status CreateReviewRequestsForUsers(const Document& d, const std::vector<DocumentReviewRequest>& requests) {
  return inTx(nullptr, [&](database::Tx& tx) -> base::Status {
    int64_t locked = 0;
    // The scan also serves as an existence check: if the document has no row, it fails and the
    // batch ends before anything is written.
    if (auto st = tx.QueryRow(kLockDocument, d.ID).Scan(locked); !st) return st;
    for (const auto& r : requests) {
      // Passing &tx makes each call join this transaction instead of opening its own, so a failure
      // at the third entry also undoes the first two. If a volunteer is listed twice, the later
      // entry's due date and interval stay.
      if (auto st = CreateReviewRequestForUser_DB(d, r.ReviewBy, r.ExpireFrequency, r.VolunteerID, &tx); !st) {
        return st;
      }
    }
    return {};
  });
}

namespace {
// Shared by the two plain request queries, which select the same five columns in this order. The
// pending query returns two more and has its own scan.
base::Result<DocumentReviewRequest> scanReviewRequest(database::rowScanner& row) {
  DocumentReviewRequest r;
  if (auto st = row.Scan(r.ID, r.DocumentID, r.VolunteerID, r.ReviewBy, r.ExpireFrequency); !st) {
    return base::Fail(st.error());
  }
  return r;
}
}  // namespace

constexpr std::string_view kSelectRequestForVolunteer =
    "SELECT id, documentID, volunteerID, reviewBy, expireFreq FROM documentReviewRequests "
    "WHERE documentID = ? AND volunteerID = ?";

// A volunteer without a request gives the missing-row error; isReviewRequired and
// GetReviewStatusForVolunteer rely on its kind to tell this case from a failed query.
base::Result<DocumentReviewRequest> GetReviewRequestForVolunteer(const Document& d, int64_t volunteerID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(kSelectRequestForVolunteer, d.ID, volunteerID);
  return scanReviewRequest(row);
}

constexpr std::string_view kSelectRequestsForDocument =
    "SELECT id, documentID, volunteerID, reviewBy, expireFreq FROM documentReviewRequests WHERE documentID = ?";

// The query sets no order, so callers must not rely on the sequence of the requests.
base::Result<std::vector<DocumentReviewRequest>> GetAllReviewRequests(const Document& d) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectRequestsForDocument, d.ID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, scanReviewRequest);
}

// A request is due when the volunteer has no review of the document after its last upload, or a
// repeating request's interval has run out since the latest review.
constexpr std::string_view kSelectPendingReviews =
    "SELECT r.id, r.documentID, r.volunteerID, r.reviewBy, r.expireFreq, lr.t, d.uploadTime "
    "FROM documentReviewRequests r JOIN Documents d ON d.id = r.documentID "
    "LEFT JOIN (SELECT documentID, MAX(reviewTime) AS t FROM documentReviews WHERE volunteerID = ? "
    "GROUP BY documentID) lr ON lr.documentID = r.documentID "
    "WHERE r.volunteerID = ? AND d.foodbankID = ? AND (d.deletedAt IS NULL OR d.deletedAt > ?) "
    "AND (lr.t IS NULL OR lr.t <= d.uploadTime OR (r.expireFreq > 0 AND lr.t + r.expireFreq <= ?))";

base::Result<std::vector<DocumentReviewRequest>> GetPendingReviewsForVolunteer(int64_t volunteerID,
                                                                               int64_t foodbankID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const int64_t now = base::NowUnix();
  // The arguments follow the question marks: the volunteer for the inner grouping, the volunteer
  // again for the requests, the food bank, then now for the deletion test and for the interval.
  // One reading of the clock serves both tests.
  auto rows = (*db)->Query(kSelectPendingReviews, volunteerID, volunteerID, foodbankID, now, now);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<DocumentReviewRequest> {
    DocumentReviewRequest r;
    int64_t uploaded = 0;
    // The latest review time is NULL for a volunteer who has never reviewed the document, so
    // LastReview must be able to hold that.
    if (auto st = row.Scan(r.ID, r.DocumentID, r.VolunteerID, r.ReviewBy, r.ExpireFrequency, r.LastReview, uploaded);
        !st) {
      return base::Fail(st.error());
    }
    r.DocumentUpdatedAt = uploaded;
    return r;
  });
}

base::Result<int64_t> countApprovedMembers_DB(int64_t foodbankID, const std::vector<int64_t>& volunteerIDs) {
  // An empty list would build "IN ()", which is not valid SQL, so it is answered without a query.
  if (volunteerIDs.empty()) return 0;
  std::string sql =
      "SELECT COUNT(DISTINCT volunteerID) FROM volunteer_foodbanks WHERE foodbankID = ? AND aproved = 1 "
      "AND volunteerID IN (";
  database::Args args{foodbankID};
  // Only question marks go into the text, and the ids travel as arguments. The list 4, 4, 9 gives
  // "?, ?, ?", and DISTINCT then counts volunteer 4 once, so a caller comparing the result with
  // its list must remove duplicates first.
  for (size_t i = 0; i < volunteerIDs.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    args.emplace_back(volunteerIDs[i]);
  }
  sql += ")";
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(sql, args).Scan(n); !st) return base::Fail(st.error());
  return n;
}

// ---- Reviews ----

constexpr std::string_view kInsertReview =
    "INSERT INTO documentReviews (documentID, volunteerID, reviewTime, clientAddress, userAgent) "
    "VALUES (?, ?, ?, ?, ?)";

base::Status Review(const Document& d, int64_t volunteerID, std::string_view clientAddress, std::string_view userAgent) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  // The columns bound the texts; a longer agent is cut rather than refused.
  if (userAgent.size() > 1024) userAgent = userAgent.substr(0, 1024);
  // Both limits count bytes and must stay within the widths of the columns.
  if (clientAddress.size() > 64) clientAddress = clientAddress.substr(0, 64);
  // Each review adds a row and older ones are kept; the queries below pick the latest. The time
  // comes from this process's clock and not from the database server.
  if (auto r = (*db)->Exec(kInsertReview, d.ID, volunteerID, base::NowUnix(), clientAddress, userAgent); !r) {
    return base::Fail(r.error());
  }
  return {};
}

namespace {
base::Result<DocumentReviewEvent> scanReview(database::rowScanner& row) {
  DocumentReviewEvent e;
  if (auto st = row.Scan(e.ID, e.DocumentID, e.VolunteerID, e.ReviewTime, e.IPAddress, e.UserAgent); !st) {
    return base::Fail(st.error());
  }
  return e;
}
}  // namespace

// The id breaks ties, so of two reviews in the same second the one with the higher id is returned.
constexpr std::string_view kSelectLatestReview =
    "SELECT id, documentID, volunteerID, reviewTime, clientAddress, userAgent FROM documentReviews "
    "WHERE documentID = ? AND volunteerID = ? ORDER BY reviewTime DESC, id DESC LIMIT 1";

base::Result<DocumentReviewEvent> GetMostRecentReviewForVolunteer_DB(const Document& d, int64_t volunteerID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(kSelectLatestReview, d.ID, volunteerID);
  return scanReview(row);
}

// The document is bound twice. The outer condition is needed because the join compares only
// volunteer and time, and would otherwise also match that volunteer's review of another document
// in the same second. Two reviews of this document at the same latest second both come back, so a
// volunteer can appear more than once.
constexpr std::string_view kSelectLatestReviews =
    "SELECT r.id, r.documentID, r.volunteerID, r.reviewTime, r.clientAddress, r.userAgent FROM documentReviews r "
    "JOIN (SELECT volunteerID, MAX(reviewTime) AS t FROM documentReviews WHERE documentID = ? GROUP BY volunteerID) lr "
    "ON lr.volunteerID = r.volunteerID AND lr.t = r.reviewTime WHERE r.documentID = ?";

base::Result<std::vector<DocumentReviewEvent>> GetMostRecentReviewsForAllUsers(const Document& d) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectLatestReviews, d.ID, d.ID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, scanReview);
}

// Works on its arguments alone, without a query or a clock, so a list can be judged at a single
// instant. Without a review the request is required at once, and overdue as soon as its due date
// has passed.
DocumentReviewDetails reviewStatusFor(const Document& d, const DocumentReviewRequest& r,
                                      const std::optional<int64_t>& latestReview, int64_t now) {
  DocumentReviewDetails out;
  out.DocumentID = d.ID;
  out.VolunteerID = r.VolunteerID;
  out.ReviewRequired = true;
  out.DueDate = r.ReviewBy;
  out.OverDue = r.ReviewBy < now;
  if (latestReview) {
    out.ReviewTime = *latestReview;
    // A review at or before the last upload is of an older file.
    if (*latestReview <= d.UploadTime) {
      out.ReviewRequired = true;
    } else {
      // With a review at 150 and an interval of 50, the review is required again at 200 exactly.
      // An interval of 0 or less means that one review is enough until the next upload.
      out.ReviewRequired = r.ExpireFrequency > 0 && now >= *latestReview + r.ExpireFrequency;
    }
    // A due date in the past counts only while a review is required; a volunteer who has reviewed
    // the current file is not overdue.
    out.OverDue = out.ReviewRequired && r.ReviewBy < now;
  }
  return out;
}

// Answers yes or no for one volunteer, stopping at the first fact that decides. With no review, or
// only one from before the upload, the answer is yes even if no request exists. With a current
// review, only a repeating request can make it yes. The upload time is taken from d, so an
// outdated record gives an outdated answer.
base::Result<bool> isReviewRequired(const Document& d, int64_t volunteerID) {
  auto latest = GetMostRecentReviewForVolunteer_DB(d, volunteerID);
  if (!latest) {
    if (latest.error().Is(database::ErrNoRows.kind)) return true;
    return base::Fail(latest.error());
  }
  if (latest->ReviewTime <= d.UploadTime) return true;
  auto req = GetReviewRequestForVolunteer(d, volunteerID);
  if (!req) {
    // A volunteer who has a current review and no request has no interval that could run out.
    if (req.error().Is(database::ErrNoRows.kind)) return false;
    return base::Fail(req.error());
  }
  return req->ExpireFrequency > 0 && base::NowUnix() >= latest->ReviewTime + req->ExpireFrequency;
}

base::Result<std::optional<DocumentReviewDetails>> GetReviewStatusForVolunteer(const Document& d,
                                                                               int64_t volunteerID) {
  auto req = GetReviewRequestForVolunteer(d, volunteerID);
  if (!req) {
    // No request is a normal outcome here, returned as an empty optional inside a successful
    // result, so callers must check both layers.
    if (req.error().Is(database::ErrNoRows.kind)) return std::optional<DocumentReviewDetails>{};
    return base::Fail(req.error());
  }
  std::optional<int64_t> latestTime;
  auto latest = GetMostRecentReviewForVolunteer_DB(d, volunteerID);
  if (latest) {
    latestTime = latest->ReviewTime;
  } else if (!latest.error().Is(database::ErrNoRows.kind)) {
    // A missing review leaves latestTime empty, which reviewStatusFor reads as never reviewed; any
    // other error must not pass for that.
    return base::Fail(latest.error());
  }
  return std::optional<DocumentReviewDetails>(reviewStatusFor(d, *req, latestTime, base::NowUnix()));
}

// Gives one entry per request, in the order the requests were read. A review by a volunteer
// without a request is left out, and a request without a review is listed as required.
base::Result<std::vector<DocumentReviewDetails>> ListAllReviews(const Document& d) {
  auto reviews = GetMostRecentReviewsForAllUsers(d);
  if (!reviews) return base::Fail(reviews.error());
  std::map<int64_t, int64_t> latestByVolunteer;
  // The map starts a volunteer at 0, and max folds repeated rows for the same volunteer into one
  // time.
  for (const auto& e : *reviews) latestByVolunteer[e.VolunteerID] = std::max(latestByVolunteer[e.VolunteerID], e.ReviewTime);
  auto requests = GetAllReviewRequests(d);
  if (!requests) return base::Fail(requests.error());
  // The clock is read once, so all entries are judged at the same moment.
  const int64_t now = base::NowUnix();
  std::vector<DocumentReviewDetails> out;
  out.reserve(requests->size());
  for (const auto& r : *requests) {
    std::optional<int64_t> latest;
    if (auto it = latestByVolunteer.find(r.VolunteerID); it != latestByVolunteer.end()) latest = it->second;
    out.push_back(reviewStatusFor(d, r, latest, now));
  }
  return out;
}

// ---- Types ----

std::string GetDocumentTypeFromMimeTypeOrName(std::string_view contentType, std::string_view name) {
  // The content type is compared exactly and goes first; the name's extension decides only when it
  // is none of these three. "text/plain; charset=utf-8" therefore falls through to the extension.
  if (contentType == "text/plain") return "txt";
  if (contentType == "application/pdf") return "pdf";
  if (contentType == "text/html") return "http";
  std::string ext;
  // A slash after the last dot means the dot belongs to a directory, so "v1.2/readme" has no
  // extension. "Report.PDF" gives ".PDF", which is lowered below before comparing.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    ext = std::string(name.substr(dot));
  }
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (ext == ".pdf") return "pdf";
  if (ext == ".txt") return "txt";
  if (ext == ".html") return "http";
  FB_PLAIN("Mime type: {} and extension {} are unknown.", contentType, ext);
  return "unknown";
}

// Maps the stored type names back, so "http", the name stored for HTML, becomes text/html. Every
// other type, "unknown" included, is offered as plain text.
std::string_view contentTypeForDocumentType(std::string_view type) {
  if (type == "pdf") return "application/pdf";
  if (type == "http") return "text/html";
  return "text/plain";
}

// ---- Renewal ----

// Lapsed: reviewed after the last upload, repeating, the interval run out and the due date passed.
constexpr std::string_view kSelectLapsedRequests =
    "SELECT r.id, r.documentID, r.volunteerID, r.expireFreq, d.name, d.foodbankID "
    "FROM documentReviewRequests r JOIN Documents d ON d.id = r.documentID "
    "JOIN (SELECT documentID, volunteerID, MAX(reviewTime) AS t FROM documentReviews "
    "GROUP BY documentID, volunteerID) lr ON lr.documentID = r.documentID AND lr.volunteerID = r.volunteerID "
    "WHERE (d.deletedAt IS NULL OR d.deletedAt > ?) AND lr.t > d.uploadTime AND r.expireFreq > 0 "
    "AND lr.t + r.expireFreq <= ? AND r.reviewBy <= ?";

base::Result<std::vector<DocumentReviewRequest>> RenewExpiredDocumentReviews_DB(int64_t extensionSeconds) {
  const int64_t now = base::NowUnix();
  // The new date counts from now and not from the old due date. With a positive extension a
  // renewed request fails the reviewBy test until that date, so another run before then does not
  // pick it up again.
  const int64_t newDue = now + extensionSeconds;
  std::vector<DocumentReviewRequest> out;
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error().Wrap("RenewExpiredDocumentReviews select: "));
  auto rows = tx->Query(kSelectLapsedRequests, now, now, now);
  if (!rows) return base::Fail(rows.error().Wrap("RenewExpiredDocumentReviews select: "));
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    DocumentReviewRequest r;
    Document d;
    if (auto st = row.Scan(r.ID, r.DocumentID, r.VolunteerID, r.ExpireFrequency, d.DocumentName, d.FoodbankID); !st) {
      return st;
    }
    // The document record is filled only with what a message about it needs, then stored in the
    // request as JSON. ReviewBy already holds the new date, although the table is changed only
    // further down.
    d.ID = r.DocumentID;
    r.ReviewBy = newDue;
    r.Document = nlohmann::ordered_json(d);
    out.push_back(std::move(r));
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  // With nothing selected there is nothing to commit, and the empty list is returned as a success.
  if (out.empty()) {
    (void)tx->Rollback();
    return out;
  }
  // Exactly the requests selected move, so nobody is renewed without being e-mailed.
  std::vector<int64_t> ids;
  ids.reserve(out.size());
  for (const auto& r : out) ids.push_back(r.ID);
  // The ids go out in batches, each building one UPDATE with as many placeholders as it has ids.
  // newDue comes first in the arguments because SET stands before IN. All batches run on the same
  // transaction, so a failing one leaves none of the earlier ones committed.
  auto updated = database::ForEachIDBatch(ids, [&](std::span<const int64_t> batch) -> base::Status {
    database::Args args{newDue};
    args.insert(args.end(), batch.begin(), batch.end());
    auto r = tx->Exec(fmt::format("UPDATE documentReviewRequests SET reviewBy = ? WHERE id IN ({})",
                                  database::Placeholders(batch.size())),
                      args);
    if (!r) return base::Fail(r.error());
    return {};
  });
  if (!updated) return base::Fail(updated.error().Wrap("RenewExpiredDocumentReviews update: "));
  // The list is handed out only after the commit has succeeded, so a caller never acts on dates
  // that were not stored.
  if (auto st = tx->Commit(); !st) return base::Fail(st.error().Wrap("RenewExpiredDocumentReviews update: "));
  // The ids were needed for the update and are cleared only now, as the returned records carry 0.
  for (auto& r : out) r.ID = 0;
  return out;
}

}  // namespace documents
