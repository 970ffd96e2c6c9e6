// A partner request's life through the real binary: the requester's catalogue on both doors,
// submission with its refusals, approval with each resolution and the below-floor confirmation,
// rejection, cancellation and release with the totals that follow, every e-mail read back from
// the SMTP sink, an approval racing a cancellation, and holds of one request released at once on
// two instances.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "database/database.h"
#include "support/eventually.h"
#include "support/fixture.h"
#include "support/http_client.h"
#include "support/mail_services.h"
#include "support/race.h"
#include "support/server_process.h"

namespace {

using fixture::json;
using fixture::uniqueName;
using namespace fixture::fakes;
using Json = nlohmann::ordered_json;
using testsupport::HttpRequest;
using testsupport::HttpResponse;

constexpr std::string_view kSecret = "partner-life-secret";

class PartnerRequestLifeE2E : public fixture::WorldTest<"partners", fixture::Server::suite> {
 protected:
  static SMTPSink& sink() {
    static SMTPSink s;
    return s;
  }
  // The settings of every instance the suite starts.
  static fixture::ServerEnv serverEnv() {
    fixture::ServerEnv env = smtpServerEnv(sink());
    env["CPP_INTERNAL_API_SECRET"] = std::string(kSecret);
    return env;
  }
  static void SetUpTestSuite() {
    if (world().schema().empty() || !nodeModulesPresent() || !sink().ok()) return;
    world().startServer(serverEnv());
  }
  void SetUp() override {
    if (!nodeModulesPresent()) GTEST_SKIP() << "node_modules lacks smtp-server (scripts/deps installs it)";
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(sink().ok()) << sink().log();
    donor = world().tenant({27, 28, 90, 91, 92});
    world().exec("INSERT INTO {s}.featureFlags (foodbankID, name, value) VALUES (?, "
                 "'communityPartnerPortalRequesterEnabled', 1)",
                 donor.fb);
    world().exec("UPDATE {s}.foodbank SET near_expired_window_days = 0 WHERE id = ?", donor.fb);
    agency = fixture::freshID();
    address = fmt::format("agency{}@example.org", agency);
    linkID = link(agency, "APPROVED", address);
  }

  int64_t link(int64_t requester, std::string_view status, const std::string& email,
               std::string_view type = "agency_org") const {
    return world().exec("INSERT INTO {s}.requester_donor_link (foodbank_id, requester_type, requester_id, "
                        "requester_display_name, requester_email, status) VALUES (?, ?, ?, 'Agency', ?, ?)",
                        donor.fb, type, requester, email, status);
  }
  int64_t item(const std::string& name) const {
    return world().exec("INSERT INTO {s}.items (fbID, name) VALUES (?, ?)", donor.fb, name);
  }
  int64_t pack(int64_t it, const std::string& name, int64_t factor = 6) const {
    return world().exec("INSERT INTO {s}.pack_definitions (fbID, item_id, name, base_factor) VALUES (?, ?, ?, ?)",
                        donor.fb, it, name, factor);
  }
  void lot(int64_t it, int64_t qty, std::optional<int64_t> packID = std::nullopt) const {
    world().exec("INSERT INTO {s}.inventory (itemID, FoodBankID, qty, expire_date, pack_unit_id) VALUES (?, ?, ?, 0, ?)",
                 it, donor.fb, qty, packID);
  }
  // An active listing that every requester sees.
  int64_t listing(int64_t it, int64_t packID = 0, bool visible = true) const {
    const int64_t id = world().exec("INSERT INTO {s}.community_partner_product_listing (foodbank_id, item_id, "
                                    "pack_definition_id, active) VALUES (?, ?, ?, 1)",
                                    donor.fb, it, packID);
    if (visible) {
      world().exec("INSERT INTO {s}.community_partner_product_visibility_global (foodbank_id, listing_id) VALUES (?, ?)",
                   donor.fb, id);
    }
    return id;
  }
  void floor(int64_t it, int64_t keep, int64_t packID = 0) const {
    world().exec("INSERT INTO {s}.community_partner_portal_keep_floor_override (foodbank_id, item_id, "
                 "pack_definition_id, keep_floor) VALUES (?, ?, ?, ?)",
                 donor.fb, it, packID, keep);
  }
  void globalPrice(double price, int64_t currency = 1) const {
    world().exec("INSERT INTO {s}.community_partner_price_rule (foodbank_id, is_free, price, currency_id) "
                 "VALUES (?, 0, ?, ?)",
                 donor.fb, price, currency);
  }

  HttpResponse internal(const std::string& method, const std::string& path, const Json& body = {}) const {
    HttpRequest req{.method = method, .target = "/internal/partner" + path,
                    .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(kSecret)}},
                    .body = body.is_null() ? "" : body.dump()};
    auto r = testsupport::httpDo(world().server().internalAPIPort(), req);
    EXPECT_TRUE(r) << method << " " << path;
    return r.value_or(HttpResponse{});
  }
  std::string catalogQuery(int64_t requester, int64_t lnk) const {
    return fmt::format("/catalog?requester_type=agency_org&requester_id={}&link_id={}", requester, lnk);
  }
  Json submitBody(const Json& lines, bool acceptPartial = false) const {
    return {{"requester_type", "agency_org"}, {"requester_id", agency}, {"link_id", linkID},
            {"accept_partial", acceptPartial}, {"line_items", lines}};
  }
  // A submitted request's id; the line ids in order.
  int64_t submit(const Json& lines, bool acceptPartial = false) const {
    auto r = internal("POST", "/requests", submitBody(lines, acceptPartial));
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r)["request"].value("id", int64_t{0});
  }
  std::vector<int64_t> lineIDs(int64_t request) const {
    std::vector<int64_t> out;
    for (int64_t i = 0;; ++i) {
      const int64_t id = world().count(
          "SELECT COALESCE((SELECT id FROM {s}.community_partner_request_line_item WHERE request_id = ? ORDER BY id "
          "LIMIT 1 OFFSET ?), 0)",
          request, i);
      if (id == 0) return out;
      out.push_back(id);
    }
  }
  HttpResponse staff(const std::string& verb, const std::string& path, const fixture::Body& body = {}) const {
    return world().client(donor.staff).call("POST", fmt::format("/api/{}/partners/{}/{}", donor.fb, path, verb), body);
  }
  std::string status(int64_t request) const {
    static const char* names[] = {"?", "SUBMITTED", "APPROVED", "REJECTED", "CANCELLED", "PICKED_UP", "EXPIRED"};
    const int64_t n = world().count("SELECT FIELD(status, 'SUBMITTED', 'APPROVED', 'REJECTED', 'CANCELLED', "
                                    "'PICKED_UP', 'EXPIRED') FROM {s}.community_partner_request WHERE id = ?",
                                    request);
    return n >= 1 && n <= 6 ? names[n] : names[0];
  }
  int64_t holds(int64_t request, std::string_view st = "ACTIVE") const {
    return world().count("SELECT COUNT(*) FROM {s}.community_partner_reservation WHERE request_id = ? AND status = ?",
                         request, st);
  }
  // The subjects of the mails to the agency, in order, once n have arrived.
  std::vector<std::string> subjects(size_t n, int waitMs = 60000) const {
    std::vector<std::string> out;
    for (int waited = 0; waited <= waitMs; waited += 100) {
      out.clear();
      for (const auto& m : sink().messages()) {
        for (const auto& r : m["rcptTo"]) {
          // "<donor>: <heading>": the heading.
          const std::string subj = m.value("subject", "");
          if (r == address) out.push_back(subj.substr(subj.find(": ") == std::string::npos ? 0 : subj.find(": ") + 2));
        }
      }
      if (out.size() >= n) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
  }
  static std::string subject(std::string_view heading) { return std::string(heading); }

  fixture::Tenant donor;
  int64_t agency = 0, linkID = 0;
  std::string address;
};

