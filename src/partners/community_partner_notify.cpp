// The one path of partner status e-mails: the requester's address from its link, the donor's
// name, then the installed sender. Failures end the one notice with a log line.
#include <fmt/format.h>

#include "observability/logging/logging.h"
#include "partners/links.h"

namespace partners {

namespace {
// Until start-up installs the SMTP sender nothing can be dialled.
void noSender(const std::string&, const std::string&, const std::string&, const std::string&,
              const std::vector<std::string>&) {
  logging::Error(logging::Context::Background(),
                 "Failed to get email dialer for community partner request status email");
}
}  // namespace

std::atomic<StatusEmailSender> sendCommunityPartnerStatusEmailWithDetails{noSender};

void notifyRequesterWithDetails(int64_t fbID, std::string_view requesterType, int64_t requesterID,
                                const std::string& heading, const std::string& message,
                                const std::vector<std::string>& details) {
  const auto ctx = logging::Context::Background();
  auto email = getRequesterEmail_DB(fbID, requesterType, requesterID);
  if (!email) {
    logging::Error(ctx, "Failed to resolve requester email for status notification", "error", email.error(),
                   "foodbank_id", fbID, "requester_type", requesterType, "requester_id", requesterID);
    return;
  }
  if (!*email) {
    logging::Warn(ctx, "No requester email on file; skipping status notification", "foodbank_id", fbID,
                  "requester_type", requesterType, "requester_id", requesterID, "heading", heading);
    return;
  }
  auto name = getFoodbankName_DB(fbID);
  if (!name) {
    logging::Error(ctx, "Failed to resolve foodbank name for status notification", "error", name.error(),
                   "foodbank_id", fbID);
    return;
  }
  sendCommunityPartnerStatusEmailWithDetails.load()(**email, *name, heading, message, details);
}

void notifyPartnerOfShortedHoldFollowUp(int64_t fbID, std::string_view requesterType, int64_t requesterID,
                                        int64_t requestID, const std::string& itemLabel, int64_t shortfall) {
  notifyRequesterWithDetails(
      fbID, requesterType, requesterID, "Update on your reserved stock",
      fmt::format("We're still waiting on stock for part of order #{}. It remains reserved for you, and we'll email "
                  "you as soon as it's ready for pickup.",
                  requestID),
      {fmt::format("{}: still waiting on {}", itemLabel, shortfall)});
}

void notifyPartnerOfHoldExpiry(int64_t fbID, std::string_view requesterType, int64_t requesterID, int64_t requestID,
                               bool wholeRequest) {
  if (wholeRequest) {
    notifyRequesterWithDetails(
        fbID, requesterType, requesterID, "Your request expired",
        fmt::format("Request #{} was not picked up by its deadline and has expired. The reserved stock has been "
                    "released.",
                    requestID),
        {});
    return;
  }
  notifyRequesterWithDetails(
      fbID, requesterType, requesterID, "Part of your request expired",
      fmt::format("A reserved line item on request #{} was not picked up by its deadline and has expired. The rest of "
                  "your request is unaffected.",
                  requestID),
      {});
}

void notifyPartnerOfHoldReleased(int64_t fbID, std::string_view requesterType, int64_t requesterID,
                                 int64_t requestID) {
  notifyRequesterWithDetails(
      fbID, requesterType, requesterID, "Your reservation was released",
      fmt::format("A hold on request #{} was released by the foodbank. The reserved stock is no longer set aside for "
                  "you.",
                  requestID),
      {});
}

void notifyPartnerOfRequestCancellation(int64_t fbID, std::string_view requesterType, int64_t requesterID,
                                        int64_t requestID) {
  notifyRequesterWithDetails(
      fbID, requesterType, requesterID, "Your request was cancelled",
      fmt::format("Request #{} has been cancelled. Any reserved stock has been released.", requestID), {});
}

void notifyPartnerOfHoldAllocated(int64_t fbID, std::string_view requesterType, int64_t requesterID,
                                  int64_t requestID) {
  notifyRequesterWithDetails(
      fbID, requesterType, requesterID, "Part of your request is ready for pickup",
      fmt::format("Stock has come in for a previously back-ordered line on request #{}. It's now ready for pickup.",
                  requestID),
      {});
}

}  // namespace partners
