// The key order of the records the server answers, as a client parsing the body in order sees it:
// the front end builds tables from it.
#include <random>

#include "core/redis.h"
#include "support/fixture.h"
#include "support/sql.h"

namespace {

using fixture::json;
using fixture::uniqueName;
using testsupport::count;
using testsupport::mustExec;

// The food-bank route tests share one world and its server.
class KeyOrderE2E : public fixture::WorldTest<"fbe2e", fixture::Server::shared> {};

// Relies on ordered_json, which keeps keys in the order they were parsed; the plain json type
// would sort them and hide a change. A value that is not an object gives an empty list, so it
// fails the comparison instead of throwing.
std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// One request and the keys expected in one object of its answer. The same target may appear in
// several cases to look at different depths.
struct OrderCase {
  std::string method;
  std::string target;  // {fb} stands for the tenant's food bank id
  std::string body;
  // An empty pointer means the whole answer; /updates/0 means the first element of its updates
  // array.
  std::string at;  // JSON pointer to the object inside the answer
  std::vector<std::string> keys;
};

// The full record, as read by id. It includes country_id, province_id and time_zone, which the
// test fills in first because empty fields can be left out.
const std::vector<std::string> kFoodbankKeys = {
    "id",          "name",          "address",     "city",
    "country_id",  "province_id",   "postalCode",  "phone",
    "email",       "lat",           "lng",         "active",
    "time_zone",   "reset_mode",    "reset_interval_days",
    "kg_per_meal", "use_tiered_points", "ml_opt_in", "require_member_dob",
    "inventory_mode", "receipt_send_hour", "receipt_reply_to", "receipt_footer_text",
    "receipt_signatory_name", "receipt_signatory_title", "receipt_default_weight_unit", "low_stock_digest_hour"};

// Shared by the answer to creating a code and by the entries of the list, which must agree.
const std::vector<std::string> kReferralCodeKeys = {
    "id",         "code",       "type",          "fbID",          "max_uses",             "use_count",           "active",
    "created_by", "created_at", "pending_count", "granted_count", "granted_credit_cents", "pending_credit_cents"};

// The employee view of these pages has the same keys in the same order, followed by updated_by and
// updated_by_name.
const std::vector<std::string> kNavPageKeys = {"nav_key", "label", "description", "help_text",
                                               "tags",    "tag_expires_at", "updated_at"};

TEST_F(KeyOrderE2E, RecordsKeepTheirDeclaredKeyOrder) {
  // With the shopper template's permissions, which making a group from it asks of the maker.
  auto t = world().tenant({3, 20, 23, 27, 31, 33, 36, 42, 43, 45, 46, 60, 66, 76, 103, 115}, {.employee = true});
  const int64_t country = mustExec("INSERT INTO countries (name, customersAllowed) VALUES ('Northland', 1)");
  const int64_t province = mustExec("INSERT INTO province (name, country_id) VALUES ('Upper', ?)", country);
  // Before the first tenant request, which caches the record.
  mustExec("UPDATE foodbank SET countryID = ?, provinceID = ?, timezone = 'America/Toronto' WHERE id = ?", country,
           province, t.fb);

  const std::string fb = std::to_string(t.fb);
  // Sets up one opening period, so that /availability/0 exists. The steps that follow do the same
  // for the other lists: a check at index 0 needs at least one entry.
  ASSERT_EQ(world()
                .client(t.staff)
                .call("PUT", "/api/" + fb + "/homepage/staticValues",
                      R"({"missionStatement":"Feed all","availability":[{"dayOfWeek":2,"openHour":9,"openMinute":30,)"
                      R"("closeHour":17,"closeMinute":0}]})")
                .status,
            204);
  // The item's keys are sent in reverse, visibility first and title last. The answer must start
  // with title, which shows that the order is the server's own and not an echo of the request.
  ASSERT_EQ(world()
                .client(t.staff)
                .call("PUT", "/api/" + fb + "/homepage/addNews",
                      R"([{"visibility":1,"timestamp":5,"content":"c","title":"t"}])")
                .status,
            204);
  // This insert names its id explicitly, so a random one between 700000 and 1699999 makes a clash
  // with rows already in the shared database unlikely.
  const int64_t prefType = 700000 + std::random_device{}() % 1000000;
  mustExec("INSERT INTO prefrence_types (id, name, description, defaultValue, scope) VALUES (?, 'P', 'p', 1, '')",
           prefType);
  // Gives this volunteer one tour result, so that the progress list is not empty.
  ASSERT_EQ(world()
                .client(t.staff)
                .call("POST", "/api/tours/" + uniqueName("tour-") + "/result", R"({"version":1,"status":"completed"})")
                .status,
            204);
  const std::string navKey = uniqueName("keyorder.");
  mustExec("INSERT INTO nav_pages (nav_key, label, tags) VALUES (?, 'Key order', '')", navKey);
  // The page was inserted behind the server's back, so a catalog cached by an earlier request
  // would not contain it. Dropping the key makes the next read go to the table. Without Redis
  // there is nothing to drop, and the result of the deletion is ignored on purpose.
  if (auto redis = core::GetRedis()) (void)redis->Del({"nav:pages:catalog"});
  // Makes the entry that the subscriptions case reads. Creating one answers 201, not 204 like the
  // calls before it.
  ASSERT_EQ(world()
                .client(t.staff)
                .call("POST", "/api/" + fb + "/alerts/subscription",
                      R"({"delivery_method":"EMAIL","target_type":"GLOBAL","alert_type_id":1})")
                .status,
            201);
  // Inserted directly to get an entry with known references. The doubled braces are fmt escapes:
  // for volunteer 7 the last value becomes [{"type":"volunteer","id":7}], which gives the expanded
  // view its /refs/0. The returned id goes into the target of those cases.
  const int64_t audit = mustExec(
      "INSERT INTO auditLog (message, volunteerID, foodbankID, unixTime, actionType, ipAddress, entityRefs) "
      "VALUES (?, ?, ?, 1700000000, 'UPDATE', '127.0.0.1', ?)",
      fmt::format("Volunteer {} checked key order", t.staff.id), t.staff.id, t.fb,
      fmt::format(R"([{{"type":"volunteer","id":{}}}])", t.staff.id));

  // The order matters: the POST that creates a referral code has to run before the GET that looks
  // at /codes/0, as this new tenant has no code before. In the targets built with fmt, {{fb}}
  // comes out as {fb} and is filled in later with the others.
  const std::vector<OrderCase> cases = {
      {"GET", "/api/foodbank/{fb}", "", "", kFoodbankKeys},
      {"GET", "/api/{fb}/homepage", "", "", {"missionStatement", "availability", "updates"}},
      {"GET", "/api/{fb}/homepage", "", "/availability/0",
       {"dayOfWeek", "openHour", "openMinute", "closeHour", "closeMinute"}},
      {"GET", "/api/{fb}/homepage", "", "/updates/0", {"title", "content", "timestamp", "visibility"}},
      {"GET", "/api/{fb}/homepage/news", "", "/0", {"title", "content", "timestamp", "visibility"}},
      {"POST", "/api/{fb}/referralCodes", R"({"max_uses":5})", "", kReferralCodeKeys},
      {"GET", "/api/{fb}/referralCodes", "", "", {"codes", "max_active_codes"}},
      {"GET", "/api/{fb}/referralCodes", "", "/codes/0", kReferralCodeKeys},
      {"GET", "/api/prefrences", "", "/0", {"type_id", "name", "desc", "value", "scope", "source"}},
      {"GET", "/api/{fb}/prefrences/foodbank", "", "/0", {"type_id", "name", "desc", "value", "scope", "source"}},
      {"GET", "/api/tours/progress", "", "/0", {"tourKey", "tourVersion", "status", "completedAt"}},
      {"GET", "/api/nav/pages", "", "/0", kNavPageKeys},
      {"GET", "/api/employee/nav-pages", "", "/0",
       {"nav_key", "label", "description", "help_text", "tags", "tag_expires_at", "updated_at", "updated_by",
        "updated_by_name"}},
      {"GET", "/api/{fb}/audit/log", "", "", {"entries", "total", "page", "page_size"}},
      {"GET", "/api/{fb}/audit/log", "", "/entries/0",
       {"id", "message", "action", "volunteer_id", "volunteer_name", "unix_time", "foodbank_id", "has_refs"}},
      {"GET", fmt::format("/api/{{fb}}/audit/log/{}/expanded", audit), "", "",
       {"id", "raw_message", "expanded_message", "source", "refs"}},
      {"GET", fmt::format("/api/{{fb}}/audit/log/{}/expanded", audit), "", "/refs/0", {"type", "id", "name", "deleted"}},
      {"GET", "/api/{fb}/alerts/types", "", "/0",
       {"alert_type_id", "name", "description", "category", "active_subscription_count"}},
      {"GET", "/api/{fb}/alerts/subscriptions", "", "/0",
       {"id", "alert_type_id", "alert_type_name", "target_type", "target_id", "target_name", "delivery_method",
        "resolved_volunteer_count"}},
      {"GET", "/api/{fb}/alerts/me/categories", "", "/0", {"category_id", "name", "label", "description", "enabled"}},
      {"GET", "/api/me", "", "",
       {"id", "first_name", "last_name", "user_name", "email", "isActive", "email_alerts", "permission_group",
        "is_quorvale_employee"}},
      {"POST", "/api/{fb}/permissions/templates/shopper", "", "",
       {"name", "id", "fbID", "description", "permissions", "mfaDetails", "assignedVolunteerCount", "templateKey",
        "templateVersion"}},
      {"GET", "/api/{fb}/permissions/groups", "", "/0/permissions/0", {"type_id", "name", "desc", "id", "value"}},
      {"GET", "/api/{fb}/permissions/groups", "", "/0/mfaDetails", {"mfaRequired", "maxRemember"}},
      {"GET", "/api/{fb}/permissions/templates", "", "/0",
       {"templateKey", "name", "description", "version", "permissions", "instantiated", "updateAvailable"}},
      {"GET", "/api/permissions/categories", "", "/0", {"key", "name", "desc", "members"}},
      {"POST", "/api/{fb}/groups/volunteer", R"({"shift_alerts":true,"description":"d","name":"Drivers"})", "",
       {"id", "fbID", "name", "description", "shift_alerts", "volunteers"}},
  };
  for (const auto& c : cases) {
    std::string target = c.target;
    // Replaces the first occurrence, which is enough because no target has more than one. Targets
    // without it, such as /api/me, stay as they are. The 4 is the length of {fb}.
    if (auto p = target.find("{fb}"); p != std::string::npos) target.replace(p, 4, fb);
    auto r = world().client(t.staff).call(c.method, target, c.body);
    // Some cases create a record and others read one, so success is a range here and not one fixed
    // status.
    ASSERT_LT(r.status, 300) << c.method << " " << target << ": " << r.body;
    const auto body = json(r);
    const nlohmann::ordered_json::json_pointer at(c.at);
    // Checked before the lookup, because at() throws when nothing is there; this way the failure
    // shows the target and the body.
    ASSERT_TRUE(body.contains(at)) << target << " has nothing at " << c.at << ": " << r.body;
    EXPECT_EQ(keysOf(body.at(at)), c.keys) << c.method << " " << target << " at " << c.at;
  }

  // Other tests add countries of their own: this one's is found by its id.
  const auto countries = json(world().client(t.staff).call("GET", "/api/countries"));
  // Compares with the id inserted at the start of the test. The name Northland is fixed, so a
  // repeated run on the same database could find an older row by name.
  const auto mine = std::find_if(countries.begin(), countries.end(), [&](const auto& c) { return c["id"] == country; });
  // Has to stop the test, since the next checks dereference the iterator.
  ASSERT_NE(mine, countries.end());
  // The list never sets whether customers are allowed, so that key stays out.
  EXPECT_EQ(keysOf(*mine), (std::vector<std::string>{"name", "id", "provinces"}));
  // The province Upper, inserted above for this country, is what makes index 0 exist.
  EXPECT_EQ(keysOf((*mine)["provinces"][0]), (std::vector<std::string>{"name", "id", "country_id"}));

  // The login answer, from the real login route.
  auto login = testsupport::httpDo(
      world().port(),
      testsupport::HttpRequest{
          .target = "/api/login",
          .headers = {{"Authorization",
                       "Basic " + testsupport::base64(t.staff.userName + ":" + std::string(fixture::kPassword))}}});
  // Tests for a response before reading its status, and ends the test if there is none.
  ASSERT_TRUE(login && login->status == 200);
  EXPECT_EQ(keysOf(json(*login)), (std::vector<std::string>{"mfa_required", "token", "MFARememberMeToken"}));
}

// Keys the records leave out when empty stay out, and the others keep their places.
TEST_F(KeyOrderE2E, ListsOfOwnFoodbanksLeaveOutTheUnreadFields) {
  // An empty permission list is enough here: the route lists the caller's own food banks.
  auto t = world().tenant({});
  auto r = world().client(t.staff).call("GET", "/api/foodbank/mine");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto list = json(r);
  // The staff member belongs to the one food bank of this new tenant. Asserted, because the next
  // check reads the first element.
  ASSERT_EQ(list.size(), 1u) << r.body;
  // Compared with the full record, country_id, province_id, active and time_zone are absent, and
  // status appears right after inventory_mode. The other keys keep the same order in both.
  EXPECT_EQ(keysOf(list[0]),
            (std::vector<std::string>{"id", "name", "address", "city", "postalCode", "phone", "email", "lat", "lng",
                                      "reset_mode", "reset_interval_days", "kg_per_meal", "use_tiered_points",
                                      "ml_opt_in", "require_member_dob", "inventory_mode", "status",
                                      "receipt_send_hour", "receipt_reply_to", "receipt_footer_text",
                                      "receipt_signatory_name", "receipt_signatory_title",
                                      "receipt_default_weight_unit", "low_stock_digest_hour"}));
}

}  // namespace
