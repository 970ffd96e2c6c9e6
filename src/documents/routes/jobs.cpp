/*
 * Sends policy review e-mails by two routes: a scheduled pass over lapsed reviews, and a
 * background task started at the end of a review request. The scheduled pass takes a Redis lock,
 * has the database renew the lapsed reviews, groups them by volunteer and food bank, and mails
 * group by group. The request route reads the list that an earlier handler left in the request
 * state, stamps the food bank on it and moves it into the task. In both loops a failed load or
 * send is logged and costs that entry its e-mail, while the rest go on.
 */
#include "documents/routes/jobs.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "accounts/records/volunteer.h"
#include "base/background.h"
#include "core/locks.h"
#include "core/redis.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "core/server_details.h"
#include "database/database.h"
#include "documents/documents.h"
#include "documents/routes/route_steps.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "messaging/emails.h"
#include "observability/logging/logging.h"

namespace documents {

namespace {
constexpr std::string_view kRenewalLock = "foodbank:global:policy-renewal-lock";
// Longer than a pass is expected to hold the lock, yet shorter than the 4 hours between passes: if
// the process dies without releasing, the key has expired before the next scheduled run.
constexpr auto kRenewalLockTTL = std::chrono::minutes(30);
constexpr int64_t kRenewalExtensionSeconds = 604800;  // a week
}  // namespace

// The due dates are renewed before the first e-mail is tried, so a volunteer whose e-mail is
// skipped or fails still has the new date. Nothing in this pass tries that e-mail again.
void RenewExpiredPolicyReviews() {
  const auto ctx = logging::Context::Background();
  auto redis = core::GetRedis();
  if (!redis) {
    logging::Error(ctx, "Redis unavailable — skipping policy renewal to avoid duplicate notifications", "module",
                   "policies");
    return;
  }
  logging::Info(ctx, "Starting expired policy review renewal", "module", "policies");
  // The server's ID is the lock's value and goes along with the release too, which ties the
  // release to this holder.
  const std::string holder = std::to_string(core::MyServerDetails().ID);
  auto taken = core::GetRedisLockWithValue(std::string(kRenewalLock), kRenewalLockTTL, holder);
  // Checked before the empty value below, because an error can come with or without a value. Only
  // an empty value without an error means that another pod holds the lock.
  if (taken.err) {
    logging::Error(ctx, "Error acquiring policy renewal lock — skipping cycle", "module", "policies", "error",
                   *taken.err);
    // A SET that went through before the read failed leaves our value there; let it go.
    if (taken.value) (void)core::ReleaseRedisLockWithValue(std::string(kRenewalLock), ctx, redis, holder);
    return;
  }
  if (!taken.value) {
    logging::Info(ctx, "Policy renewal lock held by another pod — skipping cycle", "module", "policies");
    return;
  }
  logging::Info(ctx, "Policy renewal lock acquired", "module", "policies");
  // Declared only once the lock is ours, and kept in scope to the end of the function, so the
  // early returns below release it as well.
  const core::RedisLockGuard release(std::string(kRenewalLock), redis, holder);

  auto renewed = RenewExpiredDocumentReviews_DB(kRenewalExtensionSeconds);
  if (!renewed) {
    logging::Error(ctx, "Error finding expired policy reviews", "module", "policies", "error", renewed.error());
    return;
  }
  if (renewed->empty()) {
    logging::Info(ctx, "No expired policy reviews to renew", "module", "policies");
    return;
  }
  logging::Info(ctx, "Found expired policy reviews", "module", "policies", "count",
                static_cast<int64_t>(renewed->size()));

  // One e-mail per volunteer and food bank, the requests in list order.
  std::map<std::pair<int64_t, int64_t>, DocumentReviewEmailRequest> groups;
  for (auto& r : *renewed) {
    // The food bank comes from the attached document record. A request without a document, or a
    // record without the key, falls under food bank 0.
    const int64_t fbID = r.Document ? r.Document->value("foodbank_id", int64_t{0}) : 0;
    // Creates the group on first sight and finds it again afterwards. Requests of volunteer 7 for
    // food banks 2, 3 and 2 give two groups: (7, 2) with two requests and (7, 3) with one.
    auto& g = groups[{r.VolunteerID, fbID}];
    g.VolunteerID = r.VolunteerID;
    g.FoodbankID = fbID;
    // The move comes last, since the lines above still read the request.
    g.ReviewRequests.push_back(std::move(r));
  }
  logging::Info(ctx, "Grouped expired reviews by volunteer+foodbank", "module", "policies",
                "volunteer_foodbank_groups", static_cast<int64_t>(groups.size()));

  int64_t sent = 0;
  for (auto& [key, email] : groups) {
    accounts::Volunteer vol;
    vol.ID = email.VolunteerID;
    if (auto st = vol.refreshFromDB(); !st) {
      logging::Error(ctx, "Error loading volunteer for policy renewal email", "module", "policies", "volunteer_id",
                     email.VolunteerID, "error", st.error());
      continue;
    }
    // Turning alerts off stops the e-mail only; the reviews were already renewed above.
    if (!vol.EmailAlerts) {
      logging::Info(ctx, "Skipping policy renewal email — volunteer has email alerts disabled", "module", "policies",
                    "volunteer_id", vol.ID);
      continue;
    }
    auto fb = foodbanks::getFoodbankFromDBByID(ctx, email.FoodbankID);
    if (!fb) {
      logging::Error(ctx, "Error loading foodbank for policy renewal email", "module", "policies", "foodbank_id",
                     email.FoodbankID, "error", fb.error());
      continue;
    }
    email.Volunteer = nlohmann::ordered_json(vol);
    email.Foodbank = *fb;
    if (auto st = messaging::sendPolicyReviewExpiredAlert(email, vol, *fb); !st) {
      logging::Error(ctx, "Error sending policy renewal email", "module", "policies", "volunteer_id", vol.ID,
                     "foodbank_id", fb->ID, "error", st.error());
      continue;
    }
    logging::Info(ctx, "Sent policy renewal email", "module", "policies", "volunteer_id", vol.ID, "foodbank_id",
                  fb->ID, "policy_count", static_cast<int64_t>(email.ReviewRequests.size()));
    ++sent;
  }
  // The gap between the two counts is the number of groups skipped or failed: 5 groups with 3 sent
  // means 2 are explained by earlier log lines.
  logging::Info(ctx, "Policy renewal complete", "module", "policies", "emails_sent", sent, "total_groups",
                static_cast<int64_t>(groups.size()));
}

void SendPolicyReviewEmails_HTTP(http::Context& c) {
  auto emails = documentReviewEmails(c);
  if (!emails) {
    // A missing or mistyped list is only logged. The status set by the earlier step stays, as the
    // review requests themselves are already stored.
    logging::Error(c.Ctx(), emails.error().Is(core::kContextMissing) ? "Document Review Email requests not found"
                                                                     : "Document reviews are not of the correct type");
    return;
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  for (auto& e : *emails) e.FoodbankID = fbID;
  // The task owns the list and captures nothing of the request context, which may be gone by the
  // time it runs. The lambda is mutable so that it can move the list on.
  base::Go("SendPolicyReviewEmailsAsync",
           [list = std::move(*emails)]() mutable { SendPolicyReviewEmailsAsync(std::move(list)); });
}

void SendPolicyReviewEmailsAsync(std::vector<DocumentReviewEmailRequest> emails) {
  const auto ctx = logging::Context::Background();
  // These maps live for one call. Only successful loads are stored, so an ID that failed is tried
  // again when a later entry names it.
  std::map<int64_t, accounts::Volunteer> volunteers;
  std::map<int64_t, foodbanks::FoodBank> foodbanksByID;
  std::map<int64_t, nlohmann::ordered_json> documentsByID;
  int64_t sent = 0;
  for (auto& e : emails) {
    auto v = volunteers.find(e.VolunteerID);
    if (v == volunteers.end()) {
      accounts::Volunteer vol;
      vol.ID = e.VolunteerID;
      if (auto st = vol.refreshFromDB(); !st) {
        logging::Error(ctx, "Error loading volunteer for document review email", "volunteer_id", e.VolunteerID,
                       "error", st.error());
        continue;
      }
      v = volunteers.emplace(e.VolunteerID, std::move(vol)).first;
    }
    auto f = foodbanksByID.find(e.FoodbankID);
    if (f == foodbanksByID.end()) {
      auto fb = foodbanks::getFoodbankFromDBByID(ctx, e.FoodbankID);
      if (!fb) {
        logging::Error(ctx, "Error loading foodbank for document review email", "foodbank_id", e.FoodbankID, "error",
                       fb.error());
        continue;
      }
      f = foodbanksByID.emplace(e.FoodbankID, std::move(*fb)).first;
    }
    for (auto& r : e.ReviewRequests) {
      // Requests from HandleRequestPolicyReview already carry their document, so the lookup serves
      // those that arrive without one.
      if (r.Document) continue;
      auto d = documentsByID.find(r.DocumentID);
      if (d == documentsByID.end()) {
        auto doc = GetDocumentByID(r.DocumentID);
        if (!doc) {
          logging::Error(ctx, "Error loading document for review request", "error", doc.error());
          // Skips this request's document only: the request stays in the e-mail, without a
          // document record.
          continue;
        }
        d = documentsByID.emplace(r.DocumentID, nlohmann::ordered_json(*doc)).first;
      }
      r.Document = d->second;
    }
    if (!v->second.EmailAlerts) continue;
    e.Volunteer = nlohmann::ordered_json(v->second);
    e.Foodbank = f->second;
    if (auto st = messaging::sendDocumentReviewRequests(e, v->second, f->second); !st) {
      logging::Error(ctx, "Error sending document review request", "error", st.error());
      continue;
    }
    ++sent;
  }
  // The second count is of list entries, one per e-mail, not of the requests inside them: one
  // entry with three requests counts as 1.
  logging::Info(ctx, "Sent emails for reviews", "sent_count", sent, "review_count", static_cast<int64_t>(emails.size()));
}

}  // namespace documents
