// Donations and their item lines: JSON, storage, the stock their lines add, and the audit texts.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "auditLog/audit_log.h"
#include "base/quote.h"
#include "base/run_all.h"
#include "database/id_batches.h"
#include "database/rows.h"
#include "donations/donations.h"
#include "http/bind.h"
#include "observability/logging/logging.h"

namespace donations {

void to_json(nlohmann::ordered_json& j, const DonationItem& i) {
  j = nlohmann::ordered_json{{"donation_id", i.DonationID}, {"item_id", i.ItemID}};
  if (i.Item) j["item"] = *i.Item;
  j["count"] = i.Count;
}

// Optional parts are left out when unset, not written as null. A missing items key can mean either
// that the donation has no lines or that they were not loaded.
void to_json(nlohmann::ordered_json& j, const Donation& d) {
  j = nlohmann::ordered_json::object();
  j["id"] = d.ID;
  j["foodbankID"] = d.FoodbankID;
  j["unixTime"] = d.UnixTime;
  j["donarID"] = d.DonarID;
  if (d.Donar) j["donar"] = *d.Donar;
  j["donationTypeID"] = d.DonationTypeID;
  if (d.DonationType) j["donationType"] = *d.DonationType;
  j["notes"] = d.Notes;
  if (d.WeightKG) j["weightKG"] = *d.WeightKG;
  if (d.DollarValue) j["dollarValue"] = *d.DollarValue;
  if (!d.Items.empty()) j["items"] = d.Items;
  j["sendReceipt"] = d.SendReceipt;
}

namespace {
// Absent and null both give no value, so a number sent as 0 stays distinct from one not sent.
std::optional<double> optionalNumber(const nlohmann::ordered_json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return http::floatValue(*it, key);
}
}  // namespace

// The steps after each check use the value as the checked kind, so they count on refuseBody and
// refuseField not returning.
void from_json(const nlohmann::ordered_json& j, donationWriteRequest& r) {
  if (!j.is_object()) http::refuseBody("the body must be a JSON object");
  r.UnixTime = http::intField<int64_t>(j, "unixTime");
  r.DonarID = http::intField<int64_t>(j, "donarID");
  r.DonationTypeID = http::intField<int64_t>(j, "donationTypeID");
  // Missing notes become an empty text, so the request cannot tell "not sent" from "sent empty"
  // here.
  r.Notes = http::optionalTextField(j, "notes", http::kTextColumn).value_or("");
  r.WeightKG = optionalNumber(j, "weightKG");
  r.DollarValue = optionalNumber(j, "dollarValue");
  // Stays unset when absent or null, so that the caller can tell a missing choice from an explicit
  // false.
  if (auto it = j.find("sendReceipt"); it != j.end() && !it->is_null()) {
    r.SendReceipt = http::boolValue(*it, "sendReceipt");
  }
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) http::refuseField("items", "must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      const auto& line = (*it)[i];
      // Names the line by its zero-based position, so a third line that is not an object is
      // refused as "items[2]".
      const std::string at = fmt::format("items[{}]", i);
      if (!line.is_object()) http::refuseField(at, "must be an object");
      DonationItem di;
      di.ItemID = http::intField<int64_t>(line, "item_id");
      di.Count = http::intField<int64_t>(line, "count");
      // Only the item's name is used, for the audit text.
      if (auto item = line.find("item"); item != line.end() && item->is_object()) {
        // Builds a stub item holding just the ID and the name. A missing name or one of another
        // kind is ignored, not refused, and the line keeps no item.
        if (auto name = item->find("name"); name != item->end() && name->is_string()) {
          di.Item = inventory::Item{};
          di.Item->ID = di.ItemID;
          di.Item->Name = name->get<std::string>();
        }
      }
      r.Items.push_back(std::move(di));
    }
  }
}

// SendReceipt is not carried over: the result holds false, and the caller must settle the flag
// from the request. ID stays 0 until the donation is stored.
Donation donationWriteRequest::toDonation(int64_t fbID, int64_t now) const {
  Donation d;
  d.FoodbankID = fbID;
  // A time of 0, which may be how the client leaves it out, means now.
  d.UnixTime = UnixTime == 0 ? now : UnixTime;
  d.DonarID = DonarID;
  d.DonationTypeID = DonationTypeID;
  d.Notes = Notes;
  d.WeightKG = WeightKG;
  d.DollarValue = DollarValue;
  d.Items = Items;
  // The lines have no donation yet; addDonationToFoodbank_DB sets the real ID once the insert has
  // given one.
  for (auto& i : d.Items) i.DonationID = 0;
  return d;
}

