// Report templates, their pages and placed components.
#include <fmt/format.h>

#include "AdvancedReports/v2/reports_v2.h"
#include "database/rows.h"

namespace AdvancedReportsV2 {

namespace {

// The same order as the Scan call in scanTemplate; change both together.
constexpr std::string_view kTemplateColumns =
    "id, foodbank_id, created_by_id, name, description, default_time_range, created_at, updated_at";

// Passes Scan's error on unchanged, so that a missing template can still be recognised by its kind
// further up and become a 404.
base::Result<ReportV2Template> scanTemplate(database::rowScanner& r) {
  ReportV2Template t;
  if (auto st = r.Scan(t.ID, t.FoodbankID, t.CreatedByID, t.Name, t.Description, t.DefaultTimeRange, t.CreatedAt,
                       t.UpdatedAt);
      !st) {
    return base::Fail(st.error());
  }
  return t;
}

base::Result<ReportV2Page> scanPage(database::rowScanner& r) {
  ReportV2Page p;
  int64_t landscape = 0;
  if (auto st = r.Scan(p.ID, p.TemplateID, p.PageNumber, p.Name, p.Width, p.Height, landscape, p.CreatedAt); !st) {
    return base::Fail(st.error());
  }
  // The column is a number and only 1 means landscape; SaveFullTemplate_DB writes 1 or 0.
  p.IsLandscape = landscape == 1;
  return p;
}

// Fields follow the column order of the component query in getPagesWithComponents_DB. The optional
// fields take NULL columns, so absent text stays distinct from empty text.
base::Result<PlacedComponent> scanPlaced(database::rowScanner& r) {
  PlacedComponent c;
  if (auto st = r.Scan(c.ID, c.PageID, c.CatalogComponentID, c.ComponentType, c.XPos, c.YPos, c.Width, c.Height,
                       c.ZIndex, c.TitleOverride, c.TimeRangeOverride, c.UserConfig, c.TextContent, c.ImageURL,
                       c.CreatedAt);
      !st) {
    return base::Fail(st.error());
  }
  return c;
}

// The connection comes from the caller, so a read right after a write can use the main pool while
// ordinary reads use the read pool. A deleted template and one of another food bank both come back
// as not found.
base::Result<ReportV2Template> getTemplateByID_DB(database::querier& db, int64_t templateID, int64_t fbID) {
  auto row = db.QueryRow(fmt::format("SELECT {} FROM report_v2_templates WHERE id = ? AND foodbank_id = ? AND "
                                     "deleted_at = 0",
                                     kTemplateColumns),
                         templateID, fbID);
  return scanTemplate(row);
}

// Loads the design with two queries however many pages there are: first the pages, then the
// components of all of them, which are handed out to their pages in memory. It filters by template
// id alone, so the caller must have checked the owner first.
base::Result<std::vector<ReportV2Page>> getPagesWithComponents_DB(database::querier& db, int64_t templateID) {
  auto rows = db.Query(
      "SELECT id, template_id, page_number, name, width, height, is_landscape, created_at FROM report_v2_pages "
      "WHERE template_id = ? ORDER BY page_number, id",
      templateID);
  if (!rows) return base::Fail(rows.error());
  auto pages = database::ScanAll(*rows, scanPage);
  // Without pages the list in the second query would be empty, and IN () is not valid MySQL.
  if (!pages || pages->empty()) return pages;
  std::string marks;
  database::Args args;
  for (const auto& p : *pages) {
    // One placeholder for each page, with its id added in step: three pages give "?, ?, ?" and
    // three arguments. The ids are bound, and only the marks go into the SQL text.
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(p.ID);
  }
  auto crows = db.Query(fmt::format("SELECT id, page_id, catalog_component_id, component_type, x_pos, y_pos, width, "
                                    "height, z_index, title_override, time_range_override, user_config, text_content, "
                                    "image_url, created_at FROM report_v2_placed_components WHERE page_id IN ({}) "
                                    "ORDER BY z_index, id",
                                    marks),
                        args);
  if (!crows) return base::Fail(crows.error());
  auto comps = database::ScanAll(*crows, scanPlaced);
  if (!comps) return base::Fail(comps.error());
  // Components arrive sorted by z_index and then id, and are appended in that order, so each
  // page's own list is sorted too. With z values 1 for page A, 2 for B and 3 for A, page A
  // receives 1 and 3.
  for (auto& c : *comps) {
    for (auto& p : *pages) {
      if (p.ID == c.PageID) {
        p.Components.push_back(std::move(c));
        // The component has been moved into its page, so the search must stop here; its fields are
        // not to be read again.
        break;
      }
    }
  }
  return pages;
}

// The template comes first because its query is the one that checks food bank and deletion. If it
// fails, the pages, which are found by template id only, are never read.
base::Result<ReportV2TemplateFull> loadFull(database::querier& db, int64_t templateID, int64_t fbID) {
  auto t = getTemplateByID_DB(db, templateID, fbID);
  if (!t) return base::Fail(t.error());
  auto pages = getPagesWithComponents_DB(db, templateID);
  if (!pages) return base::Fail(pages.error());
  return ReportV2TemplateFull{std::move(*t), std::move(*pages)};
}

}  // namespace

// The metadata alone, used for lists and for a new template. The default range is stored as JSON
// text and is put in as a JSON value rather than a string.
nlohmann::ordered_json templateJSON(const ReportV2Template& t) {
  return {{"id", t.ID},
          {"foodbank_id", t.FoodbankID},
          {"created_by_id", t.CreatedByID},
          {"name", t.Name},
          {"description", t.Description},
          {"default_time_range", rawJSON(t.DefaultTimeRange)},
          {"created_at", rfc3339(t.CreatedAt)},
          {"updated_at", rfc3339(t.UpdatedAt)}};
}

// Leaves the components out; templateFullJSON adds them to the object afterwards.
nlohmann::ordered_json pageJSON(const ReportV2Page& p) {
  return {{"id", p.ID},           {"template_id", p.TemplateID}, {"page_number", p.PageNumber},
          {"name", p.Name},       {"width", p.Width},            {"height", p.Height},
          {"is_landscape", p.IsLandscape}, {"created_at", rfc3339(p.CreatedAt)}};
}

// Unlike runJSON, every key is present and an absent text or catalogue id is written as null.
nlohmann::ordered_json placedJSON(const PlacedComponent& c) {
  auto optText = [](const std::optional<std::string>& s) -> nlohmann::ordered_json {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
  };
  return {{"id", c.ID},
          {"page_id", c.PageID},
          {"catalog_component_id",
           c.CatalogComponentID ? nlohmann::ordered_json(*c.CatalogComponentID) : nlohmann::ordered_json(nullptr)},
          {"component_type", c.ComponentType},
          {"x_pos", c.XPos},
          {"y_pos", c.YPos},
          {"width", c.Width},
          {"height", c.Height},
          {"z_index", c.ZIndex},
          {"title_override", optText(c.TitleOverride)},
          {"time_range_override", rawJSON(c.TimeRangeOverride)},
          {"user_config", rawJSON(c.UserConfig)},
          {"text_content", optText(c.TextContent)},
          {"image_url", optText(c.ImageURL)},
          {"created_at", rfc3339(c.CreatedAt)}};
}

// Pages and components are set to empty arrays before anything is added, so a template without
// pages shows "pages": [] and an empty page shows "components": [] instead of null.
nlohmann::ordered_json templateFullJSON(const ReportV2TemplateFull& t) {
  auto j = templateJSON(t.Template);
  j["pages"] = nlohmann::ordered_json::array();
  for (const auto& p : t.Pages) {
    auto pj = pageJSON(p);
    pj["components"] = nlohmann::ordered_json::array();
    for (const auto& c : p.Components) pj["components"].push_back(placedJSON(c));
    j["pages"].push_back(std::move(pj));
  }
  return j;
}

// Turns a write that changed no row into the not-found error, which the handlers answer with 404.
// It suits only updates that must change a matching row. Where the new values can equal the old
// ones, zero rows does not mean the row is missing, and UpdateTemplateMetadata_DB reads the row
// back instead.
base::Status requireOneRow(const base::Result<database::ExecResult>& r) {
  if (!r) return base::Fail(r.error());
  if (r->rowsAffected == 0) return base::Fail(database::ErrNoRows);
  return {};
}

// The template starts without pages; they come with a later full save. The id and both timestamps
// are not known to the caller, so the stored row is returned.
base::Result<ReportV2Template> CreateTemplate_DB(int64_t fbID, int64_t creatorID, const std::string& name,
                                                 const std::string& description, const std::string& defaultRange) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(
      "INSERT INTO report_v2_templates (foodbank_id, created_by_id, name, description, default_time_range) "
      "VALUES (?, ?, ?, ?, ?)",
      fbID, creatorID, name, description, defaultRange);
  if (!r) return base::Fail(r.error());
  // Read back on the main pool: the read pool may not have the row yet.
  return getTemplateByID_DB(**db, r->lastInsertId, fbID);
}

