// The item catalogue: the item and group records, their loaders and writers, barcodes, and the
// optional weight-unit field.
#include <algorithm>
#include <bit>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "database/database.h"
#include "core/request_params.h"
#include "http/bind.h"
#include "http/json_text.h"
#include "inventory/bundles.h"
#include "inventory/inventory.h"
#include "inventory/items_json.h"
#include "inventory/json_fields.h"
#include "inventory/sql_lists.h"

namespace inventory {

using jsonfields::boolField;
using jsonfields::optionalInt;
using jsonfields::optionalIntField;

// ---- JSON ---------------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const Inventory& l) {
  j = nlohmann::ordered_json::object();
  j["id"] = l.ID;
  j["location"] = l.Location;
  j["expireUnix"] = l.ExpireUnix;
  j["quantity"] = l.Quantity;
  // An unset capacity leaves the key out, while an unset pack unit below is written as null.
  if (l.Capacity) j["capacity"] = *l.Capacity;
  j["itemID"] = l.ItemID;
  j["foodBankID"] = l.FoodBankID;
  j["packUnitID"] = optionalInt(l.PackUnitID);
}

void from_json(const nlohmann::ordered_json& j, Inventory& l) {
  l.ID = http::intField<int64_t>(j, "id");
  l.Location = http::textField(j, "location", http::varchar(255));
  l.ExpireUnix = http::intField<int64_t>(j, "expireUnix");
  l.Quantity = http::intField<int64_t>(j, "quantity");
  l.Capacity = optionalIntField<int64_t>(j, "capacity");
  l.ItemID = http::intField<int64_t>(j, "itemID");
  l.FoodBankID = http::intField<int64_t>(j, "foodBankID");
  l.PackUnitID = optionalIntField<int64_t>(j, "packUnitID");
}

void to_json(nlohmann::ordered_json& j, const ItemGroup& g) {
  j = nlohmann::ordered_json::object();
  j["id"] = g.ID;
  j["fbID"] = g.FoodBankID;
  j["name"] = g.Name;
  j["description"] = g.Description;
  j["has_limit"] = g.HasLimit;
  j["limit"] = g.Limit;
  // An unset list means the items were not loaded and is written as null; a loaded group without
  // items gives an empty array.
  if (g.Items) {
    j["items"] = nlohmann::ordered_json::array();
    for (const auto& i : *g.Items) j["items"].push_back(i);
  } else {
    j["items"] = nullptr;
  }
  j["settings"] = g.Settings;
  j["rule_set_id"] = optionalInt(g.RuleSetID);
  if (g.IsDynamic) j["is_dynamic"] = true;
  if (!g.RuleSetName.empty()) j["rule_set_name"] = g.RuleSetName;
}

// Items, is_dynamic and rule_set_name are written but not read back, so values sent for them have
// no effect.
void from_json(const nlohmann::ordered_json& j, ItemGroup& g) {
  g.ID = http::intField<int64_t>(j, "id");
  g.FoodBankID = http::intField<int64_t>(j, "fbID");
  g.Name = http::textField(j, "name", http::varchar(255));
  g.Description = http::textField(j, "description", http::kTextColumn);
  g.HasLimit = boolField(j, "has_limit");
  g.Limit = http::intField<int32_t>(j, "limit");
  g.Settings = http::intField<int32_t>(j, "settings");
  g.RuleSetID = optionalIntField<int64_t>(j, "rule_set_id");
}

// Groups nest items and items nest groups, so this and the group form above call each other. A
// change of keys or of their order must be repeated in writeItem, which has to give the same text.
void to_json(nlohmann::ordered_json& j, const Item& i) {
  j = nlohmann::ordered_json::object();
  j["id"] = i.ID;
  j["fbID"] = i.FbID;
  j["name"] = i.Name;
  j["point_value"] = i.PointValue;
  j["cur_inventory"] = i.CurrentInventory;
  j["capacity"] = i.Capacity;
  j["track_inventory"] = i.TrackInventory;
  // Null says that the barcodes were not loaded, an empty array that the item has none.
  j["barcodes"] = i.Barcodes ? nlohmann::ordered_json(*i.Barcodes) : nlohmann::ordered_json(nullptr);
  j["limit"] = i.Limit;
  j["has_limit"] = i.HasLimit;
  j["weight_KG"] = i.WeightKG;
  if (!i.InventoryLocations.empty()) {
    // The reference points into the ordered object, which keeps its keys in a vector; adding the
    // next key can move them, so it must not be used after this block.
    auto& lots = j["inventory_locations"] = nlohmann::ordered_json::array();
    for (const auto& l : i.InventoryLocations) lots.push_back(l);
  }
  if (!i.Groups.empty()) {
    auto& groups = j["groups"] = nlohmann::ordered_json::array();
    for (const auto& g : i.Groups) groups.push_back(g);
  }
  j["available_online"] = i.AvailableOnline;
  j["reorder_threshold"] = optionalInt(i.ReorderThreshold);
  j["default_pack_unit_id"] = optionalInt(i.DefaultPackUnitID);
  j["rule_set_id"] = optionalInt(i.RuleSetID);
  if (i.IsDynamic) j["is_dynamic"] = true;
  if (!i.RuleSetName.empty()) j["rule_set_name"] = i.RuleSetName;
}

