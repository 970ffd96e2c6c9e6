// Requester-donor links: reads, approval (which opens the requester's outbound location) and
// rejection, and the pending link a redeemed code creates.
#include <chrono>

#include "base/clock.h"
#include "database/database.h"
#include "http/bind.h"
#include "partners/links.h"
#include "partners/partners.h"

namespace partners {

// Unset optional fields are left out instead of written as null, so a client has to test for the
// key. A pending link, for example, has no approved_at.
void to_json(nlohmann::ordered_json& j, const RequesterDonorLink& l) {
  j = nlohmann::ordered_json::object();
  j["id"] = l.ID;
  j["foodbank_id"] = l.FoodbankID;
  j["requester_type"] = l.RequesterType;
  j["requester_id"] = l.RequesterID;
  j["requester_display_name"] = l.RequesterDisplayName;
  if (l.RequesterEmail) j["requester_email"] = *l.RequesterEmail;
  j["status"] = l.Status;
  if (l.ApprovedAt) j["approved_at"] = *l.ApprovedAt;
  if (l.ApprovedByAdminID) j["approved_by_admin_id"] = *l.ApprovedByAdminID;
  if (l.RejectedAt) j["rejected_at"] = *l.RejectedAt;
  if (l.RejectionReason) j["rejection_reason"] = *l.RejectionReason;
  if (l.OutboundLocationID) j["outbound_location_id"] = *l.OutboundLocationID;
  if (l.SignupTokenID) j["signup_token_id"] = *l.SignupTokenID;
  if (l.SuspendedAt) j["suspended_at"] = *l.SuspendedAt;
  if (l.SuspendedByAdminID) j["suspended_by_admin_id"] = *l.SuspendedByAdminID;
  if (l.SuspensionReason) j["suspension_reason"] = *l.SuspensionReason;
  if (l.ReinstatedAt) j["reinstated_at"] = *l.ReinstatedAt;
  if (l.ReinstatedByAdminID) j["reinstated_by_admin_id"] = *l.ReinstatedByAdminID;
  j["created_at"] = l.CreatedAt;
  j["updated_at"] = l.UpdatedAt;
}

// The narrower view of a link: it names the donor and gives the decision, but carries no admin ids
// and no suspension reason. A suspended link still shows through its status.
void to_json(nlohmann::ordered_json& j, const RequesterDonorStatus& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.ID;
  j["donor_name"] = s.DonorName;
  j["status"] = s.Status;
  if (s.ApprovedAt) j["approved_at"] = *s.ApprovedAt;
  if (s.RejectedAt) j["rejected_at"] = *s.RejectedAt;
  if (s.RejectionReason) j["rejection_reason"] = *s.RejectionReason;
  j["created_at"] = s.CreatedAt;
  j["updated_at"] = s.UpdatedAt;
}

// Positional, like the price rule scan: the order must follow kLinkColumns exactly. Several
// neighbouring fields have the same type, so a swap could go through without a scan error.
base::Status scanRequesterDonorLink(database::rowScanner& row, RequesterDonorLink& l) {
  return row.Scan(l.ID, l.FoodbankID, l.RequesterType, l.RequesterID, l.RequesterDisplayName, l.RequesterEmail,
                  l.Status, l.ApprovedAt, l.ApprovedByAdminID, l.RejectedAt, l.RejectionReason, l.OutboundLocationID,
                  l.SignupTokenID, l.SuspendedAt, l.SuspendedByAdminID, l.SuspensionReason, l.ReinstatedAt,
                  l.ReinstatedByAdminID, l.CreatedAt, l.UpdatedAt);
}

// Cuts on character boundaries, so a multi-byte character is not split. A byte that starts no
// valid sequence counts as one character, which also guarantees that the loop moves forward. For
// "éab" and n = 2, é advances by 2 bytes and a by 1, so the first 3 bytes, "éa", are returned.
// Text with n characters or fewer comes back whole.
std::string truncateCodePoints(std::string_view text, size_t n) {
  size_t at = 0;
  for (size_t count = 0; at < text.size() && count < n; ++count) {
    const size_t len = http::utf8SequenceAt(text, at);
    at += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, at));
}

