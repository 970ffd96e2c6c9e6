// Family import jobs: the staged file into households and members of the food bank.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "AWSHelpers/s3_helper.h"
#include "accounts/records/permissions.h"
#include "auditLog/audit_log.h"
#include "base/clock.h"
#include "base/local_time.h"
#include "base/quote.h"
#include "core/relay.h"
#include "core/server_sent_events.h"
#include "database/database.h"
#include "families/family.h"
#include "families/points.h"
#include "householdOperations/familyDuplicates.h"
#include "imports/import_reading.h"
#include "imports/imports.h"
#include "observability/logging/logging.h"
#include "tags/family_tags.h"

namespace imports {

namespace {

// Lookups read the main pool: a later row of the same file must find what an earlier one wrote.
base::Result<database::DB*> lookupDB() { return database::GetDB(/*readOnly=*/false); }

// Returns the first matching id, or 0 when no row matches, so callers can tell "not there" from a
// failed query, which comes back as an error.
base::Result<int64_t> findID(std::string_view sql, const database::Args& args) {
  auto db = lookupDB();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  int64_t id = 0;
  if (rows->Next()) {
    if (auto st = static_cast<database::rowScanner&>(*rows).Scan(id); !st) return base::Fail(st.error());
  }
  return id;
}

std::optional<std::string> orNone(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }

bool mapped(const ColumnMapping& m, std::string_view target) { return mappedSource(m, target) != nullptr; }

// An unmapped, empty or unreadable count becomes 0: "3" gives 3, while "3.5" and "three" give 0.
int64_t countOf(const ColumnMapping& m, std::string_view target, const std::string& value) {
  if (!mapped(m, target)) return 0;
  return parseWholeNumber(value).value_or(0);
}

// The new values for a household that already exists. An empty optional leaves its column as it
// is, except for ExternalID: there UpdateExternalID decides, so that empty can itself be the value
// to write.
struct importFamilyUpdate {
  std::string LastName;
  std::optional<double> MonthlyPoints;
  std::optional<std::string> Address;
  std::optional<int64_t> Children, Infants, Adults;
  std::optional<std::string> OtherInfo;
  std::optional<std::string> ExternalID;
  bool UpdateExternalID = false;
};

// Neither family lookup matches a deleted household, so a file that names one creates a new
// household.
constexpr std::string_view kFindFamilyByExternalID =
    "SELECT id FROM family WHERE fbID = ? AND external_id = ? AND deleted_at IS NULL LIMIT 1";
// lastNameLower is LOWER(LastName), kept by the database and indexed with the food bank.
constexpr std::string_view kFindFamilyByLastName =
    "SELECT id FROM family WHERE fbID = ? AND lastNameLower = LOWER(?) AND deleted_at IS NULL LIMIT 1";

// A unit with an external id is looked up by that id alone, with no fallback to the last name.
// This follows the keys of groupIntoFamilyUnits, where the name counts only for rows without an
// id. A result of 0 means the household has to be created.
base::Result<int64_t> findExistingFamilyForImport(int64_t fbID, const familyUnit& unit) {
  if (unit.ExternalID) return findID(kFindFamilyByExternalID, database::makeArgs(fbID, *unit.ExternalID));
  return findID(kFindFamilyByLastName, database::makeArgs(fbID, unit.LastName));
}

// A new household is written with its duplicate-matching keys, computed from the values written,
// as are its members: no refresh has anything left to do for it.
constexpr std::string_view kCreateFamilyForImport =
    "INSERT INTO family (fbID, LastName, PointsAvailable, MonthlyPoints, Address, Children, Infants, Adults, "
    "OtherInfo, external_id, lastPointRefresh, refreshDay, onlineOrdersEnabled, lastNameNormalized, "
    "lastNameSoundex, addressNormalized) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?, ?)";

base::Result<int64_t> createFamilyForImport(int64_t fbID, const familyUnit& unit, const ColumnMapping& m,
                                            const std::optional<families::MonthlyPointSetting>& tmpl) {
  // Household values are taken from the first member row; differing counts, quotas or addresses on
  // later rows of the unit have no effect.
  const RawMemberRow& first = unit.Members.front();
  const int64_t children = countOf(m, "children", first.Children);
  const int64_t infants = countOf(m, "infants", first.Infants);
  const int64_t adults = countOf(m, "adults", first.Adults);
  double quota = 0;
  if (tmpl) {
    // With Base 100, AdultsInBase 1, Adult 20, Child 10 and Infant 5, a household of 3 adults, 2
    // children and 1 infant gets 100 + 2*20 + 2*10 + 1*5 = 165. The max keeps a household with
    // fewer adults than the base covers from losing points. A template wins over a mapped
    // point_quota column.
    quota = tmpl->Base + static_cast<double>(std::max<int64_t>(0, adults - tmpl->AdultsInBase)) * tmpl->Adult +
            static_cast<double>(children) * tmpl->Child + static_cast<double>(infants) * tmpl->Infant;
  } else if (mapped(m, "point_quota")) {
    quota = parseDecimal(first.PointQuota).value_or(0);
  }
  const std::string address = mapped(m, "address") ? first.Address : "";
  const std::string other = mapped(m, "other_info") ? first.OtherInfo : "";
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  // The keys must come from the same last name and address that the insert binds, or later
  // duplicate matching would compare against other values than those stored.
  const auto keys = householdOperations::normalizeFamilyKeys(unit.LastName, address);
  // quota is bound twice, so a new household starts with its available points equal to its monthly
  // points.
  auto r = (*db)->Exec(kCreateFamilyForImport, fbID, unit.LastName, quota, quota, address, children, infants, adults,
                       other, unit.ExternalID, base::NowUnix(), keys.lastNameNormalized, keys.lastNameSoundex,
                       keys.addressNormalized);
  if (!r) return base::Fail(r.error());
  return r->lastInsertId;
}

// Takes over only what the file maps, again from the first member row. PointsAvailable has no
// field here, so an update can change the monthly quota but not the current balance.
importFamilyUpdate buildFamilyUpdate(const familyUnit& unit, const ColumnMapping& m) {
  const RawMemberRow& first = unit.Members.front();
  importFamilyUpdate u;
  u.LastName = unit.LastName;
  // An unreadable quota leaves the optional empty and the stored quota untouched, whereas an
  // unreadable count below is written as 0.
  if (mapped(m, "point_quota")) u.MonthlyPoints = parseDecimal(first.PointQuota);
  if (mapped(m, "address")) u.Address = first.Address;
  if (mapped(m, "other_info")) u.OtherInfo = first.OtherInfo;
  if (mapped(m, "children")) u.Children = parseWholeNumber(first.Children).value_or(0);
  if (mapped(m, "infants")) u.Infants = parseWholeNumber(first.Infants).value_or(0);
  if (mapped(m, "adults")) u.Adults = parseWholeNumber(first.Adults).value_or(0);
  if (mapped(m, "family_external_id")) {
    // The flag follows the mapping and not the value, so a unit without an external id has its
    // empty value written too.
    u.UpdateExternalID = true;
    u.ExternalID = unit.ExternalID;
  }
  return u;
}

// LastName opens the statement, so the SET list has an entry even when the file maps no other
// household column.
base::Status updateFamilyForImport_DB(int64_t familyID, const importFamilyUpdate& u) {
  // The SET list holds only the columns the file maps.
  setList set("UPDATE family SET LastName = ?", database::makeArgs(u.LastName));
  set.add("MonthlyPoints", u.MonthlyPoints);
  set.add("Address", u.Address);
  set.add("Children", u.Children);
  set.add("Infants", u.Infants);
  set.add("Adults", u.Adults);
  set.add("OtherInfo", u.OtherInfo);
  if (u.UpdateExternalID) set.set("external_id", u.ExternalID);
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  if (auto r = (*db)->Exec(set.sql(), set.args(familyID)); !r) return base::Fail(r.error());
  return {};
}

// Both member lookups stay within one household. The same external id in another household is
// therefore not matched here, but can come up later as a duplicate warning.
constexpr std::string_view kFindMemberByExternalID =
    "SELECT id FROM members WHERE FamilyID = ? AND external_id = ? AND deleted_at IS NULL LIMIT 1";
constexpr std::string_view kFindMemberByFirstName =
    "SELECT id FROM members WHERE FamilyID = ? AND LOWER(FirstName) = LOWER(?) AND deleted_at IS NULL LIMIT 1";
constexpr std::string_view kCreateMemberForImport =
    "INSERT INTO members (FamilyID, FirstName, emailAlerts, email, external_id, last_name_override, "
    "firstNameNormalized) VALUES (?, ?, 0, '', ?, ?, ?)";
// The normalized first name is not set here; household() syncs those columns once all members of
// an existing household are written.
constexpr std::string_view kUpdateMemberForImport =
    "UPDATE members SET FirstName = ?, external_id = ?, last_name_override = ? WHERE id = ?";

// The member of one row written: found in a household that existed and overwritten, else
// inserted; its id.
base::Result<int64_t> writeImportMember(int64_t familyID, bool existed, const std::string& familyLastName,
                                        const RawMemberRow& row) {
  // Checked before any read or write, so a row without a first name becomes an error row and
  // leaves no member behind.
  if (row.FirstName.empty()) return base::Fail("missing first_name");
  const std::optional<std::string> extID = orNone(row.MemberExternalID);
  const std::optional<std::string> override = families::normalizeLastNameOverride(orNone(row.LastName), familyLastName);
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  int64_t memberID = 0;
  // In a household created by this run each row becomes an insert, so two rows with the same first
  // name give two members. In one that existed, the second such row without an external id finds
  // the member the first one wrote, and overwrites it.
  if (existed) {
    auto found = extID ? findID(kFindMemberByExternalID, database::makeArgs(familyID, *extID))
                       : findID(kFindMemberByFirstName, database::makeArgs(familyID, row.FirstName));
    if (!found) return base::Fail(found.error());
    memberID = *found;
  }
  // 0 is both the starting value and findID's answer for no match, so a new household and an
  // unknown member both go on to the insert.
  if (memberID != 0) {
    if (auto r = (*db)->Exec(kUpdateMemberForImport, row.FirstName, extID, override, memberID); !r) {
      return base::Fail(r.error());
    }
    return memberID;
  }
  auto r = (*db)->Exec(kCreateMemberForImport, familyID, row.FirstName, extID, override,
                       householdOperations::stripToLetters(row.FirstName));
  if (!r) return base::Fail(r.error());
  return r->lastInsertId;
}

std::string duplicateWarning(const std::string& extID) {
  return fmt::format("member_external_id {} is a duplicate within this foodbank", base::Quoted(extID));
}

// The member of one row; the warning text when it succeeded with one.
base::Result<std::string> processImportMember(int64_t fbID, int64_t familyID, bool existed,
                                              const std::string& familyLastName, const RawMemberRow& row) {
  auto memberID = writeImportMember(familyID, existed, familyLastName, row);
  if (!memberID) return base::Fail(memberID.error());
  if (!row.MemberExternalID.empty()) {
    // The member has to be written first, because the check takes its id in order to leave that
    // member out.
    auto dup = families::checkMemberExternalIDDuplicate_DB(fbID, row.MemberExternalID, *memberID);
    // A failed check counts as no duplicate: the member is already written, and the row stays a
    // success.
    if (dup && *dup) return duplicateWarning(row.MemberExternalID);
  }
  return std::string();
}

// A household created by the run gets only inserts, so its members' duplicate checks can wait for
// its last insert and go in one statement, as long as each leaves out, besides its own member, the
// ones inserted after it, which its check made in turn would not have seen. Up to this many checks;
// a larger household checks member by member.
constexpr size_t kChecksInOneStatement = 16;

// Which of the written members (ids in row order, 0 for a row not written) carry an external id
// that another live member of the food bank carries, each counted as its own check counts; none
// when the read fails, as a failed check gives no warning. The counts come back as one text, in the
// order of the checked rows.
std::vector<bool> newHouseholdDuplicates(int64_t fbID, const std::vector<RawMemberRow>& rows,
                                         const std::vector<int64_t>& ids) {
  // Stays all false and is what each early return hands back.
  std::vector<bool> dup(rows.size(), false);
  std::vector<size_t> checked;
  std::string counts, among;
  // Two lists, because the placeholders of the counts stand before those of the WHERE clause in
  // the finished text, while one loop gathers both. whereArgs begins with the food bank, for
  // f.fbID = ?.
  database::Args args, whereArgs{fbID};
  for (size_t k = 0; k < rows.size(); ++k) {
    if (ids[k] == 0 || rows[k].MemberExternalID.empty()) continue;
    checked.push_back(k);
    // The first placeholder is the row's own id. With ids 11, 0, 13, 14 and external ids on the
    // first and third rows, the first check leaves out 11, 13 and 14, and the third leaves out 13
    // and 14, so it can still count 11.
    std::string excluded = "?";
    const database::Args exact = database::exactArg(rows[k].MemberExternalID);
    // Arguments must be added in the order of their placeholders: those of the exact comparison,
    // then the own id, then the later ids.
    args.insert(args.end(), exact.begin(), exact.end());
    args.emplace_back(ids[k]);
    for (size_t j = k + 1; j < rows.size(); ++j) {
      if (ids[j] == 0) continue;
      excluded += ", ?";
      args.emplace_back(ids[j]);
    }
    // A CASE without ELSE gives NULL, which COUNT passes over, so only the matching members are
    // counted. The leading comma carries on the argument list of CONCAT_WS after its separator.
    counts += fmt::format(", COUNT(CASE WHEN {} AND m.id NOT IN ({}) THEN 1 END)",
                          database::exactEquals("m.external_id"), excluded);
    among += among.empty() ? "?" : ", ?";
    whereArgs.emplace_back(rows[k].MemberExternalID);
  }
  if (checked.empty()) return dup;
  // Joining the counts into one text lets a single Scan read however many there are. Aggregates
  // without GROUP BY give a row even when no member matches, so two checks without a hit come back
  // as "0,0".
  const std::string sql = fmt::format(
      "SELECT CONCAT_WS(','{}) FROM members m JOIN family f ON f.id = m.FamilyID WHERE f.fbID = ? AND "
      "m.external_id IN ({}) AND m.deleted_at IS NULL AND f.deleted_at IS NULL",
      counts, among);
  args.insert(args.end(), whereArgs.begin(), whereArgs.end());
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return dup;
  std::string text;
  if (!(*db)->QueryRow(sql, args).Scan(text)) return dup;
  // Filled apart from dup, so that a count that cannot be read further along returns no warnings
  // at all instead of some of them.
  std::vector<bool> seen(rows.size(), false);
  std::string_view rest = text;
  for (size_t k : checked) {
    // "2,0,1" yields "2" and leaves "0,1". At the last count find returns npos, so substr takes
    // all that is left, and the min keeps remove_prefix from going past the end.
    const std::string_view n = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), n.size() + 1));
    const auto count = parseWholeNumber(n);
    if (!count) return dup;
    seen[k] = *count > 0;
  }
  return seen;
}

