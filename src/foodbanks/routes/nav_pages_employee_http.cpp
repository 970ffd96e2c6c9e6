// Operator staff's view and edits of the navigation catalogue.
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "base/quote.h"
#include "base/rfc3339.h"
#include "core/abort.h"
#include "foodbanks/nav_pages.h"
#include "foodbanks/routes/routes.h"
#include "http/http.h"

namespace foodbanks {

namespace {

nlohmann::ordered_json employeeNavError(std::string_view text) { return nlohmann::ordered_json{{"error", text}}; }

// Leaves two traces of an edit that has already been stored: a structured log line and an audit
// record. The editor and the key are passed in, so nothing is looked up again here.
void recordNavPageAudit(http::Context& c, const accounts::Volunteer& editor, const std::string& navKey,
                        const NavPageEmployeeUpdate& edit) {
  const std::string expiry = edit.TagExpiresAt ? base::FormatRFC3339(*edit.TagExpiresAt) : "none";
  // Empty tags and a missing expiry both become "none", so an edit that clears both reads "(tags:
  // none, tag expiry: none)" instead of leaving gaps in the text.
  std::string tags = encodeNavTags(edit.Tags);
  if (tags.empty()) tags = "none";
  logging::Info(c.Ctx(), "Nav page edited", "nav_key", navKey, "volunteer_id", editor.ID, "tags", tags,
                "tag_expires_at", expiry);
  const std::string message = fmt::format("Quorvale employee {} edited nav page {} (tags: {}, tag expiry: {})",
                                          editor.ID, base::Quoted(navKey, base::QuoteEscapes::Short), tags, expiry);
  // The zero sits where the referral-code routes pass their food bank's id, as this edit is made
  // outside any one food bank. A failed audit write is logged and no more, because the page has
  // already changed.
  if (auto st = auditLog::RecordActionWithRefs(message, "UPDATE", editor.ID, 0, c.ClientIP(), nullptr,
                                               auditLog::RefsForIDs("volunteer", {editor.ID}));
      !st) {
    logging::Error(c.Ctx(), "Error recording audit log for nav page edit", "error", st.error());
  }
}

}  // namespace

void getEmployeeNavPages_HTTP(http::Context& c) {
  auto pages = listNavPagesForEmployee_DB();
  if (!pages) {
    return core::AbortLogged(c, 500, "Failed to list nav catalog for employee", "error", pages.error());
  }
  c.JSON(200, nlohmann::ordered_json(*pages));
}

void updateEmployeeNavPage_HTTP(http::Context& c) {
  const std::string navKey = c.Param("navKey");
  // Checked before the body is read. A malformed key gets the same 404 as a well-formed key that
  // the catalogue lacks.
  if (!matchesNavKeyPattern(navKey)) {
    c.AbortWithStatusJSON(404, employeeNavError(kNavPageNotInCatalog));
    return;
  }
  auto edit = c.BindJSON<NavPageEmployeeUpdate>();
  if (!edit) {
    c.AbortWithStatusJSON(400, employeeNavError(edit.error().message));
    return;
  }
  if (auto st = edit->validate(); !st) {
    c.AbortWithStatusJSON(400, employeeNavError(st.error().message));
    return;
  }
  auto editor = accounts::getVolunteerObjectForRequst(c);
  // With no volunteer the handler ends before any write and adds no answer of its own.
  if (!editor) return;
  auto found = updateNavPage_DB(navKey, edit->Description, edit->HelpText, edit->Tags, edit->TagExpiresAt, editor->ID);
  // The result has two layers: a failed call is a 500, while a successful call holding false means
  // no such page and becomes the 404 below.
  if (!found) {
    return core::AbortLogged(c, 500, "Failed to update nav page", "error", found.error(), "nav_key", navKey,
                             "volunteer_id", editor->ID);
  }
  if (!*found) {
    c.AbortWithStatusJSON(404, employeeNavError(kNavPageNotInCatalog));
    return;
  }
  // Must come after the update. If the cache were dropped earlier, a concurrent read could fill it
  // again with the old page.
  invalidateNavCatalogCache(c.Ctx());
  recordNavPageAudit(c, *editor, navKey, *edit);
  auto page = getNavPageForEmployee_DB(navKey);
  if (!page) {
    // The page can disappear between the update and this read. The client then gets a 404,
    // although the edit was stored and audited.
    if (page.error().Is(errNavPageNotFound.kind)) {
      c.AbortWithStatusJSON(404, employeeNavError(kNavPageNotInCatalog));
      return;
    }
    return core::AbortLogged(c, 500, "Failed to reload nav page after update", "error", page.error());
  }
  c.JSON(200, *page);
}

}  // namespace foodbanks
