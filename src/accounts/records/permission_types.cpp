// The built-in permission types, their categories and the weighting rule.
#include <utility>

#include "accounts/records/permissions.h"
#include "http/bind.h"

namespace accounts {
namespace {

// Holds the built-in permission catalogue as compile-time rows, groups its ids into
// administrator-facing categories, turns a wanted allow or deny into the stored weighted number,
// and converts the permission records to and from JSON. The rows are copied once into a map
// ordered by id, and lookups by id go through that map. Category rows refer to permissions by
// number alone, so a new permission needs its catalogue row and, to appear in a category, its id
// in a category row too. The shared tables are function-local statics that nothing changes after
// their first use, so references and pointers into them stay valid while the program runs.
struct BuiltIn {
  // Must match the PERMISSION_ constant in permissions.h, since the compiler ties the two lists
  // together nowhere: "Lookup Family" is 23 here and PERMISSION_LOOKUP_FAMILY is 23 there. Ids are
  // not positions. The numbers 106 to 108 and 114 have no row, so id 109 sits at index 105.
  PERMISSION_ID id;
  // A plain pointer to a literal keeps the whole table constexpr; PermissionCreationMap copies the
  // text into std::string.
  const char* name;
  const char* desc;
};

// clang-format off
constexpr BuiltIn kBuiltIn[] = {
    {1, "Approve Volunteer Signup", "Allows user to approve or reject volunteers who asked to join the food bank."},
    {2, "View Existing Volunteers", "Allows user to view the volunteers of the food bank."},
    {3, "View Shifts", "Allows user to view the food bank's shifts."},
    {4, "Check volunteer time", "Allows user to check the time volunteers have worked."},
    {5, "Create Slideshow Client", "Allows user to pair new lobby displays with the food bank."},
    {6, "Delete Slideshow Client", "Allows user to remove paired lobby displays."},
    {7, "Create Slideshow", "Allows user to create new slideshows."},
    {8, "View Available Slideshows", "Allows user to view the food bank's slideshows."},
    {9, "Activate Slideshow", "Allows user to choose the slideshow shown on a display."},
    {10, "View Slideshow Displays", "Allows user to view the paired lobby displays."},
    {11, "Upload Slideshow PPTx", "Allows user to upload presentations to be turned into slides."},
    {12, "Delete Slideshow", "Allows user to delete slideshows."},
    {13, "Update Slideshow", "Allows user to change existing slideshows."},
    {14, "Manage Most Needed Items", "Allows user to manage the public list of most needed items."},
    {15, "View Order History", "Allows user to view past orders."},
    {16, "Create Shifts", "Allows user to create new shifts."},
    {17, "View shifts - Admin", "Allows user to view shifts with the volunteers signed up for them."},
    {18, "Delete Shift", "Allows user to delete shifts."},
    {19, "Update Shift", "Allows user to change existing shifts."},
    {20, "Signup for shifts", "Allows user to sign up for shifts."},
    {21, "Punch Clock", "Allows user to punch in and out of shifts."},
    {22, "View All Families", "Allows user to view every family of the food bank."},
    {23, "Lookup Family", "Allows user to look up a family."},
    {24, "Edit Families", "Allows user to change family and member details."},
    {25, "Add Family", "Allows user to register new families."},
    {26, "Delete Family", "Allows user to delete families."},
    {27, "Get All Items", "Allows user to view the item catalogue."},
    {28, "Update Item Inventory", "Allows user to change the stock of items."},
    {29, "Edit Item", "Allows user to create and change items."},
    {30, "Delete Item", "Allows user to delete items."},
    {31, "Checkout Cart", "Allows user to check out carts."},
    {32, "Edit Monthly Point Calculations", "Allows user to change how monthly points are calculated."},
    {33, "View Monthly Points", "Allows user to view how monthly points are calculated."},
    {34, "View Volunteer Stats", "Allows user to view volunteer statistics."},
    {35, "Manage Food Bank Permissions", "Allows user to change the food bank's default permissions."},
    {36, "Manage Permission Groups", "Allows user to create, change and delete permission groups."},
    {37, "Manage User Permissions", "Allows user to change the permissions of individual users."},
    {38, "Set Users Group", "Allows user to assign users to permission groups."},
    {39, "Get All Members", "Allows user to view every member of the food bank's families."},
    {40, "Get Family Stats", "Allows user to view family statistics."},
    {41, "Get Point Usage Stats", "Allows user to view point usage statistics."},
    {42, "Create new cart", "Allows user to create new carts, requires the lookup family permission"},
    {43, "Get Existing carts", "Allows the user to get an existing cart, does not require the lookup family permission"},
    {44, "Delete Cart", "Allows user to delete carts."},
    {45, "Update Cart Items", "Allows user to change the items in a cart."},
    {46, "Update Food Bank Preferences", "Allows user to change the food bank's preferences."},
    {47, "Handle Donations", "Allows user to record and manage donations."},
    {48, "Item Stats", "Allows user to view item statistics."},
    {49, "Run Report", "Allows user to run reports."},
    {50, "Create Report", "Allows user to create report templates."},
    {51, "Update Food Bank Timezone", "Allows user to change the food bank's time zone."},
    {52, "Edit Orders", "Allows user to modify and delete past orders. Modifying orders will cause monthly points to be recalculated for a family"},
    {53, "Create new documents", "Allows user to create new documents."},
    {54, "Edit document permissions", "Allows user to change who may see and review documents."},
    {55, "List users who have reviewed document.", "Allows user to list the users who have reviewed a document."},
    {56, "Request Document Review", "Allows user to ask users to review documents."},
    {57, "Delete Document", "Allows user to delete documents."},
    {58, "Remove Volunteer", "Allows user to remove other volunteers, THIS IS A DANGEROUS PERMISSION."},
    {59, "Edit Foobank Hours", "Allows user to change the food bank's opening hours."},
    {60, "Edit Foobank Homepage", "Allows user to change the food bank's homepage."},
    {61, "Create Packing List", "Allows user to create packing lists."},
    {62, "View Packing Lists", "Allows user to view packing lists."},
    {63, "Edit Packing List", "Allows user to change packing lists."},
    {64, "Delete Packing List", "Allows user to delete packing lists."},
    {65, "Complete Packing List", "Allows user to complete packing lists and check them out."},
    {66, "Manage Volunteer Groups", "Allows user to create and manage volunteer groups."},
    {67, "Manage Item Groups", "Allows user to create and manage item groups."},
    {68, "Manage Family Groups", "Allows user to create and manage family groups."},
    {69, "View Reports", "Allows user to view report results."},
    {70, "Schedule Reports", "Allows user to schedule reports."},
    {71, "Manage Reset Mode", "Allows user to choose how and when points are reset."},
    {72, "View Scales", "Allows user to view scale readings."},
    {73, "View Weight Stats", "Allows user to view weight statistics."},
    {74, "Manage Bundles", "Allows user to create and manage item bundles."},
    {75, "Change Kg Per Meal", "Allows user to change the weight counted as one meal."},
    {76, "Manage Alert Subscriptions", "Allows user to manage the food bank's alert subscriptions."},
    {77, "Reorder Previous Order", "Allows user to build a new cart from a previous order."},
    {78, "Manage Outbound Locations", "Allows user to manage outbound locations."},
    {79, "Manage Outbound Transfers", "Allows user to create and manage outbound transfers."},
    {80, "View Inventory Dashboard", "Allows user to view the inventory dashboard."},
    {81, "Import Families", "Allows user to import families from files."},
    {82, "Import Items", "Allows user to import items from files."},
    {83, "Manage Tiered Points", "Allows user to manage tiered point rules."},
    {84, "Override Cart Weight", "Allows user to override the weight of a cart."},
    {85, "Manage Order Tags", "Allows user to create and manage order tags."},
    {86, "Apply Order Tags", "Allows user to apply tags to orders."},
    {87, "View Forecasts", "Allows user to view demand forecasts."},
    {88, "Manage Pack Definitions", "Allows user to manage pack definitions."},
    {89, "Manage Inventory Mode", "Allows user to choose the food bank's inventory mode."},
    {90, "Manage Partner Requesters", "Allows user to manage the partners that may request surplus."},
    {91, "Request Surplus", "Allows user to request surplus stock from partner food banks."},
    {92, "Manage Listings", "Allows user to manage the partner catalogue listings."},
    {93, "Manage Listing Visibility", "Allows user to choose which partners see which listings."},
    {94, "Manage Keep-Floor Rules", "Allows user to manage the stock kept back from partner listings."},
    {95, "Manage Pricing Rules", "Allows user to manage the pricing rules of partner listings."},
    {96, "View Reimbursement Totals", "Allows user to view partner reimbursement totals."},
    {97, "Manage Pickup Schedule", "Allows user to manage partner pickup slots and waves."},
    {98, "Manage Compliance Metrics", "Allows user to record and manage partner compliance metrics."},
    {99, "Move Member", "Allows user to move members between families."},
    {100, "Merge Families", "Allows user to merge families."},
    {101, "Delete Member", "Allows user to delete members of families."},
    {102, "Move Order", "Allows user to move orders between families."},
    {103, "View Audit Log", "Allows user to view and export the audit log."},
    {104, "Manage duplicate flags", "Allows user to dismiss and restore probable duplicate families."},
    {105, "Manage Anonymous Volunteers", "Allows user to manage volunteers kept without an account."},
    {109, "Manage Family Tags", "Allows user to create and manage family tags."},
    {110, "Apply Family Tags", "Allows user to apply tags to families."},
    {111, "View Partner Stats", "Allows user to view partner statistics."},
    {112, "Manage Donation Settings", "Allows user to manage donors, donation types and receipt settings."},
    {113, "Manage Limit Rules", "Allows user to manage item limit rules."},
    {115, "Manage Referral Codes", "Allows user to create and manage referral codes."},
    {116, "Manage Appointment Types", "Allows user to manage appointment types and hours."},
    {117, "View Appointment Queue", "Allows user to view the appointments board and the day's queue."},
    {118, "Manage Appointment Queue", "Allows user to book, check in and manage appointments."},
    {119, "Manage Appointment Reminders", "Allows user to manage appointment reminder rules."},
    {120, "Manage Online Ordering Settings", "Allows user to manage the online ordering settings."},
};

// One category as written in the source, before PermissionCategories expands it. It holds vectors,
// so unlike BuiltIn it cannot form a constexpr array and lives in a function-local static instead.
struct CategoryRow {
  // Goes out as "key" in the JSON, beside the display name, so changing it changes what readers of
  // that JSON see.
  const char* key;
  const char* name;
  const char* desc;
  // Ids that become members with Read access. The list may be empty, as in "foodbank-settings",
  // which has write members only.
  std::vector<PERMISSION_ID> read;
  // Ids that become members with Write access. Nothing removes duplicates, so an id put in both
  // lists of a row would give two members in that category.
  std::vector<PERMISSION_ID> write;
};

// An id may belong to several categories: 3 is in both shift rows, and 43 is in both cart rows.
// Each built-in id is in at least one row except 21, which deprecatedPermissions lists.
const std::vector<CategoryRow>& categoryRows() {
  // Built on the first call; C++ makes that initialisation happen once even when threads race to
  // it. The order of the rows is the order in which PermissionCategories returns them.
  static const std::vector<CategoryRow> rows = {
      {"shifts-volunteer", "Shifts (Volunteer)", "Browse available shifts and sign up.", {3}, {20}},
      {"shifts-admin", "Shifts (Admin)", "Create and manage shifts, see who is signed up, check volunteer time.",
       {3, 4, 17}, {16, 18, 19, 20}},
      {"cart-shopping", "Cart Shopping (Volunteer)", "Build carts for clients and check them out.", {43},
       {31, 42, 45, 77, 86}},
      {"carts-orders-admin", "Carts & Orders (Admin)",
       "Full cart and order administration - history, edits, tags, weight overrides, moves.", {15, 43},
       {31, 42, 44, 45, 52, 77, 84, 85, 86, 102}},
      {"volunteer-management", "Volunteer Management", "Approve, view, and manage volunteers and volunteer groups.",
       {2}, {1, 58, 66, 105}},
      {"slideshows", "Slideshows", "Manage slideshows and display clients.", {8, 10}, {5, 6, 7, 9, 11, 12, 13}},
      {"families-members", "Families & Members", "Look up, register, and manage families and members.",
       {22, 23, 39}, {24, 25, 26, 68, 81, 99, 100, 101, 104, 109, 110}},
      {"inventory-items", "Inventory & Items", "Day-to-day inventory: items, stock, donations, bundles, packs.",
       {27, 72, 73, 80}, {28, 29, 30, 47, 112, 67, 74, 82, 88, 89}},
      {"packing-lists", "Packing Lists", "Create, work, and complete packing lists.", {62}, {61, 63, 64, 65}},
      {"points-limits", "Points & Limits",
       "View and configure the points system and how item limits are calculated.", {33}, {32, 71, 75, 83, 113}},
      {"reports-statistics", "Reports & Statistics", "Run reports and view statistics and forecasts.",
       {34, 40, 41, 48, 49, 69, 87, 111}, {50, 70}},
      {"documents", "Documents", "Create and administer documents and reviews.", {55}, {53, 54, 56, 57}},
      {"outbound-partners", "Outbound & Partners",
       "Outbound locations/transfers and the community partner portal.", {96},
       {78, 79, 90, 91, 92, 93, 94, 95, 97, 98}},
      {"appointments", "Appointments",
       "Run the appointments board and configure appointment types, hours, reminders and online-order pickup.",
       {117}, {116, 118, 119, 120}},
      {"foodbank-settings", "Foodbank Settings",
       "Foodbank-wide configuration: hours, homepage, preferences, timezone.", {}, {14, 46, 51, 59, 60, 76, 115}},
      {"permissions-security", "Permissions & Security", "Manage permissions, groups, and the audit log.", {103},
       {35, 36, 37, 38}},
  };
  return rows;
}
// clang-format on

int64_t sign(int64_t v) { return (v > 0) - (v < 0); }

}  // namespace

// Builds the map on first use rather than at program start, so code that runs during static
// initialisation in another source file can call it too.
const std::map<PERMISSION_ID, PermissionType>& PermissionCreationMap() {
  static const std::map<PERMISSION_ID, PermissionType> table = [] {
    std::map<PERMISSION_ID, PermissionType> m;
    // The braces fill PermissionType by position, so reordering its fields in the header would
    // break this line or swap name and description. Deprecated is false and FeatureFlag is empty,
    // so to_json leaves both keys out for these entries. emplace keeps the first entry for a key,
    // so a second row with an id already used would be dropped without an error.
    for (const BuiltIn& b : kBuiltIn) m.emplace(b.id, PermissionType{b.id, b.name, b.desc, false, ""});
    return m;
  }();
  return table;
}

// The pointer aims into the static map, so the caller neither frees it nor has to copy the entry,
// but must test for null first: 105 finds an entry, while 106 gives nullptr.
const PermissionType* LookupPermissionType(PERMISSION_ID id) {
  const auto& m = PermissionCreationMap();
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}

// Holds just id 21. The list does not take the permission out of the catalogue:
// LookupPermissionType still finds 21, so code that wants to leave it out has to consult this
// list.
const std::vector<PERMISSION_ID>& deprecatedPermissions() {
  static const std::vector<PERMISSION_ID> ids = {PERMISSION_PUNCH_CLOCK};
  return ids;
}

// The map is empty, so a lookup for any id ends at end(). A caller must take a missing id as a
// permission without a feature flag.
const std::map<PERMISSION_ID, std::string>& permissionFeatureFlags() {
  static const std::map<PERMISSION_ID, std::string> flags;
  return flags;
}

// Expands the two id lists of each row into one member list tagged with the access kind.
// "shifts-volunteer" with read {3} and write {20} becomes the members 3/Read and 20/Write.
std::vector<PermissionCategory> PermissionCategories() {
  std::vector<PermissionCategory> out;
  out.reserve(categoryRows().size());
  for (const CategoryRow& r : categoryRows()) {
    // Filled by position, like PermissionType above. The empty fourth value is FeatureFlag, which
    // makes to_json omit that key.
    PermissionCategory c{r.key, r.name, r.desc, "", {}};
    // Read members go in before write members, and each list keeps its order from the table; the
    // JSON array shows the same order.
    for (PERMISSION_ID id : r.read) c.Members.push_back({id, CategoryAccess::Read});
    for (PERMISSION_ID id : r.write) c.Members.push_back({id, CategoryAccess::Write});
    out.push_back(std::move(c));
  }
  return out;
}

// Only the sign of the request counts, so a caller cannot gain weight by sending a large number.
// With a group, 5 becomes 2; with a user, -3 becomes -4; with neither, 7 becomes 1. Zero stays 0
// for every row kind and so leaves the decision to the other rows.
base::Result<int64_t> CalculatePermissoinValue(int64_t requested, std::optional<int64_t> groupID,
                                               std::optional<int64_t> userID) {
  // Tests whether the ids are present, not their values, so an optional holding 0 counts as set.
  // Without this check, a call with both would quietly take the user weight, because that
  // assignment comes last.
  if (groupID && userID) return base::Fail(errUserAndGroupBothSet);
  int64_t weight = permissionMagnitudeDefault;
  if (groupID) weight = permissionMagnitudeGroup;
  if (userID) weight = permissionMagnitudeUser;
  // The weights 1, 2 and 4 let the more specific row win when the rows are summed, as 4 exceeds 2
  // + 1. A user allow against a group deny and a default deny gives 4 - 2 - 1 = 1, which is
  // positive and so held. A group deny against a default allow gives -2 + 1 = -1, not held.
  return sign(requested) * weight;
}

// ---- JSON ----------------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const PermissionType& t) {
  // Assigns a new object and so discards whatever j held. Code that adds keys, such as the
  // Permission overload, has to do so after this call.
  j = nlohmann::ordered_json{{"type_id", t.TypeID}, {"name", t.Name}, {"desc", t.Desc}};
  // Written only when true. A reader that finds no key falls back to false in from_json, so the
  // value survives a round trip.
  if (t.Deprecated) j["deprecated"] = true;
  if (!t.FeatureFlag.empty()) j["featureFlag"] = t.FeatureFlag;
}

