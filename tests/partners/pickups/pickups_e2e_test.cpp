// Partner pickups and compliance through the real binary: a request from approval through two
// waves (one split), the undo of the first, weights, custom values, the CSV read back, the balance
// and the statistics, in both inventory modes; the refusals of the wave routes with nothing
// written; slots, availability, bookings and the roster; compliance definitions; and the races on
// two instances (the last capacity of a slot date, two confirmations, confirmation against undo,
// two reminder passes).
#include <gtest/gtest.h>

#include <csv.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "database/database.h"
#include "server/router.h"
#include "support/eventually.h"
#include "support/fixture.h"
#include "support/http_client.h"
#include "support/mail_services.h"
#include "support/server_process.h"

namespace pickups_e2e_test {
namespace {

using fixture::json;
using fixture::uniqueName;
using namespace fixture::fakes;
using Json = nlohmann::ordered_json;
using testsupport::HttpRequest;
using testsupport::HttpResponse;

// Shared by env(), which gives it to the server, and internal(), which sends it as the bearer
// token.
constexpr std::string_view kSecret = "pickups-secret";

// Each test gets a fresh donor and a partner whose link was approved through the real route, while
// the server and the mail sink serve the whole suite. Staff calls go to the public port through
// call(), portal calls to the internal port through internal(). Rows are written or read directly
// where a test needs a state that the routes would take long to reach, or wants to see what a
// route stored.
class PickupsE2E : public fixture::WorldTest<"pickups", fixture::Server::suite> {
 protected:
  // Built on first use and kept until the process ends, so that the suite's server and the extra
  // instances of later tests are all given the same port.
  static SMTPSink& sink() {
    static SMTPSink s;
    return s;
  }
  // Also handed to the instances the race tests start, so they share the secret and the sink with
  // the suite's server.
  static fixture::ServerEnv env() {
    return {{"CPP_INTERNAL_API_SECRET", std::string(kSecret)},
            {"UseAmazonSES", "false"},
            {"OstrevanSMTPHost", "localhost"},
            {"OstrevanSMTPPort", std::to_string(sink().port())},
            {"OstrevanSMTPUsername", kSMTPUser},
            {"OstrevanSMTPPassword", kSMTPPassword},
            {"OstrevanSMTPSenderAddress", "mailer@foodbank.test"},
            {"OstrevanSMTPCAFile", sink().certFile()}};
  }
  static void SetUpTestSuite() {
    // Returns without a message; SetUp looks at the node modules and the sink again and reports
    // them for each test.
    if (world().schema().empty() || !nodeModulesPresent() || !sink().ok()) return;
    world().startServer(env());
  }
  void SetUp() override {
    if (!nodeModulesPresent()) GTEST_SKIP() << "node_modules lacks smtp-server (scripts/deps installs it)";
    WorldTest::SetUp();
    // The skip or failure of the base class does not end this function by itself, and without a
    // world the inserts below would have nothing to write to.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(sink().ok()) << sink().log();
    donor = world().tenant({27, 90, 91, 92, 96, 97, 98, 111});
    world().exec("INSERT INTO {s}.featureFlags (foodbankID, name, value) VALUES (?, "
                 "'communityPartnerPortalRequesterEnabled', 1)",
                 donor.fb);
    agency = fixture::freshID();
    // Unique for each test, which lets mailsTo count in a sink that other tests use too.
    address = fmt::format("agency{}@example.org", agency);
    // The comma in the display name is there for the export, where it forces quoting. The link
    // starts as PENDING so that the approval below goes through the route.
    linkID = world().exec("INSERT INTO {s}.requester_donor_link (foodbank_id, requester_type, requester_id, "
                          "requester_display_name, requester_email, status) VALUES (?, 'agency_org', ?, ?, ?, 'PENDING')",
                          donor.fb, agency, "Agency, North", address);
    ASSERT_EQ(call("POST", fmt::format("/partners/requesters/{}/approve", linkID)).status, 200);
  }

  // The path is given from behind the donor's id; the call is made as the donor's staff member.
  HttpResponse call(const std::string& method, const std::string& path, const fixture::Body& body = {}) const {
    return world().client(donor.staff).call(method, fmt::format("/api/{}{}", donor.fb, path), body);
  }
  // A null body sends nothing at all, which is not the same as an empty object. Port 0 means the
  // suite's own server, another port a second instance. A failed connection is recorded as a test
  // failure and a default response is returned, so the caller can go on to its own checks.
  HttpResponse internal(const std::string& method, const std::string& path, const Json& body = {},
                        uint16_t port = 0) const {
    HttpRequest req{.method = method, .target = "/internal/partner" + path,
                    .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(kSecret)}},
                    .body = body.is_null() ? "" : body.dump()};
    auto r = testsupport::httpDo(port != 0 ? port : world().server().internalAPIPort(), req);
    EXPECT_TRUE(r) << method << " " << path;
    return r.value_or(HttpResponse{});
  }
  // The weight is that of one base unit; the computed weight of a wave is built from it.
  int64_t item(const std::string& name, double weightKG) const {
    return world().exec("INSERT INTO {s}.items (fbID, name, weightKG) VALUES (?, ?, ?)", donor.fb, name, weightKG);
  }
  // The factor is the number of base units in one pack: with 6, five boxes count as 30.
  int64_t pack(int64_t it, const std::string& name, int64_t factor) const {
    return world().exec("INSERT INTO {s}.pack_definitions (fbID, item_id, name, base_factor) VALUES (?, ?, ?, ?)",
                        donor.fb, it, name, factor);
  }
  // The quantity counts packs when a pack is given and single units otherwise. An expiry of 0
  // means the lot has none.
  int64_t lot(int64_t it, int64_t qty, int64_t expire = 0, std::optional<int64_t> packID = std::nullopt,
              const std::string& where = "") const {
    return world().exec("INSERT INTO {s}.inventory (itemID, FoodBankID, qty, expire_date, pack_unit_id, location) "
                        "VALUES (?, ?, ?, ?, ?, ?)",
                        it, donor.fb, qty, expire, packID, where);
  }
  int64_t lotQty(int64_t id) const { return world().count("SELECT qty FROM {s}.inventory WHERE id = ?", id); }
  // Writes two rows, the listing and its entry in the global visibility table, joined by the new
  // listing's id. Pack 0 lists the item in loose units.
  void listing(int64_t it, int64_t packID = 0) const {
    const int64_t id = world().exec("INSERT INTO {s}.community_partner_product_listing (foodbank_id, item_id, "
                                    "pack_definition_id, active) VALUES (?, ?, ?, 1)",
                                    donor.fb, it, packID);
    world().exec("INSERT INTO {s}.community_partner_product_visibility_global (foodbank_id, listing_id) VALUES (?, ?)",
                 donor.fb, id);
  }
  // Submitted through the portal and approved by staff.
  int64_t approvedRequest(const Json& lines) const {
    auto r = internal("POST", "/requests",
                      {{"requester_type", "agency_org"}, {"requester_id", agency}, {"link_id", linkID},
                       {"accept_partial", false}, {"line_items", lines}});
    EXPECT_EQ(r.status, 200) << r.body;
    const int64_t id = json(r)["request"].value("id", int64_t{0});
    auto a = call("POST", fmt::format("/partners/requests/{}/approve", id), Json::object());
    EXPECT_EQ(a.status, 200) << a.body;
    return id;
  }
  // The lowest id is the hold made first; splitting a hold adds a further row for the same item,
  // with a higher id.
  int64_t holdOf(int64_t request, int64_t it) const {
    return world().count("SELECT MIN(id) FROM {s}.community_partner_reservation WHERE request_id = ? AND item_id = ?",
                         request, it);
  }
  // count() reads numbers, so the status comes back as its position in the FIELD list, starting at
  // 1. The names array must keep the same order; a status outside the list gives 0 and reads "?".
  std::string status(int64_t request) const {
    static const char* names[] = {"?", "SUBMITTED", "APPROVED", "REJECTED", "CANCELLED", "PICKED_UP", "EXPIRED"};
    const int64_t n = world().count("SELECT FIELD(status, 'SUBMITTED', 'APPROVED', 'REJECTED', 'CANCELLED', "
                                    "'PICKED_UP', 'EXPIRED') FROM {s}.community_partner_request WHERE id = ?",
                                    request);
    return names[n >= 1 && n <= 6 ? n : 0];
  }
  // Compared before and after a refused confirmation to show that no transfer was written.
  int64_t transfers() const {
    return world().count("SELECT COUNT(*) FROM {s}.outbound_transfers WHERE foodbank_id = ?", donor.fb);
  }
  // An undo takes its row away, so this counts the waves still standing.
  int64_t waves(int64_t request) const {
    return world().count("SELECT COUNT(*) FROM {s}.community_partner_request_fulfillment WHERE request_id = ?",
                         request);
  }
  // Takes a client so that the race tests can aim at one instance; with null it goes to the
  // suite's server as staff.
  HttpResponse confirm(int64_t request, const Json& body, const fixture::Client* via = nullptr) const {
    const fixture::Client c = via != nullptr ? *via : world().client(donor.staff);
    return c.call("POST", fmt::format("/api/{}/partners/requests/{}/pickup", donor.fb, request), body);
  }
  // The array is made explicitly so that a line without picks is sent as [] and not as null. A lot
  // may be named twice, which one refusal below depends on.
  static Json line(int64_t hold, std::initializer_list<std::pair<int64_t, int64_t>> picks) {
    Json p = Json::array();
    for (auto [lotID, qty] : picks) p.push_back({{"lot_id", lotID}, {"quantity", qty}});
    return {{"reservation_id", hold}, {"picks", p}};
  }
  // Looks for the heading inside the subject, since the donor's name stands in front of it.
  size_t mailsTo(const std::string& to, std::string_view heading) const {
    size_t n = 0;
    for (const auto& m : sink().messages()) {
      for (const auto& r : m["rcptTo"]) {
        if (r == to && m.value("subject", "").find(heading) != std::string::npos) ++n;
      }
    }
    return n;
  }

