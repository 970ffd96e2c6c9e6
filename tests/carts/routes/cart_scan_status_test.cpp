// The barcode scan and the status route through the real binary: what a scan adds, the post-pack
// fulfilment of online carts, the retirement of a finished cart, the status e-mail read back from
// the SMTP sink; refusals with their bodies and nothing written on refusal.
#include <gtest/gtest.h>

#include "carts/routes/cart_world.h"
#include "support/eventually.h"
#include "support/mail_services.h"

namespace {

using cartfixture::RouteWorld;
using cartfixture::ordered_json;
using cartfixture::patchCart;
using cartfixture::storedCart;

// The tests open a cart through RouteWorld, patch its stored JSON into the state they need, then
// call the scan or status route and compare the reply with the cart read back from the store. One
// server serves the whole suite; it is started with the SMTP sink's settings when the sink can
// run, and without them otherwise. Appointments, online orders and order rows are inserted
// directly, since a status change may have to correct them along with the cart.
class CartScanStatus : public fixture::WorldTest<"cart_scan_status", fixture::Server::suite> {
 protected:
  // The sink must run before the server, because its port and certificate file are part of the
  // settings the server starts with. Without the node modules or a working sink the server starts
  // plain, and only the mail test is skipped.
  static void SetUpTestSuite() {
    if (fixture::fakes::nodeModulesPresent()) {
      sink_ = std::make_unique<fixture::fakes::SMTPSink>();
      if (sink_->ok()) {
        world().startServer({{"UseAmazonSES", "false"},
                             {"OstrevanSMTPHost", "localhost"},
                             {"OstrevanSMTPPort", std::to_string(sink_->port())},
                             {"OstrevanSMTPUsername", fixture::fakes::kSMTPUser},
                             {"OstrevanSMTPPassword", fixture::fakes::kSMTPPassword},
                             {"OstrevanSMTPSenderAddress", "mailer@foodbank.test"},
                             {"OstrevanSMTPCAFile", sink_->certFile()}});
        // Leaves before the plain start below, which would otherwise be a second start.
        return;
      }
    }
    world().startServer();
  }
  // The server stops first, so it does not outlive the sink it was told to mail to.
  static void TearDownTestSuite() {
    world().stopServer();
    sink_.reset();
  }
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    carts_ = std::make_unique<RouteWorld>(world(), std::initializer_list<int64_t>{cartfixture::kCreate, cartfixture::kGet,
                                                                                 cartfixture::kUpdate});
  }
  RouteWorld& c() { return *carts_; }
  testsupport::HttpResponse scan(const std::string& guid, const std::string& barcode) {
    return c().call("POST", "/cart/" + guid + "/scan", ordered_json{{"barcode", barcode}});
  }
  // Returns the quantity of the first line with this item, or 0 if there is none. A second line
  // for the same item would go unnoticed, so a test that cares about merging checks the number of
  // lines too.
  static int64_t qtyOf(const ordered_json& cart, int64_t item) {
    for (const auto& l : cart["items"]) {
      if (l["itemID"] == item) return l["qty"].get<int64_t>();
    }
    return 0;
  }
  // An appointment of the food bank with a type of that kind, linked to nothing yet.
  int64_t appointment(const std::string& kind, const std::string& status = "scheduled") {
    const int64_t type = world().exec(
        "INSERT INTO `{s}`.appointment_types (foodbankID, name, code_prefix, kind, duration_minutes, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, 15, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
        c().fb(), kind, kind == "delivery" ? "D" : (kind == "order_pickup" ? "P" : "G"), kind);
    // Dated a day ahead, so a scheduled appointment is still to come while the test runs. The day
    // code is unique so that appointments of one food bank do not share it.
    return world().exec(
        "INSERT INTO `{s}`.appointments (foodbankID, appointment_type_id, scheduled_at, end_at, local_date, status, "
        "booking_source, day_code, created_at, updated_at) VALUES (?, ?, UTC_TIMESTAMP() + INTERVAL 1 DAY, "
        "UTC_TIMESTAMP() + INTERVAL 1 DAY, UTC_DATE() + INTERVAL 1 DAY, ?, 'staff', ?, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
        c().fb(), type, status, fixture::uniqueName("C"));
  }
  // Joins status and cancel reason so that one comparison covers both:
  // "cancelled/fulfillment_change", or "scheduled/" when there is no reason. COALESCE is needed
  // because CONCAT with a NULL gives NULL.
  std::string appointmentStatus(int64_t id) {
    auto db = database::GetDB(false);
    std::string s;
    (void)(*db)->QueryRow(fmt::format("SELECT CONCAT(status, '/', COALESCE(cancel_reason, '')) FROM `{}`.appointments "
                                      "WHERE id = ?",
                                      world().schema()),
                          id)
        .Scan(s);
    return s;
  }

