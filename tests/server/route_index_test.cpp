// The route tree as a client meets it: no method and path registered twice, and sampled routes of
// every chain refuse a request without a session (401), a member without the route's permission
// (403), and ids of another food bank or of none.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>

#include "http/http.h"
#include "server/router.h"
#include "support/fixture.h"
#include "support/server_process.h"
#include "support/sql.h"

namespace {

using fixture::uniqueName;
using testsupport::count;
using testsupport::mustExec;

TEST(RouteTree, NoMethodAndPathTwice) {
  // The engine loads its page templates relative to the working directory.
  ASSERT_EQ(::chdir(FB_SOURCE_DIR), 0);
  // Builds the routes inside the test process, without a running server: the tests of this suite
  // read the route table straight from the returned object.
  auto engines = server::setupRouter();
  // The streamed part is evaluated only when the assertion fails, so error() is not asked of a
  // result that holds engines. The ASSERT also has to come before engines is dereferenced below.
  ASSERT_TRUE(engines) << engines.error().message;
  // The key is method and path together, because one path may well serve several methods: GET and
  // PUT on /templates/:id are two routes, while a second GET on it is a duplicate.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& r : engines->server->Routes()) {
    // insert reports in .second whether the pair was new, so the second registration of a pair
    // gives false and is named in the message. EXPECT lets the loop go on, so a single run lists
    // all duplicates. Paths are compared as text: /a/:id and /a/:key count as two different routes
    // here.
    EXPECT_TRUE(seen.insert({r.method, r.path}).second) << r.method << " " << r.path;
  }
}

// The internal API is a router of its own with its own table, so it gets its own set: a pair that
// also exists on the public router is no duplicate. No change of directory comes first, unlike in
// the tests that build the public router.
TEST(RouteTree, InternalAPINoMethodAndPathTwice) {
  auto api = server::setupInternalAPI();
  ASSERT_TRUE(api);
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& r : api->Routes()) {
    EXPECT_TRUE(seen.insert({r.method, r.path}).second) << r.method << " " << r.path;
  }
}

// Checks presence, where the two tests above check uniqueness: both route tables are read into
// sets and a fixed list of expected routes is looked up in them. A route that is dropped or
// renamed fails here by name; an additional route does not fail.
TEST(RouteTree, AdvancedReportRoutesOnBothListeners) {
  ASSERT_EQ(::chdir(FB_SOURCE_DIR), 0);
  auto engines = server::setupRouter();
  ASSERT_TRUE(engines) << engines.error().message;
  std::set<std::pair<std::string, std::string>> routes;
  // Repeated pairs collapse in the set without a word, which is fine here because only membership
  // is asked.
  for (const auto& r : engines->server->Routes()) routes.insert({r.method, r.path});
  // This is the path as registered, with :fbID as literal text and not a number filled in.
  // Renaming a path parameter in the router therefore fails this test, even though clients would
  // notice no difference.
  const std::string v2 = "/api/:fbID/reports/v2";
  // Sixteen routes, written relative to the prefix above: "/runs/:id" is looked up as
  // "/api/:fbID/reports/v2/runs/:id". A new report route is not covered until it is added to this
  // list.
  const std::pair<const char*, const char*> publicRoutes[] = {
      {"GET", "/catalog"},          {"GET", "/catalog/:id/preview"},   {"POST", "/templates"},
      {"GET", "/templates"},        {"GET", "/templates/:id"},         {"PUT", "/templates/:id"},
      {"DELETE", "/templates/:id"}, {"PUT", "/templates/:id/full"},    {"POST", "/templates/:id/run"},
      {"GET", "/runs"},             {"GET", "/runs/:id"},              {"GET", "/runs/:id/download"},
      {"POST", "/templates/:id/crons"}, {"GET", "/templates/:id/crons"}, {"PUT", "/templates/:id/crons/:cronID"},
      {"DELETE", "/templates/:id/crons/:cronID"}};
  for (const auto& [method, path] : publicRoutes) {
    EXPECT_TRUE(routes.contains({method, v2 + path})) << method << " " << v2 << path;
  }
  // These routes are looked up on the internal router alone, in a separate set, so a route
  // registered on the wrong listener cannot satisfy either check.
  auto api = server::setupInternalAPI();
  ASSERT_TRUE(api);
  std::set<std::pair<std::string, std::string>> internal;
  for (const auto& r : api->Routes()) internal.insert({r.method, r.path});
  // Only the first element spells out its type. The loop deduces the element type of the list from
  // it, and the two shorter ones are converted to that type; without the first spelling the list
  // would not compile.
  for (const auto& [method, path] : {std::pair<const char*, const char*>{"POST", "/internal/reports/runs/:runID/claim"},
                                     {"GET", "/internal/reports/runs/:runID/payload"},
                                     {"POST", "/internal/reports/runs/:runID/status"}}) {
    EXPECT_TRUE(internal.contains({method, path})) << method << " " << path;
  }
}

// The routes that answer a whole list of a food bank run on the pool kept for them, at a lower CPU
// priority, and not on an event loop where each short request of that loop would take turns with
// them; the routes of one record beside them stay on the loops.
TEST(RouteTree, WholeListsRunOnTheirOwnPool) {
  ASSERT_EQ(::chdir(FB_SOURCE_DIR), 0);
  auto engines = server::setupRouter();
  ASSERT_TRUE(engines) << engines.error().message;
  // Kept as an address because the checks below ask for this very pool, not for one with the same
  // settings.
  http::TaskPool* const wholeLists = &http::WholeListPool();
  // TraitsFor is asked with concrete paths, as a request would carry them, so the lookup has to
  // match them to their patterns first. The 7 merely fills the food bank's place: no request is
  // sent and no such food bank need exist.
  for (const char* path : {"/api/7/family", "/api/7/member/list_all", "/api/7/orders", "/api/7/items",
                           "/api/7/items/barcodes", "/api/7/stats/items/popular", "/api/7/stats/family/size",
                           "/api/7/groups/family"}) {
    EXPECT_EQ(engines->server->TraitsFor("GET", path).pool, wholeLists) << path;
  }
  // A null pool means that the route was given none and stays on its event loop. "/family/12" and
  // "/family/points/12" sit right beside "/family", so these rows fail if the pool is handed to a
  // whole path prefix instead of to the single list routes.
  for (const char* path : {"/api/7/family/12", "/api/7/orders/12", "/api/7/family/points/12"}) {
    EXPECT_EQ(engines->server->TraitsFor("GET", path).pool, nullptr) << path;
  }
  // Its threads yield to the loops when both want the processors.
  std::promise<int> nice;
  // The priority has to be read by a thread of the pool itself: on Linux the nice value belongs to
  // a thread, and gettid() inside the task names the one that runs it. Read from the test thread,
  // it would give the test's own priority. The promise carries the number back.
  http::WholeListPool().Submit([&] { nice.set_value(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))); });
  // get() blocks until the task has run, which also keeps the promise alive for the lambda that
  // captured it by reference. A higher nice value means a lower claim on the processor, with 0 as
  // the usual default, so 10 yields to threads left at the default.
  EXPECT_EQ(nice.get_future().get(), 10);
}