  fixture::Tenant donor;
  int64_t agency = 0, linkID = 0;
  std::string address;
};

// libcsv's reading of the export: one vector of cells per row.
std::vector<std::vector<std::string>> readCSV(const std::string& text) {
  // Starts with one empty row, so the first cell has a row to go into.
  struct state {
    std::vector<std::vector<std::string>> rows{{}};
  } st;
  csv_parser p;
  // Strict mode makes stray quotes an error instead of guessing at them, so faulty quoting in the
  // export would show up as missing rows.
  csv_init(&p, CSV_STRICT | CSV_APPEND_NULL);
  // Without captures these lambdas convert to the plain function pointers the C library wants; the
  // state travels through the data pointer.
  auto cell = [](void* s, size_t n, void* data) {
    static_cast<state*>(data)->rows.back().emplace_back(static_cast<const char*>(s), n);
  };
  // Called at the end of a row, it opens the next one.
  auto row = [](int, void* data) { static_cast<state*>(data)->rows.emplace_back(); };
  csv_parse(&p, text.data(), text.size(), cell, row, &st);
  // Flushes a last row that has no line end behind it.
  csv_fini(&p, cell, row, &st);
  csv_free(&p);
  // The end of the last row has opened one more, which stays empty and is dropped here.
  st.rows.pop_back();
  return st.rows;
}

