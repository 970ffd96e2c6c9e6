// Barcode label sheets through the routes.
#include "core/abort.h"
#include "core/request_params.h"
#include "http/bind.h"
#include "http/http.h"
#include "inventory/bundles.h"
#include "inventory/json_fields.h"
#include "inventory/labels.h"
#include "inventory/routes/answer.h"
#include "inventory/routes/routes.h"
#include "observability/logging/logging.h"

namespace inventory {

namespace {

// Answers two routes with a PDF of barcode labels, one with fixed choices and one driven by a JSON
// body. The custom route binds the body into this request, checks size and paper, loads the chosen
// items and bundles, collects their labels and renders them in the chosen layout. The field
// readers refuse a wrongly typed value but turn an absent or null one into a default. Size and
// paper must be checked before the layout lookups, which throw on an unknown key.
struct CustomBarcodePDFRequest {
  bool IncludeItems = true;
  bool IncludeBundles = true;
  std::vector<int64_t> ItemIDs;
  std::vector<int64_t> GroupIDs;
  std::vector<int64_t> BundleIDs;
  bool OneBarcodePerItem = true;
  std::string Size = "standard";
  std::string Paper = "A4";
  bool ShowPointsAndLimit = false;
};

// Absent or null: the default.
bool boolOr(const nlohmann::ordered_json& j, std::string_view key, bool fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  // No coercion: the text "true" or the number 1 is refused, not read as a boolean.
  if (!it->is_boolean()) http::refuseField(key, "must be a boolean");
  return it->get<bool>();
}

// Absent, null and [] all give an empty list, which the handler reads as no selection. One bad
// element refuses the whole request, and order and duplicates are kept.
std::vector<int64_t> idList(const nlohmann::ordered_json& j, std::string_view key) {
  std::vector<int64_t> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) http::refuseField(key, "must be a list");
  for (const auto& v : *it) out.push_back(http::intValue<int64_t>(v, key));
  return out;
}

void from_json(const nlohmann::ordered_json& j, CustomBarcodePDFRequest& r) {
  if (!j.is_object()) http::refuseField("body", "must be an object");
  r.IncludeItems = boolOr(j, "includeItems", true);
  r.IncludeBundles = boolOr(j, "includeBundles", true);
  r.ItemIDs = idList(j, "itemIds");
  r.GroupIDs = idList(j, "groupIds");
  r.BundleIDs = idList(j, "bundleIds");
  r.OneBarcodePerItem = boolOr(j, "oneBarcodePerItem", true);
  r.Size = http::textField(j, "size", http::varchar(32));
  // An empty size means the default, as for the paper below. Other text is kept as it came; the
  // handler checks it against the known names.
  if (r.Size.empty()) r.Size = "standard";
  r.Paper = http::textField(j, "paper", http::varchar(32));
  if (r.Paper.empty()) r.Paper = "A4";
  r.ShowPointsAndLimit = boolOr(j, "showPointsAndLimit", false);
}

void answerPDF(http::Context& c, const std::string& bytes) {
  // The attachment disposition makes a browser save the sheet under this name instead of opening
  // it in the page.
  c.Header("Content-Disposition", "attachment; filename=barcodes.pdf");
  c.Data(200, "application/octet-stream", bytes);
}

}  // namespace

void GetAllItemBarcodesPDF_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto items = loadAllItemsForFoodbank_DB(fbID, /*includeDissabledSpecialItems=*/false);
  if (!items) return core::AbortLogged(c, 500, "Error loading items for foodbank", "error", items.error());
  auto bundles = getAllBundlesForFoodbank_DB(fbID);
  if (!bundles) return core::AbortLogged(c, 500, "Error loading bundles for foodbank", "error", bundles.error());
  // Exactly "true" turns this on; "1", "TRUE" or no parameter leaves it off.
  const bool showPoints = c.Query("showPointsAndLimit").value_or("") == "true";
  auto pdf = GenerateCombinedBarcodePDF(*items, *bundles, /*oneBarcodePerItem=*/true, showPoints);
  if (!pdf) return core::AbortLogged(c, 500, "Error generating barcodes PDF", "error", pdf.error());
  answerPDF(c, *pdf);
}

