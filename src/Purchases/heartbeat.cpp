/*
 * Makes one pass over the receipts in the in-flight list and clears up those whose parsing has
 * stalled. Abandoned receipts go back to the to-process list; queued ones not updated within the
 * timeout are marked failed and taken off the list. In both cases the receipt is saved before its
 * id moves. A problem with one receipt is logged and the pass goes on to the next.
 */
#include <string>

#include "Purchases/purchases.h"
#include "base/clock.h"
#include "core/request_params.h"
#include "observability/logging/logging.h"

namespace Purchases {

namespace {
// The id leaves the in-flight list for the head of the to-process list in one step, so that a
// parser takes it again; only the instance that found it in flight pushes it, so it is queued once.
constexpr std::string_view kRequeueScript =
    "local n = redis.call('LREM', KEYS[1], 0, ARGV[1]) "
    "if n > 0 then redis.call('LPUSH', KEYS[2], ARGV[1]) end return n";
}  // namespace

void HeartBeat() {
  auto client = queueClient();
  if (!client) {
    FB_PLAIN("Error getting ids from redis in purchases heartbeat: {}", "redis client not configured");
    return;
  }
  // The whole in-flight list: each entry is a receipt id the parser put there.
  auto reply = client->Do({"LRANGE", std::string(kReceiptsInFlightKey), "0", "-1"});
  // A call can succeed and still carry an error reply from Redis; both are folded into one failure
  // here.
  if (reply && reply->Err()) reply = base::Fail(*reply->Err());
  if (!reply) {
    FB_PLAIN("Error getting ids from redis in purchases heartbeat: {}", reply.error().message);
    return;
  }
  const int64_t now = base::NowUnix();
  for (const auto& element : reply->elements) {
    auto idText = element.AsText();
    if (!idText) continue;
    auto id = core::parseDecimalInt64(*idText);
    if (!id) {
      FB_PLAIN("Error parsing receipt id. Error {}", id.error().message);
      continue;
    }
    auto r = LoadReceiptByID(*id);
    if (!r) {
      FB_PLAIN("Error getting receipt from redis in purchases heartbeat: {}", r.error().message);
      continue;
    }
    if (r->ProcessingState == kStateAbandoned) {
      FB_PLAIN("Receipt {} was abandoned on a pod due to shutdown. Requeuing.", r->ID);
      r->ProcessingState = kStateQueued;
      r->LastUpdateUnix = now;
      // Saved first, so that a parser taking the id finds the receipt queued. If saving fails, the
      // id stays in flight. If the script below fails, the receipt is queued but still in flight,
      // and the timeout branch can catch it on a later pass.
      if (auto st = Save(*r); !st) {
        FB_PLAIN("Error saving receipt. Error {}", st.error().message);
        continue;
      }
      auto moved = client->Eval(kRequeueScript,
                                {std::string(kReceiptsInFlightKey), std::string(kReceiptsToProcessKey)}, {*idText});
      if (moved && moved->Err()) moved = base::Fail(*moved->Err());
      if (!moved) FB_PLAIN("Error requeuing receipt {}. Error {}", r->ID, moved.error().message);
      continue;
    }
    // The fresh timestamp set on requeuing keeps a receipt out of this branch until the timeout
    // has passed again.
    if (r->ProcessingState == kStateQueued && r->LastUpdateUnix < now - kProcessingTimeoutSeconds) {
      FB_PLAIN("WARNING: Receipt {} has been in processing state for over 20 minutes. Marking as failed.", r->ID);
      r->ProcessingState = kStateFailed;
      r->LastUpdateUnix = now;
      if (auto st = Save(*r); !st) {
        FB_PLAIN("Error saving receipt. Error {}", st.error().message);
        continue;
      }
      // The count 0 makes LREM remove all entries equal to this id.
      auto removed = client->Do({"LREM", std::string(kReceiptsInFlightKey), "0", *idText});
      if (removed && removed->Err()) removed = base::Fail(*removed->Err());
      if (removed) {
        FB_PLAIN("Removed receipt {} from processing queue.", r->ID);
      } else {
        FB_PLAIN("Error removing receipt {} from processing queue. Error {}", r->ID, removed.error().message);
      }
    }
  }
}

}  // namespace Purchases
