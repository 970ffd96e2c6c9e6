#pragma once
// What the steps of a request leave for the later ones: the signed-in volunteer and its id, the
// request's food bank (its id, and its record once loaded), the household of a ":famID" route and
// the document reviews of a review listing. These functions are the only way to write or read
// them; the keys they are stored under are private to request_state.cpp.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"

namespace accounts {
struct Volunteer;
}
namespace documents {
struct DocumentReviewDetails;
}
namespace foodbanks {
struct FoodBank;
}
namespace http {
class Context;
}

namespace core {

// The login check's volunteer and its id.
void SetRequestVolunteer(http::Context& c, std::shared_ptr<accounts::Volunteer> v, int64_t id);
// The stored volunteer; the errors of getContextObject (kContextMissing, kContextType) otherwise.
base::Result<std::shared_ptr<accounts::Volunteer>> RequestVolunteer(const http::Context& c);
// The signed-in volunteer's id; the errors of getContextObject otherwise.
base::Result<int64_t> RequestVolunteerID(const http::Context& c);

// The request's food bank id, and its record where the step that found it loaded one.
void SetRequestFoodbankID(http::Context& c, int64_t fbID);
void SetRequestFoodbank(http::Context& c, std::shared_ptr<const foodbanks::FoodBank> fb);
// The food bank id, 0 when none was set.
int64_t RequestFoodbankID(const http::Context& c);
// The loaded record, or null.
std::shared_ptr<const foodbanks::FoodBank> RequestFoodbank(const http::Context& c);

// The household of a ":famID" route, once the ownership step passed.
void SetRequestFamilyID(http::Context& c, int64_t familyID);
// The errors of getContextObject when no step set it.
base::Result<int64_t> RequestFamilyID(const http::Context& c);

// The reviews a document handler lists for the handler after it: a list, or a single review.
struct DocReviews {
  std::shared_ptr<const std::vector<documents::DocumentReviewDetails>> list;
  std::shared_ptr<const documents::DocumentReviewDetails> one;
};
void SetRequestDocReviews(http::Context& c, std::shared_ptr<const std::vector<documents::DocumentReviewDetails>> list);
void SetRequestDocReview(http::Context& c, std::shared_ptr<const documents::DocumentReviewDetails> one);
// Both empty when neither was set.
DocReviews RequestDocReviews(const http::Context& c);

}  // namespace core