// A set-up food bank with its Admin and a member without a group, and a second food bank with
// its own admin, volunteer group and referral code.
class RouteChains : public fixture::WorldTest<"route_tree"> {
 protected:
  // Runs once for the whole suite, so all RouteChains tests share one server and one database.
  // They stay apart because SetUp makes new food banks for each test: a feature flag that one test
  // switches on belongs to that test's food bank and is not seen by the next.
  static void SetUpTestSuite() {
    // Types and templates exist before the binary starts; its start-up walk then has nothing to do.
    world().seedPermissions();
    // Must follow the seeding above. The first argument leaves the options empty; tests that need
    // the client site's secret start a second server of their own instead of changing this shared
    // one.
    world().startServer({}, 90000);
  }
  static void TearDownTestSuite() { world().stopServer(); }
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or a fatal failure in the base SetUp ends only that function, and control still comes
    // back here. Without this line the set-up would go on to use a world that is not ready, and
    // bury the first cause under later errors.
    if (IsSkipped() || HasFatalFailure()) return;
    fb = world().setUpFoodbank({.name = uniqueName("Chains FB ")});
    // The second food bank is as complete as the first, so a refusal on its routes comes from who
    // is asking and not from something missing there.
    other = world().setUpFoodbank({.name = uniqueName("Other FB ")});
    fixture::Volunteer admin = world().volunteer();
    // Placed in the admin group of fb only. The same session therefore serves two purposes: it
    // passes the permission checks at home and is a stranger in the other food bank.
    world().membership(admin.id, fb, {.group = world().adminGroup(fb)});
    fixture::Volunteer member = world().volunteer();
    // A membership without a group: the member belongs to the food bank but holds no permission
    // through any group. That separates a 403 for a lacking permission from a 403 for not
    // belonging at all.
    world().membership(member.id, fb);
    // Only the id is kept, because this admin never signs in. It serves as a foreign volunteer id
    // to put into the first food bank's paths.
    otherAdmin = world().volunteer().id;
    world().membership(otherAdmin, other, {.group = world().adminGroup(other)});
    // The value mustExec returns is kept as the new row's id and later put into a path under the
    // first food bank, where the group must be refused although it exists.
    otherGroup = mustExec(
        "INSERT INTO volunteerGroup (fbID, Name, Description, ShiftAlerts) VALUES (?, 'Theirs', '', 0)", other);
    // Created active, so that the test which tries to switch it off from the first food bank can
    // see afterwards whether the write went through.
    otherCode = mustExec(
        "INSERT INTO referral_codes (code, type, fbID, active, created_at) VALUES (?, 'client', ?, 1, UTC_TIMESTAMP())",
        uniqueName("RC"), other);
    // Only the session strings are kept. The tests hand them to world().client(), and a call
    // without one is the request of somebody who is not signed in.
    adminSession = world().signIn(admin).session;
    memberSession = world().signIn(member).session;
  }

  // GoogleTest builds a new fixture object for each test, so these start at zero each time and are
  // filled by SetUp; nothing carries over from an earlier test.
  int64_t fb = 0, other = 0;
  int64_t otherAdmin = 0, otherGroup = 0, otherCode = 0;
  std::string adminSession, memberSession;
};

