#include "AdvancedReports/advanced_reports.h"

#include <cstdlib>
#include <string>

#include "observability/logging/logging.h"

namespace AdvancedReports {
namespace {
std::shared_ptr<core::RedisClient> gRedis;
std::string gReportBucket;
}  // namespace

base::Status CreateAndUpdateDataSources() { return {}; }

void InitAdvancedReports(std::shared_ptr<core::RedisClient> client) {
  gRedis = std::move(client);
  const char* bucket = std::getenv("REPORT_S3_BUCKET");
  gReportBucket = bucket == nullptr ? "" : bucket;
  if (gReportBucket.empty()) {
    logging::Plain().Print("WARNING: S3 Buckets for reports not set. Var: REPORT_S3_BUCKET\n");
  }
}

}  // namespace AdvancedReports
