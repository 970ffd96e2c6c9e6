/*
 * Turns path parameters and JSON bodies into typed values for the route handlers, with limits
 * checked before anything is stored. The field readers of the http layer refuse by throwing, and
 * refusalAsError turns that into an error value, so readTemplateFields and readPages report a bad
 * body through their result. They take JSON that is already parsed, which bodyJSON supplies. Only
 * pathID writes to the response itself; after the other functions fail, the caller has to answer.
 */
#include "AdvancedReports/v2/routes/request_bodies.h"

#include <fmt/format.h>

#include "core/request_params.h"
#include "http/bind.h"

namespace AdvancedReportsV2 {

namespace {

// Counted in bytes of the final text, so characters outside ASCII use up more than one each.
constexpr size_t kTextColumnBytes = 65535;

// The bound readers throw their refusal; here it becomes the error value.
template <class F>
auto refusalAsError(F&& f) -> base::Result<std::invoke_result_t<F>> {
  // A BindError keeps its own wording and gets the kind "bind". Other exceptions, such as a type
  // error from the JSON library, take the wording of unreadableBody. Code run through here can
  // thus throw from any depth.
  try {
    return f();
  } catch (const http::BindError& e) {
    return base::Fail(e.what(), "bind");
  } catch (const std::exception& e) {
    return base::Fail(http::unreadableBody(e));
  }
}

// The result is JSON text, so a string keeps its quotes: "ab" becomes four bytes. With
// nullIsAbsent false, an explicit null becomes the text null. dump throws on invalid UTF-8 here,
// so calls belong inside refusalAsError.
std::optional<std::string> optionalJSONText(const nlohmann::ordered_json& j, const char* key, bool nullIsAbsent) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (nullIsAbsent && it->is_null()) return std::nullopt;
  return it->dump();
}

}  // namespace

std::optional<int64_t> pathID(http::Context& c, std::string_view name) {
  auto id = core::getPathParamAsInt(c, name);
  if (!id) {
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  return *id;
}

base::Result<nlohmann::ordered_json> bodyJSON(http::Context& c) { return c.BindJSON<nlohmann::ordered_json>(); }

base::Result<std::string> jsonColumnText(const nlohmann::ordered_json& v, std::string_view what) {
  // Written compactly, with invalid UTF-8 replaced by the substitute character instead of
  // throwing, because no refusalAsError surrounds this function. The size is measured afterwards,
  // since escapes and quotes count towards what is stored.
  std::string text = v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (text.size() > kTextColumnBytes) return base::Fail(fmt::format("{} is too long", what), "bind");
  return text;
}

base::Result<TemplateFields> readTemplateFields(const nlohmann::ordered_json& j) {
  auto fields = refusalAsError([&] {
    if (!j.is_object()) http::refuseBody("the body must be a JSON object");
    TemplateFields f;
    f.Name = http::textField(j, "name", http::varchar(255));
    f.Description = http::textField(j, "description", http::kTextColumn);
    f.DefaultTimeRange = optionalJSONText(j, "default_time_range", false);
    return f;
  });
  // optionalJSONText sets no limit, so the length is checked here. Testing fields first lets an
  // earlier refusal pass through unchanged.
  if (fields && fields->DefaultTimeRange && fields->DefaultTimeRange->size() > kTextColumnBytes) {
    return base::Fail("default_time_range is too long", "bind");
  }
  return fields;
}

base::Result<std::vector<PageSave>> readPages(const nlohmann::ordered_json& j) {
  // The first refusal leaves both loops at once, so the caller gets either the full list or an
  // error, never part of the pages.
  return refusalAsError([&] {
    std::vector<PageSave> pages;
    auto it = j.find("pages");
    // Missing or null pages give an empty list, not an error; a caller cannot tell these cases
    // from a sent [].
    if (it == j.end() || it->is_null()) return pages;
    if (!it->is_array()) http::refuseField("pages", "must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      const auto& p = (*it)[i];
      // Positions count from 0, so the third component of the first page is reported as
      // pages[0].components[2].
      const std::string where = fmt::format("pages[{}]", i);
      if (!p.is_object()) http::refuseField(where, "must be an object");
      PageSave page;
      page.PageNumber = http::intField<int32_t>(p, "page_number");
      page.Name = http::textField(p, "name", http::varchar(255));
      page.Width = http::floatField(p, "width");
      page.Height = http::floatField(p, "height");
      page.IsLandscape = http::boolField(p, "is_landscape");
      if (auto cs = p.find("components"); cs != p.end() && !cs->is_null()) {
        if (!cs->is_array()) http::refuseField(where + ".components", "must be a list");
        for (size_t k = 0; k < cs->size(); ++k) {
          const auto& cj = (*cs)[k];
          const std::string cwhere = fmt::format("{}.components[{}]", where, k);
          if (!cj.is_object()) http::refuseField(cwhere, "must be an object");
          PlacedComponentSave c;
          if (auto id = cj.find("catalog_component_id"); id != cj.end() && !id->is_null()) {
            c.CatalogComponentID = http::intValue<int64_t>(*id, "catalog_component_id");
          }
          c.ComponentType = http::textField(cj, "component_type", http::varchar(64));
          c.XPos = http::floatField(cj, "x_pos");
          c.YPos = http::floatField(cj, "y_pos");
          c.Width = http::floatField(cj, "width");
          c.Height = http::floatField(cj, "height");
          c.ZIndex = http::intField<int32_t>(cj, "z_index");
          c.TitleOverride = http::optionalTextField(cj, "title_override", http::varchar(255));
          // Absent, empty or null: no period of its own.
          c.TimeRangeOverride = optionalJSONText(cj, "time_range_override", true);
          // Here an explicit null is kept as the text null, unlike the time range above, where it
          // counts as absent.
          c.UserConfig = optionalJSONText(cj, "user_config", false);
          c.TextContent = http::optionalTextField(cj, "text_content", http::TextLimit{.maxBytes = 16777215});
          c.ImageURL = http::optionalTextField(cj, "image_url", http::kTextColumn);
          // These two fields were dumped without a limit, so both are measured before the
          // component is moved into the page. The refusal names the component, not which of the
          // two was too long.
          for (const auto* text : {&c.TimeRangeOverride, &c.UserConfig}) {
            if (*text && (*text)->size() > kTextColumnBytes) http::refuseField(cwhere, "holds a value too long to store");
          }
          page.Components.push_back(std::move(c));
        }
      }
      pages.push_back(std::move(page));
    }
    return pages;
  });
}

}  // namespace AdvancedReportsV2