TEST_F(PartnerRequestLifeE2E, CatalogueFollowsLinksVisibilityStockAndFloors) {
  // No listing visible yet: an empty array.
  const int64_t apple = item("apple");
  listing(apple, 0, /*visible=*/false);
  auto empty = internal("GET", catalogQuery(agency, linkID));
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(json(empty), Json::array());

  // Packaged stock keeps each unit's lots apart.
  world().exec("UPDATE {s}.foodbank SET inventory_mode = 'PACKAGED' WHERE id = ?", donor.fb);
  const int64_t banana = item("Banana");
  const int64_t box = pack(banana, "Box", 2);
  lot(banana, 20);
  lot(banana, 3, box);
  floor(banana, 10);
  const int64_t bananaBase = listing(banana);
  const int64_t bananaBox = listing(banana, box);
  const int64_t gone = item("Gone");
  listing(gone);
  world().exec("UPDATE {s}.items SET deletedAt = 1 WHERE id = ?", gone);
  const int64_t hidden = item("Hidden");
  world().exec("INSERT INTO {s}.community_partner_product_listing (foodbank_id, item_id, pack_definition_id, active, "
               "manual_suppress) VALUES (?, ?, 0, 1, 1)",
               donor.fb, hidden);
  globalPrice(1.25);

  auto r = internal("GET", catalogQuery(agency, linkID));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json want = Json::parse(fmt::format(
      R"([{{"listingID":{},"itemID":{},"itemName":"Banana","packDefinitionID":null,"unitName":null,"baseFactor":1,)"
      R"("quantityAvailable":10,"outOfStock":false,"price":1.25,"isFree":false,"currencyID":1}},)"
      R"({{"listingID":{},"itemID":{},"itemName":"Banana","packDefinitionID":{},"unitName":"Box","baseFactor":2,)"
      R"("quantityAvailable":3,"outOfStock":false,"price":1.25,"isFree":false,"currencyID":1}}])",
      bananaBase, banana, bananaBox, banana, box));
  EXPECT_EQ(json(r), want);

  // The tenant door of a food bank acting as requester answers the same way.
  auto fbRequester = world().tenant({91});
  world().exec("INSERT INTO {s}.featureFlags (foodbankID, name, value) VALUES (?, "
               "'communityPartnerPortalRequesterEnabled', 1)",
               fbRequester.fb);
  const int64_t fbLink = link(fbRequester.fb, "APPROVED", "", "foodbank");
  auto tenant = world().client(fbRequester.staff).get(fmt::format("/api/{}/partner-requests/{}/catalog", fbRequester.fb, fbLink));
  ASSERT_EQ(tenant.status, 200) << tenant.body;
  EXPECT_EQ(json(tenant).size(), 2u);
  EXPECT_EQ(world().client(fbRequester.staff).get(fmt::format("/api/{}/partner-requests/{}/catalog", fbRequester.fb, linkID)).status,
            404);
  EXPECT_EQ(world().client(fbRequester.staff).get(fmt::format("/api/{}/partner-requests/x/catalog", fbRequester.fb)).status,
            400);

  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  const int64_t pending = fixture::freshID(), suspended = fixture::freshID();
  const int64_t pendingLink = link(pending, "PENDING", "p@example.org");
  const int64_t suspendedLink = link(suspended, "SUSPENDED", "s@example.org");
  const Case cases[] = {
      {catalogQuery(pending, pendingLink), 404, ""},
      {catalogQuery(suspended, suspendedLink), 404, ""},
      {catalogQuery(agency + 1, linkID), 404, ""},
      {fmt::format("/catalog?requester_type=Agency_org&requester_id={}&link_id={}", agency, linkID), 400,
       "invalid requester_type"},
      {fmt::format("/catalog?requester_type=agency_org&requester_id=0&link_id={}", linkID), 400, "invalid requester_id"},
      {fmt::format("/catalog?requester_type=agency_org&requester_id={}", agency), 400, "invalid link_id"},
      {fmt::format("/catalog?requester_type=agency_org&requester_id={}&link_id=0x1", agency), 400, "invalid link_id"},
  };
  for (const auto& c : cases) {
    auto got = internal("GET", c.query);
    EXPECT_EQ(got.status, c.status) << c.query << ": " << got.body;
    if (!c.error.empty()) {
      EXPECT_EQ(json(got), (Json{{"error", c.error}})) << c.query;
    } else {
      EXPECT_TRUE(got.body.empty()) << c.query;
    }
  }
}

