#pragma once

namespace families {

// Resets the point balances of every active food bank whose month has turned, once across the
// cluster. The scheduler runs it inline, so it must return.
void resetFoodbankPointsIfNewMonth();

}  // namespace families