// The active template of the current month; none (the file's quota, as without templates) when it
// cannot be read or the month has no active one.
std::optional<families::MonthlyPointSetting> monthTemplate(const ImportJob& job) {
  auto uses = families::DoesFBUseMonthlyPoints(job.FoodbankID);
  if (!uses) {
    logging::Error(logging::Context::Background(), "processFamilyImport: error checking auto-points setting", "job_id", job.ID, "error",
                   uses.error());
    return std::nullopt;
  }
  if (!*uses) return std::nullopt;
  // The server's calendar month.
  const int month = base::LocalTm(base::NowUnix()).tm_mon;
  // tm_mon counts from 0, so in March the settings are asked for with month 2.
  auto s = families::GetMonthlyPointSettings(job.FoodbankID, month);
  if (!s) {
    // A month without settings is an ordinary case and is not logged; a failed read is. Both lead
    // to the file's quota.
    if (s.error() == database::ErrNoRows) return std::nullopt;
    logging::Error(logging::Context::Background(), "processFamilyImport: error loading point settings for month", "job_id", job.ID, "error",
                   s.error());
    return std::nullopt;
  }
  return *s;
}

// The running state of one import: household() is called for each unit, and outcome() keeps the
// counters and the rows to store later. job and mapping are references and must outlive the run.
struct familyRun {
  const ImportJob& job;
  const ColumnMapping& mapping;
  // Must be set before the first household, since the progress events carry it.
  int64_t total = 0;
  // created and updated count households; the other counters count member rows, with done as the
  // sum of processed, skipped and errors.
  int64_t created = 0, updated = 0, processed = 0, skipped = 0, errors = 0, done = 0;
  // Holds errors, skipped rows and successes with a warning; plain successes are only counted.
  std::vector<pendingJobRow> rows;
  std::vector<int64_t> touched;

