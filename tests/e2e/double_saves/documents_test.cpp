// Policy documents, purchase receipts and slideshows: a receipt's verification, a document's review
// requests and a slideshow's live-queue slide, each sent more than once at once.
#include <fmt/format.h>

#include "e2e/double_saves/double_saves.h"

namespace doublesaves {
namespace {

using Json = nlohmann::ordered_json;

// A reading as staff send it back after their corrections: its total and its lines.
struct DocumentsReading {
  std::string total;
  std::vector<int> quantities;  // one line each, of one item at 2
};

// A receipt as an upload leaves it (queued, no lines yet), verified with each reading. What a
// verification leaves is the receipt's total with the lines of the same reading.
Round documentsVerifyRound(const Context& c, const std::vector<DocumentsReading>& readings) {
  const fixture::World& w = c.world;
  w.exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) SELECT ?, 'purchases', 1 FROM DUAL "
         "WHERE NOT EXISTS (SELECT 1 FROM `{s}`.featureFlags WHERE foodbankID = ? AND name = 'purchases')",
         c.tenant.fb, c.tenant.fb);
  const int64_t store = w.exec("INSERT INTO `{s}`.stores (fbID, store_name) VALUES (?, 'Corner')", c.tenant.fb);
  const int64_t receipt = w.exec(
      "INSERT INTO `{s}`.receipts (store_id, foodBankID, purchase_date, total_cost, tax, preTax, image_path, "
      "processing_state, currency_id, autoProcessed, parsedDetails, lastUpdate, userID) "
      "VALUES (?, ?, 1700000000, 0, 0, 0, 'none', 1, 1, 0, '{}', 1700000000, ?)",
      store, c.tenant.fb, c.tenant.staff.id);
  const int64_t rice = w.exec("INSERT INTO `{s}`.items (fbID, name) VALUES (?, 'Rice')", c.tenant.fb);
  Round r;
  for (const DocumentsReading& reading : readings) {
    Json items = Json::array();
    std::vector<std::string> lines;
    for (int qty : reading.quantities) {
      items.push_back({{"rawText", "RICE"},
                       {"estimatedQty", qty},
                       {"estimatedItem", rice},
                       {"estimatedCost", "2"},
                       {"estimatedTotal", fmt::format("{}", 2 * qty)}});
      lines.push_back(fmt::format("{}x{}", rice, qty));
    }
    Json body = {{"receiptID", receipt},
                 {"rawStore", "CORNER"},
                 {"estimatedStore", store},
                 {"storeConfidence", 1},
                 {"estimatedPurchaseDate", 1700000000},
                 {"dateConfidence", 1},
                 {"items", items},
                 {"estimatedTotalCost", reading.total},
                 {"totalConfidence", 1},
                 {"estimatedTax", "0"},
                 {"taxConfidence", 1},
                 {"estimatedPreTaxTotal", reading.total},
                 {"preTaxConfidence", 1},
                 {"estimatedCurrency", 1},
                 {"currencyConfidence", 1},
                 {"giftCardPayments", Json::array()}};
    r.sends.push_back({"PUT", c.api(fmt::format("/purchases/verify/{}", receipt)), body});
    r.outcomes.push_back(fmt::format("{}|0|{}", reading.total, sortedList(lines)));
  }
  r.stored = [&w, receipt] {
    const std::string row = rowsText(
        w, "SELECT CONCAT(TRIM(TRAILING '.' FROM TRIM(TRAILING '0' FROM total_cost)), '|', processing_state) "
           "FROM `{s}`.receipts WHERE id = ?",
        {receipt});
    const std::string lines = rowsText(
        w, "SELECT CONCAT(item_id, 'x', qty) FROM `{s}`.purchased_items WHERE receipt_id = ? ORDER BY CONCAT(item_id, 'x', qty)",
        {receipt});
    return fmt::format("{}|{}", row, lines);
  };
  r.status = 202;
  return r;
}

