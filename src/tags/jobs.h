#pragma once
#include <string_view>

namespace tags {

// Recomputes the automatic family tags of every food bank that has them.
void sweepFamilyTags(std::string_view trigger);

}  // namespace tags