TEST_F(PartnerRequestLifeE2E, SubmissionMarksBackOrdersPerUnitAndRefusesWithoutWriting) {
  const int64_t rice = item(uniqueName("Rice "));
  lot(rice, 10);
  listing(rice);
  const int64_t beans = item(uniqueName("Beans "));
  listing(beans);  // no stock: out of stock
  const int64_t secret = item(uniqueName("Secret "));
  lot(secret, 5);
  listing(secret, 0, /*visible=*/false);
  globalPrice(0.5, 2);
  const auto requests = [&] {
    return world().count("SELECT COUNT(*) FROM {s}.community_partner_request WHERE requester_id = ?", agency);
  };

  struct Refusal {
    const char* name;
    Json lines;
    int status;
    Json body;  // null: no body
  };
  const Refusal refusals[] = {
      {"out of stock, before a fine line", Json::array({{{"item_id", beans}, {"qty", 1}}, {{"item_id", rice}, {"qty", 1}}}),
       422, {{"error", "one or more line items are not available"}, {"item_id", beans}, {"pack_definition_id", nullptr}}},
      {"hidden listing", Json::array({{{"item_id", secret}, {"qty", 1}}}), 422,
       {{"error", "one or more line items are not available"}, {"item_id", secret}, {"pack_definition_id", nullptr}}},
      {"a unit with no listing", Json::array({{{"item_id", rice}, {"pack_definition_id", 99999999}, {"qty", 1}}}), 422,
       {{"error", "one or more line items are not available"}, {"item_id", rice}, {"pack_definition_id", 99999999}}},
      {"quantity 0 after the catalogue", Json::array({{{"item_id", rice}, {"qty", 0}}}), 422,
       {{"error", "line item quantity must be a positive whole number"}}},
  };
  for (const auto& r : refusals) {
    auto got = internal("POST", "/requests", submitBody(r.lines));
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
    EXPECT_EQ(json(got), r.body) << r.name;
  }
  for (const Json& bad : {Json{{"requester_type", "agency"}, {"requester_id", agency}, {"link_id", linkID},
                               {"line_items", Json::array({{{"item_id", rice}, {"qty", 1}}})}},
                          Json{{"requester_type", "agency_org"}, {"requester_id", agency}, {"link_id", linkID},
                               {"line_items", Json::array()}},
                          Json{{"requester_type", "agency_org"}, {"requester_id", agency}, {"link_id", linkID}}}) {
    auto got = internal("POST", "/requests", bad);
    EXPECT_EQ(got.status, 400) << bad.dump();
    EXPECT_TRUE(json(got).contains("error")) << got.body;
  }
  const int64_t pending = fixture::freshID();
  auto notLinked = internal("POST", "/requests",
                            Json{{"requester_type", "agency_org"}, {"requester_id", pending},
                                 {"link_id", link(pending, "PENDING", "")},
                                 {"line_items", Json::array({{{"item_id", rice}, {"qty", 1}}})}});
  EXPECT_EQ(notLinked.status, 404);
  EXPECT_EQ(requests(), 0);

  // 2 and 12 of one unit where 10 are shown: both lines back-ordered (the mark is the unit's).
  auto ok = internal("POST", "/requests", submitBody(Json::array({{{"item_id", rice}, {"qty", 2}}, {{"item_id", rice}, {"qty", 12}}})));
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json j = json(ok);
  EXPECT_EQ(j["request"]["status"], "SUBMITTED");
  EXPECT_EQ(j["request"]["pickup_cost"], 1);
  EXPECT_FALSE(j["request"].contains("fulfillments"));
  const auto ids = lineIDs(j["request"]["id"]);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(j["backordered_line_item_ids"], Json(ids));
  EXPECT_EQ(j["line_prices"][1], (Json{{"line_item_id", ids[1]}, {"price", 0.5}, {"is_free", false}, {"currency_id", 2}}));
  EXPECT_EQ(j["order_total"], 7.0);
  EXPECT_EQ(j["order_total_currency_id"], 2);

  // 6 and 6 where 10 are shown: neither is back-ordered; the holds are still to come.
  auto fits = json(internal("POST", "/requests", submitBody(Json::array({{{"item_id", rice}, {"qty", 6}}, {{"item_id", rice}, {"qty", 4}}}))));
  EXPECT_EQ(fits["backordered_line_item_ids"], Json::array());
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_reservation r JOIN {s}.community_partner_request q "
                          "ON q.id = r.request_id WHERE q.requester_id = ?",
                          agency),
            0);
  EXPECT_EQ(requests(), 2);
}

TEST_F(PartnerRequestLifeE2E, ApprovalResolutionsBelowFloorAndMails) {
  const int64_t oats = item(uniqueName("Oats "));
  lot(oats, 12);
  floor(oats, 5);  // partner-visible 7, physical 12
  listing(oats);
  const int64_t tea = item(uniqueName("Tea "));
  lot(tea, 100);
  listing(tea);
  globalPrice(2.5);

  // Submitted while 12 were visible: the floor came later.
  world().exec("DELETE FROM {s}.community_partner_portal_keep_floor_override WHERE item_id = ?", oats);
  const int64_t req = submit(Json::array({{{"item_id", oats}, {"qty", 10}}, {{"item_id", tea}, {"qty", 4}}}));
  floor(oats, 5);
  const auto lines = lineIDs(req);
  ASSERT_EQ(lines.size(), 2u);
  const std::string path = fmt::format("requests/{}", req);

  struct Refusal {
    const char* name;
    fixture::Body body;
    int status;
    std::string error;
  };
  const Refusal refusals[] = {
      {"empty body", "", 400, ""},
      {"short line without a decision", Json::object(), 422,
       "line item exceeds available stock and requires a resolution of full_backorder, partial, or below_floor"},
      {"duplicate decisions", Json{{"lines", {{{"line_item_id", lines[1]}}, {{"line_item_id", lines[1]}}}}}, 422,
       "multiple decisions supplied for the same line item"},
      {"resolution on a covered line",
       Json{{"lines", {{{"line_item_id", lines[0]}, {"resolution", "full_backorder"}}, {{"line_item_id", lines[1]}, {"resolution", "partial"}}}}},
       422, "resolution supplied for a line that is not short-stock"},
      {"partial not offered", Json{{"lines", {{{"line_item_id", lines[0]}, {"resolution", "partial"}}}}}, 422,
       "partial fulfillment was not offered by the requester for this request"},
      {"adjusted to 0",
       Json{{"lines", {{{"line_item_id", lines[0]}, {"resolution", "below_floor"}}, {{"line_item_id", lines[1]}, {"adjusted_qty", 0}}}}},
       422, "adjusted quantity must be a positive whole number"},
      {"adjusted up",
       Json{{"lines", {{{"line_item_id", lines[0]}, {"resolution", "below_floor"}}, {{"line_item_id", lines[1]}, {"adjusted_qty", 5}}}}},
       422, "adjusted quantity may not exceed the originally requested quantity"},
      {"a line of no request", Json{{"lines", {{{"line_item_id", lines[0]}, {"resolution", "below_floor"}}, {{"line_item_id", 999999999}}}}}, 422,
       "line item does not belong to this request"},
  };
  for (const auto& r : refusals) {
    auto got = staff("approve", path, r.body);
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
    if (!r.error.empty()) {
      EXPECT_EQ(json(got), (Json{{"error", r.error}})) << r.name;
    }
  }
  const Json belowFloor{{"lines", {{{"line_item_id", lines[0]}, {"resolution", "below_floor"}}, {{"line_item_id", lines[1]}, {"adjusted_qty", 3}}}}};
  auto warned = staff("approve", path, belowFloor);
  ASSERT_EQ(warned.status, 409) << warned.body;
  EXPECT_EQ(json(warned),
            (Json{{"error", "approval would dip below the keep-floor buffer for one or more lines; resubmit with "
                            "confirm=true to proceed"},
                  {"warning",
                   {{"lines",
                     {{{"line_item_id", lines[0]}, {"item_id", oats}, {"pack_definition_id", nullptr}, {"requested_qty", 10},
                       {"partner_visible_qty", 7}, {"physical_available", 12}}}}}}}));
  EXPECT_EQ(status(req), "SUBMITTED");
  EXPECT_EQ(holds(req), 0);
  EXPECT_EQ(staff("approve", "requests/999999999", Json::object()).status, 404);

  Json confirmed = belowFloor;
  confirmed["confirm"] = true;
  auto ok = staff("approve", path, confirmed);
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json j = json(ok);
  EXPECT_EQ(j["request"]["status"], "APPROVED");
  ASSERT_EQ(j["reservations"].size(), 2u);
  EXPECT_EQ(j["reservations"][0]["allocated_qty"], 10);
  EXPECT_EQ(j["reservations"][1]["qty"], 3);
  // The line keeps what was asked; the adjustment lives in the hold.
  EXPECT_EQ(j["request"]["line_items"][1]["qty"], 4);
  EXPECT_EQ(j["request"]["line_items"][1]["resolved_price"], 2.5);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_request_total WHERE request_id = ? AND "
                          "total_amount = 32.5 AND currency_id = 1",
                          req),
            1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.auditLog WHERE foodbankID = ? AND message = ?", donor.fb,
                          fmt::format("Approved community partner request {} (2 line item(s) reserved)", req)),
            1);
  auto mails = subjects(2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0], subject("Your request was adjusted"));
  EXPECT_EQ(mails[1], subject("Your request was approved and is ready for pickup"));

  // A second approval: its own holds now count against the line, which no longer has the cover;
  // rejection finds the status changed. Nothing more is held.
  EXPECT_EQ(json(staff("approve", path, confirmed)),
            (Json{{"error", "physical stock does not cover this line; below_floor is not a valid resolution"}}));
  EXPECT_EQ(json(staff("reject", path)), (Json{{"error", "request is not pending approval"}}));
  EXPECT_EQ(holds(req), 2);

  // full_backorder on a line short only by the floor: nothing allocated, "back-ordered" mail.
  const int64_t back = submit(Json::array({{{"item_id", tea}, {"qty", 1}}}), /*acceptPartial=*/true);
  floor(tea, 100);  // 97 physical, but nothing above the floor
  auto bo = staff("approve", fmt::format("requests/{}", back),
                  Json{{"lines", {{{"line_item_id", lineIDs(back)[0]}, {"resolution", "full_backorder"}}}}});
  ASSERT_EQ(bo.status, 200) << bo.body;
  EXPECT_EQ(json(bo)["reservations"][0]["allocated_qty"], 0);
  EXPECT_EQ(subjects(3).back(), subject("Your request was approved"));

  // Rejection of a submitted request.
  const int64_t rej = submit(Json::array({{{"item_id", oats}, {"qty", 1}}}));
  auto rejected = staff("reject", fmt::format("requests/{}", rej));
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(json(rejected)["status"], "REJECTED");
  EXPECT_EQ(subjects(4).back(), subject("Your request was rejected"));
}

