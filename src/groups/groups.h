#pragma once
// Volunteer groups of a food bank (teams, roles) and their members; unrelated to permission groups.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace groups {

struct VolunteerGroup {
  int64_t ID = 0;
  int64_t FoodBankID = 0;
  std::string Name;
  std::string Description;
  bool ShiftAlerts = false;
  // Filled only by the food bank's listing, with volunteer records; null otherwise.
  nlohmann::ordered_json Volunteers;
};

void to_json(nlohmann::ordered_json& j, const VolunteerGroup& g);
void from_json(const nlohmann::ordered_json& j, VolunteerGroup& g);

// Groups not marked deleted, in no particular order.
base::Result<std::vector<VolunteerGroup>> GetVolunteerGroupsForFoodBank(int64_t fbID);
base::Result<std::vector<VolunteerGroup>> GetGroupsForVolunteer(int64_t volunteerID, int64_t fbID);
// The live groups of the food bank per member volunteer, for a member list in one read.
base::Result<std::map<int64_t, std::vector<VolunteerGroup>>> GetGroupsOfMembers(int64_t fbID);
base::Result<VolunteerGroup> InsertVolunteerGroup(VolunteerGroup g);
base::Status UpdateVolunteerGroup(const VolunteerGroup& g);
base::Status InsertVolunteerToGroup(int64_t volunteerID, int64_t groupID);
base::Status DeleteVolunteerFromGroup(int64_t volunteerID, int64_t groupID);
// Whether a group row with that id and food bank exists, deleted or not.
base::Result<bool> VolunteerGroupBelongsToFoodBank(int64_t groupID, int64_t fbID);

}  // namespace groups
