// Item embedding vectors: the table first, then the name cache, then the embedding endpoint, and
// zeros as the last resort, so that a forecast request never lacks a vector.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/database.h"
#include "database/id_batches.h"
#include "forecasting/forecasting.h"
#include "inventory/inventory.h"

namespace forecasting {

namespace {

std::once_flag gPCAOnce;
// Never deleted, so the resolver stays valid until the process ends. resetForTest empties it in
// place instead of replacing it, which keeps references from getPCAResolver usable.
pcaResolver* gPCA = nullptr;

}  // namespace

pcaResolver& getPCAResolver() {
  std::call_once(gPCAOnce, [] { gPCA = new pcaResolver(); });
  return *gPCA;
}

void pcaResolver::resetForTest() {
  std::lock_guard g(mu_);
  cache_.clear();
  pcaVersion_ = 0;
}

// Returns a copy, so the caller can use the vector without the lock, even if fillFromEndpoint
// clears the cache meanwhile.
std::optional<pcaVector> pcaResolver::cachedByName(const std::string& name) {
  std::lock_guard g(mu_);
  auto it = cache_.find(name);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::string> EmbedItemsRequest::toJSON() const {
  // The ordered type keeps the keys in the order written, item_id before name.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& it : items) list.push_back({{"item_id", it.itemID}, {"name", it.name}});
  try {
    return nlohmann::ordered_json{{"items", list}}.dump();
  } catch (const std::exception& e) {
    return base::Fail(e.what(), "json");  // a name that is not UTF-8
  }
}

// Missing or null fields keep their defaults, while a value of the wrong type fails the whole
// decoding. On failure, out may already hold the version and some items, so callers must not use
// it then. An item without "pca" gets an empty vector, which the length check in fillFromEndpoint
// later drops.
base::Status decodeEmbedItemsResponse(const std::string& body, EmbedItemsResponse& out) {
  try {
    auto j = nlohmann::json::parse(body);
    if (auto v = j.find("pca_version"); v != j.end() && !v->is_null()) out.pcaVersion = v->get<int64_t>();
    if (auto items = j.find("items"); items != j.end() && !items->is_null()) {
      for (const auto& r : *items) {
        EmbedItemResult res;
        if (auto id = r.find("item_id"); id != r.end() && !id->is_null()) res.itemID = id->get<int64_t>();
        if (auto p = r.find("pca"); p != r.end() && !p->is_null()) res.pca = p->get<std::vector<float>>();
        out.items.push_back(std::move(res));
      }
    }
    return {};
  } catch (const std::exception& e) {
    return base::Fail(e.what(), "json");
  }
}

base::Result<EmbedItemsResponse> mlInferenceClient::EmbedItems(const Ctx& ctx, const EmbedItemsRequest& req) {
  return call(ctx, "/v1/embed/items", req, &decodeEmbedItemsResponse);
}

// The column order must match the Scan call in getItemPCAEmbeddings_DB, which reads by position:
// item_id, then the ten components. The braces take the placeholders of one batch.
constexpr std::string_view kPCAEmbeddingsSQL =
    "SELECT item_id, pca_1, pca_2, pca_3, pca_4, pca_5, pca_6, pca_7, pca_8, pca_9, pca_10 "
    "FROM item_pca_embeddings WHERE item_id IN ({})";

base::Result<std::map<int64_t, pcaVector>> getItemPCAEmbeddings_DB(const Ctx& ctx, const std::vector<int64_t>& ids) {
  std::map<int64_t, pcaVector> out;
  // Returns before touching the database, as there is nothing to ask for.
  if (ids.empty()) return out;
  if (auto e = ctx.deadline.Err()) return base::Fail(*e);
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return std::unexpected(db.error());
  auto pin = (*db)->PinConnection();
  auto st = database::ForEachIDBatch(ids, [&](std::span<const int64_t> batch) -> base::Status {
    auto rows = (*db)->Query(fmt::format(kPCAEmbeddingsSQL, database::Placeholders(batch.size())),
                             database::Args(batch.begin(), batch.end()));
    // An error here ends the batch walk and fails the whole lookup, so a caller never gets the
    // rows of only some batches. An ID without a row is no error; it is just absent from the map.
    if (!rows) return std::unexpected(rows.error());
    while (rows->Next()) {
      int64_t id = 0;
      pcaVector v(mlPCAComponents);
      if (auto st = rows->Scan(id, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]); !st) {
        return std::unexpected(st.error());
      }
      out[id] = std::move(v);
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Adds what the endpoint knows to result and fills the name cache. It reports no failure: whatever
// is still absent afterwards is zero-filled by resolve. The pointers in missing refer to the
// caller's items, which must outlive the call.
void pcaResolver::fillFromEndpoint(const Ctx& ctx, const std::vector<const inventory::Item*>& missing,
                                   std::map<int64_t, pcaVector>& result) {
  EmbedItemsRequest req;
  // The answer is matched by ID but the cache is keyed by name, so this map leads from one to the
  // other.
  std::map<int64_t, std::string> names;
  for (const auto* it : missing) {
    req.items.push_back({it->ID, it->Name});
    names[it->ID] = it->Name;
  }
  auto res = getMLInferenceClient().EmbedItems(ctx, req);
  if (!res) {
    const auto& err = res.error();
    const int64_t count = static_cast<int64_t>(missing.size());
    // This test must come before the rejection test. An unavailable error that carries a status,
    // such as a 503 after the last retry, satisfies both and would otherwise be logged as a
    // rejected request.
    if (IsForecastUnavailable(err)) {
      logging::Warn(ctx.log, "ml pca: embed endpoint unavailable, will zero-fill misses", "missing", count, "error", err);
    } else if (auto fce = findForecastClientError(err)) {
      logging::Warn(ctx.log, "ml pca: embed endpoint rejected request (not built yet?), will zero-fill misses", "status",
                    fce->StatusCode, "missing", count);
    } else {
      logging::Warn(ctx.log, "ml pca: embed endpoint call failed, will zero-fill misses", "missing", count, "error", err);
    }
    return;
  }
  {
    std::lock_guard g(mu_);
    // If the cache holds vectors of version 3 and the answer says 4, all of them go before any new
    // one is stored. The version is updated under the same lock, so both change together.
    if (res->pcaVersion != pcaVersion_) {
      cache_.clear();  // never mix vectors of two embedding versions
      pcaVersion_ = res->pcaVersion;
    }
  }
  for (auto& r : res->items) {
    // Keeps vectors of any other length out of both result and cache. An item that gets 9 numbers
    // where 10 are wanted ends with zeros for this call.
    if (r.pca.size() != static_cast<size_t>(mlPCAComponents)) {
      logging::Warn(ctx.log, "ml pca: embed endpoint returned wrong vector length, skipping", "item_id", r.itemID, "got",
                    static_cast<int64_t>(r.pca.size()), "want", mlPCAComponents);
      continue;
    }
    result[r.itemID] = r.pca;
    // An ID that was not asked for has no name here, so its vector is not cached.
    if (auto n = names.find(r.itemID); n != names.end()) {
      std::lock_guard g(mu_);
      cache_[n->second] = r.pca;
    }
  }
}

// Returns a vector for every item passed in. For example, of five items, two may come from the
// table and one from the cache, leaving two for the endpoint; if it answers for one, the last gets
// zeros and the warning reports 1 of 5.
base::Result<std::map<int64_t, pcaVector>> pcaResolver::resolve(const Ctx& ctx,
                                                                const std::vector<inventory::Item>& items) {
  std::map<int64_t, pcaVector> result;
  if (items.empty()) return result;
  std::vector<int64_t> ids;
  ids.reserve(items.size());
  for (const auto& it : items) ids.push_back(it.ID);
  auto fromTable = getItemPCAEmbeddings_DB(ctx, ids);
  // A failed table read is an error for the caller, unlike a failed endpoint call, which ends in
  // zeros.
  if (!fromTable) return base::Fail(fromTable.error().Wrap("reading item_pca_embeddings: "));
  result = std::move(*fromTable);
  std::vector<const inventory::Item*> missing;
  for (const auto& it : items) {
    if (result.contains(it.ID)) continue;
    // Keyed by name, so a new item that shares its name with one embedded earlier needs no
    // request.
    if (auto v = cachedByName(it.Name)) {
      result[it.ID] = std::move(*v);
    } else {
      missing.push_back(&it);
    }
  }
  if (!missing.empty()) fillFromEndpoint(ctx, missing, result);
  int64_t zeroed = 0;
  for (const auto& it : items) {
    if (result.contains(it.ID)) continue;
    // Zeros go only into this result, not into the cache, so the next call asks the endpoint for
    // the item again.
    result[it.ID] = pcaVector(mlPCAComponents, 0.0F);
    ++zeroed;
  }
  if (zeroed > 0) {
    logging::Warn(ctx.log, "ml pca: zero-filled items with no embedding available", "count", zeroed, "total",
                  static_cast<int64_t>(items.size()));
  }
  return result;
}

}  // namespace forecasting
