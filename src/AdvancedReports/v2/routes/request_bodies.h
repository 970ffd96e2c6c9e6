#pragma once
// What the advanced-report handlers share: reading path ids and the JSON bodies of their routes.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "AdvancedReports/v2/reports_v2.h"
#include "base/error.h"
#include "http/http.h"

namespace AdvancedReportsV2 {

inline bool isNotFound(const base::Error& e) { return e.Is(database::ErrNoRows.kind); }

// The path parameter as a decimal integer; answers 400 with no body and gives nullopt otherwise.
std::optional<int64_t> pathID(http::Context& c, std::string_view name);
// The body as JSON (depth and size bounded by the request layer); an error when it cannot be read.
base::Result<nlohmann::ordered_json> bodyJSON(http::Context& c);
// A JSON value's text as stored in a TEXT column; an error when it is too long.
base::Result<std::string> jsonColumnText(const nlohmann::ordered_json& v, std::string_view what);

// "name", "description", "default_time_range" of the template bodies.
struct TemplateFields {
  std::string Name;
  std::string Description;
  std::optional<std::string> DefaultTimeRange;  // its JSON text; absent when not sent
};
base::Result<TemplateFields> readTemplateFields(const nlohmann::ordered_json& j);
base::Result<std::vector<PageSave>> readPages(const nlohmann::ordered_json& j);

}  // namespace AdvancedReportsV2
