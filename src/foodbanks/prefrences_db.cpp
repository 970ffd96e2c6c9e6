/*
 * Resolves preference values from type defaults and stored overrides, and writes or clears those
 * overrides. Reads join the types with the overrides of a volunteer, a food bank or both, and
 * ignore an override that the type's scope does not allow. Bulk writes lock the owner's row, load
 * the scopes of the named types, then check and store each entry in the same transaction, so one
 * bad entry undoes the whole list. Rejected input is reported with fixed error kinds, which
 * isPrefrenceBadRequest later tells apart from database failures.
 */
#include <fmt/format.h>

#include "database/database.h"
#include "database/rows.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/prefrences.h"
#include "http/bind.h"
#include "observability/logging/logging.h"

namespace foodbanks {

namespace {
// The fixed error's kind survives, so callers still recognise it under the extra text.
base::Error wrapped(const base::Error& fixed, std::string text) {
  // isPrefrenceBadRequest compares kinds only, so the message may carry details such as the type
  // id.
  return base::Error(std::move(text), fixed.kind);
}
// Text for the log line: 7 gives "{Int64:7 Valid:true}". The doubled braces in the format string
// are fmt's escape for single ones.
std::string optionalIDText(std::optional<int64_t> id) {
  return id ? fmt::format("{{Int64:{} Valid:true}}", *id) : std::string("{Int64:0 Valid:false}");
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const Prefrence& p) {
  j = nlohmann::ordered_json{{"type_id", p.TypeID}, {"name", p.Name},   {"desc", p.Desc},
                     {"value", p.Value},    {"scope", p.Scope}, {"source", p.Source}};
}
// Takes only the type and the value from the body. Name, scope and source sent by a client are
// ignored; bulkSetPrefrencesInTransaction_DB reads the scope from the database instead.
void from_json(const nlohmann::ordered_json& j, Prefrence& p) {
  if (!j.is_object()) http::refuseBody("a prefrence must be a JSON object");
  p.TypeID = http::intField<int64_t>(j, "type_id");
  p.Value = http::intField<int64_t>(j, "value");
}

constexpr std::string_view kSelectTypes = "SELECT id, name, description, defaultValue, scope FROM prefrence_types";

base::Result<std::vector<Prefrence>> getAllPrefrenceTypes() {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectTypes);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<Prefrence> {
    Prefrence p;
    if (auto st = row.Scan(p.TypeID, p.Name, p.Desc, p.Value, p.Scope); !st) return base::Fail(st.error());
    // Value was scanned from defaultValue, so each entry here is the type's default, whatever
    // overrides exist.
    p.Source = "default";
    return p;
  });
}

// The owner conditions sit in the ON clause, so a type without a matching override still yields
// one row with NULLs. Given an id, rows for that id and rows with NULL both match; without one,
// only NULL matches. Each id is therefore bound three times. One type can yield several rows, for
// instance one for the volunteer and one for the food bank.
constexpr std::string_view kSelectResolved =
    "SELECT t.id, t.name, t.description, t.defaultValue, t.scope, o.userID, o.foodbankID, o.override "
    "FROM prefrence_types t LEFT JOIN prefrence_overrides o ON o.prefrenceType = t.id "
    "AND ((? IS NOT NULL AND (o.userID = ? OR o.userID IS NULL)) OR (? IS NULL AND o.userID IS NULL)) "
    "AND ((? IS NOT NULL AND (o.foodbankID = ? OR o.foodbankID IS NULL)) OR (? IS NULL AND o.foodbankID IS NULL))";