// A missing text or boolean key gives the default used here. The fallback covers absence only: a
// key that is present with the wrong type, null included, makes nlohmann's value() throw.
void from_json(const nlohmann::ordered_json& j, PermissionType& t) {
  t.TypeID = http::intField<PERMISSION_ID>(j, "type_id");
  t.Name = j.value("name", std::string{});
  t.Desc = j.value("desc", std::string{});
  t.Deprecated = j.value("deprecated", false);
  t.FeatureFlag = j.value("featureFlag", std::string{});
}

// Writes one flat object, with the type's keys first and then the row's own. "type_id" says which
// permission it is, while "id" is the stored row.
void to_json(nlohmann::ordered_json& j, const Permission& p) {
  // The cast selects the PermissionType overload. Without it the call would pick this same
  // function again and recurse without end. It must also come first, because it replaces j.
  to_json(j, static_cast<const PermissionType&>(p));
  j["id"] = p.ID;
  j["value"] = p.Value;
}

// Fills the base part through the PermissionType overload; the cast is needed for the same reason
// as in to_json. Value is taken as sent, and the weighting is left to CalculatePermissoinValue.
void from_json(const nlohmann::ordered_json& j, Permission& p) {
  from_json(j, static_cast<PermissionType&>(p));
  p.ID = http::intField<int64_t>(j, "id");
  p.Value = http::intField<int64_t>(j, "value");
}

