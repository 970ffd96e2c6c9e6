// Purchase receipts through the real binary: the feature guard, uploads queued for the parser (the
// test plays the parser), the receipt guard, manual entry, the parsed reading, verification, the
// currency list and the price history; and the heartbeat in-process on the same tables and Redis.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "AWSHelpers/s3_client.h"
#include "AWSHelpers/s3_helper.h"
#include "Purchases/purchases.h"
#include "core/redis.h"
#include "support/fixture.h"
#include "support/http_client.h"
#include "support/race.h"
#include "support/server_process.h"

namespace {

using fixture::json;
using J = nlohmann::ordered_json;
using namespace std::string_literals;

// The s suffix keeps the zero byte in the middle. Built from a plain literal, the string would end
// there and lose that byte and the three after it, and the comparisons of stored pictures would no
// longer cover binary content.
const std::string kJPEG = "\xff\xd8\xff\xe0 receipt picture \x00\x01\xff\xd9"s;

// Tests act through HTTP and look at the same tables and Redis lists directly. The lists are
// shared by all food banks, so a test looks for its own ids in them and takes out what it left
// there.
class PurchasesE2E : public fixture::WorldTest<"policies_purchases", fixture::Server::shared> {
 protected:
  static void SetUpTestSuite() {
    // The base set-up has to come first, since the statement below needs the schema it provides.
    WorldTest::SetUpTestSuite();
    // Parsed readings in the shared Redis are keyed by receipt id: keep ours far from other runs'.
    if (!world().schema().empty()) {
      // The value is formatted into the text because MySQL takes no bound parameters in ALTER
      // TABLE. The doubled braces come out of fmt as the single {s} placeholder used by the other
      // statements.
      world().exec(fmt::format("ALTER TABLE `{{s}}`.receipts AUTO_INCREMENT = {}", fixture::freshID()));
    }
  }
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
  }
  // A food bank with the purchases flag at `flag` (absent when negative) and its staff member.
  fixture::Tenant tenant(int flag = 1) {
    fixture::Tenant t = world().tenant({});
    // No row and a row holding 0 are different states, and the guard test needs both, so a
    // negative flag inserts nothing.
    if (flag >= 0) {
      world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'purchases', ?)", t.fb, flag);
    }
    return t;
  }
  static std::string base(const fixture::Tenant& t) { return fmt::format("/api/{}/purchases", t.fb); }
  // Builds the multipart body by hand so that a test can choose the field name and the file name,
  // both of which the route judges. The picture and its content type stay the same.
  testsupport::HttpResponse upload(const fixture::Tenant& t, const std::string& field, const std::string& fileName) {
    const std::string boundary = "receiptBoundary";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
                       fileName + "\"\r\nContent-Type: image/jpeg\r\n\r\n" + kJPEG + "\r\n--" + boundary + "--\r\n";
    return world().client(t.staff).call("POST", base(t) + "/upload", body,
                                        {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  }
  // Returns the whole list, head first, so front() is the entry pushed last with LPUSH. A failed
  // command gives an empty list, just as a missing key does.
  static std::vector<std::string> list(std::string_view key) {
    std::vector<std::string> out;
    auto r = core::GetRedis()->Do({"LRANGE", std::string(key), "0", "-1"});
    if (r) {
      for (const auto& e : r->elements) out.push_back(e.str);
    }
    return out;
  }
  // Inserts a receipt straight into the table and returns its id, without a picture or a queue
  // entry. A test that needs the id in a Redis list pushes it there itself.
  int64_t receipt(int64_t fb, int state, int64_t lastUpdate, int64_t store = 1, int64_t date = 1700000000) {
    return world().exec(
        "INSERT INTO `{s}`.receipts (store_id, foodBankID, purchase_date, total_cost, tax, preTax, image_path, "
        "processing_state, currency_id, autoProcessed, parsedDetails, lastUpdate, userID) "
        "VALUES (?, ?, ?, 12.50, 0, 0, 'none', ?, 1, 0, '{}', ?, 1)",
        store, fb, date, state, lastUpdate);
  }
  // The values met in these tests are 1 for a receipt waiting for the parser, 0 for one verified
  // or entered by hand, -1 for a failed one and -3 for an abandoned one that is to be queued
  // again.
  int state(int64_t id) { return static_cast<int>(world().count("SELECT processing_state FROM `{s}`.receipts WHERE id = ?", id)); }
};

TEST_F(PurchasesE2E, FeatureGuard) {
  // The value 2 is refused like 0 and like no row, so the guard does not take every nonzero value
  // as on.
  for (int flag : {-1, 0, 2}) {
    auto t = tenant(flag);
    // The new food bank has no receipts, yet the answer is 403 and not 404, which shows that the
    // feature guard runs before the receipt lookup.
    for (const char* path : {"/receipts", "/receipt/1", "/parsed_receipt/1"}) {
      EXPECT_EQ(world().client(t.staff).call("GET", base(t) + path).status, 403) << flag << " " << path;
    }
    EXPECT_EQ(upload(t, "receipt", "a.jpg").status, 403) << flag;
    // The currency list does not depend on the purchases flag, but it does need a session, as the
    // 401 at the end shows.
    auto cur = world().client(t.staff).call("GET", "/api/currencies");
    ASSERT_EQ(cur.status, 200) << flag;
    EXPECT_EQ(json(cur)[0]["shortName"].is_string(), true);
  }
  EXPECT_EQ(world().client().call("GET", "/api/currencies").status, 401);
}

// The steps build on each other: the uploaded receipt is read, parsed and verified twice, and the
// reading fetched from the server is reused as the body of both verifications.
TEST_F(PurchasesE2E, UploadQueuesTheReceiptAndTheParserReadsIt) {
  auto t = tenant();
  // The item has to belong to this food bank, because verification refuses lines that name
  // another's.
  const int64_t beans = world().exec("INSERT INTO `{s}`.items (fbID, name) VALUES (?, 'Beans')", t.fb);
  const int64_t before = world().count("SELECT COUNT(*) FROM `{s}`.receipts WHERE foodBankID = ?", t.fb);
  // The picture is sent under the wrong field name. The refusal must come before the receipt row
  // is inserted, so the count stays as it was.
  EXPECT_EQ(upload(t, "file", "a.jpg").status, 400);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.receipts WHERE foodBankID = ?", t.fb), before);

  auto r = upload(t, "receipt", "photo.JPG");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, "");
  // The upload answers with an empty body, so the id is found as the food bank's newest receipt.
  // This works because the tenant belongs to this test alone.
  const int64_t id = world().count("SELECT MAX(id) FROM `{s}`.receipts WHERE foodBankID = ?", t.fb);
  EXPECT_EQ(state(id), 1);
  auto queued = list(Purchases::kReceiptsToProcessKey);
  // Calling front() on an empty vector is undefined, so the test has to stop here if nothing was
  // queued.
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.front(), std::to_string(id));

  auto got = json(world().client(t.staff).call("GET", fmt::format("{}/receipt/{}", base(t), id)));
  // The key is built from the food bank and the uploader, and the file's extension is kept exactly
  // as sent, capitals included.
  const std::string key = got["imagePath"];
  EXPECT_TRUE(key.starts_with(fmt::format("receipts/{}/{}/", t.fb, t.staff.id))) << key;
  EXPECT_TRUE(key.ends_with(".JPG")) << key;
  EXPECT_EQ(got["storeID"], 1);
  EXPECT_EQ(got["totalCost"], "0");
  EXPECT_EQ(got["uploaderID"], t.staff.id);
  // The object is read from storage directly as well as through the image route, so a wrong upload
  // can be told from a wrong download.
  auto obj = (*AWSHelpers::GetAWSS3Client())->GetObjectWithInfo(AWSHelpers::ApplicationBucket(), key);
  ASSERT_TRUE(obj) << obj.error().message;
  EXPECT_EQ(obj->body, kJPEG);
  EXPECT_EQ(obj->contentType, "image/jpeg");
  auto img = world().client(t.staff).call("GET", fmt::format("{}/receipt/{}/image", base(t), id));
  ASSERT_EQ(img.status, 200);
  EXPECT_EQ(img.body, kJPEG);
  EXPECT_EQ(img.header("Content-Type").value_or(""), "image/jpeg");
  // The picture is whatever a user uploaded. Under a sandbox policy a browser runs no scripts in
  // it when it is opened as a page.
  EXPECT_EQ(img.header("Content-Security-Policy").value_or(""), "sandbox");

  // A name without a usable extension gives none.
  ASSERT_EQ(upload(t, "receipt", "photo.j p g").status, 202);
  const int64_t bare = world().count("SELECT MAX(id) FROM `{s}`.receipts WHERE foodBankID = ?", t.fb);
  auto bareKey = json(world().client(t.staff).call("GET", fmt::format("{}/receipt/{}", base(t), bare)))["imagePath"];
  // Without an extension the key ends in its generated part, whose last character is a digit. The
  // cast is needed because isdigit is undefined for negative char values.
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(bareKey.get<std::string>().back()))) << bareKey;

  // Before the parser has written its reading: 500.
  EXPECT_EQ(world().client(t.staff).call("GET", fmt::format("{}/parsed_receipt/{}", base(t), id)).status, 500);
  // The test plays the parser: the id moves to in flight and the reading is written.
  auto redis = core::GetRedis();
  // A count of 0 makes LREM take out every copy of the id, so it is not left in both lists after
  // the push below.
  ASSERT_TRUE(redis->Do({"LREM", std::string(Purchases::kReceiptsToProcessKey), "0", std::to_string(id)}));
  ASSERT_TRUE(redis->Do({"LPUSH", std::string(Purchases::kReceiptsInFlightKey), std::to_string(id)}));
  // Amounts are given both as numbers and as strings, such as 1.10 and "12.50". The route must
  // accept either and hand back plain decimal strings, here "1.1" and "12.5".
  const J reading{{"receiptID", id},
                  {"rawStore", "MEGA MART"},
                  {"estimatedStore", 1},
                  {"store", {{"id", 1}, {"name", "Mega Mart"}, {"fbID", nullptr}}},
                  {"storeConfidence", 0.5},
                  {"estimatedPurchaseDate", 1700000000},
                  {"dateConfidence", 0.9},
                  {"items", J::array({{{"rawText", "BEANS"}, {"estimatedQty", 3}, {"estimatedItem", beans},
                                       {"estimatedCost", 1.10}, {"estimatedTotal", "3.30"}}})},
                  {"estimatedTotalCost", "12.50"},
                  {"totalConfidence", 1},
                  {"estimatedTax", 0.5},
                  {"taxConfidence", 1},
                  {"estimatedPreTaxTotal", "12.00"},
                  {"preTaxConfidence", 1},
                  {"estimatedCurrency", 2},
                  {"currencyConfidence", 1},
                  {"giftCardPayments", J::array({{{"CardNumber", "1234"}, {"Amount", 5.5}, {"Name", "Gift"}}})}};
  ASSERT_TRUE(redis->Set(Purchases::parsedReceiptKey(id), reading.dump()));
  auto parsed = world().client(t.staff).call("GET", fmt::format("{}/parsed_receipt/{}", base(t), id));
  ASSERT_EQ(parsed.status, 200) << parsed.body;
  auto p = json(parsed);
  EXPECT_EQ(p["estimatedTotalCost"], "12.5");
  EXPECT_EQ(p["store"]["fbID"], nullptr);
  EXPECT_EQ(p["items"][0]["estimatedCost"], "1.1");

  // Verification: the reading becomes the receipt; 3 x 1.10 = 3.30 is no mismatch.
  ASSERT_EQ(world().client(t.staff).call("PUT", fmt::format("{}/verify/{}", base(t), id), p).status, 202);
  auto v = json(world().client(t.staff).call("GET", fmt::format("{}/receipt/{}", base(t), id)));
  EXPECT_EQ(v["processingState"], 0);
  EXPECT_EQ(v["totalCost"], "12.5");
  EXPECT_EQ(v["tax"], "0.5");
  EXPECT_EQ(v["currencyID"], 2);
  EXPECT_EQ(v["purchaseDate"], 1700000000);
  ASSERT_EQ(v["items"].size(), 1u);
  EXPECT_EQ(v["items"][0]["totalPrice"], "3.3");
  // The reading is kept as JSON text in parsedDetails, so the gift card data is still there after
  // verification. The next check shows that it does not become payment rows.
  EXPECT_EQ(J::parse(v["parsedDetails"].get<std::string>())["giftCardPayments"][0]["CardNumber"], "1234");
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.receipt_payments WHERE receiptID = ?", id), 0);
  // A second verification replaces the lines rather than adding to them.
  p["items"] = J::array({{{"rawText", "RICE"}, {"estimatedQty", 2}, {"estimatedItem", beans}, {"estimatedCost", "2"},
                          {"estimatedTotal", "3.00"}}});
  // The new line is 2 at a cost of 2, which makes 4, but its stated total is 3.00. It is still
  // accepted, and the check on total_line_price below shows that the stated total is stored, not
  // the product.
  ASSERT_EQ(world().client(t.staff).call("PUT", fmt::format("{}/verify/{}", base(t), id), p).status, 202);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.purchased_items WHERE receipt_id = ?", id), 1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.purchased_items WHERE receipt_id = ? AND total_line_price = 3",
                          id),
            1);
  // Items must be an array, so a body of the wrong shape is a bad request.
  EXPECT_EQ(world().client(t.staff).call("PUT", fmt::format("{}/verify/{}", base(t), id), "{\"items\": 3}").status,
            400);
  (void)redis->Do({"LREM", std::string(Purchases::kReceiptsInFlightKey), "0", std::to_string(id)});
  (void)redis->Del({Purchases::parsedReceiptKey(id)});
  // This receipt was queued by its upload but never moved to in flight, so it is still in the
  // first list. The other id was taken out of that list when the test played the parser.
  for (int64_t queuedID : {bare}) {
    (void)redis->Do({"LREM", std::string(Purchases::kReceiptsToProcessKey), "0", std::to_string(queuedID)});
  }
}