// ---- Audit texts --------------------------------------------------------------------------------

std::string donationTypeNameForAudit(int64_t typeID) {
  // Type 0 stands for no type and needs no lookup.
  if (typeID == 0) return "no type";
  auto t = getDonationTypeByID(typeID);
  // Any failed lookup, be it a missing row or a database error, falls back to a text such as "type
  // 12", so wording an audit entry cannot fail.
  if (!t) return fmt::format("type {}", typeID);
  return t->Name;
}

// A null donor is worded as "unknown donor", and amounts that are unset are skipped. With weight
// 2.5, no value and a receipt wanted, the part after the type name reads ", 2.50kg,
// sendReceipt=true)".
std::string describeDonation(std::string_view prefix, const Donation& d, const Donar* donor, std::string_view typeName) {
  std::string out = fmt::format("{} from {} ({}", prefix, base::Quoted(donor != nullptr ? donor->Name : "unknown donor"),
                                typeName);
  if (d.WeightKG) out += fmt::format(", {:.2f}kg", *d.WeightKG);
  if (d.DollarValue) out += fmt::format(", ${:.2f}", *d.DollarValue);
  out += fmt::format(", sendReceipt={})", d.SendReceipt);
  if (!d.Items.empty()) {
    out += " items [";
    for (size_t i = 0; i < d.Items.size(); ++i) {
      const auto& l = d.Items[i];
      if (i > 0) out += ", ";
      // Lines without a named item show their ID, so 3 of Rice and 1 of an unnamed item 9 give
      // "items [Rice x3, item 9 x1]".
      const std::string name = l.Item && !l.Item->Name.empty() ? l.Item->Name : fmt::format("item {}", l.ItemID);
      out += fmt::format("{} x{}", name, l.Count);
    }
    out += "]";
  }
  return out;
}

namespace {
std::string float64PtrForLog(const std::optional<double>& v) { return v ? fmt::format("{:.2f}", *v) : "(none)"; }
}  // namespace

// Gives one text for each field that differs, and an empty list when none do. Item lines are not
// compared, so a change in them does not show here.
std::vector<std::string> describeDonationChanges(const Donation& a, const Donation& b) {
  std::vector<std::string> out;
  if (a.DonarID != b.DonarID) out.push_back(fmt::format("donor {} -> {}", a.DonarID, b.DonarID));
  // The types are looked up by name only when they differ, which spares an unchanged donation up
  // to two database reads.
  if (a.DonationTypeID != b.DonationTypeID) {
    out.push_back(fmt::format("type {} -> {}", base::Quoted(donationTypeNameForAudit(a.DonationTypeID)),
                              base::Quoted(donationTypeNameForAudit(b.DonationTypeID))));
  }
  // The comparison is exact while the text has two decimals: 2.001 to 2.004 counts as a change but
  // reads "2.00 -> 2.00". An unset amount differs from 0 and prints as "(none)".
  if (a.WeightKG != b.WeightKG) {
    out.push_back(fmt::format("weightKG {} -> {}", float64PtrForLog(a.WeightKG), float64PtrForLog(b.WeightKG)));
  }
  if (a.DollarValue != b.DollarValue) {
    out.push_back(
        fmt::format("dollarValue {} -> {}", float64PtrForLog(a.DollarValue), float64PtrForLog(b.DollarValue)));
  }
  if (a.SendReceipt != b.SendReceipt) out.push_back(fmt::format("sendReceipt {} -> {}", a.SendReceipt, b.SendReceipt));
  if (a.UnixTime != b.UnixTime) out.push_back(fmt::format("unixTime {} -> {}", a.UnixTime, b.UnixTime));
  // Says only that the notes changed, which keeps their wording out of the audit text.
  if (a.Notes != b.Notes) out.emplace_back("notes updated");
  return out;
}

// ---- Storage ------------------------------------------------------------------------------------