// The result holds an entry for every type. With default 1, a food bank override of 5 and a
// volunteer override of 2, the value is 2; if the type's scope is FOODBANK, the volunteer's row is
// skipped and it is 5.
base::Result<std::map<int64_t, Prefrence>> getPrefrences(std::optional<int64_t> volunteerID,
                                                         std::optional<int64_t> fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectResolved, volunteerID, volunteerID, volunteerID, fbID, fbID, fbID);
  if (!rows) return base::Fail(rows.error());
  std::map<int64_t, Prefrence> out;
  // Overrides are set aside until all rows are read, because each row writes the default into out
  // again and would wipe an override applied earlier.
  std::vector<Prefrence> foodbankCandidates, volunteerCandidates;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    Prefrence p;
    std::optional<int64_t> user, fb, value;
    if (auto st = row.Scan(p.TypeID, p.Name, p.Desc, p.Value, p.Scope, user, fb, value); !st) return st;
    p.Source = "default";
    out[p.TypeID] = p;
    if (!value) return {};
    // A row that names both a volunteer and a food bank is treated as the volunteer's, since this
    // test comes first.
    if (user) {
      // Leaves the default in out, so an override stored against the type's scope has no effect.
      if (p.Scope == "FOODBANK") return {};
      p.Value = *value;
      p.Source = "volunteer";
      volunteerCandidates.push_back(p);
    } else if (fb) {
      if (p.Scope == "VOLUNTEER") return {};
      p.Value = *value;
      p.Source = "foodbank";
      foodbankCandidates.push_back(p);
    }
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  // Volunteer over food bank over default.
  for (const auto& p : foodbankCandidates) out[p.TypeID] = p;
  // Must run after the food bank's candidates, as the later assignment wins.
  for (const auto& p : volunteerCandidates) out[p.TypeID] = p;
  return out;
}

// The food bank's id is bound before the type's id, because the ON clause precedes the WHERE.
// Overrides that also name a volunteer are left out.
constexpr std::string_view kSelectFoodbankPrefrence =
    "SELECT t.defaultValue, t.scope, o.override FROM prefrence_types t LEFT JOIN prefrence_overrides o "
    "ON o.prefrenceType = t.id AND o.foodbankID = ? AND o.userID IS NULL WHERE t.id = ? LIMIT 1";

// Default 1 with override 5 gives 5, but 1 when the scope is VOLUNTEER. An override of 0 is a real
// value and replaces the default; only an absent one falls back.
int64_t foodbankPrefrenceValue(int64_t defaultValue, std::string_view scope, std::optional<int64_t> override) {
  if (override && scope != "VOLUNTEER") return *override;
  return defaultValue;
}

// Running on the caller's querier lets a transaction read the value together with its own
// uncommitted changes.
base::Result<int64_t> getFoodbankPrefrence_DB(database::querier& q, int64_t fbID, int64_t typeID) {
  int64_t def = 0;
  std::string scope;
  std::optional<int64_t> value;
  if (auto st = q.QueryRow(kSelectFoodbankPrefrence, fbID, typeID).Scan(def, scope, value); !st) {
    return base::Fail(st.error());
  }
  return foodbankPrefrenceValue(def, scope, value);
}

