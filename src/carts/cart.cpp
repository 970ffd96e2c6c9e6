// The cart record: its JSON form in Redis (field order and omission rules as the front desk, order
// and tag code read them), the state it derives, and the loading of its member, items and food bank.
#include "carts/cart.h"

#include <fmt/format.h>

#include "base/rfc3339.h"
#include "families/family.h"
#include "foodbanks/foodbank.h"
#include "http/bind.h"
#include "http/json_text.h"
#include "inventory/items_json.h"

namespace carts {
namespace {

using json = nlohmann::ordered_json;

std::string timeText(base::TimePoint t) { return base::FormatRFC3339Nano(t); }

// Throws when the value is not a string or does not parse, so a damaged time fails the whole cart
// instead of becoming a default time. The key serves the error message alone.
base::TimePoint parseTime(const json& v, const char* key) {
  if (!v.is_string()) throw std::runtime_error(fmt::format("cart field {} must be a time", key));
  auto t = base::ParseRFC3339Nano(v.get<std::string>());
  if (!t) throw std::runtime_error(fmt::format("cart field {} is not an RFC 3339 time", key));
  return *t;
}

// A missing key and an explicit null both leave out as it was, so the field keeps the value it was
// constructed with. That is what lets the writers omit empty or false fields.
template <class T>
void readKey(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Numbers read within their type: a line of 2^63 units is a body that cannot be read.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    out = http::intValue<T>(*it, key);
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(http::floatValue(*it, key));
  } else {
    it->get_to(out);
  }
}

// Missing and null both leave the optional untouched, which for a freshly built record means
// unset.
template <class T>
void readOptional(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

// The catalogue decoder reads what a client may send; a stored item also keeps its derived limit.
inventory::Item decodeItem(const json& j) {
  // The three keys below are added on top of the plain conversion. Each is taken when it has the
  // expected JSON type and is passed over otherwise, so a wrongly typed one does not fail the
  // read.
  inventory::Item item = j.get<inventory::Item>();
  if (auto it = j.find("is_dynamic"); it != j.end() && it->is_boolean()) item.IsDynamic = it->get<bool>();
  if (auto it = j.find("rule_set_name"); it != j.end() && it->is_string()) item.RuleSetName = it->get<std::string>();
  if (auto it = j.find("groups"); it != j.end() && it->is_array()) {
    for (const auto& g : *it) item.Groups.push_back(g.get<inventory::ItemGroup>());
  }
  return item;
}

// Reads a stored group together with its items. The items go through decodeItem, so they keep
// their derived limit fields too, whereas the groups nested in an item use the plain conversion;
// the two decoders therefore do not call each other in a circle.
inventory::ItemGroup decodeGroup(const json& j) {
  inventory::ItemGroup g = j.get<inventory::ItemGroup>();
  if (auto it = j.find("is_dynamic"); it != j.end() && it->is_boolean()) g.IsDynamic = it->get<bool>();
  if (auto it = j.find("rule_set_name"); it != j.end() && it->is_string()) g.RuleSetName = it->get<std::string>();
  if (auto it = j.find("items"); it != j.end() && it->is_array()) {
    std::vector<inventory::Item> items;
    for (const auto& i : *it) items.push_back(decodeItem(i));
    // Replaces whatever the plain conversion put there, so the items are not listed twice.
    g.Items = std::move(items);
  }
  return g;
}

// Adds the deletion mark and the family to the plain conversion. A Family that is missing or not
// an object adds nothing here, and LoadFoodBank reads the family from the database if the pointer
// is still null by then.
families::Member decodeMember(const json& j) {
  families::Member m = j.get<families::Member>();
  readOptional(j, "deleted_at", m.DeletedAt);
  if (auto it = j.find("Family"); it != j.end() && it->is_object()) {
    m.Family = std::make_shared<families::Family>(it->get<families::Family>());
  }
  return m;
}

// The key order here is the order in the output, as ordered_json keeps insertion order. writeCart
// repeats these four keys by hand, so a change belongs in both places.
json historyJSON(const inventory::SpecialItemHistory& h) {
  return json{{"itemID", h.ItemID}, {"familyID", h.FamilyID}, {"unixTime", h.UnixTime}, {"qty", h.Qty}};
}

inventory::SpecialItemHistory decodeHistory(const json& j) {
  inventory::SpecialItemHistory h;
  readKey(j, "itemID", h.ItemID);
  readKey(j, "familyID", h.FamilyID);
  readKey(j, "unixTime", h.UnixTime);
  readKey(j, "qty", h.Qty);
  return h;
}

// Overwrites all four limit fields, also for an item without an entry: it gets those of a default
// EffectiveLimit, not the ones it was loaded with. With entries for item 5 alone, item 6 loses its
// earlier limit.
void applyLimit(inventory::Item& item, const std::map<int64_t, EffectiveLimit>& limits) {
  auto it = limits.find(item.ID);
  const EffectiveLimit l = it == limits.end() ? EffectiveLimit{} : it->second;
  item.Limit = l.Limit;
  item.HasLimit = l.HasLimit;
  item.IsDynamic = l.IsDynamic;
  item.RuleSetName = l.RuleSetName;
}

}  // namespace

// ---- JSON ---------------------------------------------------------------------------------------

void to_json(json& j, const ItemInCart& i) {
  j = json::object();
  j["itemID"] = i.ItemID;
  // A line whose item was not loaded has no "item" key at all, rather than a null.
  if (i.Item) j["item"] = *i.Item;
  j["qty"] = i.Qty;
  j["point_history_id"] = i.PointHistoryID;
}

void from_json(const json& j, ItemInCart& i) {
  if (!j.is_object()) throw std::runtime_error("a cart line must be an object");
  readKey(j, "itemID", i.ItemID);
  // Goes through decodeItem rather than the plain conversion, so that the limit fields put on the
  // item by applyLimit survive a round trip.
  if (auto it = j.find("item"); it != j.end() && !it->is_null()) i.Item = decodeItem(*it);
  readKey(j, "qty", i.Qty);
  readKey(j, "point_history_id", i.PointHistoryID);
}

void to_json(json& j, const EffectiveLimit& l) {
  j = json::object();
  j["limit"] = l.Limit;
  j["has_limit"] = l.HasLimit;
  // The two derived fields are written when they say something; the reader leaves the defaults in
  // place when they are missing.
  if (l.IsDynamic) j["is_dynamic"] = true;
  if (!l.RuleSetName.empty()) j["rule_set_name"] = l.RuleSetName;
}

void from_json(const json& j, EffectiveLimit& l) {
  readKey(j, "limit", l.Limit);
  readKey(j, "has_limit", l.HasLimit);
  readKey(j, "is_dynamic", l.IsDynamic);
  readKey(j, "rule_set_name", l.RuleSetName);
}

void to_json(json& j, const AppointmentSummaryForCart& a) {
  j = json::object();
  j["id"] = a.ID;
  j["day_code"] = a.DayCode;
  j["scheduled_at_local"] = a.ScheduledAtLocal;
  j["kind"] = a.Kind;
  // Unlike the optional fields of the cart, the colour is always present, as null when unset. The
  // reader treats that null as unset again.
  j["colour"] = a.Colour ? json(*a.Colour) : json(nullptr);
  j["status"] = a.Status;
  j["local_date"] = a.LocalDate;
  // No offset is passed to the formatter, so the text ends in Z and carries a fraction when the
  // time has one.
  j["scheduled_at_utc"] = timeText(a.ScheduledAtUTC);
  j["pickup_appointment_cancelled"] = a.Cancelled;
}

void from_json(const json& j, AppointmentSummaryForCart& a) {
  readKey(j, "id", a.ID);
  readKey(j, "day_code", a.DayCode);
  readKey(j, "scheduled_at_local", a.ScheduledAtLocal);
  readKey(j, "kind", a.Kind);
  readOptional(j, "colour", a.Colour);
  readKey(j, "status", a.Status);
  readKey(j, "local_date", a.LocalDate);
  if (auto it = j.find("scheduled_at_utc"); it != j.end() && !it->is_null()) {
    a.ScheduledAtUTC = parseTime(*it, "scheduled_at_utc");
  }
  readKey(j, "pickup_appointment_cancelled", a.Cancelled);
}

// Optional values, empty texts and lists, and false flags are mostly left out, while the lists
// that can be unset are written as null. writeCart below produces the same keys in the same order
// as text, so a field added, moved or made optional here must change there as well, and in
// from_json.
void to_json(json& j, const Cart& c) {
  j = json::object();
  if (!c.CartGUID.empty()) j["cartGUID"] = c.CartGUID;
  j["memberID"] = c.MemberID;
  if (c.Member) j["member"] = *c.Member;
  // Unset and empty are different things: unset gives null, an empty list gives []. The reader
  // keeps them apart.
  j["items"] = c.Items ? json(*c.Items) : json(nullptr);
  j["bags"] = c.Bags;
  if (c.SpecialItemHistory) {
    json h = json::array();
    for (const auto& e : *c.SpecialItemHistory) h.push_back(historyJSON(e));
    j["SpecialItemHistory"] = std::move(h);
  } else {
    j["SpecialItemHistory"] = nullptr;
  }
  if (c.VolunteerID) j["volunteerID"] = *c.VolunteerID;
  if (c.Submitted) j["submitted"] = true;
  j["created"] = timeText(c.Created);
  if (c.FirstItemAddedAt) j["firstItemAddedAt"] = timeText(*c.FirstItemAddedAt);
  j["onlineOrder"] = c.OnlineOrder;
  if (c.FoodbankInitiatedReorder) j["foodbankInitiatedReorder"] = true;
  j["status"] = c.Status;
  j["lastUpdated"] = timeText(c.LastUpdated);
  j["itemGroups"] = c.ItemGroups ? json(*c.ItemGroups) : json(nullptr);
  if (c.WeightOverrideKG) j["weightOverrideKG"] = *c.WeightOverrideKG;
  if (c.DeletedAt) j["deletedAt"] = *c.DeletedAt;
  if (c.DeletedByVolunteerID) j["deletedByVolunteerID"] = *c.DeletedByVolunteerID;
  if (c.RecoveredFromOrderID) j["recoveredFromOrderID"] = *c.RecoveredFromOrderID;
  if (!c.FamilyTags.empty()) j["familyTags"] = c.FamilyTags;
  if (!c.RecoveryRemovedItems.empty()) j["recoveryRemovedItems"] = c.RecoveryRemovedItems;
  if (!c.EffectiveLimits.empty()) {
    json limits = json::object();
    // JSON keys are text, so item 42 is stored under "42". The map is ordered by number, so 9
    // comes before 10 in the output.
    for (const auto& [id, l] : c.EffectiveLimits) limits[std::to_string(id)] = l;
    j["effectiveLimits"] = std::move(limits);
  }
  if (c.AppointmentID) j["appointmentID"] = *c.AppointmentID;
  if (!c.AppointmentDayCode.empty()) j["appointmentDayCode"] = c.AppointmentDayCode;
  if (!c.Fulfillment.empty()) j["fulfillment"] = c.Fulfillment;
  if (c.Appointment) j["appointment"] = *c.Appointment;
  if (c.NotYetDue) j["not_yet_due"] = true;
}

// Fills the cart field by field and leaves alone what the text does not mention, so c should be
// freshly constructed. An exception part way through leaves the fields read so far in c.
void from_json(const json& j, Cart& c) {
  if (!j.is_object()) throw std::runtime_error("a cart must be an object");
  readKey(j, "cartGUID", c.CartGUID);
  readKey(j, "memberID", c.MemberID);
  // Anything but an object is passed over, so a null member leaves the pointer as it was and the
  // loaders below can fetch it.
  if (auto it = j.find("member"); it != j.end() && it->is_object()) {
    c.Member = std::make_shared<families::Member>(decodeMember(*it));
  }
  // A null leaves the list unset, while [] sets an empty one. Each element passes through the
  // ItemInCart reader above, which throws on an element that is not an object.
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) c.Items = it->get<std::vector<ItemInCart>>();
  readKey(j, "bags", c.Bags);
  if (auto it = j.find("SpecialItemHistory"); it != j.end() && it->is_array()) {
    std::vector<inventory::SpecialItemHistory> h;
    for (const auto& e : *it) h.push_back(decodeHistory(e));
    c.SpecialItemHistory = std::move(h);
  }
  readOptional(j, "volunteerID", c.VolunteerID);
  readKey(j, "submitted", c.Submitted);
  if (auto it = j.find("created"); it != j.end() && !it->is_null()) c.Created = parseTime(*it, "created");
  if (auto it = j.find("firstItemAddedAt"); it != j.end() && !it->is_null()) {
    c.FirstItemAddedAt = parseTime(*it, "firstItemAddedAt");
  }
  readKey(j, "onlineOrder", c.OnlineOrder);
  readKey(j, "foodbankInitiatedReorder", c.FoodbankInitiatedReorder);
  readKey(j, "status", c.Status);
  if (auto it = j.find("lastUpdated"); it != j.end() && !it->is_null()) c.LastUpdated = parseTime(*it, "lastUpdated");
  if (auto it = j.find("itemGroups"); it != j.end() && it->is_array()) {
    std::vector<inventory::ItemGroup> groups;
    for (const auto& g : *it) groups.push_back(decodeGroup(g));
    c.ItemGroups = std::move(groups);
  }
  readOptional(j, "weightOverrideKG", c.WeightOverrideKG);
  readOptional(j, "deletedAt", c.DeletedAt);
  readOptional(j, "deletedByVolunteerID", c.DeletedByVolunteerID);
  readOptional(j, "recoveredFromOrderID", c.RecoveredFromOrderID);
  readKey(j, "familyTags", c.FamilyTags);
  readKey(j, "recoveryRemovedItems", c.RecoveryRemovedItems);
  if (auto it = j.find("effectiveLimits"); it != j.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      size_t used = 0;
      // stoll throws on a key without leading digits and on a number beyond 64 bits, but it stops
      // quietly at the first other character. For "12x" it returns 12 with used = 2, and the
      // comparison with the length 3 refuses the key.
      const int64_t id = std::stoll(key, &used);
      if (used != key.size()) throw std::runtime_error("effectiveLimits keys must be item ids");
      c.EffectiveLimits[id] = value.get<EffectiveLimit>();
    }
  }
  readOptional(j, "appointmentID", c.AppointmentID);
  readKey(j, "appointmentDayCode", c.AppointmentDayCode);
  readKey(j, "fulfillment", c.Fulfillment);
  readOptional(j, "appointment", c.Appointment);
  readKey(j, "not_yet_due", c.NotYetDue);
}

