// The direct reader of stored cart values against the JSON tree decoder: every value it reads gives
// the tree's record, and every value the tree refuses or reads by rules of its own, it declines.
// And the direct writer of a cart against the dump of its tree.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/rfc3339.h"
#include "carts/cart.h"
#include "carts/cart_text.h"
#include "families/family.h"
#include "http/json_text.h"
#include "inventory/items_json.h"

namespace {

using json = nlohmann::ordered_json;

// The tree decoder as the store used it alone: the record's JSON form, or nullopt when refused.
std::optional<std::string> treeDecode(const std::string& text) {
  // The parse, the conversion into a cart and the dump all sit in one try, so a syntax error, a
  // wrong type and a value over a limit all end as nullopt. The callers learn that the tree
  // refused a text, not why.
  try {
    carts::Cart c = json::parse(text).get<carts::Cart>();
    // The cart is encoded again so that two decoded records can be compared as strings. A field
    // that the encoder leaves out therefore takes no part in the comparison.
    return json(c).dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The direct reader's answer in the same form as treeDecode: it goes back through the same
// encoder, so a difference between the two strings comes from the reading and not from the
// writing.
std::optional<std::string> directDecode(const std::string& text) {
  carts::Cart c;
  // A false return means the reader declined, and whatever it had put into the cart by then is
  // dropped with the local variable. The result alone does not tell a text it leaves to the tree
  // from a broken one.
  if (!carts::readStoredCartText(text, c)) return std::nullopt;
  return json(c).dump();
}

// A value as this server writes it for an online order with a member and its household loaded.
const std::string kStored = R"({"cartGUID":"1bb784c9-9908-453d-b129-b317e0c64254","memberID":12,"member":{"id":12,"firstname":"Ada","familyID":12,"emailAlerts":false,"email":"","Family":{"id":12,"points":1000000000.0,"point_quota":80.0,"fbID":4242,"lastName":"Bench","family_size":0,"other_info":"","members":[{"id":12,"firstname":"Ada","familyID":12,"emailAlerts":false,"email":""}],"last_refresh":1797505732,"last_reset_period":20261201,"refresh_day":1,"online_orders_enabled":true,"fulfillment_mode":"pickup_only","pickup_appointment_mode":"inherit","delivery_appointment_mode":"inherit"}},"items":[{"itemID":1,"item":{"id":1,"fbID":4242,"name":"Item 1","point_value":1.0,"cur_inventory":0,"capacity":0,"track_inventory":false,"barcodes":null,"limit":0,"has_limit":false,"weight_KG":0.0,"available_online":true,"reorder_threshold":null,"default_pack_unit_id":null,"rule_set_id":null},"qty":2,"point_history_id":0}],"bags":0,"SpecialItemHistory":[],"created":"2026-12-17T11:08:53.615397918Z","firstItemAddedAt":"2026-12-17T11:08:53.617842276Z","onlineOrder":true,"status":1,"lastUpdated":"2026-12-17T11:08:53.619091421Z","itemGroups":[],"appointmentID":12,"appointmentDayCode":"B12","fulfillment":"pickup"})";

// kStored with `from` replaced by `to` (once; `from` must occur).
std::string stored(const std::string& from, const std::string& to) {
  // Works on a copy, so each case starts from the untouched stored value.
  std::string s = kStored;
  // Only the first match is replaced. "firstname":"Ada" occurs twice in kStored, on the member and
  // again in its household's member list, and the edit reaches the outer member only. A pattern
  // for the inner one has to include text around it, such as "members":[{"id":12,.
  const auto at = s.find(from);
  // This failure does not stop the test: the unchanged value is returned and the case runs with
  // it. The case list is built before the loop sets its trace, so the message itself has to name
  // the text that was not found.
  if (at == std::string::npos) ADD_FAILURE() << "not in the stored value: " << from;
  else s.replace(at, from.size(), to);
  return s;
}

// The argument is the inside of a JSON object without its braces, for example "id":null. It is
// pasted in unchecked, so a case can also pass malformed fields. The line's itemID of 7 stays
// fixed whatever id the item gets.
std::string withItem(const std::string& fields) {
  return R"({"items":[{"itemID":7,"item":{)" + fields + R"(},"qty":1}]})";
}
// Same form of argument as withItem, placed where a household is stored: under the member, not at
// the top level of the cart.
std::string withFamily(const std::string& fields) {
  return R"({"member":{"id":1,"Family":{)" + fields + R"(}}})";
}

// The expected pair of answers. Direct: both decoders read the text and agree. TreeOnly: the tree
// reads it and the direct reader declines. Refused: neither reads it. The fourth pair, a direct
// reader accepting what the tree refuses, has no value here because it fails under all three.
enum class Want { Direct, TreeOnly, Refused };

// One row of the table. The name serves only as the trace in failure messages; the text goes to
// both decoders unchanged.
struct Case {
  const char* name;
  std::string text;
  Want want;
};

TEST(StoredCartText, ReadsWhatTheTreeReadsAndDeclinesTheRest) {
  // One character more than the 255 that the name limit allows, for the case that must be refused.
  const std::string longName(256, 'n');
  std::string wideName;
  // Each round appends one é, which is two bytes in UTF-8. The result is 255 characters but 510
  // bytes, so a reader that measured the limit in bytes would wrongly decline it.
  for (int i = 0; i < 255; ++i) wideName += "\xC3\xA9";
  // Many rows come in pairs on either side of a boundary. 999999999999999999 has 18 digits, and
  // any integer that long fits into int64, so it is read directly. 9223372036854775807 fits too
  // but has 19 digits and is left to the tree. One more, 9223372036854775808, no longer fits and
  // both refuse it. When a rule of the direct reader changes, move the rows on both sides of its
  // boundary.
  const std::vector<Case> cases = {
      {"empty object", "{}", Want::Direct},
      {"stored online order", kStored, Want::Direct},
      {"whitespace around", " \n\t{ \"memberID\" : 3 , \"bags\":1 }\r\n", Want::Direct},
      {"escapes", stored(R"("firstname":"Ada")", R"("firstname":"A\"d\\a\/\n\t\b\f\r")"), Want::Direct},
      {"raw UTF-8", stored(R"("lastName":"Bench")", "\"lastName\":\"Zo\xC3\xAB \xE2\x82\xAC\""), Want::Direct},
      {"unicode escape", stored(R"("fulfillment":"pickup")", R"("fulfillment":"pick\u0075p")"), Want::TreeOnly},
      {"broken UTF-8", stored(R"("lastName":"Bench")", "\"lastName\":\"B\xC3(\""), Want::Refused},
      {"raw control character", stored(R"("lastName":"Bench")", "\"lastName\":\"B\x01\""), Want::Refused},
      {"nulls everywhere",
       R"({"cartGUID":null,"memberID":null,"member":null,"items":null,"bags":null,"SpecialItemHistory":null,)"
       R"("volunteerID":null,"submitted":null,"created":null,"firstItemAddedAt":null,"onlineOrder":null,)"
       R"("status":null,"lastUpdated":null,"itemGroups":null,"weightOverrideKG":null,"deletedAt":null,)"
       R"("familyTags":null,"recoveryRemovedItems":null,"effectiveLimits":null,"appointment":null,"not_yet_due":null})",
       Want::Direct},
      {"unknown keys at every level",
       stored(R"("memberID":12,)", R"("extra":{"a":[1,-2.5e3,{"b":null,"c":true}],"d":"x"},"memberID":12,)") ,
       Want::Direct},
      {"unknown member and item keys",
       stored(R"("firstname":"Ada",)", R"("zz":[],"firstname":"Ada",)"), Want::Direct},
      {"household tags are not read", stored(R"("refresh_day":1,)", R"("tags":[{"id":1,"tagName":"x"}],"refresh_day":1,)"),
       Want::Direct},
      {"deletion and household of a listed member are not read",
       stored(R"("members":[{"id":12,)", R"("members":[{"deleted_at":5,"Family":7,"id":12,)"), Want::Direct},
      {"member deletion", stored(R"("email":"",)", R"("email":"","deleted_at":"2026-01-02T03:04:05Z",)"), Want::Direct},
      {"member deletion not a text", stored(R"("email":"",)", R"("email":"","deleted_at":5,)"), Want::Refused},
      {"household not an object is ignored", R"({"member":{"id":1,"Family":"x"}})", Want::Direct},
      {"member not an object", R"({"member":"x"})", Want::TreeOnly},
      {"member alert not a flag", R"({"member":{"emailAlerts":"yes"}})", Want::Refused},
      {"member optional texts", R"({"member":{"external_id":null,"date_of_birth":"2001-02-03","last_name_override":"Q"}})",
       Want::Direct},
      {"repeated key", stored(R"("status":1,)", R"("status":1,"status":2,)"), Want::TreeOnly},
      {"repeated unknown key", R"({"x":1,"x":2,"bags":3})", Want::Direct},
      {"repeated key, last null", R"({"bags":3,"bags":null})", Want::TreeOnly},
      {"largest 18-digit integer", R"({"memberID":999999999999999999,"bags":-999999999999999999})", Want::Direct},
      {"19-digit integer in range", R"({"memberID":9223372036854775807})", Want::TreeOnly},
      {"integer past int64", R"({"memberID":9223372036854775808})", Want::Refused},
      {"integer past uint64", R"({"memberID":18446744073709551616})", Want::Refused},
      {"float for an integer", R"({"status":1.0})", Want::Refused},
      {"exponent for an integer", R"({"status":1e2})", Want::Refused},
      {"leading zero", R"({"status":01})", Want::Refused},
      {"negative zero", R"({"bags":-0})", Want::Direct},
      {"text for an integer", R"({"status":"1"})", Want::Refused},
      {"flag for an integer", R"({"status":true})", Want::Refused},
      {"weight from an integer", R"({"weightOverrideKG":2})", Want::Direct},
      {"weight with exponent", R"({"weightOverrideKG":-2.5e-3})", Want::Direct},
      {"weight past a double", R"({"weightOverrideKG":1e400})", Want::Refused},
      {"decimals read exactly or by strtod",
       withFamily(R"("points":0.1,"point_quota":123456789012.345,"address":"x")"), Want::Direct},
      {"decimals past fifteen digits", withItem(R"("point_value":1234567890123456.5,"weight_KG":0.30000000000000004)"),
       Want::Direct},
      {"negative zero and tiny decimals", withItem(R"("point_value":-0.0,"weight_KG":-0.000000000000001)"),
       Want::Direct},
      {"key that starts like the next one", R"({"cartGUIDx":"a","memberI":5,"memberID":3})", Want::Direct},
      {"weight from a flag", R"({"weightOverrideKG":true})", Want::Refused},
      {"optional integer from a float", R"({"volunteerID":1.5})", Want::TreeOnly},
      {"optional integers", R"({"volunteerID":4,"deletedAt":1700000000,"deletedByVolunteerID":2,"recoveredFromOrderID":9,"appointmentID":3})",
       Want::Direct},
      {"flag from an integer", R"({"submitted":1})", Want::Refused},
      {"text from an integer", R"({"cartGUID":5})", Want::Refused},
      {"bad time", R"({"created":"yesterday"})", Want::Refused},
      {"time not a text", R"({"created":5})", Want::Refused},
      {"items not a list", R"({"items":{}})", Want::Refused},
      {"line not an object", R"({"items":[5]})", Want::Refused},
      {"line with null fields", R"({"items":[{"itemID":null,"item":null,"qty":null}]})", Want::Direct},
      {"item not an object", R"({"items":[{"itemID":1,"item":5}]})", Want::Refused},
      {"item null id", withItem(R"("id":null)"), Want::Refused},
      {"item null flags read false", withItem(R"("track_inventory":null,"has_limit":null,"available_online":null)"),
       Want::Direct},
      {"item flag from an integer", withItem(R"("track_inventory":1)"), Want::Refused},
      {"item name at its limit in characters", withItem("\"name\":\"" + wideName + "\""), Want::Direct},
      {"item name past its limit", withItem("\"name\":\"" + longName + "\""), Want::Refused},
      {"item barcodes", withItem(R"("barcodes":["a","b"])"), Want::Direct},
      {"item barcode not a text", withItem(R"("barcodes":[1])"), Want::Refused},
      {"item limit past int32", withItem(R"("limit":2147483648)"), Want::Refused},
      {"item limit at int32", withItem(R"("limit":-2147483648,"reorder_threshold":2147483647)"), Want::Direct},
      {"item reorder threshold past int32", withItem(R"("reorder_threshold":2147483648)"), Want::Refused},
      {"item derived limit", withItem(R"("is_dynamic":true,"rule_set_name":"Winter")"), Want::Direct},
      {"item derived limit of other types is ignored", withItem(R"("is_dynamic":"yes","rule_set_name":5,"groups":{})"),
       Want::Direct},
      {"item groups", withItem(R"("groups":[{"id":3,"name":"G"}])"), Want::TreeOnly},
      {"item empty groups and lots", withItem(R"("groups":[],"inventory_locations":[])"), Want::Direct},
      {"item lots", withItem(R"("inventory_locations":[{"id":1,"location":"A"}])"), Want::TreeOnly},
      {"household counts", withFamily(R"("adults":2,"children":3,"infants":1,"points":12.5,"point_quota":3)"),
       Want::Direct},
      {"household counts at 18 digits", withFamily(R"("adults":999999999999999999,"children":999999999999999999,"infants":999999999999999999)"),
       Want::Direct},
      {"household null optionals", withFamily(R"("last_reset_period":null,"next_reset_date":null,"external_id":null)"),
       Want::Direct},
      {"household groups", withFamily(R"("groups":[{"id":1}])"), Want::TreeOnly},
      {"household members not a list", withFamily(R"("members":{})"), Want::Refused},
      {"household address past its limit", withFamily("\"address\":\"" + std::string(513, 'a') + "\""), Want::Refused},
      {"history", R"({"SpecialItemHistory":[{"itemID":1,"familyID":2,"unixTime":3,"qty":4,"x":0}]})", Want::Direct},
      {"history entry not an object", R"({"SpecialItemHistory":[5]})", Want::TreeOnly},
      {"history not a list", R"({"SpecialItemHistory":{}})", Want::TreeOnly},
      {"item groups of the cart", R"({"itemGroups":[{"id":1}]})", Want::TreeOnly},
      {"family tags", R"({"familyTags":[{"tagID":1,"name":"VIP","color":"#fff","value":"gold"},{"tagID":2,"name":"B","color":"","value":null},{"tagID":3,"name":"C","color":"","value":5}]})",
       Want::Direct},
      {"family tag id from a float", R"({"familyTags":[{"tagID":1.5,"name":"a","color":"b"}]})", Want::TreeOnly},
      {"family tag name null", R"({"familyTags":[{"tagID":1,"name":null}]})", Want::Refused},
      {"effective limits", R"({"effectiveLimits":{"5":{"limit":2,"has_limit":true,"is_dynamic":true,"rule_set_name":"R"},"6":{}}})",
       Want::Direct},
      {"effective limit keys as stoll reads them", R"({"effectiveLimits":{" 5":{"limit":2},"+6":{"limit":3}}})", Want::Direct},
      {"effective limit key not an id", R"({"effectiveLimits":{"x":{}}})", Want::Refused},
      {"effective limit key with a tail", R"({"effectiveLimits":{"5x":{}}})", Want::Refused},
      {"effective limit key past int64", R"({"effectiveLimits":{"99999999999999999999":{}}})", Want::Refused},
      {"effective limit repeated", R"({"effectiveLimits":{"1":{"limit":1},"01":{"limit":2},"1":{"limit":3}}})",
       Want::TreeOnly},
      {"effective limit not an object", R"({"effectiveLimits":{"1":5}})", Want::TreeOnly},
      {"recovery removed lines", R"({"recoveryRemovedItems":[{"itemID":3,"qty":2,"point_history_id":8}]})", Want::Direct},
      {"stored appointment", R"({"appointment":{"id":1}})", Want::TreeOnly},
      {"not yet due", R"({"not_yet_due":true})", Want::Direct},
      {"not an object", "[]", Want::Refused},
      {"empty text", "", Want::Refused},
      {"trailing text", "{} x", Want::Refused},
      {"trailing comma", R"({"bags":1,})", Want::Refused},
      {"unclosed", R"({"bags":1)", Want::Refused},
      {"byte order mark", "\xEF\xBB\xBF{}", Want::TreeOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both decoders run for every row, whatever is expected, so a row also fails when the tree's
    // own behaviour changes.
    const auto tree = treeDecode(c.text);
    const auto direct = directDecode(c.text);
    switch (c.want) {
      case Want::Direct:
        // These two must be ASSERT because the optionals are dereferenced below. The price is that
        // a failure here leaves the test function, so the rows after it do not run.
        ASSERT_TRUE(tree.has_value());
        ASSERT_TRUE(direct.has_value());
        EXPECT_EQ(*direct, *tree);
        break;
      case Want::TreeOnly:
        // Nothing is dereferenced in this branch or the next, so EXPECT is enough and the
        // remaining rows still run after a failure.
        EXPECT_TRUE(tree.has_value());
        EXPECT_FALSE(direct.has_value());
        break;
      // Only the two refusals are checked. The decoders may stop at different places or for
      // different reasons.
      case Want::Refused:
        EXPECT_FALSE(tree.has_value());
        EXPECT_FALSE(direct.has_value());
        break;
    }
  }
}

// A cart with every field the record stores set.
carts::Cart fullCart() {
  carts::Cart c;
  c.CartGUID = "g-1";
  c.MemberID = 5;
  // Each call allocates its own member and household, so an edit made through these pointers
  // cannot reach a cart from another call. Copies of one returned cart, however, share them.
  c.Member = std::make_shared<families::Member>();
  c.Member->ID = 5;
  // A two-byte character and embedded quotes, so the name passes through both the UTF-8 and the
  // escaping path. The newline in the address and the tab further down add the short escapes.
  c.Member->FirstName = "Zoë \"Z\"";
  c.Member->FamilyID = 9;
  c.Member->EmailAlerts = true;
  c.Member->Email = "z@example.org";
  c.Member->Username = "zoe";
  c.Member->ExternalID = "ext";
  c.Member->DateOfBirth = "1990-01-02";
  c.Member->LastNameOverride = "Other";
  c.Member->DeletedAt = "2026-01-02T03:04:05Z";
  c.Member->Family = std::make_shared<families::Family>();
  // A reference into the household just allocated; it stays valid because the pointer is not
  // replaced for the rest of this function.
  auto& f = *c.Member->Family;
  f.ID = 9;
  f.PointsAvailable = 12.25;
  f.MonthlyPoints = 40;
  f.Address = "1 Main St\nFlat 2";
  f.Children = 2;
  f.Infants = 1;
  f.Adults = 2;
  f.FBID = 4;
  f.LastName = "Ng";
  // Equal to the 2 children, 1 infant and 2 adults set above, so the stored size and the sum of
  // the counts agree.
  f.FamilySize = 5;
  f.OtherInfo = "tab\there";
  // Copies the member as it stands now, so fields set on it later would not appear in the
  // household's list. The copy also takes the pointer to this very household.
  f.Members = {*c.Member};
  // Breaks the loop from the household through its listed member back to itself. With shared
  // ownership such a loop would keep the household from being freed, and an encoder that followed
  // it would not come to an end.
  f.Members[0].Family.reset();
  f.Members[0].DeletedAt.reset();  // a household's members are stored without their deletion
  f.LastPointRefresh = 1700000000;
  f.LastResetPeriod = 202612;
  f.RefreshDay = 3;
  f.SupportsOnlineOrders = true;
  f.NextResetDate = 1800000000;
  f.ExternalID = "hh";
  f.FulfillmentMode = "both";
  f.PickupAppointmentMode = "required";
  f.DeliveryAppointmentMode = "never";
  inventory::Item item;
  item.ID = 7;
  item.FbID = 4;
  item.Name = "Rice 1kg";
  item.PointValue = 1.5;
  item.CurrentInventory = -3;
  item.Capacity = 10;
  item.TrackInventory = true;
  item.Barcodes = std::vector<std::string>{"123", "456"};
  item.Limit = 2;
  item.HasLimit = true;
  // 0.1 has no exact binary form, so this weight checks that decimals are written and read back to
  // the same double, which 12.25 and 1.5 would not show.
  item.WeightKG = 0.1;
  item.AvailableOnline = true;
  item.ReorderThreshold = 4;
  item.DefaultPackUnitID = 11;
  item.RuleSetID = 12;
  item.IsDynamic = true;
  item.RuleSetName = "Winter";
  // One line with its item and one without. The first must carry the item: other tests take it
  // from there without checking that it is present.
  c.Items = std::vector<carts::ItemInCart>{{7, item, 3, 0}, {8, std::nullopt, 1, 0}};
  c.Bags = 2;
  c.SpecialItemHistory = std::vector<inventory::SpecialItemHistory>{{7, 9, 1700000000, 1}};
  c.VolunteerID = 3;
  c.Submitted = true;
  // The three times differ in their fractions: nine digits here, none in the next one and a single
  // digit in the last update. The parsed values are dereferenced without a check, so the literals
  // must be valid.
  c.Created = *base::ParseRFC3339Nano("2026-12-17T11:08:53.615397918Z");
  c.FirstItemAddedAt = *base::ParseRFC3339Nano("2026-12-17T11:08:54Z");
  c.OnlineOrder = true;
  c.FoodbankInitiatedReorder = true;
  c.Status = 2;
  c.LastUpdated = *base::ParseRFC3339Nano("2026-12-17T11:09:00.5Z");
  // Set but empty, which is not the same as absent. An entry here would make the direct reader
  // decline the cart, and the full-record test needs it to accept.
  c.ItemGroups = std::vector<inventory::ItemGroup>{};
  c.WeightOverrideKG = 3.75;
  c.DeletedAt = 1700000001;
  c.DeletedByVolunteerID = 4;
  c.RecoveredFromOrderID = 77;
  // One tag with a value and one without, the second also with an empty colour, so both forms of
  // the optional value are encoded.
  c.FamilyTags = {{1, "VIP", "#ff0000", "gold"}, {2, "New", "", std::nullopt}};
  c.RecoveryRemovedItems = {{8, item, 2, 0}};
  c.EffectiveLimits = {{7, {2, true, true, "Winter"}}, {8, {0, false, false, ""}}};
  c.AppointmentID = 6;
  c.AppointmentDayCode = "B6";
  c.Fulfillment = "delivery";
  c.NotYetDue = true;
  // The appointment, the household's groups and tags, and the item's groups and lots are left
  // unset. The direct reader declines or skips these, so filling them in here would break the
  // full-record test; the writer's variants set them one by one instead.
  return c;
}

// Every field the record stores, written by the record's own encoder, reads back as the tree reads it.
TEST(StoredCartText, ReadsAFullRecordAsTheTreeDoes) {
  const carts::Cart c = fullCart();
  const std::string text = json(c).dump();
  const auto tree = treeDecode(text);
  const auto direct = directDecode(text);
  ASSERT_TRUE(tree.has_value());
  ASSERT_TRUE(direct.has_value()) << text;
  EXPECT_EQ(*direct, *tree);
  // Stricter than comparing the two decoders: a field that both of them dropped would leave their
  // results equal, but would be gone from the text that was encoded first.
  EXPECT_EQ(*direct, text);
}

// The direct writer gives the bytes of the tree's dump, whatever is set, loaded or left out.
TEST(CartJSONText, WritesTheBytesOfTheTree) {
  // The edit receives a new full cart each time, so a variant states only how it differs from that
  // cart and does not depend on the ones before it.
  struct Variant {
    const char* name;
    std::function<void(carts::Cart&)> edit;
  };
  const std::vector<Variant> variants = {
      {"every field", [](carts::Cart&) {}},
      {"nothing set", [](carts::Cart& c) { c = carts::Cart{}; }},
      {"nulls and empties",
       [](carts::Cart& c) {
         // Drops the household but keeps the member, so the member has to be written without its
         // nested object. The lists below are reset or emptied according to their type: optional
         // ones become absent, plain ones become empty.
         c.Member->Family.reset();
         c.Member->Username.clear();
         c.Member->ExternalID.reset();
         c.Member->DeletedAt.reset();
         c.Items.reset();
         c.SpecialItemHistory.reset();
         c.ItemGroups.reset();
         c.FamilyTags.clear();
         c.RecoveryRemovedItems.clear();
         c.EffectiveLimits.clear();
         c.WeightOverrideKG.reset();
         c.Submitted = c.FoodbankInitiatedReorder = c.NotYetDue = false;
         c.CartGUID.clear();
       }},
      {"household with zero counts, groups and tags",
       [](carts::Cart& c) {
         // Changes the household in place through the pointer. The household's size stays at 5
         // while its counts go to zero, so the two no longer add up in this variant.
         auto& f = *c.Member->Family;
         f.MonthlyPoints = f.Children = f.Infants = f.Adults = 0;
         f.Address.clear();
         f.Members.clear();
         families::FamilyGroup g;
         g.ID = 3;
         g.Name = "Seniors";
         f.Groups = {g};
         tags::FamilyTagInstance t;
         t.ID = 4;
         t.TagName = "VIP";
         f.Tags = {t};
       }},
      {"items with lots and groups and odd numbers",
       [](carts::Cart& c) {
         // A reference to the item inside the cart's first line, so the changes below land in the
         // cart itself and not in a copy.
         auto& item = *(*c.Items)[0].Item;
         inventory::Inventory lot;
         lot.ID = 1;
         lot.Location = "Shelf \"A\"";
         item.InventoryLocations = {lot};
         inventory::ItemGroup g;
         g.ID = 2;
         g.Name = "Grains";
         item.Groups = {g};
         // A whole number beyond the int64 range of about 9.2e18. A writer that printed whole
         // values by converting them to an integer would go wrong here.
         item.PointValue = 1e20;
         // Compares equal to 0.0 but is written with its sign, so a shortcut that tests for zero
         // would lose the minus.
         item.WeightKG = -0.0;
         // An empty list, which must be told apart from the absent one that is covered by the
         // variant without barcodes further down.
         item.Barcodes = std::vector<std::string>{};
         c.ItemGroups = std::vector<inventory::ItemGroup>{g};
         // The sum is 0.30000000000000004 as a double, not 0.3. All seventeen digits are needed to
         // read the same value back.
         c.WeightOverrideKG = 0.1 + 0.2;
       }},
      {"appointment with a colour",
       [](carts::Cart& c) {
         carts::AppointmentSummaryForCart a;
         a.ID = 8;
         a.DayCode = "B8";
         a.ScheduledAtLocal = "2026-12-18T12:00:00";
         a.Kind = "order_pickup";
         a.Colour = "#00ff00";
         a.Status = "scheduled";
         a.LocalDate = "2026-12-18";
         // The same moment as the local time above, five hours later on the clock: 12:00 local is
         // 17:00 UTC.
         a.ScheduledAtUTC = *base::ParseRFC3339Nano("2026-12-18T17:00:00Z");
         a.Cancelled = true;
         c.Appointment = a;
       }},
      {"appointment without a colour", [](carts::Cart& c) { c.Appointment = carts::AppointmentSummaryForCart{}; }},
      {"texts to escape and broken UTF-8",
       [](carts::Cart& c) {
         // 0xC3 opens a two-byte character, but the bracket after it is not a continuation byte,
         // so the sequence is broken. Only the outer member changes; the copy in the household's
         // list keeps its old name.
         c.Member->FirstName = "tab\t quote\" \x01 \xC3(";
         c.Fulfillment = "caf\xC3\xA9";
       }},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    // Built anew inside the loop, since the edits change the member and household in place and
    // would otherwise pile up from one variant to the next.
    carts::Cart c = fullCart();
    v.edit(c);
    std::string text;
    http::JSONWriter w(text);
    carts::writeCartJSON(w, c);
    // The expected bytes come from http::DumpJSON and not from the tree's plain dump, which by
    // default throws on broken UTF-8 and so could not serve the last variant.
    EXPECT_EQ(text, http::DumpJSON(json(c)));
  }
}

// Carts read together share the items read before: each reads as it does alone, whatever its
// items have in common with earlier ones.
TEST(StoredCartText, ItemsReadBeforeReadAsAlone) {
  const std::string rice = R"("id":1,"fbID":4,"name":"Rice","point_value":1.5,"barcodes":["1"])";
  // The argument is again the inside of an object without braces, which lets a row append fields
  // to the rice text or put spaces into it.
  const auto line = [](const std::string& item) { return R"({"itemID":1,"item":{)" + item + R"(},"qty":1})"; };
  const auto cart = [](const std::vector<std::string>& lines) {
    std::string s = R"({"items":[)";
    // The comma goes before every line but the first, so one line gives no separator and an empty
    // list would give a valid empty array.
    for (size_t i = 0; i < lines.size(); ++i) s += (i ? "," : "") + lines[i];
    return s + "]}";
  };
  std::vector<std::string> many;
  for (int i = 1; i <= 40; ++i) many.push_back(line(R"("id":)" + std::to_string(i) + R"(,"name":"N)" + std::to_string(i) + R"(")"));
  // The same forty items from last to first, so an item is no longer followed by the one that came
  // after it in the row before.
  std::vector<std::string> manyAgain(many.rbegin(), many.rend());
  // The order of the rows matters, because what was read in one is carried into the next. The
  // over-long name comes twice so that a refused item cannot pass on its second reading, and the
  // plain rice follows the cart with trailing text to show that a declined cart does not spoil
  // later ones.
  const std::vector<std::string> texts = {
      kStored,
      kStored,
      cart({line(rice), line(rice)}),
      cart({line(rice + R"(,"limit":2)"), line(rice)}),                      // more after the same start
      cart({line(R"("id":1,"fbID":4,"name":"Rice 2","point_value":1.5)"), line(rice)}),  // differs inside
      cart({line(R"( "id" : 1 ,"fbID":4,"name":"Rice","point_value":1.5,"barcodes":["1"])"), line(rice)}),
      cart({line(R"("id":1,"fbID":4,"name":"Rice","point_value":-0.0)"), line(R"("id":1,"fbID":4,"name":"Rice","point_value":0.0)")}),
      cart({line(R"("id":9,"name":")" + std::string(256, 'n') + R"(")")}),  // refused ...
      cart({line(R"("id":9,"name":")" + std::string(256, 'n') + R"(")")}),  // ... again
      cart(many),
      cart(manyAgain),
      cart({line(rice)}) + " x",  // trailing text: declined after its item was read
      cart({line(rice)}),
  };
  // Declared outside the loop because it is the state under test: it collects items over all the
  // rows. The carts inside the loop are new each time.
  carts::StoredItemTexts items;
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    carts::Cart alone, together;
    const bool readAlone = carts::readStoredCartText(texts[i], alone);
    // Both ways must agree on accepting or declining before the contents are compared. The call
    // without the shared items gives the reference result.
    ASSERT_EQ(carts::readStoredCartText(texts[i], together, items), readAlone);
    // After a refusal the two carts may be filled to different points, so their contents are
    // compared only when both were read.
    if (readAlone) {
      EXPECT_EQ(json(together).dump(), json(alone).dump());
    }
  }
}

// Carts written together share the texts of their items: each is written as it is alone, whatever
// its items have in common with earlier ones.
TEST(CartJSONText, ItemsWrittenBeforeWriteAsAlone) {
  // Must be a copy and not a reference: the cart it is taken from is a temporary that is gone at
  // the end of this statement.
  inventory::Item base = *(*fullCart().Items)[0].Item;
  // Each edit starts from the base item and changes one thing, so an equality check that forgot
  // that field would hand out the base item's text. The first edit changes nothing and gives a
  // true repeat. Setting the points to 0.0 and then to -0.0 gives two items that compare equal as
  // numbers but are written differently.
  const std::vector<std::function<void(inventory::Item&)>> edits = {
      [](inventory::Item&) {},
      [](inventory::Item& i) { i.ID = 70; },
      [](inventory::Item& i) { i.FbID = 5; },
      [](inventory::Item& i) { i.Name = "Rice 1kg "; },
      [](inventory::Item& i) { i.PointValue = 1.25; },
      [](inventory::Item& i) { i.PointValue = 0.0; },
      [](inventory::Item& i) { i.PointValue = -0.0; },
      [](inventory::Item& i) { i.CurrentInventory = 0; },
      [](inventory::Item& i) { i.Capacity = 0; },
      [](inventory::Item& i) { i.TrackInventory = false; },
      [](inventory::Item& i) { i.Barcodes.reset(); },
      [](inventory::Item& i) { i.Barcodes = std::vector<std::string>{}; },
      [](inventory::Item& i) { i.Barcodes = std::vector<std::string>{"123", "457"}; },
      [](inventory::Item& i) { i.Limit = 3; },
      [](inventory::Item& i) { i.HasLimit = false; },
      [](inventory::Item& i) { i.WeightKG = -0.1; },
      [](inventory::Item& i) { i.AvailableOnline = false; },
      [](inventory::Item& i) { i.ReorderThreshold.reset(); },
      [](inventory::Item& i) { i.DefaultPackUnitID = 12; },
      [](inventory::Item& i) { i.RuleSetID.reset(); },
      [](inventory::Item& i) { i.IsDynamic = false; },
      [](inventory::Item& i) { i.RuleSetName.clear(); },
      [](inventory::Item& i) {
        inventory::Inventory lot;
        lot.ID = 1;
        lot.Location = "A";
        i.InventoryLocations = {lot};
      },
      [](inventory::Item& i) {
        inventory::ItemGroup g;
        g.ID = 2;
        g.Name = "Grains";
        i.Groups = {g};
      },
  };
  std::vector<carts::Cart> list;
  for (const auto& edit : edits) {
    carts::Cart c = fullCart();
    inventory::Item item = base;
    edit(item);
    // The edited item stands between two plain ones. Most edits keep the item's own ID of 7, so
    // matching by ID alone would write the base text on the second line or the edited text on the
    // third. The differing quantities belong to the lines and must not be shared with the item.
    c.Items = std::vector<carts::ItemInCart>{{7, base, 1, 0}, {8, item, 2, 0}, {7, base, 3, 0}};
    // The edited item appears once more in another list of the same cart, so its text is also
    // reused outside the normal lines.
    c.RecoveryRemovedItems = {{8, item, 1, 0}};
    list.push_back(std::move(c));
  }
  for (int id = 100; id < 140; ++id) {  // more distinct items than are kept, then the first again
    carts::Cart c = fullCart();
    inventory::Item item = base;
    // Gives forty items that differ only in their ID, from 100 to 139, with the base item after
    // each of them.
    item.ID = id;
    c.Items = std::vector<carts::ItemInCart>{{id, item, 1, 0}, {7, base, 1, 0}};
    list.push_back(std::move(c));
  }
  // Appending an element of the vector to itself is allowed: push_back gives the right copy even
  // when it has to move the storage.
  list.push_back(list.front());
  std::string together, alone;
  http::JSONWriter w(together);
  // One store of item texts for all the carts, so it has to live as long as the loop that writes
  // them.
  inventory::ItemJSONTexts items;
  w.BeginArray();
  for (const auto& c : list) carts::writeCartJSON(w, c, items);
  w.EndArray();
  // A second writer with its own output and no shared texts gives the reference.
  http::JSONWriter a(alone);
  a.BeginArray();
  for (const auto& c : list) carts::writeCartJSON(a, c);
  a.EndArray();
  EXPECT_EQ(together, alone);
  json tree = json::array();
  for (const auto& c : list) tree.push_back(json(c));
  // Also checked against the tree, because a mistake common to both ways of calling the direct
  // writer would leave their outputs equal.
  EXPECT_EQ(together, http::DumpJSON(tree));
}

}  // namespace