const core::SortWhitelist& donationListSortWhitelist() {
  // The dn and dc columns exist only through the joins in donationListSource, so those aliases
  // must be kept in step with this list.
  static const core::SortWhitelist w = {
      {"date", {"d.unixTime", false}},   {"donor", {"dn.name", false}},      {"type", {"dc.name", false}},
      {"weight", {"d.weightKG", true}}, {"value", {"d.dollarValue", true}},
  };
  return w;
}

// BETWEEN takes in both start and end, so periods that follow each other must not share a second.
// The left joins keep donations whose donor or type row is missing.
listSource donationListSource(int64_t fbID, int64_t start, int64_t end, const core::PageRequest& page) {
  listSource s{
      "FROM donations d LEFT JOIN donars dn ON dn.id = d.donarID LEFT JOIN donationCatagory dc ON dc.id = "
      "d.donationType WHERE d.foodbankID = ? AND d.unixTime BETWEEN ? AND ?",
      database::makeArgs(fbID, start, end)};
  if (!page.Search.empty()) {
    s.sql += " AND (dn.name LIKE ? ESCAPE '\\\\' OR dc.name LIKE ? ESCAPE '\\\\' OR d.notes LIKE ? ESCAPE '\\\\')";
    const std::string pattern = page.SearchPattern();
    // The pattern is bound once for each of the three LIKE tests above; another searched column
    // needs another turn of the loop.
    for (int i = 0; i < 3; ++i) s.args.emplace_back(pattern);
  }
  return s;
}

namespace {

// scanDonation reads these columns by position, so a column added or moved here must be added or
// moved there too.
constexpr std::string_view kDonationColumns =
    "SELECT d.id, d.foodbankID, d.unixTime, d.donarID, d.donationType, d.notes, d.weightKG, d.dollarValue, "
    "d.send_receipt ";

base::Result<Donation> scanDonation(database::rowScanner& row) {
  Donation d;
  if (auto st = row.Scan(d.ID, d.FoodbankID, d.UnixTime, d.DonarID, d.DonationTypeID, d.Notes, d.WeightKG,
                         d.DollarValue, d.SendReceipt);
      !st) {
    return base::Fail(st.error());
  }
  return d;
}

}  // namespace

base::Result<std::pair<std::vector<Donation>, int64_t>> getDonationsPageForFoodbank_DB(int64_t fbID, int64_t start,
                                                                                       int64_t end,
                                                                                       const core::PageRequest& page,
                                                                                       const PageRowsHook& withRows) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const listSource s = donationListSource(fbID, start, end, page);
  // Without a search the joins (one row or none each, by key) cannot change the count, and
  // without them the count is read from the (foodbankID, unixTime) index alone.
  const listSource counted = page.Search.empty()
                                 ? listSource{"FROM donations d WHERE d.foodbankID = ? AND d.unixTime BETWEEN ? AND ?",
                                              database::makeArgs(fbID, start, end)}
                                 : s;
  auto limit = page.LimitSQL();
  // Works on a copy because s.args also serves the count, which has no LIMIT and must not get its
  // values.
  database::Args args = s.args;
  for (auto v : limit.args) args.emplace_back(v);
  // Without a sort key the newest come first; a direction alone flips that.
  const std::string sql =
      std::string(kDonationColumns) + s.sql + page.OrderBySQL("d.unixTime", true, "d.id ASC") + limit.sql;
  // The total and the page are read side by side.
  base::Result<int64_t> total = base::Fail("not read");
  // Both results start as failures, so a task that never set its own would be reported as an error
  // and not as an empty page.
  base::Result<std::vector<Donation>> list = base::Fail("not read");
  // Each task writes only its own result, so the two need no lock. They capture locals by
  // reference, which requires that both have ended before RunTogether returns.
  base::fiber::RunTogether([&] { total = countListSource(**db, counted); },
                           [&] {
                             auto rows = (*db)->Query(sql, args);
                             if (!rows) {
                               list = base::Fail(rows.error());
                               return;
                             }
                             list = database::ScanAll(*rows, scanDonation);
                             // The hook gets the very rows that are returned, so what it fills in
                             // reaches the caller. It is skipped when the read failed, but it may
                             // have run even though the call then fails on the total.
                             if (list && withRows) withRows(*list);
                           });
  if (!total) return base::Fail(total.error());
  if (!list) return base::Fail(list.error());
  return std::pair{std::move(*list), *total};
}

