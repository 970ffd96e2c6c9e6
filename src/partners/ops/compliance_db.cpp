// Compliance metric definitions of a food bank, the values of each pickup wave (three captured at
// confirmation, the rest recorded by staff) and the reads across waves with their aggregates.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <regex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/quote.h"
#include "database/database.h"
#include "partners/ops/pickups.h"
#include "partners/sql_util.h"

namespace partners {

// ---- definitions ----------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const ComplianceMetricDefinition& d) {
  // A missing createdBy or deletedAt is written as an explicit null, so both keys are present in
  // every definition; ComplianceMetricValue below leaves absent fields out instead.
  j = nlohmann::ordered_json::object();
  j["id"] = d.ID;
  j["foodbankID"] = d.FoodbankID;
  j["key"] = d.Key;
  j["label"] = d.Label;
  j["valueType"] = d.ValueType;
  j["createdBy"] = d.CreatedBy ? nlohmann::ordered_json(*d.CreatedBy) : nlohmann::ordered_json(nullptr);
  j["createdAt"] = d.CreatedAt;
  j["deletedAt"] = d.DeletedAt ? nlohmann::ordered_json(*d.DeletedAt) : nlohmann::ordered_json(nullptr);
}

// Matches the key exactly, case included, and returns a pointer into the table itself, which the
// caller must not free. An unknown key gives nullptr, so each caller has to test the result.
const complianceDefaultMetric* defaultComplianceMetricLabel(std::string_view key) {
  for (const auto& m : complianceDefaultMetrics) {
    if (m.Key == key) return &m;
  }
  return nullptr;
}

namespace {

// Changes only A to Z and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns a view into the caller's text, which must outlive the result. For "  ab " b is 2 and the
// last non-space is at 3, so the length is 3 - 2 + 1 = 2.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  // Text of nothing but white space ends here; substr with npos as its start would throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Compiled once, on the first call, because building a std::regex is costly. One letter plus up to
// 49 further characters gives the limit of 50.
const std::regex& complianceMetricKeyRegex() {
  static const std::regex re("^[a-z][a-z0-9_]{0,49}$");
  return re;
}

}  // namespace

// Lowers the key before comparing, so a differently cased spelling of a default key is reserved
// too. This works only while the keys in the table are themselves lower case.
bool isReservedComplianceMetricKey(std::string_view key) {
  const std::string lower = lowerASCII(key);
  for (const auto& m : complianceDefaultMetrics) {
    if (m.Key == lower) return true;
  }
  return false;
}

// Normalises the request in place as well as checking it, so callers must store r as it stands
// after success: " Visit_Count " becomes "visit_count" before the pattern sees it. A failure may
// leave r partly rewritten. Whether another metric already uses the key is a separate question,
// answered by complianceMetricKeyExists_DB.
base::Status validateComplianceMetricDefinitionRequest(ComplianceMetricDefinitionRequest& r) {
  r.Key = lowerASCII(trimSpace(r.Key));
  if (!std::regex_match(r.Key, complianceMetricKeyRegex())) {
    return base::Fail(
        "key must start with a lowercase letter and contain only lowercase letters, digits, and underscores (max 50 "
        "characters)");
  }
  if (isReservedComplianceMetricKey(r.Key)) {
    return base::Fail(fmt::format("key {} is reserved for a default metric", base::Quoted(r.Key)));
  }
  // trimSpace returns a view into r.Label itself, so a separate string is built first and then
  // assigned.
  r.Label = std::string(trimSpace(r.Label));
  if (r.Label.empty()) return base::Fail("label is required");
  if (r.Label.size() > 100) return base::Fail("label must be 100 characters or fewer");
  if (r.ValueType != ComplianceMetricString && r.ValueType != ComplianceMetricInt &&
      r.ValueType != ComplianceMetricFloat) {
    // The codes in this message are literals, not the constants tested above, so a change to those
    // constants has to be repeated here.
    return base::Fail(fmt::format("valueType must be {} (string), {} (int), or {} (float)", 0, 1, 2));
  }
  return {};
}