TEST_F(PartnerRequestLifeE2E, CancellationAndReleaseKeepTotalsAndBookings) {
  const int64_t flour = item(uniqueName("Flour "));
  lot(flour, 50);
  listing(flour);
  globalPrice(2.0);
  const int64_t req = submit(Json::array({{{"item_id", flour}, {"qty", 3}}, {{"item_id", flour}, {"qty", 5}}}));
  ASSERT_EQ(staff("approve", fmt::format("requests/{}", req), Json::object()).status, 200);
  EXPECT_EQ(world().count("SELECT CAST(total_amount AS SIGNED) FROM {s}.community_partner_request_total WHERE request_id = ?", req),
            16);
  const int64_t first = world().count(
      "SELECT MIN(id) FROM {s}.community_partner_reservation WHERE request_id = ?", req);

  // Releasing one hold recomputes the total from the other; a second release is refused.
  const std::string release = fmt::format("reservations/{}", first);
  auto rel = staff("release", release);
  EXPECT_EQ(rel.status, 204) << rel.body;
  EXPECT_EQ(world().count("SELECT CAST(total_amount AS SIGNED) FROM {s}.community_partner_request_total WHERE request_id = ?", req),
            10);
  EXPECT_EQ(json(staff("release", release)), (Json{{"error", "reservation is already released, expired, or fulfilled"}}));
  EXPECT_EQ(staff("release", "reservations/999999999").status, 404);
  EXPECT_EQ(status(req), "APPROVED");

  // Cancelling: the active hold released, a fulfilled one kept, the booking cancelled, the total kept.
  world().exec("INSERT INTO {s}.community_partner_reservation (foodbank_id, request_id, item_id, qty, allocated_qty, "
               "status) VALUES (?, ?, ?, 1, 1, 'FULFILLED')",
               donor.fb, req, flour);
  world().exec("INSERT INTO {s}.community_partner_pickup_booking (foodbank_id, request_id, pickup_slot_id, pickup_date, "
               "pickups, status) VALUES (?, ?, 1, '2030-01-01', 1, 'BOOKED')",
               donor.fb, req);
  // One BOOKED booking per request.
  {
    auto db = database::GetDB(false);
    ASSERT_TRUE(db);
    auto dup = (*db)->Exec(fmt::format("INSERT INTO `{}`.community_partner_pickup_booking (foodbank_id, request_id, "
                                       "pickup_slot_id, pickup_date, pickups, status) VALUES (?, ?, 2, '2030-01-02', 1, "
                                       "'BOOKED')",
                                       world().schema()),
                           donor.fb, req);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().code, 1062);
  }
  auto cancelled = staff("cancel", fmt::format("requests/{}", req));
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(json(cancelled)["status"], "CANCELLED");
  EXPECT_EQ(holds(req), 0);
  EXPECT_EQ(holds(req, "FULFILLED"), 1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_pickup_booking WHERE request_id = ? AND status = "
                          "'CANCELLED' AND cancelled_reason = 'CASCADE_CANCEL' AND cancelled_at IS NOT NULL",
                          req),
            1);
  EXPECT_EQ(world().count("SELECT CAST(total_amount AS SIGNED) FROM {s}.community_partner_request_total WHERE request_id = ?", req),
            10);
  EXPECT_EQ(json(staff("cancel", fmt::format("requests/{}", req))), (Json{{"error", "request is not pending approval"}}));

  auto mails = subjects(3);
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(mails[0], subject("Your request was approved and is ready for pickup"));
  EXPECT_EQ(mails[1], subject("Your reservation was released"));
  EXPECT_EQ(mails[2], subject("Your request was cancelled"));

  // A submitted request cancels without holds and is told too.
  const int64_t early = submit(Json::array({{{"item_id", flour}, {"qty", 1}}}));
  EXPECT_EQ(staff("cancel", fmt::format("requests/{}", early)).status, 200);
  EXPECT_EQ(subjects(4).back(), subject("Your request was cancelled"));
}