namespace {

// The writers below give the bytes of the to_json forms above, key for key.
void writeLot(http::JSONWriter& w, const Inventory& l) {
  w.BeginObject();
  w.Field("id", l.ID);
  w.Field("location", l.Location);
  w.Field("expireUnix", l.ExpireUnix);
  w.Field("quantity", l.Quantity);
  if (l.Capacity) w.Field("capacity", *l.Capacity);
  w.Field("itemID", l.ItemID);
  w.Field("foodBankID", l.FoodBankID);
  w.Key("packUnitID").IntOrNull(l.PackUnitID);
  w.EndObject();
}

// Declared ahead because writeGroup and writeItem call each other.
void writeItem(http::JSONWriter& w, const Item& i);

void writeGroup(http::JSONWriter& w, const ItemGroup& g) {
  w.BeginObject();
  w.Field("id", g.ID);
  w.Field("fbID", g.FoodBankID);
  w.Field("name", g.Name);
  w.Field("description", g.Description);
  w.Field("has_limit", g.HasLimit);
  w.Field("limit", g.Limit);
  // The key is followed by exactly one value, the array or the null, so both branches must write
  // something.
  w.Key("items");
  if (g.Items) {
    w.BeginArray();
    for (const auto& i : *g.Items) writeItem(w, i);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Field("settings", g.Settings);
  w.Key("rule_set_id").IntOrNull(g.RuleSetID);
  if (g.IsDynamic) w.Field("is_dynamic", true);
  if (!g.RuleSetName.empty()) w.Field("rule_set_name", g.RuleSetName);
  w.EndObject();
}

// The conditions decide which keys appear and must match those of to_json: lots, groups,
// is_dynamic and rule_set_name only when set, barcodes in either case.
void writeItem(http::JSONWriter& w, const Item& i) {
  w.BeginObject();
  w.Field("id", i.ID);
  w.Field("fbID", i.FbID);
  w.Field("name", i.Name);
  w.Field("point_value", i.PointValue);
  w.Field("cur_inventory", i.CurrentInventory);
  w.Field("capacity", i.Capacity);
  w.Field("track_inventory", i.TrackInventory);
  w.Key("barcodes");
  if (i.Barcodes) {
    w.BeginArray();
    for (const auto& b : *i.Barcodes) w.String(b);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Field("limit", i.Limit);
  w.Field("has_limit", i.HasLimit);
  w.Field("weight_KG", i.WeightKG);
  if (!i.InventoryLocations.empty()) {
    w.Key("inventory_locations").BeginArray();
    for (const auto& l : i.InventoryLocations) writeLot(w, l);
    w.EndArray();
  }
  if (!i.Groups.empty()) {
    w.Key("groups").BeginArray();
    for (const auto& g : i.Groups) writeGroup(w, g);
    w.EndArray();
  }
  w.Field("available_online", i.AvailableOnline);
  w.Key("reorder_threshold").IntOrNull(i.ReorderThreshold);
  w.Key("default_pack_unit_id").IntOrNull(i.DefaultPackUnitID);
  w.Key("rule_set_id").IntOrNull(i.RuleSetID);
  if (i.IsDynamic) w.Field("is_dynamic", true);
  if (!i.RuleSetName.empty()) w.Field("rule_set_name", i.RuleSetName);
  w.EndObject();
}

}  // namespace

void writeItemJSON(http::JSONWriter& w, const Item& item) { writeItem(w, item); }

namespace {

// Numbers as written: -0.0 and 0.0 are equal but not written alike.
bool sameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Whether two items without lots and groups are written alike: every field writeItem writes.
bool writtenAlike(const Item& a, const Item& b) {
  // A field added to Item must be compared here when writeItem writes it.
  static_assert(sizeof(Item) == 280, "compare the new field of Item in writtenAlike");
  // Barcodes are compared in order, and an unset list differs from an empty one, because the text
  // differs too. Lots and groups are not compared: the caller must have ruled them out.
  return a.ID == b.ID && a.FbID == b.FbID && a.Name == b.Name && sameBits(a.PointValue, b.PointValue) &&
         a.CurrentInventory == b.CurrentInventory && a.Capacity == b.Capacity && a.TrackInventory == b.TrackInventory &&
         a.Barcodes == b.Barcodes && a.Limit == b.Limit && a.HasLimit == b.HasLimit &&
         sameBits(a.WeightKG, b.WeightKG) && a.AvailableOnline == b.AvailableOnline &&
         a.ReorderThreshold == b.ReorderThreshold && a.DefaultPackUnitID == b.DefaultPackUnitID &&
         a.RuleSetID == b.RuleSetID && a.IsDynamic == b.IsDynamic && a.RuleSetName == b.RuleSetName;
}

}  // namespace

// Keeps the text of a limited number of items, so an item repeated in an answer is copied instead
// of formatted again. The match is by content, not by id: an item that changed in between is
// formatted anew.
void ItemJSONTexts::write(http::JSONWriter& w, const Item& item) {
  // Lots and groups are long and rare in answers that repeat items: those are written each time.
  if (!item.InventoryLocations.empty() || !item.Groups.empty()) return writeItem(w, item);
  for (const auto& e : entries_) {
    if (writtenAlike(e.item, item)) {
      w.Raw(e.text);
      return;
    }
  }
  // The item is formatted into a string of its own, since the text has to be kept apart from the
  // rest of the answer.
  std::string text;
  http::JSONWriter own(text);
  writeItem(own, item);
  // Must come before the text is moved into the entries below.
  w.Raw(text);
  if (entries_.size() < kKept) {
    entries_.push_back({item, std::move(text)});
    return;
  }
  // Once full, the slots are overwritten in turn, so the entry stored longest ago goes first. With
  // room for 3 the order would be 0, 1, 2, 0.
  entries_[replace_] = {item, std::move(text)};
  replace_ = (replace_ + 1) % kKept;
}

std::string itemsJSONText(const std::vector<Item>& items) {
  std::string out;
  // Only an estimate to spare reallocations; a longer text still fits, as the string grows.
  out.reserve(64 + items.size() * 768);
  http::JSONWriter w(out);
  w.BeginArray();
  for (const auto& i : items) writeItem(w, i);
  w.EndArray();
  return out;
}

// The keys come out in the byte order of the map, and an item that appears under several codes is
// written in full for each of them.
std::string barcodeMapJSONText(const std::map<std::string, Item>& byCode) {
  std::string out;
  out.reserve(64 + byCode.size() * 512);
  http::JSONWriter w(out);
  w.BeginObject();
  for (const auto& [code, item] : byCode) {
    w.Key(code);
    writeItem(w, item);
  }
  w.EndObject();
  return out;
}

// Groups, is_dynamic and rule_set_name are not read. An absent limit or lot list is no error here.
void from_json(const nlohmann::ordered_json& j, Item& i) {
  i.ID = http::intField<int64_t>(j, "id");
  i.FbID = http::intField<int64_t>(j, "fbID");
  i.Name = http::textField(j, "name", http::varchar(255));
  i.PointValue = http::floatField(j, "point_value");
  i.CurrentInventory = http::intField<int64_t>(j, "cur_inventory");
  i.Capacity = http::intField<int64_t>(j, "capacity");
  i.TrackInventory = boolField(j, "track_inventory");
  // An absent or null list leaves the barcodes unset, which differs from an empty list in this
  // object, though updateBarcodes later treats both as no barcodes.
  if (auto it = j.find("barcodes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) http::refuseField("barcodes", "must be a list");
    std::vector<std::string> codes;
    for (const auto& b : *it) codes.push_back(http::textValue(b, "barcodes", http::varchar(255)));
    i.Barcodes = std::move(codes);
  }
  i.Limit = http::intField<int32_t>(j, "limit");
  i.HasLimit = boolField(j, "has_limit");
  i.WeightKG = http::floatField(j, "weight_KG");
  // Lots are read through from_json of Inventory. An absent or null list and an empty one give the
  // same result, no lots.
  if (auto it = j.find("inventory_locations"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) http::refuseField("inventory_locations", "must be a list");
    for (const auto& l : *it) i.InventoryLocations.push_back(l.get<Inventory>());
  }
  i.AvailableOnline = boolField(j, "available_online");
  i.ReorderThreshold = optionalIntField<int32_t>(j, "reorder_threshold");
  i.DefaultPackUnitID = optionalIntField<int64_t>(j, "default_pack_unit_id");
  i.RuleSetID = optionalIntField<int64_t>(j, "rule_set_id");
}

// A field that was not sent and one sent as null are both written as null; the difference exists
// only on reading.
void to_json(nlohmann::ordered_json& j, const optionalWeightUnit& u) {
  j = u.Present && u.Value ? nlohmann::ordered_json(*u.Value) : nlohmann::ordered_json(nullptr);
}
// The same form for the unordered JSON type, which is a type of its own and does not use the
// overload above.
void to_json(nlohmann::json& j, const optionalWeightUnit& u) {
  j = u.Present && u.Value ? nlohmann::json(*u.Value) : nlohmann::json(nullptr);
}

// Called for a key that exists, so Present records that the field was sent. Null then means "sent,
// without a unit", and a missing key leaves Present as it was.
void from_json(const nlohmann::ordered_json& j, optionalWeightUnit& u) {
  u.Present = true;
  u.Value.reset();
  if (j.is_null()) return;
  if (!j.is_string()) http::refuseField("weightUnit", "weightUnit must be a string or null");
  auto unit = donations::ParseWeightUnit(j.get_ref<const std::string&>());
  if (!unit) {
    http::refuseField("weightUnit",
                      fmt::format("weightUnit must be {} or {}", donations::kWeightUnitKG, donations::kWeightUnitLBS));
  }
  u.Value = *unit;
}

// ---- Loaders ------------------------------------------------------------------------------------

namespace {

// The order of the columns is the order in which scanItem reads them, so both must change
// together. The LEFT JOIN keeps items without a limit row and gives NULL for their limit. The text
// ends in a blank so that a WHERE or JOIN can be appended.
constexpr std::string_view kItemColumns =
    "SELECT i.id, i.fbID, i.name, i.pointValue, i.currentInventory, i.autoTrackInventory, s.MaxPerMonth, "
    "s.rule_set_id, i.weightKG, i.capacity, i.availableOnline, i.reorder_threshold, i.default_pack_unit_id "
    "FROM items i LEFT JOIN SpecialItems s ON s.itemID = i.id ";

// Needs item.RuleSetID to be read already. No row means no limit. A row of 0 without a rule set
// hides the limit unless includeDisabled is set, whereas a row of 0 with a rule set remains a
// limit, because the rule set applies.
void applyLimit(Item& item, const std::optional<int64_t>& maxPerMonth, bool includeDisabled) {
  item.HasLimit = maxPerMonth.has_value();
  item.Limit = maxPerMonth.value_or(0);
  // A limit switched off keeps its row as 0 without a rule set.
  if (!includeDisabled && item.HasLimit && item.Limit == 0 && !item.RuleSetID) item.HasLimit = false;
}

// Works for a row of a list as well as for a single-row query. In the second case a missing row
// appears as a scan error, which callers can compare with database::ErrNoRows.
base::Result<Item> scanItem(database::rowScanner& row, bool includeDisabled) {
  Item i;
  std::optional<int64_t> maxPerMonth;
  if (auto st = row.Scan(i.ID, i.FbID, i.Name, i.PointValue, i.CurrentInventory, i.TrackInventory, maxPerMonth,
                         i.RuleSetID, i.WeightKG, i.Capacity, i.AvailableOnline, i.ReorderThreshold,
                         i.DefaultPackUnitID);
      !st) {
    return base::Fail(st.error());
  }
  applyLimit(i, maxPerMonth, includeDisabled);
  return i;
}

// Runs a statement that starts with kItemColumns and collects its items. One unreadable row fails
// the whole list. Barcodes, lots and groups stay unset.
base::Result<std::vector<Item>> queryItems(database::querier& q, std::string_view sql, const database::Args& args,
                                           bool includeDisabled) {
  auto rows = q.Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<Item> out;
  while (rows->Next()) {
    auto i = scanItem(*rows, includeDisabled);
    if (!i) return base::Fail(i.error());
    out.push_back(std::move(*i));
  }
  return out;
}

// Shared by the loaders below. Code that must see its own uncommitted writes takes a transaction
// instead.
base::Result<database::DB*> readPool() { return database::GetDB(/*readOnly=*/true); }

}  // namespace

const std::string kLoadItemsForFB = std::string(kItemColumns) + "WHERE i.fbID = ? AND i.deletedAt = 0";

// The flag decides whether a switched-off limit still shows as HasLimit. Barcodes are not loaded;
// batchLoadItemBarcodes adds them.
base::Result<std::vector<Item>> loadAllItemsForFoodbank_DB(int64_t fbID, bool includeDissabledSpecialItems) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  return queryItems(**db, kLoadItemsForFB, database::makeArgs(fbID), includeDissabledSpecialItems);
}

// Switched-off limits are shown as no limit here, and barcodes are not loaded.
base::Result<std::map<int64_t, Item>> loadItemMapForFB(int64_t fbID) {
  auto items = loadAllItemsForFoodbank_DB(fbID, false);
  if (!items) return base::Fail(items.error());
  std::map<int64_t, Item> out;
  for (auto& i : *items) out.emplace(i.ID, std::move(i));
  return out;
}

// Ids that are deleted or belong to another food bank are simply missing from the result, and the
// order is not that of the request. A caller that needs every id must compare the two.
base::Result<std::vector<Item>> getItemsByIDs_DB(int64_t fbID, const std::vector<int64_t>& itemIDs) {
  std::vector<Item> out;
  // Without ids the IN list would be empty and the SQL invalid; the empty result is returned
  // without a query.
  if (itemIDs.empty()) return out;
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  // A long id list is split over several statements, and their results are joined. In each
  // statement the food bank comes first, then the ids of the chunk.
  for (const auto& chunk : idChunks(itemIDs)) {
    const std::string sql = std::string(kItemColumns) + "WHERE i.fbID = ? AND i.deletedAt = 0 AND i.id IN (" +
                            placeholders(chunk.size()) + ")";
    database::Args args = database::makeArgs(fbID);
    for (int64_t id : chunk) args.emplace_back(id);
    auto part = queryItems(**db, sql, args, true);
    if (!part) return base::Fail(part.error());
    std::move(part->begin(), part->end(), std::back_inserter(out));
  }
  return out;
}

base::Result<std::vector<Item>> getItemsForGroups_DB(int64_t fbID, const std::vector<int64_t>& groupIDs) {
  std::vector<Item> out;
  if (groupIDs.empty()) return out;
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  // Within one statement the subquery yields an item once, however many of the groups contain it.
  // An item whose groups fall into different chunks would come back twice, which this set
  // prevents.
  std::set<int64_t> seen;
  for (const auto& chunk : idChunks(groupIDs)) {
    const std::string sql = std::string(kItemColumns) +
                            "WHERE i.fbID = ? AND i.deletedAt = 0 AND i.id IN (SELECT j.itemID FROM "
                            "item_itemGroups_JoinTable j WHERE j.itemGroupID IN (" +
                            placeholders(chunk.size()) + "))";
    database::Args args = database::makeArgs(fbID);
    for (int64_t id : chunk) args.emplace_back(id);
    auto part = queryItems(**db, sql, args, true);
    if (!part) return base::Fail(part.error());
    for (auto& i : *part) {
      if (seen.insert(i.ID).second) out.push_back(std::move(i));
    }
  }
  return out;
}

// Has no condition on deletedAt, so records that still refer to a deleted item can be resolved.
const std::string kItemByID = std::string(kItemColumns) + "WHERE i.id = ?";

// Uses two reads, the row and then its barcodes. An unknown id is a failure here, unlike in
// getItemByBarcode_DB, where it is an empty result.
base::Result<Item> getItemByID(int64_t itemID, bool includeDisabledLimit) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(kItemByID, itemID);
  auto item = scanItem(row, includeDisabledLimit);
  if (!item) return base::Fail(item.error());
  if (auto st = item->loadBarcodes(); !st) return base::Fail(st.error());
  return item;
}

// The cart scan's item lookup (declared with the bundle lookup): the statement that finds the live
// item reads its row, so the row is read once. The barcode matches exactly.
const std::string kLiveItemByBarcode =
    std::string(kItemColumns) + "JOIN item_barcodes b ON b.item_id = i.id WHERE " +
    database::exactEquals("b.barcode") + " AND i.fbID = ? AND i.deletedAt = 0 LIMIT 1";

base::Result<std::optional<Item>> getItemByBarcode_DB(const std::string& barcode, int64_t fbID) {
  // At the checkout counter for every scanned code: the read pool.
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  // The comparison built by exactEquals takes its value from exactArg; the two belong together.
  auto row = (*db)->QueryRow(kLiveItemByBarcode, database::exactArg(barcode), fbID);
  auto item = scanItem(row, /*includeDisabled=*/false);
  if (!item) {
    // An unknown barcode is a normal outcome of a scan and gives success with an empty result;
    // other errors are passed on.
    if (item.error() == database::ErrNoRows) return std::optional<Item>{};
    return base::Fail(item.error());
  }
  if (auto st = item->loadBarcodes(); !st) return base::Fail(st.error());
  return std::optional<Item>(std::move(*item));
}

// Looks items up by id alone, deleted ones included, and adds their barcodes. Unknown ids have no
// entry in the map.
base::Result<std::map<int64_t, Item>> getItemsByIDWithBarcodes(const std::vector<int64_t>& itemIDs,
                                                               bool includeDisabledLimit) {
  std::map<int64_t, Item> out;
  if (itemIDs.empty()) return out;
  std::vector<int64_t> ids = itemIDs;
  // std::unique removes only neighbouring duplicates, so the ids are sorted first. Distinct ids
  // also keep an item from being loaded in two chunks.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  std::vector<Item> items;
  for (const auto& chunk : idChunks(ids)) {
    const std::string sql = std::string(kItemColumns) + "WHERE i.id IN (" + placeholders(chunk.size()) + ")";
    database::Args args(chunk.begin(), chunk.end());
    auto part = queryItems(**db, sql, args, includeDisabledLimit);
    if (!part) return base::Fail(part.error());
    std::move(part->begin(), part->end(), std::back_inserter(items));
  }
  // Done while the items still lie in one vector, for one statement per chunk instead of one per
  // item; they move into the map afterwards.
  if (auto st = batchLoadItemBarcodes(items); !st) return base::Fail(st.error());
  for (auto& i : items) out.emplace(i.ID, std::move(i));
  return out;
}

// Reads 11 columns where scanItem expects 13: the reorder threshold and the default pack unit are
// not selected and stay unset in these items. That is why the rows are scanned separately below.
constexpr std::string_view kItemsForGroup =
    "SELECT i.id, i.fbID, i.name, i.pointValue, i.currentInventory, i.autoTrackInventory, s.MaxPerMonth, "
    "s.rule_set_id, i.weightKG, i.capacity, i.availableOnline FROM item_itemGroups_JoinTable j "
    "JOIN items i ON i.id = j.itemID LEFT JOIN SpecialItems s ON s.itemID = i.id WHERE j.itemGroupID = ?";

base::Result<std::vector<Item>> getItemsForGroup_DB(int64_t groupID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kItemsForGroup, groupID);
  if (!rows) return base::Fail(rows.error());
  std::vector<Item> out;
  while (rows->Next()) {
    Item i;
    std::optional<int64_t> maxPerMonth;
    if (auto st = rows->Scan(i.ID, i.FbID, i.Name, i.PointValue, i.CurrentInventory, i.TrackInventory, maxPerMonth,
                             i.RuleSetID, i.WeightKG, i.Capacity, i.AvailableOnline);
        !st) {
      return base::Fail(st.error());
    }
    // Switched-off limits are kept, so a row of 0 still shows as HasLimit.
    applyLimit(i, maxPerMonth, true);
    out.push_back(std::move(i));
  }
  return out;
}

