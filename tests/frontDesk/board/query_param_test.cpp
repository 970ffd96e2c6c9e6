// The integer query parameters of the internal ordering and appointments APIs: a decimal integer
// with an optional sign, anything else 0.
#include <gtest/gtest.h>

#include <string>

#include "http/http.h"
#include "orders/routes/internal_api.h"
#include "support/recording_writer.h"

namespace {

TEST(OrderQueryParams, QueryParamAsIntReadsASignedDecimalOrGivesZero) {
  auto e = http::Engine::New();
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"?fbID=42", 42},      {"?fbID=-7", -7},   {"?fbID=%2B9", 9},  {"?fbID=007", 7},
      {"", 0},               {"?fbID=", 0},      {"?fbID=12abc", 0}, {"?fbID=1.5", 0},
      {"?fbID=%20" "3", 0}, {"?fbID=99999999999999999999", 0},  {"?other=5", 0}, {"?fbID=-", 0},
  };
  for (const auto& [query, want] : cases) {
    http::Context c(*e, testsupport::MakeBareRequest("GET", "/x" + query, ""),
                    std::make_shared<testsupport::RecordingWriter>());
    EXPECT_EQ(orders::queryParamAsInt(c, "fbID"), want) << query;
  }
}

}  // namespace
