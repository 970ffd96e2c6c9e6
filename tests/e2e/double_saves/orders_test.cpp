// Orders: an edit of one order's given lines sent twice at once.
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/double_saves/double_saves.h"

namespace doublesaves {
namespace {

using Json = nlohmann::ordered_json;

struct OrdersLine {
  std::string item;
  int64_t qty;
};

// An order of a household of its own with one line, Rice x2; each edit keeps it and names the lines
// it adds. Every item is worth a point, so the points each edit sends agree with its lines.
Round ordersLineEdit(const Context& c, std::vector<std::vector<OrdersLine>> added) {
  const fixture::World& w = c.world;
  const int64_t fam = w.household(c.tenant.fb, {.lastName = "Mensah"});
  const int64_t member = w.exec("INSERT INTO `{s}`.members (FirstName, FamilyID) VALUES ('Efua', ?)", fam);
  // Ids by item name. A line in `added` must use one of these three names, as operator[] would
  // quietly add an unknown one with id 0.
  std::map<std::string, int64_t> items;
  for (const char* name : {"Rice", "Beans", "Oil"}) {
    items[name] = w.exec("INSERT INTO `{s}`.items (fbID, name, pointValue, currentInventory, autoTrackInventory) "
                         "VALUES (?, ?, 1, 40, 1)",
                         c.tenant.fb, name);
  }
  // An hour ago, kept in one variable because the stored order and each edit's unix_time must
  // carry the same moment.
  const int64_t when = static_cast<int64_t>(std::time(nullptr)) - 3600;
  // Rice x2 at one point each: 50 before, 2 spent, 48 after.
  const int64_t order = w.exec(
      "INSERT INTO `{s}`.pointHistory (familyID, time, pointsSpent, pointsBefore, pointsAfter, memberID, volunteerID) "
      "VALUES (?, ?, 2, 50, 48, ?, ?)",
      fam, when, member, c.tenant.staff.id);
  w.exec("INSERT INTO `{s}`.transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, 2)", items["Rice"], order);

  Round r;
  for (const auto& lines : added) {
    Json bodyLines = Json::array({{{"itemID", items["Rice"]}, {"qty", 2}}});
    std::vector<std::string> outcome{"Rice x2"};
    // Starts at the 2 points of the kept Rice line. Adding Oil x3 makes 5 spent and 45 after.
    int64_t spent = 2;
    for (const OrdersLine& l : lines) {
      bodyLines.push_back({{"itemID", items[l.item]}, {"qty", l.qty}});
      outcome.push_back(fmt::format("{} x{}", l.item, l.qty));
      spent += l.qty;
    }
    Json body = {{"family_id", fam},        {"member_id", member},      {"volunteerID", c.tenant.staff.id},
                 {"unix_time", when},       {"points_spent", spent},    {"points_before", 50},
                 {"points_after", 50 - spent}, {"items", bodyLines}};
    r.sends.push_back({"PUT", c.api(fmt::format("/orders/{}", order)), body});
    // Sorted to match the query's ORDER BY: the body lists Rice first, yet the text is "Beans
    // x1,Rice x2".
    r.outcomes.push_back(sortedList(outcome));
  }
  // Runs after this function has returned, so the order id is captured by value. A line stored
  // twice shows up twice, as in "Beans x1,Beans x1,Rice x2", and matches no outcome.
  r.stored = [&w, order] {
    return rowsText(w,
                    "SELECT CONCAT(i.name, ' x', th.qty) FROM `{s}`.transaction_history th "
                    "JOIN `{s}`.items i ON i.id = th.itemID WHERE th.pointHistoryID = ? ORDER BY 1",
                    {order});
  };
  r.status = 202;
  return r;
}

// The outer braces list the sends and the inner ones the lines each adds: the first case has one
// send for all clients, the second alternates Beans x1 and Oil x3.
const Case kOrdersCases[] = {
    {"OrderEditAddingTheSameLine", [](const Context& c) { return ordersLineEdit(c, {{{"Beans", 1}}}); }},
    {"OrderEditsAddingOtherLines",
     [](const Context& c) { return ordersLineEdit(c, {{{"Beans", 1}}, {{"Oil", 3}}}); }},
};

INSTANTIATE_TEST_SUITE_P(Orders, DoubleSaves, testing::ValuesIn(kOrdersCases), caseName);

}  // namespace
}  // namespace doublesaves
