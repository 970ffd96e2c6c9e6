// The policy handlers: creation, upload and download of the file, details, acknowledgement, review
// status, deletion, review requests and the two lists a volunteer sees.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "AWSHelpers/s3_helper.h"
#include "accounts/records/volunteer.h"
#include "base/clock.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "core/uploaded_file.h"
#include "http/bind.h"
#include "database/database.h"
#include "documents/documents.h"
#include "documents/routes/route_steps.h"
#include "documents/routes/routes.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace documents {

namespace {

// The path's document, or false after answering 400.
bool requestDocument(http::Context& c, Document& out) {
  // Whatever the reason for the failure, the client sees 400 and the log keeps the cause. The
  // caller must return at once on false, since the answer is already set and its document is still
  // blank.
  auto d = getDocumentForRequest(c);
  if (!d) {
    logging::Error(c.Ctx(), "Error getting document object for request", "error", d.error());
    c.AbortWithStatus(400);
    return false;
  }
  out = std::move(*d);
  return true;
}

// Answers nothing itself: 0 stands for a request without a volunteer ID. Handlers that can't work
// without one go through signedInVolunteerID or check the value themselves.
int64_t requestVolunteerID(const http::Context& c) {
  auto id = core::RequestVolunteerID(c);
  return id ? *id : 0;
}

// The signed-in volunteer's id, or 0 after answering 400.
int64_t signedInVolunteerID(http::Context& c) {
  const int64_t id = requestVolunteerID(c);
  // Stored IDs are positive, so 0 from the lookup and negative values are refused alike.
  if (id > 0) return id;
  logging::Info(c.Ctx(), "Invalid volunteer ID");
  c.AbortWithStatus(400);
  return 0;
}

// Returns void so that a handler can log, answer and leave in one "return fail(...)". The client
// gets the bare status; the error text goes to the log only.
void fail(http::Context& c, int status, const logging::Msg& msg, const base::Error& e) {
  logging::Error(c.Ctx(), msg, "error", e);
  c.AbortWithStatus(status);
}

}  // namespace

// Creates the record alone, without a file; HandlePolicyUpload_HTTP adds the file in a later
// request.
void HandleCreatePolicy_HTTP(http::Context& c) {
  // On this route the path parameter holds the new document's name, not an ID.
  const std::string name = c.Param("documentID");
  // Trimming serves the test only. A name of blanks is refused, but one with blanks around it is
  // stored as sent.
  if (core::trimSpace(name).empty()) {
    logging::Info(c.Ctx(), "Document name is not valid", "name", name);
    c.AbortWithStatus(400);
    return;
  }
  if (auto st = http::checkTextLimit("name", name, http::varchar(512)); !st) {
    logging::Info(c.Ctx(), "Document name is not valid", "name", name);
    c.AbortWithStatus(400);
    return;
  }
  Document d;
  d.UploadedByVolunteer = requestVolunteerID(c);
  d.DocumentName = name;
  d.FoodbankID = core::RequestFoodbankID(c);
  d.DocumentType = GetDocumentTypeFromMimeTypeOrName(c.GetHeader("Content-Type"), name);
  // Stays 0 until a file has been uploaded, when UpdateTimestamp is given the real time.
  d.UploadTime = 0;
  if (auto st = Save(d); !st) return fail(c, 500, "Error saving document", st.error());
  c.JSON(200, d);
}

// The file is stored first and the record updated after it, so a failed upload leaves the time and
// type as they were. If a later step fails, the answer is 500 although the new file is already in
// place; a repeated upload goes to the same DocumentPath.
void HandlePolicyUpload_HTTP(http::Context& c) {
  Document d;
  if (!requestDocument(c, d)) return;
  auto file = c.FormFile("file");
  // A form without the file is the client's error, hence 400; a file that arrived but can't be
  // read gives 500.
  if (!file) return fail(c, 400, "Error getting uploaded file", file.error());
  auto bytes = (*file)->Data();
  if (!bytes) return fail(c, 500, "Error reading uploaded file", bytes.error());
  if (auto st = AWSHelpers::UploadFileToS3(*bytes, d.DocumentPath); !st) {
    return fail(c, 500, "Error uploading file to S3", st.error());
  }
  if (auto st = UpdateTimestamp(d, base::NowUnix(), requestVolunteerID(c)); !st) {
    return fail(c, 500, "Error updating document timestamp", st.error());
  }
  // The type is worked out again from the uploaded part's own Content-Type and the document's
  // stored name. The file name sent with the upload plays no part.
  const std::string type = GetDocumentTypeFromMimeTypeOrName((*file)->headers.Value("Content-Type"), d.DocumentName);
  if (auto st = UpdateType(d, type); !st) return fail(c, 500, "Error updating doc type", st.error());
  c.Status(204);
}

