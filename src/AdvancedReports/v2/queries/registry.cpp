// The registry of query keys. Each family enters its own keys in a registration step of its own.
#include <mutex>

#include "AdvancedReports/v2/queries/queries.h"

namespace queries {

namespace {

using Registry = QueryMap;

// Queries that bucket by time read their labels through the database's zone conversion; a scan
// failure that comes of its missing time-zone tables says so.
QueryFunc namingMissingZoneTables(QueryFunc query) {
  return [query = std::move(query)](const logging::Context& ctx, database::DB& db, int64_t fbID,
                                    const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                    std::string_view config) -> base::Result<ReportRows> {
    auto rows = query(ctx, db, fbID, start, end, config);
    if (rows || !rows.error().Is(database::kScanErrorKind)) return rows;
    return base::Fail(withZoneTablesCause(db, zoneName(foodbankLocation(ctx, db, fbID)), std::move(rows.error())));
  };
}

Registry buildRegistry() {
  Registry r;
  registerAppointmentQueries(r);
  registerClientQueries(r);
  registerFamilyQueries(r);
  registerCartTimingQueries(r);
  registerCartTimingIndicators(r);
  registerOrdersTable(r);
  registerVolunteerQueries(r);
  registerComplianceQueries(r);
  registerDistributionQueries(r);
  registerDonationQueries(r);
  registerInventoryQueries(r);
  registerOutboundQueries(r);
  for (auto& entry : r) entry.second = namingMissingZoneTables(std::move(entry.second));
  return r;
}

}  // namespace

const Registry& QueryRegistry() {
  static const Registry registry = buildRegistry();
  return registry;
}

const QueryFunc* findQuery(std::string_view key) {
  const auto& r = QueryRegistry();
  auto it = r.find(key);
  return it == r.end() ? nullptr : &it->second;
}

const std::map<std::string, std::string, std::less<>>& appointmentSourceLabels() {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"client", "Client"}, {"guest", "Guest"}, {"walk_in", "Walk-in"}, {"staff", "Staff"}};
  return labels;
}

bool isValidDestinationType(std::string_view t) {
  return t == "REDISTRIBUTION" || t == "DIVERSION" || t == "DISPOSAL";
}

}  // namespace queries