// A document of the tenant and two approved members; each list asks both for a review, with a due
// date of its own, in its own order.
Round documentsReviewRound(const Context& c, bool oppositeOrders) {
  const fixture::World& w = c.world;
  const int64_t doc = w.exec("INSERT INTO `{s}`.Documents (uploader, uploadTime, s3Path, name, foodbankID, fileType) "
                             "VALUES (?, 0, '', 'Safety Plan', ?, 'pdf')",
                             c.tenant.staff.id, c.tenant.fb);
  w.exec("INSERT INTO `{s}`.DocumentPermissions (documentID, volunteerID, permissions) VALUES (?, ?, 2)", doc,
         c.tenant.staff.id);
  std::vector<int64_t> members;
  for (int i = 0; i < 2; ++i) {
    const fixture::Volunteer v = w.volunteer();
    w.membership(v.id, c.tenant.fb);
    members.push_back(v.id);
  }
  Round r;
  const int64_t dues[] = {4102444800, 4102531200};
  for (int list = 0; list < 2; ++list) {
    std::vector<int64_t> order = members;
    if (oppositeOrders && list == 1) std::swap(order[0], order[1]);
    Json body = Json::array();
    std::vector<std::string> rows;
    for (int64_t v : order) {
      body.push_back({{"volunteer_id", v}, {"review_by", dues[list]}, {"expire_sec", 0}});
      rows.push_back(fmt::format("{}|{}|1", v, dues[list]));
    }
    r.sends.push_back({"PUT", c.api(fmt::format("/policies/{}/requestReview", doc)), body});
    r.outcomes.push_back(sortedList(rows));
  }
  r.stored = [&w, doc] {
    return rowsText(w,
                    "SELECT CONCAT(q.volunteerID, '|', q.reviewBy, '|', p.permissions) FROM `{s}`.documentReviewRequests q "
                    "JOIN `{s}`.DocumentPermissions p ON p.documentID = q.documentID AND p.volunteerID = q.volunteerID "
                    "WHERE q.documentID = ? ORDER BY 1",
                    {doc});
  };
  r.status = 204;
  return r;
}

// A slideshow of two pictures, and a live-queue slide put between them by each send. Both inserts
// land, so what every round must leave is the pictures in their order and no position held twice.
Round documentsLiveQueueRound(const Context& c) {
  const fixture::World& w = c.world;
  w.exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) SELECT ?, 'appointmentsEnabled', 1 FROM DUAL "
         "WHERE NOT EXISTS (SELECT 1 FROM `{s}`.featureFlags WHERE foodbankID = ? AND name = 'appointmentsEnabled')",
         c.tenant.fb, c.tenant.fb);
  const int64_t show = w.exec("INSERT INTO `{s}`.slideshow (foodbankID, name, unixUpdated) VALUES (?, ?, 0)", c.tenant.fb,
                              fixture::uniqueName("lobby"));
  std::vector<std::string> pictures;
  for (int pos = 0; pos < 2; ++pos) {
    const int64_t slide = w.exec("INSERT INTO `{s}`.slideshow_slides (imgPath, kind, format) VALUES (?, 'image', 'png')",
                                 fmt::format("slides/{}.png", fixture::freshID()));
    w.exec("INSERT INTO `{s}`.slideshow_slide_joins (slideshow_id, slide_id, slidePos, slideTime) VALUES (?, ?, ?, 10)",
           show, slide, pos);
    pictures.push_back(std::to_string(slide));
  }
  Round r;
  r.sends.push_back({"POST", c.api(fmt::format("/slideshow/{}/slides/live-queue", show)),
                     Json{{"pos", 1}, {"duration_seconds", 10}}});
  r.outcomes.push_back(fmt::format("{},{}|1", pictures[0], pictures[1]));
  r.stored = [&w, show] {
    const std::string order = rowsText(
        w, "SELECT CAST(j.slide_id AS CHAR) FROM `{s}`.slideshow_slide_joins j JOIN `{s}`.slideshow_slides s ON s.id = j.slide_id "
           "WHERE j.slideshow_id = ? AND s.kind = 'image' ORDER BY j.slidePos",
        {show});
    const std::string distinct = rowsText(
        w, "SELECT CAST(COUNT(DISTINCT slidePos) = COUNT(*) AS CHAR) FROM `{s}`.slideshow_slide_joins WHERE slideshow_id = ?",
        {show});
    return fmt::format("{}|{}", order, distinct);
  };
  r.status = 201;
  return r;
}

const Case kDocumentsCases[] = {
    {"ReceiptVerifiedTwiceWithOneReading",
     [](const Context& c) { return documentsVerifyRound(c, {{"12.5", {2, 3}}}); }},
    {"ReceiptVerifiedWithTwoReadings",
     [](const Context& c) { return documentsVerifyRound(c, {{"12.5", {2, 3}}, {"7", {4}}}); }},
    {"ReviewRequestsNamingTheSameMembersInOppositeOrders",
     [](const Context& c) { return documentsReviewRound(c, true); }},
    {"LiveQueueSlidesPutInTheSamePlace", documentsLiveQueueRound},
};

INSTANTIATE_TEST_SUITE_P(Documents, DoubleSaves, testing::ValuesIn(kDocumentsCases), caseName);

}  // namespace
}  // namespace doublesaves
