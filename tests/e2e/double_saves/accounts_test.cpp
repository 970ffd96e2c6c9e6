// Permissions and preferences: a food bank's defaults, a member's overrides and the two preference
// lists, each saved twice at once.
#include <fmt/format.h>

#include "e2e/double_saves/double_saves.h"

namespace doublesaves {
namespace {

using AccountsJson = nlohmann::ordered_json;

// Two built-in permission types the saves set.
constexpr int64_t kAccountsTypeA = 3;
constexpr int64_t kAccountsTypeB = 20;

struct AccountsValues {
  int64_t a = 0, b = 0;
};

// Rows of "type:value", in a sorted order whatever the query's.
std::string accountsRows(const fixture::World& w, std::string_view sql, const database::Args& args) {
  const std::string text = rowsText(w, sql, args);
  std::vector<std::string> rows;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    rows.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return sortedList(std::move(rows));
}

std::string accountsText(int64_t typeA, int64_t a, int64_t typeB, int64_t b) {
  return sortedList({fmt::format("{}:{}", typeA, a), fmt::format("{}:{}", typeB, b)});
}

AccountsJson accountsPermissionBody(const AccountsValues& v) {
  return AccountsJson::array({{{"type_id", kAccountsTypeA}, {"id", 0}, {"value", v.a}},
                      {{"type_id", kAccountsTypeB}, {"id", 0}, {"value", v.b}}});
}

// The food bank starts each round without default rows; a body names both types, so a save that
// follows an equal one finds nothing to change.
Round accountsDefaultsRound(const Context& c, std::vector<AccountsValues> bodies) {
  const fixture::World& w = c.world;
  const int64_t fb = c.tenant.fb;
  w.exec("DELETE FROM `{s}`.permissions WHERE foodbankID = ? AND groupID IS NULL AND userID IS NULL", fb);
  Round r;
  for (const AccountsValues& v : bodies) {
    r.sends.push_back({"POST", c.api("/permissions/foodbank"), accountsPermissionBody(v)});
    // Defaults are stored as the value's sign.
    r.outcomes.push_back(accountsText(kAccountsTypeA, v.a > 0 ? 1 : -1, kAccountsTypeB, v.b > 0 ? 1 : -1));
  }
  r.stored = [&w, fb] {
    return accountsRows(w,
                        "SELECT CONCAT(permissionType, ':', value) FROM `{s}`.permissions "
                        "WHERE foodbankID = ? AND groupID IS NULL AND userID IS NULL",
                        {fb});
  };
  // A save after an equal one answers 208, as it does alone.
  r.statuses.assign(r.sends.size(), {202, 208});
  return r;
}

// The overrides of a member other than the one who saves (whose rights are override rows too),
// new each round, without any.
Round accountsOverridesRound(const Context& c, std::vector<AccountsValues> bodies) {
  const fixture::World& w = c.world;
  const int64_t fb = c.tenant.fb;
  const fixture::Volunteer member = w.volunteer();
  w.membership(member.id, fb);
  Round r;
  for (const AccountsValues& v : bodies) {
    r.sends.push_back({"POST", c.api(fmt::format("/permissions/{}", member.id)), accountsPermissionBody(v)});
    r.outcomes.push_back(accountsText(kAccountsTypeA, v.a > 0 ? 4 : -4, kAccountsTypeB, v.b > 0 ? 4 : -4));
  }
  r.stored = [&w, fb, id = member.id] {
    return accountsRows(w,
                        "SELECT CONCAT(permissionType, ':', value) FROM `{s}`.permissions "
                        "WHERE foodbankID = ? AND groupID IS NULL AND userID = ?",
                        {fb, id});
  };
  r.status = 202;
  return r;
}

// Two preference types of their own each round, allowed at both levels; the first list names them
// in one order, the second in the other, with other values.
Round accountsPrefrencesRound(const Context& c, bool foodbankLevel) {
  const fixture::World& w = c.world;
  const int64_t first = fixture::freshID(), second = fixture::freshID();
  for (int64_t id : {first, second}) {
    w.exec("INSERT INTO `{s}`.prefrence_types (id, name, description, defaultValue, scope) VALUES (?, 'p', '', 0, '')",
           id);
  }
  const std::string target = foodbankLevel ? c.api("/prefrences/foodbank") : std::string("/api/prefrences/mine");
  Round r;
  r.sends.push_back({"PUT", target,
                     AccountsJson::array({{{"type_id", first}, {"value", 1}}, {{"type_id", second}, {"value", 1}}})});
  r.sends.push_back({"PUT", target,
                     AccountsJson::array({{{"type_id", second}, {"value", 2}}, {{"type_id", first}, {"value", 2}}})});
  r.outcomes = {accountsText(first, 1, second, 1), accountsText(first, 2, second, 2)};
  if (foodbankLevel) {
    r.stored = [&w, first, second, fb = c.tenant.fb] {
      return accountsRows(w,
                          "SELECT CONCAT(prefrenceType, ':', override) FROM `{s}`.prefrence_overrides "
                          "WHERE prefrenceType IN (?, ?) AND foodbankID = ? AND userID IS NULL",
                          {first, second, fb});
    };
  } else {
    r.stored = [&w, first, second, id = c.tenant.staff.id] {
      return accountsRows(w,
                          "SELECT CONCAT(prefrenceType, ':', override) FROM `{s}`.prefrence_overrides "
                          "WHERE prefrenceType IN (?, ?) AND userID = ? AND foodbankID IS NULL",
                          {first, second, id});
    };
  }
  r.status = 204;
  return r;
}

// Two groups of their own each round, without rows; one list saves both allowing a type, the other
// names them in the other order, refusing it.
Round accountsGroupListRound(const Context& c) {
  const fixture::World& w = c.world;
  const int64_t fb = c.tenant.fb;
  const std::string firstName = fixture::uniqueName("Group "), secondName = fixture::uniqueName("Group ");
  const int64_t first = w.permissionGroup(fb, firstName, {});
  const int64_t second = w.permissionGroup(fb, secondName, {});
  auto group = [](int64_t id, const std::string& name, int64_t value) {
    return AccountsJson{{"name", name},
                        {"id", id},
                        {"description", ""},
                        {"permissions", AccountsJson::array({{{"type_id", kAccountsTypeA}, {"value", value}}})}};
  };
  Round r;
  r.sends.push_back({"POST", c.api("/permissions/groups"),
                     AccountsJson::array({group(first, firstName, 1), group(second, secondName, 1)})});
  r.sends.push_back({"POST", c.api("/permissions/groups"),
                     AccountsJson::array({group(second, secondName, -1), group(first, firstName, -1)})});
  r.outcomes = {accountsText(first, 2, second, 2), accountsText(first, -2, second, -2)};
  r.stored = [&w, fb, first, second] {
    return accountsRows(w,
                        "SELECT CONCAT(groupID, ':', value) FROM `{s}`.permissions "
                        "WHERE foodbankID = ? AND groupID IN (?, ?) AND userID IS NULL",
                        {fb, first, second});
  };
  r.status = 202;
  return r;
}

// A group made from a template, twice at once: the food bank starts each round without it, and
// the make that follows another finds the name taken (409).
Round accountsTemplateRound(const Context& c) {
  const fixture::World& w = c.world;
  const int64_t fb = c.tenant.fb;
  constexpr std::string_view kKey = "general-volunteer";
  const std::string name =
      rowsText(w, "SELECT name FROM `{s}`.permissionGroupTemplates WHERE templateKey = ?", {std::string(kKey)});
  w.exec("DELETE p FROM `{s}`.permissions p JOIN `{s}`.permissionGroups g ON g.id = p.groupID "
         "WHERE g.foodbankID = ? AND g.name = ?",
         fb, name);
  w.exec("DELETE FROM `{s}`.permissionGroups WHERE foodbankID = ? AND name = ?", fb, name);
  const int64_t rows = w.count(
      "SELECT COUNT(*) FROM `{s}`.permissionGroupTemplatePermissions WHERE templateKey = ? AND value <> 0", kKey);
  Round r;
  r.sends.push_back({"POST", c.api(fmt::format("/permissions/templates/{}", kKey)), AccountsJson()});
  r.outcomes.push_back(fmt::format("{}:{}", name, rows));
  r.stored = [&w, fb, name] {
    return rowsText(w,
                    "SELECT CONCAT(g.name, ':', COUNT(p.id)) FROM `{s}`.permissionGroups g "
                    "LEFT JOIN `{s}`.permissions p ON p.groupID = g.id AND p.foodbankID = g.foodbankID "
                    "WHERE g.foodbankID = ? AND g.name = ? GROUP BY g.id ORDER BY g.id",
                    {fb, name});
  };
  r.statuses = {{200, 409}};
  return r;
}

// An invitation to an address the food bank has not invited yet, sent twice at once (staff invite
// an anonymous volunteer): the second reissues the first's invitation.
Round accountsInviteRound(const Context& c) {
  const fixture::World& w = c.world;
  const int64_t fb = c.tenant.fb;
  const std::string email = fixture::uniqueName("invitee") + "@example.org";
  const int64_t anon = w.exec("INSERT INTO `{s}`.anonymous_volunteers (foodbank_id, first_name, last_name, email) "
                              "VALUES (?, 'Ida', 'Invite', ?)",
                              fb, email);
  Round r;
  r.sends.push_back({"POST", c.api(fmt::format("/anonymous-volunteers/{}/upgrade", anon)),
                     AccountsJson{{"invite", true}}});
  r.outcomes.push_back("1");
  r.stored = [&w, fb, email] {
    return rowsText(w, "SELECT COUNT(*) FROM `{s}`.volunteer_invite WHERE foodbank_id = ? AND email = ?", {fb, email});
  };
  r.status = 202;
  return r;
}

const Case kAccountsCases[] = {
    {"DefaultPermissionsSameList", [](const Context& c) { return accountsDefaultsRound(c, {{1, -1}}); }},
    {"DefaultPermissionsOtherLists", [](const Context& c) { return accountsDefaultsRound(c, {{1, -1}, {-1, 1}}); }},
    {"MemberOverridesSameList", [](const Context& c) { return accountsOverridesRound(c, {{1, -1}}); }},
    {"MemberOverridesOtherLists", [](const Context& c) { return accountsOverridesRound(c, {{1, -1}, {-1, 1}}); }},
    {"VolunteerPrefrencesInOppositeOrders", [](const Context& c) { return accountsPrefrencesRound(c, false); }},
    {"FoodbankPrefrencesInOppositeOrders", [](const Context& c) { return accountsPrefrencesRound(c, true); }},
    {"PermissionGroupListsInOppositeOrders", accountsGroupListRound},
    {"GroupFromTemplateTwice", accountsTemplateRound},
    {"InvitationToANewAddressTwice", accountsInviteRound},
};

INSTANTIATE_TEST_SUITE_P(Accounts, DoubleSaves, testing::ValuesIn(kAccountsCases), caseName);

}  // namespace
}  // namespace doublesaves
