// Donor unsubscribe by the token of the receipt e-mails.
#include <fmt/format.h>

#include "database/database.h"
#include "donations/donations.h"

namespace donations {

// A NULL or empty token is returned as an error, so a caller that gets a value can build a link
// from it without checking for a blank.
base::Result<std::string> getUnsubscribeTokenForDonor_DB(int64_t donarID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  std::optional<std::string> token;
  if (auto st = (*db)->QueryRow("SELECT unsubscribe_token FROM donars WHERE id = ?", donarID).Scan(token); !st) {
    return base::Fail(st.error());
  }
  if (!token || token->empty()) return base::Fail(fmt::format("donor {} has no unsubscribe token", donarID));
  return *token;
}

// The token matches exactly: another letter case or a trailing blank is another token.
const std::string kSelectDonorRefByToken =
    "SELECT id, name, foodbankID FROM donars WHERE " + database::exactEquals("unsubscribe_token");

base::Result<unsubscribedDonorRef> getDonorRefByUnsubscribeToken_DB(const std::string& token) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  unsubscribedDonorRef ref;
  if (auto st =
          (*db)->QueryRow(kSelectDonorRefByToken, database::exactArg(token)).Scan(ref.ID, ref.Name, ref.FoodbankID);
      !st) {
    return base::Fail(st.error());
  }
  return ref;
}

// The test for 0 keeps the time of the first unsubscribe: a repeated request matches no row and
// changes nothing.
const std::string kUnsubscribeByToken =
    "UPDATE donars SET unsubscribed_at = ? WHERE " + database::exactEquals("unsubscribe_token") +
    " AND unsubscribed_at = 0";

// Callers must read changed and err together. An error with changed false means the update failed;
// both unset means the token is unknown or was already used; changed with an error means the donor
// is unsubscribed but could not be read back.
unsubscribeResult unsubscribeDonorByToken_DB(const std::string& token, int64_t at) {
  auto db = database::GetDB(false);
  if (!db) return {.err = db.error()};
  auto r = (*db)->Exec(kUnsubscribeByToken, at, database::exactArg(token));
  if (!r) return {.err = r.error()};
  if (r->rowsAffected == 0) return {};
  auto ref = getDonorRefByUnsubscribeToken_DB(token);
  // The update has already been made, so changed stays true although the lookup failed.
  if (!ref) return {.changed = true, .err = ref.error()};
  return {.ref = *ref, .changed = true};
}

}  // namespace donations
