// Partners: a pickup wave's custom compliance values saved twice at once, and saved while the wave
// is taken back; a food bank applying to one donor twice at once, with one code or with two.
#include <map>

#include <fmt/format.h>

#include "e2e/double_saves/double_saves.h"

namespace doublesaves {
namespace {

using Json = nlohmann::ordered_json;

// The partner portal's switch of the food bank, set once.
void partnersPortalOn(const fixture::World& w, int64_t fb) {
  w.exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) "
         "SELECT ?, 'communityPartnerPortalRequesterEnabled', 1 FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM "
         "`{s}`.featureFlags WHERE foodbankID = ? AND name = 'communityPartnerPortalRequesterEnabled')",
         fb, fb);
}

// One wave of two units of a 0.5 kg item, picked from a lot of five to the requester's location
// "North", and the custom metrics "bins" (whole number) and "dock" (text) of the food bank.
struct partnersWave {
  int64_t request = 0;
  int64_t hold = 0;
  int64_t lot = 0;
  int64_t transfer = 0;
  int64_t bins = 0;
  int64_t dock = 0;
};

partnersWave partnersPickedUpWave(const Context& c) {
  const fixture::World& w = c.world;
  const int64_t fb = c.tenant.fb;
  partnersPortalOn(w, fb);
  const int64_t agency = fixture::freshID();
  const int64_t location = w.exec("INSERT INTO `{s}`.outbound_locations (foodbank_id, name, type, active, created_at) "
                                  "VALUES (?, 'North', 'REDISTRIBUTION', 1, NOW())",
                                  fb);
  w.exec("INSERT INTO `{s}`.requester_donor_link (foodbank_id, requester_type, requester_id, requester_display_name, "
         "status, outbound_location_id) VALUES (?, 'agency_org', ?, 'North', 'APPROVED', ?)",
         fb, agency, location);
  partnersWave out;
  const int64_t item = w.exec("INSERT INTO `{s}`.items (fbID, name, weightKG) VALUES (?, ?, 0.5)", fb,
                              fixture::uniqueName("Oats "));
  out.lot = w.exec("INSERT INTO `{s}`.inventory (itemID, FoodBankID, qty) VALUES (?, ?, 5)", item, fb);
  out.request = w.exec("INSERT INTO `{s}`.community_partner_request (foodbank_id, requester_type, requester_id, "
                       "status) VALUES (?, 'agency_org', ?, 'APPROVED')",
                       fb, agency);
  const int64_t line = w.exec("INSERT INTO `{s}`.community_partner_request_line_item (request_id, item_id, qty) "
                              "VALUES (?, ?, 2)",
                              out.request, item);
  out.hold = w.exec("INSERT INTO `{s}`.community_partner_reservation (foodbank_id, request_id, request_line_item_id, "
                    "item_id, qty, allocated_qty, status) VALUES (?, ?, ?, ?, 2, 2, 'ACTIVE')",
                    fb, out.request, line, item);
  out.bins = w.exec("INSERT INTO `{s}`.community_partner_compliance_metric (foodbank_id, metric_key, label, "
                    "value_type) VALUES (?, 'bins', 'Bins', 1)",
                    fb);
  out.dock = w.exec("INSERT INTO `{s}`.community_partner_compliance_metric (foodbank_id, metric_key, label, "
                    "value_type) VALUES (?, 'dock', 'Dock', 0)",
                    fb);
  const Json pick = {{"reservation_id", out.hold}, {"picks", Json::array({{{"lot_id", out.lot}, {"quantity", 2}}})}};
  auto r = w.client(c.tenant.staff)
               .call("POST", c.api(fmt::format("/partners/requests/{}/pickup", out.request)),
                     Json{{"lines", Json::array({pick})}});
  EXPECT_EQ(r.status, 200) << r.body;
  out.transfer = fixture::json(r)["outbound_transfer"].value("id", int64_t{0});
  return out;
}

