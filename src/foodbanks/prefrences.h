#pragma once
// Preferences: small integer settings with a default per type, overridden per food bank or per
// volunteer as the type's scope allows.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace database {
class Tx;
class querier;
}  // namespace database

namespace foodbanks {

inline const base::Error ErrUnknownPreferenceType{"unknown preference type", "prefrence.unknown_type"};
inline const base::Error ErrInvalidPreferenceValue{"invalid preference value", "prefrence.invalid_value"};
inline const base::Error ErrPreferenceScopeMismatch{"preference type cannot be set at this level",
                                                    "prefrence.scope_mismatch"};

struct Prefrence {
  int64_t TypeID = 0;
  std::string Name;
  std::string Desc;
  int64_t Value = 0;
  std::string Scope;
  std::string Source;  // "default", "foodbank" or "volunteer"
};
void to_json(nlohmann::ordered_json& j, const Prefrence& p);
void from_json(const nlohmann::ordered_json& j, Prefrence& p);

base::Result<std::vector<Prefrence>> getAllPrefrenceTypes();
base::Result<std::map<int64_t, Prefrence>> getPrefrences(std::optional<int64_t> volunteerID,
                                                         std::optional<int64_t> fbID);
// The food bank's value of one type on the caller's querier; database::ErrNoRows for an unknown type.
// foodbankPrefrenceValue decides it from the type's default and scope and the food bank's own value.
int64_t foodbankPrefrenceValue(int64_t defaultValue, std::string_view scope, std::optional<int64_t> override);
base::Result<int64_t> getFoodbankPrefrence_DB(database::querier& q, int64_t fbID, int64_t typeID);
base::Status bulkSetPrefrencesInTransaction_DB(const std::vector<Prefrence>& prefs, std::optional<int64_t> volunteerID,
                                               std::optional<int64_t> fbID);
base::Result<std::map<int64_t, std::string>> getPrefrenceScopes_TX(database::Tx& tx, const std::vector<Prefrence>& prefs);
base::Status checkPrefrenceScope(const std::map<int64_t, std::string>& scopes, int64_t typeID,
                                 std::optional<int64_t> volunteerID, std::optional<int64_t> fbID);
base::Status setPrefrenceOverrride_DB(int64_t typeID, std::optional<int64_t> volunteerID, std::optional<int64_t> fbID,
                                      int64_t value, database::Tx& tx);
base::Status clearVolunteerPrefrenceOverride_DB(int64_t typeID, int64_t volunteerID);
bool isPrefrenceBadRequest(const base::Error& err);

}  // namespace foodbanks