// One request runs through its whole life. Wave 1 takes 10 beans and 6 of the 10 rice held, which
// splits the rice hold; wave 2 takes the other 4 rice; then wave 1 is undone. From there on only
// wave 2 may count in values, aggregates and statistics, and the request is open again.
TEST_F(PickupsE2E, SimpleModeTwoWavesUndoWeightsValuesExportAndStats) {
  const int64_t beans = item(uniqueName("Beans "), 0.5);
  // The leading "=" would be a formula in a spreadsheet; the export check at the end looks for its
  // apostrophe.
  const int64_t rice = item(uniqueName("=Rice "), 0.25);
  const int64_t soon = base::NowUnix() + 2 * 86400;  // inside the 7-day window
  const int64_t later = base::NowUnix() + 60 * 86400;
  const int64_t beansLate = lot(beans, 8, later, std::nullopt, "Shelf B");
  // Written after the later lot but expiring a day before it, so a pick by id instead of by expiry
  // would be noticed.
  const int64_t beansEarly = lot(beans, 4, later - 86400, std::nullopt, "Shelf A");
  const int64_t beansNear = lot(beans, 5, soon);
  const int64_t riceLot = lot(rice, 6);
  listing(beans);
  listing(rice);
  // A price of 2.5 for the whole donor, without naming an item.
  world().exec("INSERT INTO {s}.community_partner_price_rule (foodbank_id, is_free, price, currency_id) "
               "VALUES (?, 0, 2.5, 1)",
               donor.fb);
  const int64_t req = approvedRequest(Json::array({{{"item_id", beans}, {"qty", 10}}, {{"item_id", rice}, {"qty", 6}}}));
  const int64_t hBeans = holdOf(req, beans), hRice = holdOf(req, rice);
  // Rice has 6 of 10 allocated, as a back-order allocation leaves it.
  world().exec("UPDATE {s}.community_partner_reservation SET qty = 10 WHERE id = ?", hRice);

  // The preview: first expiry first, near-expired lots only when nothing else makes the need.
  auto pv = call("GET", fmt::format("/partners/requests/{}/pickup/preview", req));
  ASSERT_EQ(pv.status, 200) << pv.body;
  const Json preview = json(pv);
  EXPECT_EQ(preview["wave"], 1);
  ASSERT_EQ(preview["lines"].size(), 2u);
  // The need is 10: all 4 from Shelf A, which expires first, then 6 of the 8 on Shelf B. The lot
  // about to expire is left out although its date comes before both, because the other two hold 12
  // and suffice.
  EXPECT_EQ(preview["lines"][0]["picks"],
            Json::parse(fmt::format(R"([{{"lot_id":{},"quantity":4,"expire_unix":{},"near_expired":false,"location":"Shelf A","base_factor":1}},
                                        {{"lot_id":{},"quantity":6,"expire_unix":{},"near_expired":false,"location":"Shelf B","base_factor":1}}])",
                                    beansEarly, later - 86400, beansLate, later)));
  EXPECT_EQ(preview["lines"][0]["fulfillable"], true);
  // The line shows what is allocated, 6, and not the 10 that are held.
  EXPECT_EQ(preview["lines"][1]["qty"], 6);

  // Lot options list the near-expired lot too.
  auto lots = json(call("GET", fmt::format("/partners/requests/{}/pickup/lots", req)));
  ASSERT_EQ(lots["lines"].size(), 2u);
  ASSERT_EQ(lots["lines"][0]["lots"].size(), 3u);
  // Here the near-expired lot comes first, since the options are in order of expiry and leave the
  // choice to staff.
  EXPECT_EQ(lots["lines"][0]["lots"][0]["lot_id"], beansNear);
  EXPECT_EQ(lots["lines"][0]["lots"][0]["near_expired"], true);

  // The near-expired lot needs "confirm"; nothing is written until it comes.
  const Json nearBody{{"lines", {line(hBeans, {{beansNear, 5}, {beansEarly, 4}, {beansLate, 1}}), line(hRice, {{riceLot, 6}})}},
                      {"measured_weight_kg", 5}};
  const int64_t before = transfers();
  auto warned = confirm(req, nearBody);
  // The warning names the near-expired pick alone, with its hold, quantity and expiry; the picks
  // from the other lots are not listed.
  ASSERT_EQ(warned.status, 409) << warned.body;
  EXPECT_EQ(json(warned), Json::parse(fmt::format(
                              R"({{"error":"pickup would draw from 1 near-expired/expired lot pick(s); resubmit with confirm=true to proceed",
                                 "warning":{{"picks":[{{"reservation_id":{},"lot_id":{},"quantity":5,"expire_unix":{}}}]}}}})",
                              hBeans, beansNear, soon)));
  EXPECT_EQ(transfers(), before);
  EXPECT_EQ(lotQty(beansNear), 5);

  Json withConfirm = nearBody;
  withConfirm["confirm"] = true;
  auto w1 = confirm(req, withConfirm);
  ASSERT_EQ(w1.status, 200) << w1.body;
  const Json wave1 = json(w1);
  // The later routes for undo, weight and metrics name a wave by the id of its transfer and not by
  // its wave number.
  const int64_t t1 = wave1["outbound_transfer"]["id"];
  EXPECT_EQ(wave1["fulfillment"]["wave"], 1);
  EXPECT_EQ(wave1["fulfillment"]["measured_weight_kg"], 5);
  EXPECT_EQ(wave1["request"]["status"], "APPROVED");  // the rice remainder is still active
  // Index 1 is the rice line, fulfilled with its allocated 6.
  EXPECT_EQ(wave1["reservations_fulfilled"][1]["qty"], 6);
  EXPECT_EQ(wave1["outbound_transfer"]["notes"], fmt::format("Community partner pickup \u2014 request {}, wave 1", req));
  EXPECT_EQ(lotQty(beansNear), 0);
  EXPECT_EQ(lotQty(beansEarly), 0);
  // One of its 8 was picked; the other three lots are used up.
  EXPECT_EQ(lotQty(beansLate), 7);
  EXPECT_EQ(lotQty(riceLot), 0);
  // Only the new remainder is still ACTIVE, as the two holds of the wave have been fulfilled.
  const int64_t remainder = world().count(
      "SELECT id FROM {s}.community_partner_reservation WHERE request_id = ? AND status = 'ACTIVE'", req);
  // Puts two numbers into one, which works while the allocated quantity stays below 100. Here 400
  // means 4 held and 0 allocated: the 10 rice less the 6 taken, with no stock assigned yet.
  EXPECT_EQ(world().count("SELECT qty * 100 + allocated_qty FROM {s}.community_partner_reservation WHERE id = ?",
                          remainder),
            400);
  // A minimum of 1 shows that no hold of the request is left at 0, neither the ones taken nor the
  // remainder.
  EXPECT_EQ(world().count("SELECT MIN(split_consumed) FROM {s}.community_partner_reservation WHERE request_id = ?", req),
            1);
  EXPECT_EQ(world().auditCount(donor.fb, "UPDATE",
                               fmt::format("Picked up community partner request {} (wave 1, 2 reservation(s) fulfilled, "
                                           "outbound transfer {})",
                                           req, t1)),
            1);

  // The default values: 16 base units, 10 x 0.5 + 6 x 0.25 kg, the requester's location.
  auto values = json(call("GET", fmt::format("/partners/requests/{}/pickup/{}/complianceMetrics", req, t1)));
  // The defaults come in the order of their keys. The value of the location is not checked, only
  // that its entry is there.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0]["key"], "item_count");
  EXPECT_EQ(values[0]["value"], "16");
  EXPECT_EQ(values[1]["key"], "location");
  EXPECT_EQ(values[2]["key"], "weight_kg");
  EXPECT_EQ(values[2]["value"], "6.5");
  EXPECT_EQ(values[2]["label"], "Weight (kg)");

  // A custom metric recorded on the first wave.
  auto m = call("POST", "/complianceMetrics", Json{{"key", " Bins_Checked "}, {"label", "Bins"}, {"valueType", 1}});
  ASSERT_EQ(m.status, 201) << m.body;
  const int64_t metric = json(m)["id"];
  auto put = call("PUT", fmt::format("/partners/requests/{}/pickup/{}/complianceMetrics", req, t1),
                  Json{{"values", {{{"metricID", metric}, {"value", " 3 "}}}}});
  ASSERT_EQ(put.status, 200) << put.body;
  // The answer is the full set of the wave, three defaults and the custom value behind them, not
  // just what was sent.
  EXPECT_EQ(json(put).size(), 4u);
  // Blanks around the value are gone, so an integer metric accepts " 3 ".
  EXPECT_EQ(json(put)[3]["value"], "3");

  // The remainder receives its stock, and the second wave takes it: the request is picked up.
  const int64_t riceLot2 = lot(rice, 4);
  // Stands for a back-order allocation: until allocated_qty reaches 4 the remainder is not
  // eligible for a wave.
  world().exec("UPDATE {s}.community_partner_reservation SET allocated_qty = 4 WHERE id = ?", remainder);
  auto w2 = confirm(req, Json{{"lines", {line(remainder, {{riceLot2, 4}})}}});
  ASSERT_EQ(w2.status, 200) << w2.body;
  const int64_t t2 = json(w2)["outbound_transfer"]["id"];
  EXPECT_EQ(json(w2)["fulfillment"]["wave"], 2);
  // With the remainder taken no hold is active, which closes the request.
  EXPECT_EQ(status(req), "PICKED_UP");

  // Weights: a first weight is not audited, a change is, with the %g texts.
  const std::string weightPath = fmt::format("/partners/requests/{}/pickup/{}/measuredWeight", req, t2);
  ASSERT_EQ(call("PATCH", weightPath, Json{{"measuredWeightKG", 12.5}}).status, 200);
  ASSERT_EQ(call("PATCH", weightPath, Json{{"measuredWeightKG", 13}}).status, 200);
  // The limit is 999999.9999, so a million is just past it. The refused call must leave the 13 in
  // place, as the statistics below show.
  EXPECT_EQ(call("PATCH", weightPath, Json{{"measuredWeightKG", 1000000}}).status, 400);
  EXPECT_EQ(world().auditCount(donor.fb, "RECORD_MEASURED_WEIGHT",
                               fmt::format("Updated measured weight for community partner pickup wave 2 of request {}: "
                                           "12.5->13 kg",
                                           req)),
            1);
  // One entry in total: neither the first weight, nor the refused one, nor the weight sent along
  // with wave 1 was audited under this action.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.auditLog WHERE foodbankID = ? AND actionType = "
                          "'RECORD_MEASURED_WEIGHT'",
                          donor.fb),
            1);

  // Undo of the first wave: stock back to its lots, one rollback per line, holds active again; the
  // rice remainder was allocated and picked since, so it stays a hold of its own.
  auto undo = call("POST", fmt::format("/partners/requests/{}/pickup/{}/cancel", req, t1));
  ASSERT_EQ(undo.status, 200) << undo.body;
  EXPECT_EQ(json(undo)["wave"], 1);
  EXPECT_EQ(lotQty(beansNear), 5);
  EXPECT_EQ(lotQty(beansEarly), 4);
  EXPECT_EQ(lotQty(beansLate), 8);
  EXPECT_EQ(lotQty(riceLot), 6);
  // Four picks were made, three of beans and one of rice, and each is given back by a transaction
  // of its own.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.inventory_transactions WHERE reference_id = ? AND "
                          "transaction_type = 'OutboundTransferRollback'",
                          t1),
            4);
  // 1010 reads as 10 held and 10 allocated, the hold as it was before the wave.
  EXPECT_EQ(world().count("SELECT qty * 100 + allocated_qty FROM {s}.community_partner_reservation WHERE id = ? AND "
                          "status = 'ACTIVE'",
                          hBeans),
            1010);
  // 606 reads as 6 held and 6 allocated. It does not grow back to 10, because the other 4 went out
  // with wave 2 under the remainder's own row.
  EXPECT_EQ(world().count("SELECT qty * 100 + allocated_qty FROM {s}.community_partner_reservation WHERE id = ? AND "
                          "status = 'ACTIVE'",
                          hRice),
            606);
  // The undo opens the request again, although wave 2 had already made it PICKED_UP.
  EXPECT_EQ(status(req), "APPROVED");
  // These are the three defaults of wave 2. The values of wave 1 went with its undo, the custom
  // one included.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_compliance_value v JOIN "
                          "{s}.community_partner_request_fulfillment f ON f.id = v.fulfillment_id WHERE f.request_id = ?",
                          req),
            3);
  // The undone wave can no longer be found, so a second undo is a 404 and gives no stock back
  // twice.
  EXPECT_EQ(call("POST", fmt::format("/partners/requests/{}/pickup/{}/cancel", req, t1)).status, 404);

  // The next wave follows the highest standing one.
  auto pv2 = json(call("GET", fmt::format("/partners/requests/{}/pickup/preview", req)));
  EXPECT_EQ(pv2["wave"], 3);

  // Per request only the standing wave; aggregates count its numbers, never the location.
  auto per = json(call("GET", fmt::format("/partners/requests/{}/complianceValues", req)));
  ASSERT_EQ(per["waves"].size(), 1u);
  EXPECT_EQ(per["waves"][0]["wave"], 2);
  EXPECT_EQ(per["waves"][0]["cancelled"], false);
  auto agg = json(call("GET", "/partners/complianceAggregates?period=total"));
  // Two rows, as the location is text and cannot be summed.
  ASSERT_EQ(agg["rows"].size(), 2u) << agg.dump();
  EXPECT_EQ(agg["rows"][0]["metric_key"], "item_count");
  // The 4 rice of wave 2; wave 1 would have added 16.
  EXPECT_EQ(agg["rows"][0]["sum"], 4.0);
  EXPECT_EQ(agg["rows"][0]["requester_name"], "Agency, North");
  EXPECT_EQ(agg["rows"][1]["metric_key"], "weight_kg");
  // The period is matched exactly, capitals included.
  EXPECT_EQ(call("GET", "/partners/complianceAggregates?period=Week").status, 400);

  // The export, read back with libcsv.
  const int64_t now = base::NowUnix();
  // An hour on either side of now covers the approval made a moment ago.
  auto csv = call("GET", fmt::format("/reimbursement/export?start={}&end={}", now - 3600, now + 3600));
  ASSERT_EQ(csv.status, 200) << csv.body;
  const auto rows = readCSV(csv.body);
  // The header and one row per item. The rice has two holds by now, yet stays a single row.
  ASSERT_EQ(rows.size(), 3u) << csv.body;
  EXPECT_EQ(rows[0][3], "partner_name");
  // The comma survived the quoting; a plain split at commas would have cut the name in two.
  EXPECT_EQ(rows[1][3], "Agency, North");
  // This is the price of one unit and not of the line, which stands for several.
  EXPECT_EQ(rows[1][8], "2.50");
  EXPECT_EQ(rows[2][5].substr(0, 2), "'=");  // a name that would be a formula is kept as text
  // Both rows repeat the total of the same order.
  EXPECT_EQ(rows[2][10], rows[1][10]);

  auto balance = json(call("GET", fmt::format("/reimbursement/balance?requesterType=agency_org&requesterID={}", agency)));
  EXPECT_EQ(balance["requesterType"], "agency_org");
  EXPECT_GT(balance["totalAmount"].get<double>(), 0);
  EXPECT_EQ(balance["currencyID"], 1);

  // Statistics: the undone wave counts nowhere, the weighed one has its delta.
  auto stats = call("GET", "/stats/partners");
  ASSERT_EQ(stats.status, 200) << stats.body;
  const Json s = json(stats);
  // The window without parameters covers 30 days, and a day without pickups still has its entry.
  EXPECT_EQ(s["pickups_per_day"].size(), 30u);
  EXPECT_EQ(s["totals"]["pickups"], 1);
  EXPECT_EQ(s["totals"]["weighed_pickups"], 1);
  EXPECT_EQ(s["totals"]["measured_kg"], 13.0);
  // Wave 2 computes to 4 x 0.25 = 1 kg; with 13 kg measured the delta is 12.
  EXPECT_EQ(s["totals"]["computed_kg"], 1.0);
  EXPECT_EQ(s["totals"]["measured_delta_kg"], 12.0);
  // The request counts as awaiting pickup again since the undo made its first holds active.
  EXPECT_EQ(s["approved_awaiting_pickup"], 1);
  EXPECT_EQ(s["active_partners"], 1);
}

