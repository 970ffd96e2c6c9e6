// Members: name resolution, age on a day, the date-of-birth check of a save, and the `members` reads
// and soft deletion.
#include <chrono>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/time_slice.h"
#include "database/database.h"
#include "database/rows.h"
#include "families/dates.h"
#include "families/family_rows.h"
#include "families/family.h"

namespace families {
namespace {

// Resolves member names, works out ages, checks dates of birth and reads or soft-deletes `members`
// rows. Reads that return members go through readMembers, which decodes each row with scanMember,
// so their queries select the one shared column list. Deletion only stamps deleted_at, and the
// queries differ in whether they filter on it. The two writes run on the caller's transaction and
// leave the commit to it.
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Decodes UTF-8 into code points; a bad byte stands for itself.
std::u32string codePoints(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length; a stray continuation byte or another unknown lead counts as
    // one. For C3 A9 the length is 2, and (0x03 << 6) | 0x29 gives 0xE9.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the string is taken byte by byte, which keeps the loop
    // below from reading past the end.
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Simple case folding over the alphabets household names are written in (Latin, Greek, Cyrillic).
char32_t fold(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Latin Extended-A pairs upper/lower on even/odd code points (shifted by one in 0x139-0x148 and
    // 0x179-0x17E).
    const bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // Here the capital is the odd one: 0x139 becomes 0x13A, and 0x13A stays, so both meet at the
    // same value.
    if (shifted) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  // Final sigma joins the ordinary one. The capital 0x3A3 also lands on 0x3C3 by the line above,
  // so all three forms compare equal.
  if (c == 0x3C2) return 0x3C3;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  // This block lies 80 below its small letters: 0x401 becomes 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Folding maps one code point to one, so texts of different length in code points cannot match. An
// accented letter written as one code point therefore differs from the same letter written with a
// combining accent.
bool equalFold(const std::string& a, const std::string& b) {
  const auto x = codePoints(a), y = codePoints(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (fold(x[i]) != fold(y[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> normalizeLastNameOverride(const std::optional<std::string>& override,
                                                     const std::string& lastName) {
  if (!override) return std::nullopt;
  std::string t = trimmed(*override);
  // An override that is blank or merely repeats the last name is no override: " SMITH " against
  // "Smith" gives nullopt. Any other text is kept trimmed, in its own case.
  if (t.empty() || equalFold(t, trimmed(lastName))) return std::nullopt;
  return t;
}

Age AgeAsOf(const Member& m, std::chrono::sys_seconds moment, const date::time_zone* zone) {
  if (!m.DateOfBirth) return {};
  auto birth = parseYMD(*m.DateOfBirth);
  if (!birth) return {};
  // Today is the calendar day in the given zone, so one moment can give different ages in two
  // zones around a birthday.
  const auto today = localDate(moment, zone);
  int64_t age = static_cast<int>(today.year()) - static_cast<int>(birth->year());
  // The year difference is one too high until the birthday comes: born 2010-06-15, the age on
  // 2024-06-14 is 13 and a day later 14. Someone born on 29 February turns a year older on 1 March
  // in a common year.
  if (birth->month() > today.month() || (birth->month() == today.month() && birth->day() > today.day())) --age;
  return Age{age, true};
}

// A malformed or future date ends the check at the first such member, while missing dates are
// gathered so that one message names them all. Missing dates are therefore reported only when
// every date given is acceptable.
DOBCheck validateMembersDOB(const std::vector<Member>& members, bool required, std::chrono::sys_seconds now,
                            const date::time_zone* zone) {
  std::vector<std::string> missing;
  for (const auto& m : members) {
    if (m.DateOfBirth) {
      auto birth = parseYMD(*m.DateOfBirth);
      if (!birth) {
        return {fmt::format("Invalid date of birth for member {}: must be in YYYY-MM-DD format", m.FirstName), false};
      }
      // The birth date counts from its midnight in the zone, so a child born today passes and
      // tomorrow's date does not.
      if (midnightIn(*birth, zone) > now) {
        return {fmt::format("Date of birth for member {} cannot be in the future", m.FirstName), false};
      }
    } else if (required) {
      missing.push_back(m.FirstName);
    }
  }
  if (!missing.empty()) {
    return {fmt::format("Date of birth is required but missing for member(s): {}", fmt::join(missing, ", ")), false};
  }
  return {};
}

// Reads by position, so the order here must match kMemberColumnList. NULL dates leave the fields
// of m untouched, which is why readMembers hands in a fresh Member for each row.
base::Status scanMember(database::rowScanner& row, Member& m) {
  int64_t emailAlerts = 0;
  std::optional<database::TimePoint> dateOfBirth, deletedAt;
  if (auto st = row.Scan(m.ID, m.FirstName, m.LastNameOverride, m.FamilyID, emailAlerts, m.Email, m.ExternalID,
                         dateOfBirth, deletedAt);
      !st) {
    return st;
  }
  m.EmailAlerts = emailAlerts > 0;
  // A birth date is kept as a plain day, while the deletion time below is a moment in UTC.
  if (dateOfBirth) m.DateOfBirth = dateText(*dateOfBirth);
  if (deletedAt) m.DeletedAt = rfc3339UTC(*deletedAt);
  return {};
}

namespace {

constexpr std::string_view kMemberColumns = kMemberColumnList;

base::Result<std::vector<Member>> readMembers(std::string_view sql, const database::Args& args) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<Member> {
    Member m;
    if (auto st = scanMember(row, m); !st) return base::Fail(st.error());
    return m;
  });
}

const std::string kSelectMemberByID = fmt::format("SELECT {} FROM members m WHERE m.id = ?", kMemberColumns);
const std::string kSelectLiveMemberByID =
    fmt::format("SELECT {} FROM members m WHERE m.id = ? AND m.deleted_at IS NULL", kMemberColumns);

}  // namespace

// A deleted member asked for without includeDeleted gives the same ErrNoRows as an id that never
// existed.
base::Result<Member> getMemberByID_DB(int64_t memberID, bool includeDeleted) {
  auto got = readMembers(includeDeleted ? kSelectMemberByID : kSelectLiveMemberByID, database::makeArgs(memberID));
  if (!got) return base::Fail(got.error());
  if (got->empty()) return base::Fail(database::ErrNoRows);
  return std::move(got->front());
}

// A member has no food bank column here; it is reached through the family. Whether the family
// itself is deleted plays no part in this check.
constexpr std::string_view kCountMemberInFB =
    "SELECT COUNT(*) FROM members m JOIN family f ON f.id = m.FamilyID WHERE m.id = ? AND f.fbID = ?";
constexpr std::string_view kCountLiveMemberInFB =
    "SELECT COUNT(*) FROM members m JOIN family f ON f.id = m.FamilyID WHERE m.id = ? AND f.fbID = ? "
    "AND m.deleted_at IS NULL";

base::Result<bool> verifyMemberBelongsToFB_DB(int64_t memberID, int64_t fbID, bool includeDeleted) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(includeDeleted ? kCountMemberInFB : kCountLiveMemberInFB, memberID, fbID).Scan(n);
      !st) {
    return base::Fail(st.error());
  }
  return n > 0;
}

// Live means that both the member and the family are undeleted. Rows are grouped by family, with
// no set order inside one.
const std::string kSelectLiveMembersOfFB = fmt::format(
    "SELECT {} FROM members m JOIN family f ON f.id = m.FamilyID WHERE f.fbID = ? AND f.deleted_at IS NULL "
    "AND m.deleted_at IS NULL ORDER BY m.FamilyID",
    kMemberColumns);
const std::string kSelectAllMembersOfFB = fmt::format(
    "SELECT {} FROM members m JOIN family f ON f.id = m.FamilyID WHERE f.fbID = ? ORDER BY m.FamilyID",
    kMemberColumns);

base::Result<std::vector<Member>> getAllMembersForFoodbank(int64_t fbID, bool showDeleted) {
  return readMembers(showDeleted ? kSelectAllMembersOfFB : kSelectLiveMembersOfFB, database::makeArgs(fbID));
}

// Families without live members have no entry in the map, so a lookup must allow for a missing
// key.
base::Result<std::map<int64_t, std::vector<Member>>> getMembersForFamiliesInFB_DB(int64_t fbID) {
  auto members = readMembers(kSelectLiveMembersOfFB, database::makeArgs(fbID));
  if (!members) return base::Fail(members.error());
  std::map<int64_t, std::vector<Member>> out;
  base::fiber::TimeSlice slice;  // a whole food bank's members
  for (auto& m : *members) {
    out[m.FamilyID].push_back(std::move(m));
    slice.Step();
  }
  return out;
}

// The deleted_at IS NULL condition keeps the first deletion time when a member is deleted again.
// That repeat, like an unknown id, changes no row and still succeeds.
base::Status softDeleteMember_DB(database::Tx& tx, int64_t memberID, std::chrono::sys_seconds when) {
  auto r = tx.Exec("UPDATE members SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL", when, memberID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Restoring a live member or an unknown id succeeds as well, since the number of rows is not
// examined.
base::Status restoreMember_DB(database::Tx& tx, int64_t memberID) {
  auto r = tx.Exec("UPDATE members SET deleted_at = NULL WHERE id = ?", memberID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Latest deletions come first, and the id breaks ties between members deleted at the same time.
// Members of deleted families are included.
const std::string kSelectDeletedMembersOfFB = fmt::format(
    "SELECT {} FROM members m JOIN family f ON f.id = m.FamilyID WHERE f.fbID = ? AND m.deleted_at IS NOT NULL "
    "ORDER BY m.deleted_at DESC, m.id DESC",
    kMemberColumns);

base::Result<std::vector<Member>> getDeletedMembersForFoodbank_DB(int64_t fbID) {
  return readMembers(kSelectDeletedMembersOfFB, database::makeArgs(fbID));
}

base::Status Member::LoadFamily() {
  auto f = getFamilyByID_DB(FamilyID);
  if (!f) return base::Fail(f.error());
  // The type is qualified because inside the class the plain name Family means the field. A failed
  // read returns before this, leaving the earlier pointer in place.
  Family = std::make_shared<families::Family>(std::move(*f));
  return {};
}

constexpr std::string_view kSelectRequireMemberDOB = "SELECT require_member_dob FROM foodbank WHERE id = ?";

// An unknown food bank is an error from Scan, not a false, so callers can tell it from one that
// does not require the date.
base::Result<bool> getRequireMemberDOBForFB_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  bool required = false;
  if (auto st = (*db)->QueryRow(kSelectRequireMemberDOB, fbID).Scan(required); !st) return base::Fail(st.error());
  return required;
}

}  // namespace families