// One table covers a sample of each chain of checks. The rows show the order of the tenant checks:
// no session gives 401, a food-bank id that is no number 400, an unknown food bank 404, and a
// known one that is not the caller's, or a permission not held, 403.
TEST_F(RouteChains, EachChainRefusesWhomItMust) {
  const std::string own = fmt::format("/api/{}", fb);
  // The food bank exists, so a request there must be refused for want of membership, with 403
  // rather than 404.
  const std::string theirs = fmt::format("/api/{}", other);
  // An id far above the newest food bank's, so that none has it: with other at 42 the path is
  // /api/1000042. A nearer id such as other + 1 could belong to a food bank made by another test.
  const std::string none = fmt::format("/api/{}", other + 1'000'000);
  enum Who { Nobody, Member, Admin };
  // The chain text is used only in the failure message. The body defaults to null, and only the
  // rows whose route is meant to get past reading its input name one, such as {"active": false}
  // for the referral code.
  struct Case {
    const char* chain;
    std::string method, target;
    Who who;
    int status;
    nlohmann::ordered_json body = nullptr;
  };
  // Several rows pair a foreign record's id with the caller's own food bank, such as otherGroup
  // under /groups/volunteer: the tenant check passes there and the record's own check has to
  // refuse. The expected numbers are those of each route, not one rule for all: DELETE
  // /orders/999999999 expects 401 from a signed-in Admin, and the list of outbound locations
  // answers a plain member with 200. Take over a route's real answer when adding a row.
  const Case cases[] = {
      {"signed in", "GET", "/api/me", Nobody, 401},
      {"operator staff", "GET", "/api/employee/permission-templates", Nobody, 401},
      {"operator staff", "GET", "/api/employee/permission-templates", Admin, 403},
      {"operator staff, model dashboard", "GET", "/api/mlDashboard/summary", Nobody, 401},
      {"operator staff, model dashboard", "GET", "/api/mlDashboard/leadTime?run=2025-03-07_14-05-09", Admin, 403},
      {"tenant, forecasts", "GET", own + "/forecasts/shortTerm", Nobody, 401},
      {"tenant, forecasts", "GET", own + "/forecasts/longTerm?months=6", Member, 403},
      {"tenant, forecasts", "GET", theirs + "/forecasts/strategic", Admin, 403},
      {"signed in, food-bank read", "GET", "/api/foodbank/" + std::to_string(fb), Nobody, 401},
      {"signed in, food-bank read", "GET", "/api/foodbank/" + std::to_string(other), Admin, 403},
      {"signed in, food-bank read", "GET", "/api/foodbank/" + std::to_string(other + 1'000'000), Admin, 404},
      {"tenant", "GET", own + "/audit/log", Nobody, 401},
      {"tenant", "GET", own + "/audit/log", Member, 403},
      {"tenant", "GET", theirs + "/audit/log", Admin, 403},
      {"tenant", "GET", none + "/audit/log", Admin, 404},
      {"tenant", "GET", "/api/x/audit/log", Admin, 400},
      {"tenant, permission set-up", "GET", own + "/permissions/foodbank", Member, 403},
      {"tenant, a member's permissions", "GET", own + "/permissions/" + std::to_string(otherAdmin), Nobody, 401},
      {"tenant, a member's permissions", "GET", own + "/permissions/" + std::to_string(otherAdmin), Admin, 403},
      {"tenant, volunteer groups", "GET", own + "/groups/volunteer", Nobody, 401},
      {"tenant, volunteer groups", "GET", own + "/groups/volunteer", Member, 403},
      {"tenant, volunteer groups", "POST", own + "/groups/volunteer/" + std::to_string(otherGroup), Admin, 403},
      {"tenant, homepage writes", "PUT", own + "/homepage/staticValues", Member, 403},
      {"tenant, referral codes", "GET", own + "/referralCodes", Nobody, 401},
      {"tenant, referral codes", "GET", own + "/referralCodes", Member, 403},
      {"tenant, referral codes", "PUT", own + "/referralCodes/" + std::to_string(otherCode) + "/active", Admin, 404,
       nlohmann::ordered_json{{"active", false}}},
      {"tenant, alerts", "GET", own + "/alerts/types", Member, 403},
      {"tenant, retired reports", "GET", own + "/reports/runs", Nobody, 401},
      {"tenant, retired reports", "GET", own + "/reports/runs", Member, 403},
      {"tenant, advanced reports", "GET", own + "/reports/v2/templates", Nobody, 401},
      {"tenant, advanced reports", "GET", own + "/reports/v2/templates", Member, 403},
      {"tenant, report schedules", "GET", own + "/reports/v2/templates/1/crons", Member, 403},
      {"tenant, household code", "GET", own + "/family/1/client/token", Member, 403},
      {"tenant, items", "GET", own + "/items", Nobody, 401},
      {"tenant, items", "GET", own + "/items", Member, 403},
      {"tenant, item groups", "GET", own + "/groups/items", Member, 403},
      {"tenant, item packs", "GET", own + "/item/1/packs", Member, 403},
      {"tenant, stock log", "GET", own + "/inventory/transactions", Member, 400},
      {"tenant, inventory mode", "PUT", own + "/inventory/mode", Member, 403, nlohmann::json{{"mode", "SIMPLE"}}},
      {"tenant, outbound locations", "GET", own + "/outbound/locations", Nobody, 401},
      {"tenant, outbound locations", "GET", own + "/outbound/locations", Member, 200},
      {"tenant, outbound locations", "POST", own + "/outbound/location/1", Member, 403},
      {"tenant, outbound transfers", "GET", own + "/outbound", Member, 403},
      {"tenant, outbound transfers", "GET", theirs + "/outbound", Admin, 403},
      {"public food bank, needed items", "GET", own + "/neededItems", Nobody, 200},
      {"public food bank, needed items", "GET", none + "/neededItems", Nobody, 404},
      {"tenant, needed items", "POST", own + "/neededItems", Member, 403, nlohmann::json::array()},
      {"tenant, bundles", "GET", own + "/bundles", Member, 403},
      {"tenant, scales", "GET", own + "/scales", Member, 403},
      {"tenant, scale", "GET", own + "/scales/1/weight", Member, 403},
      {"tenant, special items", "GET", own + "/specialItems", Member, 403},
      {"tenant, low-stock digest", "PUT", own + "/inventory/lowStockDigestSettings", Member, 403,
       nlohmann::json{{"low_stock_digest_hour", 3}}},
      {"tenant, item stats", "GET", own + "/stats/items/popular", Member, 403},
      {"tenant, appointment stats", "GET", own + "/stats/appointments/heatmap", Member, 403},
      {"tenant, carts", "GET", own + "/cart/new/1", Nobody, 401},
      {"tenant, carts", "GET", own + "/cart/new/1", Member, 403},
      {"tenant, carts", "GET", theirs + "/cart/new/1", Admin, 403},
      {"tenant, cart checkout", "GET", own + "/cart/checkout/g", Member, 403},
      {"tenant, cart checkout", "GET", theirs + "/cart/checkout/g", Admin, 403},
      {"tenant, deleted carts", "GET", own + "/cart/deleted", Member, 403},
      {"tenant, cart delete", "DELETE", own + "/cart/g", Member, 403},
      {"tenant, cart restore", "POST", own + "/cart/g/restore", Member, 403},
      {"tenant, appointments", "GET", own + "/appointments/types", Nobody, 401},
      {"tenant, appointments", "GET", theirs + "/appointments/types", Admin, 403},
      {"tenant, label sheets", "GET", own + "/items/barcodes/pdf", Member, 403},
      {"tenant, label sheets", "POST", own + "/items/barcodes/custom-pdf", Nobody, 401},
      {"tenant, orders", "GET", own + "/orders", Nobody, 401},
      {"tenant, orders", "GET", own + "/orders", Member, 403},
      {"tenant, order", "GET", own + "/orders/1", Member, 403},
      {"tenant, order", "GET", own + "/orders/x", Admin, 400},
      {"tenant, order edit", "PUT", own + "/orders/1", Member, 403},
      {"tenant, order delete", "DELETE", own + "/orders/1", Member, 403},
      {"tenant, order delete", "DELETE", own + "/orders/999999999", Admin, 401},
      {"tenant, tags", "GET", own + "/tags", Member, 403},
      {"tenant, tags", "POST", own + "/tags", Member, 403,
       nlohmann::ordered_json{{"entityType", "order"}, {"name", "n"}, {"color", "#000000"}}},
      {"tenant, tag", "PUT", own + "/tags/999999999", Member, 404},
      {"tenant, tag", "DELETE", own + "/tags/999999999", Member, 404},
      {"tenant, tag rescan", "POST", own + "/tags/999999999/rescan", Member, 404},
      {"tenant, order tags", "GET", own + "/orderTags", Member, 403},
      {"tenant, order tags", "POST", own + "/orderTags", Member, 403},
      {"tenant, order tag", "PUT", own + "/orderTags/999999999", Member, 403},
      {"tenant, order tag", "DELETE", own + "/orderTags/999999999", Member, 403},
      {"tenant, order tag backfill", "POST", own + "/orderTags/999999999/backfill", Member, 403},
      {"tenant, order's tags", "POST", own + "/orders/1/tags", Member, 403},
      {"tenant, order's tags", "DELETE", own + "/orders/1/tags/1", Member, 403},
      {"shift planning", "GET", "/api/shifts/" + std::to_string(fb) + "/deleted", Nobody, 401},
      {"shift planning", "GET", "/api/shifts/" + std::to_string(fb) + "/deleted", Member, 403},
      {"shift planning", "GET", "/api/shifts/" + std::to_string(other) + "/deleted", Admin, 403},
      {"shift planning", "GET", "/api/shifts/" + std::to_string(fb) + "/deleted", Admin, 200},
      {"shift planning", "POST", "/api/shifts/" + std::to_string(fb) + "/abc/delete-preview", Admin, 400},
      {"shift planning", "POST", "/api/shifts/" + std::to_string(fb) + "/999999999/delete", Admin, 404},
      {"shift planning", "POST", "/api/shifts/" + std::to_string(fb) + "/999999999/update-preview", Member, 404},
      {"shift planning", "PUT", "/api/shifts/" + std::to_string(fb) + "/999999999", Admin, 404},
      {"shift planning", "DELETE", "/api/shifts/" + std::to_string(fb) + "/999999999", Admin, 404},
      {"shift planning", "POST", "/api/shifts/" + std::to_string(fb) + "/999999999/restore", Nobody, 401},
      {"tenant, donors", "GET", own + "/donations/donars", Nobody, 401},
      {"tenant, donors", "GET", own + "/donations/donars", Member, 403},
      {"tenant, donors", "GET", theirs + "/donations/donars", Admin, 403},
      {"tenant, donation types", "POST", own + "/donations/donationType", Member, 403},
      {"tenant, donations", "GET", own + "/donations", Member, 403},
      {"tenant, donations", "DELETE", own + "/donations/1", Member, 403},
      {"tenant, receipt settings", "PUT", own + "/donations/receiptSettings", Member, 403},
      {"tenant, receipt downloads", "GET", own + "/donations/receipt/pdf/batch", Member, 403},
      {"tenant, weight stats", "GET", own + "/orders/weight?type=day", Nobody, 401},
      {"tenant, weight stats", "GET", own + "/orders/weight?type=day", Member, 403},
      {"public, donor unsubscribe", "POST", "/api/donations/unsubscribe/unknown-token", Nobody, 200},
      {"tenant, partners", "GET", own + "/partners/requesters", Nobody, 401},
      {"tenant, partners", "GET", own + "/partners/requesters", Member, 403},
      {"tenant, partners (feature closed)", "GET", own + "/partners/signup-tokens", Admin, 403},
      {"tenant, partner requests", "GET", own + "/partner-requests", Member, 403},
      {"tenant, listings (feature closed)", "GET", own + "/item/1/listings", Admin, 403},
      {"tenant, partner request approval", "POST", own + "/partners/requests/1/approve", Member, 403},
      {"tenant, partner request rejection", "POST", own + "/partners/requests/1/reject", Nobody, 401},
      {"tenant, partner request cancellation", "POST", own + "/partners/requests/1/cancel", Member, 403},
      {"tenant, partner hold release (feature closed)", "POST", own + "/partners/reservations/1/release", Admin, 403},
      {"tenant, partner catalogue", "GET", own + "/partner-requests/1/catalog", Member, 403},
      {"tenant, partner submission", "POST", own + "/partner-requests/1/submit", Member, 403},
      {"tenant, partner request detail", "GET", own + "/partners/requests/1", Member, 403},
      {"tenant, shorted partner holds", "GET", own + "/partners/shortedHolds", Member, 403},
      {"tenant, shortfall follow-up", "POST", own + "/partners/reservations/1/shortfallFollowUp", Nobody, 401},
      {"tenant, allocation prompt", "GET", own + "/partners/allocation/prompt?itemId=1", Member, 403},
      {"tenant, allocation apply", "POST", own + "/partners/allocation/apply", Member, 403},
      {"tenant, requester suspension", "POST", own + "/partners/requesters/1/suspend", Member, 403},
      {"tenant, requester reinstatement", "POST", own + "/partners/requesters/1/reinstate", Nobody, 401},
      {"tenant, near-expired window", "PUT", own + "/nearExpiredWindow", Member, 403},
      {"tenant, pickup deadline (feature closed)", "GET", own + "/pickupDeadline", Admin, 403},
      {"tenant, keep floors", "GET", own + "/keepFloor/nameDefaults", Member, 403},
      {"tenant, auto-list switch", "GET", own + "/keepFloor/autoListEnabled", Member, 403},
      {"tenant, default visibility", "PUT", own + "/visibility/defaultGlobal", Member, 403,
       nlohmann::json{{"enabled", true}}},
      {"event stream", "GET", own + "/notificationStream", Nobody, 401},
      {"event stream", "GET", theirs + "/notificationStream", Admin, 403},
      {"event stream", "GET", none + "/notificationStream", Admin, 404},
  };
  for (const auto& c : cases) {
    // The session is chosen per row, and Nobody falls through to none at all.
    const std::string session = c.who == Admin ? adminSession : c.who == Member ? memberSession : "";
    // Rows run in table order against the same data. Nearly all expect a refusal, so a row leaves
    // nothing behind for the next; keep that in mind before adding one that succeeds in writing.
    auto res = world().client(session).call(c.method, c.target, c.body);
    // EXPECT lets the remaining rows run after a mismatch. The chain and the response body in the
    // message tell which check answered instead of the expected one.
    EXPECT_EQ(res.status, c.status) << c.chain << ": " << c.method << " " << c.target << " " << res.body;
  }
  // The other food bank's referral code is untouched.
  EXPECT_EQ(count("SELECT active FROM referral_codes WHERE id = ?", otherCode), 1);
}

