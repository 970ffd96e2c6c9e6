// The built-in component catalogue: 50 charts, indicator cards and tables, each with its query
// key, default configuration and the schema the designer draws its settings form from.
#include "AdvancedReports/v2/reports_v2.h"

namespace AdvancedReportsV2 {

namespace {

using OJ = nlohmann::ordered_json;
using Labels = std::initializer_list<std::pair<const char*, const char*>>;

// Turns value and label pairs into a JSON object for "ui:labels". The object is an ordered one, so
// the labels keep the order they are written in; a repeated key would keep its first position but
// take the later text. Integer settings use it as well, with the number spelled as text, because
// JSON object keys are strings.
OJ labelsOf(Labels labels) {
  // Created as an object rather than left null, so that even a list with no pairs would give {}
  // and not null.
  OJ j = OJ::object();
  for (const auto& [k, v] : labels) j[k] = v;
  return j;
}

// Builds the schema of a pick-one text setting, with choices in the order given. The optional
// parts are left out altogether, not written as null: a null def omits "default", no labels omits
// "ui:labels", a null widget omits "ui:widget". Nothing checks that def or the label keys appear
// among the values, so the caller must keep the three in step. W2(), for example, gives type
// "string", an enum of weight_lbs and item_count, and weight_lbs as default.
OJ stringSetting(std::initializer_list<const char*> values, const char* def, Labels labels = {},
                 const char* widget = nullptr) {
  // The enum exists as an array from the start, so it stays [] for an empty list of values; the
  // nested braces become an object because each inner pair begins with a string.
  OJ s{{"type", "string"}, {"enum", OJ::array()}};
  for (const char* v : values) s["enum"].push_back(v);
  // The test is needed because a null pointer cannot be turned into JSON text; S() relies on it to
  // offer choices with none of them preselected.
  if (def != nullptr) s["default"] = def;
  if (labels.size() > 0) s["ui:labels"] = labelsOf(labels);
  if (widget != nullptr) s["ui:widget"] = widget;
  return s;
}

// The whole-number counterpart of stringSetting, without a widget choice. The default is an
// optional because zero is itself a legitimate choice, as in L(), and so could not stand for "no
// default". Labels are matched by the number's text: in service-level-kpi the key "15" names the
// integer 15.
OJ intSetting(std::initializer_list<int> values, std::optional<int> def, Labels labels = {}) {
  OJ s{{"type", "integer"}, {"enum", OJ::array()}};
  for (int v : values) s["enum"].push_back(v);
  // Tests whether a default was given, not its value, so a default of 0 would still be written.
  if (def) s["default"] = *def;
  if (labels.size() > 0) s["ui:labels"] = labelsOf(labels);
  return s;
}

// Builds the schema of a pick-several setting. The permitted values sit one level down, under
// "items", since they limit each element, while the labels and widget belong to the array itself.
// Both lists are kept in the order given, and "uniqueItems" forbids picking the same value twice.
OJ arraySetting(std::initializer_list<const char*> values, std::initializer_list<const char*> def, Labels labels,
                const char* widget) {
  OJ items{{"type", "string"}, {"enum", OJ::array()}};
  for (const char* v : values) items["enum"].push_back(v);
  // Unlike the other two setting builders, this one writes "default" unconditionally; an empty def
  // list yields [], which means nothing is ticked, rather than a missing default.
  OJ d = OJ::array();
  for (const char* v : def) d.push_back(v);
  OJ s{{"type", "array"}, {"items", items}, {"uniqueItems", true}, {"default", d}};
  // outbound-diversion-rate-kpi passes no labels, so its schema carries only the raw values such
  // as DIVERSION and no "ui:labels".
  if (labels.size() > 0) s["ui:labels"] = labelsOf(labels);
  if (widget != nullptr) s["ui:widget"] = widget;
  return s;
}

// The settings several entries share.
OJ G() { return stringSetting({"day", "week", "month"}, "month", {{"day", "Daily"}, {"week", "Weekly"}, {"month", "Monthly"}}); }
// No default is written, so the schema leaves the row limit unset until a choice is made. Lists
// that need a limit from the outset use L10() or a setting of their own.
OJ L() { return intSetting({0, 5, 10, 25, 50}, std::nullopt); }
// For the ranked bar charts, top-donors-bar and outbound-by-destination-bar, which start at 10
// entries. top-donors-table does not share it: it offers 10, 25 and 50.
OJ L10() { return intSetting({5, 10, 15, 20}, 10); }
// The W settings share their first two measures and the weight_lbs default, and differ in the
// third: money for donations, households for distributions, transfers for outbound stock. Choosing
// the wrong one offers a measure that does not belong to the entry's subject.
OJ W3m() { return stringSetting({"weight_lbs", "item_count", "monetary_value"}, "weight_lbs"); }
OJ W3h() { return stringSetting({"weight_lbs", "item_count", "household_count"}, "weight_lbs"); }
OJ W3t() { return stringSetting({"weight_lbs", "item_count", "transfer_count"}, "weight_lbs"); }
// Only the measures common to the whole W group, for entries such as food-flow-kpi that put
// donations, distributions and outbound transfers side by side and need one measure that fits all
// of them.
OJ W2() { return stringSetting({"weight_lbs", "item_count"}, "weight_lbs"); }
// The radio flag changes only how the choice is drawn; the values, labels and default stay the
// same. With false the widget is passed as null and "ui:widget" is absent, as in busy-pattern-bar.
OJ M(bool radio = false) {
  return stringSetting({"median", "average", "p90"}, "median",
                       {{"median", "Typical visit (median)"},
                        {"average", "Average"},
                        {"p90", "Slowest 10% (90th percentile)"}},
                       radio ? "radio" : nullptr);
}
// Chooses which span of a visit is measured. The two spans meet at the first item: waiting ends
// there and shopping begins. The radio flag works as it does in M().
OJ D(bool radio = false) {
  return stringSetting({"wait_time", "shopping_time"}, "wait_time",
                       {{"wait_time", "Wait time (cart created to first item)"},
                        {"shopping_time", "Shopping time (first item to checkout)"}},
                       radio ? "radio" : nullptr);
}
// The default has no fallback, so each entry states it: the donation trend line starts with
// comparison off, the cards that use it start with it on.
OJ Cmp(bool def) { return OJ{{"type", "boolean"}, {"default", def}}; }
// Has neither an enum nor a default: the schema accepts any integer and does not list the
// appointment types. Being clearable, the setting can be returned to no selection.
OJ T() { return OJ{{"type", "integer"}, {"title", "Appointment type"}, {"ui:clearable", true}}; }
// Begins from stringSetting with a null default, then adds the two keys that function has no
// parameter for. Without a default, and with "ui:clearable" set, having no source chosen is a
// normal state and not an error.
OJ S() {
  OJ s = stringSetting({"client", "guest", "walk_in", "staff"}, nullptr,
                       {{"client", "Client"}, {"guest", "Guest"}, {"walk_in", "Walk-in"}, {"staff", "Staff"}});
  s["title"] = "Booked by";
  s["ui:clearable"] = true;
  return s;
}

// Wraps named settings as the properties of one object schema and returns it as compact JSON text,
// the form in which CatalogComponent stores it. For instance, a single "limit" setting becomes an
// object of type "object" whose "properties" holds only "limit".
std::string schema(std::initializer_list<std::pair<const char*, OJ>> settings) {
  OJ props = OJ::object();
  // Insertion order survives into the text, so the order in which an entry lists its settings is
  // the order a reader of the schema meets them. A name used twice would keep the later setting.
  for (const auto& [k, v] : settings) props[k] = v;
  return OJ{{"type", "object"}, {"properties", props}}.dump();
}

// Fills one catalogue row from its literals. Category and order are two adjacent integers, so
// swapping them still compiles. In the list below, category 1 holds the bar, line, pie and heatmap
// entries, 2 the value cards and 3 the tables. The defaults parameter is JSON text and falls back
// to an empty object, so an entry that omits it relies on the defaults inside its schema.
CatalogComponent entry(const char* key, const char* subType, int64_t category, int64_t order, const char* name,
                       const char* description, std::string configSchema, std::string defaults = "{}") {
  CatalogComponent c;
  c.QueryKey = key;
  c.SubType = subType;
  c.Category = category;
  c.SortOrder = order;
  c.Name = name;
  c.Description = description;
  // Both texts are taken by value and moved on, so the long schema strings built for the call are
  // not copied a second time here.
  c.ConfigSchema = std::move(configSchema);
  c.DefaultProperties = std::move(defaults);
  // Every built-in entry starts out enabled; there is no parameter to seed one as disabled.
  c.Enabled = true;
  // Worked out from the query key instead of being passed in, so renaming a key can change this
  // flag without any edit to the entry itself.
  c.Flows = isFlowingQueryKey(key);
  return c;
}

// Builds the whole catalogue afresh on each call, which is why catalogSeed() keeps the result. The
// query keys are more than labels: the chart builder compares some of them literally, so renaming
// top-donors-bar or busy-pattern-bar here alone would send that chart to a builder expecting other
// row columns.
std::vector<CatalogComponent> buildSeed() {
  // Built ahead of the list to keep the orders-in-period entry readable. The three lists are the
  // permitted columns, those ticked at first, and the labels. Of the twelve columns seven start
  // ticked; family_external_id, volunteer_name, order_type, weight_lbs and bags are left for the
  // user to add. A new column needs both a permitted value and a label.
  const auto ordersColumns = arraySetting(
      {"datetime", "family_last_name", "family_external_id", "member_name", "volunteer_name", "order_type",
       "points_spent", "item_count", "weight_lbs", "bags", "wait_time", "shopping_time"},
      {"datetime", "family_last_name", "member_name", "points_spent", "item_count", "wait_time", "shopping_time"},
      {{"datetime", "Date & time"},
       {"family_last_name", "Family last name"},
       {"family_external_id", "Family ID"},
       {"member_name", "Member who shopped"},
       {"volunteer_name", "Volunteer"},
       {"order_type", "Order type"},
       {"points_spent", "Points spent"},
       {"item_count", "Items"},
       {"weight_lbs", "Weight (lbs)"},
       {"bags", "Bags"},
       {"wait_time", "Wait time"},
       {"shopping_time", "Shopping time"}},
      "checkbox-group");
  // Repeats as ready JSON text the seven default columns above and the date_desc default of the
  // entry's sort setting. Nothing ties the two copies together, so a change to one set of defaults
  // must be made in the other as well. This is the one entry that passes default properties of its
  // own.
  const std::string ordersDefaults =
      R"({"columns":["datetime","family_last_name","member_name","points_spent","item_count","wait_time","shopping_time"],"sort":"date_desc"})";
  // Position in this list is not the sort order: clients-served-by-month-line has order 7 but
  // stands after entries with 9 and 10, so code that shows the catalogue must go by Category and
  // SortOrder. For a chart entry the sub-type must be one that BuildEChartsOption handles: bar,
  // line, pie or heatmap.
  return {
      entry("donations-by-month-bar", "bar", 1, 1, "Donations by Month (Bar)",
            "Bar chart showing donation volume grouped by month.",
            schema({{"metric", W3m()},
                    {"group_by", stringSetting({"category", "donor", "source"}, "category")},
                    {"granularity", G()},
                    {"limit", L()}})),
      entry("donations-by-month-line", "line", 1, 2, "Donations Trend (Line)",
            "Line chart showing donation trends over time.",
            schema({{"metric", W3m()}, {"granularity", G()}, {"show_comparison", Cmp(false)}, {"limit", L()}})),
      entry("distributions-by-month-bar", "bar", 1, 3, "Distributions by Month (Bar)",
            "Bar chart showing distribution volume grouped by month.",
            schema({{"metric", W3h()},
                    {"group_by", stringSetting({"program", "location"}, "program")},
                    {"granularity", G()},
                    {"limit", L()}})),
      entry("distributions-by-month-line", "line", 1, 4, "Distributions Trend (Line)",
            "Line chart showing distribution trends over time.",
            schema({{"metric", W3h()}, {"granularity", G()}, {"limit", L()}})),
      entry("inventory-by-category-pie", "pie", 1, 5, "Inventory Breakdown (Pie)",
            "Pie chart showing current inventory split by category.", schema({{"metric", W2()}, {"limit", L()}})),
      entry("volunteer-hours-by-month-bar", "bar", 1, 6, "Volunteer Hours by Month",
            "Bar chart showing volunteer hours per month.",
            schema({{"group_by", stringSetting({"role", "none"}, "none")}, {"granularity", G()}, {"limit", L()}})),
      entry("new-returning-volunteers-bar", "bar", 1, 9, "New vs. Returning Volunteers",
            "Monthly grouped bar chart showing new volunteer recruits vs. returning volunteers. Reveals pipeline health.",
            schema({{"granularity", G()}, {"limit", L()}})),
      entry("policy-compliance-bar", "bar", 1, 10, "Policy Compliance by Policy (Stacked Bar)",
            "Stacked bar showing signed-off vs. not-signed-off volunteer counts for each policy.",
            schema({{"limit", L()}})),
      entry("clients-served-by-month-line", "line", 1, 7, "Clients Served Trend",
            "Line chart showing client visit trends over time.",
            schema({{"count_type", stringSetting({"unique_households", "total_visits"}, "unique_households")},
                    {"granularity", G()},
                    {"limit", L()}})),
      entry("top-donors-bar", "bar", 1, 8, "Top Donors (Bar)", "Bar chart showing the top donors by contribution.",
            schema({{"limit", L10()}, {"metric", W3m()}})),
      entry("total-donations-kpi", "single-value", 2, 1, "Total Donations",
            "Single KPI showing total donations for the period.", schema({{"metric", W3m()}, {"limit", L()}})),
      entry("total-distributions-kpi", "single-value", 2, 2, "Total Distributions",
            "Single KPI showing total distributions for the period.", schema({{"metric", W3h()}, {"limit", L()}})),
      entry("unique-clients-kpi", "single-value", 2, 3, "Unique Clients Served",
            "KPI showing unique clients or households served.",
            schema({{"count_type", stringSetting({"unique_households", "unique_individuals"}, "unique_households")},
                    {"limit", L()}})),
      entry("volunteer-hours-kpi", "single-value", 2, 4, "Total Volunteer Hours",
            "KPI showing total volunteer hours logged for the period.", schema({{"limit", L()}})),
      entry("meals-provided-kpi", "single-value", 2, 5, "Meals Provided",
            "KPI showing estimated meals provided using the foodbank's kg-per-meal setting.", schema({{"limit", L()}})),
      entry("current-inventory-kpi", "single-value", 2, 6, "Current Inventory",
            "KPI showing the current total inventory value.", schema({{"metric", W2()}, {"limit", L()}})),
      entry("donation-vs-distribution-kpi", "comparison", 2, 7, "Donation vs Distribution",
            "Comparison KPI showing donations, distributions, and the net difference.",
            schema({{"metric", W2()}, {"limit", L()}})),
      entry("new-families-kpi", "single-value", 2, 8, "New Families",
            "Count of families whose very first visit falls within the selected date range.", schema({{"limit", L()}})),
      entry("zero-visit-families-kpi", "single-value", 2, 9, "Zero Visit Families",
            "Count of registered families with no recorded visits in the selected date range. Identifies inactive "
            "families.",
            schema({{"limit", L()}})),
      entry("outbound-by-month-bar", "bar", 1, 11, "Outbound Transfers by Month (Bar)",
            "Bar chart showing outbound transfer volume grouped by month.",
            schema({{"metric", W3t()},
                    {"group_by", stringSetting({"destination_type", "destination", "none"}, "destination_type")},
                    {"granularity", G()}})),
      entry("outbound-by-destination-type-pie", "pie", 1, 12, "Outbound by Destination Type (Pie)",
            "Pie chart showing outbound volume split by destination type (Redistribution / Diversion / Disposal).",
            schema({{"metric", W2()}})),
      entry("outbound-by-destination-bar", "bar", 1, 13, "Top Destinations (Bar)",
            "Bar chart showing top outbound destinations by volume.", schema({{"metric", W2()}, {"limit", L10()}})),
      entry("cart-timing-trend-line", "line", 1, 14, "Shopping Experience Trend",
            "Shows how long clients wait before starting to shop, and how long they spend shopping, over time. Only "
            "orders with recorded cart timing are included.",
            schema({{"metric", M(true)},
                    {"granularity", stringSetting({"day", "week", "month"}, "day",
                                                  {{"day", "By day"}, {"week", "By week"}, {"month", "By month"}})},
                    {"series", stringSetting({"both", "wait", "shopping"}, "both",
                                             {{"both", "Wait and shopping time"},
                                              {"wait", "Wait time only"},
                                              {"shopping", "Shopping time only"}})}})),
      entry("wait-time-histogram-bar", "bar", 1, 15, "Wait Time Distribution",
            "How many clients waited 0-5, 5-10, 10-15, 15-30, or over 30 minutes. Shows the long waits that a "
            "typical-visit figure hides.",
            schema({{"duration", D(true)}})),
      entry("busy-pattern-bar", "bar", 1, 16, "Busy Times",
            "Wait or shopping time broken down by hour of day or day of week, in your food bank's local time. Useful "
            "for planning volunteer coverage.",
            schema({{"dimension", stringSetting({"hour", "weekday"}, "hour",
                                                {{"hour", "Hour of day"}, {"weekday", "Day of week"}}, "radio")},
                    {"duration", D()},
                    {"metric", M()}})),
      entry("total-outbound-kpi", "single-value", 2, 10, "Total Outbound Transfers",
            "Single KPI showing total outbound transfer volume for the period.", schema({{"metric", W3t()}})),
      entry("outbound-diversion-rate-kpi", "rate", 2, 11, "Outbound Rate",
            "Percentage of outbound weight going to selected destination types. Useful for grant and sustainability "
            "reporting.",
            schema({{"numerator_types", arraySetting({"REDISTRIBUTION", "DIVERSION", "DISPOSAL"},
                                                     {"REDISTRIBUTION", "DIVERSION"}, {}, "checkbox-group")},
                    {"denominator",
                     stringSetting({"outbound_only", "all_food_movement"}, "outbound_only",
                                   {{"outbound_only", "% of all outbound transfers"},
                                    {"all_food_movement", "% of all food movement (distributions + outbound)"}},
                                   "radio")}})),
      entry("food-flow-kpi", "triple-value", 2, 12, "Food Flow",
            "Side-by-side view of donations in, client distributions, and outbound transfers for the period.",
            schema({{"metric", W2()}})),
      entry("wait-time-kpi", "single-value", 2, 13, "Wait Time",
            "How long clients typically wait between arriving and starting to shop. Lower is better.",
            schema({{"metric", M(true)}, {"show_comparison", Cmp(true)}})),
      entry("shopping-time-kpi", "single-value", 2, 14, "Shopping Time",
            "How long clients typically spend shopping, from their first item to checkout.",
            schema({{"metric", M(true)}, {"show_comparison", Cmp(true)}})),
      entry("service-level-kpi", "single-value", 2, 15, "Service Level",
            "Percentage of clients who started shopping within your target wait time. Higher is better.",
            schema({{"threshold_minutes", intSetting({5, 10, 15, 20, 30}, 15,
                                                     {{"5", "Within 5 minutes"},
                                                      {"10", "Within 10 minutes"},
                                                      {"15", "Within 15 minutes"},
                                                      {"20", "Within 20 minutes"},
                                                      {"30", "Within 30 minutes"}})},
                    {"show_comparison", Cmp(true)}})),
      entry("avg-items-per-order-kpi", "single-value", 2, 16, "Average Items per Order",
            "Mean number of items each household received per visit.", schema({{"show_comparison", Cmp(true)}})),
      entry("avg-points-per-order-kpi", "single-value", 2, 17, "Average Points per Order",
            "Mean points spent per visit \u2014 how much of their allowance households actually use.",
            schema({{"show_comparison", Cmp(true)}})),
      entry("donations-summary-table", "simple", 3, 1, "Donations Summary",
            "Table summarising donation activity for the period.",
            schema({{"group_by", stringSetting({"category", "donor", "source", "month"}, "category")},
                    {"granularity", G()},
                    {"limit", L()}})),
      entry("distributions-summary-table", "simple", 3, 2, "Distributions Summary",
            "Table summarising distribution activity for the period.",
            schema({{"group_by", stringSetting({"program", "location", "month"}, "program")},
                    {"granularity", G()},
                    {"limit", L()}})),
      entry("top-donors-table", "simple", 3, 3, "Top Donors", "Table listing the top donors for the period.",
            schema({{"limit", intSetting({10, 25, 50}, 10)}, {"metric", W3m()}})),
      entry("volunteer-summary-table", "simple", 3, 4, "Volunteer Summary",
            "Table summarising volunteer activity for the period.",
            schema({{"group_by", stringSetting({"role", "volunteer", "month"}, "volunteer")},
                    {"granularity", G()},
                    {"limit", L()}})),
      entry("client-demographics-table", "grouped", 3, 5, "Client Demographics",
            "Table showing client demographic breakdowns.",
            schema({{"group_by", stringSetting({"age_range"}, "age_range")}, {"limit", L()}})),
      entry("inventory-status-table", "simple", 3, 6, "Current Inventory", "Table showing current inventory levels.",
            schema({{"group_by", stringSetting({"category", "location"}, "category")}, {"limit", L()}})),
      entry("outbound-summary-table", "simple", 3, 7, "Outbound Transfers Summary",
            "Table summarising outbound transfer activity for the period.",
            schema({{"group_by", stringSetting({"destination_type", "destination", "month"}, "destination_type")},
                    {"granularity", G()}})),
      entry("compliance-metrics-summary-table", "simple", 3, 8, "Partner Compliance Metrics",
            "Table of compliance data recorded against community-partner pickups \u2014 totals, counts and averages "
            "per metric. Item Count and Weight are also reported by the Outbound Transfers components, from the "
            "transfers themselves; those are the authoritative figures for volume and weight, and values captured "
            "before 2026-08-05 may read low for pack-tracked stock.",
            schema({{"group_by", stringSetting({"metric", "partner", "period"}, "metric",
                                               {{"metric", "By metric"}, {"partner", "By partner"}, {"period", "By period"}})},
                    {"metric_key", stringSetting({"", "item_count", "weight_kg"}, "",
                                                 {{"", "All metrics"},
                                                  {"item_count", "Item Count (see Outbound Transfers)"},
                                                  {"weight_kg", "Weight (kg) (see Outbound Transfers)"}})},
                    {"granularity", G()}})),
      entry("orders-in-period", "simple", 3, 8, "Orders in Period",
            "Every order in the reporting period, one row each. Choose which details to show; the table continues "
            "across pages as needed.",
            schema({{"columns", ordersColumns},
                    {"sort", stringSetting({"date_desc", "date_asc"}, "date_desc",
                                           {{"date_desc", "Newest first"}, {"date_asc", "Oldest first"}})}}),
            ordersDefaults),
      entry("appointments-demand-heatmap", "heatmap", 1, 17, "Appointment Demand Heatmap",
            "When clients want to come, by day of week and hour. Counts every booked slot including cancellations and "
            "no-shows \u2014 cancelling does not mean the time was not wanted.",
            schema({{"type_id", T()}, {"source", S()}})),
      entry("appointments-no-show-rate-bar", "bar", 1, 18, "No-show Rate by Appointment Type",
            "No-shows as a share of the appointments that finished one way or the other. Cancellations count for "
            "neither side. Types where nothing has resolved yet are named under the chart rather than drawn at zero.",
            schema({{"type_id", T()}})),
      entry("appointments-bookings-by-source-line", "line", 1, 19, "Bookings Over Time by Source",
            "Where bookings come from over the period \u2014 client, guest, walk-in or staff. Every booking counts, "
            "whatever became of it.",
            schema({{"granularity", stringSetting({"day", "week", "month"}, "week",
                                                  {{"day", "Day"}, {"week", "Week"}, {"month", "Month"}}, "radio")},
                    {"source", S()}})),
      entry("appointments-wait-lead-time-bar", "bar", 1, 20, "Wait and Lead Time by Type",
            "Wait time is check-in to being served, in minutes (average and 90th percentile). Lead time is booking to "
            "appointment, in hours (average and median), excluding walk-ins. Types with no timed visits are left off "
            "rather than drawn at zero.",
            schema({{"metric", stringSetting({"wait", "lead"}, "wait",
                                             {{"wait", "Wait time (check-in to being served)"},
                                              {"lead", "Lead time (booking to appointment)"}},
                                             "radio")},
                    {"type_id", T()}})),
      entry("appointments-total-kpi", "number", 2, 18, "Appointments in Period",
            "Every appointment booked in the range, counting cancellations and no-shows.",
            schema({{"type_id", T()}, {"source", S()}})),
      entry("appointments-no-show-rate-kpi", "number", 2, 19, "No-show Rate",
            "No-shows as a share of appointments that completed or were marked no-show. Shows an em dash rather than "
            "0% when nothing has resolved. Notes how many past appointments are still unresolved, because those "
            "understate the rate.",
            schema({{"type_id", T()}})),
      entry("appointments-avg-wait-kpi", "number", 2, 20, "Average Wait",
            "Average minutes from check-in to being served, across visits that recorded both times.",
            schema({{"type_id", T()}})),
      entry("appointments-no-show-table", "simple", 3, 9, "No-show Breakdown",
            "Completed, no-show, rate and unresolved counts per appointment type, with an overall row. Rate reads N/A "
            "where nothing has resolved either way.",
            schema({{"type_id", T()}})),
  };
}

}  // namespace

// Hands out one shared, read-only list. The reference stays valid until static objects are
// destroyed at exit, so callers may hold on to it, but must copy an entry before changing it.
const std::vector<CatalogComponent>& catalogSeed() {
  // Built on the first call, not at program start, so it does not depend on the order in which
  // other files' globals are set up. The language guarantees that simultaneous first calls build
  // it once, and that a build ended by an exception is tried again on the next call.
  static const std::vector<CatalogComponent> seed = buildSeed();
  return seed;
}

}  // namespace AdvancedReportsV2