// Holds of one request released at once, on two instances: each release recomputes the total
// from what the others committed, so the stored total is that of the holds still counted.
TEST_F(PartnerRequestLifeE2E, ReleasesAtOnceOnTwoInstancesLeaveTheCountedTotal) {
  testsupport::ServerProcess second(world().serverOptions(serverEnv()));
  ASSERT_TRUE(second.ready()) << second.stderrText();
  const uint16_t ports[] = {world().port(), second.publicPort()};
  const int64_t beans = item(uniqueName("Beans "));
  lot(beans, 100000);
  listing(beans);
  globalPrice(1.0);
  struct Case {
    std::vector<int64_t> qty;
    size_t released;  // the first holds, released at once
    int64_t centsLeft;
  };
  const Case cases[] = {{{3, 5}, 2, 0}, {{1, 3, 5}, 3, 0}, {{2, 3, 4}, 2, 400}};
  for (int round = 0; round < 20; ++round) {
    for (const auto& c : cases) {
      Json lines = Json::array();
      for (int64_t q : c.qty) lines.push_back({{"item_id", beans}, {"qty", q}});
      const int64_t req = submit(lines);
      ASSERT_EQ(staff("approve", fmt::format("requests/{}", req), Json::object()).status, 200);
      std::vector<int64_t> holdIDs;
      for (size_t i = 0; i < c.released; ++i) {
        holdIDs.push_back(world().count(
            "SELECT id FROM {s}.community_partner_reservation WHERE request_id = ? ORDER BY id LIMIT 1 OFFSET ?", req,
            static_cast<int64_t>(i)));
      }
      const auto statuses = testsupport::atOnce(holdIDs.size(), [&](size_t i) {
        return fixture::Client(ports[i % 2], donor.staff.session)
            .call("POST", fmt::format("/api/{}/partners/reservations/{}/release", donor.fb, holdIDs[i]))
            .status;
      });
      for (int st : statuses) EXPECT_EQ(st, 204) << "round " << round;
      EXPECT_EQ(holds(req, "RELEASED"), static_cast<int64_t>(c.released));
      EXPECT_EQ(world().count("SELECT CAST(ROUND(total_amount * 100) AS SIGNED) FROM "
                              "{s}.community_partner_request_total WHERE request_id = ?",
                              req),
                c.centsLeft)
          << "round " << round << ", " << c.qty.size() << " holds, " << c.released << " released";
    }
  }
}

// An approval racing a cancellation of one request: one wins, and no hold outlives a cancellation.
TEST_F(PartnerRequestLifeE2E, ApprovalAgainstCancellation) {
  const int64_t salt = item(uniqueName("Salt "));
  lot(salt, 1000);
  listing(salt);
  for (int round = 0; round < 6; ++round) {
    const int64_t req = submit(Json::array({{{"item_id", salt}, {"qty", 2}}, {{"item_id", salt}, {"qty", 3}}}));
    auto approve = std::async(std::launch::async, [&] { return staff("approve", fmt::format("requests/{}", req), Json::object()).status; });
    auto cancel = std::async(std::launch::async, [&] { return staff("cancel", fmt::format("requests/{}", req)).status; });
    const int a = approve.get(), c = cancel.get();
    // Cancelling succeeds from either status; the approval either came first or finds it cancelled.
    EXPECT_EQ(c, 200) << "round " << round;
    EXPECT_TRUE(a == 200 || a == 409) << a;
    EXPECT_EQ(status(req), "CANCELLED");
    EXPECT_EQ(holds(req), 0) << "round " << round;
    EXPECT_EQ(holds(req, "RELEASED"), a == 200 ? 2 : 0) << "round " << round;
  }
}