// The household routes: no session 401, a member without the route's permission 403, and a
// household of another food bank refused by the household guard (403) on every route that names
// one, before the handler reads or writes anything.
TEST_F(RouteChains, HouseholdRoutesRefuseWhomTheyMust) {
  const std::string own = fmt::format("/api/{}", fb);
  const int64_t ours = world().household(fb);
  // A real household in the other food bank. With an id that does not exist, a refusal could come
  // from the failed lookup and would say nothing about the guard.
  const int64_t theirs = world().household(other);
  const std::string mine = fmt::format("{}/family/{}", own, ours);
  // The caller's own food bank with the other one's household: for fb 5 and household 9 the path
  // is /api/5/family/9. The tenant check sees the Admin's own food bank and lets it pass, so only
  // the household guard is left to refuse. A path under the other food bank would be stopped
  // earlier.
  const std::string foreign = fmt::format("{}/family/{}", own, theirs);
  enum Who { Nobody, Member, Admin };
  struct Case {
    std::string method, target;
    Who who;
    int status;
  };
  // Most routes come in pairs: the member on the own household shows the permission check, the
  // Admin on the foreign one shows the guard. The few 200 rows for the Admin prove that the same
  // session is let through where it should be, so the 403 rows are not simply a closed route.
  const Case cases[] = {
      {"GET", own + "/family", Nobody, 401},
      {"GET", own + "/family", Member, 403},
      {"POST", own + "/family", Nobody, 401},
      {"POST", own + "/family", Member, 403},
      {"GET", mine, Nobody, 401},
      {"GET", mine, Member, 403},
      {"GET", mine, Admin, 200},
      {"GET", foreign, Admin, 403},
      {"GET", own + "/family/abc", Admin, 400},
      {"POST", mine, Member, 403},
      {"POST", foreign, Admin, 403},
      {"DELETE", mine, Member, 403},
      {"DELETE", foreign, Admin, 403},
      {"GET", fmt::format("{}/family/points/{}", own, ours), Member, 403},
      {"GET", fmt::format("{}/family/points/{}", own, theirs), Admin, 403},
      {"PUT", mine + "/canOrderOnline", Member, 403},
      {"PUT", foreign + "/canOrderOnline?enabled=true", Admin, 403},
      {"POST", foreign + "/resetPoints", Admin, 403},
      {"GET", foreign + "/client/token", Admin, 403},
      {"GET", fmt::format("{}/specialItems/{}", own, theirs), Admin, 403},
      {"GET", fmt::format("/api/{}/family", other), Admin, 403},
      {"GET", fmt::format("/api/{}/family", other + 1'000'000), Admin, 404},
      {"GET", own + "/groups/family", Nobody, 401},
      {"GET", own + "/groups/family", Member, 403},
      {"GET", own + "/stats/family/size", Member, 403},
      {"GET", own + "/pointCategories", Member, 403},
      {"PUT", own + "/tieredPoints", Member, 403},
      {"GET", own + "/resetMode", Member, 403},
      {"GET", mine + "/recalculatePoints", Member, 403},
      {"GET", foreign + "/recalculatePoints", Admin, 403},
      {"GET", mine + "/tags", Member, 403},
      {"GET", foreign + "/tags", Admin, 403},
      {"POST", mine + "/tags", Member, 403},
      {"POST", foreign + "/tags", Admin, 403},
      {"DELETE", mine + "/tags/1", Member, 403},
      {"DELETE", foreign + "/tags/1", Admin, 403},
      {"GET", mine + "/suppressions", Member, 403},
      {"GET", foreign + "/suppressions", Admin, 403},
      {"DELETE", mine + "/suppressions/1", Member, 403},
      {"DELETE", foreign + "/suppressions/1", Admin, 403},
      // Duplicates: the check's static path wins over the household edit's :famID.
      {"POST", own + "/family/duplicateCheck", Nobody, 401},
      {"POST", own + "/family/duplicateCheck", Member, 403},
      {"POST", own + "/family/duplicateCheck", Admin, 200},
      {"GET", mine + "/duplicates", Member, 403},
      {"GET", mine + "/duplicates", Admin, 200},
      {"GET", foreign + "/duplicates", Admin, 403},
      {"GET", own + "/duplicates", Nobody, 401},
      {"GET", own + "/duplicates", Member, 403},
      {"GET", own + "/duplicates/counts", Member, 403},
      {"POST", own + "/duplicates/dismiss", Member, 403},
      {"POST", own + "/duplicates/rescan", Member, 403},
      {"GET", own + "/duplicates/dismissals", Member, 403},
      {"DELETE", own + "/duplicates/dismissals/1", Member, 403},
      // Household operations.
      {"POST", own + "/familyOperations/moveMember", Nobody, 401},
      {"POST", own + "/familyOperations/moveMember", Member, 403},
      {"POST", own + "/familyOperations/deleteMember", Member, 403},
      {"POST", own + "/familyOperations/mergeFamilies", Member, 403},
      {"POST", own + "/familyOperations/moveOrder", Member, 403},
      {"GET", own + "/familyOperations/deletedMembers", Member, 403},
      {"POST", own + "/familyOperations/restoreMember", Member, 403},
      {"GET", own + "/familyOperations/deletedFamilies", Member, 403},
      {"POST", own + "/familyOperations/restoreFamily", Member, 403},
      {"GET", own + "/familyOperations/deletedFamilies", Admin, 200},
  };
  for (const auto& c : cases) {
    const std::string session = c.who == Admin ? adminSession : c.who == Member ? memberSession : "";
    // Every row sends an empty JSON object, also with GET. Writes that get as far as reading their
    // input then find a well-formed body with no fields, as POST /family/duplicateCheck does when
    // it answers the Admin with 200.
    auto res = world().client(session).call(c.method, c.target, nlohmann::ordered_json::object());
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << res.body;
  }
  // The other food bank's household is as it was: not deleted, not reset, not switched on.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.family WHERE id = ? AND deleted_at IS NULL AND "
                          "onlineOrdersEnabled = 0 AND LastName = 'Home'",
                          theirs),
            1);
  // The second half of the same proof: neither resetPoints nor recalculatePoints may leave an
  // entry in the foreign household's history.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE familyID = ?", theirs), 0);
}