// No lines at all counts as true. The check runs one query per line and stops at the first item
// that is not the food bank's.
base::Result<bool> donationItemsBelongToFB_DB(int64_t fbID, const std::vector<DonationItem>& items) {
  if (items.empty()) return true;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  for (const auto& l : items) {
    int64_t n = 0;
    if (auto st = (*db)->QueryRow("SELECT COUNT(*) FROM items WHERE id = ? AND fbID = ?", l.ItemID, fbID).Scan(n); !st) {
      return base::Fail(st.error());
    }
    if (n == 0) return false;
  }
  return true;
}

// Writes the line, raises the item's stock and logs the stock change, all in the caller's
// transaction. On an error the caller must not commit, or a line could stand without its stock.
base::Status addDonationItem(int64_t donationID, int64_t itemID, int64_t count, int64_t volunteerID, int64_t fbID,
                             database::Tx& tx) {
  auto r = tx.Exec("INSERT INTO donation_items (donation_id, item_id, count) VALUES (?,?,?)", donationID, itemID, count);
  if (!r) return base::Fail(r.error());
  // Donated goods go into the active pool whether or not the item tracks its stock.
  if (auto st = inventory::changeItemInventory_DB(itemID, count, tx); !st) return st;
  // The donation's ID goes in as the reference, which ties the stock log entry to the donation
  // that caused it.
  return inventory::logInventoryTransactionAtCount_DB(tx, fbID, itemID, count, volunteerID, "Donation",
                                                      inventory::LogOptions{.referenceID = donationID});
}

constexpr std::string_view kInsertDonation =
    "INSERT INTO donations(foodbankID, unixTime, donarID, donationType, notes, weightKG, dollarValue, send_receipt) "
    "VALUES (?,?,?,?,?,?,?,?)";

// Returns the new ID but leaves d.ID as it was; only the lines of d are given it. Each early
// return leaves before Commit, so a failing line keeps the whole donation from being committed.
base::Result<int64_t> addDonationToFoodbank_DB(int64_t volunteerID, const preparedAudit& audit, Donation& d) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto r = tx->Exec(kInsertDonation, d.FoodbankID, d.UnixTime, d.DonarID, d.DonationTypeID, d.Notes, d.WeightKG,
                    d.DollarValue, d.SendReceipt);
  if (!r) return base::Fail(r.error());
  // The donation row has to come first, since the lines, the stock log and the audit entry all
  // carry its ID.
  const int64_t id = r->lastInsertId;
  for (auto& l : d.Items) {
    l.DonationID = id;
    if (auto st = addDonationItem(id, l.ItemID, l.Count, volunteerID, d.FoodbankID, *tx); !st) {
      return base::Fail(st.error());
    }
  }
  // The prepared audit was made before the ID existed, so a copy of its refs gets the donation
  // added, and the message "Added" becomes "Added (donation 42)".
  auto refs = audit.refs;
  refs.push_back({"donation", id});
  if (auto st = auditLog::RecordActionWithRefs(fmt::format("{} (donation {})", audit.message, id), audit.action,
                                               audit.volunteerID, d.FoodbankID, audit.ip, &*tx, refs);
      !st) {
    // A failed audit entry is logged and not returned, so it does not by itself stop the donation
    // from being committed.
    logging::Error(logging::Context::Background(), "Failed to record donation create audit entry", "error", st.error(),
                   "donationID", id);
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return id;
}

