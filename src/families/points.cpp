#include "families/points.h"

namespace families {

// The monthly reset arrives with the households subsystem.
void resetFoodbankPointsIfNewMonth() {}

}  // namespace families