// Every appointment route stands behind the feature gate, which answers before the permission
// check; with the feature on, a member without the appointment permissions is refused by it.
TEST_F(RouteChains, AppointmentRoutesStandBehindTheGateThenTheirPermission) {
  const std::string base = fmt::format("/api/{}/appointments", fb);
  // The ids in these paths belong to no record made here. Gate and permission both answer before
  // any record is looked up, so the expected answers do not depend on whether appointment 1
  // exists.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/kinds"}, {"GET", "/types"}, {"GET", "/types/1"}, {"POST", "/types"}, {"PUT", "/types/1"},
      {"POST", "/types/1/activate"}, {"POST", "/types/1/deactivate"}, {"DELETE", "/types/1"}, {"GET", "/hours"},
      {"PUT", "/hours"}, {"GET", "/holidays"}, {"POST", "/holidays"}, {"PUT", "/holidays/1"}, {"DELETE", "/holidays/1"},
      {"GET", "/settings"}, {"PUT", "/settings"}, {"GET", "/reminder-rules"}, {"GET", "/reminder-rules/effective"},
      {"POST", "/reminder-rules"}, {"PUT", "/reminder-rules/1"}, {"DELETE", "/reminder-rules/1"},
      {"GET", "/types/1/slots"}, {"POST", "/bookings"}, {"GET", "/1"}, {"POST", "/1/cancel"},
      {"POST", "/1/reschedule"}, {"POST", "/1/transition"}, {"POST", "/1/undo"}, {"PUT", "/1/times"},
      // The desk's board (serving reads the appointment before its permission: the board tests).
      {"GET", "/day"}, {"GET", "/unresolved"}, {"GET", "/carts/x/appointment"}, {"POST", "/1/check-in"}, {"POST", "/1/complete"}, {"POST", "/1/no-show"}, {"POST", "/walk-ins"}, {"GET", "/queue/count"},
      // Binding guest bookings, and unlocking a guest's verification.
      {"GET", "/1/bind-hint"}, {"POST", "/1/bind"}, {"POST", "/1/bind/create"}, {"POST", "/1/bind/reject"},
      {"POST", "/guest/unlock"}};
  // First pass, with no flag row for this food bank. It uses the Admin, who holds the permissions,
  // so that the refusal can only come from the closed feature.
  for (const auto& [method, path] : routes) {
    auto res = world().client(adminSession).call(method, base + path, nlohmann::ordered_json::object());
    EXPECT_EQ(res.status, 403) << method << " " << path;
    // Both passes expect 403, so the status cannot tell the two checks apart. The gate's message
    // does, which is why it is compared in full.
    EXPECT_EQ(res.body, R"({"error":"appointments feature not enabled"})") << method << " " << path;
  }
  // Switched on while the server runs and for this food bank only. The second pass relies on the
  // server taking notice of the new row without a restart.
  mustExec("INSERT INTO featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', 1)", fb);
  // Second pass over the same routes, now with the member: the gate is open, so the refusal has to
  // come from the permission check, which does not send the gate's message.
  for (const auto& [method, path] : routes) {
    auto res = world().client(memberSession).call(method, base + path, nlohmann::ordered_json::object());
    EXPECT_EQ(res.status, 403) << method << " " << path;
    EXPECT_EQ(res.body, "") << method << " " << path;
  }
}