namespace {

// The argument order has to follow the column order of kMetricColumns; a column added to one must
// be added to the other at the same place.
base::Status scanComplianceMetricDefinition(database::rowScanner& row, ComplianceMetricDefinition& d) {
  return row.Scan(d.ID, d.FoodbankID, d.Key, d.Label, d.ValueType, d.CreatedBy, d.CreatedAt, d.DeletedAt);
}

// Ends in a space because callers append their WHERE clause directly.
constexpr std::string_view kMetricColumns =
    "SELECT id, foodbank_id, metric_key, label, value_type, created_by, created_at, deleted_at "
    "FROM community_partner_compliance_metric ";

}  // namespace

// A metric that is soft-deleted or belongs to another food bank gives the same error as one that
// does not exist.
base::Result<ComplianceMetricDefinition> getComplianceMetricByID_DB(int64_t metricID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto all = readAll<ComplianceMetricDefinition>(
      (*db)->Query(std::string(kMetricColumns) + "WHERE id = ? AND foodbank_id = ? AND deleted_at IS NULL", metricID,
                   fbID),
      scanComplianceMetricDefinition);
  if (!all) return base::Fail(all.error());
  if (all->empty()) return base::Fail(ErrComplianceMetricNotFound);
  return std::move(all->front());
}

// Having no metrics is not turned into an error here. With includeDeleted the soft-deleted rows
// are mixed in by label, and only DeletedAt tells them apart.
base::Result<std::vector<ComplianceMetricDefinition>> getComplianceMetrics_DB(int64_t fbID, bool includeDeleted) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  std::string sql = std::string(kMetricColumns) + "WHERE foodbank_id = ?";
  if (!includeDeleted) sql += " AND deleted_at IS NULL";
  sql += " ORDER BY label ASC";
  return readAll<ComplianceMetricDefinition>((*db)->Query(sql, fbID), scanComplianceMetricDefinition);
}

constexpr std::string_view kInsertMetric =
    "INSERT INTO community_partner_compliance_metric (foodbank_id, metric_key, label, value_type, created_by, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?)";

// Stores d as given, CreatedAt included, and writes the generated ID back into d only on success.
// The key is neither validated nor checked for duplicates here, so that has to happen before the
// call.
base::Status createComplianceMetric_DB(ComplianceMetricDefinition& d) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kInsertMetric, d.FoodbankID, d.Key, d.Label, d.ValueType, d.CreatedBy, d.CreatedAt);
  if (!r) return base::Fail(r.error());
  d.ID = r->lastInsertId;
  return {};
}

constexpr std::string_view kUpdateMetric =
    "UPDATE community_partner_compliance_metric SET metric_key = ?, label = ?, value_type = ? "
    "WHERE id = ? AND foodbank_id = ? AND deleted_at IS NULL";
constexpr std::string_view kLiveMetricCount =
    "SELECT COUNT(*) FROM community_partner_compliance_metric WHERE id = ? AND foodbank_id = ? AND deleted_at IS NULL";

// The WHERE clause ties the update to the food bank and to live rows, so a soft-deleted metric
// cannot be edited. CreatedBy and CreatedAt in d are ignored.
base::Status updateComplianceMetric_DB(const ComplianceMetricDefinition& d) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kUpdateMetric, d.Key, d.Label, d.ValueType, d.ID, d.FoodbankID);
  if (!r) return base::Fail(r.error());
  if (r->rowsAffected > 0) return {};
  // An update that changes nothing affects no row; only a missing live metric is an error.
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kLiveMetricCount, d.ID, d.FoodbankID).Scan(n); !st) return base::Fail(st.error());
  if (n == 0) return base::Fail(ErrComplianceMetricNotFound);
  return {};
}

constexpr std::string_view kSoftDeleteMetric =
    "UPDATE community_partner_compliance_metric SET deleted_at = ? WHERE id = ? AND foodbank_id = ? AND deleted_at IS "
    "NULL";

// The row stays in the table, so values already recorded for the metric can still be joined to its
// key, label and type. Deleting twice reports not found and keeps the first deletion time.
base::Status softDeleteComplianceMetric_DB(int64_t metricID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kSoftDeleteMetric, base::NowUnix(), metricID, fbID);
  if (!r) return base::Fail(r.error());
  // No second count is needed as in the update: a matching row goes from NULL to a time, so it
  // always counts as changed.
  if (r->rowsAffected == 0) return base::Fail(ErrComplianceMetricNotFound);
  return {};
}