// In packaged mode a hold and its lots count boxes, and a box is not broken up. The test compares
// the stock after a run of refusals, after a wave and after its undo.
TEST_F(PickupsE2E, PackagedModeWaveAndUndoKeepLotsExact) {
  // Has to come before the request, so that listing, hold and lots are all read in packs.
  world().exec("UPDATE {s}.foodbank SET inventory_mode = 'PACKAGED' WHERE id = ?", donor.fb);
  const int64_t soup = item(uniqueName("Soup "), 0.4);
  const int64_t box = pack(soup, "Box", 6);
  const int64_t a = lot(soup, 3, base::NowUnix() + 30 * 86400, box);
  const int64_t b = lot(soup, 4, base::NowUnix() + 40 * 86400, box);
  // There are plenty of loose units here to tempt a wrong pick; they must stay at 50 throughout.
  const int64_t loose = lot(soup, 50);
  listing(soup, box);
  const int64_t req = approvedRequest(Json::array({{{"item_id", soup}, {"pack_definition_id", box}, {"qty", 5}}}));
  const int64_t hold = holdOf(req, soup);
  auto pv = json(call("GET", fmt::format("/partners/requests/{}/pickup/preview", req)));
  ASSERT_EQ(pv["lines"].size(), 1u) << pv.dump();
  // By expiry: all 3 boxes of the first lot, then 2 of the 4 in the second.
  EXPECT_EQ(pv["lines"][0]["picks"][0]["quantity"], 3);
  EXPECT_EQ(pv["lines"][0]["picks"][1]["quantity"], 2);
  // Quantities are in the unit of the hold, so a box counts as 1 and not as its 6 units.
  EXPECT_EQ(pv["lines"][0]["base_factor"], 1);

  const int64_t before = transfers();
  struct Refusal {
    const char* name;
    Json body;
    int status;
    std::string error;
  };
  // These run against the same open request, so a row that wrongly went through would change the
  // outcome of those after it. In the row that picks past a lot's quantity the sum is the right 5,
  // but 2 + 2 exceeds the 3 boxes there: picks are added up per lot before they are compared with
  // the stock. Bad input gives 400, a broken rule 422, and an unknown hold 404.
  const Refusal refusals[] = {
      {"no lines", Json{{"lines", Json::array()}}, 422, "request has no fully-allocated reservations eligible for pickup"},
      {"no picks", Json{{"lines", {line(hold, {})}}}, 422, "line must specify at least one lot pick"},
      {"same hold twice", Json{{"lines", {line(hold, {{a, 3}, {b, 2}}), line(hold, {{a, 3}, {b, 2}})}}}, 422,
       "reservation is not an ACTIVE, fully-allocated hold on this request"},
      {"quantity 0", Json{{"lines", {line(hold, {{a, 0}})}}}, 422,
       "lot does not have enough quantity for the requested pick"},
      {"a loose lot for a box hold", Json{{"lines", {line(hold, {{loose, 5}})}}}, 422,
       "lot's tracked pack unit does not match the reservation's held unit"},
      {"3 of 5", Json{{"lines", {line(hold, {{a, 3}})}}}, 422,
       "sum of lot picks does not equal the reservation's allocated quantity"},
      {"one lot picked past its quantity over two picks", Json{{"lines", {line(hold, {{a, 2}, {a, 2}, {b, 1}})}}}, 422,
       "lot does not have enough quantity for the requested pick"},
      {"a lot of no one", Json{{"lines", {line(hold, {{999999999, 5}})}}}, 422,
       "lot does not belong to this item and foodbank"},
      {"a hold of no request", Json{{"lines", {line(999999999, {{a, 5}})}}}, 404, ""},
      {"weight out of range", Json{{"lines", {line(hold, {{a, 3}, {b, 2}})}}, {"measured_weight_kg", -1}}, 400,
       "measured weight must be between 0 and 999999.9999 kg"},
      {"lines missing", Json::object(), 400, "lines: is required"},
  };
  for (const auto& r : refusals) {
    auto got = confirm(req, r.body);
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
    // An empty error means that only the status is compared.
    if (!r.error.empty()) {
      EXPECT_EQ(json(got), (Json{{"error", r.error}})) << r.name;
    }
  }
  EXPECT_EQ(transfers(), before);
  // 304 is 3 boxes in the first lot and 4 in the second, the stock at the start.
  EXPECT_EQ(lotQty(a) * 100 + lotQty(b), 304);

  // A weight of 0 is a valid measurement and has to come back as 0, not as missing.
  auto ok = confirm(req, Json{{"lines", {line(hold, {{a, 3}, {b, 2}})}}, {"measured_weight_kg", 0}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json(ok)["fulfillment"]["measured_weight_kg"], 0);
  EXPECT_EQ(status(req), "PICKED_UP");
  // A request that is already picked up is refused for its state with 409, before the wrong sum of
  // picks could give 422.
  EXPECT_EQ(confirm(req, Json{{"lines", {line(hold, {{b, 2}})}}}).status, 409);
  const int64_t t = json(ok)["outbound_transfer"]["id"];
  // 30 base units of 0.4 kg.
  auto values = json(call("GET", fmt::format("/partners/requests/{}/pickup/{}/complianceMetrics", req, t)));
  // The count is in base units: 5 boxes of 6.
  EXPECT_EQ(values[0]["value"], "30");
  EXPECT_EQ(values[2]["value"], "12");
  // The first lot is empty and the second has 2 boxes left.
  EXPECT_EQ(lotQty(a) * 100 + lotQty(b), 2);

  ASSERT_EQ(call("POST", fmt::format("/partners/requests/{}/pickup/{}/cancel", req, t)).status, 200);
  // Every box is back in the lot it came from, not merely the right total somewhere.
  EXPECT_EQ(lotQty(a) * 100 + lotQty(b), 304);
  EXPECT_EQ(lotQty(loose), 50);
  EXPECT_EQ(status(req), "APPROVED");
  // An undone wave has no values any more.
  EXPECT_EQ(call("GET", fmt::format("/partners/requests/{}/pickup/{}/complianceMetrics", req, t)).status, 404);
}

// A transfer can also be deleted on its own, apart from the undo of the wave. The wave then keeps
// its row and values and is shown as cancelled, but it no longer counts in the aggregates, and an
// undo finds nothing to do.
TEST_F(PickupsE2E, DeletedTransferShowsCancelledAndRefusesUndo) {
  const int64_t oats = item(uniqueName("Oats "), 1);
  const int64_t l = lot(oats, 5);
  listing(oats);
  const int64_t req = approvedRequest(Json::array({{{"item_id", oats}, {"qty", 2}}}));
  auto ok = confirm(req, Json{{"lines", {line(holdOf(req, oats), {{l, 2}})}}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  const int64_t t = json(ok)["outbound_transfer"]["id"];
  // Marks the transfer as deleted directly in its row, leaving the wave's own row and its stock
  // untouched.
  world().exec("UPDATE {s}.outbound_transfers SET deleted_at = NOW() WHERE id = ?", t);
  auto undo = call("POST", fmt::format("/partners/requests/{}/pickup/{}/cancel", req, t));
  // A 409 and not the 404 an undone wave gives, since the wave's row is still there.
  EXPECT_EQ(undo.status, 409);
  EXPECT_EQ(json(undo), (Json{{"error", "pickup fulfillment is already cancelled"}}));
  auto per = json(call("GET", fmt::format("/partners/requests/{}/complianceValues", req)));
  ASSERT_EQ(per["waves"].size(), 1u);
  EXPECT_EQ(per["waves"][0]["cancelled"], true);
  // The three defaults can still be read, while the aggregates below stay empty.
  EXPECT_EQ(per["waves"][0]["values"].size(), 3u);
  EXPECT_EQ(json(call("GET", "/partners/complianceAggregates"))["rows"], Json::array());
}

// The first half goes through the life of a definition, from creation to deletion and reuse of its
// key. The second stores values under the definitions left and shows that saving replaces the
// custom set as a whole or, when refused, leaves it as it was.
TEST_F(PickupsE2E, ComplianceDefinitionsAndValueReplacement) {
  auto create = [&](const Json& body) { return call("POST", "/complianceMetrics", body); };
  auto made = create({{"key", "Bins_Checked"}, {"label", "Bins"}, {"valueType", 1}});
  ASSERT_EQ(made.status, 201) << made.body;
  const Json def = json(made);
  EXPECT_EQ(def["key"], "bins_checked");
  EXPECT_EQ(def["createdBy"], donor.staff.id);
  EXPECT_TRUE(def["deletedAt"].is_null());
  // Keys are compared after normalising, so capitals do not make a new one.
  EXPECT_EQ(create({{"key", "BINS_CHECKED"}, {"label", "Again"}}).status, 409);
  EXPECT_EQ(json(create({{"key", "item_count"}, {"label", "x"}})),
            (Json{{"error", "key \"item_count\" is reserved for a default metric"}}));
  const int64_t id = def["id"];
  // Saving a definition under its own key is not a conflict with itself.
  EXPECT_EQ(call("PUT", fmt::format("/complianceMetrics/{}", id), Json{{"key", "bins_checked"}, {"label", "Bins"}, {"valueType", 1}}).status,
            200);
  auto str = json(create({{"key", "dock"}, {"label", "Dock"}}));
  // Without a valueType the metric is a string, type 0.
  EXPECT_EQ(str["valueType"], 0);
  // The row is marked and not removed: a second delete finds nothing, but the list can still show
  // it on request.
  ASSERT_EQ(call("DELETE", fmt::format("/complianceMetrics/{}", id)).status, 204);
  EXPECT_EQ(call("DELETE", fmt::format("/complianceMetrics/{}", id)).status, 404);
  EXPECT_EQ(json(call("GET", "/complianceMetrics")).size(), 1u);
  // The flag must be the lower-case "true"; other spellings count as not set and leave out the
  // deleted definition.
  EXPECT_EQ(json(call("GET", "/complianceMetrics?includeDeleted=TRUE")).size(), 1u);
  EXPECT_EQ(json(call("GET", "/complianceMetrics?includeDeleted=true")).size(), 2u);
  // A deleted key is free again, even with another type. The new definition has its own id, so the
  // old one stays usable below as the deleted metric.
  auto again = create({{"key", "bins_checked"}, {"label", "Bins 2"}, {"valueType", 2}});
  ASSERT_EQ(again.status, 201) << again.body;
  const int64_t floatMetric = json(again)["id"];
  const int64_t dock = str["id"];

  const int64_t oats = item(uniqueName("Oats "), 1);
  const int64_t l = lot(oats, 5);
  listing(oats);
  const int64_t req = approvedRequest(Json::array({{{"item_id", oats}, {"qty", 2}}}));
  auto ok = confirm(req, Json{{"lines", {line(holdOf(req, oats), {{l, 2}})}}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string path = fmt::format("/partners/requests/{}/pickup/{}/complianceMetrics",
                                       req, json(ok)["outbound_transfer"]["id"].get<int64_t>());
  // The values to survive the refusals below: one float as typed and one text.
  ASSERT_EQ(call("PUT", path, Json{{"values", {{{"metricID", floatMetric}, {"value", "1e3"}}, {{"metricID", dock}, {"value", "North"}}}}}).status,
            200);
  struct Refusal {
    const char* name;
    Json body;
    int status;
    std::string error;
  };
  // A repeated metric and a value of the wrong type are refused as bad input, a deleted metric as
  // a broken rule. A missing id must not be read as metric 0, so it is a 400 as well.
  const Refusal refusals[] = {
      {"duplicate", Json{{"values", {{{"metricID", dock}, {"value", "a"}}, {{"metricID", dock}, {"value", "b"}}}}}, 400,
       "duplicate metricID in request"},
      {"deleted metric", Json{{"values", {{{"metricID", id}, {"value", "1"}}}}}, 422,
       "compliance metric is not an active definition for this foodbank"},
      {"not numeric", Json{{"values", {{{"metricID", floatMetric}, {"value", "NaN"}}}}}, 400,
       "value \"NaN\" must be numeric"},
      {"metric id missing", Json{{"values", {{{"value", "1"}}}}}, 400, ""},
  };
  for (const auto& r : refusals) {
    auto got = call("PUT", path, r.body);
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
    if (!r.error.empty()) {
      EXPECT_EQ(json(got), (Json{{"error", r.error}})) << r.name;
    }
  }
  // The earlier set stands: defaults first, then custom values by label.
  auto values = json(call("GET", path));
  // Three defaults and two custom values; "Bins 2" sorts before "Dock".
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[3]["label"], "Bins 2");
  EXPECT_EQ(values[3]["value"], "1e3");
  EXPECT_EQ(values[4]["value"], "North");
  // A save replaces the custom values, so an empty list clears them. The defaults belong to the
  // wave and stay.
  auto cleared = call("PUT", path, Json{{"values", Json::array()}});
  EXPECT_EQ(json(cleared).size(), 3u);
  EXPECT_EQ(call("GET", fmt::format("/partners/requests/{}/pickup/999999999/complianceMetrics", req)).status, 404);
}

// The slot has room for 2 pickups and falls on today's weekday, so today, a week ahead and two
// weeks ahead are its dates. Two requests of different cost fill it, get refused, move, cancel and
// complete, and after the steps the capacity shown must follow from the bookings still standing.
TEST_F(PickupsE2E, SlotsAvailabilityBookingsAndRoster) {
  // The donor's local today, and a slot on its weekday and one on the next day's.
  const auto* zone = date::locate_zone("UTC");
  const auto today = std::chrono::floor<std::chrono::days>(
      zone->to_local(std::chrono::sys_seconds{std::chrono::seconds{base::NowUnix()}}));
  // c_encoding gives Sunday as 0, the same count that dayOfWeek uses.
  const int weekday = static_cast<int>(std::chrono::weekday{std::chrono::sys_days{today.time_since_epoch()}}.c_encoding());
  // Dates are built relative to today, so the test holds on whatever day it runs.
  auto ymd = [&](int plusDays) {
    return date::format("%F", std::chrono::sys_days{today.time_since_epoch()} + std::chrono::days{plusDays});
  };
  struct SlotCase {
    Json body;
    int status;
    std::string error;
  };
  // The second row lacks maxPickups and the third has a day past Saturday. The last row leaves the
  // day out and still gets as far as the end time, so a missing day is not an error by itself.
  const SlotCase slotCases[] = {
      {{{"dayOfWeek", 1}, {"startHour", 9}, {"endHour", 9}, {"maxPickups", 1}}, 400,
       "end time must be strictly after start time"},
      {{{"dayOfWeek", 1}, {"startHour", 9}, {"endHour", 10}}, 400, ""},
      {{{"dayOfWeek", 7}, {"startHour", 9}, {"endHour", 10}, {"maxPickups", 1}}, 400, ""},
      {{{"startHour", 22}, {"endHour", 1}, {"maxPickups", 1}}, 400, "end time must be strictly after start time"},
  };
  for (const auto& c : slotCases) {
    auto r = call("POST", "/pickupSlots", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(json(r), (Json{{"error", c.error}}));
    }
  }
  // None of the refused slots was stored.
  EXPECT_EQ(json(call("GET", "/pickupSlots")), Json::array());
  // Made for today's weekday, so that today itself can be booked.
  auto made = call("POST", "/pickupSlots", Json{{"dayOfWeek", weekday}, {"startHour", 23}, {"startMinute", 0},
                                                 {"endHour", 23}, {"endMinute", 59}, {"maxPickups", 2}});
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t slot = json(made)["id"];
  auto sunday = json(call("POST", "/pickupSlots", Json{{"startHour", 8}, {"endHour", 9}, {"maxPickups", 1}}));
  // A missing dayOfWeek is stored as Sunday.
  EXPECT_EQ(sunday["dayOfWeek"], 0);
  // Slots are listed by weekday from Sunday on, so this one leads although it was made last.
  EXPECT_EQ(json(call("GET", "/pickupSlots"))[0]["dayOfWeek"], 0);
  // Removed again so that the slot under test is the only one in the lists further down.
  ASSERT_EQ(call("DELETE", fmt::format("/pickupSlots/{}", sunday["id"].get<int64_t>())).status, 204);
  EXPECT_EQ(call("DELETE", fmt::format("/pickupSlots/{}", sunday["id"].get<int64_t>())).status, 404);
  ASSERT_EQ(call("PUT", "/pickupBookingRequired", Json{{"required", true}}).status, 204);
  EXPECT_EQ(json(call("GET", "/pickupBookingRequired")), (Json{{"required", true}}));

  const int64_t oats = item(uniqueName("Oats "), 1);
  lot(oats, 50);
  listing(oats);
  const int64_t r1 = approvedRequest(Json::array({{{"item_id", oats}, {"qty", 2}}}));
  const int64_t r2 = approvedRequest(Json::array({{{"item_id", oats}, {"qty", 2}}}));
  const std::string q = fmt::format("?requester_type=agency_org&requester_id={}", agency);
  // One lambda for booking with POST and moving with PUT, as both take the same slot and date.
  auto book = [&](int64_t req, int64_t slotID, const std::string& date, const std::string& method = "POST") {
    return internal(method, fmt::format("/orders/{}/booking{}", req, q), Json{{"pickup_slot_id", slotID}, {"pickup_date", date}});
  };
  struct BookCase {
    std::string date;
    int status;
    std::string error;
  };
  // Seven days back is the right weekday but past; six days back is wrong in both ways and reports
  // the weekday, which is checked first. A date that cannot be read is a 400, one that breaks a
  // rule a 422.
  const BookCase bookCases[] = {
      {ymd(-7), 422, "pickup_date cannot be in the past"},
      {ymd(-6), 422, "pickup_date's day of week does not match the slot's day of week"},
      {"2025-02-30", 400, "pickup_date must be a valid YYYY-MM-DD date"},
  };
  for (const auto& c : bookCases) {
    auto r = book(r1, slot, c.date);
    EXPECT_EQ(r.status, c.status) << c.date << r.body;
    EXPECT_EQ(json(r), (Json{{"error", c.error}})) << c.date;
  }
  auto b1 = book(r1, slot, ymd(0));
  ASSERT_EQ(b1.status, 201) << b1.body;
  // A request takes up one pickup of the slot unless its cost is changed.
  EXPECT_EQ(json(b1)["pickups"], 1);
  // A request has one booking at a time; a second POST is refused even though the date still has
  // room. Changing it needs a PUT.
  EXPECT_EQ(book(r1, slot, ymd(0)).status, 409);
  // The hold waits until the end of the pickup day.
  const int64_t endOfDay = base::NowUnix() / 86400 * 86400 + 86399;
  EXPECT_EQ(world().count("SELECT pickup_deadline FROM {s}.community_partner_reservation WHERE request_id = ?", r1),
            endOfDay);
  // Pickup cost 2 does not fit the one pickup left.
  ASSERT_EQ(call("PUT", fmt::format("/partners/requests/{}/pickupCost", r2), Json{{"pickup_cost", 2}}).status, 200);
  // The cost has to be at least 1, and the refusal leaves the 2 in place for the next booking.
  EXPECT_EQ(call("PUT", fmt::format("/partners/requests/{}/pickupCost", r2), Json{{"pickup_cost", 0}}).status, 400);
  auto full = book(r2, slot, ymd(0));
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(json(full), (Json{{"error", "pickup slot does not have enough remaining capacity on that date"}}));
  // The same date a week later is empty, so the cost of 2 just fits.
  ASSERT_EQ(book(r2, slot, ymd(7)).status, 201);

  auto avail = internal("GET", fmt::format("/pickup-availability{}&link_id={}", q, linkID));
  ASSERT_EQ(avail.status, 200) << avail.body;
  const Json a = json(avail);
  EXPECT_EQ(a["booking_required"], true);
  // Today, a week on and two weeks on, as both ends of the 14-day window count.
  ASSERT_EQ(a["slots"][0]["occurrences"].size(), 3u);
  // Remaining is capacity less booked cost: 2 - 1 today and 2 - 2 a week on. A full date is still
  // listed, with 0.
  EXPECT_EQ(a["slots"][0]["occurrences"][0], (Json{{"date", ymd(0)}, {"remaining", 1}}));
  EXPECT_EQ(a["slots"][0]["occurrences"][1], (Json{{"date", ymd(7)}, {"remaining", 0}}));
  // A link id of 0 is a malformed request and not an unknown link.
  EXPECT_EQ(internal("GET", fmt::format("/pickup-availability{}&link_id=0", q)).status, 400);
  EXPECT_EQ(internal("GET", fmt::format("/pickup-availability{}&link_id={}&from={}&to={}", q, linkID, ymd(3), ymd(2))).status,
            400);
  // The link exists but belongs to another requester, and the answer is the same 404 as for a
  // missing one.
  EXPECT_EQ(internal("GET", fmt::format("/pickup-availability?requester_type=agency_org&requester_id={}&link_id={}",
                                        agency + 1, linkID))
                .status,
            404);

  // The roster lists both, with the partner's name; a lowered capacity shows below zero.
  world().exec("UPDATE {s}.community_partner_pickup_slot SET max_pickups = 1 WHERE id = ?", slot);
  auto roster = call("GET", "/partners/pickupBookings");
  ASSERT_EQ(roster.status, 200) << roster.body;
  const Json occ = json(roster)["slots"][0]["occurrences"];
  EXPECT_EQ(occ[0]["bookings"][0]["partner_name"], "Agency, North");
  EXPECT_EQ(occ[0]["remaining"], 0);
  // One pickup of capacity less the booked cost of 2. Staff see the overbooking as it is and not
  // cut off at 0, so they can act on it.
  EXPECT_EQ(occ[1]["remaining"], -1);
  EXPECT_EQ(call("GET", fmt::format("/partners/pickupBookings?from={}&to={}", ymd(2), ymd(1))).status, 400);

  // Move, read and cancel; the cancellation gives the holds a fresh deadline of three days.
  auto moved = book(r1, slot, ymd(7), "PUT");
  EXPECT_EQ(moved.status, 409) << moved.body;  // the new capacity of 1 is taken on that date
  world().exec("UPDATE {s}.community_partner_pickup_slot SET max_pickups = 5 WHERE id = ?", slot);
  // Now 5 have room for the cost of 2 already there and this 1.
  moved = book(r1, slot, ymd(7), "PUT");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(json(moved)["pickupDate"], ymd(7));
  // Read back on its own, to see that the move was stored and not only answered.
  EXPECT_EQ(json(internal("GET", fmt::format("/orders/{}/booking{}", r1, q)))["pickupDate"], ymd(7));
  ASSERT_EQ(internal("DELETE", fmt::format("/orders/{}/booking{}", r1, q)).status, 204);
  // There is no standing booking left to cancel.
  EXPECT_EQ(internal("DELETE", fmt::format("/orders/{}/booking{}", r1, q)).status, 404);
  // Five seconds of slack cover the time between the server's clock reading and this one.
  EXPECT_NEAR(static_cast<double>(world().count(
                  "SELECT pickup_deadline FROM {s}.community_partner_reservation WHERE request_id = ?", r1)),
              static_cast<double>(base::NowUnix() + 3 * 86400), 5);
  // A cancelled booking keeps its row, with who cancelled it; only its status frees the slot.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_pickup_booking WHERE request_id = ? AND "
                          "status = 'CANCELLED' AND cancelled_reason = 'PARTNER'",
                          r1),
            1);

  // A wave completes the booking of its request.
  auto wave = confirm(r2, Json{{"lines", {line(holdOf(r2, oats), {{world().count("SELECT MIN(id) FROM {s}.inventory WHERE itemID = ?", oats), 2}})}}});
  ASSERT_EQ(wave.status, 200) << wave.body;
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_pickup_booking WHERE request_id = ? AND "
                          "status = 'COMPLETED'",
                          r2),
            1);
  auto st = json(call("GET", "/stats/partners"));
  // One booking is cancelled and the other completed, so nothing is upcoming although the date
  // lies ahead.
  EXPECT_EQ(st["upcoming_pickups"], Json::array());
}