// The first report engine's retired routes stand behind the advanced-reports flag, then Run or
// Create Report; its download and schedule routes answer whatever the flag says.
TEST_F(RouteChains, RetiredReportRoutesByFlagAndPermission) {
  const std::string base = fmt::format("/api/{}/reports", fb);
  // Eleven routes that take part in the retirement. The download and schedule routes are left out
  // on purpose and are checked by expectLive, because the flag must not change their answers.
  const std::vector<std::pair<std::string, std::string>> retired = {
      {"GET", "/dataSources"}, {"GET", "/dataSource/1/sample"}, {"POST", "/dataSources/binding"},
      {"GET", "/dataSources/binding"}, {"DELETE", "/dataSources/binding/1"}, {"GET", "/templates"},
      {"POST", "/templates"}, {"POST", "/templates/full"}, {"GET", "/templates/1/full"}, {"GET", "/runs"},
      {"PUT", "/run"}};
  // The dash is written as an escape so that the comparison does not hang on the encoding of the
  // source file; the response must carry the same character in UTF-8.
  const std::string retiredText = "{\"error\":\"V1 reports are retired \u2014 use Advanced Reports V2\"}";
  // Called once before and once after the flag is set, with the same expectations both times: that
  // is how the test shows these routes to be independent of it. The argument only labels the
  // failure with the pass it came from.
  auto expectLive = [&](const char* when) {
    // No such run or schedule: the loading error, never the flag's refusal.
    EXPECT_EQ(world().client(adminSession).get(base + "/run/999999999/download").status, 500) << when;
    EXPECT_EQ(world().client(adminSession).get(base + "/cron/999999999/list").status, 500) << when;
    // Creating a schedule is gone for good, 410, in both passes, while the schedule list beside it
    // still tries to load what it is asked for.
    EXPECT_EQ(world().client(adminSession).call("POST", base + "/cron").status, 410) << when;
    // The member is still refused by permission and does not get as far as the loading error, so
    // these routes are open to the flag's state but not to everybody.
    EXPECT_EQ(world().client(memberSession).get(base + "/run/999999999/download").status, 403) << when;
  };
  // Without the flag even the Admin gets 403, so at this point the flag's check is what refuses.
  for (const auto& [method, path] : retired) {
    EXPECT_EQ(world().client(adminSession).call(method, base + path).status, 403) << method << " " << path;
  }
  expectLive("flag absent");
  mustExec("INSERT INTO featureFlags (foodbankID, name, value) VALUES (?, 'advancedReportsEnabled', 1)", fb);
  for (const auto& [method, path] : retired) {
    auto res = world().client(adminSession).call(method, base + path);
    // With the flag on, the Admin passes both checks and reaches the retired answer itself: 410
    // for PUT /run and 404 for the other ten. The change from 403 to these codes shows that the
    // flag's check came first.
    EXPECT_EQ(res.status, path == "/run" ? 410 : 404) << method << " " << path;
    if (path == "/run") {
      EXPECT_EQ(res.body, retiredText);
    }
    // The flag is on, yet the member gets 403 and not 404 or 410: the permission is still asked
    // before a retired route gives its answer.
    EXPECT_EQ(world().client(memberSession).call(method, base + path).status, 403) << method << " " << path;
  }
  expectLive("flag on");
}

// The eighteen routes of the client site's internal appointments API on a server without the
// site's secret: any token gets a bare 401 from each.
TEST_F(RouteChains, InternalAppointmentRoutesRefuseEveryTokenWithoutAConfiguredSecret) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/config"}, {"GET", "/types/1/slots"}, {"GET", "/pickup-candidates"}, {"POST", "/bookings"},
      {"GET", "/bookings"}, {"GET", "/bookings/1"}, {"POST", "/bookings/1/cancel"}, {"POST", "/bookings/1/reschedule"},
      {"POST", "/magic/validate"}, {"POST", "/magic/cancel"}, {"POST", "/magic/reschedule"}, {"POST", "/magic/slots"},
      {"POST", "/magic/lookup"}, {"GET", "/guest/config"}, {"POST", "/guest/send-code"},
      {"POST", "/guest/verify-code"}, {"GET", "/guest/slots"}, {"POST", "/guest/book"}};
  // Guards the table, not the server: a row lost in an edit would otherwise just shrink what is
  // tested. A new route needs both its row and a new number here.
  ASSERT_EQ(routes.size(), 18u);
  for (const auto& [method, path] : routes) {
    // Goes to the internal listener's port on the shared server, which was started without extra
    // options. These routes know no user session; the bearer token is the only credential sent.
    auto res = fixture::Client(world().server().internalAPIPort())
                   .call(method, "/internal/appointments" + path, nlohmann::ordered_json::object(),
                         {{"Authorization", "Bearer anything"}});
    // The token is arbitrary and still has to be refused: with no secret configured there is
    // nothing a token could match, and the routes must stay closed rather than open to all.
    EXPECT_EQ(res.status, 401) << method << " " << path;
    EXPECT_EQ(res.body, "") << method << " " << path;
  }
}

// The twelve cart routes, each behind its own permission: a member holding none is refused by it,
// and nothing is read or written for the request.
TEST_F(RouteChains, CartRoutesStandBehindTheirPermission) {
  const std::string base = fmt::format("/api/{}/cart", fb);
  // The leading slash is part of the value, so it can be joined directly: "/checkout" + guid gives
  // /cart/checkout/0b8d7c6e-... No cart with this id is created here.
  const std::string guid = "/0b8d7c6e-0000-4000-8000-000000000001";
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/new/1"},          {"GET", "/all"},
      {"GET", guid},              {"PUT", guid},
      {"PUT", guid + "/weightOverride"}, {"DELETE", guid},
      {"GET", "/deleted"},        {"POST", guid + "/restore"},
      {"GET", "/checkout" + guid}, {"GET", guid + "/status/2"},
      {"POST", guid + "/scan"},   {"POST", guid + "/recover"}};
  // The cart does not exist, so a 403 rather than a not-found answer means that the permission was
  // checked before the cart was looked for.
  for (const auto& [method, path] : routes) {
    auto res = world().client(memberSession).call(method, base + path, nlohmann::ordered_json::object());
    EXPECT_EQ(res.status, 403) << method << " " << path;
    EXPECT_EQ(res.body, "") << method << " " << path;
    // The same route without a session must stop one step earlier, with 401.
    EXPECT_EQ(world().client().call(method, base + path).status, 401) << method << " " << path;
  }
}

// The appointment statistics ask for the appointment permission before the feature gate.
TEST_F(RouteChains, AppointmentStatisticsAskForTheirPermissionFirst) {
  // The appointments flag is never set in this test, so the gate is closed all along. If the gate
  // came first, the member would get its "feature not enabled" message, as in the appointment
  // routes' test; the bare 403 shows that the permission was asked before it.
  for (const char* view : {"heatmap", "no-show", "bookings", "wait-time", "lead-time"}) {
    const std::string target = fmt::format("/api/{}/stats/appointments/{}", fb, view);
    EXPECT_EQ(world().client().call("GET", target).status, 401) << view;
    auto res = world().client(memberSession).call("GET", target);
    EXPECT_EQ(res.status, 403) << view;
    EXPECT_EQ(res.body, "") << view;
  }
}