constexpr std::string_view kLinkColumns =
    "SELECT id, foodbank_id, requester_type, requester_id, requester_display_name, requester_email, status, "
    "approved_at, approved_by_admin_id, rejected_at, rejection_reason, outbound_location_id, signup_token_id, "
    "suspended_at, suspended_by_admin_id, suspension_reason, reinstated_at, reinstated_by_admin_id, created_at, "
    "updated_at FROM requester_donor_link ";

namespace {

// Accepts the query Result directly and passes on its error; a row that fails to scan discards the
// rows read before it.
base::Result<std::vector<RequesterDonorLink>> readLinks(base::Result<database::Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  std::vector<RequesterDonorLink> out;
  while (rows->Next()) {
    RequesterDonorLink l;
    if (auto st = scanRequesterDonorLink(*rows, l); !st) return base::Fail(st.error());
    out.push_back(std::move(l));
  }
  return out;
}

// An absent link is an empty optional, not an error. Callers that require one turn it into
// ErrRequesterLinkNotFound themselves.
base::Result<std::optional<RequesterDonorLink>> firstLink(base::Result<database::Rows> rows) {
  auto all = readLinks(std::move(rows));
  if (!all) return base::Fail(all.error());
  if (all->empty()) return std::optional<RequesterDonorLink>{};
  return std::optional<RequesterDonorLink>{std::move(all->front())};
}

// Runs one link transition: the link locked by id and donor, decided on, written, committed.
template <class Decide>
base::Result<RequesterDonorLink> transitionLink(int64_t linkID, int64_t fbID, Decide decide) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  // The row lock makes transitions of one link run in turn, so decide sees the status left by the
  // previous one. Of two simultaneous approvals, the second waits and then finds APPROVED. The
  // donor condition makes another food bank's link look missing.
  auto link = firstLink(tx->Query(std::string(kLinkColumns) + "WHERE id = ? AND foodbank_id = ? FOR UPDATE", linkID,
                                  fbID));
  if (!link) return base::Fail(link.error());
  if (!*link) return base::Fail(ErrRequesterLinkNotFound);
  RequesterDonorLink l = std::move(**link);
  // The contract for decide: return true after writing the row and making the same changes to l,
  // false if there is nothing to do, or an error to abandon everything. l is returned without
  // being read again, so a field written in SQL but not set on l would be missing from the result.
  auto changed = decide(*tx, l);
  if (!changed) return base::Fail(changed.error());
  if (!*changed) return l;  // nothing to write; the transaction rolls back
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return l;
}

}  // namespace

// Newest first, with the id settling links created in the same second so that the order is stable.
base::Result<std::vector<RequesterDonorLink>> listRequesterDonorLinks_DB(int64_t fbID,
                                                                         const std::optional<std::string>& status) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // An empty status text is treated like no filter and lists every link of the food bank.
  if (status && !status->empty()) {
    // The exact status text: "approved" and "APPROVED " are no status and match nothing.
    static const std::string byStatus = std::string(kLinkColumns) + "WHERE foodbank_id = ? AND " +
                                        database::exactEquals("status") + " ORDER BY created_at DESC, id DESC";
    return readLinks((*db)->Query(byStatus, fbID, database::exactArg(*status)));
  }
  return readLinks(
      (*db)->Query(std::string(kLinkColumns) + "WHERE foodbank_id = ? ORDER BY created_at DESC, id DESC", fbID));
}

constexpr std::string_view kInsertOutboundLocation =
    "INSERT INTO outbound_locations (foodbank_id, name, type, active, created_at) "
    "VALUES (?, ?, 'REDISTRIBUTION', 1, ?)";