// Writes the donation's own columns and leaves its item lines and the stock alone. As in
// updateDonationType_DB, an update that matches no row is still a success.
base::Status updateDonation_DB(const Donation& d) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(
      "UPDATE donations SET unixTime = ?, donarID = ?, donationType = ?, notes = ?, weightKG = ?, dollarValue = ?, "
      "send_receipt = ? WHERE id = ? AND foodbankID = ?",
      d.UnixTime, d.DonarID, d.DonationTypeID, d.Notes, d.WeightKG, d.DollarValue, d.SendReceipt, d.ID, d.FoodbankID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Removes the donation with its lines but does not touch item stock. A null audit means that no
// audit entry is written.
base::Status deleteDonation_DB(int64_t donationID, int64_t fbID, const preparedAudit* audit) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  // Lines go before their donation, so at no step does a line refer to a donation already removed.
  if (auto r = tx->Exec("DELETE FROM donation_items WHERE donation_id = ?", donationID); !r) return base::Fail(r.error());
  if (auto r = tx->Exec("DELETE FROM donations WHERE id = ? AND foodbankID = ?", donationID, fbID); !r) {
    return base::Fail(r.error());
  }
  if (audit != nullptr) {
    auto refs = audit->refs;
    refs.push_back({"donation", donationID});
    if (auto st = auditLog::RecordActionWithRefs(fmt::format("{} (donation {})", audit->message, donationID),
                                                 audit->action, audit->volunteerID, fbID, audit->ip, &*tx, refs);
        !st) {
      logging::Error(logging::Context::Background(), "Failed to record donation delete audit entry", "error",
                     st.error(), "donationID", donationID);
    }
  }
  // The deletions and the audit entry take effect together here, and a failed commit is the
  // caller's answer.
  return tx->Commit();
}

// Looks in every food bank, so the caller must compare FoodbankID where that matters. Lines, donor
// and type are left unloaded.
base::Result<Donation> getDonationByID(int64_t donationID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(std::string(kDonationColumns) + "FROM donations d WHERE d.id = ?", donationID);
  return scanDonation(row);
}

// Reads the one column that is needed to find whose donation it is. A failed read is an error and
// never comes back as food bank 0.
base::Result<int64_t> getFoodbankIDForDonation(int64_t donationID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t fbID = 0;
  if (auto st = (*db)->QueryRow("SELECT foodbankID FROM donations WHERE id = ?", donationID).Scan(fbID); !st) {
    return base::Fail(st.error());
  }
  return fbID;
}

base::Status Donation::loadItemsFromDB() {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query("SELECT donation_id, item_id, count FROM donation_items WHERE donation_id = ? ORDER BY id",
                           ID);
  if (!rows) return base::Fail(rows.error());
  auto lines = database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<DonationItem> {
    DonationItem i;
    if (auto st = r.Scan(i.DonationID, i.ItemID, i.Count); !st) return base::Fail(st.error());
    return i;
  });
  if (!lines) return base::Fail(lines.error());
  // Items is replaced only after every row has been read, so a failure leaves the earlier lines in
  // place.
  Items = std::move(*lines);
  return {};
}

// Loads the lines of many donations in a few queries instead of one each. byID holds pointers into
// the vector, which must therefore not grow or shrink until the loading is done.
base::Status loadItemsForDonations_DB(std::vector<Donation>& donations) {
  std::map<int64_t, std::vector<Donation*>> byID;
  std::vector<int64_t> ids;
  for (auto& d : donations) {
    // Donations without stored lines get no rows below, so they must be emptied here. After a
    // failure the lists may be empty or partly filled.
    d.Items.clear();
    auto& list = byID[d.ID];
    // An empty list means the ID is new, so it is queried once even when repeated: donations 5, 8,
    // 5 give ids 5 and 8, with two pointers under 5.
    if (list.empty()) ids.push_back(d.ID);
    list.push_back(&d);
  }
  if (ids.empty()) return {};
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto pin = (*db)->PinConnection();
  // Each donation's lines in the order of their ids, as loadItemsFromDB reads them: all of one
  // donation's come in the one batch that names it.
  return database::ForEachIDBatch(ids, [&](std::span<const int64_t> batch) -> base::Status {
    auto rows = (*db)->Query(fmt::format("SELECT donation_id, item_id, count FROM donation_items "
                                         "WHERE donation_id IN ({}) ORDER BY id",
                                         database::Placeholders(batch.size())),
                             database::Args(batch.begin(), batch.end()));
    if (!rows) return base::Fail(rows.error());
    return database::EachRow(*rows, [&](database::rowScanner& r) -> base::Status {
      DonationItem i;
      if (auto s = r.Scan(i.DonationID, i.ItemID, i.Count); !s) return s;
      // The query returns only IDs from the batch, and each of those has an entry, so at() finds
      // it. A donation listed twice gets its own copy of the line in both places.
      for (Donation* d : byID.at(i.DonationID)) d->Items.push_back(i);
      return {};
    });
  });
}