constexpr std::string_view kItemBelongsToFB = "SELECT COUNT(*) FROM items WHERE id = ? AND fbID = ?";

// Tests ownership only: a deleted item of the food bank still gives true. An unknown id gives
// false, not an error.
base::Result<bool> verifyItemBelongsToFB_DB(int64_t itemID, int64_t fbID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kItemBelongsToFB, itemID, fbID).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

// The database adds the change itself, so two concurrent changes of -2 and -3 come to -5, where
// writing back a total computed beforehand could lose one of them.
constexpr std::string_view kChangeItemInventory =
    "UPDATE items SET currentInventory = currentInventory + ? WHERE id = ?";

// Takes a transaction by reference, so the caller can tie the change to its log line, as
// ModifyInventory does. The total is not checked and may go below zero, and an id without a row is
// not reported.
base::Status changeItemInventory_DB(int64_t itemID, int64_t delta, database::Tx& tx) {
  if (auto r = tx.Exec(kChangeItemInventory, delta, itemID); !r) return base::Fail(r.error());
  return {};
}

// Replaces the list only after a successful read; on failure the earlier groups stay.
base::Status Item::LoadGroups() {
  auto groups = getGroupsForItem_DB(ID);
  if (!groups) return base::Fail(groups.error());
  Groups = std::move(*groups);
  return {};
}