constexpr std::string_view kApproveLink =
    "UPDATE requester_donor_link SET status = 'APPROVED', approved_at = ?, approved_by_admin_id = ?, "
    "outbound_location_id = ?, updated_at = ? WHERE id = ?";

// Approval creates the requester's outbound location and records it on the link. Repeating it
// returns the link unchanged, so no second location is created. Rejected and suspended links are
// refused; a suspended one comes back through reinstatement, which keeps its location.
base::Result<RequesterDonorLink> approveRequesterDonorLink_DB(int64_t linkID, int64_t fbID, int64_t adminID) {
  return transitionLink(linkID, fbID, [&](database::Tx& tx, RequesterDonorLink& l) -> base::Result<bool> {
    if (l.Status == kLinkApproved) return false;
    if (l.Status != kLinkPending) return base::Fail(ErrRequesterLinkNotPending);
    const int64_t now = base::NowUnix();
    // The location's created_at is bound as a time point, while the link's own timestamps are
    // bound as integer seconds; both come from the same clock reading.
    const auto when = std::chrono::sys_seconds{std::chrono::seconds{now}};
    // The location goes in first because the link update needs its new id. Both are in one
    // transaction, so a failure of the second leaves no orphan location.
    auto loc = tx.Exec(kInsertOutboundLocation, fbID,
                       truncateCodePoints(l.RequesterDisplayName, kOutboundLocationNameChars), when);
    if (!loc) return base::Fail(loc.error());
    if (auto r = tx.Exec(kApproveLink, now, adminID, loc->lastInsertId, now, l.ID); !r) return base::Fail(r.error());
    l.Status = std::string(kLinkApproved);
    l.ApprovedAt = now;
    l.ApprovedByAdminID = adminID;
    l.OutboundLocationID = loc->lastInsertId;
    l.UpdatedAt = now;
    return true;
  });
}

// outbound_location_id is left as it is. The location stops being offered because
// getApprovedOutboundLocationID_TX accepts APPROVED links only.
constexpr std::string_view kSuspendLink =
    "UPDATE requester_donor_link SET status = 'SUSPENDED', suspended_at = ?, suspended_by_admin_id = ?, "
    "suspension_reason = ?, updated_at = ? WHERE id = ?";

// Suspends an approved link and cancels the requester's open requests with this food bank.
// Suspending it again succeeds with default counts, no new timestamps and no second notice.
base::Result<SuspensionCascadeResult> suspendRequesterDonorLink_DB(int64_t linkID, int64_t fbID, int64_t adminID,
                                                                   const std::string& reason) {
  SuspensionCascadeCounts counts;
  // Set inside the lambda because transitionLink returns the same kind of value whether or not it
  // wrote anything; without the flag a repeated call would notify the requester again.
  bool changed = false;
  auto link = transitionLink(linkID, fbID, [&](database::Tx& tx, RequesterDonorLink& l) -> base::Result<bool> {
    if (l.Status == kLinkSuspended) return false;
    if (l.Status != kLinkApproved) return base::Fail(ErrRequesterLinkNotApproved);
    const int64_t now = base::NowUnix();
    // An empty reason is stored as NULL, which also keeps suspension_reason out of the JSON.
    const std::optional<std::string> stored = reason.empty() ? std::nullopt : std::optional<std::string>(reason);
    if (auto r = tx.Exec(kSuspendLink, now, adminID, stored, now, l.ID); !r) return base::Fail(r.error());
    // Part of the same transaction: if the cancellation fails, the suspension is undone too, so a
    // link is not left suspended with its requests still open.
    auto c = cancelOpenRequestsForRequester_TX(tx, fbID, l.RequesterType, l.RequesterID);
    if (!c) return base::Fail(c.error());
    counts = *c;
    l.Status = std::string(kLinkSuspended);
    l.SuspendedAt = now;
    l.SuspendedByAdminID = adminID;
    l.SuspensionReason = stored;
    l.UpdatedAt = now;
    changed = true;
    return true;
  });
  if (!link) return base::Fail(link.error());
  // Sent after the commit, so the requester is not told of a suspension that was rolled back, and
  // the row lock is not held while notifying.
  if (changed) {
    notifyRequesterWithDetails(fbID, link->RequesterType, link->RequesterID, notice::kSuspendedHeading,
                               notice::kSuspendedMessage, {});
  }
  return SuspensionCascadeResult{.Link = std::move(*link), .Counts = counts};
}