// The most recently changed template comes first, with the higher id first among equal times.
// Pages are not loaded.
base::Result<std::vector<ReportV2Template>> ListTemplates_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(fmt::format("SELECT {} FROM report_v2_templates WHERE foodbank_id = ? AND deleted_at = 0 "
                                       "ORDER BY updated_at DESC, id DESC",
                                       kTemplateColumns),
                           fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, scanTemplate);
}

base::Result<ReportV2TemplateFull> GetFullTemplate_DB(int64_t templateID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return loadFull(**db, templateID, fbID);
}

// Has no deleted_at condition, unlike the other template reads here, so the name of a deleted
// template can still be found.
base::Result<std::string> GetTemplateName_DB(int64_t templateID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  std::string name;
  if (auto st = (*db)->QueryRow("SELECT name FROM report_v2_templates WHERE id = ? AND foodbank_id = ?", templateID, fbID)
                    .Scan(name);
      !st) {
    return base::Fail(st.error());
  }
  return name;
}

// All three columns are overwritten, so the caller must pass the values it wants to keep. A
// missing, deleted or foreign template ends in the not-found error from the read below.
base::Status UpdateTemplateMetadata_DB(int64_t templateID, int64_t fbID, const std::string& name,
                                       const std::string& description, const std::string& defaultRange) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(
      "UPDATE report_v2_templates SET name = ?, description = ? , default_time_range = ? "
      "WHERE id = ? AND foodbank_id = ? AND deleted_at = 0",
      name, description, defaultRange, templateID, fbID);
  if (!r) return base::Fail(r.error());
  if (r->rowsAffected > 0) return {};
  // The pool counts changed rows: a row written with its own values again is still found.
  auto t = getTemplateByID_DB(**db, templateID, fbID);
  if (!t) return base::Fail(t.error());
  return {};
}