// ---- JSON text ----------------------------------------------------------------------------------
// The bytes of the to_json forms above, key for key.

namespace {

// The item text comes from the given ItemJSONTexts if there is one, and from the plain item writer
// if the pointer is null. Both must give the same bytes as the conversion in to_json.
void writeLine(http::JSONWriter& w, const ItemInCart& i, inventory::ItemJSONTexts* items) {
  w.BeginObject();
  w.Field("itemID", i.ItemID);
  if (i.Item) {
    w.Key("item");
    if (items != nullptr) {
      items->write(w, *i.Item);
    } else {
      inventory::writeItemJSON(w, *i.Item);
    }
  }
  w.Field("qty", i.Qty);
  w.Field("point_history_id", i.PointHistoryID);
  w.EndObject();
}

// Serves both the cart's lines and the lines removed on recovery, so the two lists have the same
// form.
void writeLines(http::JSONWriter& w, const std::vector<ItemInCart>& lines, inventory::ItemJSONTexts* items) {
  w.BeginArray();
  for (const auto& l : lines) writeLine(w, l, items);
  w.EndArray();
}

// Mirrors to_json for AppointmentSummaryForCart, including the colour that is written as null
// instead of being left out.
void writeAppointment(http::JSONWriter& w, const AppointmentSummaryForCart& a) {
  w.BeginObject();
  w.Field("id", a.ID);
  w.Field("day_code", a.DayCode);
  w.Field("scheduled_at_local", a.ScheduledAtLocal);
  w.Field("kind", a.Kind);
  w.Key("colour");
  if (a.Colour) {
    w.String(*a.Colour);
  } else {
    w.Null();
  }
  w.Field("status", a.Status);
  w.Field("local_date", a.LocalDate);
  w.Field("scheduled_at_utc", timeText(a.ScheduledAtUTC));
  w.Field("pickup_appointment_cancelled", a.Cancelled);
  w.EndObject();
}

}  // namespace

