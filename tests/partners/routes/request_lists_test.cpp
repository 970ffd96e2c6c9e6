// The request lists through the real binary: the donor staff's list with its filters, whole local
// days, sorting, pages and enriched rows; a requester's order history and order detail over the
// food-bank door and the portal's internal door. Whole-day bounds in-process.
#include <gtest/gtest.h>

#include <date/tz.h>
#include <fmt/format.h>

#include "partners/ops/request_history.h"
#include "support/fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"

// A namespace of its own: the suites of this directory compile together.
namespace partner_request_lists {

using fixture::json;
using Json = nlohmann::ordered_json;
using testsupport::HttpRequest;
using testsupport::HttpResponse;

// Checks how calendar dates turn into time bounds, then drives the request routes of a running
// server over HTTP. The fixture starts the server once with an internal secret and gives each test
// a donor food bank in New York. Helpers write rows straight into the tables, parents before
// children, and return the ids that the tests look for in the JSON. Staff calls go through a
// client for the food bank's staff; portal calls go to a separate port with a bearer token. Lists
// are compared whole and in order, so one more row under the same donor changes the expected
// results.
TEST(RequestDayBounds, WholeLocalDays) {
  struct Case {
    const char* name;
    const char* zone;
    const char* from;
    const char* to;
    // A missing value is an open side: no from date gives no lower bound, no to date no upper one.
    // Both bounds are epoch seconds and inclusive, so a day ends one second before the next local
    // midnight.
    std::optional<int64_t> start, end;
    bool fails = false;
  };
  // The end cannot be the start plus 86399. In New York 8 March 2026 lasts 1773028799 - 1772946000
  // + 1 = 82800 seconds, 23 hours, and 1 November lasts 90000 seconds, 25 hours. In Havana the
  // clocks jump from 00:00 to 01:00 on 8 March, so that midnight does not exist and the day's
  // first instant is taken. Dates must exist and be written with a four-digit year, two-digit
  // month and two-digit day.
  const Case cases[] = {
      {"UTC", "UTC", "2026-06-15", "2026-06-15", 1781481600, 1781481600 + 86399},
      {"summer time", "America/New_York", "2026-06-15", "2026-06-15", 1781496000, 1781582399},
      {"a 23-hour day", "America/New_York", "2026-03-08", "2026-03-08", 1772946000, 1773028799},
      {"a 25-hour day", "America/New_York", "2026-11-01", "2026-11-01", 1793505600, 1793595599},
      {"midnight skipped: the day starts at the change", "America/Havana", "2026-03-08", "", 1772946000, {}},
      {"only the end", "UTC", "", "2026-06-15", {}, 1781481600 + 86399},
      {"neither", "UTC", "", "", {}, {}},
      {"no such day", "UTC", "2026-02-30", "", {}, {}, true},
      {"one-digit month", "UTC", "2026-6-15", "", {}, {}, true},
      {"a time of day", "UTC", "", "2026-06-15T00:00", {}, {}, true},
      {"slashes", "UTC", "2026/06/15", "", {}, {}, true},
  };
  for (const auto& c : cases) {
    // locate_zone throws on a name it does not know, so the table can hold only names from the
    // time zone database.
    auto got = partners::dayBoundsInLocation(c.from, c.to, date::locate_zone(c.zone));
    if (c.fails) {
      // A bad date on either side fails the whole call; the staff list answers such a date with
      // 400.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), partners::ErrInvalidRequestListParams) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->From, c.start) << c.name;
    EXPECT_EQ(got->To, c.end) << c.name;
  }
  // An unknown zone name reads as UTC.
  EXPECT_EQ(partners::zoneOrUTC("Nowhere/Atlantis"), date::locate_zone("UTC"));
}

// Handed to the server at start and sent as the bearer token by internal(). With any other token
// the portal's door is expected to answer 401.
constexpr std::string_view kSecret = "partner-lists-secret";
// 2026-06-15 00:00 in New York, where the donor is.
constexpr int64_t kDay = 1781496000;

// The server is shared by the suite, while donor and agency are made anew for each test. A list
// under donor.fb therefore holds the rows of that test alone and can be compared in full.
class PartnerRequestListsE2E : public fixture::WorldTest<"partners", fixture::Server::suite> {
 protected:
  static void SetUpTestSuite() {
    // Without a schema there is nothing to serve, so no server is started.
    if (world().schema().empty()) return;
    world().startServer({{"CPP_INTERNAL_API_SECRET", std::string(kSecret)}});
  }
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before any row is written.
    if (IsSkipped() || HasFatalFailure()) return;
    donor = partnerTenant();
    // The day filters follow this column. With it 15 June starts at 1781496000, four hours after
    // midnight UTC, which is kDay; in UTC the edge rows of the filter test would fall on other
    // days.
    world().exec("UPDATE {s}.foodbank SET timezone = 'America/New_York' WHERE id = ?", donor.fb);
    agency = fixture::freshID();
  }

  // Donors and buyers are made the same way, so one tenant can take either side of a request. The
  // feature flag is a row per food bank, so every tenant made here needs its own.
  fixture::Tenant partnerTenant() const {
    fixture::Tenant t = world().tenant({90, 91});
    world().exec("INSERT INTO {s}.featureFlags (foodbankID, name, value) VALUES (?, "
                 "'communityPartnerPortalRequesterEnabled', 1)",
                 t.fb);
    return t;
  }
  // Returns the new row's id, which the order detail gives back as link_id. The name stored here
  // is what the staff list shows as requester_name.
  int64_t link(int64_t fb, int64_t requester, const std::string& name, std::string_view type = "agency_org") const {
    return world().exec("INSERT INTO {s}.requester_donor_link (foodbank_id, requester_type, requester_id, "
                        "requester_display_name, requester_email, status) VALUES (?, ?, ?, ?, '', 'APPROVED')",
                        fb, type, requester, name);
  }
  // Leaving updated at 0 stores created in both columns. The requester is the pair of type and id:
  // the same number under another type is another requester.
  int64_t request(int64_t fb, int64_t requester, std::string_view status, int64_t created, int64_t updated = 0,
                  std::string_view type = "agency_org") const {
    return world().exec("INSERT INTO {s}.community_partner_request (foodbank_id, requester_type, requester_id, status, "
                        "accept_partial, created_at, updated_at) VALUES (?, ?, ?, ?, 1, ?, ?)",
                        fb, type, requester, status, created, updated == 0 ? created : updated);
  }
  // A line; a price or free mark fixes it (resolved_at set).
  int64_t line(int64_t req, int64_t item, int64_t qty, std::optional<double> price = std::nullopt, bool free = false,
               int64_t pack = 0) const {
    // A free line counts as resolved without a price. A line with neither keeps a null
    // resolved_at, and a request with only such lines has no total in the staff list.
    const bool resolved = price.has_value() || free;
    return world().exec("INSERT INTO {s}.community_partner_request_line_item (request_id, item_id, pack_definition_id, "
                        "qty, resolved_price, resolved_is_free, resolved_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                        req, item, pack, qty, price, free, resolved ? std::optional<int64_t>(kDay) : std::nullopt);
  }
  // qty is what the hold reserves and allocated what it has received, so a hold of 3 with 1
  // allocated is short. Without lineID the hold belongs to the request but to none of its lines.
  int64_t hold(int64_t fb, int64_t req, std::optional<int64_t> lineID, int64_t item, int64_t qty, int64_t allocated,
               std::string_view status, bool split = false) const {
    return world().exec("INSERT INTO {s}.community_partner_reservation (foodbank_id, request_id, request_line_item_id, "
                        "item_id, qty, allocated_qty, status, split_consumed) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                        fb, req, lineID, item, qty, allocated, status, split);
  }
  // The two optional columns are independent: the staff list test has a wave that is picked up but
  // has no transfer.
  void wave(int64_t req, int64_t n, std::optional<int64_t> transfer, std::optional<int64_t> pickedUp) const {
    world().exec("INSERT INTO {s}.community_partner_request_fulfillment (request_id, wave, outbound_transfer_id, "
                 "picked_up_at) VALUES (?, ?, ?, ?)",
                 req, n, transfer, pickedUp);
  }
  // A deleted transfer keeps its row and its items and only gets deleted_at, which is why the
  // detail can still list what a cancelled wave held.
  int64_t transfer(int64_t fb, bool deleted, const std::vector<std::pair<int64_t, int64_t>>& lines) const {
    const int64_t t = world().exec("INSERT INTO {s}.outbound_transfers (foodbank_id, destination_id, created_at, "
                                   "deleted_at) VALUES (?, 0, UTC_TIMESTAMP(), IF(?, UTC_TIMESTAMP(), NULL))",
                                   fb, deleted);
    for (const auto& [it, qty] : lines) {
      world().exec("INSERT INTO {s}.outbound_transfer_items (transfer_id, item_id, quantity) VALUES (?, ?, ?)", t, it,
                   qty);
    }
    return t;
  }
  // Stores the amount as given, with no check against the lines. The requester's views return this
  // row, while the staff list works out its own sum from the lines.
  void total(int64_t fb, int64_t req, double amount, int64_t currency) const {
    world().exec("INSERT INTO {s}.community_partner_request_total (request_id, foodbank_id, total_amount, currency_id) "
                 "VALUES (?, ?, ?, ?)",
                 req, fb, amount, currency);
  }

  // The query carries its own question mark, or is empty for the plain list.
  HttpResponse staffList(const std::string& query) const {
    return world().client(donor.staff).call("GET", fmt::format("/api/{}/partners/requests{}", donor.fb, query));
  }
  // A call that gets no answer is recorded as a failure and yields a default response, so the test
  // carries on instead of reading a missing value.
  HttpResponse internal(const std::string& path, std::string_view secret = kSecret) const {
    HttpRequest req{.method = "GET", .target = "/internal/partner" + path,
                    .headers = {{"Authorization", "Bearer " + std::string(secret)}}};
    auto r = testsupport::httpDo(world().server().internalAPIPort(), req);
    EXPECT_TRUE(r) << path;
    return r.value_or(HttpResponse{});
  }
  // Keeps the order of the rows, so comparing the result checks sorting as well as membership. A
  // row without an id gives 0, which shows up as a mismatch.
  static std::vector<int64_t> ids(const Json& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.value("id", int64_t{0}));
    return out;
  }

  fixture::Tenant donor;
  int64_t agency = 0;
};

// The four rows sit on the edges of 15 June: the second before it, its first second, its last
// second and the first second of the 16th. Their updated_at values all fall on the 15th and run in
// another order, so filtering or sorting by the wrong column changes the result.
TEST_F(PartnerRequestListsE2E, StaffListFiltersDaysAndOrder) {
  const int64_t other = fixture::freshID();
  // created / updated, in local New York time on 14 to 16 June.
  const int64_t before = request(donor.fb, agency, "SUBMITTED", kDay - 1, kDay + 500);
  const int64_t first = request(donor.fb, agency, "APPROVED", kDay, kDay + 300);
  const int64_t last = request(donor.fb, other, "APPROVED", kDay + 86399, kDay + 100);
  // Requester 26 is the target of the 0x1A and 032 filters, which read as hexadecimal and octal.
  // Taken as decimal, 032 would look for 32 and find nothing.
  const int64_t after = request(donor.fb, 26, "CANCELLED", kDay + 86400, kDay + 200);
  // Requests made to another food bank never show.
  request(partnerTenant().fb, agency, "APPROVED", kDay);

  struct Case {
    std::string query;
    std::vector<int64_t> want;
    std::string error = {};
  };
  const std::string a = std::to_string(agency);
  // A status matches exactly, so another case or a trailing space finds nothing, though a database
  // collation may treat such strings as equal. An empty status is no filter. Sorting by update
  // gives before (+500), first (+300), after (+200), last (+100). The requester filter needs both
  // halves, but a malformed id is reported ahead of a missing type, as requesterID=abc shows.
  const Case cases[] = {
      {"", {after, last, first, before}},
      {"?status=APPROVED", {last, first}},
      {"?status=approved", {}},
      {"?status=APPROVEd", {}},
      {"?status=APPROVED%20", {}},
      {"?status=APPROVED%20%20", {}},
      {"?status=", {after, last, first, before}},
      {"?requesterType=agency_org&requesterID=" + a, {first, before}},
      {"?requesterType=agency_org&requesterID=0x1A", {after}},
      {"?requesterType=agency_org&requesterID=032", {after}},
      {"?requesterType=foodbank&requesterID=" + a, {}},
      {"?requesterType=agency_org", {}, "requesterType and requesterID must be supplied together"},
      {"?requesterID=" + a, {}, "requesterType and requesterID must be supplied together"},
      {"?requesterID=abc", {}, "invalid requesterID"},
      {"?requesterType=agency_org&requesterID=12x", {}, "invalid requesterID"},
      {"?requesterType=agency&requesterID=1", {}, "invalid requesterType"},
      // Whole local days, both ends inclusive.
      {"?from=2026-06-15&to=2026-06-15", {last, first}},
      {"?from=2026-06-16", {after}},
      {"?to=2026-06-14", {before}},
      {"?from=2026-06-16&to=2026-06-15", {}, "invalid request list parameters"},
      {"?from=2026-02-30", {}, "invalid request list parameters"},
      {"?to=15/06/2026", {}, "invalid request list parameters"},
      // Direction: only "asc" ascends; "updated" sorts by updated_at while dates still filter on created_at.
      {"?dir=asc", {before, first, last, after}},
      {"?dir=ASC", {after, last, first, before}},
      {"?sort=updated", {before, first, after, last}},
      {"?sort=updated&dir=asc&from=2026-06-15&to=2026-06-15", {last, first}},
      {"?sort=submitted&dir=asc&status=APPROVED", {first, last}},
      {"?sort=created", {}, "invalid request list parameters"},
      {"?page=abc", {}, "invalid request list parameters"},
      {"?pageSize=0x10", {}, "invalid request list parameters"},
  };
  for (const auto& c : cases) {
    auto r = staffList(c.query);
    // The body is compared as a whole, so an error answer may hold no key besides this one.
    if (!c.error.empty()) {
      EXPECT_EQ(r.status, 400) << c.query << " " << r.body;
      EXPECT_EQ(json(r), Json({{"error", c.error}})) << c.query;
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    // Without paging parameters the answer is a bare array. Given an object, ids() would walk its
    // values, so the shape is checked first.
    ASSERT_TRUE(json(r).is_array()) << c.query << " " << r.body;
    EXPECT_EQ(ids(json(r)), c.want) << c.query;
  }
}

// The requests are created ten seconds apart, which fixes the default order as bare, allFree,
// approved, submitted. The plain call checks the content of these rows; the paged calls then slice
// the same four.
TEST_F(PartnerRequestListsE2E, StaffListPagesAndEnrichedRows) {
  const int64_t item = fixture::freshID();
  link(donor.fb, agency, "North Pantry");
  const int64_t unnamed = fixture::freshID();
  // Submitted: nothing priced yet.
  const int64_t submitted = request(donor.fb, agency, "SUBMITTED", kDay + 10);
  line(submitted, item, 4);
  // Approved at 3 of 5 at 2.00 (the stored total says 6.00), one free line, one unpriced: 10.00.
  const int64_t approved = request(donor.fb, agency, "APPROVED", kDay + 20);
  const int64_t priced = line(approved, item, 5, 2.0);
  line(approved, item, 7, std::nullopt, /*free=*/true);
  // The hold of 3 and the stored 6.00 disagree with the requested 5 at 2.00 on purpose of the
  // check: the row must say 10.00, so neither of them may feed the staff list's total.
  hold(donor.fb, approved, priced, item, 3, 3, "ACTIVE");
  total(donor.fb, approved, 6.0, 1);
  // waves_picked_up counts by picked_up_at: this wave has it and the next does not, so the row
  // says 1 of its 2 waves.
  wave(approved, 1, std::nullopt, kDay + 30);
  wave(approved, 2, std::nullopt, std::nullopt);
  // All lines free: 0; a requester without a link: "".
  const int64_t allFree = request(donor.fb, unnamed, "APPROVED", kDay + 30);
  line(allFree, item, 2, std::nullopt, true);
  // No lines: the children's keys are left out.
  const int64_t bare = request(donor.fb, unnamed, "CANCELLED", kDay + 40);

  auto r = staffList("");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json rows = json(r);
  ASSERT_EQ(ids(rows), (std::vector<int64_t>{bare, allFree, approved, submitted}));
  struct Want {
    std::string name;
    int64_t lines;
    Json total;
    int64_t picked;
  };
  // In the order of the rows. A null total means that no line is resolved, while 0.0 means
  // resolved lines that cost nothing; a reader has to keep the two apart.
  const Want want[] = {
      {"", 0, nullptr, 0}, {"", 1, 0.0, 0}, {"North Pantry", 2, 10.0, 1}, {"North Pantry", 1, nullptr, 0}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["requester_name"], want[i].name) << i;
    EXPECT_EQ(rows[i]["line_count"], want[i].lines) << i;
    EXPECT_EQ(rows[i]["reimbursement_total"], want[i].total) << i;
    EXPECT_EQ(rows[i]["waves_picked_up"], want[i].picked) << i;
  }
  EXPECT_FALSE(rows[0].contains("line_items"));
  EXPECT_FALSE(rows[0].contains("fulfillments"));
  EXPECT_EQ(rows[2]["line_items"].size(), 2u);
  EXPECT_EQ(rows[2]["fulfillments"].size(), 2u);
  EXPECT_EQ(rows[2]["requester_type"], "agency_org");
  EXPECT_EQ(rows[2]["foodbank_id"], donor.fb);

  struct Page {
    std::string query;
    int64_t page, size;
    std::vector<int64_t> want;
  };
  // Either paging parameter turns the answer into an object around the rows. The size is 50 when
  // left out or 0 and is capped at 200, so 500 gives 200; page -4 becomes 1. Page 2 of size 1
  // skips bare and holds allFree. A page past the end is an empty list with status 200, not an
  // error.
  const Page pages[] = {
      {"?page=2&pageSize=1", 2, 1, {allFree}},
      {"?page=3", 3, 50, {}},
      {"?pageSize=500", 1, 200, {bare, allFree, approved, submitted}},
      {"?page=-4&pageSize=0&dir=asc", 1, 50, {submitted, approved, allFree, bare}},
      {"?page=2&pageSize=2&status=APPROVED", 2, 2, {}},
      {"?page=1&pageSize=2&status=APPROVED%20", 1, 2, {}},
  };
  for (const auto& p : pages) {
    auto res = staffList(p.query);
    ASSERT_EQ(res.status, 200) << p.query << " " << res.body;
    const Json body = json(res);
    EXPECT_EQ(body["page"], p.page) << p.query;
    EXPECT_EQ(body["page_size"], p.size) << p.query;
    // The total counts the rows that pass the filter, not those on the page: page 2 of the two
    // approved requests is empty and still says 2. The query ending in %20 has a status that
    // matches nothing, so it falls through to 0.
    const bool approvedOnly = p.query.ends_with("status=APPROVED");
    const bool noStatus = p.query.find("status=") == std::string::npos;
    EXPECT_EQ(body["total"], approvedOnly ? 2 : noStatus ? 4 : 0) << p.query;
    EXPECT_EQ(ids(body["items"]), p.want) << p.query;
  }
}

// The requester's history gathers orders across donors, while the staff list stays within one food
// bank. Two decoys carry the buyer's id, one as the donor and one under agency_org. Both are newer
// than the real orders, so either would show at the front if it leaked in.
TEST_F(PartnerRequestListsE2E, RequesterHistoryOnBothDoors) {
  // A food bank acting as requester orders from two donors; a request made to it is not its order.
  const fixture::Tenant buyer = partnerTenant();
  const fixture::Tenant second = partnerTenant();
  const std::string donorName = fixture::uniqueName("Donor ");
  world().exec("UPDATE {s}.foodbank SET Name = ? WHERE id = ?", donorName, donor.fb);
  const int64_t older = request(donor.fb, buyer.fb, "APPROVED", kDay, 0, "foodbank");
  total(donor.fb, older, 12.5, 3);
  const int64_t newer = request(second.fb, buyer.fb, "SUBMITTED", kDay + 5, 0, "foodbank");
  // Created in the same second as the order before it. Equal times fall back to the higher id, so
  // this later insert comes first.
  const int64_t tie = request(second.fb, buyer.fb, "REJECTED", kDay + 5, 0, "foodbank");
  request(buyer.fb, fixture::freshID(), "SUBMITTED", kDay + 9);
  request(donor.fb, buyer.fb, "SUBMITTED", kDay + 9, 0, "agency_org");

  auto r = world().client(buyer.staff).call("GET", fmt::format("/api/{}/partner-requests/orders", buyer.fb));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json rows = json(r);
  ASSERT_EQ(ids(rows), (std::vector<int64_t>{tie, newer, older}));
  EXPECT_EQ(rows[2]["donor_name"], donorName);
  EXPECT_EQ(rows[2]["status"], "APPROVED");
  EXPECT_EQ(rows[2]["accept_partial"], true);
  EXPECT_EQ(rows[2]["created_at"], kDay);
  EXPECT_EQ(rows[2]["reimbursement_total"], 12.5);
  EXPECT_EQ(rows[2]["reimbursement_currency_id"], 3);
  // This order has no total row, and both keys are then left out instead of being sent as null.
  EXPECT_FALSE(rows[0].contains("reimbursement_total"));
  EXPECT_FALSE(rows[0].contains("reimbursement_currency_id"));

  // The portal's door names the requester in the query; a request of another agency never shows.
  const int64_t mine = request(donor.fb, agency, "APPROVED", kDay);
  request(donor.fb, agency + 1, "APPROVED", kDay);
  auto p = internal(fmt::format("/orders?requester_type=agency_org&requester_id={}", agency));
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(ids(json(p)), std::vector<int64_t>{mine});
  auto none = internal(fmt::format("/orders?requester_type=foodbank&requester_id={}", agency));
  ASSERT_EQ(none.status, 200) << none.body;
  // A requester with no orders gets an empty array, not null. The number is the agency's, so the
  // type alone makes the difference.
  EXPECT_EQ(json(none), Json::array());

  struct Refusal {
    std::string query, error;
  };
  // This door takes plain positive decimals: 0x1A is refused here, though the staff list's filter
  // reads it as 26.
  const Refusal refusals[] = {
      {"requester_type=agency&requester_id=1", "invalid requester_type"},
      {"requester_type=agency_org", "invalid requester_id"},
      {"requester_type=agency_org&requester_id=0", "invalid requester_id"},
      {"requester_type=agency_org&requester_id=-3", "invalid requester_id"},
      {"requester_type=agency_org&requester_id=0x1A", "invalid requester_id"},
  };
  for (const auto& f : refusals) {
    // List and detail must refuse a bad identity alike. The detail path names an order that
    // exists, so the 400 can only come from the query.
    for (const std::string& path : {std::string("/orders?"), fmt::format("/orders/{}?", mine)}) {
      auto res = internal(path + f.query);
      EXPECT_EQ(res.status, 400) << path << f.query;
      EXPECT_EQ(json(res), Json({{"error", f.error}})) << path << f.query;
    }
  }
  // The identity is checked before the order id.
  auto bad = internal("/orders/x?requester_type=agency_org&requester_id=0");
  EXPECT_EQ(json(bad), Json({{"error", "invalid requester_id"}}));
  // The query is a valid one, so the 401 comes from the token alone.
  EXPECT_EQ(internal(fmt::format("/orders?requester_type=agency_org&requester_id={}", agency), "wrong").status, 401);
}

// Builds one order whose three lines are each in a different state and reads it through both
// doors. The last step makes this order unreadable, so any further check on it has to go before
// that.
TEST_F(PartnerRequestListsE2E, OrderDetailWithHoldsWavesAndTotal) {
  const fixture::Tenant buyer = partnerTenant();
  const int64_t linkID = link(donor.fb, buyer.fb, "Buyer", "foodbank");
  const int64_t apple = fixture::freshID(), pear = fixture::freshID(), plum = fixture::freshID();
  const int64_t req = request(donor.fb, buyer.fb, "APPROVED", kDay, kDay + 60, "foodbank");
  const int64_t a = line(req, apple, 5, 2.0);
  const int64_t b = line(req, pear, 4, std::nullopt, true, /*pack=*/9);
  const int64_t c = line(req, plum, 3);
  // Line a: an active short hold and a released full one; line b: fully allocated, fulfilled.
  const int64_t h1 = hold(donor.fb, req, a, apple, 3, 1, "ACTIVE");
  const int64_t h2 = hold(donor.fb, req, a, apple, 2, 2, "RELEASED");
  // One hold with the split mark is enough for the order's split_consumed to be true; the other
  // three do not have it.
  const int64_t h3 = hold(donor.fb, req, b, pear, 4, 4, "FULFILLED", /*split=*/true);
  // Its item is that of line c, yet it must not be attached there: holds are matched by line id,
  // not by item.
  const int64_t loose = hold(donor.fb, req, std::nullopt, plum, 1, 0, "EXPIRED");
  const int64_t gone = transfer(donor.fb, /*deleted=*/true, {{pear, 4}});
  const int64_t kept = transfer(donor.fb, false, {{apple, 1}, {pear, 2}});
  // Inserted as 2, 1, 3, so the order of the pickups has to come from the wave number and not from
  // insertion.
  wave(req, 2, kept, kDay + 7200);
  wave(req, 1, gone, kDay + 3600);
  wave(req, 3, std::nullopt, std::nullopt);
  total(donor.fb, req, 6.0, 2);

  const std::string path = fmt::format("/api/{}/partner-requests/orders/{}", buyer.fb, req);
  auto r = world().client(buyer.staff).call("GET", path);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json d = json(r);
  EXPECT_EQ(d["id"], req);
  EXPECT_EQ(d["link_id"], linkID);
  EXPECT_EQ(d["status"], "APPROVED");
  EXPECT_EQ(d["updated_at"], kDay + 60);
  EXPECT_EQ(d["split_consumed"], true);
  // The stored amount comes back unchanged, although line a alone would make 5 at 2.00, 10.00.
  EXPECT_EQ(d["reimbursement_total"], 6.0);
  EXPECT_EQ(d["reimbursement_currency_id"], 2);
  ASSERT_EQ(d["lines"].size(), 3u);
  const Json& la = d["lines"][0];
  EXPECT_EQ(la["line_item_id"], a);
  // A stored pack of 0 reads as null, while line b returns its 9.
  EXPECT_EQ(la["pack_definition_id"], nullptr);
  EXPECT_EQ(la["requested_qty"], 5);
  EXPECT_EQ(la["reserved_qty"], 5);  // every status counts
  // Allocations of 1 and 2 make 3, with the released hold counted in. That is below the 5 wanted,
  // so the line is back-ordered; line b has 4 of 4 and is not.
  EXPECT_EQ(la["allocated_qty"], 3);
  EXPECT_EQ(la["back_ordered"], true);
  EXPECT_EQ(la["resolved_price"], 2.0);
  EXPECT_EQ(la["resolved_is_free"], false);
  ASSERT_EQ(la["reservations"].size(), 2u);
  EXPECT_EQ(la["reservations"][0]["id"], h1);
  EXPECT_EQ(la["reservations"][1]["id"], h2);
  EXPECT_EQ(la["reservations"][1]["status"], "RELEASED");
  const Json& lb = d["lines"][1];
  EXPECT_EQ(lb["pack_definition_id"], 9);
  EXPECT_EQ(lb["back_ordered"], false);
  EXPECT_EQ(lb["resolved_is_free"], true);
  EXPECT_FALSE(lb.contains("resolved_price"));
  EXPECT_EQ(lb["reservations"][0]["id"], h3);
  // A line without a hold.
  const Json& lc = d["lines"][2];
  EXPECT_EQ(lc["line_item_id"], c);
  // With no hold the two sums are left out, not sent as 0, and the line is not back-ordered even
  // though 3 were requested and nothing is allocated.
  EXPECT_FALSE(lc.contains("reserved_qty"));
  EXPECT_FALSE(lc.contains("allocated_qty"));
  EXPECT_EQ(lc["back_ordered"], false);
  EXPECT_EQ(lc["reservations"], Json::array());
  ASSERT_EQ(d["unmatched_reservations"].size(), 1u);
  EXPECT_EQ(d["unmatched_reservations"][0]["id"], loose);
  // Waves in order: a deleted transfer is cancelled and still lists its lines; none: items null.
  const Json want = Json::parse(fmt::format(
      R"([{{"wave":1,"picked_up_at":{},"cancelled":true,"items":[{{"item_id":{},"quantity":4}}]}},)"
      R"({{"wave":2,"picked_up_at":{},"cancelled":false,)"
      R"("items":[{{"item_id":{},"quantity":1}},{{"item_id":{},"quantity":2}}]}},)"
      R"({{"wave":3,"cancelled":false,"items":null}}])",
      kDay + 3600, pear, kDay + 7200, apple, pear));
  // Compared as a whole, so an extra key fails too. A wave not yet picked up has no picked_up_at
  // key, while its missing items are sent as null.
  EXPECT_EQ(d["pickups"], want);

  // The portal's door gives the same view to the same requester.
  auto viaPortal = internal(fmt::format("/orders/{}?requester_type=foodbank&requester_id={}", req, buyer.fb));
  ASSERT_EQ(viaPortal.status, 200) << viaPortal.body;
  EXPECT_EQ(json(viaPortal), d);

  // Another requester's order, a missing one and a bad id.
  const fixture::Tenant stranger = partnerTenant();
  struct Case {
    // A reference, so the tenants must outlive the table; both are locals of this test.
    const fixture::Tenant& who;
    std::string target;
    int status;
  };
  // Another requester's order answers just like a missing one, 404 with an empty body. An id that
  // is not a whole number is refused with 400 before any order is looked for.
  const Case cases[] = {
      {stranger, fmt::format("/api/{}/partner-requests/orders/{}", stranger.fb, req), 404},
      {buyer, fmt::format("/api/{}/partner-requests/orders/{}", buyer.fb, req + 1'000'000), 404},
      {buyer, fmt::format("/api/{}/partner-requests/orders/x", buyer.fb), 400},
      {buyer, fmt::format("/api/{}/partner-requests/orders/1.5", buyer.fb), 400},
  };
  for (const auto& cs : cases) {
    auto res = world().client(cs.who.staff).call("GET", cs.target);
    EXPECT_EQ(res.status, cs.status) << cs.target;
    EXPECT_EQ(res.body, "") << cs.target;
  }
  // The id is the buyer's but the type is not, so the order is not found.
  EXPECT_EQ(internal(fmt::format("/orders/{}?requester_type=agency_org&requester_id={}", req, buyer.fb)).status, 404);

  // A wave naming a transfer that is not there fails the whole detail.
  wave(req, 4, kept + 1'000'000, std::nullopt);
  auto broken = world().client(buyer.staff).call("GET", path);
  // A missing transfer is an error, unlike a deleted one, and the three good waves are not
  // returned in part.
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "");
}

}  // namespace partner_request_lists