  // Must be called once for each member row, or done would drift from total. With record false the
  // row is counted but not stored.
  void outcome(const RawMemberRow& r, std::string_view status, std::string reason, bool record = true) {
    if (status == "error") ++errors;
    if (status == "skipped") ++skipped;
    if (status == "success") ++processed;
    if (record) rows.push_back({r.RowNumber, std::string(status), std::move(reason), r.RawData});
    // The current row is counted before the test: with a step of 50, events go out after rows 50,
    // 100 and so on, and a file of 30 rows sends none.
    if (++done % kProgressEvery == 0) {
      emitImportSSE(job.FoodbankID, static_cast<int>(accounts::PERMISSION_IMPORT_FAMILIES), "ImportProgress",
                    {{"type", "import_progress"}, {"job_id", job.ID}, {"processed", done}, {"total", total}});
    }
  }
  // Used when a household is settled as a whole. Each of its rows is still counted and stored, so
  // the totals stay in member rows.
  void allRows(const familyUnit& u, std::string_view status, const std::string& reason) {
    for (const auto& r : u.Members) outcome(r, status, reason);
  }

  // Counts the duplicate checks the household may need, including those of rows whose write later
  // fails.
  static size_t checkedRows(const familyUnit& u) {
    return static_cast<size_t>(
        std::ranges::count_if(u.Members, [](const RawMemberRow& r) { return !r.MemberExternalID.empty(); }));
  }

