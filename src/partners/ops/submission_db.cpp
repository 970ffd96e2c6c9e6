// Submission: every line is tested against the catalogue this requester sees at the donor, then
// the request is created. Nothing is held until approval.
#include <map>
#include <set>

#include "partners/ops/ops.h"

namespace partners {

// Checks a requester's lines against one catalogue read, stores the request, and answers with
// prices taken from that same read. SubmitRequest_DB goes from link to catalogue to line checks to
// creation, and the first failure returns with Err set and no Result. The converters write the
// answer as JSON with its keys in a fixed order, an absent price, currency or total becoming null
// rather than a missing key.
void to_json(nlohmann::ordered_json& j, const SubmitLinePrice& p) {
  j = nlohmann::ordered_json::object();
  j["line_item_id"] = p.LineItemID;
  j["price"] = p.Price ? nlohmann::ordered_json(*p.Price) : nlohmann::ordered_json();
  j["is_free"] = p.IsFree;
  j["currency_id"] = p.CurrencyID ? nlohmann::ordered_json(*p.CurrencyID) : nlohmann::ordered_json();
}

void to_json(nlohmann::ordered_json& j, const SubmitRequestResult& r) {
  j = nlohmann::ordered_json::object();
  j["request"] = r.Request;
  j["backordered_line_item_ids"] = r.BackorderedLineItems;
  j["line_prices"] = nlohmann::ordered_json::array();
  for (const auto& p : r.LinePrices) j["line_prices"].push_back(p);
  j["order_total"] = r.OrderTotal ? nlohmann::ordered_json(*r.OrderTotal) : nlohmann::ordered_json();
  j["order_total_currency_id"] =
      r.OrderTotalCurrencyID ? nlohmann::ordered_json(*r.OrderTotalCurrencyID) : nlohmann::ordered_json();
}

SubmitOutcome SubmitRequest_DB(std::string_view requesterType, int64_t requesterID, int64_t linkID, bool acceptPartial,
                               const std::vector<RequestLineItemInput>& lines) {
  SubmitOutcome out;
  auto link = approvedLinkForRequester_DB(requesterType, requesterID, linkID);
  if (!link) {
    out.Err = link.error();
    return out;
  }
  auto catalog = getPartnerCatalogForLink_DB(*link);
  if (!catalog) {
    out.Err = catalog.error();
    return out;
  }
  using Key = std::pair<int64_t, int64_t>;  // item, unit (0: the base unit)
  // Points into catalog's own entries, so catalog must stay alive and unchanged until the prices
  // are read below.
  std::map<Key, const PartnerCatalogEntry*> byKey;
  for (const auto& e : *catalog) byKey[{e.ItemID, e.PackDefinitionID.value_or(0)}] = &e;
  std::set<Key> backOrdered;
  for (const auto& line : lines) {
    const Key key{line.ItemID, line.PackDefinitionID.value_or(0)};
    auto it = byKey.find(key);
    if (it == byKey.end() || it->second->OutOfStock) {
      out.Err = ErrRequestLineNotAvailable;
      out.Unavailable = RequestLineNotAvailableDetail{.ItemID = line.ItemID, .PackDefinitionID = line.PackDefinitionID};
      return out;
    }
    // Asking for more than is available is no refusal: 12 against 10 passes and marks the unit as
    // back-ordered.
    if (line.Qty > it->second->QuantityAvailable) backOrdered.insert(key);
  }
  auto created = createRequest_DB(link->FoodbankID, requesterType, requesterID, acceptPartial, lines);
  if (!created) {
    out.Err = created.error();
    return out;
  }
  SubmitRequestResult r{.Request = std::move(*created)};
  for (const auto& l : r.Request.LineItems) {
    // Matched by item and unit because line ids exist only once the request is created.
    const Key key{l.ItemID, l.PackDefinitionID.value_or(0)};
    if (backOrdered.contains(key)) r.BackorderedLineItems.push_back(l.ID);
    const PartnerCatalogEntry* e = byKey.at(key);
    r.LinePrices.push_back(
        SubmitLinePrice{.LineItemID = l.ID, .Price = e->Price, .IsFree = e->IsFree, .CurrencyID = e->CurrencyID});
    if (!e->IsFree && e->Price) {
      // Stays empty until a priced line appears, so an all-free order reports null, not 0. Lines
      // of 3 at 2.50 and 2 at 1.00 give 9.50, back-ordered quantities counted in full.
      r.OrderTotal = r.OrderTotal.value_or(0) + static_cast<double>(l.Qty) * *e->Price;
      r.OrderTotalCurrencyID = e->CurrencyID;
    }
  }
  out.Result = std::move(r);
  return out;
}

}  // namespace partners
