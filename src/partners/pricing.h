#pragma once
// Price rules of a donor food bank and the resolution of one requester's price for one unit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "partners/catalog.h"

namespace database {
class rowScanner;
}

namespace partners {

inline const base::Error ErrPriceRuleNotFound{"price rule not found", "partners.price_rule_not_found"};
inline const base::Error ErrPriceRuleCurrencyMismatch{"this foodbank's price rules already use a different currency",
                                                      "partners.price_rule_currency_mismatch"};
inline const base::Error ErrPriceRuleUnitOnlyNotSupported{
    "a unit-only rule is set via the listing's price/isFree, not the price-rule API", "partners.price_rule_unit_only"};
inline const base::Error ErrPriceRuleRequesterMismatch{"requesterType and requesterID must be supplied together",
                                                       "partners.price_rule_requester_mismatch"};
inline const base::Error ErrPriceRuleInvalidRequesterType{"requester type must be agency_org or foodbank",
                                                          "partners.price_rule_invalid_requester_type"};
inline const base::Error ErrPriceRuleRequesterNotFound{
    "no requester_donor_link exists for this requester at this foodbank", "partners.price_rule_requester_not_found"};
inline const base::Error ErrPriceRuleInvalidPackUnit{"unit is not an active pack definition for this foodbank",
                                                     "partners.price_rule_invalid_pack_unit"};
inline const base::Error ErrPriceRuleAmbiguousFreeAndPrice{"a rule cannot be both free and priced",
                                                           "partners.price_rule_free_and_priced"};
inline const base::Error ErrPriceRuleMissingPrice{"price is required unless isFree is true",
                                                  "partners.price_rule_missing_price"};
inline const base::Error ErrPriceRuleCurrencyNotFound{"currency not found", "partners.price_rule_currency_not_found"};

struct PriceRule {
  int64_t ID = 0;
  int64_t FbID = 0;
  std::optional<int64_t> PackDefinitionID;  // 0: the base unit; none: no unit
  std::optional<std::string> RequesterType;
  std::optional<int64_t> RequesterID;
  bool IsFree = false;
  std::optional<double> Price;
  int64_t CurrencyID = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};
void to_json(nlohmann::ordered_json& j, const PriceRule& r);
base::Status scanPriceRule(database::rowScanner& row, PriceRule& r);

struct ResolvedPrice {
  bool IsFree = true;
  std::optional<double> Price;
  std::optional<int64_t> CurrencyID;
  std::string Tier = "none";
};
void to_json(nlohmann::ordered_json& j, const ResolvedPrice& p);

// First match wins: pair, requester, the listing's own price, the global default, else free.
ResolvedPrice ResolvePrice(const std::optional<PriceRule>& pair, const std::optional<PriceRule>& requester,
                           const std::optional<CommunityPartnerProductListing>& listing,
                           const std::optional<PriceRule>& global, std::optional<int64_t> foodbankCurrency);
base::Result<ResolvedPrice> resolvePriceForRequesterUnit_DB(int64_t fbID, int64_t itemID,
                                                            std::optional<int64_t> packID,
                                                            std::string_view requesterType, int64_t requesterID);

// The rules that can price a unit for one requester at one food bank (the global ones and the
// requester's own), read once with the food bank's rule currency, so that every unit of a listing
// resolves in memory as resolvePriceForRequesterUnit_DB resolves it.
struct RequesterPriceRules {
  std::vector<PriceRule> Rules;  // ascending id
  std::optional<int64_t> FoodbankCurrency;
  // The unit's price; listing: the food bank's listing of that unit.
  ResolvedPrice Resolve(std::optional<int64_t> packID,
                        const std::optional<CommunityPartnerProductListing>& listing) const;
};
base::Result<RequesterPriceRules> getRequesterPriceRules_DB(database::querier& q, int64_t fbID,
                                                           std::string_view requesterType, int64_t requesterID);

base::Result<std::optional<PriceRule>> getPairPriceRule_DB(int64_t fbID, int64_t packID, std::string_view requesterType,
                                                           int64_t requesterID);
base::Result<std::optional<PriceRule>> getRequesterOnlyPriceRule_DB(int64_t fbID, std::string_view requesterType,
                                                                    int64_t requesterID);
base::Result<std::optional<PriceRule>> getGlobalDefaultPriceRule_DB(int64_t fbID);
base::Result<std::optional<int64_t>> getFoodbankPriceRuleCurrency_DB(int64_t fbID, int64_t excludedRuleID);
base::Result<std::vector<PriceRule>> listPriceRules_DB(int64_t fbID);
base::Result<std::optional<PriceRule>> getPriceRuleByID_DB(int64_t id, int64_t fbID);

struct PriceRuleInput {
  std::optional<int64_t> PackDefinitionID;
  std::optional<std::string> RequesterType;
  std::optional<int64_t> RequesterID;
  bool IsFree = false;
  std::optional<double> Price;
  int64_t CurrencyID = 0;
};
// Checks in order (requester pair, unit-only, requester type, free or priced, unit, link, currency)
// and inserts; the food bank's row is locked around the currency check and the write.
base::Result<PriceRule> createPriceRule_DB(int64_t fbID, const PriceRuleInput& in);
base::Result<PriceRule> updatePriceRule_DB(int64_t fbID, int64_t id, bool isFree, std::optional<double> price,
                                           int64_t currencyID);
base::Status deletePriceRule_DB(int64_t fbID, int64_t id);

}  // namespace partners