  // The members of a household this run created: all inserted, then their checks in one read.
  void newHouseholdMembers(const familyUnit& u, int64_t familyID) {
    // ids and failed run parallel to u.Members. A row that could not be written keeps id 0, which
    // newHouseholdDuplicates passes over.
    std::vector<int64_t> ids(u.Members.size(), 0);
    std::vector<std::optional<base::Error>> failed(u.Members.size());
    for (size_t i = 0; i < u.Members.size(); ++i) {
      auto id = writeImportMember(familyID, false, u.LastName, u.Members[i]);
      if (id) {
        ids[i] = *id;
      } else {
        failed[i] = id.error();
      }
    }
    // Has to wait for the whole insert loop, because each check needs the ids of the members
    // inserted after its own.
    const std::vector<bool> dup = newHouseholdDuplicates(job.FoodbankID, u.Members, ids);
    // Outcomes are given in a second pass, since whether a row carries a warning is known only
    // now. Going through the members in order keeps the stored rows in file order within the
    // household.
    for (size_t i = 0; i < u.Members.size(); ++i) {
      const RawMemberRow& r = u.Members[i];
      if (failed[i]) {
        outcome(r, "error", failed[i]->message);
      } else if (dup[i]) {
        outcome(r, "success", duplicateWarning(r.MemberExternalID));
      } else {
        outcome(r, "success", "", false);
      }
    }
  }

