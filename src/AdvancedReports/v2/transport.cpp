// The transport object: a run's self-contained report description for the report generator.
#include <fmt/format.h>

#include "AdvancedReports/v2/reports_v2.h"
#include "base/quote.h"

namespace AdvancedReportsV2 {

namespace {

using OJ = nlohmann::ordered_json;

// A run without a stored time gets the epoch, 1970-01-01 00:00 UTC. The null zone means UTC.
helpers::ZonedTime zonedUTC(const std::optional<TimePoint>& t) {
  return helpers::ZonedTime{t ? std::chrono::time_point_cast<std::chrono::nanoseconds>(*t) : Instant{}, nullptr};
}

// Builds the JSON for one placed component: settles its period, runs its query, limits the rows
// and hands them to the builder. Failures come back as errors that name the query key or category,
// and AssembleTransportObject adds the page and component ids.
base::Result<OJ> buildTransportComponent(const logging::Context& ctx, database::DB& reportDB,
                                         const std::map<int64_t, CatalogComponent>& catalog, const ReportV2Run& run,
                                         const PlacedComponent& placed) {
  OJ out{{"placed", placedJSON(placed)}};
  const bool content = placed.ComponentType == "text" || placed.ComponentType == "image";
  auto entry = placed.CatalogComponentID ? catalog.find(*placed.CatalogComponentID) : catalog.end();
  // Text and image components, and those whose catalog entry is absent or was not found, carry
  // only their placement and type. No query runs for them.
  if (content || !placed.CatalogComponentID || entry == catalog.end()) {
    out["type"] = placed.ComponentType;
    return out;
  }
  const CatalogComponent& c = entry->second;
  out["catalog"] = catalogJSON(c);
  out["type"] = placed.ComponentType;

  helpers::ZonedTime start = zonedUTC(run.ResolvedRangeStart), end = zonedUTC(run.ResolvedRangeEnd);
  // An override of two characters or fewer, such as "{}", counts as none. One that fails to
  // decode, has no mode or does not resolve is passed over without an error, and the run's own
  // period stays in force.
  if (placed.TimeRangeOverride && placed.TimeRangeOverride->size() > 2) {
    auto range = decodeTimeRangeText(*placed.TimeRangeOverride);
    if (range && !range->mode.empty()) {
      // The override resolves against the run's start as stored, so its calendar is UTC.
      if (auto resolved = ResolveTimeRange(*range, start)) {
        start = helpers::ZonedTime{resolved->start, nullptr};
        end = helpers::ZonedTime{resolved->end, nullptr};
      }
    }
  }
  const queries::QueryFunc* query = queries::findQuery(c.QueryKey);
  if (query == nullptr) return base::Fail(fmt::format("no query registered for key {}", base::Quoted(c.QueryKey)));
  // Rows of flowing components are passed on whole; the result limit applies to the others only.
  // The "flows" mark in the output tells the two apart.
  const bool flows = isFlowingQueryKey(c.QueryKey);
  auto rows = (*query)(ctx, reportDB, run.FoodbankID, start, end, placed.UserConfig);
  if (!rows) return base::Fail(rows.error().Wrap(fmt::format("query {}: ", base::Quoted(c.QueryKey))));
  queries::ReportRows data = flows ? std::move(*rows) : applyResultLimit(std::move(*rows), placed.UserConfig);

  const std::string title = placed.TitleOverride && !placed.TitleOverride->empty() ? *placed.TitleOverride : c.Name;
  auto built = buildComponentData(c, data, title, placed.UserConfig);
  // This test must precede the general one below, which would otherwise report an unknown category
  // as a builder failure.
  if (!built && built.error().Is(kUnknownCategory)) {
    return base::Fail(fmt::format("unknown catalog category: {}", c.Category));
  }
  if (!built) return base::Fail(built.error().Wrap(fmt::format("builder for {}: ", base::Quoted(c.QueryKey))));
  auto parsed = OJ::parse(*built, nullptr, false);
  out["data"] = parsed;
  // Category 1 carries the same value twice, under "data" and under "echartsOption".
  if (c.Category == 1) out["echartsOption"] = parsed;
  if (flows) out["flows"] = true;
  return out;
}

}  // namespace

base::Result<std::string> AssembleTransportObject(const logging::Context& ctx, const ReportV2TemplateFull& tmpl,
                                                  const ReportV2Run& run) {
  auto reportDB = database::GetReportDB();
  if (!reportDB) return base::Fail(reportDB.error().Wrap("transport: get report db: "));
  // Ids are gathered over all pages first, so that the catalog is loaded in one call, not once per
  // component. An id placed twice appears twice here.
  std::vector<int64_t> ids;
  for (const auto& p : tmpl.Pages) {
    for (const auto& c : p.Components) {
      if (c.CatalogComponentID) ids.push_back(*c.CatalogComponentID);
    }
  }
  auto catalog = getCatalogComponentsByIDs(ids);
  if (!catalog) return base::Fail(catalog.error().Wrap("transport: load catalog components: "));
  OJ pages = OJ::array();
  for (const auto& p : tmpl.Pages) {
    OJ components = OJ::array();
    for (const auto& c : p.Components) {
      auto built = buildTransportComponent(ctx, **reportDB, *catalog, run, c);
      if (!built) {
        // One failing component fails the whole document, so a report is never assembled with a
        // part left out.
        return base::Fail(built.error().Wrap(fmt::format("transport: page {} component {}: ", p.ID, c.ID)));
      }
      components.push_back(std::move(*built));
    }
    pages.push_back(OJ{{"page", pageJSON(p)}, {"components", std::move(components)}});
  }
  OJ doc{{"version", 2},
         {"template", templateJSON(tmpl.Template)},
         {"run", runJSON(run)},
         {"pages", std::move(pages)},
         {"report_path", run.ReportPath},
         {"s3_bucket", run.ReportBucket},
         {"reportRunID", run.ID}};
  // Invalid UTF-8 in a text is replaced by the Unicode replacement character; with the default
  // handler dump would throw.
  return doc.dump(-1, ' ', false, OJ::error_handler_t::replace);
}

}  // namespace AdvancedReportsV2