void to_json(nlohmann::ordered_json& j, const MFARequirements& m) {
  j = nlohmann::ordered_json{{"mfaRequired", m.MFARequired}, {"maxRemember", m.MaxRemember}};
}

// The fields are int64_t but are read as int32_t to fit their columns; widening on assignment
// loses nothing.
void from_json(const nlohmann::ordered_json& j, MFARequirements& m) {
  // Both are stored in INT columns.
  m.MFARequired = http::intField<int32_t>(j, "mfaRequired");
  m.MaxRemember = http::intField<int32_t>(j, "maxRemember");
}

// The nested permissions and MFA details are converted by their own to_json overloads. Unlike
// "featureFlag", the two template keys are always present, with null standing for a group that has
// no template value.
void to_json(nlohmann::ordered_json& j, const PermissionGroup& g) {
  j = nlohmann::ordered_json{{"name", g.Name},
                     {"id", g.ID},
                     {"fbID", g.FbID},
                     {"description", g.Description},
                     {"permissions", g.Permissions},
                     {"mfaDetails", g.MFADetails},
                     {"assignedVolunteerCount", g.AssignedVolunteerCount},
                     {"templateKey", nullptr},
                     {"templateVersion", nullptr}};
  // Overwrites the null set above. The key already exists, so it keeps its place in the ordered
  // object.
  if (g.TemplateKey) j["templateKey"] = *g.TemplateKey;
  if (g.TemplateVersion) j["templateVersion"] = *g.TemplateVersion;
}

