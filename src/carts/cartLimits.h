#pragma once
// The effective limits of a cart: worked out once when the cart is finished, for the cart's
// household, from the food bank's monthly-limited items and item groups (a fixed number, or a limit
// rule set evaluated for the household), then copied onto the lines after every change. They are
// shown to the people filling the cart; nothing refuses a line over its limit.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "carts/cart.h"
#include "families/limit_rules.h"
#include "observability/logging/logging.h"

namespace families {
struct Family;
}

namespace carts {

struct resolvedLimit {
  int64_t Limit = 0;
  bool HasLimit = false;
  bool IsDynamic = false;
  std::string RuleSetName;
};

// Not limited: nothing. A rule set among the sets: its value for the counts. Otherwise the
// static limit.
resolvedLimit resolveEffectiveLimit(bool hasLimit, int64_t staticLimit, std::optional<int64_t> ruleSetID,
                                    const std::map<int64_t, families::LimitRuleSet>& sets,
                                    const families::LimitSelectorCounts& counts);

// The household's counts for the rule sets; falls back (logged at ERROR) to the household record's
// classic counts when categories, food bank, zone, members or age groups are unavailable.
families::LimitSelectorCounts resolveFamilyLimitCounts(const logging::Context& ctx, int64_t fbID,
                                                       families::Family* household);

// Item id -> limit for the household (an entry only when dynamic or not 0); the groups get their
// own limit in place. A failure to read the limited items or the rule sets changes nothing.
base::Result<std::map<int64_t, EffectiveLimit>> buildCartEffectiveLimits(const logging::Context& ctx, int64_t fbID,
                                                                         families::Family* household,
                                                                         std::vector<inventory::ItemGroup>* groups);

}  // namespace carts