// Both servers work on one database, so a lock held inside one process would not be enough to
// pass. Each race checks the stored rows as well as the answers, since two requests could each be
// told of success and still leave too much behind.
TEST_F(PickupsE2E, RacesOnTwoInstances) {
  // Started with the same options as the suite's server; it differs in the ports it listens on.
  testsupport::ServerProcess second(world().serverOptions(env()));
  ASSERT_TRUE(second.ready()) << second.stdoutText();
  const fixture::Client a = world().client(donor.staff);
  // The same staff session is used on the other instance.
  const fixture::Client b(second.publicPort(), donor.staff.session);
  const int64_t oats = item(uniqueName("Oats "), 1);
  const int64_t l = lot(oats, 100);
  listing(oats);

  // Six requests race for a slot date of three pickups: exactly three are booked.
  const int64_t slot = json(call("POST", "/pickupSlots", Json{{"dayOfWeek", 3}, {"startHour", 9}, {"endHour", 10},
                                                               {"maxPickups", 3}}))["id"];
  const std::string date = "2099-01-07";  // a Wednesday
  std::vector<int64_t> reqs;
  // The requests are made one after another before the race starts, so that the bookings alone
  // compete.
  for (int i = 0; i < 6; ++i) reqs.push_back(approvedRequest(Json::array({{{"item_id", oats}, {"qty", 1}}})));
  const std::string q = fmt::format("?requester_type=agency_org&requester_id={}", agency);
  std::vector<std::future<int>> booked;
  for (size_t i = 0; i < reqs.size(); ++i) {
    // Even indices go to the first instance and odd ones to the second, three to each.
    const uint16_t port = i % 2 == 0 ? world().server().internalAPIPort() : second.internalAPIPort();
    // The async policy gives each call a thread of its own; the default could put them off until
    // get() and run them in turn. The index and the port are copied, because they change or end
    // with the loop, while the rest is outlived by the futures.
    booked.push_back(std::async(std::launch::async, [&, i, port] {
      return internal("POST", fmt::format("/orders/{}/booking{}", reqs[i], q),
                      Json{{"pickup_slot_id", slot}, {"pickup_date", date}}, port)
          .status;
    }));
  }
  std::multiset<int> statuses;
  // get() waits for the thread, so the counts below see finished requests. The multiset drops the
  // order, since who wins is left open.
  for (auto& f : booked) statuses.insert(f.get());
  EXPECT_EQ(statuses.count(201), 3u);
  EXPECT_EQ(statuses.count(409), 3u);
  // Adds up what is booked in the rows themselves: exactly the capacity, neither over it nor with
  // a place left unused.
  EXPECT_EQ(world().count("SELECT COALESCE(SUM(pickups), 0) FROM {s}.community_partner_pickup_booking WHERE "
                          "pickup_slot_id = ? AND status = 'BOOKED'",
                          slot),
            3);

  // Two confirmations of one request: one wave.
  const Json body{{"lines", {line(holdOf(reqs[0], oats), {{l, 1}})}}};
  auto c1 = std::async(std::launch::async, [&] { return confirm(reqs[0], body, &a).status; });
  auto c2 = std::async(std::launch::async, [&] { return confirm(reqs[0], body, &b).status; });
  std::multiset<int> confirms{c1.get(), c2.get()};
  // One must win. What the loser is told is not fixed, but it must not have made a wave.
  EXPECT_EQ(confirms.count(200), 1u);
  EXPECT_EQ(waves(reqs[0]), 1);
  // Of the 100 units one was taken once. The holds of the other requests do not lower a lot's
  // quantity; only a wave does.
  EXPECT_EQ(lotQty(l), 99);

  // A confirmation against the undo of another wave of the same request.
  const int64_t rye = item(uniqueName("Rye "), 1);
  const int64_t l2 = lot(rye, 10);
  listing(rye);
  // Two items give two holds, so that one can be picked up and undone while the other is being
  // confirmed.
  const int64_t two = approvedRequest(Json::array({{{"item_id", oats}, {"qty", 1}}, {{"item_id", rye}, {"qty", 2}}}));
  const int64_t h1 = holdOf(two, oats);
  const int64_t h2 = holdOf(two, rye);
  // The first wave takes the oats and brings their lot to 98; the undo in the race must bring it
  // back to 99.
  auto first = confirm(two, Json{{"lines", {line(h1, {{l, 1}})}}});
  ASSERT_EQ(first.status, 200) << first.body;
  const int64_t t = json(first)["outbound_transfer"]["id"];
  // The undo goes through the second instance and the confirmation of the rye through the first.
  // They touch different holds and lots but the same request, so both must succeed in either
  // order.
  auto undo = std::async(std::launch::async, [&] {
    return b.call("POST", fmt::format("/api/{}/partners/requests/{}/pickup/{}/cancel", donor.fb, two, t)).status;
  });
  auto next = std::async(std::launch::async, [&] { return confirm(two, Json{{"lines", {line(h2, {{l2, 2}})}}}, &a).status; });
  EXPECT_EQ(undo.get(), 200);
  EXPECT_EQ(next.get(), 200);
  // The first wave is gone and the rye wave stands.
  EXPECT_EQ(waves(two), 1);
  EXPECT_EQ(lotQty(l), 99);
  // The 2 rye went out once: 10 - 2.
  EXPECT_EQ(lotQty(l2), 8);
  EXPECT_EQ(status(two), "APPROVED");  // the first hold is active again
}