  // Static because the server that mails to it is shared by the suite. It can be null, or present
  // but not ok, so a user has to test both.
  static inline std::unique_ptr<fixture::fakes::SMTPSink> sink_;
  std::unique_ptr<RouteWorld> carts_;
};

TEST_F(CartScanStatus, ScanAddsItemsThenBundlesAndAnswersTheCart) {
  const int64_t a = c().item("SC-A"), b = c().item("SC-B");
  c().item("SC-DEL", 1, 0, /*deleted=*/true);
  const int64_t other = world().foodbank();
  c().item("SC-OTHER", 1, other);
  c().bundle("SC-A", "Shadowed", {{b, 5}});  // an item code wins over a bundle code
  c().bundle("SC-BUNDLE", "Breakfast", {{a, 2}, {b, 1}});
  c().bundle("SC-DEL", "Deleted item's code", {{b, 1}});
  c().bundle("SC-EMPTY", "Empty", {});
  const auto m = c().member();
  const std::string g = c().openCart(m.id);

  auto r = scan(g, "SC-A");
  ASSERT_EQ(r.status, 200) << r.body;
  // The same code again must raise the existing line to 2 and not add another, which is why both
  // the line count and the quantity are checked.
  r = scan(g, "SC-A");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = fixture::json(r);
  EXPECT_EQ(body["matchType"], "item");
  EXPECT_EQ(body["bundleName"], "");
  EXPECT_EQ(body["updatedCart"]["items"].size(), 1u);
  EXPECT_EQ(qtyOf(body["updatedCart"], a), 2);
  EXPECT_EQ(body["updatedCart"]["items"][0]["point_history_id"], 0);
  EXPECT_TRUE(body["updatedCart"]["firstItemAddedAt"].is_string());
  EXPECT_FALSE(body["updatedCart"].contains("volunteerID")) << "a scan does not change the shopper";

  r = scan(g, "SC-BUNDLE");
  ASSERT_EQ(r.status, 200) << r.body;
  body = fixture::json(r);
  EXPECT_EQ(body["matchType"], "bundle");
  EXPECT_EQ(body["bundleName"], "Breakfast");
  // Two from the item scans and two from the bundle make 4. The single b also shows that the
  // shadowed bundle was never used, as it would have added five.
  EXPECT_EQ(qtyOf(body["updatedCart"], a), 4);
  EXPECT_EQ(qtyOf(body["updatedCart"], b), 1);
  // The answered items must be the ones written, not a result worked out only for the reply.
  EXPECT_EQ(storedCart(c().fb(), g)["items"], body["updatedCart"]["items"]);

  // A deleted item's code falls through to the bundle lookup.
  r = scan(g, "SC-DEL");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(fixture::json(r)["matchType"], "bundle");
  // A bundle without lines still writes the cart.
  const auto before = storedCart(c().fb(), g)["lastUpdated"];
  r = scan(g, "SC-EMPTY");
  ASSERT_EQ(r.status, 200) << r.body;
  // With no line to add, the changed lastUpdated is the only sign of the write.
  EXPECT_NE(storedCart(c().fb(), g)["lastUpdated"], before);
  // A code stored with a trailing blank is found as stored.
  const int64_t padded = c().item("SC-PAD ");
  r = scan(g, "SC-PAD ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(qtyOf(fixture::json(r)["updatedCart"], padded), 1);
}

TEST_F(CartScanStatus, ScanRefusalsWriteNothing) {
  c().item("RF-A");
  c().item("RF-PAD ");
  const int64_t other = world().foodbank();
  c().item("RF-OTHER", 1, other);
  struct Case {
    std::string name;
    // Runs on the freshly opened cart before the snapshot is taken, so what it patches or locks
    // belongs to the starting state.
    std::function<void(const std::string&)> arrange;
    ordered_json body;
    int status;
    std::string answer;  // a substring of the body; empty: no body
  };
  const std::vector<Case> cases{
      // The body is checked before the lock is even tried.
      {"empty barcode", [](const std::string& g) { cartfixture::redis({"SET", cartfixture::lockKey(g), "7", "EX", "5"}); },
       ordered_json{{"barcode", ""}}, 400, "\"error\""},
      {"no barcode", [](const std::string&) {}, ordered_json::object(), 400, "\"error\""},
      {"unknown code", [](const std::string&) {}, ordered_json{{"barcode", "RF-NONE"}}, 404,
       R"({"error":"No item or bundle found for this barcode"})"},
      {"another food bank's code", [](const std::string&) {}, ordered_json{{"barcode", "RF-OTHER"}}, 404,
       "No item or bundle found"},
      // The column's collation pads trailing blanks; a scan still matches the code exactly.
      {"a stored code with a trailing blank added", [](const std::string&) {}, ordered_json{{"barcode", "RF-A "}}, 404,
       "No item or bundle found"},
      {"a stored code's trailing blank left off", [](const std::string&) {}, ordered_json{{"barcode", "RF-PAD"}}, 404,
       "No item or bundle found"},
      {"locked", [](const std::string& g) { cartfixture::redis({"SET", cartfixture::lockKey(g), "7", "EX", "5"}); },
       ordered_json{{"barcode", "RF-A"}}, 409, ""},
      {"checked out", [this](const std::string& g) { patchCart(c().fb(), g, [](ordered_json& j) { j["submitted"] = true; }); },
       ordered_json{{"barcode", "RF-A"}}, 409, "\"checked_out\""},
      {"online and packed",
       [this](const std::string& g) {
         // Both fields matter: online carts with status 1 or 2 do accept scans, as the next test
         // shows.
         patchCart(c().fb(), g, [](ordered_json& j) {
           j["onlineOrder"] = true;
           j["status"] = 3;
         });
       },
       ordered_json{{"barcode", "RF-A"}}, 409, ""},
      {"online, new and shopped by the client a minute ago",
       [this](const std::string& g) {
         // The status stays as the cart was opened; the refusal comes from an online cart whose
         // last change is only 60 seconds old.
         patchCart(c().fb(), g, [](ordered_json& j) {
           j["onlineOrder"] = true;
           j["lastUpdated"] = cartfixture::secondsAgo(60);
         });
       },
       ordered_json{{"barcode", "RF-A"}}, 409, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new member and cart for each case, so that a lock or patch left by one cannot reach the
    // next.
    const auto m = c().member();
    const std::string g = c().openCart(m.id);
    tc.arrange(g);
    const auto before = storedCart(c().fb(), g);
    // Posts the case's own body instead of using scan(), which always sends a barcode and could
    // not express the case without one.
    auto r = c().call("POST", "/cart/" + g + "/scan", tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (tc.answer.empty()) {
      EXPECT_TRUE(r.body.empty()) << r.body;
    } else {
      EXPECT_NE(r.body.find(tc.answer), std::string::npos) << r.body;
    }
    // Compares the whole cart, so even a write that only moved lastUpdated would fail.
    EXPECT_EQ(storedCart(c().fb(), g), before);
  }
  // No cart was ever stored under this GUID. The scan answers 410 with a reason, where the status
  // route answers 400 without telling more in its own test.
  auto gone = scan("0b8d7c6e-0000-4000-8000-0000000000aa", "RF-A");
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(fixture::json(gone), (ordered_json{{"reason", "gone"}}));
}

TEST_F(CartScanStatus, OnlineCartsBeingPackedCanBeScanned) {
  const int64_t a = c().item("ON-A");
  // These are the states before 3, the packed one that the refusals cover.
  for (int status : {1, 2}) {
    SCOPED_TRACE(status);
    const auto m = c().member();
    const std::string g = c().openCart(m.id);
    patchCart(c().fb(), g, [&](ordered_json& j) {
      j["onlineOrder"] = true;
      j["status"] = status;
    });
    auto r = scan(g, "ON-A");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(qtyOf(storedCart(c().fb(), g), a), 1);
  }
}

TEST_F(CartScanStatus, BadStatusesAndGoneCartsAreRefused) {
  const auto m = c().member();
  const std::string g = c().openCart(m.id);
  const auto before = storedCart(c().fb(), g);
  // 2147483648 is one past the largest signed 32-bit integer. 4294967300 is 2^32 + 4, which would
  // turn into the valid status 4 if it were cut to 32 bits without a range check.
  for (std::string s : {"7", "-1", "abc", "2147483648", "4294967300"}) {
    SCOPED_TRACE(s);
    auto r = c().call("GET", "/cart/" + g + "/status/" + s);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.empty());
  }
  // Holds the cart's lock as another request would. The expiry frees it if the test stops early;
  // the DEL below frees it at once so that the lock cannot decide the later answers.
  cartfixture::redis({"SET", cartfixture::lockKey(g), "-1", "EX", "5"});
  EXPECT_EQ(c().call("GET", "/cart/" + g + "/status/2").status, 409);
  cartfixture::redis({"DEL", cartfixture::lockKey(g)});
  // One comparison covers the bad statuses and the locked request together, since the snapshot was
  // taken before all of them.
  EXPECT_EQ(storedCart(c().fb(), g), before);
  EXPECT_EQ(c().call("GET", "/cart/0b8d7c6e-0000-4000-8000-0000000000bb/status/2").status, 400);
}

TEST_F(CartScanStatus, AnyStatusMayFollowAnyAndTheAnswerIsTheWrittenCart) {
  const auto m = c().member();
  const std::string g = c().openCart(m.id);
  // Starting at 5 makes the change to 2 a step backwards, which a rule that statuses only advance
  // would refuse.
  patchCart(c().fb(), g, [](ordered_json& j) { j["status"] = 5; });
  auto r = c().call("GET", "/cart/" + g + "/status/2");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(fixture::json(r)["status"], 2);
  // Equality with the stored cart, not just the status, shows that the reply is the cart after the
  // write.
  EXPECT_EQ(fixture::json(r), storedCart(c().fb(), g));
  EXPECT_FALSE(fixture::json(r).contains("volunteerID"));
}

TEST_F(CartScanStatus, StatusEmailGoesToTheMemberWithTheNewStatus) {
  // sink_ is null without the node modules and not ok when it failed to start; in both cases the
  // server was started without mail settings.
  if (!sink_ || !sink_->ok()) GTEST_SKIP() << "no SMTP sink";
  // A unique address keeps lastTo from finding a mail that another test caused.
  const std::string address = fixture::uniqueName("client") + "@example.org";
  const auto m = c().member(address);
  const std::string g = c().openCart(m.id);
  ASSERT_EQ(c().call("GET", "/cart/" + g + "/status/4").status, 200);
  // Filled inside the polling condition, so the mail that ends the wait is the one checked below.
  std::optional<ordered_json> mail;
  // Polled: the server sends it in the background.
  testsupport::eventually([&] { return static_cast<bool>(mail = sink_->lastTo(address)); }, std::chrono::milliseconds(50));
  ASSERT_TRUE(mail) << "no status mail";
  // Status 4 appears in the mail under this wording, so the text shows that the new status was
  // used and not the one the cart had before.
  EXPECT_NE(mail->dump().find("Cart Status Update: Out of Delivery"), std::string::npos) << mail->dump();
  // An in-person cart records no fulfilment.
  EXPECT_FALSE(storedCart(c().fb(), g).contains("fulfillment"));
}

TEST_F(CartScanStatus, PackedOnlineOrderGoingOutForDeliveryReleasesItsPickupAppointment) {
  const auto m = c().member();
  const std::string g = c().openCart(m.id);
  const int64_t appt = appointment("order_pickup");
  // The cart, the online_orders row and the pointHistory rows all start out saying pickup, and the
  // first two name the same appointment. A change of fulfilment has to reach each of them.
  patchCart(c().fb(), g, [&](ordered_json& j) {
    j["onlineOrder"] = true;
    j["status"] = 3;
    j["fulfillment"] = "pickup";
    j["appointmentID"] = appt;
    j["appointmentDayCode"] = "P-1";
  });
  world().exec("INSERT INTO `{s}`.online_orders (foodbankID, cart_guid, fulfillment, appointmentID) VALUES (?, ?, 'pickup', ?)",
               c().fb(), g, appt);
  // No order row is linked yet: the newest row with the cart's GUID is corrected.
  world().exec("INSERT INTO `{s}`.pointHistory (familyID, time, memberID, cartUUID, fulfillment) VALUES (?, 1, ?, ?, 'pickup')",
               m.family, m.id, g);
  // Shares the GUID with the row above but has the later time, 2 against 1, and the later id, so
  // it is the newest by either.
  const int64_t newest = world().exec(
      "INSERT INTO `{s}`.pointHistory (familyID, time, memberID, cartUUID, fulfillment) VALUES (?, 2, ?, ?, 'pickup')",
      m.family, m.id, g);

  // Already for pickup: setting 5 writes no fulfilment and keeps the appointment.
  ASSERT_EQ(c().call("GET", "/cart/" + g + "/status/5").status, 200);
  // Comes before the change to delivery on purpose: it shows that the release below is caused by
  // the changed fulfilment and not by just any status call.
  EXPECT_EQ(appointmentStatus(appt), "scheduled/");
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.online_orders WHERE cart_guid = ? AND appointmentID = ?", g, appt), 1);

  // Status 4 means delivery, which contradicts the stored pickup, so the fulfilment is rewritten
  // and the pickup appointment no longer fits.
  auto r = c().call("GET", "/cart/" + g + "/status/4");
  ASSERT_EQ(r.status, 200) << r.body;
  auto cart = fixture::json(r);
  EXPECT_EQ(cart["fulfillment"], "delivery");
  EXPECT_FALSE(cart.contains("appointmentID")) << r.body;
  EXPECT_FALSE(cart.contains("appointmentDayCode")) << r.body;
  EXPECT_EQ(appointmentStatus(appt), "cancelled/fulfillment_change");
  // Fulfilment and appointment are tested in one condition, so a row with only one of them
  // corrected is not counted.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.online_orders WHERE cart_guid = ? AND fulfillment = 'delivery' "
                          "AND appointmentID IS NULL",
                          g),
            1);
  // Two rows carry this GUID, so a count of 1 shows the older one was left alone; the next check
  // shows that the corrected one is the newest.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE cartUUID = ? AND fulfillment = 'delivery'", g), 1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE id = ? AND fulfillment = 'delivery'", newest), 1);
}

