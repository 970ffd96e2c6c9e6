#pragma once
// A volunteer's review of one policy document, as the review listing hands it on.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace documents {

struct DocumentReviewDetails {
  int64_t DocumentID = 0;
  std::optional<nlohmann::json> Document;  // the document record, when loaded
  int64_t VolunteerID = 0;
  nlohmann::json Volunteer;  // the reviewer's account, filled by the accounts layer
  std::optional<int64_t> ReviewTime;
  bool ReviewRequired = false;
  std::optional<int64_t> DueDate;
  bool OverDue = false;
};

inline void to_json(nlohmann::json& j, const DocumentReviewDetails& r) {
  j = nlohmann::json{{"document_id", r.DocumentID},
                     {"volunteer_id", r.VolunteerID},
                     {"review_required", r.ReviewRequired},
                     {"overdue", r.OverDue}};
  if (r.Document) j["document"] = *r.Document;
  if (!r.Volunteer.is_null()) j["volunteer"] = r.Volunteer;
  if (r.ReviewTime) j["review_time"] = *r.ReviewTime;
  if (r.DueDate) j["due_date"] = *r.DueDate;
}

}  // namespace documents
