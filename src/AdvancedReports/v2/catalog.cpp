// The component catalogue table: seeding at start, reads, and the schema adaptation per food bank.
#include <fmt/format.h>

#include "AdvancedReports/v2/reports_v2.h"
#include "database/rows.h"

namespace AdvancedReportsV2 {

namespace {

// The order must match the Scan call in scanCatalogComponent, which fills its fields by position.
// Every read of whole components in this file uses this list.
constexpr std::string_view kCatalogColumns =
    "id, name, description, category, sub_type, default_properties, config_schema, query_key, enabled, sort_order";

base::Result<CatalogComponent> scanCatalogComponent(database::rowScanner& r) {
  CatalogComponent c;
  int64_t enabled = 0;
  if (auto st = r.Scan(c.ID, c.Name, c.Description, c.Category, c.SubType, c.DefaultProperties, c.ConfigSchema,
                       c.QueryKey, enabled, c.SortOrder);
      !st) {
    return base::Fail(st.error());
  }
  c.Enabled = enabled == 1;
  // Flows is not a column. It is worked out from the query key on each read, so it cannot drift
  // from the stored row.
  c.Flows = isFlowingQueryKey(c.QueryKey);
  return c;
}

// The query key ties a seed entry to its row from one start to the next. Changing a key in the
// seed therefore inserts a new row and leaves the old one behind.
constexpr std::string_view kFindCatalogIDByKey = "SELECT id FROM report_v2_component_catalog WHERE query_key = ?";
constexpr std::string_view kInsertCatalogEntry =
    "INSERT INTO report_v2_component_catalog (name, description, category, sub_type, default_properties, "
    "config_schema, query_key, enabled, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?)";
// Leaves enabled alone, so a component switched off in the table stays off after the next seeding.
// Only a fresh insert sets it to 1.
constexpr std::string_view kUpdateCatalogEntry =
    "UPDATE report_v2_component_catalog SET name = ?, description = ?, category = ?, sub_type = ?, "
    "default_properties = ?, config_schema = ?, sort_order = ? WHERE id = ?";

}  // namespace

nlohmann::ordered_json catalogJSON(const CatalogComponent& c) {
  return {{"id", c.ID},
          {"name", c.Name},
          {"description", c.Description},
          {"category", c.Category},
          {"sub_type", c.SubType},
          {"default_properties", rawJSON(c.DefaultProperties)},
          {"config_schema", rawJSON(c.ConfigSchema)},
          {"query_key", c.QueryKey},
          {"enabled", c.Enabled},
          {"sort_order", c.SortOrder},
          {"flows", c.Flows}};
}

// Brings the table in line with the seed inside one transaction, so a failure at any entry rolls
// back those before it too. Rows whose key is not in the seed are not touched.
base::Status SeedComponentCatalog() {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  int added = 0, updated = 0;
  for (const auto& e : catalogSeed()) {
    int64_t id = 0;
    auto found = tx->QueryRow(kFindCatalogIDByKey, e.QueryKey).Scan(id);
    // Finding no row is the normal sign of a new entry and leads to the insert below. Any other
    // error ends the seeding.
    if (!found && !found.error().Is(database::ErrNoRows.kind)) {
      (void)tx->Rollback();
      return base::Fail(found.error());
    }
    if (!found) {
      if (auto r = tx->Exec(kInsertCatalogEntry, e.Name, e.Description, e.Category, e.SubType, e.DefaultProperties,
                            e.ConfigSchema, e.QueryKey, e.SortOrder);
          !r) {
        (void)tx->Rollback();
        return base::Fail(r.error());
      }
      ++added;
      logging::Info(bg(), "report_v2_component_catalog: inserted entry", "module", kModule, "query_key", e.QueryKey);
    } else {
      if (auto r = tx->Exec(kUpdateCatalogEntry, e.Name, e.Description, e.Category, e.SubType, e.DefaultProperties,
                            e.ConfigSchema, e.SortOrder, id);
          !r) {
        (void)tx->Rollback();
        return base::Fail(r.error());
      }
      ++updated;
      logging::Info(bg(), "report_v2_component_catalog: updated entry", "module", kModule, "query_key", e.QueryKey);
    }
  }
  // Logged ahead of the commit, so these counts describe the work prepared. Whether it was stored
  // is told by the returned status.
  logging::Info(bg(), "report_v2_component_catalog: seeding complete", "module", kModule, "total",
                static_cast<int64_t>(catalogSeed().size()), "added", added, "updated", updated);
  return tx->Commit();
}

base::Result<std::vector<CatalogComponent>> GetEnabledCatalogComponents() {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(fmt::format("SELECT {} FROM report_v2_component_catalog WHERE enabled = 1 "
                                       "ORDER BY category, sort_order",
                                       kCatalogColumns));
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, scanCatalogComponent);
}

