// Price rules: their store, the currency rule, and price resolution over the four tiers.
#include <set>

#include "base/clock.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "partners/links.h"
#include "partners/partners.h"
#include "partners/pricing.h"

namespace partners {

// Optional columns are written as null, not left out, so a reader finds the same ten keys for a
// global rule and for a pair rule. The keys are camelCase here, unlike the snake_case of the link
// JSON.
void to_json(nlohmann::ordered_json& j, const PriceRule& r) {
  auto orNull = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["fbID"] = r.FbID;
  j["packDefinitionID"] = orNull(r.PackDefinitionID);
  j["requesterType"] = orNull(r.RequesterType);
  j["requesterID"] = orNull(r.RequesterID);
  j["isFree"] = r.IsFree;
  j["price"] = orNull(r.Price);
  j["currencyID"] = r.CurrencyID;
  j["createdAt"] = r.CreatedAt;
  j["updatedAt"] = r.UpdatedAt;
}

// When no tier applied, price and currencyID come out as null. A price of 0 is written as 0, since
// the test is on whether the optional holds a value.
void to_json(nlohmann::ordered_json& j, const ResolvedPrice& p) {
  j = nlohmann::ordered_json::object();
  j["isFree"] = p.IsFree;
  j["price"] = p.Price ? nlohmann::ordered_json(*p.Price) : nlohmann::ordered_json(nullptr);
  j["currencyID"] = p.CurrencyID ? nlohmann::ordered_json(*p.CurrencyID) : nlohmann::ordered_json(nullptr);
  j["tier"] = p.Tier;
}

// The targets are matched to columns by position, so this order has to follow the SELECT list in
// kRuleColumns. Adding a column means changing both, and also the Scan in
// getRequesterPriceRules_DB, which lists the fields itself.
base::Status scanPriceRule(database::rowScanner& row, PriceRule& r) {
  return row.Scan(r.ID, r.FbID, r.PackDefinitionID, r.RequesterType, r.RequesterID, r.IsFree, r.Price, r.CurrencyID,
                  r.CreatedAt, r.UpdatedAt);
}

// Tiers are tried from the most specific to the least: pair, requester, unit listing, global. The
// first hit supplies the whole answer; fields are not merged across tiers. With a requester rule
// at 2.5, a listing at 1.0 and a global rule at 4.0, the result is 2.5 with tier "requester". It
// does no reads, so both resolution paths share it.
ResolvedPrice ResolvePrice(const std::optional<PriceRule>& pair, const std::optional<PriceRule>& requester,
                           const std::optional<CommunityPartnerProductListing>& listing,
                           const std::optional<PriceRule>& global, std::optional<int64_t> foodbankCurrency) {
  auto fromRule = [](const PriceRule& r, const char* tier) {
    return ResolvedPrice{.IsFree = r.IsFree, .Price = r.Price, .CurrencyID = r.CurrencyID, .Tier = tier};
  };
  if (pair) return fromRule(*pair, "pair");
  if (requester) return fromRule(*requester, "requester");
  // A price of 0 is a price.
  if (listing && (listing->IsFree || listing->Price)) {
    // A listing brings no currency to this function, so its price is labelled with the currency of
    // the food bank's rules. That stays empty when the food bank has no rules. A listing that is
    // neither free nor priced does not reach this line and falls through to the global rule.
    return ResolvedPrice{.IsFree = listing->IsFree, .Price = listing->Price, .CurrencyID = foodbankCurrency, .Tier = "unit"};
  }
  if (global) return fromRule(*global, "global");
  return ResolvedPrice{};
}

// The text ends with a space because callers append their WHERE clause directly.
constexpr std::string_view kRuleColumns =
    "SELECT id, foodbank_id, pack_definition_id, requester_type, requester_id, is_free, price, currency_id, "
    "created_at, updated_at FROM community_partner_price_rule ";

namespace {

// Takes the query's Result as it is, so callers can pass Query(...) straight in and a failed query
// comes back as this function's error. One row that fails to scan fails the whole read; no partial
// list is returned.
base::Result<std::vector<PriceRule>> readRules(base::Result<database::Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  std::vector<PriceRule> out;
  while (rows->Next()) {
    PriceRule r;
    if (auto st = scanPriceRule(*rows, r); !st) return base::Fail(st.error());
    out.push_back(std::move(r));
  }
  return out;
}

// No row is a success holding an empty optional, which callers must tell apart from an error. Rows
// beyond the first are read and dropped, so the query itself should be narrow.
base::Result<std::optional<PriceRule>> firstRule(base::Result<database::Rows> rows) {
  auto all = readRules(std::move(rows));
  if (!all) return base::Fail(all.error());
  if (all->empty()) return std::optional<PriceRule>{};
  return std::optional<PriceRule>{std::move(all->front())};
}

// The clause must start with WHERE and carry no ordering, since ORDER BY and LIMIT are added after
// it. If several rules fit, the lowest id wins; RequesterPriceRules::Resolve depends on the same
// choice.
base::Result<std::optional<PriceRule>> readFirst(std::string_view where, const database::Args& args) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return firstRule((*db)->Query(std::string(kRuleColumns) + std::string(where) + " ORDER BY id LIMIT 1", args));
}

// The second parameter leaves one rule out, so that a rule being updated is not compared with its
// own old currency. Callers that want every rule considered pass 0.
constexpr std::string_view kOtherRuleCurrency =
    "SELECT currency_id FROM community_partner_price_rule WHERE foodbank_id = ? AND id <> ? ORDER BY id LIMIT 1";

// One row is enough because rule writes keep a single currency per food bank, so any other rule
// speaks for all of them. Empty means there is no other rule and the currency is still open.
base::Result<std::optional<int64_t>> otherRuleCurrency(database::querier& q, int64_t fbID, int64_t excluded) {
  auto rows = q.Query(kOtherRuleCurrency, fbID, excluded);
  if (!rows) return base::Fail(rows.error());
  std::optional<int64_t> c;
  if (rows->Next()) {
    int64_t v = 0;
    if (auto st = rows->Scan(v); !st) return base::Fail(st.error());
    c = v;
  }
  return c;
}

// The currency exists and matches the food bank's other rules.
base::Status validatePriceRuleCurrency_TX(database::Tx& tx, int64_t fbID, int64_t currencyID, int64_t excluded) {
  int64_t n = 0;
  // The existence check comes first, so an unknown currency is reported as not found even when it
  // would also differ from the other rules.
  if (auto st = tx.QueryRow("SELECT COUNT(*) FROM currency WHERE id = ?", currencyID).Scan(n); !st) return st;
  if (n == 0) return base::Fail(ErrPriceRuleCurrencyNotFound);
  auto other = otherRuleCurrency(tx, fbID, excluded);
  if (!other) return base::Fail(other.error());
  // Suppose rule 7 uses currency 1 and is being changed to 2. If it is the food bank's sole rule,
  // the lookup is empty and the change passes; if rule 8 also uses currency 1, it fails as a
  // mismatch.
  if (*other && **other != currencyID) return base::Fail(ErrPriceRuleCurrencyMismatch);
  return {};
}

// Exactly one of the two must be given. Not free with a price of 0 passes, because the price is
// present; free with a price of 0 is refused as ambiguous.
base::Status checkFreeOrPriced(bool isFree, const std::optional<double>& price) {
  if (isFree && price) return base::Fail(ErrPriceRuleAmbiguousFreeAndPrice);
  if (!isFree && !price) return base::Fail(ErrPriceRuleMissingPrice);
  return {};
}

}  // namespace

