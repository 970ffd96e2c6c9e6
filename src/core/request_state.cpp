/*
 * Keeps values of one request in its http::Context under string keys, so that an earlier step can
 * leave them for a later one. Each setter fixes the stored type, and the matching reader asks
 * getContextObject for exactly that type. The volunteer and family readers pass its errors on,
 * while the food bank and review readers turn them into 0, null or an empty pair.
 */
#include "core/request_state.h"

#include <string>
#include <string_view>

#include "core/request_params.h"
#include "http/http.h"

// The records are only forward-declared here: a shared_ptr of an incomplete type is stored and
// compared by type like any other value.
namespace core {
namespace {

constexpr std::string_view kVolunteerKey = "volunteer";
// removedEndpoint in core/routes/routes.cpp reads this key by its text, so both must change
// together.
constexpr std::string_view kVolunteerIDKey = "volunteerID";
constexpr std::string_view kFoodbankIDKey = "foodbankID";
constexpr std::string_view kFoodbankRecordKey = "foodbankRecord";
constexpr std::string_view kFamilyIDKey = "familyID";
constexpr std::string_view kDocReviewsKey = "docReviews";

}  // namespace

void SetRequestVolunteer(http::Context& c, std::shared_ptr<accounts::Volunteer> v, int64_t id) {
  c.Set(std::string(kVolunteerKey), std::move(v));
  c.Set(std::string(kVolunteerIDKey), id);
}

base::Result<std::shared_ptr<accounts::Volunteer>> RequestVolunteer(const http::Context& c) {
  return getContextObject<std::shared_ptr<accounts::Volunteer>>(c, kVolunteerKey);
}

base::Result<int64_t> RequestVolunteerID(const http::Context& c) {
  return getContextObject<int64_t>(c, kVolunteerIDKey);
}

void SetRequestFoodbankID(http::Context& c, int64_t fbID) { c.Set(std::string(kFoodbankIDKey), fbID); }

// The const is part of the stored type: a shared_ptr to a non-const FoodBank under this key would
// fail the reader's cast.
void SetRequestFoodbank(http::Context& c, std::shared_ptr<const foodbanks::FoodBank> fb) {
  c.Set(std::string(kFoodbankRecordKey), std::move(fb));
}

// A missing value and one of another type both read as 0.
int64_t RequestFoodbankID(const http::Context& c) {
  return getContextObject<int64_t>(c, kFoodbankIDKey).value_or(0);
}

std::shared_ptr<const foodbanks::FoodBank> RequestFoodbank(const http::Context& c) {
  return getContextObject<std::shared_ptr<const foodbanks::FoodBank>>(c, kFoodbankRecordKey).value_or(nullptr);
}

void SetRequestFamilyID(http::Context& c, int64_t familyID) { c.Set(std::string(kFamilyIDKey), familyID); }

base::Result<int64_t> RequestFamilyID(const http::Context& c) { return getContextObject<int64_t>(c, kFamilyIDKey); }

void SetRequestDocReviews(http::Context& c, std::shared_ptr<const std::vector<documents::DocumentReviewDetails>> list) {
  c.Set(std::string(kDocReviewsKey), DocReviews{.list = std::move(list), .one = nullptr});
}

// Shares its key with SetRequestDocReviews; each setter nulls the other member, so a reader finds
// at most one filled.
void SetRequestDocReview(http::Context& c, std::shared_ptr<const documents::DocumentReviewDetails> one) {
  c.Set(std::string(kDocReviewsKey), DocReviews{.list = nullptr, .one = std::move(one)});
}

DocReviews RequestDocReviews(const http::Context& c) {
  return getContextObject<DocReviews>(c, kDocReviewsKey).value_or(DocReviews{});
}

}  // namespace core