// Fetches the items of all lines in one call. Lines whose item is not returned for this food bank
// lose any item they had, including a stub that came with a request.
base::Status BatchLoadItemsForDonations(std::vector<Donation>& donations, int64_t fbID) {
  std::vector<int64_t> ids;
  for (const auto& d : donations) {
    for (const auto& l : d.Items) ids.push_back(l.ItemID);
  }
  if (ids.empty()) return {};
  auto items = inventory::getItemsByIDs_DB(fbID, ids);
  if (!items) return base::Fail(items.error());
  // The map points into items, which must stay unchanged while it is in use; the lines receive
  // copies and do not depend on it afterwards.
  std::map<int64_t, const inventory::Item*> byID;
  for (const auto& i : *items) byID[i.ID] = &i;
  for (auto& d : donations) {
    for (auto& l : d.Items) {
      auto it = byID.find(l.ItemID);
      if (it != byID.end()) {
        l.Item = *it->second;
      } else {
        l.Item.reset();
      }
    }
  }
  return {};
}

base::Result<typeAndDonarMaps> loadTypeAndDonarMapsForDonations(int64_t fbID, const std::vector<Donation>& donations) {
  // The sets remove repeats, so a donor with many donations is read once. An ID of 0 means none
  // and is not looked up.
  std::set<int64_t> typeSet, donarSet;
  for (const auto& d : donations) {
    if (d.DonationTypeID != 0) typeSet.insert(d.DonationTypeID);
    if (d.DonarID != 0) donarSet.insert(d.DonarID);
  }
  typeAndDonarMaps m;
  // Each type carries its count of the food bank's donations, tens of thousands of rows in a large
  // one: the types are read in up to four parts beside each other and beside the donors.
  constexpr size_t kTypeParts = 4;
  const std::vector<int64_t> typeIDs(typeSet.begin(), typeSet.end());
  // There are never more parts than types, so no part is empty. With no types there are no parts
  // either, and the loop that divides by their number does not run.
  std::vector<std::vector<int64_t>> parts(std::min(kTypeParts, typeIDs.size()));
  // Deals the types out in turn: six types fall into parts of 2, 2, 1 and 1.
  for (size_t i = 0; i < typeIDs.size(); ++i) parts[i % parts.size()].push_back(typeIDs[i]);
  // Every part has its slot before the tasks start, so they can store results side by side without
  // resizing the vector.
  std::vector<base::Result<std::vector<DonationCatagory>>> types(parts.size(), std::vector<DonationCatagory>{});
  // The call inside decltype is not run; it only supplies the result's type.
  decltype(getDonarsByIDsForFoodbank_DB(fbID, {})) donars = base::Fail("not read");
  // Task 0 reads the donors and task k reads part k - 1 of the types, so six types make five
  // tasks.
  base::fiber::RunTogetherEach(parts.size() + 1, [&](size_t k) {
    if (k == 0) {
      donars = getDonarsByIDsForFoodbank_DB(fbID, std::vector<int64_t>(donarSet.begin(), donarSet.end()));
    } else {
      types[k - 1] = getDonationTypesByIDsForFoodbank_DB(fbID, parts[k - 1]);
    }
  });
  // Errors are looked at only after all tasks have ended, and one failed part fails the whole
  // call, so a caller never gets maps with a part missing.
  for (auto& part : types) {
    if (!part) return base::Fail(part.error());
    for (auto& t : *part) m.types.emplace(t.ID, std::move(t));
  }
  if (!donars) return base::Fail(donars.error());
  for (auto& d : *donars) m.donars.emplace(d.ID, std::move(d));
  return m;
}

// Loads every donor and type, archived ones too, so that older donations still find theirs. The
// two reads run one after the other; loadTypeAndDonarMapsForDonations reads less when the
// donations are already known.
base::Result<typeAndDonarMaps> loadTypeAndDonarMapsForFB(int64_t fbID) {
  typeAndDonarMaps m;
  auto types = getAllDonationTypesForFoodbankIncludingArchived_DB(fbID);
  if (!types) return base::Fail(types.error());
  for (auto& t : *types) m.types.emplace(t.ID, std::move(t));
  auto donars = getAllDonarsForFoodbankIncludingArchived_DB(fbID);
  if (!donars) return base::Fail(donars.error());
  for (auto& d : *donars) m.donars.emplace(d.ID, std::move(d));
  return m;
}

}  // namespace donations