void HandleGetPolicyDetails_HTTP(http::Context& c) {
  Document d;
  if (!requestDocument(c, d)) return;
  // The conversion to JSON leaves out DocumentPath, so the object key stays on the server.
  c.JSON(200, d);
}

void HandleDownloadPolicy_HTTP(http::Context& c) {
  Document d;
  if (!requestDocument(c, d)) return;
  auto bytes = AWSHelpers::DownloadFileFromS3WithBucket(d.DocumentPath, AWSHelpers::ApplicationBucket());
  if (!bytes) return fail(c, 500, "Error getting document from S3", bytes.error());
  // The stored file is whatever was uploaded: keep the browser from running it on our origin.
  core::setUploadedFileHeaders(c);
  // Name and type are both stored text placed inside a quoted header value, so each passes through
  // dispositionFileName first.
  c.Header("Content-Disposition",
           fmt::format("inline; filename=\"{}.{}\"", core::dispositionFileName(d.DocumentName),
                       core::dispositionFileName(d.DocumentType)));
  // The content type follows from the stored document type rather than from a header kept from the
  // upload.
  c.Data(200, contentTypeForDocumentType(d.DocumentType), *bytes);
}

void HandlePolicyReview_HTTP(http::Context& c) {
  Document d;
  if (!requestDocument(c, d)) return;
  const int64_t volID = signedInVolunteerID(c);
  if (volID <= 0) return;
  // Asking first makes a repeated acknowledgement harmless: when no review is due, no new event is
  // written and the answer is still 204.
  auto required = isReviewRequired(d, volID);
  if (!required) return fail(c, 500, "Error checking if review is required", required.error());
  if (*required) {
    if (auto st = Review(d, volID, c.ClientIP(), c.GetHeader("User-Agent")); !st) {
      return fail(c, 500, "Error reviewing document", st.error());
    }
  } else {
    logging::Info(c.Ctx(), "Volunteer already reviewed document", "volunteer_id", volID, "document_id", d.ID);
  }
  c.Status(204);
}

void HandleGetDocumentReviewDetailsForUser_HTTP(http::Context& c) {
  Document d;
  if (!requestDocument(c, d)) return;
  const int64_t volID = signedInVolunteerID(c);
  if (volID <= 0) return;
  auto status = GetReviewStatusForVolunteer(d, volID);
  if (!status) {
    logging::Error(c.Ctx(), "Error getting review status", "volunteer_id", volID, "document_id", d.ID, "error",
                   status.error());
    c.AbortWithStatus(500);
    return;
  }
  // Two layers are unpacked here. A failed lookup has already answered 500, so an empty inner
  // value means there is no status to show, and the client gets 200 with a JSON null.
  c.JSON(200, *status ? nlohmann::ordered_json(**status) : nlohmann::ordered_json(nullptr));
}

void HandleViewReviewsForPolicy_HTTP(http::Context& c) {
  Document d;
  if (!requestDocument(c, d)) return;
  auto list = ListAllReviews(d);
  if (!list) {
    logging::Error(c.Ctx(), "Error getting review details", "document_id", d.ID, "error", list.error());
    c.AbortWithStatus(500);
    return;
  }
  // Sets no answer on success. The list goes into the request state as a shared, read-only vector
  // for a later step to use.
  core::SetRequestDocReviews(c, std::make_shared<const std::vector<DocumentReviewDetails>>(std::move(*list)));
}

void HandleDeleteDocument_HTTP(http::Context& c) {
  Document d;
  if (!requestDocument(c, d)) return;
  if (auto st = Delete(d, base::NowUnix()); !st) return fail(c, 500, "Error deleting doc", st.error());
  c.Status(204);
}