  void household(const familyUnit& u, const std::optional<families::MonthlyPointSetting>& tmpl) {
    // Such a unit has nothing to be matched by. trimSpace also catches a name made only of blanks,
    // which the grouping accepts as a key.
    if (!u.ExternalID && trimSpace(u.LastName).empty()) return allRows(u, "error", "missing last_name and family_external_id");
    auto found = findExistingFamilyForImport(job.FoodbankID, u);
    if (!found) return allRows(u, "error", "error looking up family: " + found.error().message);
    int64_t familyID = *found;
    // Fixed before familyID can take the id of a new household; the choice of path and the sync
    // below depend on it.
    const bool existed = familyID != 0;
    // Returns before any write, so neither the household nor its members change. The mode matters
    // only for households that exist: new ones are created in "skip" mode too.
    if (existed && job.Mode == "skip") return allRows(u, "skipped", "family already exists");
    if (!existed) {
      auto id = createFamilyForImport(job.FoodbankID, u, mapping, tmpl);
      if (!id) {
        logging::Error(logging::Context::Background(), "processFamilyImport: error creating family", "job_id", job.ID, "error", id.error());
        // Without a household id the members have nothing to belong to, so all their rows become
        // errors.
        return allRows(u, "error", "error creating family: " + id.error().message);
      }
      familyID = *id;
      ++created;
    } else if (auto st = updateFamilyForImport_DB(familyID, buildFamilyUpdate(u, mapping)); !st) {
      // The run carries on with the members after a failed household update; the household is just
      // not counted as updated.
      logging::Error(logging::Context::Background(), "processFamilyImport: error updating family", "job_id", job.ID, "family_id", familyID,
                     "error", st.error());
    } else {
      ++updated;
    }
    // A new household with 17 rows that carry external ids goes row by row, as does any household
    // that existed, where a row may overwrite a member instead of inserting one.
    if (!existed && checkedRows(u) <= kChecksInOneStatement) {
      newHouseholdMembers(u, familyID);
    } else {
      for (const auto& r : u.Members) {
        auto warning = processImportMember(job.FoodbankID, familyID, existed, u.LastName, r);
        if (!warning) {
          outcome(r, "error", warning.error().message);
        } else {
          // An empty warning means a plain success, which is counted but not stored.
          outcome(r, "success", *warning, !warning->empty());
        }
      }
    }
    // A household created above was written with its keys and its members with theirs; one that
    // existed has members this run did not write.
    if (!existed) {
      touched.push_back(familyID);
    } else if (auto st = householdOperations::syncNormalizedColumnsForFamilyInOwnTx(familyID); !st) {
      // The household stays out of touched, so the notification at the end of the run leaves it
      // out; its rows keep the outcomes they were given.
      logging::Error(logging::Context::Background(), "processFamilyImport: error syncing duplicate-matching columns", "job_id", job.ID,
                     "family_id", familyID, "error", st.error());
    } else {
      touched.push_back(familyID);
    }
  }
};

}  // namespace