// Back-orders: a receipt's answer carries the prompt, the queue names the requester, apply
// fills oldest first under the keep floor's confirmation, and short holds can be followed up.
TEST_F(PartnerRequestLifeE2E, BackOrdersFromReceiptToAllocation) {
  world().exec("UPDATE {s}.foodbank SET inventory_mode = 'PACKAGED' WHERE id = ?", donor.fb);
  const int64_t rice = world().exec("INSERT INTO {s}.items (fbID, name, currentInventory) VALUES (?, ?, 4)", donor.fb,
                                    uniqueName("Rice "));
  lot(rice, 3);
  listing(rice);
  const int64_t big = submit(Json::array({{{"item_id", rice}, {"qty", 6}}}));
  const int64_t partial = submit(Json::array({{{"item_id", rice}, {"qty", 8}}}), /*acceptPartial=*/true);
  for (int64_t r : {big, partial}) {
    auto a = staff("approve", fmt::format("requests/{}", r),
                   Json{{"lines", {{{"line_item_id", lineIDs(r)[0]}, {"resolution", "full_backorder"}}}}});
    ASSERT_EQ(a.status, 200) << a.body;
  }
  const int64_t bigHold = world().count("SELECT id FROM {s}.community_partner_reservation WHERE request_id = ?", big);
  const int64_t partialHold =
      world().count("SELECT id FROM {s}.community_partner_reservation WHERE request_id = ?", partial);

  // Short holds on an item with active-pool stock, then the follow-up mail.
  auto shorted = world().client(donor.staff).get(fmt::format("/api/{}/partners/shortedHolds", donor.fb));
  ASSERT_EQ(shorted.status, 200) << shorted.body;
  Json sh = json(shorted);
  ASSERT_EQ(sh.size(), 1u);
  EXPECT_EQ(sh[0]["active_pool_qty"], 4);
  ASSERT_EQ(sh[0]["lines"].size(), 2u);
  EXPECT_EQ(sh[0]["lines"][0]["reservation_id"], bigHold);
  EXPECT_EQ(sh[0]["lines"][0]["shortfall_qty"], 6);
  EXPECT_EQ(sh[0]["lines"][0]["requester_name"], "Agency");
  EXPECT_EQ(staff("shortfallFollowUp", fmt::format("reservations/{}", bigHold)).status, 204);
  EXPECT_EQ(subjects(3).back(), "Update on your reserved stock");

  world().exec("UPDATE {s}.inventory SET qty = 10 WHERE itemID = ?", rice);
  // A receipt (into the active pool, which the surplus leaves out) answers with the proposal for
  // the 10 in lots: 6 for the older request and 4 of 8 for the newer.
  auto received = world().client(donor.staff).call("POST", fmt::format("/api/{}/item/{}/receive", donor.fb, rice),
                                                   Json{{"quantity", 1}});
  ASSERT_EQ(received.status, 200) << received.body;
  Json prompt = json(received)["allocationPrompt"];
  EXPECT_EQ(prompt["allocatable_surplus"], 10);
  ASSERT_EQ(prompt["candidates"].size(), 2u);
  EXPECT_EQ(prompt["candidates"][0]["suggested_qty"], 6);
  EXPECT_EQ(prompt["candidates"][0]["fully_fillable"], true);
  EXPECT_EQ(prompt["candidates"][1]["suggested_qty"], 4);
  EXPECT_EQ(prompt["candidates"][1]["requester_name"], "");
  const std::string promptPath = fmt::format("/api/{}/partners/allocation/prompt?itemId={}", donor.fb, rice);
  auto queue = json(world().client(donor.staff).get(promptPath + "&includeUnfillable=true"));
  EXPECT_EQ(queue["candidates"][1]["requester_name"], "Agency");
  EXPECT_EQ(json(world().client(donor.staff).get(fmt::format("/api/{}/partners/allocation/prompt", donor.fb))),
            (Json{{"error", "itemId is required"}}));
  EXPECT_EQ(json(world().client(donor.staff).get(promptPath + "&packUnitId=x")), (Json{{"error", "invalid packUnitId"}}));
  auto none = json(world().client(donor.staff).get(fmt::format("/api/{}/partners/allocation/prompt?itemId={}",
                                                               donor.fb, item("Nothing"))));
  EXPECT_TRUE(none["candidates"].is_null());
  EXPECT_EQ(none["allocatable_surplus"], 0);

  const auto apply = [&](const Json& body) {
    return world().client(donor.staff).call("POST", fmt::format("/api/{}/partners/allocation/apply", donor.fb), body);
  };
  struct Refusal {
    const char* name;
    Json selections;
    int status;
  };
  const Refusal refusals[] = {
      {"no selections", Json::array(), 422},
      {"twice", Json::array({{{"reservation_id", bigHold}, {"qty", 1}}, {{"reservation_id", bigHold}, {"qty", 1}}}), 422},
      {"beyond the back-order", Json::array({{{"reservation_id", bigHold}, {"qty", 7}}}), 422},
      {"partial not offered", Json::array({{{"reservation_id", bigHold}, {"qty", 3}}}), 422},
      {"beyond the stock", Json::array({{{"reservation_id", bigHold}, {"qty", 6}}, {{"reservation_id", partialHold}, {"qty", 8}}}), 422},
      {"unknown hold", Json::array({{{"reservation_id", 999999999}, {"qty", 1}}}), 404},
  };
  for (const auto& r : refusals) {
    auto got = apply(Json{{"item_id", rice}, {"selections", r.selections}});
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
  }
  // A keep floor of 5 with 10 on hand: a cap of 5 below the 6 selected asks first.
  floor(rice, 5);
  const Json body{{"item_id", rice}, {"selections", {{{"reservation_id", bigHold}, {"qty", 6}}}}};
  auto asked = apply(body);
  ASSERT_EQ(asked.status, 409) << asked.body;
  EXPECT_EQ(json(asked)["warning"], (Json{{"item_id", rice}, {"pack_definition_id", nullptr}, {"selected_total", 6},
                                          {"recommended_cap", 5}}));
  EXPECT_EQ(world().count("SELECT allocated_qty FROM {s}.community_partner_reservation WHERE id = ?", bigHold), 0);
  Json confirmed = body;
  confirmed["confirm"] = true;
  auto ok = apply(confirmed);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json(ok)["allocated_holds"][0], (Json{{"reservation_id", bigHold}, {"request_id", big}, {"qty", 6},
                                                  {"allocated_qty", 6}, {"newly_ready", true}}));
  EXPECT_GT(world().count("SELECT COALESCE(pickup_deadline, 0) FROM {s}.community_partner_reservation WHERE id = ?", bigHold),
            base::NowUnix());
  EXPECT_EQ(subjects(4).back(), "Part of your request is ready for pickup");
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.auditLog WHERE foodbankID = ? AND message = ?", donor.fb,
                          fmt::format("Allocated stock to 1 community partner back-order reservation(s) for item {}", rice)),
            1);
  // A partial fill gets no deadline and no mail; the hold is no longer followed up once full.
  auto part = apply(Json{{"item_id", rice}, {"selections", {{{"reservation_id", partialHold}, {"qty", 2}}}}, {"confirm", true}});
  ASSERT_EQ(part.status, 200) << part.body;
  EXPECT_EQ(world().count("SELECT COALESCE(pickup_deadline, -1) FROM {s}.community_partner_reservation WHERE id = ?", partialHold),
            -1);
  EXPECT_EQ(json(staff("shortfallFollowUp", fmt::format("reservations/{}", bigHold))),
            (Json{{"error", "this hold is no longer short \u2014 nothing to follow up on"}}));
  EXPECT_EQ(subjects(4).size(), 4u);
}

// Two applies for the same unit at once never allocate beyond the stock.
TEST_F(PartnerRequestLifeE2E, ConcurrentAppliesOnOneUnit) {
  world().exec("UPDATE {s}.foodbank SET inventory_mode = 'PACKAGED' WHERE id = ?", donor.fb);
  const int64_t oil = item(uniqueName("Oil "));
  lot(oil, 1);
  listing(oil);
  // Both submitted while the unit still shows stock; held back-orders then count against it.
  std::vector<int64_t> holdIDs, reqs;
  for (int i = 0; i < 2; ++i) reqs.push_back(submit(Json::array({{{"item_id", oil}, {"qty", 5}}})));
  for (int64_t r : reqs) {
    ASSERT_EQ(staff("approve", fmt::format("requests/{}", r),
                    Json{{"lines", {{{"line_item_id", lineIDs(r)[0]}, {"resolution", "full_backorder"}}}}})
                  .status,
              200);
    holdIDs.push_back(world().count("SELECT id FROM {s}.community_partner_reservation WHERE request_id = ?", r));
  }
  world().exec("UPDATE {s}.inventory SET qty = 7 WHERE itemID = ?", oil);  // room for one of the two
  std::vector<std::future<int>> calls;
  for (int64_t h : holdIDs) {
    calls.push_back(std::async(std::launch::async, [&, h] {
      return world()
          .client(donor.staff)
          .call("POST", fmt::format("/api/{}/partners/allocation/apply", donor.fb),
                Json{{"item_id", oil}, {"selections", {{{"reservation_id", h}, {"qty", 5}}}}})
          .status;
    }));
  }
  int ok = 0;
  for (auto& f : calls) ok += f.get() == 200;
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(world().count("SELECT CAST(SUM(allocated_qty) AS SIGNED) FROM {s}.community_partner_reservation WHERE item_id = ?", oil),
            5);
}