// All checks come before the first write, and one bad entry refuses the whole list. Only after the
// requests are stored is the e-mail list built and left for SendPolicyReviewEmails_HTTP, so a
// refused or failed request mails nobody.
void HandleRequestPolicyReview(http::Context& c) {
  Document d;
  if (!requestDocument(c, d)) return;
  auto requests = c.BindJSON<std::vector<DocumentReviewRequest>>();
  if (!requests) return fail(c, 400, "Failed to bind review requests from json", requests.error());
  for (const auto& r : *requests) {
    // A repeating review must run for at least a day. 0 and negative values pass because they mean
    // the review never lapses; 1 to 86399 are refused, and 86400 is the first interval accepted.
    if (r.ExpireFrequency >= 1 && r.ExpireFrequency <= 86399) {
      logging::Error(c.Ctx(), "expire_sec below minimum", "expire_sec", r.ExpireFrequency, "min", int64_t{86400});
      c.AbortWithStatus(400);
      return;
    }
  }
  // Rights and e-mails go only to approved members of this food bank.
  const int64_t fbID = core::RequestFoodbankID(c);
  // A volunteer may appear more than once in the list, so members are compared with distinct IDs.
  // For volunteers 4, 4 and 9 the count must be 2; comparing it with the 3 requests would refuse a
  // valid list.
  std::set<int64_t> distinct;
  for (const auto& r : *requests) distinct.insert(r.VolunteerID);
  auto members = countApprovedMembers_DB(fbID, std::vector<int64_t>(distinct.begin(), distinct.end()));
  if (!members) return fail(c, 500, "Error checking review volunteers belong to foodbank", members.error());
  if (*members != static_cast<int64_t>(distinct.size())) {
    logging::Error(c.Ctx(), "Review requested for a volunteer who is not a member of the foodbank", "foodbank_id",
                   fbID);
    c.AbortWithStatus(400);
    return;
  }
  logging::Info(c.Ctx(), "Requesting reviews for document", "review_count", static_cast<int64_t>(requests->size()),
                "document_name", d.DocumentName);
  if (auto st = CreateReviewRequestsForUsers(d, *requests); !st) {
    logging::Error(c.Ctx(), "Failed to create review requests for users on document", "document_id", d.ID, "error",
                   st.error());
    c.AbortWithStatus(400);
    return;
  }
  // Converted once, then copied into each request, which spares the e-mail task a document lookup.
  const nlohmann::ordered_json docJSON = d;
  std::vector<DocumentReviewEmailRequest> emails;
  // Maps a volunteer to an index in emails, not to a pointer, because growing the vector can move
  // its elements.
  std::map<int64_t, size_t> byVolunteer;
  for (auto& r : *requests) {
    r.DocumentID = d.ID;
    r.Document = docJSON;
    // The index offered is the current size, which is where emplace_back puts a new entry. For
    // volunteers 4, 9 and 4, the first two get indexes 0 and 1; the third finds 0 again, so entry
    // 0 ends with two requests.
    auto [it, added] = byVolunteer.emplace(r.VolunteerID, emails.size());
    if (added) {
      emails.emplace_back();
      emails.back().VolunteerID = r.VolunteerID;
      emails.back().FoodbankID = fbID;
    }
    // The request is moved away here, so its volunteer ID has to be read before this line.
    emails[it->second].ReviewRequests.push_back(std::move(r));
  }
  setDocumentReviewEmails(c, std::move(emails));
  c.Status(204);
}

void HandleGetAllPolicies_HTTP(http::Context& c) {
  auto docs = GetAllDocumentsVisableToUser_DB(requestVolunteerID(c), core::RequestFoodbankID(c));
  // Finding no rows is not a failure: it falls through to the last line and answers 200 with an
  // empty array, so the client gets a list either way.
  if (!docs && !docs.error().Is(database::ErrNoRows.kind)) {
    return fail(c, 500, "Error getting all docs for user", docs.error());
  }
  c.JSON(200, docs ? nlohmann::ordered_json(*docs) : nlohmann::ordered_json::array());
}

void HandleGetPoliciesToReview_HTTP(http::Context& c) {
  const int64_t volID = requestVolunteerID(c);
  const int64_t fbID = core::RequestFoodbankID(c);
  // Both IDs must be positive, unlike in HandleGetAllPolicies_HTTP, which passes a volunteer ID of
  // 0 on to the query.
  if (volID <= 0 || fbID <= 0) {
    logging::Info(c.Ctx(), "Invalid volunteer ID or Foodbank ID", "volunteer_id", volID, "foodbank_id", fbID);
    c.AbortWithStatus(400);
    return;
  }
  auto pending = GetPendingReviewsForVolunteer(volID, fbID);
  if (!pending) {
    logging::Error(c.Ctx(), "Error getting pending docs for volunteer", "volunteer_id", volID, "error",
                   pending.error());
    c.AbortWithStatus(500);
    return;
  }
  // Attaches the document record to each pending review. One failed load turns the whole answer
  // into 500, so the volunteer isn't shown a list with a document missing from it; the e-mail
  // task, by contrast, carries on without the record.
  for (auto& r : *pending) {
    auto doc = GetDocumentByID(r.DocumentID);
    if (!doc) {
      logging::Error(c.Ctx(), "Error loading document for review request", "document_id", r.DocumentID, "review_id",
                     r.ID, "error", doc.error());
      c.AbortWithStatus(500);
      return;
    }
    r.Document = nlohmann::ordered_json(*doc);
  }
  c.JSON(200, nlohmann::ordered_json(*pending));
}

}  // namespace documents
