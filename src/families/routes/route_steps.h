#pragma once
// The steps and handlers of this subsystem's routes.
#include <cstdint>
#include <string>

namespace http {
class Context;
}

namespace families {

struct Family;

// Whether the members' dates of birth pass the food bank's rules; otherwise it has answered 400 (or
// 500 when the setting, the food bank or its zone cannot be read) and returns false.
bool validateFamilyMembersDOB(http::Context& c, int64_t fbID, const Family& f);

void checkPermissionManageLimitRules(http::Context& c);
void CheckPermissionManageFamilyGroups(http::Context& c);
void checkPermissionLookupFamily(http::Context& c);
void checkPermissionViewAllFamilies(http::Context& c);
void checkPermissionAddFamily(http::Context& c);
void checkPermissionEditFamily(http::Context& c);
void checkPermissionPermissionDeleteFamily(http::Context& c);
void checkPermissionGetCarts(http::Context& c);
void checkPermissionViewFamilyStats(http::Context& c);
void checkPermissionViewMonthlyPoints(http::Context& c);
void checkPermissionManageResetMode(http::Context& c);

// Reads the path part "famID" and lets the chain go on only for a household of the request's food
// bank (deleted ones included), whose id it stores with core::SetRequestFamilyID.
void VerifyFamilyBelongsToFoodbank_HTTP(http::Context& c);
// Lets the chain go on only when the food bank's flag "onlineOrdersEnabled" is exactly 1.
void VerifyOnlineOrdersFeatureEnabled_HTTP(http::Context& c);
// Lets the chain go on only when the request's household (core::RequestFamilyID) may order online.
void VerifyFamilyCanOrderOnline(http::Context& c);
// Lets the chain go on only for a family group ("id") of the request's food bank.
void VerifyFamilyGroupBelongsToFoodbank_HTTP(http::Context& c);
// Resets the household under "familyID" first when its reset is due.
void resetMonthlyPointsIfNeedForFamily_HTTP(http::Context& c);

// Households.
void getAllFamiliesForFB_HTTP(http::Context& c);
void addNewFamilyToFB_HTTP(http::Context& c);
void updateFamily_HTTP(http::Context& c);
void deleteFamily_HTTP(http::Context& c);
void getFamilyByID_HTTP(http::Context& c);
void getFamilyPoints_HTTP(http::Context& c);
void SetIsFamilyAbleToOrderOnline_HTTP(http::Context& c);
// The edit's audit text and its part for last-name overrides.
std::string familyChangeSummary(const Family& stored, const Family& request);
int changedLastNameOverrides(const Family& stored, const Family& request);

// Resets.
void HandleResetFamilyPoints_HTTP(http::Context& c);
void HandleGetResetMode_HTTP(http::Context& c);
void HandleUpdateResetMode_HTTP(http::Context& c);

// Family groups.
void getAllFamilyGroupsHandler(http::Context& c);
void createFamilyGroupHandler(http::Context& c);
void updateFamilyGroupHandler(http::Context& c);
void addFamilyToGroup_HTTP(http::Context& c);
void removeFamilyFromGroup_HTTP(http::Context& c);
void HandleSendInvitesToFamilyGroup_HTTP(http::Context& c);

// Point statistics.
void checkPermissionViewPointStats(http::Context& c);
void getPointStatsOverTime_HTTP(http::Context& c);
void getPointsMonthlyHistory_HTTP(http::Context& c);

// The required date of birth.
void getRequireMemberDOB_HTTP(http::Context& c);
void checkRequireMemberDOBReadiness_HTTP(http::Context& c);
void setRequireMemberDOB_HTTP(http::Context& c);

// Limit rule sets.
void getLimitRuleSets_HTTP(http::Context& c);
void createLimitRuleSet_HTTP(http::Context& c);
void previewLimitRuleSet_HTTP(http::Context& c);
void getLimitRuleSet_HTTP(http::Context& c);
void updateLimitRuleSet_HTTP(http::Context& c);
void archiveLimitRuleSet_HTTP(http::Context& c);
void deleteLimitRuleSet_HTTP(http::Context& c);

// Point templates, categories, tiered rules and members.
void checkPermissionEditMonthlyPoints(http::Context& c);
void checkPermissionManageTieredPoints(http::Context& c);
void checkPermissionGetAllMembers(http::Context& c);
void getFoodbankMonthlyPointSettings_HTTP(http::Context& c);
void getFoodbankMonthlyPointSettings_ALL_HTTP(http::Context& c);
void setMonthlyPointSettings_HTTP(http::Context& c);
void doesFBUsePointTemplates_HTTP(http::Context& c);
void getCurrentMonthlyPoints_HTTP(http::Context& c);
void getPointCategories_HTTP(http::Context& c);
void createPointCategory_HTTP(http::Context& c);
void updatePointCategory_HTTP(http::Context& c);
void deletePointCategory_HTTP(http::Context& c);
void getTieredPointRules_HTTP(http::Context& c);
void saveTieredPointRules_HTTP(http::Context& c);
void setUseTieredPoints_HTTP(http::Context& c);
void getAllMembersForFB_HTTP(http::Context& c);

// Statistics.
void getFamilySizeStats_HTTP(http::Context& c);
void getFamilyPointUsageStats_HTTP(http::Context& c);

}  // namespace families
