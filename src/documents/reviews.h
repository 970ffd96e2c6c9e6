#pragma once
// A volunteer's review of one policy document, as the review listing hands it on; the review
// requests that ask a volunteer to acknowledge documents, and one e-mail's worth of them.
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "foodbanks/foodbank.h"

namespace documents {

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