// Turns the unset list into a loaded one, so a group without items is written as an empty array
// instead of null. On failure the list is left as it was.
base::Status ItemGroup::LoadItems() {
  auto items = getItemsForGroup_DB(ID);
  if (!items) return base::Fail(items.error());
  Items = std::move(*items);
  return {};
}

// ---- Barcodes -----------------------------------------------------------------------------------

namespace {

// One row of item_barcodes. The barcode reads ask for no order: sorting a few rows here costs less
// than the sort (and, for an id list, the temporary table) the database would run for each read.
struct barcodeRow {
  int64_t itemID = 0;
  // Stands for the order of insertion, by which the codes of an item are sorted.
  int64_t id = 0;
  std::string code;
};

// The rows in item and insertion order.
void sortBarcodeRows(std::vector<barcodeRow>& rows) {
  // The pair compares the item first and the row id second.
  std::ranges::sort(rows, {}, [](const barcodeRow& r) { return std::pair(r.itemID, r.id); });
}

}  // namespace

// The id is selected only to restore the order of insertion after reading.
constexpr std::string_view kBarcodesOfItem = "SELECT id, barcode FROM item_barcodes WHERE item_id = ?";

// Reads the stored codes and ignores the Barcodes member, which may hold edits not yet saved.
base::Result<std::vector<std::string>> Item::getBarcodes() const {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kBarcodesOfItem, ID);
  if (!rows) return base::Fail(rows.error());
  std::vector<barcodeRow> read;
  while (rows->Next()) {
    // The query covers one item, so the item id is filled in here and not selected.
    barcodeRow r{.itemID = ID};
    if (auto st = rows->Scan(r.id, r.code); !st) return base::Fail(st.error());
    read.push_back(std::move(r));
  }
  sortBarcodeRows(read);
  std::vector<std::string> out;
  out.reserve(read.size());
  for (auto& r : read) out.push_back(std::move(r.code));
  return out;
}