// An SQL equality does not match NULL, so a requester-only rule, whose pack is NULL, cannot be
// returned here as a pair rule.
base::Result<std::optional<PriceRule>> getPairPriceRule_DB(int64_t fbID, int64_t packID, std::string_view requesterType,
                                                           int64_t requesterID) {
  return readFirst("WHERE foodbank_id = ? AND pack_definition_id = ? AND requester_type = ? AND requester_id = ?",
                   database::makeArgs(fbID, packID, requesterType, requesterID));
}

// The IS NULL test keeps the requester's pack-specific rules out of this tier; without it, a price
// for one pack could be applied to other units.
base::Result<std::optional<PriceRule>> getRequesterOnlyPriceRule_DB(int64_t fbID, std::string_view requesterType,
                                                                    int64_t requesterID) {
  return readFirst("WHERE foodbank_id = ? AND pack_definition_id IS NULL AND requester_type = ? AND requester_id = ?",
                   database::makeArgs(fbID, requesterType, requesterID));
}

// Both columns must be tested for NULL, or a requester-only rule could be taken as the default for
// everyone.
base::Result<std::optional<PriceRule>> getGlobalDefaultPriceRule_DB(int64_t fbID) {
  return readFirst("WHERE foodbank_id = ? AND pack_definition_id IS NULL AND requester_type IS NULL",
                   database::makeArgs(fbID));
}

