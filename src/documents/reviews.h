#pragma once
// A volunteer's review of one policy document, as the review listing hands it on; the review
// requests that ask a volunteer to acknowledge documents, and one e-mail's worth of them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "foodbanks/foodbank.h"

namespace documents {

// One policy document. DocumentPath is the object key of its file and never leaves the server.
struct Document {
  int64_t ID = 0;  // 0 or less: not stored yet
  int64_t UploadTime = 0;
  int64_t UploadedByVolunteer = 0;
  std::string DocumentPath;
  std::string DocumentName;
  int64_t FoodbankID = 0;
  std::string DocumentType;  // "pdf", "txt", "http" or "unknown"
  std::optional<int64_t> DeletedAt;
};

inline void to_json(nlohmann::ordered_json& j, const Document& d) {
  j = nlohmann::ordered_json{{"id", d.ID},
                             {"uploaded", d.UploadTime},
                             {"uploader", d.UploadedByVolunteer},
                             {"name", d.DocumentName},
                             {"foodbank_id", d.FoodbankID},
                             {"type", d.DocumentType}};
  if (d.DeletedAt) j["deleted_at"] = *d.DeletedAt;
}

// One acknowledgement of a document by a volunteer.
struct DocumentReviewEvent {
  int64_t ID = 0;
  int64_t DocumentID = 0;
  int64_t VolunteerID = 0;
  int64_t ReviewTime = 0;
  std::string IPAddress;
  std::string UserAgent;
};

inline void to_json(nlohmann::ordered_json& j, const DocumentReviewEvent& e) {
  j = nlohmann::ordered_json{{"id", e.ID},           {"document_id", e.DocumentID}, {"volunteer_id", e.VolunteerID},
                             {"time", e.ReviewTime}, {"ip_addr", e.IPAddress},      {"userAgent", e.UserAgent}};
}

// ---- Errors ----
inline constexpr std::string_view kErrDocumentNotDeleted = "documents.not_deleted";
inline constexpr std::string_view kErrDocumentNotReadyForPurge = "documents.not_ready_for_purge";
inline constexpr std::string_view kErrDocumentNotPresentInContext = "documents.not_in_context";
inline constexpr std::string_view kErrDocumentOfIncorrectTypePresentInContext = "documents.wrong_type_in_context";
inline constexpr std::string_view kErrInvalidDocumentID = "documents.invalid_id";

base::Error ErrDocumentNotDeleted(int64_t documentID);
base::Error ErrDocumentNotReadyForPurge(int64_t documentID, int64_t secondsLeft);
base::Error ErrDocumentNotPresentInContext();
base::Error ErrDocumentOfIncorrectTypePresentInContext();
// The offending text quoted, then " is not a valid document id".
base::Error ErrInvalidDocumentID(std::string_view text);

struct DocumentReviewDetails {
  int64_t DocumentID = 0;
  std::optional<nlohmann::ordered_json> Document;  // the document record, when loaded
  int64_t VolunteerID = 0;
  nlohmann::ordered_json Volunteer;  // the reviewer's account, filled by the accounts layer
  std::optional<int64_t> ReviewTime;
  bool ReviewRequired = false;
  std::optional<int64_t> DueDate;
  bool OverDue = false;
};

inline void to_json(nlohmann::ordered_json& j, const DocumentReviewDetails& r) {
  j = nlohmann::ordered_json{{"document_id", r.DocumentID}};
  if (r.Document) j["document"] = *r.Document;
  j["volunteer_id"] = r.VolunteerID;
  if (!r.Volunteer.is_null()) j["volunteer"] = r.Volunteer;
  if (r.ReviewTime) j["review_time"] = *r.ReviewTime;
  j["review_required"] = r.ReviewRequired;
  if (r.DueDate) j["due_date"] = *r.DueDate;
  j["overdue"] = r.OverDue;
}

// Volunteer VolunteerID must acknowledge document DocumentID by ReviewBy.
struct DocumentReviewRequest {
  int64_t ID = 0;
  int64_t DocumentID = 0;
  int64_t VolunteerID = 0;
  int64_t ReviewBy = 0;         // Unix seconds
  int64_t ExpireFrequency = 0;  // seconds; 0 or less: the review never lapses
  std::optional<int64_t> LastReview;
  std::optional<int64_t> DocumentUpdatedAt;
  std::optional<nlohmann::ordered_json> Document;  // the document record, when attached
};

inline void to_json(nlohmann::ordered_json& j, const DocumentReviewRequest& r) {
  j = nlohmann::ordered_json{{"ID", r.ID},
                     {"document_id", r.DocumentID},
                     {"volunteer_id", r.VolunteerID},
                     {"review_by", r.ReviewBy},
                     {"expire_sec", r.ExpireFrequency}};
  if (r.LastReview) j["last_review"] = *r.LastReview;
  if (r.DocumentUpdatedAt) j["document_update"] = *r.DocumentUpdatedAt;
  if (r.Document) j["document"] = *r.Document;
}

// A review request as staff send it: "ID" is matched in any case; the other keys as written.
void from_json(const nlohmann::ordered_json& j, DocumentReviewRequest& r);

// One e-mail's worth of review requests for one volunteer in one food bank.
struct DocumentReviewEmailRequest {
  int64_t VolunteerID = 0;
  std::optional<nlohmann::ordered_json> Volunteer;  // the volunteer's account, loaded by the sender
  int64_t FoodbankID = 0;
  std::optional<foodbanks::FoodBank> Foodbank;
  std::vector<DocumentReviewRequest> ReviewRequests;
};

inline void to_json(nlohmann::ordered_json& j, const DocumentReviewEmailRequest& r) {
  j = nlohmann::ordered_json{{"volunteer_id", r.VolunteerID}};
  if (r.Volunteer) j["volunteer"] = *r.Volunteer;
  j["foodbank_id"] = r.FoodbankID;
  j["foodbank"] = r.Foodbank ? nlohmann::ordered_json(*r.Foodbank) : nlohmann::ordered_json(nullptr);
  j["review_requests"] = r.ReviewRequests;
}

}  // namespace documents