// Overwrites the member, including unsaved edits, but only if the read succeeded. Afterwards the
// list is set, even when the item has no barcode.
base::Status Item::loadBarcodes() {
  auto codes = getBarcodes();
  if (!codes) return base::Fail(codes.error());
  Barcodes = std::move(*codes);
  return {};
}

namespace {

// Every (item id, barcode) of the items, in chunks of one statement each, in item and insertion order.
template <class F>
base::Status eachItemBarcode(const std::vector<int64_t>& ids, F&& each) {
  // The ids should be distinct: one that falls into two chunks would have its barcodes reported
  // twice. The order holds within a chunk, and chunks follow each other in the order of the ids
  // given.
  if (ids.empty()) return {};
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  for (const auto& chunk : idChunks(ids)) {
    const std::string sql =
        "SELECT item_id, id, barcode FROM item_barcodes WHERE item_id IN (" + placeholders(chunk.size()) + ")";
    database::Args args(chunk.begin(), chunk.end());
    auto rows = (*db)->Query(sql, args);
    if (!rows) return base::Fail(rows.error());
    // A chunk is read completely and sorted before the first code is handed on, as the database
    // returns the rows in no fixed order.
    std::vector<barcodeRow> read;
    while (rows->Next()) {
      barcodeRow r;
      if (auto st = rows->Scan(r.itemID, r.id, r.code); !st) return base::Fail(st.error());
      read.push_back(std::move(r));
    }
    sortBarcodeRows(read);
    // The callback receives the string by move and may keep it.
    for (auto& r : read) each(r.itemID, std::move(r.code));
  }
  return {};
}

}  // namespace

