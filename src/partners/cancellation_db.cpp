// Cancelling a whole request and releasing one hold by hand.
#include <fmt/format.h>

#include "base/clock.h"
#include "database/database.h"
#include "partners/bookings.h"
#include "partners/links.h"
#include "partners/partners.h"

namespace partners {

constexpr std::string_view kLockActiveHoldIDs =
    "SELECT id FROM community_partner_reservation WHERE request_id = ? AND foodbank_id = ? AND status = 'ACTIVE' "
    "ORDER BY id FOR UPDATE";

base::Status releaseActiveHoldsOfRequest_TX(database::Tx& tx, int64_t fbID, int64_t requestID) {
  auto rows = tx.Query(kLockActiveHoldIDs, requestID, fbID);
  if (!rows) return base::Fail(rows.error());
  std::vector<int64_t> ids;
  while (rows->Next()) {
    int64_t id = 0;
    if (auto st = rows->Scan(id); !st) return st;
    ids.push_back(id);
  }
  for (int64_t id : ids) {
    if (auto st = releaseHold_TX(tx, fbID, id); !st) return st;
  }
  return {};
}

base::Result<CommunityPartnerRequest> CancelRequest_DB(int64_t fbID, int64_t requestID) {
  auto st = database::retryTxOnLockErr([&]() -> base::Status {
    return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
      if (auto t = transitionRequestStatus_TX(tx, requestID, fbID, kRequestCancelled); !t) return base::Fail(*t.Err);
      if (auto s = releaseActiveHoldsOfRequest_TX(tx, fbID, requestID); !s) return s;
      auto cancelled = cancelActiveBookingForRequest_TX(tx, requestID, kBookingCancelCascadeCancel, base::NowUnix());
      if (!cancelled) return base::Fail(cancelled.error());
      return {};
    });
  });
  if (!st) return base::Fail(st.error());
  auto reloaded = getRequestByID_DB(requestID, fbID);
  if (!reloaded) return base::Fail(reloaded.error());
  notifyPartnerOfRequestCancellation(fbID, reloaded->RequesterType, reloaded->RequesterID, requestID);
  return reloaded;
}

constexpr std::string_view kHoldRequestID =
    "SELECT request_id FROM community_partner_reservation WHERE id = ? AND foodbank_id = ?";

base::Result<int64_t> ReleaseHold(int64_t fbID, int64_t holdID) {
  int64_t requestID = 0;
  auto st = database::retryTxOnLockErr([&]() -> base::Status {
    return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
      if (auto s = releaseHold_TX(tx, fbID, holdID); !s) return s;
      if (auto s = tx.QueryRow(kHoldRequestID, holdID, fbID).Scan(requestID); !s) return s;
      return recomputeRequestTotal_TX(tx, requestID, fbID, base::NowUnix());
    });
  });
  if (!st) return base::Fail(st.error());
  return requestID;
}

}  // namespace partners