// An upload whose picture cannot be stored leaves its receipt failed, not queued for nothing.
TEST_F(PurchasesE2E, AFailedPictureUploadMarksTheReceiptFailed) {
  auto t = tenant();
  // A second server gets a storage address on a port picked as free, so that storing the picture
  // fails. The setting reaches this process only, and the shared server of the other tests keeps
  // its own.
  testsupport::ServerProcess broken(
      world().serverOptions({{"FB_S3_ENDPOINT", fmt::format("http://127.0.0.1:{}", testsupport::freePort())}}));
  ASSERT_TRUE(broken.ready()) << broken.stdoutText();
  const std::string boundary = "receiptBoundary";
  // The body is written out here because the upload helper sends its request to the shared server.
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"receipt\"; filename=\"r.png\"\r\nContent-Type: "
                     "image/png\r\n\r\npng\r\n--" + boundary + "--\r\n";
  auto r = fixture::Client(broken.publicPort(), t.staff.session)
               .call("POST", base(t) + "/upload", body, {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  EXPECT_EQ(r.status, 500);
  // The receipt exists although the request failed, so its row is written before the picture is
  // stored. State -1 is what marks it afterwards.
  const int64_t id = world().count("SELECT MAX(id) FROM `{s}`.receipts WHERE foodBankID = ?", t.fb);
  EXPECT_EQ(state(id), -1);
  auto queued = list(Purchases::kReceiptsToProcessKey);
  // Queued without a picture, the receipt would be handed to the parser with nothing to read.
  EXPECT_EQ(std::count(queued.begin(), queued.end(), std::to_string(id)), 0);
}

TEST_F(PurchasesE2E, ReceiptGuardManualEntryAndLists) {
  auto t = tenant();
  auto other = tenant();
  const int64_t foreign = receipt(other.fb, 0, 0);
  struct Case {
    std::string path;
    int status;
  };
  // A receipt of another food bank gets the same 404 as an id that does not exist, so the answer
  // does not tell the two apart. An id that is not a number is a 400.
  const Case guards[] = {{"/receipt/abc", 400}, {"/receipt/999999999", 404}, {fmt::format("/receipt/{}", foreign), 404},
                         {fmt::format("/parsed_receipt/{}", foreign), 404}};
  for (const auto& c : guards) EXPECT_EQ(world().client(t.staff).call("GET", base(t) + c.path).status, c.status) << c.path;
  EXPECT_EQ(world().client(t.staff).call("PUT", fmt::format("{}/verify/{}", base(t), foreign), J::object()).status, 404);

  // A store is shared when its fbID is NULL or 0. Both kinds must be accepted below, and the other
  // food bank's store must not.
  const int64_t shared = world().exec("INSERT INTO `{s}`.stores (fbID, store_name) VALUES (NULL, 'Shared')");
  const int64_t zero = world().exec("INSERT INTO `{s}`.stores (fbID, store_name) VALUES (0, 'Zero')");
  const int64_t theirs = world().exec("INSERT INTO `{s}`.stores (fbID, store_name) VALUES (?, 'Theirs')", other.fb);
  const int64_t ours = world().exec("INSERT INTO `{s}`.items (fbID, name) VALUES (?, 'Rice')", t.fb);
  // This line belongs to the other food bank's receipt. The bodies below send its id, to show that
  // a create can't take over or change an existing line.
  const int64_t existingLine =
      world().exec("INSERT INTO `{s}`.purchased_items (receipt_id, item_id, qty, unit_price, total_line_price) "
                   "VALUES (?, 4, 1, 1, 1)",
                   foreign);
  // The body also sets fields that are not the client's to decide: a state of 7, the other food
  // bank's id and the id of an existing line. The checks on the stored receipt show that all three
  // are ignored.
  auto body = [&](int64_t store) {
    return J{{"storeID", store},
             {"purchaseDate", 1700000100},
             {"totalCost", "4.50"},
             {"tax", 0},
             {"preTaxTotalCost", 4.5},
             {"currencyID", 1},
             {"processingState", 7},
             {"foodBankID", other.fb},
             {"items", J::array({{{"id", existingLine}, {"itemID", ours}, {"qty", 2}, {"unitPrice", "2.25"},
                                  {"totalPrice", "4.5"}}})},
             {"payments", J::array({{{"id", 1}, {"type", 3}, {"payment_details", "card"}, {"amount", 4.5}}})}};
  };
  const int64_t before = world().count("SELECT COUNT(*) FROM `{s}`.receipts WHERE foodBankID = ?", t.fb);
  // The first two are refused for a store the food bank can't use or that doesn't exist, the third
  // for a total of the wrong type. The count below shows that none of them leaves a receipt
  // behind.
  EXPECT_EQ(world().client(t.staff).call("POST", base(t) + "/create", body(theirs)).status, 500);
  EXPECT_EQ(world().client(t.staff).call("POST", base(t) + "/create", body(999999)).status, 500);
  EXPECT_EQ(world().client(t.staff).call("POST", base(t) + "/create", "{\"totalCost\": true}").status, 400);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.receipts WHERE foodBankID = ?", t.fb), before);
  ASSERT_EQ(world().client(t.staff).call("POST", base(t) + "/create", body(shared)).status, 201);
  ASSERT_EQ(world().client(t.staff).call("POST", base(t) + "/create", body(zero)).status, 201);
  // The foreign line kept its receipt and item.
  EXPECT_EQ(world().count("SELECT item_id FROM `{s}`.purchased_items WHERE id = ?", existingLine), 4);

  auto all = json(world().client(t.staff).call("GET", base(t) + "/receipts"));
  ASSERT_EQ(all.size(), static_cast<size_t>(before + 2));
  // The last entry is taken to be the receipt created last, the one with the store whose fbID is
  // 0. The size check above makes sure that there is a last entry.
  const auto& last = all.back();
  EXPECT_EQ(last["processingState"], 0);
  EXPECT_EQ(last["imagePath"], "none");
  EXPECT_EQ(last["foodBankID"], t.fb);
  EXPECT_EQ(last["totalCost"], "4.5");
  EXPECT_EQ(last["parsedDetails"], "{}");
  ASSERT_EQ(last["items"].size(), 1u);
  // The line is stored under a new id, although the body named an existing one.
  EXPECT_NE(last["items"][0]["id"], existingLine);
  ASSERT_EQ(last["payments"].size(), 1u);
  // The body gives no food bank for the payment, so the server must have filled it in from the
  // route.
  EXPECT_EQ(last["payments"][0]["foodBankID"], t.fb);
  // The picture of a receipt entered by hand does not exist.
  EXPECT_EQ(world().client(t.staff).call("GET", fmt::format("{}/receipt/{}/image", base(t), last["id"].get<int64_t>())).status,
            500);
}

TEST_F(PurchasesE2E, HeartbeatFailsStaleAndRequeuesAbandoned) {
  auto t = tenant();
  // The limit for a waiting receipt lies between the first two ages: 19 minutes is still fresh and
  // 21 is stale. The other two show that the state matters too: -3 is queued again after one
  // minute, and a verified receipt is left alone after an hour.
  const int64_t now = std::time(nullptr);
  const int64_t fresh = receipt(t.fb, 1, now - 19 * 60);
  const int64_t stale = receipt(t.fb, 1, now - 21 * 60);
  const int64_t abandoned = receipt(t.fb, -3, now - 60);
  const int64_t verified = receipt(t.fb, 0, now - 3600);
  auto redis = core::GetRedis();
  const std::string inFlight(Purchases::kReceiptsInFlightKey), toProcess(Purchases::kReceiptsToProcessKey);
  // The stale id is pushed twice, since the heartbeat has to clear every copy of it and not just
  // the first.
  for (int64_t id : {fresh, stale, stale, abandoned, verified}) {
    ASSERT_TRUE(redis->Do({"LPUSH", inFlight, std::to_string(id)}));
  }
  // An entry that is no id must not keep the heartbeat from handling the others.
  ASSERT_TRUE(redis->Do({"LPUSH", inFlight, "not-a-number"}));
  // Two instances at once end as one does.
  std::thread a([] { Purchases::HeartBeat(); });
  std::thread b([] { Purchases::HeartBeat(); });
  // Both runs have to end before anything is checked, or the lists and states could still change
  // between two checks.
  a.join();
  b.join();
  EXPECT_EQ(state(fresh), 1);
  EXPECT_EQ(state(stale), -1);
  EXPECT_EQ(state(abandoned), 1);
  EXPECT_EQ(state(verified), 0);
  auto flying = list(inFlight);
  auto queued = list(toProcess);
  auto countOf = [](const std::vector<std::string>& l, int64_t id) {
    return std::count(l.begin(), l.end(), std::to_string(id));
  };
  EXPECT_EQ(countOf(flying, fresh), 1);
  EXPECT_EQ(countOf(flying, stale), 0);
  EXPECT_EQ(countOf(flying, abandoned), 0);
  // Exactly one entry is expected although two heartbeats ran. If both had moved the receipt, the
  // count would be 2 and the parser would get it twice.
  EXPECT_EQ(countOf(queued, abandoned), 1);
  EXPECT_EQ(queued.front(), std::to_string(abandoned));
  // Failing a receipt also renews its lastUpdate. The time was taken before the heartbeats ran, so
  // the new value can't be smaller.
  EXPECT_GE(world().count("SELECT lastUpdate FROM `{s}`.receipts WHERE id = ?", stale), now);
  for (int64_t id : {fresh, verified}) (void)redis->Do({"LREM", inFlight, "0", std::to_string(id)});
  (void)redis->Do({"LREM", inFlight, "0", "not-a-number"});
  (void)redis->Do({"LREM", toProcess, "0", std::to_string(abandoned)});
}

// A receipt's lines name only live items of its own food bank, and a verified reading only a store
// it may use: another food bank's item or store (whose name the price history would show) is refused
// with 400 and nothing is written, at manual entry and at verification.
TEST_F(PurchasesE2E, ReceiptsNameOnlyTheFoodBanksOwnItemsAndStores) {
  auto t = tenant();
  auto other = tenant();
  const int64_t ours = world().exec("INSERT INTO `{s}`.items (fbID, name) VALUES (?, 'Ours')", t.fb);
  const int64_t theirs = world().exec("INSERT INTO `{s}`.items (fbID, name) VALUES (?, 'Theirs')", other.fb);
  const int64_t deleted = world().exec("INSERT INTO `{s}`.items (fbID, name, deletedAt) VALUES (?, 'Gone', 1700000000)", t.fb);
  const int64_t shared = world().exec("INSERT INTO `{s}`.stores (fbID, store_name) VALUES (NULL, 'Shared')");
  const int64_t theirStore = world().exec("INSERT INTO `{s}`.stores (fbID, store_name) VALUES (?, 'Their corner')", other.fb);
  const auto line = [](int64_t item) {
    return J{{"itemID", item}, {"qty", 1}, {"unitPrice", "2"}, {"totalPrice", "2"}};
  };
  // The store is always the shared one, so a refusal at manual entry can only come from the lines.
  const auto manual = [&](const J& lines) {
    return J{{"storeID", shared}, {"purchaseDate", 1700000100}, {"totalCost", "4"}, {"tax", 0},
             {"preTaxTotalCost", 4}, {"currencyID", 1}, {"items", lines}};
  };
  const auto reading = [&](int64_t store, int64_t item) {
    return J{{"estimatedStore", store}, {"estimatedPurchaseDate", 1700000200}, {"estimatedTotalCost", "2"},
             {"estimatedTax", 0}, {"estimatedPreTaxTotal", "2"}, {"estimatedCurrency", 1},
             {"items", J::array({{{"rawText", "X"}, {"estimatedQty", 1}, {"estimatedItem", item}, {"estimatedCost", "2"},
                                  {"estimatedTotal", "2"}}})}};
  };
  const auto receiptsOf = [&] { return world().count("SELECT COUNT(*) FROM `{s}`.receipts WHERE foodBankID = ?", t.fb); };
  // The receipt waits for the parser, has store 1 by default and is never put in Redis. All
  // refused verifications are aimed at it, so any partial write would show on this one row.
  const int64_t queued = receipt(t.fb, 1, 0);
  // Lines hold no food bank of their own in this query; they are reached through their receipt.
  const auto storedLines = [&] {
    return world().count(
        "SELECT COUNT(*) FROM `{s}`.purchased_items p JOIN `{s}`.receipts r ON r.id = p.receipt_id WHERE r.foodBankID = ?",
        t.fb);
  };

  struct Case {
    const char* what;
    int64_t store, item;
  } refused[] = {{"another food bank's item", shared, theirs},
                 {"a deleted item", shared, deleted},
                 {"no such item", shared, fixture::freshID()},
                 {"another food bank's store", theirStore, ours}};
  const int64_t before = receiptsOf();
  for (const auto& c : refused) {
    // Manual entry is tried only for the item cases, because its body can't name another store. A
    // foreign store at manual entry is covered by the test above.
    if (c.store == shared) {
      // A valid line comes before the bad one, so a route that wrote lines while still checking
      // them would leave one behind and fail the counts below.
      auto r = world().client(t.staff).call("POST", base(t) + "/create", manual(J::array({line(ours), line(c.item)})));
      EXPECT_EQ(r.status, 400) << c.what;
      EXPECT_EQ(r.body, "") << c.what;
    }
    auto v = world().client(t.staff).call("PUT", fmt::format("{}/verify/{}", base(t), queued), reading(c.store, c.item));
    EXPECT_EQ(v.status, 400) << c.what;
    EXPECT_EQ(v.body, "") << c.what;
  }
  EXPECT_EQ(receiptsOf(), before);
  EXPECT_EQ(storedLines(), 0);
  EXPECT_EQ(state(queued), 1);
  EXPECT_EQ(world().count("SELECT store_id FROM `{s}`.receipts WHERE id = ?", queued), 1);

  // The food bank's own live item and a shared store pass both routes.
  ASSERT_EQ(world().client(t.staff).call("POST", base(t) + "/create", manual(J::array({line(ours), line(ours)}))).status, 201);
  ASSERT_EQ(world().client(t.staff).call("PUT", fmt::format("{}/verify/{}", base(t), queued), reading(shared, ours)).status,
            202);
  // Two lines come from the manual receipt and one from the verified reading.
  EXPECT_EQ(storedLines(), 3);
  EXPECT_EQ(state(queued), 0);
  // A reading line the parser matched to no item stays verifiable; manual entry still needs an item.
  ASSERT_EQ(world().client(t.staff).call("PUT", fmt::format("{}/verify/{}", base(t), queued), reading(shared, 0)).status,
            202);
  // The unmatched line is stored with item 0. The count is taken on the receipt that was verified
  // just before, whose earlier line has been replaced.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.purchased_items WHERE receipt_id = ? AND item_id = 0", queued), 1);
  EXPECT_EQ(world().client(t.staff).call("POST", base(t) + "/create", manual(J::array({line(0)}))).status, 400);
}

// Receipts uploaded one after another are verified at once, as several staff work through the queue:
// every verification lands with its own lines, none refused as a deadlock on the others' lines.
TEST_F(PurchasesE2E, VerificationsOfSeveralNewReceiptsAtOnceAllLand) {
  auto t = tenant();
  const int64_t item = world().exec("INSERT INTO `{s}`.items (fbID, name) VALUES (?, 'Oats')", t.fb);
  const int64_t store = world().exec("INSERT INTO `{s}`.stores (fbID, store_name) VALUES (NULL, 'Corner')");
  // The quantity differs for each receipt in a round, so a stored line shows which request wrote
  // it.
  const auto reading = [&](int qty) {
    return J{{"estimatedStore", store}, {"estimatedPurchaseDate", 1700000200}, {"estimatedTotalCost", "3"},
             {"estimatedTax", 0}, {"estimatedPreTaxTotal", "3"}, {"estimatedCurrency", 1},
             {"items", J::array({{{"rawText", "OATS"}, {"estimatedQty", qty}, {"estimatedItem", item},
                                  {"estimatedCost", "1"}, {"estimatedTotal", fmt::format("{}", qty)}}})}};
  };
  struct Shape {
    size_t receipts;
    int rounds;
  };
  // Pairs meet often and groups of eight crowd together: 2 receipts over 20 rounds and 8 over 5
  // make 40 verifications each.
  for (const Shape& shape : {Shape{2, 20}, Shape{8, 5}}) {
    for (int round = 0; round < shape.rounds; ++round) {
      SCOPED_TRACE(fmt::format("{} receipts, round {}", shape.receipts, round));
      std::vector<int64_t> ids;
      // Every round needs new receipts that have no lines yet. In MySQL's InnoDB, at its default
      // isolation level, a delete that finds no rows still locks the gap where they would be, and
      // two transactions holding the same gap block each other's inserts. Receipts with
      // neighbouring ids bring that about.
      for (size_t i = 0; i < shape.receipts; ++i) ids.push_back(receipt(t.fb, 1, 0));
      const auto answers = testsupport::atOnce(shape.receipts, [&](size_t i) {
        return world().client(t.staff).call("PUT", fmt::format("{}/verify/{}", base(t), ids[i]),
                                            reading(static_cast<int>(i) + 1));
      });
      for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(answers[i].status, 202) << "receipt " << i;
        // The first count finds the receipt's own line by its quantity, and the second makes sure
        // that no other line landed on the same receipt.
        EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.purchased_items WHERE receipt_id = ? AND qty = ?", ids[i],
                                static_cast<int64_t>(i) + 1),
                  1)
            << "receipt " << i;
        EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.purchased_items WHERE receipt_id = ?", ids[i]), 1)
            << "receipt " << i;
      }
      // Stopping after the first bad round keeps the log to one round instead of repeating the
      // failure in all that follow.
      if (HasFailure()) return;
    }
  }
}

