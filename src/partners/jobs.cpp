/*
 * Expires partner holds whose pickup deadline has passed, in three layers. sweepAllExpiredHolds_DB
 * walks the active food banks, sweepExpiredHoldsForFB_DB takes a Redis lock for one food bank and
 * lists its due hold ids, and expireHoldIfDue_DB handles a single hold in its own transaction. The
 * list only names candidates: a hold is judged again under its row lock, so a stale list or an
 * overlapping pass does not expire it twice. The partner is notified after the commit.
 */
#include "partners/jobs.h"

#include <chrono>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/duration.h"
#include "core/locks.h"
#include "core/redis.h"
#include "core/server_details.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "observability/logging/logging.h"
#include "partners/bookings.h"
#include "partners/links.h"
#include "partners/partners.h"
#include "partners/sql_util.h"

namespace partners {

namespace {

// Ten minutes. A slower pass can overlap with another instance's, which the recheck under the row
// lock in expireHoldIfDue_once tolerates.
constexpr std::chrono::seconds kSweepLockTTL{600};

constexpr std::string_view kLockHold =
    "SELECT status, pickup_deadline, request_id FROM community_partner_reservation WHERE id = ? AND foodbank_id = ? "
    "FOR UPDATE";
// Has no food bank or status condition of its own, so it must follow kLockHold in the same
// transaction.
constexpr std::string_view kExpireHold =
    "UPDATE community_partner_reservation SET status = 'EXPIRED', updated_at = ? WHERE id = ?";
// Run after kExpireHold, so the hold just expired no longer matches and a row means another hold
// is still active.
constexpr std::string_view kLockActiveOfRequest =
    "SELECT id FROM community_partner_reservation WHERE request_id = ? AND status = 'ACTIVE' FOR UPDATE";
constexpr std::string_view kLockRequestStatus =
    "SELECT status FROM community_partner_request WHERE id = ? AND foodbank_id = ? FOR UPDATE";

struct expiryOutcome {
  bool expired = false;
  bool wholeRequest = false;
  int64_t requestID = 0;
};

// One attempt, kept free of mail so that the retry wrapper can run it again. A missing hold, or
// one no longer due, gives expired = false and not an error.
base::Result<expiryOutcome> expireHoldIfDue_once(int64_t fbID, int64_t holdID) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto fail = [&](const base::Error& e) -> base::Result<expiryOutcome> {
    (void)tx->Rollback();
    return base::Fail(e);
  };
  auto rows = tx->Query(kLockHold, holdID, fbID);
  if (!rows) return fail(rows.error());
  if (!rows->Next()) {
    (void)tx->Rollback();
    return expiryOutcome{};
  }
  std::string status;
  std::optional<int64_t> deadline;
  expiryOutcome out;
  if (auto st = rows->Scan(status, deadline, out.requestID); !st) return fail(st.error());
  // Read after the row lock is granted, so time spent waiting counts. A deadline equal to now is
  // not yet due: with deadline 1000 the hold stays at 1000 and expires at 1001.
  const int64_t now = base::NowUnix();
  // Another writer got there first, or the deadline moved.
  if (status != kHoldActive || !deadline || *deadline >= now) {
    (void)tx->Rollback();
    return expiryOutcome{};
  }
  if (auto r = tx->Exec(kExpireHold, now, holdID); !r) return fail(r.error());
  auto active = tx->Query(kLockActiveOfRequest, out.requestID);
  if (!active) return fail(active.error());
  bool anyActive = active->Next();
  if (!anyActive) {
    auto req = tx->Query(kLockRequestStatus, out.requestID, fbID);
    if (!req) return fail(req.error());
    if (!req->Next()) return fail(ErrRequestNotFound);
    std::string reqStatus;
    if (auto st = req->Scan(reqStatus); !st) return fail(st.error());
    // Only an approved request expires with its last hold, taking its active booking along. In
    // another status it keeps that status and just has its total recomputed below.
    if (reqStatus == kRequestApproved) {
      if (auto t = transitionRequestStatus_TX(*tx, out.requestID, fbID, kRequestExpired); !t) return fail(*t.Err);
      auto c = cancelActiveBookingForRequest_TX(*tx, out.requestID, kBookingCancelCascadeExpire, now);
      if (!c) return fail(c.error());
      out.wholeRequest = true;
    }
  }
  if (!out.wholeRequest) {
    if (auto st = recomputeRequestTotal_TX(*tx, out.requestID, fbID, now); !st) return fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  out.expired = true;
  return out;
}

}  // namespace

base::Result<bool> expireHoldIfDue_DB(int64_t fbID, int64_t holdID) {
  auto r = database::retryTxOnLockErr([&] { return expireHoldIfDue_once(fbID, holdID); });
  if (!r) return base::Fail(r.error());
  if (!r->expired) return false;
  auto req = getRequestByID_DB(r->requestID, fbID);
  // The expiry is already committed, so a failed load costs only the notice and the answer is
  // still true.
  if (!req) {
    logging::Error(logging::ContextWithFoodbankID(logging::Context::Background(), fbID),
                   "Failed to load request after hold expiry for notification", "error", req.error(), "request_id",
                   r->requestID, "foodbank_id", fbID);
    return true;
  }
  notifyPartnerOfHoldExpiry(fbID, req->RequesterType, req->RequesterID, r->requestID, r->wholeRequest);
  return true;
}

constexpr std::string_view kDueHolds =
    "SELECT id FROM community_partner_reservation WHERE foodbank_id = ? AND status = 'ACTIVE' "
    "AND pickup_deadline IS NOT NULL AND pickup_deadline < ? ORDER BY id";

base::Result<int> sweepExpiredHoldsForFB_DB(int64_t fbID) {
  const std::string key = fmt::format("foodbank:reservationSweepLock:{}", fbID);
  const int64_t me = core::MyServerDetails().ID;
  auto lock = core::GetRedisLockForUser(key, me, kSweepLockTTL);
  if (!lock) return base::Fail(lock.error());
  if (!lock->taken) {
    FB_PLAIN("Server {} is sweeping community partner holds for foodbank {}", lock->holder, fbID);
    return 0;
  }
  // Compare-and-delete: a pass that outlived the key's time never frees another instance's lock.
  core::RedisLockGuard release(key, core::GetRedis(), std::to_string(me));
  const auto ctx = logging::ContextWithFoodbankID(logging::Context::Background(), fbID);
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto ids = readInts((*db)->Query(kDueHolds, fbID, base::NowUnix()));
  if (!ids) return base::Fail(ids.error());
  int expired = 0;
  for (int64_t id : *ids) {
    auto r = expireHoldIfDue_DB(fbID, id);
    // A failing hold is logged and skipped so that the rest still get their turn.
    if (!r) {
      logging::Error(ctx, "Failed to expire community partner reservation", "error", r.error(), "reservation_id", id,
                     "foodbank_id", fbID);
      continue;
    }
    if (*r) ++expired;
  }
  return expired;
}

base::Result<int> sweepAllExpiredHolds_DB() {
  const auto start = std::chrono::steady_clock::now();
  auto banks = foodbanks::getAllFoodbanks_DB(/*activeOnly=*/true);
  if (!banks) return base::Fail(banks.error());
  int swept = 0, total = 0;
  for (const auto& fb : *banks) {
    auto n = sweepExpiredHoldsForFB_DB(fb.ID);
    // A food bank locked elsewhere returns 0, not an error, and so counts as swept. With three
    // banks giving 4, 0 and an error, the log shows 2 food banks and 4 holds.
    if (!n) {
      FB_PLAIN("Error sweeping expired community partner holds for FB {}. Error {}", fb.ID, n.error().message);
      continue;
    }
    ++swept;
    total += *n;
  }
  FB_PLAIN("Done sweeping expired community partner holds for {} foodbanks. Expired {} hold(s) in {}", swept, total,
           base::FormatDuration(std::chrono::steady_clock::now() - start));
  return total;
}

}  // namespace partners