base::Result<std::optional<int64_t>> getFoodbankPriceRuleCurrency_DB(int64_t fbID, int64_t excludedRuleID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return otherRuleCurrency(**db, fbID, excludedRuleID);
}

// Resolves one unit with separate reads. Any failed read fails the call, even if a higher tier had
// already found a rule, so an error is not mistaken for a missing tier.
// RequesterPriceRules::Resolve must give the same answer, so a change to a tier's conditions
// belongs in both.
base::Result<ResolvedPrice> resolvePriceForRequesterUnit_DB(int64_t fbID, int64_t itemID,
                                                            std::optional<int64_t> packID,
                                                            std::string_view requesterType, int64_t requesterID) {
  // Always the five reads, in this order.
  auto pair = getPairPriceRule_DB(fbID, packID.value_or(0), requesterType, requesterID);
  if (!pair) return base::Fail(pair.error());
  auto requester = getRequesterOnlyPriceRule_DB(fbID, requesterType, requesterID);
  if (!requester) return base::Fail(requester.error());
  auto listing = getListingForUnit_DB(fbID, itemID, packID);
  if (!listing) return base::Fail(listing.error());
  auto global = getGlobalDefaultPriceRule_DB(fbID);
  if (!global) return base::Fail(global.error());
  auto currency = getFoodbankPriceRuleCurrency_DB(fbID, 0);
  if (!currency) return base::Fail(currency.error());
  return ResolvePrice(*pair, *requester, *listing, *global, *currency);
}

// The global rules and the requester's with or without a unit, each row carrying the food bank's
// rule currency (that of its first rule), so that a requester with rules costs one read.
constexpr std::string_view kRequesterRules =
    "SELECT r.id, r.foodbank_id, r.pack_definition_id, r.requester_type, r.requester_id, r.is_free, r.price, "
    "r.currency_id, r.created_at, r.updated_at, (SELECT c.currency_id FROM community_partner_price_rule c "
    "WHERE c.foodbank_id = r.foodbank_id ORDER BY c.id LIMIT 1) FROM community_partner_price_rule r "
    "WHERE r.foodbank_id = ? AND ((r.pack_definition_id IS NULL AND r.requester_type IS NULL) OR "
    "(r.requester_type = ? AND r.requester_id = ?)) ORDER BY r.id";

// Runs on the querier it is given, so a caller inside a transaction reads through that
// transaction. The result can be resolved against many units without further rule reads.
base::Result<RequesterPriceRules> getRequesterPriceRules_DB(database::querier& q, int64_t fbID,
                                                           std::string_view requesterType, int64_t requesterID) {
  auto rows = q.Query(kRequesterRules, fbID, requesterType, requesterID);
  if (!rows) return base::Fail(rows.error());
  RequesterPriceRules out;
  while (rows->Next()) {
    PriceRule r;
    int64_t currency = 0;
    if (auto st = rows->Scan(r.ID, r.FbID, r.PackDefinitionID, r.RequesterType, r.RequesterID, r.IsFree, r.Price,
                             r.CurrencyID, r.CreatedAt, r.UpdatedAt, currency);
        !st) {
      return base::Fail(st.error());
    }
    // The subquery depends on the food bank alone, so each row carries the same value and
    // overwriting it changes nothing.
    out.FoodbankCurrency = currency;
    out.Rules.push_back(std::move(r));
  }
  if (out.Rules.empty()) {
    // None applies to this requester: the currency comes from the food bank's other rules, if any.
    auto currency = otherRuleCurrency(q, fbID, 0);
    if (!currency) return base::Fail(currency.error());
    out.FoodbankCurrency = *currency;
  }
  return out;
}

