// Cancelling a whole request and releasing one hold by hand.
#include <fmt/format.h>

#include "base/clock.h"
#include "database/database.h"
#include "partners/bookings.h"
#include "partners/links.h"
#include "partners/partners.h"
#include "partners/sql_util.h"

namespace partners {

// Cancels requests together with what hangs on them, and releases single holds. A cancellation
// changes the request's status, then releases its active holds, then cancels its booked pickup.
// CancelRequest_DB does so for one request in a transaction of its own,
// cancelOpenRequestsForRequester_TX for a requester's open requests in the caller's. ReleaseHold
// instead frees one hold and recomputes the total of its request.
constexpr std::string_view kLockActiveHoldIDs =
    "SELECT id FROM community_partner_reservation WHERE request_id = ? AND foodbank_id = ? AND status = 'ACTIVE' "
    "ORDER BY id FOR UPDATE";

base::Status releaseActiveHoldsOfRequest_TX(database::Tx& tx, int64_t fbID, int64_t requestID) {
  // The ids are collected before the loop, so the releases don't run while this result is still
  // being read.
  auto ids = readInts(tx.Query(kLockActiveHoldIDs, requestID, fbID));
  if (!ids) return base::Fail(ids.error());
  for (int64_t id : *ids) {
    if (auto st = releaseHold_TX(tx, fbID, id); !st) return st;
  }
  return {};
}

base::Result<CommunityPartnerRequest> CancelRequest_DB(int64_t fbID, int64_t requestID) {
  // The body can run again after a lock error, so it holds database work only. The notification
  // waits until the transaction has succeeded and is not repeated by a retry.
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
  // A failure here comes after the commit: the caller gets an error although the request is
  // already cancelled, and no notification is sent.
  auto reloaded = getRequestByID_DB(requestID, fbID);
  if (!reloaded) return base::Fail(reloaded.error());
  notifyPartnerOfRequestCancellation(fbID, reloaded->RequesterType, reloaded->RequesterID, requestID);
  return reloaded;
}

constexpr std::string_view kLockOpenRequests =
    "SELECT id FROM community_partner_request WHERE foodbank_id = ? AND requester_type = ? AND requester_id = ? "
    "AND status IN ('SUBMITTED', 'APPROVED') ORDER BY id FOR UPDATE";

// Nothing is committed here; on an error the counts are dropped and the caller must abandon its
// transaction. Two open requests with two holds and none give RequestsCancelled 2 and
// ReservationsReleased 2; bookings are not counted.
base::Result<SuspensionCascadeCounts> cancelOpenRequestsForRequester_TX(database::Tx& tx, int64_t fbID,
                                                                        std::string_view requesterType,
                                                                        int64_t requesterID) {
  auto requests = readInts(tx.Query(kLockOpenRequests, fbID, requesterType, requesterID));
  if (!requests) return base::Fail(requests.error());
  SuspensionCascadeCounts out;
  const int64_t now = base::NowUnix();
  for (int64_t req : *requests) {
    // The ids are taken before the status changes, so the count rests on the holds active at that
    // point.
    auto ids = readInts(tx.Query(kLockActiveHoldIDs, req, fbID));
    if (!ids) return base::Fail(ids.error());
    if (auto t = transitionRequestStatus_TX(tx, req, fbID, kRequestCancelled); !t) return base::Fail(*t.Err);
    ++out.RequestsCancelled;
    for (int64_t id : *ids) {
      if (auto st = releaseHold_TX(tx, fbID, id); !st) return base::Fail(st.error());
      ++out.ReservationsReleased;
    }
    auto c = cancelActiveBookingForRequest_TX(tx, req, kBookingCancelCascadeSuspend, now);
    if (!c) return base::Fail(c.error());
  }
  return out;
}

// A locking read: a plain one would fix the transaction's snapshot before the total's lock is
// awaited, and the sum would then miss a release of another hold committed meanwhile.
constexpr std::string_view kLockHoldRequestID =
    "SELECT request_id FROM community_partner_reservation WHERE id = ? AND foodbank_id = ? FOR UPDATE";

base::Result<int64_t> ReleaseHold(int64_t fbID, int64_t holdID) {
  int64_t requestID = 0;
  auto st = database::retryTxOnLockErr([&]() -> base::Status {
    return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
      auto rows = tx.Query(kLockHoldRequestID, holdID, fbID);
      if (!rows) return base::Fail(rows.error());
      // The query also matches on the food bank, so another food bank's hold is reported as not
      // found.
      if (!rows->Next()) return base::Fail(ErrReservationNotFound);
      if (auto s = rows->Scan(requestID); !s) return s;
      if (auto s = releaseHold_TX(tx, fbID, holdID); !s) return s;
      // The recompute follows the release in the same transaction, so the new total and the freed
      // hold are committed together.
      return recomputeRequestTotal_TX(tx, requestID, fbID, base::NowUnix());
    });
  });
  if (!st) return base::Fail(st.error());
  return requestID;
}

}  // namespace partners