// The whole text must be a number: "12" and "+12" give 12, "-4" gives -4, while "", "12 ", "1.5"
// and values beyond int64_t give none. from_chars does not take a leading plus, so it is removed
// first.
std::optional<int64_t> parseWholeNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Follows the same whole-text rule as parseWholeNumber, so "2.5" gives 2.5 and "2,5" gives none.
// from_chars also reads "inf" and "nan"; the isfinite test turns them away before they can become
// a quota.
std::optional<double> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The event goes out even when the status could not be stored, so listeners still learn that the
// job failed.
void failImportJob(const ImportJob& job, int permission, std::string_view who) {
  if (auto st = markImportJobFailed_DB(job.ID); !st) {
    logging::Error(logging::Context::Background(), fmt::format("{}: error marking job failed", who), "job_id", job.ID,
                   "error", st.error());
  }
  emitImportSSE(job.FoodbankID, permission, "ImportFailed", {{"type", "import_failed"}, {"job_id", job.ID}});
}

// Returns the bytes of the staged file. When it returns none it has already marked the job failed
// and sent the event, so the caller should just return.
std::optional<std::string> takeStagedFile(const ImportJob& job, int permission, std::string_view who) {
  const auto& ctx = logging::Context::Background();
  if (!job.S3FileKey) {
    logging::Error(ctx, fmt::format("{}: missing S3 file key", who), "job_id", job.ID);
    failImportJob(job, permission, who);
    return std::nullopt;
  }
  auto data = AWSHelpers::DownloadFileFromS3WithBucket(*job.S3FileKey, AWSHelpers::ApplicationBucket());
  if (!data) {
    logging::Error(ctx, fmt::format("{}: S3 download error", who), "job_id", job.ID, "error", data.error());
    failImportJob(job, permission, who);
    return std::nullopt;
  }
  // Done only after the download has succeeded. From here the run works from the copy in memory,
  // and a later run would no longer find the file under this key. A failed delete is logged and
  // does not stop the import.
  if (auto st = AWSHelpers::DeleteFileFromS3(*job.S3FileKey); !st) {
    logging::Error(ctx, fmt::format("{}: could not delete S3 staging file", who), "job_id", job.ID, "error",
                   st.error());
  }
  return std::move(*data);
}

