#pragma once
// The production flag: on unless the build's runningInDev is exactly "false". Start-up sets it once,
// before any task starts; it decides where the instance id comes from.
#include <string_view>

namespace core {

bool ec2RunningInProd();
void setProductionFlag(std::string_view runningInDevValue);
// Tests only: either value, whatever the build says.
void SetProductionFlagForTest(bool on);

}  // namespace core