// Two servers find the same due booking at the same time, and the partner must get one mail. The
// mail count and the stored event are both checked.
TEST_F(PickupsE2E, TwoInstancesRemindOncePerBooking) {
  const int64_t oats = item(uniqueName("Oats "), 1);
  lot(oats, 10);
  listing(oats);
  const int64_t req = approvedRequest(Json::array({{{"item_id", oats}, {"qty", 1}}}));
  // A booking starting in about two hours, written into the rows (the donor is on UTC).
  const int64_t start = base::NowUnix() + 2 * 3600;
  const auto tp = std::chrono::sys_seconds{std::chrono::seconds{start}};
  // Date and time of day are both taken from the same instant, so a run shortly before midnight
  // writes tomorrow's date with a matching early hour.
  const auto d = std::chrono::floor<std::chrono::days>(tp);
  const auto hm = std::chrono::hh_mm_ss{tp - d};
  // Written directly, so the weekday 0 need not match the date, which the booking route would
  // insist on.
  const int64_t slot = world().exec(
      "INSERT INTO {s}.community_partner_pickup_slot (foodbank_id, day_of_week, start_hour, start_minute, end_hour, "
      "end_minute, max_pickups) VALUES (?, 0, ?, ?, 23, 59, 5)",
      donor.fb, hm.hours().count(), hm.minutes().count());
  // The booking's id is drawn afresh: the reminder markers of earlier runs stay in the shared Redis.
  const int64_t booking = fixture::freshID();
  // The id is given and not left to the database, because an id used in an earlier run could
  // already be marked as reminded and no mail would come.
  world().exec("INSERT INTO {s}.community_partner_pickup_booking (id, foodbank_id, request_id, pickup_slot_id, "
               "pickup_date, pickups, status) VALUES (?, ?, ?, ?, ?, 1, 'BOOKED')",
               booking, donor.fb, req, slot, date::format("%F", d));
  // Both instances run the pass at start.
  testsupport::ServerProcess one(world().serverOptions(env()));
  testsupport::ServerProcess two(world().serverOptions(env()));
  ASSERT_TRUE(one.ready() && two.ready());
  // Each pass ends with its summary line; the first instance's mail may still be on its way then.
  auto passed = [](const testsupport::ServerProcess& p) {
    return (p.stdoutText() + p.stderrText()).find("Done sending pickup reminders") != std::string::npos;
  };
  // Waiting for the summaries of both passes matters as much as waiting for the mail: a count
  // taken after the first mail alone could miss a second one on its way.
  testsupport::eventually(
      [&] { return passed(one) && passed(two) && mailsTo(address, "Upcoming pickup reminder") > 0; },
      std::chrono::milliseconds(100));
  EXPECT_TRUE(passed(one) && passed(two)) << one.stdoutText();
  // The address belongs to this test's agency, so mails of other tests do not count here.
  EXPECT_EQ(mailsTo(address, "Upcoming pickup reminder"), 1u);
  // One stored event for the booking, however many instances saw it.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.alert_events WHERE foodbank_id = ? AND reference_type = "
                          "'PICKUP_BOOKING' AND reference_id = ?",
                          donor.fb, booking),
            1);
}

