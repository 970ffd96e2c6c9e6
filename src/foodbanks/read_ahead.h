#pragma once
// The request's food-bank record read in the rate limiter's round trip (core::SetRequestReadAhead),
// so that the food-bank check of the tenant chain costs no round trip of its own on a cache hit.
#include <optional>
#include <string>
#include <vector>

#include "foodbanks/foodbank.h"

namespace core {
struct Reply;
}
namespace http {
class Context;
}

namespace foodbanks {

// The GET of the cache key of the food bank fbID.
std::vector<std::string> foodbankCacheGet(int64_t fbID);
// The GET of the cache key of the food bank the request's path names (":fbID"), or nothing.
std::optional<std::vector<std::string>> foodbankReadAhead(const http::Context& c);

// getFoodbankFromDBByID with the cache's answer already in hand: readAhead is the reply of the GET
// of the food bank's cache key (nullptr: ask Redis as usual). Decides as the plain read does.
base::Result<FoodBank> getFoodbankFromDBByID(const logging::Context& ctx, int64_t fbID, const core::Reply* readAhead);

}  // namespace foodbanks
