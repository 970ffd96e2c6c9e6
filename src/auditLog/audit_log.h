#pragma once
// The audit log writer: the one way into the `auditLog` table.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace database {
class Tx;
}

namespace auditLog {

// One reference from an audit row to a record ("volunteer", "family", ...).
struct EntityRef {
  std::string Type;
  int64_t ID = 0;
  friend bool operator==(const EntityRef&, const EntityRef&) = default;
};
void to_json(nlohmann::ordered_json& j, const EntityRef& r);
void from_json(const nlohmann::ordered_json& j, EntityRef& r);

// Writes one row. Volunteer id 0, food bank id 0 and an empty address are stored as NULL, and so is
// an empty reference list. With tx the row commits or rolls back with the caller's change; without
// one it is written and committed in a transaction of its own.
base::Status RecordActionWithRefs(const std::string& message, const std::string& actionType, int64_t volunteerID,
                                  int64_t foodbankID, const std::string& clientIP, database::Tx* tx,
                                  const std::vector<EntityRef>& refs);
base::Status RecordAction(const std::string& message, const std::string& actionType, int64_t volunteerID,
                          int64_t foodbankID, const std::string& clientIP, database::Tx* tx);

// One reference of refType per id, in the order of the ids.
std::vector<EntityRef> RefsForIDs(const std::string& refType, const std::vector<int64_t>& ids);

// The action names offered for filtering, alphabetical; a new copy on each call.
std::vector<std::string> AllActionTypes();

}  // namespace auditLog