// Runs one query per item, in contrast to batchLoadItemBarcodes. If one fails, the items before it
// keep their loaded barcodes and the rest are untouched.
base::Status loadBarcodesItemByItem(std::vector<Item>& items) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  // Stays in scope until the function ends, so it covers each of the reads in the loop.
  auto pin = (*db)->PinConnection();
  for (auto& i : items) {
    if (auto st = i.loadBarcodes(); !st) return st;
  }
  return {};
}

// Loads the barcodes of all items with one statement per chunk. The map holds pointers into the
// caller's vector, which must not change size until the function returns.
base::Status batchLoadItemBarcodes(std::vector<Item>& items) {
  std::map<int64_t, std::vector<Item*>> byID;
  std::vector<int64_t> ids;
  for (auto& i : items) {
    // Set before the read, because items without barcodes get no callback and would otherwise look
    // as if they had not been loaded.
    i.Barcodes = std::vector<std::string>{};
    // An id is queried once, at its first appearance, while the map collects each copy of the
    // item, so that duplicates in the list all receive the codes.
    if (byID[i.ID].empty()) ids.push_back(i.ID);
    byID[i.ID].push_back(&i);
  }
  return eachItemBarcode(ids, [&](int64_t itemID, std::string code) {
    // The code is copied rather than moved, since several copies of the item may need it.
    for (Item* i : byID[itemID]) i->Barcodes->push_back(code);
  });
}

