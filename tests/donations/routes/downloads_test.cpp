// Receipt PDF downloads through the binary: field errors in order, one donor's receipt, the batch
// in parts with its headers and audit texts.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fixture.h"

namespace downloads_test {

using fixture::json;
using Json = nlohmann::ordered_json;

// The tenant holds right 47 alone, which is enough for single and batch downloads. The test gives
// one donor a weighed donation and another a donation with nothing to show, then checks that only
// the first reaches a PDF.
class ReceiptDownloads : public fixture::WorldTest<"donations_downloads", fixture::Server::suite> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    t = world().tenant({47});
  }
  // The path starts with "?" for one donor's receipt or with "/batch?" for the batch, and is
  // appended to the route unchanged.
  testsupport::HttpResponse get(const std::string& path) {
    return world().client(t.staff).call("GET", fmt::format("/api/{}/donations/receipt/pdf{}", t.fb, path));
  }
  fixture::Tenant t;
};

TEST_F(ReceiptDownloads, SingleAndBatch) {
  // Read once, because the donations, the query range and the expected file name must all agree to
  // the second.
  const int64_t now = std::time(nullptr);
  const int64_t ann =
      world().exec("INSERT INTO `{s}`.donars (foodbankID, name) VALUES (?, 'O''Brien & Sons, Ltd.')", t.fb);
  const int64_t bare = world().exec("INSERT INTO `{s}`.donars (foodbankID, name) VALUES (?, 'Bare')", t.fb);
  world().exec("INSERT INTO `{s}`.donations (foodbankID, unixTime, donarID, notes, weightKG) VALUES (?, ?, ?, '', 2)",
               t.fb, now - 60, ann);
  // No weightKG is set, so this donor has a donation in the period but no line for a receipt.
  world().exec("INSERT INTO `{s}`.donations (foodbankID, unixTime, donarID, notes) VALUES (?, ?, ?, '')", t.fb,
               now - 60, bare);
  // It begins with "&" so that it can follow another parameter; the plain batch call strips that
  // character again.
  const std::string range = fmt::format("&period=custom&start={}&end={}", now - 3600, now);

  // Each query shows which error comes first. "?period=week" has two faults, and the missing donor
  // is the one reported. The limit is 732 days, or 732 * 86400 = 63244800 seconds, so 63244801 is
  // one second too long.
  struct Refusal {
    std::string query;
    std::string answer;
  } refusals[] = {
      {"?period=week", R"({"error":"donarID: is required","field":"donarID"})"},
      {fmt::format("?donarID={}&period=week", ann), R"({"error":"period: must be day, month, year or custom","field":"period"})"},
      {fmt::format("?donarID={}&period=custom&start=5&end=5", ann), R"({"error":"end: must be after start","field":"end"})"},
      {fmt::format("?donarID={}&period=custom&start=0&end=63244801", ann),
       R"({"error":"start/end: range is too large; keep it under two years","field":"start/end"})"},
      {fmt::format("?donarID={}&weightUnit=stone", ann), R"({"error":"weightUnit: must be KG or LBS","field":"weightUnit"})"},
      {"/batch?donarID=", R"({"error":"donarID: is not valid on the batch endpoint","field":"donarID"})"},
      {"/batch?part=0", R"({"error":"part: must be a whole number of 1 or more","field":"part"})"},
  };
  for (const auto& r : refusals) {
    auto res = get(r.query);
    EXPECT_EQ(res.status, 400) << r.query;
    EXPECT_EQ(res.body, r.answer) << r.query;
  }
  // The longest span is accepted (and holds no donations here).
  EXPECT_EQ(get(fmt::format("?donarID={}&period=custom&start=0&end=63244800", ann)).status, 404);

  auto one = get(fmt::format("?donarID={}{}", ann, range));
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.header("Content-Type").value_or(""), "application/pdf");
  // Apostrophe, ampersand, comma and full stop are dropped and each space becomes an underscore,
  // so " & " leaves two underscores side by side. The two numbers are the start and end of the
  // period.
  EXPECT_EQ(one.header("Content-Disposition").value_or(""),
            fmt::format("attachment; filename=DonationRecord_OBrien__Sons_Ltd_{}-{}.pdf", now - 3600, now));
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(one.body.rfind("%PDF", 0), 0u);
  // Only donations without weight or value: nothing to show.
  auto none = get(fmt::format("?donarID={}{}", bare, range));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json(none)["error"], "no donations found for this donor in the selected period");
  // A donor id that does not exist is answered with 404 as well.
  EXPECT_EQ(get(fmt::format("?donarID={}{}", bare + 1000000, range)).status, 404);

  // parts=true answers with JSON counts in place of a PDF. Two donors gave in this period, but the
  // one without weight or value is left out of donors and donations alike.
  auto parts = json(get("/batch?parts=true" + range));
  EXPECT_EQ(parts["parts"], 1);
  EXPECT_EQ(parts["donors"], 1);
  EXPECT_EQ(parts["donations"], 1);
  auto batch = get("/batch?" + range.substr(1));
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(batch.header("X-Receipt-Part-Count").value_or(""), "1");
  EXPECT_EQ(batch.header("X-Receipt-Donors").value_or(""), "1");
  // Part 2 is a well-formed number beyond the last part, hence 404; part=0 above is malformed and
  // gets 400.
  auto beyond = get("/batch?part=2" + range);
  EXPECT_EQ(beyond.status, 404);
  EXPECT_EQ(json(beyond)["error"], "this batch has 1 part(s); part 2 does not exist");
  // Exactly one row: neither the parts=true query nor the request for part 2 is audited as a
  // download.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND actionType = "
                          "'DONATION_RECEIPT_PDF_DOWNLOAD' AND message LIKE 'Downloaded batch donation receipt PDF, %'",
                          t.fb),
            1);
  // The quote is doubled for SQL, and the percent sign skips the text between the name and the
  // count. The refused and empty requests for this donor have added no row.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND actionType = "
                          "'DONATION_RECEIPT_PDF_DOWNLOAD' AND message LIKE 'Downloaded donation receipt PDF for donor "
                          "\"O''Brien & Sons, Ltd.\"%1 donation(s)'",
                          t.fb),
            1);
}

}  // namespace downloads_test