// The partner request routes: no session 401, a member without the route's permission 403, and an
// Admin 403 while the partner feature is closed; the portal's request routes answer a bare 401
// without the partner secret or with another one.
TEST_F(RouteChains, PartnerRequestRoutesRefuseWhomTheyMust) {
  const std::string own = fmt::format("/api/{}", fb);
  const std::vector<std::pair<std::string, std::string>> tenant = {
      {"GET", "/partner-requests/1/catalog"},
      {"POST", "/partner-requests/1/submit"},
      {"GET", "/partner-requests/orders"},
      {"GET", "/partner-requests/orders/1"},
      {"GET", "/partners/requests"},
      {"GET", "/partners/requests/1"},
      {"POST", "/partners/requests/1/approve"},
      {"POST", "/partners/requests/1/reject"},
      {"POST", "/partners/requests/1/cancel"},
      {"POST", "/partners/reservations/1/release"},
      {"GET", "/partners/shortedHolds"},
      {"POST", "/partners/reservations/1/shortfallFollowUp"},
      {"GET", "/partners/allocation/prompt?itemId=1"},
      {"POST", "/partners/allocation/apply"},
      {"POST", "/partners/requesters/1/suspend"},
      {"POST", "/partners/requesters/1/reinstate"},
      {"GET", "/nearExpiredWindow"},
      {"PUT", "/nearExpiredWindow"},
      {"GET", "/pickupDeadline"},
      {"PUT", "/pickupDeadline"}};
  // Keeps the list at its full length, so that a deleted row fails the test instead of quietly
  // leaving a route out.
  ASSERT_EQ(tenant.size(), 20u);
  for (const auto& [method, path] : tenant) {
    EXPECT_EQ(world().client().call(method, own + path).status, 401) << method << " " << path;
    // The two sessions get the same 403 for different reasons: the member lacks the permission,
    // while the Admin has it and meets the closed feature. The message adds which of the two it
    // was, since status and body are alike.
    for (const std::string& session : {memberSession, adminSession}) {
      auto res = world().client(session).call(method, own + path, nlohmann::ordered_json::object());
      EXPECT_EQ(res.status, 403) << method << " " << path << (session == adminSession ? " (feature closed)" : "");
      EXPECT_EQ(res.body, "") << method << " " << path;
    }
  }
  // These carry their query parameters although the request should never get that far: a 401 then
  // cannot be mistaken for a complaint about missing input, and the rows keep working if the
  // checks change places.
  const std::vector<std::pair<std::string, std::string>> internal = {
      {"GET", "/catalog?requester_type=agency_org&requester_id=1&link_id=1"},
      {"POST", "/requests"},
      {"GET", "/orders?requester_type=agency_org&requester_id=1"},
      {"GET", "/orders/1?requester_type=agency_org&requester_id=1"}};
  const fixture::Client client(world().server().internalAPIPort());
  for (const auto& [method, path] : internal) {
    // Two ways to fail, once with no Authorization header and once with a wrong token. Both must
    // look the same to the caller, so the answer does not tell a missing secret from a wrong one.
    for (const fixture::Headers& headers : {fixture::Headers{}, fixture::Headers{{"Authorization", "Bearer other"}}}) {
      auto res = client.call(method, "/internal/partner" + path, nlohmann::ordered_json::object(), headers);
      EXPECT_EQ(res.status, 401) << method << " " << path;
      EXPECT_EQ(res.body, "") << method << " " << path;
    }
  }
}

// The client ordering site's appointment API: every route answers a bare 401 without the site's
// secret or with another one, and is served with it.
TEST_F(RouteChains, InternalAppointmentRoutesStandBehindTheSitesSecret) {
  const std::string secret = "route-index-site-secret";
  // A second server process, because the secret is passed in when a process starts and the shared
  // server runs without it. It uses the same world, hence the same database, on ports of its own.
  testsupport::ServerProcess site(world().serverOptions({{"CLIENT_ORDER_INTERNAL_API_SECRET", secret}}));
  // Stops the test if the process did not come up, and shows what it wrote to stderr; otherwise
  // each call below would fail for lack of a server.
  ASSERT_TRUE(site.ready()) << site.stderrText();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/config"}, {"GET", "/types/1/slots"}, {"GET", "/pickup-candidates"}, {"POST", "/bookings"},
      {"GET", "/bookings"}, {"GET", "/bookings/1"}, {"POST", "/bookings/1/cancel"}, {"POST", "/bookings/1/reschedule"},
      {"POST", "/magic/validate"}, {"POST", "/magic/cancel"}, {"POST", "/magic/reschedule"}, {"POST", "/magic/slots"},
      {"POST", "/magic/lookup"}, {"GET", "/guest/config"}, {"POST", "/guest/send-code"}, {"POST", "/guest/verify-code"},
      {"GET", "/guest/slots"}, {"POST", "/guest/book"}};
  // Must use the port of the new process. The shared server's internal port would refuse even the
  // right secret.
  const fixture::Client client(site.internalAPIPort());
  for (const auto& [method, path] : routes) {
    const std::string target = "/internal/appointments" + path;
    for (const fixture::Headers& headers : {fixture::Headers{}, fixture::Headers{{"Authorization", "Bearer other"}}}) {
      auto res = client.call(method, target, nlohmann::ordered_json::object(), headers);
      EXPECT_EQ(res.status, 401) << method << " " << path;
      EXPECT_EQ(res.body, "") << method << " " << path;
    }
    // The same request as before with only the token changed, so that a different answer can only
    // be due to the secret.
    auto served = client.call(method, target, nlohmann::ordered_json::object(), {{"Authorization", "Bearer " + secret}});
    // The exact status is left open, because an empty object is not valid input for many of these
    // routes and each complains in its own way. What counts is that the secret was accepted.
    EXPECT_NE(served.status, 401) << method << " " << path;
    // Rules out the router's own answer for an unknown path. Without this line a misspelt or
    // missing route could pass the check above with a plain 404.
    EXPECT_NE(served.body, "404 page not found") << method << " " << path;
  }
}

// The policy and purchase routes: no session 401; a member gets 403 for an unknown document, for
// the creation without its permission and for every receipt route while the purchases flag is
// off; the two policy lists and the currency list answer a member.
TEST_F(RouteChains, PolicyAndPurchaseRoutesRefuseWhomTheyMust) {
  const std::string p = fmt::format("/api/{}/policies", fb);
  // An id that no document has. The member must get 403 for it and not 404, so the answer does not
  // give away which documents exist.
  const std::string doc = p + "/999999999";
  const std::string buy = fmt::format("/api/{}/purchases", fb);
  // Only the member's status varies from row to row; the answer without a session is 401
  // throughout and is written into the loop.
  struct Case {
    std::string method, target;
    int member;
  };
  const Case cases[] = {
      {"GET", p + "/Plan/create", 403},       {"GET", p + "/reviewRequired", 200},
      {"GET", p + "/all", 200},               {"POST", doc + "/upload", 403},
      {"GET", doc + "/info", 403},            {"GET", doc, 403},
      {"PUT", doc + "/review", 403},          {"GET", doc + "/review", 403},
      {"GET", doc + "/reviews", 403},         {"DELETE", doc, 403},
      {"PUT", doc + "/requestReview", 403},   {"POST", buy + "/upload", 403},
      {"POST", buy + "/create", 403},         {"GET", buy + "/receipts", 403},
      {"GET", buy + "/receipt/1", 403},       {"GET", buy + "/receipt/1/image", 403},
      {"GET", buy + "/parsed_receipt/1", 403}, {"PUT", buy + "/verify/1", 403},
      {"GET", buy + "/item/1/history", 403},  {"GET", "/api/currencies", 200},
  };
  // Each route is called twice, first without a session and then as the member, and no body is
  // sent. The upload and create rows therefore also show that the refusal comes before the missing
  // input is noticed.
  for (const auto& c : cases) {
    EXPECT_EQ(world().client().call(c.method, c.target).status, 401) << c.method << " " << c.target;
    auto res = world().client(memberSession).call(c.method, c.target);
    EXPECT_EQ(res.status, c.member) << c.method << " " << c.target << " " << res.body;
  }
}