// Maps each stored barcode to a copy of its item. The copies carry the Barcodes member as the
// caller passed it; the codes read here become keys only. With a repeated id the first item of the
// list is used.
base::Result<std::map<std::string, Item>> getBarcodeMapForFB(const std::vector<Item>& items) {
  std::map<std::string, Item> out;
  std::map<int64_t, const Item*> byID;
  std::vector<int64_t> ids;
  for (const auto& i : items) {
    if (byID.emplace(i.ID, &i).second) ids.push_back(i.ID);
  }
  auto st = eachItemBarcode(ids, [&](int64_t itemID, std::string code) {
    // The highest item id wins a shared barcode.
    auto it = out.find(code);
    // If items 12 and 40 share a code, the entry ends as 40, in whichever order the rows arrive.
    if (it == out.end() || it->second.ID < itemID) out.insert_or_assign(std::move(code), *byID[itemID]);
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Drops codes made up of blanks alone. The others are kept as entered, with any blanks around
// them, and an unset list stays unset.
void Item::cleanNewBarcodes() {
  if (!Barcodes) return;
  std::erase_if(*Barcodes, [](const std::string& b) { return core::trimSpace(b).empty(); });
}

constexpr std::string_view kBarcodesOfItemTx = "SELECT barcode FROM item_barcodes WHERE item_id = ?";
constexpr std::string_view kAddBarcode = "INSERT INTO item_barcodes (item_id, barcode) VALUES (?, ?)";
// All rows of the item with exactly that barcode.
const std::string kRemoveBarcode =
    "DELETE FROM item_barcodes WHERE item_id = ? AND " + database::exactEquals("barcode");

// Inserts without looking for an existing row; updateBarcodes checks that beforehand.
base::Status Item::addBarcode(const std::string& barcode, database::Tx& tx) const {
  if (auto r = tx.Exec(kAddBarcode, ID, barcode); !r) return base::Fail(r.error());
  return {};
}

// Compares exactly, as a plain comparison would also remove a code that differs only in trailing
// blanks. Removing a code that is not stored is no error.
base::Status Item::removeBarcode(const std::string& barcode, database::Tx& tx) const {
  if (auto r = tx.Exec(kRemoveBarcode, ID, database::exactArg(barcode)); !r) return base::Fail(r.error());
  return {};
}

// Brings the stored codes in line with the member by their difference. With A and B stored and B
// and C wanted, C is added and A removed, while B keeps its row and therefore its place in the
// insertion order.
base::Status Item::updateBarcodes(database::Tx& tx) {
  cleanNewBarcodes();
  // Read through the transaction and not the read pool, so the comparison sees what this save has
  // already written, such as an item inserted a moment ago.
  auto rows = tx.Query(kBarcodesOfItemTx, ID);
  if (!rows) return base::Fail(rows.error());
  std::set<std::string> current;
  while (rows->Next()) {
    std::string b;
    if (auto st = rows->Scan(b); !st) return base::Fail(st.error());
    current.insert(std::move(b));
  }
  // An unset list counts as empty: saving an item whose barcodes were never loaded or sent removes
  // all stored ones.
  const std::vector<std::string> wanted = Barcodes.value_or(std::vector<std::string>{});
  const std::set<std::string> wantedSet(wanted.begin(), wanted.end());
  // A failed write fails the save: an item never reports success without its barcodes.
  for (const auto& b : wanted) {
    if (current.contains(b)) continue;
    if (auto st = addBarcode(b, tx); !st) return st;
  }
  for (const auto& b : current) {
    // The set gives the same exact comparison as the loop above, so a code that differs in case or
    // blanks is treated as another code.
    if (wantedSet.contains(b)) continue;
    if (auto st = removeBarcode(b, tx); !st) return st;
  }
  return {};
}

// ---- Item groups --------------------------------------------------------------------------------

namespace {

// The column order is the one scanGroup reads; getGroupsForItemsInFB_DB repeats it after the item
// id.
constexpr std::string_view kGroupColumns =
    "SELECT g.id, g.fbID, g.Name, g.Description, g.hasLimit, g.groupLimit, g.settings, g.rule_set_id "
    "FROM itemGroups g ";

base::Result<ItemGroup> scanGroup(database::rowScanner& row) {
  ItemGroup g;
  // The column may be NULL, which a plain string could not tell apart; it becomes an empty
  // description below.
  std::optional<std::string> description;
  if (auto st = row.Scan(g.ID, g.FoodBankID, g.Name, description, g.HasLimit, g.Limit, g.Settings, g.RuleSetID); !st) {
    return base::Fail(st.error());
  }
  g.Description = description.value_or("");
  return g;
}

// For statements with a single id as their argument, either the food bank or the item. The items
// of the groups are not loaded.
base::Result<std::vector<ItemGroup>> queryGroups(std::string_view sql, int64_t arg) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, arg);
  if (!rows) return base::Fail(rows.error());
  std::vector<ItemGroup> out;
  while (rows->Next()) {
    auto g = scanGroup(*rows);
    if (!g) return base::Fail(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

}  // namespace

const std::string kGroupsForFB = std::string(kGroupColumns) + "WHERE g.fbID = ? ORDER BY g.id";
const std::string kGroupByID = std::string(kGroupColumns) + "WHERE g.id = ?";
const std::string kGroupsForItem =
    std::string(kGroupColumns) + "JOIN item_itemGroups_JoinTable j ON j.itemGroupID = g.id WHERE j.itemID = ? ORDER BY g.id";

base::Result<std::vector<ItemGroup>> getItemGroupsForFB_DB(int64_t fbID) { return queryGroups(kGroupsForFB, fbID); }

// An unknown id appears as the error of the scan, not as an empty group.
base::Result<ItemGroup> getItemGroup_DB(int64_t groupID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(kGroupByID, groupID);
  return scanGroup(row);
}

base::Result<std::vector<ItemGroup>> getGroupsForItem_DB(int64_t itemID) { return queryGroups(kGroupsForItem, itemID); }

// Fetches the memberships of all items of a food bank at once, which spares a query per item. The
// item id comes first, ahead of the group columns.
const std::string kGroupsForItemsInFB =
    "SELECT j.itemID, g.id, g.fbID, g.Name, g.Description, g.hasLimit, g.groupLimit, g.settings, g.rule_set_id "
    "FROM item_itemGroups_JoinTable j JOIN items i ON i.id = j.itemID JOIN itemGroups g ON g.id = j.itemGroupID "
    "WHERE i.fbID = ?";

// Items without a group have no entry, so callers must look an id up and not expect each item to
// be there.
base::Result<std::map<int64_t, std::vector<ItemGroup>>> getGroupsForItemsInFB_DB(int64_t fbID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kGroupsForItemsInFB, fbID);
  if (!rows) return base::Fail(rows.error());
  std::map<int64_t, std::vector<ItemGroup>> out;
  while (rows->Next()) {
    int64_t itemID = 0;
    ItemGroup g;
    std::optional<std::string> description;
    if (auto st =
            rows->Scan(itemID, g.ID, g.FoodBankID, g.Name, description, g.HasLimit, g.Limit, g.Settings, g.RuleSetID);
        !st) {
      return base::Fail(st.error());
    }
    g.Description = description.value_or("");
    out[itemID].push_back(std::move(g));
  }
  // Each item's groups in id order; sorted here rather than by the database (see barcodeRow).
  for (auto& [itemID, groups] : out) std::ranges::stable_sort(groups, {}, &ItemGroup::ID);
  return out;
}

constexpr std::string_view kCreateGroup =
    "INSERT INTO itemGroups (fbID, Name, Description, hasLimit, groupLimit, settings, rule_set_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

// Joins the caller's transaction when one is given and runs its own when tx is null, like the
// writers below. The new id is stored in the caller's group.
base::Status createItemGroup_DB(ItemGroup& g, database::Tx* tx) {
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    auto r = t.Exec(kCreateGroup, g.FoodBankID, g.Name, g.Description, g.HasLimit, g.Limit, g.Settings, g.RuleSetID);
    if (!r) return base::Fail(r.error());
    g.ID = r->lastInsertId;
    return {};
  });
}

// The food bank is part of the condition and not of the changed columns: a group cannot be moved
// to another food bank, and one that belongs elsewhere is left alone.
constexpr std::string_view kUpdateGroup =
    "UPDATE itemGroups SET Name = ?, Description = ?, hasLimit = ?, groupLimit = ?, settings = ?, rule_set_id = ? "
    "WHERE id = ? AND fbID = ?";

// An update that matches no group is still a success, so a wrong id or food bank is not reported
// here.
base::Status updateItemGroup_DB(const ItemGroup& g, database::Tx* tx) {
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    auto r = t.Exec(kUpdateGroup, g.Name, g.Description, g.HasLimit, g.Limit, g.Settings, g.RuleSetID, g.ID,
                    g.FoodBankID);
    if (!r) return base::Fail(r.error());
    return {};
  });
}

