/*
 * Describes a volunteer's stored tour results: one function lists them, another records one, and a
 * third works on a tour inside a transaction. The two shared errors hold the texts sent to clients
 * for a bad key or status.
 */
#pragma once
// Per-volunteer results of the front end's guided tours.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace database {
class Tx;
}

namespace foodbanks {

// The handler sends this text for an empty or overlong key and for one that is not UTF-8.
inline const base::Error ErrInvalidTourKey{"tour key must be 1-64 characters", "tour.invalid_key"};
inline const base::Error ErrInvalidTourStatus{"tour status must be 'completed' or 'skipped'", "tour.invalid_status"};

struct VolunteerTourResult {
  std::string TourKey;
  int64_t TourVersion = 0;
  std::string Status;
  // Empty when the result has no completion time.
  std::optional<int64_t> CompletedAt;  // Unix seconds
};
void to_json(nlohmann::ordered_json& j, const VolunteerTourResult& r);

base::Result<std::vector<VolunteerTourResult>> listVolunteerTourResults_DB(int64_t volunteerID);
// Takes the caller's transaction, so its work commits or rolls back with the caller's other
// writes.
base::Result<int64_t> ensureTour_DB(database::Tx& tx, const std::string& tourKey, int64_t version);
base::Status recordVolunteerTourResult_DB(int64_t volunteerID, const std::string& tourKey, int64_t version,
                                          const std::string& status);

}  // namespace foodbanks