// Suspension cancels the open requests with their holds and booking in one step; a repeat changes
// nothing but is audited; reinstatement reopens the link and brings nothing back.
TEST_F(PartnerRequestLifeE2E, SuspensionCascadesAndReinstatementReopens) {
  const int64_t corn = item(uniqueName("Corn "));
  lot(corn, 40);
  listing(corn);
  const int64_t submitted = submit(Json::array({{{"item_id", corn}, {"qty", 1}}}));
  const int64_t approved = submit(Json::array({{{"item_id", corn}, {"qty", 2}}, {{"item_id", corn}, {"qty", 3}}}));
  const int64_t done = submit(Json::array({{{"item_id", corn}, {"qty", 1}}}));
  ASSERT_EQ(staff("approve", fmt::format("requests/{}", approved), Json::object()).status, 200);
  world().exec("UPDATE {s}.community_partner_request SET status = 'PICKED_UP' WHERE id = ?", done);
  world().exec("INSERT INTO {s}.community_partner_pickup_booking (foodbank_id, request_id, pickup_slot_id, pickup_date, "
               "pickups, status) VALUES (?, ?, 1, '2030-01-01', 1, 'BOOKED')",
               donor.fb, approved);
  const std::string path = fmt::format("requesters/{}", linkID);

  EXPECT_EQ(staff("suspend", path, Json{{"reason", std::string(513, 'x')}}).status, 400);
  auto s1 = staff("suspend", path, Json{{"reason", "late pickups"}});
  ASSERT_EQ(s1.status, 200) << s1.body;
  Json j = json(s1);
  EXPECT_EQ(j["link"]["status"], "SUSPENDED");
  EXPECT_EQ(j["requests_cancelled"], 2);
  EXPECT_EQ(j["reservations_released"], 2);
  EXPECT_EQ(status(submitted), "CANCELLED");
  EXPECT_EQ(status(approved), "CANCELLED");
  EXPECT_EQ(status(done), "PICKED_UP");
  EXPECT_EQ(holds(approved, "RELEASED"), 2);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_pickup_booking WHERE request_id = ? AND "
                          "cancelled_reason = 'CASCADE_SUSPEND'",
                          approved),
            1);
  // The catalogue is closed while suspended.
  EXPECT_EQ(internal("GET", catalogQuery(agency, linkID)).status, 404);

  auto again = staff("suspend", path);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json(again)["requests_cancelled"], 0);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.auditLog WHERE foodbankID = ? AND actionType = 'SUSPEND_REQUESTER'",
                          donor.fb),
            2);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.auditLog WHERE message = ?",
                          fmt::format("Suspended requester {} (2 request(s) cancelled, 2 hold(s) released): late pickups",
                                      linkID)),
            1);

  auto back = staff("reinstate", path);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(json(back)["status"], "APPROVED");
  EXPECT_TRUE(json(back).contains("suspended_at"));
  EXPECT_EQ(status(approved), "CANCELLED");
  EXPECT_EQ(staff("reinstate", path).status, 200);
  EXPECT_EQ(internal("GET", catalogQuery(agency, linkID)).status, 200);

  const int64_t pending = link(fixture::freshID(), "PENDING", "");
  EXPECT_EQ(json(staff("suspend", fmt::format("requesters/{}", pending))), (Json{{"error", "requester is not approved"}}));
  EXPECT_EQ(json(staff("reinstate", fmt::format("requesters/{}", pending))),
            (Json{{"error", "requester is not suspended"}}));
  EXPECT_EQ(staff("suspend", "requesters/999999999").status, 404);

  // Approval mail, suspension mail, reinstatement mail; no per-request mails from the cascade.
  auto mails = subjects(3);
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(mails[1], "Your access has been suspended");
  EXPECT_EQ(mails[2], "Your access has been reinstated");
}