// The request's waves with their values (and any value whose wave is gone), the lot and the hold:
// "waves=<wave>:<key>=<value>,...|lot=<qty>|hold=<status> <allocated>/<qty>".
std::string partnersStored(const fixture::World& w, const partnersWave& p) {
  const std::string values = rowsText(
      w,
      "SELECT CONCAT(f.wave, ':', COALESCE(GROUP_CONCAT(CONCAT(COALESCE(m.metric_key, v.default_key), '=', v.value) "
      "ORDER BY COALESCE(m.metric_key, v.default_key) SEPARATOR ','), '')) "
      "FROM `{s}`.community_partner_request_fulfillment f "
      "LEFT JOIN `{s}`.community_partner_compliance_value v ON v.fulfillment_id = f.id "
      "LEFT JOIN `{s}`.community_partner_compliance_metric m ON m.id = v.metric_id "
      "WHERE f.request_id = ? GROUP BY f.id ORDER BY f.id",
      {p.request});
  // Values left behind by a wave that no longer exists.
  const std::string orphans = rowsText(
      w,
      "SELECT CONCAT('orphan ', v.value) FROM `{s}`.community_partner_compliance_value v "
      "LEFT JOIN `{s}`.community_partner_request_fulfillment f ON f.id = v.fulfillment_id "
      "WHERE v.foodbank_id = (SELECT foodbank_id FROM `{s}`.community_partner_request WHERE id = ?) "
      "AND f.id IS NULL ORDER BY v.id",
      {p.request});
  const std::string lot = rowsText(w, "SELECT qty FROM `{s}`.inventory WHERE id = ?", {p.lot});
  const std::string hold = rowsText(w,
                                    "SELECT CONCAT(status, ' ', allocated_qty, '/', qty) "
                                    "FROM `{s}`.community_partner_reservation WHERE request_id = ? ORDER BY id",
                                    {p.request});
  return fmt::format("waves={}{}|lot={}|hold={}", values, orphans.empty() ? "" : " " + orphans, lot, hold);
}

constexpr std::string_view kPartnersDefaults = "item_count=2,location=North,weight_kg=1";

// The wave as its pickup left it, with the custom values' text before the defaults.
std::string partnersPickedUp(const std::string& custom) {
  const std::string defaults(kPartnersDefaults);
  return fmt::format("waves=1:{}|lot=3|hold=FULFILLED 2/2", custom.empty() ? defaults : custom + "," + defaults);
}

// A custom set: the metric key and value of each entry, in body order.
using partnersSet = std::vector<std::pair<std::string, std::string>>;

const partnersSet kPartnersEast = {{"bins", "3"}, {"dock", "East"}};
// The same metrics in the other order, and the empty set that clears them.
const partnersSet kPartnersWest = {{"dock", "West"}, {"bins", "4"}};
const partnersSet kPartnersNone = {};

Json partnersBody(const partnersWave& p, const partnersSet& set) {
  Json values = Json::array();
  for (const auto& [key, value] : set) {
    values.push_back({{"metricID", key == "bins" ? p.bins : p.dock}, {"value", value}});
  }
  return {{"values", values}};
}

// The stored text of a custom set: keys sort before the defaults' ("bins", "dock" < "item_count").
std::string partnersCustomText(const partnersSet& set) {
  std::vector<std::string> items;
  for (const auto& [key, value] : set) items.push_back(key + "=" + value);
  return sortedList(items);
}

std::string partnersValuesPath(const Context& c, const partnersWave& p) {
  return c.api(fmt::format("/partners/requests/{}/pickup/{}/complianceMetrics", p.request, p.transfer));
}

// Each client replaces the wave's custom values with one of the sets.
Round partnersValueSaves(const Context& c, const std::vector<partnersSet>& sets) {
  const partnersWave p = partnersPickedUpWave(c);
  Round r;
  for (const auto& set : sets) {
    r.sends.push_back({"PUT", partnersValuesPath(c, p), partnersBody(p, set)});
    r.outcomes.push_back(partnersPickedUp(partnersCustomText(set)));
  }
  r.stored = [&w = c.world, p] { return partnersStored(w, p); };
  r.status = 200;
  return r;
}

