#include "tags/jobs.h"

namespace tags {

// The sweep arrives with the tags subsystem.
void sweepFamilyTags(std::string_view) {}

}  // namespace tags
