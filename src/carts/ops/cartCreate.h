#pragma once
// Creating a member's cart: reuse the member's open cart or make a new one, under a per-member
// creation lock so that two instances asked at once make one cart; and the finishing of a new cart
// (monthly history, item groups, effective limits, save, member hint). It reads the household's
// monthly history through the household operations, so it sits above them.
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "carts/cart.h"
#include "observability/logging/logging.h"

namespace appointments {
struct Appointment;
}

namespace carts {

inline constexpr std::chrono::seconds cartCreationLockTimeout{15};
inline constexpr int cartCreationLockAttempts = 10;
inline constexpr std::chrono::milliseconds cartCreationLockRetryDelay{100};

// "foodbank:cartCreateLock:FB:MEMBER".
std::string cartCreationLockKey(int64_t fbID, int64_t memberID);

// Runs fn under the member's creation lock (ten tries 100 ms apart); when the lock is not won, or
// Redis fails while taking it, fn runs without it (logged). fn's error is returned.
base::Status withCartCreationLock(const logging::Context& ctx, int64_t fbID, int64_t memberID,
                                  const std::function<base::Status()>& fn);

struct CreatedCart {
  std::string GUID;
  bool Created = false;  // false: the member's open cart was reused
};

// The member's open cart, or a new one (linked to the appointment when given), looked up and made
// inside the creation lock.
base::Result<CreatedCart> createCartForMemberLinked(const logging::Context& ctx, int64_t fbID, int64_t memberID,
                                                    const appointments::Appointment* appointment);

// Monthly history, item groups and effective limits into a cart whose member is loaded, then the
// save and the member hint; the new GUID.
base::Result<std::string> finalizeNewCart(const logging::Context& ctx, int64_t fbID, Cart& cart);

}  // namespace carts