// Deleted metrics are left out, which frees their key for reuse. The id <> ? condition lets a
// metric keep its own key when it is edited; for a new metric the caller passes an ID that no row
// has.
constexpr std::string_view kMetricKeyTaken =
    "SELECT id FROM community_partner_compliance_metric WHERE foodbank_id = ? AND LOWER(metric_key) = LOWER(?) "
    "AND deleted_at IS NULL AND id <> ? LIMIT 1";

base::Result<bool> complianceMetricKeyExists_DB(int64_t fbID, std::string_view key, int64_t excludeID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kMetricKeyTaken, fbID, trimSpace(key), excludeID);
  if (!rows) return base::Fail(rows.error());
  return rows->Next();
}

// ---- values of a wave -------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const ComplianceMetricValue& v) {
  // Optional fields are omitted when unset, so a reader should test for the key and not for null.
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["fulfillmentID"] = v.FulfillmentID;
  j["foodbankID"] = v.FoodbankID;
  if (v.MetricID) j["metricID"] = *v.MetricID;
  if (v.DefaultKey) j["defaultKey"] = *v.DefaultKey;
  j["key"] = v.Key;
  if (!v.Label.empty()) j["label"] = v.Label;
  j["valueType"] = v.ValueType;
  j["value"] = v.Value;
  j["isDefault"] = v.IsDefault;
  if (v.RecordedBy) j["recordedBy"] = *v.RecordedBy;
  j["recordedAt"] = v.RecordedAt;
}

// Without a precision, to_chars writes the shortest digits that read back as the same double, and
// fixed keeps out the exponent: 12.5 gives "12.5" and 1e20 gives "100000000000000000000".
std::string plainDecimalText(double v) {
  // The largest double has 309 digits before the point and the smallest needs 324 places after it,
  // so 400 bytes hold any of them.
  char buf[400];
  // to_chars writes no terminating zero, so the string has to be built from the range up to end.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", v);
  return std::string(buf, end);
}

constexpr std::string_view kItemWeightKG = "SELECT weightKG FROM items WHERE id = ?";
constexpr std::string_view kLocationName = "SELECT name FROM outbound_locations WHERE id = ?";
// A default value is marked by a NULL metric_id together with a default_key. The NULL recorded_by
// shows that no volunteer entered it.
constexpr std::string_view kInsertDefaultValue =
    "INSERT INTO community_partner_compliance_value (fulfillment_id, foodbank_id, metric_id, default_key, value, "
    "recorded_by, recorded_at) VALUES (?, ?, NULL, ?, ?, NULL, ?)";

// Works inside the caller's transaction and neither commits nor rolls back. Since an error can
// come after some of the rows were inserted, the caller must abandon the transaction on failure.
// For 3 units at 2 kg, 4 units at 0.5 kg and 1.5 kg extra, it stores item_count "7" and weight_kg
// "9.5".
base::Status captureDefaultComplianceMetrics_TX(database::Tx& tx, int64_t fbID, int64_t waveID,
                                                const inventory::OutboundTransfer& transfer, int64_t now) {
  int64_t itemCount = 0;
  double weight = 0;
  // Remembers the weight of each item, so an item that appears on several lines is read once.
  std::unordered_map<int64_t, double> weights;
  for (const auto& line : transfer.Items) {
    itemCount += line.BaseQuantity;
    auto it = weights.find(line.ItemID);
    if (it == weights.end()) {
      double w = 0;
      if (auto st = tx.QueryRow(kItemWeightKG, line.ItemID).Scan(w); !st) return base::Fail(st.error());
      it = weights.emplace(line.ItemID, w).first;
    }
    weight += static_cast<double>(line.BaseQuantity) * it->second;
  }
  // Extra weight raises the total weight but not the item count.
  if (transfer.ExtraWeightKG) weight += *transfer.ExtraWeightKG;
  std::string location;
  if (auto st = tx.QueryRow(kLocationName, transfer.DestinationID).Scan(location); !st) return base::Fail(st.error());
  // These keys are stored as default_key, and readers look them up in complianceDefaultMetrics for
  // label and type. A key renamed here but not in the table would lose both.
  const std::pair<std::string_view, std::string> values[] = {
      {"item_count", std::to_string(itemCount)}, {"weight_kg", plainDecimalText(weight)}, {"location", location}};
  for (const auto& [key, text] : values) {
    if (auto r = tx.Exec(kInsertDefaultValue, waveID, fbID, key, text, now); !r) return base::Fail(r.error());
  }
  return {};
}