TEST_F(PurchasesE2E, PriceHistory) {
  auto t = tenant();
  auto other = tenant();
  const int64_t item = world().exec("INSERT INTO `{s}`.items (fbID, name) VALUES (?, 'Beans')", t.fb);
  const int64_t store = world().exec("INSERT INTO `{s}`.stores (fbID, store_name) VALUES (NULL, 'Corner')");
  const std::string h = fmt::format("{}/item/{}/history", base(t), item);
  // An item with no purchases gets 204, not an empty list.
  EXPECT_EQ(world().client(t.staff).call("GET", h).status, 204);
  // Prices 2 and 4 in January, 3 in February (UTC noon, far from any day boundary); another food
  // bank's line and a line without a store are left out.
  auto line = [&](int64_t fb, int64_t st, int64_t when, const char* price) {
    // The store and the date belong to the receipt, not to the line, so every price needs a
    // receipt of its own.
    const int64_t r = receipt(fb, 0, 0, st, when);
    world().exec("INSERT INTO `{s}`.purchased_items (receipt_id, item_id, qty, unit_price, total_line_price) "
                 "VALUES (?, ?, 1, ?, ?)",
                 r, item, price, price);
  };
  const int64_t jan = 1704110400, feb = 1706788800;  // 2024-01-01 and 2024-02-01 12:00 UTC
  line(t.fb, store, jan, "2");
  line(t.fb, store, jan + 3600, "4");
  line(t.fb, store, feb, "3");
  line(other.fb, store, jan, "100");
  // No store has this id, so the line has no store name to show and is dropped.
  line(t.fb, 999999999, jan, "50");
  const std::string range = fmt::format("?start={}&end={}", jan, feb);
  auto raw = world().client(t.staff).call("GET", h + range);
  ASSERT_EQ(raw.status, 200) << raw.body;
  auto lines = json(raw);
  // The prices 2, 4 and 3 remain; the other food bank's 100 and the 50 without a store are gone.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_EQ(l["itemName"], "Beans");
    EXPECT_EQ(l["storeName"], "Corner");
    EXPECT_FALSE(l.contains("price_min"));
  }
  auto monthly = json(world().client(t.staff).call("GET", h + range + "&grouping=monthly"));
  ASSERT_EQ(monthly.size(), 2u);
  for (const auto& g : monthly) {
    // January averages (2 + 4) / 2 = 3 and February has a single 3, so both groups show the same
    // price and only the lowest and highest tell them apart.
    EXPECT_EQ(g["price"], 3.0);
    // A group carries this name even when all its lines come from one store, as they do here.
    EXPECT_EQ(g["storeName"], "Multiple/Aggregated");
    if (g["date"].get<std::string>().starts_with("2024-01")) {
      EXPECT_EQ(g["price_min"], 2.0);
      EXPECT_EQ(g["price_max"], 4.0);
    } else {
      EXPECT_EQ(g["price_min"], 3.0);
      EXPECT_EQ(g["price_max"], 3.0);
    }
  }
  auto weekly = world().client(t.staff).call("GET", h + range + "&grouping=weekly");
  EXPECT_EQ(weekly.status, 200);
  // The range holds three lines, yet this grouping is answered with a JSON null and status 200, so
  // a client must be ready for null where it expects a list.
  EXPECT_EQ(weekly.body, "null");
  // The end is inclusive; a start after it finds nothing.
  EXPECT_EQ(json(world().client(t.staff).call("GET", fmt::format("{}?start={}&end={}", h, feb, feb))).size(), 1u);
  struct Bad {
    std::string query;
    int status;
    std::string error;
  };
  // An empty start counts as invalid, not as absent, while the first call of this test left out
  // both bounds and was accepted.
  const Bad bad[] = {{"?start=abc", 400, "invalid start time"}, {"?start=", 400, "invalid start time"},
                     {"?end=x", 400, "invalid end time"}};
  for (const auto& b : bad) {
    auto r = world().client(t.staff).call("GET", h + b.query);
    EXPECT_EQ(r.status, b.status) << b.query;
    EXPECT_EQ(json(r)["error"], b.error) << b.query;
  }
  // Another food bank's item is refused by the item guard.
  EXPECT_EQ(world().client(other.staff).call("GET", fmt::format("{}/item/{}/history", base(other), item)).status, 403);
}

}  // namespace