// Custom values saved while the wave is taken back: the undo leaves the request as before the
// pickup whichever comes first, and a save that comes after it finds no wave (404). Of several
// undos, all but the first find no wave either.
Round partnersValuesAgainstUndo(const Context& c) {
  const partnersWave p = partnersPickedUpWave(c);
  Round r;
  r.sends.push_back({"PUT", partnersValuesPath(c, p), partnersBody(p, kPartnersEast)});
  r.outcomes.push_back(partnersPickedUp(partnersCustomText(kPartnersEast)));
  r.sends.push_back(
      {"POST", c.api(fmt::format("/partners/requests/{}/pickup/{}/cancel", p.request, p.transfer)), Json::object()});
  r.outcomes.push_back("waves=|lot=5|hold=ACTIVE 2/2");
  r.statuses = {{200, 404}, {200, 404}};
  r.stored = [&w = c.world, p] { return partnersStored(w, p); };
  return r;
}

// The tenant applies as a requester to a fresh donor with one of the donor's codes "A" and "B".
Round partnersApplications(const Context& c, const std::vector<std::string>& labels) {
  const fixture::World& w = c.world;
  const int64_t fb = c.tenant.fb;
  partnersPortalOn(w, fb);
  const int64_t donor = w.foodbank();
  std::map<std::string, std::string> codes;
  for (const char* label : {"A", "B"}) {
    codes[label] = fmt::format("P{:08}", fixture::freshID() % 100000000);
    w.exec("INSERT INTO `{s}`.community_partner_signup_token (foodbank_id, code, label) VALUES (?, ?, ?)", donor,
           codes[label], label);
  }
  Round r;
  for (const std::string& label : labels) {
    r.sends.push_back({"POST", c.api("/partner-requests/apply"), Json{{"code", codes[label]}}});
    r.outcomes.push_back(fmt::format("PENDING {}|{}", label, label == "A" ? "A=1,B=0" : "A=0,B=1"));
  }
  r.stored = [&w, donor, fb] {
    const std::string links = rowsText(w,
                                       "SELECT CONCAT(l.status, ' ', COALESCE(t.label, '?')) FROM "
                                       "`{s}`.requester_donor_link l LEFT JOIN `{s}`.community_partner_signup_token t "
                                       "ON t.id = l.signup_token_id WHERE l.foodbank_id = ? AND "
                                       "l.requester_type = 'foodbank' AND l.requester_id = ? ORDER BY l.id",
                                       {donor, fb});
    const std::string uses = rowsText(w,
                                      "SELECT CONCAT(label, '=', use_count) FROM `{s}`.community_partner_signup_token "
                                      "WHERE foodbank_id = ? ORDER BY label",
                                      {donor});
    return links + "|" + uses;
  };
  r.status = 200;
  return r;
}

const Case kPartnersCases[] = {
    {"ComplianceValuesSavedTwice", [](const Context& c) { return partnersValueSaves(c, {kPartnersEast}); }},
    {"ComplianceValuesOfOtherSets",
     [](const Context& c) { return partnersValueSaves(c, {kPartnersEast, kPartnersWest, kPartnersNone}); }},
    {"ComplianceValuesAgainstPickupUndo", partnersValuesAgainstUndo},
    {"ApplicationWithOneCodeTwice", [](const Context& c) { return partnersApplications(c, {"A"}); }},
    {"ApplicationsWithTwoCodesOfOneDonor", [](const Context& c) { return partnersApplications(c, {"A", "B"}); }},
};

INSTANTIATE_TEST_SUITE_P(Partners, DoubleSaves, testing::ValuesIn(kPartnersCases), caseName);

}  // namespace
}  // namespace doublesaves