void emitImportSSE(int64_t fbID, int permission, std::string_view eventName, const nlohmann::json& payload) {
  std::string text;
  // dump throws when a string is not valid UTF-8. The event is then dropped, so that a
  // notification cannot end the import.
  try {
    text = payload.dump();
  } catch (const std::exception&) {
    return;
  }
  core::ServerSentEventsServer().SendMessage(fbID, permission, core::FBNotification{std::string(eventName), text},
                                             false);
}

// Returns nothing: the result shows in the job's row, its stored row outcomes and the events.
// Completion is announced last, after the job has been finalized, so a client that reads the job
// on that event can find it complete.
void processFamilyImport(const ColumnMapping& mapping, const ImportJob& job) {
  const int64_t startMs = base::NowUnixMilli();
  const int permission = static_cast<int>(accounts::PERMISSION_IMPORT_FAMILIES);
  logging::Info(logging::Context::Background(), "processFamilyImport: started", "job_id", job.ID, "foodbank_id", job.FoodbankID, "mode",
                job.Mode);
  try {
    auto data = takeStagedFile(job, permission, "processFamilyImport");
    if (!data) return;
    // The upload's reading decides the reader, so a JSON file sent as such is read as JSON here too.
    auto parsed = job.DetectedKind == kKindJSON && !data->empty() ? parseFamilyImportJSON(*data, mapping)
                                                                  : parseFamilyImportFile(*data, mapping);
    // An empty file ends here as well: whatever its detected kind, it goes to
    // parseFamilyImportFile, which answers "empty file".
    if (!parsed) {
      logging::Error(logging::Context::Background(), "processFamilyImport: file parse error", "job_id", job.ID, "error", parsed.error());
      return failImportJob(job, permission, "processFamilyImport");
    }
    // Read once, so the households created in one run share the same point rules even if the month
    // changes meanwhile.
    const auto tmpl = monthTemplate(job);
    const auto units = groupIntoFamilyUnits(*parsed);
    familyRun run{job, mapping};
    run.total = static_cast<int64_t>(parsed->size());
    // No transaction spans the units: households written earlier stay when a later one fails.
    // Working in order also lets a unit find a household that an earlier unit created.
    for (const auto& u : units) run.household(u, tmpl);

    tags::notifyFamilyChangedAsync(job.FoodbankID, run.touched);
    // Taken before the row outcomes are stored, so the recorded time covers download, parsing and
    // households but not the steps below.
    const int64_t elapsed = base::NowUnixMilli() - startMs;
    // The totals live in run and not in these rows, so the job can be finalized with the right
    // counts even when storing them fails.
    if (auto st = batchInsertImportJobRows_DB(job.ID, run.rows); !st) {
      logging::Error(logging::Context::Background(), "processFamilyImport: error inserting job rows", "job_id", job.ID, "error", st.error());
    }
    if (auto st = finalizeImportJob_DB(job.ID, run.processed, run.skipped, run.errors, elapsed); !st) {
      logging::Error(logging::Context::Background(), "processFamilyImport: error finalizing job", "job_id", job.ID, "error", st.error());
    }
    const std::string message = fmt::format(
        "Family import job {} (mode {}) in foodbank {}: {} families created, {} updated; {} member rows processed, {} "
        "skipped, {} errors",
        job.ID, job.Mode, job.FoodbankID, run.created, run.updated, run.processed, run.skipped, run.errors);
    if (auto st = auditLog::RecordActionWithRefs(message, "CREATE", job.CreatedBy, job.FoodbankID, "", nullptr, {}); !st) {
      logging::Error(logging::Context::Background(), "processFamilyImport: error recording audit log", "job_id", job.ID, "error", st.error());
    }
    emitImportSSE(job.FoodbankID, permission, "ImportComplete",
                  {{"type", "import_complete"},
                   {"job_id", job.ID},
                   {"summary", {{"processed", run.processed}, {"skipped", run.skipped}, {"errors", run.errors}}}});
  } catch (const std::exception& e) {
    // Catches what any step above throws and ends the job as failed; households already written
    // remain.
    logging::Error(logging::Context::Background(), "processFamilyImport: panic recovered", "job_id", job.ID, "panic", std::string(e.what()));
    failImportJob(job, permission, "processFamilyImport");
  }
}

}  // namespace imports