namespace {

// The first placeholder is the food bank in the join condition, so fbID must be bound before the
// arguments of any WHERE clause appended to this text.
constexpr std::string_view kFulfillmentColumns =
    "SELECT f.id, f.request_id, f.wave, f.outbound_transfer_id, f.picked_up_at, f.created_at, f.measured_weight_kg, "
    "f.measured_weight_recorded_by, f.measured_weight_recorded_at FROM community_partner_request_fulfillment f "
    "JOIN community_partner_request r ON r.id = f.request_id AND r.foodbank_id = ? ";

// Takes the result of the query, failed or not, so that lookups through different handles share
// the same handling; missing is the error for an empty result.
base::Result<CommunityPartnerRequestFulfillment> oneFulfillment(base::Result<database::Rows> rows,
                                                                const base::Error& missing) {
  auto all = readAll<CommunityPartnerRequestFulfillment>(std::move(rows), scanRequestFulfillment);
  if (!all) return base::Fail(all.error());
  if (all->empty()) return base::Fail(missing);
  return std::move(all->front());
}

}  // namespace

base::Result<CommunityPartnerRequestFulfillment> getFulfillmentByTransferID_Q(database::querier& q, int64_t fbID,
                                                                             int64_t transferID) {
  return oneFulfillment(q.Query(std::string(kFulfillmentColumns) + "WHERE f.outbound_transfer_id = ? LIMIT 1", fbID,
                                transferID),
                        ErrComplianceValuesFulfillmentNotFound);
}

namespace {

// FOR UPDATE holds the selected rows until the transaction ends, so two replacements of the same
// wave's values run one after the other instead of interleaving their deletes and inserts.
base::Result<CommunityPartnerRequestFulfillment> getFulfillmentByID_TX(database::Tx& tx, int64_t fbID,
                                                                      int64_t waveID) {
  return oneFulfillment(
      tx.Query(std::string(kFulfillmentColumns) + "WHERE f.id = ? FOR UPDATE", fbID, waveID),
      ErrComplianceValuesFulfillmentNotFound);
}

// The LEFT JOIN keeps default values, which have no metric row. The join does not test deleted_at,
// so values of a soft-deleted metric keep their key and label.
constexpr std::string_view kValueColumns =
    "SELECT v.id, v.fulfillment_id, v.foodbank_id, v.metric_id, v.default_key, v.value, v.recorded_by, v.recorded_at, "
    "m.metric_key, m.label, m.value_type FROM community_partner_compliance_value v "
    "LEFT JOIN community_partner_compliance_metric m ON m.id = v.metric_id ";

// Fills Key, Label and ValueType from one of two sources: the joined metric row for a custom
// value, the built-in table for a default one. The joined columns are NULL for defaults, hence the
// optionals.
base::Status scanComplianceMetricValue(database::rowScanner& row, ComplianceMetricValue& v) {
  std::optional<std::string> key, label;
  std::optional<int64_t> type;
  if (auto st = row.Scan(v.ID, v.FulfillmentID, v.FoodbankID, v.MetricID, v.DefaultKey, v.Value, v.RecordedBy,
                         v.RecordedAt, key, label, type);
      !st) {
    return st;
  }
  // metric_id decides first. Clearing DefaultKey means a value never shows both a metricID and a
  // defaultKey in its JSON.
  if (v.MetricID) {
    v.DefaultKey.reset();
    if (key) v.Key = *key;
    if (label) v.Label = *label;
    if (type) v.ValueType = *type;
  } else if (v.DefaultKey) {
    v.Key = *v.DefaultKey;
    v.IsDefault = true;
    // A key that is no longer in the table still yields its value, only without label and type
    // from the table.
    if (const auto* m = defaultComplianceMetricLabel(*v.DefaultKey)) {
      v.Label = std::string(m->Label);
      v.ValueType = m->ValueType;
    }
  }
  return {};
}

// "default_key IS NULL" is 0 for default values and 1 for custom ones, so defaults come first, by
// key, and custom values follow by label. The ID settles equal labels and keeps the order stable
// between reads.
base::Result<std::vector<ComplianceMetricValue>> valuesOfWave(database::querier& q, int64_t fbID, int64_t waveID) {
  return readAll<ComplianceMetricValue>(
      q.Query(std::string(kValueColumns) +
                  "WHERE v.fulfillment_id = ? AND v.foodbank_id = ? "
                  "ORDER BY v.default_key IS NULL, v.default_key ASC, m.label ASC, v.id ASC",
              waveID, fbID),
      scanComplianceMetricValue);
}

}  // namespace