// Lines the preview cannot pick exactly, and one it picks only from near-expired stock; holds are
// written into the rows as an approval and a back-order allocation leave them.
TEST_F(PickupsE2E, PreviewReasonsAndSecondPass) {
  // IGNORE, because the type's row is shared in the schema and may be there already.
  world().exec("INSERT IGNORE INTO {s}.prefrence_types (id, name, description, defaultValue, scope) "
               "VALUES (8, 'Include active pool', '', 0, 'FOODBANK')");
  // Turned on for this donor alone, so that other tests keep the default.
  world().exec("INSERT INTO {s}.prefrence_overrides (prefrenceType, foodbankID, override) VALUES (8, ?, 1)", donor.fb);
  const int64_t near = item(uniqueName("Milk "), 1);
  const int64_t cased = item(uniqueName("Jam "), 1);
  const int64_t pooled = item(uniqueName("Tea "), 1);
  // Stock counted on the item itself and not in a lot; the preview has no lot to pick it from.
  world().exec("UPDATE {s}.items SET currentInventory = 3 WHERE id = ?", pooled);
  // Expires tomorrow and is the one lot of its item, so the preview has to fall back on
  // near-expired stock.
  const int64_t nearLot = lot(near, 5, base::NowUnix() + 86400);
  const int64_t jamCase = pack(cased, "Case", 6);
  const int64_t teaCase = pack(pooled, "Case", 6);
  // Two cases of 6 against a need of 10: one leaves 4 open and two would be 12, so there is no
  // exact pick. The tea gets the same two cases and the same need; its stock on the item is what
  // makes the difference in the reason.
  const int64_t jamLot = lot(cased, 2, 0, jamCase);
  lot(pooled, 2, 0, teaCase);
  const int64_t req = world().exec("INSERT INTO {s}.community_partner_request (foodbank_id, requester_type, "
                                   "requester_id, status) VALUES (?, 'agency_org', ?, 'APPROVED')",
                                   donor.fb, agency);
  // Writes a hold as it would stand after allocation; quantity and allocated quantity are given
  // apart so that a back-order can be made too.
  auto hold = [&](int64_t it, int64_t qty, int64_t allocated) {
    return world().exec("INSERT INTO {s}.community_partner_reservation (foodbank_id, request_id, item_id, qty, "
                        "allocated_qty, status) VALUES (?, ?, ?, ?, ?, 'ACTIVE')",
                        donor.fb, req, it, qty, allocated);
  };
  hold(near, 5, 5);
  hold(cased, 10, 10);
  hold(pooled, 10, 10);
  hold(near, 4, 0);  // back-ordered: not a line
  auto pv = call("GET", fmt::format("/partners/requests/{}/pickup/preview", req));
  ASSERT_EQ(pv.status, 200) << pv.body;
  const Json lines = json(pv)["lines"];
  // Four holds but three lines, as the one with nothing allocated is left out.
  ASSERT_EQ(lines.size(), 3u) << pv.body;
  // A line can be fulfillable and still carry the mark, which tells staff that the confirmation
  // will ask for "confirm".
  EXPECT_EQ(lines[0]["used_near_expired"], true);
  EXPECT_EQ(lines[0]["fulfillable"], true);
  EXPECT_EQ(lines[0]["picks"][0]["lot_id"], nearLot);
  EXPECT_EQ(lines[0]["picks"][0]["near_expired"], true);
  // The reason is absent on a line that can be fulfilled, not present and empty.
  EXPECT_FALSE(lines[0].contains("unfulfillable_reason"));
  EXPECT_EQ(lines[1]["fulfillable"], false);
  EXPECT_EQ(lines[1]["unfulfillable_reason"], "NO_EXACT_PICK");
  // What can be picked is still shown, one case with its factor of 6, so staff see how far the
  // lots go.
  EXPECT_EQ(lines[1]["picks"], Json::parse(fmt::format(R"([{{"lot_id":{},"quantity":1,"expire_unix":0,"near_expired":false,"location":"","base_factor":6}}])", jamLot)));
  // With cases that do not fit and stock on the item itself, the reason names the active pool
  // instead of the missing exact pick.
  EXPECT_EQ(lines[2]["unfulfillable_reason"], "ACTIVE_POOL_ONLY");

  // Only back-orders left: the preview has no line, the lot options an empty list.
  world().exec("UPDATE {s}.community_partner_reservation SET allocated_qty = 0 WHERE request_id = ?", req);
  // The preview refuses a request with nothing to pick, while the lot options answer with an empty
  // list; a client has to handle the two differently. An unknown request is a 404.
  auto none = call("GET", fmt::format("/partners/requests/{}/pickup/preview", req));
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(json(none), (Json{{"error", "request has no fully-allocated reservations eligible for pickup"}}));
  EXPECT_EQ(json(call("GET", fmt::format("/partners/requests/{}/pickup/lots", req)))["lines"], Json::array());
  EXPECT_EQ(call("GET", "/partners/requests/999999999/pickup/preview").status, 404);
}

