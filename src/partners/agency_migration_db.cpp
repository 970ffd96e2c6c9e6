// Moving an agency's links and requests to the requester identity of the food bank it became.
#include "base/clock.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "partners/links.h"

namespace partners {

// Hands an agency's partner links and requests over to a food bank in one transaction. The
// agency's link rows are locked first and name the donor food banks; each donor is then checked
// for a link it already has with the target. Only when none has one are the target's name and
// email read and the two updates run. The commit comes after both, so links and requests change
// identity together.
constexpr std::string_view kLockAgencyLinks =
    "SELECT foodbank_id FROM requester_donor_link WHERE requester_type = 'agency_org' AND requester_id = ? "
    "ORDER BY id FOR UPDATE";
constexpr std::string_view kLockTargetLink =
    "SELECT id FROM requester_donor_link WHERE foodbank_id = ? AND requester_type = 'foodbank' AND requester_id = ? "
    "FOR UPDATE";
constexpr std::string_view kTargetFoodbank = "SELECT Name, email FROM foodbank WHERE id = ?";
constexpr std::string_view kMoveLinks =
    "UPDATE requester_donor_link SET requester_type = 'foodbank', requester_id = ?, requester_display_name = ?, "
    "requester_email = ?, updated_at = ? WHERE requester_type = 'agency_org' AND requester_id = ?";
constexpr std::string_view kMoveRequests =
    "UPDATE community_partner_request SET requester_type = 'foodbank', requester_id = ?, updated_at = ? "
    "WHERE requester_type = 'agency_org' AND requester_id = ?";

base::Result<AgencyMigrationResult> migrateAgencyToFoodbank_DB(int64_t agencyID, int64_t targetFbID) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto rows = tx->Query(kLockAgencyLinks, agencyID);
  if (!rows) return base::Fail(rows.error());
  std::vector<int64_t> donors;
  while (rows->Next()) {
    int64_t d = 0;
    if (auto st = rows->Scan(d); !st) return base::Fail(st.error());
    donors.push_back(d);
  }
  // A repeated call ends here: kMoveLinks changed requester_type on the rows, so the agency has no
  // links left to find.
  if (donors.empty()) return AgencyMigrationResult{.AlreadyMigrated = true};
  for (int64_t donor : donors) {
    auto conflict = tx->Query(kLockTargetLink, donor, targetFbID);
    if (!conflict) return base::Fail(conflict.error());
    // One clash stops the whole migration, since moving that link would leave the donor with two
    // links to the same food bank. With agency links to donors 3 and 8 and a target link to 8,
    // donor 3 passes, 8 fails, and neither link moves.
    if (conflict->Next()) return base::Fail(ErrAgencyMigrationConflict);
  }
  // The target is read only now that something moves.
  auto target = tx->Query(kTargetFoodbank, targetFbID);
  if (!target) return base::Fail(target.error());
  if (!target->Next()) return base::Fail(foodbanks::ErrAgencyMigrationTargetNotFound);
  std::string name, email;
  if (auto st = target->Scan(name, email); !st) return base::Fail(st.error());
  const int64_t now = base::NowUnix();
  // A food bank without an email gets NULL on its links, not an empty string.
  const std::optional<std::string> storedEmail = email.empty() ? std::nullopt : std::optional<std::string>(email);
  auto links = tx->Exec(kMoveLinks, targetFbID, name, storedEmail, now, agencyID);
  if (!links) return base::Fail(links.error());
  auto requests = tx->Exec(kMoveRequests, targetFbID, now, agencyID);
  if (!requests) return base::Fail(requests.error());
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return AgencyMigrationResult{.LinksMigrated = links->rowsAffected, .RequestsMigrated = requests->rowsAffected};
}

}  // namespace partners