base::Result<std::vector<ComplianceMetricValue>> getComplianceMetricValues_DB(int64_t fbID, int64_t waveID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return valuesOfWave(**db, fbID, waveID);
}

// Returns the trimmed text, and that is what callers should store. The spelling is kept, not the
// parsed number: " 1e3 " for a float metric comes back as "1e3". A string metric gets only the
// empty and length checks.
base::Result<std::string> validateComplianceMetricValue(std::string_view text, int64_t valueType) {
  const std::string v(trimSpace(text));
  if (v.empty()) return base::Fail("value is required");
  if (v.size() >= 256) return base::Fail("value must be 255 characters or fewer");
  if (valueType == ComplianceMetricInt) {
    const char* b = v.data();
    const char* e = v.data() + v.size();
    // from_chars does not accept a leading plus, so it is stepped over here.
    if (*b == '+') ++b;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(b, e, n, 10);
    // Each test catches a different input: "+" leaves nothing to parse, a number outside 64 bits
    // sets ec, and "12a" stops before the end. The last one refuses "+-5", which would otherwise
    // parse as -5 once the plus is skipped.
    if (b == e || ec != std::errc{} || p != e || (v[0] == '+' && (b < e && *b == '-'))) {
      return base::Fail(fmt::format("value {} must be an integer", base::Quoted(v)));
    }
  } else if (valueType == ComplianceMetricFloat) {
    // strtod reads what a 64-bit float parser reads: decimal and hexadecimal notation, NaN and
    // infinities. NaN and infinities are refused as well: one would spoil every sum over the metric.
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    // Comparing end with the full length refuses trailing text such as "12kg". A number too large,
    // such as "1e999", comes back as infinity and fails the finite test.
    if (end != v.c_str() + v.size() || !std::isfinite(d)) {
      return base::Fail(fmt::format("value {} must be numeric", base::Quoted(v)));
    }
  }
  return v;
}

constexpr std::string_view kDeleteCustomValues =
    "DELETE FROM community_partner_compliance_value WHERE fulfillment_id = ? AND foodbank_id = ? AND metric_id IS NOT "
    "NULL";
constexpr std::string_view kMetricTypeForValue =
    "SELECT value_type, deleted_at FROM community_partner_compliance_metric WHERE id = ? AND foodbank_id = ?";
constexpr std::string_view kInsertCustomValue =
    "INSERT INTO community_partner_compliance_value (fulfillment_id, foodbank_id, metric_id, default_key, value, "
    "recorded_by, recorded_at) VALUES (?, ?, ?, NULL, ?, ?, ?)";