TEST_F(CartScanStatus, GenericOrResolvedAppointmentsAreNeverReleased) {
  // Each pair has one reason to keep the appointment. The generic one is still open but is tied to
  // neither pickup nor delivery; the delivery one does not fit a pickup but is already completed.
  for (auto [kind, status] : std::vector<std::pair<std::string, std::string>>{{"generic", "scheduled"},
                                                                             {"delivery", "completed"}}) {
    SCOPED_TRACE(kind + "/" + status);
    const auto m = c().member();
    const std::string g = c().openCart(m.id);
    const int64_t appt = appointment(kind, status);
    // No onlineOrder here: a reorder started by the food bank gets its fulfilment recorded as
    // well, as the pickup in the reply shows.
    patchCart(c().fb(), g, [&](ordered_json& j) {
      j["foodbankInitiatedReorder"] = true;
      j["appointmentID"] = appt;
    });
    auto r = c().call("GET", "/cart/" + g + "/status/5");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(fixture::json(r)["appointmentID"], appt);
    EXPECT_EQ(fixture::json(r)["fulfillment"], "pickup");
    // The slash with nothing after it means that no cancel reason was written either.
    EXPECT_EQ(appointmentStatus(appt), status + "/");
  }
}

TEST_F(CartScanStatus, DoneRetiresTheCartAfterTheWrite) {
  const auto m = c().member();
  const std::string g = c().openCart(m.id);
  const int64_t appt = appointment("generic", "completed");
  patchCart(c().fb(), g, [&](ordered_json& j) { j["appointmentID"] = appt; });
  auto r = c().call("GET", "/cart/" + g + "/status/6");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(storedCart(c().fb(), g)["status"], 6);
  const int64_t left = cartfixture::pttl(cartfixture::cartKey(c().fb(), g));
  // Redis gives a negative PTTL for a missing key or one without expiry, so a positive value shows
  // that the cart still exists and will run out.
  EXPECT_GT(left, 0);
  // 300,000 milliseconds are five minutes. Retirement has to come after the cart's write, or the
  // write would set the longer life again.
  EXPECT_LE(left, 300'000) << "the write must not give a finished cart a full day";
  EXPECT_FALSE(cartfixture::inOpenSet(c().fb(), g));
  auto list = fixture::json(c().call("GET", "/cart/all"));
  // The default covers entries without a cartGUID, which then cannot match g.
  for (const auto& cart : list) EXPECT_NE(cart.value("cartGUID", ""), g);
  EXPECT_EQ(appointmentStatus(appt), "completed/") << "an already completed appointment stays as it is";
}

}  // namespace
