#pragma once
// Freeing a whole food bank's records, or the tree of a large answer, takes longer than a loop may
// be held: on a coroutine the values are moved to the blocking pool and destroyed there.
#include <type_traits>
#include <utility>

#include "base/fiber.h"

namespace base::fiber {

// Leaves each value empty (moved from) and frees what it held; off a coroutine it is left for its
// own destructor.
template <class... T>
void FreeOffLoop(T&... values) {
  if (!OnFiber()) return;
  Blocking([&] { (static_cast<void>(std::decay_t<T>(std::move(values))), ...); });
}

}  // namespace base::fiber