// Replaces the whole custom set of the wave: a metric missing from inputs loses its value, and an
// empty list clears them all. Default values are untouched because the delete requires a
// metric_id. An error while the inputs are processed rolls back, so the earlier values survive.
base::Result<std::vector<ComplianceMetricValue>> replaceCustomComplianceMetricValues_DB(
    int64_t fbID, int64_t waveID, int64_t volunteerID, const std::vector<RecordComplianceMetricValueInput>& inputs) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto fail = [&](base::Error e) -> base::Result<std::vector<ComplianceMetricValue>> {
    (void)tx->Rollback();
    return base::Fail(std::move(e));
  };
  // Must precede the delete: it takes the lock and confirms that the wave belongs to this food
  // bank.
  if (auto w = getFulfillmentByID_TX(*tx, fbID, waveID); !w) return fail(w.error());
  if (auto r = tx->Exec(kDeleteCustomValues, waveID, fbID); !r) return fail(r.error());
  // One time is used for the whole set, so all values saved together carry the same recordedAt.
  const int64_t now = base::NowUnix();
  std::vector<int64_t> seen;
  for (const auto& in : inputs) {
    // Allows at most one value per metric in a request. With IDs 5, 7, 5 the third entry fails,
    // and the rollback also removes the two rows already inserted.
    if (std::find(seen.begin(), seen.end(), in.MetricID) != seen.end()) {
      return fail(base::Error("duplicate metricID in request"));
    }
    seen.push_back(in.MetricID);
    auto rows = tx->Query(kMetricTypeForValue, in.MetricID, fbID);
    if (!rows) return fail(rows.error());
    if (!rows->Next()) return fail(ErrComplianceMetricUnknown);
    int64_t type = 0;
    std::optional<int64_t> deletedAt;
    if (auto st = rows->Scan(type, deletedAt); !st) return fail(st.error());
    // A deleted metric keeps its old values on read but takes no new ones; the caller sees the
    // same error as for an unknown ID.
    if (deletedAt) return fail(ErrComplianceMetricUnknown);
    auto text = validateComplianceMetricValue(in.Value, type);
    if (!text) return fail(text.error());
    if (auto r = tx->Exec(kInsertCustomValue, waveID, fbID, in.MetricID, *text, volunteerID, now); !r) {
      return fail(r.error());
    }
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  // Reads the list again after the commit, so the answer also holds the default values, with
  // labels and types filled in.
  return getComplianceMetricValues_DB(fbID, waveID);
}

// ---- reads across waves -------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const ComplianceRequestValues& v) {
  // Keys at this level are in snake case, while the entries of "values" go through the
  // ComplianceMetricValue conversion and use camel case. A request without waves gives an empty
  // array, not null.
  j = nlohmann::ordered_json::object();
  j["request_id"] = v.RequestID;
  j["waves"] = nlohmann::ordered_json::array();
  for (const auto& w : v.Waves) {
    nlohmann::ordered_json e;
    e["fulfillment_id"] = w.FulfillmentID;
    e["wave"] = w.Wave;
    if (w.PickedUpAt) e["picked_up_at"] = *w.PickedUpAt;
    e["cancelled"] = w.Cancelled;
    e["values"] = w.Values;
    j["waves"].push_back(std::move(e));
  }
}

namespace {

constexpr std::string_view kTransferDeleted =
    "SELECT deleted_at IS NOT NULL FROM outbound_transfers WHERE id = ? AND foodbank_id = ?";

// A wave counts as cancelled when its outbound transfer is soft-deleted. A wave without a
// transfer, or whose transfer is not found for this food bank, counts as not cancelled.
base::Result<bool> isWaveCancelled_DB(database::querier& q, int64_t fbID,
                                      const CommunityPartnerRequestFulfillment& wave) {
  if (!wave.OutboundTransferID) return false;
  auto rows = q.Query(kTransferDeleted, *wave.OutboundTransferID, fbID);
  if (!rows) return base::Fail(rows.error());
  if (!rows->Next()) return false;
  bool deleted = false;
  if (auto st = rows->Scan(deleted); !st) return base::Fail(st.error());
  return deleted;
}

}  // namespace

// The request is looked up first under the food bank, so a wrong ID fails before any values are
// read. Cancelled waves stay in the result with a flag, whereas the aggregates leave them out.
// Each wave costs one query for its values, plus one for its transfer if it has one.
base::Result<ComplianceRequestValues> GetComplianceValuesForRequest_DB(int64_t fbID, int64_t requestID) {
  auto req = getRequestByID_DB(requestID, fbID);
  if (!req) return base::Fail(req.error());
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  ComplianceRequestValues out{.RequestID = requestID, .Waves = {}};
  for (const auto& f : req->Fulfillments) {
    auto values = valuesOfWave(**db, fbID, f.ID);
    if (!values) return base::Fail(values.error());
    auto cancelled = isWaveCancelled_DB(**db, fbID, f);
    if (!cancelled) return base::Fail(cancelled.error());
    out.Waves.push_back(ComplianceWaveValues{.FulfillmentID = f.ID,
                                             .Wave = f.Wave,
                                             .PickedUpAt = f.PickedUpAt,
                                             .Cancelled = *cancelled,
                                             .Values = std::move(*values)});
  }
  return out;
}

