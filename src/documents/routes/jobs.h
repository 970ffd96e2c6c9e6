#pragma once
// The policy e-mails: the renewal of lapsed repeating reviews (the scheduler runs it at start and
// every 4 hours, each pass a task of its own) and the e-mails that follow a review request.
#include <vector>

#include "documents/reviews.h"

namespace http {
class Context;
}

namespace documents {

// One renewal pass under the cluster-wide lock: moves the due dates of lapsed reviews a week ahead,
// then e-mails each volunteer once per food bank.
void RenewExpiredPolicyReviews();

// Last step of the review-request route: starts the request e-mails in the background.
void SendPolicyReviewEmails_HTTP(http::Context& c);
// One review-requested e-mail per entry; each volunteer, food bank and document is loaded once.
void SendPolicyReviewEmailsAsync(std::vector<DocumentReviewEmailRequest> emails);

}  // namespace documents