void GetCustomBarcodePDF_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto req = c.BindJSON<CustomBarcodePDFRequest>();
  if (!req) return abortWithError(c, 400, "invalid request body");
  // The lookups by at() further down rely on these two checks, so each name accepted here needs an
  // entry in the matching preset map.
  if (!validBarcodeSizes.contains(req->Size)) return abortWithError(c, 400, "invalid size value");
  if (!validBarcodePapers.contains(req->Paper)) return abortWithError(c, 400, "invalid paper value");

  std::vector<Item> items;
  if (req->IncludeItems) {
    // The narrowest selection wins and selections are not merged: with itemIds [4] and groupIds
    // [7], only item 4 is asked for. With both lists empty, all items are loaded.
    if (!req->ItemIDs.empty()) {
      auto r = getItemsByIDs_DB(fbID, req->ItemIDs);
      if (!r) return core::AbortLogged(c, 500, "Error loading items by ID", "error", r.error());
      items = std::move(*r);
    } else if (!req->GroupIDs.empty()) {
      auto r = getItemsForGroups_DB(fbID, req->GroupIDs);
      if (!r) return core::AbortLogged(c, 500, "Error loading items for groups", "error", r.error());
      items = std::move(*r);
    } else {
      auto r = loadAllItemsForFoodbank_DB(fbID, /*includeDissabledSpecialItems=*/false);
      if (!r) return core::AbortLogged(c, 500, "Error loading all items for foodbank", "error", r.error());
      items = std::move(*r);
    }
    if (!items.empty()) {
      // Fills in the barcodes for the whole list in one call, and must run before the labels are
      // collected below.
      if (auto st = batchLoadItemBarcodes(items); !st) {
        return core::AbortLogged(c, 500, "Error batch loading item barcodes", "error", st.error());
      }
    }
  }
  std::vector<Bundle> bundles;
  // With includeBundles false the list stays empty and any bundleIds are ignored, as itemIds are
  // when items are switched off.
  if (req->IncludeBundles) {
    if (!req->BundleIDs.empty()) {
      auto r = getBundlesByIDs_DB(fbID, req->BundleIDs);
      if (!r) return core::AbortLogged(c, 500, "Error loading bundles by ID", "error", r.error());
      bundles = std::move(*r);
    } else {
      auto r = getAllBundlesForFoodbank_DB(fbID);
      if (!r) return core::AbortLogged(c, 500, "Error loading all bundles for foodbank", "error", r.error());
      bundles = std::move(*r);
    }
  }
  const barcodeLayoutConfig& layout = barcodeSizePresets().at(req->Size);
  const paperConfig& paper = paperSizes().at(req->Paper);
  std::optional<std::map<int64_t, Item>> itemMap;
  // A bundle's points are worked out from its items, so the food bank's whole item map is needed
  // even if the sheet prints few items or none. It is skipped when points are not asked for or
  // bundles are left out.
  if (req->ShowPointsAndLimit && req->IncludeBundles) {
    auto m = loadItemMapForFB(fbID);
    if (!m) return core::AbortLogged(c, 500, "Error loading item map for bundle points", "error", m.error());
    itemMap = std::move(*m);
  }
  auto itemLabels = collectItemBarcodes(items, req->OneBarcodePerItem, req->ShowPointsAndLimit);
  if (!itemLabels) return core::AbortLogged(c, 500, "Error collecting item barcodes", "error", itemLabels.error());
  // The map is lent by pointer, null when it was not loaded, and itemMap stays alive through the
  // call.
  auto bundleLabels = collectBundleBarcodes(bundles, req->ShowPointsAndLimit, itemMap ? &*itemMap : nullptr);
  auto pdf = renderBarcodePDF(*itemLabels, bundleLabels, layout, paper);
  if (!pdf) return core::AbortLogged(c, 500, "Error generating custom barcode PDF", "error", pdf.error());
  answerPDF(c, *pdf);
}

}  // namespace inventory
