// Family files: member rows read through the job's mapping, grouped into households.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <unordered_map>

#include "families/points.h"
#include "imports/import_reading.h"
#include "imports/imports.h"

namespace imports {

namespace {

// The mapping's targets of a family file, each with the row field it fills.
using memberField = std::string RawMemberRow::*;
// Both the CSV and the JSON reader take this table, so a target added here is read from either
// format.
constexpr std::pair<std::string_view, memberField> kFamilyTargets[] = {
    {"first_name", &RawMemberRow::FirstName},
    {"last_name", &RawMemberRow::LastName},
    {"family_external_id", &RawMemberRow::FamilyExternalID},
    {"member_external_id", &RawMemberRow::MemberExternalID},
    {"point_quota", &RawMemberRow::PointQuota},
    {"address", &RawMemberRow::Address},
    {"children", &RawMemberRow::Children},
    {"infants", &RawMemberRow::Infants},
    {"adults", &RawMemberRow::Adults},
    {"other_info", &RawMemberRow::OtherInfo},
};

bool present(const ColumnMapping& mapping, std::string_view target) { return mappedSource(mapping, target) != nullptr; }

// Lower case by the simple Unicode mapping of each character; invalid bytes stay as they are.
std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  while (i < len) {
    // U8_NEXT moves i past the character it reads, so the bytes from start to i are that
    // character.
    const int32_t start = i;
    UChar32 cp;
    U8_NEXT(bytes, i, len, cp);
    // U8_NEXT reports malformed UTF-8 as a negative code point.
    if (cp < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    const UChar32 low = u_tolower(cp);
    // Four bytes hold any character in UTF-8. Lower-casing can change the encoded length, so the
    // result is built anew and not written over the input.
    char buf[4];
    int32_t n = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, low, err);
    if (err) {
      out.append(s.substr(start, i - start));
    } else {
      out.append(buf, n);
    }
  }
  return out;
}

}  // namespace

// Returns the required targets that the mapping lacks; an empty list means nothing is missing. A
// type other than items or families has no requirements here.
std::vector<std::string> validateImportMapping(std::string_view importType, int64_t fbID, const ColumnMapping& mapping) {
  std::vector<std::string> missing;
  auto need = [&](std::string_view target) {
    if (!present(mapping, target)) missing.emplace_back(target);
  };
  if (importType == kTypeItems) {
    need("name");
    need("point_value");
  } else if (importType == kTypeFamilies) {
    need("first_name");
    need("last_name");
    // Without an active monthly template (or when that cannot be told) the file carries the quota.
    auto templates = families::DoesFBUseMonthlyPoints(fbID);
    if (!templates || !*templates) need("point_quota");
  }
  return missing;
}

base::Result<std::vector<RawMemberRow>> parseFamilyImportFile(std::string_view data, const ColumnMapping& mapping) {
  if (data.empty()) return base::Fail("empty file");
  // Only a '[' as the very first byte selects JSON; a file that starts with white space goes to
  // the CSV reader.
  if (data.front() == '[') return parseFamilyImportJSON(data, mapping);
  return parseFamilyImportCSV(data, mapping);
}

base::Result<std::vector<RawMemberRow>> parseFamilyImportCSV(std::string_view data, const ColumnMapping& mapping) {
  return readRowsCSV<RawMemberRow>(data, mapping, kFamilyTargets, CSVDialect::lenient);
}

base::Result<std::vector<RawMemberRow>> parseFamilyImportJSON(std::string_view data, const ColumnMapping& mapping) {
  return readRowsJSON<RawMemberRow>(data, mapping, kFamilyTargets);
}

// Units come out in the order of their first rows and members keep file order; rows of one
// household need not be adjacent. The index holds positions, since push_back may move the units in
// memory.
std::vector<familyUnit> groupIntoFamilyUnits(const std::vector<RawMemberRow>& rows) {
  struct keyHash {
    size_t operator()(const unitKey& k) const { return std::hash<std::string>()(k.key) ^ (k.hasExtID ? 1 : 0); }
  };
  std::unordered_map<unitKey, size_t, keyHash> index;
  std::vector<familyUnit> units;
  for (const auto& row : rows) {
    // Rows with last names Smith, Smith and SMITH, of which only the second has an external id,
    // "7", give two units: the first and third share {false, "smith"}, the second has {true, "7"}.
    // The flag keeps an id "smith" apart from the name.
    unitKey key = row.FamilyExternalID.empty() ? unitKey{false, lowerUnicode(row.LastName)}
                                               : unitKey{true, row.FamilyExternalID};
    // units.size() is the position the new unit will take, so the unit must be pushed before the
    // next row is handled.
    auto [it, added] = index.try_emplace(key, units.size());
    if (added) {
      familyUnit u;
      // The first row's spelling names the household; later rows only add members.
      u.LastName = row.LastName;
      if (!row.FamilyExternalID.empty()) u.ExternalID = row.FamilyExternalID;
      units.push_back(std::move(u));
    }
    units[it->second].Members.push_back(row);
  }
  return units;
}

}  // namespace imports
