#include "core/production.h"

#include <atomic>

namespace core {
namespace {
std::atomic<bool> gProd{true};
}  // namespace

bool ec2RunningInProd() { return gProd.load(); }

// The comparison is with "false" only: an empty or "true" value keeps production on.
void setProductionFlag(std::string_view runningInDevValue) {
  if (runningInDevValue == "false") gProd.store(false);
}

void SetProductionFlagForTest(bool on) { gProd.store(on); }

}  // namespace core