// The suspension columns are not cleared, so a reinstated link still shows when, by whom and why
// it was last suspended. Status, not suspended_at, tells whether a link is suspended now.
constexpr std::string_view kReinstateLink =
    "UPDATE requester_donor_link SET status = 'APPROVED', reinstated_at = ?, reinstated_by_admin_id = ?, "
    "updated_at = ? WHERE id = ?";

// Puts a suspended link back to APPROVED with the location it already had. Requests cancelled by
// the suspension are not reopened here. A link that is already approved is returned unchanged and
// without a notice; a pending or rejected one is an error.
base::Result<RequesterDonorLink> reinstateRequesterDonorLink_DB(int64_t linkID, int64_t fbID, int64_t adminID) {
  bool changed = false;
  auto link = transitionLink(linkID, fbID, [&](database::Tx& tx, RequesterDonorLink& l) -> base::Result<bool> {
    if (l.Status == kLinkApproved) return false;
    if (l.Status != kLinkSuspended) return base::Fail(ErrRequesterLinkNotSuspended);
    const int64_t now = base::NowUnix();
    if (auto r = tx.Exec(kReinstateLink, now, adminID, now, l.ID); !r) return base::Fail(r.error());
    l.Status = std::string(kLinkApproved);
    l.ReinstatedAt = now;
    l.ReinstatedByAdminID = adminID;
    l.UpdatedAt = now;
    changed = true;
    return true;
  });
  if (!link) return base::Fail(link.error());
  // As with suspension, the notice follows the commit and is skipped when nothing changed.
  if (changed) {
    notifyRequesterWithDetails(fbID, link->RequesterType, link->RequesterID, notice::kReinstatedHeading,
                               notice::kReinstatedMessage, {});
  }
  return link;
}

// The rejecting admin is kept in approved_by_admin_id: the table has no column of its own for it.
constexpr std::string_view kRejectLink =
    "UPDATE requester_donor_link SET status = 'REJECTED', rejected_at = ?, approved_by_admin_id = ?, "
    "rejection_reason = ?, updated_at = ? WHERE id = ?";

// Unlike approval and suspension, a repeat is an error: a rejected link is no longer pending. None
// of the transitions here leads out of REJECTED, so the decision is final as far as they are
// concerned.
base::Result<RequesterDonorLink> rejectRequesterDonorLink_DB(int64_t linkID, int64_t fbID, int64_t adminID,
                                                             const std::string& reason) {
  return transitionLink(linkID, fbID, [&](database::Tx& tx, RequesterDonorLink& l) -> base::Result<bool> {
    if (l.Status != kLinkPending) return base::Fail(ErrRequesterLinkNotPending);
    const int64_t now = base::NowUnix();
    const std::optional<std::string> stored = reason.empty() ? std::nullopt : std::optional<std::string>(reason);
    if (auto r = tx.Exec(kRejectLink, now, adminID, stored, now, l.ID); !r) return base::Fail(r.error());
    l.Status = std::string(kLinkRejected);
    l.RejectedAt = now;
    // Because of this, approved_by_admin_id alone does not show that a link was approved; read it
    // together with the status.
    l.ApprovedByAdminID = adminID;
    l.RejectionReason = stored;
    l.UpdatedAt = now;
    return true;
  });
}

