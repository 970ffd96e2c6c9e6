#include "core/server_details.h"

#include <mutex>

namespace core {
namespace {
std::mutex gMu;
ServerDetails gDetails;
}  // namespace

const ServerDetails& MyServerDetails() {
  std::lock_guard lock(gMu);
  return gDetails;
}

// The instance record and its interface rows come with the cross-instance work; until then the
// instance runs under id 0.
void RefreshServerDetails() {
  std::lock_guard lock(gMu);
  gDetails.ID = 0;
}

}  // namespace core
