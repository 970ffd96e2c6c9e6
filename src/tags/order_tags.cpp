/*
 * Forwards order tag evaluation through an atomic function pointer, loaded once per call so that
 * the null check and the call see the same value.
 */
#include "tags/order_tags.h"

#include <atomic>

namespace tags {

namespace {
std::atomic<OrderTagEvaluation> orderTagEvaluation{nullptr};
}  // namespace

void SetOrderTagEvaluation(OrderTagEvaluation evaluation) { orderTagEvaluation.store(evaluation); }

void evaluateOrderTags(const logging::Context& ctx, int64_t fbID, int64_t orderID) {
  if (auto evaluate = orderTagEvaluation.load()) evaluate(ctx, fbID, orderID);
}

}  // namespace tags