TEST_F(PartnerRequestLifeE2E, SettingsReadDefaultsAndRefuseWhatTheColumnsCannotHold) {
  world().exec("UPDATE {s}.foodbank SET near_expired_window_days = 0, pickup_deadline_days = 0 WHERE id = ?", donor.fb);
  auto c = world().client(donor.staff);
  const std::string window = fmt::format("/api/{}/nearExpiredWindow", donor.fb);
  const std::string deadline = fmt::format("/api/{}/pickupDeadline", donor.fb);
  EXPECT_EQ(json(c.get(window)), (Json{{"windowDays", 7}}));
  EXPECT_EQ(json(c.get(deadline)), (Json{{"deadlineDays", 3}}));
  struct Case {
    std::string path;
    fixture::Body body;
    int status;
    Json answer;  // null: no body
  };
  const Case cases[] = {
      {window, Json{{"windowDays", 1}}, 204, nullptr},
      {deadline, Json{{"deadlineDays", 3650}}, 204, nullptr},
      {window, Json::object(), 400, {{"error", "windowDays must be positive"}}},
      {deadline, Json{{"deadlineDays", -2}}, 400, {{"error", "deadlineDays must be positive"}}},
      {window, Json{{"windowDays", "7"}}, 400, nullptr},
      {deadline, Json{{"deadlineDays", int64_t{1} << 31}}, 400, nullptr},
  };
  for (const auto& k : cases) {
    auto r = c.call("PUT", k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.path << " " << k.body.text;
    EXPECT_EQ(json(r), k.answer) << k.path << " " << k.body.text;
  }
  EXPECT_EQ(json(c.get(window)), (Json{{"windowDays", 1}}));
  EXPECT_EQ(json(c.get(deadline)), (Json{{"deadlineDays", 3650}}));
  // Listings staff may set the window but not see the deadline.
  auto lister = world().tenant({92});
  world().exec("INSERT INTO {s}.featureFlags (foodbankID, name, value) VALUES (?, "
               "'communityPartnerPortalRequesterEnabled', 1)",
               lister.fb);
  auto l = world().client(lister.staff);
  EXPECT_EQ(l.call("PUT", fmt::format("/api/{}/nearExpiredWindow", lister.fb), Json{{"windowDays", 2}}).status, 204);
  EXPECT_EQ(l.get(fmt::format("/api/{}/pickupDeadline", lister.fb)).status, 403);
}

// Listings follow stock above the keep floors after a stock operation; the rows are polled, as the
// sync runs in the background.
TEST_F(PartnerRequestLifeE2E, AutoListingFollowsStockAboveTheFloors) {
  world().exec("UPDATE {s}.foodbank SET inventory_mode = 'PACKAGED', cpp_default_global_visibility = 1 WHERE id = ?",
               donor.fb);
  const auto receive = [&](int64_t it) {
    auto r = world().client(donor.staff).call("POST", fmt::format("/api/{}/item/{}/receive", donor.fb, it),
                                              Json{{"quantity", 1}});
    EXPECT_EQ(r.status, 200) << r.body;
  };
  const auto listingState = [&](int64_t it, int64_t pack) {  // -1 none, else active
    return world().count("SELECT COALESCE((SELECT active FROM {s}.community_partner_product_listing WHERE item_id = ? "
                         "AND pack_definition_id = ?), -1)",
                         it, pack);
  };
  const auto waitFor = [&](int64_t it, int64_t pack, int64_t want) {
    testsupport::eventually([&] { return listingState(it, pack) == want; }, std::chrono::milliseconds(50));
    return listingState(it, pack);
  };
  // Switch off: nothing happens.
  const int64_t jam = item(uniqueName("Jam "));
  floor(jam, 0);
  receive(jam);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(listingState(jam, 0), -1);

  world().exec("UPDATE {s}.foodbank SET cpp_auto_list_enabled = 1 WHERE id = ?", donor.fb);
  // A floor of 0 and stock above it: an active listing, seeded visible; the case unit has no floor.
  const int64_t kase = pack(jam, "Case");
  lot(jam, 2, kase);
  lot(jam, 1);
  receive(jam);
  EXPECT_EQ(waitFor(jam, 0, 1), 1);
  // The background sync writes the listing, then seeds its visibility: wait for the second too.
  const auto seeded = [&] {
    return world().count("SELECT COUNT(*) FROM {s}.community_partner_product_visibility_global g JOIN "
                         "{s}.community_partner_product_listing l ON l.id = g.listing_id WHERE l.item_id = ?",
                         jam);
  };
  testsupport::eventually([&] { return seeded() == 1; }, std::chrono::milliseconds(50));
  EXPECT_EQ(seeded(), 1);
  EXPECT_EQ(listingState(jam, kase), -1);

  // A name default for the case unit lists it; a floor at the stock switches an active, suppressed
  // listing off; an inactive suppressed one stays off with a surplus.
  world().exec("INSERT INTO {s}.community_partner_portal_keep_floor_name_default (foodbank_id, pack_name, keep_floor) "
               "VALUES (?, 'Case', 1)",
               donor.fb);
  const int64_t tea = item(uniqueName("Tea "));
  lot(tea, 10);
  floor(tea, 10);
  world().exec("INSERT INTO {s}.community_partner_product_listing (foodbank_id, item_id, pack_definition_id, active, "
               "manual_suppress) VALUES (?, ?, 0, 1, 1)",
               donor.fb, tea);
  const int64_t figs = item(uniqueName("Figs "));
  lot(figs, 5);
  floor(figs, 1);
  world().exec("INSERT INTO {s}.community_partner_product_listing (foodbank_id, item_id, pack_definition_id, active, "
               "manual_suppress) VALUES (?, ?, 0, 0, 1)",
               donor.fb, figs);
  receive(jam);
  receive(figs);
  // tea: on hand 10 + 1 received into the pool; the floor is raised to what is there.
  world().exec("UPDATE {s}.community_partner_portal_keep_floor_override SET keep_floor = 1000 WHERE item_id = ?", tea);
  receive(tea);
  EXPECT_EQ(waitFor(jam, kase, 1), 1);
  EXPECT_EQ(waitFor(tea, 0, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(listingState(figs, 0), 0);
}

// After an approval at a lowered quantity the staff list prices what was asked, while the
// requester's history and order detail show the stored total of what was held.
TEST_F(PartnerRequestLifeE2E, ListsAfterAnApprovalAtALoweredQuantity) {
  const int64_t rice = item(uniqueName("Rice "));
  lot(rice, 50);
  listing(rice);
  globalPrice(2.0);
  const int64_t req = submit(Json::array({{{"item_id", rice}, {"qty", 5}}}));
  const auto lines = lineIDs(req);
  ASSERT_EQ(lines.size(), 1u);
  auto approved = staff("approve", fmt::format("requests/{}", req),
                        Json{{"lines", {{{"line_item_id", lines[0]}, {"adjusted_qty", 3}}}}});
  ASSERT_EQ(approved.status, 200) << approved.body;

  auto list = world().client(donor.staff).get(fmt::format("/api/{}/partners/requests?status=APPROVED", donor.fb));
  ASSERT_EQ(list.status, 200) << list.body;
  Json row;
  for (const auto& r : json(list)) {
    if (r["id"] == req) row = r;
  }
  ASSERT_FALSE(row.is_null()) << list.body;
  EXPECT_EQ(row["reimbursement_total"], 10.0);
  EXPECT_EQ(row["requester_name"], "Agency");
  EXPECT_EQ(row["line_count"], 1);

  const std::string who = fmt::format("requester_type=agency_org&requester_id={}", agency);
  auto history = internal("GET", "/orders?" + who);
  ASSERT_EQ(history.status, 200) << history.body;
  ASSERT_EQ(json(history).size(), 1u);
  EXPECT_EQ(json(history)[0]["id"], req);
  EXPECT_EQ(json(history)[0]["status"], "APPROVED");
  EXPECT_EQ(json(history)[0]["reimbursement_total"], 6.0);
  auto detail = internal("GET", fmt::format("/orders/{}?{}", req, who));
  ASSERT_EQ(detail.status, 200) << detail.body;
  const Json d = json(detail);
  EXPECT_EQ(d["link_id"], linkID);
  EXPECT_EQ(d["reimbursement_total"], 6.0);
  ASSERT_EQ(d["lines"].size(), 1u);
  EXPECT_EQ(d["lines"][0]["requested_qty"], 5);
  EXPECT_EQ(d["lines"][0]["reserved_qty"], 3);
  EXPECT_EQ(d["lines"][0]["allocated_qty"], 3);
  EXPECT_EQ(d["lines"][0]["back_ordered"], false);
  EXPECT_EQ(d["lines"][0]["resolved_price"], 2.0);
  EXPECT_EQ(d["pickups"], Json::array());
}

TEST_F(PartnerRequestLifeE2E, DetailShowsAvailabilityAndBacking) {
  const int64_t peas = item(uniqueName("Peas "));
  lot(peas, 6);
  listing(peas);
  const int64_t req = submit(Json::array({{{"item_id", peas}, {"qty", 6}}, {{"item_id", peas}, {"qty", 2}}}));
  const std::string path = fmt::format("/api/{}/partners/requests/{}", donor.fb, req);
  auto c = world().client(donor.staff);
  Json before = json(c.get(path));
  ASSERT_EQ(before["line_items"].size(), 2u);
  EXPECT_EQ(before["line_items"][0]["partner_visible_qty"], 6);
  EXPECT_EQ(before["line_items"][0]["short_stock"], false);
  EXPECT_EQ(before["line_items"][0]["reservations"], Json::array());
  EXPECT_EQ(before["line_items"][0]["allocated_qty"], 0);
  EXPECT_EQ(before["unmatched_reservations"], Json::array());
  EXPECT_EQ(before["split_consumed"], false);

  const auto lines = lineIDs(req);
  world().exec("INSERT INTO {s}.community_partner_reservation (foodbank_id, request_id, request_line_item_id, item_id, "
               "qty, allocated_qty, status) VALUES (?, ?, ?, ?, 4, 4, 'RELEASED'), (?, ?, ?, ?, 6, 2, 'ACTIVE'), "
               "(?, ?, NULL, ?, 1, 1, 'FULFILLED')",
               donor.fb, req, lines[0], peas, donor.fb, req, lines[0], peas, donor.fb, req, peas);
  Json after = json(c.get(path));
  EXPECT_EQ(after["line_items"][0]["allocated_qty"], 6);
  EXPECT_EQ(after["line_items"][0]["back_ordered"], true);
  EXPECT_EQ(after["line_items"][0]["reservations"].size(), 2u);
  EXPECT_EQ(after["line_items"][0]["short_stock"], true);  // its own active hold counts against it
  EXPECT_EQ(after["line_items"][1]["back_ordered"], false);
  EXPECT_EQ(after["unmatched_reservations"].size(), 1u);
  EXPECT_EQ(c.get(fmt::format("/api/{}/partners/requests/999999999", donor.fb)).status, 404);
  EXPECT_EQ(c.get(fmt::format("/api/{}/partners/requests/x", donor.fb)).status, 400);
}

}  // namespace