// Fills in the default period and so must run before Period is used for bucketing. Either bound
// may be absent, and equal bounds are accepted: from 100 to 100 passes, from 200 to 100 fails.
base::Status ComplianceAggregateParams::Normalize() {
  if (Period.empty()) Period = "month";
  if (Period != "day" && Period != "week" && Period != "month" && Period != "total") {
    return base::Fail(ErrInvalidRequestListParams);
  }
  if (FromUnix && ToUnix && *ToUnix < *FromUnix) return base::Fail(ErrInvalidRequestListParams);
  return {};
}

void to_json(nlohmann::ordered_json& j, const ComplianceAggregateResult& r) {
  j = nlohmann::ordered_json::object();
  j["period"] = r.Period;
  if (r.From) j["from_unix"] = *r.From;
  if (r.To) j["to_unix"] = *r.To;
  j["rows"] = nlohmann::ordered_json::array();
  for (const auto& row : r.Rows) {
    // Every inner pair starts with a string, so nlohmann builds an object from the outer list and
    // not an array of arrays.
    j["rows"].push_back({{"period", row.Period},
                         {"requester_type", row.RequesterType},
                         {"requester_id", row.RequesterID},
                         {"requester_name", row.RequesterName},
                         {"metric_key", row.MetricKey},
                         {"metric_label", row.MetricLabel},
                         {"count", row.Count},
                         {"sum", row.Sum},
                         {"average", row.Average}});
  }
}

namespace {

// One recorded value with the context needed to group it. A valueType of -1 means that no custom
// metric row was joined; the row reader replaces it before the rows are returned.
struct complianceAggregateRow {
  int64_t pickedUpAt = 0;
  std::string requesterType;
  int64_t requesterID = 0;
  std::string metricKey;
  std::string metricLabel;
  int64_t valueType = -1;
  std::string rawValue;
};

// Only waves that were picked up are read. Testing t.deleted_at after the LEFT JOIN keeps waves
// without a transfer and drops those whose transfer is soft-deleted.
base::Result<std::vector<complianceAggregateRow>> complianceAggregateRows_DB(database::querier& q, int64_t fbID,
                                                                              const ComplianceAggregateParams& p) {
  std::string sql =
      "SELECT f.picked_up_at, r.requester_type, r.requester_id, COALESCE(m.metric_key, v.default_key, ''), "
      "COALESCE(m.label, ''), COALESCE(m.value_type, -1), v.value "
      "FROM community_partner_compliance_value v "
      "JOIN community_partner_request_fulfillment f ON f.id = v.fulfillment_id "
      "JOIN community_partner_request r ON r.id = f.request_id "
      "LEFT JOIN community_partner_compliance_metric m ON m.id = v.metric_id "
      "LEFT JOIN outbound_transfers t ON t.id = f.outbound_transfer_id "
      "WHERE v.foodbank_id = ? AND r.foodbank_id = ? AND f.picked_up_at IS NOT NULL AND t.deleted_at IS NULL";
  // Arguments are bound by position, so each optional clause below must append its text and its
  // arguments together and in the same order.
  database::Args args = database::makeArgs(fbID, fbID);
  if (p.FromUnix) {
    sql += " AND f.picked_up_at >= ?";
    args.emplace_back(*p.FromUnix);
  }
  // Both bounds are inclusive, so a pickup exactly at ToUnix is counted.
  if (p.ToUnix) {
    sql += " AND f.picked_up_at <= ?";
    args.emplace_back(*p.ToUnix);
  }
  // A requester is identified by type and ID together; if only one of them is given, no requester
  // filter is applied.
  if (p.RequesterType && p.RequesterID) {
    sql += " AND r.requester_type = ? AND r.requester_id = ?";
    args.emplace_back(*p.RequesterType);
    args.emplace_back(*p.RequesterID);
  }
  sql += " ORDER BY f.picked_up_at ASC, v.id ASC";
  return readAll<complianceAggregateRow>(q.Query(sql, args), [](database::rowScanner& row, complianceAggregateRow& a) {
    if (auto st = row.Scan(a.pickedUpAt, a.requesterType, a.requesterID, a.metricKey, a.metricLabel, a.valueType,
                           a.rawValue);
        !st) {
      return st;
    }
    // Default values have no metric row, so their label and type come from the built-in table.
    if (a.valueType == -1) {
      if (const auto* m = defaultComplianceMetricLabel(a.metricKey)) {
        a.metricLabel = std::string(m->Label);
        a.valueType = m->ValueType;
      } else {
        // An unknown default key is treated as text, which makes the aggregation pass over it.
        a.valueType = ComplianceMetricString;
      }
    }
    return base::Status{};
  });
}

// The whole text must be a number, so "12 kg" gives no result. Stored values are parsed again
// because they are kept as text.
std::optional<double> parseFloat64(const std::string& s) {
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // Past the 64-bit range does not parse; a value too small to hold reads as 0.
  if (s.empty() || end != s.c_str() + s.size() || (errno == ERANGE && std::isinf(d))) return std::nullopt;
  return d;
}

}  // namespace