// A live template has deleted_at = 0 and deletion stores the current Unix time in seconds. The
// matching row therefore always changes, which is what requireOneRow relies on. Pages and
// components stay in their tables.
base::Status SoftDeleteTemplate_DB(int64_t templateID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  return requireOneRow((*db)->Exec(
      "UPDATE report_v2_templates SET deleted_at = UNIX_TIMESTAMP() WHERE id = ? AND foodbank_id = ? AND deleted_at = 0",
      templateID, fbID));
}

// Replaces the design as a whole instead of comparing old and new: lock the template, update its
// fields, delete the old components and pages, insert the new ones. The single transaction keeps a
// failure halfway from leaving a template with only part of its pages.
base::Result<ReportV2TemplateFull> SaveFullTemplate_DB(int64_t templateID, int64_t fbID, const std::string& name,
                                                       const std::string& description, const std::string& defaultRange,
                                                       const std::vector<PageSave>& pages) {
  // One transaction without the lock-retry wrapper: a lock conflict fails the save.
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    int64_t id = 0;
    // This read does two jobs. It confirms that the template is live and belongs to the food bank,
    // which the statements below do not check again since they use the template id alone. Its row
    // lock also makes a second save of the same template wait, so the pages of two saves cannot
    // mix.
    if (auto s = tx.QueryRow("SELECT id FROM report_v2_templates WHERE id = ? AND foodbank_id = ? AND deleted_at = 0 "
                             "FOR UPDATE",
                             templateID, fbID)
                     .Scan(id);
        !s) {
      return s;
    }
    // The row count is not looked at: saving pages under an unchanged name and range changes no
    // template row, and the locked read has already shown that it exists.
    if (auto r = tx.Exec("UPDATE report_v2_templates SET name = ?, description = ?, default_time_range = ? WHERE id = ?",
                         name, description, defaultRange, templateID);
        !r) {
      return base::Fail(r.error());
    }
    // Components must go before pages, because they are found by joining to the pages of this
    // template. With the pages deleted first, the join would match nothing and the components
    // would be left behind.
    if (auto r = tx.Exec("DELETE c FROM report_v2_placed_components c JOIN report_v2_pages p ON p.id = c.page_id "
                         "WHERE p.template_id = ?",
                         templateID);
        !r) {
      return base::Fail(r.error());
    }
    if (auto r = tx.Exec("DELETE FROM report_v2_pages WHERE template_id = ?", templateID); !r) {
      return base::Fail(r.error());
    }
    for (const auto& p : pages) {
      // A size of zero means not given, and each side is decided on its own: width 0 with height
      // 300 is stored as 215.9 by 300. The landscape flag does not swap the two values.
      const double width = p.Width == 0 ? 215.9 : p.Width;
      const double height = p.Height == 0 ? 279.4 : p.Height;
      auto pr = tx.Exec(
          "INSERT INTO report_v2_pages (template_id, page_number, name, width, height, is_landscape) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          templateID, p.PageNumber, p.Name, width, height, p.IsLandscape ? 1 : 0);
      if (!pr) return base::Fail(pr.error());
      // Each component is tied to the page just inserted through pr->lastInsertId, so a page has
      // to be written before its components. No earlier page id is reused.
      for (const auto& c : p.Components) {
        auto cr = tx.Exec(
            "INSERT INTO report_v2_placed_components (page_id, catalog_component_id, component_type, x_pos, y_pos, "
            "width, height, z_index, title_override, time_range_override, user_config, text_content, image_url) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            pr->lastInsertId, c.CatalogComponentID, c.ComponentType, c.XPos, c.YPos, c.Width, c.Height, c.ZIndex,
            c.TitleOverride, c.TimeRangeOverride, c.UserConfig.value_or("{}"), c.TextContent, c.ImageURL);
        if (!cr) return base::Fail(cr.error());
      }
    }
    return {};
  });
  // A template not found by the locked read arrives here with its error kind, and the handler
  // turns it into a 404.
  if (!st) return base::Fail(st.error());
  // The answer is loaded from the tables rather than assembled from the input, so it holds the new
  // ids and the page sizes filled in above.
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  // The main pool sees the commit just made.
  return loadFull(**db, templateID, fbID);
}

}  // namespace AdvancedReportsV2