// The client ordering site's cart API: every route answers a bare 401 without the site's secret or
// with another one, and is served with it; the staff pack list and the reorder stand behind their
// permissions, one cart's packing routes behind the cart gate first.
TEST_F(RouteChains, InternalOrderRoutesStandBehindTheSitesSecret) {
  const std::string secret = "route-index-order-secret";
  // As in the appointment test, a process of its own that knows the secret. Only the five internal
  // routes below use it; the staff routes further down go to the shared server.
  testsupport::ServerProcess site(world().serverOptions({{"CLIENT_ORDER_INTERNAL_API_SECRET", secret}}));
  ASSERT_TRUE(site.ready()) << site.stderrText();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/carts"}, {"GET", "/carts/x"}, {"PUT", "/carts/x/items"}, {"POST", "/carts/x/submit"},
      {"DELETE", "/carts/x"}};
  const fixture::Client client(site.internalAPIPort());
  for (const auto& [method, path] : routes) {
    const std::string target = "/internal/order" + path;
    for (const fixture::Headers& headers : {fixture::Headers{}, fixture::Headers{{"Authorization", "Bearer other"}}}) {
      auto res = client.call(method, target, nlohmann::ordered_json::object(), headers);
      EXPECT_EQ(res.status, 401) << method << " " << path;
      EXPECT_EQ(res.body, "") << method << " " << path;
    }
    auto served = client.call(method, target, nlohmann::ordered_json::object(), {{"Authorization", "Bearer " + secret}});
    // Here the exact status can be asked: the empty object fails each route's check of its input
    // with 400. That lies behind the secret, so 400 proves both that the route exists and that the
    // token was accepted.
    EXPECT_EQ(served.status, 400) << method << " " << path;
  }
  // Staff routes on the public listener, which ask for a session and a permission and know nothing
  // of the site's secret. Order 1 need not exist, as the permission is checked first.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", fmt::format("/api/{}/packing", fb)}, {"POST", fmt::format("/api/{}/orders/1/reorder", fb)}}) {
    EXPECT_EQ(world().client().call(method, path).status, 401) << path;
    auto res = world().client(memberSession).call(method, path);
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, "") << path;
  }
  // One cart's packing routes: the cart gate answers before the permission, so a cart nobody knows
  // is 404 even for a member without the permission.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/new"}, {"GET", ""}, {"PUT", ""}, {"DELETE", ""}, {"GET", "/checkout"}}) {
    const std::string target = fmt::format("/api/{}/packing/no-such-cart{}", fb, path);
    EXPECT_EQ(world().client().call(method, target).status, 401) << method << " " << target;
    // The member lacks the packing permission, so a check of it in first place would give 403. The
    // 404 shows that the cart is looked up before, and that changing this order would change what
    // clients see.
    EXPECT_EQ(world().client(memberSession).call(method, target).status, 404) << method << " " << target;
  }
}

// The import routes: no session 401; a member without the import permissions 403.
TEST_F(RouteChains, ImportRoutesRefuseWhomTheyMust) {
  const std::string base = fmt::format("/api/{}/import", fb);
  // Upload and run carry the kind of import in the path, families or items, so the needed
  // permission is known at once. Job 1 need not exist for the run rows to give 403.
  for (const char* path : {"/families/upload", "/items/upload", "/families/1/run", "/items/1/run"}) {
    EXPECT_EQ(world().client().call("POST", base + path).status, 401) << path;
    auto res = world().client(memberSession).call("POST", base + path);
    EXPECT_EQ(res.status, 403) << path << " " << res.body;
  }
  // Status and report check the job's permission once it is loaded: an unknown job is 404 first.
  for (const char* path : {"/999999999/status", "/999999999/report"}) {
    EXPECT_EQ(world().client().call("GET", base + path).status, 401) << path;
    EXPECT_EQ(world().client(memberSession).call("GET", base + path).status, 404) << path;
  }
}

}  // namespace

// The slideshow routes: staff routes 401 without a session and 403 (empty) for a member without
// their permission; the display routes refuse a request without a display token; the converter's
// routes stand behind their secret, on the internal listener.
TEST_F(RouteChains, SlideshowRoutesRefuseWhomTheyMust) {
  const std::string base = fmt::format("/api/{}", fb);
  // Eighteen staff routes. Names such as Hall and Deck and the ids stand for nothing that was
  // created: session and permission are checked before any of them is looked up.
  const std::vector<std::pair<std::string, std::string>> staffRoutes = {
      {"POST", "/slideshow/create"},        {"GET", "/slideshows"},
      {"POST", "/slideshow/update"},        {"DELETE", "/slideshow/1"},
      {"POST", "/slideshow/1/slides/live-queue"}, {"POST", "/slideshow/1/clone"},
      {"POST", "/slideshow/1/slides/copy"}, {"GET", "/slideshow/token/Hall"},
      {"GET", "/slideshow/activate/Hall"},  {"DELETE", "/slideshow/token/Hall"},
      {"DELETE", "/slideshow/client/1"},    {"GET", "/slideshow/clients"},
      {"POST", "/slideshow/slide/upload/1"}, {"GET", "/slide/1"},
      {"PUT", "/slideshow/1/1"},            {"POST", "/slideshow/Deck"},
      {"GET", "/slideshow/jobs"},           {"GET", "/slideshow/jobs/1"}};
  // No body is sent, so the create and upload routes must refuse before they miss their input.
  for (const auto& [method, path] : staffRoutes) {
    EXPECT_EQ(world().client().call(method, base + path).status, 401) << method << " " << path;
    auto res = world().client(memberSession).call(method, base + path);
    EXPECT_EQ(res.status, 403) << method << " " << path << " " << res.body;
    EXPECT_EQ(res.body, "") << method << " " << path;
  }
  for (const char* path : {"/slideshow/connect", "/slideshow/slide/1", "/slideshow/volunteers"}) {
    // These paths carry neither /api nor a food bank's id, since a display is not a signed-in
    // user. The expected answer to a missing display token is 500, not the 401 of the staff
    // routes, and a client may depend on that difference.
    EXPECT_EQ(world().client().call("GET", path).status, 500) << path;
  }
  // The converter's routes live on the internal listener, so they need a client for that port; the
  // food bank's sessions play no part there.
  const fixture::Client internal(world().server().internalAPIPort());
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/internal/slides/jobs/1/claim"}, {"GET", "/internal/slides/jobs/1/payload"},
           {"POST", "/internal/slides/jobs/1/status"}, {"POST", "/internal/slides/jobs/1/commit"}}) {
    // A token that is well formed but not the configured one gets 401 on each of the four routes,
    // before job 1 is looked for.
    EXPECT_EQ(internal.call(method, path, {}, {{"Authorization", "Bearer CHANGEME"}}).status, 401) << method << " " << path;
  }
}