// Ids without a type are simply absent from the map, which is how the bulk write recognises
// unknown types. An id listed twice does no harm.
base::Result<std::map<int64_t, std::string>> getPrefrenceScopes_TX(database::Tx& tx,
                                                                   const std::vector<Prefrence>& prefs) {
  std::map<int64_t, std::string> out;
  if (prefs.empty()) return out;
  std::string sql = "SELECT id, scope FROM prefrence_types WHERE id IN (";
  database::Args args;
  for (size_t i = 0; i < prefs.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    args.emplace_back(prefs[i].TypeID);
  }
  sql += ")";
  auto rows = tx.Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    int64_t id = 0;
    std::string scope;
    if (auto s = row.Scan(id, scope); !s) return s;
    out[id] = scope;
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

// Refuses only the two mismatches. A type missing from the map passes as an empty scope, so the
// caller must check that it exists first.
base::Status checkPrefrenceScope(const std::map<int64_t, std::string>& scopes, int64_t typeID,
                                 std::optional<int64_t> volunteerID, std::optional<int64_t> fbID) {
  auto it = scopes.find(typeID);
  const std::string scope = it == scopes.end() ? std::string{} : it->second;
  if (volunteerID && scope == "FOODBANK") {
    return base::Fail(wrapped(ErrPreferenceScopeMismatch,
                              fmt::format("{}: preference {} is foodbank-scoped and cannot be set per volunteer",
                                          ErrPreferenceScopeMismatch.message, typeID)));
  }
  if (fbID && scope == "VOLUNTEER") {
    return base::Fail(wrapped(ErrPreferenceScopeMismatch,
                              fmt::format("{}: preference {} is volunteer-scoped and cannot be set per foodbank",
                                          ErrPreferenceScopeMismatch.message, typeID)));
  }
  return {};
}

constexpr std::string_view kUpsertOverride =
    "INSERT INTO prefrence_overrides (prefrenceType, userID, foodbankID, override) VALUES (?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE override = VALUES(override)";

// Checks neither scope nor sign and does not commit; bulkSetPrefrencesInTransaction_DB does these
// around the call.
base::Status setPrefrenceOverrride_DB(int64_t typeID, std::optional<int64_t> volunteerID, std::optional<int64_t> fbID,
                                      int64_t value, database::Tx& tx) {
  // Printed before the write and the commit, so the line shows an attempt and not a stored value.
  logging::Plain().Print(fmt::format("Setting prefrence: {} for user {} in foodbank {} to {}\n", typeID,
                                     optionalIDText(volunteerID), optionalIDText(fbID), value));
  if (auto res = tx.Exec(kUpsertOverride, typeID, volunteerID, fbID, value); !res) return base::Fail(res.error());
  return {};
}

constexpr std::string_view kLockPrefrenceVolunteer = "SELECT id FROM volunteer WHERE id = ? FOR UPDATE";

base::Status bulkSetPrefrencesInTransaction_DB(const std::vector<Prefrence>& prefs, std::optional<int64_t> volunteerID,
                                               std::optional<int64_t> fbID) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  // Every return before the commit rolls the transaction back as it goes out of scope.
  // The owner's row first: two lists of one owner then follow each other, rather than deadlocking
  // on each other's new rows when they name the same types in other orders.
  if (volunteerID) {
    int64_t locked = 0;
    auto lock = tx->QueryRow(kLockPrefrenceVolunteer, *volunteerID).Scan(locked);
    // A volunteer without a row is tolerated and the write goes on without that lock; only other
    // errors stop it.
    if (!lock && !lock.error().Is(database::ErrNoRows.kind)) return base::Fail(lock.error());
  } else if (fbID) {
    if (auto lock = lockFoodbankRow_TX(*tx, *fbID); !lock) return base::Fail(lock.error());
  }
  auto scopes = getPrefrenceScopes_TX(*tx, prefs);
  if (!scopes) return base::Fail(scopes.error());
  for (const auto& p : prefs) {
    // This test precedes the scope check, which would let an unknown type through. Zero is an
    // accepted value; only negative ones are refused below.
    if (!scopes->contains(p.TypeID)) {
      return base::Fail(
          wrapped(ErrUnknownPreferenceType, fmt::format("{}: {}", ErrUnknownPreferenceType.message, p.TypeID)));
    }
    if (p.Value < 0) {
      return base::Fail(wrapped(ErrInvalidPreferenceValue,
                                fmt::format("{}: {} is negative", ErrInvalidPreferenceValue.message, p.Value)));
    }
    if (auto st = checkPrefrenceScope(*scopes, p.TypeID, volunteerID, fbID); !st) return st;
    if (auto st = setPrefrenceOverrride_DB(p.TypeID, volunteerID, fbID, p.Value, *tx); !st) return st;
  }
  return tx->Commit();
}

// The count separates an unknown type, which is an error, from a known type that merely has no
// override, which is not.
constexpr std::string_view kCountType = "SELECT COUNT(*) FROM prefrence_types WHERE id = ?";
constexpr std::string_view kDeleteVolunteerOverride =
    "DELETE FROM prefrence_overrides WHERE prefrenceType = ? AND userID = ? AND foodbankID IS NULL";

// Afterwards getPrefrences falls back to the food bank's value or the default. Clearing twice
// succeeds both times, since deleting no row is not treated as a failure.
base::Status clearVolunteerPrefrenceOverride_DB(int64_t typeID, int64_t volunteerID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountType, typeID).Scan(n); !st) return base::Fail(st.error());
  if (n == 0) {
    return base::Fail(wrapped(ErrUnknownPreferenceType, fmt::format("{}: {}", ErrUnknownPreferenceType.message, typeID)));
  }
  if (auto res = (*db)->Exec(kDeleteVolunteerOverride, typeID, volunteerID); !res) return base::Fail(res.error());
  return {};
}

bool isPrefrenceBadRequest(const base::Error& err) {
  return err.Is(ErrUnknownPreferenceType.kind) || err.Is(ErrInvalidPreferenceValue.kind) ||
         err.Is(ErrPreferenceScopeMismatch.kind);
}

}  // namespace foodbanks