// Groups the numeric values by period, requester and metric in a single pass, then computes
// averages and sorts. Two pickups of one requester in the same month with weights 10 and 20 give
// one row with Count 2, Sum 30 and Average 15.
base::Result<ComplianceAggregateResult> GetComplianceAggregates_DB(int64_t fbID, ComplianceAggregateParams params) {
  if (auto st = params.Normalize(); !st) return base::Fail(st.error());
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = complianceAggregateRows_DB(**db, fbID, params);
  if (!rows) return base::Fail(rows.error());
  // Periods follow the food bank's local calendar, so a pickup shortly after local midnight
  // belongs to the new local day even if the UTC date differs.
  const date::time_zone* zone = zoneOrUTC(foodbankLocationName(fbID).Name);

  ComplianceAggregateResult out{.Period = params.Period, .From = params.FromUnix, .To = params.ToUnix, .Rows = {}};
  // Maps each group to its position in out.Rows. Positions stay valid when the vector grows, where
  // pointers would not. Groups go by metric key, not ID, so a deleted metric and a newer one with
  // the same key share a row, which keeps the label of the earliest value.
  std::map<std::tuple<std::string, std::string, int64_t, std::string>, size_t> index;
  partnerNameResolver names(fbID);
  for (const auto& r : *rows) {
    // Text metrics have no sum or average, so they produce no row at all.
    if (r.valueType != ComplianceMetricInt && r.valueType != ComplianceMetricFloat) continue;
    auto v = parseFloat64(r.rawValue);
    // A value that does not parse is skipped without failing the report, and it is left out of
    // Count too, so it does not lower the average.
    if (!v) continue;
    const std::string label = compliancePeriodBucket(r.pickedUpAt, params.Period, zone);
    // The requester type is part of the key so that equal IDs of different types stay apart.
    auto key = std::make_tuple(label, r.requesterType, r.requesterID, r.metricKey);
    auto it = index.find(key);
    if (it == index.end()) {
      // The name is resolved only when a group first appears, not for every value.
      auto name = names.resolve(r.requesterType, r.requesterID);
      if (!name) return base::Fail(name.error());
      out.Rows.push_back(ComplianceAggregateRow{.Period = label,
                                                .RequesterType = r.requesterType,
                                                .RequesterID = r.requesterID,
                                                .RequesterName = *name,
                                                .MetricKey = r.metricKey,
                                                .MetricLabel = r.metricLabel});
      it = index.emplace(std::move(key), out.Rows.size() - 1).first;
    }
    // Taken after the possible push_back, which could have moved the rows and left an earlier
    // reference dangling.
    auto& g = out.Rows[it->second];
    g.Count += 1;
    g.Sum += *v;
  }
  // Count is at least 1, since a group is created only just before its first value is added, so
  // this never divides by zero.
  for (auto& g : out.Rows) g.Average = g.Sum / static_cast<double>(g.Count);
  // Sorts by name for display. Requesters with the same name tie, and the stable sort leaves them
  // in the order of their first pickup.
  std::stable_sort(out.Rows.begin(), out.Rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Period, a.RequesterName, a.MetricKey) < std::tie(b.Period, b.RequesterName, b.MetricKey);
  });
  return out;
}

}  // namespace partners
