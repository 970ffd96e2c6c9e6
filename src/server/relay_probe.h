#pragma once

namespace server {

// Test hook, off unless FB_TEST_RELAY_PROBE_FB names a food bank id: the instance publishes a
// notification for that food bank on the notification relay a few times a second for half a
// minute, needing FB_TEST_RELAY_PROBE_PERMISSION at the food bank when that is set. The scheduler's relay intake logs what each instance receives, so tests can watch two
// instances exchange messages before any route publishes one.
void startRelayProbeIfAsked();

}  // namespace server