namespace {

// Writes the cart straight to text without building a JSON tree for the whole of it. Its branches
// follow to_json one for one: the same conditions decide whether a key is omitted, null or
// present. items may be null and is handed down to the line writers.
void writeCart(http::JSONWriter& w, const Cart& c, inventory::ItemJSONTexts* items) {
  w.BeginObject();
  if (!c.CartGUID.empty()) w.Field("cartGUID", c.CartGUID);
  w.Field("memberID", c.MemberID);
  if (c.Member) {
    w.Key("member");
    families::writeMemberJSON(w, *c.Member);
  }
  w.Key("items");
  if (c.Items) {
    writeLines(w, *c.Items, items);
  } else {
    w.Null();
  }
  w.Field("bags", c.Bags);
  w.Key("SpecialItemHistory");
  if (c.SpecialItemHistory) {
    w.BeginArray();
    // The same four keys in the same order as historyJSON.
    for (const auto& h : *c.SpecialItemHistory) {
      w.BeginObject();
      w.Field("itemID", h.ItemID);
      w.Field("familyID", h.FamilyID);
      w.Field("unixTime", h.UnixTime);
      w.Field("qty", h.Qty);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  if (c.VolunteerID) w.Field("volunteerID", *c.VolunteerID);
  if (c.Submitted) w.Field("submitted", true);
  w.Field("created", timeText(c.Created));
  if (c.FirstItemAddedAt) w.Field("firstItemAddedAt", timeText(*c.FirstItemAddedAt));
  w.Field("onlineOrder", c.OnlineOrder);
  if (c.FoodbankInitiatedReorder) w.Field("foodbankInitiatedReorder", true);
  w.Field("status", c.Status);
  w.Field("lastUpdated", timeText(c.LastUpdated));
  w.Key("itemGroups");
  // Three cases: unset gives null, empty gives [] without building a tree, and groups with content
  // go through the same conversion as in to_json, which keeps the bytes equal.
  if (!c.ItemGroups) {
    w.Null();
  } else if (c.ItemGroups->empty()) {
    w.BeginArray().EndArray();
  } else {
    w.Value(json(*c.ItemGroups));
  }
  if (c.WeightOverrideKG) w.Field("weightOverrideKG", *c.WeightOverrideKG);
  if (c.DeletedAt) w.Field("deletedAt", *c.DeletedAt);
  if (c.DeletedByVolunteerID) w.Field("deletedByVolunteerID", *c.DeletedByVolunteerID);
  if (c.RecoveredFromOrderID) w.Field("recoveredFromOrderID", *c.RecoveredFromOrderID);
  // The tag fields are spelled out here, while to_json leaves them to the tag type's own
  // conversion. A field added to that conversion has to be added here too.
  if (!c.FamilyTags.empty()) {
    w.Key("familyTags").BeginArray();
    for (const auto& t : c.FamilyTags) {
      w.BeginObject();
      w.Field("tagID", t.TagID);
      w.Field("name", t.Name);
      w.Field("color", t.Color);
      if (t.Value) w.Field("value", *t.Value);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!c.RecoveryRemovedItems.empty()) {
    w.Key("recoveryRemovedItems");
    writeLines(w, c.RecoveryRemovedItems, items);
  }
  if (!c.EffectiveLimits.empty()) {
    w.Key("effectiveLimits").BeginObject();
    // Follows to_json for EffectiveLimit, with the same two keys left out when false or empty.
    for (const auto& [id, l] : c.EffectiveLimits) {
      w.Key(std::to_string(id)).BeginObject();
      w.Field("limit", l.Limit);
      w.Field("has_limit", l.HasLimit);
      if (l.IsDynamic) w.Field("is_dynamic", true);
      if (!l.RuleSetName.empty()) w.Field("rule_set_name", l.RuleSetName);
      w.EndObject();
    }
    w.EndObject();
  }
  if (c.AppointmentID) w.Field("appointmentID", *c.AppointmentID);
  if (!c.AppointmentDayCode.empty()) w.Field("appointmentDayCode", c.AppointmentDayCode);
  if (!c.Fulfillment.empty()) w.Field("fulfillment", c.Fulfillment);
  if (c.Appointment) {
    w.Key("appointment");
    writeAppointment(w, *c.Appointment);
  }
  if (c.NotYetDue) w.Field("not_yet_due", true);
  w.EndObject();
}

}  // namespace

// The null pointer selects the plain item writer for each line.
void writeCartJSON(http::JSONWriter& w, const Cart& c) { writeCart(w, c, nullptr); }

// The caller owns items and can pass the same object for several carts; it is used during the call
// and not kept.
void writeCartJSON(http::JSONWriter& w, const Cart& c, inventory::ItemJSONTexts& items) { writeCart(w, c, &items); }

// ---- State --------------------------------------------------------------------------------------

std::string cartStatusString(int64_t status) {
  switch (status) {
    case CartStatusShopping: return "Shopping In Progress";
    case CartStatusSubmitted: return "Order Submitted";
    case CartStatusPacking: return "Packing In Progress";
    case CartStatusPackingComplete: return "Order Packed";
    case CartStatusOutForDelivery: return "Out of Delivery";
    case CartStatusReadyForPickup: return "Ready For Pickup";
    default: return "Unknown";
  }
}

std::string Cart::GetStatusString() const { return cartStatusString(Status); }

// Sums quantity times point value over the lines whose item is loaded, so LoadItems has to run
// first on a cart that carries bare item ids. Three units at 2.5 points add 7.5. Lines removed on
// recovery do not count.
double Cart::TotalPoints() const {
  double total = 0;
  if (!Items) return total;
  for (const auto& line : *Items) {
    if (line.Item) total += static_cast<double>(line.Qty) * line.Item->PointValue;
  }
  return total;
}

// Gives 0, 1, 10 or 11. The bitwise or acts as a sum here because 1 (0001) and 10 (1010) share no
// bit: both flags together give 11.
int64_t Cart::GetOrderType() const { return (OnlineOrder ? 1 : 0) | (FoodbankInitiatedReorder ? 10 : 0); }

// The comparison is strict, so a cart last updated exactly 30 minutes ago does not count as
// abandoned yet.
bool Cart::IsCartAbandoned() const { return LastUpdated < base::Now() - std::chrono::minutes{30}; }

bool Cart::CanClientEdit() const { return !IsDeleted() && (Status == CartStatusShopping || Status == CartStatusSubmitted); }

// A cart that is not an online order is open to volunteers in every status. An online one still in
// shopping is left to the client until it has been idle for more than 30 minutes; it opens up
// again from submission through packing and closes once packed. A status not listed here leaves
// editing allowed.
bool Cart::CanVolunteerEdit() const {
  if (!OnlineOrder) return true;
  switch (Status) {
    case CartStatusShopping: return IsCartAbandoned();
    case CartStatusSubmitted:
    case CartStatusPacking: return true;
    case CartStatusPackingComplete:
    case CartStatusOutForDelivery:
    case CartStatusReadyForPickup:
    case CartStatusDone: return false;
    default: return true;
  }
}

// ---- Loading ------------------------------------------------------------------------------------

base::Status Cart::LoadMemeber() {
  // The lookup leaves out deleted members. On an error Member keeps its earlier value, because it
  // is replaced after the check.
  auto m = families::getMemberByID_DB(MemberID, /*includeDeleted=*/false);
  if (!m) return base::Fail(m.error());
  Member = std::make_shared<families::Member>(std::move(*m));
  return {};
}

// Walks from the member to the family to the food bank and reads just the links that are not there
// yet; the food bank itself is read each time. What was loaded stays on the cart when a later step
// fails, so a repeated call goes on from there.
base::Status Cart::LoadFoodBank() {
  if (!Member) {
    if (auto st = LoadMemeber(); !st) return st;
  }
  if (!Member->Family) {
    auto f = families::getFamilyByID_DB(Member->FamilyID);
    if (!f) return base::Fail(f.error());
    // The family is attached to the shared member object, so every holder of that pointer sees it.
    Member->Family = std::make_shared<families::Family>(std::move(*f));
  }
  auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), Member->Family->FBID);
  if (!fb) return base::Fail(fb.error());
  FoodBank = std::make_shared<foodbanks::FoodBank>(std::move(*fb));
  return {};
}

// Fills the item of each line, the removed ones included. With fbID given, a line whose item
// belongs to another food bank is refused; without it, no such check is made. The ids may repeat,
// as lines are matched by lookup and not by position.
base::Status Cart::LoadItems(std::optional<int64_t> fbID) {
  std::vector<int64_t> ids;
  if (Items) {
    for (const auto& line : *Items) ids.push_back(line.ItemID);
  }
  for (const auto& line : RecoveryRemovedItems) ids.push_back(line.ItemID);
  // Two reads for all lines; the lines are still filled in order and the first refused one stops
  // the walk, leaving the lines before it filled.
  auto loaded = inventory::getItemsByIDWithBarcodes(ids, /*includeDisabledLimit=*/false);
  if (!loaded) return base::Fail(loaded.error());
  const auto load = [&](ItemInCart& line) -> base::Status {
    auto it = loaded->find(line.ItemID);
    // Any item of the food bank counts, deleted or not; an unknown id belongs to none.
    if (fbID && (it == loaded->end() || it->second.FbID != *fbID)) return base::Fail(ErrItemFoodbankRelation);
    // Reached without fbID only, since the check above has already refused an unknown id
    // otherwise. Should this second read find the item after all, the line is filled from it and
    // the walk goes on.
    if (it == loaded->end()) {
      // The single read's own error for an unknown id.
      auto item = inventory::getItemByID(line.ItemID, /*includeDisabledLimit=*/false);
      if (!item) return base::Fail(item.error());
      line.Item = std::move(*item);
      return {};
    }
    // Copied, not moved: two lines may name the same id, and a move would leave the second with an
    // emptied item.
    line.Item = it->second;
    return {};
  };
  if (Items) {
    for (auto& line : *Items) {
      if (auto st = load(line); !st) return st;
    }
  }
  // These come after the cart's own lines, so a refusal among those leaves all of these as they
  // were.
  for (auto& line : RecoveryRemovedItems) {
    if (auto st = load(line); !st) return st;
  }
  return {};
}

// Puts the cart's limits on the loaded items. It belongs after LoadItems, which replaces the items
// and with them the limits set here. An empty map changes nothing, but as soon as it has one
// entry, items without an entry are reset to the default limit.
void Cart::applyEffectiveLimitsToItems() {
  if (EffectiveLimits.empty()) return;
  if (Items) {
    for (auto& line : *Items) {
      if (line.Item) applyLimit(*line.Item, EffectiveLimits);
    }
  }
  for (auto& line : RecoveryRemovedItems) {
    if (line.Item) applyLimit(*line.Item, EffectiveLimits);
  }
}

// Finds the family by the cheapest route at hand: the loaded family, then the loaded member's
// family id, then a database read. A failure is logged and gives an empty list, so the caller
// cannot tell it from a family without tags.
std::vector<tags::CartFamilyTag> buildCartFamilyTagSnapshot(const Cart& cart) {
  int64_t familyID = 0;
  if (cart.Member && cart.Member->Family) {
    familyID = cart.Member->Family->ID;
  } else if (cart.Member) {
    familyID = cart.Member->FamilyID;
  } else {
    // Deleted members are included here, unlike in LoadMemeber, so the tags can still be found for
    // a cart whose member has since been deleted.
    auto m = families::getMemberByID_DB(cart.MemberID, /*includeDeleted=*/true);
    if (!m) {
      logging::Error(logging::Context::Background(), "Cart tag snapshot: error resolving family", "module",
                     "familyTags", "error", m.error());
      return {};
    }
    familyID = m->FamilyID;
  }
  auto snapshot = tags::getCartFamilyTagSnapshot_DB(familyID);
  if (!snapshot) {
    logging::Error(logging::Context::Background(), "Cart tag snapshot: error loading tags", "module", "familyTags",
                   "error", snapshot.error());
    return {};
  }
  return std::move(*snapshot);
}

}  // namespace carts
