// The navigation catalogue for every signed-in user, and the pages a client registers.
#include <set>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "base/quote.h"
#include "core/abort.h"
#include "foodbanks/nav_pages.h"
#include "foodbanks/routes/routes.h"
#include "http/http.h"

namespace foodbanks {

namespace {
nlohmann::ordered_json errorBody(std::string_view text) { return nlohmann::ordered_json{{"error", text}}; }
}  // namespace

// Answers from loadNavCatalog, the same loader the sync below uses, so both routes return the
// catalogue in one shape.
void getNavPages_HTTP(http::Context& c) {
  auto pages = loadNavCatalog(c.Ctx());
  if (!pages) {
    return core::AbortLogged(c, 500, "Failed to load nav catalog", "error", pages.error());
  }
  c.JSON(200, nlohmann::ordered_json(*pages));
}

void syncNavPages_HTTP(http::Context& c) {
  auto seeds = c.BindJSON<std::vector<NavPageSeed>>();
  if (!seeds) {
    c.AbortWithStatusJSON(400, errorBody(seeds.error().message));
    return;
  }
  // Both ends of the range are refused here: an empty list is an error and not a sync with nothing
  // to do, while exactly NavSyncMaxRows seeds still pass.
  if (seeds->empty() || seeds->size() > NavSyncMaxRows) {
    c.AbortWithStatusJSON(400, errorBody(fmt::format("a sync carries 1-{} pages", NavSyncMaxRows)));
    return;
  }
  std::set<std::string> seen;
  for (const auto& s : *seeds) {
    // One bad seed rejects the whole batch. Nothing is written until every seed has passed, so a
    // 400 leaves the catalogue as it was.
    if (auto st = s.validate(); !st) {
      c.AbortWithStatusJSON(400, errorBody(st.error().message));
      return;
    }
    // insert reports false in second when the key is already in the set. For the keys a, b, a the
    // loop stops at the third seed and names a.
    if (!seen.insert(s.NavKey).second) {
      c.AbortWithStatusJSON(
          400, errorBody(fmt::format("nav_key {} is listed twice", base::Quoted(s.NavKey, base::QuoteEscapes::Short))));
      return;
    }
  }
  // The catalogue is every food bank's: only the maker's staff (as CheckEmployeeAccess tests them)
  // may rename its pages; anyone else's sync adds the pages that are new.
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  const NavSync mode = volunteer->IsQuorvaleEmployee ? NavSync::AddAndRelabel : NavSync::AddOnly;
  auto catalog = loadNavCatalog(c.Ctx());
  if (!catalog) {
    return core::AbortLogged(c, 500, "Failed to load nav catalog before sync", "error", catalog.error());
  }
  // When the seeds would change nothing under this mode, the catalogue just loaded is the answer,
  // and both the write and the cache drop are skipped. The mode matters, since a new label counts
  // only for a caller who may relabel.
  if (navSeedsAlreadyApplied(*catalog, *seeds, mode)) {
    c.JSON(200, nlohmann::ordered_json(*catalog));
    return;
  }
  if (auto st = syncNavPages_DB(*seeds, mode); !st) {
    return core::AbortLogged(c, 500, "Failed to sync nav catalog", "error", st.error(), "rows",
                             static_cast<int64_t>(seeds->size()));
  }
  // The drop has to sit between the write and the reload, or the reload could return the catalogue
  // cached before the sync.
  invalidateNavCatalogCache(c.Ctx());
  auto after = loadNavCatalog(c.Ctx());
  if (!after) {
    return core::AbortLogged(c, 500, "Failed to reload nav catalog after sync", "error", after.error());
  }
  c.JSON(200, nlohmann::ordered_json(*after));
}

}  // namespace foodbanks