// Every route refuses a member without its permission and everyone while the partner feature is
// off; the portal's routes refuse a caller without the secret.
TEST_F(PickupsE2E, ChainsRefuseWithoutPermissionFeatureOrSecret) {
  // Signed in and a member of the donor, but given no permission, so the refusals below come from
  // the permission and not from a missing session.
  fixture::Volunteer member = world().signedIn();
  world().membership(member.id, donor.fb);
  // The ids in the paths need not exist and the body is empty: the 403 has to come before a row is
  // looked up or the body is read.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/partners/requests/1/pickup/preview"},     {"GET", "/partners/requests/1/pickup/lots"},
      {"POST", "/partners/requests/1/pickup"},            {"POST", "/partners/requests/1/pickup/1/cancel"},
      {"PATCH", "/partners/requests/1/pickup/1/measuredWeight"}, {"GET", "/partners/requests/1/pickup/1/complianceMetrics"},
      {"PUT", "/partners/requests/1/pickup/1/complianceMetrics"}, {"GET", "/partners/requests/1/complianceValues"},
      {"GET", "/partners/complianceAggregates"},          {"PUT", "/partners/requests/1/pickupCost"},
      {"GET", "/partners/pickupBookings"},                {"GET", "/partner-requests/1/pickup-availability"},
      {"POST", "/partner-requests/orders/1/booking"},     {"PUT", "/partner-requests/orders/1/booking"},
      {"DELETE", "/partner-requests/orders/1/booking"},   {"GET", "/partner-requests/orders/1/booking"},
      {"GET", "/pickupSlots"},                            {"GET", "/pickupSlots/1"},
      {"POST", "/pickupSlots"},                           {"PUT", "/pickupSlots/1"},
      {"DELETE", "/pickupSlots/1"},                       {"GET", "/pickupBookingRequired"},
      {"PUT", "/pickupBookingRequired"},                  {"GET", "/complianceMetrics"},
      {"POST", "/complianceMetrics"},                     {"PUT", "/complianceMetrics/1"},
      {"DELETE", "/complianceMetrics/1"},                 {"GET", "/reimbursement/export"},
      {"GET", "/reimbursement/balance"},                  {"GET", "/stats/partners"},
  };
  for (const auto& [method, path] : routes) {
    auto r = world().client(member).call(method, fmt::format("/api/{}{}", donor.fb, path), Json::object());
    EXPECT_EQ(r.status, 403) << "member " << method << " " << path;
  }
  // Switches off the donor's flags. The staff member used next was allowed these routes in the
  // tests above, so the 403 comes from the feature.
  world().exec("UPDATE {s}.featureFlags SET value = 0 WHERE foodbankID = ?", donor.fb);
  for (const auto& [method, path] : routes) {
    EXPECT_EQ(call(method, path, Json::object()).status, 403) << "feature off " << method << " " << path;
  }
  // Wrong secret on the four booking methods. It is a 401, as the caller is not known at all,
  // where the public routes answer a known member with 403.
  for (const char* m : {"POST", "PUT", "DELETE", "GET"}) {
    HttpRequest req{.method = m, .target = "/internal/partner/orders/1/booking?requester_type=agency_org&requester_id=1",
                    .headers = {{"Authorization", "Bearer wrong"}}};
    EXPECT_EQ(testsupport::httpDo(world().server().internalAPIPort(), req).value_or(HttpResponse{}).status, 401) << m;
  }
  // Here the header is missing altogether, and the answer is the same as for a wrong secret.
  HttpRequest avail{.method = "GET", .target = "/internal/partner/pickup-availability"};
  EXPECT_EQ(testsupport::httpDo(world().server().internalAPIPort(), avail).value_or(HttpResponse{}).status, 401);
}

// Builds both routers in this process and reads their tables, without the suite's server or a
// donor. A route that was dropped or renamed shows up here by name, while the tests above would
// merely see an odd status.
TEST(PickupRouteTree, TenantAndInternalRoutes) {
  // Set here because this test does not use the fixture and the router is built in this process,
  // from its working directory.
  ASSERT_EQ(::chdir(FB_SOURCE_DIR), 0);
  auto engines = server::setupRouter();
  ASSERT_TRUE(engines) << engines.error().message;
  // Method and path together are the key, since several paths carry more than one method.
  std::set<std::pair<std::string, std::string>> routes;
  for (const auto& r : engines->server->Routes()) routes.insert({r.method, r.path});
  const std::string p = "/api/:fbID";
  // The names of the path parameters are part of the comparison: /pickupSlots/:slotID would not
  // match /pickupSlots/:id, even though both would serve the same requests.
  const std::pair<const char*, const char*> tenant[] = {
      {"GET", "/partners/requests/:id/pickup/preview"},
      {"GET", "/partners/requests/:id/pickup/lots"},
      {"POST", "/partners/requests/:id/pickup"},
      {"POST", "/partners/requests/:id/pickup/:transferID/cancel"},
      {"PATCH", "/partners/requests/:id/pickup/:transferID/measuredWeight"},
      {"GET", "/partners/requests/:id/pickup/:transferID/complianceMetrics"},
      {"PUT", "/partners/requests/:id/pickup/:transferID/complianceMetrics"},
      {"GET", "/partners/requests/:id/complianceValues"},
      {"GET", "/partners/complianceAggregates"},
      {"PUT", "/partners/requests/:id/pickupCost"},
      {"GET", "/partners/pickupBookings"},
      {"GET", "/partner-requests/:id/pickup-availability"},
      {"POST", "/partner-requests/orders/:orderID/booking"},
      {"PUT", "/partner-requests/orders/:orderID/booking"},
      {"DELETE", "/partner-requests/orders/:orderID/booking"},
      {"GET", "/partner-requests/orders/:orderID/booking"},
      {"GET", "/pickupSlots"},
      {"GET", "/pickupSlots/:id"},
      {"POST", "/pickupSlots"},
      {"PUT", "/pickupSlots/:id"},
      {"DELETE", "/pickupSlots/:id"},
      {"GET", "/pickupBookingRequired"},
      {"PUT", "/pickupBookingRequired"},
      {"GET", "/complianceMetrics"},
      {"POST", "/complianceMetrics"},
      {"PUT", "/complianceMetrics/:metricID"},
      {"DELETE", "/complianceMetrics/:metricID"},
      {"GET", "/reimbursement/export"},
      {"GET", "/reimbursement/balance"},
      {"GET", "/stats/partners"},
  };
  // Checks that these routes are there and does not object to further ones.
  for (const auto& [method, path] : tenant) EXPECT_TRUE(routes.contains({method, p + path})) << method << " " << path;
  // The portal's routes sit in a router of their own, served on the internal port and not under
  // the donor's path.
  auto api = server::setupInternalAPI();
  ASSERT_TRUE(api);
  std::set<std::pair<std::string, std::string>> internal;
  for (const auto& r : api->Routes()) internal.insert({r.method, r.path});
  for (const char* m : {"POST", "PUT", "DELETE", "GET"}) {
    EXPECT_TRUE(internal.contains({m, "/internal/partner/orders/:orderID/booking"})) << m;
  }
  EXPECT_TRUE(internal.contains({"GET", "/internal/partner/pickup-availability"}));
}

}  // namespace
}  // namespace pickups_e2e_test
