/*
 * Holds the engine's shared Redis client and bucket name and the small helpers that the other
 * report code builds on: JSON and time formatting, query key groups, storage paths and food bank
 * time zones. SetRedisAndBucket fills the two globals once, and later code reads them through the
 * accessors without a lock. For zones, foodbankZone reads the name from the database and resolves
 * it.
 */
#include "AdvancedReports/v2/engine.h"

#include <date/tz.h>
#include <fmt/format.h>

#include "AdvancedReports/v2/reports_v2.h"
#include "base/rfc3339.h"

namespace AdvancedReportsV2 {
namespace {
// Set once by start-up before the listeners open; read by handlers and background passes.
std::shared_ptr<core::RedisClient> v2Redis;
std::string v2S3Bucket;
}  // namespace

// Takes no lock, so it must finish before any reader starts.
void SetRedisAndBucket(std::shared_ptr<core::RedisClient> client, std::string bucket) {
  v2Redis = std::move(client);
  v2S3Bucket = std::move(bucket);
}

std::shared_ptr<core::RedisClient> v2RedisClient() { return v2Redis; }
const std::string& v2ReportBucket() { return v2S3Bucket; }

// Text that does not parse is returned as a plain JSON string, so one bad stored value cannot
// break a whole response.
nlohmann::ordered_json rawJSON(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (j.is_discarded()) return *text;
  return j;
}

std::string rfc3339(TimePoint t) {
  return base::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

bool isFlowingQueryKey(std::string_view key) { return key == "orders-in-period"; }

bool isAppointmentQueryKey(std::string_view key) {
  // The transparent comparator lets contains() take a string_view without building a string.
  static const std::set<std::string, std::less<>> keys{
      "appointments-demand-heatmap",   "appointments-no-show-rate-bar",        "appointments-no-show-table",
      "appointments-bookings-by-source-line", "appointments-wait-lead-time-bar", "appointments-total-kpi",
      "appointments-no-show-rate-kpi", "appointments-avg-wait-kpi"};
  return keys.contains(key);
}

bool isComplianceQueryKey(std::string_view key) { return key == "compliance-metrics-summary-table"; }

// Food bank 7, template 3 and run 42 give "reports/v2/7/3/42.pdf".
std::string reportPath(int64_t fbID, int64_t templateID, int64_t runID) {
  return fmt::format("reports/v2/{}/{}/{}.pdf", fbID, templateID, runID);
}

base::Result<std::string> GetFoodBankTimezone_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  std::string name;
  if (auto st = (*db)->QueryRow("SELECT COALESCE(timezone, 'UTC') FROM foodbank WHERE id = ?", fbID).Scan(name); !st) {
    return base::Fail(st.error());
  }
  return name;
}

// A failed lookup gives nullptr, which is distinct from the UTC used for a NULL timezone.
const date::time_zone* foodbankZone(int64_t fbID) {
  auto name = GetFoodBankTimezone_DB(fbID);
  return name ? zoneOrUTC(*name) : nullptr;
}

}  // namespace AdvancedReportsV2
