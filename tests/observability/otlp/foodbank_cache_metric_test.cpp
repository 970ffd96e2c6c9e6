// The food-bank cache's lookup counter as a collector receives it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <random>

#include <fmt/format.h>

#include "core/redis.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "observability/otlp/collector_metrics.h"
#include "support/schema.h"
#include "support/sql.h"

namespace {

TEST(FoodbankCacheMetric, CountsHitsAndMisses) {
  auto schema = testsupport::FreshSchema("otlp");
  if (!schema) GTEST_SKIP() << schema.error().message;
  if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
  otlptest::FakeCollector collector;
  otlptest::CollectorMetrics exported(collector);

  // A high id: cached copies are keyed by id on a shared Redis.
  const int64_t id = 100000000 + std::random_device{}() % 800000000;
  testsupport::mustExec(fmt::format("INSERT INTO `{}`.foodbank (id, Name) VALUES (?, 'Counted')", *schema), id);
  (void)core::RedisDeleteKeys({foodbanks::foodbankCacheKey(id), foodbanks::foodbankCacheKey(id + 1)});
  const auto ctx = logging::Context::Background();
  ASSERT_TRUE(foodbanks::getFoodbankFromDBByID(ctx, id));      // miss, then cached
  ASSERT_TRUE(foodbanks::getFoodbankFromDBByID(ctx, id));      // hit
  ASSERT_TRUE(foodbanks::getFoodbankFromDBByID(ctx, id));      // hit
  ASSERT_FALSE(foodbanks::getFoodbankFromDBByID(ctx, id + 1));  // miss: no such food bank
  ASSERT_TRUE(exported.flush());

  std::map<std::string, int64_t> byResult;
  for (const auto& p : collector.points()) {
    if (p.metric != "foodbank.cache.lookups") continue;
    EXPECT_EQ(p.scope, "foodbank/cache");
    EXPECT_EQ(p.description, "Number of foodbank cache lookups by result (hit or miss)");
    byResult[p.attrs.at("result")] = p.value;
  }
  EXPECT_EQ(byResult, (std::map<std::string, int64_t>{{"hit", 2}, {"miss", 2}}));
}

}  // namespace
