// The upgrade of an anonymous volunteer into a profile: its history moves in one transaction that
// holds the record's row, so of two upgrades of one record only the first moves anything.
#include <fmt/format.h>

#include "database/rows.h"

#include "shifts/anonymousVolunteerShift.h"

namespace shifts {
namespace {

constexpr std::string_view kUpgradeModule = "anonymous_volunteers";

}  // namespace

void to_json(nlohmann::ordered_json& j, const UpgradeResult& r) {
  j = nlohmann::ordered_json::object();
  j["anonymous_volunteer_id"] = r.AnonymousVolunteerID;
  j["volunteer_id"] = r.VolunteerID;
  j["shifts_migrated"] = r.ShiftsMigrated;
  j["duplicate_shifts_dropped"] = r.DuplicateShiftsDropped;
  j["positions_migrated"] = r.PositionsMigrated;
}

// Error 1146 is MySQL's code for a table that does not exist. The message is searched as well,
// which still recognises the error when the code field does not carry the number.
bool isMissingTableError(const base::Error* err) {
  if (err == nullptr) return false;
  return err->code == 1146 || err->message.find("Error 1146") != std::string::npos ||
         err->message.find("doesn't exist") != std::string::npos;
}

// Membership needs an approved row; a row whose aproved is not 1 counts the same as no row.
base::Result<bool> volunteerBelongsToFoodbank_DB(int64_t volunteerID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ? "
                                "AND aproved = 1",
                                volunteerID, fbID)
                    .Scan(n);
      !st) {
    return base::Fail(st.error());
  }
  return n > 0;
}

// Shared by the count and the lookup below, so both judge the same set of records. The column is
// lowercased in SQL because the argument arrives normalized.
constexpr std::string_view kActiveWithEmail =
    "FROM anonymous_volunteers WHERE foodbank_id = ? AND LOWER(email) = ? AND linked_volunteer_id IS NULL "
    "AND is_active = 1";

base::Result<int64_t> countActiveAnonymousVolunteersWithEmail_DB(int64_t fbID, const std::string& email) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  static const std::string sql = fmt::format("SELECT COUNT(*) {}", kActiveWithEmail);
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(sql, fbID, normalizeEmail(email)).Scan(n); !st) return base::Fail(st.error());
  return n;
}

// Returns an id when exactly one record matches, and 0 both for no match and for several, because
// an ambiguous address must not pick somebody's history at random. LIMIT 2 is enough to tell: ids
// 7 and 9 give 0, 7 alone gives 7.
base::Result<int64_t> findLinkableAnonymousVolunteerByEmail_DB(int64_t fbID, const std::string& email) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  static const std::string sql = fmt::format("SELECT id {} LIMIT 2", kActiveWithEmail);
  auto rows = (*db)->Query(sql, fbID, normalizeEmail(email));
  if (!rows) return base::Fail(rows.error());
  std::vector<int64_t> ids;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    int64_t id = 0;
    if (auto st = row.Scan(id); !st) return st;
    ids.push_back(id);
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return ids.size() == 1 ? ids.front() : 0;
}

// Runs on the caller's transaction, so the positions move or stay together with the shift history.
// A database without the positions table counts as zero moved positions and the upgrade goes on;
// any other error ends it.
base::Result<int64_t> migratePermanentPositionsIfPresent(const logging::Context& ctx, database::Tx& tx, int64_t anonID,
                                                         int64_t volunteerID) {
  auto r = tx.Exec(
      "UPDATE permanent_shift_positions SET volunteer_id = ?, anonymous_volunteer_id = NULL "
      "WHERE anonymous_volunteer_id = ?",
      volunteerID, anonID);
  if (!r) {
    if (isMissingTableError(&r.error())) {
      logging::Info(ctx, "permanent_shift_positions not present, skipping position migration", "module", kUpgradeModule);
      return 0;
    }
    return base::Fail(r.error().Wrap("migrating permanent positions: "));
  }
  return r->rowsAffected;
}