// Does not filter on enabled, so a component that is switched off can still be loaded by id. An
// unknown id comes back as a failure from the scan.
base::Result<CatalogComponent> GetCatalogComponentByID(int64_t id) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(fmt::format("SELECT {} FROM report_v2_component_catalog WHERE id = ?", kCatalogColumns), id);
  return scanCatalogComponent(row);
}

// Ids without a row are simply absent from the map and cause no error, so callers must check each
// lookup. Disabled components are included.
base::Result<std::map<int64_t, CatalogComponent>> getCatalogComponentsByIDs(const std::vector<int64_t>& ids) {
  std::map<int64_t, CatalogComponent> out;
  // Without this return an empty list would produce "IN ()", which MySQL rejects as a syntax
  // error.
  if (ids.empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  std::string marks;
  database::Args args;
  for (int64_t id : ids) {
    // Adds one placeholder for each id, so three ids give "?, ?, ?". The values themselves are
    // bound through args.
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  auto rows = (*db)->Query(
      fmt::format("SELECT {} FROM report_v2_component_catalog WHERE id IN ({})", kCatalogColumns, marks), args);
  if (!rows) return base::Fail(rows.error());
  auto list = database::ScanAll(*rows, scanCatalogComponent);
  if (!list) return base::Fail(list.error());
  for (auto& c : *list) out.emplace(c.ID, std::move(c));
  return out;
}

// Drops the appointment components for a food bank that does not have appointments enabled; the
// others keep their order.
std::vector<CatalogComponent> filterAppointmentComponents(std::vector<CatalogComponent> entries, int64_t fbID) {
  if (queries::AppointmentsEnabled(fbID)) return entries;
  std::erase_if(entries, [](const CatalogComponent& c) { return isAppointmentQueryKey(c.QueryKey); });
  return entries;
}

// Deleted types are left out, but inactive ones stay and are listed after the active ones.
base::Result<std::vector<appointmentTypeOption>> appointmentTypeOptions_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(
      "SELECT id, name FROM appointment_types WHERE foodbankID = ? AND deleted_at IS NULL "
      "ORDER BY is_active DESC, name ASC",
      fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<appointmentTypeOption> {
    appointmentTypeOption o;
    if (auto st = r.Scan(o.ID, o.Name); !st) return base::Fail(st.error());
    return o;
  });
}

// Replaces the enum and labels of properties.type_id with the food bank's own types. A schema
// without that object is returned unchanged, while text that is not a JSON object is an error.
base::Result<std::string> appointmentSchemaWithTypeIDs(std::string_view schema,
                                                       const std::vector<appointmentTypeOption>& types) {
  // Re-serialised schemas sort their keys by bytes, as the plain JSON object does.
  auto j = nlohmann::json::parse(schema, nullptr, false);
  if (j.is_discarded()) return base::Fail("config schema is not valid JSON", "json");
  if (!j.is_object()) return base::Fail("config schema is not a JSON object", "json");
  auto props = j.find("properties");
  if (props == j.end() || !props->is_object()) return std::string(schema);
  auto typeID = props->find("type_id");
  if (typeID == props->end() || !typeID->is_object()) return std::string(schema);
  nlohmann::json ids = nlohmann::json::array();
  nlohmann::json labels = nlohmann::json::object();
  for (const auto& t : types) {
    ids.push_back(t.ID);
    // JSON object keys are text, so the label is filed under the id as a string: type 7 named
    // Walk-in gives an enum of [7] and a label "7" of Walk-in.
    labels[std::to_string(t.ID)] = t.Name;
  }
  (*typeID)["enum"] = ids;
  (*typeID)["ui:labels"] = labels;
  // Type names come from the database. The replace handler puts a substitute character in place of
  // invalid UTF-8, where the default would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Changes the entries in place and never fails the caller: errors are logged and the stored schema
// is kept. The first loop avoids the query when no entry needs it.
void injectAppointmentTypeOptions(const logging::Context& ctx, std::vector<CatalogComponent>& entries, int64_t fbID) {
  bool any = false;
  for (const auto& e : entries) any = any || isAppointmentQueryKey(e.QueryKey);
  if (!any) return;
  auto types = appointmentTypeOptions_DB(fbID);
  if (!types) {
    logging::Error(ctx, "Failed to load appointment types for catalog config", "module", kModule, "foodbank_id", fbID,
                   "error", types.error());
    return;
  }
  // With no types the schema stays as stored, since an empty enum would accept no value.
  if (types->empty()) return;
  for (auto& e : entries) {
    if (!isAppointmentQueryKey(e.QueryKey)) continue;
    auto s = appointmentSchemaWithTypeIDs(e.ConfigSchema, *types);
    if (!s) {
      logging::Error(ctx, "Failed to inject appointment types into config schema", "module", kModule, "foodbank_id",
                     fbID, "query_key", e.QueryKey, "error", s.error());
      // A schema that cannot be changed costs only its own entry; the loop goes on with the
      // others.
      continue;
    }
    e.ConfigSchema = std::move(*s);
  }
}

base::Result<std::vector<complianceMetricOption>> complianceNumericMetricKeys_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(
      "SELECT metric_key, label, value_type FROM community_partner_compliance_metric "
      "WHERE foodbank_id = ? AND deleted_at IS NULL ORDER BY label, metric_key",
      fbID);
  if (!rows) return base::Fail(rows.error());
  std::vector<complianceMetricOption> out;
  auto st = database::EachRow(*rows, [&](database::rowScanner& r) -> base::Status {
    complianceMetricOption o;
    int64_t valueType = 0;
    if (auto s = r.Scan(o.Key, o.Label, valueType); !s) return s;
    // Keeps value types 1 and 2 only. Returning an empty status skips this row and lets the
    // iteration continue.
    if (valueType != 1 && valueType != 2) return {};
    // A metric without a label shows its key, so the list has no blank choice.
    if (o.Label.empty()) o.Label = o.Key;
    out.push_back(std::move(o));
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Extends the metric_key choices already in the schema, unlike the appointment variant, which
// replaces them. An enum of a and b with metrics b and c becomes a, b, c.
base::Result<std::string> complianceSchemaWithMetricKeys(std::string_view schema,
                                                         const std::vector<complianceMetricOption>& metrics) {
  if (metrics.empty()) return std::string(schema);
  auto j = nlohmann::json::parse(schema, nullptr, false);
  if (j.is_discarded()) return base::Fail("config schema is not valid JSON", "json");
  if (!j.is_object()) return base::Fail("config schema is not a JSON object", "json");
  auto props = j.find("properties");
  if (props == j.end() || !props->is_object()) return std::string(schema);
  auto mk = props->find("metric_key");
  if (mk == props->end() || !mk->is_object()) return std::string(schema);
  nlohmann::json values = nlohmann::json::array();
  if (auto e = mk->find("enum"); e != mk->end() && e->is_array()) values = *e;
  nlohmann::json labels = nlohmann::json::object();
  if (auto l = mk->find("ui:labels"); l != mk->end() && l->is_object()) labels = *l;
  for (const auto& m : metrics) {
    // A key already listed is skipped together with its label, so the schema's own label wins. The
    // search covers values added in this loop, so a key repeated among the metrics enters once.
    bool present = false;
    for (const auto& v : values) present = present || (v.is_string() && v.get_ref<const std::string&>() == m.Key);
    if (present) continue;
    values.push_back(m.Key);
    labels[m.Key] = m.Label;
  }
  (*mk)["enum"] = values;
  (*mk)["ui:labels"] = labels;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Works in place as injectAppointmentTypeOptions does, logging errors and keeping the stored
// schema. An empty metric list needs no test here, because complianceSchemaWithMetricKeys then
// hands the schema back unchanged.
void injectComplianceMetricKeys(const logging::Context& ctx, std::vector<CatalogComponent>& entries, int64_t fbID) {
  bool any = false;
  for (const auto& e : entries) any = any || isComplianceQueryKey(e.QueryKey);
  if (!any) return;
  auto metrics = complianceNumericMetricKeys_DB(fbID);
  if (!metrics) {
    logging::Error(ctx, "Failed to load compliance metric keys for catalog config", "module", kModule, "foodbank_id",
                   fbID, "error", metrics.error());
    return;
  }
  for (auto& e : entries) {
    if (!isComplianceQueryKey(e.QueryKey)) continue;
    auto s = complianceSchemaWithMetricKeys(e.ConfigSchema, *metrics);
    if (!s) {
      logging::Error(ctx, "Failed to inject compliance metric keys into config schema", "module", kModule,
                     "foodbank_id", fbID, "query_key", e.QueryKey, "error", s.error());
      continue;
    }
    e.ConfigSchema = std::move(*s);
  }
}

}  // namespace AdvancedReportsV2