// The inner join supplies the donor's name and drops links whose food bank row no longer exists.
// The column order must match the Scan in the function below.
constexpr std::string_view kStatusesByRequester =
    "SELECT l.id, f.Name, l.status, l.approved_at, l.rejected_at, l.rejection_reason, l.created_at, l.updated_at "
    "FROM requester_donor_link l JOIN foodbank f ON f.id = l.foodbank_id "
    "WHERE l.requester_type = ? AND l.requester_id = ? ORDER BY l.created_at DESC, l.id DESC";

// Lists the requester's links across all food banks, in every status. A requester without links
// gets an empty list, not an error.
base::Result<std::vector<RequesterDonorStatus>> listRequesterDonorStatusesByRequester_DB(std::string_view requesterType,
                                                                                        int64_t requesterID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kStatusesByRequester, requesterType, requesterID);
  if (!rows) return base::Fail(rows.error());
  std::vector<RequesterDonorStatus> out;
  while (rows->Next()) {
    RequesterDonorStatus s;
    if (auto st = rows->Scan(s.ID, s.DonorName, s.Status, s.ApprovedAt, s.RejectedAt, s.RejectionReason, s.CreatedAt,
                             s.UpdatedAt);
        !st) {
      return base::Fail(st.error());
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The requester's type and id are part of the lookup, so asking for someone else's link id gives
// the same not-found error as an unknown id.
base::Result<RequesterDonorLink> getRequesterDonorLinkByRequester_DB(int64_t linkID, std::string_view requesterType,
                                                                     int64_t requesterID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto link = firstLink((*db)->Query(
      std::string(kLinkColumns) + "WHERE id = ? AND requester_type = ? AND requester_id = ?", linkID, requesterType,
      requesterID));
  if (!link) return base::Fail(link.error());
  if (!*link) return base::Fail(ErrRequesterLinkNotFound);
  return std::move(**link);
}

// Returns the link whatever its status, or empty if there is none. Callers that need an approved
// link must check Status themselves.
base::Result<std::optional<RequesterDonorLink>> getRequesterDonorLinkByFoodbankRequester_DB(
    int64_t fbID, std::string_view requesterType, int64_t requesterID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return firstLink((*db)->Query(
      std::string(kLinkColumns) + "WHERE foodbank_id = ? AND requester_type = ? AND requester_id = ?", fbID,
      requesterType, requesterID));
}

constexpr std::string_view kApprovedLocation =
    "SELECT outbound_location_id FROM requester_donor_link WHERE foodbank_id = ? AND requester_type = ? "
    "AND requester_id = ? AND status = 'APPROVED'";

// Reads through the caller's transaction, so it sees status changes made earlier in it. Empty
// covers two cases: no approved link, and an approved link whose location is NULL.
base::Result<std::optional<int64_t>> getApprovedOutboundLocationID_TX(database::Tx& tx, int64_t fbID,
                                                                     std::string_view requesterType,
                                                                     int64_t requesterID) {
  auto rows = tx.Query(kApprovedLocation, fbID, requesterType, requesterID);
  if (!rows) return base::Fail(rows.error());
  std::optional<int64_t> id;
  // The scan goes into an optional so that a NULL column becomes empty.
  if (rows->Next()) {
    if (auto st = rows->Scan(id); !st) return base::Fail(st.error());
  }
  return id;
}

namespace {
// The query must select a single text column and take the food bank id as its one parameter. A
// NULL value is returned as an empty string, so callers cannot tell NULL from blank.
base::Result<std::string> foodbankText(std::string_view sql, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  std::optional<std::string> v;
  if (auto st = (*db)->QueryRow(sql, fbID).Scan(v); !st) return base::Fail(st.error());
  return v.value_or("");
}
}  // namespace

base::Result<std::string> getFoodbankName_DB(int64_t fbID) {
  return foodbankText("SELECT Name FROM foodbank WHERE id = ?", fbID);
}

base::Result<std::string> getFoodbankEmail_DB(int64_t fbID) {
  return foodbankText("SELECT Email FROM foodbank WHERE id = ?", fbID);
}

constexpr std::string_view kRequesterEmail =
    "SELECT requester_email FROM requester_donor_link WHERE foodbank_id = ? AND requester_type = ? "
    "AND requester_id = ?";

// A missing link, a NULL email and a blank email all give an empty optional, so a caller has one
// test for "no address to write to". The link's status plays no part.
base::Result<std::optional<std::string>> getRequesterEmail_DB(int64_t fbID, std::string_view requesterType,
                                                              int64_t requesterID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kRequesterEmail, fbID, requesterType, requesterID);
  if (!rows) return base::Fail(rows.error());
  std::optional<std::string> email;
  if (rows->Next()) {
    if (auto st = rows->Scan(email); !st) return base::Fail(st.error());
  }
  if (email && email->empty()) email.reset();
  return email;
}

constexpr std::string_view kInsertPendingLink =
    "INSERT INTO requester_donor_link (foodbank_id, requester_type, requester_id, requester_display_name, "
    "requester_email, status, signup_token_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'PENDING', ?, ?, ?)";

// Returns the requester's existing link with this food bank, or creates a pending one. An existing
// link is left untouched in any status: a rejected one stays rejected, and the new display name,
// email and token are not applied. Created tells the two outcomes apart. The commit is left to the
// caller, who owns the transaction.
base::Result<UpsertedLink> upsertPendingRequesterDonorLink_TX(database::Tx& tx, int64_t fbID,
                                                              std::string_view requesterType, int64_t requesterID,
                                                              const std::string& displayName, const std::string& email,
                                                              int64_t signupTokenID) {
  // Kept in a variable because the same locking lookup runs again after a duplicate-key error. FOR
  // UPDATE matters there: a locking read returns the latest committed row, whereas a plain read
  // could still use the transaction's older snapshot and miss it.
  const std::string lookup =
      std::string(kLinkColumns) + "WHERE foodbank_id = ? AND requester_type = ? AND requester_id = ? FOR UPDATE";
  auto existing = firstLink(tx.Query(lookup, fbID, requesterType, requesterID));
  if (!existing) return base::Fail(existing.error());
  if (*existing) return UpsertedLink{.Link = std::move(**existing), .Created = false};
  const int64_t now = base::NowUnix();
  // Stored as NULL when blank, so requester_email is left out of the JSON.
  const std::optional<std::string> storedEmail = email.empty() ? std::nullopt : std::optional<std::string>(email);
  auto r = tx.Exec(kInsertPendingLink, fbID, requesterType, requesterID, displayName, storedEmail, signupTokenID, now,
                   now);
  if (!r) {
    // Another redemption for the same requester committed its link first: that link stands.
    if (r.error().code == 1062) {
      auto again = firstLink(tx.Query(lookup, fbID, requesterType, requesterID));
      if (!again) return base::Fail(again.error());
      // If the lookup still finds no link, the duplicate came from something else and the original
      // insert error is returned below.
      if (*again) return UpsertedLink{.Link = std::move(**again), .Created = false};
    }
    return base::Fail(r.error());
  }
  // Assembled from the values just inserted, without another read. Approval, rejection and
  // suspension fields stay unset, as the INSERT does not supply them either.
  return UpsertedLink{.Link = RequesterDonorLink{.ID = r->lastInsertId,
                                                 .FoodbankID = fbID,
                                                 .RequesterType = std::string(requesterType),
                                                 .RequesterID = requesterID,
                                                 .RequesterDisplayName = displayName,
                                                 .RequesterEmail = storedEmail,
                                                 .Status = std::string(kLinkPending),
                                                 .SignupTokenID = signupTokenID,
                                                 .CreatedAt = now,
                                                 .UpdatedAt = now},
                      .Created = true};
}

}  // namespace partners
