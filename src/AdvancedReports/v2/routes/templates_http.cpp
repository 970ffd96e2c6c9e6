// The template routes: create, list, read whole, edit the metadata, save the whole design, delete.
#include "AdvancedReports/v2/routes/request_bodies.h"
#include "AdvancedReports/v2/routes/routes.h"
#include "core/abort.h"
#include "core/request_state.h"

namespace AdvancedReportsV2 {

namespace {

// The missing-field refusals, name first; false when one was answered.
bool requireTemplateFields(http::Context& c, const TemplateFields& f) {
  // Name is a plain string, so a name sent as "" is refused here with the same message as any
  // other empty value.
  if (f.Name.empty()) {
    c.AbortWithStatusJSON(400, {{"error", "name is required"}});
    return false;
  }
  // The handlers dereference DefaultTimeRange without testing it again; this check is what makes
  // that valid.
  if (!f.DefaultTimeRange || f.DefaultTimeRange->empty()) {
    c.AbortWithStatusJSON(400, {{"error", "default_time_range is required"}});
    return false;
  }
  return true;
}

// The body's template fields, the missing-field refusals answered; nullopt when a refusal was.
std::optional<TemplateFields> templateFieldsOrRefuse(http::Context& c, const base::Result<nlohmann::ordered_json>& body) {
  // A body that cannot be read and fields that cannot be decoded both get a bare 400. Only the
  // missing-field refusals carry a message. In each case the answer is already written, so a
  // caller that receives nullopt must simply return.
  if (!body) {
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  auto fields = readTemplateFields(*body);
  if (!fields) {
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  if (!requireTemplateFields(c, *fields)) return std::nullopt;
  return std::move(*fields);
}

}  // namespace

// The 201 answer is built from the row read back after the insert, so it carries the new id and
// the timestamps set by the database.
void CreateTemplate_HTTP(http::Context& c) {
  auto fields = templateFieldsOrRefuse(c, bodyJSON(c));
  if (!fields) return;
  auto volunteer = core::RequestVolunteerID(c);
  if (!volunteer) return c.AbortWithStatus(400);
  auto t = CreateTemplate_DB(core::RequestFoodbankID(c), *volunteer, fields->Name, fields->Description,
                             *fields->DefaultTimeRange);
  if (!t) return core::AbortLogged(c, 500, "Error creating template", "module", kModule, "error", t.error());
  c.JSON(201, templateJSON(*t));
}

void ListTemplates_HTTP(http::Context& c) {
  auto list = ListTemplates_DB(core::RequestFoodbankID(c));
  if (!list) return core::AbortLogged(c, 500, "Error listing templates", "module", kModule, "error", list.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : *list) out.push_back(templateJSON(t));
  c.JSON(200, out);
}

// The lookup is limited to the caller's food bank and to templates not deleted, so an id that is
// unknown, deleted or owned by another food bank gives the same 404.
void GetFullTemplate_HTTP(http::Context& c) {
  auto id = pathID(c, "id");
  if (!id) return;
  auto t = GetFullTemplate_DB(*id, core::RequestFoodbankID(c));
  if (!t) {
    if (isNotFound(t.error())) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error loading full template", "module", kModule, "template_id", *id, "error",
                             t.error());
  }
  c.JSON(200, templateFullJSON(*t));
}

// Both name and default range are required even when only one of them changes, since the update
// writes all three columns. Pages are left alone, and success answers 200 without the template.
void UpdateTemplateMetadata_HTTP(http::Context& c) {
  auto id = pathID(c, "id");
  if (!id) return;
  auto fields = templateFieldsOrRefuse(c, bodyJSON(c));
  if (!fields) return;
  auto st = UpdateTemplateMetadata_DB(*id, core::RequestFoodbankID(c), fields->Name, fields->Description,
                                      *fields->DefaultTimeRange);
  if (!st) {
    if (isNotFound(st.error())) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error updating template", "module", kModule, "template_id", *id, "error",
                             st.error());
  }
  c.Status(200);
}

// Deletion only marks the row. A second delete of the same template no longer finds a live row and
// answers 404.
void DeleteTemplate_HTTP(http::Context& c) {
  auto id = pathID(c, "id");
  if (!id) return;
  auto st = SoftDeleteTemplate_DB(*id, core::RequestFoodbankID(c));
  if (!st) {
    if (isNotFound(st.error())) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error deleting template", "module", kModule, "template_id", *id, "error",
                             st.error());
  }
  c.Status(204);
}

void SaveFullTemplate_HTTP(http::Context& c) {
  auto id = pathID(c, "id");
  if (!id) return;
  // The parsed body is kept in a variable because it is used twice: for the template fields here
  // and for the pages below.
  auto body = bodyJSON(c);
  auto fields = templateFieldsOrRefuse(c, body);
  if (!fields) return;
  // The save replaces the whole design, so the body must list every page and component that is to
  // remain; whatever is left out is gone afterwards.
  auto pages = readPages(*body);
  if (!pages) return c.AbortWithStatus(400);
  auto t = SaveFullTemplate_DB(*id, core::RequestFoodbankID(c), fields->Name, fields->Description,
                               *fields->DefaultTimeRange, *pages);
  if (!t) {
    if (isNotFound(t.error())) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error saving full template", "module", kModule, "template_id", *id, "error",
                             t.error());
  }
  // Pages and components are inserted anew on each save and get new ids. The answer returns the
  // reloaded template so that the client can take them over.
  c.JSON(200, templateFullJSON(*t));
}

}  // namespace AdvancedReportsV2
