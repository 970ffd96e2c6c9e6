// Request totals: fixed at approval from the lines' price snapshots, recomputed from the holds
// that still count when one is released or expires.
#include "database/database.h"
#include "partners/partners.h"

namespace partners {

void to_json(nlohmann::ordered_json& j, const CommunityPartnerRequestTotal& t) {
  j = nlohmann::ordered_json::object();
  j["id"] = t.ID;
  j["request_id"] = t.RequestID;
  j["foodbank_id"] = t.FoodbankID;
  j["total_amount"] = t.TotalAmount;
  j["currency_id"] = t.CurrencyID;
  j["created_at"] = t.CreatedAt;
  j["updated_at"] = t.UpdatedAt;
}

// The keys here are camelCase, unlike the snake_case of the other converters. With no currency,
// currencyID is written as null.
void to_json(nlohmann::ordered_json& j, const PartnerReimbursementBalance& b) {
  j = nlohmann::ordered_json::object();
  j["requesterType"] = b.RequesterType;
  j["requesterID"] = b.RequesterID;
  j["totalAmount"] = b.TotalAmount;
  j["currencyID"] = b.CurrencyID ? nlohmann::ordered_json(*b.CurrencyID) : nlohmann::ordered_json();
}

// Reads by position, in the column order of kGetTotal.
base::Status scanRequestTotal(database::rowScanner& row, CommunityPartnerRequestTotal& t) {
  return row.Scan(t.ID, t.RequestID, t.FoodbankID, t.TotalAmount, t.CurrencyID, t.CreatedAt, t.UpdatedAt);
}

constexpr std::string_view kSnapshotLinePrice =
    "UPDATE community_partner_request_line_item SET resolved_price = ?, resolved_is_free = ?, resolved_at = ?, "
    "updated_at = ? WHERE id = ?";

// Freezes a line's price, so later price changes elsewhere do not alter what the request is worth.
// An empty price is stored as NULL, and kSumCountedHolds then skips the line. The caller passes
// the time, so the lines and the total of one approval can share a timestamp.
base::Status snapshotLinePrice_TX(database::Tx& tx, int64_t lineID, std::optional<double> price, bool isFree,
                                  int64_t now) {
  if (auto r = tx.Exec(kSnapshotLinePrice, price, isFree, now, now, lineID); !r) return base::Fail(r.error());
  return {};
}

// The unique request_id makes a second row for one request impossible.
constexpr std::string_view kUpsertTotal =
    "INSERT INTO community_partner_request_total (request_id, foodbank_id, total_amount, currency_id, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE total_amount = VALUES(total_amount), "
    "currency_id = VALUES(currency_id), updated_at = VALUES(updated_at)";

// Inserts the total or overwrites the existing one. On overwrite the amount, currency and
// updated_at change, while created_at and foodbank_id keep their first values. The amount is the
// last parameter here but the third value in the SQL.
base::Status upsertRequestTotal_TX(database::Tx& tx, int64_t requestID, int64_t fbID, int64_t currencyID, int64_t now,
                                   double amount) {
  if (auto r = tx.Exec(kUpsertTotal, requestID, fbID, amount, currencyID, now, now); !r) return base::Fail(r.error());
  return {};
}

// Locking the total before summing makes recomputes for one request take turns.
constexpr std::string_view kLockTotal =
    "SELECT id FROM community_partner_request_total WHERE request_id = ? AND foodbank_id = ? FOR UPDATE";
// Multiplies the line's frozen price by the quantity of the hold, not of the line, and uses the
// full qty rather than the allocated part. With a price of 2.50, an ACTIVE hold of 4 and a
// RELEASED hold of 3, the sum is 10.00. Without a counted hold SUM is NULL, which COALESCE turns
// into 0.
constexpr std::string_view kSumCountedHolds =
    "SELECT COALESCE(SUM(li.resolved_price * r.qty), 0) FROM community_partner_reservation r "
    "JOIN community_partner_request_line_item li ON li.id = r.request_line_item_id "
    "WHERE r.request_id = ? AND r.foodbank_id = ? AND r.status IN ('ACTIVE', 'FULFILLED') "
    "AND li.resolved_is_free = 0 AND li.resolved_price IS NOT NULL";
constexpr std::string_view kWriteTotal =
    "UPDATE community_partner_request_total SET total_amount = ?, updated_at = ? WHERE id = ?";

// Call it after the hold's status has changed in the same transaction, since the sum goes by the
// statuses it finds. The currency is left alone.
base::Status recomputeRequestTotal_TX(database::Tx& tx, int64_t requestID, int64_t fbID, int64_t now) {
  auto rows = tx.Query(kLockTotal, requestID, fbID);
  if (!rows) return base::Fail(rows.error());
  // No total has been fixed for this request, so there is nothing to bring up to date; that counts
  // as success and creates no row.
  if (!rows->Next()) return {};
  int64_t id = 0;
  if (auto st = rows->Scan(id); !st) return st;
  double sum = 0;
  if (auto st = tx.QueryRow(kSumCountedHolds, requestID, fbID).Scan(sum); !st) return st;
  if (auto r = tx.Exec(kWriteTotal, sum, now, id); !r) return base::Fail(r.error());
  return {};
}

constexpr std::string_view kGetTotal =
    "SELECT id, request_id, foodbank_id, total_amount, currency_id, created_at, updated_at "
    "FROM community_partner_request_total WHERE request_id = ? AND foodbank_id = ?";

// A request without a total gives an empty optional rather than an error.
base::Result<std::optional<CommunityPartnerRequestTotal>> getRequestTotal_DB(int64_t requestID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kGetTotal, requestID, fbID);
  if (!rows) return base::Fail(rows.error());
  if (!rows->Next()) return std::optional<CommunityPartnerRequestTotal>{};
  CommunityPartnerRequestTotal t;
  if (auto st = scanRequestTotal(*rows, t); !st) return base::Fail(st.error());
  return std::optional<CommunityPartnerRequestTotal>{t};
}

// Adds up the stored totals rather than the holds, leaving out cancelled and expired requests. The
// join is needed because the requester and the status are on the request row.
constexpr std::string_view kBalance =
    "SELECT COALESCE(SUM(t.total_amount), 0), MAX(t.currency_id) FROM community_partner_request_total t "
    "JOIN community_partner_request r ON r.id = t.request_id "
    "WHERE t.foodbank_id = ? AND r.requester_type = ? AND r.requester_id = ? "
    "AND r.status NOT IN ('CANCELLED', 'EXPIRED')";

// An aggregate without GROUP BY returns one row even when nothing matches. A partner without
// counted requests therefore gets an amount of 0 and an empty currency instead of an error.
base::Result<PartnerReimbursementBalance> getPartnerReimbursementBalance_DB(int64_t fbID,
                                                                            std::string_view requesterType,
                                                                            int64_t requesterID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  PartnerReimbursementBalance b{.RequesterType = std::string(requesterType), .RequesterID = requesterID};
  if (auto st = (*db)->QueryRow(kBalance, fbID, requesterType, requesterID).Scan(b.TotalAmount, b.CurrencyID); !st) {
    return base::Fail(st.error());
  }
  return b;
}

}  // namespace partners