// The checks before the transaction turn away plain mistakes without taking a lock. They read from
// the read pool and may be overtaken by another upgrade, so the link is checked again on the
// locked row, and that second check decides. Any error return before the commit leaves the move
// uncommitted.
base::Result<UpgradeResult> upgradeAnonymousVolunteer(const logging::Context& ctx, int64_t anonID, int64_t volunteerID,
                                                      int64_t fbID) {
  auto anon = getAnonymousVolunteerByID_DB(anonID, fbID);
  if (!anon) return base::Fail(anon.error());
  if (anon->IsUpgraded()) return base::Fail(std::string(kAlreadyUpgradedMessage));
  auto member = volunteerBelongsToFoodbank_DB(volunteerID, fbID);
  if (!member) return base::Fail(member.error());
  if (!*member) return base::Fail("that volunteer is not a member of this foodbank");

  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  // Hold the record for the whole move: a second upgrade waits here and then finds it linked.
  std::optional<int64_t> linked;
  if (auto st = tx->QueryRow("SELECT linked_volunteer_id FROM anonymous_volunteers WHERE id = ? AND foodbank_id = ? "
                             "FOR UPDATE",
                             anonID, fbID)
                    .Scan(linked);
      !st) {
    return base::Fail(st.error());
  }
  if (linked) return base::Fail(std::string(kAlreadyUpgradedMessage));

  UpgradeResult out{.AnonymousVolunteerID = anonID, .VolunteerID = volunteerID};
  // Duplicates go before the move, as otherwise the profile would end up with two rows for one
  // shift or the update would hit a unique key. With the record on shifts 1, 2 and 3 and the
  // profile on 3, one row is dropped and two are moved. The extra derived table is needed because
  // MySQL refuses a DELETE whose subquery reads the same table directly.
  auto dropped = tx->Exec(
      "DELETE FROM volunteer_shifts WHERE idAnonymousVolunteer = ? AND idshift IN "
      "(SELECT idshift FROM (SELECT idshift FROM volunteer_shifts WHERE idvolunteer = ?) AS existing)",
      anonID, volunteerID);
  if (!dropped) return base::Fail(dropped.error().Wrap("dropping duplicate shift assignments: "));
  out.DuplicateShiftsDropped = dropped->rowsAffected;

  // Clearing idAnonymousVolunteer in the same statement hands each row over whole, so a sign-up
  // does not count for both the record and the profile.
  auto moved = tx->Exec("UPDATE volunteer_shifts SET idvolunteer = ?, idAnonymousVolunteer = NULL "
                        "WHERE idAnonymousVolunteer = ?",
                        volunteerID, anonID);
  if (!moved) return base::Fail(moved.error().Wrap("migrating shift history: "));
  out.ShiftsMigrated = moved->rowsAffected;

  auto positions = migratePermanentPositionsIfPresent(ctx, *tx, anonID, volunteerID);
  if (!positions) return base::Fail(positions.error());
  out.PositionsMigrated = *positions;

  // Linking, deactivating and clearing both tokens happen in one statement, so lookups by the old
  // tokens no longer find the record. The row stays as a trace of who it became.
  auto retired = tx->Exec(
      "UPDATE anonymous_volunteers SET linked_volunteer_id = ?, is_active = 0, consent_token = NULL, "
      "unsubscribe_token = NULL WHERE id = ? AND foodbank_id = ? AND linked_volunteer_id IS NULL",
      volunteerID, anonID, fbID);
  if (!retired) return base::Fail(retired.error().Wrap("retiring anonymous record: "));
  // Exactly one row must change. Anything else returns before the commit, so the moves above are
  // not kept without the link that explains them.
  if (retired->rowsAffected != 1) return base::Fail(std::string(kAlreadyUpgradedMessage));

  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  logging::Info(ctx, "anonymous volunteer upgraded to profile", "module", kUpgradeModule, "anonymous_volunteer_id", anonID,
                "volunteer_id", volunteerID, "foodbank_id", fbID, "shifts_migrated", out.ShiftsMigrated,
                "duplicates_dropped", out.DuplicateShiftsDropped);
  return out;
}

}  // namespace shifts