// The membership key keeps one row per pair; adding it again changes nothing.
constexpr std::string_view kAddItemToGroup =
    "INSERT INTO item_itemGroups_JoinTable (itemID, itemGroupID) VALUES (?, ?) "
    "ON DUPLICATE KEY UPDATE itemGroupID = itemGroupID";
constexpr std::string_view kRemoveItemFromGroup =
    "DELETE FROM item_itemGroups_JoinTable WHERE itemID = ? AND itemGroupID = ?";

base::Status addItemToGroup_DB(int64_t itemID, int64_t groupID, database::Tx* tx) {
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    if (auto r = t.Exec(kAddItemToGroup, itemID, groupID); !r) return base::Fail(r.error());
    return {};
  });
}

// Removing an item that is not in the group succeeds without a change, so the call can be
// repeated.
base::Status removeItemFromGroup_DB(int64_t itemID, int64_t groupID, database::Tx* tx) {
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    if (auto r = t.Exec(kRemoveItemFromGroup, itemID, groupID); !r) return base::Fail(r.error());
    return {};
  });
}

constexpr std::string_view kRuleSetOfFB = "SELECT COUNT(*) FROM limit_rule_sets WHERE id = ? AND fbID = ?";

// Having no rule set is valid and needs no query. An unknown id and a set of another food bank
// give the same error, ErrInvalidRuleSet, while a failed read keeps its own error.
base::Status checkRuleSetBelongsToFB_DB(std::optional<int64_t> ruleSetID, int64_t fbID) {
  if (!ruleSetID) return {};
  // The main pool: a set created a moment ago must be found.
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kRuleSetOfFB, *ruleSetID, fbID).Scan(n); !st) return base::Fail(st.error());
  if (n == 0) return base::Fail(ErrInvalidRuleSet);
  return {};
}

}  // namespace inventory