// Overwrites every field, so g may be an object that was used before. The lists and optionals are
// emptied first, because their keys are read only when they have the expected JSON type.
void from_json(const nlohmann::ordered_json& j, PermissionGroup& g) {
  g.Name = http::textField(j, "name", http::varchar(191));
  g.ID = http::intField<int64_t>(j, "id");
  g.FbID = http::intField<int64_t>(j, "fbID");
  g.Description = http::textField(j, "description", http::kTextColumn);
  // Without the clear, a document lacking "permissions", or holding null there, would leave the
  // previous group's entries in g.
  g.Permissions.clear();
  // Each element goes through from_json for Permission. An exception from one element leaves the
  // function with g partly filled.
  if (auto it = j.find("permissions"); it != j.end() && it->is_array()) g.Permissions = it->get<std::vector<Permission>>();
  // A missing or non-object "mfaDetails" therefore means zero for both settings, not the values g
  // had before.
  g.MFADetails = {};
  if (auto it = j.find("mfaDetails"); it != j.end() && it->is_object()) g.MFADetails = it->get<MFARequirements>();
  g.AssignedVolunteerCount = http::intField<int64_t>(j, "assignedVolunteerCount");
  // Resetting both makes the null that to_json writes read back as an empty optional.
  g.TemplateKey.reset();
  g.TemplateVersion.reset();
  if (auto it = j.find("templateKey"); it != j.end() && it->is_string()) {
    g.TemplateKey = http::textValue(*it, "templateKey", http::varchar(191));
  }
  // True for JSON integers only: 2 sets the version, while 2.0, "2" and null leave it empty
  // without an error.
  if (auto it = j.find("templateVersion"); it != j.end() && it->is_number_integer()) {
    g.TemplateVersion = http::intValue<int32_t>(*it, "templateVersion");
  }
}

// The id goes out under "type_id", the same key PermissionType uses, so a reader can match members
// to permission types. Any access other than Read is written as "write", so a third enum value
// would need its own case here.
void to_json(nlohmann::ordered_json& j, const CategoryMember& m) {
  j = nlohmann::ordered_json{{"type_id", m.PermID}, {"access", m.Access == CategoryAccess::Read ? "read" : "write"}};
}

// ordered_json keeps insertion order, so an optional "featureFlag" lands between "desc" and
// "members".
void to_json(nlohmann::ordered_json& j, const PermissionCategory& c) {
  j = nlohmann::ordered_json{{"key", c.Key}, {"name", c.Name}, {"desc", c.Desc}};
  if (!c.FeatureFlag.empty()) j["featureFlag"] = c.FeatureFlag;
  // Converted through the CategoryMember overload; a category without members gives an empty
  // array, not null.
  j["members"] = c.Members;
}

}  // namespace accounts