// Picks the first rule of each tier in one pass. Rules must stay in id order for this to equal the
// LIMIT 1 reads. With rules 3 (requester only), 5 (pack 12) and 9 (pack 12), asking for pack 12
// sets requester to 3 and pair to 5, and the pair price is used; asking for pack 20 leaves pair
// empty and uses rule 3.
ResolvedPrice RequesterPriceRules::Resolve(std::optional<int64_t> packID,
                                           const std::optional<CommunityPartnerProductListing>& listing) const {
  std::optional<PriceRule> pair, requester, global;
  for (const auto& r : Rules) {
    // A rule with a requester is this requester's: the read admits no other.
    if (!r.RequesterType) {
      if (!global && !r.PackDefinitionID) global = r;
    } else if (!r.PackDefinitionID) {
      // A missing pack in the rule means it covers the requester's units in general, which differs
      // from a rule stored with pack 0.
      if (!requester) requester = r;
    } else if (!pair && *r.PackDefinitionID == packID.value_or(0)) {
      pair = r;
    }
  }
  return ResolvePrice(pair, requester, listing, global, FoodbankCurrency);
}

base::Result<std::vector<PriceRule>> listPriceRules_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return readRules((*db)->Query(std::string(kRuleColumns) + "WHERE foodbank_id = ? ORDER BY id", fbID));
}

// The food bank is part of the condition, so another food bank's rule id gives an empty result,
// just like an id that does not exist.
base::Result<std::optional<PriceRule>> getPriceRuleByID_DB(int64_t id, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return firstRule((*db)->Query(std::string(kRuleColumns) + "WHERE id = ? AND foodbank_id = ?", id, fbID));
}

constexpr std::string_view kLivePackOfFoodbank =
    "SELECT COUNT(*) FROM pack_definitions WHERE id = ? AND fbID = ? AND deletedAt = 0";
constexpr std::string_view kInsertRule =
    "INSERT INTO community_partner_price_rule (foodbank_id, pack_definition_id, requester_type, requester_id, "
    "is_free, price, currency_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Input is checked before the transaction opens, so a refused rule does not wait for the food
// bank's lock.
base::Result<PriceRule> createPriceRule_DB(int64_t fbID, const PriceRuleInput& in) {
  // Type and id come together or not at all; the lookup further down dereferences the id after
  // testing the type alone.
  if (in.RequesterType.has_value() != in.RequesterID.has_value()) return base::Fail(ErrPriceRuleRequesterMismatch);
  // This leaves three shapes of rule: global, requester, and requester with pack. A price for a
  // unit regardless of requester comes from its listing instead.
  if (in.PackDefinitionID && !in.RequesterType) return base::Fail(ErrPriceRuleUnitOnlyNotSupported);
  if (in.RequesterType && *in.RequesterType != kRequesterTypeAgency && *in.RequesterType != kRequesterTypeFoodbank) {
    return base::Fail(ErrPriceRuleInvalidRequesterType);
  }
  if (auto st = checkFreeOrPriced(in.IsFree, in.Price); !st) return base::Fail(st.error());
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // Pack 0 skips this lookup: it is the value that resolution uses for a unit without a pack. A
  // positive id must be an undeleted pack of this same food bank.
  if (in.PackDefinitionID && *in.PackDefinitionID > 0) {
    int64_t n = 0;
    if (auto st = (*db)->QueryRow(kLivePackOfFoodbank, *in.PackDefinitionID, fbID).Scan(n); !st) {
      return base::Fail(st.error());
    }
    if (n == 0) return base::Fail(ErrPriceRuleInvalidPackUnit);
  }
  // A link in any status will do, since the lookup does not filter on it; a rule can therefore be
  // set up while the link is still pending.
  if (in.RequesterType) {
    auto link = getRequesterDonorLinkByFoodbankRequester_DB(fbID, *in.RequesterType, *in.RequesterID);
    if (!link) return base::Fail(link.error());
    if (!*link) return base::Fail(ErrPriceRuleRequesterNotFound);
  }
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  // Rule writes of one food bank run one after another, so two currencies cannot both pass the check.
  if (auto st = foodbanks::lockFoodbankRow_TX(*tx, fbID); !st) return base::Fail(st.error());
  if (auto st = validatePriceRuleCurrency_TX(*tx, fbID, in.CurrencyID, 0); !st) return base::Fail(st.error());
  // One clock reading serves both timestamps, so a new rule has createdAt equal to updatedAt, in
  // the row as well as in the returned value.
  const int64_t now = base::NowUnix();
  const std::optional<double> price = in.IsFree ? std::nullopt : in.Price;
  auto r = tx->Exec(kInsertRule, fbID, in.PackDefinitionID, in.RequesterType, in.RequesterID, in.IsFree, price,
                    in.CurrencyID, now, now);
  if (!r) return base::Fail(r.error());
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  // Built from the input rather than read back, so a column added to the table must be filled in
  // here too.
  return PriceRule{.ID = r->lastInsertId,
                   .FbID = fbID,
                   .PackDefinitionID = in.PackDefinitionID,
                   .RequesterType = in.RequesterType,
                   .RequesterID = in.RequesterID,
                   .IsFree = in.IsFree,
                   .Price = price,
                   .CurrencyID = in.CurrencyID,
                   .CreatedAt = now,
                   .UpdatedAt = now};
}

// Only free/price and currency can change; pack and requester are fixed once the rule exists.
// Early returns leave the transaction uncommitted.
base::Result<PriceRule> updatePriceRule_DB(int64_t fbID, int64_t id, bool isFree, std::optional<double> price,
                                           int64_t currencyID) {
  if (auto st = checkFreeOrPriced(isFree, price); !st) return base::Fail(st.error());
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  if (auto st = foodbanks::lockFoodbankRow_TX(*tx, fbID); !st) return base::Fail(st.error());
  // The currency is checked before the rule's existence.
  if (auto st = validatePriceRuleCurrency_TX(*tx, fbID, currencyID, id); !st) return base::Fail(st.error());
  // Ties the rule to this food bank and holds the row. The UPDATE below filters by id alone, so
  // without this check it could change another food bank's rule.
  auto locked = tx->Query("SELECT id FROM community_partner_price_rule WHERE id = ? AND foodbank_id = ? FOR UPDATE", id,
                          fbID);
  if (!locked) return base::Fail(locked.error());
  if (!locked->Next()) return base::Fail(ErrPriceRuleNotFound);
  if (auto r = tx->Exec("UPDATE community_partner_price_rule SET is_free = ?, price = ?, currency_id = ?, "
                        "updated_at = ? WHERE id = ?",
                        isFree, isFree ? std::nullopt : price, currencyID, base::NowUnix(), id);
      !r) {
    return base::Fail(r.error());
  }
  // Read inside the transaction, so it sees the update just made and also returns fields this call
  // was not given, such as createdAt.
  auto back = firstRule(tx->Query(std::string(kRuleColumns) + "WHERE id = ?", id));
  if (!back) return base::Fail(back.error());
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  if (!*back) return base::Fail(ErrPriceRuleNotFound);
  return std::move(**back);
}

// Needs no currency check, because removing a rule cannot introduce a second currency. Once the
// last rule is gone, the next one created may use any existing currency.
base::Status deletePriceRule_DB(int64_t fbID, int64_t id) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("DELETE FROM community_partner_price_rule WHERE id = ? AND foodbank_id = ?", id, fbID);
  if (!r) return base::Fail(r.error());
  // Covers both an unknown id and a rule that belongs to another food bank; the caller gets the
  // same error for either.
  if (r->rowsAffected == 0) return base::Fail(ErrPriceRuleNotFound);
  return {};
}

}  // namespace partners
